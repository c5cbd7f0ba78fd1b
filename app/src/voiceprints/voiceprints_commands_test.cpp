#include "tamsu/app/voiceprints/voiceprints_commands.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/diarize/speaker_samples.hpp"
#include "tamsu/finalize/cascade.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/live_speakers/live_diarize.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/records/live_overlay.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/mtime.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/voiceprints/samples.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using diarize::testing::SessionFixture;
using diarize::testing::spoken;
using voiceprints::testing::kHighVoice;
using voiceprints::testing::kLowVoice;
using voiceprints::testing::tone_track;
using voiceprints::testing::ToneSpan;

constexpr std::string_view kPassphrase = "correct horse battery staple";

class VoiceprintRows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new tamsu::testing::TempDir("tamsu-rows-models");
    ASSERT_TRUE(voiceprints::testing::write_voice_models(
        models_->path(), {{"pitch", "model.onnx"}, {"segmentation", "segmentation-3.0.onnx"}}));
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  void SetUp() override {
    state_ = profile::app_state_new(profile_.root());
    shell_.states().manage(state_);
    shell_.states().manage(vault_);
    auto lifecycle = vault_->lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(lifecycle, profile_.root(), *vault_, kPassphrase));
    dispatcher_.emplace(DispatcherConfig{&shell_, {}, voiceprint_command_rows()});
  }

  // Cluster 1 of the far end speaks in turns of 3 s at `hz`, cluster 2
  // once at the other pitch unless left out.
  SessionFixture& make_session(const std::string& id, double hz, bool with_other = true) {
    sessions_.emplace_back(profile_.root() / "sessions" / id);
    SessionFixture& session = sessions_.back();
    std::vector<ToneSpan> far;
    std::vector<records::Segment> segments;
    for (std::uint32_t turn = 0; turn < 6; ++turn) {
      const std::uint32_t start = 1000 + 4500 * turn;
      far.push_back({start, start + 3000, hz});
      segments.push_back(spoken(start, start + 3000, 1U));
    }
    if (with_other) {
      far.push_back({40000, 43000, hz == kLowVoice ? kHighVoice : kLowVoice});
      segments.push_back(spoken(40000, 43000, 2U));
    }
    session.add_chunk(1, tone_track(45000, {}), tone_track(45000, far));
    session.system_segments(0) = segments;
    session.manifest.diarization_id = "run-1";
    session.write();
    return session;
  }

  CommandAnswer call(std::string_view name, const std::string& args = "{}") {
    return call_command(*dispatcher_, name, args);
  }

  void lock() {
    auto lifecycle = vault_->lock_lifecycle();
    vault::close_vault(lifecycle, *vault_);
  }

  std::vector<std::string> library_changes() const {
    std::vector<std::string> out;
    for (const InMemoryShell::Event& e : shell_.events())
      if (e.name == "library:changed") out.push_back(e.payload);
    return out;
  }

  tamsu::testing::ScopedEnv models_env_{"TAMSU_VOICEPRINT_DIR", models_->path().c_str()};
  tamsu::testing::ScopedEnv threshold_env_{"TAMSU_VOICEPRINT_THRESHOLD", nullptr};
  sealfile::testing::CheapKdf cheap_kdf_;
  // Session files sealed under the profile's content key, as a vault's are.
  sealfile::testing::SealedProfile profile_;
  InMemoryShell shell_;
  std::shared_ptr<profile::AppState> state_;
  std::shared_ptr<vault::VaultState> vault_ = std::make_shared<vault::VaultState>();
  std::deque<SessionFixture> sessions_;
  std::optional<Dispatcher> dispatcher_;
  static tamsu::testing::TempDir* models_;
};
tamsu::testing::TempDir* VoiceprintRows::models_ = nullptr;

