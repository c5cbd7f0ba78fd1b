#include "tamsu/live_speakers/live_names_engine.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

namespace tamsu::live_speakers {
namespace {

using Script = std::function<std::uint8_t(std::uint64_t frame)>;

// One activity byte per 160 samples fed, from the script.
class ScriptedDiarizer : public SlotDiarizer {
 public:
  explicit ScriptedDiarizer(Script script) : script_(std::move(script)) {}
  std::expected<void, std::string> feed(std::span<const float> samples) override {
    fed_ += samples.size();
    while (frames.size() < fed_ / kFrameSamples) frames.push_back(script_(frames.size()));
    return {};
  }
  std::expected<void, std::string> finish() override {
    while (frames.size() < (fed_ + kFrameSamples - 1) / kFrameSamples) {
      frames.push_back(script_(frames.size()));
    }
    return {};
  }
  const std::vector<std::uint8_t>& activity() const override { return frames; }

  std::vector<std::uint8_t> frames;

 private:
  Script script_;
  std::uint64_t fed_ = 0;
};

class FixedEncoder : public SlotEncoder {
 public:
  explicit FixedEncoder(std::vector<float> vector, int* calls = nullptr)
      : vector_(std::move(vector)), calls_(calls) {}
  std::expected<std::vector<float>, std::string> encode(std::span<const std::int16_t>) override {
    if (calls_ != nullptr) ++*calls_;
    return vector_;
  }

 private:
  std::vector<float> vector_;
  int* calls_;
};

const std::vector<float> kVoice = {0.0F, 1.0F, 0.0F};

struct Fixture {
  explicit Fixture(Script script, bool with_encoder = false, std::vector<VoiceEntry> voices = {}) {
    auto d = std::make_unique<ScriptedDiarizer>(std::move(script));
    diarizer = d.get();
    list = std::make_shared<SharedVoices>();
    list->entries = std::move(voices);
    engine = std::make_unique<LiveNamesEngine>(
        std::move(d), with_encoder ? std::make_unique<FixedEncoder>(kVoice, &encodes) : nullptr,
        list, "system", 0.25);
  }
  // `seconds` of audio at the session time where the last piece ended.
  void feed(double seconds) {
    const auto n = static_cast<std::size_t>(std::llround(seconds * kSampleRate));
    std::vector<float> samples(n, 0.1F);
    note_live_audio(*engine, n, engine->anchors.empty() ? 0.0 : engine->next_chunk_s);
    ASSERT_TRUE(feed_live_engine(*engine, samples));
  }
  ScriptedDiarizer* diarizer = nullptr;
  SharedVoiceList list;
  std::unique_ptr<LiveNamesEngine> engine;
  int encodes = 0;
};

// Times computed from sample positions are within a few ulps of the
// decimal values written here.
void expect_turns(const std::vector<records::OverlayTurn>& got,
                  const std::vector<records::OverlayTurn>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].speaker, want[i].speaker) << i;
    EXPECT_NEAR(got[i].start_s, want[i].start_s, 1e-9) << i;
    EXPECT_NEAR(got[i].end_s, want[i].end_s, 1e-9) << i;
  }
}
void expect_pieces(const std::vector<TurnPiece>& got, const std::vector<TurnPiece>& want) {
  std::vector<records::OverlayTurn> a, b;
  for (const auto& p : got) a.push_back({p.speaker, p.start_s, p.end_s});
  for (const auto& p : want) b.push_back({p.speaker, p.start_s, p.end_s});
  expect_turns(a, b);
}

Script spoken(std::uint8_t bits, std::uint64_t from, std::uint64_t to) {
  return [=](std::uint64_t f) -> std::uint8_t { return f >= from && f < to ? bits : 0; };
}

