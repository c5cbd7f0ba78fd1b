/*
 * Checks tag suggestions at two levels: counting, scoring and choosing on plain values, then the
 * whole path through a profile on disk. The value tests build tags and rows with small helpers and
 * compare exact results. The TagSuggestTest cases create tags and finalized sessions, write a
 * transcript where wording matters, and read the offer back through suggest(). Both levels split
 * vocabulary with split_terms, handed over directly or set in the fixture's context. A session's
 * folder must exist before its transcript is written, and the transcript before suggest() is
 * called.
 */
#include "tamsu/library/tag_suggest.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "library_fixtures.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/library/session_meta_edit.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;
using testing::LibraryProfile;
using testing::write_file;

// The vocabulary rule: commas and line breaks, trimmed, repeats by case
// dropped.
std::vector<std::string> split_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::string piece;
  // Closes the piece gathered so far. "API, api\nAPI " comes as "API", " api" and "API ", which
  // share the key "api", so the result is the single term "API": the first spelling wins.
  auto take = [&] {
    const std::string_view trimmed = common::trim_white_space(piece);
    const std::string key = transcript::lower_case(trimmed);
    bool seen = false;
    for (const std::string& term : terms) seen = seen || transcript::lower_case(term) == key;
    // trimmed is a view, so the term is copied into terms before piece is cleared.
    if (!trimmed.empty() && !seen) terms.emplace_back(trimmed);
    piece.clear();
  };
  for (char c : text) {
    if (c == ',' || c == '\n') {
      take();
    } else {
      piece += c;
    }
  }
  // The last term has no separator after it. With empty text this call adds nothing, as an empty
  // piece is skipped.
  take();
  return terms;
}

records::Tag tag(std::string id, std::string name, std::optional<std::string> vocab = {}) {
  records::Tag t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.color_hex = "#fff";
  t.vocab_md = std::move(vocab);
  return t;
}

// A row without a finalized time stands for a session that is still open.
LibraryRow row(std::string id, std::optional<std::int64_t> finalized,
               std::optional<std::string> title, std::vector<std::string> tags = {}) {
  LibraryRow r;
  r.session_id = std::move(id);
  r.finalized_at_unix_seconds = finalized;
  r.title = std::move(title);
  r.tag_ids = std::move(tags);
  return r;
}

TEST(TermCounting, Table) {
  struct Case {
    const char* text;
    const char* term;
    std::uint32_t count;
  };
  // "sync" counts once because the other two stand inside longer words. A run of white space in
  // the text matches the term's one space. "a+" is found before "b" because the plus sign ends no
  // word. "a a a" holds "a a" once, since finds do not overlap. The accented letter counts as a
  // letter, so the plural is no match.
  const Case cases[] = {
      {"async syncing sync", "sync", 1},
      {"the road  map and road\nmap", "road map", 2},
      {"a+b", "a+", 1},
      {"a a a", "a a", 1},
      {"aaaa", "aa", 0},
      {"caf\xC3\xA9s and caf\xC3\xA9", "caf\xC3\xA9", 1},
      {"anything", "", 0},
      // Scripts written without spaces have no word edges to keep to: a
      // term is found wherever it stands, and their characters end the
      // words of other scripts.
      {"我们在东京开会，东京很热", "东京", 2},
      {"東京で会議をします", "会議", 1},
      {"我们的ai项目", "ai", 1},
      {"ประชุมวันนี้", "วันนี้", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_term_occurrences(std::string_view(c.text), std::string_view(c.term)), c.count)
        << c.term << " in " << c.text;
  }
}

