/*
 * Runs the seal against real session folders in a temporary sealed profile and checks the bytes
 * left on disk. Most tests build a plain session through the fixture, seal it directly or through
 * a whole run, then compare both the raw file heads and the decrypted content with what was
 * written. The hook that fires once a sealed copy is written is the lever for races: through it a
 * test appends, damages, deletes, locks the vault or kills the process before the commit. Write
 * counters show when a folder was left alone. The sealing keys live in a process-wide state, so a
 * test that locks the vault or switches the active key has to put it back before its later steps.
 */
#include "tamsu/migrations/seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "migration_fixture.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/rekey.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/stream.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/sessions/integrity.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/session_paths.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/vault/seal_progress.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// A WAV as the recorder writes it: the canonical header, then the samples.
std::string canonical_wav(std::uint32_t rate, std::uint16_t channels, std::size_t frames) {
  // Two bytes a sample: 1000 mono frames give 2000 data bytes, and the RIFF length is 2036, the
  // 44-byte header less its first 8 bytes plus the data.
  const auto data = static_cast<std::uint32_t>(frames * channels * 2);
  const auto header = sealfile::wav_header_bytes({rate, channels, 16}, data + 36, data);
  std::string out(header.begin(), header.end());
  // The pattern repeats only every 251 bytes, so samples that were shifted, dropped or swapped do
  // not compare equal by chance.
  for (std::uint32_t i = 0; i < data; ++i) out.push_back(static_cast<char>(i * 7 % 251));
  return out;
}

// Changes a header field in place: the format tag, or a length.
std::string patched(std::string wav, std::size_t at, std::uint16_t value) {
  // Low byte first, as RIFF stores its numbers: value 3 at offset 20 becomes 03 00. Only two bytes
  // change, so a four-byte length can be patched this way only while it stays below 65536 and its
  // upper half is already zero.
  wav[at] = static_cast<char>(value & 0xff);
  wav[at + 1] = static_cast<char>(value >> 8);
  return wav;
}

// Sets the modification time the leftover check reads, in whole seconds. A failed assertion here
// returns from this helper only; the calling test goes on.
void age(const fs::path& path, std::chrono::seconds by) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  timespec times[2];
  const auto then = std::chrono::duration_cast<std::chrono::seconds>(now - by).count();
  times[0] = {then, 0};
  times[1] = {then, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Reads a file through the sealing layer. An error comes back as text in angle brackets, so a
// failed comparison prints the reason instead of ending the test.
std::string plaintext(const fs::path& path) {
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) return "<" + bytes.error().display() + ">";
  return {bytes->begin(), bytes->end()};
}

// The whole file as a player would get it. A PCM stream yields only its samples, so the canonical
// header is rebuilt from the stored format and length; other kinds already carry their own header
// in the bytes.
std::string media_plaintext(const fs::path& path) {
  auto reader = sealfile::open_media_reader(path);
  if (!reader) return "<" + reader.error().display() + ">";
  std::string out;
  // Comparing with the original file then also proves that rate, channels and length survived the
  // seal, not just the samples.
  if (reader->kind() == sealfile::StreamKind::Pcm) {
    const auto head = sealfile::wav_header_bytes(
        *reader->format(), static_cast<std::uint32_t>(reader->total_len() + 36),
        static_cast<std::uint32_t>(reader->total_len()));
    out.assign(head.begin(), head.end());
  }
  auto rest = sealfile::read_to_end(*reader);
  if (!rest) return "<" + rest.error().display() + ">";
  out.append(rest->data(), rest->data() + rest->size());
  return out;
}

// The first bytes of a sealed stream: its kind, and for PCM the format.
struct Head {
  std::string magic;
  // Stays -1 when the file is no TSS1 stream or is shorter than 24 bytes. The tests expect 1 for
  // PCM audio and 0 for a file kept as plain bytes.
  int kind = -1;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  bool operator==(const Head&) const = default;
};
Head head_of(const fs::path& path) {
  const std::string bytes = read_text(path);
  Head head;
  head.magic = bytes.substr(0, 4);
  if (head.magic != "TSS1" || bytes.size() < 24) return head;
  // The cast matters because char may be signed: 16000 is stored as 00 00 3E 80, and the 0x80
  // would otherwise spread its sign over the higher bytes.
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  head.kind = at(5);
  // Big-endian, unlike the WAV header. These fields are filled whatever the kind, so for kind 0
  // they mean nothing and the tests compare the kind alone.
  head.rate = (std::uint32_t{at(13)} << 24) | (std::uint32_t{at(14)} << 16) |
              (std::uint32_t{at(15)} << 8) | at(16);
  head.channels = static_cast<std::uint16_t>((at(17) << 8) | at(18));
  head.bits = static_cast<std::uint16_t>((at(19) << 8) | at(20));
  return head;
}

