#include "tamsu/diarize/voiceprint_edits.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tamsu/diarize/session_counts.hpp"
#include "tamsu/diarize/testing/voiceprint_vault.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/voiceprints/samples.hpp"

namespace tamsu::diarize {
namespace {

namespace fs = std::filesystem;
using testing::SessionFixture;
using testing::spoken;
using testing::voiceprint;
using Kind = DiarizeError::Kind;

records::SpeakerLabel label(std::uint32_t cluster, std::string name) {
  records::SpeakerLabel l;
  l.cluster_id = cluster;
  l.display_name = std::move(name);
  return l;
}

records::Sample sample_of(std::string model, std::vector<float> vector, records::SampleKey key,
                          std::int64_t at) {
  records::Sample sample;
  sample.key = std::move(key);
  sample.model = std::move(model);
  sample.v = voiceprints::encode_vector_b64(vector);
  sample.at = at;
  return sample;
}

records::SampleKey key_of(std::string session, std::uint32_t speaker) {
  return voiceprints::voice_sample_key(std::move(session), std::nullopt, speaker);
}

class VoiceprintEditsTest : public testing::VaultProfileTest {
 protected:
  common::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(5000))};
};

TEST_F(VoiceprintEditsTest, TheListShowsEachVoiceprintsCurrentModelVectors) {
  records::Voiceprint ana = voiceprint("vp-ana", "Ana", "ana@example.org");
  ana.created_at_unix_seconds = 100;
  ana.session_ids = {"s1", "s2"};
  ana.samples = {sample_of("wespeaker-voxceleb-resnet34-LM", std::vector<float>(256, 0.1F),
                           key_of("s1", 1), 10),
                 sample_of("wespeaker-voxceleb-resnet34-LM", std::vector<float>(256, 0.2F),
                           key_of("s2", 1), 20),
                 sample_of("other-model", std::vector<float>(192, 0.3F), key_of("s3", 1), 30)};
  records::Voiceprint old = voiceprint("vp-old", "Old");
  old.samples = {sample_of("other-model", std::vector<float>(192, 0.3F), key_of("s3", 2), 30)};
  old.vector = std::vector<float>(256, 0.5F);  // the older layout's vector is not counted
  add(ana);
  add(old);

  auto rows = list_voiceprints(vault_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2U);
  EXPECT_EQ((*rows)[0], (VoiceprintSummary{"vp-ana", "Ana", "ana@example.org", 100, 2, 256, 2}));
  EXPECT_EQ((*rows)[1].vector_dim, 0U);
  EXPECT_EQ((*rows)[1].sample_count, 0U);
  EXPECT_EQ(voiceprint_summaries_json({(*rows)[1]}),
            R"([{"id":"vp-old","display_name":"Old","email":null,"created_at_unix_seconds":0,)"
            R"("session_count":0,"vector_dim":0,"sample_count":0}])");

  lock();
  EXPECT_EQ(list_voiceprints(vault_).error().kind, Kind::VaultLocked);
}

// Each store edit seals the key set and puts the file in place once; two
// in a row count as two (the counts of the matching and rematch rest on it).
TEST_F(VoiceprintEditsTest, EachStoreEditReplacesTheKeyFileOnce) {
  EXPECT_EQ(testing::file_events(profile_, "keys.vault.json", IN_MOVED_TO,
                                 [&] {
                                   add(voiceprint("vp-ana", "Ana"));
                                   add(voiceprint("vp-bo", "Bo"));
                                 }),
            2);
}

