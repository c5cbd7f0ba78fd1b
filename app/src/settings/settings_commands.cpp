/*
 * Reads and changes the two settings records, the profile's and the machine's, and exposes them as
 * a table of commands. A handler takes its patch already parsed by an argument reader, hands it to
 * an update function and renders the resulting record as JSON. Both saves follow one path: load
 * under that record's lock, apply the patch, write the file, release the lock, then notify
 * listeners. Machine changes may also touch the tray and the record hot-key, which happens after
 * the file is saved. Hot-key changes take a further mutex, acquired before the machine settings
 * lock.
 */
#include "tamsu/app/settings/settings_commands.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tamsu/app/profile_writes.hpp"
#include "tamsu/app/settings/record_hotkey.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/desktop/update_address.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/profile/themes.hpp"

namespace tamsu::app {
namespace {

using records::MachinePatch;
using records::MachineSettings;

constexpr std::string_view kTarget = "tamsu::app::settings";

constexpr std::string_view kSavingSettings =
    "settings are being saved \u2014 try again in a moment";

// What a patch's `default_mic_source_id` does to the stored device key.
struct MicKeyDecision {
  // Keep is the default, so a value-initialised decision leaves the stored key untouched.
  enum class Kind { Keep, Clear, Set } kind = Kind::Keep;
  std::string key;
};

// Patch fields that may be null are optionals inside optionals: an empty outer one means the field
// was not sent, an empty inner one means null was sent. Null clears the key. Keep is the answer
// for an absent field, but also when there are no audio sources or the node id yields no device
// key, so an unknown id never wipes the stored microphone.
MicKeyDecision decide_mic_key(recording::AudioSources* sources, const MachinePatch& patch) {
  if (!patch.default_mic_source_id) return {};
  if (!*patch.default_mic_source_id) return {MicKeyDecision::Kind::Clear, {}};
  if (sources == nullptr) return {};
  std::optional<std::string> key = sources->device_key_for_node(**patch.default_mic_source_id);
  if (!key) return {};
  return {MicKeyDecision::Kind::Set, std::move(*key)};
}

// Copies the fields the patch carries and leaves the others as they were. The microphone fields
// are not handled here; save_machine_settings applies those from the MicKeyDecision. Where a field
// may itself be null, the single dereference copies that null too, so a patch with a null
// minimize_on_close resets the stored choice.
void apply_machine_patch(MachineSettings& settings, const MachinePatch& patch) {
  if (patch.asr) {
    // The active speech model is chosen through the model commands, never
    // through this patch.
    std::optional<std::string> active = std::move(settings.asr.active);
    // The asr record is replaced whole, not merged: tuning values the patch leaves out do not
    // survive from the stored record. Only active is carried across, which is why it is moved out
    // before this assignment.
    settings.asr = *patch.asr;
    settings.asr.active = std::move(active);
  }
  if (patch.minimize_on_close) settings.minimize_on_close = *patch.minimize_on_close;
  if (patch.aec_mode_override) settings.aec_mode_override = *patch.aec_mode_override;
  if (patch.show_live_captions) {
    settings.show_live_captions = *patch.show_live_captions;
    // An older build's member would turn captions off again at every read:
    // the user's choice is made now and takes its place.
    settings.other_members.erase("live_captions");
  }
  if (patch.live_speaker_names) settings.live_speaker_names = *patch.live_speaker_names;
  if (patch.denoise_enabled) settings.denoise_enabled = *patch.denoise_enabled;
  if (patch.debug_level) settings.debug_level = *patch.debug_level;
  if (patch.ui_zoom) settings.ui_zoom = *patch.ui_zoom;
  if (patch.css_theme) settings.css_theme = *patch.css_theme;
  if (patch.appearance) settings.appearance = *patch.appearance;
  if (patch.show_tray_icon) settings.show_tray_icon = *patch.show_tray_icon;
  if (patch.mcp_enabled) settings.mcp_enabled = *patch.mcp_enabled;
  if (patch.mcp_port) settings.mcp_port = *patch.mcp_port;
  if (patch.mcp_allow_write) settings.mcp_allow_write = *patch.mcp_allow_write;
  if (patch.meeting_prompt) settings.meeting_prompt = *patch.meeting_prompt;
  if (patch.record_hotkey) settings.record_hotkey = *patch.record_hotkey;
  if (patch.nerd_mode) settings.nerd_mode = *patch.nerd_mode;
}

// The parsed patch travels to the handler inside a std::any, which remembers its exact type. The
// handler must therefore ask for records::SettingsPatch under the argument's name. A parse error
// is returned as text, and the handler is not reached.
std::expected<std::any, std::string> read_settings_patch_arg(const json::JsonValue& value) {
  auto patch = records::settings_patch_from_value(value);
  if (!patch) return std::unexpected(std::move(patch.error()));
  return std::any(std::move(*patch));
}

std::expected<std::any, std::string> read_machine_patch_arg(const json::JsonValue& value) {
  auto patch = records::machine_patch_from_value(value);
  if (!patch) return std::unexpected(std::move(patch.error()));
  return std::any(std::move(*patch));
}

// Rendering can fail here, and the failure becomes the command's error instead of a partial reply.
CommandResult settings_json(const records::Settings& settings) {
  auto text = records::serialize_settings(settings);
  if (!text) return std::unexpected(CommandFailure(text.error().to_string()));
  return JsonText{std::move(*text)};
}

// The pointer is non-owning and relies on the shell's states keeping the object alive for the
// length of the command. It can be null: AudioSources is not among the states the command rows
// list, so the functions that receive it test it first.
recording::AudioSources* audio_sources_of(CommandContext& ctx) {
  return ctx.shell().states().get<recording::AudioSources>().get();
}

// The process has one record hot-key; held outside the settings locks.
std::mutex& hotkey_change_mutex() {
  // A function-local static is initialised once even when several threads arrive together.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// The command rows store the addresses of these two readers, so they have to stay at namespace
// scope and outlive every table built from them.
const RecordReader kSettingsPatchArg{"SettingsPatch", read_settings_patch_arg};
const RecordReader kMachinePatchArg{"MachinePatch", read_machine_patch_arg};

// Validates, saves and announces a change to the profile settings. The errors returned before the
// write leave the settings as they were and notify nobody. The returned record is the one just
// written, so callers need not read the file again.
std::expected<records::Settings, AppError> update_settings(profile::AppState& state,
                                                           const records::SettingsPatch& patch) {
  // Only a real address is checked. An absent field or a null, which removes the stored address,
  // passes straight through.
  if (patch.update_check_url && *patch.update_check_url &&
      !desktop::update_address_allowed(**patch.update_check_url)) {
    return std::unexpected(AppError::config("update address must be https"));
  }
  // Machine settings still held in the old place inside the profile's file are taken care of
  // before that file is rewritten. If this fails, the update stops before the patch is applied.
  if (auto kept = profile::keep_legacy_machine_settings(state); !kept) {
    return std::unexpected(
        AppError::config(fmt::format("save settings: {}", kept.error().display())));
  }
  records::Settings saved;
  {
    // The lock spans load, patch and write. With a narrower one, two callers patching different
    // fields could both load the same record, and the later write would drop the earlier change.
    auto lock = state.lock_profile_settings();
    profile::SettingsLoad load = profile::load_settings_file(state.settings_path(), state.clock());
    auto settings = profile::settings_for_update(load, state.settings_path());
    if (!settings)
      return std::unexpected(
          AppError::config(fmt::format("save settings: {}", settings.error().display())));
    records::apply_settings_patch(*settings, patch);
    if (auto written = records::serialize_settings_file(*settings, state.settings_path());
        !written) {
      return std::unexpected(
          AppError::config(fmt::format("save settings: {}", written.error().display())));
    }
    saved = std::move(*settings);
  }
  // Listeners are called after the lock is released, so one that reads or changes settings does
  // not meet a lock this thread still holds. The flag is false for profile settings and true for
  // machine settings.
  state.notify_settings_changed(false);
  return saved;
}

// The file holds a device key, while the reply also carries a node id. The id is worked out from
// the key for each reply and placed only in this copy of the settings.
MachineSettingsReply machine_settings(profile::AppState& state, recording::AudioSources* sources) {
  MachineSettingsReply reply{state.machine_name(), profile::current_machine_settings(state)};
  if (sources != nullptr) sources->resolve_default_mic_source_id(reply.settings);
  return reply;
}

JsonText machine_settings_json(const MachineSettingsReply& reply) {
  // Nothing in the record can fail to render: texts are written as they
  // are and the zoom is kept finite when read.
  auto text = records::serialize_machine_settings_payload(reply.machine, reply.settings);
  // The fallback keeps the reply valid JSON.
  return JsonText{text ? std::move(*text) : std::string("null")};
}

// Does the locked load, patch and write for machine settings, with no check of the values:
// update_machine_settings validates before calling it. The close prompt also saves through here.
std::expected<records::MachineSettings, syncsafe::IoError> save_machine_settings(
    profile::AppState& state, recording::AudioSources* sources,
    const records::MachinePatch& patch) {
  // The graph is asked before the lock: a slow audio server must not hold up
  // other settings work.
  MicKeyDecision mic = decide_mic_key(sources, patch);
  MachineSettings saved;
  {
    auto lock = state.lock_machine_settings();
    auto settings = profile::machine_settings_for_update(state);
    if (!settings) return std::unexpected(settings.error());
    if (mic.kind == MicKeyDecision::Kind::Clear) settings->default_mic_key.reset();
    if (mic.kind == MicKeyDecision::Kind::Set) settings->default_mic_key = std::move(mic.key);
    // Node ids are never stored; only the device key is. Clearing the id on each save also removes
    // one left in the file.
    settings->default_mic_source_id.reset();
    apply_machine_patch(*settings, patch);
    if (auto written = profile::save_machine_settings_file(state, lock, *settings); !written) {
      return std::unexpected(written.error());
    }
    saved = std::move(*settings);
  }
  state.notify_settings_changed(true);
  return saved;
}

// The order matters: refuse bad values, save the file, then act on the tray and the hot-key. A
// tray failure is only logged, but a refused hot-key makes the whole call fail after putting the
// old combination back. The patch is taken by value because an unchanged hot-key is removed from
// it.
std::expected<MachineSettingsReply, AppError> update_machine_settings(
    ShellPort& shell, profile::AppState& state, recording::AudioSources* sources,
    records::MachinePatch patch) {
  if (patch.css_theme && *patch.css_theme && !profile::is_plain_theme_name(**patch.css_theme)) {
    return std::unexpected(
        AppError::config(fmt::format("invalid theme name {}", echo_argument(**patch.css_theme))));
  }
  // The assistant endpoint never binds a privileged port or the system's
  // choice: the address shown to the user has to stay the one it listens on.
  if (patch.mcp_port && (*patch.mcp_port < 1024)) {
    return std::unexpected(AppError::config("Port must be a whole number from 1024 to 65535."));
  }
  // One change of the hot-key at a time, from the read of the one to put
  // back to its registration: a refused combination would otherwise put
  // back what it read before another change stood, and undo that change.
  std::unique_lock<std::mutex> hotkey_change;
  // Taken only when the patch mentions the hot-key, and then held until the function returns, so
  // it also covers the restore below. Other machine changes do not wait for it.
  if (patch.record_hotkey) hotkey_change = std::unique_lock(hotkey_change_mutex());
  const std::optional<std::string> kept_hotkey =
      profile::current_machine_settings(state).record_hotkey;
  // Sending the stored combination again leaves nothing to do. Dropping the field here skips both
  // the store and the registration.
  if (patch.record_hotkey && *patch.record_hotkey == kept_hotkey) patch.record_hotkey.reset();

  if (auto saved = save_machine_settings(state, sources, patch); !saved) {
    return std::unexpected(
        AppError::config(fmt::format("save settings: {}", saved.error().display())));
  }
  if (patch.show_tray_icon) {
    if (auto tray = shell.build_tray(*patch.show_tray_icon); !tray) {
      TAMSU_WARN(kTarget, "system tray: {}", tray.error().message);
    }
  }
  if (patch.record_hotkey) {
    auto registered = register_record_hotkey(shell, *patch.record_hotkey);
    if (!registered) {
      // Put back what worked before: the stored combination and its
      // registration, so the user is not left without a hot-key.
      MachinePatch restore;
      // Assigning an empty kept_hotkey still fills the outer optional, so the restoring patch says
      // null and not "field absent". Only the hot-key is put back; other fields of the original
      // patch remain saved.
      restore.record_hotkey = kept_hotkey;
      if (auto restored = save_machine_settings(state, sources, restore); !restored) {
        TAMSU_WARN(kTarget, "record hotkey: restore setting failed: {}",
                   restored.error().display());
      }
      if (auto again = register_record_hotkey(shell, kept_hotkey); !again) {
        TAMSU_WARN(kTarget, "record hotkey: restore registration failed: {}",
                   fmt_app_error(again.error()));
      }
      // The caller gets the error of the first registration, whatever became of the restore.
      return std::unexpected(registered.error());
    }
  }
  // The reply is built afresh, since the saved record carries no node id.
  return machine_settings(state, sources);
}

std::expected<void, AppError> resolve_close_prompt(ShellPort& shell, profile::AppState& state,
                                                   recording::AudioSources* sources,
                                                   ClosePromptPending& pending,
                                                   std::string_view choice) {
  // Checked before the pending flag is touched, so an unknown choice does not use up the prompt.
  if (choice != "minimize" && choice != "quit" && choice != "cancel") {
    return std::unexpected(
        AppError::config(fmt::format("unknown close choice: {}", echo_argument(choice))));
  }
  // The atomic exchange lets just one answer act on a prompt. A second answer, or one with no
  // prompt open, succeeds without doing anything.
  if (!pending.pending.exchange(false)) return {};
  if (choice == "cancel") return {};
  const bool minimize = choice == "minimize";
  // The choice is remembered only while the profile may be written; during
  // a move it is asked again at the next close, and the window does what
  // the user chose all the same.
  if (auto pass = common::profile_writer_gate().enter(std::string(kSavingSettings)); !pass) {
    TAMSU_WARN(kTarget, "close prompt: choice not remembered: {}", pass.error());
  } else {
    MachinePatch remember;
    // Quit is remembered as an explicit false, which differs from null, the state in which no
    // choice is stored.
    remember.minimize_on_close = std::optional<bool>(minimize);
    if (auto saved = save_machine_settings(state, sources, remember); !saved) {
      TAMSU_WARN(kTarget, "close prompt: save settings failed: {}", saved.error().display());
    }
  }
  if (minimize) {
    if (auto done = shell.minimize_main_window(); !done) {
      TAMSU_WARN(kTarget, "minimize main window: {}", done.error().message);
    }
    return {};
  }
  // As with minimising, a failure is logged and the command still succeeds.
  if (auto done = shell.request_exit(0); !done)
    TAMSU_WARN(kTarget, "quit: {}", done.error().message);
  return {};
}

// Builds the table the dispatcher looks commands up in. Both update rows wrap their handler in
// writes_profile with the message for a profile that is being saved.
std::vector<CommandDef> settings_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(CommandDef{
      .name = "read_settings",
      .mode = CommandMode::Async,
      .args = {},
      .states = {"AppState"},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        return settings_json(profile::read_settings(*ctx.state<profile::AppState>()));
      },
      .reply = "Settings",
  });
  rows.push_back(CommandDef{
      .name = "update_settings",
      .mode = CommandMode::Async,
      .args = {{"patch", ArgType::Record, &kSettingsPatchArg}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = writes_profile(kSavingSettings,
                                [](CommandContext& ctx) -> CommandResult {
                                  auto saved =
                                      update_settings(*ctx.state<profile::AppState>(),
                                                      ctx.record<records::SettingsPatch>("patch"));
                                  if (!saved) return std::unexpected(saved.error());
                                  return settings_json(*saved);
                                }),
      .reply = "Settings",
  });
  rows.push_back(CommandDef{
      .name = "machine_settings",
      .mode = CommandMode::Async,
      .args = {},
      .states = {"AppState"},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        return machine_settings_json(
            machine_settings(*ctx.state<profile::AppState>(), audio_sources_of(ctx)));
      },
      .reply = "MachineSettingsView",
  });
  rows.push_back(CommandDef{
      .name = "update_machine_settings",
      .mode = CommandMode::Async,
      .args = {{"patch", ArgType::Record, &kMachinePatchArg}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = writes_profile(kSavingSettings,
                                [](CommandContext& ctx) -> CommandResult {
                                  auto reply = update_machine_settings(
                                      ctx.shell(), *ctx.state<profile::AppState>(),
                                      audio_sources_of(ctx),
                                      ctx.record<records::MachinePatch>("patch"));
                                  if (!reply) return std::unexpected(reply.error());
                                  return machine_settings_json(*reply);
                                }),
      .reply = "MachineSettingsView",
  });
  rows.push_back(CommandDef{
      .name = "resolve_close_prompt",
      .mode = CommandMode::Async,
      .args = {{"choice", ArgType::Text}},
      .states = {"AppState", "ClosePromptPending"},
      .plain_errors = false,
      .handler = [](CommandContext& ctx) -> CommandResult {
        auto done = resolve_close_prompt(ctx.shell(), *ctx.state<profile::AppState>(),
                                         audio_sources_of(ctx), *ctx.state<ClosePromptPending>(),
                                         ctx.text("choice"));
        if (!done) return std::unexpected(done.error());
        return JsonText{"null"};
      },
      .reply = "null",
  });
  // A constant answer that reads no state.
  rows.push_back(CommandDef{
      .name = "reduce_transparency",
      .mode = CommandMode::Sync,
      .args = {},
      .states = {},
      .plain_errors = true,
      .handler = [](CommandContext&) -> CommandResult { return JsonText{"true"}; },
      .reply = "boolean",
  });
  return rows;
}

}  // namespace tamsu::app
