#include "tamsu/diarize/voiceprint_enrolment.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tamsu/diarize/speaker_samples.hpp"
#include "tamsu/diarize/testing/voiceprint_vault.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/sessions/speakers.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/voiceprints/samples.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"

namespace tamsu::diarize {
namespace {

namespace fs = std::filesystem;
using testing::SessionFixture;
using testing::spoken;
using testing::voiceprint;
using voiceprints::testing::kHighVoice;
using voiceprints::testing::kLowVoice;
using voiceprints::testing::tone_track;
using voiceprints::testing::ToneSpan;
using Kind = DiarizeError::Kind;

class EnrolmentTest : public testing::PitchModelVaultTest {
 protected:
  void SetUp() override {
    PitchModelVaultTest::SetUp();
    contacts_.find =
        [this](const Person& p) -> std::expected<std::optional<std::string>, DiarizeError> {
      auto id = library::find_contact_id(library_ctx(), p.name, p.email);
      if (!id) return std::unexpected(DiarizeError::of(Kind::Io, id.error().text));
      return *id;
    };
    contacts_.store = [this](const std::string& id,
                             const Person& p) -> std::expected<std::string, DiarizeError> {
      auto stored = library::upsert_contact(library_ctx(), p.name, p.email, id);
      if (!stored) return std::unexpected(DiarizeError::of(Kind::Io, stored.error().text));
      return std::move(*stored);
    };
  }

  library::LibraryContext library_ctx() const {
    library::LibraryContext ctx;
    ctx.profile_dir = profile_;
    ctx.clock = &clock_;
    return ctx;
  }

  // A session whose far end holds cluster 1 in turns of 3 s (every other
  // turn at `second` Hz when given) and cluster 2 once, far off.
  fs::path make_session(const std::string& id, std::uint32_t turns = 8,
                        std::optional<double> second = {}, std::uint32_t turn_ms = 3000) {
    SessionFixture session(sessions_.path() / id);
    std::vector<ToneSpan> far;
    std::vector<records::Segment> segments;
    for (std::uint32_t turn = 0; turn < turns; ++turn) {
      const std::uint32_t start = 1000 + 4500 * turn;
      far.push_back({start, start + turn_ms, second && turn % 2 == 1 ? *second : kLowVoice});
      segments.push_back(spoken(start, start + turn_ms, 1U));
    }
    session.add_chunk(1, tone_track(60000, {}), tone_track(60000, far));
    session.system_segments(0) = segments;
    session.manifest.diarization_id = "run-1";
    session.write();
    return session.folder;
  }

  std::expected<EnrollOutcome, DiarizeError> enrol(const fs::path& folder, std::string name,
                                                   std::optional<std::string> email = {},
                                                   bool allow_mixed = false) {
    records::EnrollFromSpeakerRequest request{folder.filename().string(), 1, std::move(name),
                                              std::move(email), allow_mixed};
    return enroll_voiceprint(profile_, vault_, folder, request, 65, contacts_, clock_);
  }

  std::vector<records::Contact> contacts() const {
    return library::load_contacts(profile_).value_or(std::vector<records::Contact>{});
  }

  common::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(7000))};
  tamsu::testing::TempDir sessions_{"tamsu-enrol-sessions"};
  ContactsPort contacts_;
};

