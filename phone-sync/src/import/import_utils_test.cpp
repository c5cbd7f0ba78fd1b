#include "tamsu/phone_sync/import_utils.hpp"

#include <string>

#include <gtest/gtest.h>

#include "import_test_env.hpp"
#include "tamsu/common/sha256.hpp"

namespace tamsu::phone_sync {
namespace {

TEST(CleanSessionTitle, Table) {
  const std::string e_acute = "\xC3\xA9";
  auto times = [](std::string_view what, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += what;
    return out;
  };
  struct Case {
    std::string input;
    std::optional<std::string> cleaned;
  };
  const Case cases[] = {
      {" \t  \xE2\x80\x8F ", std::nullopt},
      {"\xE2\x80\xAE \xE2\x81\xA6\xD8\x9C", std::nullopt},
      {times("a", 80), times("a", 80)},
      {times("a", 81), times("a", 79) + "\xE2\x80\xA6"},
      {times("a", 78) + " " + times("b", 2), times("a", 78) + "\xE2\x80\xA6"},
      {"a\nb", "ab"},
      {"a\xC2\x85"
       "b",
       "ab"},
      {"  Standup\x7F  ", "Standup"},
      {times(e_acute, 100), times(e_acute, 79) + "\xE2\x80\xA6"},
      {"bad\xFF bytes", "bad bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_session_title(c.input), c.cleaned) << c.input;
}

TEST(StagedInputDigests, ListStagedInputsButTheLiveTranscript) {
  test::ImportEnv env;
  env.stage("phone-A", "tamsu-5", "manifest.json", "{}");
  env.stage("phone-A", "tamsu-5", "live_transcript.jsonl", "{}\n");
  EXPECT_EQ(staged_input_digests(env.inbox(), "phone-A", "tamsu-5"),
            (std::vector<std::pair<std::string, std::string>>{
                {"manifest", common::sha256_tagged_hex("{}")}}));
  // An envelope is digested as staged, not opened.
  const std::string sealed = env.for_me("notes");
  env.stage("phone-A", "tamsu-5", "notes.json", sealed);
  EXPECT_EQ(staged_input_digests(env.inbox(), "phone-A", "tamsu-5").back(),
            (std::pair<std::string, std::string>{"notes", common::sha256_tagged_hex(sealed)}));
}

TEST(ChunkAudioSources, MicPathsAndStarts) {
  records::SessionManifest manifest;
  auto chunk = [](std::uint32_t index, std::string path) {
    records::ChunkManifest c;
    c.index = index;
    c.mic_wav_relative = std::move(path);
    c.mic_samples = 16000;
    return c;
  };
  manifest.chunks = {chunk(1, "chunks/0001/mic_0001.wav"), chunk(2, "bare.m4a"),
                     chunk(3, "chunks/../x.wav"), chunk(4, "/abs.wav"),
                     chunk(5, "chunks/0005/a.wav")};
  const auto sources = chunk_audio_sources(manifest, {{1, 0}, {2, 1500}});
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0], (ChunkAudioSource{1, 0, "chunks/0001/mic.wav", std::nullopt, 16000}));
  EXPECT_EQ(sources[1], (ChunkAudioSource{2, 1500, "mic.wav", std::nullopt, 16000}));
  // An index the timeline lacks starts at 0.
  EXPECT_EQ(sources[2], (ChunkAudioSource{5, 0, "chunks/0005/mic.wav", std::nullopt, 16000}));
}

}  // namespace
}  // namespace tamsu::phone_sync
