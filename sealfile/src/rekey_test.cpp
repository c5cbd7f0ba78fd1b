/*
 * Runs re-keying and re-sealing on real files in temporary session folders and checks both the
 * result and what is left on disk. Helpers seal test data under a chosen key and relative path and
 * open it again. The Rekey tests move a file in place from the key derived from the session id to
 * the one in key.json; the Reseal tests copy a file into another session under that session's key
 * and the new path. Hooks run between the writing of the temporary copy and its check, which is
 * where tests damage the copy, change the source or cancel.
 */
#include "tamsu/sealfile/rekey.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "copy_hooks.hpp"
#include "rekey_copy.hpp"
#include "session_fixture.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/stream.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;
using syncsafe::IoErrorKind;

// The relative path is part of what a file is sealed under, so each constant serves both as the
// place below the session folder and as the name given when sealing. This one has a folder part,
// which the header of the sealed file must agree with as well.
constexpr std::string_view kAudio = "audio/mic.pcm";
constexpr std::string_view kLog = "live.jsonl";

// Three segments' worth: two whole ones and a final one.
std::vector<std::uint8_t> plaintext(std::size_t size = 40000) {
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is 1792 + 1 = 1793, which is 1 modulo 256. Data shifted or swapped by a multiple of 256
  // therefore does not pass for the original.
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

// An empty spec, {}, means a finished stream without an audio format.
struct StreamSpec {
  bool unfinished = false;
  std::optional<PcmFormat> format;
};

// The relative path is passed apart from the file's path, so a test can seal a file under one name
// and place it at another. It returns void because ASSERT_TRUE needs that; a failed assertion
// leaves this helper but not the calling test.
void write_stream(const fs::path& path, const SessionKey& key, std::string_view relative,
                  const StreamSpec& spec, const std::vector<std::uint8_t>& data) {
  fs::create_directories(path.parent_path());
  auto file = syncsafe::create_file_retrying(path);
  ASSERT_TRUE(file);
  auto writer = create_stream_writer(std::move(*file), key, relative, spec.format);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer_write_all(*writer, data));
  // An unfinished close has no final segment, so the tail that does not fill a whole one is lost:
  // of 40000 bytes the tests expect the first 2 * kSegmentPlaintext back.
  auto done = spec.unfinished ? close_writer_unfinished(std::move(*writer))
                              : finish_session_file_writer(std::move(*writer));
  ASSERT_TRUE(done);
}

struct Opened {
  std::vector<std::uint8_t> plaintext;
  bool unfinished = false;
  std::optional<PcmFormat> format;
};
// Folds every failure into nullopt: a missing file, a wrong key or relative path, and damage met
// while reading. Tests that expect nullopt for a wrong key or path therefore first open the same
// file with the right ones.
std::optional<Opened> open_with(const fs::path& path, const SessionKey& key,
                                std::string_view relative) {
  auto file = syncsafe::open_retrying(path);
  if (!file) return std::nullopt;
  auto reader = open_stream_with_key(std::move(*file), key, relative);
  if (!reader) return std::nullopt;
  auto all = read_to_end(*reader);
  if (!all) return std::nullopt;
  return Opened{{all->span().begin(), all->span().end()}, reader->unfinished(), reader->format()};
}

// Builds the text of a record file: the header line, then one sealed line per record. Without
// records it is the header alone. Each line ends in a newline, so a test can append further lines
// directly.
std::string record_file(const SessionKey& key, std::string_view relative,
                        const std::vector<std::string>& records) {
  std::string text = "TSR1 1\n";
  for (const std::string& record : records)
    text += seal_record_line(key, relative, bytes_of(record)) + "\n";
  return text;
}
// Returns the records that this one key opens, in file order. Lines it cannot open are left out of
// the result and show only in the optional count, so tests that must rule out lost lines ask for
// it.
std::vector<std::string> records_under(const SessionKey& key, std::string_view relative,
                                       std::string_view text, std::size_t* unopened = nullptr) {
  SealedRecords read = read_sealed_records(std::span(&key, 1), relative, text);
  if (unopened != nullptr) *unopened = read.unopened;
  std::vector<std::string> out;
  for (const SecretBytes& record : read.records)
    out.emplace_back(record.span().begin(), record.span().end());
  return out;
}

