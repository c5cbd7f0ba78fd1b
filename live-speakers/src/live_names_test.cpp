/*
 * Tests live speaker naming end to end and piece by piece, with fake models standing in for the
 * real ones in most cases. WAV chunks and a manifest are written to a temporary session folder, a
 * LiveNamesRegistry starts workers that follow those files, and the updates they emit are gathered
 * in a mutex-guarded list that the tests poll. The usual order is to write audio and manifest,
 * start, wait for a label, then either stop and finish, which leaves an overlay file, or cancel,
 * which ends the workers. The control tests swap the worker body for a small function, so that
 * stopping, cancelling, deadlines and thread clean-up can be checked without audio.
 */
#include "tamsu/live_speakers/live_names.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/audio/wav_writer.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"
#include "tamsu/voiceprints/encoder.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"

namespace tamsu::live_speakers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaced whole, so the follower never sees a file cut short.
void write_wav(const fs::path& path, const std::vector<float>& samples) {
  fs::create_directories(path.parent_path());
  std::vector<std::int16_t> pcm;
  // The cast cuts toward zero, so 0.1 becomes 3276 and 0.5 becomes 16383. Samples must stay within
  // -1 to 1, since a larger value would not fit 16 bits.
  for (const float s : samples) pcm.push_back(static_cast<std::int16_t>(s * 32767.0F));
  const auto bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  // The 36 is what a plain 44-byte WAV header holds after its first 8 bytes, which the RIFF size
  // field does not count.
  auto header = sealfile::wav_header_bytes(sealfile::PcmFormat{16000, 1, 16}, bytes + 36, bytes);
  const fs::path part = path.string() + ".part";
  {
    // The inner scope closes the stream, and so flushes it, before the rename. Renaming with the
    // stream still open could show a reader a file whose tail is not yet written.
    std::ofstream out(part, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()),
              static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(bytes));
  }
  fs::rename(part, path);
}

// A constant signal at 16 kHz: level(5, 0.1F) is 80000 samples of 0.1. Only loudness matters to
// LevelDiarizer, so a flat value is enough to pick the slot.
std::vector<float> level(double seconds, float value) {
  return std::vector<float>(static_cast<std::size_t>(seconds * 16000), value);
}
// Joins two stretches of audio end to end; it does not mix them sample by sample. The left side is
// taken by value and extended, so neither argument of the caller changes.
std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Chunks 0..count-1, the last one still recording.
void write_manifest(const fs::path& dir, std::uint32_t count) {
  // A count of 0 gives a manifest with no chunks, which the model failure test uses. With a count
  // of 2, chunk 0 carries an end time and chunk 1 has none.
  records::SessionManifest manifest;
  for (std::uint32_t i = 0; i < count; ++i) {
    records::ChunkManifest chunk;
    chunk.index = i;
    // Pads the folder name to four digits: 7 gives 0007 and 12 gives 0012. This holds up to index
    // 99; the folders the tests create must use the same form.
    chunk.system_wav_relative =
        "chunks/" + std::string(i < 10 ? "000" : "00") + std::to_string(i) + "/system.wav";
    if (i + 1 < count) chunk.ended_at_unix_seconds = 1700000000;
    manifest.chunks.push_back(chunk);
  }
  auto text = records::encode_session_manifest_pretty(manifest);
  // A failed ASSERT returns from this helper only, so the calling test carries on without a
  // manifest. That is also why the helper has to return void.
  ASSERT_TRUE(text);
  fs::create_directories(dir);
  const fs::path part = dir / "manifest.json.part";
  // The unnamed stream is destroyed at the end of this statement, so the text is on file before
  // the rename below.
  std::ofstream(part) << *text;
  fs::rename(part, dir / "manifest.json");
}

// Slot 1 where the audio is loud, slot 0 where it is quiet, per 10 ms.
class LevelDiarizer : public SlotDiarizer {
 public:
  // Audio comes in pieces of any length, so whatever does not fill a frame waits for the next
  // call. With 10 ms frames of 160 samples, a piece of 250 yields one frame and holds 90 back. The
  // frames therefore do not depend on how the file was cut up.
  std::expected<void, std::string> feed(std::span<const float> samples) override {
    held_.insert(held_.end(), samples.begin(), samples.end());
    std::size_t at = 0;
    for (; at + kFrameSamples <= held_.size(); at += kFrameSamples) take(at, kFrameSamples);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }
  std::expected<void, std::string> finish() override {
    // The short tail becomes a frame of its own, averaged over its own length. The check for empty
    // also keeps take from dividing by zero, and the clear below means a second finish adds no
    // frame.
    if (!held_.empty()) take(0, held_.size());
    held_.clear();
    return {};
  }
  const std::vector<std::uint8_t>& activity() const override { return frames_; }

 private:
  void take(std::size_t at, std::size_t n) {
    float sum = 0;
    for (std::size_t i = at; i < at + n; ++i) sum += std::fabs(held_[i]);
    // Bit n of the byte stands for slot n. A mean of 0.5 passes the threshold and gives 0b10, slot
    // 1; a mean of 0.1 gives 0b01, slot 0. One of the two is always set, so silence counts as slot
    // 0 speaking.
    frames_.push_back(sum / static_cast<float>(n) > 0.3F ? 0b10 : 0b01);
  }
  // Samples not yet turned into a frame; after feed returns there are fewer than one frame of
  // them.
  std::vector<float> held_;
  std::vector<std::uint8_t> frames_;
};

