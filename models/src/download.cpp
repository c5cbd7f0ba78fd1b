#include "tamsu/models/download.hpp"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "tamsu/common/hex.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::models {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::uint64_t kProgressStep = 512 * 1024;
constexpr int kAttempts = 3;

DownloadError final_error(std::string message) {
  return DownloadError{std::move(message), false, {}};
}
DownloadError transient_error(std::string message) {
  return DownloadError{std::move(message), true, {}};
}
DownloadError over(std::string context, DownloadError cause) {
  return DownloadError{std::move(context), false,
                       std::make_shared<const DownloadError>(std::move(cause))};
}
DownloadError io(const syncsafe::IoError& error) { return final_error(error.display()); }

bool cancelled(const CancelFlag& flag) { return flag && flag->load(); }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::optional<std::uint64_t> file_length(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool is_regular(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Syncs the file's data, renames it into place and syncs the folder, so a
// crash never leaves a torn file under the final name.
std::expected<void, DownloadError> durable_rename(const fs::path& from, const fs::path& to) {
  auto opened = syncsafe::open_retrying(from);
  if (!opened)
    return std::unexpected(over(fmt::format("sync {}", from.string()), io(opened.error())));
  if (auto synced = opened->sync(); !synced) {
    return std::unexpected(over(fmt::format("sync {}", from.string()), io(synced.error())));
  }
  (void)opened->close();
  if (auto renamed = syncsafe::rename_retrying(from, to); !renamed) {
    return std::unexpected(
        over(fmt::format("rename {} -> {}", from.string(), to.string()), io(renamed.error())));
  }
  fs::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  if (auto synced = syncsafe::sync_folder_retrying(folder); !synced) {
    return std::unexpected(over(fmt::format("sync {}", folder.string()), io(synced.error())));
  }
  return {};
}

std::expected<void, DownloadError> write_marker(const ModelRegistryEntry& row,
                                                const fs::path& install_path) {
  const auto marker = verified_marker_path(row, install_path);
  if (auto written =
          syncsafe::write_atomic_synced(marker, syncsafe::as_bytes(verified_marker_text(row)));
      !written) {
    return std::unexpected(over(fmt::format("write {}", marker.string()), io(written.error())));
  }
  return {};
}

// What a partial answer says of its bytes, "bytes {first}-{last}/{size}":
// where they start, and the whole file's size unless it says "*"; none
// when it says nothing readable.
struct ContentRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> size;
};

std::optional<ContentRange> content_range(const std::string* field) {
  if (field == nullptr) return std::nullopt;
  std::string_view text(*field);
  constexpr std::string_view kUnit = "bytes ";
  if (text.size() < kUnit.size()) return std::nullopt;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kUnit[i]) return std::nullopt;
  }
  text.remove_prefix(kUnit.size());
  ContentRange out;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.start);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != '-')
    return std::nullopt;
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos && slash + 1 < text.size() && text[slash + 1] != '*') {
    std::uint64_t size = 0;
    const char* first = text.data() + slash + 1;
    const char* last = text.data() + text.size();
    const auto [size_end, size_ec] = std::from_chars(first, last, size);
    if (size_ec == std::errc() && size_end == last) out.size = size;
  }
  return out;
}

// The part file's digest. A cancel seen during the check drops the part
// file, as one seen during the transfer does; a stop keeps it for the next
// run.
std::expected<std::string, DownloadError> part_digest(const FileDownload& file,
                                                      const DownloadContext& context) {
  auto digest = sha256_file_hex(file.temp_path, context.cancel.get(), context.stop.get());
  if (!digest && cancelled(context.cancel)) remove_quietly(file.temp_path);
  return digest;
}