TEST(VocabularyScoring, StrongTermsAndNames) {
  const std::vector<records::Tag> tags = {
      tag("qa", "QA"),
      tag("ops", "Ops"),
      tag("one", "Launch", "rocket"),
      tag("two", "Orbit", "satellite"),
      tag("api", "Platform", "API, api\nAPI "),
  };
  // Launch gets one "rocket" and one "launch", two hits in all, and is still left out, while two
  // mentions of the vocabulary term "API" are enough. The name QA stays out with four mentions,
  // though Ops gets in with three.
  const std::string text =
      "qa qa qa qa. ops ops ops. rocket launch. satellite satellite orbit. api API";
  const auto scored = score_vocabulary_suggestions(tags, text, split_terms);
  // Stops the test here on a wrong size, as the lines below index the result.
  ASSERT_EQ(scored.size(), 3u);
  EXPECT_EQ(scored[0], (VocabSuggestion{"ops", 3, {{"Ops", 3}}}));
  EXPECT_EQ(scored[1], (VocabSuggestion{"two", 3, {{"satellite", 2}, {"Orbit", 1}}}));
  // The three spellings in the vocabulary fold into one term, so two mentions give 2 and not 6.
  EXPECT_EQ(scored[2], (VocabSuggestion{"api", 2, {{"API", 2}}}));

  const auto fewer = score_vocabulary_suggestions({tag("ops", "Ops")}, "ops ops", split_terms);
  EXPECT_TRUE(fewer.empty()) << "a name needs three mentions";
}

TEST(LastTimeChoice, SeriesByCalendarOrTitle) {
  EXPECT_EQ(title_key("Weekly Sync"), std::nullopt);
  EXPECT_EQ(title_key("  Design \t Review \n"), "design review");
  EXPECT_EQ(title_key("   "), std::nullopt);
  // Rows a, c and b share one title key and one time, so the id decides: "c" wins, and "b" once
  // "c" is excluded. The row "open" has the title too but is not finalized. Row b shows that a
  // match needs no tags.
  std::vector<LibraryRow> rows = {
      row("a", 100, "design review", {"t1"}), row("c", 100, "Design  Review", {"t2"}),
      row("b", 100, "DESIGN REVIEW"),         row("open", std::nullopt, "design review"),
      row("later", 200, "weekly sync"),
  };
  rows[4].calendar = records::CalendarLink{"ics", "evt", std::nullopt, 0, 0};
  const LibraryRow* best =
      find_last_time_session(rows, std::nullopt, " design  review ", std::nullopt);
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best->session_id, "c");
  EXPECT_EQ(find_last_time_session(rows, "c", "design review", std::nullopt)->session_id, "b");
  // "weekly sync" yields no title key, so the row with that very title is not found by it.
  EXPECT_EQ(find_last_time_session(rows, std::nullopt, "weekly sync", std::nullopt), nullptr);
  // Matches the row's link in its first two fields alone; the recurrence and both numbers differ.
  const records::CalendarLink same{"ics", "evt", "other-recurrence", 5, 6};
  EXPECT_EQ(find_last_time_session(rows, std::nullopt, "weekly sync", same)->session_id, "later");
}

TEST(IdLists, SetRoutines) {
  EXPECT_EQ(ids_in_set_not_in_others({"t1", "t2", "t3"}, {"t1", "t2", "t3"}, {"t2"}, {"t3"}),
            std::vector<std::string>{"t1"});
  // Order and repeats come from the first list; the second is only asked for membership.
  EXPECT_EQ(ids_in_set({"x", "y", "x"}, {"x"}), (std::vector<std::string>{"x", "x"}));
  EXPECT_TRUE(ids_in_set_not_in_others({"a"}, {}, {}, {}).empty());
}

class TagSuggestTest : public ::testing::Test {
 protected:
  // ctx_ is already built when this body runs, so the splitter is in place before a test creates a
  // tag.
  TagSuggestTest() { ctx_.split_vocabulary_terms = split_terms; }
  // A failed creation is recorded and gives an empty id, so the test runs on.
  std::string make_tag(std::string name, std::optional<std::string> vocab = {}) {
    records::CreateTagRequest request{std::move(name), "#fff", std::nullopt, std::move(vocab)};
    auto made = create_tag(ctx_, request);
    EXPECT_TRUE(made);
    return made ? made->id : std::string();
  }
  // One time serves as both created and finalized, so `at` alone places a session before or after
  // the others. Returns the session's folder.
  fs::path finalized(const std::string& id, std::int64_t at, std::string title,
                     std::vector<std::string> tags = {}) {
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.created_at_unix_seconds = at;
    manifest.finalized_at_unix_seconds = at;
    manifest.title = std::move(title);
    manifest.tag_ids = std::move(tags);
    return profile_.session(manifest);
  }
  SessionTagSuggestions suggest(const fs::path& folder) {
    // The folder's name is passed as the session id. The error text is read only when the check
    // fails.
    auto got = tag_suggest_for_session(ctx_, folder, folder.filename().string());
    EXPECT_TRUE(got) << got.error().text;
    return got.value_or(SessionTagSuggestions{});
  }
  LibraryProfile profile_;
  // Must stay declared after profile_, because members are initialized in that order and this one
  // calls it.
  LibraryContext ctx_ = profile_.ctx();
};

