#!/usr/bin/env python3
"""Times a Quib run against what a user would write instead, side by side and alternating.

Four contenders add 10 to line 8 of a CR LF file and replace it durably (the new contents synced
before they replace the original, the directory synced after):

  quib   the tool
  floor  bench/floor.c, a minimal C program making the same system calls (built with cc -O2)
  awk    an awk one-liner, then sync, mv and sync, as a shell user would write it
  perl   one perl process that reads, writes a replacement, fsyncs it, renames it, fsyncs "."

Each round runs every contender once, in turn, on its own copy of the same file, through
bench/runner.c (a small static program that times the run and reads its peak resident set).
Printed per file size: the median wall time, its ratio to the floor's, and the peak resident
set. --table writes the medians for bench/plot.gp.

Then the cost of a crowded directory: quib and the floor on the 100-line file with 0, 1,000,
10,000 and 100,000 other entries beside it (empty files with 20-character names), alternating as
above. Quib matches DOS names against every entry of the directory, so a run lists it whole; the
floor opens the file by its name. --neighbour-table writes those medians for the second panel.

Then the in-place way: quib on a file that another process (this script) holds open, which the
run therefore writes in place behind a rollback copy, beside quib replacing the file and the
floor, on the 10-line, 100-line and 50 KB files. --in-place-only measures that alone.

usage: bench/compare.py QUIB_BINARY [--rounds N] [--table FILE] [--neighbour-table FILE]
                        [--neighbour-rounds N] [--in-place-rounds N] [--in-place-only]
                        [--work DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

AWK = r"""
awk 'BEGIN { RS = "\r\n"; ORS = "\r\n" } NR == 8 { $0 = sprintf(" %.7g", $0 + 10) } { print }' \
  "$1" > "$1.awk-tmp" && sync "$1.awk-tmp" && mv "$1.awk-tmp" "$1" && sync .
