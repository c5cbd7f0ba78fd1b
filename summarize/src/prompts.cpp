/*
 * Turns a summary request into the fenced user prompt, estimates token counts, hashes the inputs
 * of a summary and lists the built-in styles. Free text goes through defuse_fence_tags before it
 * is placed between fences, and titles, names and tags are also put on one line. The hash reads
 * the raw request fields rather than the finished prompt, so a change to the prompt's layout or
 * escaping leaves it as it was.
 */
#include "tamsu/summarize/prompts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "prompt_texts.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/lines.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/utf8.hpp"
#include "tokens.hpp"

namespace tamsu::summarize {
namespace {

bool is_fence_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A hyphen is not a name byte, so "<segments-x>" still reads as the name "segments", while
// "<segmentsx>" reads as one longer name.
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Compares the whole name and ignores ASCII case, so "</SEGMENTS>" counts as a fence tag as well.
bool is_fence_name(std::string_view name) {
  for (std::string_view fence : kFenceTagNames) {
    if (equals_ignoring_ascii_case(name, fence)) return true;
  }
  return false;
}

// Where the fence tag starting at `open` (a '<') ends: the position of its
// '>', or none when the run names no fence tag or is not closed before the
// next '<'.
std::optional<std::size_t> fence_tag_end(std::string_view text, std::size_t open) {
  // Space is skipped on both sides of the slash, so a loosely written "< / segments >" is found
  // too.
  std::size_t at = open + 1;
  while (at < text.size() && is_fence_space(text[at])) ++at;
  if (at < text.size() && text[at] == '/') {
    ++at;
    while (at < text.size() && is_fence_space(text[at])) ++at;
  }
  const std::size_t name_start = at;
  while (at < text.size() && is_name_byte(text[at])) ++at;
  // Reaching the end of the text here means that no '>' can follow, so the tag is not closed.
  if (at >= text.size() || !is_fence_name(text.substr(name_start, at - name_start))) {
    return std::nullopt;
  }
  // Whatever stands between the name and the '>' is accepted, so "<segments a=1>" is a tag.
  // Meeting another '<' first means this one was never closed.
  const std::size_t stop = text.find_first_of("<>", at);
  if (stop == std::string_view::npos || text[stop] == '<') return std::nullopt;
  return stop;
}

void append_line(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back('\n');
}

// "{length}:{text}": no two different sequences of fields hash the same
// bytes, whatever the fields hold.
void append_field(std::string& out, std::string_view text) {
  // The size is in bytes. Fields "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc".
  fmt::format_to(std::back_inserter(out), "{}:", text.size());
  out.append(text);
}

// A title, name or tag as one line of the metadata: its line breaks
// become spaces, so that it cannot add a line (an attendee, a role) of
// its own.
std::string metadata_value(std::string_view text) {
  return defuse_fence_tags(common::on_one_line(text));
}

Prompt builtin(std::string_view id, std::string_view name, SummaryShape output,
               std::string_view directive) {
  return Prompt{std::string(id), std::string(name), output, std::string(directive), true};
}

}  // namespace

// Covers Thai, Lao, Myanmar, Khmer, Hangul, kana and Han ranges. Their characters count as a full
// token each in the estimate, where any other character counts as about a third.
bool is_dense_for_estimate(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) ||
         (c >= 0x1100 && c <= 0x11FF) || (c >= 0x1780 && c <= 0x17FF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

// Adds to the running counts without resetting them, so a text may come in pieces. Cut the pieces
// between characters: a UTF-8 sequence split across two calls is not decoded as one character.
void TokenCounts::add(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      ++ordinary;
      ++at;
      continue;
    }
    const common::Utf8Step step = common::decode_utf8_at(text, at);
    if (!step.valid) {
      // Bytes that do not decode count one by one as ordinary, so malformed input still adds to
      // the estimate.
      ordinary += step.length;
    } else if (is_dense_for_estimate(step.code_point)) {
      ++dense;
    } else {
      ++ordinary;
    }
    // This is the only advance for non-ASCII bytes, so the loop relies on a step length of at
    // least 1, even for invalid input.
    at += step.length;
  }
}

