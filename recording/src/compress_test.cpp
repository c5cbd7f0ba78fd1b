#include "tamsu/recording/compress.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libogg_oracle.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/recording/ogg.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/samples_in_place.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;
using Samples = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

Samples compress_tone(std::size_t n, double amplitude, double hz = 440.0) {
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(
        amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 16000.0));
  }
  return out;
}

Bytes file_bytes(const fs::path& path) {
  const std::string text = testing::read_file(path);
  return Bytes(text.begin(), text.end());
}

Result<std::uint64_t> encode(const Samples& samples, std::uint8_t channels, const fs::path& path,
                             std::uint32_t rate = 16000) {
  return encode_ogg_opus(samples, channels, rate, 24, path, path);
}

TEST(EncodeOggOpus, WritesTheHeadersAndOnePacketPerFrame) {
  testing::TestFolder folder;
  struct Case {
    const char* name;
    std::size_t samples;
    std::uint8_t channels;
    std::size_t audio_packets;
    std::int64_t last_granule;
  };
  // The input is followed by the encoder's lookahead (104 samples, the
  // pre-skip of 312 at 48 kHz), which the last granule position counts.
  const std::vector<Case> cases = {
      {"321 mono", 321, 1, 2, 312 + 963},
      {"320 mono", 320, 1, 2, 312 + 960},
      {"640 interleaved stereo", 640, 2, 2, 312 + 960},
  };
  for (const auto& c : cases) {
    const fs::path path = folder.root() / (std::string(c.name) + ".opus");
    auto size = encode(compress_tone(c.samples, 8000), c.channels, path);
    ASSERT_TRUE(size) << c.name << ": " << size.error().to_string();
    EXPECT_EQ(*size, fs::file_size(path)) << c.name;
    const auto view = testing::read_with_libogg(file_bytes(path));
    ASSERT_EQ(view.packets.size(), 2 + c.audio_packets) << c.name;
    ASSERT_EQ(view.pages.size(), 3u) << c.name;
    EXPECT_EQ(view.pages[2].granule, c.last_granule) << c.name;

    const Bytes& head = view.packets[0];
    ASSERT_EQ(head.size(), 19u);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
    EXPECT_EQ(head[8], 1);
    EXPECT_EQ(head[9], c.channels);
    EXPECT_EQ(head[10] | head[11] << 8, 312);  // pre-skip
    EXPECT_EQ(head[12] | head[13] << 8 | head[14] << 16 | head[15] << 24, 16000);
    const Bytes& tags = view.packets[1];
    ASSERT_EQ(tags.size(), 21u);
    EXPECT_EQ(std::string(tags.begin(), tags.begin() + 8), "OpusTags");
    EXPECT_EQ(tags[8], 5);
    EXPECT_EQ(std::string(tags.begin() + 12, tags.begin() + 17), "Tamsu");
    EXPECT_EQ(tags[17] | tags[18] | tags[19] | tags[20], 0);
  }

  // Audio packets carry 960 per frame until the last, and a page holds a
  // second of them: 301 frames fill six pages of 50 packets and end on the
  // next at the input's exact length after the pre-skip.
  const fs::path longer = folder.root() / "longer.opus";
  ASSERT_TRUE(encode(compress_tone(300 * 320 + 1, 8000), 1, longer));
  const auto view = testing::read_with_libogg(file_bytes(longer));
  ASSERT_EQ(view.pages.size(), 9u);
  for (std::size_t page = 2; page < 8; ++page)
    EXPECT_EQ(view.pages[page].granule, 960 * 50 * static_cast<std::int64_t>(page - 1)) << page;
  EXPECT_EQ(view.pages[8].granule, 312 + 3 * (300 * 320 + 1));
  EXPECT_EQ(view.pages[2].segments, 50);
  EXPECT_TRUE(view.pages[8].last);
}

