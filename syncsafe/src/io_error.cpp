/*
 * Builds I/O error values and turns them into text. IoError::from_errno, with_message and wrapping
 * each start from a default IoError and give it a kind plus one source of text: a system number, a
 * given message or an inner cause. display reads that source, display_with_path and debug add the
 * path when there is one, and at makes a copy that names another path.
 */
#include "tamsu/syncsafe/io_error.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace tamsu::syncsafe {

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::NotADirectory:
      return "NotADirectory";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case IoErrorKind::StorageFull:
      return "StorageFull";
    case IoErrorKind::FileTooLarge:
      return "FileTooLarge";
    case IoErrorKind::ResourceBusy:
      return "ResourceBusy";
    case IoErrorKind::CrossesDevices:
      return "CrossesDevices";
    case IoErrorKind::TooManyLinks:
      return "TooManyLinks";
    case IoErrorKind::InvalidFilename:
      return "InvalidFilename";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::Other:
      return "Other";
  }
  // Reached only by a value outside the listed kinds, such as one cast from an integer. Having no
  // default label lets a compiler that checks enum switches point out a kind added without a name.
  return "Other";
}

IoErrorKind kind_from_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EPERM:
    case EACCES:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK is the same number, so a label for it here would be a duplicate.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case ENOSPC:
    case EDQUOT:
      return IoErrorKind::StorageFull;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    case EBUSY:
    case ETXTBSY:
      return IoErrorKind::ResourceBusy;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    // EIO and EDOM, for example, have no case and end here, so a caller that must tell them apart
    // has to read the raw number, as is_transient_io_error does.
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int code, std::filesystem::path path) {
  IoError error;
  error.kind_ = kind_from_errno(code);
  // Kept beside the kind because the mapping loses detail: EPERM and EACCES both become
  // PermissionDenied.
  error.os_code_ = code;
  error.message_ = fmt::format("{} (os error {})", std::generic_category().message(code), code);
  error.path_ = std::move(path);
  return error;
}

// Leaves os_code_ unset, so raw_os_error() is empty even when the message quotes a system number.
IoError IoError::with_message(IoErrorKind kind, std::string message, std::filesystem::path path) {
  IoError error;
  error.kind_ = kind;
  error.message_ = std::move(message);
  error.path_ = std::move(path);
  return error;
}

IoError IoError::wrapping(IoErrorKind kind, std::shared_ptr<const ErrorCause> inner) {
  IoError error;
  error.kind_ = kind;
  error.inner_ = std::move(inner);
  return error;
}

std::string IoError::display() const {
  // An inner cause wins over message_, which wrapping leaves unset.
  if (inner_) return inner_->display();
  return message_;
}

std::string IoError::display_with_path() const {
  if (path_.empty()) return display();
  return fmt::format("{}: {}", display(), path_.string());
}

std::string IoError::debug() const {
  // Doubled braces are fmt's escape for a single one. The closing brace is appended last as plain
  // text, after the optional parts. ENOENT with path /p/x.json gives: IoError { kind: NotFound,
  // code: 2, message: "No such file or directory (os error 2)", path: "/p/x.json" }.
  std::string text = fmt::format("IoError {{ kind: {}", kind_name(kind_));
  if (os_code_) text += fmt::format(", code: {}", *os_code_);
  if (inner_) {
    text += fmt::format(", inner: {}", inner_->debug());
  } else {
    text += fmt::format(", message: \"{}\"", message_);
  }
  if (!path_.empty()) text += fmt::format(", path: \"{}\"", path_.string());
  return text + " }";
}

IoError IoError::at(std::filesystem::path path) const {
  // Only the path differs in the copy: kind, number, message and cause carry over, and display()
  // is unchanged because the path is never part of the message.
  IoError copy = *this;
  copy.path_ = std::move(path);
  return copy;
}

}  // namespace tamsu::syncsafe