// Of length 1, since 0.36 + 0.64 = 1. The tests enroll this same vector as the voiceprint, so what
// DanaEncoder returns matches it exactly.
const std::vector<float> kDana = {0.0F, 0.6F, 0.8F};

// Gives the same vector for whatever audio it is handed. A slot is thus named as soon as it has
// enough speech to be encoded, and a slot that stays an ordinal was not encoded or has no voice to
// match.
class DanaEncoder : public SlotEncoder {
 public:
  std::expected<std::vector<float>, std::string> encode(std::span<const std::int16_t>) override {
    return kDana;
  }
};

// The hooks from get() hold a pointer to this object, so it has to outlive the registry that uses
// them; the tests declare it first. The switches are atomic because a worker thread may read them
// while the test thread sets or checks them.
struct Models {
  std::atomic<int> diarizer_loads{0};
  std::atomic<bool> present{true};
  std::atomic<bool> load_fails{false};
  fs::path dir;

  LiveNamesModels get() {
    LiveNamesModels m;
    m.files_present = [this](const fs::path&) { return present.load(); };
    m.load_diarizer =
        [this](const fs::path&) -> std::expected<std::unique_ptr<SlotDiarizer>, std::string> {
      // Counted before the failure switch is looked at, so a load that fails is counted too. The
      // load_failed case relies on this when it expects one load.
      diarizer_loads += 1;
      if (load_fails) return std::unexpected(std::string("model: truncated"));
      return std::make_unique<LevelDiarizer>();
    };
    m.load_encoder = []() -> std::expected<std::unique_ptr<SlotEncoder>, std::string> {
      return std::make_unique<DanaEncoder>();
    };
    m.model_dir = [this] { return dir; };
    return m;
  }
};

// Workers append from their own threads while the test reads, so each access takes the mutex. The
// emitter keeps a pointer to this object, which must therefore stay alive until the workers using
// it have ended.
struct Events {
  std::mutex mutex;
  std::vector<LiveSpeakersUpdate> seen;

