/*
 * Supplies the command table rows for the profile folder, the acceptance records, CSS themes and
 * the first run's set-up. profile_command_rows collects them; each handler takes its states from
 * the context, calls the profile library and turns the outcome into JSON text or an AppError. A
 * new profile folder is recorded in the bootstrap file, which is read at start, so switching and
 * moving end in a restart. Both first check the path against the folder picked in a dialog, and
 * the shared writer gate keeps them from overlapping.
 */
#include "tamsu/app/profile/profile_commands.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/profile_writes.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/init.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/consent.hpp"
#include "tamsu/profile/profile_move.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/profile/themes.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tamsu::app::profile";
// Names under which DialogPicks is asked about a folder. Probing and switching use the same one,
// so a single pick carries through both steps, while a new profile and a move each have their own.
constexpr std::string_view kPickNew = "profile-new";
constexpr std::string_view kPickSwitch = "profile-switch";
constexpr std::string_view kPickMove = "profile-move";
// The first run's set-up writes this machine's settings and the download
// queue.
constexpr std::string_view kSettingUpModels =
    "the models are being set up \u2014 wait until it is done";

// The reply of commands that act and have nothing to report. It is a success whose JSON value is
// null, not a failure.
CommandResult null_answer() { return JsonText{"null"}; }

CommandResult fail_with(AppError error) {
  return std::unexpected(CommandFailure(std::move(error)));
}

// Consumes the writer. If the writer cannot deliver its text, the reply becomes JSON null, so the
// caller still gets something that parses.
std::string finish(json::Writer&& w) {
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("null");
}

