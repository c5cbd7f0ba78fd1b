/*
 * Runs run_local_diarization end to end on sessions built in temporary folders, with tones as
 * voices and the test models written by SetUpTestSuite. make_call writes the usual two-chunk call,
 * a test adjusts it, and the assertions compare the outcome with the files stored in the session
 * folder. Hooks in the request, the live pass and the file reads let a test act at a set moment
 * inside a run: edit or delete the session, start a second run or write another session. The last
 * test covers the override of the speaker count by itself.
 */
#include "tamsu/diarize/local_diarization.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tamsu/diarize/voice_model_lock.hpp"
#include "tamsu/finalize/status.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/speakers_file.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/voiceprints/samples.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"

namespace tamsu::diarize {
namespace {

namespace fs = std::filesystem;
using records::CallSide;
using records::ClusterSide;
using records::DiarizeCountSource;
using testing::SessionFixture;
using testing::spoken;
using voiceprints::testing::kHighVoice;
using voiceprints::testing::kLowVoice;
using voiceprints::testing::kMiddleVoice;
using voiceprints::testing::tone_track;
using voiceprints::testing::ToneSpan;

// Every file of the folder and its bytes.
std::map<fs::path, std::string> folder_bytes(const fs::path& folder) {
  // Keyed by relative path, so two snapshots are equal only if the same files hold the same bytes;
  // empty directories don't show.
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), folder)] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

std::string speakers_run_id(const fs::path& folder) {
  auto file = records::decode_speakers_file(testing::read_text(folder / "speakers.json"));
  // A file that can't be decoded or has no run id gives an empty string, which the length check in
  // the first test would refuse.
  return file && file->diarization_id ? *file->diarization_id : std::string();
}