// A speaker enrolled in one session is recognised in the next by the
// library's rematch, can be taken off again, and goes with its voiceprint.
TEST_F(VoiceprintRows, EnrolRecogniseDetachAndDelete) {
  SessionFixture& a = make_session("session-a", kLowVoice);
  SessionFixture& b = make_session("session-b", kLowVoice);

  CommandAnswer enrolled =
      call("enroll_voiceprint_from_speaker", R"({"req":{"session_id":"session-a","cluster_id":1,)"
                                             R"("display_name":"Ana","email":null}})");
  ASSERT_TRUE(enrolled.resolved) << enrolled.text;
  EXPECT_NE(enrolled.text.find(R"("vector_dim":256,"samples_ms":30000,"not_updated":[]})"),
            std::string::npos)
      << enrolled.text;
  EXPECT_EQ(library_changes(),
            std::vector<std::string>{R"({"kind":"updated","session_id":"session-a"})"});
  EXPECT_NE(diarize::testing::read_text(a.folder / "transcript.md").find("Ana"), std::string::npos);

  CommandAnswer listed = call("list_voiceprints");
  ASSERT_TRUE(listed.resolved) << listed.text;
  EXPECT_NE(listed.text.find(R"("session_count":1,"vector_dim":256,"sample_count":1})"),
            std::string::npos)
      << listed.text;

  // The rematch names session B's cluster 1, and only that; a second one
  // names nothing.
  CommandAnswer swept = call("rematch_all_sessions");
  ASSERT_TRUE(swept.resolved) << swept.text;
  EXPECT_EQ(swept.text, R"({"sessions_scanned":2,"clusters_matched":1})");
  const records::SessionManifest matched = b.stored_manifest();
  ASSERT_EQ(matched.speaker_map.size(), 1U);
  EXPECT_EQ(matched.speaker_map[0].display_name, "Ana");
  ASSERT_TRUE(matched.speaker_map[0].match_confidence);
  EXPECT_GE(*matched.speaker_map[0].match_confidence, 0.62F);
  EXPECT_NE(diarize::testing::read_text(b.folder / "transcript.md").find("Ana"), std::string::npos);
  EXPECT_EQ(call("rematch_all_sessions").text, R"({"sessions_scanned":2,"clusters_matched":0})");

  CommandAnswer text =
      call("session_speaker_sample_text", R"({"sessionId":"session-b","clusterId":1})");
  ASSERT_TRUE(text.resolved) << text.text;
  EXPECT_TRUE(text.text.starts_with("\"w0 w1")) << text.text;

  ASSERT_TRUE(
      call("detach_speaker_voiceprint", R"({"sessionId":"session-a","clusterId":1})").resolved);
  EXPECT_EQ(library_changes().size(), 2U);
  EXPECT_NE(call("list_voiceprints").text.find(R"("sample_count":0)"), std::string::npos);
  // Again: nothing is left to take off, the key set is not sealed anew, and
  // the session is still said to have changed.
  const std::string keys = diarize::testing::read_text(profile_.root() / "keys.vault.json");
  {
    log::Capture capture;
    ASSERT_TRUE(
        call("detach_speaker_voiceprint", R"({"sessionId":"session-a","clusterId":1})").resolved);
    EXPECT_EQ(capture.count_containing("cluster 1 had no voiceprint link"), 1);
  }
  EXPECT_EQ(library_changes().size(), 3U);
  EXPECT_EQ(diarize::testing::read_text(profile_.root() / "keys.vault.json"), keys);

  const std::string id = enrolled.text.substr(18, 36);
  ASSERT_TRUE(call("delete_voiceprint", R"({"id":")" + id + R"("})").resolved);
  EXPECT_EQ(call("list_voiceprints").text, "[]");
  // The person enrolment added stays in the contacts.
  auto contacts = library::load_contacts(profile_.root());
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 1U);
  EXPECT_EQ((*contacts)[0].display_name, "Ana");
  CommandAnswer again = call("delete_voiceprint", R"({"id":")" + id + R"("})");
  EXPECT_FALSE(again.resolved);
  EXPECT_EQ(message_of(again), "config: no voiceprint " + id);
}

