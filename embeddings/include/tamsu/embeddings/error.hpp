// The one error of the text-embedding model, the chunker's neighbours and
// the session index files.
//
//   auto index = read_embedding_index(folder);
//   if (!index) log(index.error().display());  // "decode: embeddings.bin too short"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::embeddings {

enum class EmbedErrorKind { ModelDirMissing, ModelUnreadable, Runtime, Tokenizer, Io, Decode };

// "ModelDirMissing", "ModelUnreadable", ...
std::string_view kind_name(EmbedErrorKind kind);

struct EmbedError {
  EmbedErrorKind kind = EmbedErrorKind::Decode;
  // The cause without the kind's prefix: a path and what is wrong with it,
  // onnxruntime's or the tokenizer's message, an I/O error's text, a decode
  // text.
  std::string detail;
  // The I/O error itself, for Io.
  std::optional<syncsafe::IoError> io;

  // "model dir missing or incomplete: {}", "model file unreadable: {}",
  // "ort: {}", "tokenizer: {}", "io: {}", "decode: {}".
  std::string display() const;

  static EmbedError from_io(const syncsafe::IoError& error);
};

}  // namespace tamsu::embeddings
