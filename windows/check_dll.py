#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the built audiocmd.dll without running it.

  check_dll.py [--stripped] DLL COMMAND_TABLE_H

- export table: exactly the seven decorated names common/commands.h and common/plugin_entries.h
  give, each at the address of the function they name beside it (read from the DLL's own symbol
  table with nm);
- imports: system DLLs only (no MinGW runtime DLLs);
- resources: one string-table block, IDs 96..111, language 2057, holding exactly the entries of
  common/commands.h and empty strings elsewhere;
- DllMain: returns TRUE and does nothing else (mov $1,%eax; ret $0xc);
- hardening: the DLL asks for ASLR (DYNAMIC_BASE, with base relocations to move it by) and DEP
  (NX_COMPAT), and not for high-entropy ASLR, which a 32-bit image cannot have; it is built with
  stack canaries and fortified C library calls (libssp's __stack_chk_fail and __*_chk linked in);
- VERSIONINFO: one, language 2057; file and product version those of project(VERSION) in the top
  CMakeLists.txt, in the fixed part and in the strings; product, description, file name, and the
  LAME library's licence (GNU LGPL) noted.
With --stripped (a DLL without its symbol table, as shipped) the checks that need symbols, the
export bindings, the canaries and fortification and DllMain, are left out. Prints one line per check and exits 1 if any fails.
"""
import os
import re
import struct
import subprocess
import sys

TOOLS = "i686-w64-mingw32-"
# DLLs every Windows installation has; anything else (libgcc_s_*, libstdc++-6, libwinpthread-1,
# a LAME DLL) would have to be shipped beside the module.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "winmm.dll", "user32.dll", "advapi32.dll", "ntdll.dll"}


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe : pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        machine, nsections, _, _, _, opt_size, self.characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
        self.machine = machine
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.image_base = struct.unpack_from("<I", data, opt + 28)[0]
        self.dll_characteristics = struct.unpack_from("<H", data, opt + 70)[0]
        ndirs = struct.unpack_from("<I", data, opt + 92)[0]
        self.dirs = [struct.unpack_from("<II", data, opt + 96 + 8 * i) for i in range(ndirs)]
        self.sections = []
        sec = opt + opt_size
        for i in range(nsections):
            name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, sec + 40 * i)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def off(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(f"RVA {rva:#x} outside every section")

    def u16(self, rva):
        return struct.unpack_from("<H", self.data, self.off(rva))[0]

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.off(rva))[0]

    def cstr(self, rva):
        o = self.off(rva)
        return self.data[o : self.data.index(b"\0", o)].decode("latin-1")

    def exports(self):
        rva, _ = self.dirs[0]
        nfuncs, nnames, funcs, names, ords = struct.unpack_from("<IIIII", self.data, self.off(rva) + 20)
        table = {}
        for i in range(nnames):
            name = self.cstr(self.u32(names + 4 * i))
            table[name] = self.u32(funcs + 4 * self.u16(ords + 2 * i))
        return nfuncs, table

    def imports(self):
        rva, _ = self.dirs[1]
        dlls = []
        while True:
            name_rva = self.u32(rva + 12)
            if name_rva == 0:
                return dlls
            dlls.append(self.cstr(name_rva))
            rva += 20

    def resources(self):
        """[(type, name, language, bytes)] of the resource tree (integer IDs only)."""
        base, _ = self.dirs[2]
        out = []

        def walk(rva, path):
            named, ids = struct.unpack_from("<HH", self.data, self.off(rva) + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, self.off(rva) + 16 + 8 * i)
                if target & 0x80000000:
                    walk(base + (target & 0x7FFFFFFF), path + [ident])
                else:
                    data_rva, size = struct.unpack_from("<II", self.data, self.off(base + target))
                    o = self.off(data_rva)
                    out.append((*path, ident, self.data[o : o + size]))

        if base:
            walk(base, [])
        return out


def project_version():
    """(major, minor, patch) of project(... VERSION x.y.z) in the top CMakeLists.txt."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")
    m = re.search(r"project\(\s*\w+\s+VERSION\s+(\d+)\.(\d+)\.(\d+)", open(path, encoding="utf-8").read())
    return tuple(int(x) for x in m.groups())