// Every regular file of the profile with its bytes.
std::map<std::string, std::string> profile_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// While the profile moves (and after a move until the restart) a voice
// saved, renamed or taken off, or a session diarized again, would land in
// the folder left behind only: each is refused and writes nothing.
TEST_F(VoiceprintRows, NoVoiceIsSavedWhileTheProfileMoves) {
  make_session("session-a", kLowVoice);
  const std::string enrol = R"({"req":{"session_id":"session-a","cluster_id":1,)"
                            R"("display_name":"Ana","email":null}})";
  const std::pair<const char*, std::string> calls[] = {
      {"enroll_voiceprint_from_speaker", enrol},
      {"rename_voiceprint", R"({"req":{"id":"v-1","display_name":"Bo"}})"},
      {"delete_voiceprint", R"({"id":"v-1"})"},
      {"detach_speaker_voiceprint", R"({"sessionId":"session-a","clusterId":1})"},
      {"diarize_session", R"({"sessionId":"session-a"})"},
      {"rematch_all_sessions", "{}"},
  };
  const auto before = profile_files(profile_.root());
  {
    auto moving = common::profile_writer_gate().close();
    ASSERT_TRUE(moving);
    for (const auto& [name, args] : calls) {
      SCOPED_TRACE(name);
      EXPECT_EQ(message_of(call(name, args)),
                fmt::format("config: {}", common::WriterGate::kClosedText));
    }
    EXPECT_EQ(profile_files(profile_.root()), before);
  }
  CommandAnswer enrolled = call("enroll_voiceprint_from_speaker", enrol);
  EXPECT_TRUE(enrolled.resolved) << enrolled.text;
}

// The name goes into the Markdown transcript, which the search and the
// questions read: when it cannot be written there, the enrolment says so
// beside what it saved.
TEST_F(VoiceprintRows, AnEnrolmentWhoseTranscriptIsNotWrittenSaysSo) {
  SessionFixture& a = make_session("session-a", kLowVoice);
  syncsafe::testing::AppendFaults disk(a.folder, {"transcript.md"});
  disk.hold_whole_files(true);
  disk.fail_with(syncsafe::IoError::from_errno(ENOSPC));
  CommandAnswer enrolled =
      call("enroll_voiceprint_from_speaker", R"({"req":{"session_id":"session-a","cluster_id":1,)"
                                             R"("display_name":"Ana","email":null}})");
  ASSERT_TRUE(enrolled.resolved) << enrolled.text;
  EXPECT_NE(enrolled.text.find(R"("not_updated":["This meeting's transcript still shows the )"
                               R"(old name (No space left on device (os error 28)).")"),
            std::string::npos)
      << enrolled.text;
  EXPECT_EQ(a.stored_manifest().speaker_map.at(0).display_name, "Ana");
}

// A diarization whose transcript.md is not written again is kept but not
// answered as done: the search and the questions would read the old
// names. Asked again once the disk takes it, it renders.
TEST_F(VoiceprintRows, ADiarizationWhoseTranscriptIsNotWrittenFails) {
  SessionFixture& a = make_session("session-a", kLowVoice);
  a.manifest.diarization_unavailable = true;
  a.write();
  fs::remove(a.folder / "transcript.md");
  const std::string args = R"({"sessionId":"session-a","expectedSpeakers":null})";
  {
    syncsafe::testing::AppendFaults disk(a.folder, {"transcript.md"});
    disk.hold_whole_files(true);
    disk.fail_with(syncsafe::IoError::from_errno(ENOSPC));
    CommandAnswer refused = call("diarize_session", args);
    ASSERT_FALSE(refused.resolved) << refused.text;
    EXPECT_NE(message_of(refused).find("the speakers are saved, but transcript.md was not "
                                       "written again: No space left on device"),
              std::string::npos)
        << message_of(refused);
  }
  EXPECT_FALSE(a.stored_manifest().diarization_unavailable) << "the run is kept";
  EXPECT_FALSE(fs::exists(a.folder / "transcript.md"));
  EXPECT_EQ(library_changes().size(), 1u);
  CommandAnswer again = call("diarize_session", args);
  ASSERT_TRUE(again.resolved) << message_of(again);
  EXPECT_TRUE(fs::exists(a.folder / "transcript.md"));
}

TEST_F(VoiceprintRows, ALockedVaultIsReportedAndTheSweepGoesOn) {
  make_session("session-a", kLowVoice);
  make_session("session-b", kHighVoice);
  ASSERT_TRUE(call("enroll_voiceprint_from_speaker",
                   R"({"req":{"session_id":"session-a","cluster_id":1,"display_name":"Ana"}})")
                  .resolved);
  lock();
  log::Capture capture;
  EXPECT_EQ(call("rematch_all_sessions").text, R"({"sessions_scanned":2,"clusters_matched":0})");
  EXPECT_EQ(capture.count("rematch sweep: session session-a: vault is locked"), 1);
  EXPECT_EQ(capture.count("rematch sweep: session session-b: vault is locked"), 1);
  CommandAnswer listed = call("list_voiceprints");
  EXPECT_FALSE(listed.resolved);
  EXPECT_NE(listed.text.find("VaultLocked"), std::string::npos) << listed.text;
}

