/*
 * Writes recorded sessions into temporary folders, deletes or spoils their derived files, and
 * checks what is then listed as missing, rebuilt, kept aside or left alone. The early tests call
 * the search and its helpers directly, the later ones go through a single repair, a repair request
 * and the sweep. Two tests run a second thread against a held lock or a stalled write, so that the
 * overlap they are about takes place. Tests with a SealedProfile cover files that are stored
 * sealed, some of them after the sealing keys are cleared.
 */
#include "tamsu/sessions/integrity.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "playback_testing.hpp"
#include "session_fixtures.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/sessions/session_read.hpp"
#include "tamsu/sessions/speakers.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

using namespace testing;
using A = IntegrityArtifact;

// Leaves the manifest, transcript.json and the chunks, from which the rest can be built. Removing
// a file that is not there is no error, so it does not matter which of them the fixture wrote.
void remove_derived(const fs::path& folder) {
  for (const char* name : {"transcript.dedup.json", "transcript.md", "summary.json"})
    fs::remove(folder / name);
}

TEST(FindMissingArtifacts, WhatASessionLacks) {
  tamsu::testing::TempDir dir;
  const fs::path unfinished = dir.path() / "tamsu-1";
  write_recorded_session(unfinished, "tamsu-1", {.chunks = 1, .seconds = 1, .finalized = false});
  remove_derived(unfinished);
  // Everything derived is gone and AI artifacts are asked for, yet nothing is listed, because the
  // manifest is not finalized.
  EXPECT_TRUE(find_missing_artifacts(unfinished, true).empty());

  const fs::path folder = dir.path() / "tamsu-2";
  write_recorded_session(folder, "tamsu-2", {.chunks = 1, .seconds = 1});
  remove_derived(folder);
  EXPECT_EQ(find_missing_artifacts(folder, false),
            (std::vector<A>{A::Dedup, A::RerenderMd, A::BuildOpus}));
  // The summary and the chapters are listed although transcript.md is not on disk: RerenderMd
  // stands ahead of them in the same list, and that is enough.
  EXPECT_EQ(find_missing_artifacts(folder, true),
            (std::vector<A>{A::Dedup, A::RerenderMd, A::BuildOpus, A::Summary, A::Chapters}));
  // Only the transcript: no audio to build from.
  fs::remove_all(folder / "chunks");
  EXPECT_EQ(find_missing_artifacts(folder, false), (std::vector<A>{A::Dedup, A::RerenderMd}));
  // With no folder there is no manifest to read, which ends the search with an empty list and no
  // error.
  EXPECT_TRUE(find_missing_artifacts(dir.path() / "missing", true).empty());
}

TEST(FindMissingArtifacts, SealedAudioOfALockedVaultAndUnsafePaths) {
  sealfile::testing::SealedProfile profile;
  const fs::path folder = profile.session("tamsu-1");
  write_recorded_session(folder, "tamsu-1", {.chunks = 1, .seconds = 1});
  // Shows that the sealed chunk files open while the keys are there, so the empty list further
  // down is owed to the clearing of the keys.
  EXPECT_EQ(find_missing_artifacts(folder, false), std::vector<A>{A::BuildOpus});
  // The vault locks; the manifest, written plain, still reads.
  auto manifest = read_manifest_in_dir(folder);
  sealfile::sealing_state().clear_sealing_keys();
  std::ofstream(folder / "manifest.json", std::ios::trunc)
      << *records::encode_session_manifest_pretty(*manifest);
  // An unreadable manifest would also give an empty list, and the next check would then pass
  // without having looked at a chunk.
  ASSERT_TRUE(read_manifest_in_dir(folder));
  EXPECT_TRUE(find_missing_artifacts(folder, false).empty()) << "no BuildOpus while locked";

  tamsu::testing::TempDir dir;
  const fs::path climbing = dir.path() / "tamsu-2";
  records::SessionManifest unsafe =
      write_recorded_session(climbing, "tamsu-2", {.chunks = 1, .seconds = 1});
  // This path leads back into the same folder, so it is refused for its ".." and not for where it
  // ends.
  unsafe.chunks[0].system_wav_relative = "../tamsu-2/chunks/0001/system.wav";
  write_bytes(climbing / "manifest.json", *records::encode_session_manifest_pretty(unsafe));
  EXPECT_TRUE(find_missing_artifacts(climbing, false).empty());
  EXPECT_FALSE(chunk_paths_are_safe(unsafe.chunks));
  // Called directly, past the search that would have left BuildOpus out, so the path check inside
  // build_opus_for has to refuse it. No services are needed for this artifact.
  EXPECT_EQ(repair_artifact({}, climbing, "tamsu-2", A::BuildOpus).error(),
            SessionError::of(SessionError::Kind::Config,
                             "manifest chunk path is absolute or contains '..'"));
}

