#include "tamsu/phone_sync/import.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../test_profile.hpp"
#include "import_test_env.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/origins.hpp"
#include "tamsu/recording/import_audio.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using test::kPhoneA;
using test::kTamsu5;

constexpr std::string_view kPhoneB = "phone-B";
const std::vector<std::string> kChunks{"chunks/0001/mic_0001.wav", "chunks/0002/mic_0002.m4a"};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A second or so of speech as a phone records it: 48 kHz WAV (espeak-ng
// through sox) and AAC in an .m4a (ffmpeg), for two different sentences.
struct PhoneAudio {
  std::string wav;
  std::string m4a;
  std::string other_wav;
};
const PhoneAudio& phone_audio() {
  static const PhoneAudio audio = [] {
    tamsu::testing::TempDir dir("tamsu-phone-audio");
    auto make = [&](const char* text, const char* name) {
      const fs::path raw = dir.path() / (std::string(name) + ".raw.wav");
      const fs::path wav = dir.path() / (std::string(name) + ".wav");
      EXPECT_TRUE(tamsu::testing::run_program({"espeak-ng", "-w", raw.string(), text}));
      EXPECT_TRUE(tamsu::testing::run_program(
          {"sox", raw.string(), "-r", "48000", "-c", "1", "-b", "16", wav.string()}));
      return wav;
    };
    const fs::path one = make("Good morning, team.", "one");
    const fs::path two = make("Ship it on Friday.", "two");
    const fs::path m4a = dir.path() / "one.m4a";
    EXPECT_TRUE(
        tamsu::testing::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                                     one.string(), "-c:a", "aac", "-b:a", "64k", m4a.string()}));
    return PhoneAudio{slurp(one), slurp(m4a), slurp(two)};
  }();
  return audio;
}

std::vector<std::int16_t> decoded(std::string_view bytes, const char* hint) {
  auto audio = recording::decode_audio_bytes(syncsafe::as_bytes(bytes), std::string(hint));
  EXPECT_TRUE(audio);
  return audio ? audio->samples : std::vector<std::int16_t>{};
}

std::string transcript_json(std::int64_t transcribed, std::optional<std::int64_t> edited,
                            bool provisional, std::string_view text = "good morning team") {
  records::SessionTranscript transcript;
  transcript.session_id = "tamsu-5";
  transcript.provider = "phone";
  transcript.transcribed_at_unix_seconds = transcribed;
  transcript.edited_at_unix_seconds = edited;
  transcript.provisional = provisional;
  records::Segment segment;
  segment.start_ms = 0;
  segment.end_ms = 900;
  segment.text = std::string(text);
  records::TrackTranscript track;
  track.source_wav_relative = "chunks/0001/mic.wav";
  track.segments.push_back(segment);
  transcript.chunks.push_back({1, {track}});
  return *records::serialize_session_transcript(transcript);
}

std::optional<records::SessionTranscript> read_transcript(const fs::path& folder) {
  auto bytes = sealfile::read_session_file(folder / "transcript.json");
  if (!bytes) return std::nullopt;
  auto decoded_transcript = records::deserialize_session_transcript(syncsafe::as_text(*bytes));
  if (!decoded_transcript) return std::nullopt;
  return *decoded_transcript;
}

json::JsonValue read_manifest(const fs::path& folder) {
  auto bytes = sealfile::read_session_file(folder / "manifest.json");
  EXPECT_TRUE(bytes) << folder;
  return bytes ? json::parse_json(syncsafe::as_text(*bytes)).value_or(json::JsonValue())
               : json::JsonValue();
}

std::string text_member(const json::JsonValue& value, std::string_view key) {
  const json::JsonValue* member = value.find(key);
  return member && member->as_string() ? *member->as_string() : std::string("<none>");
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = slurp(entry.path());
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
    env_.stage(device, session, "manifest.json",
               env_.for_me(test::phone_manifest(session, kChunks)));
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
  fs::path folder(std::string_view id) const { return env_.sessions() / id; }

  test::ImportEnv env_;
  common::FakeClock clock_;
};