// Because it uses XOR, a second call with the same offset restores the file. The seek before the
// write is required: a file stream may not go from reading to writing without one, and the read
// has moved the position on by one.
void flip_byte(const fs::path& path, std::uint64_t offset) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  file.get(c);
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(static_cast<char>(c ^ 0x01));
}

// Changes a byte without changing the size or the modification time, as a
// writer racing the lock within the clock's resolution could.
void change_keeping_time(const fs::path& path, std::uint64_t offset) {
  // Taken before the flip, since writing moves the modification time. Putting the times back
  // leaves size and modification time equal, so the change shows only in the file's bytes.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  flip_byte(path, offset);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A session whose key.json holds a random key while its files were sealed
// under the key derived from the session id: what a session recorded while
// locked looks like once key.json was made elsewhere.
class Rekey : public testing::SessionFixture {
 protected:
  // The member initializers have run by now, so key_json_key_ holds its random key when key.json
  // is written. The id given to derive_session_kek must be the session folder's name, or the files
  // sealed under derived_ would look like a stranger's.
  Rekey() {
    folder_ = session("2024-05-01_10-00-00");
    std::ofstream(folder_ / "key.json") << *write_key_file(content_.public_key, key_json_key_);
    derived_ = derive_session_kek(content_.secret, "2024-05-01_10-00-00");
  }

  // Must give the name re-keying uses for its temporary file, or the checks that none is left
  // would pass whatever remained. The damaged copy test compares it with the path the hook
  // receives.
  fs::path temp_of(const fs::path& path) const {
    return path.parent_path() / (path.filename().string() + ".rekey.tmp");
  }

  // Tests seal their input under derived_ and expect to open the result with key_json_key_.
  fs::path folder_;
  SessionKey key_json_key_ = random_key();
  SessionKey derived_;
};

TEST_F(Rekey, MovesStreamsOntoTheKeyJsonKeyWithAVerifiedCopy) {
  const std::vector<std::uint8_t> data = plaintext();
  // What an unfinished stream gives back after the re-keying, since its partial last segment was
  // not kept even in the source.
  const std::vector<std::uint8_t> whole_segments(data.begin(),
                                                 data.begin() + 2 * kSegmentPlaintext);
  struct Case {
    const char* name;
    StreamSpec spec;
    const std::vector<std::uint8_t>& expected;
  };
  const Case cases[] = {
      {"finished bytes", {false, std::nullopt}, data},
      {"unfinished audio", {true, PcmFormat{48000, 2, 16}}, whole_segments},
  };
  // Both cases use the same path, so the second one starts by writing a stream under the derived
  // key over the re-keyed result of the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / kAudio;
    write_stream(path, derived_, kAudio, c.spec, data);
    EXPECT_TRUE(file_needs_rekey(path));

    // The result has three outcomes: an error when something failed, true when the file was
    // replaced, and false when it was left as it was. Hence the check of the expected itself and
    // then of the value in it.
    auto done = rekey_session_file(path);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(*done);
    EXPECT_FALSE(fs::exists(temp_of(path)));
    auto opened = open_with(path, key_json_key_, kAudio);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->plaintext, c.expected);
    EXPECT_EQ(opened->unfinished, c.spec.unfinished);
    EXPECT_EQ(opened->format, c.spec.format);
    // The old key must no longer open the file; otherwise the source would still be in place
    // despite the result of true.
    EXPECT_FALSE(open_with(path, derived_, kAudio));

    // Done once: a second run finds nothing to do and writes nothing.
    EXPECT_FALSE(file_needs_rekey(path));
    const std::string after = read_text(path);
    auto again = rekey_session_file(path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(read_text(path), after);
  }
}

// The folder's key cached, then its key.json replaced by one holding the
// derived key (a file-sync tool's copy from another machine): a file sealed
// under that key is left as it is, not moved onto the cached key, which no
// key file would hold.
TEST_F(Rekey, LeavesFilesAloneWhileKeyJsonHoldsAnotherKeyThanTheCachedOne) {
  // This call has to come before key.json is replaced: it puts key_json_key_ in the cache, so that
  // cache and key file disagree from the next statement on.
  ASSERT_TRUE(sealing_state().session_key_for_folder(folder_));
  std::ofstream(folder_ / "key.json", std::ios::trunc)
      << *write_key_file(content_.public_key, derived_);
  const fs::path path = folder_ / kAudio;
  const std::vector<std::uint8_t> data = plaintext();
  write_stream(path, derived_, kAudio, {false, std::nullopt}, data);
  const std::string before = read_text(path);

  auto done = rekey_session_file(path);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_FALSE(*done);
  // Comparing inside EXPECT_TRUE keeps a failure from printing the whole sealed file.
  EXPECT_TRUE(read_text(path) == before);
  EXPECT_FALSE(fs::exists(temp_of(path)));
  auto opened = open_with(path, derived_, kAudio);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext, data);
}