// Gives each test its own profile with sealing keys in place, and builders for sessions,
// single-folder seals and whole runs.
class SealTest : public ::testing::Test {
 protected:
  // Makes a session with one plain track, so a new folder always has something to seal. The flags
  // clear the two timestamps that seal_blocker looks at: the finalize time and the end of the
  // first chunk.
  fs::path session(const std::string& id, bool finalized = true, bool ended = true,
                   std::uint32_t schema = records::kManifestSchemaVersion) {
    records::SessionManifest manifest = testing::finished_manifest(id);
    if (!finalized) manifest.finalized_at_unix_seconds.reset();
    if (!ended) manifest.chunks.at(0).ended_at_unix_seconds.reset();
    const fs::path folder = dir() / "sessions" / id;
    EXPECT_TRUE(recording::write_initial_manifest(folder, manifest));
    // Replaces the manifest with a bare one of the asked schema; schema 1 is refused by
    // ready_manifest, which wants at least 2.
    if (schema != records::kManifestSchemaVersion) {
      write_text(folder / "manifest.json",
                 fmt::format(R"({{"schema_version":{},"session_id":"{}"}})", schema, id));
    }
    write_text(folder / "chunks/0001/mic.wav", canonical_wav(16000, 1, 1000));
    return folder;
  }
  // Seals one folder without the selection a run makes first, so the folder is visited even when
  // nothing in it asks for the seal.
  SealOutcome seal(const fs::path& folder, SealHooks hooks = {}) {
    return seal_session_folder(folder, {&common::real_clock(), std::move(hooks)});
  }
  // Leaves the hooks and the other callbacks at their defaults; the run skips the import cleanup
  // and the staged uploads when those are not set.
  SealRun run_of(std::vector<std::pair<std::uint64_t, std::uint64_t>>* seen = nullptr) {
    SealRun run;
    run.profile = dir();
    if (seen != nullptr)
      run.on_progress = [seen](std::uint64_t done, std::uint64_t total) {
        seen->emplace_back(done, total);
      };
    return run;
  }
  const fs::path& dir() const { return sealed.root(); }

  // Its content key is the one tests return to after locking the vault or making another key
  // active.
  sealfile::testing::SealedProfile sealed;
  // No test here requests a stop, so every run ends by finishing or by an error.
  std::stop_source stop;
};

// Sorts names into three groups: files that must be sealed, files that must keep their exact
// bytes, and leftovers that must disappear. A second seal then has to find nothing to do.
TEST_F(SealTest, EveryFileIsSealedAsItsKindAndReadsBackAsItWas) {
  const fs::path folder = session("s1");
  // The first two become record files, and the extension counts in either case. The other .jsonl
  // files lack the last newline, hold an empty line or end lines with CR, and are stored as plain
  // streams that give back every byte. The .gap-patch.wav in a sub-folder is sealed like any file,
  // since only one at the top of the session is a leftover.
  const std::map<std::string, std::string> files = {
      {"events.jsonl", "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n"},
      {"Sessions.JSONL", "x\ny\n"},
      {"no-final.jsonl", "{\"a\":1}\n{\"b\":2}"},
      {"blank.jsonl", "a\n\nb\n"},
      {"crlf.jsonl", "a\r\nb\r\n"},
      {"chunks/0001/MIC.WAV", canonical_wav(48000, 2, 600)},
      {"ffmpeg.wav",
       [] {
         // A LIST chunk before "data": the samples do not start at 44.
         std::string wav = canonical_wav(16000, 1, 100);
         std::string list = "LIST";
         // The length is passed because the literal holds zero bytes; without it the string would
         // end after the first byte.
         list += std::string("\x04\x00\x00\x00", 4) + "INFO";
         // Offset 36 is where "data" starts in the canonical header, so the 12 inserted bytes move
         // the samples from 44 to 56.
         wav.insert(36, list);
         // The RIFF length must match the longer file: 244 + 12 = 256 bytes, less 8, gives 248.
         return patched(wav, 4, static_cast<std::uint16_t>(wav.size() - 8));
       }()},
      {"float.wav", patched(canonical_wav(16000, 1, 100), 20, 3)},
      {"trailing.wav", canonical_wav(16000, 1, 100) + "xyz"},
      {"one.bin", "a"},
      {"three.bin", "abc"},
      {"chunks/1/.gap-patch.wav", "not audio"},
  };
  for (const auto& [name, bytes] : files) write_text(folder / name, bytes);
  // Each is passed over for its own reason: no bytes at all, first bytes that already mark a
  // sealed file, a conflict copy of the key file, a name kept plain by design, or a temporary name
  // that is not yet a leftover.
  const std::map<std::string, std::string> kept = {
      {"empty.txt", ""},
      {"already.bin", "TSS1 whatever follows"},
      {"records.bin", "TSR1 1\nx\n"},
      {"key.sync-conflict-20250101-120000-ABCDEFG.json", "{}"},
      {"desktop.ini", "d"},
      {".DS_Store", "d"},
      {"Thumbs.db", "d"},
      {"finalize.status.json", R"({"stage":"done"})"},
      {"finalize.recovery.json", R"({"attempts":0})"},
      {".syncthing.x.tmp", "s"},
      {"~syncthing~x.tmp", "s"},
      {"young.json.tmp", "y"},
  };
  for (const auto& [name, bytes] : kept) write_text(folder / name, bytes);
  // Five hours is well past the limit, yet both stay: temporary files with these two prefixes are
  // not counted as leftovers at any age.
  age(folder / ".syncthing.x.tmp", std::chrono::hours(5));
  age(folder / "~syncthing~x.tmp", std::chrono::hours(5));
  // 59 minutes is 3540 seconds, under the 3600 that make a leftover, so the file may still belong
  // to a writer. It is not sealed either, because of its temporary name.
  age(folder / "young.json.tmp", std::chrono::minutes(59));
  for (const char* gone :
       {"a.seal.tmp", "old.json.tmp", "manifest.json.tmp.41.7", ".gap-patch.wav"})
    write_text(folder / gone, "left over");
  // One second is enough for .seal.tmp: that suffix is a leftover at any age, and so is the
  // top-level .gap-patch.wav, which is not aged at all.
  age(folder / "a.seal.tmp", std::chrono::seconds(1));
  // 61 minutes is 3660 seconds, just past the limit.
  age(folder / "old.json.tmp", std::chrono::minutes(61));
  age(folder / "manifest.json.tmp.41.7", std::chrono::minutes(61));
  // Read before the seal to show that a key file already under the active content key is not
  // rewritten.
  const std::string key_file = read_text(folder / "key.json");
  const std::string mic = read_text(folder / "chunks/0001/mic.wav");

  const SealOutcome outcome = seal(folder);
  ASSERT_EQ(outcome.kind, SealOutcome::Kind::Sealed)
      << outcome.reason << (outcome.error ? outcome.error->display() : "");

  for (const char* name : {"events.jsonl", "Sessions.JSONL"}) {
    EXPECT_TRUE(read_text(folder / name).starts_with("TSR1 1\n")) << name;
  }
  EXPECT_EQ(head_of(folder / "chunks/0001/mic.wav"), (Head{"TSS1", 1, 16000, 1, 16}));
  EXPECT_EQ(head_of(folder / "chunks/0001/MIC.WAV"), (Head{"TSS1", 1, 48000, 2, 16}));
  // None of these fits the PCM form exactly: an extra chunk before the data, a float format tag,
  // three bytes after the samples, or no audio at all. They must fall back to kind 0, or the
  // rebuilt header would not match the original.
  for (const char* name : {"no-final.jsonl", "blank.jsonl", "crlf.jsonl", "ffmpeg.wav", "float.wav",
                           "trailing.wav", "one.bin", "three.bin", "chunks/1/.gap-patch.wav"}) {
    EXPECT_EQ(head_of(folder / name).kind, 0) << name;
  }
  for (const auto& [name, bytes] : files) {
    if (name.ends_with(".WAV") || name.ends_with(".wav"))
      EXPECT_EQ(media_plaintext(folder / name), bytes) << name;
    else
      EXPECT_EQ(plaintext(folder / name), bytes) << name;
  }
  EXPECT_EQ(media_plaintext(folder / "chunks/0001/mic.wav"), mic);
  for (const auto& [name, bytes] : kept) EXPECT_EQ(read_text(folder / name), bytes) << name;
  EXPECT_EQ(read_text(folder / "key.json"), key_file);
  for (const char* gone :
       {"a.seal.tmp", "old.json.tmp", "manifest.json.tmp.41.7", ".gap-patch.wav"})
    EXPECT_FALSE(fs::exists(folder / gone)) << gone;

  // Counts write steps under the whole profile, so even a key file or manifest rewritten with the
  // same content would show.
  syncsafe::testing::WriteFaults faults(dir(), 1);
  EXPECT_EQ(seal(folder).kind, SealOutcome::Kind::Sealed);
  EXPECT_EQ(faults.steps(), 0u) << "a sealed folder is not written";
}

