/*
 * Checks the exact JSON text of the recording, job and live-names payloads, either as a whole
 * string or by the members that matter. The live-names tests follow the longest path: speaker
 * turns and names from two overlays, the known voices and a transcript go into one inputs struct,
 * the builder joins them into a view, and the serializer writes that view. The manifest gives the
 * chunk start times that move each segment from its chunk's clock to the session's. Member order
 * and number form count in the whole-string comparisons, so changing either fails a test.
 */
#include "tamsu/records/payloads.hpp"

#include <gtest/gtest.h>

#include "tamsu/records/manifest.hpp"

namespace tamsu::records {
namespace {

// Sets only the three texts; turns and names keep their defaults until a test fills them in.
Overlay payload_overlay_of(std::string diarizer, std::string model, std::string mode) {
  Overlay overlay;
  overlay.diarizer = std::move(diarizer);
  overlay.model = std::move(model);
  overlay.mode = std::move(mode);
  return overlay;
}

// The times agree with each other: the clock was read at 1773479588 s, 65 s after the start at
// 1773479523, which is the 65000 ms recorded. No session id is set, because the serializer takes
// it from the last folder of session_root.
RecordingSnapshot snapshot(RecorderState state) {
  RecordingSnapshot s;
  s.state = state;
  s.session_root = "/home/u/.local/share/tamsu/sessions/2026-03-14_09-12-03";
  s.started_at_unix_seconds = 1773479523;
  s.recorded_ms = 65000;
  s.recorded_ms_read_at_unix_ms = 1773479588000;
  s.live_mode_label = "Local";
  s.single_local_speaker = true;
  return s;
}

TEST(RecordingSnapshotPayload, ClockRunsOnlyWhileRecording) {
  EXPECT_EQ(
      serialize_recording_snapshot(snapshot(RecorderState::Recording)),
      R"({"state":"recording","session_id":"2026-03-14_09-12-03",)"
      R"("session_root":"/home/u/.local/share/tamsu/sessions/2026-03-14_09-12-03",)"
      R"("started_at_unix_seconds":1773479523,"recorded_ms":65000,)"
      R"("clock_running_since_unix_ms":1773479588000,"live_mode_label":"Local","single_local_speaker":true})");
  // The helper sets the same read time for every state, so the null below comes from the paused
  // state and not from a missing time.
  std::string paused = serialize_recording_snapshot_event(snapshot(RecorderState::Paused));
  EXPECT_NE(paused.find(R"("state":"paused")"), std::string::npos);
  EXPECT_NE(paused.find(R"("clock_running_since_unix_ms":null)"), std::string::npos);
  EXPECT_EQ(serialize_recording_snapshot(std::nullopt), "null");
}

// One type each, two spellings: the records' labels and the display names
// of error texts and log lines.
TEST(RecorderStateAndTrack, LabelsAndDisplayNames) {
  const std::pair<RecorderState, std::pair<std::string_view, std::string_view>> states[] = {
      {RecorderState::Idle, {"idle", "Idle"}},
      {RecorderState::Recording, {"recording", "Recording"}},
      {RecorderState::Paused, {"paused", "Paused"}},
      {RecorderState::Stopped, {"stopped", "Stopped"}},
  };
  for (const auto& [state, names] : states) {
    EXPECT_EQ(recorder_state_label(state), names.first);
    EXPECT_EQ(recorder_state_display_name(state), names.second);
  }
  EXPECT_EQ(track_label(Track::Mic), "mic");
  EXPECT_EQ(track_label(Track::System), "system");
  EXPECT_EQ(track_display_name(Track::Mic), "Mic");
  EXPECT_EQ(track_display_name(Track::System), "System");
}

// A folder name with a byte that is not UTF-8 gives an empty session_id, while session_root is
// still written with that byte replaced by U+FFFD, the bytes EF BF BD. A slash at the end of the
// path does not hide the folder name, as "room 1" shows.
TEST(RecordingSnapshotPayload, FolderNamesThatAreNotUtf8) {
  RecordingSnapshot s = snapshot(RecorderState::Stopped);
  s.session_root = "/data/\xFFsession/";
  std::string json = serialize_recording_snapshot(s);
  EXPECT_NE(json.find(R"("session_id":"")"), std::string::npos);
  EXPECT_NE(json.find("\"session_root\":\"/data/\xEF\xBF\xBDsession/\""), std::string::npos);
  s.session_root = "/data/room 1/";
  EXPECT_NE(serialize_recording_snapshot(s).find(R"("session_id":"room 1")"), std::string::npos);
}

TEST(AiJobsPayload, ListInItsOrder) {
  EXPECT_EQ(serialize_ai_job({}), "[]");
  // The later start comes first and the ids are not in alphabetical order, so sorting by either
  // one would fail the comparison.
  const AiJob jobs[] = {{"b", AiJobKind::Chapters, 2}, {"a", AiJobKind::Summary, 1}};
  EXPECT_EQ(serialize_ai_job(jobs),
            R"([{"session_id":"b","kind":"chapters","started_at_unix_seconds":2},)"
            R"({"session_id":"a","kind":"summary","started_at_unix_seconds":1}])");
}

// The two chunks fit together: 4,800,000 samples at 16,000 a second last 300 s, and chunk 1 starts
// at 1773479823, 300 s after chunk 0.
constexpr std::string_view kManifestFixture = R"({
  "schema_version": 3, "session_id": "2026-03-14_09-12-03", "created_at_unix_seconds": 1773479523,
  "sample_rate": 16000, "channels": 1, "mic_source_id": 1, "mic_source_node_name": "mic",
  "mic_source_description": "Mic", "system_source_id": 2, "system_source_node_name": "out",
  "system_source_description": "Out", "aec_mode": "capture", "single_local_speaker": false,
  "chunks": [
    {"index": 0, "started_at_unix_seconds": 1773479523, "mic_wav_relative": "chunks/0000/mic.wav",
     "system_wav_relative": "chunks/0000/system.wav", "audio_samples": 4800000},
    {"index": 1, "started_at_unix_seconds": 1773479823, "mic_wav_relative": "chunks/0001/mic.wav",
     "system_wav_relative": "chunks/0001/system.wav", "audio_samples": 160000}
  ]
})";

