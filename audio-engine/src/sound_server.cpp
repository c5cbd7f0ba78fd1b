/*
 * Drives the sound server by running pactl and wpctl as child processes and reading what they
 * print. The functions that run a command build an argument list, pass it to the shared runner,
 * look at the exit status and hand the text to a parser or straight to the caller. A tool that
 * cannot be run or exceeds the time limit gives an I/O error, while how a non-zero exit is
 * reported differs from function to function. The parsers work on plain text and start no process,
 * so they can be used alone. The one piece of state kept between calls is the remembered choice of
 * tool for moving streams, guarded by a mutex.
 */
#include "tamsu/audio/sound_server.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "stream_mover.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/common/lines.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "text_parse.hpp"

namespace tamsu::audio {

namespace {

constexpr std::string_view kPactl = "pactl";
constexpr std::string_view kWpctl = "wpctl";

// Every child process here starts through this function. A non-zero exit is not an error at this
// level: it only clears the success flag, and the caller decides what that means. An error means
// that no exit status was obtained.
std::expected<SoundCommandOutput, AudioError> run_with(std::string_view program,
                                                       const std::vector<std::string>& args,
                                                       bool c_locale,
                                                       common::ChildStream stdout_mode,
                                                       common::ChildStream stderr_mode) {
  common::ChildCommand command;
  command.program = std::string(program);
  command.args = args;
  // LC_ALL overrides the other locale variables, so the tool writes untranslated text. Without the
  // flag the child keeps whatever locale this process has.
  if (c_locale) command.env.emplace_back("LC_ALL", "C");
  command.stdout_mode = stdout_mode;
  command.stderr_mode = stderr_mode;
  auto ran = common::run_child(command, kSoundCommandLimit);
  if (!ran) {
    const common::ChildError& error = ran.error();
    // An error with an OS code keeps that code, so errno 2 reads "No such file or directory". One
    // without a code is reported as a timeout with the runner's message.
    if (error.os_code != 0)
      return std::unexpected(AudioError::io(syncsafe::IoError::from_errno(error.os_code)));
    return std::unexpected(AudioError::io(
        syncsafe::IoError::with_message(syncsafe::IoErrorKind::TimedOut, error.message)));
  }
  // Invalid UTF-8 is replaced here, so callers get valid text but not necessarily the exact bytes
  // the tool wrote.
  return SoundCommandOutput{ran->status.success(), common::utf8_lossy(ran->stdout_bytes),
                            common::utf8_lossy(ran->stderr_bytes)};
}

std::string decimal(std::uint32_t value) { return fmt::format("{}", value); }

}  // namespace

std::expected<SoundCommandOutput, AudioError> run_sound_command(
    std::string_view program, const std::vector<std::string>& args, bool c_locale) {
  return run_with(program, args, c_locale, common::ChildStream::Pipe, common::ChildStream::Pipe);
}

// The exit status is deliberately not consulted: a listing that failed and printed nothing gives
// false, and an error is returned only if pactl could not be run.
std::expected<bool, AudioError> sink_exists(std::string_view sink_name) {
  auto out = run_sound_command(kPactl, {"list", "sinks", "short"}, false);
  if (!out) return std::unexpected(out.error());
  return sink_listed(out->stdout_text, sink_name);
}

// Each argument reaches pactl as one element of the argument vector with no shell between, so
// spaces inside arg2 need no quoting. The returned id is what unload_pulse_module takes.
std::expected<std::uint32_t, AudioError> load_pulse_module(std::string_view module,
                                                           std::string_view arg1,
                                                           std::string_view arg2) {
  auto out = run_sound_command(
      kPactl, {"load-module", std::string(module), std::string(arg1), std::string(arg2)}, false);
  if (!out) return std::unexpected(out.error());
  if (!out->success) {
    return std::unexpected(
        AudioError::subprocess(fmt::format("pactl load-module failed: {}", out->stderr_text)));
  }
  // A zero exit is not enough: output that is not a plain number still comes back as an error.
  return parse_module_id(out->stdout_text);
}

std::expected<void, AudioError> unload_pulse_module(std::uint32_t id) {
  // The tool's stderr is discarded, which is why the error below names the module id and carries
  // no reason from pactl.
  auto out = run_with(kPactl, {"unload-module", decimal(id)}, false, common::ChildStream::Pipe,
                      common::ChildStream::Null);
  if (!out) return std::unexpected(out.error());
  if (!out->success) {
    return std::unexpected(
        AudioError::subprocess(fmt::format("pactl unload-module {} failed", id)));
  }
  return {};
}

std::expected<std::vector<ModuleEntry>, AudioError> list_pulse_modules() {
  auto out = run_sound_command(kPactl, {"list", "short", "modules"}, false);
  if (!out) return std::unexpected(out.error());
  if (!out->success) {
    return std::unexpected(
        AudioError::subprocess(fmt::format("pactl list short modules: {}", out->stderr_text)));
  }
  return parse_module_list(out->stdout_text);
}

// Returns the listing unparsed. It is asked for in the C locale so that the labels a reader
// searches for are not translated.
std::expected<std::string, AudioError> list_pulse_cards() {
  auto out = run_sound_command(kPactl, {"list", "cards"}, true);
  if (!out) return std::unexpected(out.error());
  if (!out->success) {
    return std::unexpected(
        AudioError::subprocess(fmt::format("pactl list cards: {}", out->stderr_text)));
  }
  // The text is a member of the result rather than a local variable, so without the move it would
  // be copied.
  return std::move(out->stdout_text);
}

std::expected<void, AudioError> set_card_profile(std::string_view card, std::string_view profile) {
  auto out = run_sound_command(kPactl,
                               {"set-card-profile", std::string(card), std::string(profile)}, true);
  if (!out) return std::unexpected(out.error());
  if (!out->success) {
    return std::unexpected(AudioError::subprocess(
        fmt::format("pactl set-card-profile {} {}: {}", card, profile, out->stderr_text)));
  }
  return {};
}

// Keeps the reason for a failure and runs in the inherited locale; wpctl_status_for_restore asks
// the same question in the C locale and folds each failure into an empty result.
std::expected<std::string, AudioError> wpctl_status_for_routing() {
  auto out = run_sound_command(kWpctl, {"status"}, false);
  if (!out) return std::unexpected(out.error());
  if (!out->success) {
    return std::unexpected(
        AudioError::subprocess(fmt::format("wpctl status: {}", out->stderr_text)));
  }
  return std::move(out->stdout_text);
}

std::optional<std::string> wpctl_status_for_restore() {
  auto out = run_sound_command(kWpctl, {"status"}, true);
  if (!out || !out->success) return std::nullopt;
  return std::move(out->stdout_text);
}

// A move that wpctl refuses is a normal result with success false and the tool's message. Callers
// must therefore check both the expected and its success flag.
std::expected<StreamMoveResult, AudioError> move_stream_to_sink(std::uint32_t stream_id,
                                                                std::string_view sink_name) {
  auto out = run_sound_command(kWpctl, {"move", decimal(stream_id), std::string(sink_name)}, false);
  if (!out) return std::unexpected(out.error());
  return StreamMoveResult{out->success, std::move(out->stderr_text)};
}

// Best effort: the outcome and both output streams are dropped, so the caller cannot tell whether
// the stream moved. The call still waits for the child to end or hit the time limit.
void move_stream_to_sink_id(std::uint32_t stream_id, std::uint32_t sink_id) {
  (void)run_with(kWpctl, {"move", decimal(stream_id), decimal(sink_id)}, false,
                 common::ChildStream::Null, common::ChildStream::Null);
}

namespace {

// Process-wide: the installed wpctl is the same for every caller; asked once.
std::mutex g_mover_mutex;
// Empty means wpctl has not been asked yet. Read and write it only with g_mover_mutex held.
std::optional<StreamMover> g_mover;

}  // namespace

// The lock stays held while the child runs, so callers arriving together wait for one answer
// instead of each starting wpctl.
StreamMover stream_mover() {
  const std::lock_guard lock(g_mover_mutex);
  if (!g_mover) {
    auto help = run_sound_command(kWpctl, {"--help"}, true);
    // Wpctl is chosen only if the help ran, succeeded and lists the command. Any failure selects
    // Pactl, and that choice is remembered too until forget_stream_mover clears it.
    g_mover = help && help->success && wpctl_help_lists_move(help->stdout_text)
                  ? StreamMover::Wpctl
                  : StreamMover::Pactl;
  }
  return *g_mover;
}

void forget_stream_mover() {
  const std::lock_guard lock(g_mover_mutex);
  g_mover.reset();
}

// Walks the help text by sections. An unindented line opens or closes a section, and indented
// lines count only under "Commands:", so the word "move" in an options section does not match.
bool wpctl_help_lists_move(std::string_view help) {
  bool in_commands = false;
  for (const std::string_view line : common::split_lines(help)) {
    // The empty check must come first because front() on an empty view is undefined. A blank line
    // also ends the command section.
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) {
      in_commands = detail::trim(line) == "Commands:";
      continue;
    }
    const auto words = detail::split_words(line);
    // Compares the whole first word: "  move ID" matches, "  remove ID" does not.
    if (in_commands && !words.empty() && words.front() == "move") return true;
  }
  return false;
}