TEST_F(EnrolmentTest, AClusterBecomesTheVoiceOfAPersonAndIsLinkedInTheSession) {
  const fs::path a = make_session("session-a");
  auto outcome = enrol(a, "  Ana ", std::string("  "));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->vector_dim, 256U);
  EXPECT_EQ(outcome->samples_ms, 30000U);
  EXPECT_EQ(outcome->voiceprint_id.size(), 36U);

  records::DecryptedKeys keys = reopened();
  ASSERT_EQ(keys.voiceprints.size(), 1U);
  const records::Voiceprint& ana = keys.voiceprints[0];
  EXPECT_EQ(ana.id, outcome->voiceprint_id);
  EXPECT_EQ(ana.display_name, "Ana");
  EXPECT_FALSE(ana.email);
  EXPECT_EQ(ana.session_ids, std::vector<std::string>{"session-a"});
  EXPECT_EQ(ana.created_at_unix_seconds, 7000);
  EXPECT_EQ(ana.updated_at_unix_seconds, 7000);
  ASSERT_EQ(ana.samples.size(), 1U);
  EXPECT_EQ(ana.samples[0].model, "wespeaker-voxceleb-resnet34-LM");
  EXPECT_EQ(ana.samples[0].key, session_sample_key(a, "session-a", 1));
  EXPECT_EQ(ana.samples[0].key.session, "session-a");
  EXPECT_EQ(ana.samples[0].key.diarization_id, "run-1");
  EXPECT_EQ(ana.samples[0].key.speaker, 1U);
  EXPECT_EQ(voiceprints::decode_vector_b64(ana.samples[0].v).value().size(), 256U);

  // The contact, the manifest's entry and meta.json all name Ana.
  ASSERT_EQ(contacts().size(), 1U);
  EXPECT_EQ(ana.contact_id, contacts()[0].id);
  const records::SessionManifest manifest = SessionFixture(a).stored_manifest();
  ASSERT_EQ(manifest.speaker_map.size(), 1U);
  EXPECT_EQ(manifest.speaker_map[0].cluster_id, 1U);
  EXPECT_EQ(manifest.speaker_map[0].display_name, "Ana");
  EXPECT_EQ(manifest.speaker_map[0].voiceprint_id, ana.id);
  EXPECT_EQ(manifest.speaker_map[0].contact_id, ana.contact_id);
  EXPECT_FALSE(manifest.speaker_map[0].match_confidence);
  const records::SessionMeta meta = recording::read_session_meta(a);
  ASSERT_FALSE(meta.speaker_maps.empty());
  EXPECT_EQ(meta.speaker_maps.begin()->second.at("1").display_name, "Ana");

  // The same cluster again replaces its sample; another session's "ana"
  // adds one and takes that spelling.
  clock_.advance(std::chrono::seconds(10));
  ASSERT_TRUE(enrol(a, "Ana"));
  EXPECT_EQ(reopened().voiceprints.at(0).samples.size(), 1U);
  const fs::path b = make_session("session-b");
  auto again = enrol(b, "ana");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->voiceprint_id, ana.id);
  keys = reopened();
  ASSERT_EQ(keys.voiceprints.size(), 1U);
  EXPECT_EQ(keys.voiceprints[0].display_name, "ana");
  EXPECT_EQ(keys.voiceprints[0].samples.size(), 2U);
  EXPECT_EQ(keys.voiceprints[0].session_ids, (std::vector<std::string>{"session-a", "session-b"}));
  EXPECT_EQ(contacts().size(), 1U);
}

TEST_F(EnrolmentTest, TwoVoiceprintsOfOneNameAreNeverMergedByItself) {
  ASSERT_TRUE(vault::update_voiceprint_store<bool>(
      profile_, vault_, [](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
        keys.voiceprints.push_back(voiceprint("vp-1", "Ana"));
        keys.voiceprints.push_back(voiceprint("vp-2", "ANA"));
        return true;
      }));
  const std::string before = key_file();
  auto refused = enrol(make_session("s1"), "Ana");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            DiarizeError::of(Kind::Config, "2 voiceprints match Ana: rename one or add an e-mail"));
  EXPECT_EQ(key_file(), before);
  EXPECT_TRUE(contacts().empty());
  // Once one of them has another address, the other one is the person.
  ASSERT_TRUE(
      rename_voiceprint(profile_, vault_, {"vp-2", "ANA", "ana.two@example.org"}, {}, clock_));
  auto other = enrol(make_session("s2"), "Ana", std::string("ana@example.org"));
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(other->voiceprint_id, "vp-1");
  const records::DecryptedKeys keys = reopened();
  ASSERT_EQ(keys.voiceprints.size(), 2U);
  EXPECT_EQ(keys.voiceprints[0].samples.size(), 1U);
  EXPECT_EQ(keys.voiceprints[0].email, "ana@example.org");
  EXPECT_TRUE(keys.voiceprints[1].samples.empty());
}

