#!/usr/bin/env python3
"""Times a Quib run against what a user would write instead, side by side and alternating.

Each round runs every contender once on its own copy of the same file; the medians, the ratio to
the floor (a minimal C program making the same system calls) and the peak resident set of each
are printed, and written as a table for bench/plot.gp.

usage: bench/compare.py QUIB_BINARY FLOOR_BINARY [--rounds N] [--table FILE]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

AWK = r"""
awk 'BEGIN { RS = "\r\n"; ORS = "\r\n" } NR == 8 { $0 = sprintf(" %.7g", $0 + 10) } { print }' \
  "$1" > "$1.awk-tmp" && sync "$1.awk-tmp" && mv "$1.awk-tmp" "$1" && sync .
"""
PERL = r"""
perl -i -pe 'BEGIN { $/ = "\r\n" } if ($. == 8) { s/^(.*)\r\n/sprintf(" %.7g\r\n", $1 + 10)/e }' "$1" \
  && sync "$1" && sync .
"""


def make_file(path, lines=None, size=None):
    body = []
    n = 0
    while True:
        n += 1
        body.append("25" if n == 8 else f"caller {n:05d} SPRINGFIELD IL 217-555-0142")
        text = "\r\n".join(body) + "\r\n"
        if lines is not None and n >= lines:
            break
        if size is not None and len(text) >= size:
            break
    with open(path, "wb") as f:
        f.write(text.encode())


def timed(argv, cwd):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{argv} failed with {proc.returncode}")
    return elapsed, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quib")
    parser.add_argument("floor")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--table", default=None)
    args = parser.parse_args()
    quib = os.path.abspath(args.quib)
    floor = os.path.abspath(args.floor)
    contenders = {
        "quib": lambda f: [quib, f, "+10"],
        "floor": lambda f: [floor, f, "10"],
        "awk": lambda f: ["/bin/sh", "-c", AWK, "awk", f],
        "perl": lambda f: ["/bin/sh", "-c", PERL, "perl", f],
    }
    sizes = [("10 lines", {"lines": 10}), ("100 lines", {"lines": 100}),
             ("50 KB", {"size": 50 * 1024})]
    rows = []
    work = tempfile.mkdtemp(prefix="quib-bench-")
    try:
        for label, shape in sizes:
            dirs = {}
            for name in contenders:
                d = os.path.join(work, name)
                os.makedirs(d, exist_ok=True)
                make_file(os.path.join(d, "userinfo.dat"), **shape)
                dirs[name] = d
            size = os.path.getsize(os.path.join(dirs["quib"], "userinfo.dat"))
            times = {name: [] for name in contenders}
            peaks = {name: 0 for name in contenders}
            for _ in range(args.rounds):
                for name, argv in contenders.items():
                    elapsed, peak = timed(argv("userinfo.dat"), dirs[name])
                    times[name].append(elapsed)
                    peaks[name] = max(peaks[name], peak)
            medians = {name: statistics.median(t) for name, t in times.items()}
            print(f"\n{label} ({size} bytes), {args.rounds} alternating rounds")
            print(f"{'':8}{'median ms':>12}{'x floor':>10}{'peak RSS KiB':>15}")
            for name in contenders:
                print(f"{name:8}{medians[name] * 1000:12.3f}{medians[name] / medians['floor']:10.2f}"
                      f"{peaks[name]:15d}")
            rows.append((size, [medians[n] * 1000 for n in contenders]))
            for d in dirs.values():
                shutil.rmtree(d)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.table:
        with open(args.table, "w") as f:
            f.write("# bytes " + " ".join(contenders) + " (median ms)\n")
            for size, ms in rows:
                f.write(f"{size} " + " ".join(f"{m:.4f}" for m in ms) + "\n")


if __name__ == "__main__":
    main()