TEST(LiveNamesEngine, ARunBecomesATurnAtTwentyFrames) {
  // Slot 2 speaks 19 frames, slot 5 exactly 20; slots 3 and 6 are still
  // speaking at the end, for 19 and 20 frames.
  Fixture f([](std::uint64_t frame) -> std::uint8_t {
    std::uint8_t bits = 0;
    if (frame < 19) bits |= 1U << 2;
    if (frame >= 30 && frame < 50) bits |= 1U << 5;
    if (frame >= 81) bits |= 1U << 3;
    if (frame >= 80) bits |= 1U << 6;
    return bits;
  });
  f.feed(1.0);
  expect_pieces(f.engine->closed_pieces, {{0.30, 5, 0.50}});
  expect_pieces(open_turn_pieces(*f.engine), {{0.80, 6, 1.00}});
  auto update = build_live_update(*f.engine);
  ASSERT_TRUE(update);
  // Slot 5 was first, slot 6 got its ordinal from its open piece; 2 and 3
  // got none.
  EXPECT_EQ(f.engine->ordinals, (std::map<std::uint8_t, std::uint32_t>{{5, 1}, {6, 2}}));
  ASSERT_EQ(update->tracks.size(), 2U);
  ASSERT_EQ(update->tracks[1].open.size(), 1U);
  EXPECT_NEAR(update->tracks[1].open[0].second, 1.00, 1e-9);
  EXPECT_TRUE(update->tracks[1].turns.empty());
}

TEST(LiveNamesEngine, SlotsStartingTogetherAreOrderedBySlot) {
  Fixture f(spoken(0b1001'0000 | 0b0000'0010, 10, 40));
  f.feed(0.5);
  EXPECT_EQ(f.engine->ordinals, (std::map<std::uint8_t, std::uint32_t>{{1, 1}, {4, 2}, {7, 3}}));
}

// Slot 3 talks from the start and on; slot 1 puts in 0.5 s from 1 s. Slot
// 3's turn came first, whether its run was still open when slot 1's closed
// in the same piece, or an update saw it open before.
TEST(LiveNamesEngine, OrdinalsFollowTheTurnsStartsWhateverPiecesTheAudioCameIn) {
  const std::vector<std::vector<double>> plans = {{3.0}, {0.5, 2.5}, {1.2, 1.8}, {2.56, 0.44}};
  for (const auto& plan : plans) {
    Fixture f([](std::uint64_t frame) -> std::uint8_t {
      std::uint8_t bits = 1U << 3;
      if (frame >= 100 && frame < 150) bits |= 1U << 1;
      return bits;
    });
    for (const double seconds : plan) {
      f.feed(seconds);
      (void)build_live_update(*f.engine);
    }
    EXPECT_EQ(f.engine->ordinals, (std::map<std::uint8_t, std::uint32_t>{{3, 1}, {1, 2}}))
        << "first piece " << plan.front() << " s";
  }
}

TEST(LiveNamesEngine, AnchorsFollowGapsAndSplitTurnsAcrossThem) {
  struct Case {
    const char* what;
    double second_piece_at;
    std::size_t anchors;
  };
  const Case cases[] = {
      {"0.5 s later than the end: a gap", 1.5, 2},
      {"0.05 s later: the same stretch", 1.05, 1},
      {"earlier than the end: a jump back", 0.5, 2},
  };
  for (const Case& c : cases) {
    Fixture f(spoken(0, 0, 0));
    note_live_audio(*f.engine, 16000, 0.0);
    note_live_audio(*f.engine, 16000, c.second_piece_at);
    EXPECT_EQ(f.engine->anchors.size(), c.anchors) << c.what;
  }

  // One second at 0 s, the next at 5 s: a turn over 0.5..1.5 s of engine
  // audio lands on both sides of the gap.
  const std::vector<TimeAnchor> anchors = {{0, 0.0}, {16000, 5.0}};
  std::vector<TurnPiece> pieces;
  map_turn_to_session(anchors, 3, 0.5, 1.5, pieces);
  ASSERT_EQ(pieces.size(), 2U);
  EXPECT_DOUBLE_EQ(pieces[0].start_s, 0.5);
  // One sample after its last sample, under the earlier anchor.
  EXPECT_DOUBLE_EQ(pieces[0].end_s, 15999.0 / 16000.0 + 1.0 / 16000.0);
  EXPECT_DOUBLE_EQ(pieces[1].start_s, 5.0);
  EXPECT_DOUBLE_EQ(pieces[1].end_s, 5.5);
  EXPECT_EQ(pieces[1].speaker, 3);

  pieces.clear();
  map_turn_to_session({}, 1, 0.25, 0.75, pieces);
  expect_pieces(pieces, {{0.25, 1, 0.75}});
}

