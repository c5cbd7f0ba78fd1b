/*
 * Exercises listing, naming, adding and removing a session's speakers against session files on
 * disk, then reads those files back to see what each edit left. Most tests build their session
 * from a list of speaker ids, one segment per id, and compare the listed rows as "id=name"
 * strings, so a single comparison covers both order and naming. The later tests make chosen file
 * writes fail, or stop the removal at successive steps, and check that the files still agree with
 * one another. Fault objects must be gone before the edit is tried again, which is why they live
 * in inner scopes or an optional.
 */
#include "tamsu/sessions/speakers.hpp"

#include <cerrno>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "session_fixtures.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

using namespace testing;

// A session whose transcript's segments carry these speaker ids, in order.
fs::path speaker_session(const sealfile::testing::SealedProfile& profile,
                         const std::vector<std::uint32_t>& ids) {
  const fs::path folder = profile.session("tamsu-1");
  chunked_manifest(folder, "tamsu-1", {{1, 60}});
  records::SessionTranscript transcript;
  records::ChunkTranscript chunk;
  // The track's kind stays at its default, which the labels treat as the microphone: a session
  // left with one speaker here lists it as "Me", while two or more get letters.
  chunk.chunk_index = 1;
  records::TrackTranscript track;
  // Segment i runs from i * 1000 to i * 1000 + 500 ms, so a cluster's speech time is 500 ms for
  // each time its id is in the list. The spaces around the text are there to show that the sample
  // is trimmed.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    track.segments.push_back(seg(static_cast<std::uint32_t>(i * 1000),
                                 static_cast<std::uint32_t>(i * 1000 + 500),
                                 fmt::format("  line {}  ", i)));
    track.segments.back().speaker_id = ids[i];
  }
  chunk.tracks.push_back(track);
  transcript.chunks.push_back(chunk);
  write_transcript_file(folder / "transcript.json", transcript);
  return folder;
}

// Rows become strings such as "7=Person A", kept in row order, so a wrong position fails the
// comparison just as a wrong name does.
std::vector<std::string> names_of(const std::vector<SessionSpeakerRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows)
    out.push_back(fmt::format("{}={}", row.cluster_id, row.display_name));
  return out;
}

TEST(ListSessionSpeakers, DefaultNamesInOrderOfFirstAppearance) {
  sealfile::testing::SealedProfile dir;
  // Cluster 7 comes first and returns later, and 3 follows it, so sorting by id or listing a
  // repeat twice would both show.
  const fs::path folder = speaker_session(dir, {7, 3, 7, 5});
  auto rows = list_session_speakers(sealfile::sealing_state(), folder, "tamsu-1");
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(names_of(*rows), (std::vector<std::string>{"7=Person A", "3=Person B", "5=Person C"}));
  EXPECT_EQ((*rows)[0].speech_ms, 1000u);
  EXPECT_EQ((*rows)[0].sample_text, "line 0");
  // Cluster 3 has no label, so its absent values must appear as null with their keys still
  // present, not be left out of the object.
  EXPECT_EQ(speaker_rows_json({(*rows)[1]}),
            R"([{"cluster_id":3,"display_name":"Person B","email":null,"voiceprint_id":null,)"
            R"("match_confidence":null,"is_user_labeled":false,"sample_text":"line 1",)"
            R"("speech_ms":500,"side":"remote","mixed_voices":false}])");

  // Ids 100 to 126 make one cluster more than the alphabet has letters.
  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 0; i < 27; ++i) many.push_back(100 + i);

  auto crowd =
      list_session_speakers(sealfile::sealing_state(), speaker_session(dir, many), "tamsu-1");
  ASSERT_TRUE(crowd);
  ASSERT_EQ(crowd->size(), 27u);
  // Letters stop at Z: index 24 is Y, 25 is Z, and index 26 gets Z again. Two unnamed clusters can
  // therefore share a name, and the cluster id is what tells them apart.
  EXPECT_EQ((*crowd)[24].display_name, "Person Y");
  EXPECT_EQ((*crowd)[25].display_name, "Person Z");
  EXPECT_EQ((*crowd)[26].display_name, "Person Z");
}

