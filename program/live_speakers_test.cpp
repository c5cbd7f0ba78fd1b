/*
 * Starts recordings through the live-speaker ports and reads the shared registries to see which
 * sessions still have a diarization worker or a naming. The fill_* functions put the callbacks
 * into the service structs, and a session is then started and ended by its id. The registries are
 * shared by the tests, so each test has to leave them empty for the next one's counts to hold. The
 * voice tests seal voiceprints into a vault and check what a naming is given from it, first
 * directly through live_names_voices, then in a running recording while commands change the vault.
 */
#include "live_speakers.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/app/voiceprints/voiceprints_commands.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/live_speakers/live_diarize.hpp"
#include "tamsu/live_speakers/live_names.hpp"
#include "tamsu/records/live_overlay.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/settings_testing.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::program {
namespace {

// Every path that ends a session's recording or its life takes the live
// worker out of the registry; a stop alone keeps it for the finalization.
TEST(LiveSpeakerPorts, EveryEndOfASessionTakesItsWorkerOut) {
  // No voice models: each worker ends at once without a result, and stays
  // registered until one of the ports takes it out.
  tamsu::testing::TempDir none("tamsu-live-ports-models");
  tamsu::testing::ScopedEnv models("TAMSU_VOICEPRINT_DIR", none.path().c_str());
  tamsu::testing::TempDir folder("tamsu-live-ports-session");
  app::RecordingServices recording;
  app::SessionDeletionPorts deletion;
  finalize::FinalizeServices finalizing;
  fill_live_worker_ports(recording);
  fill_live_deletion_ports(deletion);
  fill_live_finalize_ports(finalizing);
  const auto live_pass = live_pass_port();
  // A port left empty ends the test here, not halfway through a case with a session still
  // registered.
  ASSERT_TRUE(recording.start_live_workers && recording.end_live_workers &&
              deletion.cancel_live_diarize && finalizing.cancel_live_diarize && live_pass);
  // Asks the registry anew on each call, so the same lambda serves the counts before, during and
  // after a case.
  const auto registered = [] { return live_speakers::live_diarize_registry().running(); };

  struct Case {
    const char* name;
    std::function<void(const std::string&)> end;
  };
  // The lambdas hold references to the port structs above, which therefore have to outlive this
  // table.
  const std::vector<Case> cases = {
      {"discarded", [&](const std::string& id) { recording.end_live_workers(id, true); }},
      {"deleted", [&](const std::string& id) { deletion.cancel_live_diarize(id); }},
      {"finalized without diarizing",
       [&](const std::string& id) { finalizing.cancel_live_diarize(id); }},
      {"stopped, then taken by the diarization",
       [&](const std::string& id) {
         // With false the worker stays registered, hence the count of 1 on the next line. It is
         // the live_pass call after it that takes the worker out and lets the loop's check find 0.
         recording.end_live_workers(id, false);
         EXPECT_EQ(registered(), 1U);
         EXPECT_FALSE(live_pass(id, folder.path()));  // it had nothing to give
       }},
      {"at exit", [&](const std::string&) { end_all_live_workers(std::chrono::seconds(3)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All the cases use the same id, so each start relies on the case before having emptied the
    // registry.
    recording.start_live_workers("tamsu-1", folder.path(), false);
    // Without this check a start that registered nothing would also pass the count of 0 below.
    EXPECT_EQ(registered(), 1U);
    c.end("tamsu-1");
    EXPECT_EQ(registered(), 0U);
  }
}

// The naming workers start from this machine's settings, next to the
// diarization, and every end of the recording takes them out again.
// Without diarizer models each started track leaves only its
// "not_downloaded" overlay, which tells which tracks started.
TEST(LiveSpeakerPorts, NamingFollowsTheMachineSettingsAndEndsWithTheRecording) {
  tamsu::testing::TempDir none("tamsu-live-ports-models");
  tamsu::testing::ScopedEnv voice_models("TAMSU_VOICEPRINT_DIR", none.path().c_str());
  tamsu::testing::ScopedEnv diarizer("TAMSU_NEMOTRON3_DIAR_DIR", none.path().c_str());
  struct Case {
    const char* name;
    // What the case sets: two machine settings, and the flag for a single local speaker that goes
    // to start_live_workers.
    bool names_on, captions, single;
    // The tracks expected to start a naming.
    bool system, mic;
  };
  // System starts whenever names are on. Mic also needs the captions shown and more than one local
  // speaker, so only "captions shown" starts both.
  const Case cases[] = {
      {"names off", false, true, false, false, false},
      {"captions shown", true, true, false, true, true},
      {"one local speaker", true, true, true, true, false},
      {"captions hidden", true, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new profile for each case, so no setting carries over from the one before.
    app::testing::SettingsProfile profile("host");
    ASSERT_TRUE(app::testing::change_machine_settings(*profile.state, [&](auto& machine) {
      machine.live_speaker_names = c.names_on;
      machine.show_live_captions = c.captions;
    }));
    // The overlays are read back from this folder. One left by an earlier case would look like a
    // track started by this one, so each case gets its own.
    tamsu::testing::TempDir folder("tamsu-live-ports-session");
    app::RecordingServices recording;
    fill_live_worker_ports(recording);
    // Both fill calls provide start_live_workers and end_live_workers, as the tests that use just
    // one of them show. The naming therefore goes in second, on top of the diarization's ports.
    fill_live_names_ports(recording, profile.shell, profile.state);
    recording.start_live_workers("tamsu-2", folder.path(), c.single);
    // Counts recordings, not tracks: "captions shown" starts two tracks and still gives 1.
    EXPECT_EQ(live_speakers::live_names_registry().sessions(), c.names_on ? 1U : 0U);
    // Returns nullopt when the track has no overlay, which is how a track that did not start
    // shows. It is called right after the start without waiting, so the overlay has to be written
    // by the time start_live_workers returns.
    const auto failure = [&](records::Track track) -> std::optional<std::string> {
      auto overlay = records::read_live_speakers_overlay(folder.path(), track);
      if (!overlay) return std::nullopt;
      return overlay->failure;
    };
    EXPECT_EQ(failure(records::Track::System),
              c.system ? std::optional<std::string>("not_downloaded") : std::nullopt);
    EXPECT_EQ(failure(records::Track::Mic),
              c.mic ? std::optional<std::string>("not_downloaded") : std::nullopt);
    // This one call has to empty both registries, the naming's and the diarization's.
    recording.end_live_workers("tamsu-2", true);
    EXPECT_EQ(live_speakers::live_names_registry().sessions(), 0U);
    EXPECT_EQ(live_speakers::live_diarize_registry().running(), 0U);
  }

  // Finalization and deletion take a stopped recording's naming out.
  app::testing::SettingsProfile profile("host");
  tamsu::testing::TempDir folder("tamsu-live-ports-session");
  app::RecordingServices recording;
  app::SessionDeletionPorts deletion;
  finalize::FinalizeServices finalizing;
  fill_live_worker_ports(recording);
  fill_live_names_ports(recording, profile.shell, profile.state);
  fill_live_deletion_ports(deletion);
  fill_live_finalize_ports(finalizing);
  ASSERT_TRUE(deletion.cancel_live_names && finalizing.finish_live_names);
  // No setting is changed on this profile, so the count of 1 below also depends on naming being on
  // in it from the outset.
  recording.start_live_workers("tamsu-3", folder.path(), false);
  recording.end_live_workers("tamsu-3", false);
  EXPECT_EQ(live_speakers::live_names_registry().sessions(), 1U);  // kept for finalization
  finalizing.finish_live_names("tamsu-3", std::chrono::seconds(60));
  EXPECT_EQ(live_speakers::live_names_registry().sessions(), 0U);
  recording.start_live_workers("tamsu-4", folder.path(), false);
  deletion.cancel_live_names("tamsu-4");
  EXPECT_EQ(live_speakers::live_names_registry().sessions(), 0U);
  // The two calls above took out only the namings. The diarization worker of "tamsu-3" was stopped
  // but kept, and that of "tamsu-4" was not ended at all, so both are cleared here before the next
  // test counts.
  end_all_live_workers(std::chrono::seconds(3));
}

// The voices a recording's naming starts with: the contacts only tell which
// voice is the user's, so a contacts file that cannot be read leaves the
// voices' own names to tell it, and every voice is still there.
TEST(LiveNamesVoices, AContactsFileThatCannotBeReadLeavesTheVoicesOwnNames) {
  namespace fs = std::filesystem;
  // Builds a voiceprint with a single sample. The vector is stored at the length given, not scaled
  // to 1.
  const auto voiceprint = [](std::string id, std::string name, std::optional<std::string> contact,
                             std::vector<float> vector) {
    records::Voiceprint v;
    v.id = std::move(id);
    v.display_name = std::move(name);
    v.contact_id = std::move(contact);
    records::Sample sample;
    sample.model = records::kVoiceSampleModel;
    sample.v = records::encode_voice_vector(vector);
    v.samples = {sample};
    return v;
  };
  struct Case {
    const char* name;
    // Receives the path of the contacts file and leaves it as the case describes.
    std::function<void(const fs::path& contacts)> spoil;
    bool linked_is_self;  // the voice whose contact is " ME "
  };
  const Case cases[] = {
      {"as written", [](const fs::path&) {}, true},
      {"missing", [](const fs::path& file) { fs::remove(file); }, false},
      {"a folder in its place",
       [](const fs::path& file) {
         // The file has to go first, since create_directory does not replace an existing file.
         fs::remove(file);
         fs::create_directory(file);
       },
       false},
      {"not JSON", [](const fs::path& file) { std::ofstream(file) << "{\"contacts\": ["; }, false},
  };
  sealfile::testing::CheapKdf cheap;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamsu::testing::TempDir profile("tamsu-live-voices");
    sealfile::SealingState sealing;
    vault::VaultState::Options options;
    // The vault gets a bare pointer, so the sealing state is declared before it and outlives it.
    options.sealing = &sealing;
    const auto vault = std::make_shared<vault::VaultState>(options);
    // Held to the end of the case, because create_vault and close_vault both need it.
    auto lifecycle = vault->lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(lifecycle, profile.path(), *vault, "Vq7-plinth-Marrow-9zebra"));
    library::LibraryContext context;
    context.profile_dir = profile.path();
    // With its spaces and capitals this name still has to count as the user's when the file can be
    // read. The id it returns links the first voice below to the contact.
    const auto me = library::upsert_contact(context, " ME ");
    ASSERT_TRUE(me);
    ASSERT_TRUE(vault::update_vault_keys(profile.path(), *vault, [&](records::DecryptedKeys& keys) {
      // The first voice is the user's only through its contact, the second only through its own
      // name. Losing the contacts therefore changes is_self for the first and not for the second.
      keys.voiceprints = {voiceprint("v-alex", "Alex", *me, {3.0F, 4.0F}),
                          voiceprint("v-own", " Me", std::nullopt, {0.0F, 2.0F})};
      return std::expected<void, vault::VaultError>{};
    }));
    // Comes after the contact is written and linked, and before the app state is made, so the
    // state is built on the spoiled profile.
    c.spoil(profile.path() / library::kContactsFile);
    const auto state = profile::app_state_new(profile.path());

    const auto voices = live_names_voices(*state, vault.get());
    // An assertion that ends the test, since the lines below index both voices.
    ASSERT_EQ(voices.size(), 2U);
    EXPECT_EQ(voices[0].id, "v-alex");
    EXPECT_EQ(voices[0].display_name, "Alex");
    // The vector comes back scaled to length 1: {3, 4} has length 5, which gives {0.6, 0.8}. The
    // comparison is exact, so a change in rounding fails here too.
    EXPECT_EQ(voices[0].vector, (std::vector<float>{0.6F, 0.8F}));
    EXPECT_EQ(voices[0].is_self, c.linked_is_self);
    EXPECT_EQ(voices[1].id, "v-own");
    EXPECT_TRUE(voices[1].is_self);

    // A locked vault, or none, names nobody.
    vault::close_vault(lifecycle, *vault);
    EXPECT_TRUE(live_names_voices(*state, vault.get()).empty());
    EXPECT_TRUE(live_names_voices(*state, nullptr).empty());
  }
}

// A voiceprint renamed (by its command, or by an enrolment that names it
// anew) or deleted while a recording runs: the recording's naming has the
// new name, then no longer the voice, at once.
TEST(LiveNamesVoices, ARenameOrDeletionReachesTheRunningRecording) {
  tamsu::testing::TempDir none("tamsu-live-edits-models");
  tamsu::testing::ScopedEnv voice_models("TAMSU_VOICEPRINT_DIR", none.path().c_str());
  tamsu::testing::ScopedEnv diarizer("TAMSU_NEMOTRON3_DIAR_DIR", none.path().c_str());
  sealfile::testing::CheapKdf cheap;
  app::testing::SettingsProfile profile("host");
  // With names off the start below would register no naming, and there would be no voices to
  // compare.
  ASSERT_TRUE(app::testing::change_machine_settings(
      *profile.state, [](auto& machine) { machine.live_speaker_names = true; }));
  sealfile::SealingState sealing;
  vault::VaultState::Options options;
  options.sealing = &sealing;
  const auto vault = std::make_shared<vault::VaultState>(options);
  // Neither the naming ports nor the command rows are passed the vault. They reach it through the
  // shell's states, so it has to be there before the recording starts.
  profile.shell.states().manage(vault);
  {
    auto lifecycle = vault->lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(lifecycle, profile.state->profile_dir(), *vault,
                                    "Vq7-plinth-Marrow-9zebra"));
  }
  records::Voiceprint dana;
  dana.id = "v-dana";
  dana.display_name = "Dana";
  records::Sample sample;
  sample.model = records::kVoiceSampleModel;
  sample.v = records::encode_voice_vector({0.0F, 1.0F});
  dana.samples = {sample};
  ASSERT_TRUE(vault::update_vault_keys(profile.state->profile_dir(), *vault,
                                       [&](records::DecryptedKeys& keys) {
                                         // Moves the voiceprint out, so this callback can fill the
                                         // keys only once.
                                         keys.voiceprints = {std::move(dana)};
                                         return std::expected<void, vault::VaultError>{};
                                       }));
  tamsu::testing::TempDir folder("tamsu-live-edits-session");
  app::RecordingServices recording;
  // Only the naming's ports are filled, so start_live_workers runs here without the diarization's.
  fill_live_names_ports(recording, profile.shell, profile.state);
  recording.start_live_workers("tamsu-5", folder.path(), true);
  // Writes each voice as its id and name, or "-" when the id is empty. A deleted voice keeps its
  // place in the list, so the last check expects one "-" and not an empty list.
  const auto names = [] {
    std::vector<std::string> out;
    for (const auto& voice : live_speakers::live_names_registry().voices("tamsu-5")) {
      out.push_back(voice.id.empty() ? std::string("-") : voice.id + " " + voice.display_name);
    }
    return out;
  };
  ASSERT_EQ(names(), std::vector<std::string>{"v-dana Dana"});

  // The wrapped rows are what carries a change on to the running naming. The test itself does not
  // touch the registry's voices.
  app::Dispatcher dispatcher(app::DispatcherConfig{
      &profile.shell, {}, with_live_voice_edits(app::voiceprint_command_rows())});
  const app::CommandAnswer renamed = app::call_command(
      dispatcher, "rename_voiceprint", R"({"req":{"id":"v-dana","display_name":"Dana Ray"}})");
  ASSERT_TRUE(renamed.resolved) << renamed.text;
  // Read straight after the answer, so the naming has to be updated before the command answers.
  EXPECT_EQ(names(), std::vector<std::string>{"v-dana Dana Ray"});
  {
    // An enrolment into a voiceprint it finds by the person's address
    // gives the voiceprint the name it was asked for. This stand-in does
    // that to the vault, as the enrolment row does after its speech checks.
    app::CommandDef enrol{.name = "enroll_voiceprint_from_speaker",
                          .mode = app::CommandMode::Async,
                          .args = {},
                          .states = {},
                          .handler = [&](app::CommandContext&) -> app::CommandResult {
                            // The call's arguments are "{}" and its answer is null, so neither
                            // holds the new name. The naming can get it only from the vault's keys
                            // as this handler leaves them.
                            auto renamed_keys = vault::update_vault_keys(
                                profile.state->profile_dir(), *vault,
                                [](records::DecryptedKeys& keys) {
                                  keys.voiceprints.front().display_name = "Dana R.";
                                  return std::expected<void, vault::VaultError>{};
                                });
                            // EXPECT and not ASSERT, because ASSERT returns without a value and
                            // this handler has to return a result.
                            EXPECT_TRUE(renamed_keys);
                            return app::JsonText{"null"};
                          },
                          .reply = "null"};
    app::Dispatcher enrolling(
        app::DispatcherConfig{&profile.shell, {}, with_live_voice_edits({std::move(enrol)})});
    const app::CommandAnswer enrolled =
        app::call_command(enrolling, "enroll_voiceprint_from_speaker", "{}");
    ASSERT_TRUE(enrolled.resolved) << enrolled.text;
    EXPECT_EQ(names(), std::vector<std::string>{"v-dana Dana R."});
  }
  // Takes the id at the top level, whereas the rename wraps its fields in "req".
  const app::CommandAnswer deleted =
      app::call_command(dispatcher, "delete_voiceprint", R"({"id":"v-dana"})");
  ASSERT_TRUE(deleted.resolved) << deleted.text;
  EXPECT_EQ(names(), std::vector<std::string>{"-"});
  recording.end_live_workers("tamsu-5", true);
  end_all_live_workers(std::chrono::seconds(3));
}

}  // namespace
}  // namespace tamsu::program
