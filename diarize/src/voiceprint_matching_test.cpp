#include "tamsu/diarize/voiceprint_matching.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tamsu/diarize/testing/voiceprint_vault.hpp"
#include "tamsu/diarize/voiceprint_edits.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/sessions/speakers.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/voiceprints/encoder.hpp"
#include "tamsu/voiceprints/samples.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"

namespace tamsu::diarize {
namespace {

namespace fs = std::filesystem;
using testing::SessionFixture;
using testing::spoken;
using voiceprints::testing::kHighVoice;
using voiceprints::testing::kLowVoice;
using voiceprints::testing::kMiddleVoice;
using voiceprints::testing::tone_track;
using voiceprints::testing::ToneSpan;

bool log_has(const log::Capture& capture, std::string_view text) {
  const auto records = capture.records();
  return std::any_of(records.begin(), records.end(), [&](const log::CapturedRecord& r) {
    return r.message.find(text) != std::string::npos;
  });
}

class VoiceprintMatchingTest : public testing::PitchModelVaultTest {
 protected:
  // The encoder's vector of 12 s of one voice, as an enrolled voiceprint.
  void enrol(std::string id, std::string name, double hz) {
    auto encoder = voiceprints::load_voice_encoder(/*pooled=*/false);
    ASSERT_TRUE(encoder);
    auto vector = voiceprints::encode_pcm(*encoder, tone_track(12000, {{0, 12000, hz}}, 9));
    ASSERT_TRUE(vector);
    records::Voiceprint v = testing::voiceprint(std::move(id), std::move(name));
    records::Sample sample;
    sample.model = std::string(voiceprints::kEmbeddingModelId);
    sample.v = voiceprints::encode_vector_b64(*vector);
    v.samples.push_back(std::move(sample));
    add(std::move(v));
  }

  // One chunk of 40 s of the far end: cluster 1 speaks in turns of 3 s at
  // `first` Hz, then cluster 2 at `second` Hz (its first turn at `first` Hz
  // too when `mixed`), each turn its own segment.
  void make_session(double first, double second, bool mixed = false) {
    session_.emplace(library_.path() / "s1");
    std::vector<ToneSpan> far;
    std::vector<records::Segment> segments;
    for (std::uint32_t turn = 0; turn < 8; ++turn) {
      const std::uint32_t start = 1000 + 4500 * turn;
      const bool second_voice = turn >= 4;
      far.push_back({start, start + 3000, second_voice && !(mixed && turn == 4) ? second : first});
      segments.push_back(spoken(start, start + 3000, second_voice ? 2U : 1U));
    }
    session_->add_chunk(1, tone_track(40000, {}), tone_track(40000, far));
    session_->system_segments(0) = segments;
    session_->manifest.diarization_id = "run-1";
    session_->write();
  }

  std::vector<std::string> session_ids_of(std::string_view id) {
    auto ids = vault_.read_keys([&](const records::DecryptedKeys& keys) {
      for (const auto& v : keys.voiceprints) {
        if (v.id == id) return v.session_ids;
      }
      return std::vector<std::string>{};
    });
    return ids.value_or(std::vector<std::string>{});
  }

  std::optional<records::SpeakerLabel> label_of(std::uint32_t cluster) {
    for (const auto& label : session_->stored_manifest().speaker_map) {
      if (label.cluster_id == cluster) return label;
    }
    return std::nullopt;
  }

  std::string meta_name_of(const std::string& cluster) {
    const records::SessionMeta meta = recording::read_session_meta(session_->folder);
    auto run = meta.speaker_maps.find("run-1");
    if (run == meta.speaker_maps.end()) return {};
    auto edit = run->second.find(cluster);
    return edit == run->second.end() ? std::string() : edit->second.display_name;
  }

  std::expected<std::uint32_t, DiarizeError> match() {
    return match_clusters_to_voiceprints(profile_, vault_, session_->folder, "s1");
  }

