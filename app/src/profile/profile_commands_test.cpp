/*
 * Runs the profile commands by name with JSON arguments through a dispatcher, then checks the
 * answer text and what is left on disk. A fixture owns the state the commands share: the
 * remembered folder picks, the environment values, the busy reasons and the fakes for restart and
 * onboarding. Tests change that state between calls and often repeat the same call, so a refusal
 * and the later success differ in one condition. Moves, switches and first choices also meet at
 * the profile writer gate, which lives outside the fixture. The last test leaves the dispatcher
 * out and sets a worker thread against a direct settings write on one lock.
 */
#include "tamsu/app/profile/profile_commands.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/runtime/worker_thread.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassphrase = "Vq7-plinth-Marrow-9zebra-quill";

// Counts the requests and ends nothing, so a test can carry on after a successful move or switch
// and check that exactly one restart was asked for.
class CountingRestarter : public Restarter {
 public:
  void restart() override { ++calls; }
  int calls = 0;
};

// Answers both the plan and the apply from the same facts, so the two commands must render
// identical text unless a failure is set.
class FakeOnboarding : public OnboardingPort {
 public:
  models::ReadinessFacts facts;
  std::optional<AppError> failure;
  int applied = 0;
  models::ReadinessFacts readiness() override { return facts; }
  std::expected<models::ReadinessFacts, AppError> apply() override {
    // Counted before the failure is looked at, so an apply that fails is counted too.
    ++applied;
    if (failure) return std::unexpected(*failure);
    return facts;
  }
};

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next command reads it. Only the file is created: its folder must already exist.
void put_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Gives the permission bits of the entry itself, without following a link. A missing file gives 0,
// which matches none of the modes the tests expect.
unsigned file_mode(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// A fresh home folder, a sealed profile whose vault can be opened, and the
// command table over the states the rows ask for.
struct ProfileCommandsFixture {
  tamsu::testing::TempDir home{"tamsu-home"};
  sealfile::testing::SealedProfile sealed;
  // Declared before the services, which keep a bare pointer to it: members are destroyed in
  // reverse order, so the clock goes after the fixture's own hold on them.
  common::FakeClock clock{
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  std::shared_ptr<profile::AppState> state = profile::app_state_new(sealed.root());
  std::shared_ptr<recording::ActiveRecordingHandle> recording =
      std::make_shared<recording::ActiveRecordingHandle>();
  std::shared_ptr<vault::VaultState> vault_state =
      std::make_shared<vault::VaultState>(vault::VaultState::Options{});
  std::shared_ptr<DialogPicks> picks = std::make_shared<DialogPicks>();
  std::shared_ptr<CountingRestarter> restarter = std::make_shared<CountingRestarter>();
  std::shared_ptr<FakeOnboarding> onboarding = std::make_shared<FakeOnboarding>();
  std::shared_ptr<ProfileServices> services = std::make_shared<ProfileServices>();
  // Why a move or switch must wait, as text for the refusal; empty means nothing stands in the
  // way. The second one covers other work that writes into the profile.
  std::optional<std::string> busy;
  std::optional<std::string> writers;
  InMemoryShell shell;
  // Holds the address of the shell, so it is declared after it and destroyed before it.
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, profile_command_rows()}};

  ProfileCommandsFixture() {
    services->env.home = home.path().string();
    services->restarter = restarter;
    services->onboarding = onboarding;
    services->clock = &clock;
    services->builtin_stylesheet = [] { return std::string("x{}\n:root {\n  --a: 1;\n}\n"); };
    // This callback and the next read the fields at call time, so a test can set and clear a
    // reason between two commands. They capture this, so a fixture must stay where it was built.
    services->busy = [this] { return busy; };
    services->writers = [this] { return writers; };
    shell.states().manage(state);
    shell.states().manage(recording);
    shell.states().manage(vault_state);
    shell.states().manage(picks);
    // The shell gets the same shared object the fixture keeps, so a later change to the
    // environment values is seen by the next command.
    shell.states().manage(services);
    shell.add_window("main");
  }

  CommandAnswer call(std::string_view name, std::string_view args_json = "{}") {
    return call_command(dispatcher, name, args_json);
  }

  // Opens the profile by creating its vault under the lifecycle lock that the creation takes as an
  // argument. A move needs this first; without it the answer is the locked error.
  void unlock() {
    auto lifecycle = vault_state->lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(lifecycle, sealed.root(), *vault_state, kPassphrase));
  }

  fs::path config() const { return home.path() / ".config" / "tamsu"; }
};

