#include "tamsu/sealfile/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "session_io.hpp"
#include "tamsu/common/lock_order.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/retry.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::sealfile {

namespace fs = std::filesystem;
using syncsafe::File;
using syncsafe::IoError;
using syncsafe::IoErrorKind;

namespace {

// Lives for the whole process: threads may still release locks while
// static objects are torn down at exit.
struct LockTable {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> locked;
};

LockTable& lock_table() {
  // Process-wide: a folder's lock guards files every writer in the process
  // shares.
  static LockTable* table = new LockTable;
  return *table;
}

// Component by component: repeated and trailing separators and "."
// components make no difference.
std::string lock_key(const fs::path& folder) {
  const std::string& text = folder.native();
  std::string key;
  key.reserve(text.size());
  std::size_t pos = 0;
  if (!text.empty() && text.front() == '/') {
    key.push_back('/');
    pos = 1;
  }
  while (pos < text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (!key.empty() && key.back() != '/') key.push_back('/');
    for (char c : part) key.push_back(c);
  }
  return key;
}

[[nodiscard]] std::expected<File, IoError> duplicate(const File& file) {
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return File(fd);
}

class LockHold final : public syncsafe::SessionSealing::Hold {
 public:
  explicit LockHold(SessionFolderLock lock) : lock_(std::move(lock)) {}

