#!/usr/bin/env python3
"""Reads a Windows executable's resources and header back and compares them with what its build
configuration asks for.

usage: check_resources.py EXE EXPECTED.json --wrestool PATH --gen-icons PATH
                          [--runner A,B,... --report TEXT]

EXPECTED.json: {"strings": [[name, value], ...], "version": [a, b, c, d]}, the version block's
string table in order and its fixed file and product version. Checked:
  - the PE header's subsystem is the Windows GUI one (2);
  - the version block: every string and number, language-neutral with the Unicode code page;
  - the icon group 32512 (language 1033): six 32-bit PNG images of 32, 16, 24, 48, 64 and 256
    pixels, ids 1 to 6, the 32-pixel one with the default window icon's pixels (as
    `valdoria-gen-icons --window-icon-rgba` writes them);
  - exactly one application manifest (type 24, id 1): the common controls 6 dependency, no DPI
    declaration, no elevation;
  - with --runner: the program, started through the runner with standard error redirected to a
    file, ends with status 1 having written REPORT and nothing else there.

The resources are listed and extracted with wrestool (Debian's icoutils); the structures inside
them are read here.
"""

import argparse
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zlib

ICON_SIZES = [32, 16, 24, 48, 64, 256]
US_ENGLISH = 1033
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
COMMON_CONTROLS = {
    "type": "win32",
    "name": "Microsoft.Windows.Common-Controls",
    "version": "6.0.0.0",
    "processorArchitecture": "*",
    "publicKeyToken": "6595b64144ccf1df",
    "language": "*",
}


class Failures:
    def __init__(self):
        self.messages = []

    def check(self, condition, message):
        if not condition:
            self.messages.append(message)
        return condition

    def equal(self, what, actual, expected):
        return self.check(actual == expected, f"{what}: {actual!r}, expected {expected!r}")


def pe_subsystem(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe_offset : pe_offset + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    optional = pe_offset + 4 + 20
    # The subsystem sits at the same offset in the 32- and 64-bit optional headers.
    (subsystem,) = struct.unpack_from("<H", data, optional + 68)
    return subsystem


class Resources:
    LISTED = re.compile(r"^--type=(\d+) --name=(\S+) --language=(\d+) ")

    def __init__(self, wrestool, exe):
        self.wrestool = wrestool
        self.exe = exe
        listing = subprocess.run([wrestool, "-l", exe], check=True, capture_output=True, text=True).stdout
        self.entries = []  # (type, name, language)
        for line in listing.splitlines():
            m = self.LISTED.match(line)
            if not m:
                raise ValueError(f"unexpected wrestool listing line: {line}")
            name = m.group(2).strip("'")
            self.entries.append((int(m.group(1)), int(name) if name.isdigit() else name, int(m.group(3))))

    def of_type(self, kind):
        return [(name, language) for t, name, language in self.entries if t == kind]

    def raw(self, kind, name):
        return subprocess.run(
            [self.wrestool, "-x", "--raw", f"--type={kind}", f"--name={name}", self.exe],
            check=True,
            capture_output=True,
        ).stdout


def align4(offset):
    return (offset + 3) & ~3


def version_node(data, offset):
    """One node of a version block: (key, type, value bytes, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    p = offset + 6
    key_end = p
    while data[key_end : key_end + 2] != b"\0\0":
        key_end += 2
    key = data[p:key_end].decode("utf-16-le")
    p = align4(key_end + 2)
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[p : p + value_bytes]
    p = align4(p + value_bytes)
    children = []
    while p < end:
        child, child_end = version_node(data, p)
        children.append(child)
        p = align4(child_end)
    return (key, kind, value, children), end


def text_value(value):
    text = value.decode("utf-16-le")
    return text[: text.index("\0")] if "\0" in text else text


def check_version(failures, resources, expected):
    if not failures.equal("version resources (id, language)", resources.of_type(RT_VERSION), [(1, US_ENGLISH)]):
        return
    (key, _, fixed, children), _ = version_node(resources.raw(RT_VERSION, 1), 0)
    failures.equal("version block key", key, "VS_VERSION_INFO")
    if not failures.equal("fixed part size", len(fixed), 52):
        return
    fields = struct.unpack("<13I", fixed)
    a, b, c, d = expected["version"]
    failures.equal("fixed part signature", hex(fields[0]), hex(0xFEEF04BD))
    failures.equal("file version", (fields[2], fields[3]), ((a << 16) | b, (c << 16) | d))
    failures.equal("product version", (fields[4], fields[5]), ((a << 16) | b, (c << 16) | d))
    failures.equal("file flags", fields[7], 0)
    failures.equal("operating system", hex(fields[8]), hex(0x40004))
    failures.equal("file type", fields[9], 1)
    failures.equal("file subtype", fields[10], 0)

    blocks = {child[0]: child for child in children}
    failures.equal("version block's children", [child[0] for child in children], ["StringFileInfo", "VarFileInfo"])
    if "StringFileInfo" in blocks:
        tables = blocks["StringFileInfo"][3]
        failures.equal("string tables", [table[0] for table in tables], ["000004b0"])
        if tables:
            strings = [[s[0], text_value(s[2])] for s in tables[0][3]]
            failures.equal("strings", strings, expected["strings"])
    if "VarFileInfo" in blocks:
        variables = blocks["VarFileInfo"][3]
        failures.equal("file info variables", [v[0] for v in variables], ["Translation"])
        if variables:
            failures.equal("translations", list(struct.iter_unpack("<HH", variables[0][2])), [(0x0000, 0x04B0)])


def png_image(data):
    """(width, height, RGBA bytes) of an 8-bit RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG image")
    p = 8
    header = None
    packed = b""
    while p < len(data):
        (length,) = struct.unpack_from(">I", data, p)
        kind = data[p + 4 : p + 8]
        body = data[p + 8 : p + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            packed += body
        p += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise ValueError(f"not 8-bit RGBA without interlacing: depth {depth}, colour type {colour}")
    raw = zlib.decompress(packed)
    stride = width * 4
    pixels = bytearray()
    previous = bytearray(stride)
    for y in range(height):
        row_start = y * (stride + 1)
        kind = raw[row_start]
        row = bytearray(raw[row_start + 1 : row_start + 1 + stride])
        for x in range(stride):
            left = row[x - 4] if x >= 4 else 0
            up = previous[x]
            upper_left = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + up) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - upper_left
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - upper_left)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else upper_left)
                row[x] = (row[x] + predictor) & 0xFF
        pixels += row
        previous = row
    return width, height, bytes(pixels)


