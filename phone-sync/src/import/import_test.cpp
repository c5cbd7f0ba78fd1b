#include "tamsu/phone_sync/import.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import_test_fixture.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/testing/phone_sessions.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using test::decoded;
using test::ImportTest;
using test::kChunks;
using test::kPhoneA;
using test::kPhoneB;
using test::kTamsu5;
using test::phone_audio;
using test::PhoneAudio;
using test::read_manifest;
using test::read_transcript;
using test::slurp;
using test::snapshot;
using test::text_member;
using test::transcript_json;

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
  // The phone gave the chunks no length: each takes its decoded audio's, in
  // whole seconds, which the library adds up for the session's length.
  const std::vector<std::uint64_t> seconds = {(decoded(audio.wav, "wav").size() + 8000) / 16000,
                                              (decoded(audio.m4a, "m4a").size() + 8000) / 16000};
  std::size_t at = 0;
  for (const json::JsonValue& chunk : *manifest.find("chunks")->as_list()) {
    EXPECT_TRUE(text_member(chunk, "mic_wav_relative").ends_with("mic.wav"));
    ASSERT_LT(at, seconds.size());
    ASSERT_NE(chunk.find("duration_seconds"), nullptr);
    EXPECT_EQ(chunk.find("duration_seconds")->as_u64(), seconds[at++]);
  }
  EXPECT_EQ(at, seconds.size());
  EXPECT_TRUE(fs::is_regular_file(session / "speakers.json"));
  // The library's reading of the transcript, for the session's page.
  auto markdown = sealfile::read_session_file(session / "transcript.md");
  ASSERT_TRUE(markdown);
  EXPECT_NE(std::string(markdown->begin(), markdown->end()).find("ood morning team"),
            std::string::npos);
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

// The phone counts its chunks' samples at its own 48 kHz. The session's
// WAVs are 16 kHz and so is its manifest's rate: the counts it keeps are of
// those WAVs, or the timeline runs three times long and puts the second
// chunk's words at a third of their place in the meeting's audio.
TEST_F(ImportTest, ChunkSampleCountsAreThoseOfTheWavsWrittenHere) {
  const PhoneAudio& audio = phone_audio();
  auto phone = json::parse_json(phone_sync::testing::phone_manifest(kTamsu5, kChunks));
  ASSERT_TRUE(phone);
  for (json::JsonValue& chunk : *phone->as_object()->at("chunks").as_list()) {
    auto& fields = *chunk.as_object();
    fields["mic_samples"] = std::uint64_t{48000};
    fields["system_samples"] = std::uint64_t{48000};
    fields["audio_samples"] = std::uint64_t{48000};
  }
  const std::string manifest_text = json::write_json_pretty(*phone);
  env_.stage(kPhoneA, kTamsu5, "manifest.json", env_.for_me(manifest_text));
  env_.stage(kPhoneA, kTamsu5, kChunks[0], env_.for_me(audio.wav));
  env_.stage(kPhoneA, kTamsu5, kChunks[1], audio.m4a);
  ASSERT_EQ(import(), "tamsu-5");

  const std::vector<std::uint64_t> samples = {decoded(audio.wav, "wav").size(),
                                              decoded(audio.m4a, "m4a").size()};
  const auto expect_counts = [&](const char* when) {
    auto manifest = sessions::read_manifest_in_dir(folder("tamsu-5"));
    ASSERT_TRUE(manifest) << when;
    ASSERT_EQ(manifest->chunks.size(), 2u) << when;
    for (std::size_t i = 0; i < 2; ++i) {
      const records::ChunkManifest& chunk = manifest->chunks[i];
      EXPECT_EQ(chunk.audio_samples, samples[i]) << when << " chunk " << i;
      EXPECT_EQ(chunk.mic_samples, samples[i]) << when << " chunk " << i;
      EXPECT_EQ(chunk.system_samples, std::nullopt) << when << " chunk " << i;
    }
    const auto timeline = recording::chunk_timeline(*manifest);
    ASSERT_EQ(timeline.size(), 2u) << when;
    EXPECT_EQ(timeline[1].start_ms, samples[0] * 1000 / 16000) << when;
    EXPECT_EQ(timeline[1].duration_ms, samples[1] * 1000 / 16000) << when;
  };
  expect_counts("first import");

  // Sent again without its audio, which the library holds: the library's
  // counts stay.
  env_.stage(kPhoneA, kTamsu5, "manifest.json", env_.for_me(manifest_text));
  records::Claim claim;
  claim.held_audio = record_of("tamsu-5").at("audio");
  ASSERT_TRUE(records::serialize_claim(env_.inbox().dir(), kPhoneA, kTamsu5, claim));
  ASSERT_EQ(import(), "tamsu-5");
  expect_counts("audio held");
}

