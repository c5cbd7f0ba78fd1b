#include "tamsu/audio/virtual_sink.hpp"

#include <array>

#include "text_parse.hpp"

namespace tamsu::audio {

namespace {

// The tree that `wpctl status` draws in front of its entries: blanks, the
// default marker "*" and the box-drawing characters │ ├ └ ─.
std::string_view strip_tree(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kBoxChars = {"\u2502", "\u251C", "\u2514",
                                                                "\u2500"};
  while (!line.empty()) {
    const char c = line.front();
    if (c == ' ' || c == '\t' || c == '*') {
      line.remove_prefix(1);
      continue;
    }
    bool stripped = false;
    for (const std::string_view box : kBoxChars) {
      if (line.starts_with(box)) {
        line.remove_prefix(box.size());
        stripped = true;
        break;
      }
    }
    if (!stripped) break;
  }
  return detail::trim(line);
}

enum class Block { Idle, Output, Input };

}  // namespace

std::vector<StreamEntry> parse_wpctl_streams(std::string_view status) {
  std::vector<StreamEntry> entries;
  // One stream waiting for the port line that names its target.
  bool has_pending = false;
  StreamEntry pending;
  Block block = Block::Idle;
  auto flush = [&] {
    if (has_pending) entries.push_back(std::move(pending));
    has_pending = false;
    pending = StreamEntry{};
  };

  for (const std::string_view line : detail::split_lines(status)) {
    const std::string_view text = strip_tree(line);
    if (text.starts_with("Output:")) {
      flush();
      block = Block::Output;
      continue;
    }
    if (text.starts_with("Input:")) {
      flush();
      block = Block::Input;
      continue;
    }
    if (text.empty()) {
      flush();
      block = Block::Idle;
      continue;
    }
    if (block != Block::Output) continue;

    // A port line of the pending stream: "> Sink:playback_FL" names its target.
    if (has_pending && pending.target.empty()) {
      const std::size_t arrow = text.find('>');
      if (arrow != std::string_view::npos) {
        std::string_view target = detail::trim(text.substr(arrow + 1));
        target = detail::trim(target.substr(0, target.find(':')));
        if (!target.empty()) {
          pending.target = std::string(target);
          continue;
        }
      }
    }

    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) continue;
    auto id = detail::parse_u32(detail::trim(text.substr(0, dot)));
    if (!id) continue;
    flush();
    const std::string_view rest = detail::trim(text.substr(dot + 1));
    const std::size_t open = rest.find('[');
    const std::size_t close =
        open == std::string_view::npos ? std::string_view::npos : rest.find(']', open + 1);
    if (close != std::string_view::npos) {
      entries.push_back(
          StreamEntry{std::string(detail::trim(rest.substr(0, open))),
                      std::string(detail::trim(rest.substr(open + 1, close - open - 1))), *id});
      continue;
    }
    pending = StreamEntry{std::string(rest), {}, *id};
    has_pending = true;
  }
  flush();
  return entries;
}

std::optional<std::uint32_t> find_sink_id_by_prefix(std::string_view status,
                                                    std::string_view prefix) {
  bool in_audio = false;
  bool in_sinks = false;
  for (const std::string_view line : detail::split_lines(status)) {
    if (line.empty()) continue;
    if (line.front() != ' ' && line.front() != '\t') {
      in_audio = detail::trim(line) == "Audio";
      in_sinks = false;
      continue;
    }
    const std::string_view text = strip_tree(line);
    if (text.empty()) continue;
    if (text.ends_with(':')) {
      in_sinks = in_audio && text == "Sinks:";
      if (!in_audio) in_sinks = false;
      continue;
    }
    if (!in_sinks) continue;
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) continue;
    auto id = detail::parse_u32(detail::trim(text.substr(0, dot)));
    if (!id) continue;
    if (detail::trim(text.substr(dot + 1)).starts_with(prefix)) return *id;
  }
  return std::nullopt;
}

}  // namespace tamsu::audio