TEST_F(TagSuggestTest, LastTimeAndVocabularyForASession) {
  const std::string design = make_tag("Design");
  const std::string gone = make_tag("Gone");
  const std::string ops = make_tag("Ops");
  // One live tag, one about to be deleted and one id that was never created: only the first may
  // reach a suggestion.
  finalized("tamsu-1", 1, "Design Review", {design, gone, "deleted-long-ago"});
  ASSERT_TRUE(delete_tag(ctx_, gone, true));
  auto prerecord = tag_suggest_prerecord(ctx_, "Design review", std::nullopt);
  ASSERT_TRUE(prerecord);
  EXPECT_EQ(*prerecord, (records::LastTimeSuggestion{"tamsu-1", {design}}));
  // A blank title is a success that holds no suggestion, not an error.
  EXPECT_EQ(*tag_suggest_prerecord(ctx_, "  ", std::nullopt), std::nullopt);

  // The doubled space and lower case give the same title key as "Design Review".
  const fs::path now = finalized("tamsu-2", 2, "design  review");
  write_file(now / "transcript.md", "ops ops ops");

  const SessionTagSuggestions first = suggest(now);
  EXPECT_EQ(first.last_time, (records::LastTimeSuggestion{"tamsu-1", {design}}));
  ASSERT_EQ(first.vocab.size(), 1u);
  EXPECT_EQ(first.vocab[0].tag_id, ops);
  EXPECT_EQ(session_tag_suggestions_json(first),
            R"({"last_time":{"source_session_id":"tamsu-1","tag_ids":[")" + design +
                R"("]},"vocab":[{"tag_id":")" + ops +
                R"(","total_hits":3,"evidence":[{"term":"Ops","count":3}]}]})");

  // Dismissed and carried tags are not offered.
  ASSERT_TRUE(session_dismiss_tag_suggestions(ctx_, now, "tamsu-2", {ops}));
  // The earlier meeting offers design alone, so once the session carries it no last-time
  // suggestion is left.
  ASSERT_TRUE(session_assign_tags(ctx_, now, {design}));
  const SessionTagSuggestions after = suggest(now);
  EXPECT_FALSE(after.last_time);
  EXPECT_TRUE(after.vocab.empty());
  // "never" was not dismissed, and the call still succeeds.
  ASSERT_TRUE(session_undismiss_tag_suggestions(ctx_, now, "tamsu-2", {ops, "never"}));
  EXPECT_EQ(suggest(now).vocab.size(), 1u);
}

// A session that did not read when its tag was joined into another keeps
// the old id, which now means the survivor: the survivor is on the session
// and is not offered to it, and an earlier meeting's old id offers the
// survivor.
TEST_F(TagSuggestTest, ATagJoinedIntoAnotherCountsAsItsSurvivor) {
  const std::string ops = make_tag("Ops");
  const std::string design = make_tag("Design");
  const std::string joined = "joined-into-ops";
  // Writes the tombstone straight into the tags file: the old id is deleted and names ops as its
  // survivor.
  ASSERT_TRUE(edit_tags_file(profile_.root(), [&](records::TagsFile& file) -> Result<void> {
    file.deleted.push_back(records::Tombstone{joined, 5, ops, {}});
    return {};
  }));
  finalized("tamsu-1", 1, "Weekly ops review", {ops});
  finalized("tamsu-2", 2, "Design review", {joined});
  // Both sources would offer ops here if the old id were not resolved: tamsu-1 has the same title
  // and carries ops, and the transcript names it three times.
  const fs::path carrying = finalized("tamsu-3", 3, "Weekly ops review", {joined});
  write_file(carrying / "transcript.md", "ops ops ops");
  const SessionTagSuggestions offered = suggest(carrying);
  EXPECT_FALSE(offered.last_time) << session_tag_suggestions_json(offered);
  EXPECT_TRUE(offered.vocab.empty()) << session_tag_suggestions_json(offered);

  EXPECT_EQ(*tag_suggest_prerecord(ctx_, "Design review", std::nullopt),
            (records::LastTimeSuggestion{"tamsu-2", {ops}}));
  const fs::path later = finalized("tamsu-4", 4, "Design review", {design});
  EXPECT_EQ(suggest(later).last_time, (records::LastTimeSuggestion{"tamsu-2", {ops}}));
}

