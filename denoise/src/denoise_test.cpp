/*
 * Runs the whole-chunk denoiser on real WAV files and checks what comes out of them, down to
 * single samples where the result is predictable. Each file test writes a track through the
 * session-file writer, denoises it and reads the result back through the session-track reader, so
 * plain and sealed files take the same route. With the identity enhancer, any difference between
 * input and output comes from framing, delay removal, resampling or rounding. The tests of the
 * spectral enhancer have no exact answer to compare with and measure power ratios in decibels
 * instead.
 */
#include "tamsu/denoise/denoise.hpp"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/testing/speech_audio.hpp"

namespace tamsu::denoise {
namespace {

namespace fs = std::filesystem;

// The default settings give a hop of 480 and an FFT size of 960, hence a delay of 960 − 480 = 480
// samples, or 10 ms at 48 kHz.
EnhancerFactory identity() {
  return []() -> std::expected<std::unique_ptr<SpeechEnhancer>, std::string> {
    return make_identity_enhancer();
  };
}

// A mono 16-bit track's samples, and its rate.
std::vector<std::int16_t> read_track(const fs::path& path, std::uint32_t* rate = nullptr) {
  auto track = sealfile::testing::read_session_track(path);
  // GoogleTest's ASSERT macros need a function returning void, so a failed read is recorded here
  // and an empty track returned. `rate` then keeps the caller's 0, and the caller's own size and
  // rate checks fail too.
  EXPECT_TRUE(track) << track.error();
  if (!track) return {};
  EXPECT_EQ(track->channels, 1u);
  if (rate) *rate = track->sample_rate;
  return track->samples;
}

// Two sines whose amplitudes add up to at most 11000, so the cast to 16 bits cannot overflow. Both
// tones lie far below 8 kHz, half of the lowest rate used here, so resampling has no reason to
// remove them.
std::vector<std::int16_t> voice_like(std::size_t n, std::uint32_t rate) {
  std::vector<std::int16_t> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 220 * t) +
                                     3000 * std::sin(2 * std::numbers::pi * 1330 * t));
  }
  return x;
}

class DenoiseTest : public ::testing::Test {
 protected:
  sealfile::testing::SealedProfile profile_;
};

TEST_F(DenoiseTest, IdentityGivesTheInputBackAt16kHz) {
  const fs::path in = profile_.outside() / "mic.wav";
  const fs::path out = profile_.outside() / "mic_dn.wav";
  // The 123 extra samples keep the track from being a whole number of hops, so the padding of the
  // last hop is exercised as well.
  const auto samples = voice_like(16000 * 3 + 123, 16000);
  ASSERT_TRUE(sealfile::write_session_file_atomic({in, samples, 16000}));
  auto done = denoise_wav_file(in, out, identity());
  ASSERT_TRUE(done) << done.error().to_string();
  std::uint32_t rate = 0;
  const auto back = read_track(out, &rate);
  EXPECT_EQ(rate, 16000u);
  ASSERT_EQ(back.size(), samples.size());
  // The enhancer's 480-sample delay is taken off again, and the last 10 ms
  // are pushed out of it: what is left, to the last sample, is the
  // resampler's error.
  int worst = 0;
  // The first and last 100 samples, 6.25 ms each, are left out of the comparison. The subtraction
  // is done in int, so it cannot wrap.
  for (std::size_t i = 100; i + 100 < samples.size(); ++i)
    worst = std::max(worst, std::abs(back[i] - samples[i]));
  EXPECT_LE(worst, 2);

  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  // The mask drops the file-type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DenoiseTest, At48kHzOnlyTheDelayIsRemoved) {
  const fs::path in = profile_.outside() / "mic48.wav";
  const fs::path out = profile_.outside() / "mic48_dn.wav";
  // Shorter than the enhancer's delay; whole hops; hops and a few samples.
  const std::vector<std::int16_t> short_input = {1000, -1000, 32767, -32768, 0, 1, -1, 12345, -54};
  // Nine samples plus the delay make 489, padded to 960: the first hop gives only the delay's
  // zeros, which are dropped, and the second gives the track. 2880 samples become 3360, exactly
  // seven hops, and 2407 become 2887, padded to the same 3360.
  for (const std::vector<std::int16_t>& samples :
       {short_input, voice_like(480 * 6, 48000), voice_like(480 * 5 + 7, 48000)}) {
    ASSERT_TRUE(sealfile::write_session_file_atomic({in, samples, 48000}));
    ASSERT_TRUE(denoise_wav_file(in, out, identity()));
    std::uint32_t rate = 0;
    const auto back = read_track(out, &rate);
    EXPECT_EQ(rate, 48000u);
    ASSERT_EQ(back.size(), samples.size());
    // Read as s / 32768, stored as trunc(x × 32767); the last samples too.
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The two scales differ, so values move toward zero: 1000 comes back as 999, 1 as 0 and
      // −32768 as −32767.
      EXPECT_EQ(back[i],
                static_cast<std::int16_t>(static_cast<float>(samples[i]) / 32768.0f * 32767.0f))
          << samples.size() << " samples, at " << i;
    }
  }
}

