/*
 * Runs both imports against real files in a temporary sealed profile and looks at what is left on
 * disk. The audio tests make their inputs with command-line tools, then check the session's files,
 * lengths and error texts. Fault injectors stall, fail or kill writes under the sessions root, to
 * show that other sessions are not held up and that a half-made import is never listed. The
 * Markdown tests cover the refusals and then stop an import at one write after another until it
 * gets through.
 */
#include "tamsu/sessions/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "session_fixtures.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

using namespace testing;
using tamsu::testing::run_program;

// Names are relative to the folder and include subfolders, as in "chunks/0001/system.wav".
std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& [name, bytes] : folder_bytes(folder)) out.insert(name);
  return out;
}

// Inputs made by sox, ffmpeg and opusenc: what a user picks.
TEST(ImportAudioFile, Table) {
  sealfile::testing::SealedProfile profile;
  const fs::path in = profile.outside();
  const std::string tone = (in / "tone8k.wav").string();
  ASSERT_TRUE(run_program({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", tone, "synth", "2",
                           "sine", "440", "vol", "0.5"}));
  // A well-formed WAV with no samples, which takes the import's path for a file without audio.
  ASSERT_TRUE(sealfile::write_session_file_atomic({in / "empty.wav", {}, 16000}));
  const std::string wide = (in / "tone16k.wav").string();
  ASSERT_TRUE(run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wide, "synth", "2",
                           "sine", "440", "vol", "0.5"}));
  ASSERT_TRUE(run_program({"opusenc", "--quiet", wide, (in / "tone.opus").string()}));
  ASSERT_TRUE(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=16000:duration=6", "-c:a", "libmp3lame",
                           (in / "damaged.mp3").string()}));
  // The seconds 4 KiB of this file hold, and a frame either side.
  const float lost =
      4096.0F / (static_cast<float>(fs::file_size(in / "damaged.mp3")) / 6.0F) + 0.15F;
  {
    // Opened for reading and writing so that the file is not truncated: the garbage replaces 4 KiB
    // from the middle on and the size stays the same. At 8,000 bytes a second, for example, 4,096
    // bytes are 0.512 s, so up to 0.662 s may be missing.
    std::fstream mp3(in / "damaged.mp3", std::ios::in | std::ios::out | std::ios::binary);
    std::string garbage(4096, '\0');
    std::uint32_t x = 99;
    // A fixed seed gives the same garbage on each run. The unsigned product wraps at 32 bits and
    // the top byte is kept: the first value is 1,873,839,200, which gives byte 111.
    for (char& byte : garbage) byte = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    mp3.seekp(static_cast<std::streamoff>(fs::file_size(in / "damaged.mp3") / 2));
    mp3.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // Both length limits are inclusive, so equal ones demand an exact length.
  struct Case {
    const char* file;
    bool quality_ok;
    std::string note;
    float min_secs;
    float max_secs;
  };
  const Case cases[] = {
      {"tone8k.wav", false, "source audio looks rough (low source sample rate)", 2.0F, 2.0F},
      {"empty.wav", false, "empty audio", 0.0F, 0.0F},
      // Short only by the packets the garbage took.
      {"damaged.mp3", true, "", 6.0F - lost, 6.1F},
      {"tone.opus", true, "", 1.99F, 2.03F},
  };
  // Raised before each import, because the session id is made from it: the first case becomes
  // tamsu-import-1700000001.
  std::int64_t now = 1'700'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    AudioImport import{profile.root() / "sessions", in / c.file, {}, ++now};
    import.request.title = "Imported";
    import.request.notes_md = "\n\n";
    auto imported = import_audio_file(import);
    ASSERT_TRUE(imported) << imported.error().text;
    EXPECT_EQ(imported->session_id, fmt::format("tamsu-import-{}", now));
    EXPECT_EQ(imported->quality_ok, c.quality_ok);
    EXPECT_EQ(imported->quality_note, c.note);
    EXPECT_GE(imported->duration_secs, c.min_secs);
    EXPECT_LE(imported->duration_secs, c.max_secs);
    const fs::path folder = profile.root() / "sessions" / imported->session_id;
    // The blank notes produce no notes.md, and the microphone track that the manifest names is not
    // among the files.
    EXPECT_EQ(files_in(folder),
              (std::set<std::string>{"chunks/0001/system.wav", "key.json", "manifest.json"}));
    auto track = audio::read_whole_wav_samples(folder / "chunks/0001/system.wav");
    ASSERT_TRUE(track);
    EXPECT_EQ(track->sample_rate, 16000u);
    const records::SessionManifest manifest = *read_manifest_in_dir(folder);
    ASSERT_EQ(manifest.chunks.size(), 1u);
    const records::ChunkManifest& chunk = manifest.chunks[0];
    // Compared with the samples read back from disk, so the manifest's exact length and the stored
    // track cannot drift apart.
    EXPECT_EQ(chunk.system_samples, track->samples.size());
    EXPECT_EQ(chunk.audio_samples, track->samples.size());
    // The empty file shows the lower limit: its duration is 0, yet the chunk lasts 1 second with 0
    // samples.
    EXPECT_EQ(chunk.duration_seconds,
              std::max<std::uint64_t>(1, static_cast<std::uint64_t>(imported->duration_secs)));
    EXPECT_EQ(chunk.mic_wav_relative, "chunks/0001/mic.wav");
    EXPECT_EQ(manifest.recording_kind, "imported_file");
    // An audio import is not finalized by the import itself, unlike a Markdown one.
    EXPECT_FALSE(manifest.finalized_at_unix_seconds);
    EXPECT_FALSE(manifest.notes_md_relative) << "blank notes are none";
    EXPECT_EQ(manifest.title, "Imported");
  }
  // Only the start of the text is compared, since the rest depends on the underlying read error.
  auto refused = import_audio_file({profile.root() / "sessions", in / "missing.wav", {}, now});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("import audio: io: ")) << refused.error().text;
  // Not audio under an audio name: refused, never a meeting without sound.
  std::ofstream(in / "notes.flac") << "Meeting notes, not audio.\n";
  // A new time, and so an id that no earlier case used. The missing folder checked below therefore
  // shows that this import made none.
  auto text = import_audio_file({profile.root() / "sessions", in / "notes.flac", {}, ++now});
  ASSERT_FALSE(text) << "imported as " << text->session_id;
  EXPECT_EQ(text.error().text,
            "import audio: could not decode this audio (unsupported or corrupt file): unsupported "
            "feature: core (probe): no suitable format reader found");
  EXPECT_FALSE(fs::exists(profile.root() / "sessions" / fmt::format("tamsu-import-{}", now)));
}

