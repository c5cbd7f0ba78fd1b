/*
 * Reads and writes prompts, the prompts file and the save request as JSON. Each record read is
 * driven by a field table: the reader finds a member in the table and hands its index to a
 * callback, whose switch stores the value in the struct. The public functions wrap these callbacks
 * for either raw bytes or an already parsed value, and one prompt writer serves the single prompt,
 * the list and the file. The order of the tables and of their enums therefore has to stay in step.
 */
#include "tamsu/records/prompts.hpp"

#include "settings_util.hpp"
#include "tamsu/json/record_text.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// The position of a text is the numeric value of its PromptOutput, and reading, parsing and
// writing all cast between the two. Reordering the texts without the enum would silently swap the
// meanings.
constexpr std::string_view kPromptOutputTexts[] = {"classic", "sectioned"};

// Each enumerator is the index of its member in the table below, so a new member goes into both at
// the same place.
enum PromptRecordField : std::size_t {
  kPromptId,
  kPromptName,
  kPromptOutput,
  kPromptDirective,
  kPromptBuiltin
};
constexpr Field kPromptRecordFields[] = {{"id"},
                                         {"name"},
                                         {"output"},
                                         {"directive_md", Presence::Defaulted},
                                         {"builtin", Presence::Defaulted}};
constexpr RecordSpec kPromptRecordSpec{"Prompt", kPromptRecordFields};

enum PromptsFileField : std::size_t { kPromptsSchemaVersion, kPromptsList };
// Both members may be absent, so an empty object still reads as a prompts file.
constexpr Field kPromptsFileFields[] = {{"schema_version", Presence::Defaulted},
                                        {"prompts", Presence::Defaulted}};
constexpr RecordSpec kPromptsFileSpec{"PromptsFile", kPromptsFileFields};

// The reading order of the request's required members is `name`,
// `directive_md`, `output`: their order here.
enum SavePromptField : std::size_t { kSaveId, kSaveName, kSaveDirective, kSaveOutput };
constexpr Field kSavePromptFields[] = {
    {"id", Presence::Optional}, {"name"}, {"directive_md"}, {"output"}};
constexpr RecordSpec kSavePromptSpec{"SavePromptRequest", kSavePromptFields};

PromptOutput read_prompt_output(Reader& r) {
  // The stored message lists both texts as "one of".
  return static_cast<PromptOutput>(r.read_enum(kPromptOutputTexts, Reader::EnumListing::OneOf));
}

void read_prompt_record(Reader& r, Prompt& prompt) {
  // A catch-all makes the reader take objects only; what it catches is
  // dropped.
  json::JsonValue::Object unknown;
  r.read_record(
      kPromptRecordSpec,
      [&](std::size_t field) {
        switch (field) {
          case kPromptId:
            prompt.id = r.read_string();
            break;
          case kPromptName:
            prompt.name = r.read_string();
            break;
          case kPromptOutput:
            prompt.output = read_prompt_output(r);
            break;
          case kPromptDirective:
            prompt.directive_md = r.read_string();
            break;
          case kPromptBuiltin:
            prompt.builtin = r.read_bool();
            break;
        }
      },
      &unknown);
}

void read_prompts_file_record(Reader& r, PromptsFile& file) {
  r.read_record(kPromptsFileSpec, [&](std::size_t field) {
    switch (field) {
      case kPromptsSchemaVersion:
        file.schema_version = r.read_u32();
        break;
      case kPromptsList:
        // The entry is appended first and then filled in place. The reference is used only for
        // this one read, so the list may move its entries when it grows for the next.
        r.read_list([&] { read_prompt_record(r, file.prompts.emplace_back()); });
        break;
    }
  });
}

void write_prompts_file_record(Writer& w, const PromptsFile& file) {
  w.begin_object();
  w.member("schema_version", file.schema_version);
  w.key("prompts");
  w.write_list(file.prompts, write_prompt);
  w.end_object();
}

}  // namespace

// Expects one of the declared enumerators, as its value is used directly as the index.
std::string_view prompt_output_text(PromptOutput output) {
  return kPromptOutputTexts[static_cast<std::size_t>(output)];
}

// Takes the bare text and compares it exactly: "classic" gives the value at index 0, while
// "Classic" gives nullopt.
std::optional<PromptOutput> parse_prompt_output(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kPromptOutputTexts); ++i) {
    if (kPromptOutputTexts[i] == text) return static_cast<PromptOutput>(i);
  }
  return std::nullopt;
}

// Writes all five members even when they hold defaults, including the two that a reader accepts as
// absent.
void write_prompt(Writer& w, const Prompt& prompt) {
  w.begin_object();
  w.member("id", prompt.id);
  w.member("name", prompt.name);
  w.member("output", prompt_output_text(prompt.output));
  w.member("directive_md", prompt.directive_md);
  w.member("builtin", prompt.builtin);
  w.end_object();
}

std::string serialize_prompt(const Prompt& prompt) {
  return json::write_json_text(prompt, write_prompt, json::Layout::Compact);
}

// The result is a bare JSON array, without the object and schema_version that the prompts file
// puts around its list.
std::string serialize_prompt_list(std::span<const Prompt> prompts) {
  return json::write_json_text(
      prompts, [](Writer& w, std::span<const Prompt> list) { w.write_list(list, write_prompt); },
      json::Layout::Compact);
}

std::string serialize_prompts_file(const PromptsFile& file) {
  // Only the file is laid out over several lines; the other texts written here are compact.
  return json::write_json_text(file, write_prompts_file_record, json::Layout::Pretty);
}

json::Result<Prompt> deserialize_prompt(std::string_view bytes) {
  return json::read_json_record<Prompt>(bytes, read_prompt_record);
}

// Expects a JSON document, so the text comes in quotes, unlike the bare text that
// parse_prompt_output takes.
json::Result<PromptOutput> deserialize_prompt_output(std::string_view bytes) {
  return json::read_json_record<PromptOutput>(
      bytes, [](Reader& r, PromptOutput& output) { output = read_prompt_output(r); });
}

json::Result<PromptsFile> deserialize_prompts_file(std::string_view bytes) {
  return json::read_json_record<PromptsFile>(bytes, read_prompts_file_record);
}

json::Result<PromptOutput> prompt_output_from_value(const json::JsonValue& value) {
  return json::read_value_record<PromptOutput>(
      value, [](Reader& r, PromptOutput& output) { output = read_prompt_output(r); });
}

// Of the request's members only id may be left out. No catch-all is passed here, so the limit to
// objects that read_prompt_record sets for stored prompts does not come from this call.
json::Result<SavePromptRequest> save_prompt_request_from_value(const json::JsonValue& value) {
  return json::read_value_record<SavePromptRequest>(
      value, [](Reader& r, SavePromptRequest& request) {
        r.read_record(kSavePromptSpec, [&](std::size_t field) {
          switch (field) {
            case kSaveId:
              request.id = read_optional_text(r);
              break;
            case kSaveName:
              request.name = r.read_string();
              break;
            case kSaveDirective:
              request.directive_md = r.read_string();
              break;
            case kSaveOutput:
              request.output = read_prompt_output(r);
              break;
          }
        });
      });
}

}  // namespace tamsu::records