// Each file gives another reason to do nothing: already under key.json's key, not sealed, sealed
// under an unknown key, sealed for another relative path, an unaccepted header line, a session
// without key.json, or a place outside the sessions. All of them must yield false rather than an
// error.
TEST_F(Rekey, LeavesFilesThatNeedNoRekeyUntouched) {
  const fs::path unlocked = session("no-key-json");
  const SessionKey stranger = random_key();
  write_stream(folder_ / "own.pcm", key_json_key_, "own.pcm", {}, plaintext(100));
  write_text(folder_ / "own.jsonl", record_file(key_json_key_, "own.jsonl", {"{}"}));
  write_text(folder_ / "plain.json", "{\"plain\":true}");
  write_stream(folder_ / "stranger.pcm", stranger, "stranger.pcm", {}, plaintext(100));
  // Sealed as elsewhere.pcm but stored as moved.pcm: the derived key is the right one, yet it does
  // not open the file under its present path.
  write_stream(folder_ / "moved.pcm", derived_, "elsewhere.pcm", {}, plaintext(100));
  write_text(folder_ / "bad-header.jsonl",
             "TSR1 2\n" + seal_record_line(derived_, "bad-header.jsonl", bytes_of("x")) + "\n");
  write_stream(unlocked / "a.pcm", derived_, "a.pcm", {}, plaintext(100));
  write_stream(outside() / "a.pcm", derived_, "a.pcm", {}, plaintext(100));

  const fs::path paths[] = {
      folder_ / "own.pcm",      folder_ / "own.jsonl",   folder_ / "plain.json",
      folder_ / "stranger.pcm", folder_ / "moved.pcm",   folder_ / "bad-header.jsonl",
      folder_ / "key.json",     folder_ / "missing.pcm", unlocked / "a.pcm",
      outside() / "a.pcm",
  };
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.string());
    // The list holds a missing file too, so existence is compared before and after: the call must
    // neither create nor remove anything.
    const bool existed = fs::exists(path);
    const std::string before = read_text(path);
    EXPECT_FALSE(file_needs_rekey(path));
    auto result = rekey_session_file(path);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_FALSE(*result);
    EXPECT_EQ(fs::exists(path), existed);
    EXPECT_EQ(read_text(path), before);
    EXPECT_FALSE(fs::exists(temp_of(path)));
  }
}

TEST_F(Rekey, ADamagedCopyFailsAndLeavesTheSourceAndNoTemporary) {
  const fs::path path = folder_ / kAudio;
  write_stream(path, derived_, kAudio, {}, plaintext());
  const std::string before = read_text(path);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  // The first two offsets hit the header and the first sealed segment, the third the file's last
  // byte. The last case cuts exactly at a segment boundary, so what remains is two undamaged
  // segments and just the missing final one gives it away.
  const Case cases[] = {
      {"header salt", [](const fs::path& copy) { flip_byte(copy, 8); }},
      {"first segment", [](const fs::path& copy) { flip_byte(copy, kStreamHeaderSize + 100); }},
      {"final segment", [](const fs::path& copy) { flip_byte(copy, fs::file_size(copy) - 1); }},
      {"final segment cut off",
       [](const fs::path& copy) { fs::resize_file(copy, kStreamHeaderSize + 2 * kSegmentSealed); }},
  };
  // One source serves all cases, because a failed attempt must leave it byte for byte as it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    auto result = rekey_session_file(path, CopyHooks{[&](const fs::path& copy) {
                                       called = true;
                                       EXPECT_EQ(copy, temp_of(path));
                                       c.damage(copy);
                                     }});
    // Shows that the damage was really done; without it, a failure from before the hook could be
    // taken for the check having worked.
    EXPECT_TRUE(called);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(result.error().display(), "the re-sealed copy of audio/mic.pcm does not read back");
    EXPECT_FALSE(fs::exists(temp_of(path)));
    EXPECT_EQ(read_text(path), before);
    EXPECT_TRUE(file_needs_rekey(path));
  }
}

