/*
 * Asks `pactl` for the default sink and source, and judges from the sink's name and properties
 * whether it is a headphone or a speaker. For the sink, the name is queried first and then looked
 * up in the full listing, whose matching block supplies the description and the text to classify.
 * Sink queries pass failures on as errors, whereas the source query turns every failure into an
 * empty result.
 */
#include "tamsu/audio/default_devices.hpp"

#include <fmt/format.h>

#include "tamsu/audio/sound_server.hpp"
#include "tamsu/common/lines.hpp"
#include "tamsu/json/json.hpp"
#include "text_parse.hpp"

namespace tamsu::audio {

namespace {

// The argument list as a debugging display shows it: ["list", "sinks"].
std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::quote_for_message(args[i]);
  }
  out += "]";
  return out;
}

// A plain text search, so spacing, quotes and case must match exactly: `device.api="alsa"` without
// spaces is not found. Callers pass lower-cased properties, so key and value must be lower case
// too.
bool has_property(std::string_view properties, std::string_view key, std::string_view value) {
  return properties.find(fmt::format("{} = \"{}\"", key, value)) != std::string_view::npos;
}

}  // namespace

std::expected<std::string, AudioError> run_pactl_query(const std::vector<std::string>& args) {
  auto out = run_sound_command("pactl", args, true);
  if (!out) return std::unexpected(out.error());
  if (!out->success) {
    return std::unexpected(
        AudioError::subprocess(fmt::format("pactl {}: {}", quoted_list(args), out->stderr_text)));
  }
  return std::move(out->stdout_text);
}

std::expected<DefaultSinkInfo, AudioError> query_default_sink() {
  auto answer = run_pactl_query({"get-default-sink"});
  if (!answer) return std::unexpected(answer.error());
  const std::string name(detail::trim(*answer));
  // No default sink is a valid answer, not an error, and it saves the second query.
  if (name.empty()) return DefaultSinkInfo{};
  auto listing = run_pactl_query({"list", "sinks"});
  if (!listing) return std::unexpected(listing.error());
  return default_sink_from_listing(name, *listing);
}

// Only lines after the matching name line count; a description printed before it is ignored. If
// the name is never found, the block stays empty and the class rests on the name alone.
DefaultSinkInfo default_sink_from_listing(std::string_view name, std::string_view listing) {
  DefaultSinkInfo info;
  info.name = std::string(name);
  const std::string name_line = fmt::format("Name: {}", name);
  std::string block;
  bool inside = false;
  for (const std::string_view line : common::split_lines(listing)) {
    const std::string_view trimmed = detail::trim(line);
    if (trimmed.size() >= 6 && trimmed.starts_with("Sink #")) {
      // The next sink's header ends our block; reading on would mix its properties into this one.
      if (inside) break;
      continue;
    }
    if (!inside) {
      inside = trimmed == name_line;
      continue;
    }
    if (trimmed.starts_with("Description: ")) {
      // 13 is the length of "Description: ".
      info.description = std::string(trimmed.substr(13));
    }
    block.append(line);
    block.push_back('\n');
  }
  info.output_class = classify_output(name, block);
  return info;
}

// The first matching rule wins, so the order matters: a name with "headset" gives Headphone even
// if the form factor says speaker. The alsa rule comes last because it says little about the kind
// of output and would otherwise hide the more telling rules.
OutputClass classify_output(std::string_view name, std::string_view properties) {
  const std::string n = detail::ascii_lower(name);
  const std::string p = detail::ascii_lower(properties);
  const std::string_view nv = n;
  if (nv.starts_with("bluez")) return OutputClass::Headphone;
  if (has_property(p, "device.bus", "bluetooth")) return OutputClass::Headphone;
  if (has_property(p, "device.form_factor", "headphone")) return OutputClass::Headphone;
  if (has_property(p, "device.form_factor", "headset")) return OutputClass::Headphone;
  if (has_property(p, "device.form_factor", "hands-free")) return OutputClass::Headphone;
  if (nv.find("headphones") != std::string_view::npos) return OutputClass::Headphone;
  if (nv.find("headset") != std::string_view::npos) return OutputClass::Headphone;
  if (has_property(p, "device.form_factor", "speaker")) return OutputClass::Speaker;
  if (nv.find("speaker") != std::string_view::npos) return OutputClass::Speaker;
  if (has_property(p, "device.api", "alsa")) return OutputClass::Speaker;
  return OutputClass::Unknown;
}

std::optional<std::string> query_default_source() {
  auto out = run_sound_command("pactl", {"get-default-source"}, false);
  if (!out || !out->success) return std::nullopt;
  const std::string_view name = detail::trim(out->stdout_text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace tamsu::audio
