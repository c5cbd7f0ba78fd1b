#include "tamsu/sealfile/rekey.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "copy_hooks.hpp"
#include "rekey_copy.hpp"
#include "tamsu/common/lines.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/sealfile/cipher.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::sealfile {

namespace fs = std::filesystem;
using syncsafe::File;
using syncsafe::FileKind;
using syncsafe::IoError;
using syncsafe::IoErrorKind;

namespace {

constexpr std::size_t kHashChunk = 16384;
constexpr std::size_t kResealChunk = 8192;
constexpr std::size_t kRecordProbe = 65536;
constexpr std::string_view kRekeySuffix = ".rekey.tmp";
constexpr std::string_view kResealSuffix = ".reseal.tmp";

fs::path temp_beside(const fs::path& path, std::string_view suffix) {
  return path.parent_path() / (common::utf8_lossy(path.filename().native()) + std::string(suffix));
}

// A failure to remove is ignored: the caller is already reporting the
// error that matters, and a leftover copy is never read as a session file.
void remove_quietly(const fs::path& path) { (void)syncsafe::remove_file_retrying(path); }

[[nodiscard]] std::expected<void, IoError> seek_to_start(const File& file) {
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_rest(File& file) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    auto got = file.read_up_to(chunk);
    if (!got) return std::unexpected(got.error());
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    if (*got < chunk.size()) return out;
  }
}

// Which key opens segment 0, as the stream reader's own probe decides:
// none when no key does, or on any read or header failure.
std::optional<std::size_t> find_stream_key(const File& file, std::span<const SessionKey> keys,
                                           std::string_view relative) {
  auto found = probe_stream_key(file, keys, relative);
  if (!found) return std::nullopt;
  return *found;
}

// Whether the text holds its first record line whole, or shows that no
// record line can follow (a first line other than the header): more of the
// file would tell nothing more of the key it is sealed with.
bool first_record_settled(std::string_view text) {
  bool header = true;
  bool settled = false;
  common::for_each_line(text, [&](std::string_view line, bool terminated) {
    if (!terminated) return false;
    if (header) {
      header = false;
      settled = line != RECORD_FILE_HEADER;
      return !settled;
    }
    if (line.empty()) return true;
    settled = true;
    return false;
  });
  return settled;
}

// A record file from its position up to the end of its first record line,
// however long that line is (or to the file's end), read a probe's worth
// at a time.
std::optional<std::vector<std::uint8_t>> read_to_first_record(File& file) {
  std::vector<std::uint8_t> head;
  for (;;) {
    const std::size_t had = head.size();
    head.resize(had + kRecordProbe);
    auto got = file.read_up_to(std::span(head).subspan(had));
    if (!got) return std::nullopt;
    head.resize(had + *got);
    if (*got < kRecordProbe || first_record_settled(syncsafe::as_text(head))) return head;
  }
}

