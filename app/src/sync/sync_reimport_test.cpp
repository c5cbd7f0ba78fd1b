// A phone's session over the program's own sync ports and a listener on
// 127.0.0.1: the simulated phone says hello and uploads what the desktop
// wants, the import worker's port imports it; then the desktop cuts the
// session and the phone sends it again, as a phone does whenever something
// of it changed.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/app/sync/sync_import_ports.hpp"
#include "tamsu/app/sync/sync_server_ports.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sim/tls.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/hello_times.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/import_worker.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/nonces.hpp"
#include "tamsu/phone_sync/origins.hpp"
#include "tamsu/phone_sync/server.hpp"
#include "tamsu/phone_sync/testing/fake_network.hpp"
#include "tamsu/phone_sync/testing/phone_sessions.hpp"
#include "tamsu/phone_sync/testing/sim_records.hpp"
#include "tamsu/phone_sync/version_gate.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPhoneChunks{"chunks/0001/mic_0001.wav", "chunks/0002/mic_0002.m4a"};

// An open vault in a sealed profile, a phone paired with it and the
// program's sync ports behind a listener on 127.0.0.1.
struct PhoneRoad {
  sealfile::testing::SealedProfile sealed;
  runtime::Runtime runtime = std::move(*runtime::Runtime::create(runtime::RuntimeOptions{}));
  std::shared_ptr<profile::AppState> state = [this] {
    profile::AppState::Options options;
    options.profile_dir = sealed.root();
    options.host_name = "desk.example.org";
    return std::make_shared<profile::AppState>(std::move(options));
  }();
  std::shared_ptr<vault::VaultState> vault = std::make_shared<vault::VaultState>();
  InMemoryShell shell;
  phone_sim::Phone phone;
  std::unique_ptr<phone_sync::SyncServerHandle> handle;
  std::uint16_t port = 0;
  // What the listener hands its ready work to after a hello or an upload
  // (the program's import worker); none: the test imports itself.
  std::shared_ptr<std::function<void(std::string_view, const records::SyncIdentity&)>> on_hello =
      std::make_shared<std::function<void(std::string_view, const records::SyncIdentity&)>>();

  // From here on each hello hands the phone's ready work to `worker`, as
  // the program's listener does.
  void hellos_reach(phone_sync::ImportWorker& worker) {
    *on_hello = [&worker](std::string_view device, const records::SyncIdentity& paired) {
      worker.offer(device, paired);
    };
  }

  PhoneRoad() {
    {
      auto lifecycle = vault->lock_lifecycle();
      EXPECT_TRUE(
          vault::create_vault(lifecycle, sealed.root(), *vault, "Vq7-plinth-Marrow-9zebra-quill"));
    }
    auto identity = phone_sync::load_sync_identity(*state, *vault);
    EXPECT_TRUE(identity);
    records::SyncIdentity paired = **identity;
    paired.paired.push_back(phone_sync::testing::paired_record(phone.keys));
    EXPECT_TRUE(phone_sync::save_sync_identity(*state, *vault, paired));
    auto ports = sync_server_ports(shell, &runtime, *state, *vault);
    ports.network = std::make_shared<phone_sync::testing::FakeNetwork>();
    ports.exchange.handle_hello = [slot = on_hello](std::string_view device,
                                                    const records::SyncIdentity& phones) {
      if (*slot) (*slot)(device, phones);
    };
    phone_sync::SyncServerLimits limits;
    limits.port = 0;
    handle = std::make_unique<phone_sync::SyncServerHandle>(std::move(ports), limits);
    const auto started = handle->restart();
    EXPECT_TRUE(started.listening()) << started.text;
    port = started.port;
  }
  ~PhoneRoad() {
    handle->stop();
    (void)runtime.shutdown(std::chrono::seconds(5));
    phone_sync::forget_cached_sync_identity();
  }

  fs::path folder() const { return sealed.root() / "sessions" / "tamsu-5"; }

  phone_sim::Reply send(std::string_view method, std::string_view target, std::string_view body,
                        const std::string& extra = {}) {
    return phone_sim::phone_exchange(
        port, &phone.keys, phone.signed_request(method, target, body, phone.next_nonce(), extra));
  }
};