// Walks the answers of seal_blocker one by one. The waiting cases must also leave the disk alone.
TEST_F(SealTest, AnUnfinishedSessionWaitsUntouchedAndAFinishedOneIsSealed) {
  struct Case {
    std::string id;
    bool finalized;
    bool ended;
    std::uint32_t schema;
    std::optional<std::string> stage;
    bool given_up;
    std::string reason;  // empty: sealed
  };
  // The order of the checks shows in the rows: "open-chunk" is finalized and still waits, since
  // chunks are looked at first, and "given-up" is sealed although its stage reads as running,
  // since the recovery record is asked before the status.
  const std::vector<Case> cases = {
      {"schema-1", true, true, 1, {}, false, "its manifest does not read"},
      {"open-chunk",
       true,
       false,
       records::kManifestSchemaVersion,
       {},
       false,
       "a chunk is still open"},
      {"no-status",
       false,
       true,
       records::kManifestSchemaVersion,
       {},
       false,
       "its finalize has not finished"},
      {"running", false, true, records::kManifestSchemaVersion, "transcribing", false,
       "its finalize has not finished"},
      {"error", false, true, records::kManifestSchemaVersion, "error", false, ""},
      {"labels", false, true, records::kManifestSchemaVersion, "awaiting-labels", false, ""},
      {"given-up", false, true, records::kManifestSchemaVersion, "transcribing", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path folder = session(c.id, c.finalized, c.ended, c.schema);
    if (c.stage)
      write_text(folder / "finalize.status.json",
                 *records::encode_finalize_status({*c.stage, 0.5f, std::nullopt, 1}));
    if (c.given_up) {
      records::FinalizeRecovery recovery;
      recovery.failed = true;
      ASSERT_TRUE(records::write_finalize_recovery(folder, recovery));
    }
    SealOutcome outcome;
    std::size_t steps = 0;
    {
      // Serves as a counter only; the limit is higher than the steps one seal takes here. The
      // inner block ends the watch before the checks.
      syncsafe::testing::WriteFaults faults(folder, 1000);
      outcome = seal(folder);
      steps = faults.steps();
    }
    if (c.reason.empty()) {
      EXPECT_EQ(outcome.kind, SealOutcome::Kind::Sealed) << outcome.reason;
      EXPECT_EQ(head_of(folder / "chunks/0001/mic.wav").kind, 1);
    } else {
      EXPECT_EQ(outcome.kind, SealOutcome::Kind::Waits);
      EXPECT_EQ(outcome.reason, c.reason);
      // The seal answers before it removes leftovers or makes a key, so a waiting folder sees no
      // write at all.
      EXPECT_EQ(steps, 0u);
    }
  }
}

// Each part puts the track back as it was, plain, so the next starts from the same state. The
// deletion comes last because it takes the folder with it.
TEST_F(SealTest, WhatHappensBetweenTheCopyAndTheCommitIsNeverLost) {
  const fs::path folder = session("s1");
  const fs::path mic = folder / "chunks/0001/mic.wav";
  const std::string before = read_text(mic);
  auto no_temp = [&] { return !fs::exists(fs::path(mic.string() + ".seal.tmp")); };

  // Appended between the snapshot and the commit: the writer's bytes stay.
  SealOutcome appended = seal(folder, {[&](const fs::path&) {
                                std::ofstream(mic, std::ios::app | std::ios::binary) << "more";
                              }});
  ASSERT_EQ(appended.kind, SealOutcome::Kind::Stopped);
  EXPECT_EQ(appended.error->display(), "config: chunks/0001/mic.wav changed while it was sealed");
  // The original must win over the copy: committing the copy would have dropped the four appended
  // bytes.
  EXPECT_EQ(read_text(mic), before + "more");
  EXPECT_TRUE(no_temp());
  // The track is still plain but longer, so it is written back to its first content for the next
  // part.
  write_text(mic, before);

  // A copy that does not read back is never committed.
  SealOutcome damaged =
      seal(folder, {[&](const fs::path& copy) {
             // Opening for both reading and writing keeps the content; output alone would truncate
             // the copy. Only four bytes inside it change.
             std::fstream out(copy, std::ios::in | std::ios::out | std::ios::binary);
             out.seekp(40);
             out << "XXXX";
           }});
  ASSERT_EQ(damaged.kind, SealOutcome::Kind::Stopped);
  EXPECT_EQ(damaged.error->display(),
            "config: chunks/0001/mic.wav: the sealed copy does not read back as the file");
  EXPECT_EQ(read_text(mic), before);
  EXPECT_TRUE(no_temp());

  // A file a writer holds open, before sealing or only at the commit.
  const fs::path held = sealfile::acquire_folder_ref(mic);
  // A held file is skipped, not an error: the rest of the folder is still sealed, and the folder
  // then counts as waiting.
  EXPECT_EQ(seal(folder).reason, "a writer holds a file open");
  EXPECT_EQ(read_text(mic), before);
  // Each reference has to be released with the path its acquire returned, or the next seals would
  // go on seeing a writer.
  sealfile::release_folder_ref(held);
  fs::path late;
  // Here the file is free when the seal starts and the reference appears only after the copy, so
  // the check must be made again at the commit.
  EXPECT_EQ(
      seal(folder, {[&](const fs::path&) { late = sealfile::acquire_folder_ref(mic); }}).reason,
      "a writer holds a file open");
  sealfile::release_folder_ref(late);
  EXPECT_EQ(read_text(mic), before);
  EXPECT_TRUE(no_temp());

  // A session deleted meanwhile (as the delete command does it) is not
  // brought back.
  const SealOutcome deleted =
      seal(folder, {[&](const fs::path&) {
             auto lifecycle = sessions::lock_session_lifecycle();
             EXPECT_TRUE(sessions::remove_session_dir(dir() / "sessions", folder));
           }});
  // The same reason is given whether the commit finds the session no longer live or the sealing
  // call fails because its files are gone.
  EXPECT_EQ(deleted.reason, "its folder is gone")
      << static_cast<int>(deleted.kind) << (deleted.error ? deleted.error->display() : "");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SealTest, ASealKilledAfterItsCopyLeavesTheFileWholeAndTheNextVisitFinishesIt) {
  const fs::path folder = session("s1");
  const fs::path mic = folder / "chunks/0001/mic.wav";
  const fs::path copy = mic.string() + ".seal.tmp";
  const std::string before = read_text(mic);
  // The child inherits the keys held in memory, so it can seal the same folder without any set-up.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The copy is written and flushed: the process dies before its commit.
    (void)seal(folder, {[](const fs::path&) { ::kill(::getpid(), SIGKILL); }});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An ordinary exit would mean the hook did not run, and the test would prove nothing about a
  // death before the commit.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(read_text(mic), before);
  // SIGKILL lets no destructor run, so the copy stays on disk beside the untouched original.
  EXPECT_TRUE(read_text(copy).starts_with("TSS1"));

  log::Capture capture;
  // The leftover is removed under the folder lock before the files to seal are listed. It goes at
  // once, without the one-hour wait, because of its suffix.
  ASSERT_EQ(seal(folder).kind, SealOutcome::Kind::Sealed);
  EXPECT_EQ(capture.count_containing("seal: removed leftover " + copy.string()), 1);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(head_of(mic).kind, 1);
  EXPECT_EQ(media_plaintext(mic), before);
}

TEST_F(SealTest, AFirstSealWritesTheKeyAndEveryFileFlushed) {
  // A session of a build before sealing: plain, without key.json.
  const fs::path folder = dir() / "sessions" / "s1";
  // Written directly, not through the manifest store, so that sealing has to create key.json
  // itself.
  write_text(folder / "manifest.json",
             *records::encode_session_manifest_pretty(testing::finished_manifest("s1")));
  write_text(folder / "chunks/0001/mic.wav", canonical_wav(16000, 1, 1000));
  write_text(folder / "events.jsonl", "{}\n");
  syncsafe::testing::WriteFaults watch(dir(), 1'000'000);
  ASSERT_EQ(seal(folder).kind, SealOutcome::Kind::Sealed);
  EXPECT_TRUE(fs::exists(folder / "key.json"));
  // Without a counted step the two empty lists below would pass even if nothing had been watched.
  EXPECT_GT(watch.steps(), 0u);
  EXPECT_EQ(watch.unsynced_writes(), std::vector<fs::path>{});
  EXPECT_EQ(watch.unflushed_renames(), std::vector<fs::path>{});
  // Both sealed forms, TSS1 streams and TSR1 record files, start with these two letters.
  for (const char* name : {"manifest.json", "events.jsonl", "chunks/0001/mic.wav"})
    EXPECT_TRUE(read_text(folder / name).starts_with("TS")) << name;
}

TEST_F(SealTest, AFileOrFolderThatCannotBeReadMakesTheFolderWaitWithTheRestSealed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files of mode 000";
  const fs::path folder = session("s1");
  write_text(folder / "notes.md", "n");
  write_text(folder / "chunks/0002/mic.wav", canonical_wav(16000, 1, 100));
  const fs::perms readable = fs::perms::owner_read | fs::perms::owner_write;

  // A folder that cannot be listed: the run picks the session and counts
  // it waiting; what it can read is sealed.
  fs::permissions(folder / "chunks/0002", fs::perms::none);
  // The walk reports that it could not list everything, which is enough to select the folder. The
  // seal then does what it can and returns Waits, which the run turns into an error with its
  // counts.
  auto run = migrate_seal_sessions(run_of(), stop.get_token());
  // Given back before the assertions, so that a failing one does not leave a folder the profile
  // cannot delete.
  fs::permissions(folder / "chunks/0002", fs::perms::owner_all);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(), "config: 1 session(s) wait to be sealed, 0 stopped (0 sealed)");
  EXPECT_EQ(head_of(folder / "chunks/0001/mic.wav").kind, 1);
  EXPECT_EQ(head_of(folder / "notes.md").kind, 0);
  EXPECT_EQ(read_text(folder / "chunks/0002/mic.wav").substr(0, 4), "RIFF");

  // A file that cannot be read (its tries take a few seconds).
  fs::permissions(folder / "notes.md", fs::perms::none);
  write_text(folder / "summary.json", "{}");
  // notes.md is already sealed, but its first bytes cannot be read to tell, so the folder still
  // waits. summary.json and the track that was out of reach before are sealed in the same visit.
  const SealOutcome outcome = seal(folder);
  fs::permissions(folder / "notes.md", readable);
  EXPECT_EQ(outcome.kind, SealOutcome::Kind::Waits);
  EXPECT_EQ(outcome.reason, "a file cannot be read");
  EXPECT_EQ(head_of(folder / "chunks/0002/mic.wav").kind, 1);
  EXPECT_EQ(head_of(folder / "summary.json").kind, 0);
  EXPECT_EQ(plaintext(folder / "notes.md"), "n");
}