// Length-prefixed, so records split or joined differently never collide.
Sha256Digest digest_of_records(std::span<const SecretBytes> records) {
  common::Sha256Stream hash;
  for (const SecretBytes& record : records) {
    std::array<std::uint8_t, 8> length{};
    std::uint64_t size = record.size();
    for (std::size_t i = 0; i < length.size(); ++i) {
      length[i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    hash.update(length);
    hash.update(record.span());
  }
  return hash.digest();
}

IoError does_not_read_back(std::string_view relative) {
  return IoError::with_message(
      IoErrorKind::InvalidData,
      fmt::format("the re-sealed copy of {} does not read back", relative));
}

IoError refused(std::string_view what, const fs::path& source, const fs::path& target,
                IoErrorKind kind = IoErrorKind::InvalidData) {
  return IoError::with_message(kind,
                               fmt::format("{}: {} -> {}", what, source.string(), target.string()));
}

void copy_written(const CopyHooks* hooks, const fs::path& temp) {
  if (hooks != nullptr && hooks->after_copy_written) hooks->after_copy_written(temp);
}

// How a copy is proven to hold the source's plaintext: by a digest taken
// while copying (the source may be replaced meanwhile, so it is checked
// against that digest again), or, when the source stays in place, by reading
// it once more beside the copy, which costs one decryption rather than two
// SHA-256 passes.
enum class CopyCheck { Digest, ReadBoth };

struct StreamCopy {
  MediaReader& source;
  const fs::path& temp;
  const SessionKey& key;
  std::string_view relative;
  std::size_t chunk = kHashChunk;
  const CopyHooks* hooks = nullptr;
  CopyCheck check = CopyCheck::Digest;
  const std::atomic<bool>* cancel = nullptr;
};

IoError cancelled_error() { return IoError::with_message(IoErrorKind::Other, "cancelled"); }

bool is_cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// The copy opened under the key it was written with, as finished or
// unfinished as the source; what does not open so is a copy that does not
// read back.
[[nodiscard]] std::expected<MediaReader, IoError> open_copy_for_check(const StreamCopy& copy,
                                                                      bool unfinished) {
  auto file = syncsafe::open_retrying(copy.temp);
  if (!file) return std::unexpected(file.error());
  auto reader = open_stream_with_key(std::move(*file), copy.key, copy.relative);
  if (!reader) {
    if (reader.error().kind() == SealErrorKind::Io) {
      return std::unexpected(io_error_from_seal_error(reader.error()));
    }
    return std::unexpected(does_not_read_back(copy.relative));
  }
  if (reader->unfinished() != unfinished) return std::unexpected(does_not_read_back(copy.relative));
  return std::move(*reader);
}

// Writing back a large copy as it is made, so that the flush before its
// rename waits for the last few megabytes rather than all of them.
constexpr std::uint64_t kWritebackStep = std::uint64_t{4} << 20;

void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

// Opens the copy with the key it was written under and checks that it
// ends as the source did and holds the same plaintext.
[[nodiscard]] std::expected<void, IoError> verify_stream_copy(const StreamCopy& copy,
                                                              bool unfinished,
                                                              const Sha256Digest& digest) {
  auto reader = open_copy_for_check(copy, unfinished);
  if (!reader) return std::unexpected(reader.error());
  auto read_back = sha256_of_stream(*reader);
  if (!read_back) {
    if (read_back.error().kind() == IoErrorKind::InvalidData) {
      return std::unexpected(does_not_read_back(copy.relative));
    }
    return std::unexpected(read_back.error());
  }
  if (*read_back != digest) return std::unexpected(does_not_read_back(copy.relative));
  return {};
}

// Reads the copy, under the key it was written with, beside the source from
// its start: both must end together, the copy as finished or unfinished as
// the source, and hold the same plaintext.
[[nodiscard]] std::expected<void, IoError> compare_stream_copy(const StreamCopy& copy,
                                                               bool unfinished) {
  auto reader = open_copy_for_check(copy, unfinished);
  if (!reader) return std::unexpected(reader.error());
  copy.source.seek_to(0);
  SecretBytes theirs(kSegmentPlaintext);
  SecretBytes ours(kSegmentPlaintext);
  auto read_full = [](MediaReader& from, SecretBytes& into) -> std::expected<std::size_t, IoError> {
    std::size_t filled = 0;
    while (filled < into.size()) {
      auto got = from.read(into.mutable_span().subspan(filled));
      if (!got) {
        if (got.error().kind() == IoErrorKind::Interrupted) continue;
        return std::unexpected(got.error());
      }
      if (*got == 0) break;
      filled += *got;
    }
    return filled;
  };
  for (;;) {
    if (is_cancelled(copy.cancel)) return std::unexpected(cancelled_error());
    auto source_got = read_full(copy.source, theirs);
    if (!source_got) return std::unexpected(source_got.error());
    auto copy_got = read_full(*reader, ours);
    if (!copy_got) {
      if (copy_got.error().kind() == IoErrorKind::InvalidData) {
        return std::unexpected(does_not_read_back(copy.relative));
      }
      return std::unexpected(copy_got.error());
    }
    if (*source_got != *copy_got || std::memcmp(theirs.data(), ours.data(), *source_got) != 0) {
      return std::unexpected(does_not_read_back(copy.relative));
    }
    if (*source_got < theirs.size()) return {};
  }
}

// Reads the copy, under the key it was written with, against the source's
// plaintext as it was read for the copy: the same bytes, ending together,
// the copy as finished or unfinished as the source.
[[nodiscard]] std::expected<void, IoError> compare_copy_with_plaintext(const StreamCopy& copy,
                                                                       bool unfinished,
                                                                       ByteView plaintext) {
  auto reader = open_copy_for_check(copy, unfinished);
  if (!reader) return std::unexpected(reader.error());
  SecretBytes ours(kSegmentPlaintext);
  std::size_t compared = 0;
  for (;;) {
    if (is_cancelled(copy.cancel)) return std::unexpected(cancelled_error());
    auto got = reader->read(ours.mutable_span());
    if (!got) {
      if (got.error().kind() == IoErrorKind::Interrupted) continue;
      if (got.error().kind() == IoErrorKind::InvalidData) {
        return std::unexpected(does_not_read_back(copy.relative));
      }
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    if (*got > plaintext.size() - compared ||
        std::memcmp(ours.data(), plaintext.data() + compared, *got) != 0) {
      return std::unexpected(does_not_read_back(copy.relative));
    }
    compared += *got;
  }
  if (compared != plaintext.size()) return std::unexpected(does_not_read_back(copy.relative));
  return {};
}

// A re-sealed source up to this long is kept in memory while it is copied
// and the copy compared with that, saving a second decryption of the
// source; a longer one is read once more for the comparison.
constexpr std::uint64_t kKeptPlaintextMax = std::uint64_t{32} << 20;

// Writes the source's plaintext into the temporary file under the new key,
// finished or unfinished as the source is, flushes it and proves it reads
// back. The temporary file is left for the caller to rename or remove.
[[nodiscard]] std::expected<void, IoError> write_verified_stream_copy(const StreamCopy& copy) {
  auto file = syncsafe::create_file_retrying(copy.temp);
  if (!file) return std::unexpected(file.error());
  // Owned by the writer from here on, and open until it is closed below.
  const int fd = file->fd();
  auto writer =
      create_stream_writer(std::move(*file), copy.key, copy.relative, copy.source.format());
  if (!writer) return std::unexpected(writer.error());

  const bool digest = copy.check == CopyCheck::Digest;
  const std::uint64_t keep_up_to = copy.hooks != nullptr && copy.hooks->keep_plaintext_up_to
                                       ? *copy.hooks->keep_plaintext_up_to
                                       : kKeptPlaintextMax;
  const bool keep = !digest && copy.source.position() == 0 && copy.source.total_len() <= keep_up_to;
  SecretBytes kept(keep ? static_cast<std::size_t>(copy.source.total_len()) : 0);
  common::Sha256Stream hash;
  SecretBytes buffer(keep ? 0 : copy.chunk);
  std::uint64_t copied = 0;
  std::uint64_t written_back = 0;
  for (;;) {
    if (is_cancelled(copy.cancel)) return std::unexpected(cancelled_error());
    const std::span<std::uint8_t> into =
        keep
            ? kept.mutable_span().subspan(
                  static_cast<std::size_t>(copied),
                  std::min<std::size_t>(copy.chunk, kept.size() - static_cast<std::size_t>(copied)))
            : buffer.mutable_span();
    if (into.empty()) break;
    auto got = copy.source.read(into);
    if (!got) {
      if (got.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    const ByteView piece(into.data(), *got);
    if (digest) hash.update(piece);
    if (auto written = writer_write_all(*writer, piece); !written) return written;
    copied += *got;
    if (copied - written_back >= kWritebackStep) {
      start_writeback(fd);
      written_back = copied;
    }
  }

  const bool unfinished = copy.source.unfinished();
  auto closed = unfinished ? close_writer_unfinished(std::move(*writer))
                           : finish_session_file_writer(std::move(*writer));
  if (!closed) return std::unexpected(closed.error());
  if (auto synced = closed->sync(); !synced) return synced;
  if (auto done = closed->close(); !done) return done;

  copy_written(copy.hooks, copy.temp);
  if (keep) return compare_copy_with_plaintext(copy, unfinished, kept.span().first(copied));
  if (!digest) return compare_stream_copy(copy, unfinished);
  return verify_stream_copy(copy, unfinished, hash.digest());
}

struct RecordCopy {
  const fs::path& temp;
  const SessionKey& key;
  std::string_view relative;
  std::span<const SecretBytes> records;
  const CopyHooks* hooks = nullptr;
};

// The sealed record file of the records under the key, written to the
// temporary file, flushed and read back record for record.
[[nodiscard]] std::expected<void, IoError> write_verified_record_copy(const RecordCopy& copy) {
  std::string content = std::string(RECORD_FILE_HEADER) + "\n";
  for (const SecretBytes& record : copy.records) {
    content += seal_record_line(copy.key, copy.relative, record.span());
    content += '\n';
  }
  auto file = syncsafe::create_file_retrying(copy.temp);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(syncsafe::as_bytes(content)); !written) return written;
  if (auto synced = file->sync(); !synced) return synced;
  if (auto done = file->close(); !done) return done;

  copy_written(copy.hooks, copy.temp);
  auto read_back = syncsafe::read_retrying(copy.temp);
  if (!read_back) return std::unexpected(read_back.error());
  const SealedRecords opened =
      read_sealed_records(std::span(&copy.key, 1), copy.relative, syncsafe::as_text(*read_back));
  if (opened.unopened != 0 ||
      digest_of_records(opened.records) != digest_of_records(copy.records)) {
    return std::unexpected(does_not_read_back(copy.relative));
  }
  return {};
}

CandidateKeys key_list(const SessionKey& primary, CandidateKeys candidates) {
  CandidateKeys keys;
  keys.push_back(primary.clone());
  for (SessionKey& key : candidates) keys.push_back(std::move(key));
  return keys;
}

struct RekeySource {
  const fs::path& path;
  const syncsafe::SessionFolder& where;
  File file;  // at its start
  FileSnapshot snapshot;
  const SessionKey& key;
  CandidateKeys candidates;
  const CopyHooks& hooks;
};

[[nodiscard]] std::expected<bool, IoError> rekey_records(RekeySource source) {
  auto bytes = read_rest(source.file);
  if (!bytes) return std::unexpected(bytes.error().at(source.path));
  const std::string_view text = syncsafe::as_text(*bytes);
  if (!has_record_header(text)) return false;
  const CandidateKeys keys = key_list(source.key, std::move(source.candidates));
  const std::string_view relative = source.where.relative;
  // A torn last line, still being written or cut by a crash, counts as
  // torn, not unopened: no reason to refuse.
  const SealedRecords all = read_sealed_records(keys, relative, text);
  if (all.unopened > 0) return false;
  common::Sha256Stream hash;
  hash.update(*bytes);
  const Sha256Digest raw = hash.digest();

  const fs::path temp = temp_beside(source.path, kRekeySuffix);
  auto written =
      write_verified_record_copy({temp, source.key, relative, all.records, &source.hooks});
  if (!written) {
    remove_quietly(temp);
    return std::unexpected(written.error());
  }
  if (!file_unchanged_with_digest(source.path, source.snapshot, raw)) {
    remove_quietly(temp);
    return false;
  }
  if (auto renamed = syncsafe::rename_retrying(temp, source.path); !renamed) {
    remove_quietly(temp);
    return std::unexpected(renamed.error());
  }
  if (auto synced = sync_parent_dir(source.path); !synced) return std::unexpected(synced.error());
  return true;
}

[[nodiscard]] std::expected<bool, IoError> rekey_stream(RekeySource source) {
  auto raw = sha256_of_file(source.file);
  if (!raw) return std::unexpected(raw.error().at(source.path));
  if (auto rewound = seek_to_start(source.file); !rewound) return std::unexpected(rewound.error());
  auto reader =
      open_sealed_stream(std::move(source.file), source.candidates, source.where.relative);
  if (!reader) return std::unexpected(io_error_from_seal_error(reader.error()).at(source.path));

  const fs::path temp = temp_beside(source.path, kRekeySuffix);
  auto copied = copy_for_rekey({*reader, temp, source.key, source.where.relative, source.path,
                                source.snapshot, *raw, &source.hooks});
  if (!copied || *copied == CopyOutcome::NotReplaced) {
    remove_quietly(temp);
    if (!copied) return std::unexpected(copied.error());
    return false;
  }
  if (auto synced = sync_parent_dir(source.path); !synced) return std::unexpected(synced.error());
  return true;
}

}  // namespace

std::expected<FileSnapshot, IoError> snapshot_of(const File& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(IoError::from_errno(errno));
  return FileSnapshot{static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec,
                      info.st_mtim.tv_nsec};
}

std::expected<Sha256Digest, IoError> sha256_of_file(File& file) {
  common::Sha256Stream hash;
  std::vector<std::uint8_t> buffer(kHashChunk);
  for (;;) {
    auto got = file.read_up_to(buffer);
    if (!got) return std::unexpected(got.error());
    hash.update(ByteView(buffer.data(), *got));
    if (*got < buffer.size()) return hash.digest();
  }
}

std::expected<Sha256Digest, IoError> sha256_of_stream(MediaReader& reader) {
  common::Sha256Stream hash;
  SecretBytes buffer(kHashChunk);
  for (;;) {
    auto got = reader.read(buffer.mutable_span());
    if (!got) {
      if (got.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) return hash.digest();
    hash.update(ByteView(buffer.data(), *got));
  }
}

bool file_unchanged_with_digest(const fs::path& path, const FileSnapshot& snapshot,
                                const Sha256Digest& digest) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const FileSnapshot now{static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec,
                         info.st_mtim.tv_nsec};
  if (now != snapshot) return false;
  auto file = syncsafe::open_retrying(path);
  if (!file) return false;
  auto current = sha256_of_file(*file);
  return current && *current == digest;
}

std::expected<void, IoError> sync_parent_dir(const fs::path& path) {
  if (!path.has_filename() || !path.has_parent_path()) return {};
  // Through syncsafe's flush, which the write-fault hooks see.
  return syncsafe::sync_folder_retrying(path.parent_path());
}

IoError not_sealed_error(const fs::path& source, const fs::path& target) {
  return refused("not sealed", source, target, IoErrorKind::InvalidInput);
}

bool file_needs_rekey(const fs::path& path) {
  auto where = syncsafe::session_folder_of(path);
  if (!where || where->relative == KEY_FILE_NAME) return false;
  SealingState& state = sealing_state();
  auto key = state.session_key_for_folder(where->folder);
  if (!key) return false;
  auto sniffed = sniff_file_kind(path);
  if (!sniffed) return false;
  const std::span<const SessionKey> own(&*key, 1);

  switch (sniffed->kind) {
    case FileKind::Plain:
      return false;
    case FileKind::SealedStream: {
      if (find_stream_key(sniffed->file, own, where->relative)) return false;
      const CandidateKeys candidates = state.resolve_session_key(where->folder);
      return find_stream_key(sniffed->file, candidates, where->relative).has_value();
    }
    case FileKind::SealedRecord: {
      if (!seek_to_start(sniffed->file)) return false;
      auto head = read_to_first_record(sniffed->file);
      if (!head) return false;
      if (first_record_opens_with(own, where->relative, syncsafe::as_text(*head))) return false;
      const CandidateKeys candidates = state.resolve_session_key(where->folder);
      return first_record_opens_with(candidates, where->relative, syncsafe::as_text(*head))
          .has_value();
    }
  }
  return false;
}

std::expected<bool, IoError> rekey_session_file(const fs::path& path) {
  return rekey_session_file(path, CopyHooks{});
}

std::expected<bool, IoError> rekey_session_file(const fs::path& path, const CopyHooks& hooks) {
  auto where = syncsafe::session_folder_of(path);
  if (!where) return false;
  SessionFolderLock lock = lock_session_folder(where->folder);
  // A writer holding the file open would go on writing to the file the
  // rename takes away.
  if (folder_is_referenced(path) || !file_needs_rekey(path)) return false;

  SealingState& state = sealing_state();
  auto key = state.session_key_for_folder(where->folder);
  if (!key) return std::unexpected(io_error_from_seal_error(key.error()));
  // The copy must open under the key key.json holds. A key.json put in
  // place since the folder's key was cached (a file-sync tool's copy from
  // another machine) holds another one: a file moved onto the cached key
  // would open under no key file once the cache is gone.
  auto key_json = syncsafe::read_retrying(where->folder / KEY_FILE_NAME);
  if (!key_json) return std::unexpected(key_json.error());
  auto held = state.unwrap_key_file_with_held_keys(*key_json);
  if (!held) return std::unexpected(io_error_from_seal_error(held.error()));
  if (!held->equals(*key)) return false;
  CandidateKeys candidates = state.resolve_session_key(where->folder);

  auto sniffed = sniff_file_kind(path);
  if (!sniffed) return std::unexpected(sniffed.error());
  auto snapshot = snapshot_of(sniffed->file);
  if (!snapshot) return std::unexpected(snapshot.error().at(path));
  if (auto rewound = seek_to_start(sniffed->file); !rewound)
    return std::unexpected(rewound.error());

  RekeySource source{path, *where, std::move(sniffed->file), *snapshot, *key, std::move(candidates),
                     hooks};
  if (sniffed->kind == FileKind::SealedRecord) return rekey_records(std::move(source));
  return rekey_stream(std::move(source));
}

std::expected<CopyOutcome, IoError> copy_for_rekey(const RekeyCopy& copy) {
  auto written = write_verified_stream_copy(
      {copy.source, copy.temp, copy.key, copy.relative, kHashChunk, copy.hooks});
  if (!written) return std::unexpected(written.error());
  if (!file_unchanged_with_digest(copy.source_path, copy.snapshot, copy.raw_digest)) {
    return CopyOutcome::NotReplaced;
  }
  if (auto renamed = syncsafe::rename_retrying(copy.temp, copy.source_path); !renamed) {
    return std::unexpected(renamed.error());
  }
  return CopyOutcome::Replaced;
}

std::expected<void, IoError> copy_for_reseal(const ResealCopy& copy) {
  auto written =
      write_verified_stream_copy({copy.source, copy.temp, copy.key, copy.relative, kResealChunk,
                                  copy.hooks, CopyCheck::ReadBoth, copy.cancel});
  if (!written) return written;
  return syncsafe::rename_retrying(copy.temp, copy.target);
}

std::expected<void, IoError> reseal_session_file(const fs::path& source, const fs::path& target) {
  return reseal_session_file(source, target, CopyHooks{});
}

namespace {

// What is refused of a source before the target folder is looked at.
std::expected<void, IoError> check_reseal_source(const fs::path& source, const fs::path& target) {
  if (!syncsafe::session_folder_of(source) || !syncsafe::session_folder_of(target)) {
    return std::unexpected(
        refused("not a session file", source, target, IoErrorKind::InvalidInput));
  }
  auto file = syncsafe::open_retrying(source);
  if (!file) return std::unexpected(file.error());
  std::array<std::uint8_t, 4> magic{};
  auto got = file->read_up_to(magic);
  if (!got || *got < magic.size() || sniff_sealed_kind(magic) == FileKind::Plain)
    return std::unexpected(not_sealed_error(source, target));
  return {};
}

}  // namespace

std::expected<void, IoError> reseal_session_file(const fs::path& source, const fs::path& target,
                                                 const CopyHooks& hooks) {
  if (auto checked = check_reseal_source(source, target); !checked) return checked;
  auto to = syncsafe::session_folder_of(target);
  auto batch = ResealBatch::open(to->folder);
  if (!batch) return std::unexpected(batch.error());
  return reseal_in_batch(*batch, source, target, &hooks, nullptr);
}

std::expected<ResealBatch, IoError> ResealBatch::open(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(IoError::with_message(
        IoErrorKind::NotFound, fmt::format("no session folder: {}", folder.string())));
  }
  SessionFolderLock lock = lock_session_folder(folder);
  auto key = sealing_state().ensure_session_key(folder);
  if (!key) return std::unexpected(io_error_from_seal_error(key.error()));
  return ResealBatch(std::move(lock), std::move(*key));
}

std::expected<void, IoError> ResealBatch::reseal(const fs::path& source, const fs::path& target,
                                                 const std::atomic<bool>* cancel) const {
  return reseal_in_batch(*this, source, target, nullptr, cancel);
}

bool is_cancelled_reseal(const IoError& error) {
  return error.kind() == IoErrorKind::Other && !error.raw_os_error() &&
         error.display() == cancelled_error().display();
}

std::expected<void, IoError> reseal_in_batch(const ResealBatch& batch, const fs::path& source,
                                             const fs::path& target, const CopyHooks* hooks,
                                             const std::atomic<bool>* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  auto from = syncsafe::session_folder_of(source);
  auto to = syncsafe::session_folder_of(target);
  if (!from || !to) {
    return std::unexpected(
        refused("not a session file", source, target, IoErrorKind::InvalidInput));
  }
  if (to->folder != batch.folder()) {
    return std::unexpected(refused("not in the folder being re-sealed into", source, target,
                                   IoErrorKind::InvalidInput));
  }
  auto file = syncsafe::open_retrying(source);
  if (!file) return std::unexpected(file.error());
  std::array<std::uint8_t, 4> magic{};
  auto got = file->read_up_to(magic);
  if (!got || *got < magic.size()) return std::unexpected(not_sealed_error(source, target));
  if (auto rewound = seek_to_start(*file); !rewound) return std::unexpected(rewound.error());
  const FileKind kind = sniff_sealed_kind(magic);
  if (kind == FileKind::Plain) return std::unexpected(not_sealed_error(source, target));

  SealingState& state = sealing_state();
  const SessionKey& key = batch.key_;
  const fs::path temp = temp_beside(target, kResealSuffix);

  if (kind == FileKind::SealedStream) {
    auto reader = open_session_stream(from->folder, *file, from->relative);
    if (!reader) return std::unexpected(io_error_from_seal_error(reader.error()).at(source));
    if (auto copied = copy_for_reseal({*reader, temp, key, to->relative, target, hooks, cancel});
        !copied) {
      remove_quietly(temp);
      return copied;
    }
    return sync_parent_dir(target);
  }

  auto bytes = read_rest(*file);
  if (!bytes) return std::unexpected(bytes.error().at(source));
  const std::string_view text = syncsafe::as_text(*bytes);
  if (!has_record_header(text))
    return std::unexpected(refused("not a sealed record file", source, target));
  auto primary = state.session_key_for_folder(from->folder);
  CandidateKeys keys;
  if (primary) keys.push_back(primary->clone());
  for (SessionKey& candidate : state.resolve_session_key(from->folder))
    keys.push_back(std::move(candidate));
  // The caller removes the source after a split: a line no key opens would
  // be gone for good.
  const SealedRecords all = read_sealed_records(keys, from->relative, text);
  if (all.unopened > 0) {
    if (!primary) return std::unexpected(io_error_from_seal_error(primary.error()).at(source));
    return std::unexpected(refused("sealed lines no key opens", source, target));
  }
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  auto written = write_verified_record_copy({temp, key, to->relative, all.records, hooks});
  if (written) written = syncsafe::rename_retrying(temp, target);
  if (!written) {
    remove_quietly(temp);
    return written;
  }
  return sync_parent_dir(target);
}

namespace {

constexpr std::string_view kSealSuffix = ".seal.tmp";
// The largest data chunk a canonical header can describe (its RIFF size,
// data + 36, must fit 32 bits).
constexpr std::uint64_t kMaxCanonicalData = 4294967259u;

bool has_extension(const fs::path& path, std::string_view extension) {
  const std::string name = common::utf8_lossy(path.filename().native());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot - 1 != extension.size()) return false;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    char c = name[dot + 1 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != extension[i]) return false;
  }
  return true;
}

// The lines of a JSON-lines file that a record file can hold one to a
// record, or none: each ends in a line feed, none is blank or ends in a
// carriage return, so reading the records back gives the same bytes.
std::optional<std::vector<SecretBytes>> record_lines(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  std::vector<SecretBytes> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    if (line.empty() || line.back() == '\r' ||
        line.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return std::nullopt;
    lines.push_back(SecretBytes::copy_of(syncsafe::as_bytes(line)));
    start = end + 1;
  }
  return lines;
}

// The format of a WAV whose samples can go into a PCM stream and come back
// behind the same header: the canonical 44 bytes, then the samples to the
// end of the file.
std::expected<std::optional<PcmFormat>, IoError> canonical_wav_format(const File& file,
                                                                      std::uint64_t size) {
  auto facts = scan_wav_header(file);
  if (!facts) return std::unexpected(facts.error());
  if (!*facts) return std::nullopt;
  const PcmFormat& format = (*facts)->format;
  const std::uint64_t align =
      std::uint64_t{format.channels} * ((std::uint64_t{format.bits_per_sample} + 7) / 8);
  const std::uint64_t length = (*facts)->data_len;
  if (align == 0 || (*facts)->data_offset != kWavHeaderSize || kWavHeaderSize + length != size ||
      length % align != 0 || length > kMaxCanonicalData)
    return std::nullopt;
  WavHeaderBytes head{};
  auto got = file.read_at(0, head);
  if (!got) return std::unexpected(got.error());
  const auto data = static_cast<std::uint32_t>(length);
  if (*got != head.size() || head != wav_header_bytes(format, data + 36, data)) return std::nullopt;
  return format;
}

PlainSealError seal_io(IoError error) { return {PlainSealError::Kind::Io, std::move(error)}; }

// What a failed copy means: one that does not read back is a mismatch.
PlainSealError copy_failure(IoError error, std::string_view relative) {
  if (error.kind() == IoErrorKind::InvalidData &&
      error.display() == does_not_read_back(relative).display())
    return {PlainSealError::Kind::Mismatch, std::nullopt};
  return seal_io(std::move(error));
}

}  // namespace