// A chunk starts where the longer of its tracks ended, so the shorter
// track's next chunk starts a little after its own audio: a step too small
// for an anchor, but one at every rotation. They must not add up: every
// piece stays within the anchor tolerance of its session time.
TEST(LiveNamesEngine, SmallStepsAtEveryChunkStartDoNotAddUp) {
  Fixture f(spoken(0, 0, 0));
  double session_s = 0;
  for (int chunk = 0; chunk < 20; ++chunk) {
    note_live_audio(*f.engine, 16000, session_s);
    std::vector<TurnPiece> pieces;
    const double engine_s = static_cast<double>(f.engine->total_samples - 16000) / kSampleRate;
    map_turn_to_session(f.engine->anchors, 0, engine_s, engine_s + 0.5, pieces);
    ASSERT_FALSE(pieces.empty());
    EXPECT_NEAR(pieces.front().start_s, session_s, 0.1) << "chunk " << chunk;
    session_s += 1.03;
  }
  EXPECT_LT(f.engine->anchors.size(), 20U);  // not one a piece
}

TEST(LiveNamesEngine, TenSecondWindowsOfOneVoiceAreEmbedded) {
  Fixture lone(spoken(1U << 1, 0, 1U << 30), /*with_encoder=*/true, {{"v", "Dana", kVoice, false}});
  for (int i = 0; i < 25; ++i) lone.feed(1.0);
  EXPECT_EQ(lone.engine->embeddings_count, 2U);
  EXPECT_EQ(lone.encodes, 2);
  EXPECT_EQ(lone.engine->pending_windows.at(1).size(), 5U * 16000U);
  EXPECT_TRUE(lone.engine->audio.empty());  // nothing held past the diarized frames

  // Two voices at once feed no window; silence neither.
  Fixture overlap([](std::uint64_t frame) -> std::uint8_t { return frame % 2 == 0 ? 0b11 : 0; },
                  /*with_encoder=*/true, {{"v", "Dana", kVoice, false}});
  for (int i = 0; i < 12; ++i) overlap.feed(1.0);
  EXPECT_EQ(overlap.encodes, 0);
  EXPECT_TRUE(overlap.engine->pending_windows.empty());
}

TEST(LiveNamesEngine, WindowsJoinTurnsAndSamplesBecomePcm) {
  std::map<std::uint8_t, std::vector<float>> pending;
  EXPECT_TRUE(feed_slot_window(pending, 4, std::vector<float>(100000, 0.0F)).empty());
  const auto windows = feed_slot_window(pending, 4, std::vector<float>(230000, 0.0F));
  EXPECT_EQ(windows.size(), 2U);
  EXPECT_EQ(pending.at(4).size(), 10000U);

  class Recording : public SlotEncoder {
   public:
    std::expected<std::vector<float>, std::string> encode(
        std::span<const std::int16_t> pcm) override {
      seen.assign(pcm.begin(), pcm.end());
      return result;
    }
    std::vector<std::int16_t> seen;
    std::vector<float> result = {1.0F};
  } encoder;
  const float nan = std::nanf("");
  ASSERT_TRUE(embed_window(encoder, std::vector<float>{1.0F, -1.5F, 0.5F, -0.99999F, nan}));
  EXPECT_EQ(encoder.seen, (std::vector<std::int16_t>{32767, -32768, 16384, -32767, 0}));
  // An embedding that is not finite never reaches a centroid.
  encoder.result = {0.5F, nan};
  EXPECT_FALSE(embed_window(encoder, std::vector<float>{0.0F}));
}