TEST_F(DenoiseTest, SealedSessionInAndOut) {
  const fs::path chunk = profile_.session("s1") / "chunks" / "0001";
  fs::create_directories(chunk);
  const auto samples = voice_like(16000, 16000);
  ASSERT_TRUE(sealfile::write_session_file_atomic({chunk / "mic.wav", samples, 16000}));
  // This overload uses the spectral enhancer, which changes the samples, so only their number is
  // compared below.
  auto done = denoise_wav_file(chunk / "mic.wav", chunk / "mic_dn.wav");
  ASSERT_TRUE(done) << done.error().to_string();
  std::ifstream raw(chunk / "mic_dn.wav", std::ios::binary);
  char magic[4] = {};
  raw.read(magic, 4);
  // The raw bytes start with the sealed-file magic instead of a WAV header, so the output was
  // sealed too; the count after it is read through the session-track reader.
  EXPECT_EQ(std::string(magic, 4), "TSS1");
  EXPECT_EQ(read_track(chunk / "mic_dn.wav").size(), samples.size());
}

TEST_F(DenoiseTest, Failures) {
  const fs::path dir = profile_.session("s2");
  // Every failing call below shares this output path, so the single check at the end covers them
  // all.
  const fs::path out = dir / "out.wav";

  const fs::path records = dir / "lines.jsonl";
  {
    auto appender = sealfile::open_record_file_append(records);
    ASSERT_TRUE(appender);
    ASSERT_TRUE(sealfile::append_record_line(*appender, std::vector<std::uint8_t>{'{', '}'}));
  }
  auto not_stream = denoise_wav_file(records, out, identity());
  ASSERT_FALSE(not_stream);
  EXPECT_EQ(not_stream.error().kind, DenoiseError::Kind::Wav);
  EXPECT_EQ(not_stream.error().to_string(), "WAV: not a stream: " + records.string());

  const fs::path empty = profile_.outside() / "empty.wav";
  ASSERT_TRUE(sealfile::write_session_file_atomic({empty, {}, 16000}));
  auto nothing = denoise_wav_file(empty, out, identity());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(), "denoise: empty input");

  // A data chunk that claims more than the file holds.
  const fs::path cut = profile_.outside() / "cut.wav";
  ASSERT_TRUE(sealfile::write_session_file_atomic({cut, voice_like(1000, 16000), 16000}));
  // Takes away 50 of the 1000 samples while the header still declares them all.
  fs::resize_file(cut, fs::file_size(cut) - 100);
  auto short_read = denoise_wav_file(cut, out, identity());
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind, DenoiseError::Kind::Wav);

  // A header that claims 4 GB of a file of 1000 samples: refused as short.
  const fs::path lying = profile_.outside() / "lying.wav";
  {
    const auto header =
        sealfile::wav_header_bytes(sealfile::PcmFormat{16000, 1, 16}, 0xFFFFFFFFu, 0xFFFFFFFEu);
    std::ofstream file(lying, std::ios::binary);
    file.write(reinterpret_cast<const char*>(header.data()),
               static_cast<std::streamsize>(header.size()));
    const std::vector<std::int16_t> samples = voice_like(1000, 16000);
    file.write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * 2));
  }
  // Room is reserved for no more than the stream still holds, so the claimed length does not turn
  // into a huge allocation. The first piece read already asks for more than the 2000 bytes
  // present.
  auto claimed = denoise_wav_file(lying, out, identity());
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().to_string(), "WAV: failed to read enough bytes");

  auto missing = denoise_wav_file(dir / "missing.wav", out, identity());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DenoiseError::Kind::Wav);

  // The input is checked before the enhancer is made, so an empty track is reported as such even
  // when the factory would fail.
  auto no_model = denoise_wav_file(cut.parent_path() / "empty.wav", out, [] {
    return std::expected<std::unique_ptr<SpeechEnhancer>, std::string>(
        std::unexpected("no weights"));
  });
  EXPECT_EQ(no_model.error().to_string(), "denoise: empty input");
  // Ten samples in the same file are enough to get past the empty check and reach the failing
  // factory.
  ASSERT_TRUE(sealfile::write_session_file_atomic({empty, voice_like(10, 16000), 16000}));
  no_model = denoise_wav_file(empty, out, [] {
    return std::expected<std::unique_ptr<SpeechEnhancer>, std::string>(
        std::unexpected("no weights"));
  });
  EXPECT_EQ(no_model.error().to_string(), "denoise: model init: no weights");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(DenoiseTest, StoredSampleConversion) {
  // Clamping comes before scaling, so −1.2 gives −32767 and never −32768. Truncation takes 0.99999
  // × 32767 = 32766.67 to 32766 and −0.66 to 0. NaN needs its own test, as converting it to an
  // integer is undefined.
  const std::pair<float, std::int16_t> cases[] = {
      {1.2f, 32767}, {-1.2f, -32767}, {0.99999f, 32766}, {-0.00002f, 0}, {NAN, 0}, {0.5f, 16383},
  };
  for (const auto& [x, expected] : cases) EXPECT_EQ(enhanced_to_i16(x), expected) << x;
}