  tamsu::testing::ScopedEnv threshold_env_{"TAMSU_VOICEPRINT_THRESHOLD", nullptr};
  // Plain session files: the vault's profile would want them sealed.
  tamsu::testing::TempDir library_{"tamsu-match-sessions"};
  std::optional<SessionFixture> session_;
};

TEST_F(VoiceprintMatchingTest, NamesTheMatchingClusterInTheSessionAndTheVault) {
  enrol("vp-ana", "Ana", kLowVoice);
  make_session(kLowVoice, kHighVoice);
  EXPECT_EQ(unlabelled_clusters_in_folder(session_->folder).value(),
            (std::vector<std::uint32_t>{1, 2}));

  auto named = match();
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(*named, 1U);
  const auto label = label_of(1);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->display_name, "Ana");
  EXPECT_EQ(label->voiceprint_id, "vp-ana");
  ASSERT_TRUE(label->match_confidence);
  EXPECT_GE(*label->match_confidence, 0.62F);
  EXPECT_FALSE(label_of(2));
  EXPECT_EQ(meta_name_of("1"), "Ana");
  EXPECT_EQ(session_ids_of("vp-ana"), std::vector<std::string>{"s1"});

  // Named clusters are left alone: a second pass names nothing.
  EXPECT_EQ(unlabelled_session_clusters(session_->folder, "s1").value(),
            std::vector<std::uint32_t>{2});
  EXPECT_EQ(match().value(), 0U);
  EXPECT_EQ(session_ids_of("vp-ana"), std::vector<std::string>{"s1"});
}

TEST_F(VoiceprintMatchingTest, AVoiceprintNamesASecondClusterOnlyWhenItIsTheSameVoice) {
  enrol("vp-ana", "Ana", kLowVoice);
  {
    // The same voice split into two clusters: both take the voiceprint.
    make_session(kLowVoice, kLowVoice);
    log::Capture capture;
    // Both names reach the vault in one save.
    EXPECT_EQ(testing::file_events(profile_, "keys.vault.json", IN_MOVED_TO,
                                   [&] { EXPECT_EQ(match().value(), 2U); }),
              1);
    EXPECT_TRUE(log_has(capture, "reads as the same voice as cluster"));
    EXPECT_EQ(label_of(2).value().voiceprint_id, "vp-ana");
    EXPECT_EQ(session_ids_of("vp-ana"), std::vector<std::string>{"s1"});
  }
  fs::remove_all(session_->folder);
  {
    // A cluster that is mostly another voice but clears a low bar against
    // the same voiceprint yields it to the closer cluster.
    tamsu::testing::ScopedEnv low_bar("TAMSU_VOICEPRINT_THRESHOLD", "0.05");
    make_session(kLowVoice, kHighVoice, /*mixed=*/true);
    log::Capture capture;
    EXPECT_EQ(match().value(), 1U);
    EXPECT_TRUE(log_has(capture, "cluster 2 yields vp vp-ana")) << [&] {
      std::string all;
      for (const auto& r : capture.records()) all += r.message + "\n";
      return all;
    }();
    EXPECT_FALSE(label_of(2));
  }
  fs::remove_all(session_->folder);
  {
    // A cluster that yields its best voiceprint is not given its second:
    // with no bar at all, every voiceprint is a candidate of every cluster.
    enrol("vp-mo", "Mo", kMiddleVoice);
    tamsu::testing::ScopedEnv no_bar("TAMSU_VOICEPRINT_THRESHOLD", "0");
    make_session(kLowVoice, kHighVoice, /*mixed=*/true);
    log::Capture capture;
    EXPECT_EQ(match().value(), 1U);
    EXPECT_TRUE(log_has(capture, "cluster 2 yields vp vp-ana"));
    EXPECT_FALSE(label_of(2));
    EXPECT_EQ(label_of(1).value().voiceprint_id, "vp-ana");
  }
}

TEST_F(VoiceprintMatchingTest, LockedEmptyAndMissingCases) {
  make_session(kLowVoice, kHighVoice);
  // No voiceprint: nothing to do, and the session is not looked at.
  EXPECT_EQ(match_clusters_to_voiceprints(profile_, vault_, profile_ / "gone", "gone").value(), 0U);
  enrol("vp-ana", "Ana", kLowVoice);
  auto missing = match_clusters_to_voiceprints(profile_, vault_, profile_ / "gone", "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DiarizeError::of(DiarizeError::Kind::SessionNotFound, "gone"));
  lock();
  auto locked = match();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, DiarizeError::Kind::VaultLocked);
  EXPECT_FALSE(label_of(1));
}

// A speakers file that does not read hides the run its names belong to:
// a match then would file them under no run and mark the clusters named
// for good. The session is refused until the file reads again, and then
// named under its own run.
TEST_F(VoiceprintMatchingTest, ASpeakersFileThatDoesNotReadLeavesTheSessionUnnamed) {
  enrol("vp-ana", "Ana", kLowVoice);
  make_session(kLowVoice, kHighVoice);
  testing::write_text(session_->folder / "speakers.json", "{\"schema_version\": 2, \"diariz");
  const std::string keys_before = testing::read_text(profile_ / "keys.vault.json");
  auto refused = match();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DiarizeError::Kind::Recording);
  EXPECT_NE(refused.error().text.find("speakers.json"), std::string::npos) << refused.error().text;
  EXPECT_TRUE(session_->stored_manifest().speaker_map.empty());
  for (const auto& [run, edits] : recording::read_session_meta(session_->folder).speaker_maps) {
    EXPECT_TRUE(edits.empty()) << run;
  }
  EXPECT_TRUE(session_ids_of("vp-ana").empty());
  EXPECT_EQ(testing::read_text(profile_ / "keys.vault.json"), keys_before);