  LiveSpeakersEmitter emitter() {
    return [this](const LiveSpeakersUpdate& update) {
      std::lock_guard lock(mutex);
      seen.push_back(update);
    };
  }
  std::optional<LiveSpeakersUpdate> last() {
    std::lock_guard lock(mutex);
    if (seen.empty()) return std::nullopt;
    // Handed out as a copy: a reference into the vector could dangle once the lock is released and
    // another update makes it grow.
    return seen.back();
  }
  // The label of the slot in the last update that lists it.
  std::optional<SlotLabel> label(std::uint32_t slot) {
    // An update may leave a slot out, so the search goes back from the newest until one lists it.
    // Before the slot was ever listed the result is empty, which equals no label, so wait
    // conditions can call this from the start.
    std::lock_guard lock(mutex);
    for (auto u = seen.rbegin(); u != seen.rend(); ++u) {
      for (const SlotUpdate& s : u->tracks) {
        if (s.slot == slot) return s.label;
      }
    }
    return std::nullopt;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

LiveNamesTiming quick() {
  LiveNamesTiming timing;
  timing.idle_poll = 2ms;
  timing.join_step = 1ms;
  return timing;
}

// The caption and single-speaker switches keep their defaults here; tests that need the microphone
// worker as well set captions_shown themselves.
LiveNamesStart start_of(const fs::path& folder, Events& events, std::vector<VoiceEntry> voices) {
  LiveNamesStart start;
  start.enabled = true;
  start.session_id = "s1";
  start.folder = folder;
  start.voices = std::move(voices);
  start.emit = events.emitter();
  return start;
}

const SlotLabel kDanaLabel = NamedSlot{"v-dana", "Dana"};

struct Session {
  // The folder path is built from dir, so dir must stay declared before it. The session folder
  // itself is not made here; write_wav and write_manifest create it when they need it.
  Session() : dir("tamsu-live-names"), folder(dir.path() / "s1") {
    models.dir = dir.path() / "models";
  }
  tamsu::testing::TempDir dir;
  fs::path folder;
  Models models;
  Events events;
};

// A chunk's system track as a recording writes it: 20 ms frames appended to
// a file that grows while the worker reads it, `pause_every` frames (a
// second unless told) at a time.
void grow(audio::WavFrameWriter& writer, const std::vector<float>& samples,
          std::size_t pause_every = 50) {
  constexpr std::size_t kFrame = audio::WavFrameWriter::kFrameSamples;
  // The writer takes whole 20 ms frames, 320 samples at 16 kHz, so audio of another length is
  // refused up front. level(5, ...) is 80000 samples, or 250 frames.
  ASSERT_EQ(samples.size() % kFrame, 0U);
  std::vector<std::int16_t> pcm;
  for (const float s : samples) pcm.push_back(static_cast<std::int16_t>(s * 32767.0F));
  for (std::size_t at = 0; at < pcm.size(); at += kFrame) {
    ASSERT_TRUE(writer.write_frame(std::span<const std::int16_t>(pcm).subspan(at, kFrame), 0));
    // Counts frames already written, so a value of 50 pauses after frames 50, 100 and so on; zero
    // is not allowed. 16 s of audio is 800 frames and so 16 pauses, at least 80 ms in which the
    // worker can read a partial file.
    if ((at / kFrame + 1) % pause_every == 0) std::this_thread::sleep_for(5ms);
  }
}

// 5 s quiet (slot 0), then 26 s loud (slot 1) in chunks of 16 s and 15 s,
// both written while the worker runs. Updates go out at most once per second
// of audio, so the first chunk runs a second past the slot's first full 10 s
// window: the name then reaches an update however the growing file is read.
TEST(LiveNamesWorker, NamesASlotWhileRecordingAndLeavesOneOverlayAtTheEnd) {
  Session s;
  // The writers' clock stands still: no silence goes in front of a file's
  // first frame.
  common::FakeClock clock;
  const auto open_chunk = [&](std::uint32_t index) {
    const fs::path dir = s.folder / "chunks" / ("000" + std::to_string(index));
    fs::create_directories(dir);
    return audio::WavFrameWriter::open(dir / "system.wav", 16000, clock);
  };
  auto first = open_chunk(0);
  ASSERT_TRUE(first);
  // Written once the chunk's file exists, so the worker does not find a chunk listed before its
  // audio file is there.
  write_manifest(s.folder, 1);
  LiveNamesRegistry names(quick(), s.models.get());
  names.start(start_of(s.folder, s.events, {{"v-dana", "Dana", kDana, false}}));
  grow(*first, level(5, 0.1F) + level(11, 0.5F));
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return s.events.label(1) == kDanaLabel; }, 20000ms));
  // Slot 0 spoke for 5 s, less than one 10 s window, so it is never encoded and keeps its ordinal
  // although the encoder would have answered with Dana's vector.
  EXPECT_EQ(s.events.label(0), SlotLabel{1U});

  ASSERT_TRUE(first->close());
  auto second = open_chunk(1);
  ASSERT_TRUE(second);
  // Rewriting the manifest marks chunk 0 as ended and lists chunk 1. It comes after the first file
  // is closed and the second opened, so what it says about both is already true on disk.
  write_manifest(s.folder, 2);
  grow(*second, level(15, 0.5F));
  ASSERT_TRUE(second->close());
  ASSERT_TRUE(tamsu::testing::wait_until(
      [&] {
        // The first chunk ends at 16 s, so an open turn of slot 1 that passes 30 s shows that the
        // worker moved on to the second file and kept the turn running across the border.
        const auto last = s.events.last();
        return last && !last->tracks.empty() && !last->tracks[1].open.empty() &&
               last->tracks[1].open[0].second > 30.0;
      },
      20000ms));
  // Under 60 s of audio: nothing written before the end.
  EXPECT_FALSE(fs::exists(s.folder / "live_speakers.system.json"));
  const auto last = *s.events.last();
  EXPECT_EQ(last.session_id, "s1");
  EXPECT_EQ(last.track, "system");
  const std::string json = live_speakers_event_json(last).value_or("");
  // rfind with position 0 matches only at the very start, so this is a prefix check. The value
  // after "full" is left open, because either kind of update may be the last one.
  EXPECT_EQ(json.rfind(R"({"session_id":"s1","track":"system","full":)", 0), 0U) << json;
  EXPECT_NE(json.find(R"("name":{"voice_id":"v-dana","display_name":"Dana"})"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("name":{"ordinal":1})"), std::string::npos) << json;

  // stop asks the worker to end and finish waits for it, so the overlay can be read once finish
  // has returned.
  names.stop("s1");
  names.finish("s1", 60s);
  EXPECT_EQ(names.sessions(), 0U);
  const auto overlay = records::read_live_speakers_overlay(s.folder, records::Track::System);
  ASSERT_TRUE(overlay);
  EXPECT_DOUBLE_EQ(overlay->audio_seconds, 31.0);
  // The loud part runs over the chunk border at 16 s but must come out as one turn, from 5 s to 31
  // s. A third turn here would mean the border had split it.
  ASSERT_EQ(overlay->turns.size(), 2U);
  EXPECT_NEAR(overlay->turns[0].end_s, 5.0, 1e-9);
  EXPECT_EQ(overlay->turns[1].speaker, 1U);
  EXPECT_NEAR(overlay->turns[1].end_s, 31.0, 1e-9);
  // Slot 1 has a name and still keeps ordinal 2, which it falls back on if the name is taken away.
  EXPECT_EQ(overlay->names,
            (std::vector<records::OverlayName>{{0, 1, std::nullopt}, {1, 2, "v-dana"}}));
  EXPECT_EQ(overlay->first_turns.size(), 2U);
  // The 26 s of slot 1 hold two full 10 s windows; the last 6 s and the 5 s of slot 0 fill none.
  EXPECT_EQ(overlay->embeddings, 2U);
  EXPECT_EQ(overlay->failure, std::nullopt);
}

// A slot whose lone voice fills exactly one embedding window is named
// however the pieces in which the growing file is read fall: the read
// cadence is the recording's timing, not the audio.
TEST(LiveNamesWorker, OneWindowOfAVoiceNamesItsSlotWhateverPiecesTheFileIsReadIn) {
  // Pieces range from one frame, 20 ms, to 97 frames, 1.94 s. The audio is 750 frames, so with 97
  // there are seven pauses and the last 71 frames arrive without one.
  for (const std::size_t pause_every : {1U, 3U, 7U, 13U, 29U, 50U, 97U}) {
    Session s;
    common::FakeClock clock;
    const fs::path dir = s.folder / "chunks" / "0000";
    fs::create_directories(dir);
    auto writer = audio::WavFrameWriter::open(dir / "system.wav", 16000, clock);
    ASSERT_TRUE(writer);
    write_manifest(s.folder, 1);
    LiveNamesRegistry names(quick(), s.models.get());
    names.start(start_of(s.folder, s.events, {{"v-dana", "Dana", kDana, false}}));
    grow(*writer, level(5, 0.1F) + level(10, 0.5F), pause_every);
    // The writer is still open and no stop has been asked for, so the name must come from the
    // running worker and not from its final pass over the file.
    EXPECT_TRUE(
        tamsu::testing::wait_until([&] { return s.events.label(1) == kDanaLabel; }, 10000ms))
        << "paused every " << pause_every << " frames";
    names.cancel("s1");
  }
}

TEST(LiveNamesWorker, ALockedVaultTurnsNamesBackIntoOrdinals) {
  Session s;
  write_wav(s.folder / "chunks/0000/system.wav", level(12, 0.5F));
  write_manifest(s.folder, 1);
  LiveNamesRegistry names(quick(), s.models.get());
  names.start(start_of(s.folder, s.events, {{"v-dana", "Dana", kDana, false}}));
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return s.events.label(1) == kDanaLabel; }, 20000ms));
  // Slot 1 is the only one that spoke here, so its ordinal is 1, not 2 as in the recording above:
  // ordinals do not follow from the slot number. No audio is added, so the update has to come from
  // the call itself.
  names.forget_voiceprints();
  EXPECT_TRUE(
      tamsu::testing::wait_until([&] { return s.events.label(1) == SlotLabel{1U}; }, 5000ms));
  names.cancel("s1");
  // A cancelled worker leaves no overlay, unlike one that is stopped and finished.
  EXPECT_FALSE(fs::exists(s.folder / "live_speakers.system.json"));
}

