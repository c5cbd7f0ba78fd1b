#include "tamsu/recording/import_audio.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "import_audio_fixture.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/sealfile/session_files.hpp"

namespace tamsu::recording {
namespace {

using namespace testing;

TEST_F(ImportAudio, WavAt16kHzKeepsItsSamples) {
  std::vector<std::int16_t> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>((i * 7919) % 60000 - 30000);
  samples[0] = -32768;
  samples[1] = 32767;
  samples[2] = 1;
  ASSERT_TRUE(sealfile::write_session_file_atomic({path("plain.wav"), samples, 16000}));
  auto audio = decode_audio_file(path("plain.wav"));
  ASSERT_TRUE(audio) << audio.error().to_string();
  ASSERT_EQ(audio->samples.size(), samples.size());
  EXPECT_EQ(audio->samples[0], -32767);
  EXPECT_EQ(audio->samples[1], 32766);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(audio->samples[i],
              static_cast<std::int16_t>(std::lround(samples[i] * 32767.0 / 32768.0)))
        << i;
  }
  EXPECT_FLOAT_EQ(audio->duration_secs, 1.0f);
  EXPECT_TRUE(audio->quality_ok);
  EXPECT_EQ(audio->quality_note, "");
}

TEST_F(ImportAudio, CompressedFormatsKeepTheirDuration) {
  for (const char* name :
       {"tone.flac", "tone.mp3", "tone.ogg", "tone.m4a", "tone.aac", "tone.opus"}) {
    auto audio = decode_audio_file(tone(name));
    ASSERT_TRUE(audio) << name << ": " << audio.error().to_string();
    EXPECT_NEAR(audio->duration_secs, 2.0, 0.05) << name;
    EXPECT_TRUE(audio->quality_ok) << name << ": " << audio->quality_note;
  }
  // The same bytes from memory, with the hint the extension gives.
  std::ifstream in(tone("tone.flac"), std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto from_memory = decode_audio_bytes(bytes, "flac");
  ASSERT_TRUE(from_memory) << from_memory.error().to_string();
  EXPECT_EQ(from_memory->samples, decode_audio_file(path("tone.flac"))->samples);
}

TEST_F(ImportAudio, FortyFourKiloHertzComesOutAtTheExactLength) {
  auto decoded = open_and_decode_audio(tone("tone.flac"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sample_rate, 44100u);
  EXPECT_EQ(decoded->samples.size(), 88200u);
  EXPECT_EQ(condition_imported_audio(*decoded).samples.size(), 32000u);
  DecodedAudio odd{std::vector<float>(44100 + 7, 0.25f), 44100};
  EXPECT_EQ(condition_imported_audio(odd).samples.size(),
            std::size_t(std::lround((44100 + 7) * 16000.0 / 44100)));
}

// The one-pass decode resamples each decoded frame as it comes; it must
// give what resampling the whole decoded track at once gives, at every
// rate the decoder meets. The decoders' frame lengths (FLAC's 4096, MP3's
// 1152, Vorbis' varying ones, AAC's 1024 behind its trimmed priming)
// mostly do not line up with the resampler's 1024-sample chunks.
TEST_F(ImportAudio, OnePassDecodeEqualsTheWholeTrackResampled) {
  struct Case {
    std::string name;
    std::uint32_t rate;
    std::vector<std::string> codec;
  };
  const Case cases[] = {
      {"r8000.flac", 8000, {"-c:a", "flac"}},
      {"r16000.wav", 16000, {"-c:a", "pcm_s16le"}},
      {"r22050.mp3", 22050, {"-c:a", "libmp3lame"}},
      {"r32000.ogg", 32000, {"-c:a", "libvorbis"}},
      {"r44100.aac", 44100, {"-c:a", "aac", "-f", "adts"}},
      {"r48000.m4a", 48000, {"-c:a", "aac", "-ac", "2"}},
      {"r48000.opus", 48000, {"-c:a", "libopus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ffmpeg(fmt::format("sine=frequency=330:sample_rate={}:duration=1.3", c.rate),
                       c.codec, c.name));
    auto whole = open_and_decode_audio(path(c.name));
    ASSERT_TRUE(whole) << whole.error().to_string();
    const ConditionedAudio expected = condition_imported_audio(*whole);
    std::ifstream in(path(c.name), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    for (const auto& audio :
         {decode_audio_bytes(bytes, std::nullopt), decode_audio_file(path(c.name))}) {
      ASSERT_TRUE(audio) << audio.error().to_string();
      EXPECT_GT(audio->samples.size(), 16000u);
      EXPECT_EQ(audio->samples, expected.samples);
      EXPECT_EQ(audio->quality_note, expected.quality_note);
      EXPECT_EQ(audio->duration_secs, expected.duration_secs);
    }
  }
}

// A stream whose rate changes on the way (a chained Ogg file, MP3 files
// joined end to end): each part keeps its own length and pitch, in the
// one-pass decode and in the track held whole at its first rate.
TEST_F(ImportAudio, ARateThatChangesMidStreamKeepsEveryPartsLengthAndPitch) {
  // Half the crossings of zero in the second before the last half second
  // (the encoders' padding): the tone's pitch there.
  auto late_pitch = [](std::span<const std::int16_t> samples) {
    std::size_t crossings = 0;
    for (std::size_t i = samples.size() - 24000; i + 1 < samples.size() - 8000; ++i)
      if ((samples[i] < 0) != (samples[i + 1] < 0)) ++crossings;
    return static_cast<double>(crossings) / 2;
  };
  for (const auto& [name, codec] : {std::pair<std::string, std::string>{"joined.ogg", "libvorbis"},
                                    {"joined.mp3", "libmp3lame"}}) {
    SCOPED_TRACE(name);
    std::ofstream joined(path(name), std::ios::binary);
    for (const std::uint32_t rate : {44100u, 22050u}) {
      const std::string part = fmt::format("{}.{}", rate, name);
      ASSERT_TRUE(ffmpeg(fmt::format("sine=frequency=440:sample_rate={}:duration=2", rate),
                         {"-c:a", codec}, part));
      std::ifstream in(path(part), std::ios::binary);
      joined << in.rdbuf();
    }
    joined.close();
    auto audio = decode_audio_file(path(name));
    ASSERT_TRUE(audio) << audio.error().to_string();
    EXPECT_NEAR(audio->duration_secs, 4.0, 0.15);
    EXPECT_NEAR(late_pitch(audio->samples), 440, 10);
    auto whole = open_and_decode_audio(path(name));
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(whole->sample_rate, 44100u);
    EXPECT_NEAR(static_cast<double>(whole->samples.size()) / 44100, 4.0, 0.15);
    EXPECT_NEAR(condition_imported_audio(*whole).duration_secs, 4.0, 0.15);
  }
}

// Six seconds of tone with a stretch of garbage written over its middle.
// The garbage of the AAC cases makes the decoder fail with other errors
// than "invalid data" (as real damage does), the FLAC case with that one.
TEST_F(ImportAudio, ADamagedStretchCostsOnlyItsOwnPackets) {
  struct Case {
    std::string name;
    std::vector<std::string> codec;
    std::uint32_t seed;
    std::size_t fraction;  // of the file overwritten
  };
  const Case cases[] = {
      {"long.aac", {"-c:a", "aac", "-f", "adts"}, 7, 20},
      {"long.m4a", {"-c:a", "aac"}, 2, 10},
      {"long.flac", {"-c:a", "flac"}, 12345, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ffmpeg("sine=frequency=440:sample_rate=16000:duration=6", c.codec, c.name));
    std::fstream file(path(c.name), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(file.tellg());
    std::string garbage(size / c.fraction, '\0');
    std::uint32_t x = c.seed;
    for (char& byte : garbage) {
      x = x * 1103515245u + 12345u;
      byte = static_cast<char>(x >> 24);
    }
    file.seekp(static_cast<std::streamoff>(size / 2));
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    file.close();

    log::Capture logs;
    auto audio = decode_audio_file(path(c.name));
    ASSERT_TRUE(audio) << audio.error().to_string();
    EXPECT_GT(audio->duration_secs, 4.5f);
    EXPECT_LT(audio->duration_secs, 6.5f);
    EXPECT_EQ(logs.count_containing("import audio: skipped "), 1);
  }
}

TEST_F(ImportAudio, Refusals) {
  struct Case {
    std::string name;
    std::string expected;
  };
  std::ofstream(path("notes.txt")) << "Meeting notes, not audio.\n";
  // A playlist whose segment is a file the reader could decode: it must not
  // be followed.
  tone("tone.flac");
  std::ofstream(path("list.m3u8"))
      << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ntone.flac\n#EXT-X-ENDLIST\n";
  const std::string no_reader =
      std::string(kDecodeFailure) +
      "unsupported feature: core (probe): no suitable format reader found";
  const std::string no_codec =
      std::string(kDecodeFailure) + "unsupported feature: core (codec):unsupported codec";
  // Not audio under an audio name: the name's reader takes any bytes, a
  // text as a FLAC track without packets (or, as MP3 or MP4, fails to open
  // it, which is no damage either), and noise after a blip of AAC as
  // damage behind audio that is all encoder priming. Neither is empty
  // audio, which an import would take as a meeting without sound.
  for (const char* name : {"notes.flac", "notes.mp3", "notes.m4a"})
    std::ofstream(path(name)) << "Meeting notes, not audio.\n";
  ASSERT_TRUE(ffmpeg("sine=frequency=440:sample_rate=44100:duration=0.01",
                     {"-c:a", "aac", "-f", "adts"}, "noise.aac"));
  {
    std::ofstream noise(path("noise.aac"), std::ios::binary | std::ios::app);
    std::uint32_t x = 99;
    for (int i = 0; i < 20000; ++i) {
      x = x * 1103515245u + 12345u;
      noise.put(static_cast<char>(x >> 24));
    }
  }
  // An empty file under any audio name.
  for (const char* name : {"empty.mp3", "empty.m4a", "empty.ogg", "empty.aac", "empty.wav"})
    std::ofstream{path(name)};
  const Case cases[] = {
      {"tone.mp2", no_codec},
      {"notes.txt", no_reader},
      {"empty.mp3", no_reader},
      {"empty.m4a", no_reader},
      {"empty.ogg", no_reader},
      {"empty.aac", no_reader},
      {"empty.wav", no_reader},
      {"list.m3u8", no_reader},
      {"notes.flac", no_reader},
      {"notes.mp3", no_reader},
      {"notes.m4a", no_reader},
      {"noise.aac", std::string(kDecodeFailure) + "Invalid data found when processing input"},
  };
  for (const Case& c : cases) {
    auto audio = decode_audio_file(c.name.starts_with("tone.") ? tone(c.name) : path(c.name));
    ASSERT_FALSE(audio) << c.name;
    EXPECT_EQ(audio.error().to_string(), c.expected) << c.name;
  }
  auto missing = decode_audio_file(path("missing.wav"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AudioImportError::Kind::Io);
  EXPECT_EQ(missing.error().to_string(), "io: " + missing.error().io_error().display());
  EXPECT_EQ(missing.error().io_error().kind(), syncsafe::IoErrorKind::NotFound);

  auto empty = decode_audio_bytes({}, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), no_reader);

  // Over the caps: a file over 2 GiB (sparse), and more than 8 hours of
  // audio (a WAV file at 1 Hz).
  { std::ofstream(path("huge.wav")) << "RIFF"; }
  fs::resize_file(path("huge.wav"), (std::uint64_t{2} << 30) + 1);
  auto huge = decode_audio_file(path("huge.wav"));
  fs::remove(path("huge.wav"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(),
            std::string(kDecodeFailure) + "limit reached: files over 2 GiB are not imported");
  ASSERT_TRUE(sealfile::write_session_file_atomic(
      {path("long.wav"), std::vector<std::int16_t>(8 * 3600 + 1, 100), 1}));
  auto long_audio = decode_audio_file(path("long.wav"));
  ASSERT_FALSE(long_audio);
  EXPECT_EQ(long_audio.error().to_string(),
            std::string(kDecodeFailure) + "limit reached: audio over 8 hours is not imported");
  ASSERT_TRUE(sealfile::write_session_file_atomic(
      {path("long.wav"), std::vector<std::int16_t>(8 * 3600, 100), 1}));
  EXPECT_TRUE(open_and_decode_audio(path("long.wav")));
}

TEST_F(ImportAudio, AacPrimingIsTrimmedOnce) {
  auto adts = open_and_decode_audio(tone("tone.aac"));
  auto mp4 = open_and_decode_audio(tone("tone.m4a"));
  ASSERT_TRUE(adts);
  ASSERT_TRUE(mp4);
  // Every decoded frame holds 1024 samples; 2112 of them are dropped, and
  // the container's own edit list cuts nothing more.
  EXPECT_EQ((adts->samples.size() + 2112) % 1024, 0u);
  EXPECT_EQ(mp4->samples.size(), adts->samples.size());
  EXPECT_GE(adts->samples.size() + 2112, 88200u + 1024u);

  // Shorter than its priming: nothing left.
  ASSERT_TRUE(ffmpeg("sine=frequency=440:sample_rate=44100:duration=0.01",
                     {"-c:a", "aac", "-f", "adts"}, "blip.aac"));
  auto blip = decode_audio_file(path("blip.aac"));
  ASSERT_FALSE(blip);
  EXPECT_EQ(blip.error().to_string(), "the file contains no audio");
}

// An Opus stream states its own start (the encoder's pre-skip, 312 samples
// from libopus) and end (its last page's position): decoded, it lines up
// with the same audio in FLAC, a tone half a second in where the source
// has it, and ends where the source ends.
TEST_F(ImportAudio, OpusStartsAndEndsWhereItsSourceDoes) {
  const std::string source = "aevalsrc='if(gt(t,0.5),0.5*sin(2*PI*1000*t),0)':s=48000:d=2";
  ASSERT_TRUE(ffmpeg(source, {"-c:a", "libopus", "-b:a", "64k"}, "onset.opus"));
  ASSERT_TRUE(ffmpeg(source, {"-c:a", "flac"}, "onset.flac"));
  auto opus = open_and_decode_audio(path("onset.opus"));
  auto flac = open_and_decode_audio(path("onset.flac"));
  ASSERT_TRUE(opus) << opus.error().to_string();
  ASSERT_TRUE(flac) << flac.error().to_string();
  EXPECT_EQ(opus->sample_rate, 48000u);
  EXPECT_EQ(opus->samples.size(), flac->samples.size());
  auto onset = [](const std::vector<float>& x) {
    return std::find_if(x.begin(), x.end(), [](float v) { return std::abs(v) > 0.05f; }) -
           x.begin();
  };
  EXPECT_EQ(onset(flac->samples), 24001);
  EXPECT_NEAR(static_cast<double>(onset(opus->samples)), 24001.0, 48.0) << "1 ms at 48 kHz";
}

TEST_F(ImportAudio, ITunSmpbTagSetsTheTrim) {
  ASSERT_TRUE(ffmpeg("sine=frequency=440:sample_rate=44100:duration=17",
                     {"-c:a", "aac", "-movflags", "use_metadata_tags", "-metadata",
                      "iTunSMPB= 00000000 00000840 000001CA 00000000000AC440"},
                     "tagged.m4a"));
  auto tagged = open_and_decode_audio(path("tagged.m4a"));
  ASSERT_TRUE(tagged) << tagged.error().to_string();
  EXPECT_EQ(tagged->samples.size(), 705600u);

  const std::pair<std::string_view, std::optional<GaplessInfo>> cases[] = {
      {" 00000000 00000840 000001CA 00000000000AC440", GaplessInfo{0x840, 0xAC440}},
      {"0 +840 1ca ac440 0 0", GaplessInfo{0x840, 0xAC440}},
      {"0 840 1CA 0", GaplessInfo{0x840, std::nullopt}},
      {"0 840 1CA", std::nullopt},
      {"0 840 1CG AC440", std::nullopt},
      {"0 -840 1CA AC440", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parse_itunsmpb(value), expected) << value;
}

TEST_F(ImportAudio, StereoIsMixedToItsMean) {
  ASSERT_TRUE(ffmpeg("sine=frequency=440:sample_rate=16000:duration=1",
                     {"-af", "pan=stereo|c0=c0|c1=0*c0", "-c:a", "pcm_s16le"}, "left.wav"));
  ASSERT_TRUE(
      ffmpeg("sine=frequency=440:sample_rate=16000:duration=1", {"-c:a", "pcm_s16le"}, "mono.wav"));
  auto left = open_and_decode_audio(path("left.wav"));
  auto mono = open_and_decode_audio(path("mono.wav"));
  ASSERT_TRUE(left);
  ASSERT_TRUE(mono);
  ASSERT_EQ(left->samples.size(), mono->samples.size());
  for (std::size_t i = 0; i < mono->samples.size(); i += 97)
    EXPECT_FLOAT_EQ(left->samples[i], mono->samples[i] / 2) << i;
}

TEST_F(ImportAudio, QualityNotes) {
  auto sine = [](std::uint32_t rate, float amplitude, std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
      x[i] = amplitude * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    return DecodedAudio{x, rate};
  };
  auto square = [](std::uint32_t rate) {
    std::vector<float> x(8000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i / 20) % 2 ? 1.0f : -1.0f;
    return DecodedAudio{x, rate};
  };
  const std::pair<DecodedAudio, std::string> cases[] = {
      {sine(16000, 0.5f, 16000), ""},
      {DecodedAudio{std::vector<float>(16000, 0.0f), 16000},
       "source audio looks rough (very quiet)"},
      {sine(8000, 0.5f, 8000), "source audio looks rough (low source sample rate)"},
      {square(16000), "source audio looks rough (clipping/distortion)"},
      {square(8000), "source audio looks rough (clipping/distortion, low source sample rate)"},
      {sine(8000, 0.001f, 8000), "source audio looks rough (very quiet, low source sample rate)"},
  };
  for (const auto& [audio, note] : cases) {
    const auto out = condition_imported_audio(audio);
    EXPECT_EQ(out.quality_note, note);
    EXPECT_EQ(out.quality_ok, note.empty()) << note;
  }
  const auto empty = condition_imported_audio(DecodedAudio{{}, 16000});
  EXPECT_EQ(empty.quality_note, "empty audio");
  EXPECT_FALSE(empty.quality_ok);
  EXPECT_EQ(empty.duration_secs, 0.0f);
}

// The verdict on a level must not change with the length: a sum of
// squares kept in single precision stops growing once each square falls
// below half its last place (past 2^24 samples at this level), and a
// 25-minute file at a steady 0.0102 of full scale read as "very quiet"
// where its first minute did not. A constant compresses to almost nothing
// in FLAC, so the long file costs only its 16 kHz samples.
TEST_F(ImportAudio, QualityVerdictDoesNotDependOnTheLength) {
  for (const int seconds : {60, 1500}) {
    const std::string name = fmt::format("level-{}.flac", seconds);
    ASSERT_TRUE(
        ffmpeg(fmt::format("aevalsrc=0.0102:s=16000:d={}", seconds), {"-c:a", "flac"}, name));
    auto audio = decode_audio_file(path(name));
    fs::remove(path(name));
    ASSERT_TRUE(audio) << audio.error().to_string();
    EXPECT_EQ(audio->samples.size(), static_cast<std::size_t>(seconds) * 16000);
    EXPECT_EQ(audio->quality_note, "") << seconds << " s";
    EXPECT_TRUE(audio->quality_ok) << seconds << " s";
  }
}

TEST(ExtensionHint, FromTheLastComponent) {
  EXPECT_EQ(extension_hint("/a/b/meeting.M4A"), "M4A");
  EXPECT_EQ(extension_hint("/a/b.c/meeting"), std::nullopt);
  EXPECT_EQ(extension_hint("/a/.hidden"), std::nullopt);
  EXPECT_EQ(extension_hint("/a/x.tar.gz"), "gz");
  EXPECT_EQ(extension_hint(".."), std::nullopt);
  EXPECT_EQ(extension_hint("/a/x.\xff"), std::nullopt);
}

}  // namespace
}  // namespace tamsu::recording