// One library goes through a lock in the middle of a run, a run while locked, a resumed run, a run
// with nothing to do and a failing upload step.
TEST_F(SealTest, ARunSealsTheSelectedFoldersReportingEachAndStopsWhenTheVaultLocks) {
  std::vector<fs::path> folders;
  for (int i = 0; i < 5; ++i) {
    folders.push_back(session(fmt::format("s{}", i)));
    write_text(folders.back() / "notes.md", "n");
  }
  // The third folder sealed locks the vault at its first copy.
  SealRun run = run_of();
  // The hook runs for each copy and a folder has more than one, so distinct folders are counted
  // instead of calls.
  std::set<fs::path> seen_folders;
  run.hooks.after_copy_written = [&](const fs::path& copy) {
    seen_folders.insert(syncsafe::session_folder_of(copy)->folder);
    // The keys go while the third folder is open. Its next file finds no content key and stops
    // that folder; the run then checks before the fourth and gives up with 5 - 3 = 2 left.
    if (seen_folders.size() == 3) sealfile::sealing_state().clear_sealing_keys();
  };
  log::Capture capture;
  auto locked = migrate_seal_sessions(run, stop.get_token());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, MigrationError::Kind::VaultLocked);
  EXPECT_EQ(capture.count("seal: the vault locked with 2 session(s) to seal"), 1);
  EXPECT_EQ(capture.count_containing("stopped: vault is locked"), 1);
  // Still locked when the next run starts: nothing to seal with, not a fault.
  auto still_locked = migrate_seal_sessions(run_of(), stop.get_token());
  ASSERT_FALSE(still_locked);
  EXPECT_EQ(still_locked.error().kind, MigrationError::Kind::VaultLocked);
  // The stopped third folder was reported as done, and the locked run returned before reporting,
  // so the table still reads 3 of 5.
  EXPECT_EQ(vault::seal_progress_table().progress_for(dir()), (vault::SealProgress{3, 5}));

  sealfile::sealing_state().hold_content_key(sealed.content_key().secret.clone());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto resumed = migrate_seal_sessions(run_of(&seen), stop.get_token());
  ASSERT_TRUE(resumed) << resumed.error().display();
  // The third folder, cut short at its second file, and the two that were not reached.
  EXPECT_EQ(*resumed, 3u);
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));

  // A sealed library: nothing written, (0, 0) once; an old calibration
  // leftover goes.
  seen.clear();
  write_text(dir() / ".calibrate.tmp.wav", "left over");
  {
    // Watches only the sessions folder: the calibration leftover is removed from the profile
    // itself and would count as a write.
    syncsafe::testing::WriteFaults faults(dir() / "sessions", 1);
    auto again = migrate_seal_sessions(run_of(&seen), stop.get_token());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(faults.steps(), 0u);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  EXPECT_FALSE(fs::exists(dir() / ".calibrate.tmp.wav"));

  // The staged uploads failing fail the run even with nothing else to do.
  SealRun staged = run_of();
  staged.seal_staged_uploads = []() -> std::expected<std::uint64_t, std::string> {
    return std::unexpected(std::string("inbox: no such folder"));
  };
  auto failed = migrate_seal_sessions(staged, stop.get_token());
  ASSERT_FALSE(failed);
  // The failed uploads count as one stopped, though no session was even selected.
  EXPECT_EQ(failed.error().display(),
            "config: 0 session(s) wait to be sealed, 1 stopped (0 sealed)");
}