TEST(EncodeOggOpus, StandardToolsAcceptTheFileAndItDecodesBack) {
  testing::TestFolder folder;
  const fs::path path = folder.root() / "meeting.opus";
  // opusinfo reads the whole stream and finds nothing wrong, on one page of
  // audio and on many, and opusdec gives back the input's length (at 48 kHz).
  for (const std::size_t samples : {std::size_t{321}, std::size_t{16000 * 12 + 7}}) {
    SCOPED_TRACE(samples);
    ASSERT_TRUE(encode(compress_tone(samples, 8000), 1, path));
    const auto info = tamsu::testing::run_program_capturing({"opusinfo", path.string()});
    EXPECT_NE(info.output.find("Channels: 1"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Logical stream 1 ended"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("ERROR"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
    EXPECT_EQ(info.exit_code, 0) << info.output;
    const fs::path wav = folder.root() / "opusdec.wav";
    const auto decoded = tamsu::testing::run_program_capturing(
        {"opusdec", "--quiet", "--rate", "48000", path.string(), wav.string()});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
    EXPECT_EQ(fs::file_size(wav) - 44, 2 * 3 * samples);
  }
  ASSERT_TRUE(encode(compress_tone(321, 8000), 1, path));
  const auto probe = tamsu::testing::run_program_capturing(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate", "-of",
       "csv=p=0", path.string()});
  EXPECT_EQ(probe.exit_code, 0) << probe.output;
  EXPECT_EQ(probe.output, "opus,48000,1\n");
  auto decoded = decode_meeting_opus(path);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->channels, 1);
  EXPECT_EQ(decoded->samples.size(), 321u);

  // Stereo keeps the channels apart: a loud microphone and a quiet system.
  const fs::path stereo = folder.root() / "stereo.opus";
  const Samples mic = compress_tone(16000, 12000, 300);
  Samples input;
  for (std::int16_t s : mic) {
    input.push_back(s);
    input.push_back(static_cast<std::int16_t>(s / 20));
  }
  ASSERT_TRUE(encode(input, 2, stereo));
  auto both = decode_meeting_opus(stereo);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->channels, 2);
  auto [left, right] = split_meeting_tracks(both->channels, both->samples);
  ASSERT_EQ(left.size(), 16000u);
  ASSERT_EQ(right.size(), 16000u);
  auto rms = [](const Samples& s) {
    double sum = 0;
    for (auto v : s) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(s.size()));
  };
  EXPECT_GT(rms(left), 10 * rms(right));
  EXPECT_NEAR(rms(left), 12000 / std::sqrt(2.0), 1500);
}

// The decoded meeting is the input, sample for sample in time: as long as
// it, not late by the encoder's lookahead, and with its last samples.
TEST(EncodeOggOpus, DecodesBackToTheInputInPlaceAndWhole) {
  testing::TestFolder folder;
  auto speech = tamsu::testing::synthesize_speech(
      folder.root(), "Let us close the quarter with the hiring plan and the budget.", 0.0);
  ASSERT_TRUE(speech) << speech.error();
  // Cut where the voice still sounds, so the input's end is loud.
  std::size_t loud = speech->size();
  while (loud > 0 && std::abs((*speech)[loud - 1]) < 0.2f) --loud;
  Samples voice(loud);
  for (std::size_t i = 0; i < loud; ++i)
    voice[i] = static_cast<std::int16_t>((*speech)[i] * 30000.0f);
  for (const std::size_t length : {voice.size() / 320 * 320, voice.size() / 320 * 320 - 1}) {
    const Samples input(voice.end() - static_cast<std::ptrdiff_t>(length), voice.end());
    const fs::path path = folder.root() / fmt::format("voice-{}.opus", length);
    ASSERT_TRUE(encode(input, 1, path));
    auto decoded = decode_meeting_opus(path);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    ASSERT_EQ(decoded->samples.size(), input.size()) << length;
    EXPECT_EQ(tamsu::testing::best_lag(input, decoded->samples, 320), 0) << length;
    // The last 10 ms come out too.
    const auto tail = [](const Samples& s) { return std::span(s).last(160); };
    EXPECT_GT(tamsu::testing::likeness(tail(input), tail(decoded->samples), 0), 0.5) << length;
  }
}