// The user renames, then deletes, an enrolled voice while the recording
// runs: the next update of the running worker follows each edit.
TEST(LiveNamesWorker, ARenamedOrDeletedVoiceReachesTheRunningRecording) {
  Session s;
  write_wav(s.folder / "chunks/0000/system.wav", level(12, 0.5F));
  write_manifest(s.folder, 1);
  LiveNamesRegistry names(quick(), s.models.get());
  names.start(start_of(s.folder, s.events, {{"v-dana", "Dana", kDana, false}}));
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return s.events.label(1) == kDanaLabel; }, 20000ms));
  // Id and vector stay the same and only the shown name differs, so the slot must be relabelled
  // without new speech to encode.
  names.follow_voice_edits({{"v-dana", "Dana Ray", kDana, false}});
  const SlotLabel renamed = NamedSlot{"v-dana", "Dana Ray"};
  EXPECT_TRUE(tamsu::testing::wait_until([&] { return s.events.label(1) == renamed; }, 5000ms));
  // The list passed in replaces the one before, so an empty list means that no enrolled voice is
  // left.
  names.follow_voice_edits({});
  EXPECT_TRUE(
      tamsu::testing::wait_until([&] { return s.events.label(1) == SlotLabel{1U}; }, 5000ms));
  names.cancel("s1");
}

TEST(LiveNamesWorker, ModelsThatAreMissingOrDoNotLoadLeaveAFailureOverlay) {
  struct Case {
    bool present;
    const char* failure;
    int loads;
  };
  for (const Case c : {Case{false, "not_downloaded", 0}, Case{true, "load_failed", 1}}) {
    Session s;
    write_manifest(s.folder, 0);
    s.models.present = c.present;
    // Set in both cases. The zero loads expected in the first one therefore show that missing
    // files are noticed before a load is tried.
    s.models.load_fails = true;
    LiveNamesRegistry names(quick(), s.models.get());
    names.start(start_of(s.folder, s.events, {}));
    names.finish("s1", 5s);
    EXPECT_EQ(s.models.diarizer_loads, c.loads) << c.failure;
    const auto overlay = records::read_live_speakers_overlay(s.folder, records::Track::System);
    ASSERT_TRUE(overlay) << c.failure;
    EXPECT_EQ(*overlay, failure_overlay("nemotron3/fast32", c.failure));
    EXPECT_EQ(s.events.count(), 0U) << c.failure;
  }
}

TEST(LiveNamesWorker, RunsOnAGeneratedStreamingDiarizer) {
  Session s;
  ASSERT_TRUE(tamsu::testing::run_program(
      {TAMSU_PYTHON, TAMSU_MAKE_SPEECH_MODELS, "diarizer", s.models.dir.string()}))
      << "the model generator failed";
  // Five seconds of a sine that moves 0.05 radians per sample, which at 16 kHz is about 127 Hz.
  std::vector<float> audio(5 * 16000);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.3F * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
  }
  write_wav(s.folder / "chunks/0000/system.wav", audio);
  write_manifest(s.folder, 1);
  LiveNamesModels models = real_live_names_models();
  models.model_dir = [&] { return s.models.dir; };
  LiveNamesRegistry names(quick(), models);
  names.start(start_of(s.folder, s.events, {}));  // no voices: no encoder
  // Stopped right after the start, yet the overlay must cover the full 5 s: a stop lets the worker
  // read what is already in the file.
  names.stop("s1");
  names.finish("s1", 60s);
  const auto overlay = records::read_live_speakers_overlay(s.folder, records::Track::System);
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->failure, std::nullopt);
  EXPECT_EQ(overlay->model, "nemotron3/fast32");
  EXPECT_DOUBLE_EQ(overlay->audio_seconds, 5.0);
  EXPECT_TRUE(overlay->load_seconds);
  // No count at all, which is not the same as a count of zero: without voices to match, no encoder
  // took part.
  EXPECT_EQ(overlay->embeddings, std::nullopt);
  EXPECT_GE(s.events.count(), 1U);  // the first update is always sent
}

