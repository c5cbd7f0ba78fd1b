// What the cut tests share: a session's manifest as it reads, a track
// checked against the fixture's samples, a file damaged, a sessions folder
// sealed or plain.
#pragma once

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "session_fixtures.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions::testing {

// The manifest as it reads, or an empty one (and a failure).
inline records::SessionManifest manifest_of(const fs::path& folder) {
  auto manifest = read_manifest_in_dir(folder);
  EXPECT_TRUE(manifest) << folder;
  return manifest.value_or(records::SessionManifest{});
}

// A track holds exactly `count` samples: those of the chunk's original
// track from `from` on.
inline void expect_track(const fs::path& path, std::uint32_t chunk, std::size_t track,
                         std::size_t from, std::size_t count) {
  auto read = audio::read_whole_wav_samples(path);
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->samples.size(), count) << path;
  for (std::size_t i : {std::size_t{0}, count / 2, count - 1})
    ASSERT_EQ(read->samples[i], track_sample(chunk, track, from + i)) << path << " at " << i;
}

// Damages one byte of a file.
inline void flip_byte(const fs::path& path, std::size_t at) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(at));
  char byte = 0;
  file.read(&byte, 1);
  file.seekp(static_cast<std::streamoff>(at));
  byte = static_cast<char>(byte ^ 0x40);
  file.write(&byte, 1);
}

// A folder of sessions, in a sealed profile or outside any (plain).
struct SessionsFolder {
  explicit SessionsFolder(bool sealed) {
    if (sealed) {
      profile.emplace();
      path = profile->root() / "sessions";
    } else {
      plain.emplace();
      path = plain->path();
    }
  }
  std::optional<sealfile::testing::SealedProfile> profile;
  std::optional<tamsu::testing::TempDir> plain;
  fs::path path;
};

}  // namespace tamsu::sessions::testing
