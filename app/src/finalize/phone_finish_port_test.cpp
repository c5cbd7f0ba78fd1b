// The finishing of a session the import worker brings in from a phone,
// through the program's finishing port: the phone's staged files imported
// into a sealed profile by the real import, the worker's events as the
// page hears them.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/app/finalize/finalize_commands.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/phone_sync/import.hpp"
#include "tamsu/phone_sync/import_worker.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/testing/phone_sessions.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kStagedChunks{"chunks/0001/mic_0001.wav",
                                             "chunks/0002/mic_0002.m4a"};
constexpr const char* kStagingPhone = "phone-A";

// A sealed profile with phone A's "tamsu-5" staged in its inbox, and the
// import worker over the real import and the program's finishing port.
struct StagedPhoneImport {
  sealfile::testing::SealedProfile sealed;
  std::shared_ptr<profile::AppState> state = [this] {
    profile::AppState::Options options;
    options.profile_dir = sealed.root();
    return std::make_shared<profile::AppState>(std::move(options));
  }();
  const phone_sync::PhoneInbox inbox = phone_sync::PhoneInbox::of_profile(*state);
  const sealfile::ContentKeyPair me = sealfile::new_content_key_pair();
  InMemoryShell shell;
  std::mutex mutex;
  std::vector<std::string> stages;

  StagedPhoneImport() { fs::create_directories(sealed.root() / "sessions"); }

  fs::path folder() const { return sealed.root() / "sessions" / "tamsu-5"; }

  void stage(std::string_view name, std::string_view body) {
    ASSERT_TRUE(inbox.store_staged_file(kStagingPhone, "tamsu-5", name,
                                        common::sha256_tagged_hex(body), syncsafe::as_bytes(body)))
        << name;
  }
  void stage_session(std::optional<std::string_view> notes) {
    const auto& audio = phone_sync::testing::phone_audio();
    stage("manifest.json", phone_sync::testing::phone_manifest("tamsu-5", kStagedChunks));
    stage(kStagedChunks[0], audio.wav);
    stage(kStagedChunks[1], audio.m4a);
    if (notes) stage("notes.json", *notes);
  }

  std::expected<std::string, phone_sync::ImportFailure> import(const phone_sync::StagedSession& s) {
    phone_sync::ImportContext context;
    context.inbox = &inbox;
    context.sessions_dir = sealed.root() / "sessions";
    context.device_id = s.device_id;
    context.session = s.session;
    context.keys = {&me.secret, "desk-1"};
    context.paired = {kStagingPhone};
    return phone_sync::import_phone_session(context);
  }

  phone_sync::ImportPorts ports() {
    phone_sync::ImportPorts p;
    p.list_staged = [] {
      return std::vector<phone_sync::StagedSession>{{kStagingPhone, "tamsu-5"}};
    };
    p.ready = [](const phone_sync::StagedSession&) { return true; };
    p.import_session = [this](const phone_sync::StagedSession& s) { return import(s); };
    p.finish = imported_phone_finish_port(shell, state);
    return p;
  }

  phone_sync::SyncEventPort events() {
    phone_sync::SyncEventPort port;
    port.emit = [this](std::string_view name, std::string_view payload) {
      auto value = json::parse_json(payload);
      const json::JsonValue* stage = value ? value->find("stage") : nullptr;
      if (name == "sync:import" && stage && stage->as_string()) {
        std::lock_guard lock(mutex);
        stages.push_back(*stage->as_string());
      }
      return std::optional<std::string>();
    };
    port.library_changed = [](std::string_view, std::string_view) {};
    return port;
  }

  std::vector<std::string> heard() {
    std::lock_guard lock(mutex);
    return stages;
  }
};

// The phone sends its session again (a new note) while a finalization of
// the imported session runs, one the user started. The note lands at once;
// the finishing waits for that run, and the page hears "done" only after
// the finishing's own stages, with the session stamped finalized by then.
TEST(ImportedPhoneFinish, WaitsForAFinalizationOfTheSessionThatIsRunning) {
  StagedPhoneImport phone;
  phone.stage_session(std::nullopt);
  ASSERT_EQ(phone.import({kStagingPhone, "tamsu-5"}).value_or("failed"), "tamsu-5");
  const std::string note = R"({"schema_version":1,"text":"sent again"})";
  phone.stage_session(note);

  auto running = std::make_optional(
      spawn_finalize_job({phone.folder(), "tamsu-5", std::chrono::seconds(30), {}}));
  ASSERT_TRUE(*running);
  phone_sync::ImportWorker worker(phone.ports(), phone.events());
  worker.offer(kStagingPhone, records::SyncIdentity{});

  EXPECT_FALSE(worker.wait_idle(std::chrono::milliseconds(1500)))
      << "the import was reported while the other run went on";
  EXPECT_EQ(phone.heard(), std::vector<std::string>{"importing"});
  const auto notes = sealfile::read_session_file(phone.folder() / "notes.json");
  EXPECT_EQ(notes ? std::string(notes->begin(), notes->end()) : "<none>", note);

  running.reset();
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(phone.heard(), (std::vector<std::string>{"importing", "audio", "transcript", "summary",
                                                     "chapters", "done"}));
  EXPECT_FALSE(is_finalize_running("tamsu-5"));
  const auto finished = recording::load_session_manifest(phone.folder());
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->manifest.finalized_at_unix_seconds);
}

// The exit's stop ends the wait: the worker is not held by a run that the
// exit stops too, and the session is left unfinished for the next start.
TEST(ImportedPhoneFinish, StopsWaitingAtTheExit) {
  StagedPhoneImport phone;
  phone.stage_session(std::nullopt);
  auto registered = std::make_shared<FinalizeServicesState>();
  phone.shell.states().manage(registered);
  auto running = spawn_finalize_job({phone.folder(), "tamsu-5", std::chrono::seconds(30), {}});
  ASSERT_TRUE(running);
  phone_sync::ImportWorker worker(phone.ports(), phone.events());
  worker.offer(kStagingPhone, records::SyncIdentity{});
  EXPECT_FALSE(worker.wait_idle(std::chrono::milliseconds(500)));
  registered->stop.cancel();
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(10)));
  const std::vector<std::string> heard = phone.heard();
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "audio"), 0);
  const auto manifest = recording::load_session_manifest(phone.folder());
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(manifest->manifest.finalized_at_unix_seconds);
}

}  // namespace
}  // namespace tamsu::app