TEST(LiveNamesPayload, ViewFromOverlaysTranscriptAndManifest) {
  auto manifest = decode_session_manifest(kManifestFixture);
  // Has to stop the test on failure, since the manifest is dereferenced from here on.
  ASSERT_TRUE(manifest) << manifest.error().to_string();

  Overlay system = payload_overlay_of("nemotron", "nemotron3/fast32", "streaming");
  // Slot 2 speaks before and after slot 0, so the expected view has to gather its two turns under
  // one entry and list the slots in ascending order.
  system.turns = {{2, 1.0, 2.5}, {0, 3.0, 4.0}, {2, 5.0, 6.0}};
  // Slot 0 points at a known voice, while "v-gone" is missing from the voices below, so slot 2
  // falls back to its ordinal, 3.
  system.names = {{0, 1, "v-me"}, {2, 3, "v-gone"}};
  Overlay mic = payload_overlay_of("nemotron", "nemotron3/fast32", "streaming");
  mic.turns = {{4, 0.5, 0.75}, {1, 7.0, 8.0}};
  // Slot 4 has turns but no entry here, and the view gives it ordinal 0.
  mic.names = {{1, 2, "v-ana"}};
  // The voice marked as the user's own is shown as "Me" and not as "Alex"; Ana keeps her name.
  const KnownVoice voices[] = {{"v-me", "Alex", true}, {"v-ana", "Ana", false}};

  SessionTranscript transcript;
  transcript.session_id = manifest->session_id;
  // Chunk 1 is listed before chunk 0, so the expected lines come out right only when ordered by
  // session time. The segment holding just a space and a newline must vanish, " later " must lose
  // its outer spaces, and the MicAec track must be written as "mic".
  transcript.chunks = {
      {1,
       {{TranscriptTrack::System, "chunks/0001/system.wav", {{0, 500, " later ", {}, {}, {}, {}}}},
        {TranscriptTrack::MicAec,
         "chunks/0001/mic_aec.wav",
         {{0, 400, "same start", {}, {}, {}, {}}}}}},
      {0,
       {{TranscriptTrack::Mic,
         "chunks/0000/mic.wav",
         {{1000, 2000, "hello", {}, {}, {}, {}}, {3000, 3500, " \n", {}, {}, {}, {}}}}}},
  };

  // Chunk 0 holds 4,800,000 samples at 16 kHz: chunk 1 starts 300 s in.
  LiveNamesInputs inputs;
  // The inputs hold pointers to these locals, which therefore have to live until the view is
  // built.
  inputs.system_overlay = &system;
  inputs.mic_overlay = &mic;
  inputs.voices = voices;
  inputs.transcript = &transcript;
  for (const auto& chunk : manifest->chunks) {
    // Multiplying before dividing keeps fractions of a second, and the cast comes last because
    // 4,800,000 * 1000 is past 32 bits; dividing by 16,000 gives 300,000 ms. Every index but 0
    // gets the length of chunk 0, which is right for a fixture of two chunks only.
    inputs.chunk_starts_ms[chunk.index] =
        chunk.index == 0 ? 0
                         : static_cast<std::uint32_t>(*manifest->chunks[0].audio_samples * 1000 /
                                                      manifest->sample_rate);
  }
  inputs.single_local_speaker = manifest->single_local_speaker;

  EXPECT_EQ(
      serialize_live_names_view(build_live_names_view(inputs)),
      R"({"system":[)"
      R"({"slot":0,"turns":[{"start_s":3.0,"end_s":4.0}],"name":{"voice_id":"v-me","display_name":"Me"}},)"
      R"({"slot":2,"turns":[{"start_s":1.0,"end_s":2.5},{"start_s":5.0,"end_s":6.0}],"name":{"ordinal":3}}],)"
      R"("mic":[)"
      R"({"slot":1,"turns":[{"start_s":7.0,"end_s":8.0}],"name":{"voice_id":"v-ana","display_name":"Ana"}},)"
      R"({"slot":4,"turns":[{"start_s":0.5,"end_s":0.75}],"name":{"ordinal":0}}],)"
      R"("single_local_speaker":false,)"
      R"("lines":[{"track":"mic","start_ms":1000,"end_ms":2000,"text":"hello"},)"
      R"({"track":"system","start_ms":300000,"end_ms":300500,"text":"later"},)"
      R"({"track":"mic","start_ms":300000,"end_ms":300400,"text":"same start"}]})");
}