TEST_F(Rekey, RecordFilesKeepEveryRecordAndTolerateATornLastLine) {
  const fs::path path = folder_ / kLog;
  // Half a sealed line without a newline, as a write broken off midway leaves it. It is dropped in
  // the re-keying: the result has three records and no unopened line.
  const std::string torn = seal_record_line(derived_, kLog, bytes_of("{\"n\":4}"));
  // Lines under both keys are mixed, with an empty line between them. The second record is already
  // under key.json's key and must be kept in its place, not taken for an unreadable line.
  write_text(path, "TSR1 1\n" + seal_record_line(derived_, kLog, bytes_of("{\"n\":1}")) + "\n" +
                       seal_record_line(key_json_key_, kLog, bytes_of("{\"n\":2}")) + "\n\n" +
                       seal_record_line(derived_, kLog, bytes_of("{\"n\":3}")) + "\n" +
                       torn.substr(0, torn.size() / 2));
  EXPECT_TRUE(file_needs_rekey(path));
  auto done = rekey_session_file(path);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(*done);
  EXPECT_FALSE(fs::exists(temp_of(path)));
  // Starts at a value the result cannot have, so that the 0 expected below must have been written
  // by the call.
  std::size_t unopened = 99;
  EXPECT_EQ(records_under(key_json_key_, kLog, read_text(path), &unopened),
            (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));
  EXPECT_EQ(unopened, 0u);
  EXPECT_FALSE(file_needs_rekey(path));
}

