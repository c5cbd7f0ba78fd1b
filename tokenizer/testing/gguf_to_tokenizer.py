#!/usr/bin/python3
"""Writes the tokenizer.json of a GGUF test vocabulary of the llama.cpp tree,
as the model's own tokenizer.json has it, reading the GGUF file with the
tree's gguf-py.

  bert-bge        WordPiece with BERT's normalizer and pre-tokenizer; GGUF
                  keeps word-initial pieces with a leading U+2581 and
                  continuations bare, which is turned back into "##" pieces
  gpt-2           byte-level BPE, merges as "a b" strings
  llama-bpe       Llama 3's split pattern before byte-level BPE (merges as
                  pairs, whole words kept when they are tokens)
  nomic-bert-moe  Unigram after sentencepiece's Precompiled character map

Usage: gguf_to_tokenizer.py GGUF_PY_DIR VOCAB.gguf KIND OUT.json
"""
import json
import sys

import numpy as np

LLAMA3_SPLIT = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
    r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
CONTROL = 3
USER_DEFINED = 4


def field(reader, name):
    item = reader.fields.get(name)
    if item is None:
        return None
    values = [item.parts[index] for index in item.data]
    if item.types and item.types[0].name == "ARRAY":
        kind = item.types[-1].name
        if kind == "STRING":
            return [bytes(value).decode("utf-8") for value in values]
        return [value.tolist()[0] for value in values]
    if item.types[0].name == "STRING":
        return bytes(values[0]).decode("utf-8")
    return values[0].tolist()[0]


def added(token_id, content, special=True):
    return {"id": token_id, "content": content, "single_word": False, "lstrip": False,
            "rstrip": False, "normalized": not special, "special": special}


def template(first, last=None):
    single = [{"SpecialToken": {"id": first, "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}]
    if last is not None:
        single.append({"SpecialToken": {"id": last, "type_id": 0}})
    return single


def special_tokens(tokens, ids):
    return {tokens[i]: {"id": tokens[i], "ids": [i], "tokens": [tokens[i]]} for i in ids}


def bert(reader):
    pieces = field(reader, "tokenizer.ggml.tokens")
    vocab = {}
    for token_id, piece in enumerate(pieces):
        if piece.startswith("[") and piece.endswith("]"):
            word = piece
        elif piece.startswith("\u2581"):
            word = piece[1:]
        else:
            word = "##" + piece
        vocab[word] = token_id
    words = {token_id: word for word, token_id in vocab.items()}
    types = field(reader, "tokenizer.ggml.token_type")
    cls = field(reader, "tokenizer.ggml.cls_token_id")
    sep = field(reader, "tokenizer.ggml.seperator_token_id")
    return {
        "added_tokens": [added(i, words[i]) for i, kind in enumerate(types) if kind == CONTROL],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "TemplateProcessing", "single": template(words[cls], words[sep]),
                           "special_tokens": special_tokens(words, [cls, sep])},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def byte_level_bpe(reader, kind):
    tokens = field(reader, "tokenizer.ggml.tokens")
    types = field(reader, "tokenizer.ggml.token_type")
    merges = field(reader, "tokenizer.ggml.merges")
    bos = field(reader, "tokenizer.ggml.bos_token_id")
    added_tokens = [added(i, tokens[i], token_type == CONTROL) for i, token_type in enumerate(types)
                    if token_type in (CONTROL, USER_DEFINED)]
    model = {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
             "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
             "vocab": {token: i for i, token in enumerate(tokens)}}
    if kind == "gpt-2":
        model["ignore_merges"] = False
        model["merges"] = merges
        return {
            "added_tokens": added_tokens, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False,
                               "use_regex": True},
            "model": model,
        }
    model["ignore_merges"] = True
    model["merges"] = [merge.split(" ") for merge in merges]
    return {
        "added_tokens": added_tokens, "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": LLAMA3_SPLIT}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "post_processor": {"type": "Sequence", "processors": [
            {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False, "use_regex": True},
            {"type": "TemplateProcessing", "single": template(tokens[bos]),
             "special_tokens": special_tokens(tokens, [bos])}]},
        "model": model,
    }


def unigram(reader):
    import base64
    tokens = field(reader, "tokenizer.ggml.tokens")
    scores = field(reader, "tokenizer.ggml.scores")
    types = field(reader, "tokenizer.ggml.token_type")
    charsmap = reader.fields["tokenizer.ggml.precompiled_charsmap"]
    blob = bytes(charsmap.parts[charsmap.data[0]]) if len(charsmap.data) == 1 else bytes(
        int(charsmap.parts[index][0]) for index in charsmap.data)
    bos = field(reader, "tokenizer.ggml.bos_token_id")
    eos = field(reader, "tokenizer.ggml.eos_token_id")
    unk = field(reader, "tokenizer.ggml.unknown_token_id")
    return {
        "added_tokens": [added(i, tokens[i]) for i, kind in enumerate(types) if kind == CONTROL],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(blob).decode()},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                          "split": True},
        "post_processor": {"type": "TemplateProcessing", "single": template(tokens[bos], tokens[eos]),
                           "special_tokens": special_tokens(tokens, [bos, eos])},
        "model": {"type": "Unigram", "unk_id": unk, "byte_fallback": False,
                  "vocab": [[token, float(score)] for token, score in zip(tokens, scores)]},
    }


def in_memory_reader(gguf):
    """gguf-py's reader over the file copied into memory: it takes a numpy
    view of its data for every part of every field, and each view of a
    memory map costs several times one of an array (most of the minute that
    a large vocabulary took to read). The same reader, the same fields."""

    class InMemoryReader(gguf.GGUFReader):
        @property
        def data(self):
            return self._in_memory

        @data.setter
        def data(self, mapped):
            self._in_memory = np.array(mapped)

    return InMemoryReader


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: gguf_to_tokenizer.py GGUF_PY_DIR VOCAB.gguf KIND OUT.json")
    gguf_py, path, kind, out = sys.argv[1:]
    sys.path.insert(0, gguf_py)
    import gguf

    reader = in_memory_reader(gguf)(path)
    if kind == "bert-bge":
        body = bert(reader)
    elif kind in ("gpt-2", "llama-bpe"):
        body = byte_level_bpe(reader, kind)
    elif kind == "nomic-bert-moe":
        body = unigram(reader)
    else:
        sys.exit(f"unknown vocabulary kind {kind}")
    document = {"version": "1.0", "truncation": None, "padding": None, "decoder": None}
    document.update(body)
    # One string, which json's C encoder writes; json.dump streams the
    # document through the Python one, a few seconds for a large vocabulary.
    with open(out, "w", encoding="utf-8") as f:
        f.write(json.dumps(document, ensure_ascii=False))


if __name__ == "__main__":
    main()
