#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the RIFX (big-endian) twin of a RIFF WAV file with a WAVE_FORMAT_EXTENSIBLE header whose
sub-format GUID has its first three fields big-endian too, as scipy.io.wavfile reads RIFX (sox
turns round only the format tag; scipy writes no RIFX at all).

  rifx_writer.py IN.wav OUT.wav    IN: PCM or float samples, plain or extensible header
"""
import struct
import sys

GUID_TAIL = bytes([0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])


def rifx_extensible(riff):
    """The bytes of the RIFX twin of the RIFF file `riff`: every field and sample big-endian."""
    if riff[:4] != b"RIFF" or riff[8:12] != b"WAVE":
        raise ValueError("not a RIFF WAVE file")
    at, fmt, data = 12, None, None
    while at + 8 <= len(riff):
        ident, size = riff[at:at + 4], struct.unpack("<I", riff[at + 4:at + 8])[0]
        if ident == b"fmt ":
            fmt = riff[at + 8:at + 8 + size]
        elif ident == b"data":
            data = riff[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    tag, channels, rate, byte_rate, align, bits = struct.unpack("<HHIIHH", fmt[:16])
    mask = 0
    if tag == 0xFFFE:
        mask, tag = struct.unpack("<IH", fmt[20:26])
    width = (bits + 7) // 8
    samples = b"".join(data[i:i + width][::-1] for i in range(0, len(data) - len(data) % width, width))
    guid = struct.pack(">IHH", tag, 0x0000, 0x0010) + GUID_TAIL
    fmt = struct.pack(">HHIIHHHHI", 0xFFFE, channels, rate, byte_rate, align, bits, 22, bits, mask) + guid
    body = (b"WAVEfmt " + struct.pack(">I", len(fmt)) + fmt + b"data" + struct.pack(">I", len(samples)) +
            samples + b"\0" * (len(samples) & 1))
    return b"RIFX" + struct.pack(">I", len(body)) + body


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        out = rifx_extensible(f.read())
    with open(sys.argv[2], "wb") as f:
        f.write(out)
