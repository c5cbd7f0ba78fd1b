#!/usr/bin/python3
"""Writes the small ONNX stand-ins of the voice models for the tests.

  embedding       feats [1, T, 80] -> squared -> ReduceMean over T -> MatMul W -> [1, 256]
                  (the features are mean-normalised per bin, so their plain mean
                  is zero; the mean square is each bin's variance)
  embedding512    the same with [W P], 80 x 512                 -> [1, 512]
  embedding_mean  the same with (W + P) / 2: what the 512 model's halves average to
  embedding300    the same with 80 x 300 weights                -> [1, 300]
  embedding_unit  embedding scaled to unit length inside the model, as exported
                  encoders often are: features that are all zero (one frame, or a
                  constant level, which the front end's DC removal silences) give
                  0 / 0, an output of NaN
  pitch           a fake "pitch embedder": feats -> ReduceMax over T -> x20 -> Softmax ->
                  MatMul with rows one-hot by mel band // 10 -> [1, 256]; a tone that
                  swells and fades over a faint noise lights its band most, so each
                  pitch gives a fixed unit vector (pitches ten mel bands apart give
                  orthogonal ones)
  pitch_variance  the same voices from each band's variance over T (the mean square of
                  the centred features) instead of its peak: a click (samples lost or
                  a dropout on the way through a sound server) lights every band for a
                  frame or two, and the peak of the bands above a resampler's cut-off,
                  where nothing else is, most of all; a swelling tone's variance stays
                  highest in its band. For tones only: speech spreads its variance
                  over the bands where the peak still finds its pitch
  segmentation    waveform [1, 1, 160000] -> x^2 -> mean over 589 frames (kernel
                  652, stride 271) -> scores [1, 589, 7]: "nobody" at 5, speaker 1
                  rising with the frame's energy (speaks above a mean square of 0.025)
  segmentation4   the same with 4 classes, a shape the wrapper refuses
  segmentation_smooth  the same over half a second (kernel 8000, the frames
                  at the window's edges repeating the nearest whole half
                  second, to keep 589) and speaking above a mean square of
                  0.0025:
                  speech in bursts, as the tone voices of the tests come,
                  reads as one turn until a pause of a few tenths of a second

and, for the benchmarks, models of the real ones' size and shape with random
(seeded) weights:
  resnet34        feats [1, T, 80] -> [1, 1, 80, T] -> 3x3 conv to 32 channels ->
                  basic residual blocks 3-4-6-3 at 32/64/128/256 channels (the
                  last three stages halving both axes) -> statistics pooling
                  (mean and standard deviation over time of 256 x 10) ->
                  linear 5120 -> 256
  segmentation-full  waveform [1, 1, 160000] -> a sinc-style front end (80
                  filters of 251 taps at stride 10, |x|, max-pool 3, then two
                  5-tap convolutions to 60 channels, each max-pooled 3) -> 589
                  frames -> four bidirectional LSTM layers of 128 -> two linear
                  layers of 128 -> 7 classes; an energy path (the frame's mean
                  square over half a second) adds to the "speaker 1" and
                  "nobody" scores, so turns follow the audio's bursts
  pitch-resnet34  the pitch stand-in's voices at resnet34's cost (its output
                  times zero is added), for a run that must take the real
                  encoder's time
resnet34 and segmentation-full print their parameter count, and carry the metadata other loaders of
such models read (sherpa-onnx's, for the benchmark's side-by-side run).

Weights are fixed (seeded), so the outputs are the same on every run.
Usage: make_voice_models.py KIND OUTPUT.onnx [KIND OUTPUT.onnx ...]
(several in one run: importing onnx takes most of the time)
"""
import sys

import numpy as np
from onnx import TensorProto, checker, helper, numpy_helper, save


def weights_w():
    return np.random.default_rng(7).standard_normal((80, 256)).astype(np.float32)


def weights_p():
    return np.random.default_rng(8).standard_normal((80, 256)).astype(np.float32)


def embedding(matrix):
    width = matrix.shape[1]
    weights = numpy_helper.from_array(matrix.astype(np.float32), "W")
    nodes = [
        helper.make_node("Mul", ["feats", "feats"], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["pooled"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["pooled", "W"], ["embs"]),
    ]
    graph = helper.make_graph(
        nodes, "voice_encoder_stub",
        inputs=[helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "T", 80])],
        outputs=[helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, width])],
        initializer=[weights])
    return graph