std::expected<std::vector<SinkInput>, AudioError> list_sink_inputs() {
  auto out = run_sound_command(kPactl, {"-f", "json", "list", "sink-inputs"}, true);
  if (!out) return std::unexpected(out.error());
  if (!out->success) {
    return std::unexpected(
        AudioError::subprocess(fmt::format("pactl list sink-inputs: {}", out->stderr_text)));
  }
  return parse_sink_inputs(out->stdout_text);
}

// Uses the same listing as sink_exists, but here a non-zero exit is an error, so an empty list is
// not confused with a failed query.
std::expected<std::vector<std::pair<std::uint32_t, std::string>>, AudioError> list_sink_names() {
  auto out = run_sound_command(kPactl, {"list", "sinks", "short"}, false);
  if (!out) return std::unexpected(out.error());
  if (!out->success) {
    return std::unexpected(
        AudioError::subprocess(fmt::format("pactl list sinks: {}", out->stderr_text)));
  }
  return parse_sink_names(out->stdout_text);
}

// The pactl counterpart of move_stream_to_sink, with the same two-level result. It takes
// SinkInput::index, not the node_id stored beside it.
std::expected<StreamMoveResult, AudioError> move_sink_input(std::uint32_t index,
                                                            std::string_view sink_name) {
  auto out =
      run_sound_command(kPactl, {"move-sink-input", decimal(index), std::string(sink_name)}, false);
  if (!out) return std::unexpected(out.error());
  return StreamMoveResult{out->success, std::move(out->stderr_text)};
}