// One session whose speakers file does not read is refused and told in the
// log; the sweep goes on with the others, and names it once the file reads.
TEST_F(VoiceprintRows, ASessionWhoseSpeakersFileDoesNotReadIsLeftForALaterSweep) {
  make_session("session-a", kLowVoice);
  SessionFixture& b = make_session("session-b", kLowVoice);
  SessionFixture& c = make_session("session-c", kLowVoice);
  ASSERT_TRUE(call("enroll_voiceprint_from_speaker",
                   R"({"req":{"session_id":"session-a","cluster_id":1,"display_name":"Ana"}})")
                  .resolved);
  diarize::testing::write_text(b.folder / "speakers.json", R"({"schema_version": 2, "spea)");
  {
    log::Capture capture;
    EXPECT_EQ(call("rematch_all_sessions").text, R"({"sessions_scanned":3,"clusters_matched":1})");
    EXPECT_EQ(capture.count_containing("rematch sweep: session session-b: recording: "
                                       "speakers.json does not read"),
              1);
  }
  EXPECT_TRUE(b.stored_manifest().speaker_map.empty());
  EXPECT_EQ(c.stored_manifest().speaker_map.at(0).display_name, "Ana");

  diarize::testing::write_text(
      b.folder / "speakers.json",
      R"({"schema_version": 2, "diarization_id": "run-1", "speakers": []})");
  EXPECT_EQ(call("rematch_all_sessions").text, R"({"sessions_scanned":3,"clusters_matched":1})");
  EXPECT_EQ(b.stored_manifest().speaker_map.at(0).display_name, "Ana");
  EXPECT_NE(diarize::testing::read_text(b.folder / "transcript.md").find("Ana"), std::string::npos);
}

// A meeting a voice was enrolled from may be deleted: the voice it gave
// stays in the voiceprint, and the list counts only the meetings still
// there.
TEST_F(VoiceprintRows, ADeletedSessionLeavesItsVoiceAndLeavesTheCount) {
  SessionFixture& a = make_session("session-a", kLowVoice);
  make_session("session-b", kLowVoice);
  for (const char* id : {"session-a", "session-b"}) {
    ASSERT_TRUE(call("enroll_voiceprint_from_speaker",
                     fmt::format(R"({{"req":{{"session_id":"{}","cluster_id":1,)"
                                 R"("display_name":"Ana"}}}})",
                                 id))
                    .resolved)
        << id;
  }
  EXPECT_NE(call("list_voiceprints")
                .text.find(R"("session_count":2,"vector_dim":256,)"
                           R"("sample_count":2})"),
            std::string::npos);
  fs::remove_all(a.folder);
  const std::string listed = call("list_voiceprints").text;
  EXPECT_NE(listed.find(R"("session_count":1,"vector_dim":256,"sample_count":2})"),
            std::string::npos)
      << listed;
}

// Once a meeting's raw audio is cleared its speakers can be neither played
// nor enrolled, and both say why.
TEST_F(VoiceprintRows, ASpeakerWhoseAudioWasClearedSaysWhyItHasNoSample) {
  SessionFixture& a = make_session("session-a", kLowVoice);
  fs::remove_all(a.folder / "chunks");
  for (const auto& [name, args] :
       {std::pair{"session_speaker_sample_audio_bytes",
                  R"({"sessionId":"session-a","clusterId":1})"},
        std::pair{"enroll_voiceprint_from_speaker",
                  R"({"req":{"session_id":"session-a","cluster_id":1,"display_name":"Ana"}})"}}) {
    CommandAnswer refused = call(name, args);
    EXPECT_FALSE(refused.resolved) << name;
    EXPECT_EQ(message_of(refused), "config: " + std::string(diarize::kSpeakerAudioGone)) << name;
  }
  EXPECT_EQ(call("list_voiceprints").text, "[]");
}