std::uint64_t TokenCounts::estimate() const {
  // Single precision, one operation per statement, so every compiler rounds
  // the same way and the golden counts hold.
  const float scaled = static_cast<float>(ordinary) * 0.34f;
  // Ten ordinary and two dense characters give 3.4 + 2 = 5.4, which rounds up to 6.
  const float sum = scaled + static_cast<float>(dense);
  const float rounded = std::ceil(sum);
  // The bound is 2^64. Casting a float that large to a 64-bit integer is undefined, so the result
  // is capped first; the negated test would catch NaN as well.
  if (!(rounded < 18446744073709551616.0f)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::uint64_t estimate_tokens(std::string_view text) {
  TokenCounts counts;
  counts.add(text);
  return counts.estimate();
}

// Copies the text in runs and replaces only the two brackets of each fence tag. In "a </segments>
// b" the tag spans 2 to 12: "a " is copied, then "&lt;/segments&gt;", and copying resumes at 13.
// Other uses of '<', as in "x < 3", stay as they are.
std::string defuse_fence_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t at = text.find('<');
  while (at != std::string_view::npos) {
    if (auto end = fence_tag_end(text, at)) {
      out.append(text.substr(copied, at - copied));
      out.append("&lt;");
      out.append(text.substr(at + 1, *end - at - 1));
      out.append("&gt;");
      copied = *end + 1;
      at = text.find('<', copied);
    } else {
      // Moves on by one byte and leaves `copied` alone, so the skipped '<' goes out with the next
      // run. In "<<segments>" the second '<' is still examined.
      at = text.find('<', at + 1);
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::string build_fenced_user_prompt(const SummaryRequest& request,
                                     std::optional<PromptPart> part) {
  std::string out;
  out.reserve(request.transcript.size() + request.notes.size() + request.style_directive.size() +
              512);
  // The fence names here are the ones kSummarySystemPrompt describes to the model, so rename them
  // in both places. Defusing also depends on their being in kFenceTagNames.
  append_line(out, "<meeting_metadata>");
  if (request.title) append_line(out, "Title: " + metadata_value(*request.title));
  if (part) append_line(out, fmt::format("Transcript part {} of {}", part->number, part->count));
  if (!request.attendees.empty()) {
    append_line(out, "Attendees:");
    for (const Attendee& attendee : request.attendees) {
      // The system prompt looks for the role "self" to decide whom to address as "you", so this
      // word must match it.
      append_line(out, fmt::format("  - {} ({})", metadata_value(attendee.display_name),
                                   attendee.role == AttendeeRole::Self ? "self" : "other"));
    }
  }
  if (!request.tags.empty()) {
    std::string line = "Tags: ";
    for (std::size_t i = 0; i < request.tags.size(); ++i) {
      if (i > 0) line.append(", ");
      line.append(metadata_value(request.tags[i].name));
    }
    append_line(out, line);
  }
  append_line(out, "</meeting_metadata>");
  out.push_back('\n');
  // A blank directive drops its whole section. The tag, notes and transcript sections are written
  // even when empty.
  if (!common::trim_white_space(request.style_directive).empty()) {
    append_line(out, "<style_directive>");
    append_line(out, defuse_fence_tags(request.style_directive));
    append_line(out, "</style_directive>");
    out.push_back('\n');
  }
  append_line(out, "<tag_directives>");
  // Tag names were already listed in the metadata; here each one heads its own guidance, whose
  // line breaks are kept.
  for (const TagDirective& tag : request.tags) {
    append_line(out, fmt::format("Tag \"{}\":", metadata_value(tag.name)));
    if (!tag.directive.empty()) append_line(out, defuse_fence_tags(tag.directive));
    if (!tag.terminology.empty()) {
      append_line(out, "Terminology: " + defuse_fence_tags(tag.terminology));
    }
    out.push_back('\n');
  }
  append_line(out, "</tag_directives>");
  out.push_back('\n');
  append_line(out, "<user_notes>");
  append_line(out, defuse_fence_tags(request.notes));
  append_line(out, "</user_notes>");
  out.push_back('\n');
  append_line(out, "<transcript>");
  append_line(out, defuse_fence_tags(request.transcript));
  append_line(out, "</transcript>");
  return out;
}

// Tags are hashed in name order, so reordering differently named tags in the request gives the
// same hash. The labels, separators and field order are part of the hashed bytes: changing any of
// them changes the hash for every request.
std::string summary_inputs_hash(const SummaryRequest& request, std::string_view provider,
                                std::string_view model) {
  std::vector<const TagDirective*> tags;
  tags.reserve(request.tags.size());
  for (const TagDirective& tag : request.tags) tags.push_back(&tag);
  // Sorting pointers leaves the request untouched. Tags with equal names keep their request order,
  // so swapping two of those with different directives does change the hash.
  std::stable_sort(tags.begin(), tags.end(),
                   [](const TagDirective* a, const TagDirective* b) { return a->name < b->name; });

  std::string bytes;
  bytes.reserve(request.transcript.size() + request.notes.size() + 256);
  bytes.append("transcript:");
  append_field(bytes, request.transcript);
  // Pushed as a character because append("\0") would take it as an empty C string and add nothing.
  bytes.push_back('\0');
  bytes.append("notes:");
  append_field(bytes, request.notes);
  bytes.push_back('\0');
  bytes.append("tags:");
  for (const TagDirective* tag : tags) {
    append_field(bytes, tag->name);
    bytes.push_back('=');
    append_field(bytes, tag->directive);
    bytes.push_back('#');
    append_field(bytes, tag->terminology);
    bytes.push_back(';');
  }
  bytes.push_back('\0');
  bytes.append("style_envelope:");
  bytes.append(records::prompt_output_text(request.shape));
  bytes.push_back('\0');
  bytes.append("style_directive:");
  append_field(bytes, request.style_directive);
  bytes.push_back('\0');
  bytes.append("provider:");
  append_field(bytes, provider);
  bytes.push_back('\0');
  bytes.append("model:");
  append_field(bytes, model);
  const common::Sha256 digest = common::sha256(bytes);
  return common::hex_encode(digest);
}

// Only the first style is Classic: its directive asks for fixed lists such as action items and
// decisions, while the others describe titled sections and so use Sectioned. Keep shape and
// directive in step when adding a style.
std::vector<Prompt> builtin_styles() {
  return {
      builtin("builtin:tamsu", "Tamsu Summarizer", SummaryShape::Classic, kTamsuDirective),
      builtin("builtin:zoom", "Narrative Meeting Notes", SummaryShape::Sectioned, kZoomDirective),
      builtin("builtin:otter", "Chaptered Meeting Notes", SummaryShape::Sectioned, kOtterDirective),
      builtin("builtin:pm", "Project Manager coaching", SummaryShape::Sectioned, kPmDirective),
      builtin("builtin:consultant", "Management Consultant coaching", SummaryShape::Sectioned,
              kConsultantDirective),
      builtin("builtin:teamlead", "Team Lead coaching", SummaryShape::Sectioned,
              kTeamLeadDirective),
  };
}

}  // namespace tamsu::summarize