// The speakers panel sends no address when the user typed only the name: the
// voiceprint found by that name keeps the address it has, as the contact
// does, so that another person of that name with another address is still
// told apart rather than fused into it.
TEST_F(EnrolmentTest, AnEnrolmentWithoutAnAddressKeepsTheVoiceprintsAddress) {
  auto first = enrol(make_session("s1"), "Ana", std::string("ana@example.org"));
  ASSERT_TRUE(first) << first.error().display();
  auto second = enrol(make_session("s2"), "Ana");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->voiceprint_id, first->voiceprint_id);
  records::DecryptedKeys keys = reopened();
  ASSERT_EQ(keys.voiceprints.size(), 1U);
  EXPECT_EQ(keys.voiceprints[0].email, "ana@example.org");
  EXPECT_EQ(keys.voiceprints[0].samples.size(), 2U);
  ASSERT_EQ(contacts().size(), 1U);
  EXPECT_EQ(contacts()[0].emails, std::vector<std::string>{"ana@example.org"});

  auto other = enrol(make_session("s3"), "Ana", std::string("ana.two@example.org"));
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_NE(other->voiceprint_id, first->voiceprint_id);
  keys = reopened();
  ASSERT_EQ(keys.voiceprints.size(), 2U);
  EXPECT_EQ(keys.voiceprints[0].samples.size(), 2U);
  EXPECT_EQ(keys.voiceprints[1].email, "ana.two@example.org");
}

// A voiceprint a phone stamped a little ahead of this clock and enrolled
// again here: the enrolment must be its latest update, or the phone's
// unchanged copy wins the next merge and its name and contact with it.
TEST_F(EnrolmentTest, AnEnrolmentOutranksAVoiceprintStampedAhead) {
  ASSERT_TRUE(enrol(make_session("s1"), "Ana"));
  ASSERT_TRUE(vault::update_voiceprint_store<bool>(
      profile_, vault_, [](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
        keys.voiceprints.at(0).updated_at_unix_seconds = 7200;
        return true;
      }));
  ASSERT_TRUE(enrol(make_session("s2"), "Ana"));
  EXPECT_GT(reopened().voiceprints.at(0).updated_at_unix_seconds.value_or(0), 7200);
}

TEST_F(EnrolmentTest, SeventeenKeyedSamplesKeepTheNewestSixteen) {
  // Sixteen older samples from other sessions.
  ASSERT_TRUE(vault::update_voiceprint_store<bool>(
      profile_, vault_, [](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
        records::Voiceprint v = voiceprint("vp-ana", "Ana");
        for (std::uint32_t i = 0; i < 16; ++i) {
          v.samples.push_back(
              {voiceprints::voice_sample_key("old-" + std::to_string(i), std::nullopt, 1),
               "wespeaker-voxceleb-resnet34-LM",
               voiceprints::encode_vector_b64(std::vector<float>(256, 0.1F)),
               100 + i,
               {}});
        }
        keys.voiceprints.push_back(std::move(v));
        return true;
      }));
  ASSERT_TRUE(enrol(make_session("s1"), "Ana"));
  const records::DecryptedKeys stored = reopened();
  const auto& samples = stored.voiceprints.at(0).samples;
  ASSERT_EQ(samples.size(), 16U);
  EXPECT_EQ(samples.front().key.session, "s1");
  for (const auto& s : samples) EXPECT_NE(s.key.session, "old-0");
}

