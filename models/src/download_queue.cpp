#include "tamsu/models/download_queue.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tamsu/common/unix_now.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/http/client.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::models {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tamsu::models::download_queue";
constexpr std::string_view kKindNames[] = {"llm", "asr", "sa-assets", "voice", "search"};

enum EntryField : std::size_t { kKind, kId, kEntryAttempts, kLastError };
constexpr json::Field kEntryFields[] = {
    {"kind"},
    {"id"},
    {"attempts", json::Presence::Defaulted},
    {"last_error", json::Presence::Defaulted},
};
constexpr json::RecordSpec kEntrySpec{"QueueEntry", kEntryFields};

void write_entry(json::Writer& w, const QueueEntry& entry) {
  w.begin_object();
  w.member("kind", queue_kind_name(entry.kind));
  w.member("id", entry.id);
  w.member("attempts", entry.attempts);
  w.member("last_error", entry.last_error);
  w.end_object();
}

void write_state(json::Writer& w, const DownloadState& state) {
  w.begin_object();
  switch (state.phase) {
    case DownloadState::Phase::Queued:
      w.member("state", "queued");
      break;
    case DownloadState::Phase::Downloading:
      w.member("state", "downloading");
      w.key("pct");
      w.write_f32(state.pct);  // null when not finite
      break;
    case DownloadState::Phase::Retrying:
      w.member("state", "retrying");
      w.member("attempt", state.attempt);
      w.member("of", state.of);
      w.member("error", state.error);
      break;
    case DownloadState::Phase::Failed:
      w.member("state", "failed");
      w.member("error", state.error);
      break;
  }
  w.end_object();
}

std::string_view outcome_name(DownloadOutcome outcome) {
  switch (outcome) {
    case DownloadOutcome::Installed:
      return "installed";
    case DownloadOutcome::Cancelled:
      return "cancelled";
    case DownloadOutcome::Failed:
      return "failed";
  }
  return "failed";
}

// What the view shows of a state: the variant and its whole percentage or
// attempt, so progress emits about once per percent.
std::pair<int, std::int64_t> shown(const DownloadState& state) {
  switch (state.phase) {
    case DownloadState::Phase::Queued:
      return {0, 0};
    case DownloadState::Phase::Downloading: {
      const double percent = static_cast<double>(state.pct) * 100.0;
      if (std::isnan(percent)) return {1, 0};
      const double rounded = std::round(percent);  // half away from zero
      if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return {1, std::numeric_limits<std::int32_t>::max()};
      }
      if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return {1, std::numeric_limits<std::int32_t>::min()};
      }
      return {1, static_cast<std::int64_t>(rounded)};
    }
    case DownloadState::Phase::Retrying:
      return {2, state.attempt};
    case DownloadState::Phase::Failed:
      return {3, 0};
  }
  return {0, 0};
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void remove_path_quietly(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    (void)syncsafe::remove_dir_all_retrying(path);
  } else {
    fs::remove(path, ec);
  }
}

}  // namespace

std::string_view queue_kind_name(QueueKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::expected<QueueKind, std::string> queue_kind_from_value(const json::JsonValue& value) {
  auto reader = json::Reader::over_value(value);
  const std::size_t index = reader.read_enum(kKindNames);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error().to_string());
  return static_cast<QueueKind>(index);
}

json::Result<std::string> write_queue_file(const std::vector<QueueEntry>& entries) {
  json::Writer w(json::WriterOptions{json::Layout::Pretty, false});
  w.write_list(entries, write_entry);
  return std::move(w).finish();
}

json::Result<std::vector<QueueEntry>> read_queue_file(std::string_view text) {
  json::Reader r(text);
  std::vector<QueueEntry> entries;
  r.read_list([&] {
    QueueEntry entry;
    r.read_record(kEntrySpec, [&](std::size_t field) {
      switch (field) {
        case kKind:
          entry.kind = static_cast<QueueKind>(r.read_enum(kKindNames));
          break;
        case kId:
          entry.id = r.read_string();
          break;
        case kEntryAttempts:
          entry.attempts = r.read_u32();
          break;
        case kLastError:
          entry.last_error = r.read_optional([&] { return r.read_string(); });
          // A file an older build wrote may hold whole addresses.
          if (entry.last_error) entry.last_error = http::redact_urls(*entry.last_error);
          break;
      }
    });
    entries.push_back(std::move(entry));
  });
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return entries;
}