// What the user can pick that is no file: refused at once with a sentence
// that says what it is, no folder made. A named pipe that no program
// writes to held the import forever.
TEST(ImportAudioFile, AnythingButAFileIsRefusedBeforeItIsRead) {
  using namespace std::chrono_literals;
  sealfile::testing::SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  const fs::path pipe = profile.outside() / "x.wav";
  // Opening a named pipe for reading blocks until some program opens it for writing, which is what
  // the import has to avoid.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directories(profile.outside() / "folder.wav");
  // A link is judged by what it points to, so this one must be refused with the pipe's own
  // wording.
  fs::create_symlink(pipe, profile.outside() / "link.wav");
  const std::pair<fs::path, std::string_view> cases[] = {
      {pipe, "a named pipe"},
      {profile.outside() / "link.wav", "a named pipe"},
      {profile.outside() / "folder.wav", "a folder"},
      {"/dev/zero", "a device"},
  };
  for (const auto& [source, what] : cases) {
    SCOPED_TRACE(source.string());
    // Runs on another thread so that a blocked import shows up as a timeout instead of hanging the
    // test program.
    auto importing = std::async(std::launch::async, [&, source = source] {
      return import_audio_file({root, source, {}, 1'700'000'000});
    });
    if (importing.wait_for(10s) != std::future_status::ready) {
      // Lets the hung open return, so the test ends.
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the import waited on " << source;
    }
    auto imported = importing.get();
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().text,
              fmt::format("import audio: only a file can be imported, and this is {}", what));
    // The root may not exist yet, as a refused import has no need to create it. Either state
    // proves that no session folder was made.
    EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root));
  }
}

