// The side-by-side run of docs/benchmarks-diarization.md, by hand, never in
// the build: sherpa-onnx's offline speaker diarization over the tracks of a
// meeting tamsu_diarize_bench wrote (TAMSU_DIARIZE_BENCH_SESSIONS), one
// whole track per side, with the same two model files
// (make_voice_models.py resnet34 model.onnx segmentation-full
// segmentation-3.0.onnx). In an ignored folder (build/sherpa):
//
//   npm pack sherpa-onnx-node@2.0.3 sherpa-onnx-linux-x64@2.0.3
//   (unpack each tarball's package/ as node_modules/<its name>)
//   NODE_PATH=build/sherpa/node_modules taskset -c 0-7 \
//     node diarize/testing/sherpa_side_by_side.js MEETING_FOLDER MODEL_FOLDER 8
//
// (sherpa_side_by_side.sh runs it beside tamsu's at several thread counts.)
//
// It prints each track's wall and processor time (every thread's, from the
// constructor, which loads the models, to the end of `process`) and the
// process's peak resident memory.
const fs = require('fs');
const path = require('path');
const sherpa = require('sherpa-onnx-node');

function readPcm16(file) {
  const bytes = fs.readFileSync(file);
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'data') {
      const n = Math.min(size, bytes.length - at - 8) / 2;
      const out = new Float32Array(n);
      for (let i = 0; i < n; ++i) out[i] = bytes.readInt16LE(at + 8 + 2 * i) / 32768;
      return out;
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk in ' + file);
}

const [session, models, threads] = process.argv.slice(2);
const chunks = fs.readdirSync(path.join(session, 'chunks')).sort();
let total = 0;
let processor = 0;
for (const [side, clusters] of [['system.wav', 4], ['mic.wav', -1]]) {
  const parts = chunks.map((c) => readPcm16(path.join(session, 'chunks', c, side)));
  const samples = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { samples.set(p, at); at += p.length; }
  const started = process.hrtime.bigint();
  const used = process.cpuUsage();
  const sd = new sherpa.OfflineSpeakerDiarization({
    segmentation: {pyannote: {model: path.join(models, 'segmentation-3.0.onnx')},
                   numThreads: Number(threads)},
    embedding: {model: path.join(models, 'model.onnx'), numThreads: Number(threads)},
    clustering: {numClusters: clusters, threshold: 0.5},
    minDurationOn: 0.2,
    minDurationOff: 0.5,
  });
  const segments = sd.process(samples);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const spent = process.cpuUsage(used);
  const cpu = (spent.user + spent.system) / 1e6;
  total += seconds;
  processor += cpu;
  console.log(`${side}: ${(samples.length / 16000).toFixed(0)} s of audio, ` +
              `${segments.length} segments, ${seconds.toFixed(1)} s (processor ${cpu.toFixed(1)} s)`);
}
console.log(`total ${total.toFixed(1)} s, processor ${processor.toFixed(1)} s; ` +
            `peak rss ${(process.resourceUsage().maxRSS / 1024).toFixed(0)} MiB`);
