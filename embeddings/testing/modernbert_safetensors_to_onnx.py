#!/usr/bin/python3
"""Builds an ONNX text encoder from a ModernBERT checkpoint's safetensors
weights, for the real-model tests of the search model:

  modernbert_safetensors_to_onnx.py [--quantized OUT_UINT8.onnx] CHECKPOINT_DIR OUT.onnx

CHECKPOINT_DIR holds config.json and model.safetensors (the hub's own
files for granite-embedding-97m-multilingual-r2, whose published ONNX
export the hub cache here does not serve). The graph takes input_ids and
attention_mask ([N, L], int64) and gives last_hidden_state ([N, L, width],
float), as the published export does, so the program's embedder reads it
unchanged: the token embeddings and their norm, then per layer a pre-norm
attention (the first layer without its norm) with rotary positions,
every third layer global and the others over a window of local_attention
tokens with their own rotary base, and a gated feed-forward (the first
half of Wi through the activation, times the second half), then the final
norm. Norms have no bias, as the family's checkpoints store none. The
weights are kept as 32-bit floats; with --quantized, a second file has
them in bytes, as the published export's "quint8" file has: onnxruntime's
dynamic quantization (unsigned weights, a scale per tensor, the token
table too).

Needs numpy and onnx (and for --quantized onnxruntime and ml_dtypes);
safetensors is read by hand (its bfloat16 tensors have no numpy type).
"""
import json
import os
import struct
import sys

import numpy as np
from onnx import TensorProto, checker, helper, numpy_helper, save

OPSET = 17
# Added to the scores of keys a query may not see: large enough that their
# weight is exactly zero beside any key it may see, small enough that a row
# with no visible key (a padding query far from the text) stays finite.
MASKED = -1.0e9


def read_safetensors(path):
    """name -> float32 array, for F32, F16 and BF16 tensors."""
    with open(path, "rb") as f:
        (size,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(size))
        data = f.read()
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = data[begin:end]
        shape = entry["shape"]
        kind = entry["dtype"]
        if kind == "F32":
            values = np.frombuffer(raw, dtype="<f4")
        elif kind == "F16":
            values = np.frombuffer(raw, dtype="<f2").astype(np.float32)
        elif kind == "BF16":
            values = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            raise SystemExit(f"{name}: tensors of type {kind} are not read")
        tensors[name] = values.reshape(shape).astype(np.float32)
    return tensors


class Graph:
    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.count = 0

    def const(self, name, value, dtype=np.float32):
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name=name))
        return name

    def op(self, op_type, inputs, **attributes):
        self.count += 1
        out = f"{op_type.lower()}_{self.count}"
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attributes))
        return out

    def ops(self, op_type, inputs, outputs, **attributes):
        self.count += 1
        names = [f"{op_type.lower()}_{self.count}_{i}" for i in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, names, **attributes))
        return names