// The panel's name of an unnamed cluster is the one its lines carry in the
// readable transcript: renaming "Person A" there must rename the voice the
// transcript calls "Person A". The transcript letters skip named clusters
// and leave a lone microphone speaker "Me".
TEST(ListSessionSpeakers, DefaultNamesAreTheTranscriptsLabels) {
  // One session per case: the ids on each track in speaking order, the names given before listing,
  // and the rows expected.
  struct Case {
    std::vector<std::uint32_t> mic, system;
    std::map<std::uint32_t, std::string> named;
    std::vector<std::string> rows;
  };
  // In the first case cluster 1 is alone on the microphone and is "Me"; 3 is named and uses up no
  // letter, so 5 gets B, not C. In the second, two microphone speakers rule out "Me", even though
  // one of them is named. In the third, cluster 4 is on both tracks and still has one row and one
  // letter. In the last, nobody is on the microphone.
  const Case cases[] = {
      {{1}, {7, 3, 5}, {{3, "Ada"}}, {"1=Me", "7=Person A", "3=Ada", "5=Person B"}},
      {{1, 2}, {7}, {{1, "Ada"}}, {"1=Ada", "2=Person A", "7=Person B"}},
      {{4, 2}, {7, 4}, {}, {"4=Person A", "2=Person B", "7=Person C"}},
      {{}, {7, 3}, {}, {"7=Person A", "3=Person B"}},
  };
  for (const Case& c : cases) {
    sealfile::testing::SealedProfile dir;
    const fs::path folder = dir.session("tamsu-1");
    chunked_manifest(folder, "tamsu-1", {{1, 60}});
    records::ChunkTranscript chunk;
    chunk.chunk_index = 1;
    std::uint32_t at = 0;
    // The microphone track goes in first because rows follow the order of the tracks in the chunk.
    // It is added even when it has no segments, as in the last case.
    for (auto [kind, ids] : {std::pair{records::TranscriptTrack::Mic, &c.mic},
                             std::pair{records::TranscriptTrack::System, &c.system}}) {
      records::TrackTranscript track;
      track.track = kind;
      for (std::uint32_t id : *ids) {
        track.segments.push_back(seg(at, at + 1000, fmt::format("Words of cluster {}.", id)));
        track.segments.back().speaker_id = id;
        // The time runs on from one track to the next, so the system segments start after the
        // microphone's and no two segments overlap.
        at += 5000;
      }
      chunk.tracks.push_back(track);
    }
    records::SessionTranscript transcript;
    transcript.chunks.push_back(chunk);
    write_transcript_file(folder / "transcript.json", transcript);
    for (const auto& [id, name] : c.named)
      ASSERT_TRUE(set_session_speaker_label(folder, "tamsu-1", {id, name, {}}, 1));

    auto rows = list_session_speakers(sealfile::sealing_state(), folder, "tamsu-1");
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(names_of(*rows), c.rows);
    auto markdown = render_session_transcript_markdown(folder, load_manifest_chunk_map(folder));
    ASSERT_TRUE(markdown) << markdown.error().text;
    // The search is for a whole line such as "**Person A**: Words of cluster 7.", which ties the
    // listed name to that cluster's own words and not just to some place in the text. The texts
    // are shorter than the sample limit, and every cluster here has one, so the sample can be
    // dereferenced.
    for (const SessionSpeakerRow& row : *rows)
      EXPECT_NE(markdown->find(fmt::format("**{}**: {}", row.display_name, *row.sample_text)),
                std::string::npos)
          << row.cluster_id << " in\n"
          << *markdown;
  }
}

TEST(AddSessionSpeaker, IdsAboveEveryOneInUse) {
  sealfile::testing::SealedProfile dir;
  // Ids 0 and 4 lie below the range for speakers added by hand, so the first addition starts at
  // the bottom of that range, 10000, and not at 5.
  const fs::path folder = speaker_session(dir, {0, 4});
  EXPECT_EQ(add_session_speaker(folder, "tamsu-1", " Ada ", "", std::nullopt, 5), 10000u);
  // Id 10000 is on no segment, so the next choice has to find it in the manifest's speaker map:
  // the highest is 10000, and the new id is 10001.
  EXPECT_EQ(add_session_speaker(folder, "tamsu-1", "Bo", std::nullopt, "vp-1", 6), 10001u);
  auto manifest = read_manifest_in_dir(folder);
  ASSERT_EQ(manifest->speaker_map.size(), 2u);
  EXPECT_EQ(manifest->speaker_map[0].display_name, "Ada");
  // Adding a speaker stores the address as given, while naming a cluster turns a blank address
  // into none.
  EXPECT_EQ(manifest->speaker_map[0].email, "") << "an empty address stays empty";
  EXPECT_EQ(manifest->speaker_map[1].voiceprint_id, "vp-1");
  EXPECT_TRUE(recording::read_session_run_id(folder)) << "the session got its run id";

  // The folder is removed so that the labels 10000 and 10001 do not carry over into the second
  // session.
  fs::remove_all(folder);
  // Here the high id is only in the transcript, which shows that segments count as well as labels:
  // 20000 gives 20001.
  const fs::path high = speaker_session(dir, {20000});
  EXPECT_EQ(add_session_speaker(high, "tamsu-1", "C", std::nullopt, std::nullopt, 5), 20001u);
  // A blank name is refused before an id is chosen or a file is written.
  EXPECT_EQ(add_session_speaker(high, "tamsu-1", "  ", std::nullopt, std::nullopt, 5).error(),
            SessionError::of(SessionError::Kind::Config, "display_name is required"));
}

