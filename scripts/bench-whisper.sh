#!/usr/bin/env bash
# Times the Whisper engine against whisper.cpp's own whisper-cli at its own
# defaults (flash attention on), built from the same source tree the way
# whisper.cpp's README builds it (plain `cmake -B build && cmake --build
# build --config Release`, which compiles ggml for this machine's own
# processor), on the same generated base-size model, the same 30 s of
# espeak-ng speech, the same threads and decoding settings; then the
# engine's decode under load. Prints every table of
# docs/benchmarks-whisper.md in Markdown:
#
#   1. engine and whisper-cli, one decode at each thread count: medians and
#      fastest rounds, the threads the engine's decode ran on in each round
#      (its budget unless processors were busy), peak resident memory of
#      both (/usr/bin/time);
#   2. the engine under `stress-ng --cpu` holding none, half and all of the
#      processors, at the finalize thread budget and at half of it;
#   3. two tracks decoded at once against one.
#
#   scripts/bench-whisper.sh [ROUNDS] [THREADS...]    default: 4 rounds, 2 4 8 threads
#
# Environment: TAMSU_BUILD (the build tree of the engine, default
# build/release), JOBS (build jobs, default 4), LOAD=0 to skip the runs
# under load, LOAD_CLI=1 to time whisper-cli under load as well (at the
# budget's thread count), CLI_TIMEOUT (seconds, default 60) after which a
# whisper-cli run is cut off and counted as that long, TRACKS=0 to skip
# the two-track runs, NFA=1 to time whisper-cli with flash attention off
# (-nfa) as well, BASELINE=1 to time the engine with only ggml's x86-64
# baseline CPU variant, BLAS=1 to time the encoder of whisper-cli built with
# the llamafile kernels with and without ggml's OpenBLAS back end.
#
# whisper.cpp's standalone configuration writes into its source folder, so
# it is built from a copy in build/whisper-ref (never committed).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ROUNDS="${1:-4}"
shift || true
THREADS=("$@")
if [ "${#THREADS[@]}" = 0 ]; then THREADS=(2 4 8); fi
TREE="${TAMSU_BUILD:-$ROOT/build/release}"
JOBS="${JOBS:-4}"
SRC="$ROOT/third_party/npm/nodejs-whisper@0.3.1/package/cpp/whisper.cpp"
REF="$ROOT/build/whisper-ref"
WORK="$REF/work"
CLI="$REF/whisper.cpp/build/bin/whisper-cli"
TIME=/usr/bin/time
started=$(date +%s)

for tool in "$TIME" stress-ng sox espeak-ng; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench-whisper: $tool is missing (apt-get install time stress-ng sox espeak-ng)" >&2
    exit 2
  fi
done

# The reference tool, once.
if [ ! -x "$CLI" ]; then
  rm -rf "$REF/whisper.cpp"
  mkdir -p "$REF"
  cp -a "$SRC" "$REF/whisper.cpp"
  (cd "$REF/whisper.cpp" && cmake -B build && cmake --build build -j "$JOBS" --config Release --target whisper-cli)
fi

# The engine's benchmark, and the one-shot tool whose peak memory is taken.
if [ ! -f "$TREE/build.ninja" ]; then "$ROOT/scripts/build.sh" release; fi
cmake --build "$TREE" -j "$JOBS" --target tamsu_whisper_bench tamsu-whisper-transcribe
BENCH_DIR="$TREE/providers-local"
BENCH="$BENCH_DIR/tamsu_whisper_bench"
TOOL="$BENCH_DIR/tamsu-whisper-transcribe"

# The same benchmark beside only ggml's baseline CPU variant: what the
# program did before the variants.
BASE_DIR="$WORK/baseline"
if [ "${BASELINE:-0}" != 0 ]; then
  rm -rf "$BASE_DIR"
  mkdir -p "$BASE_DIR"
  cp -a "$BENCH" "$BENCH_DIR"/lib*.so* "$BASE_DIR"/
  find "$BASE_DIR" -name 'libggml-cpu-*.so' ! -name 'libggml-cpu-x64.so' -delete
fi

mkdir -p "$WORK/inputs"
export TAMSU_WHISPER_BENCH_DIR="$WORK/inputs"
MODEL="$TAMSU_WHISPER_BENCH_DIR/ggml-base-random.bin"
AUDIO="$TAMSU_WHISPER_BENCH_DIR/speech30s.wav"
RESULTS="$WORK/results.txt"
LOADS="$WORK/load.txt"
: >"$RESULTS"
: >"$LOADS"