// The program's own models on a tone in bursts, as the far end plays it: a
// generated diarizer whose slot 0 is active wherever the audio is loud and
// the tests' pitch embedder, against a voiceprint of the same tone.
TEST(LiveNamesWorker, NamesAToneOnTheGeneratedModels) {
  using voiceprints::testing::kLowVoice;
  using voiceprints::testing::tone_track;
  Session s;
  ASSERT_TRUE(tamsu::testing::run_program({TAMSU_PYTHON, TAMSU_MAKE_SPEECH_MODELS, "diarizer",
                                           s.models.dir.string(), "--energy-slot",
                                           "--energy-threshold", "-9"}));
  const fs::path voices = s.dir.path() / "voices";
  fs::create_directories(voices);
  ASSERT_TRUE(voiceprints::testing::write_voice_models(voices, {{"pitch", "model.onnx"}}));
  // Set before the first encoder load and kept until the test ends. The worker's encoder hook
  // takes no path either, so it needs the variable still in place when it runs.
  tamsu::testing::ScopedEnv voice_dir("TAMSU_VOICEPRINT_DIR", voices.c_str());
  auto encoder = voiceprints::load_voice_encoder(false);
  ASSERT_TRUE(encoder) << encoder.error().display();
  auto dana = voiceprints::encode_pcm(*encoder, tone_track(10000, {{0, 10000, kLowVoice}}));
  ASSERT_TRUE(dana) << dana.error().display();

  // The tone lasts from 0.5 s to 25 s. Those 24.5 s hold two full 10 s windows, hence the lower
  // bound of 2 embeddings at the end.
  const std::vector<std::int16_t> far = tone_track(25000, {{500, 25000, kLowVoice}}, 7);
  std::vector<float> audio;
  // Dividing by 32768 keeps even the lowest 16-bit value at -1.0, so write_wav can scale it back
  // without overflow.
  for (const std::int16_t x : far) audio.push_back(static_cast<float>(x) / 32768.0F);
  write_wav(s.folder / "chunks/0000/system.wav", audio);
  write_manifest(s.folder, 1);
  LiveNamesModels models = real_live_names_models();
  models.model_dir = [&] { return s.models.dir; };
  LiveNamesRegistry names(quick(), models);
  names.start(
      start_of(s.folder, s.events,
               {{"v-dana", "Dana", std::vector<float>(dana->begin(), dana->end()), false}}));
  EXPECT_TRUE(tamsu::testing::wait_until([&] { return s.events.label(0) == kDanaLabel; }, 30000ms));
  names.stop("s1");
  names.finish("s1", 60s);
  const auto overlay = records::read_live_speakers_overlay(s.folder, records::Track::System);
  ASSERT_TRUE(overlay);
  EXPECT_GE(overlay->embeddings.value_or(0), 2U);
}

// ---------------------------------------------------------------- control

// The names the kernel shows for this process's threads, counted.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    // A thread can end between the listing and the read; its name then stays empty and is passed
    // over.
    if (!name.empty()) names[name] += 1;
  }
  return names;
}

// The live-naming workers' threads running now, both tracks together.
int live_names_threads() {
  const auto names = thread_names();
  int count = 0;
  for (const char* name : {"live-names-syst", "live-names-mic"}) {
    const auto found = names.find(name);
    if (found != names.end()) count += found->second;
  }
  return count;
}

// A worker that ends only when cancelled.
void ignore_stop(const LiveNamesTrack&, std::unique_ptr<LiveAudioSource>,
                 const LiveSpeakersEmitter&, LiveNamesControl& control) {
  while (!control.cancelled.load()) std::this_thread::sleep_for(1ms);
}

TEST(LiveNamesControl, AWorkerPastTheLimitIsCancelledAndWorkersShareOneDeadline) {
  tamsu::testing::TempDir dir("tamsu-live-names");
  common::FakeClock clock;
  // Tied to the fake clock, which the registry also gets, so the 60 s limit is measured in fake
  // time. Both objects are declared before the registry because the timing holds plain pointers to
  // them.
  common::FakeSleeper sleeper(clock);
  LiveNamesTiming timing = quick();
  timing.clock = &clock;
  timing.sleeper = &sleeper;
  Models models;
  LiveNamesRegistry names(timing, models.get(), ignore_stop);
  Events events;
  LiveNamesStart start = start_of(dir.path(), events, {});
  start.captions_shown = true;  // two workers
  names.start(start);

  log::Capture capture;
  const auto before = clock.monotonic_now();
  names.finish("s1", 60s);
  // Neither worker ends on a stop, so finish has to use up the limit. A separate limit for each of
  // the two would take 120 s; staying within 60 s shows that they share one.
  EXPECT_LE(clock.monotonic_now() - before, 60s);
  EXPECT_EQ(capture.count("live speakers s1: still running after 60s; cancelled"), 2);
  EXPECT_EQ(names.sessions(), 0U);

  // At exit the same holds, over every session.
  names.start(start);
  start.session_id = "s2";
  names.start(start);
  const auto exit_at = clock.monotonic_now();
  names.stop_all(3s);
  // Two sessions with two workers each are running. A limit per session would take 6 s and one per
  // worker 12 s, so the bound of 4 s, with 1 s to spare, holds only for a shared deadline.
  EXPECT_LE(clock.monotonic_now() - exit_at, 4s);
  EXPECT_EQ(names.sessions(), 0U);
}

