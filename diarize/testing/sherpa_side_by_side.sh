#!/usr/bin/env bash
# The side-by-side rounds of docs/benchmarks-diarization.md, by hand, never
# in the build: for each thread count N, tamsu's diarization of the
# generated meeting (tamsu_diarize_bench, which takes half the processors it
# may run on) and then sherpa-onnx's with N threads
# (sherpa_side_by_side.js), both under one taskset of 2N processors (all of
# them when the machine has fewer), each side's start and end load printed.
#
#   diarize/testing/sherpa_side_by_side.sh MINUTES ROUNDS "2 4 8"
#
# From the tree's root, with the release tree built and build/sherpa holding
# node_modules/ (npm pack sherpa-onnx-node@2.0.3 sherpa-onnx-linux-x64@2.0.3,
# each tarball's package/ unpacked as node_modules/<its name>) and models/
# (voiceprints/testing/make_voice_models.py resnet34 models/model.onnx
# segmentation-full models/segmentation-3.0.onnx). SHERPA_THREADS, when set,
# replaces N on sherpa-onnx's side (a list: each count in turn).
set -euo pipefail
minutes="$1"
rounds="$2"
counts="$3"
work=build/sherpa
export TAMSU_DIARIZE_BENCH_SESSIONS="$PWD/$work/meetings"
mkdir -p "$TAMSU_DIARIZE_BENCH_SESSIONS"
processors=$(nproc --all)
load() { cut -d' ' -f1-3 /proc/loadavg; }
for round in $(seq 1 "$rounds"); do
  for n in $counts; do
    last=$((2 * n - 1))
    if [ "$last" -ge "$processors" ]; then last=$((processors - 1)); fi
    echo "=== round $round, $n threads, processors 0-$last, $(date +%T), load $(load)"
    taskset -c "0-$last" build/release/diarize/tamsu_diarize_bench \
      --benchmark_filter="BM_DiarizeMeeting/$minutes/" | grep BM_DiarizeMeeting
    echo "--- tamsu done $(date +%T), load $(load)"
    for threads in ${SHERPA_THREADS:-$n}; do
      echo "--- sherpa-onnx, $threads threads"
      NODE_PATH="$work/node_modules" taskset -c "0-$last" node diarize/testing/sherpa_side_by_side.js \
        "$TAMSU_DIARIZE_BENCH_SESSIONS/meeting-$minutes" "$work/models" "$threads"
      echo "--- sherpa-onnx done $(date +%T), load $(load)"
    done
  done
done
