#!/usr/bin/env python3
"""Fifty runs of `quib count.dat +1` started at once on one file, as the concurrency test starts
them: how long until the last has ended, whether every run's update is kept, and which way each
run wrote the file.

A run that writes the file in place makes a rollback copy beside it, which takes its own name
(".quib-rollback~") once it is complete; a run that replaces the file names its replacement and
exchanges it with the file. inotify counts the copies named: each is one run written in place
(a run that exchanged its replacement and then back, because a queued run's open broke its lease
at the commit, counts there too). The figures are medians over the passes.

usage: bench/fifty_runs.py QUIB_BINARY [--passes N] [--runs N] [--work DIR]
"""
import argparse
import ctypes
import os
import select
import shutil
import statistics
import struct
import subprocess
import tempfile
import time

IN_MOVED_TO = 0x00000080
IN_CREATE = 0x00000100
LINES = "\r\n".join(["1", "2", "3", "4", "5", "6", "7", "1000", "9"]) + "\r\n"


def inotify_on(path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, path.encode(), IN_CREATE | IN_MOVED_TO) < 0:
        raise SystemExit("inotify: " + os.strerror(ctypes.get_errno()))
    return fd


def names_seen(fd):
    """The names of every event read from the inotify descriptor `fd` so far."""
    names = []
    while select.select([fd], [], [], 0)[0]:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            break
        at = 0
        while at < len(data):
            _, _, _, length = struct.unpack_from("iIII", data, at)
            names.append(data[at + 16:at + 16 + length].rstrip(b"\0").decode())
            at += 16 + length
    return names


def one_pass(quib, work, runs):
    """(seconds, runs that ended 0, runs written in place, the final value)."""
    d = tempfile.mkdtemp(dir=work)
    with open(os.path.join(d, "count.dat"), "w", newline="") as f:
        f.write(LINES)
    watch = inotify_on(d)
    started = time.monotonic()
    procs = [subprocess.Popen([quib, "count.dat", "+1"], cwd=d, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for _ in range(runs)]
    codes = [p.wait() for p in procs]
    seconds = time.monotonic() - started
    in_place = sum(1 for name in names_seen(watch) if name.endswith(".quib-rollback~"))
    os.close(watch)
    value = int(open(os.path.join(d, "count.dat"), newline="").read().split("\r\n")[7])
    left = sorted(os.listdir(d))
    shutil.rmtree(d)
    if left != ["count.dat"]:
        raise SystemExit(f"left beside the file: {left}")
    return seconds, codes.count(0), in_place, value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quib")
    parser.add_argument("--passes", type=int, default=20)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--work", default=None, help="directory for the files (default: /tmp)")
    args = parser.parse_args()
    quib = os.path.abspath(args.quib)
    work = tempfile.mkdtemp(prefix="quib-fifty-", dir=args.work)
    try:
        results = [one_pass(quib, work, args.runs) for _ in range(args.passes)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for seconds, ended, in_place, value in results:
        lost = ended - (value - 1000)
        print(f"{seconds:.3f} s  {ended} ended 0  {in_place} in place  {lost} updates lost")
    print(f"median {statistics.median(r[0] for r in results):.3f} s, "
          f"{statistics.median(r[2] for r in results)} of {args.runs} in place (median), "
          f"{sum(r[1] - (r[3] - 1000) for r in results)} updates lost in all")


if __name__ == "__main__":
    main()