TEST_F(VoiceprintEditsTest, RenameAndDelete) {
  add(voiceprint("vp-ana", "Ana", "ana@example.org"));
  records::Voiceprint linked = voiceprint("vp-bo", "Bo");
  linked.contact_id = "c-bo";
  add(linked);
  std::vector<std::pair<std::string, std::optional<std::string>>> renamed_contacts;
  ContactsPort contacts;
  contacts.rename = [&](const std::string& id,
                        const Person& person) -> std::expected<void, DiarizeError> {
    renamed_contacts.emplace_back(id, person.email);
    return {};
  };

  struct Case {
    records::VoiceprintRenameRequest request;
    std::optional<std::string> error;
    std::string name;
    std::optional<std::string> email;
  };
  const Case cases[] = {
      {{"vp-ana", "   ", std::nullopt}, "display name is required", "Ana", "ana@example.org"},
      {{"vp-none", "Zed", std::nullopt}, "no voiceprint vp-none", "Ana", "ana@example.org"},
      {{"vp-ana", "  Ana Lima ", "  "}, std::nullopt, "Ana Lima", std::nullopt},
      {{"vp-ana", "Ana", " ana@lima.org "}, std::nullopt, "Ana", "ana@lima.org"},
      // Bo has no address, so his name alone tells him: a second voiceprint
      // of that name would make every later enrolment of it fail.
      {{"vp-ana", " bo ", std::nullopt},
       "another voiceprint is already named bo: give each an e-mail address to tell them "
       "apart, or delete one",
       "Ana",
       "ana@lima.org"},
      {{"vp-ana", "BO", "ana@lima.org"},
       "another voiceprint is already named BO: give each an e-mail address to tell them "
       "apart, or delete one",
       "Ana",
       "ana@lima.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.display_name);
    auto done = rename_voiceprint(profile_, vault_, c.request, contacts, clock_);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), DiarizeError::of(Kind::Config, *c.error));
    } else {
      ASSERT_TRUE(done) << done.error().display();
    }
    const records::DecryptedKeys stored = reopened();
    const records::Voiceprint& ana = stored.voiceprints.at(0);
    EXPECT_EQ(ana.display_name, c.name);
    EXPECT_EQ(ana.email, c.email);
  }
  EXPECT_EQ(reopened().voiceprints.at(0).updated_at_unix_seconds, 5000);
  EXPECT_TRUE(renamed_contacts.empty());  // Ana has no contact
  ASSERT_TRUE(
      rename_voiceprint(profile_, vault_, {"vp-bo", "Bo Ek", "bo@ek.org"}, contacts, clock_));
  EXPECT_EQ(
      renamed_contacts,
      (std::vector<std::pair<std::string, std::optional<std::string>>>{{"c-bo", "bo@ek.org"}}));

  // A voiceprint linked to a contact goes like any other; the contact is
  // the contact list's to delete.
  ASSERT_TRUE(delete_voiceprint(profile_, vault_, "vp-bo", clock_));
  const records::DecryptedKeys after = reopened();
  ASSERT_EQ(after.voiceprints.size(), 1U);
  EXPECT_EQ(after.voiceprints[0].id, "vp-ana");
  ASSERT_EQ(after.voice_deleted.size(), 1U);
  EXPECT_EQ(after.voice_deleted[0].id, "vp-bo");
  EXPECT_EQ(after.voice_deleted[0].at, 5000);
  const std::string file = key_file();
  EXPECT_EQ(delete_voiceprint(profile_, vault_, "vp-bo", clock_).error(),
            DiarizeError::of(Kind::Config, "no voiceprint vp-bo"));
  EXPECT_EQ(key_file(), file);

  lock();
  EXPECT_EQ(delete_voiceprint(profile_, vault_, "vp-ana", clock_).error().kind, Kind::VaultLocked);
}

// A voiceprint a phone stamped a little ahead of this clock and renamed
// here: the merge keeps the latest update, so the rename must be it.
TEST_F(VoiceprintEditsTest, ARenameOutranksAVoiceprintStampedAhead) {
  records::Voiceprint ahead = voiceprint("vp-ahead", "Phone's");
  ahead.updated_at_unix_seconds = 5200;
  add(ahead);
  ASSERT_TRUE(rename_voiceprint(profile_, vault_, {"vp-ahead", "Mine", std::nullopt}, {}, clock_));
  EXPECT_GT(reopened().voiceprints.at(0).updated_at_unix_seconds.value_or(0), 5200);
}

