"""Reads a CSV of `qmx27session export --csv` as pandas reads it and compares
it with the values the test took from the recording itself.

    session_csv_check.py OUT.csv EXPECTED

EXPECTED has a line per row: the place, the time in seconds as a decimal,
then per channel the value's 64 bits in hexadecimal, or "-" where the
recording holds no value. Prints "ok: N rows, M columns" or what differs;
the exit status is 0 only when every value is the same double, bit for bit
(NaN: any NaN).
"""
import csv
import math
import struct
import sys

import pandas


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def main(csv_path, expected_path):
    with open(expected_path, encoding="ascii") as f:
        expected = [line.split() for line in f if line.strip()]
    frame = pandas.read_csv(csv_path, float_precision="round_trip")
    with open(csv_path, newline="", encoding="ascii") as f:
        raw = list(csv.reader(f))
    header, rows = raw[0], raw[1:]
    problems = []
    channels = max((len(e) - 2 for e in expected), default=0)
    want_header = ["call", "time_s"] + ["ch%d" % ch for ch in range(channels)]
    if header != want_header or list(frame.columns) != want_header:
        problems.append("header %r, pandas %r, not %r" % (header, list(frame.columns), want_header))
    if len(frame) != len(expected) or len(rows) != len(expected):
        problems.append("%d rows (csv module: %d), the recording has %d portions"
                        % (len(frame), len(rows), len(expected)))
    for i, want in enumerate(expected[: len(frame)]):
        place, seconds, values = want[0], want[1], want[2:]
        if frame["call"][i] != place:
            problems.append("row %d: call %r, not %r" % (i + 1, frame["call"][i], place))
        if bits(float(frame["time_s"][i])) != bits(float(seconds)):
            problems.append("row %d: time %r, not %s" % (i + 1, frame["time_s"][i], seconds))
        for ch in range(channels):
            got = float(frame["ch%d" % ch][i])
            cell = rows[i][2 + ch] if i < len(rows) and 2 + ch < len(rows[i]) else None
            want_value = values[ch] if ch < len(values) else "-"
            if want_value == "-":
                if cell != "":
                    problems.append("row %d ch%d: %r where the recording has none" % (i + 1, ch, cell))
                continue
            want_double = struct.unpack("<d", struct.pack("<Q", int(want_value, 16)))[0]
            same = math.isnan(got) if math.isnan(want_double) else bits(got) == bits(want_double)
            if not same:
                problems.append("row %d ch%d: pandas %r (cell %r), the recording %r"
                                % (i + 1, ch, got, cell, want_double))
        if len(problems) > 20:
            break
    if problems:
        print("\n".join(problems[:20]))
        return 1
    print("ok: %d rows, %d columns" % (len(frame), len(frame.columns)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