std::string status_rows_json(const std::vector<QueueStatusRow>& rows) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_list();
  for (const auto& row : rows) {
    w.begin_object();
    w.member("kind", queue_kind_name(row.kind));
    w.member("id", row.id);
    w.member("indeterminate", row.indeterminate);
    w.key("state");
    write_state(w, row.state);
    w.end_object();
  }
  w.end_list();
  return std::move(w).finish().value_or("[]");
}

std::string finished_notice_json(const FinishedNotice& notice) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.member("id", notice.id);
  w.member("kind", queue_kind_name(notice.kind));
  w.member("outcome", outcome_name(notice.outcome));
  w.end_object();
  return std::move(w).finish().value_or("{}");
}

std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress_to_state(
    StatusCallback status) {
  return [status = std::move(status)](std::uint64_t done, std::optional<std::uint64_t> total) {
    float pct = 0.0f;
    if (total && *total > 0) {
      pct = std::min(1.0f, static_cast<float>(done) / static_cast<float>(*total));
    }
    status(DownloadState::downloading(pct));
  };
}

std::expected<void, std::string> install_asr_model(const Catalogue& catalogue,
                                                   const fs::path& models_dir, std::string_view id,
                                                   const JobFlags& flags,
                                                   const StatusCallback& status,
                                                   const DownloaderOptions& options) {
  const ModelRegistryEntry* row = find_registry_entry(catalogue, id);
  if (row == nullptr)
    return std::unexpected(fmt::format("unknown ASR model {}", common::echoed_text(id)));
  status(DownloadState::downloading(0.0f));
  DownloadContext context{progress_to_state(status), flags.cancel, flags.stop};
  std::expected<fs::path, DownloadError> result;
  switch (row->kind) {
    case ModelKind::Directory:
      result = download_nemotron_model(catalogue, models_dir / "nemotron", context, options);
      break;
    case ModelKind::SingleFile: {
      if (id.size() < 9 || !id.starts_with("ggml-") || !id.ends_with(".bin")) {
        return std::unexpected(fmt::format("whisper row id shape: {}", common::echoed_text(id)));
      }
      result = download_whisper_model(catalogue, id.substr(5, id.size() - 9), models_dir, context,
                                      options);
      break;
    }
    case ModelKind::OsManaged:
      return std::unexpected(std::string("OS speech assets: SpeechAnalyzer is macOS-only"));
    case ModelKind::LanguageModel:
      return std::unexpected(std::string("LLM rows live in LLM_REGISTRY"));
    case ModelKind::FileSet:
      return std::unexpected(std::string("model sets install through install_model_set"));
  }
  if (!result)
    return std::unexpected(fmt::format("download model: {}", result.error().alternate()));
  return {};
}

std::expected<void, std::string> install_model_set(const Catalogue& catalogue,
                                                   const fs::path& models_dir, std::string_view id,
                                                   const JobFlags& flags,
                                                   const StatusCallback& status,
                                                   const DownloaderOptions& options) {
  if (find_model_set(catalogue, id) == nullptr)
    return std::unexpected(fmt::format("unknown model {}", common::echoed_text(id)));
  status(DownloadState::downloading(0.0f));
  DownloadContext context{progress_to_state(status), flags.cancel, flags.stop};
  auto result = download_model_set(catalogue, id, models_dir, context, options);
  if (!result)
    return std::unexpected(fmt::format("download model: {}", result.error().alternate()));
  return {};
}

bool is_model_set_kind(QueueKind kind) {
  return kind == QueueKind::Voice || kind == QueueKind::Search;
}