TEST(LiveNamesControl, NoOverlayIsWrittenOnceCancelReturns) {
  tamsu::testing::TempDir dir("tamsu-live-names");
  std::atomic<int> writes{0};
  const auto keep_writing = [&writes](const LiveNamesTrack& track, std::unique_ptr<LiveAudioSource>,
                                      const LiveSpeakersEmitter&, LiveNamesControl& control) {
    while (!control.cancelled.load()) {
      write_live_overlay(control, track, failure_overlay("m", "x"));
      writes += 1;
    }
    // A write that races the cancel is refused.
    write_live_overlay(control, track, failure_overlay("m", "late"));
  };
  Models models;
  LiveNamesRegistry names(quick(), models.get(), keep_writing);
  Events events;
  names.start(start_of(dir.path(), events, {}));
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return writes.load() > 3; }, 5000ms));
  names.cancel("s1");
  const fs::path file = dir.path() / "live_speakers.system.json";
  EXPECT_TRUE(fs::exists(file));
  // The file is deleted only after cancel has returned, so if it shows up again during the pause
  // below, a write got through too late.
  fs::remove(file);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(names.sessions(), 0U);
}

TEST(LiveNamesControl, ACancelRightAfterTheWorkersStartFindsThem) {
  tamsu::testing::TempDir dir("tamsu-live-names");
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  const auto body = [&](const LiveNamesTrack&, std::unique_ptr<LiveAudioSource>,
                        const LiveSpeakersEmitter&, LiveNamesControl& control) {
    running += 1;
    while (!control.cancelled.load() && !control.stop_requested.load()) {
      std::this_thread::sleep_for(1ms);
    }
    ended += 1;
  };
  Models models;
  LiveNamesRegistry names(quick(), models.get(), body);
  Events events;
  for (int i = 1; i <= 20; ++i) {
    // start runs on its own thread, so the cancel below can arrive as soon as the worker body is
    // running, perhaps before start has returned. One worker runs per start, so the count reaches
    // i exactly in round i. Repeating it 20 times gives the race different timings.
    std::thread starter([&] { names.start(start_of(dir.path(), events, {})); });
    while (running.load() < i) std::this_thread::yield();
    names.cancel("s1");
    starter.join();
    // Read straight after cancel and the join, with no wait. A cancel that missed the worker would
    // leave it looping and this count one short.
    EXPECT_EQ(ended.load(), i);
    EXPECT_EQ(names.sessions(), 0U);
  }
}

TEST(LiveNamesControl, ASecondStartStopsTheOlderWorkersAndKeepsOnlyTheNew) {
  tamsu::testing::TempDir dir("tamsu-live-names");
  std::atomic<int> running{0};
  std::atomic<int> stopped{0};  // ended on a stop, not a cancel
  const auto body = [&](const LiveNamesTrack&, std::unique_ptr<LiveAudioSource>,
                        const LiveSpeakersEmitter&, LiveNamesControl& control) {
    running += 1;
    // Asleep until woken: a stop that is only flagged leaves it here.
    while (!control.stop_requested.load() && !control.cancelled.load()) {
      // Longer than the 5 s the test waits, so a worker that is not woken makes the test fail
      // instead of ending late by itself.
      control.wake.wait_for(20s);
    }
    if (!control.cancelled.load()) stopped += 1;
    running -= 1;
  };
  Models models;
  LiveNamesRegistry names(quick(), models.get(), body);
  Events events;
  LiveNamesStart start = start_of(dir.path(), events, {});
  start.captions_shown = true;  // two workers a start
  // Taken as a baseline, because other threads in the same process may carry these names or still
  // be waiting for their join.
  const int threads_before = live_names_threads();
  const std::size_t awaiting_before = runtime::threads_awaiting_join();
  names.start(start);
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return running.load() == 2; }, 5000ms));
  EXPECT_EQ(live_names_threads(), threads_before + 2);

  // The session id is the same, so this replaces the running pair. The count of stopped workers
  // proves that the old pair was asked to stop and not cancelled.
  names.start(start);
  EXPECT_TRUE(tamsu::testing::wait_until([&] { return stopped.load() == 2; }, 5000ms));
  EXPECT_EQ(names.sessions(), 1U);
  // While the newer workers run, the older threads are gone and joined by
  // themselves (no exit's join asked for): two threads run, none waits.
  EXPECT_TRUE(tamsu::testing::wait_until(
      [&] {
        return running.load() == 2 && live_names_threads() == threads_before + 2 &&
               runtime::threads_awaiting_join() <= awaiting_before;
      },
      5000ms))
      << live_names_threads() - threads_before << " threads; " << runtime::threads_awaiting_join()
      << " awaiting a join, " << awaiting_before << " before";

  // What the registry holds are the new workers; once stopped, no thread
  // of theirs is left.
  names.finish("s1", 5s);
  // Two workers from the first start and two from the second. finish was called without stop, so
  // it must flag and wake the workers itself.
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(names.sessions(), 0U);
  EXPECT_TRUE(
      tamsu::testing::wait_until([&] { return live_names_threads() == threads_before; }, 5000ms));
  EXPECT_LE(runtime::threads_awaiting_join(), awaiting_before);
}

