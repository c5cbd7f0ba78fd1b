/*
 * Turns the tags file and the contacts file into records and back, and reads the requests that
 * create, change or search them. Each record has a table of member names; the reader reports a
 * member by its index in that table, and a switch on the index stores the value. Members of a
 * file, tag or contact that no table names are kept in `extra` and written out again. Whole files
 * are built as JSON values with their records sorted by id, while single tags and contacts go
 * straight to a Writer.
 */
#include <algorithm>
#include <utility>

#include "settings_util.hpp"
#include "tamsu/records/contacts.hpp"
#include "tamsu/records/search_request.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/records/tags.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::JsonValue;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// The enumerators are indices into the table that follows, so both must keep the same order. Here
// "deleted" is entry 2 and kTagsDeleted is 2; a member added to only one of them would send values
// to the wrong case. The same holds for the other enum and table pairs below.
enum TagsFileField : std::size_t { kTagsSchema, kTagsList, kTagsDeleted };
constexpr Field kTagsFileFields[] = {
    {"schema_version", Presence::Defaulted},
    {"tags", Presence::Defaulted},
    {"deleted", Presence::Defaulted},
};
constexpr RecordSpec kTagsFileSpec{"TagsFile", kTagsFileFields};

// The indices of this table are cast to TagField, which is not declared beside it, so a new or
// moved entry needs the same change in that enum. Both read_tag and tags_field_id depend on it.
constexpr Field kTagFields[] = {
    {"id"},
    {"name"},
    {"color_hex"},
    {"prompt_md", Presence::Optional},
    {"vocab_md", Presence::Optional},
    {"created_at_unix_seconds"},
    {"use_count"},
    {"updated_at_unix_seconds", Presence::Optional},
};
constexpr RecordSpec kTagSpec{"Tag", kTagFields};

enum ContactsFileField : std::size_t { kContactsSchema, kContactsList, kContactsDeleted };
constexpr Field kContactsFileFields[] = {
    {"schema_version", Presence::Defaulted},
    {"contacts", Presence::Defaulted},
    {"deleted", Presence::Defaulted},
};
constexpr RecordSpec kContactsFileSpec{"ContactsFile", kContactsFileFields};

enum ContactField : std::size_t {
  kContactId,
  kContactName,
  kContactEmails,
  kContactCreatedAt,
  kContactUpdatedAt,
};
constexpr Field kContactFields[] = {
    {"id"},
    {"display_name"},
    {"emails", Presence::Defaulted},
    {"created_at_unix_seconds"},
    {"updated_at_unix_seconds", Presence::Optional},
};
constexpr RecordSpec kContactSpec{"Contact", kContactFields};

enum CreateTagField : std::size_t { kCreateName, kCreateColor, kCreatePrompt, kCreateVocab };
constexpr Field kCreateTagFields[] = {
    {"name"},
    {"color_hex"},
    {"prompt_md", Presence::Optional},
    {"vocab_md", Presence::Optional},
};
constexpr RecordSpec kCreateTagSpec{"CreateTagRequest", kCreateTagFields};

enum UpdateTagField : std::size_t {
  kUpdateId,
  kUpdateName,
  kUpdateColor,
  kUpdatePrompt,
  kUpdateVocab
};
constexpr Field kUpdateTagFields[] = {
    {"id"},
    {"name", Presence::Optional},
    {"color_hex", Presence::Optional},
    {"prompt_md", Presence::Optional},
    {"vocab_md", Presence::Optional},
};
constexpr RecordSpec kUpdateTagSpec{"UpdateTagRequest", kUpdateTagFields};

enum SearchField : std::size_t {
  kSearchQuery,
  kSearchTags,
  kSearchContacts,
  kSearchFrom,
  kSearchTo
};
constexpr Field kSearchFields[] = {
    {"query", Presence::Optional},       {"tag_ids", Presence::Optional},
    {"contact_ids", Presence::Optional}, {"date_from", Presence::Optional},
    {"date_to", Presence::Optional},
};
constexpr RecordSpec kSearchSpec{"SearchRequest", kSearchFields};