// Set, not empty and UTF-8, as start-up reads it.
std::optional<std::string> env_override_text(const profile::UserEnvironment& env) {
  // A value that fails one of the three tests counts as absent, so it neither blocks a switch or a
  // move nor shows up as an override in the status.
  const std::optional<std::string>& value = env.tamsu_profile_dir;
  if (!value || value->empty() || !common::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The variable wins over the bootstrap file at every start, so a change of
// the profile folder written there would silently not take effect.
std::expected<void, AppError> refuse_under_env_override(const profile::UserEnvironment& env,
                                                        std::string_view doing) {
  if (!env_override_text(env)) return {};
  return std::unexpected(AppError::config(
      fmt::format("the profile folder is set by TAMSU_PROFILE_DIR; unset it before {}", doing)));
}

// What is known about where the profile lives. profile_dir is set exactly when has_bootstrap is
// true. env_override is independent of both and, when present, outranks the recorded folder.
struct BootstrapStatus {
  std::optional<std::string> profile_dir;
  bool has_bootstrap = false;
  std::string platform_default;
  std::optional<std::string> env_override;
};

// Creates nothing: a fresh account keeps no trace of a look at it.
std::expected<BootstrapStatus, AppError> bootstrap_status(const profile::UserEnvironment& env) {
  BootstrapStatus status;
  auto recorded = profile::read_bootstrap(env);
  // The result has two levels: a failed read is an error, while no record at all leaves the inner
  // optional empty and is a normal state.
  if (!recorded) return std::unexpected(AppError::io(recorded.error().display()));
  if (*recorded) {
    status.has_bootstrap = true;
    status.profile_dir = profile::expand_tilde(**recorded, env).string();
  }
  // Needed even when a folder is recorded, because the reply always carries the platform default.
  // If it cannot be determined, the whole status fails.
  auto fallback = profile::platform_default_profile_path(env);
  if (!fallback) return std::unexpected(AppError::io(fallback.error().display()));
  status.platform_default = fallback->string();
  if (auto variable = env_override_text(env))
    status.env_override = profile::expand_tilde(*variable, env).string();
  return status;
}

std::string bootstrap_status_json(const BootstrapStatus& status) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.member("has_bootstrap", status.has_bootstrap);
  w.member("profile_dir", status.profile_dir);
  w.member("platform_default", status.platform_default);
  w.member("env_override", status.env_override);
  w.end_object();
  return finish(std::move(w));
}

// A move running (or made, awaiting the restart) names its own folder in
// `bootstrap.json`; the pass keeps a move from starting while this writes.
std::expected<void, AppError> commit_profile_dir(const profile::UserEnvironment& env,
                                                 std::string_view dir) {
  // The pass has to live until the function returns, so that creating the folder and writing the
  // bootstrap file are both covered.
  auto pass = common::profile_writer_gate().enter(
      "another profile folder is being chosen — try again in a moment");
  if (!pass) return std::unexpected(AppError::config(pass.error()));
  const fs::path expanded = profile::expand_tilde(dir, env);
  // The folder is made before it is recorded. If that fails, the bootstrap file stays as it was
  // and the next start still finds the old profile.
  if (auto made = syncsafe::create_dir_all_retrying(expanded); !made) {
    return std::unexpected(
        AppError::io(fmt::format("create {}: {}", expanded.string(), made.error().display())));
  }
  // Records the expanded path, so the stored text does not depend on a tilde being expanded again.
  if (auto written = profile::write_bootstrap(env, expanded.string()); !written)
    return std::unexpected(AppError::io(written.error().display()));
  return {};
}

// The defaults describe a folder that does not exist: not the current one, no profile in it, and
// empty.
struct ProfileProbe {
  bool is_current = false;
  bool has_profile = false;
  bool empty = true;
};

// status follows symbolic links, so a link to a regular file counts. With the error code passed
// in, a failed lookup does not throw and reads as no.
bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// Looks at a folder without changing it. A folder that does not exist is a valid answer, not an
// error; only one that exists and cannot be listed fails.
std::expected<ProfileProbe, AppError> probe_folder(const profile::UserEnvironment& env,
                                                   const fs::path& current, std::string_view path) {
  const fs::path folder = profile::expand_tilde(path, env);
  ProfileProbe probe;
  std::error_code ec;
  // A lookup that fails for another reason also leaves this false, and the comparison with the
  // current folder is then skipped.
  const bool exists = fs::status(folder, ec).type() != fs::file_type::not_found && !ec;
  probe.is_current = exists && profile::same_folder(folder, current);
  // One marker file is enough for the folder to count as a profile.
  probe.has_profile = std::ranges::any_of(profile::kProfileMarkerFiles, [&](std::string_view name) {
    return names_regular_file(folder / name);
  });
  if (!exists) return probe;
  // The return above keeps a missing folder from being reported as a read error. A path that names
  // a plain file does exist, so it gets this far and fails here.
  fs::directory_iterator listing(folder, ec);
  if (ec)
    return std::unexpected(AppError::io(fmt::format("read {}: {}", folder.string(), ec.message())));
  // A freshly opened iterator that already equals the end iterator means there are no entries.
  // Hidden files are entries too, so a folder holding a single dot file is not empty.
  probe.empty = listing == fs::directory_iterator();
  return probe;
}

std::string probe_json(const ProfileProbe& probe) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.member("is_current", probe.is_current);
  w.member("has_profile", probe.has_profile);
  w.member("empty", probe.empty);
  w.end_object();
  return finish(std::move(w));
}

// Uses the system's wording when there is an error number; zero means that the failure brought its
// own message.
std::string child_error_text(const common::ChildError& error) {
  return error.os_code != 0 ? std::strerror(error.os_code) : error.message;
}

// Only the Config kind stays a configuration error. Every other kind becomes an I/O error, so a
// kind added later would land there as well.
AppError app_error_from_theme(const profile::ThemeError& error) {
  return error.kind == profile::ThemeErrorKind::Config ? AppError::config(error.text)
                                                       : AppError::io(error.text);
}

std::string text_list_json(const std::vector<std::string>& texts) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_list();
  for (const std::string& text : texts) w.write(text);
  w.end_list();
  return finish(std::move(w));
}

// Also works without an onboarding service. The record then holds just the profile folder and a
// fixed reason why AI is blocked, which serialize_readiness writes as the kind none.
models::ReadinessFacts readiness_of(ProfileServices& services, const profile::AppState& state) {
  if (services.onboarding) return services.onboarding->readiness();
  models::ReadinessFacts nothing;
  nothing.profile_dir = state.profile_dir();
  nothing.ai_blocked = std::string(models::kAiBlockedReason);
  return nothing;
}

