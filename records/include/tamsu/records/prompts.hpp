// The prompt library's records: a `Prompt` (a named directive and the shape
// of summary it asks for), `prompts.json` (`PromptsFile`, the whole library,
// built-in prompts included) and the `save_prompt` request.
//
//   auto file = records::deserialize_prompts_file(bytes);      // "parse prompts.json: {}"
//   std::string text = records::serialize_prompts_file({1, prompts});
//   std::string reply = records::serialize_prompt_list(prompts);
//
// `PromptOutput` is the summary shape of the summarization engine: one enum
// for the stored prompts and the engine's requests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

// The two reply layouts a prompt can ask for, in declaration order.
enum class PromptOutput : std::uint8_t { Classic = 0, Sectioned = 1 };

// "classic" or "sectioned".
std::string_view prompt_output_text(PromptOutput output);
// The shape named exactly by its text; none for any other text.
std::optional<PromptOutput> parse_prompt_output(std::string_view text);

struct Prompt {
  std::string id;
  std::string name;
  PromptOutput output = PromptOutput::Classic;
  std::string directive_md;
  bool builtin = false;
  bool operator==(const Prompt&) const = default;
};

inline constexpr std::uint32_t kPromptsFileVersion = 1;

struct PromptsFile {
  // Any unsigned 32-bit value is read; the writer always writes 1.
  std::uint32_t schema_version = kPromptsFileVersion;
  std::vector<Prompt> prompts;
  bool operator==(const PromptsFile&) const = default;
};

struct SavePromptRequest {
  // None: a new prompt.
  std::optional<std::string> id;
  std::string name;
  std::string directive_md;
  PromptOutput output = PromptOutput::Classic;
  bool operator==(const SavePromptRequest&) const = default;
};

// One prompt, compact, members in the order `id`, `name`, `output`,
// `directive_md`, `builtin`.
std::string serialize_prompt(const Prompt& prompt);
void write_prompt(json::Writer& w, const Prompt& prompt);
// The list the interface gets, compact.
std::string serialize_prompt_list(std::span<const Prompt> prompts);
// `prompts.json`: pretty, no final line feed.
std::string serialize_prompts_file(const PromptsFile& file);

// A prompt is an object only: unknown members skipped, a member given
// twice refused; `id`, `name` and `output` required (checked in that
// order), `directive_md` empty and `builtin` false when absent. `output` is
// "classic" or "sectioned" exactly, or the one-member object naming one with
// a null value.
[[nodiscard]] json::Result<Prompt> deserialize_prompt(std::string_view bytes);
[[nodiscard]] json::Result<PromptOutput> deserialize_prompt_output(std::string_view bytes);
// Unknown top-level members skipped; `schema_version` 1 and `prompts` empty
// when absent; an element that does not read makes the whole file unread.
[[nodiscard]] json::Result<PromptsFile> deserialize_prompts_file(std::string_view bytes);

// A command argument: a text, or a one-member object with a null value
// ("map with a single key", "string or map" otherwise).
[[nodiscard]] json::Result<PromptOutput> prompt_output_from_value(const json::JsonValue& value);
// The `req` of `save_prompt`: unknown members ignored, `id` a text or null,
// `name`, `directive_md` and `output` required in that order.
[[nodiscard]] json::Result<SavePromptRequest> save_prompt_request_from_value(
    const json::JsonValue& value);

}  // namespace tamsu::records