// A meeting not transcribed yet has no speakers to play or enrol: each
// command says so, not which file the system could not find.
TEST_F(VoiceprintRows, ASpeakerOfAMeetingWithoutATranscriptSaysThereIsNone) {
  SessionFixture& a = make_session("session-a", kLowVoice);
  ASSERT_TRUE(fs::remove(a.folder / "transcript.json"));
  for (const auto& [name, args] :
       {std::pair{"session_speaker_sample_audio_bytes",
                  R"({"sessionId":"session-a","clusterId":1})"},
        std::pair{"session_speaker_sample_text", R"({"sessionId":"session-a","clusterId":1})"},
        std::pair{"enroll_voiceprint_from_speaker",
                  R"({"req":{"session_id":"session-a","cluster_id":1,"display_name":"Ana"}})"}}) {
    CommandAnswer refused = call(name, args);
    EXPECT_FALSE(refused.resolved) << name;
    EXPECT_NE(
        refused.text.find(R"("friendly":")" + std::string(sessions::kNoTranscriptYetText) + "\""),
        std::string::npos)
        << name << ": " << refused.text;
    EXPECT_EQ(refused.text.find("No such file"), std::string::npos) << name << ": " << refused.text;
  }
  EXPECT_EQ(call("list_voiceprints").text, "[]");
}

// A missing model names the download that installs it.
const std::string kVoiceDownload =
    R"("download":{"kind":"voice","id":"voice-models","size_bytes":32523222})";

TEST_F(VoiceprintRows, TheModelFilesState) {
  EXPECT_EQ(call("voice_model_status").text, R"({"state":"ready","path":")" +
                                                 (models_->path() / "model.onnx").string() +
                                                 R"(","error":null,"download":null})");
  tamsu::testing::TempDir none("tamsu-rows-no-models");
  tamsu::testing::ScopedEnv env("TAMSU_VOICEPRINT_DIR", none.path().c_str());
  EXPECT_EQ(call("voice_model_status").text, R"({"state":"missing","path":")" +
                                                 (none.path() / "model.onnx").string() +
                                                 R"(","error":null,)" + kVoiceDownload + "}");
}

// A diarization that works again takes the "unavailable" mark off the
// session, and a session without the mark is not written for it; it runs
// with no voiceprints while the vault is locked.
TEST_F(VoiceprintRows, DiarizeSessionClearsTheUnavailableMark) {
  SessionFixture session(profile_.root() / "sessions" / "session-d");
  session.add_chunk(1, tone_track(5000, {}), tone_track(5000, {{500, 3500, kLowVoice}}));
  session.system_segments(0) = {spoken(500, 3500)};
  session.manifest.expected_speakers = 1;
  session.manifest.diarization_unavailable = true;
  session.write();
  lock();
  // The key set is gone; the session's content key is still held.
  sealfile::sealing_state().hold_content_key(profile_.content_key().secret.clone());
  CommandAnswer run =
      call("diarize_session", R"({"sessionId":"session-d","expectedSpeakers":null})");
  ASSERT_TRUE(run.resolved) << "[" << run.text << "]" << message_of(run);
  EXPECT_TRUE(run.text.starts_with(R"({"speakers":1,)")) << run.text;
  EXPECT_FALSE(session.stored_manifest().diarization_unavailable);
  EXPECT_EQ(library_changes(),
            std::vector<std::string>{R"({"kind":"updated","session_id":"session-d"})"});
  EXPECT_TRUE(fs::exists(session.folder / "transcript.md"));
  EXPECT_EQ(call("diarize_count", R"({"sessionId":"session-d"})").text.substr(0, 10),
            R"({"source":)");
  CommandAnswer refused =
      call("diarize_session", R"({"sessionId":"session-d","expectedSpeakers":-1})");
  EXPECT_FALSE(refused.resolved);

  // A run that finds no voice to group writes nothing of its own: the mark,
  // when it is there, is all that is written.
  SessionFixture quiet(profile_.root() / "sessions" / "session-q");
  quiet.add_chunk(1, tone_track(5000, {}), tone_track(5000, {}));
  const fs::path manifest = quiet.folder / "manifest.json";
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "not marked");
    quiet.manifest.diarization_unavailable = marked;
    quiet.write();
    const std::string bytes = diarize::testing::read_text(manifest);
    const std::int64_t mtime = tamsu::testing::mtime_ns(manifest);
    CommandAnswer none = call("diarize_session", R"({"sessionId":"session-q"})");
    ASSERT_TRUE(none.resolved) << message_of(none);
    EXPECT_TRUE(none.text.starts_with(R"({"speakers":0,)")) << none.text;
    EXPECT_FALSE(quiet.stored_manifest().diarization_unavailable);
    EXPECT_EQ(diarize::testing::read_text(manifest) == bytes, !marked);
    EXPECT_EQ(tamsu::testing::mtime_ns(manifest) == mtime, !marked);
  }
}