enum MetaUpdateField : std::size_t {
  kMetaUpdateId,
  kMetaUpdateTitle,
  kMetaUpdateTags,
  kMetaUpdateAttendees,
  kMetaUpdateCreatedAt,
};
constexpr Field kMetaUpdateFields[] = {
    {"session_id"},
    {"title", Presence::Optional},
    {"tag_ids", Presence::Optional},
    {"attendees", Presence::Optional},
    {"created_at_unix_seconds", Presence::Optional},
};
constexpr RecordSpec kMetaUpdateSpec{"SessionMetaUpdate", kMetaUpdateFields};

// The callback runs once for an element and has to consume it. Order and duplicates stay as they
// came, and an empty list gives an empty vector.
std::vector<std::string> read_library_text_list(Reader& r) {
  std::vector<std::string> items;
  r.read_list([&] { items.push_back(r.read_string()); });
  return items;
}

// Fills the given tag member by member in whatever order the text has them; members missing from
// kTagSpec end up in tag.extra, from where both ways of writing a tag take them again.
void read_tag(Reader& r, Tag& tag) {
  r.read_record(
      kTagSpec,
      [&](std::size_t field) {
        switch (static_cast<TagField>(field)) {
          case TagField::kId:
            tag.id = r.read_string();
            break;
          case TagField::kName:
            tag.name = r.read_string();
            break;
          case TagField::kColorHex:
            tag.color_hex = r.read_string();
            break;
          case TagField::kPromptMd:
            tag.prompt_md = read_optional_text(r);
            break;
          case TagField::kVocabMd:
            tag.vocab_md = read_optional_text(r);
            break;
          case TagField::kCreatedAt:
            tag.created_at_unix_seconds = r.read_i64();
            break;
          case TagField::kUseCount:
            tag.use_count = r.read_u32();
            break;
          case TagField::kUpdatedAt:
            tag.updated_at_unix_seconds = r.read_optional([&] { return r.read_i64(); });
            break;
          // The indices reported here come from kTagSpec, so this case only completes the switch
          // over TagField; unknown members take the way through tag.extra.
          case TagField::kOther:
            break;
        }
      },
      &tag.extra);
}

// Tags are appended in the order of the file, and a repeated id is neither refused nor merged
// here. Sorting waits until serialize_tags_file.
void read_tags_file_record(Reader& r, TagsFile& file) {
  r.read_record(
      kTagsFileSpec,
      [&](std::size_t field) {
        switch (field) {
          case kTagsSchema:
            file.schema_version = r.read_u32();
            break;
          case kTagsList:
            r.read_list([&] {
              Tag tag;
              // The tag is read into a local first, so the list gains it only after read_tag has
              // returned.
              read_tag(r, tag);
              file.tags.push_back(std::move(tag));
            });
            break;
          case kTagsDeleted:
            file.deleted = deserialize_removed_entry(r);
            break;
        }
      },
      &file.extra);
}

// Works like read_tag, but its indices come from the ContactField enum above. An
// `updated_at_unix_seconds` of null gives an empty optional, which the writers then leave out.
void read_contact(Reader& r, Contact& contact) {
  r.read_record(
      kContactSpec,
      [&](std::size_t field) {
        switch (field) {
          case kContactId:
            contact.id = r.read_string();
            break;
          case kContactName:
            contact.display_name = r.read_string();
            break;
          case kContactEmails:
            contact.emails = read_library_text_list(r);
            break;
          case kContactCreatedAt:
            contact.created_at_unix_seconds = r.read_i64();
            break;
          case kContactUpdatedAt:
            contact.updated_at_unix_seconds = r.read_optional([&] { return r.read_i64(); });
            break;
        }
      },
      &contact.extra);
}

void read_contacts_file_record(Reader& r, ContactsFile& file) {
  r.read_record(
      kContactsFileSpec,
      [&](std::size_t field) {
        switch (field) {
          case kContactsSchema:
            file.schema_version = r.read_u32();
            break;
          case kContactsList:
            r.read_list([&] {
              Contact contact;
              read_contact(r, contact);
              file.contacts.push_back(std::move(contact));
            });
            break;
          case kContactsDeleted:
            file.deleted = deserialize_removed_entry(r);
            break;
        }
      },
      &file.extra);
}