// Builds a one-field object: key "path" and folder /a/b give {"path":"/a/b"}. The doubled braces
// are literal braces to fmt. The path goes in unescaped, so it must hold no quote or backslash.
std::string json_arg(std::string_view key, const fs::path& path) {
  return fmt::format("{{\"{}\":\"{}\"}}", key, path.string());
}

TEST(ProfileCommands, FreshHomeBootstrapStatusCreatesNothing) {
  ProfileCommandsFixture f;
  CommandAnswer status = f.call("bootstrap_status");
  ASSERT_TRUE(status.resolved) << status.text;
  EXPECT_EQ(status.text, fmt::format("{{\"has_bootstrap\":false,\"profile_dir\":null,"
                                     "\"platform_default\":\"{}/.local/share/tamsu\","
                                     "\"env_override\":null}}",
                                     f.home.path().string()));
  // Asking for the status must not even create the config folder.
  EXPECT_TRUE(fs::is_empty(f.home.path()));
  EXPECT_EQ(f.call("env_profile_dir").text, "null");

  // One command returns the variable as written, the other with the tilde expanded: for home /h,
  // "~/p" stays "~/p" in the first and becomes "/h/p" in the second.
  f.services->env.tamsu_profile_dir = "~/p";
  EXPECT_EQ(f.call("env_profile_dir").text, "\"~/p\"");
  EXPECT_NE(f.call("bootstrap_status")
                .text.find(fmt::format("\"env_override\":\"{}/p\"", f.home.path().string())),
            std::string::npos);

  f.services->env.home.reset();
  CommandAnswer homeless = f.call("bootstrap_status");
  EXPECT_FALSE(homeless.resolved);
  EXPECT_EQ(message_of(homeless), "io: could not determine config directory");
}

TEST(ProfileCommands, BootstrapSetTakesTheReportedDefaultOrAPickedFolder) {
  ProfileCommandsFixture f;
  const fs::path default_dir = f.home.path() / ".local/share/tamsu";
  // The platform default is accepted without a pick; a different folder needs one, as the next
  // calls show.
  EXPECT_TRUE(f.call("bootstrap_set", json_arg("profileDir", default_dir)).resolved);
  EXPECT_NE(f.call("bootstrap_status").text.find("\"has_bootstrap\":true"), std::string::npos);

  const fs::path chosen = f.home.path() / "Meetings";
  CommandAnswer refused = f.call("bootstrap_set", json_arg("profileDir", chosen));
  EXPECT_EQ(message_of(refused), "config: the folder was not chosen in the folder picker");
  // Picks are stored under a purpose, here the first choice of a folder; moving and switching use
  // their own.
  f.picks->remember("profile-new", chosen);
  ASSERT_TRUE(f.call("bootstrap_set", json_arg("profileDir", chosen)).resolved);
  // Nothing in the test made this folder: the command creates it.
  EXPECT_TRUE(fs::is_directory(chosen));
  EXPECT_NE(f.call("bootstrap_status").text.find(chosen.string()), std::string::npos);
  // The pick is spent.
  EXPECT_FALSE(f.call("bootstrap_set", json_arg("profileDir", chosen)).resolved);
}

