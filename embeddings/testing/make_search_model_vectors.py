#!/usr/bin/env python3
"""Writes embeddings/testdata/search_model_vectors.json: for each text
below, the vector that onnxruntime in Python gives on the search model
(the MiniLM model.onnx and tokenizer.json that
models/testing/fetch_test_models.py brings down), each text run alone
with no padding, taken as the embedder takes it (the first token's vector
of the last hidden state, divided by its length). The ids come from the
Python `tokenizers` package (PyPI). Run it by hand after changing a text;
the tests never run it:

  python3 -m pip install --target /tmp/tok tokenizers==0.21.1
  PYTHONPATH=/tmp/tok:$TAMSU_TEST_MODELS_DIR/python \\
      python3 embeddings/testing/make_search_model_vectors.py "$TAMSU_TEST_MODELS_DIR/search/minilm"
"""
import json
import pathlib
import sys

import numpy as np
from tokenizers import Tokenizer

TEXTS = [
    "We agreed to ship the release on Friday.",
    "[00:01:23] Alice: the marketing budget for next quarter is cut by fifteen percent.",
    "Café naïve résumé: the São Paulo office opens in June.",
    "会议在星期五举行。我们决定发布新版本。",
    "Emoji 👍🏽 🎉 and an URL https://example.com/path?q=1 in one line",
    "MiXeD CaSe, punctuation?!?! ... and numbers 3.14159 1,000,000",
    "مرحبا بكم في الاجتماع",
    "ok",
    # Longer than the file's own padding of 128 tokens.
    " ".join(f"item{n} costs {n} dollars" for n in range(60)),
]


def write_references(folder, texts, file_name, last_hidden_state):
    """The reference file `file_name` in testdata/: each text's ids from the
    folder's tokenizer.json, alone and unpadded, cut at the embedder's 2048
    tokens, and the first token's vector of last_hidden_state(encoding)
    ([1, L, width]) at unit length."""
    tokenizer = Tokenizer.from_file(str(pathlib.Path(folder) / "tokenizer.json"))
    tokenizer.no_padding()
    tokenizer.enable_truncation(2048)
    cases = []
    for text in texts:
        encoding = tokenizer.encode(text, add_special_tokens=True)
        vector = np.asarray(last_hidden_state(encoding))[0, 0, :].astype(np.float64)
        vector /= max(np.linalg.norm(vector), 1e-12)
        cases.append({"text": text, "tokens": len(encoding.ids),
                      "vector": [round(float(v), 6) for v in vector]})
    out = pathlib.Path(__file__).resolve().parent.parent / "testdata" / file_name
    out.write_text(json.dumps({"cases": cases}, ensure_ascii=True) + "\n")
    print(f"wrote {out}: {len(cases)} texts, tokens {[c['tokens'] for c in cases]}")


def main():
    import onnxruntime

    folder = pathlib.Path(sys.argv[1])
    session = onnxruntime.InferenceSession(str(folder / "model.onnx"),
                                           providers=["CPUExecutionProvider"])
    names = [i.name for i in session.get_inputs()]

    def last_hidden_state(encoding):
        feeds = {"input_ids": np.array([encoding.ids], dtype=np.int64),
                 "attention_mask": np.array([encoding.attention_mask], dtype=np.int64),
                 "token_type_ids": np.array([encoding.type_ids], dtype=np.int64)}
        return session.run(None, {name: feeds[name] for name in names})[0]

    write_references(folder, TEXTS, "search_model_vectors.json", last_hidden_state)


if __name__ == "__main__":
    main()