// No text becomes null and not a missing member, so a tag in the file has prompt_md and vocab_md
// in any case. An empty text stays "" and can be told from null.
JsonValue optional_text_value(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

// Declared members go in after the kept ones, so a kept member can never
// stand in for a declared one.
JsonValue tag_to_value(const Tag& tag) {
  // Starts from a copy, so the tag's own kept members are left untouched while declared ones are
  // laid over them.
  JsonValue::Object object = tag.extra;
  object["id"] = tag.id;
  object["name"] = tag.name;
  object["color_hex"] = tag.color_hex;
  object["prompt_md"] = optional_text_value(tag.prompt_md);
  object["vocab_md"] = optional_text_value(tag.vocab_md);
  object["created_at_unix_seconds"] = tag.created_at_unix_seconds;
  object["use_count"] = tag.use_count;
  // Unlike the two texts above, a missing update time is left out and not written as null. The
  // erase matters when `extra` holds a member of that name: without it, the kept value would pass
  // for the tag's own time.
  if (tag.updated_at_unix_seconds) {
    object["updated_at_unix_seconds"] = *tag.updated_at_unix_seconds;
  } else {
    object.erase("updated_at_unix_seconds");
  }
  return object;
}

JsonValue contact_to_value(const Contact& contact) {
  JsonValue::Object object = contact.extra;
  object["id"] = contact.id;
  object["display_name"] = contact.display_name;
  // Each address is converted to a JSON value. A contact without any still gets an `emails`
  // member, as an empty list.
  JsonValue::List emails(contact.emails.begin(), contact.emails.end());
  object["emails"] = std::move(emails);
  object["created_at_unix_seconds"] = contact.created_at_unix_seconds;
  if (contact.updated_at_unix_seconds) {
    object["updated_at_unix_seconds"] = *contact.updated_at_unix_seconds;
  } else {
    object.erase("updated_at_unix_seconds");
  }
  return object;
}

template <class T>
std::vector<const T*> sorted_by_id(const std::vector<T>& items) {
  // Holds pointers into `items` to spare copying whole records while sorting. They are good only
  // while that vector lives and is not changed, so callers use them up at once.
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(&item);
  // Ids compare as text, so "10" sorts before "9". The sort is stable: of two records with the
  // same id, the one earlier in the file stays earlier, and repeated writes give the same order.
  std::stable_sort(out.begin(), out.end(), [](const T* a, const T* b) { return a->id < b->id; });
  return out;
}

// The file's own members after its kept ones; `deleted` only when there is
// a tombstone, sorted by id like the records.
void put_file_members(JsonValue::Object& object, std::uint32_t schema_version,
                      const std::vector<Tombstone>& deleted) {
  object["schema_version"] = schema_version;
  // Erased before the early return, so that a `deleted` kept in the file's `extra` cannot reappear
  // when there are no tombstones.
  object.erase("deleted");
  if (deleted.empty()) return;
  std::vector<Tombstone> sorted;
  sorted.reserve(deleted.size());
  // removed_entry_to_value is given a list of tombstones and not of pointers, hence the copies in
  // sorted order.
  for (const Tombstone* tombstone : sorted_by_id(deleted)) sorted.push_back(*tombstone);
  removed_entry_to_value(object, sorted);
}

// Runs only when the member is present in the request, which makes three outcomes. Null gives
// Clear, a text gives Set, and an absent member leaves the patch as the request was built with. An
// empty text "" is Set with an empty text, not Clear.
TextPatch read_text_patch(Reader& r) {
  TextPatch patch;
  std::optional<std::string> text = read_optional_text(r);
  patch.action = text ? PatchAction::Set : PatchAction::Clear;
  if (text) patch.text = std::move(*text);
  return patch;
}

}  // namespace

