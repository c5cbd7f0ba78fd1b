#!/usr/bin/python3
"""Writes stand-in text-embedding models (ONNX, with Debian's python3-onnx)
for the embedder's tests, the questions' tests and the index benchmark.

  bow2d          input_ids, attention_mask, token_type_ids -> [N, 384]: the
                 masked sum of one-hot(id mod 384), a bag of words
  cls3d          input_ids, attention_mask -> [N, L, 384]: one-hot(id mod 384)
                 at each position, masked
  echo2d         input_ids, attention_mask, token_type_ids -> [N, 3L]: the
                 three matrices as floats side by side
  position_ids   bow2d with a fourth input, position_ids
  wide3d         -> [N, L, 768]
  rank4          -> [1, 7, 384, 2]
  int_output     -> input_ids unchanged (int64)
  encoder        a 12-layer transformer encoder of the real model's size
                 (width 384, 6 heads, feed-forward 1536, 180,000-token
                 vocabulary, random weights) -> [N, L, 384]
  short_encoder  one such layer over a 32-token vocabulary with a table of
                 512 positions, as the MiniLM family has
  roberta_encoder  short_encoder with RoBERTa's table of 514 positions,
                 numbered from padding_idx + 1 = 2, so that 512 tokens fit
  roberta_folded_encoder  the same with its constants folded into
                 initializers
  quantized_encoder  short_encoder with its position table quantized to
                 bytes, as onnxruntime's dynamic quantization stores it

Usage: make_embed_models.py KIND OUT.onnx [KIND OUT.onnx ...]
"""
import sys

import numpy as np
from onnx import TensorProto, checker, helper, numpy_helper, save

DIM = 384
OPSET = 17


def ints(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.int64), name=name)


def floats(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.float32), name=name)


def token_input(name):
    return helper.make_tensor_value_info(name, TensorProto.INT64, ["N", "L"])


def one_hot_nodes(out):
    """one-hot(input_ids mod 384) * mask, as [N, L, 384] floats."""
    return [
        helper.make_node("Mod", ["input_ids", "dim"], ["ids_mod"]),
        helper.make_node("OneHot", ["ids_mod", "depth", "one_hot_values"], ["one_hot"], axis=-1),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask_3d"]),
        helper.make_node("Mul", ["one_hot", "mask_3d"], [out]),
    ]


ONE_HOT_CONSTANTS = [ints("dim", [DIM]), ints("depth", [DIM]), floats("one_hot_values", [0.0, 1.0]),
                     ints("last_axis", [-1]), ints("tokens_axis", [1])]


def model(nodes, inputs, outputs, initializers):
    graph = helper.make_graph(nodes, "tamsu_embed_test", inputs, outputs, initializers)
    made = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                             producer_name="tamsu-tests")
    made.ir_version = 8
    checker.check_model(made)
    return made


def bow2d(extra_inputs=()):
    nodes = one_hot_nodes("weighted") + [
        helper.make_node("ReduceSum", ["weighted", "tokens_axis"], ["embedding"], keepdims=0)]
    inputs = [token_input("input_ids"), token_input("attention_mask"), token_input("token_type_ids")]
    inputs += [token_input(name) for name in extra_inputs]
    return model(nodes, inputs, [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", DIM])],
                 ONE_HOT_CONSTANTS)


def cls3d():
    return model(one_hot_nodes("last_hidden_state"),
                 [token_input("input_ids"), token_input("attention_mask")],
                 [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["N", "L", DIM])],
                 ONE_HOT_CONSTANTS)


def echo2d():
    nodes = [helper.make_node("Cast", [name], [name + "_f"], to=TensorProto.FLOAT)
             for name in ("input_ids", "attention_mask", "token_type_ids")]
    nodes.append(helper.make_node("Concat", ["input_ids_f", "attention_mask_f", "token_type_ids_f"],
                                  ["echo"], axis=1))
    return model(nodes,
                 [token_input("input_ids"), token_input("attention_mask"), token_input("token_type_ids")],
                 [helper.make_tensor_value_info("echo", TensorProto.FLOAT, ["N", "W"])], [])


def wide3d():
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["ids_f", "last_axis"], ["ids_3d"]),
        helper.make_node("Expand", ["ids_3d", "wide_shape"], ["wide"]),
    ]
    # Expand broadcasts [N, L, 1] against [1, 1, 768].
    return model(nodes, [token_input("input_ids")],
                 [helper.make_tensor_value_info("wide", TensorProto.FLOAT, ["N", "L", 768])],
                 [ints("last_axis", [-1]), ints("wide_shape", [1, 1, 768])])


def rank4():
    nodes = [helper.make_node("ConstantOfShape", ["shape"], ["out"],
                              value=helper.make_tensor("one", TensorProto.FLOAT, [1], [1.0]))]
    return model(nodes, [token_input("input_ids")],
                 [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 7, DIM, 2])],
                 [ints("shape", [1, 7, DIM, 2])])


