// Where the text-embedding model lives and whether its two files are there.
// The environment is read on every call.
//
//   auto dir = embedding_model_dir(profile_dir);
//   if (auto ok = check_model_files(dir); !ok) show(ok.error().display());
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "tamsu/embeddings/error.hpp"

namespace tamsu::embeddings {

inline constexpr const char* kModelFile = "model.onnx";
inline constexpr const char* kTokenizerFile = "tokenizer.json";

// TAMSU_EMBED_DIR when it is set and valid UTF-8, taken as it is (empty:
// the current directory); otherwise the profile's "models/embeddings" when
// it is a folder; otherwise "models/embeddings" beside the running program
// when that is a folder; otherwise the profile's folder (where the user is
// told to put the model), or the one beside the program without a profile.
std::filesystem::path embedding_model_dir(const std::optional<std::filesystem::path>& profile_dir);

// model.onnx, then tokenizer.json, each a regular file (links followed).
// Missing or not a regular file: ModelDirMissing "{path} missing", for
// model.onnx with " (no search model installed: download the search model
// from Search, or put model.onnx and tokenizer.json in the profile's
// models/embeddings)". Any other failure to
// read a file's status: ModelUnreadable "{path}: {error}".
[[nodiscard]] std::expected<void, EmbedError> check_model_files(const std::filesystem::path& dir);

}  // namespace tamsu::embeddings