// The voice models of the tests: the pitch embedder and the smoothing
// segmenter; a second folder holds the encoder alone.
class LocalDiarizationTest : public ::testing::Test {
 protected:
  // The models are written once and shared by the tests of the suite, which only read them.
  static void SetUpTestSuite() {
    models_ = new tamsu::testing::TempDir("tamsu-diarize-models");
    fs::create_directories(models_->path() / "encoder-only");
    ASSERT_TRUE(voiceprints::testing::write_voice_models(
        models_->path(), {{"pitch", "model.onnx"},
                          {"segmentation_smooth", "segmentation-3.0.onnx"},
                          {"pitch", "encoder-only/model.onnx"}}));
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  // Two chunks of 30 s. The far end: two voices taking turns of 3 s, one
  // segment per turn, and in each chunk one segment that runs over a change
  // of voice. The microphone: the user, between them.
  void make_call(SessionFixture& session) {
    for (std::uint32_t chunk = 0; chunk < 2; ++chunk) {
      std::vector<ToneSpan> far;
      std::vector<records::Segment> far_segments;
      // Turns start at 1, 5, 9, 13, 17 and 21 s, the low voice on even turns and the high one on
      // odd turns, with a second of silence between them.
      for (std::uint32_t turn = 0; turn < 6; ++turn) {
        const std::uint32_t start = 1000 + 4000 * turn;
        far.push_back({start, start + 3000, turn % 2 == 0 ? kLowVoice : kHighVoice});
        // Turns 2 and 3, from 9 to 12 s and from 13 to 16 s, get no segment of their own; the one
        // inserted below covers both.
        if (turn != 2 && turn != 3) far_segments.push_back(spoken(start, start + 3000));
      }
      // The list holds turns 0, 1, 4 and 5 here, so position 2 keeps it in order of time. Each
      // chunk ends up with five far-end segments.
      far_segments.insert(far_segments.begin() + 2, spoken(9000, 16000));
      // The microphone track comes first, then the far end. The user speaks from 26 s, after the
      // last far-end turn has ended at 24 s, so the voices never overlap.
      session.add_chunk(chunk + 1, tone_track(30000, {{26000, 29000, kMiddleVoice}}),
                        tone_track(30000, far));
      session.system_segments(chunk) = far_segments;
      session.mic_segments(chunk) = {spoken(26000, 29000)};
    }
    session.write();
  }

  // Sets only what a run can't do without; a test adds a track, a count or hooks itself.
  DiarizeRequest request_for(const SessionFixture& session) const {
    return DiarizeRequest{.folder = session.folder, .session_id = session.manifest.session_id};
  }

  // Reads models_, which is set by then because SetUpTestSuite runs before the first fixture
  // object is built.
  tamsu::testing::ScopedEnv models_env_{"TAMSU_VOICEPRINT_DIR", models_->path().c_str()};
  // Clears the variable, so a value in the surrounding environment can't become a typed count in
  // these tests.
  tamsu::testing::ScopedEnv no_override_{"TAMSU_DIARIZE_SPEAKERS", nullptr};
  tamsu::testing::TempDir dir_{"tamsu-diarize"};
  static tamsu::testing::TempDir* models_;
};
tamsu::testing::TempDir* LocalDiarizationTest::models_ = nullptr;

TEST_F(LocalDiarizationTest, TwoFarEndVoicesAreFoundSplitAndRecorded) {
  SessionFixture session(dir_.path() / "s1");
  make_call(session);
  // As a phone leaves it: an earlier run and its speakers.
  records::SpeakersFile phone;
  phone.diarization_id = "an-earlier-run";
  phone.speakers = {{0, "Ana", {}, {}, {}}, {1, {}, {}, {}, {}}};
  testing::write_text(session.folder / "speakers.json",
                      records::encode_speakers_file(phone).value());
  log::Capture capture;
  auto outcome = run_local_diarization(request_for(session));
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Five far-end segments in each of two chunks make 10 seen; the mixed one of each chunk is cut
  // in two, which makes 12 labelled.
  EXPECT_EQ(*outcome, (DiarizeOutcome{2, 2, 2, 12, 10, DiarizeCountSource::Auto}));

  const records::SessionTranscript transcript = session.stored_transcript();
  for (std::size_t chunk = 0; chunk < 2; ++chunk) {
    const auto& far = transcript.chunks[chunk].tracks[1].segments;
    ASSERT_EQ(far.size(), 6U);  // the segment over the change came back in two pieces
    for (const auto& segment : far) EXPECT_TRUE(segment.speaker_id);
    // With the split pieces in place the voices alternate low, high, low, high, low, high, so
    // equal parity means the same speaker.
    for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(far[i].speaker_id, far[i % 2].speaker_id) << i;
    EXPECT_NE(far[0].speaker_id, far[1].speaker_id);
    // Each chunk has one split segment, so the groups are numbered 0 and 1 across the transcript,
    // and both pieces share their group.
    EXPECT_EQ(far[2].split_group, chunk);
    EXPECT_EQ(far[3].split_group, chunk);
    EXPECT_NE(far[2].speaker_id, far[3].speaker_id);
    // The run covered the far end only, so the user's segment stays without a label.
    EXPECT_EQ(transcript.chunks[chunk].tracks[0].segments[0].speaker_id, std::nullopt);
  }

  const records::SessionManifest manifest = session.stored_manifest();
  EXPECT_EQ(manifest.cluster_sides,
            (std::vector<ClusterSide>{{0, CallSide::Remote}, {1, CallSide::Remote}}));
  ASSERT_EQ(manifest.cluster_sample_spans.size(), 2U);
  EXPECT_TRUE(manifest.sample_spans_on_audio_timeline);
  for (const auto& cluster : manifest.cluster_sample_spans) {
    ASSERT_FALSE(cluster.windows.empty());
    EXPECT_LT(cluster.windows.front().start, 30000U);
    EXPECT_GT(cluster.windows.back().start, 30000U);  // the second chunk starts after the first
  }
  ASSERT_TRUE(manifest.diarize_count);
  // Nobody asked for a count, so the requested one is empty while two speakers were found.
  EXPECT_EQ(*manifest.diarize_count,
            (records::DiarizeCount{DiarizeCountSource::Auto, std::nullopt, 2}));
  EXPECT_TRUE(manifest.mixed_clusters.empty());
  ASSERT_TRUE(manifest.speaker_separation);
  EXPECT_LT(*manifest.speaker_separation, 0.3F);
  const std::string first_run = speakers_run_id(session.folder);
  // The text form of a UUID has 36 characters; the id written above has 14, so this also shows
  // that it was replaced.
  EXPECT_EQ(first_run.size(), 36U);
  EXPECT_TRUE(records::decode_speakers_file(testing::read_text(session.folder / "speakers.json"))
                  ->speakers.empty());  // the old run's clusters are gone
  EXPECT_NE(testing::read_text(session.folder / "transcript.md").find("Person B"),
            std::string::npos);
  EXPECT_EQ(capture.count_containing("s1: Others scope, 2 speaker(s) on the system track from Auto "
                                     "(0 enrolled voice(s) over 0% of the speech), merge floor 1"),
            1);

  // A second run gives the same transcript, under a new run id.
  const std::string bytes = testing::read_text(session.folder / "transcript.json");
  auto again = run_local_diarization(request_for(session));
  ASSERT_TRUE(again) << again.error().display();
  // Running over its own result must change nothing: the pieces are not split again and the ids
  // stay the same.
  EXPECT_EQ(testing::read_text(session.folder / "transcript.json"), bytes);
  EXPECT_NE(speakers_run_id(session.folder), first_run);
}

TEST_F(LocalDiarizationTest, ASealedSessionIsReadAndWrittenSealed) {
  // Set up before the session, whose folder lies inside this profile.
  sealfile::testing::SealedProfile profile;
  SessionFixture session(profile.session("s2"));
  make_call(session);
  auto outcome = run_local_diarization(request_for(session));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->speakers, 2U);
  for (const auto& [relative, bytes] : folder_bytes(session.folder)) {
    // Left out of the check; the other files must start with one of the two marks, so a plain file
    // written by the run would fail here.
    if (relative == "key.json") continue;
    const std::string magic = bytes.substr(0, 4);
    EXPECT_TRUE(magic == "TSS1" || magic == "TSR1") << relative;
  }
  EXPECT_TRUE(session.stored_transcript().chunks[0].tracks[1].segments[0].speaker_id);
  // The raw bytes of this file were just seen to carry a seal mark, so read_text has to unseal it
  // to find the name.
  EXPECT_NE(testing::read_text(session.folder / "transcript.md").find("Person A"),
            std::string::npos);
}