namespace {

enum class KindFit { Fits, OtherKind, Unknown };

// The kind picks the installer, the leftovers a cancel removes and the list
// told of the end, so each id goes with its own kind only: the built-in
// model as "llm", a Whisper file or the transducer as "asr", the operating
// system's speech assets as "sa-assets", and each set under its own kind.
// The id's own kind; none for an id of no row, or of a row no kind downloads.
std::optional<QueueKind> own_kind(const Catalogue& catalogue, std::string_view id) {
  if (id == kBuiltinModelId) return QueueKind::Llm;
  if (find_model_set(catalogue, id) != nullptr) {
    if (id == kVoiceModelsId) return QueueKind::Voice;
    if (id == kSearchModelId) return QueueKind::Search;
    return std::nullopt;
  }
  if (const ModelRegistryEntry* row = find_registry_entry(catalogue, id)) {
    switch (row->kind) {
      case ModelKind::SingleFile:
      case ModelKind::Directory:
        return QueueKind::Asr;
      case ModelKind::OsManaged:
        return QueueKind::SaAssets;
      case ModelKind::LanguageModel:
      case ModelKind::FileSet:
        break;
    }
  }
  return std::nullopt;
}

KindFit kind_fit(const Catalogue& catalogue, QueueKind kind, std::string_view id) {
  if (auto own = own_kind(catalogue, id)) {
    return *own == kind ? KindFit::Fits : KindFit::OtherKind;
  }
  return find_registry_entry(catalogue, id) != nullptr ? KindFit::OtherKind : KindFit::Unknown;
}

}  // namespace

void remove_staged_download(const fs::path& models_dir, QueueKind kind, std::string_view id) {
  switch (kind) {
    case QueueKind::Llm:
      remove_path_quietly(models_dir / "llm" / fmt::format("{}.staging", id));
      break;
    case QueueKind::Asr:
      remove_path_quietly(models_dir / "nemotron" / fmt::format("{}.staging", id));
      remove_path_quietly(models_dir / fmt::format("{}.part", id));
      break;
    case QueueKind::SaAssets:
      break;
    case QueueKind::Voice:
    case QueueKind::Search:
      if (id == kVoiceModelsId) remove_path_quietly(models_dir / "voiceprints.staging");
      if (id == kSearchModelId) remove_path_quietly(models_dir / "embeddings.staging");
      break;
  }
}

DownloadQueue::DownloadQueue(QueueConfig config) : config_(std::move(config)) {}

DownloadQueue::~DownloadQueue() { stop(); }

void DownloadQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stop_flag_->store(true);
  }
  wake_cv_.notify_all();
  if (runner_.joinable()) runner_.join();
}

std::expected<void, QueueError> DownloadQueue::save(const Snapshot& snapshot) const {
  std::lock_guard lock(file_mutex_);
  if (snapshot.generation <= generation_written_) return {};
  auto written = write_file(snapshot.entries);
  // A failed write leaves the number alone, so an older snapshot may still
  // try; a later change saves again in any case.
  if (written) generation_written_ = snapshot.generation;
  return written;
}

std::expected<void, QueueError> DownloadQueue::write_file(
    const std::vector<QueueEntry>& entries) const {
  if (unread_error_) {
    return std::unexpected(
        QueueError{QueueError::Kind::Io,
                   fmt::format("save download queue: {} could not be read at the start ({}); not "
                               "writing over it",
                               config_.queue_file.filename().string(), *unread_error_)});
  }
  if (unreadable_file_) {
    if (auto kept = set_aside_unreadable_file(); !kept) return kept;
  }
  auto text = write_queue_file(entries);
  if (!text) {
    return std::unexpected(
        QueueError{QueueError::Kind::Io,
                   fmt::format("serialize download queue: {}", text.error().to_string())});
  }
  // Flushed before it counts as saved: a queue file a power loss leaves
  // empty is set aside at the next start, and the downloads the user asked
  // for are gone.
  if (auto written = syncsafe::write_atomic_synced(config_.queue_file, syncsafe::as_bytes(*text));
      !written) {
    return std::unexpected(QueueError{
        QueueError::Kind::Io, fmt::format("save download queue: {}", written.error().display())});
  }
  return {};
}

std::expected<void, QueueError> DownloadQueue::set_aside_unreadable_file() const {
  const auto seconds = static_cast<std::int64_t>(common::unix_now_secs(*config_.clock));
  auto kept = syncsafe::keep_aside(config_.queue_file, seconds, *unreadable_file_);
  if (kept) {
    TAMSU_WARN(kTarget, "unreadable {} kept as {}", config_.queue_file.filename().string(),
               kept->filename().string());
  } else if (kept.error().kind() != syncsafe::IoErrorKind::NotFound) {
    return std::unexpected(
        QueueError{QueueError::Kind::Io,
                   fmt::format("set aside unreadable download queue: {}", kept.error().display())});
  }
  unreadable_file_.reset();
  return {};
}