// A file a writer holds open stays where the writer's next lines go, and
// is moved once the writer is done.
TEST_F(Rekey, AFileAWriterHoldsOpenIsLeftUntilItIsDone) {
  const fs::path path = folder_ / kLog;
  write_text(path, "TSR1 1\n" + seal_record_line(derived_, kLog, bytes_of("{\"n\":1}")) + "\n");
  {
    // The open writer keeps re-keying away: the call below returns false at once instead of
    // waiting or failing. The inner scope closes the writer, after which the same call succeeds.
    auto writer = open_record_file_append(path);
    ASSERT_TRUE(writer) << writer.error().display();
    auto done = rekey_session_file(path);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_FALSE(*done);
    ASSERT_TRUE(append_record_line(*writer, std::string_view("{\"n\":2}")));
  }
  // The file still begins with the record under the derived key, so the attempt during the writing
  // changed nothing.
  EXPECT_TRUE(file_needs_rekey(path));
  auto done = rekey_session_file(path);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(*done);
  EXPECT_EQ(records_under(key_json_key_, kLog, read_text(path), nullptr),
            (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
}

// Whether a record file needs re-keying is judged by its first record,
// whatever its length: one longer than the first read of the file is still
// seen whole.
TEST_F(Rekey, ARecordFileWhoseFirstRecordIsLongIsRekeyed) {
  const fs::path path = folder_ / kLog;
  // The sealed line is longer than its 100000 and more bytes of plaintext.
  const std::string long_record = "{\"text\":\"" + std::string(100000, 'w') + "\"}";
  write_text(path, record_file(derived_, kLog, {long_record, "{\"n\":2}"}));
  EXPECT_TRUE(file_needs_rekey(path));
  auto done = rekey_session_file(path);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(*done);
  const auto moved = records_under(key_json_key_, kLog, read_text(path));
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_TRUE(moved[0] == long_record);
  EXPECT_EQ(moved[1], "{\"n\":2}");
  EXPECT_FALSE(file_needs_rekey(path));
}

// The second line is complete, with its newline, but under a key nobody holds. Unlike a torn last
// line it may not be dropped, so re-keying returns false. file_needs_rekey still says true, as it
// goes by the first record: its true does not promise a replacement.
TEST_F(Rekey, RecordFilesThatWouldLoseALineAreLeftAlone) {
  const fs::path path = folder_ / kLog;
  write_text(path, record_file(derived_, kLog, {"{\"n\":1}"}) +
                       seal_record_line(random_key(), kLog, bytes_of("{\"n\":2}")) + "\n");
  const std::string before = read_text(path);
  EXPECT_TRUE(file_needs_rekey(path));
  auto result = rekey_session_file(path);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(read_text(path), before);

  // A damaged copy of a record file is caught as a stream's is.
  write_text(path, record_file(derived_, kLog, {"{\"n\":1}", "{\"n\":2}"}));
  const std::string sound = read_text(path);
  // The header line "TSR1 1" and its newline take bytes 0 to 6, so offset 10 is the fourth byte of
  // the first sealed line.
  auto damaged =
      rekey_session_file(path, CopyHooks{[](const fs::path& copy) { flip_byte(copy, 10); }});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(), "the re-sealed copy of live.jsonl does not read back");
  EXPECT_FALSE(fs::exists(temp_of(path)));
  EXPECT_EQ(read_text(path), sound);
}

TEST_F(Rekey, ASourceChangedBeforeTheRenameIsNotReplaced) {
  write_stream(folder_ / kAudio, derived_, kAudio, {}, plaintext());
  write_text(folder_ / kLog, record_file(derived_, kLog, {"{\"n\":1}"}));
  for (const fs::path& path : {folder_ / kAudio, folder_ / kLog}) {
    SCOPED_TRACE(path.string());
    // The hook changes the source, not the copy, after the copy is written. Size and modification
    // time stay equal, so the digest has to notice it. This counts as nothing done, false, and not
    // as an error.
    auto result = rekey_session_file(
        path, CopyHooks{[&](const fs::path&) { change_keeping_time(path, 30); }});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_FALSE(*result);
    EXPECT_FALSE(fs::exists(temp_of(path)));
    // The change stands: nothing written over it.
    change_keeping_time(path, 30);
    // The second flip of byte 30 has undone the first, so the file opens under the derived key
    // again. Had the copy been renamed over it, that key would no longer open it and this would be
    // false.
    EXPECT_TRUE(file_needs_rekey(path));
  }
}

// Two sessions with keys of their own. The source's key is made at once, since tests seal input
// with it.
class Reseal : public testing::SessionFixture {
 protected:
  Reseal() {
    source_folder_ = session("2024-05-01_10-00-00");
    target_folder_ = session("2024-05-01_11-00-00");
    source_key_ = *sealing_state().ensure_session_key(source_folder_);
  }

  // Must match the temporary name re-sealing uses, which ends differently from that of re-keying;
  // the checks for leftovers depend on it.
  static fs::path temp_of(const fs::path& path) {
    return path.parent_path() / (path.filename().string() + ".reseal.tmp");
  }
  // Dereferences the result, so the folder must have a key by then. Tests call it after a copy
  // into the folder or from the hook while one is running.
  SessionKey target_key() { return *sealing_state().session_key_for_folder(target_folder_); }

  fs::path source_folder_;
  fs::path target_folder_;
  SessionKey source_key_;
};

TEST_F(Reseal, CopiesStreamsUnderTheTargetKeyAndPath) {
  const std::vector<std::uint8_t> data = plaintext();
  const std::vector<std::uint8_t> whole_segments(data.begin(),
                                                 data.begin() + 2 * kSegmentPlaintext);
  const fs::path source = source_folder_ / kAudio;
  const fs::path target = target_folder_ / "mic.pcm";
  // The target stands from the first round when the second begins, so this also covers replacing
  // an existing target.
  for (const bool unfinished : {false, true}) {
    SCOPED_TRACE(unfinished ? "unfinished" : "finished");
    write_stream(source, source_key_, kAudio, {unfinished, PcmFormat{16000, 1, 16}}, data);
    const std::string before = read_text(source);

    auto done = reseal_session_file(source, target);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_FALSE(fs::exists(temp_of(target)));
    EXPECT_EQ(read_text(source), before);
    auto opened = open_with(target, target_key(), "mic.pcm");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->plaintext, unfinished ? whole_segments : data);
    EXPECT_EQ(opened->unfinished, unfinished);
    EXPECT_EQ(opened->format, (PcmFormat{16000, 1, 16}));
    // Key and relative path must both be the target's: the new key with the old path fails, and so
    // does the old key with the new path.
    EXPECT_FALSE(open_with(target, target_key(), kAudio));
    EXPECT_FALSE(open_with(target, source_key_, "mic.pcm"));
  }
}