TEST_F(LocalDiarizationTest, ATranscriptChangedOrASessionDeletedMeanwhileStopsTheRun) {
  SessionFixture session(dir_.path() / "s3");
  make_call(session);
  const fs::path transcript = session.folder / "transcript.json";
  std::map<fs::path, std::string> before;
  // The live pass's hook runs once the turn windows stand, long after the
  // transcript was read.
  voiceprints::LiveDiarization live;
  // Makes cluster_session ask for the segmentation model even though a live pass is given.
  live.mic_turns_unusable = true;
  live.on_session = [&](const fs::path&) {
    records::SessionTranscript edited = session.transcript;
    edited.chunks[0].tracks[1].segments[0].text = "an edit";
    session.transcript = edited;
    session.write_transcript();
    // Taken after the edit, so the comparison below shows that the run itself wrote nothing,
    // neither labels nor a new run id.
    before = folder_bytes(session.folder);
  };
  DiarizeRequest request = request_for(session);
  // The far end has speech, so the solo microphone fast path doesn't apply and the run reaches the
  // hook.
  request.track = DiarizeTrack::Mic;
  request.live = &live;
  auto changed = run_local_diarization(request);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            DiarizeError::of(
                DiarizeError::Kind::Transcript,
                "the transcript changed while voices were being grouped; group the voices again"));
  EXPECT_EQ(folder_bytes(session.folder), before);

  // The request holds a pointer to live, so the next run picks up this new hook. Removing the
  // manifest alone is enough for the session to count as deleted.
  live.on_session = [&](const fs::path& folder) {
    fs::remove(folder / "manifest.json");
    before = folder_bytes(folder);
  };
  auto deleted = run_local_diarization(request);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), DiarizeError::of(DiarizeError::Kind::SessionNotFound, "s3"));
  EXPECT_FALSE(fs::exists(session.folder / "manifest.json"));
  EXPECT_EQ(folder_bytes(session.folder), before);
}

// Finalization found no speaker named and waits for the voice models while
// the user's own run (three speakers asked for) holds them: once that run
// has written, finalization's leaves the session as the user's run left it.
TEST_F(LocalDiarizationTest, FinalizationsRunWaitingOnTheUsersLeavesItsResult) {
  SessionFixture session(dir_.path() / "s-user-first");
  make_call(session);
  std::future<std::expected<DiarizeOutcome, DiarizeError>> finalization;
  DiarizeRequest users = request_for(session);
  users.expected_speakers = 3;
  // Starts the second run from inside the first, which still holds the voice model lock. The
  // second one therefore waits, and reads the transcript only after the user's labels are written.
  users.on_voice_check = [&] {
    DiarizeRequest request = request_for(session);
    request.unless_labelled = true;
    // The request is captured by value because this hook returns long before the thread is done
    // with it.
    finalization =
        std::async(std::launch::async, [request] { return run_local_diarization(request); });
  };
  auto user_run = run_local_diarization(users);
  ASSERT_TRUE(user_run);
  ASSERT_EQ(user_run->count_source, DiarizeCountSource::Typed);
  const std::string transcript = testing::read_text(session.folder / "transcript.json");

  // Shows that the hook ran and the second run was really started; get() on an invalid future
  // would be undefined.
  ASSERT_TRUE(finalization.valid());
  auto finalized = finalization.get();
  ASSERT_TRUE(finalized) << finalized.error().text;
  // Zeros and an empty source are the outcome of a run that found the transcript labelled and left
  // it alone.
  EXPECT_EQ(finalized->speakers, 0U);
  EXPECT_EQ(finalized->segments_labeled, 0U);
  EXPECT_FALSE(finalized->count_source);
  const auto counted = session.stored_manifest().diarize_count;
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->source, DiarizeCountSource::Typed);
  EXPECT_EQ(counted->requested, 3U);
  // Compared inside EXPECT_TRUE, so a failure doesn't print two whole transcripts.
  EXPECT_TRUE(testing::read_text(session.folder / "transcript.json") == transcript)
      << "the user's labels were replaced";
}

