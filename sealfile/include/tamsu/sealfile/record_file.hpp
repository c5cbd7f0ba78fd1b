// The sealed record file: JSON-lines files of a session (live transcript,
// metrics, telemetry) that grow a line at a time. The first line is
// "TSR1 1"; each further line is one record sealed by itself:
// Base64(nonce(12) || AES-256-GCM ciphertext || tag(16)) under the session
// key, with the file's path relative to its session folder as associated
// data. Appending never touches what is already written, and a torn last
// line costs only that record.
//
// Above the format: opening a session's JSON-lines file for appending
// (creating, repairing or converting it), reading its lines back as
// plaintext, and rewriting it whole. Outside every session folder (and for
// key.json) files are plain JSON lines.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::sealfile {

inline constexpr std::string_view RECORD_FILE_HEADER = "TSR1 1";

// Whether the text's first line is the record file header "TSR1 1" with
// its line feed (a CR before the LF allowed): the only record files whose
// lines this build reads.
bool has_record_header(std::string_view text);
// Whether the text is the header line cut short by a crash, with nothing
// after it (empty text included): a record file that holds no records.
bool is_cut_short_record_header(std::string_view text);

// One record line, without its line feed.
std::string seal_record_line(const SecretKey32& key, std::string_view relative_path,
                             ByteView record);
// None when the line is not canonical Base64, decodes to under 28 bytes or
// does not authenticate.
std::optional<SecretBytes> open_record_line(const SecretKey32& key, std::string_view relative_path,
                                            std::string_view line);

// Requires the first line to be exactly "TSR1 1" with its line feed (a CR
// before the LF allowed), else no records and counts of 0. Each line is
// tried first with the key that opened the line before. Never fails.
SealedRecords read_sealed_records(std::span<const SessionKey> keys, std::string_view relative_path,
                                  std::string_view text);
// The index of the key that opens the first record line; none for a wrong
// first line, no record lines, or a first record no key opens.
std::optional<std::size_t> first_record_opens_with(std::span<const SessionKey> keys,
                                                   std::string_view relative_path,
                                                   std::string_view text);

// A JSON-lines file open for appending. Inside a session folder each line
// is written under the folder's lock; a sealed record file gets sealed
// lines. Dropping it closes the file, releases its folder_refs entry and
// wipes the key.
class RecordAppender {
 public:
  RecordAppender(RecordAppender&& other) noexcept;
  RecordAppender& operator=(RecordAppender&& other) noexcept;
  RecordAppender(const RecordAppender&) = delete;
  RecordAppender& operator=(const RecordAppender&) = delete;
  ~RecordAppender();

  bool is_sealed() const { return seal_.has_value(); }
  const std::optional<std::filesystem::path>& folder() const { return folder_; }
  // The file's own path while a file in a session folder is held open,
  // sealed or plain (the sealing migration leaves it alone meanwhile).
  const std::optional<std::filesystem::path>& held() const { return held_; }

 private:
  friend std::expected<RecordAppender, syncsafe::IoError> open_record_file_append(
      const std::filesystem::path& path);
  friend std::expected<void, syncsafe::IoError> append_record_line(RecordAppender& appender,
                                                                   ByteView line);
  RecordAppender() = default;
  void release();

  std::optional<std::filesystem::path> folder_;
  std::optional<std::filesystem::path> held_;
  std::optional<SealingContext> seal_;
  syncsafe::File file_;
};

// Opens (creating when absent) under the folder's lock. A sealed last line
// without its line feed that opens under no key (a record cut short by a
// crash) is cut off first. In a session
// folder: a new or empty file, or one holding a cut-short header, becomes a
// sealed record file; a sealed stream, or a plain file in a folder that
// has its key.json, is converted to a sealed record file first; a plain
// file in a folder without key.json (a session not yet sealed), or one
// another appender holds open plain, stays plain.
// A sealed record file of whose complete lines none opens under the held
// keys is refused (InvalidData "no key opens the sealed lines of ..."). Any
// other last line without its line feed gets one.
[[nodiscard]] std::expected<RecordAppender, syncsafe::IoError> open_record_file_append(
    const std::filesystem::path& path);
// Seals the line when the file is sealed, adds "\n" and writes it at the
// end in one write, under the folder's lock. A write that fails part way
// (a full disk) is cut off again, so a later line never joins it.
[[nodiscard]] std::expected<void, syncsafe::IoError> append_record_line(RecordAppender& appender,
                                                                        ByteView line);
[[nodiscard]] inline std::expected<void, syncsafe::IoError> append_record_line(
    RecordAppender& appender, std::string_view line) {
  return append_record_line(appender, bytes_of(line));
}
struct RecordLines {
  std::vector<std::string> lines;
  // Left out: a last line without its line feed that is no record (0 or
  // 1; a writer may still be appending it, or a crash cut it short), and
  // sealed lines that are damaged or, beside lines that open, sealed under
  // a key not held.
  std::size_t torn = 0;
  std::size_t damaged = 0;
};
// The one reader of a JSON-lines file: its non-blank lines as plaintext,
// without line ends: a sealed record file's records, a sealed stream's
// plaintext split into lines, or a plain file split. Fails when sealed
// lines are there and none of them opens under the held keys (a wrong
// key.json), and for a sealed stream that is unfinished (InvalidData
// "sealed file is incomplete").
[[nodiscard]] std::expected<RecordLines, syncsafe::IoError> read_record_lines(
    const std::filesystem::path& path);
// Replaces the file whole: a sealed record file inside a session folder,
// plain lines outside; the new content and its rename have reached stable
// storage when it returns. Takes no lock (a caller racing other writers holds
// the folder's lock). Refuses, with InvalidData, to replace a sealed record
// file holding lines that no key opens: a rewrite would lose them. A last
// line without its line feed (cut short by a crash) does not count.
[[nodiscard]] std::expected<void, syncsafe::IoError> rewrite_record_file(
    const std::filesystem::path& path, std::span<const std::string> lines);

}  // namespace tamsu::sealfile