// Selection has to find one plain file among sealed ones, at any depth, and leave the other
// folders out of the totals.
TEST_F(SealTest, PlainFilesWrittenIntoSealedSessionsAreSealedByTheNextRun) {
  std::vector<fs::path> folders;
  for (int i = 0; i < 6; ++i) folders.push_back(session(fmt::format("s{}", i)));
  ASSERT_TRUE(migrate_seal_sessions(run_of(), stop.get_token()));
  // As a recorder, an import or an edit would write them after the seal:
  // deep in a chunk folder, at the top, and beside a link to a plain file
  // outside the session, which is not followed.
  write_text(folders[1] / "chunks/0003/extra/mic.wav", canonical_wav(16000, 1, 10));
  write_text(folders[4] / "notes.md", "n");
  write_text(dir() / "outside.md", "o");
  // The walk takes directory entries by their own type, so a link is neither a file nor a folder
  // to it, and this session is not selected.
  fs::create_symlink(dir() / "outside.md", folders[2] / "outside.md");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto again = migrate_seal_sessions(run_of(&seen), stop.get_token());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, 2u);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {1, 2}, {2, 2}}));
  EXPECT_EQ(head_of(folders[1] / "chunks/0003/extra/mic.wav").kind, 1);
  EXPECT_EQ(plaintext(folders[4] / "notes.md"), "n");
  EXPECT_EQ(read_text(dir() / "outside.md"), "o");
}