// Empty covers three cases alike: wpctl did not run, it exited non-zero, or its text held no
// readable volume.
std::optional<float> get_node_volume(std::uint32_t node_id) {
  auto out = run_sound_command(kWpctl, {"get-volume", decimal(node_id)}, false);
  if (!out || !out->success) return std::nullopt;
  return parse_node_volume(out->stdout_text);
}

// `wpctl set-volume` with the volume already written out.
static bool run_set_volume(std::uint32_t node_id, std::string volume_text) {
  // With inherited streams, anything wpctl prints appears on this process's own output; the caller
  // only learns success or failure.
  auto out = run_with(kWpctl, {"set-volume", decimal(node_id), std::move(volume_text)}, false,
                      common::ChildStream::Inherit, common::ChildStream::Inherit);
  return out && out->success;
}

// Out-of-range volumes are pulled into 0 to 1 before they are sent, so 1.7 is set as 1.000.
bool set_node_volume(std::uint32_t node_id, float volume) {
  return run_set_volume(node_id, format_node_volume(volume));
}

// Unlike set_node_volume this keeps values above 1, so a node that stood at 1.5 gets 1.500 back.
bool restore_node_volume(std::uint32_t node_id, float volume) {
  // Checked before any process starts; formatting would otherwise put "nan", "inf" or a negative
  // number on the command line.
  if (!std::isfinite(volume) || volume < 0.0F) return false;
  return run_set_volume(node_id, format_restored_node_volume(volume));
}

// Sends the wanted state rather than a toggle, so repeating the call changes nothing.
bool set_node_mute(std::uint32_t node_id, bool muted) {
  auto out = run_with(kWpctl, {"set-mute", decimal(node_id), muted ? "1" : "0"}, false,
                      common::ChildStream::Inherit, common::ChildStream::Inherit);
  return out && out->success;
}

// Surrounding whitespace is trimmed, so "27\n" gives 27, while "4294967296" fails because it is
// one above the 32-bit maximum. The error quotes the untrimmed output, which keeps stray
// characters visible.
std::expected<std::uint32_t, AudioError> parse_module_id(std::string_view output) {
  auto id = detail::parse_u32(detail::trim(output));
  if (id) return *id;
  return std::unexpected(AudioError::subprocess(
      fmt::format("pactl load-module returned non-numeric id: {} ({})",
                  json::quote_for_message(output), detail::int_parse_error_text(id.error()))));
}