TEST(LiveNamesEngine, UpdatesAreFullFirstAndEveryThirtiethAndOnlyWhenSomethingChanged) {
  Fixture f([](std::uint64_t frame) -> std::uint8_t { return frame % 30 < 25 ? 1 : 0; });
  auto first = build_live_update(*f.engine);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->full);
  EXPECT_TRUE(first->tracks.empty());
  EXPECT_EQ(first->track, "system");
  EXPECT_FALSE(build_live_update(*f.engine));
  EXPECT_EQ(f.engine->updates_count, 1U);

  for (std::uint32_t n = 2; n <= 61; ++n) {
    f.feed(0.3);  // one more closed turn of slot 0
    auto update = build_live_update(*f.engine);
    ASSERT_TRUE(update) << n;
    EXPECT_EQ(update->full, n == 31 || n == 61) << n;
    ASSERT_EQ(update->tracks.size(), 1U);
    EXPECT_EQ(update->tracks[0].turns.size(), update->full ? n - 1 : 1U) << n;
    EXPECT_EQ(update->tracks[0].label, SlotLabel{1U});
  }
}

TEST(LiveNamesEngine, AnEmptiedVoiceListDropsNamingForGood) {
  Fixture f(spoken(1U << 1, 0, 1U << 30), /*with_encoder=*/true,
            {{"x", "Other", {1.0F, 0.0F, 0.0F}, false}, {"v", "Dana", kVoice, true}});
  for (int i = 0; i < 10; ++i) f.feed(1.0);
  auto named = build_live_update(*f.engine);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->tracks.size(), 1U);
  EXPECT_EQ(named->tracks[0].label, (SlotLabel{NamedSlot{"v", "Me"}}));
  EXPECT_FALSE(reset_naming_without_voiceprints(*f.engine));  // voices still there

  {
    std::lock_guard lock(f.list->mutex);
    f.list->entries.clear();
  }
  auto dropped = reset_naming_without_voiceprints(*f.engine);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->tracks[0].label, SlotLabel{1U});
  EXPECT_EQ(f.engine->encoder, nullptr);
  EXPECT_FALSE(reset_naming_without_voiceprints(*f.engine));

  // Voices enrolled again name nothing before the next recording.
  {
    std::lock_guard lock(f.list->mutex);
    f.list->entries = {{"v", "Dana", kVoice, false}};
  }
  const int before = f.encodes;
  for (int i = 0; i < 11; ++i) f.feed(1.0);
  EXPECT_EQ(f.encodes, before);
  auto later = build_live_update(*f.engine);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->tracks[0].label, SlotLabel{1U});
}

// The vault locks while a read is under way: the feed that finds the list
// empty drops naming, and the worker's next poll still sends what changed,
// the ordinal and the turn that closed in that feed.
TEST(LiveNamesEngine, AVoiceListEmptiedDuringAReadReachesTheNextPoll) {
  Fixture f(spoken(1U << 1, 0, 1000), /*with_encoder=*/true, {{"v", "Dana", kVoice, false}});
  f.feed(10.0);
  auto named = build_live_update(*f.engine);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->tracks.size(), 1U);
  EXPECT_EQ(named->tracks[0].label, (SlotLabel{NamedSlot{"v", "Dana"}}));
  EXPECT_EQ(named->tracks[0].open.size(), 1U);
  {
    std::lock_guard lock(f.list->mutex);
    f.list->entries.clear();
  }
  f.feed(0.5);
  EXPECT_EQ(f.engine->encoder, nullptr);
  // The worker's poll, as it runs before each read.
  auto polled = reset_naming_without_voiceprints(*f.engine);
  if (!polled) polled = relabel_after_voice_edits(*f.engine);
  ASSERT_TRUE(polled);
  ASSERT_EQ(polled->tracks.size(), 1U);
  EXPECT_EQ(polled->tracks[0].label, SlotLabel{1U});
  ASSERT_EQ(polled->tracks[0].turns.size(), 1U);
  EXPECT_NEAR(polled->tracks[0].turns[0].second, 10.0, 1e-9);
  EXPECT_TRUE(polled->tracks[0].open.empty());
}

