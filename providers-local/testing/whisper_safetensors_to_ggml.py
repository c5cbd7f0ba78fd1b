#!/usr/bin/env python3
"""Converts the model hub's Whisper checkpoint (config.json, vocab.json and
model.safetensors of openai/whisper-tiny or -base) into whisper.cpp's ggml
file, the layout whisper_model_writer.cpp writes: the header, the mel
filter bank, the byte-level vocabulary and the tensors under whisper.cpp's
names, 16-bit floats for matrices and 32-bit for vectors, convolution
biases and positional embeddings.

  whisper_safetensors_to_ggml.py SNAPSHOT_DIR OUT.bin

Needs numpy and safetensors (PyPI). For the tests only.
"""
import json
import os
import re
import struct
import sys

import numpy as np
from safetensors.numpy import load_file


def mel_filters(n_mels, sr=16000, n_fft=400):
    """The Slaney-scale, Slaney-normalised bank Whisper was trained with."""
    def hz_to_mel(f):
        f = np.asanyarray(f, dtype=np.float64)
        f_sp = 200.0 / 3
        mels = f / f_sp
        min_log_hz = 1000.0
        min_log_mel = min_log_hz / f_sp
        logstep = np.log(6.4) / 27.0
        return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, mels)

    def mel_to_hz(m):
        m = np.asanyarray(m, dtype=np.float64)
        f_sp = 200.0 / 3
        freqs = f_sp * m
        min_log_hz = 1000.0
        min_log_mel = min_log_hz / f_sp
        logstep = np.log(6.4) / 27.0
        return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)

    fftfreqs = np.linspace(0, sr / 2, 1 + n_fft // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2.0), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = np.subtract.outer(mel_f, fftfreqs)
    weights = np.zeros((n_mels, 1 + n_fft // 2))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_f[2 : n_mels + 2] - mel_f[:n_mels])
    weights *= enorm[:, np.newaxis]
    return weights.astype(np.float32)


def byte_decoder():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


RENAMES = [
    (r"^model\.", ""),
    (r"\.layers\.", ".blocks."),
    (r"\.self_attn\.k_proj\.", ".attn.key."),
    (r"\.self_attn\.q_proj\.", ".attn.query."),
    (r"\.self_attn\.v_proj\.", ".attn.value."),
    (r"\.self_attn\.out_proj\.", ".attn.out."),
    (r"\.self_attn_layer_norm\.", ".attn_ln."),
    (r"\.encoder_attn\.k_proj\.", ".cross_attn.key."),
    (r"\.encoder_attn\.q_proj\.", ".cross_attn.query."),
    (r"\.encoder_attn\.v_proj\.", ".cross_attn.value."),
    (r"\.encoder_attn\.out_proj\.", ".cross_attn.out."),
    (r"\.encoder_attn_layer_norm\.", ".cross_attn_ln."),
    (r"\.fc1\.", ".mlp.0."),
    (r"\.fc2\.", ".mlp.2."),
    (r"\.final_layer_norm\.", ".mlp_ln."),
    (r"^encoder\.layer_norm\.", "encoder.ln_post."),
    (r"^decoder\.layer_norm\.", "decoder.ln."),
    (r"^encoder\.embed_positions\.weight$", "encoder.positional_embedding"),
    (r"^decoder\.embed_positions\.weight$", "decoder.positional_embedding"),
    (r"^decoder\.embed_tokens\.", "decoder.token_embedding."),
]


def ggml_name(name):
    for pattern, replacement in RENAMES:
        name = re.sub(pattern, replacement, name)
    return name


def main():
    snapshot, out = sys.argv[1], sys.argv[2]
    with open(os.path.join(snapshot, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    with open(os.path.join(snapshot, "vocab.json"), encoding="utf-8") as f:
        vocab = json.load(f)
    tensors = load_file(os.path.join(snapshot, "model.safetensors"))
    decoder = byte_decoder()
    with open(out + ".part", "wb") as fout:
        fout.write(struct.pack("i", 0x67676D6C))
        for value in (
            config["vocab_size"],
            config["max_source_positions"],
            config["d_model"],
            config["encoder_attention_heads"],
            config["encoder_layers"],
            config["max_target_positions"],
            config["d_model"],
            config["decoder_attention_heads"],
            config["decoder_layers"],
            config["num_mel_bins"],
            1,
        ):
            fout.write(struct.pack("i", value))
        filters = mel_filters(config["num_mel_bins"])
        fout.write(struct.pack("i", filters.shape[0]))
        fout.write(struct.pack("i", filters.shape[1]))
        fout.write(filters.tobytes())
        tokens = sorted(vocab.items(), key=lambda item: item[1])
        fout.write(struct.pack("i", len(tokens)))
        for text, _ in tokens:
            data = bytearray(decoder[c] for c in text)
            fout.write(struct.pack("i", len(data)))
            fout.write(data)
        for name, data in tensors.items():
            if name == "proj_out.weight":
                continue  # tied to the token embedding
            name = ggml_name(name)
            data = data.astype(np.float32)
            if name in ("encoder.conv1.bias", "encoder.conv2.bias"):
                data = data.reshape(data.shape[0], 1)
            keep32 = data.ndim < 2 or name in (
                "encoder.conv1.bias",
                "encoder.conv2.bias",
                "encoder.positional_embedding",
                "decoder.positional_embedding",
            )
            data = data if keep32 else data.astype(np.float16)
            encoded = name.encode("utf-8")
            fout.write(struct.pack("iii", data.ndim, len(encoded), 0 if keep32 else 1))
            for i in range(data.ndim):
                fout.write(struct.pack("i", data.shape[data.ndim - 1 - i]))
            fout.write(encoded)
            fout.write(np.ascontiguousarray(data).tobytes())
    os.replace(out + ".part", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