TEST(EncodeOggOpus, RefusesWhatItCannotEncode) {
  testing::TestFolder folder;
  const fs::path temp = folder.root() / "meeting.opus.1.0.tmp";
  auto empty = encode({}, 1, temp);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(),
            "io error at " + temp.string() + ": no audio samples to encode");
  auto wrong_rate = encode(compress_tone(960, 1000), 1, temp, 48000);
  ASSERT_FALSE(wrong_rate);
  EXPECT_EQ(wrong_rate.error().to_string(),
            "io error at " + temp.string() + ": Opus encoder requires 16000 Hz; got 48000 Hz");
  EXPECT_FALSE(fs::exists(temp));
}

TEST(DecodeMeetingOpus, ReportsDamagedAndForeignFiles) {
  testing::TestFolder folder;
  const fs::path good = folder.root() / "good.opus";
  ASSERT_TRUE(encode(compress_tone(3200, 8000), 1, good));
  const Bytes bytes = file_bytes(good);
  auto write = [&](const std::string& name, const Bytes& content) {
    const fs::path path = folder.root() / name;
    testing::write_file(path, std::string(content.begin(), content.end()));
    return path;
  };
  // A page that holds one packet, written by our own page writer.
  auto single_page = [&](const std::string& name, Bytes packet) {
    Bytes out;
    OggPageWriter writer(
        1, [&out](std::span<const std::uint8_t> page) -> std::expected<void, syncsafe::IoError> {
          out.insert(out.end(), page.begin(), page.end());
          return {};
        });
    EXPECT_TRUE(writer.write_packet(packet, 0, OggPacketEnd::Stream));
    return write(name, out);
  };
  Bytes flipped = bytes;
  flipped[bytes.size() - 5] ^= 0x40;
  Bytes head(bytes.begin(), bytes.begin() + 47);  // the identification page alone
  Bytes vorbis = {1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 1, 0x44, 0xAC, 0, 0};
  Bytes three_channels(head.begin() + 28, head.end());
  three_channels[9] = 3;

  struct Case {
    fs::path path;
    std::string inner;
  };
  const std::vector<Case> cases = {
      {write("flipped.opus", flipped), "ogg read: CRC32 hash mismatch"},
      {write("wav.opus",
             Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}),
       "ogg read: No Ogg capture pattern found"},
      {write("empty.opus", {}), "empty opus stream"},
      {single_page("vorbis.ogg", vorbis), "not an Ogg-Opus stream"},
      {single_page("three.opus", three_channels), "unsupported Opus channel count: 3"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_meeting_opus(c.path);
    ASSERT_FALSE(decoded) << c.path;
    EXPECT_EQ(decoded.error().to_string(), "io error at " + c.path.string() + ": " + c.inner);
  }
  auto only_head = decode_meeting_opus(write("head.opus", head));
  ASSERT_TRUE(only_head) << only_head.error().to_string();
  EXPECT_EQ(only_head->channels, 1);
  EXPECT_TRUE(only_head->samples.empty());
}

