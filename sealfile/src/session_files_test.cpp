/*
 * Exercises the reading and writing of session files against real folders on disk, inside a sealed
 * profile that the fixture sets up for each test. Most tests write through the sealing code, look
 * at the raw bytes or the folder's names, and then read back through the whole-file reader or the
 * media reader to compare. Files are also cut, copied, renamed or stripped of their keys between
 * the two steps, to pin down which error comes back and what is left on disk. The locking tests
 * use a second thread that has to wait until the folder lock is given back.
 */
#include "tamsu/sealfile/session_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/syncsafe/session_write.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;
using syncsafe::IoErrorKind;
using testing::SessionFixture;
using namespace std::chrono_literals;

// Adds a folder listing to the shared fixture, for the tests that check that no stray file is left
// behind.
class SessionFilesTest : public SessionFixture {
 protected:
  // Sorted because directory_iterator gives entries in no specified order, so a test can compare
  // with a fixed list. Subfolders are named but not entered, and a missing folder throws.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Two threads ask for a lock while one is held: the one for folder "b" must get through, the one
// for another spelling of "a" must wait.
TEST_F(SessionFilesTest, FolderLocksExcludeOnlyTheSameFolder) {
  const fs::path a = profile_ / "sessions" / "a";
  auto held = lock_session_folder(a);
  std::atomic<bool> got_same{false};
  std::atomic<bool> got_other{false};
  std::thread same([&] {
    // The same folder spelt differently.
    auto lock = lock_session_folder(profile_.string() + "//sessions/./a/");
    got_same = true;
  });
  std::thread other([&] {
    auto lock = lock_session_folder(profile_ / "sessions" / "b");
    got_other = true;
  });
  // Joining before the release is itself part of the test: if the lock on "b" waited for "a", the
  // join would hang.
  other.join();
  EXPECT_TRUE(got_other);
  // Gives the waiting thread time to get through wrongly. A slow thread cannot make the check
  // fail, since the flag stays false until the lock is had.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got_same);
  unlock_session_folder(std::move(held));
  same.join();
  EXPECT_TRUE(got_same);

  // A path outside every session belongs to no folder, so there is no lock to hand out. A path
  // deep inside one, here two folders below "a", locks the session folder itself and not the
  // file's parent.
  EXPECT_FALSE(lock_session_for_path(outside() / "x.json"));
  auto for_file = lock_session_for_path(profile_ / "sessions" / "a" / "chunks" / "1" / "x.wav");
  ASSERT_TRUE(for_file);
  EXPECT_EQ(for_file->folder(), profile_ / "sessions" / "a");
}

// The same manifest is put down once directly and once through the sealing writer. The kinds on
// disk must differ while all three whole-file readers return equal text.
TEST_F(SessionFilesTest, SealedAndPlainSessionsReadAlike) {
  const fs::path plain_folder = session("plain");
  const fs::path sealed_folder = session("sealed");
  const std::string manifest = "{\"id\":\"x\",\"title\":\"Standup\"}";
  write_text(plain_folder / "manifest.json", manifest);
  // The key file must not exist yet, so that its presence after the write shows that the first
  // sealed write made it.
  ASSERT_FALSE(fs::exists(sealed_folder / "key.json"));
  ASSERT_TRUE(write_session_bytes(sealed_folder / "manifest.json", bytes(manifest)));
  EXPECT_TRUE(fs::exists(sealed_folder / "key.json"));

  auto plain_kind = sniff_file_kind(plain_folder / "manifest.json");
  auto sealed_kind = sniff_file_kind(sealed_folder / "manifest.json");
  ASSERT_TRUE(plain_kind && sealed_kind);
  EXPECT_EQ(plain_kind->kind, syncsafe::FileKind::Plain);
  EXPECT_EQ(sealed_kind->kind, syncsafe::FileKind::SealedStream);
  // The title must not be found in the raw bytes, which shows that the content itself is sealed
  // and not merely given a header.
  EXPECT_EQ(read_text(sealed_folder / "manifest.json").find("Standup"), std::string::npos);
  for (const fs::path& folder : {plain_folder, sealed_folder}) {
    auto read = read_session_file(folder / "manifest.json");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(text(*read), manifest);
    EXPECT_EQ(text(*read_session_file_if_present(folder / "manifest.json")), manifest);
    EXPECT_EQ(text(*read_session_file_retrying(folder / "manifest.json")), manifest);
  }

  // key.json itself and files outside every session are written plain.
  const fs::path out = outside() / "manifest.json";
  ASSERT_TRUE(write_session_bytes(out, bytes(manifest)));
  EXPECT_EQ(read_text(out), manifest);
  // Sealing key.json would lock the folder's key inside a file that needs that key, so its bytes
  // must come out as given.
  auto key_path = session("other") / "key.json";
  ASSERT_TRUE(write_session_bytes(key_path, bytes("{}")));
  EXPECT_EQ(read_text(key_path), "{}");
  // A file of that name below the folder is an ordinary session file.
  fs::create_directories(sealed_folder / "sub");
  ASSERT_TRUE(write_session_bytes(sealed_folder / "sub" / "key.json", bytes("{}")));
  EXPECT_TRUE(read_text(sealed_folder / "sub" / "key.json").starts_with("TSS1"));
}

TEST_F(SessionFilesTest, WholeFileReadEdges) {
  const fs::path folder = session("edges");
  // Two bytes are fewer than the four of "TSS1", so telling the kind must cope with a file shorter
  // than the prefix and take it as plain.
  write_text(folder / "tiny", "ab");
  EXPECT_EQ(text(*read_session_file(folder / "tiny")), "ab");

  ASSERT_TRUE(write_session_bytes(folder / "notes.md", bytes("secret notes")));
  const std::string sealed = read_text(folder / "notes.md");
  // Outside every session a sealed file comes back raw.
  write_text(outside() / "notes.md", sealed);
  EXPECT_EQ(text(*read_session_file(outside() / "notes.md")), sealed);
  // Copied into another session it opens under neither key nor path.
  const fs::path other = session("other");
  // Gives the second folder a key of its own, so the read below fails because that key does not
  // fit and not because key.json is missing.
  ASSERT_TRUE(sealing_state().ensure_session_key(other));
  write_text(other / "notes.md", sealed);
  auto copied = read_session_file(other / "notes.md");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), IoErrorKind::InvalidData);

  // The folder lost key.json: the key derived for it still opens the file.
  fs::remove(folder / "key.json");
  // Needed beside the removal: a cached key is returned before the key file is looked at, and the
  // read would then succeed without trying the derived key.
  sealing_state().forget_session_key(folder);
  auto derived = read_session_file(folder / "notes.md");
  ASSERT_TRUE(derived) << derived.error().display();
  EXPECT_EQ(text(*derived), "secret notes");
  // With no key that fits, the error is the key lookup's.
  sealing_state().clear_sealing_keys();
  auto none = read_session_file(folder / "notes.md");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().display().find("key.json"), std::string::npos) << none.error().display();
}