// The phone's files of its tamsu-5, by name.
using PhoneFiles = std::map<std::string, std::string>;

// The phone's session "tamsu-5": its manifest and its two chunks, a WAV
// and an M4A of the recorded audio.
PhoneFiles two_chunk_session() {
  const auto& recorded = phone_sync::testing::phone_audio();
  return {{"manifest.json", phone_sync::testing::phone_manifest("tamsu-5", kPhoneChunks)},
          {kPhoneChunks[0], recorded.wav},
          {kPhoneChunks[1], recorded.m4a}};
}

std::vector<std::string> hello_wants(PhoneRoad& road, const PhoneFiles& files,
                                     const std::optional<std::string>& audio) {
  std::string inputs;
  for (const auto& [name, content] :
       {std::pair{"manifest", "manifest.json"}, std::pair{"notes", "notes.json"}}) {
    if (!files.contains(content)) continue;
    if (!inputs.empty()) inputs += ",";
    inputs += fmt::format(R"("{}":"{}")", name, common::sha256_tagged_hex(files.at(content)));
  }
  const std::string held = audio ? fmt::format(R"(,"audio":"{}")", *audio) : std::string();
  const auto reply = road.send(
      "POST", "/hello",
      fmt::format(R"({{"v":5,"device_id":"{}","sessions":[{{"id":"tamsu-5","inputs":{{{}}},)"
                  R"("artifacts":[]{}}}]}})",
                  road.phone.keys.device_id, inputs, held));
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> wanted;
  auto value = json::parse_json(reply.body);
  if (!value) return wanted;
  if (const json::JsonValue* wants = value->find("wants"); wants && wants->as_list())
    for (const json::JsonValue& want : *wants->as_list())
      if (const json::JsonValue* file = want.find("file"); file && file->as_string())
        wanted.push_back(*file->as_string());
  return wanted;
}

// One upload of the phone's file `file`: the listener's status.
int put_file(PhoneRoad& road, const PhoneFiles& files, const std::string& file) {
  const std::string& body = files.at(file);
  const auto reply =
      road.send("PUT", "/file/" + common::sha256_tagged_hex(body), body,
                fmt::format("X-Tamsu-Session: tamsu-5\r\nX-Tamsu-File: {}\r\n", file));
  return reply.status;
}

// Hellos and uploads until nothing is wanted; what the desktop wanted, in
// order.
std::vector<std::string> upload_session(PhoneRoad& road, const PhoneFiles& files,
                                        const std::optional<std::string>& audio) {
  std::vector<std::string> sent;
  for (int round = 0; round < 4; ++round) {
    const std::vector<std::string> wanted = hello_wants(road, files, audio);
    if (wanted.empty()) break;
    for (const std::string& file : wanted) {
      EXPECT_EQ(put_file(road, files, file), 200) << file;
      sent.push_back(file);
    }
  }
  return sent;
}

// The uploads, then the import worker's import; what the desktop wanted.
std::vector<std::string> sync_session(PhoneRoad& road, const PhoneFiles& files,
                                      const std::optional<std::string>& audio) {
  const std::vector<std::string> sent = upload_session(road, files, audio);
  const phone_sync::ImportPorts imports = sync_import_ports(*road.state, *road.vault);
  const phone_sync::StagedSession staged{road.phone.keys.device_id, "tamsu-5"};
  EXPECT_TRUE(imports.ready(staged));
  const auto imported = imports.import_session(staged);
  EXPECT_EQ(imported.value_or("failed"), "tamsu-5");
  return sent;
}

std::vector<std::uint32_t> chunk_indexes(const fs::path& folder) {
  std::vector<std::uint32_t> out;
  if (const auto manifest = sessions::read_manifest_in_dir(folder))
    for (const records::ChunkManifest& chunk : manifest->chunks) out.push_back(chunk.index);
  return out;
}

std::size_t first_chunk_samples(const fs::path& folder) {
  auto kept = audio::read_whole_wav_samples(folder / "chunks/0001/mic.wav");
  return kept ? kept->samples.size() : 0;
}