// Without speakers.json too; the log carries ids, never the name or address.
TEST(SetSessionSpeakerLabel, NamesTheClusterEverywhere) {
  sealfile::testing::SealedProfile dir;
  const fs::path folder = speaker_session(dir, {7, 3});
  // The capture covers both edits below, and the loop further down searches every record it
  // collected.
  log::Capture logs;
  ASSERT_TRUE(
      set_session_speaker_label(folder, "tamsu-1", {3, " Ada Lovelace ", " ada@example.org "}, 42));
  ASSERT_TRUE(add_session_speaker(folder, "tamsu-1", "Grace Hopper", "grace@example.org",
                                  std::nullopt, 43));
  auto manifest = read_manifest_in_dir(folder);
  ASSERT_EQ(manifest->speaker_map.size(), 2u);
  EXPECT_EQ(manifest->speaker_map[0].display_name, "Ada Lovelace");
  EXPECT_EQ(manifest->speaker_map[0].email, "ada@example.org");
  const auto run = recording::read_session_run_id(folder);
  ASSERT_TRUE(run) << "the session got its run id";
  // The record in meta.json is keyed first by run id and then by the cluster id as text, hence "3"
  // and not 3.
  const records::SessionMeta meta = recording::read_session_meta(folder);
  EXPECT_EQ(meta.speaker_maps.at(*run).at("3").display_name, "Ada Lovelace");
  // Speakers found in the transcript come first, in order of appearance. Cluster 10000 has a label
  // but no segments, so it goes after them.
  auto rows = list_session_speakers(sealfile::sealing_state(), folder, "tamsu-1");
  EXPECT_EQ(names_of(*rows),
            (std::vector<std::string>{"7=Person A", "3=Ada Lovelace", "10000=Grace Hopper"}));
  for (const auto& record : logs.records()) {
    for (const char* secret : {"Ada", "Grace", "example.org"})
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
  }
  // A blank name takes the label off again.
  ASSERT_TRUE(set_session_speaker_label(folder, "tamsu-1", {3, " ", std::nullopt}, 44));
  // The label left is the one for the added speaker, 10000: clearing one cluster's name must not
  // touch another's.
  EXPECT_EQ(read_manifest_in_dir(folder)->speaker_map.size(), 1u);
}

// Each change applies to the manifest's current version.
TEST(SetSessionSpeakerLabel, ARenameRacingTheRecorderLosesNeither) {
  sealfile::testing::SealedProfile dir;
  const fs::path folder = speaker_session(dir, {1});
  // The recorder appends chunks 2 to 40 while the main thread renames. A rename may land between
  // its load and its update, so the change has to be applied to the manifest as it is then, not to
  // the copy loaded earlier.
  std::thread recorder([&] {
    for (std::uint32_t index = 2; index <= 40; ++index) {
      auto handle = recording::load_session_manifest(folder);
      ASSERT_TRUE(handle);
      ASSERT_TRUE(recording::update_session_manifest(*handle, [&](records::SessionManifest& m) {
        records::ChunkManifest chunk;
        chunk.index = index;
        chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
        m.chunks.push_back(chunk);
      }));
    }
  });
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(
        set_session_speaker_label(folder, "tamsu-1", {1, fmt::format("Name {}", i), {}}, i));
  // The manifest is read only after the join, once neither side has a write still to come.
  recorder.join();
  auto manifest = read_manifest_in_dir(folder);
  // One chunk from the fixture plus 39 appended makes 40; a lost update would leave fewer. The 40
  // renames replace one label and do not pile up, and the last, with i at 39, is the one that
  // stays.
  EXPECT_EQ(manifest->chunks.size(), 40u);
  ASSERT_EQ(manifest->speaker_map.size(), 1u);
  EXPECT_EQ(manifest->speaker_map[0].display_name, "Name 39");
}

