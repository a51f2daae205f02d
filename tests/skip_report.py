"""Prints why each test that did not run was skipped, from CTest's JUnit file.

    python3 skip_report.py BUILD_DIR/ctest-junit.xml

CTest's summary names skipped tests but not their reasons, and
--output-on-failure shows no output of a skip; the reasons are in each
test's own output: "skipped <test>: <reason>" lines (run_unittest.py), a
GoogleTest "Skipped" message, or else the test's last line.
"""

import sys
import xml.etree.ElementTree as ET


def gtest_reasons(lines):
    """The message lines after each "file:line: Skipped", up to "[  SKIPPED ]"."""
    reasons, taking = [], False
    for line in lines:
        if line.startswith("[  SKIPPED ]"):
            taking = False
        elif taking and line.strip():
            reasons.append(line.strip())
        elif line.endswith(": Skipped"):
            taking = True
    return reasons


def reasons_of(output, message):
    lines = output.splitlines()
    reasons = [line[len("skipped "):] for line in lines if line.startswith("skipped ")]
    reasons = reasons or gtest_reasons(lines)
    if not reasons:
        last = [line.strip() for line in lines if line.strip()]
        reasons = [last[-1] if last else message or "(no output)"]
    counts = [line for line in lines if " passed, " in line and " skipped" in line]
    return reasons, (counts[-1] if counts else None)


def main(path):
    cases = ET.parse(path).getroot().iter("testcase")
    skipped = [c for c in cases if c.get("status") in ("notrun", "disabled")]
    if not skipped:
        return
    print("Tests that did not run, and why:")
    for case in skipped:
        tag = case.find("skipped")
        message = tag.get("message", "") if tag is not None else case.get("status")
        out = case.find("system-out")
        output = out.text or "" if out is not None else ""
        if case.get("status") == "disabled":
            print("  %s: disabled" % case.get("name"))
            continue
        reasons, counts = reasons_of(output, message)
        print("  %s%s" % (case.get("name"), " (%s)" % counts if counts else ""))
        for reason in reasons:
            print("    %s" % reason)


if __name__ == "__main__":
    main(sys.argv[1])
