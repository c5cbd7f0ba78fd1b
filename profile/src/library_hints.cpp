#include "tamsu/profile/library_hints.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "tamsu/common/uuid.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::profile {
namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// Keeps `term` when its lower-case form is new.
void add_distinct(std::vector<std::string>& out, std::set<std::string>& seen,
                  std::string_view term) {
  term = trim(term);
  if (term.empty()) return;
  if (seen.insert(lower(term)).second) out.emplace_back(term);
}

// A missing file reads as empty; a file that is there but cannot be read
// or parsed is an error, so a writer never replaces what it could not read.
std::expected<json::JsonValue, ContactError> read_profile_json(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return json::JsonValue(json::JsonValue::Object{});
  auto text = syncsafe::read_to_string_retrying(path);
  if (!text) return std::unexpected(ContactError{ContactError::Kind::Io, text.error().display()});
  auto value = json::parse_json(*text);
  if (!value || value->as_object() == nullptr) {
    return std::unexpected(ContactError{
        ContactError::Kind::Invalid,
        fmt::format("parse {}: {}", path.filename().string(),
                    value ? std::string("expected an object") : value.error().to_string())});
  }
  return std::move(*value);
}

std::mutex& contacts_mutex() {
  // Process-wide: it guards contacts.json, which every writer shares.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::vector<std::string> split_vocabulary_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find_first_of(",\n", start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    add_distinct(terms, seen, piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return terms;
}

std::vector<std::string> tag_vocabulary_terms(const fs::path& profile_dir,
                                              const std::vector<std::string>& tag_ids) {
  if (tag_ids.empty()) return {};
  auto file = read_profile_json(profile_dir / "tags.json");
  if (!file) return {};
  const json::JsonValue* tags = file->find("tags");
  if (tags == nullptr || tags->as_list() == nullptr) return {};
  std::vector<std::string> terms;
  std::set<std::string> seen;
  for (const std::string& id : tag_ids) {
    const auto tag = std::ranges::find_if(*tags->as_list(), [&](const json::JsonValue& entry) {
      const json::JsonValue* tag_id = entry.find("id");
      return tag_id != nullptr && tag_id->as_string() != nullptr && *tag_id->as_string() == id;
    });
    if (tag == tags->as_list()->end()) continue;
    const json::JsonValue* vocab = tag->find("vocab_md");
    if (vocab == nullptr || vocab->as_string() == nullptr) continue;
    for (const std::string& term : split_vocabulary_terms(*vocab->as_string()))
      add_distinct(terms, seen, term);
  }
  return terms;
}

KnownTagIds load_tag_ids(const fs::path& profile_dir) {
  KnownTagIds known;
  auto file = read_profile_json(profile_dir / "tags.json");
  if (!file) {
    known.readable = false;
    return known;
  }
  auto text_of = [](const json::JsonValue& entry, std::string_view key) -> const std::string* {
    const json::JsonValue* value = entry.find(key);
    return value != nullptr ? value->as_string() : nullptr;
  };
  if (const json::JsonValue* tags = file->find("tags"); tags != nullptr && tags->as_list()) {
    for (const json::JsonValue& tag : *tags->as_list()) {
      if (const std::string* id = text_of(tag, "id")) known.live.insert(*id);
    }
  }
  if (const json::JsonValue* deleted = file->find("deleted");
      deleted != nullptr && deleted->as_list()) {
    for (const json::JsonValue& entry : *deleted->as_list()) {
      const std::string* id = text_of(entry, "id");
      if (id == nullptr) continue;
      std::optional<std::string> into;
      if (const std::string* target = text_of(entry, "into")) into = *target;
      known.deleted.emplace_back(*id, std::move(into));
    }
  }
  return known;
}

std::optional<std::string> follow_into_chain(const std::string& id, const KnownTagIds& known) {
  std::string current = id;
  // Each link is followed at most once per entry, so a loop ends.
  for (std::size_t step = 0; step <= known.deleted.size(); ++step) {
    if (known.live.contains(current)) return current;
    const auto entry = std::ranges::find(
        known.deleted, current, &std::pair<std::string, std::optional<std::string>>::first);
    if (entry == known.deleted.end() || !entry->second) return std::nullopt;
    current = *entry->second;
  }
  return std::nullopt;
}

std::vector<std::string> known_tag_ids_of(const KnownTagIds& known,
                                          const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    std::optional<std::string> kept = known.readable ? follow_into_chain(id, known) : id;
    if (kept && seen.insert(*kept).second) out.push_back(std::move(*kept));
  }
  return out;
}

std::vector<std::string> distinct_hint_terms(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> terms;
  std::set<std::string> seen;
  for (const auto& list : lists) {
    for (const std::string& term : list) add_distinct(terms, seen, term);
  }
  return terms;
}

std::expected<std::string, ContactError> upsert_contact(const fs::path& profile_dir,
                                                        std::string_view display_name,
                                                        const common::Clock& clock) {
  const std::string name(trim(display_name));
  if (name.empty())
    return std::unexpected(ContactError{ContactError::Kind::Invalid, "contact name is empty"});
  std::lock_guard lock(contacts_mutex());
  const fs::path path = profile_dir / "contacts.json";
  auto file = read_profile_json(path);
  if (!file) return std::unexpected(file.error());
  json::JsonValue::Object& root = *file->as_object();
  if (!root.contains("schema_version")) root["schema_version"] = 1;
  json::JsonValue& contacts = root["contacts"];
  if (contacts.as_list() == nullptr) contacts = json::JsonValue::List{};
  const std::string wanted = lower(name);
  for (const json::JsonValue& contact : *contacts.as_list()) {
    const json::JsonValue* shown = contact.find("display_name");
    const json::JsonValue* id = contact.find("id");
    if (shown != nullptr && shown->as_string() != nullptr && id != nullptr &&
        id->as_string() != nullptr && lower(trim(*shown->as_string())) == wanted) {
      return *id->as_string();
    }
  }
  std::string id = common::new_uuid_string();
  const auto since = clock.wall_now().time_since_epoch();
  const auto now = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count()));
  // Filled key by key: g++ 12 misreads the list-initialised form as reading
  // an uninitialised variant member.
  json::JsonValue::Object contact;
  contact["id"] = id;
  contact["display_name"] = std::string(name);
  contact["emails"] = json::JsonValue::List{};
  contact["created_at_unix_seconds"] = now;
  contact["updated_at_unix_seconds"] = now;
  contacts.as_list()->emplace_back(std::move(contact));
  if (!root.contains("deleted")) root["deleted"] = json::JsonValue::List{};
  const std::string text = json::write_json_pretty(*file);
  if (auto written = syncsafe::write_atomic(path, syncsafe::as_bytes(text)); !written)
    return std::unexpected(ContactError{ContactError::Kind::Io, written.error().display()});
  return id;
}

}  // namespace tamsu::profile