def int_output():
    nodes = [helper.make_node("Identity", ["input_ids"], ["ids_out"])]
    return model(nodes, [token_input("input_ids")],
                 [helper.make_tensor_value_info("ids_out", TensorProto.INT64, ["N", "L"])], [])


def encoder(layers=12, width=DIM, heads=6, feed_forward=1536, vocab=180000, positions=2048,
            padding_idx=None, quantized_positions=False, folded_constants=False):
    random = np.random.default_rng(7)

    def weight(name, *shape):
        return floats(name, random.normal(0.0, 0.02, shape))

    head = width // heads
    inits = [weight("word_embeddings", vocab, width), weight("position_embeddings", positions, width),
             weight("type_embeddings", 2, width), floats("ln_scale", np.ones(width)),
             floats("ln_bias", np.zeros(width)), ints("zero", [0]), ints("one", [1]),
             ints("mask_axes", [1, 2]), floats("one_f", [1.0]), floats("mask_floor", [-10000.0]),
             ints("split_shape", [0, 0, heads, head]), ints("merge_shape", [0, 0, width]),
             floats("scale", [1.0 / np.sqrt(head)]), floats("half", [0.5]),
             floats("inv_sqrt2", [1.0 / np.sqrt(2.0)])]
    nodes = [
        helper.make_node("Gather", ["word_embeddings", "input_ids"], ["words"]),
        helper.make_node("Shape", ["input_ids"], ["ids_shape"]),
        helper.make_node("Gather", ["ids_shape", "one"], ["length"], axis=0),
        helper.make_node("Squeeze", ["length", "zero"], ["length_scalar"]),
    ]
    if padding_idx is None:
        nodes.append(helper.make_node("Range", ["zero_scalar", "length_scalar", "one_scalar"],
                                      ["position_ids"]))
    else:
        # RoBERTa's numbering as its exports compute it: the running count of
        # the tokens that are not padding, plus padding_idx, so the first
        # token takes row padding_idx + 1. The constants are Constant nodes,
        # as the exporter writes them, or initializers, as a graph whose
        # constants were folded holds them.
        def constant(name, value, dtype=TensorProto.INT64):
            if folded_constants:
                inits.append(numpy_helper.from_array(
                    np.array(value, dtype=np.int64 if dtype == TensorProto.INT64 else np.int32),
                    name=name))
            else:
                nodes.append(helper.make_node(
                    "Constant", [], [name], value=helper.make_tensor(name + "_t", dtype, [], [value])))
            return name

        pad_id = constant("pad_id", padding_idx)
        count_axis = constant("count_axis", 1, TensorProto.INT32)
        padding_offset = constant("padding_offset", padding_idx)
        nodes += [
            helper.make_node("Equal", ["input_ids", pad_id], ["is_pad"]),
            helper.make_node("Not", ["is_pad"], ["not_pad"]),
            helper.make_node("Cast", ["not_pad"], ["not_pad_i"], to=TensorProto.INT32),
            helper.make_node("CumSum", ["not_pad_i", count_axis], ["counted"]),
            helper.make_node("Mul", ["counted", "not_pad_i"], ["counted_masked"]),
            helper.make_node("Cast", ["counted_masked"], ["counted_long"], to=TensorProto.INT64),
            helper.make_node("Add", ["counted_long", padding_offset], ["position_ids"]),
        ]
    if quantized_positions:
        # As onnxruntime's dynamic quantization leaves a table: bytes under
        # the name with "_quantized" added, looked up and then dequantized.
        table = inits[1]
        values = numpy_helper.to_array(table)
        scale = float(np.abs(values).max()) / 127.0
        inits[1] = numpy_helper.from_array(
            np.clip(np.round(values / scale) + 128, 0, 255).astype(np.uint8),
            name="position_embeddings.weight_quantized")
        inits += [floats("position_embeddings.weight_scale", np.float32(scale)),
                  numpy_helper.from_array(np.array(128, dtype=np.uint8),
                                          name="position_embeddings.weight_zero_point")]
        nodes += [
            helper.make_node("Gather", ["position_embeddings.weight_quantized", "position_ids"],
                             ["positions_quantized"]),
            helper.make_node("DequantizeLinear", ["positions_quantized",
                                                  "position_embeddings.weight_scale",
                                                  "position_embeddings.weight_zero_point"],
                             ["positions"]),
        ]
    else:
        nodes.append(helper.make_node("Gather", ["position_embeddings", "position_ids"], ["positions"]))
    nodes += [
        helper.make_node("Gather", ["type_embeddings", "token_type_ids"], ["types"]),
        helper.make_node("Add", ["words", "positions"], ["sum1"]),
        helper.make_node("Add", ["sum1", "types"], ["sum2"]),
        helper.make_node("LayerNormalization", ["sum2", "ln_scale", "ln_bias"], ["hidden0"], axis=-1),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "mask_axes"], ["mask_4d"]),
        helper.make_node("Sub", ["one_f", "mask_4d"], ["masked_out"]),
        helper.make_node("Mul", ["masked_out", "mask_floor"], ["mask_bias"]),
    ]
    if padding_idx is None:
        inits += [numpy_helper.from_array(np.array(0, dtype=np.int64), name="zero_scalar"),
                  numpy_helper.from_array(np.array(1, dtype=np.int64), name="one_scalar")]
    hidden = "hidden0"
    for layer in range(layers):
        p = f"l{layer}_"
        for name in ("q", "k", "v", "o"):
            inits.append(weight(p + name, width, width))
        inits += [weight(p + "ff1", width, feed_forward), floats(p + "ff1_b", np.zeros(feed_forward)),
                  weight(p + "ff2", feed_forward, width), floats(p + "ff2_b", np.zeros(width))]

        def heads_of(x):
            return [helper.make_node("MatMul", [hidden, p + x], [p + x + "_flat"]),
                    helper.make_node("Reshape", [p + x + "_flat", "split_shape"], [p + x + "_split"]),
                    helper.make_node("Transpose", [p + x + "_split"], [p + x + "_heads"],
                                     perm=[0, 2, 3, 1] if x == "k" else [0, 2, 1, 3])]

        nodes += heads_of("q") + heads_of("k") + heads_of("v") + [
            helper.make_node("MatMul", [p + "q_heads", p + "k_heads"], [p + "scores_raw"]),
            helper.make_node("Mul", [p + "scores_raw", "scale"], [p + "scores_scaled"]),
            helper.make_node("Add", [p + "scores_scaled", "mask_bias"], [p + "scores"]),
            helper.make_node("Softmax", [p + "scores"], [p + "weights"], axis=-1),
            helper.make_node("MatMul", [p + "weights", p + "v_heads"], [p + "context_heads"]),
            helper.make_node("Transpose", [p + "context_heads"], [p + "context_split"], perm=[0, 2, 1, 3]),
            helper.make_node("Reshape", [p + "context_split", "merge_shape"], [p + "context"]),
            helper.make_node("MatMul", [p + "context", p + "o"], [p + "attended"]),
            helper.make_node("Add", [hidden, p + "attended"], [p + "residual1"]),
            helper.make_node("LayerNormalization", [p + "residual1", "ln_scale", "ln_bias"],
                             [p + "hidden1"], axis=-1),
            helper.make_node("MatMul", [p + "hidden1", p + "ff1"], [p + "ff1_raw"]),
            helper.make_node("Add", [p + "ff1_raw", p + "ff1_b"], [p + "ff1_out"]),
            # GELU: x * (1 + erf(x / sqrt 2)) / 2
            helper.make_node("Mul", [p + "ff1_out", "inv_sqrt2"], [p + "gelu_scaled"]),
            helper.make_node("Erf", [p + "gelu_scaled"], [p + "gelu_erf"]),
            helper.make_node("Add", [p + "gelu_erf", "one_f"], [p + "gelu_sum"]),
            helper.make_node("Mul", [p + "ff1_out", p + "gelu_sum"], [p + "gelu_prod"]),
            helper.make_node("Mul", [p + "gelu_prod", "half"], [p + "gelu"]),
            helper.make_node("MatMul", [p + "gelu", p + "ff2"], [p + "ff2_raw"]),
            helper.make_node("Add", [p + "ff2_raw", p + "ff2_b"], [p + "ff2_out"]),
            helper.make_node("Add", [p + "hidden1", p + "ff2_out"], [p + "residual2"]),
            helper.make_node("LayerNormalization", [p + "residual2", "ln_scale", "ln_bias"],
                             [p + "out"], axis=-1),
        ]
        hidden = p + "out"
    nodes.append(helper.make_node("Identity", [hidden], ["last_hidden_state"]))
    return model(nodes,
                 [token_input("input_ids"), token_input("attention_mask"), token_input("token_type_ids")],
                 [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["N", "L", width])],
                 inits)


KINDS = {
    "bow2d": bow2d,
    "cls3d": cls3d,
    "echo2d": echo2d,
    "position_ids": lambda: bow2d(("position_ids",)),
    "wide3d": wide3d,
    "rank4": rank4,
    "int_output": int_output,
    "encoder": encoder,
    "short_encoder": lambda: encoder(layers=1, feed_forward=64, vocab=32, positions=512),
    "roberta_encoder": lambda: encoder(layers=1, feed_forward=64, vocab=32, positions=514,
                                       padding_idx=1),
    "roberta_folded_encoder": lambda: encoder(layers=1, feed_forward=64, vocab=32, positions=514,
                                              padding_idx=1, folded_constants=True),
    "quantized_encoder": lambda: encoder(layers=1, feed_forward=64, vocab=32, positions=512,
                                         quantized_positions=True),
}


def main():
    args = sys.argv[1:]
    if not args or len(args) % 2 != 0 or any(kind not in KINDS for kind in args[::2]):
        sys.exit("usage: make_embed_models.py KIND OUT.onnx [KIND OUT.onnx ...]; kinds: " +
                 ", ".join(KINDS))
    for kind, out in zip(args[::2], args[1::2]):
        save(KINDS[kind](), out)


if __name__ == "__main__":
    main()