std::expected<PlainSealOutcome, PlainSealError> seal_plain_session_file(
    const PlainSealRequest& request) {
  const fs::path& path = request.path;
  if (folder_is_referenced(path)) return PlainSealOutcome::HeldByWriter;
  auto where = syncsafe::session_folder_of(path);
  if (!where || request.key == nullptr)
    return std::unexpected(seal_io(IoError::with_message(
        IoErrorKind::InvalidInput, fmt::format("not a session file: {}", path.string()))));
  auto file = syncsafe::open_retrying(path);
  if (!file) return std::unexpected(seal_io(file.error()));
  auto snapshot = snapshot_of(*file);
  if (!snapshot) return std::unexpected(seal_io(snapshot.error().at(path)));
  auto raw = sha256_of_file(*file);
  if (!raw) return std::unexpected(seal_io(raw.error().at(path)));
  if (auto rewound = seek_to_start(*file); !rewound)
    return std::unexpected(seal_io(rewound.error()));

  const fs::path temp = temp_beside(path, kSealSuffix);
  CopyHooks hooks(request.after_copy_written);
  std::expected<void, IoError> written;
  std::optional<std::vector<SecretBytes>> lines;
  if (has_extension(path, "jsonl")) {
    auto bytes = read_rest(*file);
    if (!bytes) return std::unexpected(seal_io(bytes.error().at(path)));
    lines = record_lines(syncsafe::as_text(*bytes));
    if (lines) {
      written = write_verified_record_copy({temp, *request.key, request.relative, *lines, &hooks});
    } else if (auto rewound = seek_to_start(*file); !rewound) {
      return std::unexpected(seal_io(rewound.error()));
    }
  }
  if (!lines) {
    std::optional<PcmFormat> format;
    if (has_extension(path, "wav")) {
      auto found = canonical_wav_format(*file, snapshot->size);
      if (!found) return std::unexpected(seal_io(found.error().at(path)));
      format = *found;
    }
    const std::uint64_t base = format ? kWavHeaderSize : 0;
    MediaReader source = MediaReader::plain(std::move(*file), base, snapshot->size - base, format);
    written = write_verified_stream_copy(
        {source, temp, *request.key, request.relative, kHashChunk, &hooks});
  }
  if (!written) {
    remove_quietly(temp);
    return std::unexpected(copy_failure(written.error(), request.relative));
  }

  std::expected<PlainSealOutcome, PlainSealError> result = PlainSealOutcome::FolderGone;
  auto commit = [&] {
    SessionFolderLock lock = lock_session_folder(where->folder);
    if (folder_is_referenced(path)) {
      result = PlainSealOutcome::HeldByWriter;
    } else if (!file_unchanged_with_digest(path, *snapshot, *raw)) {
      result = std::unexpected(PlainSealError{PlainSealError::Kind::Changed, std::nullopt});
    } else if (auto renamed = syncsafe::rename_retrying(temp, path); !renamed) {
      result = std::unexpected(seal_io(renamed.error()));
    } else {
      result = PlainSealOutcome::Sealed;
    }
  };
  if (request.around_commit) {
    (void)request.around_commit(commit);
  } else {
    commit();
  }
  if (!result || *result != PlainSealOutcome::Sealed) {
    remove_quietly(temp);
    return result;
  }
  if (auto synced = sync_parent_dir(path); !synced) return std::unexpected(seal_io(synced.error()));
  return result;
}

}  // namespace tamsu::sealfile