// The speaker of each segment of the transcript file's first track.
std::vector<std::optional<std::uint32_t>> first_track_speakers(const fs::path& file) {
  std::vector<std::optional<std::uint32_t>> out;
  // The at calls throw on a transcript without a chunk or track, so a broken file fails the test
  // instead of being read out of bounds.
  const records::SessionTranscript transcript = read_transcript_file(file);
  for (const records::Segment& segment : transcript.chunks.at(0).tracks.at(0).segments)
    out.push_back(segment.speaker_id);
  return out;
}

TEST(RemoveSpeakerCluster, ClearsItInBothTranscripts) {
  sealfile::testing::SealedProfile dir;
  const fs::path folder = speaker_session(dir, {7, 3, 7});
  write_transcript_file(folder / "transcript.dedup.json",
                        read_transcript_file(folder / "transcript.json"));
  // The cluster gets a name first so that the removal has a label to drop as well as segments to
  // clear.
  ASSERT_TRUE(set_session_speaker_label(folder, "tamsu-1", {7, "Ada", {}}, 1));
  log::Capture logs;
  auto removed = remove_speaker_cluster(folder, "tamsu-1", 7, 2);
  ASSERT_TRUE(removed) << removed.error().text;
  for (const char* name : {"transcript.json", "transcript.dedup.json"}) {
    const auto transcript = read_transcript_file(folder / name);
    const auto& segments = transcript.chunks[0].tracks[0].segments;
    EXPECT_FALSE(segments[0].speaker_id) << name;
    EXPECT_EQ(segments[1].speaker_id, 3u) << name;
  }
  EXPECT_TRUE(read_manifest_in_dir(folder)->speaker_map.empty());
  // One line is logged per transcript file, and each file had two segments of cluster 7.
  EXPECT_EQ(logs.count_containing("segments_cleared=2"), 2);
  auto rows = list_session_speakers(sealfile::sealing_state(), folder, "tamsu-1");
  // The lone microphone speaker left, named as its lines read.
  EXPECT_EQ(names_of(*rows), std::vector<std::string>{"3=Me"});
  // The folder check comes before any loading, so a missing session is reported as not found and
  // not as a recording error.
  EXPECT_EQ(remove_speaker_cluster(dir.root() / "gone", "gone", 7, 2).error().kind,
            SessionError::Kind::SessionNotFound);
}

// transcript.json cannot be written once transcript.dedup.json has lost
// the cluster: the removal fails and the two transcripts still agree, the
// cluster on the same segments of both; asked again, it clears both.
TEST(RemoveSpeakerCluster, AFailedTranscriptWriteLeavesBothTranscriptsAlike) {
  sealfile::testing::SealedProfile dir;
  const fs::path folder = speaker_session(dir, {7, 3, 7});
  write_transcript_file(folder / "transcript.dedup.json",
                        read_transcript_file(folder / "transcript.json"));
  const auto speakers = [&](const char* name) { return first_track_speakers(folder / name); };
  {
    // The inner scope ends the fault before the transcripts are read back and the removal is tried
    // again.
    syncsafe::testing::AppendFaults disk(folder, {"transcript.json"});
    disk.hold_whole_files(true);
    disk.fail_with(syncsafe::IoError::from_errno(ENOSPC));
    auto removed = remove_speaker_cluster(folder, "tamsu-1", 7, 2);
    ASSERT_FALSE(removed);
    // The error must name the file that failed, since the removal writes two.
    EXPECT_NE(removed.error().text.find("transcript.json"), std::string::npos)
        << removed.error().text;
  }
  const std::vector<std::optional<std::uint32_t>> kept = {7u, 3u, 7u};
  EXPECT_EQ(speakers("transcript.json"), kept);
  EXPECT_EQ(speakers("transcript.dedup.json"), kept);
  // The first attempt got past the label step before it failed, so a second has to work with no
  // label to remove and still find the segments to clear.
  ASSERT_TRUE(remove_speaker_cluster(folder, "tamsu-1", 7, 3));
  const std::vector<std::optional<std::uint32_t>> cleared = {std::nullopt, 3u, std::nullopt};
  EXPECT_EQ(speakers("transcript.json"), cleared);
  EXPECT_EQ(speakers("transcript.dedup.json"), cleared);
}

