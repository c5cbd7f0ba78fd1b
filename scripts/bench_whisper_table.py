"""Tables of docs/benchmarks-whisper.md from the result files of
scripts/bench-whisper.sh, in Markdown, medians over the rounds with the
fastest round in brackets.

  bench_whisper_table.py results.txt       lines "KIND THREADS VALUE": decode
                                           times in ms (engine, cli, cli-nfa,
                                           baseline), the threads the engine's
                                           decode ran on (ran-engine), peak
                                           resident memory in KiB (rss-engine,
                                           rss-cli), load
  bench_whisper_table.py --load FILE       lines "BUSY KIND THREADS VALUE" of
                                           the runs under stress-ng (KIND ran:
                                           the threads the budget's decode ran on)
  bench_whisper_table.py --tracks FILE     lines "NAME WALL_MS TRACK_RTF" of
                                           BM_WhisperTracks
"""
import re
import statistics
import sys


def read(path, keys):
    rows = {}
    for line in open(path):
        fields = line.split()
        if len(fields) != keys + 1:
            continue
        try:
            value = float(fields[-1])
        except ValueError:
            continue
        rows.setdefault(tuple(fields[:-1]), []).append(value)
    return rows


def timed(values):
    return f"{statistics.median(values):.0f} ({min(values):.0f})" if values else "-"


def ratio(a, b):
    return f"{statistics.median(a) / statistics.median(b):.2f}" if a and b else "-"


def counts(values):
    """The thread counts of the rounds, in order: "8" when every round had 8."""
    if not values:
        return "-"
    whole = [f"{v:.0f}" for v in values]
    return whole[0] if len(set(whole)) == 1 else ", ".join(whole)


def mib(values):
    return f"{max(values) / 1024:.0f} MiB" if values else "-"


def decode_table(path):
    rows = read(path, 2)
    threads = sorted({int(k[1]) for k in rows})
    get = lambda kind, t: rows.get((kind, str(t)), [])
    extra = [k for k in ["cli-nfa", "baseline"] if any(key[0] == k for key in rows)]
    head = ["threads", "engine", "whisper-cli", "engine / whisper-cli", "engine ran on"]
    if "cli-nfa" in extra:
        head += ["whisper-cli -nfa", "engine / whisper-cli -nfa"]
    if "baseline" in extra:
        head += ["engine, baseline variant only"]
    head += ["engine peak RSS", "whisper-cli peak RSS", "RSS engine / whisper-cli", "load"]
    print("| " + " | ".join(head) + " |")
    print("|---" * len(head) + "|")
    for t in threads:
        cells = [str(t), timed(get("engine", t)), timed(get("cli", t)),
                 ratio(get("engine", t), get("cli", t)), counts(get("ran-engine", t))]
        if "cli-nfa" in extra:
            cells += [timed(get("cli-nfa", t)), ratio(get("engine", t), get("cli-nfa", t))]
        if "baseline" in extra:
            cells += [timed(get("baseline", t))]
        rss_e, rss_c = get("rss-engine", t), get("rss-cli", t)
        cells += [mib(rss_e), mib(rss_c), f"{max(rss_e) / max(rss_c):.3f}" if rss_e and rss_c else "-"]
        load = get("load", t)
        cells += [f"{min(load):.1f}–{max(load):.1f}" if load else "-"]
        print("| " + " | ".join(cells) + " |")


def load_table(path):
    rows = read(path, 3)
    busy_levels = sorted({int(k[0]) for k in rows})
    kinds = sorted({(k[1], int(k[2])) for k in rows if k[1] not in ("load", "ran")},
                   key=lambda k: (k[0] != "engine", -k[1]))
    names = {"engine": "engine, budget {}", "cli": "whisper-cli, {} threads"}
    head = ["processors busy"] + [names[k].format(t) for k, t in kinds]
    engine = [k for k in kinds if k[0] == "engine"]
    full = engine[0] if engine else None
    if len(engine) > 1:
        head += [f"budget {engine[0][1]} / budget {engine[1][1]}"]
    if full:
        head += [f"budget {full[1]} / its quiet time", f"budget {full[1]} ran on"]
    head += ["load"]
    print("| " + " | ".join(head) + " |")
    print("|---" * len(head) + "|")
    quiet = rows.get(("0", "engine", str(full[1])), []) if full else []
    for busy in busy_levels:
        get = lambda k, t: rows.get((str(busy), k, str(t)), [])
        cells = [str(busy)] + [timed(get(k, t)) for k, t in kinds]
        if len(engine) > 1:
            cells += [ratio(get(*engine[0]), get(*engine[1]))]
        if full:
            cells += [ratio(get(*full), quiet), counts(get("ran", full[1]))]
        load = [v for k, vs in rows.items() if k[0] == str(busy) and k[1] == "load" for v in vs]
        cells += [f"{min(load):.1f}–{max(load):.1f}" if load else "-"]
        print("| " + " | ".join(cells) + " |")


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
elif sys.argv[1] == "--load":
    load_table(sys.argv[2])
else:
    decode_table(sys.argv[1])
