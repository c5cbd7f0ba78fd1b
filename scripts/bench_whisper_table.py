"""Tables of docs/benchmarks-whisper.md from the result files of
scripts/bench-whisper.sh, medians over the rounds.

  bench_whisper_table.py results.txt       lines "KIND THREADS VALUE"; the
                                           fastest round is in brackets
  bench_whisper_table.py --tracks FILE     lines "NAME WALL_MS TRACK_RTF" of
                                           BM_WhisperTracks
"""
import re
import statistics
import sys


def decode_table(path):
    rows = {}
    for line in open(path):
        kind, threads, *value = line.split()
        if value:
            rows.setdefault((kind, int(threads)), []).append(float(value[0]))
    kinds = [k for k in ["engine", "cli", "cli-fa", "baseline", "load"]
             if any(key[0] == k for key in rows)]
    print("| threads | " + " | ".join(kinds) + " | engine/cli | baseline/engine |")
    print("|---" * (len(kinds) + 3) + "|")
    for t in sorted({key[1] for key in rows}):
        med = {k: statistics.median(rows[(k, t)]) for k in kinds if (k, t) in rows}
        low = {k: min(rows[(k, t)]) for k in kinds if (k, t) in rows}
        cells = [f"{med[k]:.1f}" if k == "load" else f"{med[k]:.0f} ({low[k]:.0f})"
                 for k in kinds if k in med]
        ratio = f"{med['engine'] / med['cli']:.2f}" if "engine" in med and "cli" in med else "-"
        speed = (f"{med['baseline'] / med['engine']:.1f}"
                 if "baseline" in med and "engine" in med else "-")
        print(f"| {t} | " + " | ".join(cells) + f" | {ratio} | {speed} |")


def tracks_table(path):
    runs = {}
    for line in open(path):
        name, wall, rtf = line.split()
        m = re.search(r"shape:(\d+)/threads:(\d+)/tracks:(\d+)", name)
        key = (int(m.group(1)), int(m.group(2)), int(m.group(3)))
        runs.setdefault(key, []).append((float(wall), float(rtf)))
    print("| model | threads per decode | one track: wall, RTF | two at once: wall, RTF per track "
          "| one after the other: wall |")
    print("|---|---|---|---|---|")
    for shape in sorted({k[0] for k in runs}):
        for threads in sorted({k[1] for k in runs if k[0] == shape}):
            one = runs.get((shape, threads, 1), [])
            two = runs.get((shape, threads, 2), [])
            if not one or not two:
                continue
            one_wall = statistics.median(w for w, _ in one)
            one_rtf = statistics.median(r for _, r in one)
            two_wall = statistics.median(w for w, _ in two)
            two_rtf = statistics.median(r for _, r in two)
            print(f"| {'tiny' if shape == 0 else 'base'} | {threads} | {one_wall / 1000:.2f} s, "
                  f"{one_rtf:.3f} | {two_wall / 1000:.2f} s, {two_rtf:.3f} | "
                  f"{2 * one_wall / 1000:.2f} s |")


if sys.argv[1] == "--tracks":
    tracks_table(sys.argv[2])
else:
    decode_table(sys.argv[1])
