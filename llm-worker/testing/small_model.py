"""Writes a small real instruction model as GGUF for the worker's tests.

Usage: small_model.py CACHE_DIR  (gguf-py of llama.cpp's tree on PYTHONPATH)

Fetches HuggingFaceTB/SmolLM2-135M-Instruct from the model hub (through
huggingface_hub when it is installed, else the hub's own file addresses),
converts its safetensors weights to one 16-bit GGUF file in CACHE_DIR and
prints that file's path. A file converted before is reused. Only the
llama architecture with tied embeddings and a GPT-2 style BPE tokenizer,
which this model has, is handled.
"""
import json
import os
import struct
import sys
import urllib.request
from pathlib import Path

import numpy as np

import gguf

REPO = "HuggingFaceTB/SmolLM2-135M-Instruct"
FILES = ["config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors"]
OUT_NAME = "smollm2-135m-instruct-f16.gguf"


def fetch(cache):
    source = cache / "source"
    source.mkdir(parents=True, exist_ok=True)
    try:
        from huggingface_hub import hf_hub_download
    except ImportError:
        hf_hub_download = None
    paths = {}
    for name in FILES:
        target = source / name
        if not target.exists():
            if hf_hub_download is not None:
                got = Path(hf_hub_download(REPO, name))
                target.write_bytes(got.read_bytes())
            else:
                url = f"https://huggingface.co/{REPO}/resolve/main/{name}"
                timeout = float(os.environ.get("HF_HUB_DOWNLOAD_TIMEOUT", "300"))
                with urllib.request.urlopen(url, timeout=timeout) as reply:
                    partial = target.with_suffix(target.suffix + ".part")
                    with open(partial, "wb") as out:
                        while block := reply.read(1 << 20):
                            out.write(block)
                    partial.rename(target)
        paths[name] = target
    return paths


def read_safetensors(path):
    data = path.read_bytes()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    base = 8 + length
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        start, end = info["data_offsets"]
        raw = np.frombuffer(data, dtype=np.uint8, count=end - start, offset=base + start)
        if info["dtype"] == "BF16":
            values = (raw.view(np.uint16).astype(np.uint32) << 16).view(np.float32)
        elif info["dtype"] == "F16":
            values = raw.view(np.float16).astype(np.float32)
        elif info["dtype"] == "F32":
            values = raw.view(np.float32)
        else:
            raise SystemExit(f"unhandled dtype {info['dtype']} of {name}")
        tensors[name] = values.reshape(info["shape"])
    return tensors


def rope_order(weights, heads):
    # The hub's layout halves each head's rotary pairs; llama.cpp interleaves
    # them.
    rows = weights.shape[0]
    return (weights.reshape(heads, 2, rows // heads // 2, *weights.shape[1:])
            .swapaxes(1, 2).reshape(weights.shape))


def main(cache_dir):
    cache = Path(cache_dir)
    out = cache / OUT_NAME
    if out.exists():
        print(out)
        return
    paths = fetch(cache)
    config = json.loads(paths["config.json"].read_text())
    tokenizer = json.loads(paths["tokenizer.json"].read_text())
    tokenizer_config = json.loads(paths["tokenizer_config.json"].read_text())
    heads = config["num_attention_heads"]
    kv_heads = config.get("num_key_value_heads", heads)
    layers = config["num_hidden_layers"]

    partial = out.with_suffix(".part")
    writer = gguf.GGUFWriter(str(partial), "llama")
    writer.add_name("SmolLM2 135M Instruct")
    writer.add_context_length(config["max_position_embeddings"])
    writer.add_embedding_length(config["hidden_size"])
    writer.add_block_count(layers)
    writer.add_feed_forward_length(config["intermediate_size"])
    writer.add_head_count(heads)
    writer.add_head_count_kv(kv_heads)
    writer.add_rope_freq_base(config.get("rope_theta", 10000.0))
    writer.add_layer_norm_rms_eps(config["rms_norm_eps"])
    writer.add_rope_dimension_count(config["hidden_size"] // heads)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)

    vocab = dict(tokenizer["model"]["vocab"])
    special = set()
    for added in tokenizer.get("added_tokens", []):
        vocab[added["content"]] = added["id"]
        if added.get("special"):
            special.add(added["id"])
    size = max(config["vocab_size"], max(vocab.values()) + 1)
    tokens = [f"[PAD{i}]" for i in range(size)]
    types = [gguf.TokenType.UNUSED] * size
    for text, index in vocab.items():
        tokens[index] = text
        types[index] = gguf.TokenType.CONTROL if index in special else gguf.TokenType.NORMAL
    merges = tokenizer["model"]["merges"]
    merges = [m if isinstance(m, str) else " ".join(m) for m in merges]
    writer.add_tokenizer_model("gpt2")
    writer.add_tokenizer_pre("smollm")
    writer.add_token_list(tokens)
    writer.add_token_types(types)
    writer.add_token_merges(merges)
    for key, add in (("bos_token", writer.add_bos_token_id), ("eos_token", writer.add_eos_token_id),
                     ("unk_token", writer.add_unk_token_id), ("pad_token", writer.add_pad_token_id)):
        text = tokenizer_config.get(key)
        if isinstance(text, dict):
            text = text.get("content")
        if text in vocab:
            add(vocab[text])
    writer.add_add_bos_token(False)
    if "chat_template" in tokenizer_config:
        writer.add_chat_template(tokenizer_config["chat_template"])

    names = {
        "input_layernorm": "attn_norm", "self_attn.q_proj": "attn_q", "self_attn.k_proj": "attn_k",
        "self_attn.v_proj": "attn_v", "self_attn.o_proj": "attn_output",
        "post_attention_layernorm": "ffn_norm", "mlp.gate_proj": "ffn_gate",
        "mlp.up_proj": "ffn_up", "mlp.down_proj": "ffn_down",
    }
    for name, values in read_safetensors(paths["model.safetensors"]).items():
        if name == "model.embed_tokens.weight":
            target = "token_embd.weight"
        elif name == "model.norm.weight":
            target = "output_norm.weight"
        elif name == "lm_head.weight":
            target = "output.weight"
        elif name.startswith("model.layers."):
            parts = name.split(".")
            block = parts[2]
            inner = ".".join(parts[3:-1])
            target = f"blk.{block}.{names[inner]}.weight"
            if inner == "self_attn.q_proj":
                values = rope_order(values, heads)
            elif inner == "self_attn.k_proj":
                values = rope_order(values, kv_heads)
        else:
            raise SystemExit(f"unhandled tensor {name}")
        values = values.astype(np.float32 if values.ndim == 1 else np.float16)
        writer.add_tensor(target, values)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    partial.rename(out)
    # The hub's files are not needed again.
    for path in paths.values():
        path.unlink()
    print(out)


if __name__ == "__main__":
    main(sys.argv[1])