// Callers do this last, after the new folder is recorded. Without a restarter the call comes back
// and the process runs on with the old folder, so what the caller leaves behind must hold until
// the next start.
void restart(ProfileServices& services) {
  if (services.restarter) {
    services.restarter->restart();
    return;
  }
  TAMSU_WARN(kTarget, "profile: no restart available; the change applies at the next start");
}

// Builds one table row. The states list is written by hand and matches what the handler fetches
// through ctx.state; a handler that starts to use another state needs its name added there.
CommandDef profile_row(std::string_view name, std::vector<ArgSpec> args,
                       std::vector<std::string_view> states, CommandHandler handler,
                       std::string_view reply, bool plain_errors = false) {
  // Every row here reads or writes a file (or starts a process), so none
  // runs on the window thread.
  return CommandDef{
      .name = name,
      .mode = CommandMode::Async,
      .args = std::move(args),
      .states = std::move(states),
      .plain_errors = plain_errors,
      .handler = std::move(handler),
      .reply = reply,
  };
}

void add_location_rows(std::vector<CommandDef>& rows) {
  rows.push_back(profile_row(
      "bootstrap_status", {}, {"ProfileServices"},
      [](CommandContext& ctx) -> CommandResult {
        auto status = bootstrap_status(ctx.state<ProfileServices>()->env);
        if (!status) return fail_with(status.error());
        return JsonText{bootstrap_status_json(*status)};
      },
      "BootstrapStatus"));
  // Reads the process's own environment record, no file: the one row here
  // that may answer on the window thread.
  rows.push_back(CommandDef{
      .name = "env_profile_dir",
      .mode = CommandMode::Sync,
      .args = {},
      .states = {"ProfileServices"},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        const std::optional<std::string>& value =
            ctx.state<ProfileServices>()->env.tamsu_profile_dir;
        // Applies the same three tests as env_override_text but answers with the value as it was
        // set. A tilde is not expanded here, while bootstrap_status does expand it.
        if (!value || value->empty() || !common::is_valid_utf8(*value)) return null_answer();
        return json_string_text(*value);
      },
      .reply = "string | null",
  });
  rows.push_back(profile_row(
      "bootstrap_set", {{"profileDir", ArgType::Path}}, {"ProfileServices", "DialogPicks"},
      [](CommandContext& ctx) -> CommandResult {
        auto services = ctx.state<ProfileServices>();
        auto picks = ctx.state<DialogPicks>();
        const std::string& wanted = ctx.text("profileDir");
        auto status = bootstrap_status(services->env);
        if (!status) return fail_with(status.error());
        // The two folders the program itself reported need no pick.
        const fs::path as_written(wanted);
        // The paths are compared as written, without looking at the disk: /data/p/ is not equal to
        // /data/p and would need a pick. The status holds expanded paths, so an argument that
        // starts with a tilde does not match them either.
        const bool reported =
            as_written == fs::path(status->platform_default) ||
            (status->env_override && as_written == fs::path(*status->env_override));
        if (!reported) {
          if (auto picked = picks->check(kPickNew, wanted); !picked)
            return fail_with(picked.error());
        }
        // Only records the folder. No restart is asked for, so the process keeps the folder it has
        // until its next start.
        if (auto committed = commit_profile_dir(services->env, wanted); !committed)
          return fail_with(committed.error());
        // Done only after the folder is recorded, so a failure above returns before the pick is
        // taken and the user can try again.
        picks->take(kPickNew);
        return null_answer();
      },
      "null"));
  rows.push_back(profile_row(
      "probe_profile_dir", {{"path", ArgType::Path}},
      {"AppState", "ProfileServices", "DialogPicks"},
      [](CommandContext& ctx) -> CommandResult {
        const std::string& path = ctx.text("path");
        // The pick is checked but not taken, because switch_profile checks the same one
        // afterwards. Checking comes before the folder is touched, so a caller learns nothing
        // about a path the user did not pick.
        if (auto picked = ctx.state<DialogPicks>()->check(kPickSwitch, path); !picked)
          return fail_with(picked.error());
        auto probe = probe_folder(ctx.state<ProfileServices>()->env,
                                  ctx.state<profile::AppState>()->profile_dir(), path);
        if (!probe) return fail_with(probe.error());
        return JsonText{probe_json(*probe)};
      },
      "ProfileProbe"));
  rows.push_back(profile_row(
      "switch_profile", {{"path", ArgType::Path}}, {"AppState", "ProfileServices", "DialogPicks"},
      [](CommandContext& ctx) -> CommandResult {
        auto services = ctx.state<ProfileServices>();
        auto picks = ctx.state<DialogPicks>();
        const std::string& path = ctx.text("path");
        // busy is optional, and without it nothing counts as running. The reason it returns is not
        // used, since the message here is fixed.
        if (services->busy && services->busy()) {
          return fail_with(
              AppError::config("a recording is in progress — stop it before switching profiles"));
        }
        if (auto allowed = refuse_under_env_override(services->env, "switching profiles"); !allowed)
          return fail_with(allowed.error());
        if (auto picked = picks->check(kPickSwitch, path); !picked)
          return fail_with(picked.error());
        // The folder is looked at afresh, because it may have changed after probe_profile_dir
        // answered. Only is_current leads to a refusal below; a folder that holds other files or
        // has no profile yet goes through.
        auto probe =
            probe_folder(services->env, ctx.state<profile::AppState>()->profile_dir(), path);
        if (!probe) return fail_with(probe.error());
        if (probe->is_current)
          return fail_with(AppError::config("that is already the current profile directory"));
        if (auto committed = commit_profile_dir(services->env, path); !committed)
          return fail_with(committed.error());
        picks->take(kPickSwitch);
        // The running process still works in the old folder; the recorded one is read at start.
        restart(*services);
        return null_answer();
      },
      "null"));
  rows.push_back(profile_row(
      "move_profile", {{"newPath", ArgType::Path}},
      {"AppState", "VaultState", "ProfileServices", "DialogPicks"},
      [](CommandContext& ctx) -> CommandResult {
        auto services = ctx.state<ProfileServices>();
        auto picks = ctx.state<DialogPicks>();
        const std::string& wanted = ctx.text("newPath");
        // The refusals that need no look at the writers come before the gate is closed, so a
        // locked vault or a set variable does not hold up anyone else.
        if (!vault::vault_is_unlocked(*ctx.state<vault::VaultState>()))
          return fail_with(AppError::vault_locked());
        if (auto allowed = refuse_under_env_override(services->env, "moving the profile"); !allowed)
          return fail_with(allowed.error());
        // One look at every writer, and none starts until the move is over;
        // after a move that was made, none until the process restarts.
        auto closed =
            common::profile_writer_gate().close([&services]() -> std::optional<std::string> {
              // A running recording is asked about first, then the other writers, and the first
              // reason found is the one reported. A function that is not set is skipped.
              for (const auto& running : {services->busy, services->writers}) {
                if (!running) continue;
                if (std::optional<std::string> why = running()) return why;
              }
              return std::nullopt;
            });
        if (!closed)
          return fail_with(
              AppError::config(fmt::format("cannot move the profile now: {}", closed.error())));
        // From here on the gate is closed. An early return destroys closed together with the
        // handler's other locals, which ends the hold.
        if (auto picked = picks->check(kPickMove, wanted); !picked)
          return fail_with(picked.error());
        // The bootstrap write is handed over as a callback, so recording the new folder is part of
        // the move and a failed write reaches it as text. The callback refers to services->env,
        // which stays alive because services is held until move_profile_dir has returned.
        profile::MoveRequest request{
            ctx.state<profile::AppState>()->profile_dir(),
            profile::expand_tilde(wanted, services->env),
            [&env = services->env](const fs::path& folder) -> std::expected<void, std::string> {
              auto written = profile::write_bootstrap(env, folder.string());
              if (!written) return std::unexpected(written.error().display());
              return {};
            }};
        auto moved = profile::move_profile_dir(request);
        if (!moved) return fail_with(AppError::io(moved.error()));
        TAMSU_INFO(kTarget, "profile moved: {} files, {} bytes, {} entries skipped", moved->files,
                   moved->bytes, moved->skipped.size());
        // Moves the hold out of the handler, where it would end on return, into the longer-lived
        // services. This has to come before the restart: without a restarter the process runs on,
        // and a writer let in now would still use the old folder.
        services->moved = std::make_shared<common::WriterGate::Closed>(std::move(*closed));
        picks->take(kPickMove);
        restart(*services);
        return null_answer();
      },
      "null"));
  rows.push_back(profile_row(
      "open_profile_dir", {}, {"AppState"},
      [](CommandContext& ctx) -> CommandResult {
        auto opened = log::open_with_xdg(ctx.state<profile::AppState>()->profile_dir());
        if (!opened) {
          return fail_with(AppError::config(
              fmt::format("open profile dir: {}", child_error_text(opened.error()))));
        }
        return null_answer();
      },
      "null"));
  rows.push_back(profile_row(
      "open_logs_dir", {}, {"AppState"},
      [](CommandContext& ctx) -> CommandResult {
        const fs::path logs = ctx.state<profile::AppState>()->profile_dir() / "logs";
        // The folder may not exist yet, so it is created first to give the file manager something
        // to open.
        if (auto made = syncsafe::create_dir_all_retrying(logs); !made) {
          return fail_with(
              AppError::config(fmt::format("create logs dir: {}", made.error().display())));
        }
        auto opened = log::open_with_xdg(logs);
        if (!opened) {
          return fail_with(
              AppError::config(fmt::format("open logs dir: {}", child_error_text(opened.error()))));
        }
        return null_answer();
      },
      "null"));
}