// The callback asks the table while it is being called, which shows that the table already holds
// the same figures by then.
TEST_F(SealTest, EachFolderSealedIsReportedInTheTableAndToTheCallback) {
  for (int i = 0; i < 5; ++i) session(fmt::format("s{}", i));
  SealRun run = run_of();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> called;
  std::vector<vault::SealProgress> tabled;
  run.on_progress = [&](std::uint64_t done, std::uint64_t total) {
    called.emplace_back(done, total);
    tabled.push_back(vault::seal_progress_table().progress_for(dir()));
  };
  auto sealed_count = migrate_seal_sessions(run, stop.get_token());
  ASSERT_TRUE(sealed_count) << sealed_count.error().display();
  EXPECT_EQ(*sealed_count, 5u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
  std::vector<vault::SealProgress> table;
  // Six entries for five folders: 0 of 5 comes before the first one is sealed.
  for (std::uint64_t i = 0; i <= 5; ++i) {
    steps.emplace_back(i, 5);
    table.push_back({i, 5});
  }
  EXPECT_EQ(called, steps);
  EXPECT_EQ(tabled, table);
}

// Nothing here is plain at the start of the run; the folders can be selected only for a file under
// another key or for a key file that needs rewrapping.
TEST_F(SealTest, FilesUnderAStandByKeyMoveAndKeyFilesFollowTheActiveKey) {
  sealfile::SealingState& state = sealfile::sealing_state();
  const fs::path moved = session("moved");
  ASSERT_EQ(seal(moved).kind, SealOutcome::Kind::Sealed);
  const sealfile::ContentKeyPair other = sealfile::new_content_key_pair();
  // Held but not active: it can open what was sealed under it, while new work uses the active key.
  state.hold_content_key(other.secret.clone());
  // A session made while the other key was the active one.
  state.set_active_content_key(other.public_key);
  const fs::path rewrapped = session("rewrapped");
  ASSERT_EQ(seal(rewrapped).kind, SealOutcome::Kind::Sealed);
  // Back to the profile's own key, so the key file just written belongs to a key that is no longer
  // active.
  state.set_active_content_key(sealed.content_key().public_key);
  // A file sealed under the key the other content key derives for it.
  const auto standby = sealfile::derive_session_kek(other.secret, "moved");
  const auto notes = sealfile::seal_bytes(standby, "notes.md", syncsafe::as_bytes("n"));
  write_text(moved / "notes.md", std::string(notes.begin(), notes.end()));
  ASSERT_TRUE(sealfile::file_needs_rekey(moved / "notes.md"));
  // A key file that does not read, with nothing plain: nothing to do.
  const fs::path unread = session("unread-key");
  ASSERT_EQ(seal(unread).kind, SealOutcome::Kind::Sealed);
  write_text(unread / "key.json", "{");
  // Drops the key kept in memory; otherwise the damaged key.json would not be read again and the
  // folder would look healthy.
  state.forget_session_key(unread);

  log::Capture capture;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto done = migrate_seal_sessions(run_of(&seen), stop.get_token());
  ASSERT_TRUE(done) << done.error().display();
  // One folder for its moved file and one for its rewrapped key file. The folder whose key cannot
  // be read has nothing plain, so it is not selected and does not fail the run.
  EXPECT_EQ(*done, 2u);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {1, 2}, {2, 2}}));
  EXPECT_EQ(capture.count_containing("notes.md moved onto the session's key"), 1);
  EXPECT_FALSE(sealfile::file_needs_rekey(moved / "notes.md"));
  EXPECT_EQ(plaintext(moved / "notes.md"), "n");
  const std::string key_file = read_text(rewrapped / "key.json");
  EXPECT_EQ(sealfile::decode_key_file(syncsafe::as_bytes(key_file)),
            sealed.content_key().public_key);
  EXPECT_EQ(read_text(unread / "key.json"), "{");
}