// A phone that gives a chunk a length of 0 gives it none: the chunk takes
// its audio's, and one the phone did give stays.
TEST_F(ImportTest, AChunkOfNoLengthTakesItsAudios) {
  const PhoneAudio& audio = phone_audio();
  auto phone = json::parse_json(phone_sync::testing::phone_manifest(kTamsu5, kChunks));
  ASSERT_TRUE(phone);
  json::JsonValue::List& chunks = *phone->as_object()->at("chunks").as_list();
  (*chunks[0].as_object())["duration_seconds"] = std::uint64_t{0};
  (*chunks[1].as_object())["duration_seconds"] = std::uint64_t{7};
  env_.stage(kPhoneA, kTamsu5, "manifest.json", env_.for_me(json::write_json_pretty(*phone)));
  env_.stage(kPhoneA, kTamsu5, kChunks[0], env_.for_me(audio.wav));
  env_.stage(kPhoneA, kTamsu5, kChunks[1], audio.m4a);
  ASSERT_EQ(import(), "tamsu-5");
  auto manifest = sessions::read_manifest_in_dir(folder("tamsu-5"));
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->chunks.size(), 2u);
  const std::uint64_t first = (decoded(audio.wav, "wav").size() + 8000) / 16000;
  ASSERT_GT(first, 0u);
  EXPECT_EQ(manifest->chunks[0].duration_seconds, first);
  EXPECT_EQ(manifest->chunks[1].duration_seconds, 7u);
}

// A chunk the phone closed as it began is a WAV of no frames: a chunk of no
// length, as an imported file holding no samples is a session of none.
// Refused as undecodable, the whole recording would never come: a refusal
// holds while the phone announces the same files.
TEST_F(ImportTest, AChunkHoldingNoSamplesIsAChunkOfNoLength) {
  const PhoneAudio& audio = phone_audio();
  // The 44-byte header of 48 kHz mono 16-bit PCM, its data empty.
  std::string no_frames = "RIFF";
  const auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) no_frames.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(36, 4);
  no_frames += "WAVEfmt ";
  for (const auto& [value, bytes] :
       {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {48000u, 4}, {96000u, 4}, {2u, 2}, {16u, 2}})
    put(value, bytes);
  no_frames += "data";
  put(0, 4);
  struct Case {
    const char* what;
    std::string session;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {{"the last of two", "tamsu-31", {"c1/a.wav", "c2/b.wav"}},
                        {"the only one", "tamsu-32", {"c1/b.wav"}}};
  for (const Case& c : cases) {
    env_.stage(kPhoneA, c.session, "manifest.json", test::phone_manifest(c.session, c.chunks));
    for (const std::string& path : c.chunks)
      env_.stage(kPhoneA, c.session, path,
                 path.ends_with("b.wav") ? no_frames : env_.for_me(audio.wav));
    const auto imported = import(kPhoneA, c.session);
    ASSERT_EQ(imported, c.session) << c.what << ": " << import_failure_name(imported.error());
    auto manifest = sessions::read_manifest_in_dir(folder(c.session));
    ASSERT_TRUE(manifest) << c.what;
    ASSERT_EQ(manifest->chunks.size(), c.chunks.size()) << c.what;
    const records::ChunkManifest& empty = manifest->chunks.back();
    EXPECT_EQ(empty.mic_wav_relative, chunk_mic_wav_path(c.chunks.back())) << c.what;
    EXPECT_EQ(empty.duration_seconds, 0u) << c.what;
    auto landed = audio::read_whole_wav_samples(folder(c.session) / empty.mic_wav_relative);
    ASSERT_TRUE(landed) << c.what;
    EXPECT_EQ(landed->sample_rate, 16000u) << c.what;
    EXPECT_TRUE(landed->samples.empty()) << c.what;
    if (c.chunks.size() == 2) {
      auto first = audio::read_whole_wav_samples(folder(c.session) / "c1/mic.wav");
      ASSERT_TRUE(first) << c.what;
      EXPECT_EQ(first->samples, decoded(audio.wav, "wav")) << c.what;
    }
    EXPECT_FALSE(read_refusal(env_.inbox(), kPhoneA, c.session)) << c.what;
  }
}