TEST(ProfileCommands, ConsentAndTermsRecordsInTheConfigFolder) {
  ProfileCommandsFixture f;
  fs::create_directories(f.home.path() / "xdg");
  // When set, this takes the place of .config under the home folder, and the records land in its
  // tamsu subfolder.
  f.services->env.xdg_config_home = (f.home.path() / "xdg").string();
  const fs::path config = f.home.path() / "xdg" / "tamsu";
  for (const char* name : {"eula", "consent"}) {
    EXPECT_EQ(f.call(fmt::format("{}_status", name)).text, "false") << name;
    ASSERT_TRUE(f.call(fmt::format("accept_{}", name)).resolved) << name;
    EXPECT_EQ(f.call(fmt::format("{}_status", name)).text, "true") << name;
    EXPECT_EQ(file_mode(config / fmt::format("{}.json", name)), 0600u);
  }
  EXPECT_EQ(file_mode(config), 0700u);
  // The object is complete, but text follows it. The record must then count as absent: a reader
  // that stopped at the closing brace would wrongly report consent.
  put_file(config / "consent.json", "{\"version\": 1, \"accepted_at_unix_seconds\": 1} x");
  EXPECT_EQ(f.call("consent_status").text, "false");
}

TEST(ProfileCommands, ThemesAreListedSeededAndReadSafely) {
  ProfileCommandsFixture f;
  CommandAnswer listed = f.call("list_css_themes");
  ASSERT_TRUE(listed.resolved) << listed.text;
  EXPECT_EQ(listed.text, "[\"default\"]");
  const fs::path css = f.sealed.root() / "css";
  // 512 KB is 512 * 1024 = 524,288 bytes, so this file is one byte over the limit.
  put_file(css / "big.css", std::string(524'289, 'a'));
  put_file(f.home.path() / "secret.css", "s");
  // The name is valid but the link leads out of the profile, so reading it must fail and not
  // return the outside file.
  fs::create_symlink(f.home.path() / "secret.css", css / "link.css");

  CommandAnswer seeded = f.call("read_css_theme", R"({"name":"default"})");
  ASSERT_TRUE(seeded.resolved);
  // The answer is JSON text, so line breaks in the stylesheet appear as a backslash and an n.
  EXPECT_NE(seeded.text.find(":root {\\n  --a: 1;\\n}"), std::string::npos);
  EXPECT_EQ(message_of(f.call("read_css_theme", R"({"name":"big"})")),
            "config: theme big exceeds 512 KB");
  EXPECT_FALSE(f.call("read_css_theme", R"({"name":"link"})").resolved);
  EXPECT_EQ(message_of(f.call("read_css_theme", R"({"name":"a/b"})")),
            "config: invalid theme name a/b");
  // There is no slash here, yet two dots in a row are enough for a refusal.
  EXPECT_EQ(message_of(f.call("read_css_theme", R"({"name":"a..b"})")),
            "config: invalid theme name a..b");
}

TEST(ProfileCommands, OnboardingRendersThePortsFactsAndAppliesThroughIt) {
  ProfileCommandsFixture f;
  f.onboarding->facts.profile_dir = f.sealed.root();
  f.onboarding->facts.ai_blocked = std::string(models::kAiBlockedReason);
  f.onboarding->facts.transducer_installed = true;
  // The two flags are installed, then downloadable, as the rendered text below shows.
  f.onboarding->facts.speech = {std::string(models::kTransducerId), true, false, "Nemotron"};
  const std::string blocked = fmt::format(
      "{{\"ai\":{{\"kind\":\"none\",\"reason\":\"needs a graphics card with 6 GB "
      "of memory or more\"}},\"transcription\":{{\"engine\":\"nemotron\","
      "\"installed\":true,\"model\":\"{}\",\"display\":\"Nemotron\","
      "\"downloadable\":false}},\"profile_dir\":\"{}\"}}",
      models::kTransducerId, f.sealed.root().string());
  EXPECT_EQ(f.call("onboarding_plan").text, blocked);
  // Showing the plan must not carry it out.
  EXPECT_EQ(f.onboarding->applied, 0);
  CommandAnswer applied = f.call("onboarding_apply");
  ASSERT_TRUE(applied.resolved) << applied.text;
  EXPECT_EQ(applied.text, blocked);
  EXPECT_EQ(f.onboarding->applied, 1);

  // The Whisper model chosen when the transducer cannot come.
  f.onboarding->facts.speech = {"ggml-base.en.bin", false, true, "Base (English)"};
  // The engine turns to whisper although transducer_installed is still true, so that flag alone
  // does not decide it; the speech facts have changed.
  EXPECT_NE(f.call("onboarding_plan")
                .text.find("\"transcription\":{\"engine\":\"whisper\",\"installed\":false,"
                           "\"model\":\"ggml-base.en.bin\",\"display\":\"Base (English)\","
                           "\"downloadable\":true}"),
            std::string::npos);

  f.onboarding->facts.ai_blocked.reset();
  f.onboarding->facts.builtin_installed = true;
  EXPECT_TRUE(f.call("onboarding_plan")
                  .text.starts_with(
                      "{\"ai\":{\"kind\":\"builtin\",\"capability\":\"fast\",\"installed\":true}"));
  // The port's error must reach the caller with its text unchanged behind the "io: " kind.
  f.onboarding->failure = AppError::io("save settings: disk full");
  EXPECT_EQ(message_of(f.call("onboarding_apply")), "io: save settings: disk full");

  EXPECT_FALSE(profile::onboarding_complete_exists(f.services->env));
  ASSERT_TRUE(f.call("onboarding_finish").resolved);
  EXPECT_TRUE(profile::onboarding_complete_exists(f.services->env));
  // Finishing again, with the marker already there, is a success and not an error.
  EXPECT_TRUE(f.call("onboarding_finish").resolved);
}

TEST(ProfileCommands, MoveProfileCopiesIntoThePickedFolderAndRestartsOnce) {
  ProfileCommandsFixture f;
  f.unlock();
  put_file(f.sealed.root() / "settings.json", "{}");
  put_file(f.home.path() / "outside.txt", "x");
  // Two entries the copy must leave behind: a link that leads outside the profile, and a pipe,
  // where a plain open for reading would wait for a writer.
  fs::create_symlink(f.home.path() / "outside.txt", f.sealed.root() / "planted");
  ASSERT_EQ(::mkfifo((f.sealed.root() / "sessions" / "fifo").c_str(), 0600), 0);
  const fs::path destination = f.home.path() / "moved";
  fs::create_directory(destination);

  CommandAnswer unpicked = f.call("move_profile", json_arg("newPath", destination));
  EXPECT_EQ(message_of(unpicked), "config: the folder was not chosen in the folder picker");

  // Remembered once for the four calls below: the refusals for a recording, a writer and the
  // environment variable must not spend the pick, or the last call would fail.
  f.picks->remember("profile-move", destination);
  f.busy = "a recording is in progress";
  EXPECT_EQ(message_of(f.call("move_profile", json_arg("newPath", destination))),
            "config: cannot move the profile now: a recording is in progress");
  f.busy.reset();
  // Nor while something else writes into the profile: the copy would take
  // its files half written.
  f.writers = "a model is downloading";
  EXPECT_EQ(message_of(f.call("move_profile", json_arg("newPath", destination))),
            "config: cannot move the profile now: a model is downloading");
  // A refused move must leave nothing behind, also because a folder that is not empty is turned
  // down as a destination.
  EXPECT_TRUE(fs::is_empty(destination));
  f.writers.reset();
  f.services->env.tamsu_profile_dir = f.sealed.root().string();
  EXPECT_FALSE(f.call("move_profile", json_arg("newPath", destination)).resolved);
  f.services->env.tamsu_profile_dir.reset();
  EXPECT_EQ(f.restarter->calls, 0);

  CommandAnswer moved = f.call("move_profile", json_arg("newPath", destination));
  ASSERT_TRUE(moved.resolved) << moved.text;
  EXPECT_EQ(f.restarter->calls, 1);
  // Until the restart nothing more is written into the old copy: it would
  // be missing from the new one.
  auto late = common::profile_writer_gate().enter("a transcription is running");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), common::WriterGate::kClosedText);
  // The test created the folder and the settings file with default modes; the move must leave the
  // new copy readable by its owner only.
  EXPECT_EQ(file_mode(destination), 0700u);
  EXPECT_EQ(file_mode(destination / "settings.json"), 0600u);
  EXPECT_TRUE(fs::is_directory(destination / "sessions"));
  // symlink_status looks at the entry itself, so a copied link would count even if its target were
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "planted")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "sessions" / "fifo")));
  EXPECT_EQ(*profile::read_bootstrap(f.services->env), destination.string());
}