// The next start seals the library beside its sweep, which takes back what
// a split killed before its commit made. The seal leaves such a folder to
// the sweep (in an older library its plain chunk folders go back to the
// source by a rename), and what an earlier build's seal sealed there (the
// record of the source, those chunk folders under the new folder's key)
// still goes back: the source reads as before the split, and no half of it
// is left beside it.
TEST_F(SealTest, ASplitKilledBeforeItsCommitGoesBackWhenTheSealCameFirst) {
  const fs::path root = dir() / "sessions";
  const std::vector<std::string> tracks = {"chunks/0001/mic.wav", "chunks/0002/mic.wav"};
  // Two closed chunks of a second each, plain as an older library left
  // them or sealed.
  auto recorded = [&](bool sealed_source) {
    records::SessionManifest manifest = testing::finished_manifest("tamsu-1");
    manifest.chunks.clear();
    for (std::uint32_t index = 1; index <= 2; ++index) {
      records::ChunkManifest chunk;
      chunk.index = index;
      // Chunk 1 runs from 100 to 101 and chunk 2 from 101 to 102, without a gap; 16000 samples at
      // 16000 a second match the one second stated.
      chunk.started_at_unix_seconds = 99 + index;
      chunk.ended_at_unix_seconds = 100 + index;
      chunk.duration_seconds = 1;
      chunk.mic_wav_relative = tracks[index - 1];
      chunk.mic_samples = 16000;
      manifest.chunks.push_back(chunk);
    }
    const fs::path folder = root / "tamsu-1";
    EXPECT_TRUE(recording::write_initial_manifest(folder, manifest));
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      std::string wav = canonical_wav(16000, 1, 16000);
      // Offset 100 lies in the samples, past the 44-byte header. The two tracks differ in this
      // byte, so a swap of the chunks would be noticed.
      wav[100] = static_cast<char>(i + 1);
      write_text(folder / tracks[i], wav);
    }
    if (sealed_source) {
      EXPECT_EQ(seal(folder).kind, SealOutcome::Kind::Sealed);
    }
    return folder;
  };
  // Every round reuses the same session id with a new key file, so keys remembered from the last
  // round are dropped along with the folders.
  auto afresh = [&] {
    for (const auto& entry : fs::directory_iterator(root)) {
      sealfile::sealing_state().forget_session_key(entry.path());
      fs::remove_all(entry.path());
    }
  };
  auto sessions_listed = [&] {
    std::vector<std::string> ids;
    for (const fs::path& folder :
         sessions::list_session_dirs(root).value_or(std::vector<fs::path>{}))
      ids.push_back(folder.filename().string());
    return ids;
  };
  const std::atomic<bool> stopped{false};
  // One starting state for the loop below, which runs all the kill points for each.
  struct Mode {
    const char* name;
    bool sealed_source;
    // An earlier start's seal came to the folder first, as it did before
    // it left such folders to the sweep: the record and the plain chunk
    // folders renamed into it were sealed under the new folder's key.
    bool sealed_by_an_older_build;
  };
  for (const Mode& mode : {Mode{"sealed", true, false}, Mode{"plain", false, false},
                           Mode{"sealed, then sealed by an older build", true, true},
                           Mode{"plain, then sealed by an older build", false, true}}) {
    SCOPED_TRACE(mode.name);
    const bool sealed_source = mode.sealed_source;
    std::size_t taken_back = 0;
    // Round n kills the split at its nth write step. The loop ends at the first n the split
    // outlives, so every step is tried without knowing how many there are.
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      afresh();
      const fs::path folder = recorded(sealed_source);
      std::vector<std::string> before;
      // Read through the media reader, since the source may be sealed or plain and only the audio
      // has to survive.
      for (const std::string& track : tracks) before.push_back(media_plaintext(folder / track));
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Set up in the child only, so the writes that build the session in the parent are not
        // counted. A split that fails without being killed exits with 3 and is caught below.
        syncsafe::testing::WriteFaults kill(root, n, syncsafe::testing::WriteFaults::Stop::Kill);
        ::_exit(sessions::split_session({folder, "tamsu-1", {}}, 500) ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (!WIFSIGNALED(status)) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        break;
      }
      if (mode.sealed_by_an_older_build) {
        // The record is taken away because seal_session_folder leaves a folder that has one; once
        // the rest is sealed it is written back, sealed under that folder's key. Folders without a
        // record, such as the source, are passed over.
        for (const auto& entry : fs::directory_iterator(root)) {
          const fs::path record = entry.path() / sessions::kSplitSourceFile;
          if (!fs::is_regular_file(record)) continue;
          const std::string named = read_text(record);
          fs::remove(record);
          (void)seal(entry.path());
          ASSERT_TRUE(sealfile::write_session_bytes(
              record, std::vector<std::uint8_t>(named.begin(), named.end())));
          ASSERT_EQ(head_of(record).magic, "TSS1");
        }
      }
      (void)migrate_seal_sessions(run_of(), stop.get_token());
      (void)sessions::repair_session_integrity({}, root, {}, stopped);
      auto manifest = recording::try_load_session_manifest(folder);
      ASSERT_TRUE(manifest);
      if (manifest->chunks.size() != 2) continue;  // committed: the split's to finish
      ++taken_back;
      EXPECT_EQ(sessions_listed(), std::vector<std::string>{"tamsu-1"});
      for (std::size_t i = 0; i < tracks.size(); ++i)
        EXPECT_TRUE(media_plaintext(folder / tracks[i]) == before[i])
            << tracks[i] << " reads " << media_plaintext(folder / tracks[i]).substr(0, 80);
    }
    // Makes sure that rounds killed before the commit really occurred, as the checks above are
    // skipped for committed splits.
    EXPECT_GT(taken_back, 3u);
  }
}

