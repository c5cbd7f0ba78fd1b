/*
 * Checks the read_live_names command on a sealed profile with a real vault. The fixture enrolls
 * two voices, links one of them to a contact, and writes a session whose overlay has four slots.
 * The tests then read that session through the dispatcher as its surroundings change: with a
 * transcript added, with the vault closed, and once the transcript names a speaker. Ids that must
 * be refused are tried as well, against folders holding real overlays.
 */
#include "tamsu/app/live_speakers/live_speakers_commands.hpp"

#include <gtest/gtest.h>

#include "tamsu/library/contact_store.hpp"
#include "tamsu/records/live_overlay.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// Writes through the session file layer and not a plain stream, so the command reads the file the
// way it reads its own.
void write_sealed(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(
      sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
}

records::Voiceprint voiceprint(std::string id, std::string name,
                               std::optional<std::string> contact = {}) {
  records::Voiceprint v;
  v.id = std::move(id);
  v.display_name = std::move(name);
  v.contact_id = std::move(contact);
  return v;
}

// A recorded session whose system overlay names slot 1 after Dana, slot 2
// after a voice deleted since, and slot 3 after the user (linked to the
// contact " ME "); slot 0 was never named.
class ReadLiveNames : public ::testing::Test {
 protected:
  // The steps build on each other: the vault must exist before its keys can be updated, and the
  // contact must be there before a voiceprint can carry its id.
  void SetUp() override {
    state_ = profile::app_state_new(profile_.root());
    shell_.states().manage(state_);
    shell_.states().manage(vault_);
    auto lifecycle = vault_->lock_lifecycle();
    ASSERT_TRUE(
        vault::create_vault(lifecycle, profile_.root(), *vault_, "correct horse battery staple"));
    library::LibraryContext library;
    library.profile_dir = profile_.root();
    auto me = library::upsert_contact(library, " ME ");
    ASSERT_TRUE(me);
    ASSERT_TRUE(
        vault::update_vault_keys(profile_.root(), *vault_, [&](records::DecryptedKeys& keys) {
          // Replaces the whole list, so "v-gone", which the overlay names below, matches no
          // enrolled voice.
          keys.voiceprints = {voiceprint("v-dana", "Dana"), voiceprint("v-self", "Alex", *me)};
          return std::expected<void, vault::VaultError>{};
        }));

    folder_ = profile_.root() / "sessions" / "tamsu-7";
    fs::create_directories(folder_);
    records::SessionManifest manifest;
    manifest.session_id = "tamsu-7";
    // False on purpose: the command falls back to true without a manifest, so the false in the
    // reply shows that the manifest was read.
    manifest.single_local_speaker = false;
    write_sealed(folder_ / "manifest.json",
                 records::encode_session_manifest_pretty(manifest).value());
    records::Overlay overlay;
    overlay.diarizer = "nemotron";
    // Each turn holds a slot, a start and an end in seconds; the four slots speak one second each,
    // one after the other.
    overlay.turns = {{0, 0.0, 1.0}, {1, 1.0, 2.0}, {2, 2.0, 3.0}, {3, 3.0, 4.0}};
    overlay.names = {{1, 1, "v-dana"}, {2, 2, "v-gone"}, {3, 3, "v-self"}};
    ASSERT_TRUE(records::write_live_speakers_overlay(folder_, records::Track::System, overlay));
    dispatcher_.emplace(DispatcherConfig{&shell_, {}, live_speakers_command_rows()});
  }

  // Without a speaker the transcript leaves the live names in force; with one it ends them. The
  // tests use both.
  void write_transcript(std::optional<std::uint32_t> speaker) {
    records::SessionTranscript transcript;
    transcript.session_id = "tamsu-7";
    // The blanks around the word are deliberate, since the reply is expected to carry "hello"
    // trimmed.
    records::Segment said{1000, 2000, " hello ", {}, {}, {}, {}};
    said.speaker_id = speaker;
    transcript.chunks = {{0, {{records::TranscriptTrack::System, "", {said}}}}};
    write_sealed(folder_ / "transcript.json",
                 records::serialize_session_transcript(transcript).value());
  }

  std::string read(std::string_view id) {
    // Every id here is plain JSON text as it stands.
    CommandAnswer answer = call_command(*dispatcher_, "read_live_names",
                                        "{\"sessionId\":\"" + std::string(id) + "\"}");
    EXPECT_TRUE(answer.resolved) << message_of(answer);
    return answer.text;
  }

  // Declared first, so it is in place before the profile and the vault are made and goes away
  // after them.
  sealfile::testing::CheapKdf cheap_kdf_;
  sealfile::testing::SealedProfile profile_;
  InMemoryShell shell_;
  std::shared_ptr<profile::AppState> state_;
  std::shared_ptr<vault::VaultState> vault_ = std::make_shared<vault::VaultState>();
  fs::path folder_;
  // Optional because it is built at the end of SetUp and not together with the other members.
  std::optional<Dispatcher> dispatcher_;
};

// Slots 0 and 2 have no usable voice and show their own number as ordinal. Slot 3 is enrolled as
// "Alex", but its contact " ME " makes it the user, so the name shown is "Me".
constexpr std::string_view kSlots =
    R"({"slot":0,"turns":[{"start_s":0.0,"end_s":1.0}],"name":{"ordinal":0}},)"
    R"({"slot":1,"turns":[{"start_s":1.0,"end_s":2.0}],"name":{"voice_id":"v-dana","display_name":"Dana"}},)"
    R"({"slot":2,"turns":[{"start_s":2.0,"end_s":3.0}],"name":{"ordinal":2}},)"
    R"({"slot":3,"turns":[{"start_s":3.0,"end_s":4.0}],"name":{"voice_id":"v-self","display_name":"Me"}})";

TEST_F(ReadLiveNames, NamesTheSlotsAfterTheVoicesEnrolledNow) {
  // Before any transcript exists, the slots come back in full and lines is an empty list, not a
  // missing key.
  EXPECT_EQ(read("tamsu-7"), std::string(R"({"system":[)") + std::string(kSlots) +
                                 R"(],"mic":[],"single_local_speaker":false,"lines":[]})");
  // The transcript's lines go beside the slots while it has no speakers.
  write_transcript(std::nullopt);
  EXPECT_NE(read("tamsu-7").find(
                R"("lines":[{"track":"system","start_ms":1000,"end_ms":2000,"text":"hello"}])"),
            std::string::npos);
  // A locked vault leaves every slot its ordinal.
  {
    // The lock is held only for this block, so it is released again before the next read.
    auto lifecycle = vault_->lock_lifecycle();
    vault::close_vault(lifecycle, *vault_);
  }
  // The key set is gone; the session's content key is still held.
  sealfile::sealing_state().hold_content_key(profile_.content_key().secret.clone());
  // The key is put back first so that the sealed session files still open; otherwise the test
  // could not tell missing names from unreadable files.
  const std::string locked = read("tamsu-7");
  EXPECT_EQ(locked.find("voice_id"), std::string::npos) << locked;
  // Slot 3 had the name "Me" a moment ago and now shows ordinal 3, so the names depend on the
  // vault and not on the overlay alone.
  EXPECT_NE(locked.find(R"("slot":3,"turns":[{"start_s":3.0,"end_s":4.0}],"name":{"ordinal":3})"),
            std::string::npos)
      << locked;
}

TEST_F(ReadLiveNames, AnswersNullForIdsItRefusesAndOnceTheTranscriptNamesItsSpeakers) {
  // Folders an id must never reach, with overlays of their own.
  for (const char* other : {".hidden", "x"}) {
    // A real overlay in these folders means that a null answer for ".hidden" comes from the
    // refusal of the id and not from a lack of data.
    fs::create_directories(profile_.root() / "sessions" / other);
    records::Overlay overlay;
    overlay.turns = {{0, 0.0, 1.0}};
    ASSERT_TRUE(records::write_live_speakers_overlay(profile_.root() / "sessions" / other,
                                                     records::Track::System, overlay));
  }
  // Empty, hidden, climbing, overlong (256 characters) and spaced ids are refused by their form.
  // "tamsu-none" is well formed but has no session, and it gets the same null.
  for (const std::string& id :
       {std::string(), std::string(".hidden"), std::string("../x"), std::string(256, 'a'),
        std::string("a b"), std::string("tamsu-none")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(read(id), "null");
  }
  // One segment with speaker 1 is enough: the overlay is still there, yet the answer becomes null.
  write_transcript(1U);
  EXPECT_EQ(read("tamsu-7"), "null");
}

}  // namespace
}  // namespace tamsu::app