TEST_F(ImportTest, FirstImportIntoASealedProfile) {
  stage_audio_session(kPhoneA);
  const std::string transcript = transcript_json(now() - 60, std::nullopt, false);
  stage("transcript.json", transcript);
  stage("notes.json", R"({"schema_version":1,"blocks":[]})");
  ASSERT_EQ(import(), "tamsu-5");

  const fs::path session = folder("tamsu-5");
  const PhoneAudio& audio = phone_audio();
  for (const auto& [path, source, hint] : {std::tuple{"chunks/0001/mic.wav", &audio.wav, "wav"},
                                           std::tuple{"chunks/0002/mic.wav", &audio.m4a, "m4a"}}) {
    EXPECT_EQ(slurp(session / path).substr(0, 4), "TSS1") << path;
    auto landed = audio::read_whole_wav_samples(session / path);
    ASSERT_TRUE(landed) << path;
    EXPECT_EQ(landed->sample_rate, 16000u);
    EXPECT_EQ(landed->samples, decoded(*source, hint)) << path;
  }
  const json::JsonValue manifest = read_manifest(session);
  EXPECT_EQ(text_member(manifest, "recording_kind"), "phone_room");
  EXPECT_EQ(text_member(manifest, "origin_device"), kPhoneA);
  EXPECT_EQ(manifest.find("origin_session"), nullptr);
  EXPECT_EQ(text_member(manifest, "session_id"), "tamsu-5");
  EXPECT_EQ(manifest.find("single_local_speaker")->as_bool(), false);
  EXPECT_EQ(text_member(manifest, "phone_extra"), "kept");
  for (const json::JsonValue& chunk : *manifest.find("chunks")->as_list()) {
    EXPECT_TRUE(text_member(chunk, "mic_wav_relative").ends_with("mic.wav"));
  }
  EXPECT_TRUE(fs::is_regular_file(session / "speakers.json"));
  EXPECT_EQ(read_transcript(session)->transcribed_at_unix_seconds, now() - 60);

  const ImportRecord record = record_of("tamsu-5");
  std::vector<std::string> names;
  for (const auto& [name, value] : record) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"audio", "content.manifest", "content.notes",
                                             "content.transcript", "manifest", "notes",
                                             "transcript", "written.notes", "written.transcript"}));
  EXPECT_EQ(record.at("audio"),
            audio_inputs_digest(std::vector<std::string>{common::sha256_tagged_hex(audio.wav),
                                                         common::sha256_tagged_hex(audio.m4a)}));
  EXPECT_EQ(record.at("content.transcript"), common::sha256_tagged_hex(transcript));
  EXPECT_NE(record.at("manifest"), record.at("content.manifest"));
  EXPECT_FALSE(records::deserialize_claim(env_.inbox().dir(), kPhoneA, kTamsu5));
  EXPECT_FALSE(read_refusal(env_.inbox(), kPhoneA, kTamsu5));
  EXPECT_FALSE(env_.inbox().open_inbox_file(kPhoneA, kTamsu5, "manifest.json"));
  EXPECT_FALSE(fs::exists(env_.sessions() / ".tamsu-5.importing"));
}

TEST_F(ImportTest, OriginsAndRenumbering) {
  stage_audio_session(kPhoneA);
  ASSERT_EQ(import(), "tamsu-5");
  // Phone B's tamsu-5 with other audio lands renumbered, and is found again.
  stage_audio_session(kPhoneB, kTamsu5, &phone_audio().other_wav);
  ASSERT_EQ(import(kPhoneB), "tamsu-900000000000");
  EXPECT_EQ(text_member(read_manifest(folder("tamsu-900000000000")), "origin_session"), "tamsu-5");
  EXPECT_EQ(text_member(read_manifest(folder("tamsu-5")), "origin_device"), kPhoneA);
  stage_audio_session(kPhoneB, kTamsu5, &phone_audio().other_wav);
  EXPECT_EQ(import(kPhoneB), "tamsu-900000000000");
  EXPECT_FALSE(fs::exists(folder("tamsu-900000000001")));

  // A desktop recording of the phone's id stays byte for byte.
  const fs::path desktop = env_.profile().session("tamsu-6");
  ASSERT_TRUE(sealfile::write_session_bytes(desktop / "manifest.json",
                                            std::vector<std::uint8_t>{'{', '}'}));
  const auto before = snapshot(desktop);
  stage_audio_session(kPhoneA, "tamsu-6");
  EXPECT_EQ(import(kPhoneA, "tamsu-6"), "tamsu-900000000001");
  EXPECT_EQ(snapshot(desktop), before);
}