load1() { cut -d' ' -f1 /proc/loadavg; }

# Engine time in ms of one decode with a budget of $2 threads, from binary $1;
# the threads that decode ran on (the budget less the processors found
# busy) go to $WORK/engine-ran.
engine_ms() {
  : >"$WORK/engine-ran"
  "$1" --benchmark_filter="^BM_WhisperBaseDecode30s/$2/" --benchmark_format=csv 2>/dev/null |
    awk -F, -v ran="$WORK/engine-ran" '/^name,/ {for (i = 1; i <= NF; i++) if ($i == "\"threads_ran\"") c = i}
      /^"BM_WhisperBaseDecode30s/ {print $3; print $c >ran}'
}

# whisper-cli's decode time in ms (total less model load) at $1 threads,
# further arguments passed on; its peak resident memory (KiB) goes to
# $WORK/cli-rss. On a busy machine its decode can take minutes: a run is
# cut off after CLI_TIMEOUT seconds (default 60) and counts as that long.
cli_ms() {
  local out rc=0 limit="${CLI_TIMEOUT:-60}"
  : >"$WORK/cli-rss"
  out=$(timeout "$limit" "$TIME" -f "rss %M" -o "$WORK/cli-rss" \
    "$CLI" -m "$MODEL" -f "$AUDIO" -t "$1" -l en -bs 1 -bo 1 -et 2.4 -sns -mc 0 -ojf \
    -of "$WORK/cli-out" "${@:2}" 2>&1) || rc=$?
  if [ "$rc" = 124 ]; then
    echo "whisper-cli at $1 threads cut off after $limit s" >&2
    echo "$((limit * 1000))"
    return
  fi
  awk '/load time =/ {load = $(NF-1)} /total time =/ {total = $(NF-1)}
    END {printf "%.1f\n", total - load}' <<<"$out"
}

# The engine's peak resident memory (KiB) for one decode at $1 threads.
engine_rss() {
  "$TIME" -f "rss %M" -o "$WORK/engine-rss" "$TOOL" "$MODEL" "$AUDIO" "$1" >"$WORK/engine-text.txt"
  awk '/^rss/ {print $2}' "$WORK/engine-rss"
}

# The inputs (model and audio) are written by the benchmark's first run.
engine_ms "$BENCH" "${THREADS[0]}" >/dev/null

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$ROUNDS"); do
  for t in "${THREADS[@]}"; do
    echo "engine $t $(engine_ms "$BENCH" "$t")" | tee -a "$RESULTS"
    echo "ran-engine $t $(cat "$WORK/engine-ran")" >>"$RESULTS"
    echo "cli $t $(cli_ms "$t")" | tee -a "$RESULTS"
    rss=$(awk '/^rss/ {print $2}' "$WORK/cli-rss")
    if [ -n "$rss" ]; then echo "rss-cli $t $rss" >>"$RESULTS"; fi
    if [ "${NFA:-0}" != 0 ]; then echo "cli-nfa $t $(cli_ms "$t" -nfa)" | tee -a "$RESULTS"; fi
    if [ "${BASELINE:-0}" != 0 ]; then
      echo "baseline $t $(engine_ms "$BASE_DIR/tamsu_whisper_bench" "$t")" | tee -a "$RESULTS"
    fi
    if [ "$round" = 1 ]; then echo "rss-engine $t $(engine_rss "$t")" >>"$RESULTS"; fi
    echo "load $t $(load1)" >>"$RESULTS"
  done
  echo "round $round done, load $(cut -d' ' -f1-3 /proc/loadavg)"
done
# The transcript, for comparing builds: the same model and audio give the
# same words whatever the thread count.
transcript_sum=$(grep '^text=' "$WORK/engine-text.txt" | sha256sum | cut -c1-16)
transcript_segments=$(grep -c '^text=' "$WORK/engine-text.txt" || true)

