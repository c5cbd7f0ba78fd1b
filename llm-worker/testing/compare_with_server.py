"""tamsu-llm against llama-server from the same llama.cpp tree, side by side.

Usage: compare_with_server.py WORKER SERVER MODEL CPUS ROUNDS

WORKER is a tamsu-llm, SERVER a llama-server built from the same tree with
the same options, MODEL a GGUF file, CPUS the processors both are pinned to
(taskset's list, e.g. 6,7; both run with as many threads as it names),
ROUNDS how many interleaved rounds: a fresh worker, then a fresh server,
each given the same prompt (a meeting transcript of about 1000 tokens in
the model's chat form) twice, for one token and for 128.

Prompt speed: the worker's prompt tokens over its one-token reply's
seconds; the server's own timings. Generation speed: the worker's 127
tokens over the difference between its 128-token and one-token replies
(both from a clean context); the server's own timings (prompt cache off,
end of turn ignored). Both sample alike: top-k 40, top-p 0.95,
temperature 0.2, the worker's repetition penalty. Also the worker's time
from its start to its first reply and its peak memory (VmHWM). Prints
each round and the min, median and max of each figure.
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

GENERATED = 128
CONTEXT = 4096
SYSTEM = "Summarise the meeting transcript for its attendees."
TURNS = [
    "Ana: Let's start with the launch. The supplier is late again.",
    "Ben: Then the launch moves to March, and we keep the budget as it is.",
    "Ana: Agreed. Who tells the customers?",
    "Ben: I write to them on Monday, and I copy the support team.",
    "Ana: Good. Next, the hiring plan for the second quarter.",
    "Ben: Two engineers and one designer; the offers go out next week.",
]


def transcript():
    lines = []
    for minute in range(10):
        for i, turn in enumerate(TURNS):
            lines.append(f"[00:{minute:02d}:{i * 9:02d}] {turn}")
    return "\n".join(lines)


def worker_round(worker, model, cpus, threads, user):
    def line(max_tokens, number):
        return json.dumps({"id": f"q{number}", "system": SYSTEM,
                           "messages": [{"role": "user", "content": user}],
                           "max_tokens": max_tokens}) + "\n"
    start = time.monotonic()
    process = subprocess.Popen(
        ["taskset", "-c", cpus, worker, "--model", model, "--ctx", str(CONTEXT),
         "--threads", str(threads)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    process.stdin.write(line(1, 1))
    process.stdin.flush()
    one = json.loads(process.stdout.readline())
    first = time.monotonic() - start
    process.stdin.write(line(GENERATED, 2))
    process.stdin.flush()
    many = json.loads(process.stdout.readline())
    with open(f"/proc/{process.pid}/status") as status:
        peak = next(int(l.split()[1]) for l in status if l.startswith("VmHWM")) / 1024
    process.stdin.close()
    process.wait()
    if many.get("completion_tokens") != GENERATED:
        raise SystemExit(f"the worker ended its reply early: {many}")
    return {"prompt": one["prompt_tokens"] / one["seconds"],
            "generation": (GENERATED - 1) / (many["seconds"] - one["seconds"]),
            "first": first, "peak": peak, "tokens": one["prompt_tokens"]}


def server_round(server, model, cpus, threads, prompt):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    process = subprocess.Popen(
        ["taskset", "-c", cpus, server, "-m", model, "-c", str(CONTEXT), "-np", "1",
         "-t", str(threads), "-tb", str(threads), "--host", "127.0.0.1", "--port", str(port)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    while True:
        try:
            if urllib.request.urlopen(base + "/health", timeout=2).status == 200:
                break
        except OSError:
            time.sleep(0.1)
    # The worker's sampling; the server wants a breaker, so one no text has.
    common = {"prompt": prompt, "cache_prompt": False, "temperature": 0.2, "top_k": 40,
              "top_p": 0.95, "min_p": 0.0, "seed": 20480, "dry_multiplier": 0.8,
              "dry_base": 1.75, "dry_allowed_length": 8, "dry_penalty_last_n": CONTEXT,
              "dry_sequence_breakers": ["\u0007"], "ignore_eos": True}

    def complete(n_predict):
        body = json.dumps(dict(common, n_predict=n_predict)).encode()
        request = urllib.request.Request(base + "/completion", data=body,
                                         headers={"Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(request, timeout=300).read())["timings"]
    one = complete(1)
    many = complete(GENERATED)
    process.terminate()
    process.wait()
    return {"prompt": one["prompt_per_second"], "generation": many["predicted_per_second"],
            "tokens": one["prompt_n"]}


def processors(cpus):
    count = 0
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


def spread(values):
    return (f"min {min(values):.2f}  median {statistics.median(values):.2f}  "
            f"max {max(values):.2f}")


def main():
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    worker, server, model, cpus, rounds = sys.argv[1:]
    threads = processors(cpus)
    user = transcript()
    # SmolLM2's chat form, as the worker's template writes it.
    prompt = (f"<|im_start|>system\n{SYSTEM}<|im_end|>\n<|im_start|>user\n{user}<|im_end|>\n"
              "<|im_start|>assistant\n")
    rows = []
    for number in range(1, int(rounds) + 1):
        ours = worker_round(worker, model, cpus, threads, user)
        theirs = server_round(server, model, cpus, threads, prompt)
        rows.append((ours, theirs))
        print(f"round {number}: tamsu-llm prompt {ours['prompt']:.0f}/s generation "
              f"{ours['generation']:.1f}/s first reply {ours['first']:.2f} s peak "
              f"{ours['peak']:.0f} MiB ({ours['tokens']} tokens) | llama-server prompt "
              f"{theirs['prompt']:.0f}/s generation {theirs['generation']:.1f}/s "
              f"({theirs['tokens']} tokens)", flush=True)
    for figure in ("prompt", "generation"):
        print(f"tamsu-llm {figure}: {spread([o[figure] for o, _ in rows])}")
        print(f"llama-server {figure}: {spread([t[figure] for _, t in rows])}")
        print(f"ratio {figure}: {spread([o[figure] / t[figure] for o, t in rows])}")
    print(f"tamsu-llm first reply s: {spread([o['first'] for o, _ in rows])}")
    print(f"tamsu-llm peak MiB: {spread([o['peak'] for o, _ in rows])}")


if __name__ == "__main__":
    main()