// The reader of many files through kept buffers gives what the whole-file
// read gives, file after file whatever their sizes and kinds, whatever
// size the caller guessed (its own size read in one go), and a failure
// leaves no plaintext behind.
TEST_F(SessionFilesTest, ReadThroughKeptBuffersGivesWhatTheWholeFileReadGives) {
  const fs::path folder = session("many");
  const fs::path other = session("other");
  std::string long_text;
  // The text ends up at least 49852 bytes long, 700 past three times 16384. Its last segment is
  // therefore longer than the 300 bytes cut off below, and the cut stays inside it.
  for (int i = 0; long_text.size() < 3 * 16384 + 700; ++i)
    long_text += "line " + std::to_string(i) + " of the transcript\n";
  ASSERT_TRUE(write_session_bytes(folder / "transcript.md", bytes(long_text)));
  ASSERT_TRUE(write_session_bytes(folder / "summary.json", bytes("{\"tldr\":\"short\"}")));
  ASSERT_TRUE(write_session_bytes(folder / "empty.md", {}));
  write_text(folder / "plain.md", long_text + long_text);
  {
    // The inner scope closes the record file before any of the reads below.
    auto records = open_record_file_append(folder / "live.jsonl");
    ASSERT_TRUE(records);
    ASSERT_TRUE(append_record_line(*records, bytes("{\"t\":1}")));
    ASSERT_TRUE(append_record_line(*records, bytes("{\"t\":2}")));
  }
  // Another session's sealed file opens under neither key nor path; a
  // stream cut inside its final segment is incomplete.
  ASSERT_TRUE(sealing_state().ensure_session_key(other));
  // Same folder and same key but another name: this one fails on the path alone, whereas
  // foreign.json comes from another folder and fails on the key as well.
  write_text(folder / "copied.md", read_text(folder / "summary.json"));
  write_text(folder / "cut.md", read_text(folder / "transcript.md"));
  fs::resize_file(folder / "cut.md", fs::file_size(folder / "cut.md") - 300);
  write_text(outside() / "sealed.md", read_text(folder / "summary.json"));
  ASSERT_TRUE(write_session_bytes(other / "summary.json", bytes("{\"tldr\":\"other\"}")));
  fs::rename(other / "summary.json", folder / "foreign.json");

  // One read: the file, and the size the caller claims for it, if any. The hint may be far too
  // small, exact, far too large or zero, and must not change the result.
  struct Case {
    fs::path path;
    std::optional<std::uint64_t> hint;
  };
  // The order matters because the buffers are shared: long files come before short and empty ones,
  // so bytes left from an earlier file would show up in a later result. Failing files stand
  // between good ones, so a read must also recover after a failure.
  const std::vector<Case> cases = {{folder / "transcript.md", std::nullopt},
                                   {folder / "summary.json", std::nullopt},
                                   {folder / "plain.md", 10},
                                   {folder / "plain.md", fs::file_size(folder / "plain.md")},
                                   {folder / "transcript.md", 1},
                                   {folder / "empty.md", std::nullopt},
                                   {folder / "live.jsonl", std::nullopt},
                                   {folder / "summary.json", 1u << 20},
                                   {folder / "foreign.json", std::nullopt},
                                   {folder / "cut.md", std::nullopt},
                                   {outside() / "sealed.md", std::nullopt},
                                   {folder / "missing.md", std::nullopt},
                                   {folder / "copied.md", std::nullopt},
                                   {folder / "summary.json", 0}};
  // Made once outside the loop; a fresh set for each case would test nothing about reuse.
  SessionFileBuffers buffers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // O_PATH gives a descriptor that serves only to name the folder, which is enough to open a
    // file relative to it. It is opened anew for each case because the files lie in different
    // folders.
    const int dir = ::open(c.path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    auto kept =
        read_session_file_in(dir, c.path.parent_path(), c.path.filename().c_str(), buffers, c.hint);
    ::close(dir);
    auto whole = read_session_file(c.path);
    // Success or failure must agree first; only then is there either a text or an error to compare
    // on both sides.
    ASSERT_EQ(kept.has_value(), whole.has_value());
    if (whole) {
      EXPECT_EQ(std::string(syncsafe::as_text(*kept)), text(*whole));
    } else {
      EXPECT_EQ(kept.error().kind(), whole.error().kind()) << kept.error().display();
      EXPECT_EQ(buffers.opened.plain.size(), 0u);
    }
  }
}