def version_nodes(raw, at=0):
    """One node of a VS_VERSIONINFO tree at `at`: (key, value, [children]). A text value (type 1)
    is decoded; a binary one is returned as bytes. Every part starts on a 4-byte boundary."""
    length, value_length, kind = struct.unpack_from("<HHH", raw, at)
    end = at + length
    key_end = at + 6
    while raw[key_end : key_end + 2] != b"\0\0":
        key_end += 2
    key = raw[at + 6 : key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    if kind == 1:
        value = raw[pos : pos + 2 * value_length].decode("utf-16-le").rstrip("\0")
        pos += 2 * value_length
    else:
        value = raw[pos : pos + value_length]
        pos += value_length
    children = []
    pos = (pos + 3) & ~3
    while pos < end:
        child = version_nodes(raw, pos)
        children.append(child[:3])
        pos = (child[3] + 3) & ~3
    return key, value, children, end


def check_version_info(resources, check):
    versions = [r for r in resources if r[0] == 16]
    check([(r[1], r[2]) for r in versions] == [(1, 2057)], "one VERSIONINFO, ID 1, language 2057")
    if not versions:
        return
    major, minor, patch = project_version()
    text = f"{major}.{minor}.{patch}"
    key, fixed, children = version_nodes(versions[0][3])[:3]
    check(key == "VS_VERSION_INFO" and len(fixed) == 52, "VS_VERSION_INFO with a VS_FIXEDFILEINFO")
    if len(fixed) != 52:
        return
    fields = struct.unpack_from("<13I", fixed)
    want = (major << 16 | minor, patch << 16)
    check(fields[0] == 0xFEEF04BD, "VS_FIXEDFILEINFO signature")
    check(fields[2:4] == want and fields[4:6] == want,
          f"file and product version {major}.{minor}.{patch}.0 (found "
          f"{fields[2] >> 16}.{fields[2] & 0xFFFF}.{fields[3] >> 16}.{fields[3] & 0xFFFF})")
    check(fields[9] == 2, "file type VFT_DLL")
    blocks = {k: c for k, _, c in children}
    tables = blocks.get("StringFileInfo", [])
    check([k for k, _, _ in tables] == ["080904B0"], "one string table, 080904B0 (English (UK), UTF-16)")
    strings = {k: v for k, v, _ in tables[0][2]} if tables else {}
    for name, value in (("ProductName", "audiocmd"), ("ProductVersion", text), ("FileVersion", text),
                        ("OriginalFilename", "audiocmd.dll"), ("InternalName", "audiocmd")):
        check(strings.get(name) == value, f"{name} is {value!r} (found {strings.get(name)!r})")
    check(len(strings.get("FileDescription", "")) > 10, f"FileDescription {strings.get('FileDescription')!r}")
    for name in ("LegalCopyright", "Comments"):
        value = strings.get(name, "").replace("Lesser General Public License", "LGPL")
        check("LAME" in value and "LGPL" in value, f"{name} notes LAME and its licence ({strings.get(name)!r})")
    translation = [v for k, v, _ in blocks.get("VarFileInfo", []) if k == "Translation"]
    check(translation == [struct.pack("<HH", 0x0809, 1200)], "VarFileInfo Translation 0x0809, 1200")


def table_entries(header):
    text = open(header, encoding="utf-8").read()
    first = int(re.search(r"#define AUDIOCMD_TABLE_FIRST_ID (\d+)", text).group(1))
    count = int(re.search(r"#define AUDIOCMD_TABLE_COUNT (\d+)", text).group(1))
    lang = int(re.search(r"#define AUDIOCMD_TABLE_LANGUAGE (\d+)", text).group(1))
    rows = re.findall(r'X\(\s*(\d+),\s*"([^"]*)",\s*"([^"]*)",\s*"([^"]*)",\s*"([^"]*)"\s*\)', text)
    strings = [""] * count
    for ident, name, types, win, _elf in rows:
        strings[int(ident) - first] = f"{name}%{types}%{win}"
    return first, lang, strings


def exports_of(header):
    """{decorated export name: the symbol of the function it must be bound to} for every row of
    AUDIOCMD_COMMANDS in `header` and of AUDIOCMD_PLUGIN_ENTRIES in common/plugin_entries.h (i686
    symbols carry a leading underscore)."""
    commands = open(header, encoding="utf-8").read()
    entries_header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common", "plugin_entries.h")
    entries = open(entries_header, encoding="utf-8").read()
    rows = re.findall(r'X\(\s*\d+,\s*"[^"]*",\s*"[^"]*",\s*"([^"]*)",\s*"([^"]*)"\s*\)', commands)
    rows += re.findall(r'X\(\s*\w+,\s*"([^"]*)",\s*"([^"]*)"\s*\)', entries)
    return {win: "_" + elf for win, elf in rows}


def main():
    args = sys.argv[1:]
    stripped = args[:1] == ["--stripped"]
    dll, header = args[-2], args[-1]
    data = open(dll, "rb").read()
    pe = Pe(data)
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    check(pe.machine == 0x14C and pe.magic == 0x10B and pe.characteristics & 0x2000, "32-bit x86 PE DLL")

    expected = exports_of(header)
    check(len(expected) == 7, f"the headers name seven exports (found {len(expected)})")
    nfuncs, exports = pe.exports()
    check(nfuncs == len(expected) and set(exports) == set(expected),
          f"export table is exactly the seven decorated names (found {nfuncs}: {sorted(exports)})")
    nm = "" if stripped else subprocess.run([TOOLS + "nm", dll], capture_output=True, text=True, check=True).stdout
    symbols = {}
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "Tt":
            symbols.setdefault(parts[2], int(parts[0], 16))
    for export, internal in expected.items() if not stripped else []:
        address = symbols.get(internal)
        rva = exports.get(export)
        check(address is not None and rva is not None and address == pe.image_base + rva,
              f"{export} is bound to {internal[1:]}")

    # IMAGE_DLLCHARACTERISTICS_*: HIGH_ENTROPY_VA 0x20, DYNAMIC_BASE 0x40, NX_COMPAT 0x100.
    flags = pe.dll_characteristics
    relocations = pe.dirs[5][1] if len(pe.dirs) > 5 else 0
    check(flags & 0x40 and relocations > 0,
          f"ASLR: DYNAMIC_BASE set ({flags:#06x}) and base relocations kept ({relocations} bytes)")
    check(flags & 0x100, f"DEP: NX_COMPAT set ({flags:#06x})")
    check(not flags & 0x20, f"no HIGH_ENTROPY_VA in a 32-bit image ({flags:#06x})")

    if not stripped:
        check("___stack_chk_fail" in symbols, "stack protector: __stack_chk_fail linked in")
        fortified = sorted(n for n in symbols if re.fullmatch(r"___[a-z]+_chk", n))
        check(bool(fortified), f"_FORTIFY_SOURCE: checked C library calls linked in ({', '.join(fortified)})")

    imports = pe.imports()
    check(all(d.lower() in SYSTEM_DLLS for d in imports), f"imports only system DLLs ({', '.join(imports)})")

    first, lang, strings = table_entries(header)
    resources = pe.resources()
    block_id = first // 16 + 1
    check(first % 16 == 0 and len(strings) == 16, "command table is one whole string block")
    string_blocks = [r for r in resources if r[0] == 6]
    check([(r[1], r[2]) for r in string_blocks] == [(block_id, lang)],
          f"one string block, ID {block_id} (strings {first}..{first + 15}), language {lang}")
    if string_blocks:
        raw = string_blocks[0][3]
        found, at = [], 0
        for _ in range(16):
            n = struct.unpack_from("<H", raw, at)[0]
            found.append(raw[at + 2 : at + 2 + 2 * n].decode("utf-16-le"))
            at += 2 + 2 * n
        for i, (want, got) in enumerate(zip(strings, found)):
            check(want == got, f"string {first + i} is {want!r} (found {got!r})")
        check(raw[at:].strip(b"\0") == b"", "nothing after the sixteenth string")

    check_version_info(resources, check)

    if stripped:
        print(f"size {len(data)} bytes; imports {', '.join(imports)}")
        return 1 if failures else 0
    disassembly = subprocess.run([TOOLS + "objdump", "-d", "--disassemble=_DllMain@12", dll],
                                 capture_output=True, text=True, check=True).stdout
    body = re.findall(r"^\s*[0-9a-f]+:\s+(?:[0-9a-f]{2} )+\s*(\S.*)$", disassembly, re.M)
    body = [re.sub(r"\s+", " ", i).strip() for i in body]
    check(body[:2] == ["mov $0x1,%eax", "ret $0xc"], f"DllMain returns TRUE and does nothing else ({body[:3]})")

    print(f"size {len(data)} bytes; imports {', '.join(imports)}")
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