// The cascade with these steps: a far-end voice nobody named stops the
// session at the label gate; once that voice is enrolled, the next session
// with it is named by its voiceprint and finishes.
TEST_F(VoiceprintRows, FinalizationStopsForNewVoicesAndNamesKnownOnes) {
  // One far-end speaker, said as the user would type it: no segmentation.
  tamsu::testing::ScopedEnv one("TAMSU_DIARIZE_SPEAKERS", "1");
  const auto finalize = [&](SessionFixture& session) {
    session.manifest.single_local_speaker = true;
    for (auto& segment : session.system_segments(0)) segment.speaker_id.reset();
    session.write();
    finalize::FinalizeContext context;
    context.session_dir = session.folder;
    put_finalize_voiceprints(shell_, *state_, context.services);
    return finalize::finalize_session(context, {.session_id = session.folder.filename().string()},
                                      [](const finalize::FinalizeProgress&) {});
  };
  SessionFixture& a = make_session("session-a", kLowVoice, /*with_other=*/false);
  auto first = finalize(a);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(std::holds_alternative<finalize::NeedsLabels>(*first))
      << finalize::finalize_outcome_json(*first);
  EXPECT_TRUE(
      diarize::testing::read_text(a.folder / "finalize.status.json").find("awaiting-labels") !=
      std::string::npos);
  const std::uint32_t cluster = std::get<finalize::NeedsLabels>(*first).clusters.at(0);

  ASSERT_TRUE(call("enroll_voiceprint_from_speaker",
                   R"({"req":{"session_id":"session-a","cluster_id":)" + std::to_string(cluster) +
                       R"(,"display_name":"Ana"}})")
                  .resolved);
  SessionFixture& b = make_session("session-b", kLowVoice, /*with_other=*/false);
  auto second = finalize(b);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(std::holds_alternative<finalize::Completed>(*second))
      << finalize::finalize_outcome_json(*second);
  const records::SessionManifest named = b.stored_manifest();
  ASSERT_FALSE(named.speaker_map.empty());
  EXPECT_EQ(named.speaker_map[0].display_name, "Ana");
  EXPECT_TRUE(named.speaker_map[0].match_confidence);
}

// The cascade's diarization reads the open vault's voiceprints: with one
// far-end speaker known, a run without them needs no segmentation; enrolled
// vectors make the known count not enough, so the run goes on to segment
// the audio, whose model is left out here.
TEST_F(VoiceprintRows, TheCascadesDiarizationTakesTheOpenVaultsVoiceprints) {
  tamsu::testing::TempDir encoder_only("tamsu-rows-encoder-only");
  ASSERT_TRUE(
      voiceprints::testing::write_voice_models(encoder_only.path(), {{"pitch", "model.onnx"}}));
  tamsu::testing::ScopedEnv env("TAMSU_VOICEPRINT_DIR", encoder_only.path().c_str());
  tamsu::testing::ScopedEnv no_override("TAMSU_DIARIZE_SPEAKERS", nullptr);
  SessionFixture session(profile_.root() / "sessions" / "session-c");
  session.add_chunk(1, tone_track(5000, {}), tone_track(5000, {{500, 3500, kLowVoice}}));
  session.system_segments(0) = {spoken(500, 3500)};
  session.manifest.expected_speakers = 1;
  session.write();
  finalize::FinalizeServices services;
  put_finalize_voiceprints(shell_, *state_, services);
  ASSERT_TRUE(services.diarize);

  auto without = services.diarize("session-c", session.folder);
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->speakers, 1U);
  EXPECT_EQ(without->segments, 1U);
  // A transcript that names its speakers by the time the cascade's run holds
  // the voice models (the user's run labelled it meanwhile) is left alone.
  const auto labelled = session.stored_transcript();
  auto again = services.diarize("session-c", session.folder);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->speakers, 0U);
  EXPECT_EQ(again->segments, 0U);
  EXPECT_EQ(session.stored_transcript(), labelled);

  records::Voiceprint enrolled;
  enrolled.id = "vp-ana";
  records::Sample sample;
  sample.model = std::string(voiceprints::kEmbeddingModelId);
  sample.v = voiceprints::encode_vector_b64(voiceprints::VoiceVector(256, 0.0625F));
  enrolled.samples.push_back(sample);
  ASSERT_TRUE(vault::update_voiceprint_store<bool>(
      profile_.root(), *vault_,
      [&](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
        keys.voiceprints.push_back(enrolled);
        return true;
      }));
  // As the cascade finds a session whose transcript names no speaker yet.
  session.write();
  auto with = services.diarize("session-c", session.folder);
  ASSERT_FALSE(with);
  EXPECT_NE(with.error().find("segmentation-3.0.onnx missing"), std::string::npos) << with.error();
}