// Two small factories keep the rows for both records alike, so that only the name and the library
// function differ. The function pointers are captured by value, because the handlers outlive this
// call. The records are kept under app_config_dir and not in the profile folder, so switching
// profiles does not lose them.
void add_acceptance_rows(std::vector<CommandDef>& rows) {
  // Any failure reads as "not accepted" and is not logged: the record is
  // asked for again, and the next acceptance replaces it.
  auto status_row = [](std::string_view name, bool (*load)(const fs::path&)) {
    return profile_row(
        name, {}, {"ProfileServices"},
        [load](CommandContext& ctx) -> CommandResult {
          auto config = profile::app_config_dir(ctx.state<ProfileServices>()->env);
          // If the config folder cannot be determined, load is not called and the answer is false.
          return JsonText{config && load(*config) ? "true" : "false"};
        },
        "boolean", true);
  };
  using Save = std::expected<void, syncsafe::IoError> (*)(const fs::path&, const common::Clock&);
  // Unlike the status rows, these report a failure. Otherwise the user would be asked again later
  // without learning that the acceptance had not been stored.
  auto accept_row = [](std::string_view name, Save save) {
    return profile_row(
        name, {}, {"ProfileServices"},
        [save](CommandContext& ctx) -> CommandResult {
          auto services = ctx.state<ProfileServices>();
          auto config = profile::app_config_dir(services->env);
          if (!config) return fail_with(AppError::io(config.error().display()));
          if (auto saved = save(*config, *services->clock); !saved)
            return fail_with(AppError::io(saved.error().display()));
          return null_answer();
        },
        "null");
  };
  rows.push_back(status_row("eula_status", profile::load_eula));
  rows.push_back(accept_row("accept_eula", profile::save_eula));
  rows.push_back(status_row("consent_status", profile::load_consent));
  rows.push_back(accept_row("accept_consent", profile::save_consent));
}