void DownloadQueue::load_download_queue() {
  auto bytes = syncsafe::read_retrying(config_.queue_file);
  {
    std::lock_guard lock(file_mutex_);
    unread_error_.reset();
    if (!bytes && bytes.error().kind() != syncsafe::IoErrorKind::NotFound) {
      // There but not read: still the only copy of what was queued.
      TAMSU_WARN(kTarget,
                 "{} could not be read ({}); starting with an empty download queue and leaving "
                 "the file as it is",
                 config_.queue_file.filename().string(), bytes.error().display());
      unread_error_ = bytes.error().display();
    }
  }
  if (!bytes) return;
  auto parsed = read_queue_file(syncsafe::as_text(*bytes));
  if (!parsed) {
    TAMSU_WARN(kTarget, "{} is unreadable ({}); starting with an empty download queue",
               config_.queue_file.filename().string(), parsed.error().to_string());
    std::lock_guard lock(file_mutex_);
    unreadable_file_ = std::move(*bytes);
    return;
  }
  std::vector<QueueEntry> kept;
  bool changed = false;
  for (auto& entry : *parsed) {
    if (find_registry_entry(*config_.catalogue, entry.id) != nullptr ||
        find_model_set(*config_.catalogue, entry.id) != nullptr || entry.id == kBuiltinModelId) {
      // An older build took some ids under another kind than their own (the
      // built-in model as "asr"); the kind picks the installer and what a
      // cancel removes, so the entry goes on under its own.
      if (auto own = own_kind(*config_.catalogue, entry.id); own && *own != entry.kind) {
        TAMSU_WARN(kTarget, "download queue: {} was queued as {}; it goes on as {}", entry.id,
                   queue_kind_name(entry.kind), queue_kind_name(*own));
        entry.kind = *own;
        changed = true;
      }
      kept.push_back(std::move(entry));
    } else {
      TAMSU_WARN(kTarget, "download queue: dropping {}, which matches no model row", entry.id);
      changed = true;
    }
  }
  if (changed) {
    if (auto saved = write_file(kept); !saved) {
      TAMSU_WARN(kTarget, "download queue not saved: {}", saved.error().message);
    }
  }
  std::lock_guard lock(mutex_);
  slots_.clear();
  for (auto& entry : kept) slots_.push_back(Slot{std::move(entry), next_token_++});
}

void DownloadQueue::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  load_download_queue();
  emit_download_queue_changed();
  runner_ = std::thread([this] { run(); });
}

std::vector<QueueEntry> DownloadQueue::entries_locked() const {
  std::vector<QueueEntry> out;
  out.reserve(slots_.size());
  for (const auto& slot : slots_) out.push_back(slot.entry);
  return out;
}

DownloadQueue::Snapshot DownloadQueue::snapshot_locked() {
  return Snapshot{entries_locked(), ++snapshots_taken_};
}

std::vector<QueueEntry> DownloadQueue::entries() const {
  std::lock_guard lock(mutex_);
  return entries_locked();
}

void DownloadQueue::wake() {
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = true;
  }
  wake_cv_.notify_all();
}

std::expected<void, QueueError> DownloadQueue::enqueue_download(QueueKind kind,
                                                                std::string_view id) {
  switch (kind_fit(*config_.catalogue, kind, id)) {
    case KindFit::Fits:
      break;
    case KindFit::OtherKind:
      return std::unexpected(QueueError{
          QueueError::Kind::Config, fmt::format("model {} is not of kind {}",
                                                common::echoed_text(id), queue_kind_name(kind))});
    case KindFit::Unknown:
      return std::unexpected(QueueError{QueueError::Kind::Config,
                                        fmt::format("unknown model {}", common::echoed_text(id))});
  }
  Snapshot copy;
  {
    std::lock_guard lock(mutex_);
    for (const auto& slot : slots_) {
      if (slot.entry.id == id) return {};
    }
    slots_.push_back(Slot{QueueEntry{kind, std::string(id), 0, std::nullopt}, next_token_++});
    copy = snapshot_locked();
  }
  auto saved = save(copy);
  wake();
  return saved;
}

