#include "tamsu/sealfile/record_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "session_io.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/lines.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::sealfile {

namespace fs = std::filesystem;
using syncsafe::as_text;
using syncsafe::File;
using syncsafe::IoError;
using syncsafe::IoErrorKind;

namespace {

constexpr std::string_view kHeaderLine = "TSR1 1\n";

// The non-empty lines after a "TSR1 1" first line, with whether a line
// feed ended each, until `visit` answers false. False (and nothing visited)
// when the first line is not that.
template <typename Visit>
bool for_each_record_line(std::string_view text, Visit&& visit) {
  bool header = true;
  bool header_ok = false;
  common::for_each_line(text, [&](std::string_view line, bool terminated) {
    if (header) {
      header = false;
      header_ok = line == RECORD_FILE_HEADER && terminated;
      return header_ok;
    }
    if (line.empty()) return true;
    return visit(line, terminated);
  });
  return header_ok;
}

bool decodes_to_sealed_size(std::string_view line) {
  auto decoded = common::base64_decode(line);
  return decoded && decoded->size() >= kSegmentOverhead;
}

bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// The non-blank lines of plain text. With `cut_tail`, a last line without
// its line feed is left out and counted as torn: a writer may still be
// appending it, or a crash cut it short. (A sealed stream's plaintext is
// whole or refused; nothing of it is cut.)
RecordLines split_lines(std::string_view text, bool cut_tail) {
  RecordLines result;
  common::for_each_line(text, [&](std::string_view line, bool terminated) {
    if (is_blank(line)) return true;
    if (cut_tail && !terminated) {
      ++result.torn;
      return true;
    }
    result.lines.emplace_back(line);
    return true;
  });
  return result;
}

// A last line without its line feed (a plain one, which may be a whole
// record, or a sealed one that opens) gets it, so the next record starts a
// line of its own.
[[nodiscard]] std::expected<void, IoError> end_last_line(File& file, std::uint64_t size) {
  if (size == 0) return {};
  std::uint8_t last = 0;
  auto got = file.read_at(size - 1, std::span(&last, 1));
  if (!got) return std::unexpected(got.error());
  if (*got == 1 && last != '\n') return file.write_all(syncsafe::as_bytes("\n"));
  return {};
}

// The length of `text` without a last line that has no line feed and opens
// under none of the keys: a sealed record a crash cut short, which no reader
// can use and which would otherwise have the next record glued to it.
std::size_t without_torn_tail(std::span<const SessionKey> keys, std::string_view relative_path,
                              std::string_view text) {
  const std::size_t end = text.rfind('\n');
  const std::size_t whole = end == std::string_view::npos ? 0 : end + 1;
  if (whole == text.size()) return whole;
  const std::string_view tail = text.substr(whole);
  for (const SessionKey& key : keys) {
    if (open_record_line(key, relative_path, tail)) return text.size();
  }
  return whole;
}

// True when the file holds complete sealed lines and none of them opens under the
// keys (another session's key.json put in place, say). Stops at the first
// line that opens.
bool no_sealed_line_opens(std::span<const SessionKey> keys, std::string_view relative_path,
                          std::string_view text) {
  bool sealed_lines = false;
  bool opened = false;
  for_each_record_line(text, [&](std::string_view line, bool terminated) {
    for (const SessionKey& key : keys) {
      if (open_record_line(key, relative_path, line)) {
        opened = true;
        return false;
      }
    }
    // A torn last line never opens; it says nothing about the keys.
    if (terminated && decodes_to_sealed_size(line)) sealed_lines = true;
    return true;
  });
  return sealed_lines && !opened;
}

IoError unknown_header_error(const fs::path& path, std::string_view not_doing) {
  return IoError::with_message(
      IoErrorKind::InvalidData,
      fmt::format("unknown record file header in {}; not {}", path.string(), not_doing), path);
}

bool folder_has_key_file(const fs::path& folder) {
  struct stat info {};
  return ::stat((folder / KEY_FILE_NAME).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Lines of a file that lies in a session folder whose first bytes are
// already known not to be a sealed record file.
[[nodiscard]] std::expected<RecordLines, IoError> lines_of_bytes(
    const std::optional<syncsafe::SessionFolder>& where, const fs::path& path,
    const syncsafe::Bytes& bytes, bool cut_tail) {
  if (where && sniff_sealed_kind(bytes) == syncsafe::FileKind::SealedRecord) {
    auto records = open_session_file(where->folder, where->relative, as_text(bytes));
    if (!records) return std::unexpected(io_error_from_seal_error(records.error()).at(path));
    RecordLines lines;
    lines.lines.reserve(records->records.size());
    for (const SecretBytes& record : records->records) {
      lines.lines.emplace_back(as_text(record.span()));
    }
    lines.torn = records->torn;
    lines.damaged = records->unopened + records->malformed;
    return lines;
  }
  if (where && sniff_sealed_kind(bytes) == syncsafe::FileKind::SealedStream) {
    // A sealed stream is whole or refused: its last line is as written.
    auto plain = open_session_stream_bytes(where->folder, where->relative, bytes);
    if (!plain) return std::unexpected(io_error_from_seal_error(plain.error()).at(path));
    return split_lines(as_text(plain->span()), false);
  }
  return split_lines(as_text(bytes), cut_tail);
}

// Converts a session's JSON-lines file (a sealed stream, or plain lines) to
// a sealed record file in place.
[[nodiscard]] std::expected<void, IoError> convert_to_record_file(const fs::path& path) {
  // A plain last line without its line feed is kept: it may be a whole
  // record, and the folder's lock keeps other writers out meanwhile.
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto lines = lines_of_bytes(syncsafe::session_folder_of(path), path, *bytes, false);
  if (!lines) return std::unexpected(lines.error());
  return rewrite_record_file(path, lines->lines);
}

}  // namespace

// Format.

bool has_record_header(std::string_view text) {
  const std::string_view rest = text.substr(std::min(text.size(), RECORD_FILE_HEADER.size()));
  return text.starts_with(RECORD_FILE_HEADER) &&
         (rest.starts_with("\n") || rest.starts_with("\r\n"));
}

bool is_cut_short_record_header(std::string_view text) {
  return (text.size() < kHeaderLine.size() && kHeaderLine.starts_with(text)) || text == "TSR1 1\r";
}

std::string seal_record_line(const SecretKey32& key, std::string_view relative_path,
                             ByteView record) {
  const Nonce nonce = random_nonce();
  const std::vector<std::uint8_t> sealed =
      aes_gcm_seal(key, nonce, bytes_of(relative_path), record);
  std::vector<std::uint8_t> line;
  line.reserve(kNonceSize + sealed.size());
  line.assign(nonce.begin(), nonce.end());
  line.insert(line.end(), sealed.begin(), sealed.end());
  return common::base64_encode(line);
}

std::optional<SecretBytes> open_record_line(const SecretKey32& key, std::string_view relative_path,
                                            std::string_view line) {
  auto decoded = common::base64_decode(line);
  if (!decoded || decoded->size() < kSegmentOverhead) return std::nullopt;
  Nonce nonce{};
  std::memcpy(nonce.data(), decoded->data(), kNonceSize);
  auto plain =
      aes_gcm_open(key, nonce, bytes_of(relative_path), ByteView(*decoded).subspan(kNonceSize));
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

SealedRecords read_sealed_records(std::span<const SessionKey> keys, std::string_view relative_path,
                                  std::string_view text) {
  SealedRecords result;
  std::size_t preferred = 0;
  const bool header_ok = for_each_record_line(text, [&](std::string_view line, bool terminated) {
    if (preferred < keys.size()) {
      if (auto plain = open_record_line(keys[preferred], relative_path, line)) {
        result.records.push_back(std::move(*plain));
        return true;
      }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i == preferred) continue;
      if (auto plain = open_record_line(keys[i], relative_path, line)) {
        result.records.push_back(std::move(*plain));
        preferred = i;
        return true;
      }
    }
    if (!terminated) {
      ++result.torn;
    } else if (decodes_to_sealed_size(line)) {
      ++result.unopened;
    } else {
      ++result.malformed;
    }
    return true;
  });
  if (!header_ok) return {};
  return result;
}

std::optional<std::size_t> first_record_opens_with(std::span<const SessionKey> keys,
                                                   std::string_view relative_path,
                                                   std::string_view text) {
  std::optional<std::string_view> first;
  for_each_record_line(text, [&](std::string_view line, bool) {
    first = line;
    return false;
  });
  if (!first) return std::nullopt;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (open_record_line(keys[i], relative_path, *first)) return i;
  }
  return std::nullopt;
}

// Appender.

// A moved-from optional stays engaged; the registration must be given back
// exactly once.
RecordAppender::RecordAppender(RecordAppender&& other) noexcept
    : folder_(std::move(other.folder_)),
      held_(std::exchange(other.held_, std::nullopt)),
      seal_(std::exchange(other.seal_, std::nullopt)),
      file_(std::move(other.file_)) {}

RecordAppender& RecordAppender::operator=(RecordAppender&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
    held_ = std::exchange(other.held_, std::nullopt);
    seal_ = std::exchange(other.seal_, std::nullopt);
    file_ = std::move(other.file_);
  }
  return *this;
}