void add_theme_rows(std::vector<CommandDef>& rows) {
  rows.push_back(profile_row(
      "list_css_themes", {}, {"AppState", "ProfileServices"},
      [](CommandContext& ctx) -> CommandResult {
        auto services = ctx.state<ProfileServices>();
        // The stylesheet source is optional. Without one the list is made from an empty sheet and
        // the profile's css folder.
        const std::string sheet =
            services->builtin_stylesheet ? services->builtin_stylesheet() : std::string();
        auto names =
            profile::list_css_themes(ctx.state<profile::AppState>()->profile_dir() / "css", sheet);
        if (!names) return fail_with(app_error_from_theme(names.error()));
        return JsonText{text_list_json(*names)};
      },
      "string[]"));
  rows.push_back(profile_row(
      "read_css_theme", {{"name", ArgType::Text}}, {"AppState"},
      [](CommandContext& ctx) -> CommandResult {
        const std::string& name = ctx.text("name");
        // The name selects a file in the css folder, so it is tested before anything is read. The
        // message passes it through echo_argument, which shortens long input.
        if (!profile::is_plain_theme_name(name))
          return fail_with(
              AppError::config(fmt::format("invalid theme name {}", echo_argument(name))));
        auto text =
            profile::read_css_theme(ctx.state<profile::AppState>()->profile_dir() / "css", name);
        if (!text) return fail_with(app_error_from_theme(text.error()));
        return json_string_text(*text);
      },
      "string"));
}