// The decode makes room for every sample from the last page's granule
// position; a granule that lies (too small, or more than the file could
// hold) changes nothing of what is decoded: every sample is kept, the last
// packet's padding too.
TEST(DecodeMeetingOpus, RoomComesFromTheLastGranuleWhichCannotChangeTheSamples) {
  testing::TestFolder folder;
  const fs::path good = folder.root() / "good.opus";
  Samples input;
  for (std::int16_t s : compress_tone(48000, 9000)) {
    input.push_back(s);
    input.push_back(static_cast<std::int16_t>(s / 3));
  }
  ASSERT_TRUE(encode(input, 2, good));
  auto decoded = decode_meeting_opus(good);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->samples.size(), input.size());
  // Room made once: no growth left over (a grown vector ends up to twice
  // what it holds).
  EXPECT_LE(decoded->samples.capacity(), decoded->samples.size() + 2 * 1920);

  const Bytes bytes = file_bytes(good);
  std::size_t last = bytes.size() - 27;
  while (std::memcmp(bytes.data() + last, "OggS", 4) != 0) --last;
  for (const std::uint64_t granule : {std::uint64_t{1}, std::uint64_t{1} << 62}) {
    Bytes lying = bytes;
    for (std::size_t b = 0; b < 8; ++b)
      lying[last + 6 + b] = static_cast<std::uint8_t>(granule >> (8 * b));
    std::fill_n(lying.begin() + static_cast<std::ptrdiff_t>(last + 22), 4, 0);
    const std::uint32_t crc = ogg_crc32(std::span(lying).subspan(last));
    for (std::size_t b = 0; b < 4; ++b)
      lying[last + 22 + b] = static_cast<std::uint8_t>(crc >> (8 * b));
    const fs::path path = folder.root() / fmt::format("lying-{}.opus", granule);
    testing::write_file(path, std::string(lying.begin(), lying.end()));
    auto again = decode_meeting_opus(path);
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_GE(again->samples.size(), decoded->samples.size()) << granule;
    EXPECT_LT(again->samples.size(), decoded->samples.size() + 2 * 320) << granule;
    EXPECT_TRUE(
        std::equal(decoded->samples.begin(), decoded->samples.end(), again->samples.begin()))
        << granule;
  }
}

TEST(OpusSettings, BitrateAndLoudness) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> bitrates = {
      {24, 24}, {22, 20}, {28, 24}, {40, 32}, {0, 16}, {1000, 48}, {18, 16}};
  for (auto [requested, chosen] : bitrates)
    EXPECT_EQ(nearest_opus_bitrate_kbps(requested), chosen) << requested;

  EXPECT_EQ(loudness_gain(Samples{}), 1.0f);
  EXPECT_EQ(loudness_gain(Samples(1000, 3)), 1.0f);  // RMS 0.00009 of full scale
  // RMS 0.05 with a peak of 0.9: the peak cap (0.95 / 0.9) wins over 2.0.
  Samples sparse(10000, 0);
  const auto peak = static_cast<std::int16_t>(std::lround(0.9 * 32767));
  sparse[0] = peak;
  const double rest = std::sqrt(
      (0.05 * 0.05 * 32767.0 * 32767.0 * 10000 - static_cast<double>(peak) * peak) / 9999);
  for (std::size_t i = 1; i < sparse.size(); ++i)
    sparse[i] = static_cast<std::int16_t>(i % 2 != 0 ? rest : -rest);
  EXPECT_NEAR(loudness_gain(sparse), 0.95 / 0.9, 0.001);
}

class BuildMeetingOpus : public ::testing::Test {
 protected:
  // Three chunks of one second each: a 300 Hz microphone and a 700 Hz far
  // end; `edit` adjusts the manifest.
  records::SessionManifest make(const fs::path& dir) {
    records::SessionManifest m;
    m.session_id = "s";
    m.meeting_id = "m";
    m.sample_rate = 16000;
    for (std::uint32_t index = 1; index <= 3; ++index) {
      records::ChunkManifest c;
      c.index = index;
      c.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", index);
      c.system_wav_relative = fmt::format("chunks/{:04}/system.wav", index);
      c.audio_samples = 16000;
      m.chunks.push_back(c);
      const fs::path chunk = dir / fmt::format("chunks/{:04}", index);
      fs::create_directories(chunk);
      EXPECT_TRUE(sealfile::write_session_file_atomic(
          {chunk / "mic.wav", compress_tone(16000, 6000, 300), 16000}));
      EXPECT_TRUE(sealfile::write_session_file_atomic(
          {chunk / "system.wav", compress_tone(16000, 6000, 700), 16000}));
    }
    return m;
  }

  static double rms_of(const Samples& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(to - from));
  }

  testing::TestFolder folder_;
};

