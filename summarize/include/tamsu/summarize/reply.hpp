// Reading a model's summary reply into records, leniently: a list may come
// as one text, as "<item>" elements or as objects with other member names,
// texts carry markup and entities, and scalars stand where text was asked
// for. The field readers are the stored summary's (records/summary.hpp), so
// a file and a reply take the same shapes; only a reply's texts are cleaned,
// a stored file's being cleaned already. A read fails only for its shape: the
// wrong kind of value, an array of the wrong length, or no `tldr` /
// `exec_summary`.
//
//   auto record = summarize::read_summary_structured(reply);
//   if (!record) return std::unexpected(ProviderError::parse("tool input: " +
//   record.error().message));
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/summarize/provider.hpp"

namespace tamsu::summarize {

using records::ActionItem;
using records::SummaryStructured;

struct Section {
  std::string heading;
  // True: the content is bullet points; false: paragraphs.
  bool bullets = false;
  std::vector<std::string> content;
  bool operator==(const Section&) const = default;
};

// The reply of a sectioned request.
struct SectionedSummary {
  std::string exec_summary;
  std::vector<Section> sections;
  std::vector<ActionItem> action_items;
  bool operator==(const SectionedSummary&) const = default;
};

// An object (only `tldr` required), or an array of the five fields in
// order (trailing ones may be left out).
[[nodiscard]] json::Result<SummaryStructured> read_summary_structured(const json::JsonValue& reply);
// The same for `exec_summary`, `sections` and `action_items`.
[[nodiscard]] json::Result<SectionedSummary> read_sectioned_summary(const json::JsonValue& reply);

// `sections`: an array entry by entry, dropping entries that fail or hold
// nothing; empty for anything else.
std::vector<Section> read_sections(const json::JsonValue& value);
// An object with `heading` (required), `bullets` (a boolean) and `content`,
// or an array of one to three of them in that order.
std::optional<Section> section_from_value(const json::JsonValue& value);

// The reader's words about a reply that did not read, fit to show and to
// log: each quoted string value is taken out ("invalid type: string, expected
// …"), since a reply of the wrong shape quotes the meeting back.
std::string reply_read_problem(std::string_view reader_message);

// A reply read into a record for a summary run: a read failure, or a reply
// none of whose values is a text (`{"tldr":5}`, `{"tldr":{}}`) yet that
// reads as something, is the unparsable-reply kind ("tool input: {}").
// Read leniently, such a reply would replace a stored summary with numbers
// or braces; refused, it is asked once more and the stored one stays. A
// reply that reads as empty is left to the validation, which words it.
std::expected<SummaryStructured, ProviderError> read_structured_reply(const json::JsonValue& reply);
std::expected<SectionedSummary, ProviderError> read_sectioned_reply(const json::JsonValue& reply);

// What every attempt of one sectioned ask shares.
struct SectionedRequestContext {
  ChatTransport& transport;
  std::string_view tool;
  const json::JsonValue& schema;
};

// One attempt: the transport's failure unchanged, or the reply read by
// `read_sectioned_reply`.
std::expected<SectionedSummary, ProviderError> request_sectioned_summary(
    const SectionedRequestContext& context, std::string_view user_prompt);

}  // namespace tamsu::summarize