// The desktop truncates the imported session after 600 ms; the phone then
// sends it again with a new note, announcing its audio digest (which the
// desktop holds) or not (and then it sends the audio again too). The note
// lands, the cut stays: one chunk of 600 ms.
TEST(PhoneReimport, ASessionCutHereStaysCutWhenThePhoneSendsItAgain) {
  for (const bool announces_audio : {false, true}) {
    SCOPED_TRACE(announces_audio ? "the phone announces its audio" : "no audio digest");
    PhoneRoad road;
    PhoneFiles files = two_chunk_session();
    sync_session(road, files, std::nullopt);
    ASSERT_EQ(chunk_indexes(road.folder()), (std::vector<std::uint32_t>{1, 2}));
    auto cut = sessions::truncate_session({road.folder(), "tamsu-5", {}}, 600);
    ASSERT_TRUE(cut) << cut.error().text;
    ASSERT_EQ(first_chunk_samples(road.folder()), 600u * 16);

    std::optional<std::string> audio;
    if (announces_audio) {
      const auto record = phone_sync::read_imported_marker(
          phone_sync::PhoneInbox::of_profile(*road.state), road.phone.keys.device_id, "tamsu-5");
      ASSERT_TRUE(record && record->contains("audio"));
      audio = record->at("audio");
    }
    const std::string note = R"({"schema_version":1,"text":"after the cut"})";
    files["notes.json"] = note;
    const std::vector<std::string> sent = sync_session(road, files, audio);
    EXPECT_TRUE(std::ranges::find(sent, "notes.json") != sent.end());
    EXPECT_TRUE(std::ranges::find(sent, kPhoneChunks[1]) == sent.end())
        << "the audio the cut removed is asked for again";
    if (announces_audio) {
      EXPECT_EQ(sent.size(), 2u) << "only the manifest and the note";
    }
    const auto notes = sealfile::read_session_file(road.folder() / "notes.json");
    EXPECT_EQ(notes ? std::string(notes->begin(), notes->end()) : "<none>", note);
    EXPECT_EQ(chunk_indexes(road.folder()), std::vector<std::uint32_t>{1});
    EXPECT_FALSE(fs::exists(road.folder() / "chunks/0002"));
    EXPECT_EQ(first_chunk_samples(road.folder()), 600u * 16);
    EXPECT_TRUE(hello_wants(road, files, audio).empty()) << "settled";
  }
}

// While the profile is being moved, the phone's uploads are answered 503
// (it sends again later) and a staged session is not imported: what landed
// in a folder the copy had passed would be missing from the moved profile.
// Once the move is over both go through.
TEST(PhoneSyncDuringAMove, UploadsAndImportsWaitUntilTheMoveIsOver) {
  PhoneRoad road;
  const PhoneFiles files = two_chunk_session();
  // The manifest first, then the chunks it names: all but the last sent.
  ASSERT_EQ(hello_wants(road, files, std::nullopt), std::vector<std::string>{"manifest.json"});
  ASSERT_EQ(put_file(road, files, "manifest.json"), 200);
  const std::vector<std::string> wanted = hello_wants(road, files, std::nullopt);
  ASSERT_EQ(wanted, kPhoneChunks);
  ASSERT_EQ(put_file(road, files, wanted.front()), 200);
  const phone_sync::ImportPorts imports = sync_import_ports(*road.state, *road.vault);
  const phone_sync::StagedSession staged{road.phone.keys.device_id, "tamsu-5"};
  {
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    EXPECT_EQ(put_file(road, files, wanted.back()), 503);
  }
  ASSERT_EQ(put_file(road, files, wanted.back()), 200);
  ASSERT_TRUE(imports.ready(staged));
  {
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    const auto refused = imports.import_session(staged);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), phone_sync::ImportFailure::Moving);
    EXPECT_FALSE(fs::exists(road.folder()));
  }
  EXPECT_EQ(imports.import_session(staged).value_or("failed"), "tamsu-5");
  EXPECT_TRUE(fs::exists(road.folder() / "manifest.json"));
}