TEST(ProfileCommands, MoveProfileRefusals) {
  ProfileCommandsFixture f;
  const fs::path inside = f.sealed.root() / "sessions" / "inner";
  // No pick has been remembered either, yet the answer is the locked error: the vault is checked
  // before the pick.
  CommandAnswer locked = f.call("move_profile", json_arg("newPath", inside));
  EXPECT_NE(locked.text.find("TAMSU-E017"), std::string::npos) << locked.text;
  f.unlock();
  f.picks->remember("profile-move", inside);
  EXPECT_EQ(message_of(f.call("move_profile", json_arg("newPath", inside))),
            "io: destination is inside the current profile directory");
  const fs::path busy = f.home.path() / "busy";
  fs::create_directories(busy);
  // An empty dot file is enough to make the folder count as not empty.
  put_file(busy / ".hidden", "");
  f.picks->remember("profile-move", busy);
  EXPECT_EQ(message_of(f.call("move_profile", json_arg("newPath", busy))),
            fmt::format("io: destination {} is not empty; choose an empty folder", busy.string()));
  EXPECT_EQ(f.restarter->calls, 0);
  // The star unwraps a successful read; the inner nullopt then means that no folder has been
  // recorded.
  EXPECT_EQ(*profile::read_bootstrap(f.services->env), std::nullopt);
  // A move that did not happen lets the writers in again.
  EXPECT_TRUE(common::profile_writer_gate().enter("a transcription is running"));
}

