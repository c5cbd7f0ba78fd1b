#include "tamsu/recording/chunk_passes.hpp"

#include <sys/stat.h>

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "tamsu/audio/echo_canceller.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/testing/mtime.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

using tamsu::testing::mtime_ns;

namespace fs = std::filesystem;
using Samples = std::vector<std::int16_t>;

constexpr std::int64_t kChunkPassesStart = 1'700'000'000;

struct ChunkAudio {
  std::optional<Samples> mic;
  std::optional<Samples> far;
};

void write_track(const fs::path& path, const Samples& samples) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(sealfile::write_session_file_atomic({path, samples, 16000}));
}

// A finished session whose chunks hold the given tracks (a missing one is
// not written); `edit` adjusts each chunk entry.
fs::path make_passes_session(const fs::path& dir, records::AecMode mode,
                             const std::vector<ChunkAudio>& audio,
                             const std::function<void(records::ChunkManifest&)>& edit = {}) {
  records::SessionManifest m;
  m.session_id = dir.filename().string();
  m.meeting_id = "m";
  m.sample_rate = 16000;
  m.aec_mode = mode;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    records::ChunkManifest c;
    c.index = static_cast<std::uint32_t>(i + 1);
    c.started_at_unix_seconds = kChunkPassesStart + static_cast<std::int64_t>(300 * i);
    c.ended_at_unix_seconds = c.started_at_unix_seconds + 300;
    c.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", c.index);
    c.system_wav_relative = fmt::format("chunks/{:04}/system.wav", c.index);
    if (edit) edit(c);
    m.chunks.push_back(c);
  }
  EXPECT_TRUE(write_initial_manifest(dir, m));
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const fs::path chunk = dir / fmt::format("chunks/{:04}", i + 1);
    if (audio[i].mic) write_track(chunk / "mic.wav", *audio[i].mic);
    if (audio[i].far) write_track(chunk / "system.wav", *audio[i].far);
  }
  return dir;
}

records::SessionManifest passes_on_disk(const fs::path& dir) {
  return load_session_manifest(dir).value().manifest;
}

Samples read_track(const fs::path& path) {
  auto track = audio::read_wav_samples(path);
  EXPECT_TRUE(track) << track.error().to_string();
  return track ? track->samples : Samples{};
}

double energy_after(const Samples& samples, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < samples.size(); ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return sum;
}

Samples tone(std::size_t n, double amplitude, std::size_t from = 0) {
  Samples out(n, 0);
  for (std::size_t i = from; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(
        amplitude * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  }
  return out;
}

TEST(EchoCancelPass, RemovesTheFarEndsEchoAndKeepsTheMicLength) {
  testing::TestFolder folder;
  auto speech = tamsu::testing::synthesize_speech(
      folder.root(),
      "Can everyone hear me? Let us go through the budget and then the hiring plan for spring.",
      0.2);
  ASSERT_TRUE(speech) << speech.error();
  // The far end as played; the microphone hears it 40 ms later at half the
  // level. An odd length leaves a short last frame.
  Samples far(speech->size() | 1);
  for (std::size_t i = 0; i < speech->size(); ++i)
    far[i] = static_cast<std::int16_t>((*speech)[i] * 32767.0f);
  Samples mic(far.size(), 0);
  for (std::size_t i = 640; i < mic.size(); ++i)
    mic[i] = static_cast<std::int16_t>(far[i - 640] / 2);
  const fs::path dir =
      make_passes_session(folder.root() / "s", records::AecMode::Always, {{mic, far}});

  auto ran = echo_cancel_session_chunks(dir);
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_TRUE(*ran);
  EXPECT_EQ(passes_on_disk(dir).chunks[0].mic_aec_wav_relative, "chunks/0001/mic_aec.wav");
  const Samples cancelled = read_track(dir / "chunks/0001/mic_aec.wav");
  ASSERT_EQ(cancelled.size(), mic.size());
  const double reduction_db =
      10.0 * std::log10(energy_after(mic, 16000) / std::max(energy_after(cancelled, 16000), 1.0));
  EXPECT_GE(reduction_db, 10.0);

  // A second run finds the product in place and changes nothing.
  const auto manifest_time = mtime_ns(dir / "manifest.json");
  const auto file_time = mtime_ns(dir / "chunks/0001/mic_aec.wav");
  ASSERT_TRUE(echo_cancel_session_chunks(dir).value());
  EXPECT_EQ(mtime_ns(dir / "manifest.json"), manifest_time);
  EXPECT_EQ(mtime_ns(dir / "chunks/0001/mic_aec.wav"), file_time);
}

TEST(EchoCancelPass, SilentFarEndsAreSkipped) {
  testing::TestFolder folder;
  struct Case {
    const char* name;
    std::int16_t far_sample;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"peak 57", 57, false}, {"peak 58", 58, true}, {"full negative", -32768, true}};
  for (const auto& c : cases) {
    Samples far(3200, 0);
    far[1000] = c.far_sample;
    const fs::path dir = make_passes_session(folder.root() / c.name, records::AecMode::Always,
                                             {{tone(3200, 3000), far}});
    log::Capture capture;
    ASSERT_TRUE(echo_cancel_session_chunks(dir).value()) << c.name;
    EXPECT_EQ(fs::exists(dir / "chunks/0001/mic_aec.wav"), c.cancelled) << c.name;
    EXPECT_EQ(passes_on_disk(dir).chunks[0].mic_aec_wav_relative.has_value(), c.cancelled)
        << c.name;
    if (!c.cancelled) {
      EXPECT_EQ(
          capture.count(
              "chunk 1 system silent (peak=57) — skipping AEC, orchestrator will use raw mic.wav"),
          1);
    }
  }
}