TEST_F(TagSuggestTest, ScoresAreKeptUntilTheTextOrATagChanges) {
  const std::string ops = make_tag("Ops");
  const fs::path folder = finalized("tamsu-1", 1, "x");
  write_file(folder / "transcript.md", "ops ops ops");
  // The counter is not reset for a test, so the checks compare with its value here.
  const std::uint64_t before = vocabulary_scorings();
  suggest(folder);
  suggest(folder);
  EXPECT_EQ(vocabulary_scorings(), before + 1);
  records::UpdateTagRequest rename;
  rename.id = ops;
  // Changes the vocabulary and leaves the transcript alone, which must be enough for a new
  // scoring.
  rename.vocab_md = {records::PatchAction::Set, "ops"};
  ASSERT_TRUE(update_tag(ctx_, rename));
  suggest(folder);
  EXPECT_EQ(vocabulary_scorings(), before + 2);
  write_file(folder / "transcript.md", "ops ops ops ops");
  // Name and vocabulary are now the same term by case, and four mentions count as 4, not 8.
  EXPECT_EQ(suggest(folder).vocab.at(0).total_hits, 4u);
  EXPECT_EQ(vocabulary_scorings(), before + 3);
}

TEST_F(TagSuggestTest, TwoSessionsScoreAtOnce) {
  make_tag("Ops", "deploy");
  const fs::path a = finalized("tamsu-1", 1, "x");
  const fs::path b = finalized("tamsu-2", 2, "y");
  write_file(a / "transcript.md", "deploy a");
  write_file(b / "transcript.md", "deploy b");
  // Each scoring waits in the vocabulary splitter until both are there; a
  // cache lock held while scoring would keep the second out.
  std::mutex mutex;
  std::condition_variable arrived;
  int inside = 0;
  bool both = false;
  // Set before the thread starts, as both threads read ctx_. The lambda refers to locals of this
  // test.
  ctx_.split_vocabulary_terms = [&](std::string_view text) {
    std::unique_lock lock(mutex);
    ++inside;
    arrived.notify_all();
    // Waiting releases the mutex, which lets the other thread in to raise the count.
    both = arrived.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 2; });
    return split_terms(text);
  };
  std::thread first([&] { suggest(a); });
  suggest(b);
  // Joined before `both` is read and before the locals the splitter uses go away.
  first.join();
  EXPECT_TRUE(both);
}

TEST_F(TagSuggestTest, EditsRecordTheAnswerAndNeedTheFolder) {
  const fs::path folder = finalized("tamsu-1", 1, "x");
  // "a", "b" and "c" were never created as tags; the edit records the ids as given.
  ASSERT_TRUE(session_apply_tag_suggestions(ctx_, folder, "tamsu-1", {"a", "b"}, {"c"}));
  records::SessionMeta meta = recording::read_session_meta(folder);
  EXPECT_EQ(records::active_tag_ids(meta), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(records::active_dismissed_tag_ids(meta), std::vector<std::string>{"c"});
  // The two lists act differently: the accepted one replaces, so an empty list switches off a and
  // b, while the dismissed one adds d to c.
  ASSERT_TRUE(session_apply_tag_suggestions(ctx_, folder, "tamsu-1", {}, {"d"}));
  meta = recording::read_session_meta(folder);
  EXPECT_TRUE(records::active_tag_ids(meta).empty());
  EXPECT_EQ(meta.tag_ids.size(), 2u) << "switched off, kept";
  EXPECT_EQ(records::active_dismissed_tag_ids(meta), (std::vector<std::string>{"c", "d"}));

  auto missing = session_dismiss_tag_suggestions(ctx_, profile_.sessions() / "nope", "nope", {"a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), LibraryError::session_not_found("nope"));
}

}  // namespace
}  // namespace tamsu::library