TEST_F(DenoiseTest, SpectralEnhancerCleansNoisySpeech) {
  tamsu::testing::TempDir work("tamsu-denoise-speech");
  auto speech = tamsu::testing::synthesize_speech(
      work.path(), "The quarterly numbers look better than expected.", 1.0);
  ASSERT_TRUE(speech) << speech.error();
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<std::int16_t> noisy(speech->size());
  for (std::size_t i = 0; i < noisy.size(); ++i) {
    noisy[i] =
        static_cast<std::int16_t>(std::clamp((*speech)[i] + noise(gen), -1.0f, 1.0f) * 32767);
  }
  const fs::path in = profile_.outside() / "noisy.wav";
  const fs::path out = profile_.outside() / "clean.wav";
  ASSERT_TRUE(sealfile::write_session_file_atomic({in, noisy, 16000}));
  auto done = denoise_wav_file(in, out);
  ASSERT_TRUE(done) << done.error().to_string();
  const auto cleaned = read_track(out);
  ASSERT_EQ(cleaned.size(), noisy.size());

  // Compares sample by sample with the clean speech, so a shift left over from the enhancer's
  // delay would count as error just as noise does.
  auto snr_db = [&](auto&& sample) {
    double signal = 0, error = 0;
    for (std::size_t i = 0; i < cleaned.size(); ++i) {
      const double clean = (*speech)[i];
      const double diff = sample(i) / 32768.0 - clean;
      signal += clean * clean;
      error += diff * diff;
    }
    return 10 * std::log10(signal / error);
  };
  const double before = snr_db([&](std::size_t i) { return double(noisy[i]); });
  const double after = snr_db([&](std::size_t i) { return double(cleaned[i]); });
  // 3 dB more means that the error's power is at least halved.
  EXPECT_GT(after, before + 3) << before << " → " << after;
  // The half second of noise before the speech is mostly gone.
  double lead_in = 0, lead_out = 0;
  // From 0.25 s to 0.75 s. The noise estimate is seeded from the first ten frames, about 100 ms,
  // so it has settled by then.
  for (std::size_t i = 4000; i < 12000; ++i) {
    lead_in += double(noisy[i]) * noisy[i];
    lead_out += double(cleaned[i]) * cleaned[i];
  }
  EXPECT_LT(10 * std::log10(lead_out / lead_in), -10.0);
}

// Digital silence (a microphone muted, or not yet delivering) carries no
// noise to learn from: the noise after it is cut as soon as it is after
// noise that came without any silence.
TEST_F(DenoiseTest, SpectralEnhancerCleansNoiseRightAfterDigitalSilence) {
  constexpr std::size_t kSecond = 16000;
  struct Case {
    const char* name;
    std::size_t silence_from;  // seconds
    std::size_t silence_seconds;
  };
  // With a length of 0 no sample is silent. The mute covers seconds 4 to 6 and is measured from 7
  // to 9, inside the 10-second track.
  for (const Case& c : {Case{"none", 0, 0}, Case{"at the start", 0, 2}, Case{"a mute", 4, 2}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 gen(11);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<std::int16_t> noisy(10 * kSecond);
    for (std::size_t i = 0; i < noisy.size(); ++i) {
      const bool silent =
          i >= c.silence_from * kSecond && i < (c.silence_from + c.silence_seconds) * kSecond;
      // The zeros must be exact, since the enhancer treats a frame as silent only when its power
      // is next to nothing.
      noisy[i] =
          silent ? 0 : static_cast<std::int16_t>(std::clamp(noise(gen), -1.0f, 1.0f) * 32767);
    }
    const fs::path in = profile_.outside() / "muted.wav";
    const fs::path out = profile_.outside() / "muted_dn.wav";
    ASSERT_TRUE(sealfile::write_session_file_atomic({in, noisy, 16000}));
    auto done = denoise_wav_file(in, out);
    ASSERT_TRUE(done) << done.error().to_string();
    const auto cleaned = read_track(out);
    ASSERT_EQ(cleaned.size(), noisy.size());
    // The second and third seconds of noise after the silence (or from the
    // start, without one).
    const std::size_t from = (c.silence_from + c.silence_seconds + 1) * kSecond;
    double before = 0, after = 0;
    for (std::size_t i = from; i < from + 2 * kSecond; ++i) {
      before += double(noisy[i]) * noisy[i];
      after += double(cleaned[i]) * cleaned[i];
    }
    // −15 dB leaves about a thirtieth of the noise power.
    EXPECT_LT(10 * std::log10(after / before), -15.0);
  }
}

}  // namespace
}  // namespace tamsu::denoise