TEST(LiveNamesPayload, MissingPiecesGiveEmptyArraysOrNull) {
  LiveNamesInputs inputs;
  // A name alone does not make a slot: the overlay has an entry for slot 0 but no turns, and "mic"
  // stays empty.
  Overlay no_turns = payload_overlay_of("d", "m", "s");
  no_turns.names = {{0, 1, {}}};
  inputs.mic_overlay = &no_turns;
  EXPECT_EQ(serialize_live_names_view(build_live_names_view(inputs)),
            R"({"system":[],"mic":[],"single_local_speaker":false,"lines":[]})");
  EXPECT_EQ(serialize_live_names_view(std::nullopt), "null");

  // A text built in memory may end in a cut-short UTF-8 sequence.
  SessionTranscript transcript;
  transcript.chunks = {
      {0, {{TranscriptTrack::Mic, "m.wav", {{0, 1, " ok \xE2", {}, {}, {}, {}}}}}}};
  // Trimming takes the leading space and leaves the lone lead byte E2 at the end untouched.
  auto lines = build_live_name_lines(transcript, {});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "ok \xE2");
}

// The user's own voice is told by its contact's name, else its own; the
// entry keeps the voiceprint's name either way.
TEST(LiveNamesPayload, KnownVoicesMarkTheUsersOwn) {
  // The padded capitals of " ME " show that a contact's name is compared without outer spaces and
  // without regard to case.
  const std::vector<Contact> contacts = {{"c-me", " ME ", {}, 0, {}, {}},
                                         {"c-dana", "Dana", {}, 0, {}, {}}};
  struct Case {
    const char* name;
    std::optional<std::string> contact;
    bool own;
  };
  const std::vector<Case> cases = {
      {"Alex", "c-me", true},   // the contact decides
      {"Me", "c-dana", false},  // even against the voiceprint's own name
      {" me\t", std::nullopt, true},
      {"mE", "c-unknown", true},  // a contact not found: its own name
      {"Mee", std::nullopt, false},
      {"", std::nullopt, false},
  };
  std::vector<Voiceprint> voiceprints;
  for (const Case& c : cases) {
    Voiceprint& v = voiceprints.emplace_back();
    // The entry is already in the list when its size is read, so the ids start at "v-1".
    v.id = "v-" + std::to_string(voiceprints.size());
    v.display_name = c.name;
    v.contact_id = c.contact;
  }
  const std::vector<KnownVoice> known = known_voices(voiceprints, contacts);
  // Guards the indexing below, which also relies on the voices coming back in the order of the
  // voiceprints.
  ASSERT_EQ(known.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(known[i].voice_id, voiceprints[i].id);
    EXPECT_EQ(known[i].name, cases[i].name);
    EXPECT_EQ(known[i].is_self, cases[i].own);
  }
}

}  // namespace
}  // namespace tamsu::records