// The session is deleted while the run waits for the voice models (another
// session's run holds them), and as it reads its manifest or transcript:
// the run ends as the session gone, never as a file missing.
TEST_F(LocalDiarizationTest, ASessionDeletedBeforeItsFilesAreReadIsNotFound) {
  // Deletes the whole folder under the session lifecycle lock, in one thread with the run or
  // beside it.
  const auto remove = [](const fs::path& folder) {
    auto lifecycle = recording::lock_session_lifecycle();
    fs::remove_all(folder);
  };
  for (const char* moment : {"models", "manifest.json", "transcript.json"}) {
    SCOPED_TRACE(moment);
    // Each round ends with this folder gone, so the next can build its session under the same
    // name.
    SessionFixture session(dir_.path() / "s9");
    make_call(session);
    std::expected<DiarizeOutcome, DiarizeError> ran;
    if (std::string_view(moment) == "models") {
      // The test itself plays the other session's run by holding the lock.
      std::unique_lock models(voice_model_lock());
      auto run = std::async(std::launch::async,
                            [&] { return run_local_diarization(request_for(session)); });
      // Long enough for the run to be waiting for the models.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // If the run is slower to start than the wait above, its first directory check finds the
      // folder gone and gives the same error, so the test doesn't depend on timing to pass.
      remove(session.folder);
      // Has to come before get(), or the test and the run would wait for each other.
      models.unlock();
      ran = run.get();
    } else {
      syncsafe::testing::LateEntry deleting(
          session.folder / moment, [&] { remove(session.folder); },
          syncsafe::testing::LateEntry::At::FileRead);
      ran = run_local_diarization(request_for(session));
      // Confirms that the file was read and the deletion happened at that moment, not that the run
      // ended for another reason.
      EXPECT_TRUE(deleting.fired());
    }
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), DiarizeError::of(DiarizeError::Kind::SessionNotFound, "s9"));
    EXPECT_FALSE(fs::exists(session.folder));
  }
}

