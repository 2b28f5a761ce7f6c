#!/usr/bin/python3
"""What Windows shows of the program and its setup file, read from the built files.

    check_resources.py --dist DIST

DIST is what scripts/build-windows.sh made: QuelmarkUpload/QuelmarkUpload.exe and
QuelmarkUpload-Setup.exe. Checked: the icon (every image of src/app/resources/QuelmarkUpload.ico,
byte for byte, under the name Qt's window classes load), the version information (the version of
CMakeLists.txt's project()), and the program's manifest. Needs python3-pefile.
"""
import argparse
import os
import re
import struct
import sys
import xml.etree.ElementTree as ET

import pefile

from harness import ROOT, check, failures, ico_images, passes

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"

def project_version():
    text = open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8").read()
    return re.search(r"project\(QuelmarkUpload VERSION ([0-9.]+)", text).group(1)


def resources(pe):
    """{(type, name): bytes} of the first language of each resource; names are ids or strings."""
    found = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for entry in rtype.directory.entries:
            name = entry.id if entry.name is None else str(entry.name)
            lang = entry.directory.entries[0]
            found[(rtype.id, name)] = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
    return found


def icon_group(res, name):
    """The images of one icon group of a program, by (width, height)."""
    data = res.get((RT_GROUP_ICON, name))
    if data is None:
        return {}
    _, _, count = struct.unpack_from("<HHH", data, 0)
    images = {}
    for i in range(count):
        w, h, _, _, _, _, _, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        images[(w or 256, h or 256)] = res.get((RT_ICON, icon_id))
    return images


def version_strings(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for block in info:
            if block.Key == b"StringFileInfo":
                for table in block.StringTable:
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def fixed_version(pe):
    fixed = pe.VS_FIXEDFILEINFO[0]
    return "%d.%d.%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                            fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)


def check_version(pe, what, expected):
    version = project_version()
    four = ".".join((version.split(".") + ["0"] * 4)[:4])
    strings = version_strings(pe)
    wanted = dict(expected, CompanyName="Quelmark EDV-Systeme", ProductName="Quelmark Dateiübertragung",
                  FileVersion=version, ProductVersion=version)
    wrong = {k: (strings.get(k), v) for k, v in wanted.items() if strings.get(k) != v}
    check(not wrong, what + ": version information", "found, wanted: %r" % wrong)
    check("Quelmark EDV-Systeme" in strings.get("LegalCopyright", ""), what + ": copyright",
          repr(strings.get("LegalCopyright")))
    check(hasattr(pe, "VS_FIXEDFILEINFO") and fixed_version(pe) == four, what + ": file version " + four)


def check_manifest(res):
    data = res.get((RT_MANIFEST, 1))
    check(data is not None, "program: manifest")
    if data is None:
        return
    root = ET.fromstring(data)
    ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
          "c": "urn:schemas-microsoft-com:compatibility.v1",
          "ws05": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
          "ws16": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
    level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", ns)
    check(level is not None and level.get("level") == "asInvoker" and level.get("uiAccess") == "false",
          "program: manifest asks for the user's rights only (asInvoker)")
    oses = [e.get("Id") for e in root.findall("c:compatibility/c:application/c:supportedOS", ns)]
    check(oses == [WINDOWS_10], "program: manifest names Windows 10 and 11, which Qt 6 supports", repr(oses))
    settings = root.find("v3:application/v3:windowsSettings", ns)
    aware = settings.find("ws16:dpiAwareness", ns) if settings is not None else None
    legacy = settings.find("ws05:dpiAware", ns) if settings is not None else None
    # Qt 6 asks for per-monitor v2 at start-up and falls back to per-monitor where v2 is unknown.
    check(aware is not None and aware.text.replace(" ", "").split(",")[0] == "PerMonitorV2"
          and legacy is not None and legacy.text == "true/pm",
          "program: manifest's DPI awareness is Qt's (per-monitor v2, else per-monitor)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True)
    args = parser.parse_args()
    icon = ico_images()
    check(sorted(icon) == [(s, s) for s in (16, 20, 24, 32, 40, 48, 64, 256)],
          "the icon file holds every size from 16 to 256 pixels", repr(sorted(icon)))

    exe = pefile.PE(os.path.join(args.dist, "QuelmarkUpload", "QuelmarkUpload.exe"))
    res = resources(exe)
    group = icon_group(res, "IDI_ICON1")
    check(group == icon, "program: the icon, every size as drawn, named IDI_ICON1 for Qt's windows",
          "sizes %r" % sorted(group))
    first_group = next((name for (rtype, name) in res if rtype == RT_GROUP_ICON), None)
    check(first_group == "IDI_ICON1", "program: it is the file's first icon (Explorer's)", repr(first_group))
    check_version(exe, "program", {"FileDescription": "Quelmark Dateiübertragung",
                                   "OriginalFilename": "QuelmarkUpload.exe"})
    check_manifest(res)

    setup = pefile.PE(os.path.join(args.dist, "QuelmarkUpload-Setup.exe"))
    res = resources(setup)
    groups = [name for (rtype, name) in res if rtype == RT_GROUP_ICON]
    setup_icon = icon_group(res, groups[0]) if groups else {}
    check(setup_icon == icon, "setup file: the program's icon, every size", "sizes %r" % sorted(setup_icon))
    check_version(setup, "setup file", {"OriginalFilename": "QuelmarkUpload-Setup.exe"})

    print("resources: %d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
