#!/usr/bin/env python3
"""Counts the tests one ctest run executed and names those that failed.

    count-tests.py CTEST_JUNIT REPORTS_DIR [RERUN_JUNIT]

CTEST_JUNIT is ctest's --output-junit file. RERUN_JUNIT, when given, is the
JUnit file of a second ctest run of some of the tests that failed: each test
it holds counts as that run left it. A ctest test that left a
GoogleTest report REPORTS_DIR/<test>.xml ran a whole program: each of its
cases counts, named <test>.<Suite>.<Case>, the way ctest
names a program's cases when it runs them one by one. A test that failed
without a failed case in its report (a crash, a leak found at exit, a
timeout) counts as one failure under its own name; any other ctest test
counts as one.

Prints three lines: "TOTAL FAILED", the failed names joined by ", ", and the
names of the tests that failed at first and passed when run again.
"""
import os
import sys
import xml.etree.ElementTree as ET


def ctest_results(path):
    """(name, failed) of every test in ctest's JUnit file."""
    results = []
    for case in ET.parse(path).getroot().iter("testcase"):
        status = case.get("status", "")
        if status == "disabled":
            # Never started: ctest leaves it out of its count as well.
            continue
        # A case that skips itself ("notrun" with a <skipped/>) counts as
        # passed, as in ctest's own count.
        failed = status == "fail" or case.find("failure") is not None
        results.append((case.get("name", ""), failed))
    return results


def report_cases(path):
    """(Suite.Case, failed) of every case a GoogleTest report holds."""
    cases = []
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.get("status") == "notrun" and case.get("result") != "skipped":
            continue  # a disabled case
        failed = case.find("failure") is not None
        cases.append((f"{case.get('classname', '')}.{case.get('name', '')}", failed))
    return cases


def main():
    junit, reports = sys.argv[1], sys.argv[2]
    results = ctest_results(junit)
    passed_again = []
    if len(sys.argv) > 3:
        try:
            again = dict(ctest_results(sys.argv[3]))
        except (ET.ParseError, OSError):
            again = {}
        merged = []
        for name, failed in results:
            if failed and name in again:
                if not again[name]:
                    passed_again.append(name)
                failed = again[name]
            merged.append((name, failed))
        results = merged
    total = 0
    failed_names = []
    for name, failed in results:
        report = os.path.join(reports, name + ".xml")
        cases = None
        if os.path.isfile(report):
            try:
                cases = report_cases(report)
            except ET.ParseError:
                cases = None
        if not cases:
            total += 1
            if failed:
                failed_names.append(name)
            continue
        total += len(cases)
        named = [f"{name}.{case}" for case, bad in cases if bad]
        failed_names.extend(named)
        if failed and not named:
            failed_names.append(f"{name} (after its cases passed)")
    print(total, len(failed_names))
    print(", ".join(failed_names))
    print(", ".join(passed_again))


if __name__ == "__main__":
    main()
