#!/usr/bin/python3
"""Writes the small ONNX stand-ins of the voice models for the tests.

  embedding       feats [1, T, 80] -> squared -> ReduceMean over T -> MatMul W -> [1, 256]
                  (the features are mean-normalised per bin, so their plain mean
                  is zero; the mean square is each bin's variance)
  embedding512    the same with [W P], 80 x 512                 -> [1, 512]
  embedding_mean  the same with (W + P) / 2: what the 512 model's halves average to
  embedding300    the same with 80 x 300 weights                -> [1, 300]
  pitch           a fake "pitch embedder": feats -> ReduceMax over T -> x20 -> Softmax ->
                  MatMul with rows one-hot by mel band // 10 -> [1, 256]; a tone that
                  swells and fades over a faint noise lights its band most, so each
                  pitch gives a fixed unit vector (pitches ten mel bands apart give
                  orthogonal ones)
  segmentation    waveform [1, 1, 160000] -> x^2 -> mean over 589 frames (kernel
                  652, stride 271) -> scores [1, 589, 7]: "nobody" at 5, speaker 1
                  rising with the frame's energy (speaks above a mean square of 0.025)
  segmentation4   the same with 4 classes, a shape the wrapper refuses
  segmentation_smooth  the same over half a second (kernel 8000, padded to
                  keep 589 frames) and speaking above a mean square of 0.0025:
                  speech in bursts, as the tone voices of the tests come,
                  reads as one turn until a pause of a few tenths of a second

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


def pitch():
    voices = np.zeros((80, 256), dtype=np.float32)
    for band in range(80):
        voices[band, band // 10] = 1.0
    weights = numpy_helper.from_array(voices, "V")
    gain = numpy_helper.from_array(np.array(20.0, dtype=np.float32), "gain")
    nodes = [
        helper.make_node("ReduceMax", ["feats"], ["peak"], axes=[1], keepdims=0),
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
    pad = (kernel_length - 652) // 2
    nodes = [
        helper.make_node("Mul", ["waveform", "waveform"], ["power"]),
        helper.make_node("Conv", ["power", "K"], ["energy"], strides=[271], pads=[pad, pad]),
        helper.make_node("Transpose", ["energy"], ["frames"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["frames", "S"], ["raw"]),
        helper.make_node("Add", ["raw", "B"], ["scores"]),
    ]
    graph = helper.make_graph(
        nodes, "segmentation_stub",
        inputs=[helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [1, 1, 160000])],
        outputs=[helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 589, classes])],
        initializer=[kernel, scores_w, scores_b])
    return graph


KINDS = {
    "embedding": lambda: embedding(weights_w()),
    "embedding512": lambda: embedding(np.concatenate([weights_w(), weights_p()], axis=1)),
    "embedding_mean": lambda: embedding((weights_w() + weights_p()) / 2),
    "embedding300": lambda: embedding(np.random.default_rng(9).standard_normal((80, 300))),
    "pitch": pitch,
    "segmentation": lambda: segmentation(7),
    "segmentation4": lambda: segmentation(4),
    "segmentation_smooth": lambda: segmentation(7, kernel_length=8000, gain=2000.0),
}


def main():
    pairs = list(zip(sys.argv[1::2], sys.argv[2::2]))
    if len(sys.argv) < 3 or len(sys.argv) % 2 != 1 or any(k not in KINDS for k, _ in pairs):
        sys.exit("usage: make_voice_models.py {%s} OUTPUT.onnx ..." % ",".join(KINDS))
    for kind, output in pairs:
        model = helper.make_model(KINDS[kind](), opset_imports=[helper.make_opsetid("", 13)],
                                  producer_name="tamsu-tests")
        checker.check_model(model)
        save(model, output)


if __name__ == "__main__":
    main()