// A phone's merge keeps a voice whose last edit (its own time or a
// sample's) is later than its deletion. A voiceprint edited on a phone
// whose clock runs a little ahead (its times are taken up to a few minutes
// past the desktop's now) and deleted here just after would come back
// from the phone's copy at the next sync, unless its deletion is dated no
// earlier than that edit.
TEST_F(VoiceprintEditsTest, ADeletionOutranksTheVoiceprintsLastEdit) {
  struct Case {
    const char* id;
    std::optional<std::int64_t> updated;
    std::int64_t sample_at;
    std::int64_t deleted_at;
  };
  const Case cases[] = {
      {"vp-edited-ahead", 5200, 4500, 5200},
      {"vp-sampled-ahead", 4000, 5150, 5150},
      {"vp-created-ahead", std::nullopt, 10, 5100},
      {"vp-past", 4000, 4500, 5000},
  };
  for (const Case& c : cases) {
    records::Voiceprint v = voiceprint(c.id, c.id);
    v.created_at_unix_seconds = c.updated ? 100 : 5100;
    v.updated_at_unix_seconds = c.updated;
    v.samples = {sample_of("wespeaker-voxceleb-resnet34-LM", std::vector<float>(256, 0.1F),
                           key_of(std::string("s-") + c.id, 1), c.sample_at)};
    add(v);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(delete_voiceprint(profile_, vault_, c.id, clock_));
    const records::DecryptedKeys after = reopened();
    auto entry = std::ranges::find(after.voice_deleted, std::string(c.id), &records::Tombstone::id);
    ASSERT_NE(entry, after.voice_deleted.end());
    EXPECT_EQ(entry->at, c.deleted_at);
  }
}
// Enrolment tells people apart by address when both sides have one, else
// by name: a rename that leaves another voiceprint answering to the renamed
// one's person, through its name or its address, makes every later
// enrolment of that person fail. A pair that was told apart only by their
// addresses stays so.
TEST_F(VoiceprintEditsTest, ARenameNeverLeavesTwoVoiceprintsAnsweringToOnePerson) {
  add(voiceprint("vp-ana", "Ana", "ana@lima.org"));
  add(voiceprint("vp-ana2", "Ana", "ana@ek.org"));
  add(voiceprint("vp-bo", "Bo", "bo@ek.org"));
  add(voiceprint("vp-cy", "Cy"));
  add(voiceprint("vp-cy2", "Cy"));

  const std::string named_ana =
      "another voiceprint is already named Ana: give each an e-mail address to tell them apart, "
      "or delete one";
  const std::string has_address =
      "another voiceprint already has the address ana@lima.org: give each its own address, or "
      "delete one";
  struct Case {
    records::VoiceprintRenameRequest request;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      // Ana of ek.org drops her address: the other Ana's name is hers.
      {{"vp-ana2", "Ana", std::nullopt}, named_ana},
      // Bo takes Ana's address.
      {{"vp-bo", "Bo", "ana@lima.org"}, has_address},
      {{"vp-bo", "bo", " ANA@lima.org "},
       "another voiceprint already has the address ANA@lima.org: give each its own address, or "
       "delete one"},
      // Still told apart, or no worse than before.
      {{"vp-ana2", "ana", "ana@ek.org"}, std::nullopt},
      {{"vp-bo", "Bo", "bo@lima.org"}, std::nullopt},
      {{"vp-cy", "Cy", "cy@ek.org"}, std::nullopt},
      {{"vp-cy2", "CY", std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.id + " " + c.request.email.value_or("-"));
    const records::DecryptedKeys before = reopened();
    auto done = rename_voiceprint(profile_, vault_, c.request, {}, clock_);
    if (c.refusal) {
      EXPECT_FALSE(done);
      if (!done) {
        EXPECT_EQ(done.error(), DiarizeError::of(Kind::Config, *c.refusal));
      }
      EXPECT_EQ(reopened().voiceprints, before.voiceprints);
      continue;
    }
    EXPECT_TRUE(done) << done.error().display();
  }
  // Each person with an address is still one voiceprint to enrol into.
  const records::DecryptedKeys after = reopened();
  for (const auto& [name, email] :
       {std::pair("Ana", "ana@lima.org"), std::pair("Ana", "ana@ek.org"),
        std::pair("Bo", "bo@lima.org")}) {
    SCOPED_TRACE(email);
    auto person = person_from(name, std::string(email));
    ASSERT_TRUE(person);
    EXPECT_EQ(matching_voiceprints(after.voiceprints, *person).size(), 1U);
  }
}

class DetachTest : public VoiceprintEditsTest {
 protected:
  void SetUp() override {
    VoiceprintEditsTest::SetUp();
    session_.transcript.chunks.resize(1);
    session_.transcript.chunks[0].tracks.resize(1);
    session_.transcript.chunks[0].tracks[0].segments = {spoken(0, 2000, 1), spoken(3000, 5000, 2)};
    records::SpeakerLabel one = label(1, "Ana");
    one.voiceprint_id = "vp-ana";
    one.match_confidence = 0.8F;
    records::SpeakerLabel two = label(2, "Bo");
    session_.manifest.speaker_map = {one, two};
    session_.write();
    records::Voiceprint ana = voiceprint("vp-ana", "Ana");
    ana.samples = {sample_of("wespeaker-voxceleb-resnet34-LM", {1.0F}, this_key(), 10),
                   sample_of("wespeaker-voxceleb-resnet34-LM", {1.0F}, key_of("s0", 1), 9)};
    add(ana);
  }

  records::SampleKey this_key() const { return session_sample_key(session_.folder, "s1", 1); }
  std::optional<records::SpeakerLabel> label_of(std::uint32_t cluster) const {
    for (const auto& label : session_.stored_manifest().speaker_map) {
      if (label.cluster_id == cluster) return label;
    }
    return std::nullopt;
  }

  tamsu::testing::TempDir sessions_{"tamsu-detach-sessions"};
  SessionFixture session_{sessions_.path() / "s1"};
};

TEST_F(DetachTest, TakesOnlyThatClustersSampleAndRemembersIt) {
  auto detached = detach_speaker_voiceprint(profile_, vault_, session_.folder, "s1", 1, clock_);
  ASSERT_TRUE(detached) << detached.error().display();
  EXPECT_TRUE(*detached);
  const auto label = label_of(1);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->display_name, "Ana");  // the name stays, the link goes
  EXPECT_FALSE(label->voiceprint_id);
  EXPECT_FALSE(label->match_confidence);
  const records::DecryptedKeys after = reopened();
  ASSERT_EQ(after.voiceprints.at(0).samples.size(), 1U);
  EXPECT_EQ(after.voiceprints[0].samples[0].key, key_of("s0", 1));
  ASSERT_EQ(after.voice_removed.size(), 1U);
  EXPECT_EQ(after.voice_removed[0], (records::Removed{"vp-ana", this_key(), 5000, {}}));

  // Again: nothing linked, nothing sealed, and it says so.
  const std::string file = key_file();
  log::Capture capture;
  auto again = detach_speaker_voiceprint(profile_, vault_, session_.folder, "s1", 1, clock_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(capture.count("detach_speaker_voiceprint: session s1 cluster 1 had no voiceprint link"),
            1);
  EXPECT_EQ(key_file(), file);
}

// Another command may link the cluster again while the detach runs (an
// enrolment that finishes between the detach's read and its write): that
// link, whose voiceprint the detach took no sample of, stands.
TEST_F(DetachTest, ALinkMadeMeanwhileStands) {
  const testing::FirstReadClock relinked([&] {
    auto handle = recording::load_session_manifest(session_.folder);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(recording::update_session_manifest(*handle, [](records::SessionManifest& m) {
      std::erase_if(m.speaker_map, [](const auto& l) { return l.cluster_id == 1; });
      records::SpeakerLabel again = label(1, "Cy");
      again.voiceprint_id = "vp-cy";
      m.speaker_map.push_back(again);
    }));
  });
  auto detached = detach_speaker_voiceprint(profile_, vault_, session_.folder, "s1", 1, relinked);
  ASSERT_TRUE(detached) << detached.error().display();
  EXPECT_EQ(reopened().voiceprints.at(0).samples.size(), 1U);  // vp-ana's sample went
  const auto now = label_of(1);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->display_name, "Cy");
  EXPECT_EQ(now->voiceprint_id, "vp-cy");
}

