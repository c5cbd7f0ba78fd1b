/*
 * Builds the text of log lines and log file names, and decides which targets are capped and which
 * ggml messages count as harmless. Nothing here writes output or keeps state: each result depends
 * on the arguments, with the time passed in or read from the given clock. Both line formatters
 * share one harmless test, so a record the console drops is the same one the file annotates.
 */
#include "format.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/init.hpp"

namespace tamsu::log {
namespace {

constexpr std::array<std::pair<std::string_view, Level>, 7> kCaps = {{
    {kTargetHttp, Level::Info},
    {kTargetShell, Level::Info},
    {kTargetTracing, Level::Info},
    {kTargetWhisper, Level::Warn},
    {kTargetGgml, Level::Warn},
    {kTargetDenoiseEngine, Level::Warn},
    {kTargetOrt, Level::Warn},
}};

bool covers(std::string_view name, std::string_view target) {
  if (!target.starts_with(name)) return false;
  std::string_view rest = target.substr(name.size());
  // The rest must be empty or start a new path segment: "http" covers "http::conn", but "httpx"
  // leaves "x" and is not covered.
  return rest.empty() || rest.starts_with("::");
}

constexpr std::string_view kHarmlessExact =
    "ggml_metal_library_init_from_source: error compiling source";
constexpr std::string_view kHarmlessPart = "the tensor API is not supported in this environment";
constexpr std::string_view kHarmlessNote =
    "[tensor-capability probe only; standard Metal backend still engages]";

bool is_harmless_record(const Record& record) {
  return record.target == kTargetGgml && is_harmless_ggml_line(record.message);
}

}  // namespace

// An empty result means the table sets no cap, not that the target is blocked.
std::optional<Level> file_level_cap(std::string_view target) {
  for (const auto& [name, level] : kCaps) {
    if (covers(name, target)) return level;
  }
  return std::nullopt;
}

// Each character outside ASCII letters and digits becomes one dash, however many bytes it has:
// "Büro-PC.local" gives "b-ro-pc-local".
std::string machine_label(std::optional<std::string_view> host_name) {
  std::string_view name = "unknown-machine";
  // Invalid UTF-8 keeps the fallback name, since the loop below steps by decoded character length.
  if (host_name && common::is_valid_utf8(*host_name)) name = *host_name;

  std::string label;
  while (!name.empty()) {
    // The name is valid UTF-8 here: a step is a whole character.
    const std::size_t n = common::decode_utf8_at(name, 0).length;
    char c = name[0];
    if (n == 1 && c >= 'A' && c <= 'Z') {
      label.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (n == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      label.push_back(c);
    } else {
      label.push_back('-');
    }
    name.remove_prefix(n);
  }
  std::size_t first = label.find_first_not_of('-');
  // An empty name, or one with only dashes left, such as "...", ends here.
  if (first == std::string::npos) return "host";
  std::size_t last = label.find_last_not_of('-');
  // The label is pure ASCII by now, so cutting at 24 bytes cannot split a character.
  label = label.substr(first, last - first + 1).substr(0, 24);
  return label;
}

std::string log_file_name(std::string_view machine_label, const common::CivilTime& t) {
  return fmt::format("tamsu-{}-{:04}-{:02}-{:02}.log", machine_label, t.year, t.month, t.day);
}

bool is_harmless_ggml_line(std::string_view message) {
  std::string_view trimmed = common::trim_white_space(message);
  return trimmed == kHarmlessExact || trimmed.find(kHarmlessPart) != std::string_view::npos;
}

std::string format_file_line(const Record& record, const common::CivilTime& t) {
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03} [{:<5} {}] ", t.year,
                                 t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                                 level_name(record.level), record.target);
  if (is_harmless_record(record)) {
    // Trimming drops a trailing newline, which would otherwise push the note onto a line of its
    // own.
    line += common::trim_white_space(record.message);
    line += ' ';
    line += kHarmlessNote;
    return line;
  }
  line += record.message;
  return line;
}

std::string format_file_line(const Record& record, const common::Clock& clock) {
  return format_file_line(record, common::local_civil_now(clock));
}

std::optional<std::string> format_console_line(const Record& record) {
  if (is_harmless_record(record)) return std::nullopt;
  return fmt::format("[{} {}] {}", level_name(record.level), record.target, record.message);
}

}  // namespace tamsu::log
