// The I/O error every file operation of the profile reports: a kind the
// callers branch on, the raw OS error number when the kernel produced it,
// the text to show, and the path the operation was working on.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::syncsafe {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  FileTooLarge,
  ResourceBusy,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  BrokenPipe,
  Other,
};

// "NotFound", "PermissionDenied", ...
std::string_view kind_name(IoErrorKind kind);

// The kind an errno value stands for (EPERM and EACCES are PermissionDenied,
// EINTR is Interrupted; numbers without a kind of their own are Other).
IoErrorKind kind_from_errno(int code);

// An error carried inside an I/O error, such as a sealing failure that has to
// travel through code that only knows I/O errors. Holders recover the
// original with dynamic_cast.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

class IoError {
 public:
  // From an errno value; the text is the system's description of it.
  static IoError from_errno(int code, std::filesystem::path path = {});
  // An error the system makes itself: a kind and a text, no OS number.
  static IoError with_message(IoErrorKind kind, std::string message,
                              std::filesystem::path path = {});
  // An error whose text and cause are those of another error.
  static IoError wrapping(IoErrorKind kind, std::shared_ptr<const ErrorCause> inner);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return os_code_; }
  const std::filesystem::path& path() const { return path_; }
  const ErrorCause* inner() const { return inner_.get(); }

  // The error's own text, without the path: "No such file or directory
  // (os error 2)", or the message, or the inner error's text.
  std::string display() const;
  // The text with the path it concerns, for logs and reports.
  std::string display_with_path() const;
  // The kind, OS number and text, for assertions and diagnostics.
  std::string debug() const;

  // The same error about another path; operations that know the path set it
  // on the way out.
  IoError at(std::filesystem::path path) const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::optional<int> os_code_;
  std::string message_;
  std::filesystem::path path_;
  std::shared_ptr<const ErrorCause> inner_;
};

}  // namespace tamsu::syncsafe
