/*
 * Turns embedding errors into fixed kind names and prefixed display text, and wraps file errors as
 * embedding errors.
 */
#include "tamsu/embeddings/error.hpp"

namespace tamsu::embeddings {

std::string_view kind_name(EmbedErrorKind kind) {
  switch (kind) {
    case EmbedErrorKind::ModelDirMissing:
      return "ModelDirMissing";
    case EmbedErrorKind::ModelUnreadable:
      return "ModelUnreadable";
    case EmbedErrorKind::Runtime:
      return "Runtime";
    case EmbedErrorKind::Tokenizer:
      return "Tokenizer";
    case EmbedErrorKind::Io:
      return "Io";
    case EmbedErrorKind::Decode:
      return "Decode";
  }
  // Reached only by a value outside the enumerators; display() then returns the bare detail
  // instead.
  return "Decode";
}

std::string EmbedError::display() const {
  switch (kind) {
    case EmbedErrorKind::ModelDirMissing:
      return "model dir missing or incomplete: " + detail;
    case EmbedErrorKind::ModelUnreadable:
      return "model file unreadable: " + detail;
    case EmbedErrorKind::Runtime:
      return "ort: " + detail;
    case EmbedErrorKind::Tokenizer:
      return "tokenizer: " + detail;
    case EmbedErrorKind::Io:
      return "io: " + detail;
    case EmbedErrorKind::Decode:
      return "decode: " + detail;
  }
  return detail;
}

// Keeps the whole IoError beside its text, so a caller can still inspect the cause; display() then
// puts "io: " before that text.
EmbedError EmbedError::from_io(const syncsafe::IoError& error) {
  return EmbedError{EmbedErrorKind::Io, error.display(), error};
}

}  // namespace tamsu::embeddings
