#include "import_sources.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace tamsu::recording {

AudioImportError AudioImportError::io(IoError error) {
  AudioImportError e;
  e.kind_ = Kind::Io;
  e.io_error_ = std::move(error);
  return e;
}

AudioImportError AudioImportError::decode(std::string text) {
  AudioImportError e;
  e.kind_ = Kind::Decode;
  e.text_ = std::move(text);
  return e;
}

AudioImportError AudioImportError::no_audio() { return {}; }

AudioImportError AudioImportError::not_a_file(std::string what) {
  AudioImportError e;
  e.kind_ = Kind::NotAFile;
  e.text_ = std::move(what);
  return e;
}

std::string AudioImportError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("io: {}", io_error_.display());
    case Kind::Decode:
      return fmt::format("could not decode this audio (unsupported or corrupt file): {}", text_);
    case Kind::NotAFile:
      return fmt::format("only a file can be imported, and this is {}", text_);
    case Kind::NoAudio:
      break;
  }
  return "the file contains no audio";
}

namespace import_detail {

namespace fs = std::filesystem;

namespace {

// What a file that is not a regular one is, in the user's words.
std::string not_a_file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

}  // namespace

// The file opened (with the retries of durable file access) as a source,
// when it is a regular file. Looked at before the open, so a device is
// never opened; the open does not wait for a pipe's writer, and what it
// opened is looked at again, in case the name was replaced in between.
std::expected<FileSource, AudioImportError> open_file_source(const fs::path& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode))
    return std::unexpected(AudioImportError::not_a_file(not_a_file_kind(named.st_mode)));
  auto file = syncsafe::open_without_waiting_retrying(path);
  if (!file) return std::unexpected(AudioImportError::io(file.error()));
  struct stat opened {};
  if (::fstat(file->fd(), &opened) != 0)
    return std::unexpected(AudioImportError::io(IoError::from_errno(errno, path)));
  if (!S_ISREG(opened.st_mode))
    return std::unexpected(AudioImportError::not_a_file(not_a_file_kind(opened.st_mode)));
  return FileSource(std::move(*file), static_cast<std::uint64_t>(opened.st_size), path);
}

}  // namespace import_detail
}  // namespace tamsu::recording