// Shows the two readers disagreeing on purpose about a recording that was broken off: the
// whole-file read refuses it, the media reader plays the segments that are complete.
TEST_F(SessionFilesTest, CutStreamFailsWholeFileReadButNotMediaReader) {
  const fs::path folder = session("cut");
  const fs::path path = folder / "audio.pcm";
  // 25576 samples make 51152 bytes: three segments of 16384 and a final one of 2000, so taking 500
  // bytes off the end damages the last one alone.
  std::vector<std::int16_t> samples(3 * 8192 + 1000);
  // The values wrap around in 16 bits, but as 7 is odd none repeats within 65536 samples, so a
  // segment out of place would be noticed in the comparison.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7);
  ASSERT_TRUE(write_session_file_atomic({path, samples, 16000}));
  fs::resize_file(path, fs::file_size(path) - 500);  // inside the final segment

  auto whole = read_session_file(path);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(whole.error().display(), "sealed file is incomplete");

  auto reader = open_media_reader(path);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_TRUE(reader->unfinished());
  // The cut segment is dropped as a whole: 49152 bytes, or 24576 samples, are left of the 25576
  // written.
  EXPECT_EQ(reader->total_len(), 3u * 16384u);
  auto audio = read_to_end(*reader);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->size(), 3u * 16384u);
  EXPECT_EQ(std::memcmp(audio->data(), samples.data(), audio->size()), 0);
}