def check_icons(failures, resources, window_icon):
    if not failures.equal("icon groups (id, language)", resources.of_type(RT_GROUP_ICON), [(32512, US_ENGLISH)]):
        return
    failures.equal(
        "icon images (id, language)",
        sorted(resources.of_type(RT_ICON)),
        [(i, US_ENGLISH) for i in range(1, len(ICON_SIZES) + 1)],
    )
    group = resources.raw(RT_GROUP_ICON, 32512)
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    failures.equal("icon group header", (reserved, kind), (0, 1))
    entries = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
    failures.equal(
        "icon group entries (size, bits, id)",
        [(e[0] or 256, e[1] or 256, e[5], e[7]) for e in entries],
        [(size, size, 32, i + 1) for i, size in enumerate(ICON_SIZES)],
    )
    for width, height, _, _, planes, bits, length, image_id in entries:
        image = resources.raw(RT_ICON, image_id)
        failures.equal(f"image {image_id} length", len(image), length)
        failures.equal(f"image {image_id} planes", planes, 1)
        try:
            size = png_image(image)[:2]
        except ValueError as e:
            failures.check(False, f"image {image_id}: {e}")
            continue
        failures.equal(f"image {image_id} pixels", size, (width or 256, height or 256))
    first = [e for e in entries if e[0] == 32]
    if failures.check(len(first) == 1, "no single 32-pixel image"):
        _, _, pixels = png_image(resources.raw(RT_ICON, first[0][7]))
        failures.check(pixels == window_icon, "the 32-pixel image differs from the default window icon")


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


def check_manifest(failures, resources):
    if not failures.equal("manifests (id, language)", resources.of_type(RT_MANIFEST), [(1, US_ENGLISH)]):
        return
    root = ElementTree.fromstring(resources.raw(RT_MANIFEST, 1))
    failures.equal("manifest root", local_name(root.tag), "assembly")
    identities = [
        element.attrib
        for dependency in root.iter()
        if local_name(dependency.tag) == "dependentAssembly"
        for element in dependency
        if local_name(element.tag) == "assemblyIdentity"
    ]
    failures.equal("dependencies", identities, [COMMON_CONTROLS])
    dpi = [local_name(e.tag) for e in root.iter() if local_name(e.tag).lower().startswith("dpi")]
    failures.equal("DPI declarations", dpi, [])
    levels = [e.attrib.get("level") for e in root.iter() if local_name(e.tag) == "requestedExecutionLevel"]
    failures.check(all(level == "asInvoker" for level in levels), f"requested execution levels {levels}")


def check_report(failures, runner, exe, report):
    with tempfile.TemporaryFile() as errors:
        status = subprocess.run(
            runner + [exe], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors, timeout=240
        ).returncode
        errors.seek(0)
        written = errors.read().decode("utf-8", "replace").replace("\r\n", "\n")
    failures.equal("exit status", status, 1)
    failures.equal("standard error", written, report + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("expected")
    parser.add_argument("--wrestool", required=True)
    parser.add_argument("--gen-icons", required=True)
    parser.add_argument("--runner")
    parser.add_argument("--report")
    args = parser.parse_args()
    with open(args.expected, encoding="utf-8") as f:
        expected = json.load(f)
    with tempfile.TemporaryDirectory() as folder:
        rgba = os.path.join(folder, "window_icon.rgba")
        subprocess.run([args.gen_icons, "--window-icon-rgba", rgba], check=True)
        with open(rgba, "rb") as f:
            window_icon = f.read()

    failures = Failures()
    failures.equal("PE subsystem", pe_subsystem(args.exe), 2)
    resources = Resources(args.wrestool, args.exe)
    check_version(failures, resources, expected)
    check_icons(failures, resources, window_icon)
    check_manifest(failures, resources)
    if args.runner:
        check_report(failures, args.runner.split(","), args.exe, args.report)

    for message in failures.messages:
        print(f"{args.exe}: {message}", file=sys.stderr)
    if failures.messages:
        return 1
    print(f"{args.exe}: resources and subsystem as configured")
    return 0


if __name__ == "__main__":
    sys.exit(main())