// Voice model files that cannot be used: none at all, a name that cannot
// be resolved (the state says "unreadable" with the cause), and a file whose
// bytes are no model. Every row that needs the model refuses with the cause
// in the user's words (no folder shown), nothing is saved, the rows that do
// not need it go on, and finalization still finishes the session, marking
// it when the file is missing or unreadable so the speaker list says why.
TEST_F(VoiceprintRows, VoiceModelsThatCannotBeUsedAreRefusedEverywhere) {
  make_session("session-a", kLowVoice);
  ASSERT_TRUE(call("enroll_voiceprint_from_speaker",
                   R"({"req":{"session_id":"session-a","cluster_id":1,"display_name":"Ana"}})")
                  .resolved);
  SessionFixture& b = make_session("session-b", kLowVoice);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string state;
    std::string status;  // after the path
    std::string cause;   // the refusal's sentence
    std::optional<bool> marked;
  };
  const std::vector<Case> cases = {
      {"no file", [](const fs::path&) {}, "missing", R"(","error":null,)" + kVoiceDownload + "}",
       "voiceprint model: voiceprint model missing: model.onnx missing (download the voice "
       "models in Settings → Voiceprints)",
       true},
      {"a link to itself",
       [](const fs::path& model) { fs::create_symlink(model.filename(), model); }, "unreadable",
       R"x(","error":"Too many levels of symbolic links (os error 40)","download":null})x",
       "voiceprint model: voiceprint model unreadable: model.onnx: Too many levels of symbolic "
       "links (os error 40)",
       true},
      {"bytes that are no model",
       [](const fs::path& model) { std::ofstream(model, std::ios::binary) << "not a model"; },
       "ready", R"(","error":null,"download":null})",
       "voiceprint model: onnxruntime: Load model from model.onnx failed:Protobuf parsing failed.",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamsu::testing::TempDir damaged("tamsu-rows-damaged-models");
    ASSERT_TRUE(voiceprints::testing::write_voice_models(
        damaged.path(), {{"segmentation", "segmentation-3.0.onnx"}}));
    const fs::path model = damaged.path() / "model.onnx";
    c.damage(model);
    tamsu::testing::ScopedEnv env("TAMSU_VOICEPRINT_DIR", damaged.path().c_str());

    EXPECT_EQ(call("voice_model_status").text,
              R"({"state":")" + c.state + R"(","path":")" + model.string() + c.status);
    const std::string before = diarize::testing::read_text(profile_.root() / "keys.vault.json");
    for (const auto& [name, args] :
         {std::pair{"enroll_voiceprint_from_speaker",
                    R"({"req":{"session_id":"session-b","cluster_id":1,"display_name":"Bo"}})"},
          std::pair{"diarize_session", R"({"sessionId":"session-b"})"}}) {
      CommandAnswer refused = call(name, args);
      EXPECT_FALSE(refused.resolved) << name;
      EXPECT_NE(refused.text.find(R"("friendly":")" + c.cause + "\""), std::string::npos)
          << name << ": " << refused.text;
    }
    log::Capture capture;
    EXPECT_EQ(call("rematch_all_sessions").text, R"({"sessions_scanned":2,"clusters_matched":0})");
    EXPECT_EQ(capture.count_containing("rematch sweep: session session-b: config: " +
                                       c.cause.substr(0, 40)),
              1);
    EXPECT_EQ(diarize::testing::read_text(profile_.root() / "keys.vault.json"), before);
    EXPECT_TRUE(b.stored_manifest().speaker_map.empty());
    EXPECT_TRUE(call("list_voiceprints").resolved);

    SessionFixture& fresh = make_session("session-" + c.state, kLowVoice, false);
    for (auto& segment : fresh.system_segments(0)) segment.speaker_id.reset();
    fresh.write();
    finalize::FinalizeContext context;
    context.session_dir = fresh.folder;
    put_finalize_voiceprints(shell_, *state_, context.services);
    auto finished =
        finalize::finalize_session(context, {.session_id = fresh.folder.filename().string()},
                                   [](const finalize::FinalizeProgress&) {});
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_TRUE(std::holds_alternative<finalize::Completed>(*finished))
        << finalize::finalize_outcome_json(*finished);
    if (c.marked) {
      EXPECT_EQ(fresh.stored_manifest().diarization_unavailable, *c.marked);
    }
    fs::remove_all(fresh.folder);
  }
}