// The stages of "sync:import" the page heard for the phone's tamsu-5.
std::vector<std::string> import_stages(const InMemoryShell& shell) {
  std::vector<std::string> stages;
  for (const InMemoryShell::Event& event : shell.events()) {
    if (event.name != "sync:import") continue;
    auto value = json::parse_json(event.payload);
    const json::JsonValue* session = value ? value->find("session") : nullptr;
    const json::JsonValue* stage = value ? value->find("stage") : nullptr;
    if (session && session->as_string() && *session->as_string() == "tamsu-5" && stage &&
        stage->as_string())
      stages.push_back(*stage->as_string());
  }
  return stages;
}

// The stages the page hears from this moment on, each time it is called.
auto import_stages_from_now(const InMemoryShell& shell) {
  const auto before = static_cast<std::ptrdiff_t>(import_stages(shell).size());
  return [&shell, before] {
    const std::vector<std::string> stages = import_stages(shell);
    return std::vector<std::string>(stages.begin() + before, stages.end());
  };
}

std::size_t library_sessions(const PhoneRoad& road) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(road.sealed.root() / "sessions"))
    if (entry.is_directory()) ++count;
  return count;
}

// The last upload hands the session to the import worker just as the user's
// profile move begins: the worker gets no pass. Nothing failed, so the log
// says the import waits for the move, and the page hears it wait rather
// than go on "receiving" a session whose files are all here. The staging
// is left as it was; the phone's next hello after the move lands the
// session once.
TEST(PhoneSyncDuringAMove, AnImportTheMoveTurnsAwayWaitsAndLandsAtTheNextHello) {
  log::Capture capture;
  PhoneRoad road;
  const PhoneFiles files = two_chunk_session();
  upload_session(road, files, std::nullopt);
  if (HasFailure()) return;
  const std::string device = road.phone.keys.device_id;
  const auto identity = phone_sync::load_sync_identity(*road.state, *road.vault);
  ASSERT_TRUE(identity);
  const phone_sync::ImportPorts imports = sync_import_ports(*road.state, *road.vault);
  const phone_sync::StagedSession staged{device, "tamsu-5"};
  ASSERT_TRUE(imports.ready(staged));
  const auto before = library_sessions(road);
  // What the page hears from here on (the uploads told it "receiving").
  const auto heard = import_stages_from_now(road.shell);
  phone_sync::ImportWorker worker(sync_import_ports(*road.state, *road.vault),
                                  sync_event_port(road.shell));
  {
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    worker.offer(device, **identity);
    ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(heard(), (std::vector<std::string>{"importing", "waiting"}));
    EXPECT_EQ(capture.count_containing(
                  fmt::format(R"(sync: "tamsu-5" from "{}" waits for the profile move; )"
                              "tried again at the next hello",
                              device)),
              1);
    EXPECT_EQ(capture.count_containing("not imported"), 0);
    EXPECT_FALSE(fs::exists(road.folder()));
    // The phone's hello meanwhile is turned away and hands nothing over.
    road.hellos_reach(worker);
    const auto hello = fmt::format(R"({{"v":5,"device_id":"{}"}})", device);
    EXPECT_EQ(road.send("POST", "/hello", hello).status, 503);
    ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(heard().size(), 2u);
  }
  // Still staged and ready, as the phone left it.
  EXPECT_TRUE(imports.ready(staged));
  EXPECT_TRUE(hello_wants(road, files, std::nullopt).empty());
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(heard(), (std::vector<std::string>{"importing", "waiting", "importing", "done"}));
  EXPECT_TRUE(fs::exists(road.folder() / "manifest.json"));
  EXPECT_EQ(chunk_indexes(road.folder()), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(library_sessions(road), before + 1);
  // Landed once: a further hello brings nothing more.
  EXPECT_TRUE(hello_wants(road, files, std::nullopt).empty());
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(heard().size(), 4u);
  EXPECT_EQ(library_sessions(road), before + 1);
  EXPECT_EQ(events_off_contract(road.shell), std::vector<std::string>{});
  *road.on_hello = nullptr;
  worker.stop(std::chrono::seconds(5));
}

// The phone sends its session again with a new note, and the user cuts the
// library's copy while the import worker reads the phone's audio. Nothing
// failed: the import gives way to the edit, the log says it waits for it,
// and the page hears it wait rather than go on "receiving" a session whose
// files are all here. The staging is left as it was; the phone's next hello
// lands the note once, and the cut stays.
TEST(PhoneReimport, AnImportTheUsersCutTurnsAwayWaitsAndLandsAtTheNextHello) {
  log::Capture capture;
  PhoneRoad road;
  PhoneFiles files = two_chunk_session();
  sync_session(road, files, std::nullopt);
  ASSERT_EQ(chunk_indexes(road.folder()), (std::vector<std::uint32_t>{1, 2}));
  const std::string note = R"({"schema_version":1,"text":"after the cut"})";
  files["notes.json"] = note;
  upload_session(road, files, std::nullopt);
  if (HasFailure()) return;
  const std::string device = road.phone.keys.device_id;
  const auto identity = phone_sync::load_sync_identity(*road.state, *road.vault);
  ASSERT_TRUE(identity);
  const phone_sync::ImportPorts imports = sync_import_ports(*road.state, *road.vault);
  const phone_sync::StagedSession staged{device, "tamsu-5"};
  ASSERT_TRUE(imports.ready(staged));
  const auto before = library_sessions(road);
  const auto heard = import_stages_from_now(road.shell);
  const auto notes = [&road] {
    const auto bytes = sealfile::read_session_file(road.folder() / "notes.json");
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
  };
  // The user's cut, once, as the first import has read the audio.
  std::atomic<int> cuts{0};
  phone_sync::ImportWorker worker(
      sync_import_ports(
          *road.state, *road.vault,
          [&road, &cuts] {
            if (cuts++ > 0) return;
            auto cut = sessions::truncate_session({road.folder(), "tamsu-5", {}}, 600);
            EXPECT_TRUE(cut) << cut.error().text;
          }),
      sync_event_port(road.shell));
  worker.offer(device, **identity);
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
  ASSERT_EQ(cuts.load(), 1);
  EXPECT_EQ(heard(), (std::vector<std::string>{"importing", "waiting"}));
  EXPECT_EQ(capture.count_containing(
                fmt::format(R"(sync: "tamsu-5" from "{}" waits for the edit of its library )"
                            "session; tried again at the next hello",
                            device)),
            1);
  EXPECT_EQ(capture.count_containing("not imported"), 0);
  // The cut as the user made it, the note not yet in, the staging kept.
  EXPECT_EQ(chunk_indexes(road.folder()), std::vector<std::uint32_t>{1});
  EXPECT_EQ(first_chunk_samples(road.folder()), 600u * 16);
  EXPECT_EQ(notes(), "<none>");
  EXPECT_TRUE(imports.ready(staged));

  // The phone's next hello wants nothing more and lands it.
  road.hellos_reach(worker);
  EXPECT_TRUE(hello_wants(road, files, std::nullopt).empty());
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(heard(), (std::vector<std::string>{"importing", "waiting", "importing", "done"}));
  EXPECT_EQ(notes(), note);
  EXPECT_EQ(chunk_indexes(road.folder()), std::vector<std::uint32_t>{1});
  EXPECT_EQ(first_chunk_samples(road.folder()), 600u * 16);
  EXPECT_EQ(library_sessions(road), before);
  // Landed once: a further hello brings nothing more.
  EXPECT_TRUE(hello_wants(road, files, std::nullopt).empty());
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(heard().size(), 4u);
  EXPECT_EQ(cuts.load(), 2);
  EXPECT_EQ(events_off_contract(road.shell), std::vector<std::string>{});
  *road.on_hello = nullptr;
  worker.stop(std::chrono::seconds(5));
}

// The phone sends its session again with a new note, and the user deletes
// the library's copy once the import worker has written the phone's audio.
// The import ends as the deletion it is: the log tells of it at info, never
// of a failure, the page hears the session withdrawn rather than still
// "receiving" or "waiting", nothing of it is left in the library, and the
// phone's next hello hands nothing over to import again.
TEST(PhoneReimport, ASessionTheUserDeletesAsItsAudioIsWrittenEndsAsADeletion) {
  log::Capture capture;
  PhoneRoad road;
  PhoneFiles files = two_chunk_session();
  sync_session(road, files, std::nullopt);
  files["notes.json"] = R"({"schema_version":1,"text":"after the delete"})";
  upload_session(road, files, std::nullopt);
  if (HasFailure()) return;
  const std::string device = road.phone.keys.device_id;
  const auto identity = phone_sync::load_sync_identity(*road.state, *road.vault);
  ASSERT_TRUE(identity);
  const auto before = library_sessions(road);
  const auto heard = import_stages_from_now(road.shell);
  const auto withdrawn = [&road] {
    return std::ranges::count_if(road.shell.events(), [](const InMemoryShell::Event& event) {
      return event.name == "sync:withdrawn";
    });
  };
  // The library's delete of a session a phone sent, step by step as the
  // delete command takes it: under the lifecycle lock, the tombstone signed
  // in this desktop's name and stored for the phone, then the folder
  // removed and the import record cleared.
  const auto delete_session = [&road, &identity, &device] {
    const phone_sync::PhoneInbox inbox = phone_sync::PhoneInbox::of_profile(*road.state);
    auto key = phone_sync::identity_signing_key(**identity);
    ASSERT_TRUE(key) << key.error();
    auto lifecycle = sessions::lock_session_lifecycle();
    auto tombstone =
        phone_sync::sign_local_tombstone(inbox, "tamsu-5", (*identity)->device_id, *key);
    ASSERT_TRUE(tombstone);
    ASSERT_TRUE(phone_sync::store_local_tombstone(inbox, *tombstone, device));
    ASSERT_TRUE(sessions::remove_session_dir(road.sealed.root() / "sessions", road.folder()));
    phone_sync::clear_imported_marker(inbox, device, "tamsu-5");
  };
  std::atomic<int> deletes{0};
  phone_sync::ImportWorker worker(sync_import_ports(*road.state, *road.vault,
                                                    [&] {
                                                      if (deletes++ == 0) delete_session();
                                                    }),
                                  sync_event_port(road.shell));
  worker.offer(device, **identity);
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
  ASSERT_EQ(deletes.load(), 1);
  EXPECT_EQ(heard(), std::vector<std::string>{"importing"});
  EXPECT_EQ(withdrawn(), 1);
  EXPECT_EQ(capture.count_containing(fmt::format(
                R"(sync: "tamsu-5" from "{}" was deleted on this desktop; not imported)", device)),
            1);
  EXPECT_EQ(capture.count_containing("tried again at the next hello"), 0);
  EXPECT_FALSE(fs::exists(road.folder()));
  EXPECT_EQ(library_sessions(road), before - 1);

  // The phone's next hello: told of the deletion, it is asked for nothing.
  road.hellos_reach(worker);
  EXPECT_TRUE(hello_wants(road, files, std::nullopt).empty());
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(heard(), std::vector<std::string>{"importing"});
  EXPECT_FALSE(fs::exists(road.folder()));
  EXPECT_EQ(deletes.load(), 1);
  EXPECT_EQ(events_off_contract(road.shell), std::vector<std::string>{});
  *road.on_hello = nullptr;
  worker.stop(std::chrono::seconds(5));
}

// The phone sends its session again with a new note, announcing the audio
// the desktop holds, and the library's folder is removed by hand (no
// delete, no tombstone) once the import worker has read it. Nothing of the
// session is in the library any more, so the desktop must not go on
// claiming its audio: the phone's next hello is asked for the audio again,
// and the session lands whole, once, rather than failing at every hello
// for audio nobody sends.
TEST(PhoneReimport, ASessionRemovedByHandAsItLandsComesBackWholeAtTheNextHello) {
  log::Capture capture;
  PhoneRoad road;
  PhoneFiles files = two_chunk_session();
  sync_session(road, files, std::nullopt);
  const auto record = phone_sync::read_imported_marker(
      phone_sync::PhoneInbox::of_profile(*road.state), road.phone.keys.device_id, "tamsu-5");
  ASSERT_TRUE(record && record->contains("audio"));
  const std::optional<std::string> audio = record->at("audio");
  const std::string note = R"({"schema_version":1,"text":"after the removal"})";
  files["notes.json"] = note;
  EXPECT_EQ(upload_session(road, files, audio),
            (std::vector<std::string>{"manifest.json", "notes.json"}));
  if (HasFailure()) return;
  const std::string device = road.phone.keys.device_id;
  const auto identity = phone_sync::load_sync_identity(*road.state, *road.vault);
  ASSERT_TRUE(identity);
  const auto before = library_sessions(road);
  const auto heard = import_stages_from_now(road.shell);
  std::atomic<int> removals{0};
  phone_sync::ImportWorker worker(sync_import_ports(*road.state, *road.vault,
                                                    [&road, &removals] {
                                                      if (removals++ > 0) return;
                                                      fs::remove_all(road.folder());
                                                    }),
                                  sync_event_port(road.shell));
  worker.offer(device, **identity);
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
  ASSERT_EQ(removals.load(), 1);
  EXPECT_FALSE(fs::exists(road.folder()));
  EXPECT_EQ(heard().size(), 2u);

  // The next hello wants the audio again; its uploads land the session.
  road.hellos_reach(worker);
  const std::vector<std::string> sent = upload_session(road, files, audio);
  EXPECT_EQ(sent, kPhoneChunks);
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(chunk_indexes(road.folder()), (std::vector<std::uint32_t>{1, 2}));
  const auto notes = sealfile::read_session_file(road.folder() / "notes.json");
  EXPECT_EQ(notes ? std::string(notes->begin(), notes->end()) : "<none>", note);
  EXPECT_EQ(library_sessions(road), before);
  const std::vector<std::string> stages = heard();
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), "done");
  EXPECT_EQ(std::ranges::count(stages, "done"), 1);
  // Landed once: a further hello brings nothing more.
  EXPECT_TRUE(hello_wants(road, files, audio).empty());
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(heard(), stages);
  EXPECT_EQ(events_off_contract(road.shell), std::vector<std::string>{});
  *road.on_hello = nullptr;
  worker.stop(std::chrono::seconds(5));
}

