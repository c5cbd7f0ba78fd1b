#include "tamsu/recording/manifest_repair.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <functional>

#include <gtest/gtest.h>

#include "tamsu/common/clock.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1'700'000'000;

records::ChunkManifest chunk(std::uint32_t index, std::int64_t started) {
  records::ChunkManifest c;
  c.index = index;
  c.started_at_unix_seconds = started;
  c.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
  c.system_wav_relative = fmt::format("chunks/{:04}/system.wav", index);
  return c;
}

records::SessionManifest manifest_with(std::vector<records::ChunkManifest> chunks,
                                       std::vector<records::RecordingSegment> segments = {}) {
  records::SessionManifest m;
  m.session_id = "s1";
  m.meeting_id = "m1";
  m.sample_rate = 16000;
  m.channels = 1;
  m.chunks = std::move(chunks);
  m.recording_segments = std::move(segments);
  return m;
}

records::RecordingSegment open_segment(std::int64_t started, std::uint32_t first,
                                       std::optional<std::uint32_t> last = {}) {
  records::RecordingSegment s;
  s.started_at_unix_seconds = started;
  s.first_chunk_index = first;
  s.last_chunk_index = last;
  return s;
}

// A WAV header that declares `frames` mono 16-bit frames; the measurement
// reads headers only, so the samples need not be there.
void write_header_only_wav(const fs::path& path, std::uint64_t frames) {
  const auto data = static_cast<std::uint32_t>(frames * 2);
  auto header = sealfile::wav_header_bytes(sealfile::PcmFormat{16000, 1, 16}, data + 36, data);
  testing::write_file(path, std::string(header.begin(), header.end()));
}

// A mono 16-bit WAV file whose header declares `declared` bytes of samples
// and which holds `held` bytes after it (a recorder killed between writing
// samples and updating the sizes leaves fewer declared than held).
std::string wav_with_sizes(std::uint32_t declared, std::size_t held) {
  auto header =
      sealfile::wav_header_bytes(sealfile::PcmFormat{16000, 1, 16}, declared + 36, declared);
  std::string bytes(header.begin(), header.end());
  for (std::size_t i = 0; i < held; ++i) bytes.push_back(static_cast<char>(i * 7 + 1));
  return bytes;
}