// The recording's live pass gives the finalization's diarization the system
// turns and their vectors: no system chunk is segmented again (the
// segmentation model is broken once the pass is taken), the live overlays go
// once the transcript has speakers, and nothing of the pass stays registered.
TEST(LivePassFinalization, DiarizesFromTheLivePassAndLeavesNothingBehind) {
  tamsu::testing::TempDir models("tamsu-live-pass-models");
  ASSERT_TRUE(voiceprints::testing::write_voice_models(
      models.path(), {{"pitch", "model.onnx"}, {"segmentation_smooth", "segmentation-3.0.onnx"}}));
  tamsu::testing::ScopedEnv models_env("TAMSU_VOICEPRINT_DIR", models.path().c_str());
  sealfile::testing::CheapKdf cheap_kdf;
  sealfile::testing::SealedProfile profile;
  InMemoryShell shell;
  auto state = profile::app_state_new(profile.root());
  shell.states().manage(state);

  const std::string id = "session-live";
  SessionFixture session(profile.root() / "sessions" / id);
  std::vector<ToneSpan> far;
  std::vector<records::Segment> segments;
  for (std::uint32_t turn = 0; turn < 4; ++turn) {
    const std::uint32_t start = 1000 + 4500 * turn;
    far.push_back({start, start + 3000, turn % 2 == 0 ? kLowVoice : kHighVoice});
    segments.push_back(spoken(start, start + 3000));
  }
  session.add_chunk(1, tone_track(20000, {}), tone_track(20000, far));
  session.system_segments(0) = segments;
  // The far end spoke: only the system track is diarized.
  session.manifest.single_local_speaker = true;
  session.write();
  records::Overlay overlay;
  overlay.diarizer = "nemotron";
  ASSERT_TRUE(
      records::write_live_speakers_overlay(session.folder, records::Track::System, overlay));

  log::Capture capture;
  const auto logged = [&] {
    std::string lines;
    for (const log::CapturedRecord& record : capture.records()) lines += record.message + "\n";
    return lines;
  };
  live_speakers::start_live_diarize(id, session.folder);
  live_speakers::stop_live_diarize(id);  // the recording stopped
  const fs::path segmentation = models.path() / "segmentation-3.0.onnx";
  bool taken = false;
  const LivePassPort live_pass = [&](const std::string& session_id, const fs::path& folder) {
    auto pass = live_speakers::finish_live_diarize(session_id, folder);
    taken = pass.has_value();
    diarize::testing::write_text(segmentation, "not a model");
    return pass;
  };
  finalize::FinalizeContext context;
  context.session_dir = session.folder;
  put_finalize_voiceprints(shell, *state, context.services, live_pass);
  auto outcome = finalize::finalize_session(context, {.session_id = id, .skip_label_gate = true},
                                            [](const finalize::FinalizeProgress&) {});
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(taken) << logged();
  EXPECT_EQ(capture.count_containing(
                "diarize session-live: 4 of 4 system turn embedding(s) came from the live pass"),
            1);
  EXPECT_EQ(capture.count_containing("local diarization for session-live: "), 1);
  EXPECT_EQ(capture.count_containing("segments the system track"), 0);
  EXPECT_FALSE(sessions::transcript_lacks_speakers(session.folder));
  EXPECT_FALSE(fs::exists(session.folder / "live_speakers.system.json"));
  EXPECT_EQ(live_speakers::live_diarize_registry().running(), 0U);
}

}  // namespace
}  // namespace tamsu::app