// A hello and a tombstone write into the inbox and the library (claims,
// import records, a session the phone deleted): while the profile is being
// moved both are answered 503 and nothing changes, so that the phone sends
// them again once the move is over; a deletion answered 200 then would be
// lost with the profile left behind.
TEST(PhoneSyncDuringAMove, HellosAndTombstonesWaitUntilTheMoveIsOver) {
  PhoneRoad road;
  const PhoneFiles files = two_chunk_session();
  sync_session(road, files, std::nullopt);
  ASSERT_TRUE(fs::exists(road.folder() / "manifest.json"));
  const std::string tombstone = records::serialize_tombstone_record(
      phone_sync::testing::phone_tombstone(road.phone.keys, "tamsu-5", 1));
  const std::string hello = fmt::format(
      R"({{"v":5,"device_id":"{}","sessions":[{{"id":"tamsu-6","inputs":{{"manifest":"{}"}},)"
      R"("artifacts":[]}}]}})",
      road.phone.keys.device_id, common::sha256_tagged_hex("{}"));
  const phone_sync::PhoneInbox inbox = phone_sync::PhoneInbox::of_profile(*road.state);
  {
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    EXPECT_EQ(road.send("POST", "/tombstone", tombstone).status, 503);
    EXPECT_TRUE(fs::exists(road.folder() / "manifest.json"));
    EXPECT_FALSE(phone_sync::is_session_tombstoned(inbox, "tamsu-5", road.phone.keys.device_id));
    EXPECT_EQ(road.send("POST", "/hello", hello).status, 503);
    EXPECT_FALSE(phone_sync::read_claim_file(inbox, road.phone.keys.device_id, "tamsu-6"));
  }
  EXPECT_EQ(road.send("POST", "/hello", hello).status, 200);
  EXPECT_TRUE(phone_sync::read_claim_file(inbox, road.phone.keys.device_id, "tamsu-6"));
  EXPECT_EQ(road.send("POST", "/tombstone", tombstone).status, 200);
  EXPECT_FALSE(fs::exists(road.folder()));
  EXPECT_TRUE(phone_sync::is_session_tombstoned(inbox, "tamsu-5", road.phone.keys.device_id));
}

