#!/usr/bin/python3
"""Writes a copy of a JPEG file without one of its scans, every other byte as it was.

  drop_scan.py SRC INDEX DST    INDEX counts the scans (SOS segments with their entropy-coded
                                data) from 0, in file order

A progressive file so cut still decodes without a warning when the scans left keep a valid
progression (ITU T.81, Annex G), but some coefficient bits are never sent: the fixtures of the
incomplete-progressive tests are made this way from corpus files (tests/data/LICENSES.md).
"""
import struct
import sys


def segments(data):
    """(marker, start, end) of every marker segment up to EOI; an SOS segment ends after its
    entropy-coded data (ITU T.81, B.1.1.5: a 0xFF there is followed by 0x00 or a restart marker)."""
    if data[:2] != b"\xff\xd8":
        raise ValueError("not a JPEG file")
    out, pos = [], 2
    while pos < len(data):
        if data[pos] != 0xFF:
            raise ValueError("no marker at byte %d" % pos)
        while data[pos] == 0xFF:
            pos += 1
        marker, start = data[pos], pos - 1
        pos += 1
        if marker == 0xD9:
            out.append((marker, start, pos))
            return out
        if 0xD0 <= marker <= 0xD7 or marker == 0x01:
            continue
        end = pos + struct.unpack(">H", data[pos:pos + 2])[0]
        if marker == 0xDA:
            while not (data[end] == 0xFF and data[end + 1] != 0 and not 0xD0 <= data[end + 1] <= 0xD7):
                end += 1
        out.append((marker, start, end))
        pos = end
    raise ValueError("no EOI marker")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    src, index, dst = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    data = open(src, "rb").read()
    scans = [(start, end) for marker, start, end in segments(data) if marker == 0xDA]
    if not 0 <= index < len(scans):
        sys.exit("%s has %d scans" % (src, len(scans)))
    start, end = scans[index]
    with open(dst, "wb") as f:
        f.write(data[:start] + data[end:])


if __name__ == "__main__":
    main()