TEST(LiveNamesControl, WhichTracksStart) {
  struct Case {
    bool enabled, single, captions;
    std::vector<std::string> tracks;
  };
  // The microphone track starts only if captions are shown and there is more than one local
  // speaker; the system track starts whenever the feature is enabled.
  const Case cases[] = {
      {false, false, true, {}},
      {true, false, true, {"system", "mic"}},
      {true, true, true, {"system"}},
      {true, false, false, {"system"}},
  };
  tamsu::testing::TempDir dir("tamsu-live-names");
  for (const Case& c : cases) {
    std::mutex mutex;
    std::vector<std::string> started;
    const auto body = [&](const LiveNamesTrack& track, std::unique_ptr<LiveAudioSource>,
                          const LiveSpeakersEmitter&, LiveNamesControl&) {
      std::lock_guard lock(mutex);
      started.push_back(track.name());
    };
    Models models;
    LiveNamesRegistry names(quick(), models.get(), body);
    Events events;
    LiveNamesStart start = start_of(dir.path(), events, {});
    start.enabled = c.enabled;
    start.single_local_speaker = c.single;
    start.captions_shown = c.captions;
    names.start(start);
    // The worker body returns at once, yet the session still counts until finish removes it.
    EXPECT_EQ(names.sessions(), c.enabled ? 1U : 0U);
    names.finish("s1", 5s);
    // The two workers may run in either order, so both lists are sorted before they are compared.
    std::sort(started.begin(), started.end());
    std::vector<std::string> want = c.tracks;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(started, want) << c.enabled << c.single << c.captions;
  }
}

TEST(LiveNamesSources, TheMicrophoneIsReadOnlyWhileCaptionsShow) {
  tamsu::testing::TempDir dir("tamsu-live-names");
  write_manifest(dir.path(), 1);
  const fs::path mic = dir.path() / "chunks/0000/mic_live_aec.wav";
  write_wav(mic, level(1, 0.2F));
  common::FakeClock clock;
  std::atomic<bool> shown{false};
  auto source = mic_audio_source(
      dir.path(), [&] { return shown.load(); }, clock, 2s);
  std::uint64_t samples = 0;
  const LiveAudioSink sink = [&](std::span<const float> s, std::uint64_t, std::uint32_t) {
    samples += s.size();
  };
  ASSERT_TRUE(source->read(false, sink));
  EXPECT_EQ(samples, 0U);
  shown = true;
  // The first read asked and got false at time zero. At 1.9 s that answer is still in use although
  // the switch has changed; at exactly 2 s the question is asked again, and the whole second,
  // 16000 samples, comes through.
  clock.advance(1900ms);  // the answer is kept for 2 s
  ASSERT_TRUE(source->read(false, sink));
  EXPECT_EQ(samples, 0U);
  clock.advance(100ms);
  ASSERT_TRUE(source->read(false, sink));
  EXPECT_EQ(samples, 16000U);

  // Captions hidden while recording: reading stops at the next check.
  shown = false;
  // The longer file begins with the same second as the old one, so the position the source has
  // reached still fits, and only the second half is new.
  write_wav(mic, level(2, 0.2F));
  clock.advance(2s);
  ASSERT_TRUE(source->read(false, sink));
  EXPECT_EQ(samples, 16000U);
  // The end takes what is left regardless.
  ASSERT_TRUE(source->read(true, sink));
  // Captions are still hidden here. The final read takes the remaining 16000 samples anyway, and
  // none of the first 16000 a second time.
  EXPECT_EQ(samples, 32000U);
}

