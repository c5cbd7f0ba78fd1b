#!/usr/bin/python3
"""Writes small ONNX stand-ins for the streaming transducer and the streaming
diarizer, with the real input and output names, element types, shapes and
metadata, so the engines can be loaded and run without a download.

  make_speech_models.py transducer OUTDIR [options]
      tokens.txt, encoder.int8.onnx (+ encoder.int8.onnx.data), decoder.onnx,
      joiner.onnx. The decoder and joiner are scripted: right after a blank
      the joiner picks --token, right after any other token it picks the
      blank, so a stream decodes exactly one --token piece and then blanks.
  make_speech_models.py diarizer OUTDIR [options]
      nemotron3_diar_fast32.onnx and learnable_sil_emb.bin. With
      --energy-slot, slot 0 is active wherever the loudest log-mel value
      near a row passes --energy-threshold and no other slot ever is, so a
      recording's loud parts are one speaker.

The weights are made up: the text and the speakers they find mean nothing.
"""
import argparse
import os
import sys

import numpy as np
from onnx import TensorProto, checker, helper, numpy_helper, save

OPSET = [helper.make_opsetid("", 13)]
ENCODER_METADATA = {
    "window_size": "65",
    "chunk_shift": "56",
    "subsampling_factor": "8",
    "feat_dim": "128",
    "vocab_size": "1024",
    "cache_last_channel_dim": "70",
}


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name=name)


def tensor(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)


def finish(graph, path, metadata=None, external=False):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="tamsu-tests")
    if metadata:
        helper.set_model_props(model, metadata)
    checker.check_model(model)
    if external:
        # The real encoder keeps its weights beside the graph.
        save(model, path, save_as_external_data=True, all_tensors_to_one_file=True,
             location=os.path.basename(path) + ".data", size_threshold=1024)
    else:
        save(model, path)


def write_tokens(folder, rows, last):
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as out:
        for i in range(rows - 1):
            out.write(f"\u2581t{i} {i}\n")
        out.write(f"{last} {rows - 1}\n")