// The removal stopped at each of its file steps in turn, every later step
// failing as after a kill: whatever step it stops at, the two transcripts
// still agree on the cluster's segments (both cleared or both not), but
// for a stop exactly between their two renames.
TEST(RemoveSpeakerCluster, AStopAtAnyStepLeavesBothTranscriptsAlike) {
  sealfile::testing::SealedProfile dir;
  std::size_t stops_in_transcripts = 0;
  // The loop has no upper bound: n is the file step to stop at, and once n is past the last step
  // the fault never fires, the removal succeeds and the loop ends.
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // A stopped removal may leave the session half changed, so every round starts from a fresh
    // one.
    fs::remove_all(dir.session("tamsu-1"));
    const fs::path folder = speaker_session(dir, {7, 3, 7});
    write_transcript_file(folder / "transcript.dedup.json",
                          read_transcript_file(folder / "transcript.json"));
    std::optional<syncsafe::testing::WriteFaults> faults(std::in_place, dir.root(), n);
    auto removed = remove_speaker_cluster(folder, "tamsu-1", 7, 2);
    // What the fault saw is copied out before the reset, which has to come before the transcripts
    // are read back below.
    const auto failed = faults->failed_path();
    const bool fired = faults->fired();
    faults.reset();
    if (!fired) {
      ASSERT_TRUE(removed) << removed.error().text;
      break;
    }
    ASSERT_TRUE(failed);
    // Stops at other files, such as the manifest, are passed over, as only the transcripts are
    // compared here.
    if (failed->filename().string().find("transcript") == std::string::npos) continue;
    ++stops_in_transcripts;
    // With transcript.dedup.json already replaced, putting it back fails too, since every later
    // step does. This is the one stop where the two may differ; it still counts towards the total.
    if (*failed == folder / "transcript.json") continue;  // between the two renames
    EXPECT_EQ(first_track_speakers(folder / "transcript.json"),
              first_track_speakers(folder / "transcript.dedup.json"))
        << "stopped at " << failed->filename();
  }
  // Without this count the test would pass even if no stop ever fell on a transcript.
  EXPECT_GE(stops_in_transcripts, 3u) << "both new contents and a rename were stopped at";
}

// meta.json, the record the manifest's names mirror, cannot be written: a
// rename or a removal fails and leaves the names as they were, in the
// manifest the speakers list reads as well as in meta.json, so no later
// mirror takes back a name the list has shown.
TEST(SpeakerEdits, AFailedRecordWriteLeavesTheNamesAsTheyWere) {
  struct Case {
    const char* name;
    std::function<Result<void>(const fs::path&)> edit;
  };
  const Case cases[] = {
      {"rename",
       [](const fs::path& folder) {
         return set_session_speaker_label(folder, "tamsu-1", {7, "Grace", "g@example.org"}, 2);
       }},
      {"removal",
       [](const fs::path& folder) { return remove_speaker_cluster(folder, "tamsu-1", 7, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sealfile::testing::SealedProfile dir;
    const fs::path folder = speaker_session(dir, {7, 3});
    // Both edits need an existing label, so that a change made in spite of the failed write would
    // be visible.
    ASSERT_TRUE(set_session_speaker_label(folder, "tamsu-1", {7, "Ada", {}}, 1));
    const auto names = [&] {
      return names_of(*list_session_speakers(sealfile::sealing_state(), folder, "tamsu-1"));
    };
    // The rows are "7=Ada" and "3=Person A" at this point.
    const auto before = names();
    const records::SessionMeta meta_before = recording::read_session_meta(folder);
    {
      syncsafe::testing::AppendFaults disk(folder, {"meta.json"});
      disk.hold_whole_files(true);
      disk.fail_with(syncsafe::IoError::from_errno(ENOSPC));
      EXPECT_FALSE(c.edit(folder));
    }
    EXPECT_EQ(names(), before);
    // For the removal, this shows the label is still held in the manifest itself.
    EXPECT_EQ(read_manifest_in_dir(folder)->speaker_map.size(), 1u);
    EXPECT_TRUE(records::session_meta_eq(recording::read_session_meta(folder), meta_before));
    // The removal takes the label off before it touches the transcripts, so a failure there must
    // leave the segments with their speaker.
    EXPECT_EQ(
        read_transcript_file(folder / "transcript.json").chunks[0].tracks[0].segments[0].speaker_id,
        7u);
    // Once the disk takes writes again, the edit goes through.
    ASSERT_TRUE(c.edit(folder));
    // The rename now lists "7=Grace"; the removal leaves cluster 3 alone on the microphone, listed
    // as "Me".
    EXPECT_NE(names(), before);
  }
}

}  // namespace
}  // namespace tamsu::sessions
