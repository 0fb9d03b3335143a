#!/usr/bin/env python3
"""Reads the resources back out of a Windows executable.

    resources_test.py PROGRAM.exe            the manifest only
    resources_test.py --all PROGRAM.exe      also the version block, the icons,
                                             the windowed subsystem and that only
                                             system DLLs are imported
"""
import sys

import pefile

WANT = [
    'level="asInvoker"',
    "<dpiAwareness",
    ">PerMonitorV2<",
    "<longPathAware",
    ">true</longPathAware>",
    "<activeCodePage",
    ">UTF-8</activeCodePage>",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
]


def manifest(pe):
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]:
            leaf = entry.directory.entries[0].directory.entries[0].data.struct
            return pe.get_data(leaf.OffsetToData, leaf.Size).decode("utf-8")
    return ""


VERSION = {
    "CompanyName": "Corvana",
    "FileDescription": "Verimo \u2013 proof of existence on Casper",
    "FileVersion": "3.0.0.0",
    "InternalName": "Verimo",
    "OriginalFilename": "Verimo.exe",
    "ProductName": "Verimo",
    "ProductVersion": "3.0.0",
}
ICON_SIZES = [16, 20, 24, 32, 40, 48, 64, 96, 128, 256]


def version_strings(pe):
    out = {}
    for info in getattr(pe, "FileInfo", [[]])[0]:
        for table in getattr(info, "StringTable", []):
            out.update({k.decode(): v.decode("utf-8") for k, v in table.entries.items()})
    return out


def icon_sizes(pe):
    """The pixel sizes of the icon group's entries (0 in a byte means 256)."""
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == pefile.RESOURCE_TYPE["RT_GROUP_ICON"]:
            leaf = entry.directory.entries[0].directory.entries[0].data.struct
            data = pe.get_data(leaf.OffsetToData, leaf.Size)
            count = int.from_bytes(data[4:6], "little")
            return sorted((data[6 + 14 * i] or 256) for i in range(count))
    return []


# DLLs every Windows since 8 brings; anything else would have to be shipped
# beside the program (a C++ or thread runtime left dynamic, say).
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "gdi32.dll",
    "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "userenv.dll", "wldap32.dll", "ws2_32.dll", "uxtheme.dll",
}


def imports(pe):
    return sorted(e.dll.decode().lower() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))


def main():
    everything = sys.argv[1] == "--all"
    pe = pefile.PE(sys.argv[-1])
    problems = ["manifest lacks " + w for w in WANT if w not in manifest(pe)]
    if everything:
        got = version_strings(pe)
        problems += [f"{k} is {got.get(k)!r}, not {v!r}" for k, v in VERSION.items() if got.get(k) != v]
        fixed = getattr(pe, "VS_FIXEDFILEINFO", [None])[0]
        if not fixed or (fixed.FileVersionMS, fixed.FileVersionLS) != (0x30000, 0):
            problems.append("file version is not 3.0.0.0")
        if icon_sizes(pe) != ICON_SIZES:
            problems.append(f"icon sizes {icon_sizes(pe)}")
        problems += [f"imports {d}, not a system DLL" for d in imports(pe) if d not in SYSTEM_DLLS]
        if pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]:
            problems.append("not a windowed program")
    for p in problems:
        print(p)
    if problems:
        sys.exit(1)
    print("resources: as intended")


if __name__ == "__main__":
    main()