TEST_F(EnrolmentTest, EveryCheckRunsBeforeAnythingIsWritten) {
  const std::string before = key_file();
  const fs::path one = make_session("s1");
  EXPECT_EQ(enrol(one, "   ").error(), DiarizeError::of(Kind::Config, "display name is required"));
  EXPECT_EQ(enrol(sessions_.path() / "gone", "Ana").error(),
            DiarizeError::of(Kind::SessionNotFound, "gone"));

  // Under a second of clean speech.
  const fs::path short_one = make_session("s2", 1, {}, 700);
  auto picked = pick_speaker_sample_windows(short_one, 1, 30000, true);
  ASSERT_TRUE(picked);
  ASSERT_LT(picked->samples.size(), 16000U);
  EXPECT_EQ(enrol(short_one, "Ana").error(),
            DiarizeError::of(Kind::Config,
                             fmt::format("cluster 1: not enough speech ({} samples) to enroll",
                                         picked->samples.size())));

  // Two voices in one cluster, unless the user says it is one.
  const fs::path mixed = make_session("s3", 8, kHighVoice);
  EXPECT_EQ(enrol(mixed, "Ana").error(),
            DiarizeError::of(Kind::Config,
                             "cluster 1 does not read as one clear voice — re-diarize this "
                             "session, or save it anyway if you know this is one speaker"));

  // No models at all.
  {
    tamsu::testing::ScopedEnv no_models("TAMSU_VOICEPRINT_DIR", (profile_ / "none").c_str());
    auto missing = enrol(one, "Ana");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("voiceprint model: ")) << missing.error().text;
  }
  EXPECT_EQ(key_file(), before);
  EXPECT_TRUE(contacts().empty());
  EXPECT_TRUE(SessionFixture(one).stored_manifest().speaker_map.empty());

  // A locked vault: nothing of the person is kept anywhere.
  lock();
  EXPECT_EQ(enrol(one, "Ana").error().kind, Kind::VaultLocked);
  EXPECT_TRUE(contacts().empty());
  EXPECT_TRUE(SessionFixture(one).stored_manifest().speaker_map.empty());
  unlock();
  auto saved = enrol(mixed, "Ana", {}, /*allow_mixed=*/true);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(reopened().voiceprints.size(), 1U);
}

// Another window may change the contacts while the enrolment runs: make the
// person's contact (an attendee typed on the session screen), or rename the
// one the enrolment found (a voiceprint renamed, its contact following). The
// voiceprint and the session's speaker then link to the contact that is the
// person, never to an id no contact has, and no two contacts share an id.
TEST_F(EnrolmentTest, TheContactsChangedMeanwhileLeaveEveryLinkOnThePersonsContact) {
  struct Case {
    const char* name;
    const char* person;
    bool known_before;
    // The other window's change, given the id the look found (empty: none).
    std::function<void(const std::string& found)> meanwhile;
  };
  const Case cases[] = {
      {"made meanwhile", "Ana", false,
       [&](const std::string&) { EXPECT_TRUE(library::upsert_contact(library_ctx(), "Ana")); }},
      {"renamed meanwhile", "Bo", true,
       [&](const std::string& found) {
         EXPECT_TRUE(
             library::contacts_after_voiceprint_rename(library_ctx(), found, "Cy", std::nullopt));
       }},
  };
  const auto find = contacts_.find;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.known_before) {
      ASSERT_TRUE(library::upsert_contact(library_ctx(), c.person));
    }
    const fs::path folder = make_session(std::string("session-") + c.person);
    contacts_.find = [&](const Person& p) {
      auto found = find(p);
      c.meanwhile(found && *found ? **found : std::string());
      return found;
    };
    auto outcome = enrol(folder, c.person);
    contacts_.find = find;
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(outcome->not_updated.empty());

    std::set<std::string> ids;
    std::string persons;
    for (const records::Contact& contact : contacts()) {
      EXPECT_TRUE(ids.insert(contact.id).second) << "two contacts share " << contact.id;
      if (contact.display_name == c.person) {
        EXPECT_TRUE(persons.empty());
        persons = contact.id;
      }
    }
    ASSERT_FALSE(persons.empty());
    const records::DecryptedKeys keys = reopened();
    auto voiceprint =
        std::ranges::find(keys.voiceprints, outcome->voiceprint_id, &records::Voiceprint::id);
    ASSERT_NE(voiceprint, keys.voiceprints.end());
    EXPECT_EQ(voiceprint->contact_id, persons);
    const records::SessionManifest manifest = SessionFixture(folder).stored_manifest();
    ASSERT_EQ(manifest.speaker_map.size(), 1U);
    EXPECT_EQ(manifest.speaker_map[0].contact_id, persons);
  }
}

