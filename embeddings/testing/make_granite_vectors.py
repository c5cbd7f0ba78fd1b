#!/usr/bin/env python3
"""Writes embeddings/testdata/granite_vectors.json: for each text of
make_search_model_vectors.py and one of figures (more tokens than the
MiniLM family's 512 positions), the vector the reference
implementation of the program's own search model gives (ModernBertModel
of the `transformers` package on PyTorch, 32-bit floats, eager attention)
on the checkpoint that models/testing/fetch_test_models.py brings down and
converts (config.json, model.safetensors), each text run alone with no
padding, taken as the embedder takes it: the first token's vector of the
last hidden state, divided by its length. The ids come from the Python
`tokenizers` package on the same tokenizer.json, cut at the embedder's
2048 tokens. Run it by hand after changing a text; the tests never run it:

  python3 -m venv /tmp/ref && /tmp/ref/bin/pip install torch transformers tokenizers
  /tmp/ref/bin/python embeddings/testing/make_granite_vectors.py CHECKPOINT_DIR

CHECKPOINT_DIR holds config.json, model.safetensors and tokenizer.json.
"""
import json
import pathlib
import sys

import numpy as np
import torch
from tokenizers import Tokenizer
from transformers import AutoModel

from make_search_model_vectors import TEXTS

# Figures split into many tokens each: some 1,200 in all.
GRANITE_TEXTS = TEXTS + [" ".join(f"{n}.{n + 1}.{n + 2}" for n in range(200))]


def main():
    folder = pathlib.Path(sys.argv[1])
    tokenizer = Tokenizer.from_file(str(folder / "tokenizer.json"))
    tokenizer.no_padding()
    tokenizer.enable_truncation(2048)
    model = AutoModel.from_pretrained(str(folder), attn_implementation="eager", dtype=torch.float32).eval()
    cases = []
    for text in GRANITE_TEXTS:
        encoding = tokenizer.encode(text, add_special_tokens=True)
        with torch.no_grad():
            output = model(input_ids=torch.tensor([encoding.ids]),
                           attention_mask=torch.tensor([encoding.attention_mask])).last_hidden_state
        vector = output[0, 0, :].numpy().astype(np.float64)
        vector /= max(np.linalg.norm(vector), 1e-12)
        cases.append({"text": text, "tokens": len(encoding.ids),
                      "vector": [round(float(v), 6) for v in vector]})
    out = pathlib.Path(__file__).resolve().parent.parent / "testdata" / "granite_vectors.json"
    out.write_text(json.dumps({"cases": cases}, ensure_ascii=True) + "\n")
    print(f"wrote {out}: {len(cases)} texts, tokens {[c['tokens'] for c in cases]}")


if __name__ == "__main__":
    main()