TEST_F(Reseal, CopiesRecordFilesUnderTheTargetKeyAndPath) {
  const fs::path source = source_folder_ / kLog;
  const fs::path target = target_folder_ / "moved.jsonl";
  write_text(source, record_file(source_key_, kLog, {"{\"a\":1}", "{\"b\":2}"}));
  const std::string before = read_text(source);
  auto done = reseal_session_file(source, target);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_text(source), before);
  EXPECT_FALSE(fs::exists(temp_of(target)));
  std::size_t unopened = 99;
  EXPECT_EQ(records_under(target_key(), "moved.jsonl", read_text(target), &unopened),
            (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  EXPECT_EQ(unopened, 0u);
  // The right key with the source's path opens no record, so the lines were sealed anew for the
  // target and not just copied.
  EXPECT_TRUE(records_under(target_key(), kLog, read_text(target)).empty());
}

// The error kinds differ by cause: InvalidInput for a source that is not sealed or a path outside
// the sessions, NotFound for a missing session folder, InvalidData for a sealed record file that
// cannot be read in full.
TEST_F(Reseal, RefusesWhatItCannotCopyFaithfully) {
  const fs::path target = target_folder_ / "out";
  const fs::path missing_folder = profile_ / "sessions" / "gone";
  write_text(source_folder_ / "plain.json", "{}");
  write_text(source_folder_ / "short", "TSS");
  write_text(source_folder_ / "header.jsonl",
             "TSR1 2\n" + seal_record_line(source_key_, "header.jsonl", bytes_of("{}")) + "\n");
  // A line no key opens is an error here, whereas re-keying answers false for it: there the file
  // simply stays as it is, here the caller would lack the copy asked for.
  write_text(source_folder_ / "lost.jsonl",
             record_file(source_key_, "lost.jsonl", {"{}"}) +
                 seal_record_line(random_key(), "lost.jsonl", bytes_of("{}")) + "\n");
  write_stream(source_folder_ / "a.pcm", source_key_, "a.pcm", {}, plaintext(10));
  write_stream(outside() / "a.pcm", source_key_, "a.pcm", {}, plaintext(10));

  struct Case {
    fs::path source;
    fs::path target;
    IoErrorKind kind;
    std::string text;
  };
  auto arrow = [](std::string_view what, const fs::path& s, const fs::path& t) {
    return std::string(what) + ": " + s.string() + " -> " + t.string();
  };
  const Case cases[] = {
      {source_folder_ / "plain.json", target, IoErrorKind::InvalidInput,
       arrow("not sealed", source_folder_ / "plain.json", target)},
      {source_folder_ / "short", target, IoErrorKind::InvalidInput,
       arrow("not sealed", source_folder_ / "short", target)},
      {source_folder_ / "a.pcm", outside() / "b.pcm", IoErrorKind::InvalidInput,
       arrow("not a session file", source_folder_ / "a.pcm", outside() / "b.pcm")},
      {outside() / "a.pcm", target, IoErrorKind::InvalidInput,
       arrow("not a session file", outside() / "a.pcm", target)},
      {source_folder_ / "a.pcm", missing_folder / "a.pcm", IoErrorKind::NotFound,
       "no session folder: " + missing_folder.string()},
      {source_folder_ / "header.jsonl", target, IoErrorKind::InvalidData,
       arrow("not a sealed record file", source_folder_ / "header.jsonl", target)},
      {source_folder_ / "lost.jsonl", target, IoErrorKind::InvalidData,
       arrow("sealed lines no key opens", source_folder_ / "lost.jsonl", target)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.string() + " -> " + c.target.string());
    auto result = reseal_session_file(c.source, c.target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.text);
    EXPECT_FALSE(fs::exists(c.target));
    EXPECT_FALSE(fs::exists(temp_of(c.target)));
  }
}

TEST_F(Reseal, ADamagedCopyFailsAndLeavesTheTargetAlone) {
  write_stream(source_folder_ / kAudio, source_key_, kAudio, {}, plaintext());
  write_text(source_folder_ / kLog, record_file(source_key_, kLog, {"{\"a\":1}"}));
  const fs::path target = target_folder_ / "copy";
  // An existing target must survive a failed copy, which holds only if the check comes before the
  // rename.
  write_text(target, "what was there");
  for (const fs::path& source : {source_folder_ / kAudio, source_folder_ / kLog}) {
    SCOPED_TRACE(source.string());
    // Five bytes from the end lies inside the last sealed line of the record file, not on its
    // newline, and inside the stream's final segment.
    auto result = reseal_session_file(source, target, CopyHooks{[](const fs::path& copy) {
                                        flip_byte(copy, fs::file_size(copy) - 5);
                                      }});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), IoErrorKind::InvalidData);
    // The message names the copy by its relative path in the target folder, and that file is
    // itself called copy.
    EXPECT_EQ(result.error().display(), "the re-sealed copy of copy does not read back");
    EXPECT_EQ(read_text(target), "what was there");
    EXPECT_FALSE(fs::exists(temp_of(target)));
  }
}