std::expected<void, QueueError> DownloadQueue::cancel_download(std::string_view id) {
  std::optional<QueueKind> kind;
  Snapshot copy;
  {
    std::lock_guard lock(mutex_);
    for (const auto& slot : slots_) {
      if (slot.entry.id == id) {
        kind = slot.entry.kind;
        break;
      }
    }
    if (current_ && *current_ == id && current_cancel_) {
      current_cancel_->store(true);
      if (!removed_running_kind_) removed_running_kind_ = kind;
      // The runner removes the staged files and records the notice when
      // the job has let go of them.
      kind.reset();
    } else if (kind) {
      finished_.push_back(FinishedNotice{std::string(id), *kind, DownloadOutcome::Cancelled});
    }
    std::erase_if(slots_, [&](const Slot& slot) { return slot.entry.id == id; });
    if (auto it = retry_at_.find(id); it != retry_at_.end()) retry_at_.erase(it);
    // A download of the id queued again meanwhile waits for the removal,
    // which would otherwise take its new files.
    if (kind) removing_.emplace_back(id);
    copy = snapshot_locked();
  }
  auto saved = save(copy);
  if (kind) {
    remove_staged_download(config_.models_dir, *kind, id);
    {
      std::lock_guard lock(mutex_);
      removing_.erase(std::find(removing_.begin(), removing_.end(), id));
    }
    job_ended_.notify_all();
  }
  wake();
  return saved;
}

std::expected<void, QueueError> DownloadQueue::retry_download(std::string_view id,
                                                              SaveMode save_mode) {
  Snapshot copy;
  {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) {
      if (slot.entry.id == id) {
        slot.entry.attempts = 0;
        slot.entry.last_error.reset();
        break;
      }
    }
    if (auto it = retry_at_.find(id); it != retry_at_.end()) retry_at_.erase(it);
    if (save_mode == SaveMode::ByRunner) {
      save_pending_ = true;
    } else {
      copy = snapshot_locked();
    }
  }
  if (save_mode == SaveMode::ByRunner) {
    wake();
    return {};
  }
  auto saved = save(copy);
  wake();
  return saved;
}

DownloadState DownloadQueue::entry_state_locked(const Slot& slot) const {
  if (current_ && *current_ == slot.entry.id && current_token_ == slot.token) return current_state_;
  const auto& entry = slot.entry;
  if (entry.last_error) {
    if (entry.attempts > 4) return {DownloadState::Phase::Failed, 0, *entry.last_error, 0, 0};
    if (entry.attempts >= 1) {
      return {DownloadState::Phase::Retrying, 0, *entry.last_error, entry.attempts + 1,
              kMaxDownloadAttempts};
    }
  }
  return {};
}

std::vector<QueueStatusRow> DownloadQueue::status_rows_locked() const {
  std::vector<QueueStatusRow> rows;
  for (const auto& slot : slots_) {
    rows.push_back(QueueStatusRow{slot.entry.kind, slot.entry.id,
                                  slot.entry.kind == QueueKind::SaAssets,
                                  entry_state_locked(slot)});
  }
  return rows;
}

std::vector<QueueStatusRow> DownloadQueue::queue_status_rows() const {
  std::lock_guard lock(mutex_);
  return status_rows_locked();
}

bool DownloadQueue::is_download_pending(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& slot : slots_) {
    if (slot.entry.id == id) {
      return entry_state_locked(slot).phase != DownloadState::Phase::Failed;
    }
  }
  return false;
}

std::optional<std::string> DownloadQueue::downloading() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool DownloadQueue::wait_until_not_downloading(std::string_view id,
                                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // A cancelled job's leftovers are part of it: whoever removes the same
  // folders next must not do so beside the runner.
  return job_ended_.wait_for(
      lock, timeout, [&] { return (!current_ || *current_ != id) && !removing_locked(id); });
}

void DownloadQueue::emit_download_queue_changed() {
  // The runner, its job and the commands emit from their own threads, and
  // the pages keep the last view they get: one emission at a time, each
  // with the view as it is when its turn comes, so a view taken before a
  // change never arrives after the view that shows it.
  std::lock_guard emitting(emit_mutex_);
  // The notices with the view they belong to: one recorded as a job ended
  // goes out after a view that no longer shows the job running.
  std::vector<QueueStatusRow> rows;
  std::vector<FinishedNotice> notices;
  {
    std::lock_guard lock(mutex_);
    rows = status_rows_locked();
    notices.swap(finished_);
  }
  if (!config_.emit) return;
  config_.emit("download-queue:changed", status_rows_json(rows));
  for (const auto& notice : notices)
    config_.emit("download:finished", finished_notice_json(notice));
}

