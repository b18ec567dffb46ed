#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows module's tests under Wine, driven by windows/test.sh (which owns the prefix).

  wine_tests.py table   TESTHOST DLL COMMAND_TABLE_H WORKDIR
  wine_tests.py convert TESTHOST DLL WORKDIR LINUX_CMDHOST LINUX_MODULE
  wine_tests.py record  TESTHOST DLL WORKDIR SERVER_PID_FILE

Every wine call has a timeout. Prints one line per check; exits 1 when a check fails.
"""
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import tempfile

from check_dll import table_entries

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "converter"))
from rifx_writer import rifx_extensible  # noqa: E402

WINE_TIMEOUT = 90


def wine_command(testhost, dll, argument, timeout):
    return ["timeout", "-k", "5", str(timeout), "wine", testhost, dll, argument]


def run_wine(testhost, dll, argument, cwd, timeout=WINE_TIMEOUT):
    cmd = wine_command(testhost, dll, argument, timeout)
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, errors="replace")
    return p.returncode, p.stdout, p.stderr


def run_wine_timed(testhost, dll, argument, cwd, timeout, freeze=None):
    """As run_wine, and the moment each output line arrived. freeze = (line prefix, after, for,
    server PID): the audio server is stopped `after` seconds after the first line starting with
    the prefix, and continued `for` seconds later."""
    cmd = wine_command(testhost, dll, argument, timeout)
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    err = []
    reader = threading.Thread(target=lambda: err.append(p.stderr.read()))
    reader.start()
    lines, timers = [], []
    for line in p.stdout:
        lines.append((time.monotonic(), line.rstrip("\n")))
        if freeze and not timers and line.startswith(freeze[0]):
            pid = freeze[3]
            timers = [threading.Timer(freeze[1], os.kill, (pid, signal.SIGSTOP)),
                      threading.Timer(freeze[1] + freeze[2], os.kill, (pid, signal.SIGCONT))]
            for t in timers:
                t.start()
    p.wait()
    for t in timers:
        t.join()
    reader.join()
    return p.returncode, lines, "".join(err)


class Checks:
    def __init__(self):
        self.failed = 0

    def __call__(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failed += 1
        return ok


def wav_header(channels, rate, bits, data_length, extra_chunk=b"", tag=1):
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + extra_chunk
    body += b"data" + struct.pack("<I", data_length)
    return b"RIFF" + struct.pack("<I", len(body) + data_length) + body


def wide_samples(tone16):
    """The 16-bit samples of `tone16` as 24-bit PCM (a changing low byte) and as float samples
    past full scale by a third, with a NaN now and then: the reader's widening and clipping."""
    values = struct.unpack(f"<{len(tone16) // 2}h", tone16)
    pcm24 = b"".join(struct.pack("<i", v * 256 + (i * 37) % 256)[:3] for i, v in enumerate(values))
    floats = b"".join(struct.pack("<f", math.nan if i % 997 == 0 else v / 9000.0) for i, v in enumerate(values))
    return pcm24, floats


def stereo_tone(seconds, rate=44100):
    frames = int(seconds * rate)
    out = bytearray()
    for i in range(frames):
        left = int(12000 * math.sin(2 * math.pi * 440 * i / rate))
        right = int(9000 * math.sin(2 * math.pi * 660 * i / rate + 0.5))
        out += struct.pack("<hh", left, right)
    return bytes(out)


# ---------------------------------------------------------------------------------------------
def test_table(testhost, dll, header, work):
    check = Checks()
    first, lang, strings = table_entries(header)
    code, out, err = run_wine(testhost, dll, "--table", work)
    check(code == 0, f"testhost --table ran (exit {code}) {err.strip()[:200]}")
    lines = out.splitlines()
    check(lines[:1] == [f"languages {lang}"], f"string block exists in language {lang} only ({lines[:1]})")
    for i, want in enumerate(strings):
        ident = first + i
        for kind in "WA":
            line = f"{kind} {ident} [{want}]"
            check(line in lines, f"LoadString{kind}({ident}) gives {want!r}")
    return check.failed


def sox_coded(wav, *arguments):
    """The WAV file `wav` re-encoded by sox (no dither, so the same bytes every time)."""
    with tempfile.TemporaryDirectory() as folder:
        source, coded = os.path.join(folder, "in.wav"), os.path.join(folder, "coded.wav")
        with open(source, "wb") as f:
            f.write(wav)
        subprocess.run(["sox", "-D", source, *arguments, coded], check=True)
        return open(coded, "rb").read()


def ffmpeg_coded(wav, *arguments):
    """The WAV file `wav` re-encoded by ffmpeg (bit-exact: the same bytes every time)."""
    with tempfile.TemporaryDirectory() as folder:
        source, coded = os.path.join(folder, "in.wav"), os.path.join(folder, "coded.wav")
        with open(source, "wb") as f:
            f.write(wav)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, *arguments,
                        "-fflags", "+bitexact", coded], check=True)
        return open(coded, "rb").read()


