"""Writes a two-layer llama model with random weights and a byte vocabulary.

It speaks nonsense, but llama-server loads and serves it like a real model:
enough for tests of the protocol (status, streaming, limits), never of the
content. Usage: tiny_gguf.py OUT.gguf [--nan-scores] [--wordpiece] (gguf-py
of llama.cpp's tree on PYTHONPATH).

Every next token is drawn from the same fixed distribution: the residual
stream carries a large constant in its first dimension, which the final
norm keeps alone, so each token's logit is its output row's first weight
times that constant. Printable ASCII but "}" gets the weights; every other
token (the end of text among them) is far below. So replies are valid
UTF-8, a JSON object never closes, and every reply runs to its token limit.

With --nan-scores every output weight is NaN, and so is every token's
score, as a damaged file or a back end's overflow leaves them.

With --wordpiece the vocabulary is declared a WordPiece (BERT) one:
llama.cpp loads it, then aborts as it turns the first byte token drawn into
text, which it cannot do for that kind.
"""
import sys

import numpy as np

import gguf

N_EMBD = 64
N_HEAD = 4
N_LAYER = 2
N_FF = 128
N_CTX = 4096
CARRIER = 10.0
CLOSING_BRACE = 0x7D


def vocabulary():
    tokens = [b"<unk>", b"<s>", b"</s>"]
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    # Every byte as a fallback token: any text tokenizes, one token a byte.
    for byte in range(256):
        tokens.append(f"<0x{byte:02X}>".encode())
        types.append(gguf.TokenType.BYTE)
    return tokens, [0.0] * len(tokens), types


def main(path, nan_scores=False, wordpiece=False):
    rng = np.random.default_rng(1234)
    tokens, scores, types = vocabulary()
    n_vocab = len(tokens)

    writer = gguf.GGUFWriter(path, "llama")
    writer.add_name("tamsu test model")
    writer.add_context_length(N_CTX)
    writer.add_embedding_length(N_EMBD)
    writer.add_block_count(N_LAYER)
    writer.add_feed_forward_length(N_FF)
    writer.add_head_count(N_HEAD)
    writer.add_head_count_kv(N_HEAD)
    writer.add_rope_dimension_count(N_EMBD // N_HEAD)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)
    writer.add_tokenizer_model("bert" if wordpiece else "llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_unk_token_id(0)
    writer.add_add_bos_token(True)

    def weights(*shape):
        return (rng.standard_normal(shape) * 0.02).astype(np.float32)

    embeddings = weights(n_vocab, N_EMBD)
    embeddings[:, 0] = CARRIER
    writer.add_tensor("token_embd.weight", embeddings)
    final_norm = np.zeros(N_EMBD, dtype=np.float32)
    final_norm[0] = 1.0
    writer.add_tensor("output_norm.weight", final_norm)
    output = np.zeros((n_vocab, N_EMBD), dtype=np.float32)
    output[:, 0] = -5.0
    for byte in range(0x20, 0x7F):
        if byte != CLOSING_BRACE:
            output[3 + byte, 0] = rng.uniform(0.0, 1.0)
    if nan_scores:
        output[:] = np.nan
    writer.add_tensor("output.weight", output)
    for layer in range(N_LAYER):
        prefix = f"blk.{layer}"
        writer.add_tensor(f"{prefix}.attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(f"{prefix}.{name}.weight", weights(N_EMBD, N_EMBD))
        writer.add_tensor(f"{prefix}.ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        writer.add_tensor(f"{prefix}.ffn_gate.weight", weights(N_FF, N_EMBD))
        writer.add_tensor(f"{prefix}.ffn_up.weight", weights(N_FF, N_EMBD))
        writer.add_tensor(f"{prefix}.ffn_down.weight", weights(N_EMBD, N_FF))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    main(sys.argv[1], nan_scores="--nan-scores" in sys.argv[2:],
         wordpiece="--wordpiece" in sys.argv[2:])
