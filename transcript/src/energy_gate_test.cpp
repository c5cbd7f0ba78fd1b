/*
 * Tests the level measurements, the threshold rules and the gate that removes quiet microphone
 * segments. Threshold and percentile cases use plain lists of levels, while the others use square
 * waves whose peak and RMS are the same known value. The last test writes such waves as WAV files,
 * builds a transcript over them and runs the gate twice, first on a copy without applying it and
 * then for real.
 */
#include "tamsu/transcript/energy_gate.hpp"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::transcript {
namespace {

std::int16_t amplitude_of(float dbfs) {
  return static_cast<std::int16_t>(std::lround(32767.0 * std::pow(10.0, dbfs / 20.0)));
}

// Per second, the microphone's peak in dBFS (a square wave) and whether the
// far end plays.
DecodedTrack square_seconds(const std::vector<float>& levels, std::uint32_t rate = 16000) {
  DecodedTrack track{{}, rate};
  for (const float level : levels) {
    // A level at or below kSilenceDbfs becomes true zeros, so the window has no RMS level at all
    // instead of a very low one.
    const auto a = level <= kSilenceDbfs ? std::int16_t{0} : amplitude_of(level);
    for (std::uint32_t i = 0; i < rate; ++i)
      track.samples.push_back((i / 8) % 2 == 0 ? a : static_cast<std::int16_t>(-a));
  }
  return track;
}

// Writes a 44-byte header for 16-bit mono PCM, then the samples. Integers go out in the host's
// byte order, and WAV expects little-endian, so the host must be little-endian too.
void write_wav(const std::filesystem::path& path, const DecodedTrack& track) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const auto data = static_cast<std::uint32_t>(track.samples.size() * 2);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The size excludes the first 8 bytes: 4 for the WAVE tag, 24 for the format chunk and 8 for the
  // data chunk's header make 36, plus the samples.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(track.sample_rate);
  u32(track.sample_rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(track.samples.data()), data);
}

std::vector<float> repeat(float level, std::size_t n) { return std::vector<float>(n, level); }

