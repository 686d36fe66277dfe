#!/usr/bin/env python3
"""Lists the project's programs still running from one test run, and fails if
there are any.

    python3 scripts/leftover-processes.py MARK

A program counts when its environment carries KAVELI_TEST_RUN=MARK (the test
command exports it; every program the tests start inherits it) and its
executable is Kaveli_Api, kaveli-vcard, kaveli-vbox, kaveli-read or pcscd.
Programs that are ending get five seconds. Needs to read other processes'
environments: run as the user who ran the tests, or root.
"""
import os
import sys
import time

PROGRAMS = {"Kaveli_Api", "kaveli-vcard", "kaveli-vbox", "kaveli-read", "pcscd"}


def program(pid):
    try:
        name = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        return name[: -len(" (deleted)")] if name.endswith(" (deleted)") else name
    except OSError:
        try:
            with open(f"/proc/{pid}/comm") as comm:
                return comm.read().strip()
        except OSError:
            return ""


def leftovers(mark):
    wanted = f"KAVELI_TEST_RUN={mark}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if wanted not in environ.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue  # ended, not yet reaped
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        name = program(entry)
        if name in PROGRAMS:
            found.append(f"{entry} {name}: {command}")
    return found


def main():
    if len(sys.argv) != 2 or not sys.argv[1]:
        print(__doc__, file=sys.stderr)
        return 2
    end = time.monotonic() + 5
    while True:
        found = leftovers(sys.argv[1])
        if not found or time.monotonic() >= end:
            break
        time.sleep(0.2)
    for line in found:
        print(f"left running by the tests: {line}", file=sys.stderr)
    if not found:
        print("no program of the project left running")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
