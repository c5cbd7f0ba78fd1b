/*
 * Turns the JSON a model replied with into a summary record, forgiving odd values but not a wrong
 * overall shape. A reply goes through the lenient readers first, which turn numbers and objects
 * into text where a text is expected. settle_reply then decides whether the result counts: shape
 * errors and replies without any text become Parse errors, the kind that leads the caller to ask
 * again. Transport errors pass through unchanged. Size limits are not checked here.
 */
#include "tamsu/summarize/reply.hpp"

#include <algorithm>

#include "tamsu/summarize/limits.hpp"
#include "tamsu/summarize/prompts.hpp"

namespace tamsu::summarize {
namespace {

using json::Field;
using json::JsonValue;
using json::Presence;
using json::RecordSpec;

// The order matters twice: it is the position of each member in a reply written as an array, and
// the index that the switch in read_summary_structured works on. A member without Defaulted must
// be present.
constexpr Field kStructuredFields[] = {
    {"tldr"},
    {"action_items", Presence::Defaulted},
    {"decisions", Presence::Defaulted},
    {"open_questions", Presence::Defaulted},
    {"key_topics", Presence::Defaulted},
};
constexpr RecordSpec kStructuredSpec{"SummaryStructured", kStructuredFields};

// Same rule as above: the order must match the case numbers in read_sectioned_summary.
constexpr Field kSectionedFields[] = {
    {"exec_summary"},
    {"sections", Presence::Defaulted},
    {"action_items", Presence::Defaulted},
};
constexpr RecordSpec kSectionedSpec{"SectionedSummary", kSectionedFields};

// Reads `reply` as `spec` (an object or the list of its members), handing
// each member's value to `take`; the reader words the shape errors.
template <class Fn>
json::Result<void> read_members(const JsonValue& reply, const RecordSpec& spec, Fn&& take) {
  json::Reader reader = json::Reader::over_value(reply);
  reader.read_record(spec, [&](std::size_t field) { take(field, reader.read_value()); });
  return reader.finish();
}

// Gives null for an absent key. The pointer leads into the object, so it is valid only as long as
// the object is left alone.
const JsonValue* member(const JsonValue::Object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

// Whether any string in `value`, at any depth, holds text once cleaned.
bool holds_text(const JsonValue& value) {
  // Blank text, or text that is nothing but markup, is empty after cleaning and does not count.
  // Numbers, booleans and null fall through to false.
  if (const std::string* text = value.as_string()) return !records::clean_model_text(*text).empty();
  if (const auto* list = value.as_list()) return std::ranges::any_of(*list, holds_text);
  if (const auto* object = value.as_object()) {
    return std::ranges::any_of(*object, [](const auto& entry) { return holds_text(entry.second); });
  }
  return false;
}

// Whether a value the record reads holds text: members of an object reply
// that the record does not read (a model's "note", say) do not count.
bool record_holds_text(const JsonValue& reply, const RecordSpec& spec) {
  const auto* object = reply.as_object();
  // A list has no member names to filter by, so it is searched whole. The reader has by then
  // refused a list longer than the spec, so no element is outside the record.
  if (object == nullptr) return holds_text(reply);
  return std::ranges::any_of(spec.fields, [&](const Field& field) {
    const JsonValue* value = member(*object, field.name);
    return value != nullptr && holds_text(*value);
  });
}

template <class Record>
std::expected<Record, ProviderError> settle_reply(const JsonValue& reply, const RecordSpec& spec,
                                                  json::Result<Record> record) {
  // The shape error comes first, since there is no record to judge without one. Its message is
  // stripped of quoted reply text before it goes into the error.
  if (!record)
    return std::unexpected(
        ProviderError::parse("tool input: " + reply_read_problem(record.error().message)));
  // A reply such as {"tldr":5} reads as the text 5 and would pass for a summary; it is refused
  // because no value in it was a string. An empty record is let through on purpose, for the
  // validation to judge.
  if (!summary_is_empty(*record) && !record_holds_text(reply, spec))
    return std::unexpected(ProviderError::parse("tool input: no value of the reply is a text"));
  return std::move(*record);
}

}  // namespace

// Cuts string values out of a reader message, keeping the word string. The result ends up in the
// log and in the prompt of the second ask, where long quoted reply text has no use.
std::string reply_read_problem(std::string_view reader_message) {
  // The reader writes a string value as `string "…"`, with `\"` and `\\`
  // escaped inside the quotes.
  constexpr std::string_view kQuoted = "string \"";
  std::string out;
  out.reserve(reader_message.size());
  std::size_t at = 0;
  for (std::size_t found = reader_message.find(kQuoted); found != std::string_view::npos;
       found = reader_message.find(kQuoted, at)) {
    // The marker is eight characters long and six are kept, dropping the blank and the quote:
    // string "abc", expected a list becomes string, expected a list.
    out.append(reader_message.substr(at, found + kQuoted.size() - 2 - at));
    std::size_t pos = found + kQuoted.size();
    // A backslash skips the character after it too, so an escaped quote does not end the value
    // early.
    while (pos < reader_message.size() && reader_message[pos] != '"')
      pos += reader_message[pos] == '\\' ? std::size_t{2} : std::size_t{1};
    // A value without a closing quote carries pos to the end or beyond it; the clamp keeps the
    // next substr in range, and the rest is dropped.
    at = std::min(pos + 1, reader_message.size());
  }
  out.append(reader_message.substr(at));
  return out;
}

json::Result<SummaryStructured> read_summary_structured(const JsonValue& reply) {
  // An object goes to the shared record reader. Lists take the path below, where trailing members
  // may be missing and keep their defaults; any other value comes back as a shape error.
  if (const auto* object = reply.as_object()) return records::read_summary_body(*object);
  SummaryStructured out;
  auto read = read_members(reply, kStructuredSpec, [&](std::size_t field, const JsonValue& value) {
    switch (field) {
      case 0:
        out.tldr = records::read_text_field(value);
        break;
      case 1:
        out.action_items = records::read_action_items(value);
        break;
      case 2:
        out.decisions = records::read_text_list(value);
        break;
      case 3:
        out.open_questions = records::read_text_list(value);
        break;
      case 4:
        out.key_topics = records::read_text_list(value);
        break;
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

json::Result<SectionedSummary> read_sectioned_summary(const JsonValue& reply) {
  SectionedSummary out;
  // Unlike the structured reader, objects and lists both go through the spec here.
  auto read = read_members(reply, kSectionedSpec, [&](std::size_t field, const JsonValue& value) {
    switch (field) {
      case 0:
        out.exec_summary = records::read_text_field(value);
        break;
      case 1:
        out.sections = read_sections(value);
        break;
      case 2:
        out.action_items = records::read_action_items(value);
        break;
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Accepts an object or a list of heading, bullets and content in that order. Anything unusable
// gives nullopt, so one bad section costs itself and not the reply.
std::optional<Section> section_from_value(const JsonValue& value) {
  const JsonValue* heading = nullptr;
  const JsonValue* bullets = nullptr;
  const JsonValue* content = nullptr;
  if (const auto* object = value.as_object()) {
    heading = member(*object, "heading");
    if (!heading) return std::nullopt;
    bullets = member(*object, "bullets");
    content = member(*object, "content");
  } else if (const auto* list = value.as_list()) {
    if (list->empty() || list->size() > 3) return std::nullopt;
    heading = &(*list)[0];
    if (list->size() > 1) bullets = &(*list)[1];
    if (list->size() > 2) content = &(*list)[2];
  } else {
    return std::nullopt;
  }
  Section section;
  section.heading = records::read_text_field(*heading);
  if (bullets) {
    auto flag = bullets->as_bool();
    // Only a real JSON boolean will do: "yes" drops the whole section, while a missing value
    // leaves the default.
    if (!flag) return std::nullopt;
    section.bullets = *flag;
  }
  if (content) section.content = records::read_text_list(*content);
  // The heading is cleaned, so trimmed already.
  if (section.heading.empty() && section.content.empty()) return std::nullopt;
  return section;
}

// A value that is not a list gives no sections, not an error. The kept ones stay in reply order.
std::vector<Section> read_sections(const JsonValue& value) {
  std::vector<Section> sections;
  const auto* list = value.as_list();
  if (!list) return sections;
  for (const JsonValue& entry : *list) {
    if (auto section = section_from_value(entry)) sections.push_back(std::move(*section));
  }
  return sections;
}

std::expected<SummaryStructured, ProviderError> read_structured_reply(const JsonValue& reply) {
  return settle_reply(reply, kStructuredSpec, read_summary_structured(reply));
}

std::expected<SectionedSummary, ProviderError> read_sectioned_reply(const JsonValue& reply) {
  return settle_reply(reply, kSectionedSpec, read_sectioned_summary(reply));
}

std::expected<SectionedSummary, ProviderError> request_sectioned_summary(
    const SectionedRequestContext& context, std::string_view user_prompt) {
  auto reply =
      context.transport.complete(kSummarySystemPrompt, user_prompt, context.tool, context.schema);
  // Handed on with its kind intact: a timeout must not look like a Parse error, or it would be
  // asked again.
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_sectioned_reply(*reply);
}

}  // namespace tamsu::summarize