def format_cases(wav):
    """More than two channels (plain and extensible), RIFX, 64-bit PCM and ffmpeg's extensible
    ADPCM above 48 kHz, made by sox and ffmpeg from the stereo `wav`."""
    five_one = "pan=5.1|c0=c0|c1=c1|c2=0.5*c0+0.5*c1|c3=0.2*c0|c4=0.7*c0|c5=0.7*c1"
    return [
        ("3 channels, plain header", sox_coded(wav, "-c", "3"), "out.mp3", None, 0),
        ("4 channels, plain header", sox_coded(wav, "-c", "4"), "out.mp3", None, 0),
        ("5 channels, extensible header of mask 0", sox_coded(wav, "-c", "5"), "out.mp3", None, 0),
        ("5.1, extensible header", ffmpeg_coded(wav, "-af", five_one, "-c:a", "pcm_s16le"), "out.mp3", None, 0),
        ("RIFX 16-bit stereo", sox_coded(wav, "-B"), "out.mp3", None, 0),
        ("RIFX 24-bit 3 channels", sox_coded(wav, "-B", "-b", "24", "-c", "3"), "out.mp3", None, 0),
        ("RIFX 24-bit, GUID fields big-endian", rifx_extensible(sox_coded(wav, "-b", "24")), "out.mp3", None, 0),
        ("RIFX IMA ADPCM", sox_coded(wav, "-B", "-e", "ima-adpcm"), "out.mp3", None, 0),
        ("64-bit PCM", ffmpeg_coded(wav, "-c:a", "pcm_s64le"), "out.mp3", None, 0),
        ("IMA ADPCM extensible 96 kHz", ffmpeg_coded(wav, "-ar", "96000", "-c:a", "adpcm_ima_wav"), "out.mp3", None, 0),
        ("MS ADPCM extensible 88.2 kHz", ffmpeg_coded(wav, "-ar", "88200", "-c:a", "adpcm_ms"), "out.mp3", None, 0),
    ]


def compressed_cases(wav):
    """A-law, mu-law, IMA and MS ADPCM made by sox from `wav`; MP3 inside WAV; a malformed block."""
    ima = sox_coded(wav, "-e", "ima-adpcm")
    data = ima.index(b"data") + 8
    block = struct.unpack("<H", ima[32:34])[0]
    bad_index = ima[:data + block + 2] + b"\x59" + ima[data + block + 3:]  # step index 89 in block 2
    fact = ima.index(b"fact")
    short_fact = ima[:fact + 4] + struct.pack("<I", 3) + bytes([16, 0, 0, 0]) + ima[fact + 12:]  # and its pad
    mp3_fmt = struct.pack("<HHIIHHH", 0x55, 2, 44100, 16000, 1152, 0, 0)
    mp3 = b"WAVEfmt " + struct.pack("<I", len(mp3_fmt)) + mp3_fmt + b"data" + struct.pack("<I", 4) + b"\xff\xfb\x90\x00"
    return [
        ("a-law stereo", sox_coded(wav, "-e", "a-law"), "out.mp3", None, 0),
        ("mu-law mono 8000", sox_coded(wav, "-r", "8000", "-c", "1", "-e", "u-law"), "out.mp3", None, 0),
        ("IMA ADPCM stereo", ima, "out.mp3", None, 0),
        ("IMA ADPCM, a fact chunk of 3 bytes", short_fact, "out.mp3", None, 0),
        ("IMA ADPCM mono 8000", sox_coded(wav, "-r", "8000", "-c", "1", "-e", "ima-adpcm"), "out.mp3", None, 0),
        ("MS ADPCM stereo", sox_coded(wav, "-e", "ms-adpcm"), "out.mp3", None, 0),
        ("MS ADPCM mono 22050", sox_coded(wav, "-r", "22050", "-c", "1", "-e", "ms-adpcm"), "out.mp3", None, 0),
        ("IMA ADPCM block with a bad step index", bad_index, "out.mp3", b"keep me", {87}),
        ("MP3 inside WAV", b"RIFF" + struct.pack("<I", len(mp3)) + mp3, "out.mp3", b"keep me", {50}),
    ]