// The vault is locked while an import writes its session: the import's
// pins keep the session's key, so the rest lands, sealed under that key.
TEST_F(ImportTest, AnImportUnderWayWhenTheVaultIsLockedLandsWhole) {
  stage_audio_session(kPhoneA);
  ImportContext ctx = context(kPhoneA);
  ctx.chunk_decoded = [](const std::string& path) {
    // What a lock does to the keys, with no recording running.
    if (path == kChunks[1]) sealfile::sealing_state().clear_sealing_keys({});
  };
  const auto result = import_phone_session(ctx);
  ASSERT_EQ(result, std::string(kTamsu5)) << import_failure_name(result.error());
  EXPECT_FALSE(sealfile::sealing_state().has_content_keys());

  // Opened again, the vault's content key reads what was written.
  sealfile::sealing_state().hold_content_key(env_.profile().content_key().secret.clone());
  const PhoneAudio& audio = phone_audio();
  const fs::path session = folder("tamsu-5");
  for (const auto& [path, source, hint] : {std::tuple{"chunks/0001/mic.wav", &audio.wav, "wav"},
                                           std::tuple{"chunks/0002/mic.wav", &audio.m4a, "m4a"}}) {
    EXPECT_EQ(slurp(session / path).substr(0, 4), "TSS1") << path;
    auto landed = audio::read_whole_wav_samples(session / path);
    ASSERT_TRUE(landed) << path;
    EXPECT_EQ(landed->samples, decoded(*source, hint)) << path;
  }
  EXPECT_EQ(text_member(read_manifest(session), "session_id"), "tamsu-5");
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
      // A folder in the place of a file the desktop writes later (the
      // transcript, the summary, the notes) would keep that file out.
      {"a target under transcript.md/", "tamsu-23",
       [&](const std::string& s) {
         manifest_of(s, {"transcript.md/x.wav"});
         wav_at(s, "transcript.md/x.wav");
       },
       std::unexpected(ImportError::Unsupported)},
      {"a target under summary.md/", "tamsu-24",
       [&](const std::string& s) {
         manifest_of(s, {"c1/a.wav", "summary.md/x.wav"});
         wav_at(s, "c1/a.wav");
         wav_at(s, "summary.md/x.wav");
       },
       std::unexpected(ImportError::Unsupported)},
      {"a target under another chunk's file", "tamsu-25",
       [&](const std::string& s) {
         manifest_of(s, {"a.wav", "mic.wav/b.wav"});
         wav_at(s, "a.wav");
         wav_at(s, "mic.wav/b.wav");
       },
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

// Chunks are written as they are decoded, so the two before a corrupt third
// are on the disk when it is read; none of them may land, in a first import
// nor over a session that is already there.
TEST_F(ImportTest, ACorruptThirdChunkLeavesTheSessionAsItWas) {
  const PhoneAudio& audio = phone_audio();
  const std::vector<std::string> paths{"c1/a.wav", "c2/b.m4a", "c3/c.wav", "c4/d.wav"};
  auto stage_four = [&](const std::string& first, std::string_view third,
                        std::string_view device = kPhoneA) {
    stage("manifest.json", test::phone_manifest(kTamsu5, paths), device);
    stage(paths[0], first, device);
    stage(paths[1], audio.m4a, device);
    stage(paths[2], third, device);
    stage(paths[3], audio.wav, device);
  };
  stage_four(audio.wav, "not audio");
  EXPECT_EQ(import(), std::unexpected(ImportError::Undecodable));
  EXPECT_TRUE(snapshot(env_.sessions()).empty());

  stage_four(audio.wav, audio.wav);
  ASSERT_EQ(import(), "tamsu-5");
  const auto before = snapshot(env_.sessions());
  stage_four(audio.other_wav, "not audio");
  EXPECT_EQ(import(), std::unexpected(ImportError::Undecodable));
  // Compared whole: a sealed WAV printed on failure says nothing.
  EXPECT_TRUE(snapshot(env_.sessions()) == before) << "a file of the session changed or was left";
  EXPECT_TRUE(env_.inbox().open_inbox_file(kPhoneA, kTamsu5, "manifest.json"));

  // Another phone's tamsu-5, bound for a new id: no renumbered folder either.
  stage_four(audio.other_wav, "not audio", kPhoneB);
  EXPECT_EQ(import(kPhoneB), std::unexpected(ImportError::Undecodable));
  EXPECT_TRUE(snapshot(env_.sessions()) == before) << "a file of the session changed or was left";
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

// A folder of the session's name made while its first import runs (a
// desktop recording started in that second makes its folder, then its
// files) is never taken over, whether it comes once the import found the
// name free or as the import lands: the import fails as a local failure,
// leaves the other folder as it was, and lands renumbered when it is tried
// again.
TEST_F(ImportTest, AFolderMadeUnderTheSessionsNameAsItLandsStaysTheOthers) {
  enum class When { NameFoundFree, Landing };
  struct Case {
    const char* what;
    std::string session;
    When when;
    // The recorder's first manifest in the folder it made; none: empty.
    bool with_manifest;
  };
  const std::vector<Case> cases{
      {"an empty folder as the import lands", "tamsu-5", When::Landing, false},
      {"a recording's folder once the name was found free", "tamsu-6", When::NameFoundFree, true},
  };
  for (const Case& c : cases) {
    stage_audio_session(kPhoneA, c.session);
    const fs::path desktop = folder(c.session);
    std::map<std::string, std::string> made;
    const auto make = [&] {
      ASSERT_TRUE(fs::create_directory(desktop)) << c.what;
      if (c.with_manifest) {
        ASSERT_TRUE(sealfile::write_session_bytes(desktop / "manifest.json",
                                                  std::vector<std::uint8_t>{'{', '}'}))
            << c.what;
      }
      made = snapshot(desktop);
    };
    ImportContext ctx = context(kPhoneA, c.session);
    std::optional<syncsafe::testing::LateEntry> landing;
    if (c.when == When::Landing) {
      landing.emplace(desktop, make, syncsafe::testing::LateEntry::At::RenameOnto);
    } else {
      ctx.after_ownership = make;
    }
    EXPECT_EQ(import_phone_session(ctx), std::unexpected(ImportError::Io)) << c.what;
    if (landing) {
      EXPECT_TRUE(landing->fired()) << c.what;
    }
    landing.reset();
    ASSERT_TRUE(fs::is_directory(desktop)) << c.what;
    EXPECT_TRUE(snapshot(desktop) == made) << c.what << ": the other folder changed";
    EXPECT_FALSE(fs::exists(env_.sessions() / ("." + c.session + ".importing"))) << c.what;
    EXPECT_TRUE(env_.inbox().open_inbox_file(kPhoneA, c.session, "manifest.json")) << c.what;

    const auto landed = import(kPhoneA, c.session);
    ASSERT_TRUE(landed) << c.what;
    EXPECT_TRUE(landed->starts_with("tamsu-9000000000")) << c.what << ": " << *landed;
    EXPECT_TRUE(snapshot(desktop) == made) << c.what << ": the other folder changed";
    EXPECT_EQ(text_member(read_manifest(folder(*landed)), "origin_session"), c.session) << c.what;
  }
}

// A link that leads round to itself, put under the session's name while its
// first import runs, cannot be looked at (ELOOP): the import fails as a
// local failure, as for a folder made there, instead of throwing out of the
// import worker's thread. Once the link goes, the import lands.
TEST_F(ImportTest, ALinkThatLoopsUnderTheSessionsNameFailsItsImportLocally) {
  stage_audio_session(kPhoneA);
  const fs::path link = folder("tamsu-5");
  ImportContext ctx = context(kPhoneA);
  ctx.after_ownership = [&] { fs::create_symlink(link.filename(), link); };
  std::expected<std::string, ImportError> result;
  EXPECT_NO_THROW(result = import_phone_session(ctx));
  EXPECT_EQ(result, std::unexpected(ImportError::Io));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(env_.sessions() / ".tamsu-5.importing")));
  EXPECT_TRUE(env_.inbox().open_inbox_file(kPhoneA, kTamsu5, "manifest.json"));

  fs::remove(link);
  EXPECT_EQ(import(), "tamsu-5");
}

// A session deleted while its import writes the audio stays deleted: no
// later chunk makes its folder (or a key for it) again, nothing is left in
// the library, and the import ends as a deletion whenever the session's
// tombstone says it was one, wherever in the import the deletion fell. A
// folder removed without one is a local failure (Io).
TEST_F(ImportTest, ASessionDeletedWhileItsAudioIsWrittenStaysGone) {
  // The user's deletion in the app, or the phone's through its tombstone:
  // under the lifecycle lock, the tombstone stored (which drops the rest of
  // the staging) and the library's folder, when there is one, removed.
  enum class Deletion { UsersOrPhones, FolderOnly };
  struct Case {
    const char* what;
    std::string session;
    bool imported_before;
    // The chunk whose decoded audio the deletion comes before; empty: once
    // every chunk is written.
    std::string deleted_before;
    Deletion deletion;
    std::expected<std::string, ImportError> result;
  };
  const std::vector<Case> cases{
      {"deleted in the app as the second chunk is decoded", "tamsu-5", true, kChunks[1],
       Deletion::UsersOrPhones, std::unexpected(ImportError::Entombed)},
      {"deleted in the app once the audio is written", "tamsu-6", true, "", Deletion::UsersOrPhones,
       std::unexpected(ImportError::Entombed)},
      {"deleted on the phone as its first import decodes a chunk", "tamsu-7", false, kChunks[0],
       Deletion::UsersOrPhones, std::unexpected(ImportError::Entombed)},
      {"deleted on the phone once its first import's audio is written", "tamsu-8", false, "",
       Deletion::UsersOrPhones, std::unexpected(ImportError::Entombed)},
      {"removed without a tombstone before the first chunk is written", "tamsu-9", true, kChunks[0],
       Deletion::FolderOnly, std::unexpected(ImportError::Io)},
      {"removed without a tombstone once the audio is written", "tamsu-10", true, "",
       Deletion::FolderOnly, std::unexpected(ImportError::Io)},
  };
  for (const Case& c : cases) {
    if (c.imported_before) {
      stage_audio_session(kPhoneA, c.session);
      ASSERT_EQ(import(kPhoneA, c.session), c.session) << c.what;
    }
    stage_audio_session(kPhoneA, c.session, &phone_audio().other_wav);
    ImportContext ctx = context(kPhoneA, c.session);
    int deletions = 0;
    const auto remove = [&] {
      ++deletions;
      auto lifecycle = recording::lock_session_lifecycle();
      if (c.deletion == Deletion::UsersOrPhones) {
        EXPECT_TRUE(write_tombstone_file(env_.inbox(), c.session, kPhoneA, "{}")) << c.what;
      }
      if (c.imported_before) {
        EXPECT_TRUE(sessions::remove_session_dir(env_.sessions(), folder(c.session))) << c.what;
      }
    };
    ctx.chunk_decoded = [&](const std::string& path) {
      if (path == c.deleted_before) remove();
    };
    ctx.after_decode = [&] {
      if (c.deleted_before.empty()) remove();
    };
    const auto result = import_phone_session(ctx);
    EXPECT_EQ(deletions, 1) << c.what;
    EXPECT_EQ(result, c.result) << c.what << ": "
                                << (result ? *result : import_failure_name(result.error()));
    std::string left;
    for (const auto& entry : fs::recursive_directory_iterator(env_.sessions())) {
      left += " " + fs::relative(entry.path(), env_.sessions()).string();
    }
    EXPECT_EQ(left, "") << c.what;
  }
}

}  // namespace
}  // namespace tamsu::phone_sync