// Reads id, name and arguments separated by tabs. Unreadable lines are skipped, never reported.
std::vector<ModuleEntry> parse_module_list(std::string_view output) {
  std::vector<ModuleEntry> entries;
  for (const std::string_view line : common::split_lines(output)) {
    const std::size_t first_tab = line.find('\t');
    // Module arguments can run over several lines. A continuation line has no tab or no number
    // before its first one, so this check or the id check drops it, and the entry keeps just the
    // first line of its arguments.
    if (first_tab == std::string_view::npos) continue;
    auto id = detail::parse_u32(detail::trim(line.substr(0, first_tab)));
    if (!id) continue;
    const std::string_view rest = line.substr(first_tab + 1);
    const std::size_t second_tab = rest.find('\t');
    ModuleEntry entry;
    entry.id = *id;
    // With no second tab the length is npos, so the rest of the line is the name and args stays
    // empty.
    entry.name = std::string(detail::trim(rest.substr(0, second_tab)));
    if (second_tab != std::string_view::npos) {
      const std::string_view third = rest.substr(second_tab + 1);
      // Arguments end at the next tab and, unlike the name, are not trimmed.
      entry.args = std::string(third.substr(0, third.find('\t')));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The name must equal the second field exactly: "sink" is not found in a listing that holds only
// "sink_a".
bool sink_listed(std::string_view output, std::string_view sink_name) {
  for (const std::string_view line : common::split_lines(output)) {
    const auto fields = detail::listing_fields(line);
    if (fields.size() >= 2 && fields[1] == sink_name) return true;
  }
  return false;
}

namespace {

// A u32 written as a JSON number or, as pipewire-pulse writes ids among the
// properties, as a decimal string.
std::optional<std::uint32_t> json_u32(const json::JsonValue* value) {
  // Accepting null lets callers pass the result of a lookup directly, so a missing key reads as no
  // value.
  if (value == nullptr) return std::nullopt;
  if (const auto number = value->as_u64()) {
    // Without this check the cast would wrap: 4294967296 would become 0.
    if (*number <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(*number);
    return std::nullopt;
  }
  if (const std::string* text = value->as_string()) {
    if (auto parsed = detail::parse_u32(*text)) return *parsed;
  }
  return std::nullopt;
}

}  // namespace

// Text that is not a JSON list fails as a whole, whereas a single entry without a usable index or
// object.id is left out and the others are kept.
std::expected<std::vector<SinkInput>, AudioError> parse_sink_inputs(std::string_view json_text) {
  auto parsed = json::parse_json(json_text);
  // The pointer refers into parsed, which must therefore stay alive until the loop has finished.
  const json::JsonValue::List* list = parsed ? parsed->as_list() : nullptr;
  if (list == nullptr) {
    return std::unexpected(AudioError::subprocess(
        fmt::format("pactl list sink-inputs: {}", parsed ? std::string("the output is not a list")
                                                         : parsed.error().to_string())));
  }
  std::vector<SinkInput> inputs;
  for (const json::JsonValue& item : *list) {
    const json::JsonValue* properties = item.find("properties");
    const auto index = json_u32(item.find("index"));
    const auto node_id = json_u32(properties != nullptr ? properties->find("object.id") : nullptr);
    // Getting past this line also proves that properties is not null, which the application.name
    // lookup below relies on.
    if (!index || !node_id) continue;
    SinkInput input;
    input.index = *index;
    input.node_id = *node_id;
    // A missing or unreadable sink becomes 0, while a missing owner_module stays empty.
    input.sink = json_u32(item.find("sink")).value_or(0);
    input.owner_module = json_u32(item.find("owner_module"));
    if (const json::JsonValue* name = properties->find("application.name")) {
      if (const std::string* text = name->as_string()) input.application = *text;
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

// Keeps the order of the listing and drops lines with fewer than two fields or a first field that
// is not a number.
std::vector<std::pair<std::uint32_t, std::string>> parse_sink_names(std::string_view output) {
  std::vector<std::pair<std::uint32_t, std::string>> sinks;
  for (const std::string_view line : common::split_lines(output)) {
    const auto fields = detail::listing_fields(line);
    if (fields.size() < 2) continue;
    if (auto index = detail::parse_u32(fields[0]))
      sinks.emplace_back(*index, std::string(fields[1]));
  }
  return sinks;
}

// Takes the second word and ignores the rest: "Volume: 0.40 [MUTED]" gives 0.4, and the mute state
// is lost.
std::optional<float> parse_node_volume(std::string_view output) {
  const auto words = detail::split_words(output);
  if (words.size() < 2) return std::nullopt;
  return detail::parse_f32(words[1]);
}

std::string format_node_volume(float volume) {
  // NaN compares false both ways, so it lands on 0 rather than on "nan".
  const float clamped = volume >= 0.0F ? std::min(volume, 1.0F) : 0.0F;
  return format_restored_node_volume(clamped);
}

// Rounds to three decimals and checks no range; that is up to the callers. The format ignores the
// process locale, so the decimal separator is a point.
std::string format_restored_node_volume(float volume) { return fmt::format("{:.3f}", volume); }

}  // namespace tamsu::audio