TEST(EchoCancelPass, RunsOnlyForAlwaysAndSkipsChunksItMustNotTouch) {
  testing::TestFolder folder;
  const ChunkAudio audible{tone(1600, 3000), tone(1600, 3000)};
  for (auto mode :
       {records::AecMode::Capture, records::AecMode::Disabled, records::AecMode::Unknown}) {
    const fs::path dir = make_passes_session(
        folder.root() / std::string(records::aec_mode_text(mode)), mode, {audible});
    const auto before = testing::read_file(dir / "manifest.json");
    auto ran = echo_cancel_session_chunks(dir);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(*ran);
    EXPECT_EQ(testing::read_file(dir / "manifest.json"), before);
    EXPECT_FALSE(fs::exists(dir / "chunks/0001/mic_aec.wav"));
  }
  // Never closed, voice-processed, or already cancelled: left alone.
  const fs::path dir =
      make_passes_session(folder.root() / "skips", records::AecMode::Always,
                          {audible, audible, audible}, [](records::ChunkManifest& c) {
                            if (c.index == 1) c.ended_at_unix_seconds.reset();
                            if (c.index == 2) c.mic_voice_processed = true;
                            if (c.index == 3) c.mic_aec_wav_relative = "chunks/0003/mic.wav";
                          });
  ASSERT_TRUE(echo_cancel_session_chunks(dir).value());
  for (int i = 1; i <= 3; ++i)
    EXPECT_FALSE(fs::exists(dir / fmt::format("chunks/{:04}/mic_aec.wav", i)));
  EXPECT_EQ(passes_on_disk(dir).chunks[2].mic_aec_wav_relative, "chunks/0003/mic.wav");
}

TEST(EchoCancelPass, OneFailingChunkFailsThePassAndRecordsNothing) {
  testing::TestFolder folder;
  const ChunkAudio audible{tone(1600, 3000), tone(1600, 3000)};
  const fs::path dir =
      make_passes_session(folder.root() / "s", records::AecMode::Always,
                          {audible, audible, {std::nullopt, tone(1600, 3000)}, audible, audible});
  const auto before = testing::read_file(dir / "manifest.json");
  auto ran = echo_cancel_session_chunks(dir);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), RecordingError::Kind::WavAt);
  EXPECT_EQ(
      ran.error().to_string().rfind("wav " + (dir / "chunks/0003/mic.wav").string() + ": ", 0), 0u)
      << ran.error().to_string();
  EXPECT_EQ(testing::read_file(dir / "manifest.json"), before);
}