// Once the voiceprint is saved the enrolment has happened: a contact list or
// a session file that cannot be written afterwards is reported beside it.
TEST_F(EnrolmentTest, WhatCannotBeUpdatedAfterTheSaveIsReportedBesideTheEnrolment) {
  struct Case {
    const char* name;
    bool contact_fails;
    bool session_breaks;
    std::vector<std::string> not_updated;
  };
  const Case cases[] = {
      {"contact list", true, false, {"The contact list was not updated (disk full)."}},
      {"session", false, true, {"This meeting's speaker name was not saved ("}},
  };
  const auto store = contacts_.store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = make_session(std::string("s-") + std::string(c.name).substr(0, 1));
    contacts_.store = [&](const std::string& id,
                          const Person& p) -> std::expected<std::string, DiarizeError> {
      if (c.session_breaks) testing::write_text(folder / "manifest.json", "{not json");
      if (c.contact_fails) return std::unexpected(DiarizeError::of(Kind::Io, "disk full"));
      return store(id, p);
    };
    auto outcome = enrol(folder, "Ana");
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_EQ(outcome->not_updated.size(), 1U);
    EXPECT_TRUE(outcome->not_updated[0].starts_with(c.not_updated[0])) << outcome->not_updated[0];
    EXPECT_EQ(reopened().voiceprints.at(0).id, outcome->voiceprint_id);
    EXPECT_NE(enroll_outcome_json(*outcome).find(R"("not_updated":[")"), std::string::npos);
    if (!c.session_breaks) {
      EXPECT_EQ(SessionFixture(folder).stored_manifest().speaker_map.at(0).voiceprint_id,
                outcome->voiceprint_id);
    }
  }
  contacts_.store = store;
  auto clean = enrol(make_session("s-clean"), "Ana");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->not_updated.empty());
  EXPECT_NE(enroll_outcome_json(*clean).find(R"("not_updated":[])"), std::string::npos);
}

// The voice is read from the clusters of the run the user looked at; a
// diarization that ends while the enrolment waits for the voice model
// numbers the clusters anew, and its cluster 1 may be someone else. The
// voice is still the person's, so it is saved under the run it came from,
// but the new run's speaker is not given the name.
TEST_F(EnrolmentTest, VoicesGroupedAgainMeanwhileAreNotNamedAfterTheOldCluster) {
  const fs::path folder = make_session("regrouped");
  const auto find = contacts_.find;
  std::string new_run;
  contacts_.find = [&](const Person& p) {
    auto restarted = recording::restart_session_speakers(folder, {});
    EXPECT_TRUE(restarted);
    new_run = restarted.value_or("");
    return find(p);
  };
  auto outcome = enrol(folder, "Ana");
  contacts_.find = find;
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_EQ(outcome->not_updated.size(), 1U);
  EXPECT_EQ(outcome->not_updated[0],
            "This meeting's voices were grouped again meanwhile, so its speaker was not named; "
            "name them again.");
  const records::DecryptedKeys keys = reopened();
  ASSERT_EQ(keys.voiceprints.size(), 1U);
  ASSERT_EQ(keys.voiceprints[0].samples.size(), 1U);
  EXPECT_EQ(keys.voiceprints[0].samples[0].key.diarization_id, "run-1");
  EXPECT_TRUE(SessionFixture(folder).stored_manifest().speaker_map.empty());
  const records::SessionMeta meta = recording::read_session_meta(folder);
  const auto names = meta.speaker_maps.find(new_run);
  EXPECT_TRUE(names == meta.speaker_maps.end() || !names->second.contains("1"));
}

// The user removes the speaker while its voice is taken: the voice stays
// saved, as asked, but the removed speaker does not come back into the
// session under the enrolment's name.
TEST_F(EnrolmentTest, ASpeakerRemovedMeanwhileIsNotBroughtBack) {
  const fs::path folder = make_session("removed");
  const auto find = contacts_.find;
  contacts_.find = [&](const Person& p) {
    EXPECT_TRUE(sessions::remove_speaker_cluster(folder, "removed", 1, 7000));
    return find(p);
  };
  auto outcome = enrol(folder, "Ana");
  contacts_.find = find;
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(SessionFixture(folder).stored_manifest().speaker_map.empty());
  EXPECT_EQ(outcome->not_updated, (std::vector<std::string>{"This meeting's speaker was removed "
                                                            "meanwhile, so it was not named."}));
  const records::DecryptedKeys keys = reopened();
  ASSERT_EQ(keys.voiceprints.size(), 1U);
  EXPECT_EQ(keys.voiceprints[0].samples.size(), 1U);
  const std::optional<std::string> run = recording::read_session_run_id(folder);
  ASSERT_TRUE(run);
  const records::SessionMeta meta = recording::read_session_meta(folder);
  // The removal's own edit of the cluster stands.
  const auto names = meta.speaker_maps.find(*run);
  if (names != meta.speaker_maps.end() && names->second.contains("1")) {
    EXPECT_EQ(names->second.at("1").display_name, "");
  }
}