// The clusters' voices are checked before the run takes the session locks:
// meanwhile other sessions' writers go on. The hook holds the run in that
// check for as long as the writer needs, up to 10 s.
TEST_F(LocalDiarizationTest, OtherSessionsAreWrittenWhileTheVoicesAreChecked) {
  SessionFixture session(dir_.path() / "s9");
  make_call(session);
  SessionFixture other(dir_.path() / "s10");
  other.add_chunk(1, tone_track(1000, {}), tone_track(1000, {}));
  other.write_manifest();
  std::promise<void> written;
  std::future<void> done = written.get_future();
  // Declared after the promise and the other session, which its thread uses, so it is joined
  // before they are destroyed.
  std::jthread writer;
  std::chrono::steady_clock::duration to_lock{};
  bool during_run = false;
  DiarizeRequest request = request_for(session);
  request.on_voice_check = [&] {
    writer = std::jthread([&] {
      const auto asked = std::chrono::steady_clock::now();
      {
        // Only the taking of the two locks is timed; the inner block releases both before the
        // status is written.
        auto live = recording::lock_live_session(other.folder);
        std::lock_guard mutation(recording::session_mutation_lock());
        to_lock = std::chrono::steady_clock::now() - asked;
      }
      finalize::update_finalize_status(other.folder, "transcribing", std::nullopt, 0.2F);
      written.set_value();
    });
    // If the run held a lock the writer needs, this would give up after 10 s and return false, so
    // the test fails instead of hanging.
    during_run = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  auto outcome = run_local_diarization(request);
  ASSERT_TRUE(outcome) << outcome.error().display();
  // to_lock is written by the other thread; once the promise is fulfilled it is complete and may
  // be read here.
  done.wait();
  EXPECT_TRUE(during_run);
  EXPECT_LT(to_lock, std::chrono::milliseconds(100));
  EXPECT_EQ(finalize::load_finalize_status(other.folder).value().stage, "transcribing");
  EXPECT_EQ(session.stored_manifest().speaker_separation.has_value(), true);
}

TEST_F(LocalDiarizationTest, OneKnownFarEndSpeakerOrTheMicrophoneAloneNeedNoModelWork) {
  // Without the segmentation model: a run that needed it would fail.
  tamsu::testing::ScopedEnv encoder_only("TAMSU_VOICEPRINT_DIR",
                                         (models_->path() / "encoder-only").c_str());
  SessionFixture call(dir_.path() / "s4");
  make_call(call);
  // Ids 0 and 2 on the microphone, with a gap, show that the far end gets the highest id plus one,
  // here 3, and not the first free one.
  call.mic_segments(0) = {spoken(26000, 27000, 0), spoken(27000, 29000, 2)};
  call.manifest.expected_speakers = 1;
  call.write();
  log::Capture capture;
  auto one = run_local_diarization(request_for(call));
  ASSERT_TRUE(one) << one.error().display();
  // speakers is 4 because the only cluster has id 3. Nothing is split on this path, so 10 segments
  // are seen and 10 labelled.
  EXPECT_EQ(*one, (DiarizeOutcome{4, 1, 1, 10, 10, DiarizeCountSource::Expected}));
  for (const auto& chunk : call.stored_transcript().chunks) {
    for (const auto& segment : chunk.tracks[1].segments) EXPECT_EQ(segment.speaker_id, 3U);
  }
  EXPECT_EQ(call.stored_manifest().cluster_sides,
            (std::vector<ClusterSide>{{3, CallSide::Remote}}));
  EXPECT_TRUE(call.stored_manifest().cluster_sample_spans.empty());
  EXPECT_EQ(capture.count("diarize s4: 1-speaker fast path (no embedding)"), 1);

  // Voiceprints of the current model make the expected count no longer
  // enough: the run goes on to segment the audio.
  records::Voiceprint enrolled;
  records::Sample sample;
  sample.model = std::string(voiceprints::kEmbeddingModelId);
  // 256 components of 0.0625 make a vector of length 1, since 256 times 0.0625 squared is 1.
  sample.v = voiceprints::encode_vector_b64(voiceprints::VoiceVector(256, 0.0625F));
  enrolled.samples.push_back(sample);
  DiarizeRequest with_voiceprints = request_for(call);
  // The span only points to enrolled, which therefore has to live until the run returns.
  with_voiceprints.voiceprints = std::span(&enrolled, 1);
  auto segmented = run_local_diarization(with_voiceprints);
  // The failure is the proof: the encoder-only folder was enough for the fast path above, and only
  // clustering asks for the segmentation model.
  ASSERT_FALSE(segmented);
  EXPECT_NE(segmented.error().text.find("segmentation-3.0.onnx missing"), std::string::npos)
      << segmented.error().text;

  SessionFixture solo(dir_.path() / "s5");
  // One voice on the microphone and a silent far end without segments, which is what the solo path
  // needs.
  solo.add_chunk(1, tone_track(10000, {{1000, 6000, kMiddleVoice}}), tone_track(10000, {}));
  solo.mic_segments(0) = {spoken(1000, 3000), spoken(3000, 6000)};
  solo.write();
  auto alone = run_local_diarization(request_for(solo));
  ASSERT_TRUE(alone) << alone.error().display();
  // Without a typed or expected count both the count and its source stay empty, although one
  // speaker is reported.
  EXPECT_EQ(*alone, (DiarizeOutcome{1, 1, std::nullopt, 2, 2, std::nullopt}));
  const auto stored = solo.stored_transcript();
  for (const auto& segment : stored.chunks[0].tracks[0].segments) {
    EXPECT_EQ(segment.speaker_id, 0U);
  }
  EXPECT_EQ(solo.stored_manifest().cluster_sides, (std::vector<ClusterSide>{{0, CallSide::Room}}));
  EXPECT_FALSE(solo.stored_manifest().diarize_count);
}

TEST_F(LocalDiarizationTest, APhoneRoomRecordingIsDiarizedOnTheMicrophone) {
  SessionFixture room(dir_.path() / "s6");
  make_call(room);
  for (std::size_t chunk = 0; chunk < 2; ++chunk) {
    // Labels from before on the far end, which a run on the microphone must neither change nor
    // reuse.
    for (auto& segment : room.system_segments(chunk)) segment.speaker_id = 7;
  }
  room.manifest.recording_kind = "phone_room";
  room.write();
  DiarizeRequest request = request_for(room);
  // Asks for the far end on purpose, to show that the recording kind overrides the request.
  request.track = DiarizeTrack::Others;
  auto outcome = run_local_diarization(request);
  ASSERT_TRUE(outcome) << outcome.error().display();
  // One microphone segment per chunk; the ten far-end segments are out of scope and not counted.
  EXPECT_EQ(outcome->segments_seen, 2U);
  EXPECT_EQ(outcome->segments_labeled, 2U);
  const records::SessionTranscript transcript = room.stored_transcript();
  EXPECT_EQ(transcript.chunks[0].tracks[0].segments[0].speaker_id, 8U);  // after the system's 7
  EXPECT_EQ(transcript.chunks[1].tracks[1].segments[0].speaker_id, 7U);
  // Found on the microphone, yet stored as Remote, unlike the solo recording above, whose speaker
  // is stored as Room.
  EXPECT_EQ(room.stored_manifest().cluster_sides,
            (std::vector<ClusterSide>{{8, CallSide::Remote}}));
}

TEST_F(LocalDiarizationTest, FailuresNameTheirCause) {
  SessionFixture bare(dir_.path() / "s7");
  bare.add_chunk(1, tone_track(1000, {}), tone_track(1000, {}));
  // Only the manifest is written, so the folder exists and the run gets as far as looking for the
  // transcript.
  bare.write_manifest();
  EXPECT_EQ(run_local_diarization(request_for(bare)).error(),
            DiarizeError::of(DiarizeError::Kind::Config, "no transcript to diarize"));
  // This folder was never made, so the run ends at its first check.
  EXPECT_EQ(run_local_diarization({.folder = dir_.path() / "gone", .session_id = "gone"}).error(),
            DiarizeError::of(DiarizeError::Kind::SessionNotFound, "gone"));

  bare.write_transcript();
  tamsu::testing::TempDir empty("tamsu-no-voice-models");
  {
    // Limited to this block, so the run on s8 below finds the suite's models again.
    tamsu::testing::ScopedEnv no_models("TAMSU_VOICEPRINT_DIR", empty.path().c_str());
    // Both models are missing, but the encoder is checked first, so the message names its file.
    EXPECT_EQ(
        run_local_diarization(request_for(bare)).error().text,
        "voiceprint model: voiceprint model missing: " + (empty.path() / "model.onnx").string() +
            " missing (download the voice models in Settings → Voiceprints)");
  }

  // transcript.md cannot be written: the run still succeeds, and says so.
  SessionFixture call(dir_.path() / "s8");
  make_call(call);
  // A directory with something in it can't be replaced by a file, so writing transcript.md fails.
  fs::create_directories(call.folder / "transcript.md" / "in-the-way");
  log::Capture capture;
  auto outcome = run_local_diarization(request_for(call));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(capture.count_containing("rerender after diarize for s8: "), 1);
}

// Needs no session or models, so it stands outside the fixture and sets the variable itself.
TEST(DiarizeSpeakersOverride, AnExplicitCountThenAPositiveDecimalFromTheEnvironment) {
  EXPECT_EQ(diarize_speakers_override(5), std::optional<std::uint32_t>(5));
  struct Case {
    const char* value;
    std::optional<std::uint32_t> count;
  };
  // Only a whole positive decimal counts: a blank in front fails the digit check, one behind
  // leaves text unread, and the last value doesn't fit into 32 bits.
  for (const Case& c : std::vector<Case>{{"3", 3},
                                         {"+3", 3},
                                         {"0", std::nullopt},
                                         {"-1", std::nullopt},
                                         {" 3", std::nullopt},
                                         {"3 ", std::nullopt},
                                         {"x", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"99999999999", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    tamsu::testing::ScopedEnv env("TAMSU_DIARIZE_SPEAKERS", c.value);
    EXPECT_EQ(diarize_speakers_override(std::nullopt), c.count);
  }
  // An unset variable takes a different branch from the empty one in the list, with the same
  // result.
  tamsu::testing::ScopedEnv unset("TAMSU_DIARIZE_SPEAKERS", nullptr);
  EXPECT_EQ(diarize_speakers_override(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tamsu::diarize
