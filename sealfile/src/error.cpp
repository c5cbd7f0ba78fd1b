/*
 * Gives seal errors their texts and carries them through the I/O error type and back.
 * io_error_from_seal_error wraps an error in a SealErrorCause held by an IoError, and
 * seal_error_in finds it again by its type. An error that began as an IoError is passed through
 * unwrapped, so its own kind, text and cause stay visible.
 */
#include "tamsu/sealfile/error.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tamsu::sealfile {

namespace {

constexpr std::string_view kFormatPrefix = "not a sealed file";

// The class is local to this file, so a successful cast to it proves that the cause was made by
// io_error_wrapping.
class SealErrorCause final : public syncsafe::ErrorCause {
 public:
  explicit SealErrorCause(SealError error) : error_(std::move(error)) {}
  std::string display() const override { return error_.display(); }
  std::string debug() const override { return error_.debug(); }
  const SealError& error() const { return error_; }

 private:
  SealError error_;
};

}  // namespace

SealError SealError::auth() { return SealError(SealErrorKind::Auth); }
SealError SealError::locked() { return SealError(SealErrorKind::Locked); }
SealError SealError::other_content_key() { return SealError(SealErrorKind::OtherContentKey); }
SealError SealError::no_content_key() { return SealError(SealErrorKind::NoContentKey); }

SealError SealError::format(std::string text) {
  SealError error(SealErrorKind::Format);
  error.text_ = std::move(text);
  return error;
}

// Sets the kind and io_ together; display, debug and source dereference io_ on the strength of the
// kind alone.
SealError SealError::io(syncsafe::IoError io_error) {
  SealError error(SealErrorKind::Io);
  error.io_ = std::move(io_error);
  return error;
}

std::string SealError::display() const {
  switch (kind_) {
    case SealErrorKind::Auth:
      return "sealed data did not authenticate";
    case SealErrorKind::Locked:
      return "the content key is locked";
    case SealErrorKind::OtherContentKey:
      return "sealed to another content key";
    case SealErrorKind::NoContentKey:
      return "this profile has no content key";
    case SealErrorKind::Format:
      // A text that already says what the prefix says is shown once, not
      // as "not a sealed file: not a sealed file".
      if (std::string_view(text_).starts_with(kFormatPrefix)) return text_;
      return fmt::format("{}: {}", kFormatPrefix, text_);
    case SealErrorKind::Io:
      return io_->display();
  }
  return {};
}

std::string SealError::debug() const {
  switch (kind_) {
    case SealErrorKind::Auth:
      return "Auth";
    case SealErrorKind::Locked:
      return "Locked";
    case SealErrorKind::OtherContentKey:
      return "OtherContentKey";
    case SealErrorKind::NoContentKey:
      return "NoContentKey";
    case SealErrorKind::Format:
      // Quotes the text as given and adds no prefix, so "stream version 2" becomes Format("stream
      // version 2").
      return fmt::format("Format(\"{}\")", text_);
    case SealErrorKind::Io:
      return fmt::format("Io({})", io_->debug());
  }
  return {};
}

// An Io error stands for the error it carries, so the chain goes on with that error's own cause.
// Returning the carried error itself would repeat a text that display has already given.
const syncsafe::ErrorCause* SealError::source() const {
  if (kind_ != SealErrorKind::Io) return nullptr;
  return io_->inner();
}

syncsafe::IoError io_error_wrapping(syncsafe::IoErrorKind kind, SealError error) {
  return syncsafe::IoError::wrapping(kind, std::make_shared<SealErrorCause>(std::move(error)));
}

syncsafe::IoError io_error_with_message(syncsafe::IoErrorKind kind, std::string message) {
  return syncsafe::IoError::with_message(kind, std::move(message));
}

syncsafe::IoError io_error_from_seal_error(SealError error) {
  switch (error.kind()) {
    case SealErrorKind::Io:
      // Returned as it is: a wrapper would hide its errno and path.
      return *error.io_error();
    case SealErrorKind::Auth:
    case SealErrorKind::Format:
      return io_error_wrapping(syncsafe::IoErrorKind::InvalidData, std::move(error));
    case SealErrorKind::Locked:
    case SealErrorKind::OtherContentKey:
    case SealErrorKind::NoContentKey:
      return io_error_wrapping(syncsafe::IoErrorKind::PermissionDenied, std::move(error));
  }
  return io_error_wrapping(syncsafe::IoErrorKind::Other, std::move(error));
}

// A missing cause and one of another type both give null, since a pointer cast reports failure
// that way. The result points into the cause that the error holds and must not be used after that
// cause is gone.
const SealError* seal_error_in(const syncsafe::IoError& error) {
  const auto* cause = dynamic_cast<const SealErrorCause*>(error.inner());
  return cause ? &cause->error() : nullptr;
}

}  // namespace tamsu::sealfile