RecordAppender::~RecordAppender() { release(); }

void RecordAppender::release() {
  if (held_) release_folder_ref(*held_);
  held_.reset();
  seal_.reset();
}

std::expected<RecordAppender, IoError> open_record_file_append(const fs::path& path) {
  auto where = syncsafe::session_folder_of(path);
  if (where && where->relative == KEY_FILE_NAME) where.reset();
  std::optional<SessionFolderLock> lock;
  if (where) lock = lock_session_folder(where->folder);

  auto opened = syncsafe::open_append_retrying(path);
  if (!opened) return std::unexpected(opened.error());
  RecordAppender appender;
  auto size = opened->file.size();
  if (!size) return std::unexpected(size.error().at(path));
  if (!where) {
    appender.file_ = std::move(opened->file);
    if (auto ended = end_last_line(appender.file_, *size); !ended) {
      return std::unexpected(ended.error().at(path));
    }
    return appender;
  }

  if (*size >= 1 && *size <= kHeaderLine.size()) {
    // A header line cut short by a crash: start the file afresh.
    std::array<std::uint8_t, kHeaderLine.size()> head{};
    auto got = opened->file.read_at(0, std::span(head.data(), static_cast<std::size_t>(*size)));
    if (!got) return std::unexpected(got.error().at(path));
    if (*got == *size && is_cut_short_record_header(as_text(ByteView(head.data(), *got)))) {
      if (::ftruncate(opened->file.fd(), 0) != 0) {
        return std::unexpected(IoError::from_errno(errno, path));
      }
      *size = 0;
    }
  }
  // A plain file with lines stays plain only in a session that is not
  // sealed yet (no key.json): in a sealed session a new line is never
  // written in the clear. Nor while another appender holds it plain: the
  // file put in its place would leave that one writing to a file gone
  // from the folder; the sealing migration takes it once nobody does.
  const bool convert =
      *size > 0 && (opened->kind == syncsafe::FileKind::SealedStream ||
                    (opened->kind == syncsafe::FileKind::Plain &&
                     folder_has_key_file(where->folder) && !folder_is_referenced(path)));
  if (convert) {
    opened->file = File();
    if (auto converted = convert_to_record_file(path); !converted) {
      return std::unexpected(converted.error());
    }
    opened = syncsafe::open_append_retrying(path);
    if (!opened) return std::unexpected(opened.error());
    size = opened->file.size();
    if (!size) return std::unexpected(size.error().at(path));
  }
  appender.file_ = std::move(opened->file);
  appender.folder_ = where->folder;
  // Held open, sealed or plain: the sealing migration leaves the file in
  // place meanwhile, as a file put in its place would take no more lines.
  appender.held_ = acquire_folder_ref(path);

  if (*size == 0) {
    auto key = sealing_state().ensure_session_key(where->folder);
    if (!key) return std::unexpected(io_error_from_seal_error(key.error()).at(path));
    if (auto written = appender.file_.write_all(bytes_of(kHeaderLine)); !written) {
      return std::unexpected(written.error().at(path));
    }
    appender.seal_ = SealingContext{where->folder, where->relative, std::move(*key)};
    return appender;
  }

  std::array<std::uint8_t, 4> first{};
  auto got = appender.file_.read_at(0, first);
  if (!got) return std::unexpected(got.error().at(path));
  if (sniff_sealed_kind(ByteView(first.data(), *got)) == syncsafe::FileKind::SealedRecord) {
    auto key = sealing_state().session_key_for_folder(where->folder);
    if (!key) return std::unexpected(io_error_from_seal_error(key.error()).at(path));
    // Lines under a key that is not held would sit beside new lines under
    // the wrong one, and a rewrite would drop them once the right key.json
    // came back: refuse, as rewriting does.
    auto existing = syncsafe::read_retrying(path);
    if (!existing) return std::unexpected(existing.error());
    CandidateKeys keys;
    keys.push_back(key->clone());
    for (SessionKey& candidate : sealing_state().resolve_session_key(where->folder)) {
      keys.push_back(std::move(candidate));
    }
    const std::string_view text = as_text(*existing);
    // After a first line other than the header no reader finds a line.
    if (!has_record_header(text)) return std::unexpected(unknown_header_error(path, "appending"));
    if (no_sealed_line_opens(keys, where->relative, text)) {
      return std::unexpected(IoError::with_message(
          IoErrorKind::InvalidData,
          fmt::format("no key opens the sealed lines of {}; not appending", path.string()), path));
    }
    const std::size_t keep = without_torn_tail(keys, where->relative, text);
    if (keep < text.size()) {
      if (::ftruncate(appender.file_.fd(), static_cast<off_t>(keep)) != 0) {
        return std::unexpected(IoError::from_errno(errno, path));
      }
      *size = keep;
    }
    appender.seal_ = SealingContext{where->folder, where->relative, std::move(*key)};
    if (auto ended = end_last_line(appender.file_, *size); !ended) {
      return std::unexpected(ended.error().at(path));
    }
    return appender;
  }
  if (auto ended = end_last_line(appender.file_, *size); !ended) {
    return std::unexpected(ended.error().at(path));
  }
  return appender;
}

