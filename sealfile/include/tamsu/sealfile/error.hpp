// The error of the sealing subsystem, and how it travels inside the I/O
// errors that the rest of the system works with.
#pragma once

#include <optional>
#include <string>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::sealfile {

enum class SealErrorKind { Auth, Locked, OtherContentKey, NoContentKey, Format, Io };

class SealError {
 public:
  // Data that did not authenticate: wrong key, wrong associated data,
  // altered or truncated bytes.
  static SealError auth();
  // No content secret key is held (the vault is locked).
  static SealError locked();
  // The data is wrapped to a content key other than the ones held.
  static SealError other_content_key();
  // The profile has no content key to seal to.
  static SealError no_content_key();
  // Not a well-formed sealed file or key file; the text names the problem.
  static SealError format(std::string text);
  static SealError io(syncsafe::IoError error);

  SealErrorKind kind() const { return kind_; }
  // The text of a Format error; empty for the other kinds.
  const std::string& format_text() const { return text_; }
  // The carried error of an Io error; null for the other kinds.
  const syncsafe::IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // "sealed data did not authenticate", "not a sealed file: ...", or the
  // I/O error's own text for Io.
  std::string display() const;
  // The kind's name, with the payload for Format and Io.
  std::string debug() const;
  // The cause of the carried I/O error for Io; none for the other kinds.
  const syncsafe::ErrorCause* source() const;

 private:
  explicit SealError(SealErrorKind kind) : kind_(kind) {}

  SealErrorKind kind_;
  std::string text_;
  std::optional<syncsafe::IoError> io_;
};

// An I/O error of the given kind that carries the seal error: its text is
// the seal error's text, and seal_error_in finds the seal error again.
syncsafe::IoError io_error_wrapping(syncsafe::IoErrorKind kind, SealError error);
// An I/O error of the given kind whose text is the message.
syncsafe::IoError io_error_with_message(syncsafe::IoErrorKind kind, std::string message);
// Io gives its own I/O error back; Auth and Format become InvalidData, the
// three key-state kinds PermissionDenied.
syncsafe::IoError io_error_from_seal_error(SealError error);
// The seal error an I/O error carries, if it carries one.
const SealError* seal_error_in(const syncsafe::IoError& error);

}  // namespace tamsu::sealfile