TEST_F(BuildMeetingOpus, KeepsAnUnreadableChunksPlaceAsSilence) {
  const fs::path dir = folder_.root() / "s";
  auto manifest = make(dir);
  fs::remove_all(dir / "chunks/0002");
  std::optional<syncsafe::testing::WriteFaults> watch(std::in_place, dir, SIZE_MAX);
  auto size = build_meeting_opus(dir, manifest, 24);
  ASSERT_TRUE(size) << size.error().to_string();
  // The file's rename is on the disk when the build returns.
  EXPECT_EQ(watch->unflushed_renames(), std::vector<fs::path>{});
  watch.reset();
  EXPECT_EQ(*size, fs::file_size(dir / "meeting.opus"));
  auto decoded = decode_meeting_opus(dir / "meeting.opus");
  ASSERT_TRUE(decoded);
  auto [mic, system] = split_meeting_tracks(decoded->channels, decoded->samples);
  ASSERT_EQ(mic.size(), 48000u);
  EXPECT_GT(rms_of(mic, 2000, 15000), 1000);
  EXPECT_LT(rms_of(mic, 17000, 31000), 100);
  EXPECT_GT(rms_of(mic, 33000, 47000), 1000);
  EXPECT_LT(rms_of(system, 17000, 31000), 100);
  // Nothing is left behind but the file.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// A chunk that cannot be read keeps its place only for a length a meeting
// can have: one its manifest (a phone's, say) gives as thousands of years,
// or as a count that overflows in seconds, is left out, not allocated.
TEST_F(BuildMeetingOpus, AnUnreadableChunkOfAnImpossibleLengthIsLeftOut) {
  const fs::path dir = folder_.root() / "s";
  auto manifest = make(dir);
  fs::remove_all(dir / "chunks/0002");
  struct Case {
    const char* name;
    std::optional<std::uint64_t> seconds;
    std::optional<std::uint64_t> samples;
  };
  for (const Case& c : {Case{"seconds", std::uint64_t{1} << 40, std::nullopt},
                        Case{"seconds overflowing", (std::uint64_t{1} << 57) + 1, std::nullopt},
                        Case{"samples", std::nullopt, UINT64_MAX}}) {
    manifest.chunks[1].duration_seconds = c.seconds;
    manifest.chunks[1].audio_samples = c.samples;
    auto size = build_meeting_opus(dir, manifest, 24);
    ASSERT_TRUE(size) << c.name << ": " << size.error().to_string();
    auto decoded = decode_meeting_opus(dir / "meeting.opus");
    ASSERT_TRUE(decoded) << c.name;
    auto [mic, system] = split_meeting_tracks(decoded->channels, decoded->samples);
    ASSERT_EQ(mic.size(), 32000u) << c.name;
    EXPECT_GT(rms_of(mic, 17000, 31000), 1000) << c.name;
  }
}

TEST_F(BuildMeetingOpus, PrefersTheMostFinishedMicrophoneTrack) {
  const fs::path dir = folder_.root() / "s";
  auto manifest = make(dir);
  manifest.chunks.resize(1);
  // mic_dn.wav is recorded but gone: the echo-cancelled track (silent here)
  // is used, not mic.wav.
  manifest.chunks[0].mic_dn_wav_relative = "chunks/0001/mic_dn.wav";
  manifest.chunks[0].mic_aec_wav_relative = "chunks/0001/mic_aec.wav";
  ASSERT_TRUE(sealfile::write_session_file_atomic(
      {dir / "chunks/0001/mic_aec.wav", Samples(16000, 0), 16000}));
  ASSERT_TRUE(build_meeting_opus(dir, manifest, 24));
  auto decoded = decode_meeting_opus(dir / "meeting.opus");
  ASSERT_TRUE(decoded);
  auto [mic, system] = split_meeting_tracks(decoded->channels, decoded->samples);
  // Joint stereo coding leaks a little of the loud channel into the silent one.
  EXPECT_LT(rms_of(mic, 1000, 15000), rms_of(system, 1000, 15000) / 10);
  EXPECT_GT(rms_of(system, 1000, 15000), 1000);

  // A damaged track gives way to the one it was made from, not to silence:
  // the denoised file to the echo-cancelled one, and that to mic.wav.
  ASSERT_TRUE(sealfile::write_session_file_atomic(
      {dir / "chunks/0001/mic_aec.wav", compress_tone(16000, 6000, 300), 16000}));
  for (const char* damaged : {"chunks/0001/mic_dn.wav", "chunks/0001/mic_aec.wav"}) {
    testing::write_file(dir / damaged, "RIFF\x04\0\0\0WAVE");
    ASSERT_TRUE(build_meeting_opus(dir, manifest, 24)) << damaged;
    auto fallen_back = decode_meeting_opus(dir / "meeting.opus");
    ASSERT_TRUE(fallen_back) << damaged;
    auto [m, s] = split_meeting_tracks(fallen_back->channels, fallen_back->samples);
    ASSERT_EQ(m.size(), 16000u) << damaged;
    EXPECT_GT(rms_of(m, 1000, 15000), 1000) << damaged;
  }

  // A phone recording in a room is mono and never reads the system file.
  manifest.recording_kind = "phone_room";
  ASSERT_TRUE(build_meeting_opus(dir, manifest, 24));
  EXPECT_EQ(decode_meeting_opus(dir / "meeting.opus")->channels, 1);
}

TEST_F(BuildMeetingOpus, WithoutReadableAudioNothingIsWritten) {
  const fs::path dir = folder_.root() / "s";
  auto manifest = make(dir);
  fs::remove_all(dir / "chunks");
  auto none = build_meeting_opus(dir, manifest, 24);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "io error at " + dir.string() + ": no audio to encode");
  manifest.chunks.clear();
  EXPECT_FALSE(build_meeting_opus(dir, manifest, 24));
  EXPECT_FALSE(fs::exists(dir / "meeting.opus"));
}