 private:
  SessionFolderLock lock_;
};

class FolderSealing final : public syncsafe::SessionSealing {
 public:
  std::unique_ptr<Hold> lock_for_path(const fs::path& path) override {
    auto lock = lock_session_for_path(path);
    if (!lock) return nullptr;
    return std::make_unique<LockHold>(std::move(*lock));
  }
  [[nodiscard]] std::expected<std::optional<syncsafe::Bytes>, IoError> seal_for_path(
      const fs::path& path, ByteView plain) override {
    return seal_bytes_for_path(path, plain);
  }
};

std::vector<std::uint8_t> copy_out(const SecretBytes& bytes) {
  return std::vector<std::uint8_t>(bytes.span().begin(), bytes.span().end());
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_session_file_impl(
    const fs::path& path) {
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto where = syncsafe::session_folder_of(path);
  if (!where) return bytes;
  switch (sniff_sealed_kind(*bytes)) {
    case syncsafe::FileKind::Plain:
      return bytes;
    case syncsafe::FileKind::SealedRecord: {
      auto records = open_session_file(where->folder, where->relative, syncsafe::as_text(*bytes));
      if (!records) return std::unexpected(io_error_from_seal_error(records.error()).at(path));
      // Never longer than the sealed file, so the join does not reallocate.
      std::vector<std::uint8_t> joined;
      joined.reserve(bytes->size());
      for (const SecretBytes& record : records->records) {
        joined.insert(joined.end(), record.span().begin(), record.span().end());
        joined.push_back('\n');
      }
      return joined;
    }
    case syncsafe::FileKind::SealedStream: {
      auto plain = open_session_stream_bytes(where->folder, where->relative, *bytes);
      if (!plain) return std::unexpected(io_error_from_seal_error(plain.error()).at(path));
      return copy_out(*plain);
    }
  }
  return bytes;
}

}  // namespace

// Locks.

SessionFolderLock& SessionFolderLock::operator=(SessionFolderLock&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void SessionFolderLock::release() {
  if (!held_) return;
  held_ = false;
  LockTable& table = lock_table();
  {
    std::lock_guard lock(table.mutex);
    table.locked.erase(lock_key(folder_));
  }
  common::note_lock_released(common::LockRank::SessionFolder);
  // Every waiter looks again; those whose folder is still locked go back to
  // waiting.
  table.changed.notify_all();
}

SessionFolderLock lock_session_folder(const fs::path& folder) {
  common::check_lock_order(common::LockRank::SessionFolder);
  LockTable& table = lock_table();
  std::string key = lock_key(folder);
  std::unique_lock lock(table.mutex);
  table.changed.wait(lock, [&] { return !table.locked.contains(key); });
  table.locked.insert(std::move(key));
  common::note_lock_taken(common::LockRank::SessionFolder);
  return SessionFolderLock(folder);
}

std::optional<SessionFolderLock> lock_session_for_path(const fs::path& path) {
  auto where = syncsafe::session_folder_of(path);
  if (!where) return std::nullopt;
  return lock_session_folder(where->folder);
}

void unlock_session_folder(SessionFolderLock guard) { guard.release(); }

bool folder_is_referenced(const fs::path& path) { return folder_refs().count(path) > 0; }

// Sealing context and writers.

std::expected<std::optional<SealingContext>, IoError> session_cipher_for_path(
    const fs::path& path) {
  auto where = syncsafe::session_folder_of(path);
  if (!where) return std::nullopt;
  if (where->relative == KEY_FILE_NAME) return std::nullopt;
  struct stat info {};
  if (::stat(where->folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(IoError::with_message(
        IoErrorKind::NotFound, fmt::format("no session folder: {}", where->folder.string()),
        where->folder));
  }
  auto key = sealing_state().ensure_session_key(where->folder);
  if (!key) return std::unexpected(io_error_from_seal_error(key.error()));
  return SealingContext{where->folder, where->relative, std::move(*key)};
}

std::expected<std::optional<std::vector<std::uint8_t>>, IoError> seal_bytes_for_path(
    const fs::path& path, ByteView plaintext) {
  auto context = session_cipher_for_path(path);
  if (!context) return std::unexpected(context.error());
  if (!*context) return std::nullopt;
  return seal_bytes((*context)->key, (*context)->relative, plaintext);
}

std::expected<SessionFileWriter, IoError> create_session_file_writer(
    const fs::path& create_path, const fs::path& sealing_path,
    const std::optional<PcmFormat>& format) {
  auto context = session_cipher_for_path(sealing_path);
  if (!context) return std::unexpected(context.error());
  if (!*context && !format) {
    auto file = syncsafe::create_file_retrying(create_path);
    if (!file) return std::unexpected(file.error().at(create_path));
    return SessionFileWriter::plain(std::move(*file));
  }
  // The header is part of the file before the file has its name: a writer
  // killed in between leaves no file or a readable header, never an empty
  // file that would read as a complete, empty stream.
  const fs::path temp = syncsafe::temp_sibling_path(create_path);
  auto file = syncsafe::create_file_retrying(temp);
  if (!file) return std::unexpected(file.error().at(create_path));
  auto writer = *context ? create_stream_writer(std::move(*file), (*context)->key,
                                                (*context)->relative, format)
                         : SessionFileWriter::plain_wav(std::move(*file), *format);
  if (writer) {
    auto renamed = syncsafe::rename_retrying(temp, create_path);
    if (renamed) return writer;
    writer = std::unexpected(renamed.error());
  }
  ::unlink(temp.c_str());
  return std::unexpected(writer.error().at(create_path));
}

std::expected<SessionFileWriter, IoError> create_session_file_locked(
    const fs::path& create_path, const fs::path& sealing_path,
    const std::optional<PcmFormat>& format) {
  auto lock = lock_session_for_path(create_path);
  return create_session_file_writer(create_path, sealing_path, format);
}

// Recognising and opening.

std::expected<SniffedFile, IoError> sniff_file_kind(const fs::path& path) {
  auto file = syncsafe::open_retrying(path);
  if (!file) return std::unexpected(file.error());
  std::array<std::uint8_t, 4> first{};
  auto got = file->read_up_to(first);
  if (!got) return std::unexpected(got.error().at(path));
  const auto kind = sniff_sealed_kind(ByteView(first.data(), *got));
  return SniffedFile{std::move(*file), kind};
}

bool holds_no_content(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (info.st_size == 0) return true;
  if (info.st_size != 24 && info.st_size != 52) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  File file(fd);
  std::array<std::uint8_t, 4> first{};
  auto got = file.read_up_to(first);
  return got && *got == 4 && std::memcmp(first.data(), "TSS1", 4) == 0;
}

std::expected<SealedRecords, SealError> open_session_file(const fs::path& folder,
                                                          std::string_view relative,
                                                          std::string_view text) {
  // After a first line other than the header no line can be read, which
  // is not the same as a file without lines.
  if (!has_record_header(text) && !is_cut_short_record_header(text))
    return std::unexpected(SealError::format("unknown record file header"));
  SealingState& state = sealing_state();
  auto primary = state.session_key_for_folder(folder);
  if (primary) {
    SealedRecords first = read_sealed_records(std::span(&*primary, 1), relative, text);
    if (first.unopened == 0) return first;
  }
  CandidateKeys keys;
  if (primary) keys.push_back(primary->clone());
  for (SessionKey& key : state.resolve_session_key(folder)) keys.push_back(std::move(key));
  SealedRecords all = read_sealed_records(keys, relative, text);
  // Sealed lines of which none opens are someone else's records (another
  // session's key.json in place), never an empty file.
  const bool none_opened = all.records.empty() && all.unopened > 0;
  if (!primary && (none_opened || keys.empty())) return std::unexpected(primary.error());
  if (none_opened) return std::unexpected(SealError::auth());
  return all;
}

std::expected<MediaReader, SealError> open_session_stream(const fs::path& folder, const File& file,
                                                          std::string_view relative) {
  SealingState& state = sealing_state();
  auto primary = state.session_key_for_folder(folder);
  if (primary) {
    auto copy = duplicate(file);
    if (!copy) return std::unexpected(SealError::io(copy.error()));
    auto reader = open_sealed_stream(std::move(*copy), std::span(&*primary, 1), relative);
    if (reader || reader.error().kind() != SealErrorKind::Auth) return reader;
  }
  CandidateKeys candidates = state.resolve_session_key(folder);
  if (candidates.empty()) {
    if (!primary) return std::unexpected(primary.error());
    return std::unexpected(SealError::auth());
  }
  auto copy = duplicate(file);
  if (!copy) return std::unexpected(SealError::io(copy.error()));
  auto reader = open_sealed_stream(std::move(*copy), candidates, relative);
  if (!reader && reader.error().kind() == SealErrorKind::Auth && !primary) {
    return std::unexpected(primary.error());
  }
  return reader;
}

std::expected<void, SealError> open_session_stream_bytes_into(const fs::path& folder,
                                                              std::string_view relative,
                                                              ByteView sealed,
                                                              OpenedBytesBuffers& buffers) {
  SealingState& state = sealing_state();
  auto primary = state.session_key_for_folder(folder);
  if (primary) {
    auto plain = open_sealed_bytes_into(std::span(&*primary, 1), relative, sealed, buffers);
    if (plain || plain.error().kind() != SealErrorKind::Auth) return plain;
  }
  CandidateKeys candidates = state.resolve_session_key(folder);
  if (candidates.empty()) {
    if (!primary) return std::unexpected(primary.error());
    return std::unexpected(SealError::auth());
  }
  auto plain = open_sealed_bytes_into(candidates, relative, sealed, buffers);
  if (!plain && plain.error().kind() == SealErrorKind::Auth && !primary) {
    return std::unexpected(primary.error());
  }
  return plain;
}

std::expected<SecretBytes, SealError> open_session_stream_bytes(const fs::path& folder,
                                                                std::string_view relative,
                                                                ByteView sealed) {
  OpenedBytesBuffers buffers;
  if (auto opened = open_session_stream_bytes_into(folder, relative, sealed, buffers); !opened)
    return std::unexpected(opened.error());
  return std::move(buffers.plain);
}

IoError sealed_outside_session_error(const fs::path& path) {
  return IoError::with_message(IoErrorKind::InvalidData,
                               fmt::format("sealed file outside a session: {}", path.string()),
                               path);
}

// Whole files.

std::expected<std::vector<std::uint8_t>, IoError> read_session_file(const fs::path& path) {
  return read_session_file_impl(path);
}

std::expected<ByteView, IoError> read_session_file_in(int dir, const fs::path& folder,
                                                      const char* name, SessionFileBuffers& buffers,
                                                      std::optional<std::uint64_t> size_hint,
                                                      OpenedFileStatus* opened_status) {
  std::vector<std::uint8_t>& storage = buffers.file;
  // The whole path only where it is needed: a failure's message, a sealed
  // file's place in its session.
  const auto path = [&] { return folder / name; };
  auto size = syncsafe::with_retries([&]() -> std::expected<std::size_t, IoError> {
    if (opened_status != nullptr) *opened_status = {};
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno, path()));
    File file(fd);
    // The size is a hint (the file may change under the read); one byte
    // more leaves room for the read that finds the end. Asked again by
    // every attempt: a retry may open another file.
    std::optional<std::uint64_t> hint = size_hint;
    if (!hint) {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && info.st_size >= 0) {
        hint = static_cast<std::uint64_t>(info.st_size);
        if (opened_status != nullptr) *opened_status = {true, info};
      }
    }
    const std::size_t want = hint ? static_cast<std::size_t>(*hint) + 1 : 16384;
    if (storage.size() < want) storage.resize(want);
    std::size_t have = 0;
    while (true) {
      const std::size_t asked = storage.size() - have;
      const ssize_t got = ::read(fd, storage.data() + have, asked);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(IoError::from_errno(errno, path()));
      if (got == 0) return have;
      have += static_cast<std::size_t>(got);
      // A read that stopped short at the size the file was seen to have
      // ended at its end: the read that would find it saved.
      if (static_cast<std::size_t>(got) < asked && hint && have == *hint) return have;
      if (have == storage.size()) storage.resize(storage.size() * 2);
    }
  });
  if (!size) return std::unexpected(size.error());
  const ByteView bytes(storage.data(), *size);
  const syncsafe::FileKind kind = sniff_sealed_kind(bytes);
  if (kind == syncsafe::FileKind::Plain) return bytes;
  const fs::path file_path = path();
  auto where = syncsafe::session_folder_of(file_path);
  if (!where) return bytes;
  SecretBytes& plain = buffers.opened.plain;
  if (kind == syncsafe::FileKind::SealedStream) {
    auto opened =
        open_session_stream_bytes_into(where->folder, where->relative, bytes, buffers.opened);
    if (!opened) return std::unexpected(io_error_from_seal_error(opened.error()).at(file_path));
    return plain.span();
  }
  auto records = open_session_file(where->folder, where->relative, syncsafe::as_text(bytes));
  if (!records) return std::unexpected(io_error_from_seal_error(records.error()).at(file_path));
  plain.resize(0);
  static constexpr std::uint8_t kLineFeed = '\n';
  for (const SecretBytes& record : records->records) {
    plain.append(record.span());
    plain.append(std::span(&kLineFeed, 1));
  }
  return plain.span();
}