bool DownloadQueue::removing_locked(std::string_view id) const {
  return std::find(removing_.begin(), removing_.end(), id) != removing_.end();
}

std::optional<std::chrono::nanoseconds> DownloadQueue::next_due_delay_locked(
    std::chrono::steady_clock::time_point now) const {
  std::optional<std::chrono::nanoseconds> best;
  for (const auto& slot : slots_) {
    if (slot.entry.attempts >= kMaxDownloadAttempts || removing_locked(slot.entry.id)) continue;
    std::chrono::nanoseconds left{0};
    if (auto it = retry_at_.find(slot.entry.id); it != retry_at_.end() && it->second > now) {
      left = it->second - now;
    }
    if (!best || left < *best) best = left;
  }
  return best;
}

std::optional<std::chrono::nanoseconds> DownloadQueue::next_due_delay() const {
  std::lock_guard lock(mutex_);
  return next_due_delay_locked(config_.clock->monotonic_now());
}

void DownloadQueue::report_progress(std::uint64_t token, const DownloadState& state) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (!current_ || current_token_ != token) return;
    changed = shown(current_state_) != shown(state);
    current_state_ = state;
  }
  if (changed) emit_download_queue_changed();
}

const DownloadQueue::Slot* DownloadQueue::next_job_locked(
    std::chrono::steady_clock::time_point now) const {
  for (const auto& slot : slots_) {
    if (slot.entry.attempts >= kMaxDownloadAttempts || removing_locked(slot.entry.id)) continue;
    auto it = retry_at_.find(slot.entry.id);
    if (it != retry_at_.end() && it->second > now) continue;
    return &slot;
  }
  return nullptr;
}

bool DownloadQueue::admit_locked(std::unique_lock<std::mutex>& lock,
                                 std::optional<common::WriterGate::Pass>& pass) {
  if (config_.writer_gate == nullptr || pass) return true;
  lock.unlock();
  auto entered = config_.writer_gate->enter(std::string(kDownloadingText));
  lock.lock();
  if (entered) {
    pass.emplace(std::move(*entered));
    return true;
  }
  // The profile moves, or was moved and the process restarts soon: what
  // is queued waits, as it is, for the gate or for the next start.
  wake_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return wake_pending_ || stopping_; });
  wake_pending_ = false;
  return false;
}

