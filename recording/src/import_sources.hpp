// What the decoder of imported audio reads from: bytes in memory, or a
// file opened only when it is a regular one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <span>

#include "tamsu/recording/import_audio.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording::import_detail {

using syncsafe::IoError;

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    if (position_ >= bytes_.size()) return 0;
    const std::size_t n =
        std::min<std::size_t>(buffer.size(), bytes_.size() - static_cast<std::size_t>(position_));
    std::memcpy(buffer.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  std::expected<void, IoError> seek(std::uint64_t position) override {
    position_ = position;
    return {};
  }
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

class FileSource : public ByteSource {
 public:
  FileSource(syncsafe::File file, std::uint64_t size, std::filesystem::path path)
      : file_(std::move(file)), size_(size), path_(std::move(path)) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override {
    auto got = file_.read_at(position_, buffer);
    if (!got) return std::unexpected(got.error().at(path_));
    position_ += *got;
    return *got;
  }
  std::expected<void, IoError> seek(std::uint64_t position) override {
    position_ = position;
    return {};
  }
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return size_; }

 private:
  syncsafe::File file_;
  std::uint64_t size_;
  std::filesystem::path path_;
  std::uint64_t position_ = 0;
};

// NotAFile for anything but a regular file (after links), looked at before
// it is opened; Io when it does not open.
[[nodiscard]] std::expected<FileSource, AudioImportError> open_file_source(
    const std::filesystem::path& path);

}  // namespace tamsu::recording::import_detail