// Finds a member by exact name, case included, and returns its place in kTagFields as the
// TagField: "color_hex" is entry 2, so it gives the enumerator with value 2. A name not in the
// table gives kOther.
TagField tags_field_id(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kTagFields); ++i) {
    if (kTagFields[i].name == key) return static_cast<TagField>(i);
  }
  return TagField::kOther;
}

json::Result<TagsFile> deserialize_tags_file(std::string_view bytes) {
  return json::read_json_record<TagsFile>(bytes, read_tags_file_record);
}

// The order of steps decides who wins: the file's kept members are copied first, then `tags`,
// `schema_version` and `deleted` replace any kept member of the same name. As the tags are sorted,
// the order they have in memory does not show in the text unless two share an id.
std::string serialize_tags_file(const TagsFile& file) {
  JsonValue::Object object = file.extra;
  JsonValue::List tags;
  tags.reserve(file.tags.size());
  for (const Tag* tag : sorted_by_id(file.tags)) tags.push_back(tag_to_value(*tag));
  object["tags"] = std::move(tags);
  put_file_members(object, file.schema_version, file.deleted);
  return json::write_json_compact(JsonValue(std::move(object)));
}

// Writes one tag into a text already under way, with declared members in table order and the kept
// ones last. It does not go through tag_to_value, so a new member of Tag has to be added in both
// places.
void serialize_tag(Writer& w, const Tag& tag) {
  w.begin_object();
  w.member("id", tag.id);
  w.member("name", tag.name);
  w.member("color_hex", tag.color_hex);
  w.member("prompt_md", tag.prompt_md);
  w.member("vocab_md", tag.vocab_md);
  w.member("created_at_unix_seconds", tag.created_at_unix_seconds);
  w.member("use_count", tag.use_count);
  if (tag.updated_at_unix_seconds) {
    w.member("updated_at_unix_seconds", *tag.updated_at_unix_seconds);
  }
  w.write_other_members(tag.extra);
  w.end_object();
}

// Writes exactly one value in either case, null or an object, so it can directly follow a key.
void serialize_tag_suggestion(Writer& w, const std::optional<LastTimeSuggestion>& suggestion) {
  if (!suggestion) {
    w.write_null();
    return;
  }
  w.begin_object();
  w.member("source_session_id", suggestion->source_session_id);
  w.key("tag_ids");
  w.write_list(suggestion->tag_ids, [](Writer& out, const std::string& id) { out.write(id); });
  w.end_object();
}

// Takes a value that is already parsed. No `extra` is handed to read_record, so the request
// carries nothing beyond its four declared members.
json::Result<CreateTagRequest> create_tag_request_from_value(const JsonValue& value) {
  return json::read_value_record<CreateTagRequest>(value, [](Reader& r, CreateTagRequest& req) {
    r.read_record(kCreateTagSpec, [&](std::size_t field) {
      switch (field) {
        case kCreateName:
          req.name = r.read_string();
          break;
        case kCreateColor:
          req.color_hex = r.read_string();
          break;
        case kCreatePrompt:
          req.prompt_md = read_optional_text(r);
          break;
        case kCreateVocab:
          req.vocab_md = read_optional_text(r);
          break;
      }
    });
  });
}

// Null means different things by member. For the name and the colour it gives the same empty
// optional as leaving the member out, while for prompt_md and vocab_md it asks for the text to be
// cleared. {"id":"t","name":null,"prompt_md":null} thus gives no name and a Clear for the prompt.
json::Result<UpdateTagRequest> update_tag_request_from_value(const JsonValue& value) {
  return json::read_value_record<UpdateTagRequest>(value, [](Reader& r, UpdateTagRequest& req) {
    r.read_record(kUpdateTagSpec, [&](std::size_t field) {
      switch (field) {
        case kUpdateId:
          req.id = r.read_string();
          break;
        case kUpdateName:
          req.name = read_optional_text(r);
          break;
        case kUpdateColor:
          req.color_hex = read_optional_text(r);
          break;
        case kUpdatePrompt:
          req.prompt_md = read_text_patch(r);
          break;
        case kUpdateVocab:
          req.vocab_md = read_text_patch(r);
          break;
      }
    });
  });
}