TEST(LiveNamesVoices, BuildsEntriesFromTheLiveModelsVectors) {
  const auto sample = [](std::string model, std::string v) {
    records::Sample s;
    s.model = std::move(model);
    s.v = std::move(v);
    return s;
  };
  const std::string live = "wespeaker-voxceleb-resnet34-LM";
  records::Voiceprint self;
  self.id = "v1";
  self.display_name = "Alex";
  self.contact_id = "c1";
  // Only the first sample counts: {3, 4} has length 5 and is scaled to {0.6, 0.8}. The second
  // cannot be decoded and the third belongs to another model, and neither spoils the voiceprint.
  self.samples = {sample(live, records::encode_voice_vector({3.0F, 4.0F})),
                  sample(live, "not base64!"),
                  sample("other", records::encode_voice_vector({1.0F}))};
  records::Voiceprint other_model_only;
  other_model_only.id = "v2";
  // Without a single sample of the live model this voiceprint gives no entry, so four go in and
  // three come out, in the order given.
  other_model_only.samples = {sample("other", records::encode_voice_vector({1.0F, 0.0F}))};
  records::Voiceprint own_name;
  own_name.id = "v3";
  // Counts as the user's own voice through its display name alone, as its contact id leads
  // nowhere.
  own_name.display_name = "me";
  own_name.contact_id = "missing";
  own_name.samples = {sample(live, records::encode_voice_vector({0.0F, 2.0F}))};
  // A sample an older encoder stored with a value that is not a number (0 / 0
  // on features with nothing in them) is no voice; the voiceprint's other
  // samples still are.
  records::Voiceprint damaged;
  damaged.id = "v4";
  damaged.samples = {
      sample(live, records::encode_voice_vector({std::nanf(""), 1.0F})),
      sample(live, records::encode_voice_vector({std::numeric_limits<float>::infinity(), 0.0F})),
      sample(live, records::encode_voice_vector({0.0F, 3.0F}))};
  records::Contact contact;
  contact.id = "c1";
  // Matches in spite of the spaces and capitals, so v1 is the user's own voice through its contact
  // while still showing as Alex.
  contact.display_name = " ME ";

  const auto list = build_voice_list({self, other_model_only, own_name, damaged}, {contact});
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[2].id, "v4");
  EXPECT_EQ(list[2].vector, (std::vector<float>{0.0F, 1.0F}));
  EXPECT_EQ(list[0].id, "v1");
  EXPECT_EQ(list[0].display_name, "Alex");  // the voice's own name, not the contact's
  EXPECT_TRUE(list[0].is_self);
  EXPECT_EQ(list[0].vector, (std::vector<float>{0.6F, 0.8F}));
  EXPECT_EQ(list[1].id, "v3");
  EXPECT_TRUE(list[1].is_self);
}

TEST(LiveNamesOutput, ATimeThatIsNotFiniteIsNeverWrittenOrSent) {
  // One end time that is not a number makes the whole event come back empty; the bad turn is not
  // just left out. With the time mended below, the same update is encoded in full.
  LiveSpeakersUpdate update{"s1", "mic", {{{{0.0, std::nan("")}}, {}, 1U, 0}}, true};
  EXPECT_EQ(live_speakers_event_json(update), std::nullopt);
  update.tracks[0].turns = {{0.0, 0.5}};
  EXPECT_EQ(live_speakers_event_json(update),
            R"({"session_id":"s1","track":"mic","full":true,"tracks":[{"slot":0,"turns":)"
            R"([{"start_s":0.0,"end_s":0.5}],"open":[],"name":{"ordinal":1}}]})");

  tamsu::testing::TempDir dir("tamsu-live-names");
  LiveNamesControl control;
  // The final true makes this the microphone track, as the mic file names below show.
  const LiveNamesTrack track{"s1", dir.path(), {}, std::make_shared<SharedVoices>(), true};
  records::Overlay overlay = failure_overlay("m", "x");
  overlay.turns = {{0, 0.0, std::nan("")}};
  write_live_overlay(control, track, overlay);
  EXPECT_FALSE(fs::exists(dir.path() / "live_speakers.mic.json"));
  overlay.turns = {{0, 0.0, 1.0}};
  write_live_overlay(control, track, overlay);
  EXPECT_EQ(records::read_live_speakers_overlay(dir.path(), records::Track::Mic), overlay);
}

// The kernel keeps 15 characters of a thread's name.
TEST(LiveSpeakerThreads, TheWorkersCarryTheirNames) {
  Session s;
  write_wav(s.folder / "chunks/0000/system.wav", level(1, 0.1F));
  write_manifest(s.folder, 1);
  // Taken before the two registries start, so that threads already running under these names are
  // subtracted in now_added.
  const auto before = thread_names();
  LiveNamesRegistry names(quick(), s.models.get());
  LiveNamesStart start = start_of(s.folder, s.events, {});
  start.captions_shown = true;
  names.start(start);
  LiveDiarizeRegistry diarize({},
                              [](const fs::path&, const std::string&,
                                 LiveDiarizeFlags& flags) -> std::optional<LiveDiarizeResult> {
                                // Keeps the thread alive until it is stopped or cancelled, so that
                                // there is something to count.
                                while (!flags.stop.load() && !flags.cancel.load())
                                  flags.wake.wait_for(20s);
                                return std::nullopt;
                              });
  diarize.start("s1", s.folder);

  const std::map<std::string, int> added = {
      {"live-names-syst", 1}, {"live-names-mic", 1}, {"live-diarize", 1}};
  const auto now_added = [&] {
    std::map<std::string, int> found;
    const auto now = thread_names();
    for (const auto& [name, count] : added) {
      const auto was = before.find(name);
      const auto is = now.find(name);
      found[name] = (is == now.end() ? 0 : is->second) - (was == before.end() ? 0 : was->second);
    }
    return found;
  };
  // Polled, since a new thread may not yet carry its name when start returns.
  EXPECT_TRUE(tamsu::testing::wait_until([&] { return now_added() == added; }, 5000ms))
      << ::testing::PrintToString(now_added());

  names.stop("s1");
  names.finish("s1", 5s);
  diarize.cancel("s1");
  const std::map<std::string, int> none = {
      {"live-names-syst", 0}, {"live-names-mic", 0}, {"live-diarize", 0}};
  // Checked once, with no wait: finish and cancel must not return before their threads are gone
  // from the kernel's list.
  EXPECT_EQ(now_added(), none);
}

}  // namespace
}  // namespace tamsu::live_speakers
