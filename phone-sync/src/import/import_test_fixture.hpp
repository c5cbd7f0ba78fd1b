// The import tests' phone: a second of speech as WAV and AAC, staged
// sessions, and the reads of what landed.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../test_profile.hpp"
#include "import_test_env.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/import.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/origins.hpp"
#include "tamsu/phone_sync/testing/phone_sessions.hpp"
#include "tamsu/recording/import_audio.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sync::test {

using testing::phone_audio;
using testing::PhoneAudio;
using testing::slurp;
using testing::transcript_json;

inline constexpr std::string_view kPhoneB = "phone-B";
inline const std::vector<std::string> kChunks{"chunks/0001/mic_0001.wav",
                                              "chunks/0002/mic_0002.m4a"};

inline std::vector<std::int16_t> decoded(std::string_view bytes, const char* hint) {
  auto audio = recording::decode_audio_bytes(syncsafe::as_bytes(bytes), std::string(hint));
  EXPECT_TRUE(audio);
  return audio ? audio->samples : std::vector<std::int16_t>{};
}

inline std::optional<records::SessionTranscript> read_transcript(
    const std::filesystem::path& folder) {
  auto bytes = sealfile::read_session_file(folder / "transcript.json");
  if (!bytes) return std::nullopt;
  auto decoded_transcript = records::deserialize_session_transcript(syncsafe::as_text(*bytes));
  if (!decoded_transcript) return std::nullopt;
  return *decoded_transcript;
}

inline json::JsonValue read_manifest(const std::filesystem::path& folder) {
  auto bytes = sealfile::read_session_file(folder / "manifest.json");
  EXPECT_TRUE(bytes) << folder;
  return bytes ? json::parse_json(syncsafe::as_text(*bytes)).value_or(json::JsonValue())
               : json::JsonValue();
}

inline std::string text_member(const json::JsonValue& value, std::string_view key) {
  const json::JsonValue* member = value.find(key);
  return member && member->as_string() ? *member->as_string() : std::string("<none>");
}

// Every file of a folder with its bytes.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), folder).string()] = slurp(entry.path());
    }
  }
  return files;
}

class ImportTest : public ::testing::Test {
 protected:
  ImportContext context(std::string_view device, std::string_view session = kTamsu5) {
    ImportContext c;
    c.inbox = &env_.inbox();
    c.sessions_dir = env_.sessions();
    c.device_id = std::string(device);
    c.session = std::string(session);
    c.keys = env_.keys();
    c.paired = {std::string(kPhoneA), std::string(kPhoneB)};
    c.clock = &clock_;
    return c;
  }
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch())
        .count();
  }
  // The phone's tamsu-5: the manifest, the WAV sealed to this desktop and
  // the AAC chunk.
  void stage_audio_session(std::string_view device, std::string_view session = kTamsu5,
                           const std::string* wav = nullptr) {
    const PhoneAudio& audio = phone_audio();
    env_.stage(device, session, "manifest.json", env_.for_me(phone_manifest(session, kChunks)));
    env_.stage(device, session, kChunks[0], env_.for_me(wav ? *wav : audio.wav));
    env_.stage(device, session, kChunks[1], audio.m4a);
  }
  void stage(std::string_view name, std::string_view body, std::string_view device = kPhoneA) {
    env_.stage(device, kTamsu5, name, body);
  }
  std::expected<std::string, ImportError> import(std::string_view device = kPhoneA,
                                                 std::string_view session = kTamsu5) {
    return import_phone_session(context(device, session));
  }
  ImportRecord record_of(std::string_view local, std::string_view device = kPhoneA) {
    return read_imported_marker(env_.inbox(), device, local).value_or(ImportRecord{});
  }
  std::filesystem::path folder(std::string_view id) const { return env_.sessions() / id; }

  ImportEnv env_;
  common::FakeClock clock_;
};

}  // namespace tamsu::phone_sync::test