TEST(EchoCancelChunk, FramesWithoutAFarEndPassThroughAfterAHangOver) {
  testing::TestFolder folder;
  // 200 frames of microphone; the far end speaks for 10 frames, then falls
  // silent, and ends after 150 frames: 10 + 99 frames are cancelled.
  Samples far = tone(150 * 160, 8000);
  std::fill(far.begin() + 1600, far.end(), 0);
  const Samples mic = tone(200 * 160, 4000);
  const fs::path dir =
      make_passes_session(folder.root() / "s", records::AecMode::Always, {{mic, far}});
  log::Capture capture;
  auto product = echo_cancel_chunk(dir, 16000, 0, passes_on_disk(dir).chunks[0]);
  ASSERT_TRUE(product) << product.error().to_string();
  EXPECT_EQ(*product, (ChunkProduct{0, 1, "chunks/0001/mic_aec.wav"}));
  EXPECT_EQ(
      capture.count(
          "chunk 1 AEC: cancelled 109 of 200 frames; the rest had no far-end reference and pass "
          "through raw"),
      1);
  const Samples out = read_track(dir / "chunks/0001/mic_aec.wav");
  ASSERT_EQ(out.size(), mic.size());
  // The untouched tail is the microphone itself.
  EXPECT_TRUE(std::equal(out.begin() + 109 * 160, out.end(), mic.begin() + 109 * 160));

  // 1,000 samples: seven frames, the last carrying 40.
  const fs::path short_dir = make_passes_session(folder.root() / "short", records::AecMode::Always,
                                                 {{tone(1000, 4000), tone(1000, 4000)}});
  ASSERT_TRUE(echo_cancel_chunk(short_dir, 16000, 0, passes_on_disk(short_dir).chunks[0]));
  EXPECT_EQ(read_track(short_dir / "chunks/0001/mic_aec.wav").size(), 1000u);
}

TEST(EchoCancelChunk, ATrackAtAnotherRateIsLeftRaw) {
  // The canceller runs at 16 kHz: a track recorded at another rate would be
  // cancelled against samples of another time and written as 16 kHz, a
  // microphone track that plays three times too slow. Such a chunk keeps
  // its raw microphone track.
  testing::TestFolder folder;
  struct Case {
    const char* name;
    std::uint32_t mic_rate;
    std::uint32_t far_rate;
  };
  const std::vector<Case> cases = {
      {"mic 48k", 48000, 16000}, {"far 48k", 16000, 48000}, {"both 48k", 48000, 48000}};
  for (const auto& c : cases) {
    const fs::path dir =
        make_passes_session(folder.root() / c.name, records::AecMode::Always, {{}});
    const fs::path chunk = dir / "chunks/0001";
    fs::create_directories(chunk);
    ASSERT_TRUE(
        sealfile::write_session_file_atomic({chunk / "mic.wav", tone(9600, 4000), c.mic_rate}));
    ASSERT_TRUE(
        sealfile::write_session_file_atomic({chunk / "system.wav", tone(9600, 8000), c.far_rate}));
    log::Capture capture;
    auto product = echo_cancel_chunk(dir, 16000, 0, passes_on_disk(dir).chunks[0]);
    ASSERT_TRUE(product) << c.name << ": " << product.error().to_string();
    EXPECT_FALSE(*product) << c.name;
    EXPECT_FALSE(fs::exists(chunk / "mic_aec.wav")) << c.name;
    EXPECT_EQ(capture.count(fmt::format("chunk 1 AEC skipped: mic.wav is {} Hz and system.wav {} "
                                        "Hz; the canceller runs at 16000 Hz, the orchestrator "
                                        "will use raw mic.wav",
                                        c.mic_rate, c.far_rate)),
              1)
        << c.name;
  }
}

