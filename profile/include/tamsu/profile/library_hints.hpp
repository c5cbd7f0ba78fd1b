// What a recording's start needs of the library: the vocabulary of the
// recording's tags as recognition hints, and its attendees kept as
// contacts. The library's own stores (with their file cache and commands)
// will take these over; until then they read `tags.json` and read and
// write `contacts.json` in the profile folder directly.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/common/clock.hpp"

namespace tamsu::profile {

// Cut at commas and line breaks, trimmed, empty pieces dropped; a term
// whose lower-case form was taken already is dropped.
std::vector<std::string> split_vocabulary_terms(std::string_view text);

// For each id in order, the first tag of `tags.json` with that id: its
// `vocab_md` split into terms, repeats (ignoring ASCII case) dropped. A
// missing or unreadable file gives none.
std::vector<std::string> tag_vocabulary_terms(const std::filesystem::path& profile_dir,
                                              const std::vector<std::string>& tag_ids);

// The tag ids `tags.json` knows: its live tags, and the deleted ones with
// the id each was merged into (none when simply deleted), in file order.
struct KnownTagIds {
  // False when the file is there but cannot be read: nothing can be told.
  bool readable = true;
  std::set<std::string> live;
  std::vector<std::pair<std::string, std::optional<std::string>>> deleted;
};
KnownTagIds load_tag_ids(const std::filesystem::path& profile_dir);

// The live id a deleted id's merge chain reaches: the id itself when live,
// else along the "into" links, at most once round the list; none when the
// chain ends at a simple deletion, an unknown id or a loop.
std::optional<std::string> follow_into_chain(const std::string& id, const KnownTagIds& known);

// The requested ids as the profile knows them, in order without repeats:
// live ids kept, merged ones replaced by their survivor, deleted and unknown
// ones dropped. An unreadable file keeps the ids as given.
std::vector<std::string> known_tag_ids_of(const KnownTagIds& known,
                                          const std::vector<std::string>& ids);

// The lists merged in order: each text trimmed, empty ones skipped, and a
// text whose lower-case form was taken already skipped (the first spelling
// wins).
std::vector<std::string> distinct_hint_terms(const std::vector<std::vector<std::string>>& lists);

// Adds a contact with this display name to `contacts.json`, or finds the
// one whose name matches ignoring case and surrounding space; its id. The
// file's other records and fields are kept.
// Why `contacts.json` was left alone: the disk failed, or the file or the
// name is not one it can take.
struct ContactError {
  enum class Kind : std::uint8_t { Io, Invalid };
  Kind kind = Kind::Io;
  std::string text;
};

[[nodiscard]] std::expected<std::string, ContactError> upsert_contact(
    const std::filesystem::path& profile_dir, std::string_view display_name,
    const common::Clock& clock = common::real_clock());

}  // namespace tamsu::profile