TEST_F(DetachTest, AVaultThatCannotTakeTheChangeLeavesTheSessionLinked) {
  lock();
  auto locked = detach_speaker_voiceprint(profile_, vault_, session_.folder, "s1", 1, clock_);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, Kind::VaultLocked);
  EXPECT_EQ(label_of(1).value().voiceprint_id, "vp-ana");
  // A cluster with no voiceprint needs no vault.
  EXPECT_FALSE(
      detach_speaker_voiceprint(profile_, vault_, session_.folder, "s1", 2, clock_).value());
  EXPECT_EQ(
      detach_speaker_voiceprint(profile_, vault_, sessions_.path() / "gone", "gone", 1, clock_)
          .error(),
      DiarizeError::of(Kind::SessionNotFound, "gone"));
}

TEST(VoiceSampleRules, ForgettingAndPersonMatches) {
  records::DecryptedKeys keys;
  keys.voiceprints.push_back(voiceprint("a", "Ana", "Ana@Example.org"));
  keys.voiceprints.push_back(voiceprint("b", "ÁNA"));
  keys.voiceprints.push_back(voiceprint("c", "Ana", "other@example.org"));
  const std::vector<records::Voiceprint>& list = keys.voiceprints;
  // An address decides where both have one; a name where either lacks it.
  EXPECT_EQ(matching_voiceprints(list, {"ana", "ana@example.org"}), (std::vector<std::size_t>{0}));
  EXPECT_EQ(matching_voiceprints(list, {"ána", std::nullopt}), (std::vector<std::size_t>{1}));
  EXPECT_EQ(matching_voiceprints(list, {"Ana", std::nullopt}), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(person_from("  Ana ", std::string(" ")).value(), (Person{"Ana", std::nullopt}));

  // A removal remembered twice keeps the later time; an unknown voiceprint
  // is still remembered.
  forget_voice_sample(keys, "a", key_of("s1", 1), 50);
  forget_voice_sample(keys, "a", key_of("s1", 1), 40);
  forget_voice_sample(keys, "zz", key_of("s1", 2), 60);
  ASSERT_EQ(keys.voice_removed.size(), 2U);
  EXPECT_EQ(keys.voice_removed[0].at, 50);
  EXPECT_EQ(keys.voice_removed[1].voice, "zz");
}

class SessionCountsTest : public ::testing::Test {
 protected:
  tamsu::testing::TempDir dir_{"tamsu-session-counts"};
  SessionFixture session_{dir_.path() / "s1"};
};

TEST_F(SessionCountsTest, TheAttendeesSuggestACountForTheSide) {
  using records::AttendeeRole;
  using voiceprints::DiarizeTrack;
  const std::vector<records::Attendee> three = {
      {"Me", AttendeeRole::Self}, {"Ana", AttendeeRole::Other}, {"Bo", AttendeeRole::Other}};
  struct Case {
    const char* name;
    std::vector<records::Attendee> attendees;
    std::optional<std::string> kind;
    bool single_local = false;
    bool system_speech = false;
    std::optional<DiarizeTrack> track;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"a phone's room counts everyone", three, "phone_room", false, true, DiarizeTrack::Others, 3},
      {"both sides, far end heard", three, {}, false, true, {}, 2},
      {"both sides, nothing from afar", three, {}, false, false, {}, 3},
      {"one local speaker, far end heard", three, {}, true, true, {}, 2},
      {"one local speaker, nothing from afar", three, {}, true, false, {}, 3},
      {"only me as others",
       {{"Me", AttendeeRole::Self}},
       {},
       false,
       false,
       DiarizeTrack::Others,
       {}},
      {"nobody listed", {}, {}, false, false, DiarizeTrack::Mic, {}},
  };
  session_.add_chunk(1, std::vector<std::int16_t>(160, 0), std::vector<std::int16_t>(160, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.manifest.attendees = c.attendees;
    session_.manifest.recording_kind = c.kind;
    session_.manifest.single_local_speaker = c.single_local;
    session_.system_segments(0).clear();
    if (c.system_speech) session_.system_segments(0).push_back(spoken(0, 1000));
    session_.write();
    auto count = attendee_speaker_count(session_.folder, "s1", c.track);
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, c.expected);
  }
}