std::expected<void, IoError> append_record_line(RecordAppender& appender, ByteView line) {
  std::optional<SessionFolderLock> lock;
  if (appender.folder_) lock = lock_session_folder(*appender.folder_);
  std::string text;
  if (appender.seal_) {
    text = seal_record_line(appender.seal_->key, appender.seal_->relative, line);
  } else {
    text.assign(as_text(line));
  }
  text.push_back('\n');
  const auto before = appender.file_.size();
  // One write of the whole line: with O_APPEND it lands at the end in one
  // go even next to writers in other processes.
  auto written = appender.file_.write_all(bytes_of(text));
  if (!appender.seal_) wipe_bytes(text.data(), text.size());
  if (!written && before) {
    // A full disk takes part of a line and refuses the rest: the next
    // record would be glued to that part and lost with it, so the file
    // goes back to where it ended before this write.
    if (auto after = appender.file_.size(); after && *after > *before)
      (void)appender.file_.truncate(*before);
  }
  return written;
}

std::expected<RecordLines, IoError> read_record_lines(const fs::path& path) {
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::unexpected(bytes.error());
  return lines_of_bytes(syncsafe::session_folder_of(path), path, *bytes, true);
}

std::expected<void, IoError> rewrite_record_file(const fs::path& path,
                                                 std::span<const std::string> lines) {
  auto context = session_cipher_for_path(path);
  if (!context) return std::unexpected(context.error());
  std::string buffer;
  const bool sealed = context->has_value();
  if (sealed) {
    // Lines that no key opens would be dropped by the rewrite; the file
    // keeps them until a key for them is held.
    auto old = syncsafe::read_retrying(path);
    if (old && sniff_sealed_kind(*old) == syncsafe::FileKind::SealedRecord) {
      // Nor lines after a first line other than the header: none was read.
      const std::string_view old_text = as_text(*old);
      if (!has_record_header(old_text) && !is_cut_short_record_header(old_text))
        return std::unexpected(unknown_header_error(path, "rewriting"));
      CandidateKeys keys;
      keys.push_back((*context)->key.clone());
      for (SessionKey& key : sealing_state().resolve_session_key((*context)->folder)) {
        keys.push_back(std::move(key));
      }
      // A last line without its line feed was cut short by a crash
      // (counted as torn, not unopened): no record a rewrite could lose.
      const SealedRecords existing = read_sealed_records(keys, (*context)->relative, as_text(*old));
      if (existing.unopened > 0) {
        return std::unexpected(IoError::with_message(
            IoErrorKind::InvalidData,
            fmt::format("{} sealed line{} no key opens; not rewriting {}", existing.unopened,
                        existing.unopened == 1 ? "" : "s", path.string()),
            path));
      }
    } else if (!old && old.error().kind() != IoErrorKind::NotFound) {
      return std::unexpected(old.error());
    }
    buffer.append(kHeaderLine);
    for (const std::string& line : lines) {
      buffer += seal_record_line((*context)->key, (*context)->relative, bytes_of(line));
      buffer.push_back('\n');
    }
  } else {
    for (const std::string& line : lines) {
      buffer += line;
      buffer.push_back('\n');
    }
  }
  // A rewrite is how a cut takes the records after it away: a power loss
  // must find the old file or the new one, never the rename without its
  // bytes (an empty file) or the rename undone after the cut was reported.
  auto written = syncsafe::write_atomic_synced(path, bytes_of(buffer));
  if (!sealed) wipe_bytes(buffer.data(), buffer.size());
  return written;
}

}  // namespace tamsu::sealfile