def write_encoder(folder, metadata, encoded_length):
    # outputs: every 8th feature frame of the window, [1, 128, 8], passed
    # through an identity projection whose weights live in the external data
    # file; the caches come back changed so that threading them through
    # shows.
    nodes = [
        helper.make_node("Slice", ["audio_signal", "starts", "ends", "axes", "steps"], ["picked"]),
        helper.make_node("Transpose", ["picked"], ["by_frame"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["by_frame", "projection"], ["projected"]),
        helper.make_node("Transpose", ["projected"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["encoded"], ["encoded_lengths"]),
        helper.make_node("Add", ["cache_last_channel", "one_f"], ["cache_last_channel_next"]),
        helper.make_node("Identity", ["cache_last_time"], ["cache_last_time_next"]),
        helper.make_node("Add", ["cache_last_channel_len", "one_i"], ["cache_last_channel_next_len"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        inputs=[
            tensor("audio_signal", TensorProto.FLOAT, [1, 128, "T"]),
            tensor("length", TensorProto.INT64, [1]),
            tensor("cache_last_channel", TensorProto.FLOAT, [1, 24, "C", 1024]),
            tensor("cache_last_time", TensorProto.FLOAT, [1, 24, 1024, "L"]),
            tensor("cache_last_channel_len", TensorProto.INT64, [1]),
        ],
        outputs=[
            tensor("outputs", TensorProto.FLOAT, [1, 128, "F"]),
            tensor("encoded_lengths", TensorProto.INT64, [1]),
            tensor("cache_last_channel_next", TensorProto.FLOAT, [1, 24, "C", 1024]),
            tensor("cache_last_time_next", TensorProto.FLOAT, [1, 24, 1024, "L"]),
            tensor("cache_last_channel_next_len", TensorProto.INT64, [1]),
        ],
        initializer=[
            const("projection", np.eye(128, dtype=np.float32)),
            const("starts", np.array([0], dtype=np.int64)),
            const("ends", np.array([64], dtype=np.int64)),
            const("axes", np.array([2], dtype=np.int64)),
            const("steps", np.array([8], dtype=np.int64)),
            const("encoded", np.array([encoded_length], dtype=np.int64)),
            const("one_f", np.array([1.0], dtype=np.float32)),
            const("one_i", np.array([1], dtype=np.int64)),
        ],
    )
    finish(graph, os.path.join(folder, "encoder.int8.onnx"), metadata, external=True)


def write_decoder(folder):
    # The prediction network's output says whether the last token was the
    # blank (dimension 0) or not (dimension 1).
    embedding = np.zeros((1025, 640), dtype=np.float32)
    embedding[:1024, 1] = 1.0
    embedding[1024, 0] = 1.0
    nodes = [
        helper.make_node("Gather", ["embedding", "targets"], ["gathered"], axis=0),
        helper.make_node("Reshape", ["gathered", "shape"], ["row"]),
        helper.make_node("Transpose", ["row"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["states.1"], ["states"]),
        helper.make_node("Identity", ["onnx::Slice_3"], ["162"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder",
        inputs=[
            tensor("targets", TensorProto.INT32, [1, 1]),
            tensor("target_length", TensorProto.INT32, [1]),
            tensor("states.1", TensorProto.FLOAT, [2, 1, 640]),
            tensor("onnx::Slice_3", TensorProto.FLOAT, [2, 1, 640]),
        ],
        outputs=[
            tensor("outputs", TensorProto.FLOAT, [1, 640, 1]),
            tensor("states", TensorProto.FLOAT, [2, 1, 640]),
            tensor("162", TensorProto.FLOAT, [2, 1, 640]),
        ],
        initializer=[const("embedding", embedding), const("shape", np.array([1, 1, 640], dtype=np.int64))],
    )
    finish(graph, os.path.join(folder, "decoder.onnx"))


def write_joiner(folder, width, token, never_blank, nan):
    w_dec = np.zeros((640, width), dtype=np.float32)
    w_dec[0, token] = 10.0
    if never_blank:
        w_dec[1, token] = 10.0
    elif width > 1024:
        w_dec[1, 1024] = 10.0
    w_enc = np.zeros((128, width), dtype=np.float32)
    bias = np.full((width,), np.nan if nan else 0.0, dtype=np.float32)
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "enc_shape"], ["enc"]),
        helper.make_node("Reshape", ["decoder_outputs", "dec_shape"], ["dec"]),
        helper.make_node("MatMul", ["enc", "w_enc"], ["from_enc"]),
        helper.make_node("MatMul", ["dec", "w_dec"], ["from_dec"]),
        helper.make_node("Add", ["from_enc", "from_dec"], ["sum"]),
        helper.make_node("Add", ["sum", "bias"], ["logits"]),
        helper.make_node("Reshape", ["logits", "out_shape"], ["outputs"]),
    ]
    graph = helper.make_graph(
        nodes, "joiner",
        inputs=[
            tensor("encoder_outputs", TensorProto.FLOAT, [1, 128, 1]),
            tensor("decoder_outputs", TensorProto.FLOAT, [1, 640, 1]),
        ],
        outputs=[tensor("outputs", TensorProto.FLOAT, [1, 1, 1, width])],
        initializer=[
            const("enc_shape", np.array([1, 128], dtype=np.int64)),
            const("dec_shape", np.array([1, 640], dtype=np.int64)),
            const("out_shape", np.array([1, 1, 1, width], dtype=np.int64)),
            const("w_enc", w_enc), const("w_dec", w_dec), const("bias", bias),
        ],
    )
    finish(graph, os.path.join(folder, "joiner.onnx"))


def transducer(args):
    metadata = dict(ENCODER_METADATA)
    for item in args.meta:
        key, _, value = item.partition("=")
        metadata[key] = value
    for key in args.drop_meta:
        metadata.pop(key, None)
    write_tokens(args.folder, args.token_rows, args.last_token)
    write_encoder(args.folder, metadata, args.encoded_length)
    write_decoder(args.folder)
    write_joiner(args.folder, args.joiner_width, args.token, args.never_blank, args.joiner_nan)


def diarizer(args):
    rng = np.random.default_rng(3)
    # chunk [1, 288, 128] -> 36 rows of 8 frames -> embeddings [1, 36, 512].
    w_emb = (rng.standard_normal((1024, 512)) * 0.05).astype(np.float32)
    # Speaker scores of every valid row: cache rows, FIFO rows, chunk rows,
    # packed, then zero-padded to 340 rows as the real model's are.
    w_spk = (rng.standard_normal((512, 8)) * 0.5).astype(np.float32)
    nodes = [
        helper.make_node("Reshape", ["chunk", "rows_shape"], ["rows"]),
        helper.make_node("MatMul", ["rows", "w_emb"], ["emb_raw"]),
        helper.make_node("Tanh", ["emb_raw"], ["chunk_pre_encode_embs"]),
        helper.make_node("Cast", ["spkcache_lengths"], ["s64"], to=TensorProto.INT64),
        helper.make_node("Cast", ["fifo_lengths"], ["f64"], to=TensorProto.INT64),
        helper.make_node("Slice", ["spkcache", "zero", "s64", "axis1"], ["cache_rows"]),
        helper.make_node("Slice", ["fifo", "zero", "f64", "axis1"], ["fifo_rows"]),
        helper.make_node("Concat", ["cache_rows", "fifo_rows", "chunk_pre_encode_embs"], ["all_rows"], axis=1),
        helper.make_node("MatMul", ["all_rows", "w_spk"], ["scores"]),
        helper.make_node("Sigmoid", ["scores"], ["packed"]),
        helper.make_node("Add", ["s64", "f64"], ["sf"]),
        helper.make_node("Sub", ["pad_base", "sf"], ["pad_rows"]),
        helper.make_node("Concat", ["pad_head", "pad_rows", "zero"], ["pads"], axis=0),
        helper.make_node("Pad", ["packed", "pads"], ["speaker_preds"]),
        helper.make_node("Unsqueeze", ["speaker_preds", "axis2"], ["preds4"]),
        helper.make_node("Expand", ["preds4", "expand_shape"], ["preds_rep"]),
        helper.make_node("Reshape", ["preds_rep", "fine_shape"], ["speaker_preds_10ms"]),
    ]
    energy_consts = []
    if args.energy_slot:
        # Embedding 0 is the row's loudness (-1 quiet, +1 loud) and the only
        # one the scores read: slot 0 follows it, the others stay off.
        nodes[1:3] = [
            helper.make_node("MatMul", ["rows", "w_emb"], ["emb_raw"]),
            helper.make_node("Tanh", ["emb_raw"], ["emb_rest"]),
            helper.make_node("ReduceMax", ["rows"], ["row_loudest"], axes=[2], keepdims=1),
            # Over 7 rows (560 ms), so that the dips of speech-like bursts
            # stay in the turn, as a voice's pauses between syllables do.
            helper.make_node("Transpose", ["row_loudest"], ["loudest_t"], perm=[0, 2, 1]),
            helper.make_node("MaxPool", ["loudest_t"], ["spread_t"], kernel_shape=[7], pads=[3, 3]),
            helper.make_node("Transpose", ["spread_t"], ["loudest"], perm=[0, 2, 1]),
            helper.make_node("Sub", ["loudest", "energy_threshold"], ["over"]),
            helper.make_node("Mul", ["over", "energy_gain"], ["over_scaled"]),
            helper.make_node("Tanh", ["over_scaled"], ["loudness"]),
            helper.make_node("Concat", ["loudness", "emb_rest"], ["chunk_pre_encode_embs"], axis=2),
        ]
        w_emb = w_emb[:, 1:].copy()
        w_spk = np.zeros((512, 8), dtype=np.float32)
        w_spk[0, 0] = 8.0
        i = next(n for n, node in enumerate(nodes) if node.output[0] == "scores")
        nodes[i] = helper.make_node("MatMul", ["all_rows", "w_spk"], ["scores_raw"])
        nodes.insert(i + 1, helper.make_node("Add", ["scores_raw", "slot_bias"], ["scores"]))
        energy_consts = [
            const("energy_threshold", np.array([args.energy_threshold], dtype=np.float32)),
            const("energy_gain", np.array([4.0], dtype=np.float32)),
            const("slot_bias", np.array([0.0] + [-8.0] * 7, dtype=np.float32)),
        ]
    rows = args.pred_rows
    graph = helper.make_graph(
        nodes, "diarizer",
        inputs=[
            tensor("chunk", TensorProto.FLOAT, [1, 288, 128]),
            tensor("chunk_lengths", TensorProto.INT32, [1]),
            tensor("spkcache", TensorProto.FLOAT, [1, 264, 512]),
            tensor("spkcache_lengths", TensorProto.INT32, [1]),
            tensor("fifo", TensorProto.FLOAT, [1, 40, 512]),
            tensor("fifo_lengths", TensorProto.INT32, [1]),
        ],
        outputs=[
            tensor("speaker_preds", TensorProto.FLOAT, [1, rows, 8]),
            tensor("speaker_preds_10ms", TensorProto.FLOAT, [1, rows * 8, 8]),
            tensor("chunk_pre_encode_embs", TensorProto.FLOAT, [1, 36, 512]),
        ],
        initializer=[
            const("rows_shape", np.array([1, 36, 1024], dtype=np.int64)),
            const("w_emb", w_emb),
            const("w_spk", w_spk),
            const("zero", np.array([0], dtype=np.int64)),
            const("axis1", np.array([1], dtype=np.int64)),
            const("axis2", np.array([2], dtype=np.int64)),
            const("pad_base", np.array([rows - 36], dtype=np.int64)),
            const("pad_head", np.array([0, 0, 0, 0], dtype=np.int64)),
            const("expand_shape", np.array([1, rows, 8, 8], dtype=np.int64)),
            const("fine_shape", np.array([1, rows * 8, 8], dtype=np.int64)),
        ] + energy_consts,
    )
    finish(graph, os.path.join(args.folder, "nemotron3_diar_fast32.onnx"))
    silence = np.full((args.sil_bytes + 3) // 4, 0.01, dtype=np.float32).tobytes()[: args.sil_bytes]
    with open(os.path.join(args.folder, "learnable_sil_emb.bin"), "wb") as out:
        out.write(silence)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="kind", required=True)
    t = sub.add_parser("transducer")
    t.add_argument("folder")
    t.add_argument("--token-rows", type=int, default=1025)
    t.add_argument("--last-token", default="<blk>")
    t.add_argument("--meta", action="append", default=[], help="KEY=VALUE")
    t.add_argument("--drop-meta", action="append", default=[])
    t.add_argument("--encoded-length", type=int, default=7)
    t.add_argument("--joiner-width", type=int, default=1025)
    t.add_argument("--token", type=int, default=5)
    t.add_argument("--never-blank", action="store_true")
    t.add_argument("--joiner-nan", action="store_true")
    d = sub.add_parser("diarizer")
    d.add_argument("folder")
    d.add_argument("--sil-bytes", type=int, default=2048)
    d.add_argument("--pred-rows", type=int, default=340)
    d.add_argument("--energy-slot", action="store_true")
    d.add_argument("--energy-threshold", type=float, default=-4.0)
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    if args.kind == "transducer":
        transducer(args)
    else:
        diarizer(args)


if __name__ == "__main__":
    sys.exit(main())