// One attempt of `download_model_file`.
std::expected<fs::path, DownloadError> attempt_download(const FileDownload& file,
                                                        const DownloadContext& context,
                                                        const DownloaderOptions& options) {
  std::uint64_t resume_from = file_length(file.temp_path).value_or(0);
  if (file.expected_size && resume_from != 0 && resume_from == *file.expected_size) {
    if (!file.expected_sha256) {
      if (auto moved = durable_rename(file.temp_path, file.final_path); !moved) {
        return std::unexpected(moved.error());
      }
      return file.final_path;
    }
    auto digest = part_digest(file, context);
    if (!digest) return std::unexpected(digest.error());
    if (*digest == *file.expected_sha256) {
      if (auto moved = durable_rename(file.temp_path, file.final_path); !moved) {
        return std::unexpected(moved.error());
      }
      return file.final_path;
    }
    remove_quietly(file.temp_path);
    resume_from = 0;
  }

  http::GetRequest request{file.url, {}};
  if (resume_from > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", resume_from));
  // Errors leave the downloader for the queue file, its events and the
  // logs: they name the server, never the whole address (its path and query
  // may carry a token).
  const std::string origin = http::url_origin(file.url);

  std::optional<DownloadError> failure;
  syncsafe::File out;
  bool resuming = false;
  std::uint64_t done = 0;
  std::uint64_t last_reported = 0;
  std::optional<std::uint64_t> total;

  http::StreamHandlers handlers;
  // A partial answer that starts elsewhere than asked: its bytes cannot
  // follow the part file's, which goes; the next attempt starts at zero.
  std::optional<std::uint64_t> answered_from;
  bool misplaced = false;
  // Set once the part file's bytes are known to be of no use: the server
  // serves another version of the file from where they end, or sent more
  // than the file holds.
  bool drop_part = false;
  handlers.on_head = [&](const http::ResponseHead& head) {
    // Only the file or its rest is a body: any other answer (no content,
    // not modified, a redirect without an address) must not touch the part
    // file, which may hold what an earlier attempt fetched.
    if (head.status != 200 && head.status != 206) return false;
    resuming = head.status == 206 && resume_from > 0;
    std::optional<std::uint64_t> whole;
    if (resuming) {
      const auto range = content_range(head.header("content-range"));
      if (range) answered_from = range->start;
      if (answered_from != resume_from) {
        misplaced = true;
        return false;
      }
      whole = range->size;
    } else if (head.status == 200) {
      whole = head.content_length;
    }
    // The server's file is no longer the pinned one (it changed since the
    // pin, or since the part file was begun): no attempt can bring it.
    // A whole answer of another size says nothing of the part file's bytes
    // (a captive portal's or a proxy's page answers so), which stay for a
    // later try on a better network.
    if (file.expected_size && whole && *whole != *file.expected_size) {
      failure = final_error(fmt::format("size mismatch: {} serves {} bytes, not its pinned {}",
                                        origin, *whole, *file.expected_size));
      drop_part = resuming;
      return false;
    }
    // A pinned size is the whole: an answer may state no length (a proxy's
    // chunked reply, a resumed part), and one that states another fails.
    if (file.expected_size) {
      total = *file.expected_size;
    } else if (head.content_length) {
      total = *head.content_length + (resuming ? resume_from : 0);
    }
    if (resuming) {
      auto opened = syncsafe::open_append_retrying(file.temp_path);
      if (!opened) {
        failure = over(fmt::format("append {}", file.temp_path.string()), io(opened.error()));
        return false;
      }
      out = std::move(opened->file);
    } else {
      auto opened = syncsafe::create_file_retrying(file.temp_path);
      if (!opened) {
        failure = over(fmt::format("create {}", file.temp_path.string()), io(opened.error()));
        return false;
      }
      out = std::move(*opened);
    }
    done = resuming ? resume_from : 0;
    last_reported = done;
    // A resumed file shows what it already holds as soon as the rest starts
    // coming, not only after the next step's worth of new bytes.
    if (resuming && context.progress) context.progress(done, total);
    return true;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> block) {
    if (cancelled(context.cancel)) return false;
    done += block.size();
    if (file.expected_size && done > *file.expected_size) {
      failure = final_error(fmt::format("size mismatch: {} sent more than its pinned {} bytes",
                                        origin, *file.expected_size));
      drop_part = true;
      return false;
    }
    if (auto written = out.write_all(block); !written) {
      failure = over("write tmp file", io(written.error()));
      return false;
    }
    if (context.progress && done - last_reported >= kProgressStep) {
      context.progress(done, total);
      last_reported = done;
    }
    return true;
  };
  handlers.should_cancel = [&] { return cancelled(context.cancel) || cancelled(context.stop); };

  auto got = http::get(options.client, request, handlers);
  if (out.is_open()) (void)out.close();

  if (failure) {
    if (drop_part) remove_quietly(file.temp_path);
    return std::unexpected(*failure);
  }
  if (cancelled(context.cancel)) {
    remove_quietly(file.temp_path);
    return std::unexpected(final_error(std::string(kCancelledText)));
  }
  if (cancelled(context.stop)) return std::unexpected(final_error(std::string(kStoppedText)));
  if (!got) {
    const auto& error = got.error();
    switch (error.kind) {
      case http::HttpErrorKind::TimedOut:
      case http::HttpErrorKind::Connect:
      case http::HttpErrorKind::Send:
        return std::unexpected(transient_error(fmt::format("GET {}: {}", origin, error.message)));
      case http::HttpErrorKind::Body:
        return std::unexpected(
            transient_error(fmt::format("read response body: {}", error.message)));
      case http::HttpErrorKind::Build:
        return std::unexpected(over("build HTTP client", final_error(error.message)));
      default:
        return std::unexpected(over(fmt::format("GET {}", origin), final_error(error.message)));
    }
  }
  const auto& head = *got;
  if (misplaced) {
    remove_quietly(file.temp_path);
    const std::string start = answered_from ? fmt::format("from byte {}", *answered_from)
                                            : std::string("without saying where it starts");
    return std::unexpected(transient_error(
        fmt::format("GET {} answered a range asked from byte {} {}; retrying from byte 0", origin,
                    resume_from, start)));
  }
  if (head.status < 400 && head.status != 200 && head.status != 206) {
    return std::unexpected(
        over(fmt::format("GET {} returned no file", origin),
             final_error(fmt::format("HTTP status {} {}", head.status, head.reason))));
  }
  if (head.status >= 400) {
    if (head.status == 416 && resume_from > 0) {
      remove_quietly(file.temp_path);
      return std::unexpected(transient_error(
          fmt::format("GET {} returned 416 Range Not Satisfiable; retrying from byte 0", origin)));
    }
    if (head.status >= 500) {
      return std::unexpected(
          transient_error(fmt::format("GET {} returned {} {}", origin, head.status, head.reason)));
    }
    return std::unexpected(
        over(fmt::format("GET {} returned an error status", origin),
             final_error(fmt::format("HTTP status {} {}", head.status, head.reason))));
  }
  if (context.progress && done > last_reported) context.progress(done, total);
  // A body that ended cleanly but early is kept and resumed: only a whole
  // file may meet the digest, or a cut connection would read as a bad pin.
  if (file.expected_size && done < *file.expected_size) {
    return std::unexpected(transient_error(fmt::format(
        "short body: GET {} ended after {} of {} bytes", origin, done, *file.expected_size)));
  }
  if (file.expected_sha256) {
    auto digest = part_digest(file, context);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != *file.expected_sha256) {
      remove_quietly(file.temp_path);
      const std::string name = file.final_path.filename().string();
      if (resuming) {
        return std::unexpected(transient_error(
            fmt::format("{} resumed from byte {} did not match its pin; retrying from byte 0", name,
                        resume_from)));
      }
      return std::unexpected(final_error(fmt::format("sha256 mismatch for {}: got {}, want {}",
                                                     name, *digest, *file.expected_sha256)));
    }
  }
  if (auto moved = durable_rename(file.temp_path, file.final_path); !moved) {
    return std::unexpected(moved.error());
  }
  return file.final_path;
}