// A copy that is sealed soundly under the target's key and path yet holds
// other plaintext than the source is refused as well.
TEST_F(Reseal, ACopyThatOpensWithOtherPlaintextFails) {
  const std::vector<std::uint8_t> data = plaintext();
  write_stream(source_folder_ / kAudio, source_key_, kAudio, {}, data);
  std::vector<std::uint8_t> one_changed = data;
  // The fourth byte of the second segment, so comparing just the first segment would miss it.
  one_changed[kSegmentPlaintext + 3] ^= 1;
  std::vector<std::uint8_t> longer = data;
  longer.push_back(0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> written;
    bool unfinished;
  };
  const Case cases[] = {
      {"one byte changed", one_changed, false},
      {"a segment short", std::vector<std::uint8_t>(data.begin(), data.end() - 7000), false},
      {"one byte longer", longer, false},
      {"unfinished", data, true},
  };
  const fs::path target = target_folder_ / "copy";
  // Checked against the plaintext kept from the copying pass, and, as a
  // stream too long to keep is, against a second reading of the source.
  for (const std::optional<std::uint64_t> keep_up_to :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keep_up_to ? ", source read again" : ", kept"));
      // Replaces the finished copy by another valid stream under the right key and path. It opens
      // without error, so only comparing its plaintext, length and unfinished state with the
      // source can refuse it.
      CopyHooks hooks{[&](const fs::path& copy) {
        write_stream(copy, target_key(), "copy", {c.unfinished, {}}, c.written);
      }};
      // Without a value the default limit stays in force; 0 keeps nothing, which forces the second
      // reading of the source.
      hooks.keep_plaintext_up_to = keep_up_to;
      auto result = reseal_session_file(source_folder_ / kAudio, target, hooks);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), "the re-sealed copy of copy does not read back");
      EXPECT_FALSE(fs::exists(target));
      EXPECT_FALSE(fs::exists(temp_of(target)));
    }
    // The counterpart without a hook function: an honest copy must pass in both ways of checking,
    // or a check that refused everything would satisfy the cases above.
    CopyHooks faithful;
    faithful.keep_plaintext_up_to = keep_up_to;
    ASSERT_TRUE(reseal_session_file(source_folder_ / kAudio, target, faithful));
    // The next round expects no target after its failures, so this one must go.
    fs::remove(target);
  }
}

// A batch holds the target folder's lock from its opening to its end, so
// the folder's other writers wait for all of its copies.
TEST_F(Reseal, ABatchHoldsTheFolderAndCopiesIntoItOnly) {
  write_stream(source_folder_ / kAudio, source_key_, kAudio, {}, plaintext());
  auto opened_batch = ResealBatch::open(target_folder_);
  ASSERT_TRUE(opened_batch) << opened_batch.error().display();
  // Held in an optional so that the batch, and with it the lock, can be ended before the function
  // returns.
  std::optional<ResealBatch> batch(std::move(*opened_batch));
  std::atomic<bool> written{false};
  // Started after the batch has opened, so the lock is already taken when it tries to write. A
  // failed assertion in it leaves written false, which the check after the join reports.
  std::thread writer([&] {
    ASSERT_TRUE(write_session_bytes(target_folder_ / "note.txt", std::vector<std::uint8_t>{1}));
    written = true;
  });
  ASSERT_TRUE(batch->reseal(source_folder_ / kAudio, target_folder_ / "a.pcm"));
  // Gives the thread time to get through if nothing held it back. A thread that starts late leaves
  // written false as well, so slowness cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(written) << "a writer of the folder waits for the batch";
  // The batch holds the lock of its own folder alone, so a target in another session is refused
  // even though the source could be read.
  auto elsewhere = batch->reseal(source_folder_ / kAudio, source_folder_ / "b.pcm");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(source_folder_ / "b.pcm"));
  // Must come before the join: the thread waits for the lock, and joining first would wait
  // forever.
  batch.reset();
  writer.join();
  EXPECT_TRUE(written);
  auto opened = open_with(target_folder_ / "a.pcm", target_key(), "a.pcm");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext, plaintext());
}

