// The text-embedding model: an ONNX encoder run by onnxruntime on the CPU
// with the tokenizer of its tokenizer.json, turning texts into vectors of
// unit length (384 components for the models this program indexes with).
//
//   auto embedder = load_embedding_model(embedding_model_dir(profile_dir));
//   if (!embedder) fail(embedder.error().display());
//   auto vectors = embed_texts(*embedder, chunk_texts);   // one run for a short list
//
// A `TextEmbedder` is used by one caller at a time (the calls take it by
// non-const reference); its worker threads are named "embed-ort".
// Binaries that link this need onnxruntime beside them
// (tamsu_ship_onnxruntime).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tamsu/embeddings/error.hpp"

namespace tamsu::embeddings {

// Most tokens of one encoded text, special tokens included, unless the
// model has fewer positions; a longer text loses its end.
inline constexpr std::size_t kMostTokensPerText = 2048;

class TextEmbedder;

// Checks model.onnx and tokenizer.json (check_model_files), builds the
// session (graph optimisation up to layout transformations, min(4, max(1,
// processors / 2)) intra-op threads) and reads the tokenizer with its
// truncation set to kMostTokensPerText or the model's own positions where
// its graph holds a shorter learned position table (512 for the MiniLM
// family, and for RoBERTa's, whose 514 rows are numbered from 2), longest
// first, cutting the end.
// Errors: ModelDirMissing, ModelUnreadable, Runtime, Tokenizer.
[[nodiscard]] std::expected<TextEmbedder, EmbedError> load_embedding_model(
    const std::filesystem::path& model_dir);

// One model run over the whole list, or where its rows times the square of
// its longest text would pass 2048 × 2048 (a text near the most tokens
// beside others), runs of consecutive texts that keep within it, their
// vectors in the list's order: each text encoded with the post-processor's
// special tokens (and any padding tokenizer.json sets, within its run),
// zero-padded to the longest of its run, passed as the model's input_ids,
// attention_mask and token_type_ids as it declares them; the first output
// read as [rows, d] embeddings or [rows, tokens, 384] from which position 0
// is taken; every row scaled to unit length (a zero row stays zero). No
// texts: no vectors, the model does not run. Errors: Tokenizer, Runtime,
// Decode ("unexpected model input {}", "no output tensor", "unexpected
// embed dim {} (want 384)", "unexpected output shape [..]", "shape: ..."),
// for the list as a whole.
[[nodiscard]] std::expected<std::vector<std::vector<float>>, EmbedError> embed_texts(
    TextEmbedder& embedder, std::span<const std::string> texts);

// The vector of one text.
[[nodiscard]] std::expected<std::vector<float>, EmbedError> embed_one(TextEmbedder& embedder,
                                                                      const std::string& text);

class TextEmbedder {
 public:
  TextEmbedder(TextEmbedder&&) noexcept;
  TextEmbedder& operator=(TextEmbedder&&) noexcept;
  ~TextEmbedder();

  struct Impl;

 private:
  explicit TextEmbedder(std::unique_ptr<Impl> impl);
  friend std::expected<TextEmbedder, EmbedError> load_embedding_model(
      const std::filesystem::path& model_dir);
  friend std::expected<std::vector<std::vector<float>>, EmbedError> embed_texts(
      TextEmbedder& embedder, std::span<const std::string> texts);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::embeddings