// Every level of the chain with its addresses cut to their origin: the
// HTTP layer's own texts may name a redirect's whole address.
DownloadError without_addresses(const DownloadError& error) {
  DownloadError out{http::redact_urls(error.message), error.transient, nullptr};
  if (error.cause)
    out.cause = std::make_shared<const DownloadError>(without_addresses(*error.cause));
  return out;
}

std::string known_whisper_sizes(const Catalogue& catalogue) {
  std::string out;
  for (const auto& row : catalogue.models) {
    if (row.kind != ModelKind::SingleFile || !row.id.starts_with("ggml-") ||
        !row.id.ends_with(".bin")) {
      continue;
    }
    if (!out.empty()) out += ", ";
    out += row.id.substr(5, row.id.size() - 9);
  }
  return out;
}

}  // namespace

std::string DownloadError::alternate() const {
  std::string out = message;
  for (auto level = cause; level; level = level->cause) out += ": " + level->message;
  return out;
}

bool is_transient(const DownloadError& error) {
  if (error.transient) return true;
  for (auto level = error.cause; level; level = level->cause) {
    if (level->transient) return true;
  }
  return false;
}

std::expected<std::string, DownloadError> sha256_file_hex(const fs::path& path,
                                                          const std::atomic<bool>* cancel,
                                                          const std::atomic<bool>* stop) {
  auto opened = syncsafe::open_retrying(path);
  if (!opened) return std::unexpected(io(opened.error()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(final_error("sha256 context"));
  }
  std::vector<std::uint8_t> block(kBlock);
  while (true) {
    if (cancel != nullptr && cancel->load()) {
      return std::unexpected(final_error(std::string(kCancelledText)));
    }
    if (stop != nullptr && stop->load())
      return std::unexpected(final_error(std::string(kStoppedText)));
    auto n = opened->read_up_to(block);
    if (!n) return std::unexpected(io(n.error()));
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), *n);
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return common::hex_encode(std::span<const std::uint8_t>(digest.data(), size));
}

