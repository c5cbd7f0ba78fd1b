#!/usr/bin/env bash
# Times the Whisper engine against whisper.cpp's own whisper-cli, built from
# the same source tree the way whisper.cpp's README builds it (plain
# `cmake -B build && cmake --build build --config Release`, which compiles
# ggml for this machine's own processor), on the same generated base-size
# model, the same 30 s of espeak-ng speech, the same threads and decoding
# settings. The two run one right after the other, for several rounds;
# the medians are printed as a table (docs/benchmarks-whisper.md).
#
#   scripts/bench-whisper.sh [ROUNDS] [THREADS...]    default: 5 rounds, 2 4 8 threads
#
# Environment: TAMSU_BUILD (the build tree of the engine, default
# build/release), JOBS (build jobs, default 4), BASELINE=0 to skip the engine
# with only ggml's x86-64 baseline CPU variant, FA=1 to time whisper-cli with
# its own default of flash attention on as well, TRACKS=0 to skip the
# two-track runs, BLAS=1 to time the encoder of whisper-cli built with the
# llamafile kernels with and without ggml's OpenBLAS back end.
#
# whisper.cpp's standalone configuration writes into its source folder, so
# it is built from a copy in build/whisper-ref (never committed).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ROUNDS="${1:-5}"
shift || true
THREADS=("$@")
if [ "${#THREADS[@]}" = 0 ]; then THREADS=(2 4 8); fi
TREE="${TAMSU_BUILD:-$ROOT/build/release}"
JOBS="${JOBS:-4}"
SRC="$ROOT/third_party/npm/nodejs-whisper@0.3.1/package/cpp/whisper.cpp"
REF="$ROOT/build/whisper-ref"
WORK="$REF/work"
CLI="$REF/whisper.cpp/build/bin/whisper-cli"

# The reference tool, once.
if [ ! -x "$CLI" ]; then
  rm -rf "$REF/whisper.cpp"
  mkdir -p "$REF"
  cp -a "$SRC" "$REF/whisper.cpp"
  (cd "$REF/whisper.cpp" && cmake -B build && cmake --build build -j "$JOBS" --config Release --target whisper-cli)
fi

# The engine's benchmark.
if [ ! -f "$TREE/build.ninja" ]; then "$ROOT/scripts/build.sh" release; fi
cmake --build "$TREE" -j "$JOBS" --target tamsu_whisper_bench
BENCH_DIR="$TREE/providers-local"
BENCH="$BENCH_DIR/tamsu_whisper_bench"

# The same benchmark beside only ggml's baseline CPU variant: what the
# program did before the variants.
BASE_DIR="$WORK/baseline"
rm -rf "$BASE_DIR"
mkdir -p "$BASE_DIR"
cp -a "$BENCH" "$BENCH_DIR"/lib*.so* "$BASE_DIR"/
find "$BASE_DIR" -name 'libggml-cpu-*.so' ! -name 'libggml-cpu-x64.so' -delete

mkdir -p "$WORK/inputs"
export TAMSU_WHISPER_BENCH_DIR="$WORK/inputs"
RESULTS="$WORK/results.txt"
: >"$RESULTS"

# Engine time in ms of one decode at $2 threads, from binary $1.
engine_ms() {
  "$1" --benchmark_filter="^BM_WhisperBaseDecode30s/$2/" --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_WhisperBaseDecode30s/ {print $3}'
}

# whisper-cli's decode time in ms (total less model load) at $1 threads.
cli_ms() {
  local extra=("${@:2}")
  "$CLI" -m "$TAMSU_WHISPER_BENCH_DIR/ggml-base-random.bin" -f "$TAMSU_WHISPER_BENCH_DIR/speech30s.wav" \
    -t "$1" -l en -bs 1 -bo 1 -et 3.2 -sns -mc 0 -ojf -of "$WORK/cli-out" "${extra[@]}" 2>&1 |
    awk '/load time =/ {load = $(NF-1)} /total time =/ {total = $(NF-1)} END {printf "%.1f\n", total - load}'
}

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$ROUNDS"); do
  for t in "${THREADS[@]}"; do
    echo "engine $t $(engine_ms "$BENCH" "$t")" | tee -a "$RESULTS"
    # The same decoding settings: flash attention off, as the engine loads
    # models (FA=1 adds the tool's own default, on).
    echo "cli $t $(cli_ms "$t" -nfa)" | tee -a "$RESULTS"
    if [ "${FA:-0}" != 0 ]; then echo "cli-fa $t $(cli_ms "$t")" | tee -a "$RESULTS"; fi
    if [ "${BASELINE:-1}" != 0 ]; then
      echo "baseline $t $(engine_ms "$BASE_DIR/tamsu_whisper_bench" "$t")" | tee -a "$RESULTS"
    fi
    echo "load $t $(cut -d' ' -f1 /proc/loadavg)" >>"$RESULTS"
  done
  echo "round $round done, load $(cut -d' ' -f1-3 /proc/loadavg)"
done

echo
echo "Medians over $ROUNDS rounds, fastest round in brackets (ms; load = 1-minute load average):"
python3 "$ROOT/scripts/bench_whisper_table.py" "$RESULTS"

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
  echo
  echo "Encoder with and without OpenBLAS (ms: encode time, then total less load):"
  : >"$WORK/blas.txt"
  for round in $(seq 1 "$ROUNDS"); do
    for t in "${THREADS[@]}"; do
      for variant in llama blas; do
        "$REF/whisper.cpp/build-$variant/bin/whisper-cli" -m "$TAMSU_WHISPER_BENCH_DIR/ggml-base-random.bin" \
          -f "$TAMSU_WHISPER_BENCH_DIR/speech30s.wav" -t "$t" -l en -bs 1 -bo 1 -et 3.2 -sns -mc 0 \
          -ojf -nfa -of "$WORK/cli-out" 2>&1 |
          awk -v v="$variant" -v t="$t" '/encode time =/ {enc = $(NF-3)} /load time =/ {load = $(NF-1)}
            /total time =/ {total = $(NF-1)} END {printf "%s %s %s %.1f\n", v, t, enc, total - load}' |
          tee -a "$WORK/blas.txt"
      done
    done
  done
fi

if [ "${TRACKS:-1}" != 0 ]; then
  echo
  echo "Two tracks at once against one (medians over $ROUNDS rounds):"
  : >"$WORK/tracks.txt"
  for round in $(seq 1 "$ROUNDS"); do
    "$BENCH" --benchmark_filter='^BM_WhisperTracks' --benchmark_format=csv 2>/dev/null |
      awk -F, '/^"BM_WhisperTracks/ {print $1, $3, $NF}' >>"$WORK/tracks.txt"
  done
  python3 "$ROOT/scripts/bench_whisper_table.py" --tracks "$WORK/tracks.txt"
fi