void set_mtime(const fs::path& path, std::int64_t unix_seconds) {
  struct utimbuf times {};
  times.actime = static_cast<time_t>(unix_seconds);
  times.modtime = static_cast<time_t>(unix_seconds);
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

ManifestHandle make_session(const fs::path& dir, records::SessionManifest manifest) {
  auto handle = write_initial_manifest(dir, std::move(manifest));
  EXPECT_TRUE(handle) << handle.error().to_string();
  return std::move(*handle);
}

records::SessionManifest on_disk(const fs::path& dir) {
  auto loaded = load_session_manifest(dir);
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  return loaded->manifest;
}

TEST(ManifestRepair, ClosesChunksFromTheirHeadersOrTheirFileTimes) {
  testing::TestFolder folder;
  const fs::path dir = folder.root() / "s1";
  auto handle = make_session(dir, manifest_with({chunk(1, kStart), chunk(2, kStart + 400),
                                                 chunk(3, kStart + 800), chunk(4, kStart + 1200)}));
  // 300.5 s rounds up; one sample less rounds down.
  write_header_only_wav(dir / "chunks/0001/mic.wav", 4'808'000);
  write_header_only_wav(dir / "chunks/0001/system.wav", 16'000);
  write_header_only_wav(dir / "chunks/0002/mic.wav", 4'807'999);
  // Headers that do not read: the files' times tell when recording stopped,
  // but never before the chunk began.
  testing::write_file(dir / "chunks/0003/mic.wav", "torn");
  testing::write_file(dir / "chunks/0003/system.wav", "torn");
  set_mtime(dir / "chunks/0003/mic.wav", kStart + 800 + 100);
  set_mtime(dir / "chunks/0003/system.wav", kStart + 800 + 120);
  testing::write_file(dir / "chunks/0004/mic.wav", "torn");
  set_mtime(dir / "chunks/0004/mic.wav", kStart + 1000);

  auto repaired = repair_manifest_from_wavs(handle, std::nullopt);
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_TRUE(*repaired);
  const auto m = on_disk(dir);
  struct Expect {
    std::int64_t end;
    std::uint64_t duration;
    std::optional<std::uint64_t> samples;
  };
  const std::vector<Expect> expected = {{kStart + 301, 301, 4'808'000},
                                        {kStart + 400 + 300, 300, 4'807'999},
                                        {kStart + 800 + 120, 120, std::nullopt},
                                        {kStart + 1200, 0, std::nullopt}};
  ASSERT_EQ(m.chunks.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(m.chunks[i].ended_at_unix_seconds, expected[i].end) << i;
    EXPECT_EQ(m.chunks[i].duration_seconds, expected[i].duration) << i;
    EXPECT_EQ(m.chunks[i].audio_samples, expected[i].samples) << i;
  }
  EXPECT_TRUE(m.interrupted);
  EXPECT_EQ(handle.manifest, m);
}

TEST(ManifestRepair, StaleWavSizesAreSetToTheWholeFramesTheFileHolds) {
  testing::TestFolder folder;
  struct Case {
    const char* name;
    std::uint32_t declared;  // bytes
    std::size_t held;        // bytes after the header
    std::uint64_t frames;    // what the chunk then holds by its header
  };
  const std::vector<Case> cases = {
      {"sizes never updated", 0, 32000, 16000},
      {"sizes a second behind", 16000, 32000, 16000},
      {"cut mid-frame", 0, 32001, 16000},
      {"sizes right", 32000, 32000, 16000},
      {"header claiming more than the file", 40000, 32000, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folder.root() / c.name;
    auto handle = make_session(dir, manifest_with({chunk(1, kStart)}));
    const std::string written = wav_with_sizes(c.declared, c.held);
    testing::write_file(dir / "chunks/0001/mic.wav", written);

    auto repaired = repair_manifest_from_wavs(handle, std::nullopt);
    ASSERT_TRUE(repaired) << repaired.error().to_string();
    const auto m = on_disk(dir);
    ASSERT_EQ(m.chunks.size(), 1u);
    EXPECT_EQ(m.chunks[0].audio_samples, c.frames);
    EXPECT_EQ(m.chunks[0].ended_at_unix_seconds,
              kStart + static_cast<std::int64_t>(rounded_duration_seconds(c.frames, 16000)));
    EXPECT_EQ(sealfile::read_wav_header(dir / "chunks/0001/mic.wav"), c.frames);
    const std::string now = testing::read_file(dir / "chunks/0001/mic.wav");
    // Only the sizes change: every byte after the header stays.
    ASSERT_EQ(now.size(), written.size());
    EXPECT_EQ(now.substr(44), written.substr(44));
  }

  // A chunk folder a rotation made but the manifest never took, whose
  // header still says 0: its samples are entered, not removed with it.
  const fs::path dir = folder.root() / "unlisted";
  auto closed = chunk(1, kStart);
  closed.ended_at_unix_seconds = kStart + 300;
  auto handle = make_session(dir, manifest_with({closed}));
  testing::write_file(dir / "chunks/0002/mic.wav", wav_with_sizes(0, 32000));
  auto repaired = repair_manifest_from_wavs(handle, std::nullopt);
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  const auto m = on_disk(dir);
  ASSERT_EQ(m.chunks.size(), 2u);
  EXPECT_EQ(m.chunks[1].index, 2u);
  EXPECT_EQ(m.chunks[1].audio_samples, 16000u);
  EXPECT_EQ(m.chunks[1].started_at_unix_seconds, kStart + 300);
  EXPECT_EQ(m.chunks[1].ended_at_unix_seconds, kStart + 301);
  EXPECT_EQ(sealfile::read_wav_header(dir / "chunks/0002/mic.wav"), 16000u);
}

TEST(ManifestRepair, ClosesOpenSegmentsAtTheirLastChunkOrTheHeartbeat) {
  testing::TestFolder folder;
  auto ended = [](records::ChunkManifest c, std::int64_t end) {
    c.ended_at_unix_seconds = end;
    return c;
  };
  // Chunks 1 to 4: the segment from chunk 3 closes at chunk 4's end.
  const fs::path a = folder.root() / "a";
  auto four = make_session(a, manifest_with({ended(chunk(1, kStart), kStart + 300),
                                             ended(chunk(2, kStart + 300), kStart + 600),
                                             ended(chunk(3, kStart + 700), kStart + 1000),
                                             ended(chunk(4, kStart + 1000), kStart + 1234)},
                                            {open_segment(kStart + 700, 3)}));
  ASSERT_TRUE(repair_manifest_from_wavs(four, kStart + 5000).value());
  EXPECT_EQ(on_disk(a).recording_segments[0].stopped_at_unix_seconds, kStart + 1234);
  EXPECT_EQ(on_disk(a).recording_segments[0].last_chunk_index, 4u);

  // Only chunks 1 and 2: the heartbeat closes it, its last index is kept;
  // a heartbeat before the segment began is not used.
  const fs::path b = folder.root() / "b";
  auto two = make_session(
      b, manifest_with(
             {ended(chunk(1, kStart), kStart + 300), ended(chunk(2, kStart + 300), kStart + 600)},
             {open_segment(kStart + 700, 3, 9), open_segment(kStart + 900, 5)}));
  ASSERT_TRUE(repair_manifest_from_wavs(two, kStart + 800).value());
  const auto m = on_disk(b);
  EXPECT_EQ(m.recording_segments[0].stopped_at_unix_seconds, kStart + 800);
  EXPECT_EQ(m.recording_segments[0].last_chunk_index, 9u);
  EXPECT_EQ(m.recording_segments[1].stopped_at_unix_seconds, kStart + 900);
  EXPECT_TRUE(m.interrupted);

  // Repaired once, nothing is left open: no read, no write.
  struct stat before {};
  ASSERT_EQ(::stat((b / "manifest.json").c_str(), &before), 0);
  fs::remove(b / "manifest.json");
  auto again = repair_manifest_from_wavs(two, kStart + 800);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(fs::exists(b / "manifest.json"));
}

// A recording killed inside a rotation leaves the next chunk's folder, which
// the manifest does not name yet: header-only files (capture made them and
// let them go again, or never wrote to them) go; a folder capture had
// already switched to holds audio, and comes in as the chunk after the one
// before it.
TEST(ManifestRepair, ChunkFoldersTheManifestDoesNotNameAreRemovedOrEntered) {
  testing::TestFolder folder;
  const fs::path dir = folder.root() / "s1";
  auto handle = make_session(dir, manifest_with({chunk(1, kStart)}, {open_segment(kStart, 1)}));
  write_header_only_wav(dir / "chunks/0001/mic.wav", 16000 * 300);
  write_header_only_wav(dir / "chunks/0002/mic.wav", 0);
  write_header_only_wav(dir / "chunks/0002/system.wav", 0);
  write_header_only_wav(dir / "chunks/0003/mic.wav", 16000 * 40);
  write_header_only_wav(dir / "chunks/0003/system.wav", 16000 * 40 + 320);
  // Not a folder the recorder names: left as it is.
  write_header_only_wav(dir / "chunks/notes/mic.wav", 0);

  auto repaired = repair_manifest_from_wavs(handle, std::nullopt);
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_TRUE(*repaired);
  EXPECT_FALSE(fs::exists(dir / "chunks/0002"));
  EXPECT_TRUE(fs::exists(dir / "chunks/notes/mic.wav"));
  const auto m = on_disk(dir);
  ASSERT_EQ(m.chunks.size(), 2U);
  EXPECT_EQ(m.chunks[0].ended_at_unix_seconds, kStart + 300);
  EXPECT_EQ(m.chunks[1].index, 3U);
  EXPECT_EQ(m.chunks[1].started_at_unix_seconds, kStart + 300);
  EXPECT_EQ(m.chunks[1].audio_samples, 16000U * 40 + 320);
  EXPECT_EQ(m.chunks[1].ended_at_unix_seconds, kStart + 340);
  EXPECT_EQ(m.chunks[1].mic_wav_relative, "chunks/0003/mic.wav");
  ASSERT_EQ(m.recording_segments.size(), 1U);
  EXPECT_EQ(m.recording_segments[0].last_chunk_index, 3U);
  EXPECT_TRUE(m.interrupted);
}

// A chunk capture wrote before the manifest took it, with no listed chunk
// before it (the start's first chunk: a crash, or a disk that refused the
// append) or after a pause whose resume is on record: it began when its
// recording segment did, never at 1970 nor at the pause.
TEST(ManifestRepair, AnUnlistedChunkBeginsNoEarlierThanItsSegment) {
  testing::TestFolder folder;
  auto ended = [](records::ChunkManifest c, std::int64_t end) {
    c.ended_at_unix_seconds = end;
    return c;
  };
  auto closed_segment = [](std::int64_t started, std::int64_t stopped, std::uint32_t first,
                           std::uint32_t last) {
    records::RecordingSegment s = open_segment(started, first, last);
    s.stopped_at_unix_seconds = stopped;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<records::ChunkManifest> listed;
    std::vector<records::RecordingSegment> segments;
    std::uint32_t unlisted;
    std::int64_t started;  // of the entered chunk
  };
  const std::vector<Case> cases = {
      {"first chunk", {}, {open_segment(kStart, 1)}, 1, kStart},
      {"after a resume",
       {ended(chunk(1, kStart), kStart + 300)},
       {closed_segment(kStart, kStart + 300, 1, 1), open_segment(kStart + 1000, 2)},
       2,
       kStart + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folder.root() / c.name;
    records::SessionManifest manifest = manifest_with(c.listed, c.segments);
    manifest.created_at_unix_seconds = kStart;
    auto handle = make_session(dir, manifest);
    for (const auto& listed : c.listed)
      write_header_only_wav(dir / listed.mic_wav_relative, 16000 * 300);
    testing::write_file(dir / fmt::format("chunks/{:04}/mic.wav", c.unlisted),
                        wav_with_sizes(0, 16000 * 2 * 10));

    ASSERT_TRUE(repair_manifest_from_wavs(handle, kStart + 5000).value());
    const auto m = on_disk(dir);
    ASSERT_EQ(m.chunks.size(), c.listed.size() + 1);
    const records::ChunkManifest& entered = m.chunks.back();
    EXPECT_EQ(entered.index, c.unlisted);
    EXPECT_EQ(entered.started_at_unix_seconds, c.started);
    EXPECT_EQ(entered.audio_samples, 16000u * 10);
    EXPECT_EQ(entered.ended_at_unix_seconds, c.started + 10);
    const records::RecordingSegment& last = m.recording_segments.back();
    EXPECT_EQ(last.stopped_at_unix_seconds, c.started + 10);
    EXPECT_EQ(last.last_chunk_index, c.unlisted);
  }
}

// An unlisted chunk folder whose system.wav cannot be looked up (a link
// that loops): the folder's audio is entered all the same, without that
// track, by the repair at launch and by the refresh of a finalization; the
// failed look-up is a value, not an exception out of either.
TEST(ManifestRepair, AnUnlistedChunkWhoseTrackCannotBeLookedUpIsEnteredWithoutIt) {
  testing::TestFolder folder;
  auto closed = chunk(1, kStart);
  closed.ended_at_unix_seconds = kStart + 300;
  const std::vector<std::pair<const char*, std::function<bool(ManifestHandle&)>>> callers = {
      {"repair",
       [](ManifestHandle& h) { return repair_manifest_from_wavs(h, std::nullopt).has_value(); }},
      {"refresh", [](ManifestHandle& h) { return refresh_chunk_sample_counts(h).has_value(); }},
  };
  for (const auto& [name, run] : callers) {
    SCOPED_TRACE(name);
    const fs::path dir = folder.root() / name;
    auto handle = make_session(dir, manifest_with({closed}));
    testing::write_file(dir / "chunks/0002/mic.wav", wav_with_sizes(32000, 32000));
    fs::create_symlink("system.wav", dir / "chunks/0002/system.wav");
    bool ran = false;
    EXPECT_NO_THROW(ran = run(handle));
    ASSERT_TRUE(ran);
    const auto m = on_disk(dir);
    ASSERT_EQ(m.chunks.size(), 2u);
    EXPECT_EQ(m.chunks[1].index, 2u);
    EXPECT_EQ(m.chunks[1].mic_wav_relative, "chunks/0002/mic.wav");
    EXPECT_EQ(m.chunks[1].system_wav_relative, "");
    EXPECT_EQ(m.chunks[1].audio_samples, 16000u);
    EXPECT_EQ(m.chunks[1].started_at_unix_seconds, kStart + 300);
  }
}

TEST(ManifestRefresh, CorrectsMeasuredFieldsAndKeepsChunksAddedMeanwhile) {
  testing::TestFolder folder;
  const fs::path dir = folder.root() / "s1";
  auto with = [](records::ChunkManifest c, std::optional<std::uint64_t> duration,
                 std::optional<std::int64_t> end) {
    c.duration_seconds = duration;
    c.ended_at_unix_seconds = end;
    return c;
  };
  auto handle = make_session(dir, manifest_with({with(chunk(1, kStart), 299, kStart + 42),
                                                 with(chunk(2, kStart + 300), 298, std::nullopt),
                                                 with(chunk(3, kStart + 600), 7, kStart + 607)}));
  write_header_only_wav(dir / "chunks/0001/mic.wav", 4'800'000);
  write_header_only_wav(dir / "chunks/0002/mic.wav", 4'800'000);
  // Chunk 3 cannot be measured and stays as it is.

  // Another writer adds a chunk after this handle was loaded.
  auto other = load_session_manifest(dir).value();
  ASSERT_TRUE(update_session_manifest(
      other, [](records::SessionManifest& m) { m.chunks.push_back(chunk(4, kStart + 900)); }));

  ASSERT_TRUE(refresh_chunk_sample_counts(handle));
  const auto m = on_disk(dir);
  ASSERT_EQ(m.chunks.size(), 4u);
  EXPECT_EQ(m.chunks[0].audio_samples, 4'800'000u);
  EXPECT_EQ(m.chunks[0].duration_seconds, 299u);              // within a second: kept
  EXPECT_EQ(m.chunks[0].ended_at_unix_seconds, kStart + 42);  // a stored end is kept
  EXPECT_EQ(m.chunks[1].duration_seconds, 300u);
  EXPECT_EQ(m.chunks[1].ended_at_unix_seconds, kStart + 600);
  EXPECT_EQ(m.chunks[2].audio_samples, std::nullopt);
  EXPECT_EQ(m.chunks[2].duration_seconds, 7u);
  EXPECT_EQ(m.chunks[3].index, 4u);
}

// A session finalized without a repair first (its heartbeat could not be
// read): a closed chunk whose header fell behind its samples is measured by
// the samples.
TEST(ManifestRefresh, MeasuresSamplesBehindAStaleHeader) {
  testing::TestFolder folder;
  const fs::path dir = folder.root() / "s1";
  auto closed = chunk(1, kStart);
  closed.ended_at_unix_seconds = kStart + 1;
  closed.duration_seconds = 1;
  closed.audio_samples = 8000;
  auto handle = make_session(dir, manifest_with({closed}));
  testing::write_file(dir / "chunks/0001/mic.wav", wav_with_sizes(16000, 128000));

  ASSERT_TRUE(refresh_chunk_sample_counts(handle));
  const auto m = on_disk(dir);
  ASSERT_EQ(m.chunks.size(), 1u);
  EXPECT_EQ(m.chunks[0].audio_samples, 64000u);
  EXPECT_EQ(m.chunks[0].duration_seconds, 4u);
  EXPECT_EQ(sealfile::read_wav_header(dir / "chunks/0001/mic.wav"), 64000u);
}

// A phone numbers its chunks from 0 in folders from 0001: each folder holds
// a listed chunk's files, whatever its number says, and is never entered
// again as a chunk of its own (which would play and transcribe it twice).
TEST(ManifestRefresh, AFolderHoldingAListedChunksFilesIsNotAdopted) {
  testing::TestFolder folder;
  const fs::path dir = folder.root() / "s1";
  std::vector<records::ChunkManifest> chunks;
  for (std::uint32_t index : {0u, 1u}) {
    records::ChunkManifest c = chunk(index, kStart + index * 10);
    c.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index + 1);
    c.system_wav_relative.clear();
    chunks.push_back(c);
  }
  auto handle = make_session(dir, manifest_with(chunks));
  write_header_only_wav(dir / "chunks/0001/mic.wav", 16000);
  write_header_only_wav(dir / "chunks/0002/mic.wav", 32000);

  ASSERT_TRUE(refresh_chunk_sample_counts(handle));
  const auto m = on_disk(dir);
  ASSERT_EQ(m.chunks.size(), 2u);
  EXPECT_EQ(m.chunks[0].audio_samples, 16000u);
  EXPECT_EQ(m.chunks[1].audio_samples, 32000u);
  EXPECT_TRUE(fs::exists(dir / "chunks/0002/mic.wav"));
}

TEST(ManifestComplete, StampsClosesAndNeverClearsInterrupted) {
  testing::TestFolder folder;
  common::FakeClock clock;
  const std::int64_t now = common::unix_seconds(clock.wall_now());

  // No chunks: an open segment closes now and loses its last index.
  const fs::path a = folder.root() / "a";
  auto empty = make_session(a, manifest_with({}, {open_segment(kStart, 1, 3)}));
  ASSERT_TRUE(mark_manifest_complete(empty, false, clock));
  auto m = on_disk(a);
  EXPECT_EQ(m.finalized_at_unix_seconds, now);
  EXPECT_EQ(m.recording_segments[0].stopped_at_unix_seconds, now);
  EXPECT_EQ(m.recording_segments[0].last_chunk_index, std::nullopt);
  EXPECT_FALSE(m.interrupted);

  // A repaired session stays interrupted; a chunk with a length ends at
  // start + length, one without at now; the stamp is not moved.
  const fs::path b = folder.root() / "b";
  auto c1 = chunk(1, kStart);
  c1.duration_seconds = 300;
  auto c2 = chunk(2, kStart + 300);
  c2.duration_seconds = 0;
  auto session = manifest_with({c1, c2}, {open_segment(kStart, 1)});
  session.interrupted = true;
  session.finalized_at_unix_seconds = 5;
  auto handle = make_session(b, session);
  testing::write_file(b / "chunks/0001/mic_live_aec.wav", "live");
  testing::write_file(folder.root() / "outside.wav", "keep me");
  fs::create_directories(b / "chunks/0002");
  fs::create_symlink(folder.root() / "outside.wav", b / "chunks/0002/mic_live_aec.wav");

  ASSERT_TRUE(mark_manifest_complete(handle, false, clock));
  m = on_disk(b);
  EXPECT_TRUE(m.interrupted);
  EXPECT_EQ(m.finalized_at_unix_seconds, 5);
  EXPECT_EQ(m.chunks[0].ended_at_unix_seconds, kStart + 300);
  EXPECT_EQ(m.chunks[1].ended_at_unix_seconds, now);
  EXPECT_EQ(m.recording_segments[0].stopped_at_unix_seconds, now);
  EXPECT_EQ(m.recording_segments[0].last_chunk_index, 2u);
  EXPECT_FALSE(fs::exists(b / "chunks/0001/mic_live_aec.wav"));
  // A link is neither followed nor removed.
  EXPECT_TRUE(fs::is_symlink(b / "chunks/0002/mic_live_aec.wav"));
  EXPECT_EQ(testing::read_file(folder.root() / "outside.wav"), "keep me");
}

TEST(FolderHoldsNoRecording, TellsLeftoversFromRecordings) {
  testing::TestFolder folder;
  auto wav = [](std::uint32_t data_bytes) {
    auto header =
        sealfile::wav_header_bytes(sealfile::PcmFormat{16000, 1, 16}, 36 + data_bytes, data_bytes);
    return std::string(header.begin(), header.end()) + std::string(data_bytes, '\x01');
  };
  const std::string empty_wav = wav(0);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    std::vector<std::string> folders;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"empty folder", {}, {}, true},
      {"bookkeeping only",
       {{"key.json", "{}"},
        {"heartbeat", "1\n2\nhost"},
        {"manifest.json", "{}"},
        {"metrics.jsonl", "{}\n"},
        {"telemetry.jsonl", "{}\n"}},
       {},
       true},
      {"empty chunk folders", {}, {"chunks/0001", "chunks/0002"}, true},
      {"empty WAV and empty files",
       {{"manifest.json", "{}"},
        {"chunks/0001/mic.wav", empty_wav},
        {"chunks/0001/system.wav", ""},
        {"notes.json", ""}},
       {},
       true},
      {"notes with text",
       {{"manifest.json", "{}"}, {"notes.json", "{\"text\":\"hi\"}"}},
       {},
       false},
      {"WAV with audio", {{"chunks/0001/mic.wav", wav(2)}}, {}, false},
      {"WAV with audio behind sizes of 0",
       {{"chunks/0001/mic.wav", wav_with_sizes(0, 640)}},
       {},
       false},
      {"WAV with a torn byte behind sizes of 0",
       {{"chunks/0001/mic.wav", wav_with_sizes(0, 1)}},
       {},
       true},
      {"text file in chunks", {{"chunks/readme.txt", "x"}}, {}, false},
      {"text file in a chunk", {{"chunks/0001/mic.wav", "not a wav"}}, {}, false},
      {"another folder", {}, {"exports"}, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = folder.root() / c.name;
    fs::create_directories(dir);
    for (const auto& [relative, content] : c.files) testing::write_file(dir / relative, content);
    for (const auto& relative : c.folders) fs::create_directories(dir / relative);
    EXPECT_EQ(folder_holds_no_recording(dir), c.expected) << c.name;
  }

  const fs::path linked = folder.root() / "linked";
  fs::create_directories(linked);
  testing::write_file(folder.root() / "elsewhere.json", "");
  fs::create_symlink(folder.root() / "elsewhere.json", linked / "notes.json");
  EXPECT_FALSE(folder_holds_no_recording(linked));
  fs::create_directory_symlink(folder.root() / "empty folder", folder.root() / "link to empty");
  EXPECT_FALSE(folder_holds_no_recording(folder.root() / "link to empty"));
  EXPECT_FALSE(folder_holds_no_recording(folder.root() / "missing"));
  testing::write_file(folder.root() / "plain", "x");
  EXPECT_FALSE(folder_holds_no_recording(folder.root() / "plain"));
}

TEST(FolderHoldsNoRecording, SealedAudioIsARecording) {
  sealfile::testing::SealedProfile profile;
  const fs::path dir = profile.session("s1");
  const fs::path mic = dir / "chunks" / "0001" / "mic.wav";
  fs::create_directories(mic.parent_path());
  const std::vector<std::int16_t> silence;
  ASSERT_TRUE(sealfile::write_session_file_atomic({mic, silence, 16000}));
  EXPECT_TRUE(folder_holds_no_recording(dir));
  const std::vector<std::int16_t> audio = {1, 2, 3};
  ASSERT_TRUE(sealfile::write_session_file_atomic({mic, audio, 16000}));
  EXPECT_FALSE(folder_holds_no_recording(dir));
}

}  // namespace
}  // namespace tamsu::recording