json::Result<ContactsFile> deserialize_contacts_file(std::string_view bytes) {
  return json::read_json_record<ContactsFile>(bytes, read_contacts_file_record);
}

// Follows the same steps as serialize_tags_file, and put_file_members again has to come after the
// copy of `extra`, as it both replaces and erases members there.
std::string serialize_contacts_file(const ContactsFile& file) {
  JsonValue::Object object = file.extra;
  JsonValue::List contacts;
  contacts.reserve(file.contacts.size());
  for (const Contact* contact : sorted_by_id(file.contacts)) {
    contacts.push_back(contact_to_value(*contact));
  }
  object["contacts"] = std::move(contacts);
  put_file_members(object, file.schema_version, file.deleted);
  return json::write_json_compact(JsonValue(std::move(object)));
}

// The counterpart of serialize_tag for contacts: contact_to_value lists the same members for the
// file, so the two have to be changed together.
void serialize_contact(Writer& w, const Contact& contact) {
  w.begin_object();
  w.member("id", contact.id);
  w.member("display_name", contact.display_name);
  w.key("emails");
  w.write_list(contact.emails, [](Writer& out, const std::string& email) { out.write(email); });
  w.member("created_at_unix_seconds", contact.created_at_unix_seconds);
  if (contact.updated_at_unix_seconds) {
    w.member("updated_at_unix_seconds", *contact.updated_at_unix_seconds);
  }
  w.write_other_members(contact.extra);
  w.end_object();
}

// Every member may be null, which leaves its filter empty. For the two id lists that differs from
// []: null gives no list, [] gives a list with nothing in it. The dates are stored as read, and
// their order is not compared here.
json::Result<SearchRequest> search_request_from_value(const JsonValue& value) {
  return json::read_value_record<SearchRequest>(value, [](Reader& r, SearchRequest& req) {
    r.read_record(kSearchSpec, [&](std::size_t field) {
      switch (field) {
        case kSearchQuery:
          req.query = read_optional_text(r);
          break;
        case kSearchTags:
          req.tag_ids = r.read_optional([&] { return read_library_text_list(r); });
          break;
        case kSearchContacts:
          req.contact_ids = r.read_optional([&] { return read_library_text_list(r); });
          break;
        case kSearchFrom:
          req.date_from = r.read_optional([&] { return r.read_i64(); });
          break;
        case kSearchTo:
          req.date_to = r.read_optional([&] { return r.read_i64(); });
          break;
      }
    });
  });
}

// Only session_id is needed; the other members end up as optionals. An empty `tag_ids` or
// `attendees` list arrives as a present but empty list, so whoever applies the update can tell it
// from null.
json::Result<SessionMetaUpdate> session_meta_update_from_value(const JsonValue& value) {
  return json::read_value_record<SessionMetaUpdate>(value, [](Reader& r, SessionMetaUpdate& req) {
    r.read_record(kMetaUpdateSpec, [&](std::size_t field) {
      switch (field) {
        case kMetaUpdateId:
          req.session_id = r.read_string();
          break;
        case kMetaUpdateTitle:
          req.title = read_optional_text(r);
          break;
        case kMetaUpdateTags:
          req.tag_ids = r.read_optional([&] { return read_library_text_list(r); });
          break;
        case kMetaUpdateAttendees:
          // Attendees are records and not texts, so the list is built here with read_attendee for
          // each element. The outer callback has to return the finished list, as read_optional
          // wraps what it returns.
          req.attendees = r.read_optional([&] {
            std::vector<Attendee> attendees;
            r.read_list([&] {
              Attendee attendee;
              read_attendee(r, attendee);
              attendees.push_back(std::move(attendee));
            });
            return attendees;
          });
          break;
        case kMetaUpdateCreatedAt:
          req.created_at_unix_seconds = r.read_optional([&] { return r.read_i64(); });
          break;
      }
    });
  });
}

}  // namespace tamsu::records