TEST(ProfileCommands, SwitchAndProbeNeedThePick) {
  ProfileCommandsFixture f;
  const fs::path other = f.home.path() / "other";
  EXPECT_EQ(message_of(f.call("probe_profile_dir", json_arg("path", other))),
            "config: the folder was not chosen in the folder picker");
  f.picks->remember("profile-switch", other);
  // The folder does not exist on disk, and the probe reports it as empty, not as an error.
  EXPECT_EQ(f.call("probe_profile_dir", json_arg("path", other)).text,
            "{\"is_current\":false,\"has_profile\":false,\"empty\":true}");
  f.picks->remember("profile-switch", f.sealed.root());
  // The pick was stored without the trailing slash. Both spellings must match the pick and be
  // recognised as the current folder.
  EXPECT_EQ(message_of(f.call("switch_profile", json_arg("path", f.sealed.root().string() + "/"))),
            "config: that is already the current profile directory");
  f.busy = "recording";
  // Serves three calls: the refusals for the recording and for the variable leave the pick in
  // place for the switch that succeeds.
  f.picks->remember("profile-switch", other);
  EXPECT_EQ(message_of(f.call("switch_profile", json_arg("path", other))),
            "config: a recording is in progress — stop it before switching profiles");
  f.busy.reset();
  // The variable would win at the restart: the switch would not happen.
  f.services->env.tamsu_profile_dir = f.sealed.root().string();
  EXPECT_EQ(message_of(f.call("switch_profile", json_arg("path", other))),
            "config: the profile folder is set by TAMSU_PROFILE_DIR; unset it before switching "
            "profiles");
  EXPECT_EQ(f.restarter->calls, 0);
  EXPECT_EQ(*profile::read_bootstrap(f.services->env), std::nullopt);
  f.services->env.tamsu_profile_dir.reset();
  ASSERT_TRUE(f.call("switch_profile", json_arg("path", other)).resolved);
  EXPECT_EQ(f.restarter->calls, 1);
  EXPECT_EQ(*profile::read_bootstrap(f.services->env), other.string());
}