// Cancelled before it starts, while it is copying, or while it compares:
// no target and no temporary copy is left, and the error says it was
// cancelled rather than failed.
TEST_F(Reseal, ACancelledCopyLeavesNothing) {
  write_stream(source_folder_ / kAudio, source_key_, kAudio, {}, plaintext());
  write_text(source_folder_ / kLog, record_file(source_key_, kLog, {"{\"a\":1}"}));
  auto batch = ResealBatch::open(target_folder_);
  ASSERT_TRUE(batch);
  const fs::path target = target_folder_ / "copy";
  struct Case {
    const char* name;
    fs::path source;
    bool before;      // set before the copy begins
    bool after_copy;  // set once the copy is written, before it is compared
  };
  const Case cases[] = {
      {"stream, before", source_folder_ / kAudio, true, false},
      {"record file, before", source_folder_ / kLog, true, false},
      {"stream, while comparing", source_folder_ / kAudio, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new flag per case, as one set by an earlier case would cancel the next before it began.
    std::atomic<bool> cancel{c.before};
    const CopyHooks hooks{[&](const fs::path&) {
      if (c.after_copy) cancel = true;
    }};
    // Hooks and flag are passed as pointers and must outlive the call.
    auto result = reseal_in_batch(*batch, c.source, target, &hooks, &cancel);
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_cancelled_reseal(result.error())) << result.error().display();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(temp_of(target)));
  }
  // A flag that stays false does not stop the copy, and the batch is still usable after the
  // cancelled ones. The null hooks stand for none.
  std::atomic<bool> never{false};
  EXPECT_TRUE(reseal_in_batch(*batch, source_folder_ / kAudio, target, nullptr, &never));
  EXPECT_FALSE(is_cancelled_reseal(IoError::with_message(IoErrorKind::Other, "other")));
}

class RekeyHelpers : public testing::SessionFixture {};

TEST_F(RekeyHelpers, DigestsAndTheUnchangedSourceTest) {
  const fs::path path = outside() / "file";
  write_text(path, "abc");
  auto file = syncsafe::open_retrying(path);
  ASSERT_TRUE(file);
  auto snapshot = snapshot_of(*file);
  // Reads from the current position, which is still the start of the newly opened file, and leaves
  // it at the end; a second call on the same handle would not hash the same bytes.
  auto digest = sha256_of_file(*file);
  ASSERT_TRUE(snapshot && digest);
  EXPECT_EQ(common::hex_encode(*digest),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(file_unchanged_with_digest(path, *snapshot, *digest));

  // Turns "abc" into "acc" with the same size and time, so the digest alone tells them apart.
  change_keeping_time(path, 1);
  EXPECT_FALSE(file_unchanged_with_digest(path, *snapshot, *digest));
  change_keeping_time(path, 1);
  // With the bytes restored the file counts as unchanged, though it was written to twice: content,
  // size and modification time decide, not whether a write took place.
  EXPECT_TRUE(file_unchanged_with_digest(path, *snapshot, *digest));
  FileSnapshot later = *snapshot;
  // The modulo keeps the value a valid nanosecond count, as 999999999 becomes 0, and the result
  // differs from the original in either case.
  later.mtime_nsec = (later.mtime_nsec + 1) % 1000000000;
  EXPECT_FALSE(file_unchanged_with_digest(path, later, *digest));
  write_text(path, "abcd");
  EXPECT_FALSE(file_unchanged_with_digest(path, *snapshot, *digest));
  EXPECT_FALSE(file_unchanged_with_digest(outside() / "missing", *snapshot, *digest));

  EXPECT_TRUE(sync_parent_dir(path));
  // A bare file name has no parent folder to flush, which counts as success; a parent folder that
  // does not exist is an error.
  EXPECT_TRUE(sync_parent_dir("no-parent"));
  EXPECT_FALSE(sync_parent_dir(outside() / "missing" / "file"));
}

}  // namespace
}  // namespace tamsu::sealfile