void DownloadQueue::run() {
  pthread_setname_np(pthread_self(), "tamsu-downloads");
  // Held from before a job starts until its result is saved, and for a
  // save of the runner's own; given back with the lock let go.
  std::optional<common::WriterGate::Pass> pass;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (save_pending_) {
      if (!admit_locked(lock, pass)) continue;
      save_pending_ = false;
      auto copy = snapshot_locked();
      lock.unlock();
      if (auto saved = save(copy); !saved) {
        TAMSU_WARN(kTarget, "download queue not saved: {}", saved.error().message);
      }
      pass.reset();
      lock.lock();
      continue;
    }
    const auto now = config_.clock->monotonic_now();
    const Slot* picked = next_job_locked(now);
    if (picked != nullptr && config_.writer_gate != nullptr && !pass) {
      // The pass first, then the pick again: the entries may have changed
      // while the gate was asked.
      (void)admit_locked(lock, pass);
      continue;
    }
    if (picked == nullptr) {
      if (pass) {
        lock.unlock();
        pass.reset();
        lock.lock();
        continue;
      }
      if (wake_pending_) {
        wake_pending_ = false;
        continue;
      }
      // Bounded: a due time or, with nothing due, a periodic look.
      auto delay = next_due_delay_locked(now).value_or(std::chrono::seconds(1));
      delay = std::min<std::chrono::nanoseconds>(delay, std::chrono::seconds(1));
      wake_cv_.wait_for(lock, delay, [&] { return wake_pending_ || stopping_; });
      wake_pending_ = false;
      continue;
    }
    const QueueEntry entry = picked->entry;
    const std::uint64_t token = picked->token;
    current_ = entry.id;
    current_token_ = token;
    current_state_ = DownloadState::downloading(0.0f);
    current_cancel_ = std::make_shared<std::atomic<bool>>(false);
    const CancelFlag cancel = current_cancel_;
    lock.unlock();

    emit_download_queue_changed();
    std::expected<void, std::string> result;
    if (!config_.installer) {
      result = std::unexpected(std::string("no installer"));
    } else {
      StatusCallback status = [this, token](const DownloadState& state) {
        report_progress(token, state);
      };
      // Nothing may escape the runner's thread; a throwing installer counts
      // as a crashed job.
      try {
        result = config_.installer(entry, JobFlags{cancel, stop_flag_}, status);
      } catch (const std::exception& error) {
        result = std::unexpected(fmt::format("download task join: {}", error.what()));
      } catch (...) {
        result = std::unexpected(std::string("download task join: unknown fault"));
      }
    }
    if (result) {
      TAMSU_INFO(kTarget, "download queue: {} finished", entry.id);
    } else {
      TAMSU_WARN(kTarget, "download queue: {} failed: {}", entry.id,
                 http::redact_urls(result.error()));
    }

    lock.lock();
    const bool was_cancelled = cancel->load();
    current_.reset();
    current_cancel_.reset();
    const std::optional<QueueKind> removed = removed_running_kind_;
    removed_running_kind_.reset();
    auto mine = std::find_if(slots_.begin(), slots_.end(),
                             [&](const Slot& slot) { return slot.token == token; });
    std::optional<QueueKind> kind =
        mine != slots_.end() ? std::optional(mine->entry.kind) : removed;
    std::optional<DownloadOutcome> outcome;
    if (!result && !was_cancelled && stopping_) {
      // Ended by the program closing: not an attempt; the entry and its
      // partial files wait for the next run.
    } else if (result || was_cancelled) {
      if (was_cancelled && !result) {
        TAMSU_WARN(kTarget, "download queue: {} was cancelled, ended with: {}", entry.id,
                   http::redact_urls(result.error()));
      }
      if (result && !was_cancelled) {
        // The model is there: every entry of the id is done with, also a
        // second one a file from an older build or edited by hand holds,
        // which would otherwise install it again or, failed, keep saying
        // it could not be downloaded.
        std::erase_if(slots_, [&](const Slot& slot) { return slot.entry.id == entry.id; });
      } else if (mine != slots_.end()) {
        slots_.erase(mine);
      }
      // A newer entry of the same id (queued during the cancel) keeps its
      // own retry time; only this job's is dropped.
      if (std::none_of(slots_.begin(), slots_.end(),
                       [&](const Slot& slot) { return slot.entry.id == entry.id; })) {
        retry_at_.erase(entry.id);
      }
      // A cancel that came as the job installed the model changes nothing
      // on the disk: the notice tells what is there.
      outcome = result ? DownloadOutcome::Installed : DownloadOutcome::Cancelled;
    } else if (mine != slots_.end()) {
      // A file the server does not serve as pinned, or a row this build
      // left without its pins: no later attempt can bring it.
      const std::string said = lower(result.error());
      const bool permanent = said.find("sha256 mismatch") != std::string::npos ||
                             said.find("size mismatch") != std::string::npos ||
                             said.find(kPinMissingText) != std::string::npos;
      mine->entry.attempts = permanent ? kMaxDownloadAttempts : mine->entry.attempts + 1;
      // Stored and sent in events: the server's origin only, as in the log.
      mine->entry.last_error = http::redact_urls(result.error());
      if (mine->entry.attempts <= 4) {
        retry_at_[entry.id] = config_.clock->monotonic_now() + config_.retry_delay;
      } else {
        outcome = DownloadOutcome::Failed;
      }
    }
    if (kind && outcome) finished_.push_back(FinishedNotice{entry.id, *kind, *outcome});
    // Until its leftovers are gone the job has not let go of its folders.
    if (removed) removing_.push_back(entry.id);
    save_pending_ = false;
    auto copy = snapshot_locked();
    lock.unlock();

    if (removed) {
      remove_staged_download(config_.models_dir, *removed, entry.id);
      std::lock_guard removed_lock(mutex_);
      removing_.erase(std::find(removing_.begin(), removing_.end(), entry.id));
    }
    job_ended_.notify_all();
    if (auto saved = save(copy); !saved) {
      TAMSU_WARN(kTarget, "download queue not saved: {}", saved.error().message);
    }
    emit_download_queue_changed();
    if (config_.job_ended && kind) config_.job_ended(*kind);
    pass.reset();
    lock.lock();
  }
}

}  // namespace tamsu::models