// A session the phone deleted while it landed is removed again by the
// import worker. Removed while a move runs, it would stay in the moved
// profile, and the deleted meeting would come back: the worker holds its
// pass from the import to the removal, so a move asked for in between is
// refused with the phone's sentence, and the session is gone.
TEST(PhoneSyncDuringAMove, ASessionDeletedAsItLandsGoesBeforeAMoveCanStart) {
  PhoneRoad road;
  const PhoneFiles files = two_chunk_session();
  upload_session(road, files, std::nullopt);
  if (HasFailure()) return;
  const std::string device = road.phone.keys.device_id;
  const phone_sync::PhoneInbox inbox = phone_sync::PhoneInbox::of_profile(*road.state);
  const std::string tombstone = records::serialize_tombstone_record(
      phone_sync::testing::phone_tombstone(road.phone.keys, "tamsu-5", 1));
  phone_sync::ImportPorts ports = sync_import_ports(*road.state, *road.vault);
  std::optional<std::string> move_refused;
  bool moved = false;
  ports.import_session = [&,
                          import = ports.import_session](const phone_sync::StagedSession& staged) {
    auto landed = import(staged);
    // The phone's deletion stored as the session lands, and the user's
    // move asked for before the worker has looked at it.
    EXPECT_TRUE(phone_sync::write_tombstone_file(inbox, "tamsu-5", device, tombstone));
    auto closed = common::profile_writer_gate().close();
    moved = closed.has_value();
    if (!closed) move_refused = closed.error();
    return landed;
  };
  phone_sync::ImportWorker worker(std::move(ports), sync_event_port(road.shell));
  worker.offer(device, records::SyncIdentity{});
  ASSERT_TRUE(worker.wait_idle(std::chrono::seconds(30)));
  worker.stop(std::chrono::seconds(5));
  EXPECT_FALSE(moved);
  EXPECT_EQ(move_refused, "a phone is syncing into the library \u2014 wait until it is done");
  EXPECT_FALSE(fs::exists(road.folder()));
}