TEST(EchoCancelChunk, AlignsTheFarEndByLengthsAndCaptureStamps) {
  auto stamped = [](std::uint64_t mic_ns, std::uint64_t system_ns, std::uint64_t mic_samples,
                    std::uint64_t system_samples) {
    records::ChunkManifest c;
    c.mic_host_ns = mic_ns;
    c.system_host_ns = system_ns;
    c.mic_samples = mic_samples;
    c.system_samples = system_samples;
    return c;
  };
  static constexpr std::uint64_t kT = 5'000'000'000'000;
  struct Case {
    const char* name;
    records::ChunkManifest chunk;
    std::uint64_t mic;
    std::uint64_t far;
    std::int64_t shift;
  };
  const std::vector<Case> cases = {
      {"lengths and stamps agree", stamped(kT + 100'000'000, kT, 160'000, 161'600), 160'000,
       161'600, 1600},
      {"a 40 s length gap takes the stamps", stamped(kT + 500'000'000, kT, 160'000, 800'000),
       160'000, 800'000, 8000},
      {"lengths within 30 s win", stamped(kT + 9'000'000'000, kT, 160'000, 180'000), 160'000,
       180'000, 20'000},
      {"no mic stamp",
       [&] {
         auto c = stamped(kT, kT, 1, 1);
         c.mic_host_ns.reset();
         return c;
       }(),
       160'000, 161'600, 0},
      {"a zero stamp", stamped(0, kT, 160'000, 161'600), 160'000, 161'600, 0},
      {"as long as the shorter track", stamped(kT, kT, 1000, 3000), 1000, 3000, 0},
      {"beyond both limits", stamped(kT + 40'000'000'000, kT, 160'000, 960'000), 160'000, 960'000,
       0},
      {"far end shorter", stamped(kT, kT + 100'000'000, 161'600, 160'000), 161'600, 160'000, -1600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aec_reference_shift(c.chunk, c.mic, c.far, 16000), c.shift) << c.name;
  }

  // The shift is applied and logged.
  testing::TestFolder folder;
  Samples far = tone(161'600, 6000);
  Samples mic(160'000);
  for (std::size_t i = 0; i < mic.size(); ++i)
    mic[i] = static_cast<std::int16_t>(far[i + 1600] / 2);
  const fs::path dir = make_passes_session(folder.root() / "s", records::AecMode::Always,
                                           {{mic, far}}, [](records::ChunkManifest& chunk) {
                                             chunk.mic_host_ns = kT + 100'000'000;
                                             chunk.system_host_ns = kT;
                                             chunk.mic_samples = 160'000;
                                             chunk.system_samples = 161'600;
                                           });
  log::Capture capture;
  ASSERT_TRUE(echo_cancel_chunk(dir, 16000, 0, passes_on_disk(dir).chunks[0]));
  EXPECT_EQ(capture.count(
                "chunk 1 AEC reference pre-shifted by 1600 samples (0.10s) from capture stamps"),
            1);

  // A far end that started 0.1 s late is cancelled as if 1600 samples of
  // silence came before it.
  Samples late_mic(161'600);
  for (std::size_t i = 1600; i < late_mic.size(); ++i)
    late_mic[i] = static_cast<std::int16_t>(far[i - 1600] / 2);
  const Samples late_far(far.begin(), far.begin() + 160'000);
  const fs::path late = make_passes_session(folder.root() / "late", records::AecMode::Always,
                                            {{late_mic, late_far}}, [](records::ChunkManifest& c) {
                                              c.mic_host_ns = kT;
                                              c.system_host_ns = kT + 100'000'000;
                                              c.mic_samples = 161'600;
                                              c.system_samples = 160'000;
                                            });
  ASSERT_TRUE(echo_cancel_chunk(late, 16000, 0, passes_on_disk(late).chunks[0]));
  Samples padded(1600, 0);
  padded.insert(padded.end(), late_far.begin(), late_far.end());
  auto expected = audio::cancel_track_echo(late_mic, padded);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(read_track(late / "chunks/0001/mic_aec.wav") == expected->samples);
  EXPECT_EQ(capture.count(
                "chunk 1 AEC reference pre-shifted by -1600 samples (-0.10s) from capture stamps"),
            1);
}

// A track whose stream is gone at the chunk's end stops there in its file
// while the other runs on to the cut. Both still began at the chunk's
// start, as their first stamps and counts say: the far end is cancelled
// where it was played, whichever track ended early.
TEST(EchoCancelPass, ATrackThatEndedEarlyKeepsTheFarEndWhereItStarted) {
  testing::TestFolder folder;
  auto sentence = tamsu::testing::synthesize_speech(
      folder.root(), "Can everyone hear me? Let us go through the budget and the hiring plan.",
      0.2);
  ASSERT_TRUE(sentence) << sentence.error();
  // Ten seconds of the far end, heard by the microphone 40 ms later at
  // half its level.
  Samples played;
  while (played.size() < 160'000) {
    for (float s : *sentence) played.push_back(static_cast<std::int16_t>(s * 32767.0f));
  }
  played.resize(160'000);
  Samples heard(played.size() + 48'000, 0);
  for (std::size_t i = 0; i < played.size(); ++i)
    heard[i + 640] = static_cast<std::int16_t>(played[i] / 2);
  constexpr std::uint64_t kT = 5'000'000'000'000;
  struct Case {
    const char* name;
    Samples mic;
    Samples far;
  };
  const std::vector<Case> cases = {
      // The far end's stream went 3 s before the cut.
      {"far end", heard, played},
      // The microphone's stream went 3 s before the cut, the far end
      // played on into silence.
      {"microphone", Samples(heard.begin(), heard.begin() + 160'000),
       [&] {
         Samples far = played;
         far.resize(208'000, 0);
         return far;
       }()},
  };
  for (const auto& c : cases) {
    const fs::path dir = make_passes_session(folder.root() / c.name, records::AecMode::Always,
                                             {{c.mic, c.far}}, [&](records::ChunkManifest& chunk) {
                                               chunk.mic_host_ns = kT;
                                               chunk.system_host_ns = kT + 2'000'000;
                                               chunk.mic_samples = c.mic.size();
                                               chunk.system_samples = c.far.size();
                                             });
    ASSERT_TRUE(echo_cancel_chunk(dir, 16000, 0, passes_on_disk(dir).chunks[0])) << c.name;
    const Samples cancelled = read_track(dir / "chunks/0001/mic_aec.wav");
    ASSERT_EQ(cancelled.size(), c.mic.size()) << c.name;
    // After its first second the echo is gone.
    const Samples mic_part(c.mic.begin() + 16'000, c.mic.begin() + 160'000);
    const Samples cancelled_part(cancelled.begin() + 16'000, cancelled.begin() + 160'000);
    const double reduction_db = 10.0 * std::log10(energy_after(mic_part, 0) /
                                                  std::max(energy_after(cancelled_part, 0), 1.0));
    EXPECT_GE(reduction_db, 10.0) << c.name;
  }
}

TEST(DenoisePass, RecordsWhatWorkedAndMarksTheSessionOnlyWhenEveryChunkIsDone) {
  testing::TestFolder folder;
  // Chunk 1 has only its echo-cancelled track (which the denoiser must
  // take), chunk 2 an empty microphone track, which cannot be denoised;
  // chunk 3 was never closed.
  const fs::path dir = make_passes_session(
      folder.root() / "s", records::AecMode::Always,
      {{std::nullopt, std::nullopt}, {Samples{}, std::nullopt}, {tone(800, 3000), std::nullopt}},
      [](records::ChunkManifest& c) {
        if (c.index == 1) c.mic_aec_wav_relative = "chunks/0001/mic_aec.wav";
        if (c.index == 3) c.ended_at_unix_seconds.reset();
      });
  write_track(dir / "chunks/0001/mic_aec.wav", tone(3200, 3000));
  log::Capture capture;
  auto ran = denoise_session_chunks(dir);
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_TRUE(*ran);
  EXPECT_EQ(
      capture.count("denoise chunk 1 failed (falling back to un-denoised): denoise: empty input"),
      1);
  auto m = passes_on_disk(dir);
  EXPECT_EQ(m.chunks[0].mic_dn_wav_relative, "chunks/0001/mic_dn.wav");
  EXPECT_EQ(read_track(dir / "chunks/0001/mic_dn.wav").size(), 3200u);
  EXPECT_EQ(m.chunks[1].mic_dn_wav_relative, std::nullopt);
  EXPECT_EQ(m.chunks[2].mic_dn_wav_relative, std::nullopt);
  EXPECT_FALSE(m.denoise_applied.value_or(false));

  // Once the second chunk can be denoised, every closed chunk is, and the
  // first is not done again.
  write_track(dir / "chunks/0002/mic.wav", tone(1600, 3000));
  const auto first_time = mtime_ns(dir / "chunks/0001/mic_dn.wav");
  ASSERT_TRUE(denoise_session_chunks(dir).value());
  m = passes_on_disk(dir);
  EXPECT_EQ(m.chunks[1].mic_dn_wav_relative, "chunks/0002/mic_dn.wav");
  EXPECT_EQ(m.denoise_applied, true);
  EXPECT_EQ(mtime_ns(dir / "chunks/0001/mic_dn.wav"), first_time);
}

TEST(ChunkPasses, AnEchoPassThatFailedOnceDoesNotLeaveTheEchoInTheDenoisedTrack) {
  testing::TestFolder folder;
  auto speech = tamsu::testing::synthesize_speech(
      folder.root(), "Can everyone hear me? Let us go through the budget and the hiring plan.",
      0.2);
  ASSERT_TRUE(speech) << speech.error();
  // The far end as played, heard by the microphone 40 ms later at half its
  // level, in both chunks.
  Samples far(speech->size());
  for (std::size_t i = 0; i < speech->size(); ++i)
    far[i] = static_cast<std::int16_t>((*speech)[i] * 32767.0f);
  Samples mic(far.size(), 0);
  for (std::size_t i = 640; i < mic.size(); ++i)
    mic[i] = static_cast<std::int16_t>(far[i - 640] / 2);
  const fs::path dir =
      make_passes_session(folder.root() / "s", records::AecMode::Always, {{mic, far}, {mic, far}});

  // The second chunk's far end cannot be read during the first run: the echo
  // pass fails and records nothing, and the denoise pass works from the raw
  // microphone.
  const fs::path system = dir / "chunks/0002/system.wav";
  const fs::path aside = dir / "system.wav.aside";
  fs::rename(system, aside);
  ASSERT_FALSE(echo_cancel_session_chunks(dir));
  ASSERT_TRUE(denoise_session_chunks(dir).value());
  ASSERT_EQ(passes_on_disk(dir).chunks[1].mic_dn_wav_relative, "chunks/0002/mic_dn.wav");
  ASSERT_EQ(passes_on_disk(dir).denoise_applied, true);

  // The retry cancels every chunk. Until the denoise pass runs again, no
  // chunk names a denoised track made without the cancellation.
  fs::rename(aside, system);
  ASSERT_TRUE(echo_cancel_session_chunks(dir).value());
  auto m = passes_on_disk(dir);
  for (const auto& chunk : m.chunks) {
    EXPECT_EQ(chunk.mic_aec_wav_relative, fmt::format("chunks/{:04}/mic_aec.wav", chunk.index));
    EXPECT_EQ(chunk.mic_dn_wav_relative, std::nullopt) << chunk.index;
  }
  EXPECT_FALSE(m.denoise_applied.value_or(false));

  // The denoise pass then works from the echo-cancelled tracks.
  ASSERT_TRUE(denoise_session_chunks(dir).value());
  m = passes_on_disk(dir);
  EXPECT_EQ(m.denoise_applied, true);
  for (const auto& chunk : m.chunks) {
    ASSERT_EQ(chunk.mic_dn_wav_relative, fmt::format("chunks/{:04}/mic_dn.wav", chunk.index));
    const Samples denoised = read_track(dir / fmt::format("chunks/{:04}/mic_dn.wav", chunk.index));
    const double reduction_db =
        10.0 * std::log10(energy_after(mic, 16000) / std::max(energy_after(denoised, 16000), 1.0));
    EXPECT_GE(reduction_db, 10.0) << chunk.index;
  }
}

// How much of the far end, as the microphone heard it 40 ms later, is left
// in the playback file's microphone channel: the best normalised correlation
// of the two channels around that lag, past the first second (1 is the
// whole echo, whatever the levelling's gains).
double echo_left_in_playback(const fs::path& opus) {
  auto decoded = decode_meeting_opus(opus);
  EXPECT_TRUE(decoded) << decoded.error().to_string();
  if (!decoded) return 1.0;
  const auto [mic, far] = split_meeting_tracks(decoded->channels, decoded->samples);
  double best = 0;
  for (std::size_t lag = 600; lag <= 680; ++lag) {
    double cross = 0, mic_sq = 0, far_sq = 0;
    for (std::size_t i = 16000; i < mic.size(); ++i) {
      const double m = mic[i];
      const double f = far[i - lag];
      cross += m * f;
      mic_sq += m * m;
      far_sq += f * f;
    }
    if (mic_sq > 0 && far_sq > 0) best = std::max(best, cross / std::sqrt(mic_sq * far_sq));
  }
  return best;
}

// The playback file a first run built before failing later (its stamp, a
// crash) was made from the uncancelled tracks; the retry's passes change
// what the chunks play, and the compressing stage, which builds the file
// only when it is missing, must not keep the echo in it.
TEST(ChunkPasses, APlaybackFileBuiltBeforeARetryCancelledTheEchoIsBuiltAgain) {
  testing::TestFolder folder;
  auto speech = tamsu::testing::synthesize_speech(
      folder.root(), "Can everyone hear me? Let us go through the budget and the hiring plan.",
      0.2);
  ASSERT_TRUE(speech) << speech.error();
  Samples far(speech->size());
  for (std::size_t i = 0; i < speech->size(); ++i)
    far[i] = static_cast<std::int16_t>((*speech)[i] * 32767.0f);
  Samples mic(far.size(), 0);
  for (std::size_t i = 640; i < mic.size(); ++i)
    mic[i] = static_cast<std::int16_t>(far[i - 640] / 2);
  const fs::path dir =
      make_passes_session(folder.root() / "s", records::AecMode::Always, {{mic, far}, {mic, far}});
  const fs::path opus = dir / "meeting.opus";
  // The compressing stage's rule.
  const auto compress = [&] {
    if (fs::exists(opus)) return;
    ASSERT_TRUE(build_meeting_opus(dir, passes_on_disk(dir), 24));
  };

  const fs::path system = dir / "chunks/0002/system.wav";
  const fs::path aside = dir / "system.wav.aside";
  fs::rename(system, aside);
  ASSERT_FALSE(echo_cancel_session_chunks(dir));
  ASSERT_TRUE(denoise_session_chunks(dir).value());
  compress();
  ASSERT_GE(echo_left_in_playback(opus), 0.4);

  fs::rename(aside, system);
  ASSERT_TRUE(echo_cancel_session_chunks(dir).value());
  ASSERT_TRUE(denoise_session_chunks(dir).value());
  compress();
  EXPECT_LE(echo_left_in_playback(opus), 0.1);

  // A run with nothing new to cancel or denoise keeps the file as it is.
  const auto built_at = mtime_ns(opus);
  ASSERT_TRUE(echo_cancel_session_chunks(dir).value());
  ASSERT_TRUE(denoise_session_chunks(dir).value());
  EXPECT_EQ(mtime_ns(opus), built_at);
}

// A playback file the passes' new tracks do not come from stays: the one a
// chunk was re-created from (its raw track written after the file) is the
// session's copy of that audio, and one whose other chunks' raw tracks are
// gone would come back without them.
TEST(ChunkPasses, APlaybackFileThatARebuildCouldNotMakeAgainIsKept) {
  testing::TestFolder folder;
  Samples far(48000);
  for (std::size_t i = 0; i < far.size(); ++i)
    far[i] = static_cast<std::int16_t>(8000.0 * std::sin(static_cast<double>(i) * 0.05));
  Samples mic(far.size(), 0);
  for (std::size_t i = 640; i < mic.size(); ++i)
    mic[i] = static_cast<std::int16_t>(far[i - 640] / 2);
  struct Case {
    const char* name;
    records::AecMode mode;
    std::function<void(const fs::path&)> after_build;
    std::function<Result<bool>(const fs::path&)> pass;
  };
  const std::vector<Case> cases = {
      {"recreated", records::AecMode::Always,
       [&](const fs::path& dir) {
         write_track(dir / "chunks/0001/mic.wav", mic);
         write_track(dir / "chunks/0002/mic.wav", mic);
       },
       echo_cancel_session_chunks},
      {"gone", records::AecMode::Disabled,
       [](const fs::path& dir) { fs::remove(dir / "chunks/0002/mic.wav"); },
       denoise_session_chunks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir =
        make_passes_session(folder.root() / c.name, c.mode, {{mic, far}, {mic, far}});
    ASSERT_TRUE(build_meeting_opus(dir, passes_on_disk(dir), 24));
    c.after_build(dir);
    const auto built_at = mtime_ns(dir / "meeting.opus");
    auto ran = c.pass(dir);
    ASSERT_TRUE(ran && *ran);
    // The pass made a new track for chunk 1.
    const records::ChunkManifest chunk = passes_on_disk(dir).chunks[0];
    EXPECT_TRUE(chunk.mic_aec_wav_relative || chunk.mic_dn_wav_relative);
    EXPECT_EQ(mtime_ns(dir / "meeting.opus"), built_at);
  }
}

}  // namespace
}  // namespace tamsu::recording
