#!/usr/bin/env python3
"""Prints why each test of a ctest run was skipped, after ctest's summary.

    scripts/skip-reasons.py LAST_TEST_LOG SINCE

ctest lists a skipped test without the reason its output gave; the reason stays in
Testing/Temporary/LastTest.log of the build folder. A GoogleTest case gives it after
"FILE:LINE: Skipped", up to its "[  SKIPPED ]" line. SINCE (seconds since the epoch) is when the
run began: a log older than that is another run's, and says nothing.
"""

import os
import re
import sys

HEADER = re.compile(r"^(\d+)/\d+ Test: (.+)$")
SKIPPED = "Skip regular expression found in output"
GIVEN = re.compile(r"^\S+:\d+: Skipped$")


def skipped(log):
    number = name = None
    lines = []
    for line in log:
        line = line.rstrip("\n")
        header = HEADER.match(line)
        if header:
            number, name, lines = header.group(1), header.group(2), []
        elif name is not None:
            lines.append(line)
            if line.startswith(f'"{name}" end time: '):
                if any(text.startswith(SKIPPED) for text in lines):
                    yield number, name, reason(lines)
                name = None


def reason(lines):
    for i, line in enumerate(lines):
        if GIVEN.match(line):
            given = []
            for text in lines[i + 1 :]:
                if text.startswith("[  SKIPPED ]"):
                    break
                if text:
                    given.append(text)
            return " ".join(given) or "(no reason given)"
    return "(no reason given)"


def main():
    path, since = sys.argv[1], float(sys.argv[2])
    if not os.path.exists(path) or os.path.getmtime(path) < since:
        return
    with open(path, encoding="utf-8", errors="replace") as log:
        found = sorted(skipped(log), key=lambda row: int(row[0]))
    if found:
        print("\nWhy they were skipped:")
        for number, name, text in found:
            print(f"\t{number} - {name}: {text}")


if __name__ == "__main__":
    main()