// A session waiting for its speakers' names counts as finished; the names
// given while the seal is in the folder resume its finalization, whose
// telemetry writer appends to telemetry.jsonl. The seal's move of that
// file onto the session's key must not leave the writer's lines behind.
TEST_F(SealTest, LinesAppendedWhileTheSealMovesTheirFileOntoTheSessionsKeyStay) {
  sealfile::SealingState& state = sealfile::sealing_state();
  const fs::path folder = session("resumed");
  ASSERT_EQ(seal(folder).kind, SealOutcome::Kind::Sealed);
  const sealfile::ContentKeyPair other = sealfile::new_content_key_pair();
  state.hold_content_key(other.secret.clone());
  const auto standby = sealfile::derive_session_kek(other.secret, "resumed");
  const fs::path telemetry = folder / "telemetry.jsonl";
  // A record file by hand: the header line, then one sealed line with its newline.
  write_text(telemetry, "TSR1 1\n" +
                            sealfile::seal_record_line(standby, "telemetry.jsonl",
                                                       syncsafe::as_bytes(R"({"a":1})")) +
                            "\n");
  ASSERT_TRUE(sealfile::file_needs_rekey(telemetry));
  write_text(folder / "finalize.status.json",
             *records::encode_finalize_status({"awaiting-labels", 0.75f, std::nullopt, 1}));
  // A plain file is needed for the hook to run at all: telemetry.jsonl already has a sealed head,
  // so it is left to the key move that comes after the plain files.
  write_text(folder / "notes.md", "n");

  std::optional<sealfile::RecordAppender> writer;
  const SealOutcome outcome = seal(folder, {[&](const fs::path&) {
                                     // The writer must be opened once, even if the folder yields
                                     // several copies, and stay open past the end of the seal.
                                     if (writer) return;
                                     auto opened = sealfile::open_record_file_append(telemetry);
                                     ASSERT_TRUE(opened) << opened.error().display();
                                     writer.emplace(std::move(*opened));
                                   }});
  // An assertion inside the hook leaves only the hook, so the writer is checked again here.
  ASSERT_TRUE(writer);
  // With the writer open the move is refused, and the folder waits instead of being reported as
  // sealed.
  EXPECT_EQ(outcome.reason, "a writer holds a file open");
  ASSERT_TRUE(sealfile::append_record_line(*writer, syncsafe::as_bytes(R"({"b":2})")));
  // Closes the appender, which lets the next seal move the file.
  writer.reset();
  const std::vector<std::string> both = {R"({"a":1})", R"({"b":2})"};
  auto lines = sealfile::read_record_lines(telemetry);
  ASSERT_TRUE(lines) << lines.error().display();
  EXPECT_EQ(lines->lines, both);
  // Once the writer is done, the next run moves the file.
  EXPECT_EQ(seal(folder).kind, SealOutcome::Kind::Sealed);
  EXPECT_FALSE(sealfile::file_needs_rekey(telemetry));
  lines = sealfile::read_record_lines(telemetry);
  ASSERT_TRUE(lines) << lines.error().display();
  // The line written under the other key and the one appended during the seal both read back after
  // the move, in order.
  EXPECT_EQ(lines->lines, both);
}

}  // namespace
}  // namespace tamsu::migrations