def embedding_unit():
    graph = embedding(weights_w())
    graph.node[-1].output[0] = "raw"
    graph.node.extend([
        helper.make_node("ReduceL2", ["raw"], ["raw_norm"], axes=[1], keepdims=1),
        helper.make_node("Div", ["raw", "raw_norm"], ["embs"]),
    ])
    return graph


def pitch(pooling="peak"):
    voices = np.zeros((80, 256), dtype=np.float32)
    for band in range(80):
        voices[band, band // 10] = 1.0
    weights = numpy_helper.from_array(voices, "V")
    gain = numpy_helper.from_array(np.array(20.0, dtype=np.float32), "gain")
    if pooling == "peak":
        pooled = [helper.make_node("ReduceMax", ["feats"], ["peak"], axes=[1], keepdims=0)]
    else:
        pooled = [
            helper.make_node("Mul", ["feats", "feats"], ["squares"]),
            helper.make_node("ReduceMean", ["squares"], ["peak"], axes=[1], keepdims=0),
        ]
    nodes = pooled + [
        helper.make_node("Mul", ["peak", "gain"], ["sharpened"]),
        helper.make_node("Softmax", ["sharpened"], ["band"], axis=-1),
        helper.make_node("MatMul", ["band", "V"], ["embs"]),
    ]
    return helper.make_graph(
        nodes, "pitch_embedder_stub",
        inputs=[helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "T", 80])],
        outputs=[helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, 256])],
        initializer=[weights, gain])


def segmentation(classes, kernel_length=652, gain=200.0):
    kernel = numpy_helper.from_array(
        np.full((1, 1, kernel_length), 1.0 / kernel_length, dtype=np.float32), "K")
    perm_w = np.zeros((1, classes), dtype=np.float32)
    perm_w[0, 1] = gain
    scores_w = numpy_helper.from_array(perm_w, "S")
    bias = np.zeros(classes, dtype=np.float32)
    bias[0] = 5.0
    scores_b = numpy_helper.from_array(bias, "B")
    # The mean over the kernel where it lies inside the window, the frames
    # at each edge repeating the nearest of those: a window that starts
    # inside speech hears it from its first frame, as a real segmenter does,
    # whatever the phase of its bursts. Zeros padded in there read as a
    # pause before the speech, which the turns take for a change of speaker
    # wherever fewer than four windows overlap: in a recording's first
    # seconds.
    inside = (160000 - kernel_length) // 271 + 1
    before = (589 - inside) // 2
    pads = numpy_helper.from_array(
        np.array([0, 0, before, 0, 0, 589 - inside - before], dtype=np.int64), "P")
    nodes = [
        helper.make_node("Mul", ["waveform", "waveform"], ["power"]),
        helper.make_node("Conv", ["power", "K"], ["inside"], strides=[271]),
        helper.make_node("Pad", ["inside", "P"], ["energy"], mode="edge"),
        helper.make_node("Transpose", ["energy"], ["frames"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["frames", "S"], ["raw"]),
        helper.make_node("Add", ["raw", "B"], ["scores"]),
    ]
    graph = helper.make_graph(
        nodes, "segmentation_stub",
        inputs=[helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [1, 1, 160000])],
        outputs=[helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 589, classes])],
        initializer=[kernel, scores_w, scores_b, pads])
    return graph


def he(rng, shape, fan_in):
    return (rng.standard_normal(shape) * np.sqrt(2.0 / fan_in)).astype(np.float32)