// The names in `dir` of the files builds left on their way to meeting.opus.
std::vector<std::string> build_temps(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("meeting.opus.") && name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

TEST_F(BuildMeetingOpus, AKilledBuildChangesNothingAndTheNextRemovesWhatItLeft) {
  const fs::path dir = folder_.root() / "s";
  auto manifest = make(dir);
  auto two_chunks = manifest;
  two_chunks.chunks.resize(2);
  ASSERT_TRUE(build_meeting_opus(dir, two_chunks, 24));

  // A process building the three chunks is killed when its file is written
  // but not yet in place.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)build_meeting_opus(dir, manifest, 24, common::real_clock(), [] {
      ::raise(SIGKILL);
      return true;
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(build_temps(dir).size(), 1u);
  // The earlier file stays the whole one it was.
  auto kept = decode_meeting_opus(dir / "meeting.opus");
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->samples.size(), 2u * 32000u);

  // A file of a build that still runs (here this process's) is left alone.
  const std::string running = fmt::format("meeting.opus.{}.999.tmp", ::getpid());
  testing::write_file(dir / running, "being written");
  ASSERT_TRUE(build_meeting_opus(dir, manifest, 24));
  EXPECT_EQ(build_temps(dir), std::vector<std::string>{running});
  auto rebuilt = decode_meeting_opus(dir / "meeting.opus");
  ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
  EXPECT_EQ(rebuilt->samples.size(), 2u * 48000u);
}

TEST(BuildMeetingOpusSealed, SealsTheFileForItsFinalName) {
  sealfile::testing::SealedProfile profile;
  const fs::path dir = profile.session("s1");
  const fs::path chunk = dir / "chunks/0001";
  fs::create_directories(chunk);
  ASSERT_TRUE(
      sealfile::write_session_file_atomic({chunk / "mic.wav", compress_tone(8000, 6000), 16000}));
  records::SessionManifest m;
  m.session_id = "s1";
  m.sample_rate = 16000;
  records::ChunkManifest c;
  c.index = 1;
  c.mic_wav_relative = "chunks/0001/mic.wav";
  c.system_wav_relative = "";
  m.chunks.push_back(c);
  ASSERT_TRUE(build_meeting_opus(dir, m, 24));
  EXPECT_EQ(testing::read_file(dir / "meeting.opus").substr(0, 4), "TSS1");
  auto decoded = decode_meeting_opus(dir / "meeting.opus");
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->channels, 2);
  EXPECT_EQ(decoded->samples.size(), 2u * 8000u);
}

}  // namespace
}  // namespace tamsu::recording