// A move copies on its own task and names its folder in the bootstrap file
// once done: a switch or a first choice written meanwhile would be undone by
// it, or the restart would cut the copy short. Neither is taken while a move
// runs, nor after one until the restart.
TEST(ProfileCommands, NoOtherProfileFolderIsChosenWhileAMoveRuns) {
  ProfileCommandsFixture f;
  const fs::path other = f.home.path() / "other";
  // Both picks are in place, so the refusals below can come only from the closed gate.
  f.picks->remember("profile-switch", other);
  f.picks->remember("profile-new", other);
  {
    // Plays the part of a running move: the gate stays closed while this value lives and opens at
    // the end of the block, after which the same switch goes through.
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    const std::string refused = fmt::format("config: {}", common::WriterGate::kClosedText);
    EXPECT_EQ(message_of(f.call("switch_profile", json_arg("path", other))), refused);
    EXPECT_EQ(message_of(f.call("bootstrap_set", json_arg("profileDir", other))), refused);
    EXPECT_EQ(f.restarter->calls, 0);
    EXPECT_EQ(*profile::read_bootstrap(f.services->env), std::nullopt);
    // A first choice that succeeds creates its folder, so its absence shows that the refusal came
    // before anything was written.
    EXPECT_FALSE(fs::exists(other));
  }
  ASSERT_TRUE(f.call("switch_profile", json_arg("path", other)).resolved);
  EXPECT_EQ(f.restarter->calls, 1);
  EXPECT_EQ(*profile::read_bootstrap(f.services->env), other.string());
}

// A long worker (a transcription, say) runs on its own thread with the
// application's own profile state, so a settings write it makes and one the
// user makes meanwhile take the same lock and neither is lost.
TEST(BackgroundTasks, AWorkerSharesTheSettingsLockWithTheApplication) {
  sealfile::testing::SealedProfile sealed;
  std::shared_ptr<profile::AppState> state = profile::app_state_new(sealed.root());
  auto runtime = runtime::Runtime::create(runtime::RuntimeOptions{});
  ASSERT_TRUE(runtime);
  const bool captions_before = profile::current_machine_settings(*state).show_live_captions;
  // The two flags force the overlap: the worker reports that it has read the record under the
  // lock, then the test reports that its own write is about to start.
  std::atomic<bool> holding{false};
  std::atomic<bool> user_waiting{false};
  // Three layers: empty until the worker has ended, then either a worker error or the bool that
  // says whether the save succeeded.
  auto outcome = std::make_shared<std::optional<std::expected<bool, runtime::WorkerError>>>();

  auto task = runtime->spawn(
      "transcribe", [&, outcome](runtime::CancellationToken token) -> boost::asio::awaitable<void> {
        // Made before the await: g++ 12 may destroy the temporaries of a
        // co_await expression twice.
        auto work = runtime::run_on_worker_thread(
            *runtime, "tamsu-transcribe",
            [state, &holding, &user_waiting] {
              // Taken before the read and held through the save, because the whole record is
              // written back. A write let in between the two would be overwritten with the old
              // values.
              auto lock = state->lock_machine_settings();
              auto settings = profile::machine_settings_for_update(*state);
              if (!settings) return false;
              holding = true;
              // The user's write starts while this one holds the record it read.
              for (int i = 0; i < 1000 && !user_waiting; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              // The flag goes up just before the user's call, so this pause gives that call time
              // to arrive at the lock.
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              settings->show_live_captions = !settings->show_live_captions;
              return static_cast<bool>(
                  profile::save_machine_settings_file(*state, lock, *settings));
            },
            token);
        outcome->emplace(co_await std::move(work));
      });
  // Bounded, so a worker that never gets to the lock fails the assertion below and does not hang
  // the test.
  for (int i = 0; i < 5000 && !holding; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(holding);
  // Raised before the call, which waits while the worker has the lock. Raised after it, the worker
  // would sit through all 1000 of its short sleeps.
  user_waiting = true;
  ASSERT_TRUE(profile::set_active_speech_model(*state, "whisper-small"));
  // The outcome is read only after the task has ended, since the task fills it in from its own
  // coroutine.
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)).has_value());
  ASSERT_TRUE(outcome->has_value() && **outcome && ***outcome);

  const records::MachineSettings after = profile::current_machine_settings(*state);
  // The two writes change different fields of one record. If either had saved a copy read before
  // the other's save, one of these two checks would fail.
  EXPECT_EQ(after.asr.active, std::optional<std::string>("whisper-small"));
  EXPECT_NE(after.show_live_captions, captions_before);
}

}  // namespace
}  // namespace tamsu::app