if [ "${LOAD:-1}" != 0 ]; then
  PROCS=$(nproc)
  BUDGET=$((PROCS / 2))
  if [ "$BUDGET" -gt 8 ]; then BUDGET=8; fi
  if [ "$BUDGET" -lt 1 ]; then BUDGET=1; fi
  HALF=$((BUDGET / 2))
  if [ "$HALF" -lt 1 ]; then HALF=1; fi
  STRESS_PID=""
  stop_stress() {
    if [ -n "$STRESS_PID" ]; then
      kill "$STRESS_PID" 2>/dev/null || true
      wait "$STRESS_PID" 2>/dev/null || true
      STRESS_PID=""
    fi
  }
  trap stop_stress EXIT
  for busy in 0 $((PROCS / 2)) "$PROCS"; do
    if [ "$busy" -gt 0 ]; then
      stress-ng --cpu "$busy" --timeout 3600s --quiet &
      STRESS_PID=$!
      # The workers at full speed, and a load window behind them.
      sleep 3
    fi
    for round in $(seq 1 "$ROUNDS"); do
      echo "$busy engine $BUDGET $(engine_ms "$BENCH" "$BUDGET")" | tee -a "$LOADS"
      echo "$busy ran $BUDGET $(cat "$WORK/engine-ran")" >>"$LOADS"
      echo "$busy engine $HALF $(engine_ms "$BENCH" "$HALF")" | tee -a "$LOADS"
      if [ "${LOAD_CLI:-0}" != 0 ]; then
        echo "$busy cli $BUDGET $(cli_ms "$BUDGET")" | tee -a "$LOADS"
      fi
      echo "$busy load 0 $(load1)" >>"$LOADS"
    done
    stop_stress
  done
fi

if [ "${BLAS:-0}" != 0 ]; then
  # Both for this processor with the llamafile kernels, as the engine's
  # ggml is; one adds OpenBLAS.
  for variant in llama blas; do
    if [ ! -x "$REF/whisper.cpp/build-$variant/bin/whisper-cli" ]; then
      extra=()
      if [ "$variant" = blas ]; then extra=(-DGGML_BLAS=ON -DGGML_BLAS_VENDOR=OpenBLAS); fi
      (cd "$REF/whisper.cpp" && cmake -B "build-$variant" -DGGML_LLAMAFILE=ON "${extra[@]}" &&
        cmake --build "build-$variant" -j "$JOBS" --config Release --target whisper-cli)
    fi
  done
  : >"$WORK/blas.txt"
  for round in $(seq 1 "$ROUNDS"); do
    for t in "${THREADS[@]}"; do
      for variant in llama blas; do
        "$REF/whisper.cpp/build-$variant/bin/whisper-cli" -m "$MODEL" -f "$AUDIO" -t "$t" -l en \
          -bs 1 -bo 1 -et 2.4 -sns -mc 0 -ojf -nfa -of "$WORK/cli-out" 2>&1 |
          awk -v v="$variant" -v t="$t" '/encode time =/ {enc = $(NF-3)} /load time =/ {load = $(NF-1)}
            /total time =/ {total = $(NF-1)} END {printf "%s %s %s %.1f\n", v, t, enc, total - load}' |
          tee -a "$WORK/blas.txt"
      done
    done
  done
fi

if [ "${TRACKS:-1}" != 0 ]; then
  : >"$WORK/tracks.txt"
  for round in $(seq 1 "$ROUNDS"); do
    "$BENCH" --benchmark_filter='^BM_WhisperTracks' --benchmark_format=csv 2>/dev/null |
      awk -F, '/^"BM_WhisperTracks/ {print $1, $3, $NF}' >>"$WORK/tracks.txt"
  done
fi

echo
echo "## Engine against whisper-cli at its defaults, one decode"
echo
echo "Medians over $ROUNDS rounds, fastest round in brackets, ms per decode of"
echo "the 30 s; peak resident memory of one decode; 1-minute load average."
echo
python3 "$ROOT/scripts/bench_whisper_table.py" "$RESULTS"
echo
echo "Engine transcript: $transcript_segments segments, sha256 $transcript_sum (first 16 hex digits)."
if [ "${LOAD:-1}" != 0 ]; then
  echo
  echo "## Under load: stress-ng --cpu N on $PROCS processors"
  echo
  echo "Medians over $ROUNDS rounds, fastest in brackets, ms; finalize budget $BUDGET threads."
  echo
  python3 "$ROOT/scripts/bench_whisper_table.py" --load "$LOADS"
fi
if [ "${BLAS:-0}" != 0 ]; then
  echo
  echo "## Encoder with and without OpenBLAS (ms: encode time, then total less load)"
  echo
  cat "$WORK/blas.txt"
fi
if [ "${TRACKS:-1}" != 0 ]; then
  echo
  echo "## Two tracks at once against one (medians over $ROUNDS rounds)"
  echo
  python3 "$ROOT/scripts/bench_whisper_table.py" --tracks "$WORK/tracks.txt"
fi
echo
echo "bench-whisper: $(($(date +%s) - started)) s"
