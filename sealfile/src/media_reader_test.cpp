#include "tamsu/sealfile/media_reader.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;
using syncsafe::IoErrorKind;
using testing::SessionFixture;

class MediaReaderTest : public SessionFixture {
 protected:
  static std::vector<std::int16_t> ramp(std::size_t count) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>(i * 3 - 20000);
    return samples;
  }
  // A stream header written by the real writer for the path, then `extra`
  // bytes that no key opens: a recording cut while its first segment was
  // being written.
  static void write_torn(const fs::path& path, std::optional<PcmFormat> format, std::size_t extra) {
    auto writer = create_session_file_writer(path, path, format);
    ASSERT_TRUE(writer) << writer.error().display();
    ASSERT_TRUE(close_writer_unfinished(std::move(*writer)));
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(extra, '\x5a');
  }
};

TEST_F(MediaReaderTest, SealedPcmReportsItsFormatAndSeeksToASample) {
  const fs::path path = session("m1") / "audio.pcm";
  const auto samples = ramp(16000 * 3);
  ASSERT_TRUE(write_session_file_atomic({path, samples, 16000}));
  auto reader = open_media_reader(path);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_TRUE(reader->is_sealed());
  EXPECT_EQ(reader->kind(), StreamKind::Pcm);
  EXPECT_EQ(reader->format(), (PcmFormat{16000, 1, 16}));
  EXPECT_EQ(reader->total_len(), samples.size() * 2);

  for (std::size_t sample :
       {std::size_t{40000}, std::size_t{12345}, std::size_t{0}, samples.size() - 1}) {
    reader->seek_to(sample * 2);
    std::int16_t value = 0;
    auto got = reader->read(std::span(reinterpret_cast<std::uint8_t*>(&value), 2));
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, 2u);
    EXPECT_EQ(value, samples[sample]) << sample;
  }
  std::uint8_t byte = 0;
  reader->seek_to(samples.size() * 2 + 100);
  EXPECT_EQ(reader->read(std::span(&byte, 1)).value(), 0u);
  reader->seek_to(10);
  auto before = reader->seek_by(-11);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().display(), "seek before the start");
  EXPECT_EQ(reader->position(), 10u);
}

TEST_F(MediaReaderTest, PlainFiles) {
  const fs::path wav = outside() / "a.wav";
  const auto samples = ramp(5000);
  ASSERT_TRUE(write_session_file_atomic({wav, samples, 8000}));
  // A chunk before the format chunk and an odd-sized one between it and
  // the data are walked over.
  std::string bytes = read_text(wav);
  bytes.insert(36, std::string("LIST\x03\0\0\0abc\0", 12));
  bytes.insert(12, std::string("JUNK\x04\0\0\0wxyz", 12));
  write_text(wav, bytes);
  auto reader = open_media_reader(wav);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_FALSE(reader->is_sealed());
  EXPECT_EQ(reader->format(), (PcmFormat{8000, 1, 16}));
  auto audio = read_to_end(*reader);
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->size(), samples.size() * 2);
  EXPECT_EQ(std::memcmp(audio->data(), samples.data(), audio->size()), 0);

  // In a session folder too: plain files are whatever they hold.
  const fs::path other = session("m2") / "notes.txt";
  const std::string big(200000, 'q');
  write_text(other, big + "end");
  auto whole = open_media_reader(other);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->format(), std::nullopt);
  auto content = read_to_end(*whole);
  ASSERT_TRUE(content);
  EXPECT_EQ(std::string(content->span().begin(), content->span().end()), big + "end");
}

TEST_F(MediaReaderTest, WhatDoesNotOpen) {
  const fs::path folder = session("m3");
  auto appender = open_record_file_append(folder / "live.jsonl");
  ASSERT_TRUE(appender);
  auto record = open_media_reader(folder / "live.jsonl");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(record.error().display(), "not a stream: " + (folder / "live.jsonl").string());

  const fs::path audio = folder / "a.pcm";
  // Longer than one segment: a shorter one that no key opens is taken for
  // a torn recording.
  ASSERT_TRUE(write_session_file_atomic({audio, ramp(10000), 16000}));
  write_text(outside() / "a.pcm", read_text(audio));
  auto outside_session = open_media_reader(outside() / "a.pcm");
  ASSERT_FALSE(outside_session);
  EXPECT_EQ(outside_session.error().display(),
            "sealed file outside a session: " + (outside() / "a.pcm").string());

  const fs::path other = session("m4");
  ASSERT_TRUE(sealing_state().ensure_session_key(other));
  write_text(other / "a.pcm", read_text(audio));
  auto copied = open_media_reader(other / "a.pcm");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), IoErrorKind::InvalidData);
}

TEST_F(MediaReaderTest, TornAudio) {
  const fs::path folder = session("m5");
  const PcmFormat format{16000, 1, 16};

  // Header alone: an empty unfinished stream.
  write_torn(folder / "header.pcm", format, 0);
  auto header_only = open_media_reader(folder / "header.pcm");
  ASSERT_TRUE(header_only) << header_only.error().display();
  EXPECT_EQ(header_only->total_len(), 0u);
  EXPECT_EQ(header_only->format(), format);

  // A first segment cut short, with the folder's own key at hand.
  write_torn(folder / "torn.pcm", format, 100);
  ASSERT_EQ(fs::file_size(folder / "torn.pcm"), 124u);
  const std::uint64_t counted = torn_streams_read_as_silence();
  log::Capture capture;
  auto torn = open_media_reader(folder / "torn.pcm");
  ASSERT_TRUE(torn) << torn.error().display();
  EXPECT_EQ(capture.count_containing("unfinished sealed stream " + (folder / "torn.pcm").string()),
            1);
  EXPECT_EQ(torn_streams_read_as_silence(), counted + 1);
  EXPECT_EQ(torn->total_len(), 0u);
  EXPECT_EQ(torn->format(), format);
  std::uint8_t byte = 0;
  EXPECT_EQ(torn->read(std::span(&byte, 1)).value(), 0u);

  // Not audio: no empty stand-in.
  write_torn(folder / "torn.bin", std::nullopt, 100);
  auto bytes_kind = open_media_reader(folder / "torn.bin");
  ASSERT_FALSE(bytes_kind);
  EXPECT_EQ(bytes_kind.error().kind(), IoErrorKind::InvalidData);

  // Without the folder's key the same file is an error, never silence.
  sealing_state().clear_sealing_keys();
  sealing_state().forget_session_key(folder);
  auto locked = open_media_reader(folder / "torn.pcm");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), IoErrorKind::PermissionDenied);

  // A key.json wrapped to a content key this profile does not hold, with
  // the profile's own key unlocked: no key opens the audio.
  sealing_state().hold_content_key(content_.secret.clone());
  const fs::path foreign = session("m6");
  write_torn(foreign / "torn.pcm", format, 100);
  const ContentKeyPair elsewhere = new_content_key_pair();
  auto key_json = write_key_file(elsewhere.public_key, random_key());
  ASSERT_TRUE(key_json);
  write_text(foreign / "key.json", *key_json);
  sealing_state().forget_session_key(foreign);
  auto wrong = open_media_reader(foreign / "torn.pcm");
  ASSERT_FALSE(wrong);
}

}  // namespace
}  // namespace tamsu::sealfile
