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
import sys

import torch
from transformers import AutoModel

from make_search_model_vectors import TEXTS, write_references

# Figures split into many tokens each: some 1,200 in all.
GRANITE_TEXTS = TEXTS + [" ".join(f"{n}.{n + 1}.{n + 2}" for n in range(200))]


def main():
    folder = sys.argv[1]
    model = AutoModel.from_pretrained(folder, attn_implementation="eager", dtype=torch.float32).eval()

    def last_hidden_state(encoding):
        with torch.no_grad():
            return model(input_ids=torch.tensor([encoding.ids]),
                         attention_mask=torch.tensor([encoding.attention_mask])).last_hidden_state.numpy()

    write_references(folder, GRANITE_TEXTS, "granite_vectors.json", last_hidden_state)


if __name__ == "__main__":
    main()