# ---------------------------------------------------------------------------------------------
def converter_cases():
    tone = stereo_tone(2.3)
    # Past the length the encode is split into segments at: tone bursts with pauses.
    burst = stereo_tone(1.0)
    long_tone = (burst + bytes(len(burst) // 2)) * 63
    header = wav_header(2, 44100, 16, len(tone))
    list_chunk = b"LIST" + struct.pack("<I", 26) + b"INFOISFT" + struct.pack("<I", 14) + b"audiocmd test\0"
    def info_list(values):
        info = b"INFO"
        for ident, text in values:
            text += b"\0"
            info += ident + struct.pack("<I", len(text)) + text + b"\0" * (len(text) % 2)
        return b"LIST" + struct.pack("<I", len(info)) + info
    info_chunk = info_list((ident, value.encode()) for ident, value in (
        (b"INAM", "Take 5"), (b"IART", "Bj\u00f6rk"), (b"IPRD", "\u6771\u4eac"), (b"ICMT", "first"),
        (b"ICRD", "1959-07-01"), (b"IGNR", "Jazz"), (b"ITRK", "3/7")))
    windows_chunk = info_list(((b"INAM", b"Don\x92t \x93stop\x94 \x80 5 \x85"), (b"IGNR", b"Field recording")))
    # Odd-sized data, then a LIST whose writer left out the pad byte; its size's low byte is printable.
    odd_tail = b"LIST" + struct.pack("<I", 40) + b"INFOINAM" + struct.pack("<I", 28) + b"a title after odd data, no pad"[:28]
    odd = bytes((128 + (i * 7) % 64) for i in range(22051))
    odd_header = wav_header(1, 22050, 8, len(odd))
    odd_header = odd_header[:4] + struct.pack("<I", len(odd_header) - 8 + len(odd) + len(odd_tail)) + odd_header[8:]
    pcm24, floats = wide_samples(tone[: 4 * 44101 + 2])  # a second and a frame, half a frame more
    # (name, source bytes or None, destination as the script names it, existing destination bytes,
    #  expected Win32 error: 0, the set of acceptable codes, or None: whatever the Linux build does)
    return [
        ("tone", header + tone, "out.mp3", None, 0),
        ("95 s of tone bursts, encoded in segments", wav_header(2, 44100, 16, len(long_tone)) + long_tone, "out.mp3", None, 0),
        ("replaces existing", header + tone, "out.mp3", b"old contents " * 100, 0),
        ("source itself as destination", header + tone[:88200], "in.wav", None, {87}),
        ("symbolic link to the source as destination", header + tone[:8820], "symlink.wav", header + tone[:8820], {87}),
        ("hard link to the source as destination", header + tone[:8820], "hardlink.wav", header + tone[:8820], {87}),
        ("header only", wav_header(2, 44100, 16, 0), "out.mp3", None, 0),
        ("shorter than header", b"RIFF\0\0\0\0WA", "out.mp3", b"old", None),
        ("two whole passes", wav_header(2, 44100, 16, 9216) + tone[:9216], "out.mp3", None, 0),
        ("odd tail", wav_header(2, 44100, 16, 3 * 4608 + 3) + tone[: 3 * 4608 + 3], "out.mp3", None, 0),
        ("mono 8-bit 22050", wav_header(1, 22050, 8, 22050) + bytes((128 + (i * 7) % 64) for i in range(22050)),
         "out.mp3", None, 0),
        ("longer header", wav_header(2, 44100, 16, 44100, list_chunk) + tone[:44100], "out.mp3", None, 0),
        ("INFO tags", wav_header(2, 44100, 16, 44100, info_chunk) + tone[:44100], "out.mp3", None, 0),
        ("INFO tags in Windows-1252", wav_header(2, 44100, 16, 44100, windows_chunk) + tone[:44100], "out.mp3", None, 0),
        ("LIST after odd data without its pad byte", odd_header + odd + odd_tail, "out.mp3", None, 0),
        *compressed_cases(wav_header(2, 44100, 16, 4 * 33075) + tone[: 4 * 33075]),
        *format_cases(wav_header(2, 44100, 16, 4 * 33075) + tone[: 4 * 33075]),
        ("24-bit stereo", wav_header(2, 44100, 24, len(pcm24)) + pcm24, "out.mp3", None, 0),
        ("float stereo, clipped", wav_header(2, 44100, 32, len(floats), tag=3) + floats, "out.mp3", None, 0),
        ("missing source", None, "out.mp3", b"keep me", {2}),
        ("missing folder", header + tone[:8820], "nofolder/out.mp3", None, {2, 3}),
        ("destination is a folder", header + tone[:8820], "adir", None, {5}),
    ]


def snapshot(folder):
    files = {}
    for base, dirs, names in os.walk(folder):
        for n in names:
            path = os.path.join(base, n)
            files[os.path.relpath(path, folder)] = open(path, "rb").read()
    return files


def prepare(folder, source, destination, existing):
    os.makedirs(folder)
    if source is not None:
        with open(os.path.join(folder, "in.wav"), "wb") as f:
            f.write(source)
    if destination == "adir":
        os.makedirs(os.path.join(folder, "adir"))
    if destination == "symlink.wav":
        os.symlink("in.wav", os.path.join(folder, destination))
    elif destination == "hardlink.wav":
        os.link(os.path.join(folder, "in.wav"), os.path.join(folder, destination))
    elif existing is not None:
        with open(os.path.join(folder, destination), "wb") as f:
            f.write(existing)


def test_convert(testhost, dll, work, cmdhost, module):
    check = Checks()
    cases = converter_cases()
    script = []
    for i, (name, source, destination, existing, _) in enumerate(cases):
        for side in ("linux", "wine"):
            prepare(os.path.join(work, side, str(i)), source, destination, existing)
        win_destination = destination.replace("/", "\\")
        script.append(f'WAVTOMP3 "{i}\\in.wav", "{i}\\{win_destination}"')
    # The same conversion once more with absolute Windows paths (drive letter, backslashes).
    absolute = "Z:" + os.path.join(work, "wine", "0").replace("/", "\\")
    script.append(f'WAVTOMP3 "{absolute}\\in.wav", "{absolute}\\absolute.mp3"')
    # A device as destination is written in place: nothing appears beside it.
    script.append('WAVTOMP3 "0\\in.wav", "NUL"')
    with open(os.path.join(work, "wine", "script.txt"), "w") as f:
        f.write("\n".join(script) + "\n")

    linux_errors = []
    for i, (_, _, destination, _, _) in enumerate(cases):
        p = subprocess.run([cmdhost, "-c", f'WAVTOMP3 "in.wav", "{destination}"', module],
                           cwd=os.path.join(work, "linux", str(i)), capture_output=True, text=True, timeout=120)
        linux_errors.append(p.returncode)

    code, out, err = run_wine(testhost, dll, "script.txt", os.path.join(work, "wine"))
    check(code == 0, f"testhost ran the conversion script (exit {code}) {err.strip()[:300]}")
    results = [line for line in out.splitlines() if line.startswith("WAVTOMP3: last error ")]
    check(len(results) == len(script), f"every command reported its last error ({len(results)} of {len(script)})")
    codes = [int(line.rsplit(" ", 1)[1]) for line in results] + [None] * len(script)

    for i, (name, source, destination, existing, expected) in enumerate(cases):
        linux = snapshot(os.path.join(work, "linux", str(i)))
        wine = snapshot(os.path.join(work, "wine", str(i)))
        if i == 0:
            absolute_mp3 = wine.pop("absolute.mp3", None)
        got = codes[i]
        if expected is None:
            expected = 0 if linux_errors[i] == 0 else "nonzero"
        if expected == 0:
            check(got == 0, f"{name}: succeeds, last error 0 (got {got})")
            check(linux_errors[i] == 0, f"{name}: the Linux build succeeds too (exit {linux_errors[i]})")
            mp3 = wine.get(destination)
            if mp3 is not None:  # LAME's ID3v2 encoder frame names its build
                mp3 = mp3.replace(b"LAME 32bits version", b"LAME 64bits version", 1)
            check(mp3 is not None and mp3 == linux.get(destination),
                  f"{name}: same MP3 bytes as the Linux build ({len(mp3 or b'')} bytes)")
        else:
            if expected == "nonzero":
                check(got not in (None, 0, 0xA5A5A5A5), f"{name}: fails, as on Linux, with a Win32 error (got {got})")
            else:
                check(got in expected, f"{name}: fails with Win32 error in {sorted(expected)} (got {got})")
            check(linux_errors[i] != 0, f"{name}: the Linux build fails too (exit {linux_errors[i]})")
            want = {"in.wav": source} if source is not None else {}
            if existing is not None:
                want[destination] = existing
            check(set(wine) == set(want) and all(wine[k] == v for k, v in want.items()),
                  f"{name}: destination untouched, no file left behind ({sorted(wine)})")
        stray = [f for f in wine if ".audiocmd-" in f or f.endswith(".tmp")]
        check(not stray, f"{name}: no temporary file left ({stray})")
    check(codes[len(cases) + 1] == 0 and sorted(os.listdir(os.path.join(work, "wine"))) == sorted(
        [str(i) for i in range(len(cases))] + ["script.txt"]), f"NUL as destination: succeeds ({codes[len(cases) + 1]}), no file left")
    check(absolute_mp3 is not None and absolute_mp3 == snapshot(os.path.join(work, "linux", "0")).get("out.mp3"),
          "absolute Windows paths: same MP3 bytes")
    concurrent_conversions(check, testhost, dll, os.path.join(work, "concurrent"), cmdhost, module)
    size_limit(check, testhost, dll, os.path.join(work, "limit"))
    large_source(check, testhost, dll, os.path.join(work, "large"), cmdhost, module)
    long_destination(check, testhost, dll, os.path.join(work, "long"), cmdhost, module)
    killed_host(check, testhost, dll, os.path.join(work, "killed"))
    segment_threads(check, testhost, dll, os.path.join(work, "threads"))
    return check.failed


def most_threads(testhost, dll, folder, script_line):
    """Runs testhost on a one-line script and returns how it ended and the most threads its process
    (and any process it started) had at once, sampled every 5 ms."""
    with open(os.path.join(folder, "script.txt"), "w") as f:
        f.write(script_line + "\n")
    p = subprocess.Popen(wine_command(testhost, dll, "script.txt", WINE_TIMEOUT), cwd=folder,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    most = 0
    while p.poll() is None:
        pids, seen = [p.pid], 0
        while pids:
            pid = pids.pop()
            try:
                seen = max(seen, len(os.listdir(f"/proc/{pid}/task")))
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    pids += [int(c) for c in f.read().split()]
            except OSError:
                pass
        most = max(most, seen)
        time.sleep(0.005)
    out = p.stdout.read()
    return p.returncode, out, most


def segment_threads(check, testhost, dll, folder):
    # A long conversion runs its segments on more than one thread of the DLL: the process has two
    # threads more at its peak than during a short (serial) one, wherever it may use two CPUs.
    os.makedirs(folder)
    cpus = len(os.sched_getaffinity(0))
    if cpus < 2:
        print(f"skip segmented conversion on several threads: {cpus} CPU")
        return
    burst = stereo_tone(1.0)
    long_tone = (burst + bytes(len(burst) // 2)) * 100
    with open(os.path.join(folder, "long.wav"), "wb") as f:
        f.write(wav_header(2, 44100, 16, len(long_tone)) + long_tone)
    # 50 s: serial, and long enough that Wine's own threads have all started.
    short_tone = (burst + bytes(len(burst) // 2)) * 33
    with open(os.path.join(folder, "short.wav"), "wb") as f:
        f.write(wav_header(2, 44100, 16, len(short_tone)) + short_tone)
    code_short, out_short, serial = most_threads(testhost, dll, folder, 'WAVTOMP3 "short.wav", "short.mp3"')
    code_long, out_long, segmented = most_threads(testhost, dll, folder, 'WAVTOMP3 "long.wav", "long.mp3"')
    check(code_short == 0 and code_long == 0 and "last error 0" in out_short and "last error 0" in out_long,
          f"segmented conversion: both conversions succeed (exit {code_short}, {code_long})")
    check(segmented >= serial + 2,
          f"segmented conversion: runs on several threads ({segmented} threads at most, {serial} for a serial one)")


def concurrent_conversions(check, testhost, dll, folder, cmdhost, module):
    # Four files of different formats converted twice each on eight threads at once, beside one
    # that fails: each MP3 has the Linux build's bytes, and each thread its own last error.
    os.makedirs(folder)
    tone = stereo_tone(4.0)
    pcm24, floats = wide_samples(tone)
    mono8 = bytes((128 + (i * 7) % 64) for i in range(22050 * 4))
    sources = [wav_header(2, 44100, 16, len(tone)) + tone, wav_header(1, 22050, 8, len(mono8)) + mono8,
               wav_header(2, 44100, 24, len(pcm24)) + pcm24, wav_header(2, 44100, 32, len(floats), tag=3) + floats]
    script = ["CONCURRENT"]
    for i, source in enumerate(sources):
        with open(os.path.join(folder, f"{i}.wav"), "wb") as f:
            f.write(source)
        subprocess.run([cmdhost, "-c", f'WAVTOMP3 "{i}.wav", "{i}-linux.mp3"', module], cwd=folder, timeout=120)
        script += [f'WAVTOMP3 "{i}.wav", "{i}-{r}.mp3"' for r in "ab"]
    script += ['WAVTOMP3 "none.wav", "none.mp3"', "END"]
    with open(os.path.join(folder, "script.txt"), "w") as f:
        f.write("\n".join(script) + "\n")
    code, out, err = run_wine(testhost, dll, "script.txt", folder)
    codes = [int(line.rsplit(" ", 1)[1]) for line in out.splitlines() if line.startswith("WAVTOMP3: last error ")]
    check(code == 0 and codes == [0] * 8 + [2],
          f"concurrent conversions: eight succeed and the missing source gives 2 ({codes}) {err.strip()[:200]}")
    for i in range(len(sources)):
        linux = open(os.path.join(folder, f"{i}-linux.mp3"), "rb").read()
        for r in "ab":
            path = os.path.join(folder, f"{i}-{r}.mp3")
            mp3 = open(path, "rb").read().replace(b"LAME 32bits version", b"LAME 64bits version", 1) \
                if os.path.exists(path) else None
            check(mp3 == linux, f"concurrent conversions: {i}-{r}.mp3 has the Linux build's bytes")


def size_limit(check, testhost, dll, folder):
    # A file-size limit (ulimit -f) met while the MP3 is written: ERROR_DISK_FULL (112) as for a full
    # disk where a write stops short (ERROR_GEN_FAILURE, 31, where Wine fails one at its start), never
    # "bad argument" (87, the C runtime's errno for a Win32 error it has no errno for); the
    # destination untouched and nothing left. A Windows DLL cannot hold a Unix
    # signal, so the run ignores SIGXFSZ as a launcher must (else Wine itself dies of it), and the
    # wine server, started beforehand, is not under the limit.
    import resource
    import signal
    os.makedirs(folder)
    tone = stereo_tone(8.0)
    with open(os.path.join(folder, "in.wav"), "wb") as f:
        f.write(wav_header(2, 44100, 16, len(tone)) + tone)
    with open(os.path.join(folder, "out.mp3"), "wb") as f:
        f.write(b"keep me")
    with open(os.path.join(folder, "script.txt"), "w") as f:
        f.write('WAVTOMP3 "in.wav", "out.mp3"\n')
    subprocess.run(["wineserver", "-p30"], timeout=60)

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (16 * 1024, 16 * 1024))

    p = subprocess.run(wine_command(testhost, dll, "script.txt", WINE_TIMEOUT), cwd=folder,
                       capture_output=True, text=True, errors="replace", preexec_fn=limited)
    codes = [int(line.rsplit(" ", 1)[1]) for line in p.stdout.splitlines() if line.startswith("WAVTOMP3: last error ")]
    check(p.returncode == 0 and len(codes) == 1 and codes[0] == 112,
          f"size limit: ERROR_DISK_FULL (exit {p.returncode}, last error {codes}) {p.stderr.strip()[:200]}")
    check(sorted(os.listdir(folder)) == ["in.wav", "out.mp3", "script.txt"]
          and open(os.path.join(folder, "out.mp3"), "rb").read() == b"keep me",
          f"size limit: destination untouched, nothing left ({sorted(os.listdir(folder))})")
    # The services the limited run started (Wine starts them on demand) keep its file-size limit for
    # as long as the prefix's server lives; the cases after this one get a server of their own.
    subprocess.run(["wineserver", "-k"], timeout=60)


def long_destination(check, testhost, dll, folder, cmdhost, module):
    # A destination path of 259 characters, the most the ANSI functions take (MAX_PATH less its
    # NUL): the temporary file beside it must fit too.
    inner = os.path.join("d" * 200, "e" * 52)
    os.makedirs(os.path.join(folder, inner))
    with open(os.path.join(folder, "in.wav"), "wb") as f:
        tone = stereo_tone(0.5)
        f.write(wav_header(2, 44100, 16, len(tone)) + tone)
    destination = os.path.join(inner, "a.mp3")
    assert len(destination) == 259
    with open(os.path.join(folder, "script.txt"), "w") as f:
        f.write(f'WAVTOMP3 "in.wav", "{destination.replace("/", chr(92))}"\n')
    code, out, err = run_wine(testhost, dll, "script.txt", folder)
    check("WAVTOMP3: last error 0" in out, f"a destination path of 259 characters converts ({out.strip()[-60:]})")
    subprocess.run([cmdhost, "-c", f'WAVTOMP3 "in.wav", "linux.mp3"', module], cwd=folder, timeout=120)
    got = [open(os.path.join(folder, p), "rb").read() if os.path.exists(os.path.join(folder, p)) else None
           for p in (destination, "linux.mp3")]
    check(got[0] is not None and got[0] == got[1], "a destination path of 259 characters: same MP3 bytes as Linux")
    check(os.listdir(os.path.join(folder, inner)) == ["a.mp3"], "a destination path of 259 characters: nothing beside it")


def killed_host(check, testhost, dll, folder):
    # A host killed in the middle of a conversion leaves no temporary file: it is marked for
    # deletion until it is complete, and the system closes the dead process's handle.
    os.makedirs(folder)
    tone = stereo_tone(2.0)
    with open(os.path.join(folder, "in.wav"), "wb") as f:
        f.write(wav_header(2, 44100, 16, len(tone) * 60))
        for _ in range(60):  # two minutes of audio: the conversion takes a while
            f.write(tone)
    with open(os.path.join(folder, "script.txt"), "w") as f:
        f.write('WAVTOMP3 "in.wav", "out.mp3"\n')
    before = {"in.wav", "script.txt"}
    p = subprocess.Popen(["wine", testhost, dll, "script.txt"], cwd=folder,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started = False
    deadline = time.monotonic() + WINE_TIMEOUT
    while time.monotonic() < deadline and p.poll() is None:
        if set(os.listdir(folder)) - before:
            started = True
            break
        time.sleep(0.01)
    p.kill()
    p.wait()
    left = set()
    for _ in range(500):  # the wine server notices the death and closes the handle
        left = set(os.listdir(folder)) - before
        if not left:
            break
        time.sleep(0.02)
    check(started, "killed host: the conversion had started its temporary file")
    check(not left, f"killed host: nothing left beside the destination ({sorted(left)})")


def large_source(check, testhost, dll, folder, cmdhost, module):
    # A WAV file past 2 GiB (a JUNK chunk of 2.25 GiB, sparse on disk, before one second of
    # samples): its size and offsets no longer fit a 32-bit long, which the Windows C runtime's
    # fseek and ftell use.
    os.makedirs(folder)
    tone = stereo_tone(1.0)
    junk_size = 0x90000000
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 4 * 44100, 4, 16)
    body_size = 4 + 8 + len(fmt) + 8 + junk_size + 8 + len(tone)
    source = os.path.join(folder, "in.wav")
    with open(source, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", body_size) + b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"JUNK" + struct.pack("<I", junk_size))
        f.seek(junk_size, os.SEEK_CUR)
        f.write(b"data" + struct.pack("<I", len(tone)) + tone)
    try:
        p = subprocess.run([cmdhost, "-c", 'WAVTOMP3 "in.wav", "linux.mp3"', module],
                           cwd=folder, capture_output=True, text=True, timeout=120)
        check(p.returncode == 0, f"a source past 2 GiB: the Linux build converts it (exit {p.returncode})")
        with open(os.path.join(folder, "script.txt"), "w") as f:
            f.write('WAVTOMP3 "in.wav", "wine.mp3"\n')
        code, out, err = run_wine(testhost, dll, "script.txt", folder)
        check("WAVTOMP3: last error 0" in out, f"a source past 2 GiB: converts under Wine ({out.strip()[-60:]})")
        got = [open(os.path.join(folder, n), "rb").read() if os.path.exists(os.path.join(folder, n)) else None
               for n in ("linux.mp3", "wine.mp3")]
        check(got[0] is not None and got[0] == got[1], "a source past 2 GiB: same MP3 bytes as the Linux build")
    finally:
        os.remove(source)


# ---------------------------------------------------------------------------------------------
def analyse_wav(data, channels, rate, bits, max_seconds=6.0):
    """Returns a list of problems with a recording (empty when it is good)."""
    problems = []
    if len(data) < 44 or data[:4] != b"RIFF" or data[8:12] != b"WAVE" or data[12:16] != b"fmt ":
        return [f"not a WAV file with fmt first ({len(data)} bytes)"]
    fmt_size = struct.unpack_from("<I", data, 16)[0]
    tag, ch, sr, avg, align, bps = struct.unpack_from("<HHIIHH", data, 20)
    block = ch * bps // 8
    if (tag, ch, sr, bps, align, avg) != (1, channels, rate, bits, channels * (bits // 8), rate * channels * (bits // 8)):
        problems.append(f"format tag {tag}, {ch} ch, {sr} Hz, {bps} bit, align {align}, avg {avg}")
    if fmt_size != 16 or data[36:40] != b"data":
        problems.append(f"sample data does not start at byte 44 (fmt size {fmt_size}, {data[36:40]!r} at 36)")
        return problems
    length = struct.unpack_from("<I", data, 40)[0]
    samples = data[44 : 44 + length]
    seconds = len(samples) / (rate * block) if block else 0
    if not 1.0 <= seconds <= max_seconds:
        problems.append(f"{seconds:.2f} s of audio")
        return problems
    if bits == 16:
        values = [v[0] for v in struct.iter_unpack("<h", samples[: len(samples) // block * block : 1])][::channels]
    else:
        values = [b - 128 for b in samples[::channels]]
    values = values[len(values) // 4 :]  # skip the start, where a device may still settle
    peak = max(abs(v) for v in values) if values else 0
    full = 32768 if bits == 16 else 128
    crossings = sum(1 for a, b in zip(values, values[1:]) if a < 0 <= b)
    frequency = crossings * rate / len(values) if values else 0
    if peak < full / 8:
        problems.append(f"no tone (peak {peak})")
    elif abs(frequency - 440) > 440 * 0.03:
        problems.append(f"tone at {frequency:.1f} Hz, not 440")
    return problems


def record_cases():
    """(name, format, script, last errors expected in order, WAV to check, longest it may be)."""
    cases = []
    for channels, rate, bits in [(2, 44100, 16), (1, 8000, 8)]:
        script = [f"RECORDINIT {channels}, {rate}, {bits}", "STARTRECORD", "WAIT 2000", 'STOPANDSAVE "rec.wav"']
        cases.append((f"recording {channels}, {rate}, {bits}", (channels, rate, bits), script, [0, 0, 0], "rec.wav", 6.0))
    # A save to a missing folder fails (ERROR_FILE_NOT_FOUND) and stops capture; a save to a good
    # path then rescues the take as it was at the failed save: the 1.5 s after it are not in it.
    rescue = ["RECORDINIT 2, 44100, 16", "STARTRECORD", "WAIT 2000", 'STOPANDSAVE "nodir\\x.wav"', "WAIT 1500",
              'STOPANDSAVE "rescue.wav"']
    cases.append(("failed save, then a rescue", (2, 44100, 16), rescue, [0, 0, 2, 0], "rescue.wav", 2.9))
    # A save to a named pipe that no one serves fails at once (ERROR_FILE_NOT_FOUND), rather than
    # wait for a reader, and keeps the take for a save to a good path.
    no_reader = ["RECORDINIT 2, 44100, 16", "STARTRECORD", "WAIT 2000", 'STOPANDSAVE "\\\\.\\pipe\\nobody"',
                 'STOPANDSAVE "rescue.wav"']
    cases.append(("save to a pipe with no reader, then a rescue", (2, 44100, 16), no_reader, [0, 0, 2, 0],
                  "rescue.wav", 2.9))
    # Formats no WAV recording can have are refused (ERROR_INVALID_PARAMETER) before anything
    # reaches the recorder, which took them before (a crash at 0 channels, a hang at rate 0): the
    # take in progress goes on and is saved whole.
    refused = ["RECORDINIT 2, 44100, 16", "STARTRECORD", "WAIT 1000", "RECORDINIT 0, 44100, 16",
               "RECORDINIT 2, 0, 16", "RECORDINIT 1, 8000, 12", "RECORDINIT 65538, 44100, 16",
               "RECORDINIT 2, 44100, 65552", "WAIT 1000", 'STOPANDSAVE "rec.wav"']
    cases.append(("impossible formats beside a take", (2, 44100, 16), refused, [0, 0] + [87] * 5 + [0],
                  "rec.wav", 6.0))
    # RECORDINIT while capturing opens the new recording beside the take in progress, then closes
    # that one (Wine's recorder faulted in 7 of 8 such runs when the close came straight after the
    # stop); only the last take is saved.
    again = ["RECORDINIT 1, 8000, 8", "STARTRECORD", "WAIT 700"] * 5 + [
        "RECORDINIT 2, 44100, 16", "STARTRECORD", "WAIT 2000", 'STOPANDSAVE "rec.wav"']
    cases.append(("RECORDINIT while capturing, six times", (2, 44100, 16), again, [0] * 13, "rec.wav", 2.9))
    # The audio server frozen 1.2 s into the take for 4 s: RECORDINIT gives up after 1.5 s
    # (ERROR_TIMEOUT) and keeps the take, which a save after the server is back holds.
    frozen = ["RECORDINIT 2, 44100, 16", "STARTRECORD", "WAIT 2000", "RECORDINIT 1, 8000, 8", "WAIT 4500",
              'STOPANDSAVE "rec.wav"']
    cases.append(("RECORDINIT on a frozen server", (2, 44100, 16), frozen, [0, 0, 1460, 0], "rec.wav", 2.2,
                  ("STARTRECORD", 1.2, 4.0)))
    # The same for STOPANDSAVE: ERROR_TIMEOUT after 1.5 s, no file at its path, and the take saved
    # by the next STOPANDSAVE once the server is back.
    frozen_save = ["RECORDINIT 2, 44100, 16", "STARTRECORD", "WAIT 2000", 'STOPANDSAVE "first.wav"', "WAIT 4500",
                   'STOPANDSAVE "rec.wav"']
    cases.append(("STOPANDSAVE on a frozen server", (2, 44100, 16), frozen_save, [0, 0, 1460, 0], "rec.wav", 2.2,
                  ("STARTRECORD", 1.2, 4.0)))
    return cases


def test_record(testhost, dll, work, server_pid):
    """Runs each case once; fails (returns 1) when a case goes wrong."""
    check = Checks()
    for index, (name, (channels, rate, bits), script, expected, wav, max_seconds, *freeze) in enumerate(record_cases()):
        freeze = freeze[0] + (server_pid,) if freeze else None
        folder = os.path.join(work, f"rec-{index}")
        os.makedirs(folder)
        with open(os.path.join(folder, "script.txt"), "w") as f:
            f.write("\n".join(script) + "\n")
        try:
            code, lines, err = run_wine_timed(testhost, dll, "script.txt", folder, 60, freeze)
        except (subprocess.SubprocessError, OSError) as e:
            code, lines, err = -1, [], str(e)
        problems = []
        if code != 0:
            problems.append(f"testhost exit {code}")
        answers = [(at, line) for at, line in lines if ": last error " in line]
        codes = [int(line.rsplit(" ", 1)[1]) for _, line in answers]
        if codes != expected:
            problems.append(f"last errors {codes}, expected {expected}")
        elif freeze:
            # The frozen command's answer: at most 2 s after the WAIT before it ended.
            held = answers[2][0] - answers[1][0] - 2.0
            command = answers[2][1].split(":")[0]
            if held > 2.0:
                problems.append(f"{command} held {held:.2f} s by the frozen server")
            print(f"{name}: {command} answered {held:.2f} s after its call", flush=True)
        path = os.path.join(folder, wav)
        if os.path.exists(path):
            problems += analyse_wav(open(path, "rb").read(), channels, rate, bits, max_seconds)
        else:
            problems.append(f"no {wav} written")
        stray = sorted(set(os.listdir(folder)) - {"script.txt", wav})
        if stray:
            problems.append(f"other files left: {stray}")
        if problems and err.strip():
            problems.append("stderr: " + " | ".join(err.strip().splitlines()[-3:]))
        if problems:  # how long each command took (with the WAIT before it, for those after one)
            steps = [f"{line.split(':')[0]} {at - before:.2f} s" for (before, _), (at, line) in zip(lines, lines[1:])]
            problems.append("answers after " + ", ".join(steps))
        check(not problems, f"UNDER WINE {name}" + (": " + "; ".join(problems) if problems else ""))
    return 1 if check.failed else 0


def main():
    what = sys.argv[1]
    testhost, dll = sys.argv[2], sys.argv[3]
    if what == "table":
        return 1 if test_table(testhost, dll, sys.argv[4], sys.argv[5]) else 0
    if what == "convert":
        return 1 if test_convert(testhost, dll, sys.argv[4], sys.argv[5], sys.argv[6]) else 0
    if what == "record":
        return test_record(testhost, dll, sys.argv[4], int(open(sys.argv[5]).read()))
    print(f"unknown test {what}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