std::expected<fs::path, DownloadError> download_model_file(const FileDownload& file,
                                                           const DownloadContext& context,
                                                           const DownloaderOptions& options) {
  for (int attempt = 0;; ++attempt) {
    auto result = attempt_download(file, context, options);
    if (result) return result;
    if (attempt + 1 >= kAttempts || !is_transient(result.error()))
      return std::unexpected(without_addresses(result.error()));
    options.sleeper->sleep_for(std::chrono::milliseconds(250L << attempt));
  }
}

std::expected<fs::path, DownloadError> download_whisper_model(const Catalogue& catalogue,
                                                              std::string_view size_name,
                                                              const fs::path& models_dir,
                                                              const DownloadContext& context,
                                                              const DownloaderOptions& options) {
  const std::string id = fmt::format("ggml-{}.bin", size_name);
  const ModelRegistryEntry* row = find_registry_entry(catalogue, id);
  if (row == nullptr || row->kind != ModelKind::SingleFile || row->files.empty()) {
    return std::unexpected(final_error(fmt::format("unknown whisper model size {}; known sizes: {}",
                                                   size_name, known_whisper_sizes(catalogue))));
  }
  auto base = pinned_base_url(catalogue, *row);
  if (!base) return std::unexpected(final_error(base.error()));
  auto hold = acquire_model_hold(id, false, false);
  const ModelFile& model_file = row->files.front();
  const fs::path final_path = models_dir / id;
  if (is_regular(final_path) && file_length(final_path).value_or(0) > 0) {
    // Only a file that reads whole and differs goes; one that cannot be
    // read now (or a stop) is left for the next try.
    auto digest = sha256_file_hex(final_path, nullptr, context.stop.get());
    if (!digest) return std::unexpected(digest.error());
    if (*digest == model_file.sha256) {
      if (!verified_marker_matches(*row, final_path)) {
        if (auto marked = write_marker(*row, final_path); !marked) {
          return std::unexpected(marked.error());
        }
      }
      return final_path;
    }
    remove_quietly(final_path);
  }
  if (auto made = syncsafe::create_dir_all_retrying(models_dir); !made) {
    return std::unexpected(
        over(fmt::format("create models dir {}", models_dir.string()), io(made.error())));
  }
  fs::path temp = final_path;
  temp += ".part";
  auto fetched = download_model_file(FileDownload{*base + "/" + model_file.name, temp, final_path,
                                                  model_file.size_bytes, model_file.sha256},
                                     context, options);
  if (!fetched) return fetched;
  if (auto marked = write_marker(*row, final_path); !marked) return std::unexpected(marked.error());
  return final_path;
}

namespace {

// The multi-file installers' one procedure: the row's files assembled in
// `folder`/{id}.staging, each verified file kept there for the next try,
// then the marker, then the rename to `folder`/{id}.
std::expected<fs::path, DownloadError> download_staged_set(const ModelRegistryEntry& row,
                                                           const std::string& base,
                                                           const fs::path& folder,
                                                           const DownloadContext& context,
                                                           const DownloaderOptions& options) {
  const std::string& name = row.kind == ModelKind::FileSet ? row.install_folder : row.id;
  const fs::path dest = folder / name;
  const fs::path staging = folder / (name + ".staging");
  std::error_code ec;
  if (model_files_complete(dest, row.files) && verified_marker_matches(row, dest)) {
    // Nothing staged is needed then: what sits under the staging name is
    // the older copy a crash between the swap below and its removal left,
    // or an unfinished download of what is installed.
    if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found && !ec) {
      (void)syncsafe::remove_dir_all_retrying(staging);
    }
    return dest;
  }
  if (auto made = syncsafe::create_dir_all_retrying(staging); !made) {
    return std::unexpected(io(made.error()));
  }