// One lane of interleaved samples, across the writer's blocks of 32768,
// with a last frame cut short whose sample both lanes take.
TEST_F(SessionFilesTest, OneLaneOfInterleavedSamplesIsATrack) {
  const fs::path folder = session("lanes");
  // 80001 samples are 40000 full frames and one lone sample. Lane 0 takes the even indexes up to
  // 80000, which is 40001 samples; lane 1 finds 40000 and takes the lone last one too, so both
  // tracks are equally long.
  std::vector<std::int16_t> interleaved(2 * 40000 + 1);
  for (std::size_t i = 0; i < interleaved.size(); ++i)
    interleaved[i] = static_cast<std::int16_t>(i * 13);
  for (std::size_t lane = 0; lane < 2; ++lane) {
    std::vector<std::int16_t> expected;
    for (std::size_t i = lane; i < interleaved.size(); i += 2) expected.push_back(interleaved[i]);
    if (lane == 1) expected.push_back(interleaved.back());
    const fs::path path = folder / fmt::format("lane{}.wav", lane);
    ASSERT_TRUE(write_session_file_atomic({path, interleaved, 16000, 2, lane}));
    auto reader = open_media_reader(path);
    ASSERT_TRUE(reader) << reader.error().display();
    // The track that comes out has one channel although two went in. The extra parentheses keep
    // the macro from splitting the braces at their commas.
    EXPECT_EQ(reader->format(), (PcmFormat{16000, 1, 16}));
    auto audio = read_to_end(*reader);
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->size(), expected.size() * 2) << lane;
    EXPECT_EQ(std::memcmp(audio->data(), expected.data(), audio->size()), 0) << lane;
  }
}

TEST_F(SessionFilesTest, AudioWrittenAtomicallyOpensAtItsTarget) {
  const fs::path folder = session("audio");
  const fs::path target = folder / "chunks" / "1" / "mic.wav";
  fs::create_directories(target.parent_path());
  // An older file at the target, shorter and unsealed, must be replaced completely.
  write_text(target, "old");
  std::vector<std::int16_t> samples(20000);
  // The negation is done on an unsigned index and wraps, and the cast brings it back to 0, -1, -2
  // down to -19999.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(-i);
  ASSERT_TRUE(write_session_file_atomic({target, samples, 16000}));
  // The target must be alone in its folder: no temporary file may stay beside it after a
  // successful write.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"mic.wav"});
  EXPECT_TRUE(read_text(target).starts_with("TSS1"));
  auto reader = open_media_reader(target);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->format(), (PcmFormat{16000, 1, 16}));
  auto audio = read_to_end(*reader);
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->size(), samples.size() * 2);
  EXPECT_EQ(std::memcmp(audio->data(), samples.data(), audio->size()), 0);

  // No samples: an empty final segment, or a bare WAV header outside.
  ASSERT_TRUE(write_session_file_atomic({folder / "empty.pcm", {}, 16000}));
  EXPECT_EQ(fs::file_size(folder / "empty.pcm"), 52u);
  EXPECT_TRUE(holds_no_content(folder / "empty.pcm"));
  const fs::path wav = outside() / "empty.wav";
  ASSERT_TRUE(write_session_file_atomic({wav, {}, 16000}));
  const std::string header = read_text(wav);
  ASSERT_EQ(header.size(), 44u);
  // The length is given because the text holds zero bytes, at which a plain literal would end.
  // 0x24 is 36, the 44 bytes of the header less the 8 that come before the counted part; the data
  // size at byte 40 is zero.
  EXPECT_EQ(header.substr(4, 4), std::string("\x24\0\0\0", 4));
  EXPECT_EQ(header.substr(40, 4), std::string("\0\0\0\0", 4));
}

// Covers a failure at the very end, when the finished file cannot take its name, and one at the
// start, when the session folder is not there.
TEST_F(SessionFilesTest, FailedAudioWriteLeavesNoTemporaryFile) {
  const fs::path folder = session("fail");
  // Renaming a file over a folder fails; the folder stays as it was.
  const fs::path target = folder / "busy";
  fs::create_directories(target / "inside");
  auto failed = write_session_file_atomic({target, std::vector<std::int16_t>(100, 1), 16000});
  ASSERT_FALSE(failed);
  // The error has to name the file that was asked for, not the temporary one that could not be
  // renamed.
  EXPECT_EQ(failed.error().path(), target);
  // key.json stays because the folder's key was made for this write before the rename failed; no
  // other new name may appear.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"busy", "key.json"}));
  EXPECT_TRUE(fs::is_directory(target / "inside"));

  auto missing = write_session_file_atomic({profile_ / "sessions" / "gone" / "a.wav", {}, 16000});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  // A write must not bring a deleted session folder back.
  EXPECT_FALSE(fs::exists(profile_ / "sessions" / "gone"));
}