// A voice renamed or deleted while the recording runs: the next update
// shows the slot under its new name, or by its ordinal, and a deleted voice
// names no slot again; the others still do.
TEST(LiveNamesEngine, ARenamedOrDeletedVoiceReachesTheNextUpdate) {
  Fixture f(spoken(1U << 1, 0, 1U << 30), /*with_encoder=*/true,
            {{"x", "Other", {1.0F, 0.0F, 0.0F}, false}, {"v", "Dana", kVoice, false}});
  for (int i = 0; i < 10; ++i) f.feed(1.0);
  auto named = build_live_update(*f.engine);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->tracks.at(0).label, (SlotLabel{NamedSlot{"v", "Dana"}}));
  EXPECT_FALSE(relabel_after_voice_edits(*f.engine));  // nothing changed

  {
    std::lock_guard lock(f.list->mutex);
    f.list->entries[1].display_name = "Dana Ray";
  }
  auto renamed = relabel_after_voice_edits(*f.engine);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->tracks.at(0).label, (SlotLabel{NamedSlot{"v", "Dana Ray"}}));
  EXPECT_FALSE(relabel_after_voice_edits(*f.engine));

  {
    std::lock_guard lock(f.list->mutex);
    f.list->entries[1] = VoiceEntry{};
  }
  EXPECT_FALSE(reset_naming_without_voiceprints(*f.engine));  // "Other" is still enrolled
  auto deleted = relabel_after_voice_edits(*f.engine);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->tracks.at(0).label, SlotLabel{1U});
  for (int i = 0; i < 11; ++i) f.feed(1.0);
  EXPECT_EQ(f.engine->assignments.count(1), 0U);
  EXPECT_EQ(build_live_overlay(*f.engine, std::nullopt).names.at(0).voice_id, std::nullopt);

  // The last voice taken out: naming stops as when the vault locks.
  {
    std::lock_guard lock(f.list->mutex);
    f.list->entries[0] = VoiceEntry{};
  }
  EXPECT_TRUE(reset_naming_without_voiceprints(*f.engine));
  EXPECT_EQ(f.engine->encoder, nullptr);
}

TEST(LiveNamesOverlay, DescribesTheRecordingSoFar) {
  Fixture quiet(spoken(1, 0, 19), /*with_encoder=*/false);
  quiet.feed(0.5);
  const records::Overlay empty = build_live_overlay(*quiet.engine, std::nullopt);
  EXPECT_TRUE(empty.turns.empty());
  EXPECT_TRUE(empty.names.empty());
  EXPECT_TRUE(empty.first_turns.empty());
  EXPECT_EQ(empty.speakers, 0U);
  EXPECT_EQ(empty.first_label_latency_mean_s, std::nullopt);
  EXPECT_EQ(empty.embeddings, std::nullopt);
  EXPECT_EQ(empty.load_seconds, 0.25);
  EXPECT_DOUBLE_EQ(empty.audio_seconds, 0.5);
  EXPECT_EQ(empty.model, "nemotron3/fast32");
  EXPECT_EQ(build_live_overlay(*quiet.engine, "load_failed").failure, "load_failed");

  // Slots 0 and 3 start together; slot 3 runs on past the first report.
  Fixture f(
      [](std::uint64_t frame) -> std::uint8_t {
        std::uint8_t bits = 0;
        if (frame >= 10 && frame < 40) bits |= 1;
        if (frame >= 10 && frame < 150) bits |= 1U << 3;
        return bits;
      },
      /*with_encoder=*/true, {{"v", "Dana", kVoice, false}});
  f.feed(0.5);  // slot 3 open for 40 frames
  f.feed(1.5);
  const records::Overlay overlay = build_live_overlay(*f.engine, std::nullopt);
  expect_turns(overlay.turns, {{0, 0.1, 0.4}, {3, 0.1, 1.5}});
  EXPECT_EQ(overlay.speakers, 2U);
  // The first report of slot 3 came at 0.5 s, with the run open to there.
  ASSERT_EQ(overlay.first_turns.size(), 2U);
  EXPECT_EQ(overlay.first_turns[1].speaker, 3U);
  EXPECT_DOUBLE_EQ(overlay.first_turns[1].end_s, 0.5);
  EXPECT_EQ(overlay.names,
            (std::vector<records::OverlayName>{{0, 1, std::nullopt}, {3, 2, std::nullopt}}));
  EXPECT_EQ(overlay.embeddings, 0U);
  EXPECT_TRUE(overlay.first_label_latency_mean_s);
}

}  // namespace
}  // namespace tamsu::live_speakers