std::expected<std::vector<std::uint8_t>, IoError> read_session_file_if_present(fs::path path) {
  return read_session_file_impl(path);
}

std::expected<std::vector<std::uint8_t>, IoError> read_session_file_retrying(const fs::path& path) {
  return read_session_file_impl(path);
}

syncsafe::SessionSealing& session_sealing() {
  // Process-wide: it holds nothing; sealing comes from sealing_state().
  static FolderSealing sealing;
  return sealing;
}

std::expected<void, IoError> write_session_bytes(const fs::path& path,
                                                 std::vector<std::uint8_t> bytes) {
  return syncsafe::write_session_file_synced(path, bytes, session_sealing());
}

std::expected<fs::path, IoError> stage_session_file_atomic(const AudioFileWrite& request) {
  const fs::path& target = request.target;
  const fs::path temp = syncsafe::temp_sibling_path(target);
  auto failed = [&](const IoError& error) -> std::expected<fs::path, IoError> {
    ::unlink(temp.c_str());
    return std::unexpected(error.at(target));
  };

  std::expected<SessionFileWriter, IoError> writer = std::unexpected(IoError());
  {
    auto lock = lock_session_for_path(temp);
    // Sealed for the target: the stream is bound to the path it is read at,
    // not to the temporary name it is written under.
    writer = create_session_file_writer(temp, target, PcmFormat{request.sample_rate, 1, 16});
  }
  if (!writer) return failed(writer.error());

  constexpr std::size_t kBlockSamples = 32768;
  std::vector<std::uint8_t> block;
  block.reserve(kBlockSamples * 2);
  const std::span<const std::int16_t> all = request.samples;
  const std::size_t channels = std::max<std::size_t>(request.channels, 1);
  const std::size_t frames = (all.size() + channels - 1) / channels;
  for (std::size_t start = 0; channels > 1 && start < frames; start += kBlockSamples) {
    const std::size_t count = std::min(kBlockSamples, frames - start);
    block.resize(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = std::min((start + i) * channels + request.lane, all.size() - 1);
      const auto sample = static_cast<std::uint16_t>(all[at]);
      block[2 * i] = static_cast<std::uint8_t>(sample);
      block[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
    if (auto written = writer_write_all(*writer, block); !written) return failed(written.error());
  }
  for (std::size_t start = 0; channels == 1 && start < all.size(); start += kBlockSamples) {
    const std::size_t count = std::min(kBlockSamples, all.size() - start);
    // Little-endian 16-bit samples, as WAV stores them: on a little-endian
    // machine the samples' own bytes, copied in one pass.
    block.resize(count * 2);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(block.data(), request.samples.data() + start, count * 2);
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        const auto sample = static_cast<std::uint16_t>(request.samples[start + i]);
        block[2 * i] = static_cast<std::uint8_t>(sample);
        block[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
      }
    }
    if (auto written = writer_write_all(*writer, block); !written) return failed(written.error());
  }
  auto file = finish_session_file_writer(std::move(*writer));
  if (!file) return failed(file.error());
  if (auto synced = file->sync(); !synced) return failed(synced.error());
  if (auto closed = file->close(); !closed) return failed(closed.error());
  return temp;
}

std::expected<void, IoError> commit_staged_file(const fs::path& staged, const fs::path& target) {
  auto lock = lock_session_for_path(target);
  if (auto renamed = syncsafe::rename_retrying(staged, target); !renamed) {
    ::unlink(staged.c_str());
    return std::unexpected(renamed.error().at(target));
  }
  return {};
}

std::expected<void, IoError> write_session_file_atomic(const AudioFileWrite& request) {
  auto staged = stage_session_file_atomic(request);
  if (!staged) return std::unexpected(staged.error());
  return commit_staged_file(*staged, request.target);
}

}  // namespace tamsu::sealfile