TEST_F(SessionCountsTest, TheLastRunsCountAndTheOutcomeAsJson) {
  session_.write();
  EXPECT_EQ(diarize_count_json(read_diarize_count(session_.folder, "s1").value()), "null");
  session_.manifest.diarize_count =
      records::DiarizeCount{records::DiarizeCountSource::Voiceprints, std::nullopt, 2};
  session_.write();
  EXPECT_EQ(diarize_count_json(read_diarize_count(session_.folder, "s1").value()),
            R"({"source":"voiceprints","requested":null,"found":2})");
  EXPECT_EQ(diarize_outcome_json({3, 2, 3, 10, 12, records::DiarizeCountSource::Typed}),
            R"({"speakers":3,"clustered":2,"count":3,"segments_labeled":10,"segments_seen":12,)"
            R"("count_source":"typed"})");

  EXPECT_EQ(read_diarize_count(dir_.path() / "gone", "gone").error(),
            DiarizeError::of(DiarizeError::Kind::SessionNotFound, "gone"));
  testing::write_text(session_.folder / "manifest.json", "{");
  EXPECT_TRUE(
      read_diarize_count(session_.folder, "s1").error().text.starts_with("parse manifest: "));
  fs::remove(session_.folder / "manifest.json");
  EXPECT_EQ(attendee_speaker_count(session_.folder, "s1", {}).error().kind, DiarizeError::Kind::Io);
}

}  // namespace
}  // namespace tamsu::diarize
