// `tags.json`: the library's tags with the tombstones of deleted and merged
// ones, the tag requests of the interface, and the forms the interface
// receives (a tag, the last-time suggestion).
//
//   auto file = deserialize_tags_file(bytes);          // any schema_version
//   std::string out = serialize_tags_file(*file);      // compact, keys sorted
//
// Every record of the file keeps the members it does not know (`extra`) and
// is read only from an object, so fields a newer build or a phone adds
// survive a round trip. The file is written as a value tree: compact, every
// object's members in ascending key order, tags and tombstones sorted by
// id, `deleted` only when it holds something, no line break anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/voices.hpp"

namespace tamsu::records {

struct Tag {
  std::string id;
  std::string name;
  // Stored as given; the tag commands check its form.
  std::string color_hex;
  std::optional<std::string> prompt_md;
  std::optional<std::string> vocab_md;
  std::int64_t created_at_unix_seconds = 0;
  std::uint32_t use_count = 0;
  std::optional<std::int64_t> updated_at_unix_seconds;
  OtherMembers extra;
  bool operator==(const Tag&) const = default;
};

struct TagsFile {
  std::uint32_t schema_version = 1;
  std::vector<Tag> tags;
  std::vector<Tombstone> deleted;
  OtherMembers extra;
  bool operator==(const TagsFile&) const = default;
};

// The field a key of a tag object names, in declaration order; kOther for
// a key the record keeps in `extra`.
enum class TagField : std::uint8_t {
  kId,
  kName,
  kColorHex,
  kPromptMd,
  kVocabMd,
  kCreatedAt,
  kUseCount,
  kUpdatedAt,
  kOther,
};
TagField tags_field_id(std::string_view key);

// The whole file from its bytes: every schema version, lists in file order,
// repeated ids kept; the reader's message with line and column.
[[nodiscard]] json::Result<TagsFile> deserialize_tags_file(std::string_view bytes);
// The file's bytes. A value tree cannot fail to write.
std::string serialize_tags_file(const TagsFile& file);

// The form the interface receives: declaration order, `prompt_md` and
// `vocab_md` always (null when none), `updated_at_unix_seconds` only when
// set, then `extra` in key order.
void serialize_tag(json::Writer& w, const Tag& tag);

// The tags of an earlier meeting of the same series offered for a new one.
struct LastTimeSuggestion {
  std::string source_session_id;
  std::vector<std::string> tag_ids;
  bool operator==(const LastTimeSuggestion&) const = default;
};
// Null when there is none.
void serialize_tag_suggestion(json::Writer& w, const std::optional<LastTimeSuggestion>& suggestion);

// `create_tag`'s `req`.
struct CreateTagRequest {
  std::string name;
  std::string color_hex;
  std::optional<std::string> prompt_md;
  std::optional<std::string> vocab_md;
  bool operator==(const CreateTagRequest&) const = default;
};

// A member of a patch that can be left alone, cleared or replaced.
enum class PatchAction : std::uint8_t { Keep, Clear, Set };
struct TextPatch {
  PatchAction action = PatchAction::Keep;
  std::string text;
  bool operator==(const TextPatch&) const = default;
};

// `update_tag`'s `req`: for `prompt_md` and `vocab_md` an absent key keeps
// the text, null clears it, a text replaces it.
struct UpdateTagRequest {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> color_hex;
  TextPatch prompt_md;
  TextPatch vocab_md;
  bool operator==(const UpdateTagRequest&) const = default;
};

// From a command's argument: an object (unknown keys ignored) or the list
// of the values in declaration order.
[[nodiscard]] json::Result<CreateTagRequest> create_tag_request_from_value(
    const json::JsonValue& value);
[[nodiscard]] json::Result<UpdateTagRequest> update_tag_request_from_value(
    const json::JsonValue& value);

}  // namespace tamsu::records