def build(config, weights):
    width = config["hidden_size"]
    heads = config["num_attention_heads"]
    head_dim = width // heads
    layers = config["num_hidden_layers"]
    inner = config["intermediate_size"]
    every = config.get("global_attn_every_n_layers", 1)
    window = config.get("local_attention", -1)
    eps = config.get("norm_eps", 1e-5)
    activation = config.get("hidden_activation", "gelu")
    if config.get("norm_bias") or config.get("attention_bias") or config.get("mlp_bias"):
        raise SystemExit("checkpoints with biases are not read")
    if activation not in ("silu", "gelu"):
        raise SystemExit(f"activation {activation} is not built")

    g = Graph()
    zeros = g.const("zeros_bias", np.zeros(width))

    def norm(x, name):
        return g.op("LayerNormalization", [x, g.const(name, weights[name]), zeros], axis=-1, epsilon=eps)

    def linear(x, name):
        return g.op("MatMul", [x, g.const(name, weights[name].T)])

    g.const("tok_embeddings", weights["embeddings.tok_embeddings.weight"])
    x = g.op("Gather", ["tok_embeddings", "input_ids"])
    x = norm(x, "embeddings.norm.weight")

    # Positions 0..L-1 and each rotary base's cosines and sines, [L, head_dim].
    one = g.const("one_i64", [1], np.int64)
    shape = g.op("Shape", ["input_ids"])
    length = g.op("Gather", [shape, one], axis=0)  # [1]
    length_scalar = g.op("Squeeze", [length, g.const("axis0", [0], np.int64)])
    positions = g.op("Range", [g.const("zero_i64", 0, np.int64), length_scalar, g.const("step_i64", 1, np.int64)])
    positions_f = g.op("Cast", [positions], to=TensorProto.FLOAT)
    positions_col = g.op("Unsqueeze", [positions_f, g.const("axis1", [1], np.int64)])

    def rotary(theta, tag):
        inv = 1.0 / (theta ** (np.arange(0, head_dim, 2, dtype=np.float64) / head_dim))
        freqs = g.op("Mul", [positions_col, g.const(f"inv_freq_{tag}", inv[None, :])])
        angles = g.op("Concat", [freqs, freqs], axis=-1)
        return g.op("Cos", [angles]), g.op("Sin", [angles])

    rope = {
        "global": rotary(config.get("global_rope_theta", 10000.0), "global"),
        "local": rotary(config.get("local_rope_theta", config.get("global_rope_theta", 10000.0)), "local"),
    }

    # Key padding: [N, 1, 1, L], 0 where a token is, MASKED where padding is.
    mask_f = g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    unseen = g.op("Sub", [g.const("one_f", 1.0), mask_f])
    padding = g.op("Mul", [unseen, g.const("masked", MASKED)])
    padding = g.op("Unsqueeze", [padding, g.const("axes12", [1, 2], np.int64)])
    # The local layers' window: [L, L], MASKED where |i - j| > window / 2.
    rows = g.op("Unsqueeze", [positions_f, g.const("axis1b", [1], np.int64)])
    cols = g.op("Unsqueeze", [positions_f, g.const("axis0b", [0], np.int64)])
    distance = g.op("Abs", [g.op("Sub", [rows, cols])])
    outside = g.op("Greater", [distance, g.const("half_window", float(window // 2))])
    window_bias = g.op("Mul", [g.op("Cast", [outside], to=TensorProto.FLOAT), g.const("masked_w", MASKED)])
    biases = {"global": padding, "local": g.op("Add", [padding, window_bias])}

    qkv_shape = g.const("qkv_shape", [0, 0, 3, heads, head_dim], np.int64)
    merged_shape = g.const("merged_shape", [0, 0, width], np.int64)
    half = head_dim // 2
    split_half = g.const("split_half", [half, half], np.int64)
    split_inner = g.const("split_inner", [inner, inner], np.int64)
    scale = g.const("scale", 1.0 / np.sqrt(head_dim))

    def rotate(t, cos, sin):
        first, second = g.ops("Split", [t, split_half], 2, axis=-1)
        turned = g.op("Concat", [g.op("Neg", [second]), first], axis=-1)
        return g.op("Add", [g.op("Mul", [t, cos]), g.op("Mul", [turned, sin])])

    for layer in range(layers):
        prefix = f"layers.{layer}."
        kind = "global" if layer % every == 0 else "local"
        cos, sin = rope[kind]
        h = norm(x, prefix + "attn_norm.weight") if prefix + "attn_norm.weight" in weights else x
        qkv = g.op("Reshape", [linear(h, prefix + "attn.Wqkv.weight"), qkv_shape])
        qkv = g.op("Transpose", [qkv], perm=[2, 0, 3, 1, 4])  # [3, N, heads, L, head_dim]
        q, k, v = (g.op("Squeeze", [part, g.const(f"{prefix}sq{i}", [0], np.int64)])
                   for i, part in enumerate(g.ops("Split", [qkv, g.const(f"{prefix}split3", [1, 1, 1], np.int64)], 3, axis=0)))
        q, k = rotate(q, cos, sin), rotate(k, cos, sin)
        scores = g.op("Mul", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 1, 3, 2])]), scale])
        attention = g.op("Softmax", [g.op("Add", [scores, biases[kind]])], axis=-1)
        attended = g.op("Transpose", [g.op("MatMul", [attention, v])], perm=[0, 2, 1, 3])
        attended = g.op("Reshape", [attended, merged_shape])
        x = g.op("Add", [x, linear(attended, prefix + "attn.Wo.weight")])

        h = norm(x, prefix + "mlp_norm.weight")
        gate_in, gate = g.ops("Split", [linear(h, prefix + "mlp.Wi.weight"), split_inner], 2, axis=-1)
        if activation == "silu":
            active = g.op("Mul", [gate_in, g.op("Sigmoid", [gate_in])])
        else:
            # The exact (erf) form.
            active = g.op("Mul", [g.op("Mul", [gate_in, g.const(f"{prefix}half", 0.5)]),
                                  g.op("Add", [g.const(f"{prefix}one", 1.0),
                                               g.op("Erf", [g.op("Mul", [gate_in, g.const(f"{prefix}rsqrt2", 1 / np.sqrt(2))])])])])
        x = g.op("Add", [x, linear(g.op("Mul", [active, gate]), prefix + "mlp.Wo.weight")])

    out = norm(x, "final_norm.weight")
    g.nodes.append(helper.make_node("Identity", [out], ["last_hidden_state"]))
    graph = helper.make_graph(
        g.nodes, "modernbert_encoder",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["N", "L"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["N", "L"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["N", "L", width])],
        g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tamsu-tests")
    model.ir_version = 8
    return model


def quantize(full, out):
    from onnxruntime.quantization import QuantType, quantize_dynamic
    quantize_dynamic(full, out + ".part", weight_type=QuantType.QUInt8)
    os.replace(out + ".part", out)
    print(f"wrote {out} ({os.path.getsize(out) / 1e6:.0f} MB)")


def main():
    args = sys.argv[1:]
    quantized = None
    if len(args) == 4 and args[0] == "--quantized":
        quantized, args = args[1], args[2:]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    checkpoint, out = args
    with open(os.path.join(checkpoint, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    if config.get("model_type") != "modernbert":
        print(f"{checkpoint}: not a ModernBERT checkpoint", file=sys.stderr)
        return 1
    weights = read_safetensors(os.path.join(checkpoint, "model.safetensors"))
    model = build(config, weights)
    checker.check_model(model)
    save(model, out + ".part")
    os.replace(out + ".part", out)
    print(f"wrote {out} ({os.path.getsize(out) / 1e6:.0f} MB)")
    if quantized:
        quantize(out, quantized)
    return 0


if __name__ == "__main__":
    sys.exit(main())