// Runs chunk_has_unreadable_file over files that open, files that do not, a directory, and paths
// that lead nowhere.
TEST(ChunkHasUnreadableFile, Table) {
  sealfile::testing::SealedProfile sealed;
  const fs::path session = sealed.session("tamsu-1");
  fs::create_directories(session / "chunks" / "0001");
  const std::vector<std::int16_t> samples(1600, 100);
  ASSERT_TRUE(sealfile::write_session_file_atomic(
      {session / "chunks" / "0001" / "sealed.wav", samples, 16000}));
  // These few bytes are there as a regular file but do not open as media, which is the one
  // condition that makes a chunk unreadable. The file without bytes beside it does open.
  std::ofstream(session / "chunks" / "0001" / "record.wav") << "TSR1 1\n";
  std::ofstream(session / "chunks" / "0001" / "empty.wav") << "";
  // A directory with the name of an audio file is not a regular file and must be passed over.
  fs::create_directories(session / "chunks" / "0001" / "folder.wav");
  struct Case {
    const char* mic;
    const char* system;
    std::optional<std::string> aec;
    bool unreadable;
  };
  // The record file comes first as the microphone and later as the echo-cancelled path, since one
  // bad file in either place is enough. Files that are missing give false, and so does a path that
  // climbs out of the session.
  const Case cases[] = {
      {"chunks/0001/record.wav", "", std::nullopt, true},
      {"chunks/0001/folder.wav", "chunks/0001/missing.wav", std::nullopt, false},
      {"chunks/0001/missing.wav", "chunks/0001/missing2.wav", std::string("gone.wav"), false},
      {"chunks/0001/sealed.wav", "chunks/0001/empty.wav", std::nullopt, false},
      {"chunks/0001/sealed.wav", "chunks/0001/sealed.wav", std::string("chunks/0001/record.wav"),
       true},
      {"../tamsu-1/chunks/0001/record.wav", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    records::ChunkManifest chunk;
    chunk.mic_wav_relative = c.mic;
    chunk.system_wav_relative = c.system;
    chunk.mic_aec_wav_relative = c.aec;
    EXPECT_EQ(chunk_has_unreadable_file(session, chunk), c.unreadable) << c.mic;
  }
  EXPECT_EQ(integrity_artifact_name(A::BuildOpus), "BuildOpus");
  EXPECT_EQ(integrity_artifact_name(A::Chapters), "Chapters");
}

// The Markdown is rendered after the deduplicated transcript exists; the AI
// artifacts only with both generators and leave to use them.
TEST(RepairSessionArtifacts, RebuildsInOrderAndAskesForAiOnlyWhenAllowed) {
  tamsu::testing::TempDir dir;
  const fs::path folder = dir.path() / "tamsu-1";
  write_recorded_session(folder, "tamsu-1", {.chunks = 1, .seconds = 1});
  remove_derived(folder);
  std::vector<std::string> calls;
  IntegrityServices services;
  // Writes the file that Dedup stands for, so later searches find it present. copy_file fails when
  // the target exists, so a second call would not go unnoticed.
  services.dedup = [&](std::string_view id) -> Result<void> {
    calls.push_back("dedup " + std::string(id));
    fs::copy_file(folder / "transcript.json", folder / "transcript.dedup.json");
    return {};
  };
  services.summary = [&](std::string_view) -> Result<void> {
    calls.push_back("summary");
    return std::unexpected(SessionError::of(SessionError::Kind::Config, "no provider"));
  };
  // The three are Dedup, RerenderMd and BuildOpus. AI is allowed here, but the chapters callback
  // is not set yet, so the summary callback is not called either.
  EXPECT_EQ(repair_session_artifacts(services, folder, "tamsu-1", true).rebuilt, 3u)
      << "no chapters generator: neither AI artifact";
  EXPECT_EQ(calls, std::vector<std::string>{"dedup tamsu-1"});
  EXPECT_TRUE(fs::exists(folder / "transcript.md"));
  EXPECT_TRUE(fs::exists(folder / "meeting.opus"));

  calls.clear();
  // Succeeds without writing chapters.json. It still counts as rebuilt, because the loop goes by
  // the callback's result and does not look at the folder.
  services.chapters = [&](std::string_view) -> Result<void> {
    calls.push_back("chapters");
    return {};
  };
  log::Capture logs;
  // Everything else was built by the first call, so with AI not allowed nothing is left to do and
  // no callback runs.
  EXPECT_EQ(repair_session_artifacts(services, folder, "tamsu-1", false).rebuilt, 0u);
  const RepairOutcome with_ai = repair_session_artifacts(services, folder, "tamsu-1", true);
  // The summary fails and the chapters are still asked for: one success and one failure out of two
  // entries.
  EXPECT_EQ(with_ai.rebuilt, 1u);
  EXPECT_EQ(with_ai.failures,
            std::vector<std::string>{"Could not rebuild the summary: no provider"})
      << "a failed artifact is named, never taken for one that was present";
  EXPECT_EQ(calls, (std::vector<std::string>{"summary", "chapters"}));
  // The log line carries the enumerator's name, "Summary", where the failure text says "the
  // summary".
  EXPECT_EQ(logs.count_containing("repair_session tamsu-1 Summary: no provider"), 1);
}

// A speaker renamed while the check rebuilds transcript.md: the Markdown it
// leaves names the speaker as renamed, not as it was when the check began.
TEST(RepairSessionArtifacts, ATranscriptRebuiltDuringARenameKeepsTheNewName) {
  tamsu::testing::TempDir dir;
  const fs::path folder = dir.path() / "tamsu-1";
  write_recorded_session(folder, "tamsu-1", {.chunks = 1, .seconds = 1});
  // The old name has to be stored first, or the last check could not tell an old rendering from a
  // new one.
  ASSERT_TRUE(set_session_speaker_label(folder, "tamsu-1", {1, "Old Name", std::nullopt}, 1));
  fs::remove(folder / "transcript.md");
  // Stays empty until the thread has a result, so a repair that did not run is told apart from one
  // that failed.
  std::optional<Result<void>> repaired;
  std::thread repairing;
  {
    // The check waits for the session's lifecycle lock to write; the rename
    // and its own rendering go on meanwhile.
    auto lifecycle = recording::lock_session_lifecycle();
    repairing =
        std::thread([&] { repaired = repair_artifact({}, folder, "tamsu-1", A::RerenderMd); });
    // Long enough for a check that renders before it takes the lock to render.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(set_session_speaker_label(folder, "tamsu-1", {1, "New Name", std::nullopt}, 2));
    EXPECT_TRUE(rerender_transcript_md(folder, "tamsu-1"));
  }
  // The lock went with the block above, so the repair can go on. Its result is read only after the
  // join, as nothing else guards it.
  repairing.join();
  // The repair must succeed and not give up: a renamed speaker leaves the chunk list as it was, so
  // still_built_from holds.
  ASSERT_TRUE(repaired && *repaired) << (repaired ? repaired->error().text : "");
  std::ifstream file(folder / "transcript.md", std::ios::binary);
  const std::string markdown((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  EXPECT_NE(markdown.find("New Name"), std::string::npos) << markdown;
  EXPECT_EQ(markdown.find("Old Name"), std::string::npos) << markdown;
}

// Matches on the prefix, so the test need not know the time in the name or whether a "-2" follows
// it.
std::vector<fs::path> kept_aside(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(name + ".corrupt-"))
      out.push_back(entry.path());
  return out;
}

// A derived file that cannot be read keeps the meeting from opening; a
// repair keeps its bytes aside and builds it again where it can (the
// Markdown from the transcript records; the summary only with a model).
// What is no damage, or cannot be built again, stays as it is.
TEST(RepairSessionArtifacts, SetsADamagedDerivedFileAsideAndBuildsItAgain) {
  // Says how the file is spoiled before the repair. Bytes goes through write_bytes, NotText and
  // NoRecords are written plainly, and the two sealed kinds change one byte of the file as stored.
  enum class Damage { NotText, SealedFailsItsCheck, SealedWhileLocked, NoRecords, Bytes };
  struct Case {
    const char* name;
    const char* file;
    Damage damage;
    std::string_view bytes;  // what the file holds, for NotText, NoRecords and Bytes
    // True where the file must be moved aside, even if, as with the summary, nothing builds it
    // again. False where it must stay in place byte for byte.
    bool mended;
  };
  const Case cases[] = {
      {"Markdown that is not UTF-8", "transcript.md", Damage::NotText, "# Caf\xe9 \xff\xfe notes\n",
       true},
      {"Markdown sealed that fails its check", "transcript.md", Damage::SealedFailsItsCheck, "",
       true},
      {"Markdown sealed while the vault is locked", "transcript.md", Damage::SealedWhileLocked, "",
       false},
      {"Markdown with no records to render from", "transcript.md", Damage::NoRecords, "\xff\n",
       false},
      {"a summary torn short", "summary.json", Damage::Bytes, R"({"v":2,"session_id":"tam)", true},
      {"a summary that is not UTF-8", "summary.json", Damage::NotText,
       "{\"v\":2,\"tldr\":\"\xff\"}", true},
      {"a summary of a newer version", "summary.json", Damage::Bytes, R"({"v":3})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sealfile::testing::SealedProfile profile;
    const fs::path folder = profile.session("tamsu-1");
    write_recorded_session(folder, "tamsu-1", {.chunks = 1, .seconds = 1});
    ASSERT_TRUE(rerender_transcript_md(folder, "tamsu-1"));
    (void)rebuild_derived_after_edit({}, folder, "tamsu-1");
    // The session starts out lacking nothing, so the rebuilt counts below come from the damage
    // alone.
    ASSERT_TRUE(find_missing_artifacts(folder, false).empty());
    const fs::path path = folder / c.file;
    if (c.damage == Damage::Bytes) {
      write_bytes(path, c.bytes);
    } else if (c.damage == Damage::NotText || c.damage == Damage::NoRecords) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    } else {
      std::string sealed = raw_bytes(path);
      // Keeps the index below in range: the smallest size let through, 41, gives byte 21.
      ASSERT_GT(sealed.size(), 40u);
      // XOR with a value other than zero changes the byte whatever it was. The locked case gets
      // the same change, so even a spoiled file must be left alone while the keys are gone.
      sealed[sealed.size() - 20] ^= 0x5a;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << sealed;
    }
    // Both files must go, since either one counts as records to render from.
    if (c.damage == Damage::NoRecords) {
      fs::remove(folder / "transcript.json");
      fs::remove(folder / "transcript.dedup.json");
    }
    // Cleared only now, because the setup above writes and reads sealed files.
    if (c.damage == Damage::SealedWhileLocked) sealfile::sealing_state().clear_sealing_keys();
    // Taken after the damage and as stored on disk, to be compared with the file kept aside or
    // left in place.
    const std::string damaged = raw_bytes(path);

    log::Capture logs;
    const RepairOutcome outcome = repair_session_artifacts({}, folder, "tamsu-1", false);
    const std::vector<fs::path> aside = kept_aside(folder, c.file);
    if (!c.mended) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(raw_bytes(path), damaged);
      continue;
    }
    EXPECT_TRUE(outcome.failures.empty());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(raw_bytes(aside[0]), damaged) << "the damaged bytes are kept as they were";
    EXPECT_EQ(logs.count_containing("kept aside as " + aside[0].filename().string()), 1);
    if (std::string_view(c.file) == "summary.json") {
      // AI is not allowed in this call, so Summary is not listed: the name stays free and no
      // failure is reported.
      EXPECT_EQ(outcome.rebuilt, 0u) << "no model to write the summary again";
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    // Only the Markdown had gone aside, so exactly one artifact is built.
    EXPECT_EQ(outcome.rebuilt, 1u);
    // Opens the session the way a reader would, which shows that the new Markdown can be read and
    // holds transcript text again.
    auto view = read_session(folder, "tamsu-1");
    ASSERT_TRUE(view) << view.error().text;
    ASSERT_TRUE(view->transcript_md);
    EXPECT_NE(view->transcript_md->find("Chunk 1 opens"), std::string::npos)
        << *view->transcript_md;
    EXPECT_TRUE(find_missing_artifacts(folder, false).empty());
  }
}

// One sweep over three sessions, with a folder left by a deletion beside them, and then a second
// sweep that must find nothing.
TEST(RepairSessionIntegrity, SweepsEverySessionOnce) {
  tamsu::testing::TempDir dir;
  for (const char* id : {"tamsu-1", "tamsu-2", "tamsu-3"}) {
    write_recorded_session(dir.path() / id, id, {.chunks = 1, .seconds = 1});
    fs::remove(dir.path() / id / "transcript.md");
  }
  // With both transcript files gone, this session has nothing to render Markdown from and lacks
  // only its audio. That makes 2 + 2 + 1 = 5 artifacts.
  fs::remove(dir.path() / "tamsu-3/transcript.json");
  fs::remove(dir.path() / "tamsu-3/transcript.dedup.json");
  // What a deletion killed part way left goes first, and is no session.
  write_recorded_session(dir.path() / ".tamsu-4.removing", "tamsu-4", {.chunks = 1, .seconds = 1});
  std::vector<std::string> repaired;
  log::Capture logs;
  std::atomic<bool> stop{false};
  const SweepReport report = repair_session_integrity(
      {}, dir.path(), [&](std::string_view id) { repaired.emplace_back(id); }, stop);
  EXPECT_EQ(report.sessions, 3u);
  EXPECT_EQ(report.artifacts, 5u) << "two Markdown files and three meeting files";
  // Sorted so that the check does not depend on the order in which the folders are listed.
  std::sort(repaired.begin(), repaired.end());
  EXPECT_EQ(repaired, (std::vector<std::string>{"tamsu-1", "tamsu-2", "tamsu-3"}));
  EXPECT_EQ(logs.count_containing("integrity: repaired 5 artifact(s) across 3 session(s)"), 1);
  EXPECT_FALSE(fs::exists(dir.path() / ".tamsu-4.removing"));
  EXPECT_EQ(logs.count_containing("integrity: removed 1 folder(s) a deletion or a clearing left"),
            1);
  // tamsu-3 still has no transcript.md, but it cannot be rendered and so is not listed. The empty
  // callback is allowed.
  EXPECT_EQ(repair_session_integrity({}, dir.path(), {}, stop).artifacts, 0u) << "nothing left";
}

// A split's new session is listed from the moment its manifest is stored,
// before its chunks have moved in. A sweep at that moment leaves it alone:
// the meeting audio made for it once the split is over carries every
// chunk, never silence where a chunk had not yet arrived.
TEST(RepairSessionIntegrity, LeavesASplitsNewSessionAloneUntilTheSplitEnds) {
  using namespace std::chrono_literals;
  tamsu::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path folder = root / "tamsu-1";
  write_recorded_session(folder, "tamsu-1", {.chunks = 3, .seconds = 2});
  // The source lacks nothing, so the sweep goes on to the new session.
  (void)rebuild_derived_after_edit({}, folder, "tamsu-1");
  ASSERT_TRUE(find_missing_artifacts(folder, false).empty());
  // Needed before the split returns, because building_audio looks into this folder while the split
  // is held. The check on new_session_id below confirms the name.
  const fs::path added = root / "tamsu-1700000003";
  // True once a temporary file for meeting.opus appears in the new session, the sign that somebody
  // has begun to build its audio. A folder that is not there yet gives false, without an
  // exception.
  const auto building_audio = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(added, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("meeting.opus.") && name.ends_with(".tmp")) return true;
    }
    return false;
  };
  std::optional<Result<SplitResult>> split;
  std::atomic<bool> swept{false};
  {
    // The split holds still as it moves chunk 3 into the new session.
    syncsafe::testing::AppendFaults disk(root, {"0003"});
    disk.hold_whole_files(true);
    disk.stall_for(10s);
    std::thread splitting([&] { split = split_session({folder, "tamsu-1", {}}, 3000); });
    // The sweep starts only after the split is known to be held, so it meets the new session while
    // that is still incomplete.
    EXPECT_TRUE(disk.wait_for_stalled_write(10s));
    std::thread sweeping([&] {
      const std::atomic<bool> stop{false};
      (void)repair_session_integrity({}, root, {}, stop);
      swept = true;
    });
    // Ends as soon as the sweep is over or has begun on the audio, whichever comes first. At most
    // 1000 rounds of 5 ms pass, about 5 s, which is under the 10 s given to the stall.
    for (int i = 0; i < 1000 && !swept && !building_audio(); ++i) std::this_thread::sleep_for(5ms);
    // Let go before the joins, so that the split can finish without waiting out its stall.
    disk.release();
    splitting.join();
    sweeping.join();
  }
  ASSERT_TRUE(split && *split);
  ASSERT_EQ((*split)->new_session_id, added.filename());
  // What the split command does next.
  (void)rebuild_derived_after_edit({}, added, (*split)->new_session_id);
  // Had the sweep made this file, the call above would have found it present and kept it, and its
  // sound would be compared here.
  auto decoded = recording::decode_meeting_opus(added / "meeting.opus");
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  // The same sound as the meeting audio the whole session makes.
  fs::remove(added / "meeting.opus");
  // Built again from the chunks as they lie after the split. A result of exactly 1 shows that the
  // audio was all the session lacked.
  ASSERT_EQ(rebuild_derived_after_edit({}, added, (*split)->new_session_id), 1u);
  auto whole = recording::decode_meeting_opus(added / "meeting.opus");
  ASSERT_TRUE(whole) << whole.error().to_string();
  // An exact comparison, which relies on two builds from the same chunks decoding to the same
  // samples.
  EXPECT_TRUE(decoded->samples == whole->samples) << "a chunk missing from the meeting audio";
}

}  // namespace
}  // namespace tamsu::sessions