// A threshold needs at least ten speech levels and ten residue levels under the cutoff; the two
// cases with nine show each limit. For the lower clamp, -76 + 6 = -70 is raised to -60, and for
// the upper one, -21 + 6 = -15 is lowered to -20.
TEST(EnergyGate, ThresholdRules) {
  struct Case {
    const char* name;
    std::vector<float> speech;
    std::vector<float> residue;
    std::optional<float> threshold;
  };
  const Case cases[] = {
      {"-20 speech, -45 residue", repeat(-20, 10), repeat(-45, 10), -39.0f},
      {"residue too close", repeat(-20, 10), repeat(-35, 10), std::nullopt},
      {"clamped up", repeat(-20, 10), repeat(-76, 10), -60.0f},
      {"clamped down", repeat(-2, 10), repeat(-21, 10), -20.0f},
      {"nine quiet residue levels", repeat(-20, 10), repeat(-80, 9), std::nullopt},
      {"nine speech windows", repeat(-20, 9), repeat(-45, 20), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stats = energy_gate_threshold(c.speech, c.residue);
    EXPECT_EQ(stats.threshold_dbfs, c.threshold);
    EXPECT_EQ(stats.speech_windows, c.speech.size());
    EXPECT_EQ(stats.residue_windows, c.residue.size());
  }
  // Residue at or over the cut-off is left out of the candidate.
  auto residue = repeat(-45, 10);
  // Speech at -20 puts the cutoff at exactly -30, so these 30 levels are excluded by the strict
  // comparison. If they counted, the loud end would be -30 and the candidate -24, over the cutoff.
  residue.insert(residue.end(), 30, -30.0f);
  EXPECT_EQ(energy_gate_threshold(repeat(-20, 10), residue).threshold_dbfs, -39.0f);
}

TEST(EnergyGate, PercentileIndexes) {
  std::vector<float> ten;
  // The values go in from 9 down to 0, so a correct result depends on sorting, and each sorted
  // value equals its own index.
  for (int i = 9; i >= 0; --i) ten.push_back(static_cast<float>(i));
  EXPECT_EQ(level_percentile(ten, 0.75f), 7.0f);
  EXPECT_EQ(level_percentile(ten, 0.2f), 2.0f);
  EXPECT_EQ(level_percentile(ten, 0.9f), 8.0f);
  ten.pop_back();
  EXPECT_EQ(level_percentile(ten, 0.75f), std::nullopt);
}

TEST(EnergyGate, MeasuresForCalibrationAndActivity) {
  // 250 ms windows: 1.9 s hold seven, 2 s hold eight.
  auto speech = square_seconds({-30, -30});
  // 30400 samples are 1900 ms, which hold seven whole windows, one short of the minimum.
  speech.samples.resize(30400);
  EXPECT_EQ(measure_mic_speech_level(speech), std::nullopt);
  speech = square_seconds({-30, -10});
  const auto level = measure_mic_speech_level(speech);
  ASSERT_TRUE(level);
  EXPECT_NEAR(*level, -10.0f, 0.01f);  // index round(7 × 0.9) = 6 of 4×-30, 4×-10
  // Windows under -50 dBFS are not speech.
  EXPECT_EQ(measure_mic_speech_level(square_seconds({-55, -55, -55})), std::nullopt);

  auto track = square_seconds({-30, kSilenceDbfs, -30});
  track.samples.resize(40000);  // 2.5 s
  // The last half second still gets its own entry. Both modes agree here, because a square wave
  // has equal peak and RMS and the silent second fails either test.
  EXPECT_EQ(window_activity_mask(track, false, -60.0f), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(window_activity_mask(track, true, 0.0f), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(peak_dbfs(std::vector<std::int16_t>{-32768}),
            static_cast<float>(20.0 * std::log10(32768.0 / 32767.0)));

  testing::TempDir dir;
  write_wav(dir.path() / "zero.wav", square_seconds({kSilenceDbfs, kSilenceDbfs}));
  // One active second is enough to make the track not silent: -50 lies above the -65 RMS limit.
  write_wav(dir.path() / "quiet.wav", square_seconds({kSilenceDbfs, -50}));
  EXPECT_EQ(is_track_silent(dir.path() / "zero.wav"), true);
  EXPECT_EQ(is_track_silent(dir.path() / "quiet.wav"), false);
  // A missing file gives an error, so a caller cannot mistake it for a silent track.
  EXPECT_FALSE(is_track_silent(dir.path() / "missing.wav").has_value());
}

// Speech at -20 puts the cutoff at -30. The 20 sorted residue levels are eighteen of -45, then -40
// and -38; index round(19 × 0.9) = 17 is still -45, so the bursts do not shift the threshold from
// -45 + 6 = -39. The -40 burst then falls below it and the -38 one stays above.
TEST(EnergyGate, DropsQuietMicrophoneSegmentsOfTheSession) {
  // Seconds 0-11: the user speaks at -20 with the far end quiet. Seconds
  // 12-31: the far end plays; the microphone carries its residue at -45,
  // with a -40 burst in second 20 and a -38 one in second 25.
  std::vector<float> mic_levels = repeat(-20, 12);
  auto residue_levels = repeat(-45, 20);
  residue_levels[8] = -40;
  residue_levels[13] = -38;
  mic_levels.insert(mic_levels.end(), residue_levels.begin(), residue_levels.end());
  std::vector<float> system_levels = repeat(kSilenceDbfs, 12);
  system_levels.resize(32, -10);

  testing::TempDir dir;
  write_wav(dir.path() / "chunks/0000/mic_aec.wav", square_seconds(mic_levels));
  write_wav(dir.path() / "chunks/0000/system.wav", square_seconds(system_levels));

  auto segment = [](std::uint32_t start, std::uint32_t end) {
    records::Segment s;
    s.start_ms = start;
    s.end_ms = end;
    s.text = "x";
    return s;
  };
  records::SessionTranscript transcript;
  records::ChunkTranscript chunk;
  chunk.chunk_index = 0;
  // The system track comes first here, so the gate has to find the microphone by its kind and not
  // by its position.
  chunk.tracks.push_back(
      {records::TranscriptTrack::System, "chunks/0000/system.wav", {segment(12000, 13000)}});
  chunk.tracks.push_back({records::TranscriptTrack::MicAec,
                          "chunks/0000/mic_aec.wav",
                          {segment(1000, 2000), segment(20000, 21000), segment(25000, 26000),
                           segment(5000, 5000), segment(40000, 41000)}});
  transcript.chunks.push_back(chunk);
  // A chunk whose files are missing is measured for nothing and left alone.
  auto missing = chunk;
  missing.chunk_index = 1;
  // The directory number starts at offset 7, after "chunks/", and is 4 characters long.
  for (auto& track : missing.tracks) track.source_wav_relative.replace(7, 4, "0001");
  transcript.chunks.push_back(missing);

  // The trial run works on a copy, which must come out equal to the original, and its decisions
  // must all say kept.
  auto dry = transcript;
  const auto report_off = apply_energy_gate(dry, dir.path(), false);
  EXPECT_EQ(dry, transcript);
  EXPECT_EQ(report_off.dropped, 0u);
  for (const auto& decision : report_off.decisions) EXPECT_TRUE(decision.kept);

  const auto report = apply_energy_gate(transcript, dir.path(), true);
  EXPECT_EQ(report.stats.speech_windows, 12u);
  EXPECT_EQ(report.stats.residue_windows, 20u);
  ASSERT_TRUE(report.stats.threshold_dbfs);
  EXPECT_NEAR(*report.stats.threshold_dbfs, -39.0f, 0.05f);
  // Five decisions for the five microphone segments of the first chunk; the unreadable chunk and
  // the system track add none.
  ASSERT_EQ(report.decisions.size(), 5u);
  const bool kept[] = {true, false, true, false, true};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(report.decisions[i].kept, kept[i]) << i;
  // The segment without length gets the silence level and is dropped, while the one past the audio
  // has no level and is kept, since nothing shows that it was quiet.
  EXPECT_EQ(report.decisions[3].peak_dbfs, kSilenceDbfs);
  EXPECT_EQ(report.decisions[4].peak_dbfs, std::nullopt);
  EXPECT_EQ(report.dropped, 2u);

  const auto& mic = transcript.chunks[0].tracks[1].segments;
  ASSERT_EQ(mic.size(), 3u);
  EXPECT_EQ(mic[0].start_ms, 1000u);
  EXPECT_EQ(mic[1].start_ms, 25000u);
  EXPECT_EQ(mic[2].start_ms, 40000u);
  EXPECT_EQ(transcript.chunks[0].tracks[0].segments.size(), 1u);
  EXPECT_EQ(transcript.chunks[1], missing);
}

}  // namespace
}  // namespace tamsu::transcript