// Every request of a paired phone records its nonce, so that it is taken
// once; a hello records its time, and whether the phone is out of date.
// Recorded into the folder a move leaves behind, a nonce would be missing
// from the moved profile, and the request could be replayed to it: while
// a move runs each request is answered 503 and nothing is recorded; the
// phone sends it again, with the same nonce, once the move is over.
TEST(PhoneSyncDuringAMove, NoNonceOrHelloIsRecordedWhileTheMoveRuns) {
  PhoneRoad road;
  const std::string device = road.phone.keys.device_id;
  const std::string hello = fmt::format(R"({{"v":5,"device_id":"{}"}})", device);
  const std::string behind = fmt::format(R"({{"v":4,"device_id":"{}"}})", device);
  ASSERT_EQ(road.send("POST", "/hello", hello).status, 200);
  const std::vector<fs::path> records = {phone_sync::nonce_set_path(*road.state),
                                         phone_sync::hello_times_path(*road.state),
                                         phone_sync::gate_path(*road.state)};
  const auto recorded = [&records] {
    std::vector<std::string> texts;
    for (const fs::path& path : records) {
      auto bytes = syncsafe::read_retrying(path);
      texts.push_back(bytes ? std::string(syncsafe::as_text(*bytes)) : "<none>");
    }
    return texts;
  };
  const std::vector<std::string> before = recorded();
  const std::string nonce = road.phone.next_nonce();
  const std::string behind_nonce = road.phone.next_nonce();
  const auto say = [&road](const std::string& body, const std::string& with) {
    return phone_sim::phone_exchange(road.port, &road.phone.keys,
                                     road.phone.signed_request("POST", "/hello", body, with))
        .status;
  };
  {
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    EXPECT_EQ(say(hello, nonce), 503);
    EXPECT_EQ(say(behind, behind_nonce), 503);
    EXPECT_EQ(recorded(), before);
  }
  EXPECT_EQ(say(hello, nonce), 200);
  EXPECT_EQ(say(behind, behind_nonce), 426);
  EXPECT_NE(recorded(), before);
  // Taken now, so a replay is refused.
  EXPECT_EQ(say(hello, nonce), 401);
}

}  // namespace
}  // namespace tamsu::app
