// What the passes over the session folders share: the folder list (a
// missing sessions folder is an empty library) and the reads of a
// session's records that tell a record that is not there from one that is
// there and does not read. The latter is counted, never taken for absent.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamsu/migrations/outcome.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/records/speakers_file.hpp"

namespace tamsu::migrations {

[[nodiscard]] std::expected<std::vector<std::filesystem::path>, MigrationError> session_folders(
    const std::filesystem::path& profile);

// The sessions passed over because a record did not read.
class UnreadSessions {
 public:
  // Logs which record of the session did not read, and why.
  void add(const std::filesystem::path& file, std::string_view why);
  std::size_t count() const { return count_; }
  // Success, or the pass's own failures followed by "{n} session(s) could
  // not be read", joined by "; ".
  [[nodiscard]] Outcome finish(std::vector<std::string> failures) const;

 private:
  std::size_t count_ = 0;
};

// The following answer an unexpected (and count the session) when the
// record is there and does not read.

// The plaintext of a file of the session, plain or sealed; none when it is
// not a regular file.
std::expected<std::optional<std::string>, std::monostate> read_record_checked(
    const std::filesystem::path& path, UnreadSessions& unread);

// What a record that reads and does not decode stands for: a session
// passed over (counted), or a record that is not there.
enum class Undecodable { Unread, Absent };
// The record decoded by `decode` (a json::Result of it); none when it is not
// a regular file.
template <class Decode>
auto read_decoded_checked(const std::filesystem::path& path, UnreadSessions& unread,
                          Decode&& decode, Undecodable undecodable = Undecodable::Unread)
    -> std::expected<std::optional<typename decltype(decode(std::string_view()))::value_type>,
                     std::monostate> {
  auto text = read_record_checked(path, unread);
  if (!text) return std::unexpected(std::monostate{});
  if (!*text) return std::nullopt;
  auto decoded = decode(std::string_view(**text));
  if (!decoded) {
    if (undecodable == Undecodable::Absent) return std::nullopt;
    unread.add(path, decoded.error().to_string());
    return std::unexpected(std::monostate{});
  }
  return std::move(*decoded);
}
// The session's manifest; none, the session counted, when it does not read.
std::optional<recording::ManifestHandle> load_manifest_checked(const std::filesystem::path& folder,
                                                               UnreadSessions& unread);
// meta.json decoded; none when it is not a regular file.
std::expected<std::optional<records::SessionMeta>, std::monostate> read_meta_checked(
    const std::filesystem::path& folder, UnreadSessions& unread);
// speakers.json decoded; none when it is not a regular file.
std::expected<std::optional<records::SpeakersFile>, std::monostate> read_speakers_checked(
    const std::filesystem::path& folder, UnreadSessions& unread);
// The session's run id, as recording::read_session_run_id gives it, when
// the file it comes from (speakers.json, else the manifest) reads.
std::expected<std::optional<std::string>, std::monostate> readable_run_id(
    const std::filesystem::path& folder, UnreadSessions& unread);

}  // namespace tamsu::migrations
