// What an import writes of the arriving transcript, live captions, speakers
// and notes, what it leaves of the library's, and its whole-or-nothing
// writes.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import_test_fixture.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/import.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/recording/manifest_repair.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using test::ImportTest;
using test::kPhoneA;
using test::kPhoneB;
using test::kTamsu5;
using test::phone_audio;
using test::read_manifest;
using test::read_transcript;
using test::snapshot;
using test::text_member;
using test::transcript_json;

constexpr std::string_view kSpeakers = R"({"schema_version":1,"speakers":[]})";

std::string live_line(std::uint32_t start_ms, std::string_view text) {
  records::LiveTranscriptLine line;
  line.start_ms = start_ms;
  line.end_ms = start_ms + 800;
  line.text = std::string(text);
  line.final = true;
  return *records::encode_live_transcript_line(line) + "\n";
}

class ImportRecordsTest : public ImportTest {
 protected:
  void write_local(std::string_view name, std::string_view text) {
    ASSERT_TRUE(sealfile::write_session_bytes(folder("tamsu-5") / name,
                                              std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  std::string local(std::string_view name) {
    auto bytes = sealfile::read_session_file(folder("tamsu-5") / name);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
  }
  // Stages the session again with `files`, imports it and gives its record.
  ImportRecord again(const std::vector<std::pair<std::string, std::string>>& files) {
    stage_audio_session(kPhoneA);
    for (const auto& [name, body] : files) stage(name, body);
    EXPECT_EQ(import(), "tamsu-5");
    return record_of("tamsu-5");
  }
};

TEST(TranscriptRankKey, TranscribedEditedAndProvisional) {
  struct Case {
    std::int64_t transcribed;
    std::optional<std::int64_t> edited;
    bool provisional;
    const char* key;
  };
  const Case cases[] = {{100, std::nullopt, true, "100//true"}, {100, 300, false, "100/300/false"}};
  for (const Case& c : cases) {
    records::SessionTranscript transcript;
    transcript.transcribed_at_unix_seconds = c.transcribed;
    transcript.edited_at_unix_seconds = c.edited;
    transcript.provisional = c.provisional;
    EXPECT_EQ(transcript_rank_key(transcript), c.key);
  }
}

// The lengths of the manifest's chunks, in their order.
std::vector<std::optional<std::uint64_t>> chunk_seconds(const json::JsonValue& manifest) {
  std::vector<std::optional<std::uint64_t>> out;
  for (const json::JsonValue& chunk : *manifest.find("chunks")->as_list()) {
    const json::JsonValue* seconds = chunk.find("duration_seconds");
    out.push_back(seconds ? seconds->as_u64() : std::nullopt);
  }
  return out;
}

TEST_F(ImportRecordsTest, AnImportOfRecordsAloneKeepsTheChunksLengths) {
  again({});
  const auto first = chunk_seconds(read_manifest(folder("tamsu-5")));
  ASSERT_EQ(first.size(), 2u);
  for (const auto& seconds : first) EXPECT_TRUE(seconds.has_value());
  // The audio is not read again: the lengths come from the library's copy.
  again({{"notes.json", R"({"schema_version":1,"blocks":[]})"}});
  EXPECT_EQ(chunk_seconds(read_manifest(folder("tamsu-5"))), first);
}

TEST_F(ImportRecordsTest, Transcripts) {
  log::Capture logs;
  // None local; the arriving one an hour ahead and provisional.
  again({{"transcript.json", transcript_json(now() + 3600, std::nullopt, true)}});
  EXPECT_EQ(read_transcript(folder("tamsu-5"))->transcribed_at_unix_seconds, now() + 300);
  EXPECT_FALSE(read_transcript(folder("tamsu-5"))->provisional);

  // Local final 100/300 against an arriving final 200.
  write_local("transcript.json", transcript_json(100, 300, false, "edited here"));
  ImportRecord record = again({{"transcript.json", transcript_json(200, std::nullopt, false)}});
  EXPECT_EQ(read_transcript(folder("tamsu-5"))->chunks[0].tracks[0].segments[0].text,
            "edited here");
  EXPECT_EQ(record.at("rejected.transcript"), record.at("transcript"));
  EXPECT_EQ(logs.count("sync: tamsu-5 keeps its transcript; the arriving one ranks no later"), 1);

  // Equal rank keys: taken.
  record = again({{"transcript.json", transcript_json(100, 300, false, "the phone's")}});
  EXPECT_EQ(read_transcript(folder("tamsu-5"))->chunks[0].tracks[0].segments[0].text,
            "the phone's");
  EXPECT_EQ(record.at("written.transcript"), "100/300/false");
  EXPECT_FALSE(record.contains("rejected.transcript"));

  // Unchanged since that import, against a provisional one: kept, no entry.
  record = again({{"transcript.json", transcript_json(900, std::nullopt, true, "draft")}});
  EXPECT_EQ(read_transcript(folder("tamsu-5"))->chunks[0].tracks[0].segments[0].text,
            "the phone's");
  EXPECT_FALSE(record.contains("rejected.transcript"));

  // Edited on the desktop after the import: kept, and the phone's speakers
  // set aside, again and again.
  record = again({{"transcript.json", transcript_json(1000, std::nullopt, false, "phone")}});
  write_local("transcript.json", transcript_json(1000, now(), false, "desk edit"));
  for (int round = 0; round < 2; ++round) {
    record = again({{"transcript.json", transcript_json(1000, std::nullopt, false, "phone")},
                    {"speakers.json", std::string(kSpeakers)}});
    EXPECT_EQ(read_transcript(folder("tamsu-5"))->chunks[0].tracks[0].segments[0].text,
              "desk edit");
    EXPECT_EQ(record.at("rejected.speakers"), common::sha256_tagged_hex(kSpeakers)) << round;
    EXPECT_FALSE(record.contains("speakers")) << round;
  }

  // An undecodable local transcript.json counts as none.
  write_local("transcript.json", "not a transcript");
  again({{"transcript.json", transcript_json(50, std::nullopt, false, "taken")}});
  EXPECT_EQ(read_transcript(folder("tamsu-5"))->chunks[0].tracks[0].segments[0].text, "taken");
}

// The phone's session is cut on the desktop (truncated, or split in two),
// then the phone sends it again as it was, with a note: the note lands, and
// what the cut removed stays removed: the chunk after the cut, the cut
// chunk's audio past the cut, and the transcript's words there. The phone
// sends its audio again, or holds that the desktop has it (and sends none).
// Once the raw audio is cleared after the cut (meeting.opus holds the
// meeting), the manifest's length of the cut chunk tells the cut.
TEST_F(ImportRecordsTest, AReimportAfterACutKeepsWhatTheCutRemoved) {
  records::SessionTranscript sent;
  sent.session_id = "tamsu-5";
  sent.provider = "phone";
  sent.transcribed_at_unix_seconds = now() - 60;
  for (std::uint32_t index : {1u, 2u}) {
    records::TrackTranscript track;
    track.source_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
    for (std::uint32_t start : {0u, 700u}) {
      records::Segment segment;
      segment.start_ms = start;
      segment.end_ms = start + 200;
      segment.text = fmt::format("chunk {} at {}", index, start);
      track.segments.push_back(segment);
    }
    sent.chunks.push_back({index, {track}});
  }
  const std::string transcript = *records::serialize_session_transcript(sent);
  const std::string note = R"({"schema_version":1,"text":"n"})";
  const auto chunks = [&] {
    std::vector<std::uint32_t> out;
    const auto manifest = sessions::read_manifest_in_dir(folder("tamsu-5"));
    EXPECT_TRUE(manifest);
    if (manifest)
      for (const records::ChunkManifest& chunk : manifest->chunks) out.push_back(chunk.index);
    return out;
  };
  const auto segments = [&] {
    std::vector<std::string> out;
    const auto read = read_transcript(folder("tamsu-5"));
    EXPECT_TRUE(read);
    if (read)
      for (const records::ChunkTranscript& chunk : read->chunks)
        for (const records::TrackTranscript& track : chunk.tracks)
          for (const records::Segment& segment : track.segments) out.push_back(segment.text);
    return out;
  };
  const auto first_chunk_samples = [&] {
    auto kept = audio::read_whole_wav_samples(folder("tamsu-5") / "chunks/0001/mic.wav");
    return kept ? kept->samples.size() : std::size_t{0};
  };
  enum class Cut { Truncate, Split };
  struct Case {
    Cut cut;
    bool held_audio;
    bool raw_audio_cleared = false;
  };
  for (const Case& c :
       {Case{Cut::Truncate, false}, Case{Cut::Split, false}, Case{Cut::Truncate, true},
        Case{Cut::Split, true}, Case{Cut::Truncate, false, true}, Case{Cut::Split, false, true}}) {
    const std::string name = fmt::format("{} {}{}", c.cut == Cut::Truncate ? "truncated" : "split",
                                         c.held_audio ? "audio held" : "audio sent",
                                         c.raw_audio_cleared ? ", raw audio cleared" : "");
    for (const auto& entry : fs::directory_iterator(env_.sessions())) fs::remove_all(entry.path());
    (void)remove_imported_marker(env_.inbox(), kPhoneA, "tamsu-5");
    ImportRecord first = again({{"transcript.json", transcript}});
    ASSERT_EQ(chunks(), (std::vector<std::uint32_t>{1, 2})) << name;
    if (c.raw_audio_cleared) {
      // Measured as finalization does before the raw audio may go.
      auto handle = recording::load_session_manifest(folder("tamsu-5"));
      ASSERT_TRUE(handle) << name;
      ASSERT_TRUE(recording::refresh_chunk_sample_counts(*handle)) << name;
    }
    const sessions::SessionEdit edit{folder("tamsu-5"), "tamsu-5", {}};
    if (c.cut == Cut::Truncate) {
      auto cut = sessions::truncate_session(edit, 600);
      ASSERT_TRUE(cut) << name << ": " << cut.error().text;
    } else {
      auto cut = sessions::split_session(edit, 600);
      ASSERT_TRUE(cut) << name << ": " << cut.error().text;
    }
    ASSERT_EQ(chunks(), std::vector<std::uint32_t>{1}) << name;
    ASSERT_EQ(first_chunk_samples(), 600u * 16) << name;
    if (c.raw_audio_cleared) {
      fs::remove_all(folder("tamsu-5") / "chunks");
      fs::create_directory(folder("tamsu-5") / "chunks");
    }
    const auto cut_entry = sessions::read_manifest_in_dir(folder("tamsu-5"))->chunks.at(0);

    if (c.held_audio) {
      // What the hello writes for a phone whose audio the desktop holds:
      // the phone sends the manifest and the new note, no audio.
      env_.stage(kPhoneA, kTamsu5, "manifest.json",
                 env_.for_me(phone_sync::testing::phone_manifest(kTamsu5, test::kChunks)));
      stage("transcript.json", transcript);
      stage("notes.json", note);
      records::Claim claim;
      claim.held_audio = first.at("audio");
      ASSERT_TRUE(records::serialize_claim(env_.inbox().dir(), kPhoneA, kTamsu5, claim));
      EXPECT_EQ(import(), "tamsu-5") << name;
    } else {
      again({{"transcript.json", transcript}, {"notes.json", note}});
    }
    EXPECT_EQ(local("notes.json"), note) << name;
    EXPECT_EQ(chunks(), std::vector<std::uint32_t>{1}) << name;
    EXPECT_FALSE(fs::exists(folder("tamsu-5") / "chunks/0002")) << name;
    // A cleared chunk stays cleared: meeting.opus holds what the cut kept.
    EXPECT_EQ(first_chunk_samples(), c.raw_audio_cleared ? 0u : 600u * 16) << name;
    EXPECT_EQ(sessions::read_manifest_in_dir(folder("tamsu-5"))->chunks.at(0), cut_entry) << name;
    EXPECT_EQ(segments(), std::vector<std::string>{"chunk 1 at 0"}) << name;
  }
}

// The user cuts the session while a re-import reads the phone's audio: the
// import gives way (Editing, tried again at the next pass) instead of
// writing over the cut, and the next pass keeps the cut.
TEST_F(ImportRecordsTest, ACutMadeWhileTheAudioIsReadIsNotWrittenOver) {
  again({});
  const auto cut_state = [&] {
    const auto manifest = sessions::read_manifest_in_dir(folder("tamsu-5"));
    auto kept = audio::read_whole_wav_samples(folder("tamsu-5") / "chunks/0001/mic.wav");
    return std::pair{manifest ? manifest->chunks.size() : 0,
                     kept ? kept->samples.size() : std::size_t{0}};
  };
  stage_audio_session(kPhoneA);
  ImportContext c = context(kPhoneA);
  c.after_decode = [&] {
    auto cut = sessions::truncate_session({folder("tamsu-5"), "tamsu-5", {}}, 600);
    ASSERT_TRUE(cut) << cut.error().text;
  };
  EXPECT_EQ(import_phone_session(c), std::unexpected(ImportError::Editing));
  EXPECT_EQ(cut_state(), (std::pair<std::size_t, std::size_t>{1, 600 * 16}));
  EXPECT_FALSE(fs::exists(folder("tamsu-5") / "chunks/0002"));
  EXPECT_EQ(import(), "tamsu-5");
  EXPECT_EQ(cut_state(), (std::pair<std::size_t, std::size_t>{1, 600 * 16}));
}

// The phone recorded at 48 kHz and its chunks landed at 16 kHz: a cut 100
// or 500 ms into the second chunk keeps that much of it, played at the rate
// it was written at.
TEST_F(ImportRecordsTest, ACutOfAnImportedSessionCutsItsAudioAtTheCut) {
  const std::vector<std::int16_t> second = test::decoded(phone_audio().m4a, "m4a");
  for (std::uint64_t offset_ms : {100u, 500u}) {
    fs::remove_all(folder("tamsu-5"));
    again({});  // the whole session again
    const auto seconds = chunk_seconds(read_manifest(folder("tamsu-5")));
    ASSERT_TRUE(seconds.at(0));
    auto cut = sessions::truncate_session({folder("tamsu-5"), "tamsu-5", {}},
                                          *seconds[0] * 1000 + offset_ms);
    ASSERT_TRUE(cut) << cut.error().text;
    auto kept = audio::read_whole_wav_samples(folder("tamsu-5") / "chunks/0002/mic.wav");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->sample_rate, 16000u) << offset_ms;
    const std::size_t samples = offset_ms * 16;
    ASSERT_GT(second.size(), samples);
    EXPECT_EQ(kept->samples.size(), samples) << offset_ms;
    EXPECT_TRUE(std::equal(kept->samples.begin(), kept->samples.end(), second.begin()))
        << offset_ms;
  }
}

TEST_F(ImportRecordsTest, DesktopNotesAreNeverLost) {
  log::Capture logs;
  const std::string n1 = R"({"schema_version":1,"text":"one"})";
  const std::string n2 = R"({"schema_version":1,"text":"two"})";
  const std::string desk = R"({"schema_version":1,"text":"desk"})";
  ImportRecord record = again({{"notes.json", n1}});
  EXPECT_EQ(local("notes.json"), n1);
  EXPECT_EQ(record.at("written.notes"), common::sha256_tagged_hex(n1));
  again({{"notes.json", n2}});
  EXPECT_EQ(local("notes.json"), n2);

  write_local("notes.json", desk);
  record = again({{"notes.json", n1}});
  EXPECT_EQ(local("notes.json"), desk);
  EXPECT_EQ(record.at("rejected.notes"), common::sha256_tagged_hex(n1));
  EXPECT_EQ(record.at("rejected.content.notes"), common::sha256_tagged_hex(n1));
  EXPECT_FALSE(record.contains("notes"));
  EXPECT_EQ(logs.count("sync: tamsu-5 keeps its notes; they were changed here"), 1);
  // Absent notes leave notes edited here ...
  again({});
  EXPECT_EQ(local("notes.json"), desk);
  // ... and remove the ones an import wrote.
  write_local("notes.json", n2);
  again({{"notes.json", n2}});
  again({});
  EXPECT_FALSE(fs::exists(folder("tamsu-5") / "notes.json"));

  // A claim that keeps the notes: untouched, the claimed digests recorded.
  write_local("notes.json", desk);
  records::Claim claim;
  claim.kept = {"notes"};
  claim.inputs = {{"notes", "sha256:in"}};
  claim.content = {{"notes", "sha256:content"}};
  stage_audio_session(kPhoneA);
  ASSERT_TRUE(records::serialize_claim(env_.inbox().dir(), kPhoneA, kTamsu5, claim));
  ASSERT_EQ(import(), "tamsu-5");
  record = record_of("tamsu-5");
  EXPECT_EQ(local("notes.json"), desk);
  EXPECT_EQ(record.at("notes"), "sha256:in");
  EXPECT_EQ(record.at("content.notes"), "sha256:content");
}

TEST_F(ImportRecordsTest, LiveCaptions) {
  log::Capture logs;
  // Alone: promoted, provisional, without the unfinished last line.
  const std::string live =
      live_line(100, "good morning") + live_line(1500, "team") + R"({"start_ms":2000)";
  again({{"live_transcript.jsonl", env_.for_me(live)}});
  auto promoted = read_transcript(folder("tamsu-5"));
  ASSERT_TRUE(promoted);
  EXPECT_TRUE(promoted->provisional);
  EXPECT_EQ(promoted->provider, "live");
  std::vector<std::string> texts;
  for (const auto& chunk : promoted->chunks) {
    for (const auto& track : chunk.tracks) {
      for (const auto& segment : track.segments) texts.push_back(segment.text);
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"good morning", "team"}));
  EXPECT_EQ(local("live_transcript.jsonl"), live);

  // Over a final local transcript: kept out, no entry.
  write_local("transcript.json", transcript_json(100, std::nullopt, false, "final"));
  ImportRecord record = again({{"live_transcript.jsonl", live_line(0, "other words")}});
  EXPECT_EQ(read_transcript(folder("tamsu-5"))->chunks[0].tracks[0].segments[0].text, "final");
  EXPECT_FALSE(record.contains("rejected.transcript"));

  // Over 16 MiB: digests recorded, nothing written or promoted, here and in
  // a session with no transcript, where its complete lines would be.
  std::string big;
  while (big.size() <= kMaxLiveTranscriptBytes - 200) big += live_line(100, "good morning");
  big.resize(kMaxLiveTranscriptBytes + 1, '\n');
  record = again({{"live_transcript.jsonl", big}});
  EXPECT_EQ(record.at("live_transcript"), common::sha256_tagged_hex(big));
  EXPECT_EQ(record.at("content.live_transcript"), common::sha256_tagged_hex(big));
  // Compared whole: 16 MiB printed on failure says nothing.
  EXPECT_TRUE(local("live_transcript.jsonl") == live_line(0, "other words"))
      << "the big live transcript was written";
  stage_audio_session(kPhoneA, "tamsu-8");
  env_.stage(kPhoneA, "tamsu-8", "live_transcript.jsonl", big);
  ASSERT_EQ(import(kPhoneA, "tamsu-8"), "tamsu-8");
  EXPECT_FALSE(fs::exists(folder("tamsu-8") / "transcript.json"));
  EXPECT_FALSE(fs::exists(folder("tamsu-8") / "live_transcript.jsonl"));
  EXPECT_EQ(record_of("tamsu-8").at("content.live_transcript"), common::sha256_tagged_hex(big));

  // Sealed to another desktop: a warning, and the import goes on.
  again({{"live_transcript.jsonl", env_.for_another(live)}, {"notes.json", "{}"}});
  EXPECT_EQ(logs.count("sync: live captions of tamsu-5 not read: Sealed"), 1);
  EXPECT_EQ(local("notes.json"), "{}");
}

TEST_F(ImportRecordsTest, ReimportIsWholeOrNothing) {
  const std::string t2 = transcript_json(now(), std::nullopt, false, "second");
  for (std::size_t n = 1;; ++n) {
    const std::string id = fmt::format("tamsu-{}", 100 + n);
    stage_audio_session(kPhoneA, id);
    env_.stage(kPhoneA, id, "notes.json", "{}");
    env_.stage(kPhoneA, id, "transcript.dedup.json", "{}");
    ASSERT_EQ(import(kPhoneA, id), id);
    ASSERT_TRUE(sealfile::write_session_bytes(folder(id) / "transcript.dedup.json",
                                              std::vector<std::uint8_t>{'{', '}'}));
    const auto before = snapshot(folder(id));
    stage_audio_session(kPhoneA, id, &phone_audio().other_wav);
    env_.stage(kPhoneA, id, "transcript.json", t2);
    env_.stage(kPhoneA, id, "speakers.json", std::string(kSpeakers));
    bool fired = false;
    {
      syncsafe::testing::WriteFaults faults(folder(id), n);
      const auto result = import(kPhoneA, id);
      fired = faults.fired();
      if (fired) {
        // A disk that fails under a session still in the library is a
        // failure, never taken for a deletion.
        EXPECT_EQ(result, std::unexpected(ImportError::Io)) << n;
        // Never a new manifest over old files; before the first rename,
        // nothing changed at all.
        EXPECT_EQ(snapshot(folder(id)).at("manifest.json"), before.at("manifest.json")) << n;
        if (syncsafe::is_temp_name(faults.failed_path()->filename().string())) {
          EXPECT_EQ(snapshot(folder(id)), before) << n << " " << *faults.failed_path();
        }
      } else {
        ASSERT_EQ(result, id);
        // Nothing a power loss could take back once it answered.
        EXPECT_TRUE(faults.unflushed_renames().empty());
        EXPECT_TRUE(faults.unsynced_writes().empty());
      }
    }
    if (!fired) break;
    // The next attempt succeeds.
    ASSERT_EQ(import(kPhoneA, id), id) << n;
    EXPECT_EQ(read_transcript(folder(id))->chunks[0].tracks[0].segments[0].text, "second");
    EXPECT_FALSE(fs::exists(folder(id) / "transcript.dedup.json"));
  }
}

TEST_F(ImportRecordsTest, FirstImportIsWholeOrNothing) {
  for (std::size_t n = 1;; ++n) {
    stage_audio_session(kPhoneA);
    stage("transcript.json", transcript_json(now(), std::nullopt, false));
    syncsafe::testing::WriteFaults faults(env_.sessions(), n);
    const auto result = import();
    if (!faults.fired()) {
      ASSERT_EQ(result, "tamsu-5");
      break;
    }
    EXPECT_FALSE(result) << n;
    EXPECT_TRUE(snapshot(env_.sessions()).empty()) << n;
    EXPECT_FALSE(fs::exists(env_.sessions() / ".tamsu-5.importing")) << n;
  }
}

TEST_F(ImportRecordsTest, AFailedRecordLeavesTheInboxForTheNextImport) {
  stage_audio_session(kPhoneA);
  ASSERT_TRUE(write_refusal(env_.inbox(), "tamsu-6",
                            {std::string(kPhoneA), records::RefusalReason::Sealed, {}}));
  ASSERT_TRUE(records::serialize_claim(env_.inbox().dir(), kPhoneA, kTamsu5, records::Claim{}));
  ASSERT_TRUE(write_refusal(env_.inbox(), kTamsu5,
                            {std::string(kPhoneA), records::RefusalReason::Sealed, {}}));
  stage_audio_session(kPhoneA);
  ASSERT_TRUE(records::serialize_claim(env_.inbox().dir(), kPhoneA, kTamsu5, records::Claim{}));
  {
    syncsafe::testing::WriteFaults faults(env_.inbox().dir() / "imported", 1);
    EXPECT_EQ(import(), std::unexpected(ImportError::Io));
  }
  EXPECT_TRUE(fs::exists(folder("tamsu-5") / "manifest.json"));
  EXPECT_TRUE(read_refusal(env_.inbox(), kPhoneA, kTamsu5));
  EXPECT_TRUE(records::deserialize_claim(env_.inbox().dir(), kPhoneA, kTamsu5));
  EXPECT_TRUE(env_.inbox().open_inbox_file(kPhoneA, kTamsu5, "manifest.json"));
  EXPECT_EQ(import(), "tamsu-5");
  EXPECT_TRUE(record_of("tamsu-5").contains("audio"));
  EXPECT_FALSE(read_refusal(env_.inbox(), kPhoneA, kTamsu5));
}

// The phone's new notes land, then the import record cannot be written
// (a full disk, a crash): the import runs again from the same staging. The
// notes in the folder are the phone's own, not an edit made here, so the
// record names them written and the phone's next notes land too.
TEST_F(ImportRecordsTest, NotesLandedByACutShortImportStayThePhones) {
  const std::string n1 = R"({"schema_version":1,"text":"one"})";
  const std::string n2 = R"({"schema_version":1,"text":"two"})";
  const std::string n3 = R"({"schema_version":1,"text":"three"})";
  again({{"notes.json", n1}});
  stage_audio_session(kPhoneA);
  stage("notes.json", n2);
  {
    syncsafe::testing::WriteFaults faults(env_.inbox().dir() / "imported", 1);
    EXPECT_EQ(import(), std::unexpected(ImportError::Io));
  }
  EXPECT_EQ(local("notes.json"), n2);
  ASSERT_EQ(import(), "tamsu-5");
  const ImportRecord record = record_of("tamsu-5");
  EXPECT_EQ(record.at("written.notes"), common::sha256_tagged_hex(n2));
  EXPECT_FALSE(record.contains("rejected.notes"));
  again({{"notes.json", n3}});
  EXPECT_EQ(local("notes.json"), n3);
}

// Notes edited here set the phone's aside, and they stay set aside through
// later imports that bring no notes: the record still names them, so the
// next hello does not ask for them again.
TEST_F(ImportRecordsTest, PhoneNotesSetAsideStaySoWithoutAnUpload) {
  const std::string phone = R"({"schema_version":1,"text":"phone"})";
  again({{"notes.json", R"({"schema_version":1,"text":"first"})"}});
  write_local("notes.json", R"({"schema_version":1,"text":"desk"})");
  again({{"notes.json", phone}});
  ASSERT_EQ(record_of("tamsu-5").at("rejected.notes"), common::sha256_tagged_hex(phone));
  records::Claim claim;
  claim.inputs = {{"notes", common::sha256_tagged_hex(phone)}};
  stage_audio_session(kPhoneA);
  ASSERT_TRUE(records::serialize_claim(env_.inbox().dir(), kPhoneA, kTamsu5, claim));
  ASSERT_EQ(import(), "tamsu-5");
  EXPECT_EQ(record_of("tamsu-5").at("rejected.notes"), common::sha256_tagged_hex(phone));
  EXPECT_EQ(local("notes.json"), R"({"schema_version":1,"text":"desk"})");
}

TEST_F(ImportRecordsTest, ASessionMovesToANewPhoneOnlyWithItsAudioAndItsOldPhoneGone) {
  stage_audio_session(kPhoneA);
  ASSERT_EQ(import(), "tamsu-5");
  const std::string audio = record_of("tamsu-5").at("audio");

  // A still paired: B's upload of the same recording is a session of its
  // own, and A's is untouched.
  const auto a_before = snapshot(folder("tamsu-5"));
  stage_audio_session(kPhoneB);
  ASSERT_EQ(import(kPhoneB), "tamsu-900000000000");
  EXPECT_TRUE(snapshot(folder("tamsu-5")) == a_before) << "a file of A's session changed";
  EXPECT_EQ(record_of("tamsu-5").at("audio"), audio);

  // A unpaired: B's upload re-homes A's session.
  log::Capture logs;
  stage_audio_session(kPhoneB, "tamsu-5");
  ImportContext c = context(kPhoneB);
  c.paired = {std::string(kPhoneB)};
  // The renumbered copy is B's own now, so it is what B's id finds first;
  // take it away to look at A's session alone.
  ASSERT_TRUE(
      remove_imported_session(env_.inbox(), env_.sessions(), kPhoneB, "tamsu-900000000000"));
  ASSERT_EQ(import_phone_session(c), "tamsu-5");
  EXPECT_EQ(text_member(read_manifest(folder("tamsu-5")), "origin_device"), kPhoneB);
  EXPECT_EQ(record_of("tamsu-5", kPhoneB).at("audio"), audio);
  EXPECT_EQ(logs.count("sync: tamsu-5 answers to phone-B now; phone-A listed it before"), 1);
  EXPECT_FALSE(fs::exists(folder("tamsu-900000000001")));
}

}  // namespace
}  // namespace tamsu::phone_sync