// The audio file is written without the lifecycle lock, in a staging
// folder: a write to another session goes on meanwhile, the import's
// session is listed by no one until it is whole, and then it is, sealed.
TEST(ImportAudioFile, AWriteToAnotherSessionDoesNotWaitForTheImportsFile) {
  using namespace std::chrono_literals;
  sealfile::testing::SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  const fs::path other = root / "tamsu-1";
  // Made before the faults are set up, so that its own writes do not stall.
  chunked_manifest(other, "tamsu-1", {});
  const fs::path source = profile.outside() / "long.wav";
  ASSERT_TRUE(run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", source.string(),
                           "synth", "120", "sine", "440", "vol", "0.5"}));
  const std::int64_t now = 1'700'000'000;
  const std::string id = fmt::format("tamsu-import-{}", now);

  // The import's file writes hang as on a disk that stalls; whole-file
  // writes (the status file's) go through.
  syncsafe::testing::AppendFaults disk(root);
  disk.stall_for(10s);
  // Filled by the importing thread and read only after the join, so it needs no lock.
  std::optional<Result<ImportAudioResult>> imported;
  std::thread importing([&] { imported = import_audio_file({root, source, {}, now}); });
  // Returns once the import is inside a file write, the moment at which a lock held too long would
  // be noticed.
  const bool held = disk.wait_for_stalled_write(10s);
  // A stall that never came is recorded without leaving the test, which still goes on to release
  // the disk and join the thread.
  EXPECT_TRUE(held);
  if (held) {
    const auto before = std::chrono::steady_clock::now();
    {
      auto live = recording::lock_live_session(other);
      ASSERT_TRUE(live);
      EXPECT_TRUE(records::write_finalize_status(other, {"transcribing", std::nullopt, 0.5F},
                                                 common::real_clock()));
    }
    // The stall lasts up to 10 s, so a writer that had to wait for the import would go far beyond
    // 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
    // The session's own folder may exist by now to keep its name taken, but it must hold neither a
    // manifest nor chunks.
    EXPECT_FALSE(read_manifest_in_dir(root / id));
    EXPECT_FALSE(fs::exists(root / id / "chunks"));
  }
  // Has to come before the join, which would otherwise sit out the rest of the stall.
  disk.release();
  importing.join();
  // Two layers are checked: whether the thread stored an answer at all, and whether that answer is
  // a success.
  ASSERT_TRUE(imported && *imported) << (imported ? imported->error().text : "no answer");
  EXPECT_EQ((*imported)->session_id, id);
  EXPECT_EQ(files_in(root / id),
            (std::set<std::string>{"chunks/0001/system.wav", "key.json", "manifest.json"}));
  EXPECT_FALSE(fs::exists(root / fmt::format(".{}.importing", id)));
  auto track = audio::read_whole_wav_samples(root / id / "chunks/0001/system.wav");
  ASSERT_TRUE(track);
  // 120 s at 16,000 samples a second is 1,920,000, so the stall lost nothing.
  EXPECT_EQ(track->samples.size(), 120U * 16000U);
  ASSERT_TRUE(read_manifest_in_dir(root / id));
  EXPECT_EQ(read_manifest_in_dir(root / id)->session_id, id);
}