class Builder:
    """Nodes and initializers of one graph, with a running parameter count."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.initializers = []
        self.parameters = 0
        self.count = 0

    def name(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def weight(self, array, counted=True):
        name = self.name("w")
        self.initializers.append(numpy_helper.from_array(array.astype(np.float32), name))
        if counted:
            self.parameters += array.size
        return name

    def constant(self, array):
        name = self.name("c")
        self.initializers.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(self, op, inputs, **attributes):
        out = self.name(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], **attributes))
        return out

    def conv2d(self, x, c_in, c_out, stride):
        w = self.weight(he(self.rng, (c_out, c_in, 3, 3), 9 * c_in))
        b = self.weight(np.zeros(c_out))
        return self.node("Conv", [x, w, b], kernel_shape=[3, 3], strides=[stride, stride],
                         pads=[1, 1, 1, 1])

    def basic_block(self, x, c_in, c_out, stride):
        y = self.node("Relu", [self.conv2d(x, c_in, c_out, stride)])
        # The second convolution starts small, as a trained residual branch
        # does, so the activations keep their scale through 16 blocks.
        y = self.node("Mul", [self.conv2d(y, c_out, c_out, 1), self.constant(np.float32(0.2))])
        shortcut = x
        if stride != 1 or c_in != c_out:
            w = self.weight(he(self.rng, (c_out, c_in, 1, 1), c_in))
            b = self.weight(np.zeros(c_out))
            shortcut = self.node("Conv", [x, w, b], kernel_shape=[1, 1], strides=[stride, stride])
        return self.node("Relu", [self.node("Add", [y, shortcut])])


def resnet34_embedding(b, feats):
    x = b.node("Transpose", [feats], perm=[0, 2, 1])            # [1, 80, T]
    x = b.node("Unsqueeze", [x, b.constant(np.array([1], dtype=np.int64))])  # [1, 1, 80, T]
    x = b.node("Relu", [b.conv2d(x, 1, 32, 1)])
    channels = 32
    for width, blocks, stride in ((32, 3, 1), (64, 4, 2), (128, 6, 2), (256, 3, 2)):
        for i in range(blocks):
            x = b.basic_block(x, channels, width, stride if i == 0 else 1)
            channels = width
    # [1, 256, 10, T/8] -> [1, 2560, T/8]
    x = b.node("Reshape", [x, b.constant(np.array([1, 2560, -1], dtype=np.int64))])
    mean = b.node("ReduceMean", [x], axes=[2], keepdims=0)
    squares = b.node("ReduceMean", [b.node("Mul", [x, x])], axes=[2], keepdims=0)
    variance = b.node("Sub", [squares, b.node("Mul", [mean, mean])])
    variance = b.node("Relu", [variance])
    std = b.node("Sqrt", [b.node("Add", [variance, b.constant(np.float32(1e-5))])])
    pooled = b.node("Concat", [mean, std], axis=1)               # [1, 5120]
    w = b.weight(he(b.rng, (5120, 256), 5120))
    bias = b.weight(np.zeros(256))
    return b.node("Gemm", [pooled, w, bias])


def resnet34():
    b = Builder(11)
    out = resnet34_embedding(b, "feats")
    b.nodes.append(helper.make_node("Identity", [out], ["embs"]))
    print("resnet34: %d parameters" % b.parameters, file=sys.stderr)
    return helper.make_graph(
        b.nodes, "resnet34_random",
        inputs=[helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "T", 80])],
        outputs=[helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, 256])],
        initializer=b.initializers)


def pitch_resnet34():
    # The pitch stand-in's voices at the real encoder's cost: the resnet's
    # output, times zero, added to the pitch embedding.
    b = Builder(11)
    heavy = resnet34_embedding(b, "feats")
    graph = pitch()
    zeroed = b.node("Mul", [heavy, b.constant(np.float32(0.0))])
    for node in graph.node:
        if node.output[0] == "embs":
            node.output[0] = "pitch_embs"
    b.nodes = list(graph.node) + b.nodes
    b.nodes.append(helper.make_node("Add", ["pitch_embs", zeroed], ["embs"]))
    return helper.make_graph(
        b.nodes, "pitch_at_resnet34_cost",
        inputs=[helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "T", 80])],
        outputs=[helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, 256])],
        initializer=list(graph.initializer) + b.initializers)


def segmentation_full():
    b = Builder(12)
    rng = b.rng
    # Band-pass filters as windowed sincs between random edges: the front end
    # of the real model, fixed here.
    taps = np.arange(251) - 125
    window = np.hamming(251)
    filters = np.zeros((80, 1, 251), dtype=np.float32)
    for i in range(80):
        low = 30.0 + 7000.0 * i / 80.0
        high = low + 50.0 + 50.0 * rng.random()
        f = (2 * high * np.sinc(2 * high * taps / 16000.0) - 2 * low * np.sinc(2 * low * taps / 16000.0))
        filters[i, 0] = (f / 16000.0) * window
    x = b.node("Conv", ["waveform", b.weight(filters)], kernel_shape=[251], strides=[10])
    x = b.node("Abs", [x])
    x = b.node("MaxPool", [x], kernel_shape=[3], strides=[3])
    x = b.node("InstanceNormalization", [x, b.weight(np.ones(80)), b.weight(np.zeros(80))])
    for c_in in (80, 60):
        w = b.weight(he(rng, (60, c_in, 5), 5 * c_in))
        x = b.node("Conv", [x, w, b.weight(np.zeros(60))], kernel_shape=[5])
        x = b.node("MaxPool", [x], kernel_shape=[3], strides=[3])
        x = b.node("LeakyRelu", [x], alpha=0.01)                # [1, 60, 589]
    x = b.node("Transpose", [x], perm=[2, 0, 1])                 # [589, 1, 60]
    inputs = 60
    for layer in range(4):
        scale = 1.0 / np.sqrt(128)
        w = b.weight(rng.uniform(-scale, scale, (2, 512, inputs)))
        r = b.weight(rng.uniform(-scale, scale, (2, 512, 128)))
        bias = b.weight(np.zeros((2, 1024)))
        y = b.node("LSTM", [x, w, r, bias], hidden_size=128, direction="bidirectional")
        y = b.node("Transpose", [y], perm=[0, 2, 1, 3])          # [589, 1, 2, 128]
        x = b.node("Reshape", [y, b.constant(np.array([0, 0, 256], dtype=np.int64))])
        inputs = 256
    x = b.node("Transpose", [x], perm=[1, 0, 2])                 # [1, 589, 256]
    for c_in in (256, 128):
        w = b.weight(he(rng, (c_in, 128), c_in))
        x = b.node("LeakyRelu", [b.node("Add", [b.node("MatMul", [x, w]), b.weight(np.zeros(128))])],
                   alpha=0.01)
    # Small scores from the network, so the energy path decides who speaks.
    w = b.weight(rng.standard_normal((128, 7)) * 0.01)
    scores = b.node("Add", [b.node("MatMul", [x, w]), b.weight(np.zeros(7))])
    power = b.node("Mul", ["waveform", "waveform"])
    kernel = b.constant(np.full((1, 1, 8000), 1.0 / 8000, dtype=np.float32))
    energy = b.node("Conv", [power, kernel], strides=[271], pads=[3674, 3674])
    energy = b.node("Transpose", [energy], perm=[0, 2, 1])       # [1, 589, 1]
    gain = np.zeros((1, 7), dtype=np.float32)
    gain[0, 1] = 2000.0
    energy_scores = b.node("MatMul", [energy, b.constant(gain)])
    offset = np.zeros(7, dtype=np.float32)
    offset[0] = 5.0
    raw = b.node("Add", [b.node("Add", [scores, energy_scores]), b.constant(offset)])
    b.nodes.append(helper.make_node("LogSoftmax", [raw], ["scores"], axis=-1))
    print("segmentation-full: %d parameters" % b.parameters, file=sys.stderr)
    return helper.make_graph(
        b.nodes, "segmentation_random",
        inputs=[helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [1, 1, 160000])],
        outputs=[helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 589, 7])],
        initializer=b.initializers)


KINDS = {
    "embedding": lambda: embedding(weights_w()),
    "embedding512": lambda: embedding(np.concatenate([weights_w(), weights_p()], axis=1)),
    "embedding_mean": lambda: embedding((weights_w() + weights_p()) / 2),
    "embedding300": lambda: embedding(np.random.default_rng(9).standard_normal((80, 300))),
    "embedding_unit": embedding_unit,
    "pitch": pitch,
    "pitch_variance": lambda: pitch("variance"),
    "segmentation": lambda: segmentation(7),
    "segmentation4": lambda: segmentation(4),
    "segmentation_smooth": lambda: segmentation(7, kernel_length=8000, gain=2000.0),
    "resnet34": resnet34,
    "pitch-resnet34": pitch_resnet34,
    "segmentation-full": segmentation_full,
}


# Model metadata as the exporters of the real models write it.
METADATA = {
    "resnet34": {"framework": "wespeaker", "language": "English", "sample_rate": "16000",
                 "output_dim": "256", "normalize_samples": "0"},
    "segmentation-full": {"model_type": "pyannote-segmentation-3.0", "sample_rate": "16000",
                          "window_size": "160000", "receptive_field_size": "991",
                          "receptive_field_shift": "270", "num_speakers": "3",
                          "powerset_max_classes": "2", "num_classes": "7"},
}


def main():
    pairs = list(zip(sys.argv[1::2], sys.argv[2::2]))
    if len(sys.argv) < 3 or len(sys.argv) % 2 != 1 or any(k not in KINDS for k, _ in pairs):
        sys.exit("usage: make_voice_models.py {%s} OUTPUT.onnx ..." % ",".join(KINDS))
    for kind, output in pairs:
        model = helper.make_model(KINDS[kind](), opset_imports=[helper.make_opsetid("", 13)],
                                  producer_name="tamsu-tests")
        for key, value in METADATA.get(kind, {}).items():
            entry = model.metadata_props.add()
            entry.key, entry.value = key, value
        checker.check_model(model)
        save(model, output)


if __name__ == "__main__":
    main()
