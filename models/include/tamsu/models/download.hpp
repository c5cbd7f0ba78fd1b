// Fetching catalogue models: one file brought to its final place with
// resume, a pinned size and digest, and retries of transient failures; the
// installers of a Whisper file, the transducer set and the built-in
// language model on top; and the process-wide hold table that keeps a
// model from being downloaded and deleted at once. Everything here blocks
// the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/common/clock.hpp"
#include "tamsu/http/client.hpp"
#include "tamsu/models/catalogue.hpp"

namespace tamsu::models {

// A failure with its chain of causes. A failure whose chain holds a
// transient level may be retried; every other failure is final.
struct DownloadError {
  std::string message;
  bool transient = false;
  std::shared_ptr<const DownloadError> cause;

  // The message followed by each cause's, joined by ": ".
  std::string alternate() const;
};

bool is_transient(const DownloadError& error);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct DownloadContext {
  // Bytes done and the total when known.
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress;
  CancelFlag cancel;
  // Set when the program closes: the transfer ends like a cancel but keeps
  // its part file, so the next run resumes it.
  CancelFlag stop;
};

struct DownloaderOptions {
  http::ClientOptions client;
  // The back-off between attempts (250 ms, then 500 ms).
  common::Sleeper* sleeper = &common::real_sleeper();
};

inline constexpr std::string_view kCancelledText = "download cancelled by user";
inline constexpr std::string_view kStoppedText = "download stopped: the program is closing";

// Lower-case hex SHA-256 of a file read in 64 KiB blocks; the flag is looked
// at before every block.
// A set `stop` ends it too, with kStoppedText, so a closing program does
// not wait for a multi-gigabyte digest.
[[nodiscard]] std::expected<std::string, DownloadError> sha256_file_hex(
    const std::filesystem::path& path, const std::atomic<bool>* cancel = nullptr,
    const std::atomic<bool>* stop = nullptr);

// One entry of the hold table; dropping it releases the key and wakes every
// waiter.
class ModelHold {
 public:
  explicit ModelHold(std::string key) : key_(std::move(key)) {}
  ~ModelHold();
  ModelHold(ModelHold&& other) noexcept : key_(std::move(other.key_)), owned_(other.owned_) {
    other.owned_ = false;
  }
  ModelHold& operator=(ModelHold&&) = delete;
  ModelHold(const ModelHold&) = delete;
  ModelHold& operator=(const ModelHold&) = delete;
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  bool owned_ = true;
};

// Downloads take (false, false) and always get the hold, after waiting;
// a delete takes (true, true): none at once while a download holds the key,
// a wait only behind another delete.
std::optional<ModelHold> acquire_model_hold(std::string_view key, bool by_delete, bool try_only);

struct FileDownload {
  std::string url;
  std::filesystem::path temp_path;
  std::filesystem::path final_path;
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> expected_sha256;
};

// At most three attempts; returns the final path, which then holds the
// verified file (synced, and its folder synced after the rename).
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> download_model_file(
    const FileDownload& file, const DownloadContext& context, const DownloaderOptions& options);

// "ggml-{size}.bin" into the models folder, with its ".verified" marker.
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> download_whisper_model(
    const Catalogue& catalogue, std::string_view size_name, const std::filesystem::path& models_dir,
    const DownloadContext& context, const DownloaderOptions& options);

// The transducer set into `folder`/{id}, assembled in `folder`/{id}.staging
// and renamed into place with its ".verified" marker.
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> download_nemotron_model(
    const Catalogue& catalogue, const std::filesystem::path& folder, const DownloadContext& context,
    const DownloaderOptions& options);

// A FileSet row (the voice models, the search model) into
// `models_dir`/{install_folder}, assembled and marked as the transducer set
// is; a folder already there is replaced only once the new set is whole.
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> download_model_set(
    const Catalogue& catalogue, std::string_view id, const std::filesystem::path& models_dir,
    const DownloadContext& context, const DownloaderOptions& options);

// The built-in model's shards into `folder`/{id}, assembled and marked as
// the transducer set is; returns the first shard's path. Any other id:
// "unknown LLM model {}".
[[nodiscard]] std::expected<std::filesystem::path, DownloadError> download_llm_model(
    const Catalogue& catalogue, std::string_view id, const std::filesystem::path& folder,
    const DownloadContext& context, const DownloaderOptions& options);

}  // namespace tamsu::models