// An import that fails after its folder was made leaves neither it nor its
// staging folder.
TEST(ImportAudioFile, AFailedWriteLeavesNoFolder) {
  sealfile::testing::SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  const fs::path source = profile.outside() / "tone.wav";
  ASSERT_TRUE(run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", source.string(),
                           "synth", "1", "sine", "440"}));
  syncsafe::testing::AppendFaults disk(root);
  // Fails the writes as a full disk would.
  disk.fail_with(syncsafe::IoError::from_errno(ENOSPC));
  auto imported = import_audio_file({root, source, {}, 1'700'000'000});
  ASSERT_FALSE(imported);
  // The prefix shows that the failure hit the audio file, after both folders were made. The empty
  // root below then shows that both were removed.
  EXPECT_TRUE(imported.error().text.starts_with("write wav: ")) << imported.error().text;
  EXPECT_TRUE(fs::is_empty(root));
}

// A request that must be refused, with the full error text expected for it.
struct MarkdownCase {
  ImportSessionRequest request;
  std::string refusal;
};

TEST(ImportSession, WritesOnlyWhatWasGiven) {
  sealfile::testing::SealedProfile profile;
  const fs::path root = profile.root() / "sessions";
  // Stands in for the library's tag lookup and knows every tag but "gone", so that the manifest
  // should keep only "t1".
  MarkdownImport import{root, {}, 1'700'000'000, [](const std::vector<std::string>& ids) {
                          std::vector<std::string> known;
                          for (const auto& id : ids)
                            if (id != "gone") known.push_back(id);
                          return known;
                        }};
  import.request.summary_md = "  ## Summary\n";
  import.request.occurred_at = 1'600'000'000;
  import.request.tag_ids = {"t1", "gone"};
  auto id = import_session(sealfile::sealing_state(), import);
  ASSERT_TRUE(id) << id.error().text;
  const fs::path folder = root / *id;
  // Only a summary was given, so there is no transcript or notes file. The one summary text yields
  // two files.
  EXPECT_EQ(files_in(folder),
            (std::set<std::string>{"key.json", "manifest.json", "summary.json", "summary.md"}));
  const records::SessionManifest manifest = *read_manifest_in_dir(folder);
  // The creation time follows the meeting and the finalized time follows the import, so the two
  // must differ here.
  EXPECT_EQ(manifest.created_at_unix_seconds, 1'600'000'000);
  EXPECT_EQ(manifest.finalized_at_unix_seconds, 1'700'000'000);
  EXPECT_EQ(manifest.tag_ids, std::vector<std::string>{"t1"});
  EXPECT_EQ(read_session_markdown(folder, MarkdownMode::Raw), std::nullopt);
  auto summary = sealfile::read_session_file(folder / "summary.md");
  // Stored without the spaces and line break around it in the request.
  EXPECT_EQ(std::string(syncsafe::as_text(*summary)), "## Summary");

  // One byte over the limit, the smallest size that is refused.
  const std::string too_big(kMaxImportedTextBytes + 1, 'x');
  const MarkdownCase refusals[] = {
      {{}, std::string(kNothingToImport)},
      {{.transcript_md = " ", .summary_md = "\n", .notes_md = "\t"}, std::string(kNothingToImport)},
      {{.notes_md = too_big}, "import_session: notes_md is larger than 4 MiB"},
      {{.occurred_at = 946684799, .notes_md = "n"}, std::string(kMeetingTimeRefused)},
      {{.occurred_at = 1'700'000'000 + 172801, .notes_md = "n"}, std::string(kMeetingTimeRefused)},
      {{.title = std::string(201, 't'), .notes_md = "n"},
       "a title holds at most 200 characters; this one has 201"},
  };
  for (const MarkdownCase& c : refusals) {
    import.request = c.request;
    auto refused = import_session(sealfile::sealing_state(), import);
    ASSERT_FALSE(refused);
    // Compares the whole error, its kind as well as its text.
    EXPECT_EQ(refused.error(), SessionError::of(SessionError::Kind::Config, c.refusal));
  }
  // The one folder is that of the successful import above.
  EXPECT_EQ(list_session_dirs(root)->size(), 1u) << "no folder for a refused import";

  // Comes last, because the cases before it need the keys. The request is valid, so only the
  // locked vault can refuse it.
  sealfile::sealing_state().clear_sealing_keys();
  import.request = {.notes_md = "n"};
  EXPECT_EQ(import_session(sealfile::sealing_state(), import).error().kind,
            SessionError::Kind::VaultLocked);
}

// A Markdown import stopped at any of its writes, by a failure or a kill
// that runs nothing of its own taking back, leaves no session the library
// lists without the texts the assistant handed over: a listed one holds them
// all, and what a kill leaves otherwise is hidden.
TEST(ImportSession, StoppedAtAnyWriteItLeavesTheWholeSessionOrNoneListed) {
  using syncsafe::testing::WriteFaults;
  // Gives all the texts, so that a session lacking any one of them shows up as a missing file.
  const ImportSessionRequest request{.title = "Weekly",
                                     .transcript_md = "**Dana:** We ship Friday.",
                                     .summary_md = "## TL;DR\nShipping Friday.",
                                     .notes_md = "Bring the release notes."};
  const std::set<std::string> whole{"key.json",     "manifest.json", "notes.md",
                                    "summary.json", "summary.md",    "transcript.md"};
  for (const WriteFaults::Stop stop : {WriteFaults::Stop::Fail, WriteFaults::Stop::Kill}) {
    // No upper bound is needed: n grows until an import finishes without being stopped, which
    // means it makes fewer than n such writes and each of them has had its turn.
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE(
          fmt::format("{} at write {}", stop == WriteFaults::Stop::Kill ? "kill" : "fail", n));
      // A new profile for each round, so that leftovers of an earlier stop are not counted.
      sealfile::testing::SealedProfile profile;
      const fs::path root = profile.root() / "sessions";
      const MarkdownImport import{root, request, 1'700'000'000, {}};
      bool stopped = false;
      if (stop == WriteFaults::Stop::Kill) {
        // The kill has to end a process of its own, as SIGKILL would take the test program with
        // it.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          // Set up in the child alone. Leaving through _exit skips destructors, so the child's
          // copy of the profile is not torn down while the parent still has to look at the folder.
          WriteFaults faults(root, n, stop);
          ::_exit(import_session(sealfile::sealing_state(), import) ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Only SIGKILL counts as the planned stop. Any other signal, or exit code 3 from a refused
        // import, fails the test below.
        stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!stopped) {
          ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
      } else {
        WriteFaults faults(root, n, stop);
        auto id = import_session(sealfile::sealing_state(), import);
        // Asked while the injector is alive: it tells a stopped import from one that ran to its
        // end.
        stopped = faults.fired();
        if (!stopped) {
          ASSERT_TRUE(id) << id.error().text;
        } else {
          ASSERT_FALSE(id) << "a failed write reported as imported: " << *id;
          // Stricter than for a kill, where the hidden staging folder may stay: after a plain
          // failure the destructor has run and the root must be bare.
          EXPECT_TRUE(fs::is_empty(root)) << "a failed import leaves nothing";
        }
      }
      auto listed = list_session_dirs(root);
      ASSERT_TRUE(listed);
      // One session may be listed even after a stop, if the kill came once the rename was done. It
      // must then be whole.
      ASSERT_LE(listed->size(), 1u);
      for (const fs::path& folder : *listed) {
        std::set<std::string> files;
        // Temporary files are passed over, since a kill can leave one behind and it is not part of
        // the session.
        for (const auto& entry : fs::directory_iterator(folder))
          if (!syncsafe::is_temp_name(entry.path().filename().string()))
            files.insert(entry.path().filename().string());
        EXPECT_EQ(files, whole) << folder.filename();
        EXPECT_EQ(read_session_markdown(folder, MarkdownMode::NonBlank),
                  "**Dana:** We ship Friday.");
      }
      if (!stopped) {
        // The round that was not stopped must have produced the session, or the loop would end
        // without having proved anything.
        EXPECT_EQ(listed->size(), 1u);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace tamsu::sessions