// A diarization of the other side keeps this side's clusters, their numbers
// and names under a new run, while the voiceprint's sample keeps naming the
// run it was taken in: detaching the speaker later takes that sample too.
// A cluster of the same number that a later run named on its own is
// another speaker, whose sample stays.
TEST_F(EnrolmentTest, DetachingASpeakerKeptThroughLaterRunsTakesItsSample) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> kept;  // by the two later runs
    bool enrol_again;                 // under the last run
    std::vector<std::string> left;    // the runs of the samples that stay
  };
  const Case cases[] = {
      {"kept-twice", {1}, false, {}},
      {"named-apart", {}, true, {"run-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = make_session(c.name);
    ASSERT_TRUE(enrol(folder, "Ana"));
    ASSERT_TRUE(recording::restart_session_speakers(folder, c.kept));
    ASSERT_TRUE(recording::restart_session_speakers(folder, c.kept));
    clock_.advance(std::chrono::seconds(10));
    if (c.enrol_again) {
      ASSERT_TRUE(enrol(folder, "Ana"));
    }
    auto detached =
        detach_speaker_voiceprint(profile_, vault_, folder, folder.filename().string(), 1, clock_);
    ASSERT_TRUE(detached) << detached.error().display();
    EXPECT_TRUE(*detached);
    std::vector<std::string> left;
    for (const records::Voiceprint& v : reopened().voiceprints) {
      for (const records::Sample& sample : v.samples) {
        if (sample.key.session == folder.filename().string())
          left.push_back(sample.key.diarization_id.value_or("none"));
      }
    }
    EXPECT_EQ(left, c.left);
  }
}

// The enrolment's name and link reach meta.json and the manifest as one
// step under the folder's record locks, as a naming from a window does: a
// naming waiting for the locks lands wholly before or after it, never
// between the two files (which left the enrolment's name with that
// naming's address). The record lock is held here from the moment the
// enrolment is about to link; nothing of the link may show until it goes.
TEST_F(EnrolmentTest, TheLinkWritesNeitherFileBeforeItHoldsTheSessionRecordLocks) {
  const fs::path folder = make_session("held");
  std::promise<void> linking;
  std::promise<void> held;
  const auto store = contacts_.store;
  contacts_.store = [&](const std::string& id, const Person& p) {
    linking.set_value();
    held.get_future().wait();
    return store(id, p);
  };
  std::vector<records::SpeakerLabel> seen_while_held;
  std::thread holder([&] {
    linking.get_future().wait();
    const recording::SessionLock records = recording::lock_session_records();
    held.set_value();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (seen_while_held.empty() && std::chrono::steady_clock::now() < until) {
      seen_while_held = SessionFixture(folder).stored_manifest().speaker_map;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto outcome = enrol(folder, "Ana", std::string("ana@example.org"));
  holder.join();
  contacts_.store = store;
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(outcome->not_updated.empty()) << outcome->not_updated[0];
  EXPECT_TRUE(seen_while_held.empty())
      << seen_while_held[0].display_name << " was in the manifest before meta.json";

  const records::SessionManifest manifest = SessionFixture(folder).stored_manifest();
  ASSERT_EQ(manifest.speaker_map.size(), 1U);
  EXPECT_EQ(manifest.speaker_map[0].display_name, "Ana");
  EXPECT_EQ(manifest.speaker_map[0].email, "ana@example.org");
  EXPECT_EQ(manifest.speaker_map[0].voiceprint_id, outcome->voiceprint_id);
  const records::SessionMeta meta = recording::read_session_meta(folder);
  ASSERT_EQ(meta.speaker_maps.size(), 1U);
  EXPECT_EQ(meta.speaker_maps.begin()->second.at("1").display_name, "Ana");
  EXPECT_EQ(meta.speaker_maps.begin()->second.at("1").contact_id,
            manifest.speaker_map[0].contact_id);
}

}  // namespace
}  // namespace tamsu::diarize