// A sealed file opens only under the path it was sealed for, so a writer working on a temporary
// name has to be told the final one from the start.
TEST_F(SessionFilesTest, TemporaryWriterIsSealedForItsFinalPath) {
  const fs::path folder = session("rename");
  const fs::path final_path = folder / "meeting.pcm";
  const fs::path temp = folder / "meeting.pcm.part";
  auto writer = create_session_file_locked(temp, final_path, PcmFormat{16000, 1, 16});
  ASSERT_TRUE(writer) << writer.error().display();
  EXPECT_TRUE(writer->is_sealed());
  // 40000 bytes reach into a third segment of 16384, so more than one segment is sealed under the
  // temporary name.
  ASSERT_TRUE(writer_write_all(*writer, bytes(std::string(40000, 'x'))));
  // The writer is finished before the rename, so the stream already has its end when it takes its
  // final name.
  ASSERT_TRUE(finish_session_file_writer(std::move(*writer)));
  fs::rename(temp, final_path);
  auto reader = open_media_reader(final_path);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->total_len(), 40000u);
}

TEST_F(SessionFilesTest, HoldsNoContent) {
  const fs::path folder = session("content");
  // A file's raw bytes, and whether it should count as holding nothing.
  struct Case {
    std::string bytes;
    bool empty;
  };
  // The sizes are 0, 24, 52, 52 and 53. Up to 52 bytes with the prefix count as empty, one more
  // does not, and 52 bytes without the prefix are plain content.
  const Case cases[] = {
      {"", true},
      {std::string("TSS1") + std::string(20, '\0'), true},
      {std::string("TSS1") + std::string(48, '\0'), true},
      {std::string(52, 'x'), false},
      {std::string("TSS1") + std::string(49, '\0'), false},
  };
  for (const Case& c : cases) {
    write_text(folder / "f", c.bytes);
    EXPECT_EQ(holds_no_content(folder / "f"), c.empty) << c.bytes.size();
  }
  // A missing file is not an empty one: a caller that acts on empty files gets no go-ahead for a
  // file it never saw.
  EXPECT_FALSE(holds_no_content(folder / "absent"));
}

// The write must wait for the folder lock before it leaves anything at the target, and then go
// through by itself once the lock is free.
TEST_F(SessionFilesTest, SyncedWriteHoldsTheFolderLock) {
  const fs::path folder = session("synced");
  const fs::path path = folder / "meta.json";
  auto held = lock_session_folder(folder);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(syncsafe::write_session_file_synced(path, syncsafe::as_bytes("{\"a\":1}"),
                                                    session_sealing()));
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  // Not only must the call still be waiting, it must not have put the file in place before it
  // began to wait.
  EXPECT_FALSE(fs::exists(path));
  held.release();
  writer.join();
  EXPECT_TRUE(read_text(path).starts_with("TSS1"));
  EXPECT_EQ(text(*read_session_file(path)), "{\"a\":1}");

  // Outside every session: plain, and no lock to wait for.
  ASSERT_TRUE(syncsafe::write_session_file_synced(outside() / "meta.json", syncsafe::as_bytes("{}"),
                                                  session_sealing()));
  EXPECT_EQ(read_text(outside() / "meta.json"), "{}");
}

TEST_F(SessionFilesTest, SealingFailureWritesNothing) {
  // No content key to seal a new folder's key to.
  sealing_state().clear_active_content_key();
  sealing_state().clear_sealing_keys();
  // The listed key files go too, or the active key could be loaded from them again. With no
  // session key file to fall back on either, no key can be chosen.
  for (const auto& entry : fs::directory_iterator(profile_)) {
    if (entry.path().filename().string().starts_with("content.")) fs::remove(entry.path());
  }
  const fs::path folder = session("nokey");
  auto failed = syncsafe::write_session_file_synced(folder / "meta.json", syncsafe::as_bytes("{}"),
                                                    session_sealing());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), IoErrorKind::PermissionDenied);
  // Neither the file nor a key.json may be left: the failure has to come before the first write
  // into the folder.
  EXPECT_TRUE(fs::is_empty(folder));
  // The lock was given back.
  auto again = lock_session_folder(folder);

  // There is still no content key here, yet the missing folder is what gets reported, so that
  // check comes ahead of the choice of a key.
  auto missing = write_session_bytes(profile_ / "sessions" / "gone" / "m.json", bytes("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().display(),
            "no session folder: " + (profile_ / "sessions" / "gone").string());
}

}  // namespace
}  // namespace tamsu::sealfile
