#!/usr/bin/env python3
"""Reads the application manifest back out of a Windows executable.

    manifest_test.py PROGRAM.exe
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


def main():
    text = manifest(pefile.PE(sys.argv[1]))
    missing = [w for w in WANT if w not in text]
    if missing:
        print("manifest lacks:", ", ".join(missing))
        sys.exit(1)
    print("manifest: all", len(WANT), "settings present")


if __name__ == "__main__":
    main()