TEST_F(ImportTest, Refusals) {
  const PhoneAudio& audio = phone_audio();
  struct Case {
    const char* what;
    std::string session;
    std::function<void(const std::string&)> stage;
    std::expected<std::string, ImportError> result;
  };
  auto manifest_of = [&](const std::string& session, std::vector<std::string> chunks,
                         std::uint32_t schema = 2) {
    env_.stage(kPhoneA, session, "manifest.json", test::phone_manifest(session, chunks, schema));
  };
  auto wav_at = [&](const std::string& session, const std::string& path) {
    env_.stage(kPhoneA, session, path, audio.wav);
  };
  const std::vector<Case> cases{
      {"renumbered range", "tamsu-900000000000", [](const std::string&) {},
       std::unexpected(ImportError::Unsupported)},
      {"13 digits", "tamsu-1000000000000", [](const std::string&) {},
       std::unexpected(ImportError::Unsupported)},
      {"highest phone id", "tamsu-899999999999",
       [&](const std::string& s) {
         manifest_of(s, {"a.wav"});
         wav_at(s, "a.wav");
       },
       "tamsu-899999999999"},
      {"schema 1", "tamsu-11", [&](const std::string& s) { manifest_of(s, {"a.wav"}, 1); },
       std::unexpected(ImportError::Unsupported)},
      {"schema 5", "tamsu-12", [&](const std::string& s) { manifest_of(s, {"a.wav"}, 5); },
       std::unexpected(ImportError::Unsupported)},
      {"every chunk unsafe", "tamsu-13",
       [&](const std::string& s) {
         manifest_of(s, {"../a.wav", "/b.wav"});
       },
       std::unexpected(ImportError::Unsupported)},
      {"one safe chunk", "tamsu-14",
       [&](const std::string& s) {
         manifest_of(s, {"../a.wav", "c/ok.wav"});
         wav_at(s, "c/ok.wav");
       },
       "tamsu-14"},
      {"two chunks, one target", "tamsu-15",
       [&](const std::string& s) {
         manifest_of(s, {"a/x.wav", "a/y.wav"});
         wav_at(s, "a/x.wav");
         wav_at(s, "a/y.wav");
       },
       std::unexpected(ImportError::Unsupported)},
      {"a target under manifest.json/", "tamsu-16",
       [&](const std::string& s) { manifest_of(s, {"manifest.json/x.wav"}); },
       std::unexpected(ImportError::Unsupported)},
      {"corrupt .WAV", "tamsu-17",
       [&](const std::string& s) {
         manifest_of(s, {"a.WAV"});
         env_.stage(kPhoneA, s, "a.WAV", "not audio");
       },
       std::unexpected(ImportError::Undecodable)},
      {"corrupt .aac", "tamsu-18",
       [&](const std::string& s) {
         manifest_of(s, {"a.aac"});
         env_.stage(kPhoneA, s, "a.aac", "not audio");
       },
       std::unexpected(ImportError::Unsupported)},
      {"manifest to another desktop", "tamsu-19",
       [&](const std::string& s) {
         env_.stage(kPhoneA, s, "manifest.json",
                    env_.for_another(test::phone_manifest(s, {"a.wav"})));
       },
       std::unexpected(ImportError::Sealed)},
      {"manifest of an unknown envelope version", "tamsu-20",
       [&](const std::string& s) {
         env_.stage(kPhoneA, s, "manifest.json",
                    testing::phone_envelope(test::phone_manifest(s, {"a.wav"}),
                                            {std::string(test::kDesk), {}}, 3));
       },
       std::unexpected(ImportError::Unsupported)},
      {"transcript that does not decode", "tamsu-21",
       [&](const std::string& s) {
         manifest_of(s, {"a.wav"});
         wav_at(s, "a.wav");
         env_.stage(kPhoneA, s, "transcript.json", R"({"chunks":"no"})");
       },
       std::unexpected(ImportError::Unsupported)},
      {"one chunk not staged", "tamsu-22",
       [&](const std::string& s) {
         manifest_of(s, {"c1/a.wav", "c2/b.wav"});
         wav_at(s, "c1/a.wav");
       },
       std::unexpected(ImportError::Missing)},
  };
  for (const Case& c : cases) {
    c.stage(c.session);
    const auto result = import(kPhoneA, c.session);
    EXPECT_EQ(result, c.result) << c.what << ": "
                                << (result ? *result : import_failure_name(result.error()));
    if (!c.result) {
      EXPECT_FALSE(fs::exists(folder(c.session))) << c.what;
    }
  }
  EXPECT_TRUE(fs::exists(folder("tamsu-14") / "c" / "mic.wav"));
}

TEST_F(ImportTest, TombstonesAndLeftoverStaging) {
  stage_audio_session(kPhoneA);
  ImportContext c = context(kPhoneA);
  c.after_decode = [&] { ASSERT_TRUE(write_tombstone_file(env_.inbox(), kTamsu5, kPhoneA, "{}")); };
  EXPECT_EQ(import_phone_session(c), std::unexpected(ImportError::Entombed));
  EXPECT_FALSE(fs::exists(folder("tamsu-5")));
  EXPECT_TRUE(snapshot(env_.sessions()).empty());

  stage_audio_session(kPhoneA, "tamsu-7");
  const fs::path leftover = env_.sessions() / ".tamsu-7.importing";
  fs::create_directories(leftover / "chunks");
  std::ofstream(leftover / "junk") << "left by a crash";
  EXPECT_EQ(import(kPhoneA, "tamsu-7"), "tamsu-7");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(folder("tamsu-7") / "junk"));
}

}  // namespace
}  // namespace tamsu::phone_sync