  testing::write_text(session_->folder / "speakers.json",
                      R"({"schema_version": 2, "diarization_id": "run-1", "speakers": []})");
  auto named = match();
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(*named, 1U);
  EXPECT_EQ(meta_name_of("1"), "Ana");
}

TEST_F(VoiceprintMatchingTest, AVaultThatCannotBeSavedStillLeavesTheNamesInTheSession) {
  enrol("vp-ana", "Ana", kLowVoice);
  make_session(kLowVoice, kHighVoice);
  log::Capture capture;
  // The key set's file cannot be written where this match saves it.
  auto named =
      match_clusters_to_voiceprints(profile_ / "no-such-profile", vault_, session_->folder, "s1");
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(*named, 1U);
  EXPECT_EQ(label_of(1).value().display_name, "Ana");
  EXPECT_EQ(meta_name_of("1"), "Ana");
  EXPECT_TRUE(session_ids_of("vp-ana").empty());  // rolled back with the failed save
  EXPECT_TRUE(log_has(capture, "voiceprint sessions not saved"));

  // The vault locked after the match took its copy of the voiceprints: the
  // session is named all the same, and the warning says why.
  fs::remove_all(session_->folder);
  make_session(kLowVoice, kHighVoice);
  const testing::FirstReadClock locking([this] { lock(); });
  log::Capture locked_log;
  auto named_locked =
      match_clusters_to_voiceprints(profile_, vault_, session_->folder, "s1", locking);
  ASSERT_TRUE(named_locked) << named_locked.error().display();
  EXPECT_EQ(*named_locked, 1U);
  EXPECT_EQ(label_of(1).value().display_name, "Ana");
  EXPECT_EQ(meta_name_of("1"), "Ana");
  EXPECT_TRUE(log_has(locked_log, "s1: voiceprint sessions not saved: vault is locked"));
  unlock();
  EXPECT_TRUE(session_ids_of("vp-ana").empty());
}