  std::mutex progress_mutex;
  std::uint64_t finished = 0;
  for (const auto& model_file : row.files) {
    const fs::path staged = staging / model_file.name;
    if (is_regular(staged)) {
      auto digest = sha256_file_hex(staged, context.cancel.get(), context.stop.get());
      if (!digest) return std::unexpected(digest.error());
      if (*digest == model_file.sha256) {
        std::lock_guard lock(progress_mutex);
        finished += file_length(staged).value_or(0);
        // Files kept from an earlier run count at once.
        if (context.progress) context.progress(finished, row.size_bytes);
        continue;
      }
    }
    DownloadContext per_file;
    per_file.cancel = context.cancel;
    per_file.stop = context.stop;
    if (context.progress) {
      per_file.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
        std::lock_guard lock(progress_mutex);
        context.progress(finished + done, row.size_bytes);
      };
    }
    fs::path temp = staged;
    temp += ".part";
    const std::string& source = model_file.source.empty() ? model_file.name : model_file.source;
    auto fetched = download_model_file(
        FileDownload{base + "/" + source, temp, staged, model_file.size_bytes, model_file.sha256},
        per_file, options);
    if (!fetched) return std::unexpected(fetched.error());
    std::lock_guard lock(progress_mutex);
    finished += file_length(staged).value_or(0);
  }
  if (context.progress) context.progress(finished, row.size_bytes);
  if (cancelled(context.cancel)) return std::unexpected(final_error(std::string(kCancelledText)));
  // The marker goes in before the rename, so the folder appears under its
  // final name already marked.
  if (auto marked = write_marker(row, staging); !marked) return std::unexpected(marked.error());
  // An older copy is swapped out in one step, so a failure leaves it whole
  // under its name; what then sits under the staging name is removed.
  bool replacing = fs::symlink_status(dest, ec).type() != fs::file_type::not_found && !ec;
  auto moved = replacing ? syncsafe::exchange_retrying(staging, dest)
                         : syncsafe::rename_retrying(staging, dest);
  // A file system without the swap: the old copy goes first, and only a
  // complete removal lets the new one take its name.
  if (!moved && replacing && moved.error().raw_os_error() == EINVAL) {
    moved = syncsafe::remove_dir_all_retrying(dest);
    if (moved) moved = syncsafe::rename_retrying(staging, dest);
    replacing = false;
  }
  if (!moved) {
    return std::unexpected(
        over(fmt::format("rename {} -> {}", staging.string(), dest.string()), io(moved.error())));
  }
  if (auto synced = syncsafe::sync_folder_retrying(folder); !synced) {
    return std::unexpected(over(fmt::format("sync {}", folder.string()), io(synced.error())));
  }
  if (replacing) (void)syncsafe::remove_dir_all_retrying(staging);
  return dest;
}

}  // namespace

std::expected<fs::path, DownloadError> download_nemotron_model(const Catalogue& catalogue,
                                                               const fs::path& folder,
                                                               const DownloadContext& context,
                                                               const DownloaderOptions& options) {
  const ModelRegistryEntry* row = find_registry_entry(catalogue, kTransducerId);
  if (row == nullptr) {
    return std::unexpected(final_error(fmt::format("unknown ASR model {}", kTransducerId)));
  }
  auto base = pinned_base_url(catalogue, *row);
  if (!base) return std::unexpected(final_error(base.error()));
  auto hold = acquire_model_hold(row->id, false, false);
  return download_staged_set(*row, *base, folder, context, options);
}

std::expected<fs::path, DownloadError> download_model_set(const Catalogue& catalogue,
                                                          std::string_view id,
                                                          const fs::path& models_dir,
                                                          const DownloadContext& context,
                                                          const DownloaderOptions& options) {
  const ModelRegistryEntry* row = find_model_set(catalogue, id);
  if (row == nullptr || row->install_folder.empty()) {
    return std::unexpected(final_error(fmt::format("unknown model {}", id)));
  }
  auto base = pinned_base_url(catalogue, *row);
  if (!base) return std::unexpected(final_error(base.error()));
  auto hold = acquire_model_hold(row->id, false, false);
  if (auto made = syncsafe::create_dir_all_retrying(models_dir); !made) {
    return std::unexpected(
        over(fmt::format("create models dir {}", models_dir.string()), io(made.error())));
  }
  return download_staged_set(*row, *base, models_dir, context, options);
}

std::expected<fs::path, DownloadError> download_llm_model(const Catalogue& catalogue,
                                                          std::string_view id,
                                                          const fs::path& folder,
                                                          const DownloadContext& context,
                                                          const DownloaderOptions& options) {
  const ModelRegistryEntry* row = id == kBuiltinModelId ? find_llm_entry(catalogue, id) : nullptr;
  if (row == nullptr)
    return std::unexpected(
        final_error(fmt::format("unknown LLM model {}", common::echoed_text(id))));
  auto base = pinned_base_url(catalogue, *row);
  if (!base) return std::unexpected(final_error(base.error()));
  // No hold: the built-in model's deletion waits for the queue's job
  // instead (it stops the worker first, which a hold could not do).
  auto installed = download_staged_set(*row, *base, folder, context, options);
  if (!installed) return std::unexpected(installed.error());
  return *model_install_path(*row, folder);
}

}  // namespace tamsu::models