"""
PERL = r"""
my $f = shift; local $/ = "\r\n";
open(my $in, "<:raw", $f) or die "$f: $!"; my @lines = <$in>; close $in;
$lines[7] = sprintf(" %.7g\r\n", $lines[7] + 10);
open(my $out, ">:raw", "$f.perl-tmp") or die "$f.perl-tmp: $!"; print $out @lines;
$out->flush and $out->sync and close $out or die "$f.perl-tmp: $!";
rename("$f.perl-tmp", $f) or die "$f: $!";
open(my $dir, "<", ".") or die ".: $!"; $dir->sync or die ".: $!";
"""

# (label, lines, bytes): a file of so many lines, or of at least so many bytes. Ten sizes, evenly
# spaced on a log scale, from 10 lines to 1,416 lines (59,434 bytes), the largest file of these
# lines that Quib's string space holds together with the line table; one line more ends in
# "Out of string space". Then the two other sizes the speed targets name (10 lines is the first).
LINE_COUNTS = [10, 18, 30, 52, 90, 157, 272, 472, 817, 1416]
SIZES = [(f"{n} lines", n, None) for n in LINE_COUNTS] + [("100 lines", 100, None),
                                                          ("50 KB", None, 51200)]
NEIGHBOURS = [0, 1000, 10000, 100000]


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


def build(source, target, *flags):
    subprocess.run(["cc", "-O2", *flags, "-o", target, os.path.join(HERE, source)], check=True)


def timed(runner, argv, cwd):
    """One run: (seconds, peak resident set in KiB)."""
    out = subprocess.run([runner, *argv], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, check=True).stdout.split()
    nanoseconds, peak, status = int(out[-3]), int(out[-2]), int(out[-1])
    if status != 0:
        raise SystemExit(f"{argv} failed with {status}")
    return nanoseconds / 1e9, peak


def check_same_result(dirs):
    contents = {name: open(os.path.join(d, "userinfo.dat"), "rb").read() for name, d in dirs.items()}
    if len(set(contents.values())) != 1:
        raise SystemExit("the contenders wrote different files: " + ", ".join(contents))


def alternate(runner, contenders, dirs, rounds, held=()):
    """Every contender once per round, in turn: the median seconds and the peak KiB of each. The
    file of each contender named in `held` is held open by this process across its run."""
    times = {name: [] for name in contenders}
    peaks = {name: 0 for name in contenders}
    for _ in range(rounds):
        for name, argv in contenders.items():
            holder = os.open(os.path.join(dirs[name], "userinfo.dat"), os.O_RDONLY) \
                if name in held else None
            elapsed, peak = timed(runner, argv, dirs[name])
            if holder is not None:
                os.close(holder)
            times[name].append(elapsed)
            peaks[name] = max(peaks[name], peak)
    check_same_result(dirs)
    return {name: statistics.median(t) for name, t in times.items()}, peaks


def print_medians(title, contenders, medians, peaks):
    print(f"\n{title}")
    print(f"{'':8}{'median ms':>12}{'x floor':>10}{'peak RSS KiB':>15}")
    for name in contenders:
        print(f"{name:8}{medians[name] * 1000:12.3f}"
              f"{medians[name] / medians['floor']:10.2f}{peaks[name]:15d}")


def crowded_directories(work, runner, contenders, rounds):
    """The 100-line file among many other entries: rows of (entries, quib ms, floor ms)."""
    rows = []
    for count in NEIGHBOURS:
        dirs = {}
        for name in contenders:
            d = os.path.join(work, f"{name}-{count}")
            os.makedirs(d)
            for i in range(count):
                open(os.path.join(d, f"neighbour-{i:011d}"), "wb").close()
            make_file(os.path.join(d, "userinfo.dat"), 100)
            dirs[name] = d
        medians, peaks = alternate(runner, contenders, dirs, rounds)
        print_medians(f"100 lines among {count} other entries, {rounds} alternating rounds",
                      contenders, medians, peaks)
        rows.append((count, [medians[n] * 1000 for n in contenders]))
        for d in dirs.values():
            shutil.rmtree(d)
    return rows


def in_place_way(work, runner, contenders, rounds):
    """Quib with the file held open (written in place) beside quib and the floor."""
    held = {"held": contenders["quib"], **contenders}
    for label, lines, size in [s for s in SIZES if s[0] in ("10 lines", "100 lines", "50 KB")]:
        dirs = {}
        for name in held:
            d = os.path.join(work, f"in-place-{name}")
            os.makedirs(d)
            make_file(os.path.join(d, "userinfo.dat"), lines, size)
            dirs[name] = d
        medians, peaks = alternate(runner, held, dirs, rounds, held=("held",))
        print_medians(f"{label}, quib held open (in place), {rounds} alternating rounds", held,
                      medians, peaks)
        for d in dirs.values():
            shutil.rmtree(d)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quib")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--table", default=None)
    parser.add_argument("--neighbour-table", default=None)
    parser.add_argument("--neighbour-rounds", type=int, default=None,
                        help="rounds of the crowded directories (default: --rounds)")
    parser.add_argument("--in-place-rounds", type=int, default=None,
                        help="rounds of the in-place way (default: --rounds)")
    parser.add_argument("--in-place-only", action="store_true",
                        help="measure the in-place way alone")
    parser.add_argument("--work", default=None, help="directory for the files (default: /tmp)")
    args = parser.parse_args()
    quib = os.path.abspath(args.quib)
    work = tempfile.mkdtemp(prefix="quib-bench-", dir=args.work)
    try:
        os.makedirs(os.path.join(work, "bin"))
        floor = os.path.join(work, "bin", "floor")
        runner = os.path.join(work, "bin", "runner")
        build("floor.c", floor)
        build("runner.c", runner, "-static")
        # Quib's output is its screen text, which goes to the null device like everyone's.
        contenders = {
            "quib": [quib, "userinfo.dat", "+10"],
            "floor": [floor, "userinfo.dat", "10"],
            "awk": ["/bin/sh", "-c", AWK, "awk", "userinfo.dat"],
            "perl": ["perl", "-MIO::Handle", "-e", PERL, "userinfo.dat"],
        }
        pair = {name: contenders[name] for name in ("quib", "floor")}
        if args.in_place_only:
            in_place_way(work, runner, pair, args.in_place_rounds or args.rounds)
            return
        rows = []
        for label, lines, size in SIZES:
            dirs = {}
            for name in contenders:
                d = os.path.join(work, name)
                os.makedirs(d, exist_ok=True)
                make_file(os.path.join(d, "userinfo.dat"), lines, size)
                dirs[name] = d
            size = os.path.getsize(os.path.join(dirs["quib"], "userinfo.dat"))
            medians, peaks = alternate(runner, contenders, dirs, args.rounds)
            print_medians(f"{label} ({size} bytes), {args.rounds} alternating rounds", contenders,
                          medians, peaks)
            rows.append((size, [medians[n] * 1000 for n in contenders]))
            for d in dirs.values():
                shutil.rmtree(d)
        crowded = crowded_directories(work, runner, pair, args.neighbour_rounds or args.rounds)
        in_place_way(work, runner, pair, args.in_place_rounds or args.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.table:
        with open(args.table, "w") as f:
            f.write("# bytes " + " ".join(contenders) + " (median ms)\n")
            for size, ms in sorted(rows):
                f.write(f"{size} " + " ".join(f"{m:.4f}" for m in ms) + "\n")
    if args.neighbour_table:
        with open(args.neighbour_table, "w") as f:
            f.write("# other entries, quib, floor (median ms)\n")
            for count, ms in crowded:
                f.write(f"{count} " + " ".join(f"{m:.4f}" for m in ms) + "\n")


if __name__ == "__main__":
    main()