// Runs the set-up and answers with the readiness that results from it. Without an onboarding
// service there is nothing to run, and the answer is the same record onboarding_plan gives, not an
// error.
CommandResult apply_onboarding(CommandContext& ctx) {
  auto services = ctx.state<ProfileServices>();
  if (!services->onboarding) {
    return JsonText{serialize_readiness(readiness_of(*services, *ctx.state<profile::AppState>()))};
  }
  auto applied = services->onboarding->apply();
  if (!applied) return fail_with(applied.error());
  return JsonText{serialize_readiness(*applied)};
}

void add_onboarding_rows(std::vector<CommandDef>& rows) {
  rows.push_back(profile_row(
      "onboarding_plan", {}, {"AppState", "ProfileServices"},
      [](CommandContext& ctx) -> CommandResult {
        auto state = ctx.state<profile::AppState>();
        return JsonText{serialize_readiness(readiness_of(*ctx.state<ProfileServices>(), *state))};
      },
      "ReadinessRecord"));
  // Wrapped in writes_profile because applying the set-up writes, while onboarding_plan only reads
  // and goes without it.
  rows.push_back(profile_row("onboarding_apply", {}, {"AppState", "ProfileServices"},
                             writes_profile(kSettingUpModels, apply_onboarding),
                             "ReadinessRecord"));
  rows.push_back(profile_row(
      "onboarding_finish", {}, {"ProfileServices"},
      [](CommandContext& ctx) -> CommandResult {
        // Completion is recorded from the user environment alone, so this works without an
        // onboarding service and does not check whether the set-up was applied.
        if (auto written = profile::write_onboarding_complete(ctx.state<ProfileServices>()->env);
            !written)
          return fail_with(AppError::io(written.error().display()));
        return null_answer();
      },
      "null"));
}

}  // namespace

// Writes the facts as one JSON object for both onboarding_plan and onboarding_apply, so the two
// replies have the same form.
std::string serialize_readiness(const models::ReadinessFacts& facts) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  w.key("ai");
  w.begin_object();
  // The ai object has two shapes. With no blocking reason it carries capability and installed,
  // otherwise only the reason, and kind tells the reader which fields to expect.
  if (!facts.ai_blocked) {
    w.member("kind", std::string_view("builtin"));
    w.member("capability", std::string_view("fast"));
    w.member("installed", facts.builtin_installed);
  } else {
    w.member("kind", std::string_view("none"));
    w.member("reason", *facts.ai_blocked);
  }
  w.end_object();
  // The speech model the first run set up: the streaming transducer, or
  // the Whisper model it chose when the transducer cannot come.
  w.key("transcription");
  w.begin_object();
  models::FirstRunSpeechModel speech = facts.speech;
  // An empty id means that no speech model was chosen. The transducer then stands in, with its own
  // installed flag and marked as not downloadable. This must happen before the engine is derived,
  // so that the case is reported as nemotron and not as whisper.
  if (speech.id.empty())
    speech = {std::string(models::kTransducerId), facts.transducer_installed, false, ""};
  // Only the transducer's id gives nemotron; every other id counts as whisper, so a third kind of
  // engine would need a case of its own.
  w.member("engine", std::string_view(speech.id == models::kTransducerId ? "nemotron" : "whisper"));
  w.member("installed", speech.installed);
  w.member("model", speech.id);
  w.member("display", speech.display_name);
  w.member("downloadable", speech.downloadable);
  w.end_object();
  w.member("profile_dir", facts.profile_dir.string());
  w.end_object();
  return finish(std::move(w));
}

// Builds a new table on each call, with the rows in the order the groups are added.
std::vector<CommandDef> profile_command_rows() {
  std::vector<CommandDef> rows;
  add_location_rows(rows);
  add_acceptance_rows(rows);
  add_theme_rows(rows);
  add_onboarding_rows(rows);
  return rows;
}

}  // namespace tamsu::app