// The match names from copies taken seconds before it writes: what the user
// did meanwhile wins. Each case runs when the match first reads the time,
// after its copies and before its first write.
TEST_F(VoiceprintMatchingTest, ANameGivenOrAVoiceprintDeletedOrRenamedMeanwhileWins) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::uint32_t named;
    std::string label;                         // cluster 1's name afterwards, empty for none
    std::optional<std::string> voiceprint_id;  // also the one that lists the session
  };
  const Case cases[] = {
      {"named by the user",
       [this] {
         ASSERT_TRUE(sessions::set_session_speaker_label(session_->folder, "s1",
                                                         {1, "Bea", std::nullopt}, 9000));
       },
       0, "Bea", std::nullopt},
      {"voiceprint deleted",
       [this] { ASSERT_TRUE(delete_voiceprint(profile_, vault_, "vp-ana", common::real_clock())); },
       0, "", std::nullopt},
      {"voiceprint renamed",
       [this] {
         ASSERT_TRUE(rename_voiceprint(profile_, vault_, {"vp-ana", "Ana Lima", std::nullopt}, {},
                                       common::real_clock()));
       },
       1, "Ana Lima", "vp-ana"},
      // As a phone's voices are merged: the voiceprint folded into the one
      // that stays, its id remembered with where it went.
      {"voiceprint merged into another",
       [this] {
         ASSERT_TRUE(vault::update_voiceprint_store<bool>(
             profile_, vault_,
             [](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
               std::erase_if(keys.voiceprints, [](const auto& v) { return v.id == "vp-ana"; });
               keys.voiceprints.push_back(testing::voiceprint("vp-ana-2", "Ana L."));
               records::note_voice_removed(keys, "vp-ana", 9000);
               std::ranges::find(keys.voice_deleted, "vp-ana", &records::Tombstone::id)->into =
                   "vp-ana-2";
               return true;
             }));
       },
       1, "Ana L.", "vp-ana-2"},
      // The removal's own edit of the cluster, with no name, stands.
      {"speaker removed by the user",
       [this] { ASSERT_TRUE(sessions::remove_speaker_cluster(session_->folder, "s1", 1, 9000)); },
       0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enrol("vp-ana", "Ana", kLowVoice);
    make_session(kLowVoice, kHighVoice);
    const testing::FirstReadClock meanwhile(c.meanwhile);
    auto named = match_clusters_to_voiceprints(profile_, vault_, session_->folder, "s1", meanwhile);
    ASSERT_TRUE(named) << named.error().display();
    EXPECT_EQ(*named, c.named);
    const auto label = label_of(1);
    EXPECT_EQ(label ? label->display_name : std::string(), c.label);
    EXPECT_EQ(label ? label->voiceprint_id : std::nullopt, c.voiceprint_id);
    EXPECT_EQ(meta_name_of("1"), c.label);
    EXPECT_EQ(session_ids_of(c.voiceprint_id.value_or("vp-ana")),
              c.named > 0 ? std::vector<std::string>{"s1"} : std::vector<std::string>{});
    fs::remove_all(session_->folder);
    for (const char* id : {"vp-ana", "vp-ana-2"})
      (void)delete_voiceprint(profile_, vault_, id, common::real_clock());
  }
}

// A write of the session that fails part way ends the match, but each
// voiceprint that already names one of its clusters lists the session: the
// next match leaves a named cluster alone, so nothing would list it later.
TEST_F(VoiceprintMatchingTest, AWriteThatFailsPartWayLeavesEveryNamingVoiceprintListingTheSession) {
  std::size_t stopped_between = 0;
  for (std::size_t step = 1;; ++step) {
    SCOPED_TRACE(step);
    enrol("vp-ana", "Ana", kLowVoice);
    enrol("vp-bo", "Bo", kHighVoice);
    make_session(kLowVoice, kHighVoice);
    std::optional<syncsafe::testing::WriteFaults> faults(std::in_place, session_->folder, step);
    auto named = match();
    const bool fired = faults->fired();
    faults.reset();
    if (!fired) {
      ASSERT_TRUE(named) << named.error().display();
      EXPECT_EQ(*named, 2U);
      break;
    }
    EXPECT_FALSE(named);
    std::size_t labelled = 0;
    for (const std::string& vp : {std::string("vp-ana"), std::string("vp-bo")}) {
      const bool names_a_cluster = std::ranges::any_of(
          session_->stored_manifest().speaker_map,
          [&](const records::SpeakerLabel& l) { return l.voiceprint_id == vp; });
      labelled += names_a_cluster ? 1 : 0;
      EXPECT_EQ(session_ids_of(vp),
                names_a_cluster ? std::vector<std::string>{"s1"} : std::vector<std::string>{})
          << vp;
    }
    if (labelled == 1) ++stopped_between;
    fs::remove_all(session_->folder);
    for (const char* id : {"vp-ana", "vp-bo"})
      (void)delete_voiceprint(profile_, vault_, id, common::real_clock());
  }
  EXPECT_GT(stopped_between, 0U);  // some step fell between the two clusters' writes
}

}  // namespace
}  // namespace tamsu::diarize
