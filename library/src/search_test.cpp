#include "tamsu/library/search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "index_testing.hpp"
#include "library_fixtures.hpp"
#include "search_cache.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/import.hpp"
#include "tamsu/sessions/notes.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/testing/mtime.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;
using testing::LibraryProfile;
using testing::stand;
using testing::write_file;
using testing::write_plain;

std::vector<std::string> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const SearchHit& hit : hits) ids.push_back(hit.session_id);
  return ids;
}

TEST(SearchTerms, Table) {
  struct Case {
    const char* query;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"Budget \"next quarter\"", {"budget", "next quarter"}},
      {"ab\"cd ef\"gh", {"ab", "cd ef", "gh"}},
      {"\"open issue", {"open issue"}},
      {"  \xC3\x89T\xC3\x89\u00a0  Plan ", {"\xC3\xA9t\xC3\xA9", "plan"}},
      {"\"\"  \" \"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_search_terms(c.query), c.terms) << c.query;
}

TEST(SearchSnippets, CutSixtyCharactersEitherSide) {
  const std::string before(60, 'a');
  const std::string text = before + "term" + std::string(100, 'b');
  EXPECT_EQ(search_snippet(text, 60, 64), before + "term" + std::string(60, 'b') + "\u2026");
  const std::string later = "x" + text;
  EXPECT_EQ(search_snippet(later, 61, 65),
            "\u2026" + before + "term" + std::string(60, 'b') + "\u2026");
  EXPECT_EQ(search_snippet("line one\r\nterm here", 10, 14), "line one  term here");
  // Character positions, not bytes: 60 two-byte characters before the find.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(search_snippet(wide + "x", 120, 121), wide + "x");
  // Exactly sixty after the find is not cut; sixty-one characters are.
  EXPECT_EQ(search_snippet("x" + wide, 0, 1), "x" + wide);
  EXPECT_EQ(search_snippet("x" + wide + "\xC3\xA9", 0, 1), "x" + wide + "\u2026");
  EXPECT_EQ(search_snippet("ab", 2, 2), "ab");
}

class SearchTest : public ::testing::Test {
 protected:
  std::vector<SearchHit> search(const records::SearchRequest& request) {
    auto hits = search_sessions(ctx_, request);
    EXPECT_TRUE(hits) << hits.error().text;
    return hits.value_or(std::vector<SearchHit>{});
  }
  std::vector<SearchHit> query(std::string text) {
    records::SearchRequest request;
    request.query = std::move(text);
    return search(request);
  }
  // The sessions a term finds in the library of `ctx`.
  static std::vector<std::string> ids(const LibraryContext& ctx, const char* term) {
    records::SearchRequest request;
    request.query = term;
    auto hits = search_sessions(ctx, request);
    EXPECT_TRUE(hits) << term;
    return ids_of(hits.value_or(std::vector<SearchHit>{}));
  }
  LibraryProfile profile_;
  LibraryContext ctx_ = profile_.ctx();
};

TEST_F(SearchTest, ATermInEverySourceGivesFourMatches) {
  write_plain(profile_.root() / "tags.json",
              R"({"tags":[{"id":"t","name":"Zebra team","color_hex":"#fff",)"
              R"("created_at_unix_seconds":1,"use_count":0},{"id":"u","name":"Other",)"
              R"("color_hex":"#fff","created_at_unix_seconds":1,"use_count":0}]})");
  records::SessionManifest manifest;
  manifest.session_id = "s";
  manifest.title = "Zebra sync";
  manifest.tag_ids = {"t", "u", "unknown"};
  manifest.attendees = {{"Zebra Person", records::AttendeeRole::Other}};
  const fs::path folder = profile_.session(manifest);
  write_file(folder / "transcript.md", "We saw a zebra.");
  write_file(folder / "summary.json",
             R"({"tldr":"Zebra notes","action_items":[{"task":"Feed zebra"}]})");
  write_file(folder / "notes.md", "zebra in notes");

  const std::vector<SearchHit> hits = query("ZEBRA");
  ASSERT_EQ(hits.size(), 1u);
  std::vector<std::string> sources;
  for (const SearchMatch& match : hits[0].matches) sources.push_back(match.source);
  EXPECT_EQ(sources, (std::vector<std::string>{"title", "transcript", "summary", "notes"}));
  EXPECT_EQ(hits[0].match_source, "title");
  EXPECT_EQ(hits[0].snippet, "Zebra sync");
  EXPECT_EQ(search_hits_json(hits),
            R"([{"session_id":"s","title":"Zebra sync","created_at_unix_seconds":0,)"
            R"("tag_ids":["t","u","unknown"],"snippet":"Zebra sync","match_source":"title",)"
            R"("matches":[{"source":"title","snippet":"Zebra sync"},)"
            R"({"source":"transcript","snippet":"We saw a zebra."},)"
            R"({"source":"summary","snippet":"Zebra notes"},)"
            R"({"source":"notes","snippet":"zebra in notes"}]}])");

  // The last three sources, each alone.
  EXPECT_EQ(query("feed").at(0).match_source, "action");
  EXPECT_EQ(query("person").at(0).match_source, "attendee");
  EXPECT_EQ(query("team").at(0).matches.at(0).snippet, "Zebra team, Other");
  EXPECT_TRUE(query("unknown").empty()) << "an id without a name is no text";
}

// A session that did not read when its tag was joined into another keeps
// the old id: it carries the survivor for the filter and is found by the
// survivor's name.
TEST_F(SearchTest, AJoinedTagsOldIdIsItsSurvivor) {
  write_plain(profile_.root() / "tags.json",
              R"({"tags":[{"id":"ops","name":"Operations","color_hex":"#fff",)"
              R"("created_at_unix_seconds":1,"use_count":0}],)"
              R"("deleted":[{"id":"old","at":5,"into":"ops"}]})");
  profile_.session("s", 1, {"old"});
  profile_.session("other", 2);
  records::SearchRequest filtered;
  filtered.tag_ids = std::vector<std::string>{"ops"};
  EXPECT_EQ(ids_of(search(filtered)), std::vector<std::string>{"s"});
  const std::vector<SearchHit> named = query("operations");
  ASSERT_EQ(ids_of(named), std::vector<std::string>{"s"});
  EXPECT_EQ(named[0].match_source, "tag");
}

// The title, the tags and the attendees are each one text, the names
// joined by ", ": a phrase may span two names of one source, never two
// sources; names that are not ASCII are folded as fully as files are.
TEST_F(SearchTest, RecordSourcesAreEachOneJoinedText) {
  write_plain(profile_.root() / "tags.json",
              R"({"tags":[{"id":"t","name":"Beta","color_hex":"#fff",)"
              R"("created_at_unix_seconds":1,"use_count":0},{"id":"u",)"
              R"("name":"\u00dcn\u00efon","color_hex":"#fff",)"
              R"("created_at_unix_seconds":1,"use_count":0}]})");
  records::SessionManifest first;
  first.session_id = "a";
  first.created_at_unix_seconds = 1;
  first.title = "Alpha";
  first.tag_ids = {"t", "u"};
  first.attendees = {{"Ann Lee", records::AttendeeRole::Other},
                     {"Bo Chen", records::AttendeeRole::Other}};
  (void)profile_.session(first);
  records::SessionManifest second;
  second.session_id = "b";
  second.created_at_unix_seconds = 2;
  second.title = "\xC3\x84rger";
  second.tag_ids = {"t"};
  second.attendees = {{"Ann Lee", records::AttendeeRole::Other}};
  (void)profile_.session(second);
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"alpha", {"a"}},
      {"\"lee, bo\"", {"a"}},
      {"\"beta, \xC3\xBCn\xC3\xAFon\"", {"a"}},
      {"\xC3\x9CN\xC3\x8FON", {"a"}},
      {"\xC3\xA4rger", {"b"}},
      {"lee", {"b", "a"}},
      {"beta ann", {"b", "a"}},
      // Across two sources: the title and the tags, the tags and the
      // attendees.
      {"alphabeta", {}},
      {"\"alpha beta\"", {}},
      {"\"on, ann\"", {}},
      {"\"beta, ann\"", {}},
  };
  for (const auto& [text, ids] : cases) {
    drop_search_cache();
    EXPECT_EQ(ids_of(query(text)), ids) << text;
  }
}

// Full lower-casing changes byte lengths ("İ" 2 to 3, "ẞ" 3 to 2): the
// excerpt is cut around the find in the text as read, whatever came before.
TEST_F(SearchTest, SnippetsHoldTheTermWhenFoldingChangesLengths) {
  std::string turkish;
  std::string german;
  for (int i = 0; i < 300; ++i) {
    turkish += "\u0130";
    german += "\u1E9E";
  }
  write_file(profile_.session("tr", 1) / "transcript.md",
             turkish + " toplant\u0131 \u0130stanbul'da " + turkish);
  write_file(profile_.session("de", 2) / "transcript.md", german + " Die STRA\u1E9EE " + german);
  struct Case {
    const char* query;
    const char* shown;
  };
  const Case cases[] = {
      {"\u0130stanbul", "\u0130stanbul'da"},
      {"istanbul", nullptr},
      {"stanbul", "\u0130stanbul'da"},
      {"stra\u00DFe", "STRA\u1E9EE"},
  };
  for (const Case& c : cases) {
    const std::vector<SearchHit> hits = query(c.query);
    if (c.shown == nullptr) {
      EXPECT_TRUE(hits.empty()) << c.query << ": the dot above stays between i and s";
      continue;
    }
    ASSERT_EQ(hits.size(), 1u) << c.query;
    ASSERT_TRUE(hits[0].snippet) << c.query;
    EXPECT_NE(hits[0].snippet->find(c.shown), std::string::npos)
        << c.query << ": " << *hits[0].snippet;
  }
}

TEST_F(SearchTest, AnUnlistableSessionsFolderIsAnError) {
  profile_.session("s", 1);
  const fs::path moved = profile_.root() / "sessions.moved";
  fs::rename(profile_.sessions(), moved);
  write_plain(profile_.sessions(), "not a folder");
  auto failed = search_sessions(ctx_, records::SearchRequest{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, LibraryError::Kind::Io);
  EXPECT_TRUE(failed.error().text.starts_with("couldn't list the meetings folder to search it: "))
      << failed.error().text;
  fs::remove(profile_.sessions());
  fs::rename(moved, profile_.sessions());
  EXPECT_EQ(search(records::SearchRequest{}).size(), 1u);
}

TEST_F(SearchTest, AllTermsSomewhereAndAccentsCount) {
  write_file(profile_.session("a", 1) / "transcript.md", "Budget for the NEXT QUARTER");
  write_file(profile_.session("b", 2) / "transcript.md", "budget only, and a caf\xC3\xA9");
  EXPECT_EQ(ids_of(query("Budget \"next quarter\"")), std::vector<std::string>{"a"});
  EXPECT_EQ(ids_of(query("budget")), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(query("cafe").empty());
  EXPECT_EQ(ids_of(query("CAF\xC3\x89")), std::vector<std::string>{"b"});
  // A transcript that is not UTF-8 is no text, found by a term in it or
  // after a term found elsewhere.
  records::SessionManifest broken;
  broken.session_id = "c";
  broken.created_at_unix_seconds = 3;
  broken.title = "Budget review";
  write_file(profile_.session(broken) / "transcript.md", "budget and a stray \xFF byte");
  EXPECT_EQ(ids_of(query("stray")), std::vector<std::string>{});
  const std::vector<SearchHit> titled = query("review");
  ASSERT_EQ(titled.size(), 1u);
  ASSERT_EQ(titled[0].matches.size(), 1u);
  EXPECT_EQ(titled[0].matches[0].source, "title");
}

// A capital sigma lowers to its final form where no letter follows it, so
// a word typed in capitals lowers one way as a term and another inside the
// longer word it starts; either way it is one letter to the search, the
// texts' sigmas of both forms, sealed and kept or read again.
TEST_F(SearchTest, BothFormsOfTheLowerSigmaAreOneLetter) {
  records::SessionManifest manifest;
  manifest.session_id = "gr";
  manifest.created_at_unix_seconds = 1;
  manifest.title = "\u03a3\u03a5\u03a3\u039a\u0395\u03a8\u0397";  // ΣΥΣΚΕΨΗ
  write_file(profile_.session(manifest) / "transcript.md",
             "\u0397 \u039f\u0394\u039f\u03a3\u0397\u039c\u0391\u039d\u03a3\u0397 "  // Η ΟΔΟΣΗΜΑΝΣΗ
             "\u03c4\u03b7\u03c2 \u03bf\u03b4\u03bf\u03cd");  // της οδού
  struct Case {
    const char* query;
    const char* source;
  };
  const Case cases[] = {
      {"\u03a3\u03a5\u03a3", "title"},                     // ΣΥΣ
      {"\u03c3\u03c5\u03c3", "title"},                     // συσ
      {"\u039f\u0394\u039f\u03a3", "transcript"},          // ΟΔΟΣ
      {"\u03bf\u03b4\u03bf\u03c2", "transcript"},          // οδος
      {"\u03a4\u0397\u03a3", "transcript"},                // ΤΗΣ
      {"\u03c4\u03b7\u03c3 \u03c3\u03c5\u03c3", "title"},  // τησ συσ
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const std::vector<SearchHit> hits = query(c.query);
      ASSERT_EQ(hits.size(), 1u) << c.query << " " << round;
      EXPECT_EQ(hits[0].match_source, c.source) << c.query;
      EXPECT_TRUE(hits[0].snippet->starts_with("\u03a3\u03a5\u03a3") ||
                  hits[0].snippet->starts_with("\u0397 \u039f\u0394\u039f\u03a3"))
          << c.query << ": " << *hits[0].snippet;
    }
  }
}

TEST_F(SearchTest, ActionItemsSummaryShapesAndNotesRecord) {
  const fs::path folder = profile_.session("s", 1);
  write_file(
      folder / "summary.json",
      R"({"action_items":[{"task":"Send deck"},{"text":"Book room"},{"task":5,"text":"x"},"y"]})");
  const std::vector<SearchHit> hits = query("deck");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].matches.at(0).snippet, "Send deck Book room");
  EXPECT_TRUE(query("x").empty());

  write_file(folder / "summary.json", "[1]");
  write_file(folder / "summary.md", "markdown summary");
  EXPECT_TRUE(query("markdown").empty()) << "summary.json reads, so summary.md is not";
  write_file(folder / "summary.json", "not json");
  EXPECT_EQ(query("markdown").at(0).match_source, "summary");
}

// A summary of the older layout, which the program still reads (and writes
// anew only once the summary is opened), holds its body under "structured".
TEST_F(SearchTest, AnOlderLayoutSummaryIsSearchedAsItsBody) {
  const fs::path folder = profile_.session("old", 1);
  write_file(folder / "summary.json",
             R"({"schema_version":1,"session_id":"old","generated_at_unix_seconds":1,)"
             R"("structured":{"tldr":"Quarterly review","decisions":["Hire two engineers"],)"
             R"("open_questions":["Office move?"],"key_topics":["Pricing"],)"
             R"("action_items":[{"text":"Draft the offer letters"}]}})");
  struct Case {
    const char* term;
    const char* source;
    const char* snippet;
  };
  const Case cases[] = {
      {"quarterly", "summary", "Quarterly review Hire two engineers Office move? Pricing"},
      {"engineers", "summary", "Quarterly review Hire two engineers Office move? Pricing"},
      {"pricing", "summary", "Quarterly review Hire two engineers Office move? Pricing"},
      {"offer letters", "action", "Draft the offer letters"},
  };
  for (const Case& c : cases) {
    const std::vector<SearchHit> hits = query(c.term);
    ASSERT_EQ(ids_of(hits), std::vector<std::string>{"old"}) << c.term;
    EXPECT_EQ(hits[0].match_source, c.source) << c.term;
    EXPECT_EQ(hits[0].snippet, c.snippet) << c.term;
  }
  // The current layout's body stands at the top level; a "structured" key
  // there is not its body.
  write_file(folder / "summary.json",
             R"({"v":2,"tldr":"Current text","structured":{"tldr":"Stale text"}})");
  EXPECT_EQ(ids_of(query("current")), std::vector<std::string>{"old"});
  EXPECT_TRUE(query("stale").empty());
}

TEST_F(SearchTest, FiltersComeFirst) {
  profile_.session("early", 100, {"t1"});
  profile_.session("both", 200, {"t1", "t2"});
  profile_.session("late", 300, {"t2"});
  profile_.foreign_session("tamsu-400");

  records::SearchRequest all;
  EXPECT_EQ(ids_of(search(all)), (std::vector<std::string>{"late", "both", "early"}));
  for (const SearchHit& hit : search(all)) {
    EXPECT_EQ(hit.match_source, "metadata");
    EXPECT_FALSE(hit.snippet);
    EXPECT_TRUE(hit.matches.empty());
  }
  records::SearchRequest dated;
  dated.date_from = 200;
  dated.date_to = 200;
  EXPECT_EQ(ids_of(search(dated)), std::vector<std::string>{"both"});
  records::SearchRequest tagged;
  tagged.tag_ids = std::vector<std::string>{"t2", "t1"};
  EXPECT_EQ(ids_of(search(tagged)), std::vector<std::string>{"both"});
  tagged.tag_ids = std::vector<std::string>{};
  EXPECT_EQ(search(tagged).size(), 3u);

  write_plain(profile_.root() / "contacts.json", "{broken");
  records::SearchRequest people;
  people.contact_ids = std::vector<std::string>{};
  auto refused = search_sessions(ctx_, people);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("parse contacts.json: "));

  sealfile::sealing_state().clear_sealing_keys();
  auto locked = search_sessions(ctx_, all);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, LibraryError::Kind::VaultLocked);
}

// A speaker named as a contact that was joined into another since (a
// session that did not read at the merge keeps the old id) is that
// survivor for the filter.
TEST_F(SearchTest, ContactFilterFollowsJoinedContacts) {
  write_plain(profile_.root() / "contacts.json",
              R"({"contacts":[{"id":"c-new","display_name":"Dana","created_at_unix_seconds":1}],)"
              R"("deleted":[{"id":"c-old","at":5,"into":"c-new"}]})");
  profile_.session(testing::spoken_by("spoke", "c-old"));
  profile_.session("other", 2);
  records::SearchRequest request;
  request.contact_ids = std::vector<std::string>{"c-new"};
  EXPECT_EQ(ids_of(search(request)), std::vector<std::string>{"spoke"});
}

TEST_F(SearchTest, ContactFilterByAttendeesAndSpeakers) {
  write_plain(
      profile_.root() / "contacts.json",
      R"({"contacts":[{"id":"c1","display_name":"Ann","created_at_unix_seconds":1},)"
      R"({"id":"c2","display_name":"Bo","emails":["bo@x.org"],"created_at_unix_seconds":1}]})");
  records::SessionManifest by_name;
  by_name.session_id = "named";
  by_name.attendees = {{" ann ", records::AttendeeRole::Self},
                       {"BO@x.org", records::AttendeeRole::Other}};
  profile_.session(by_name);
  profile_.session(testing::spoken_by("spoke", "c1"));
  records::SearchRequest request;
  request.contact_ids = std::vector<std::string>{"c1", "c2"};
  EXPECT_EQ(ids_of(search(request)), std::vector<std::string>{"named"});
  request.contact_ids = std::vector<std::string>{"c1"};
  EXPECT_EQ(search(request).size(), 2u);
}

// The folded texts the search keeps are searched again after each way a
// session's texts are written, on the real writers and files, sealed and
// plain. Each new text has the length of the old one, so only the file's
// identity tells them apart.
TEST_F(SearchTest, EveryWriterOfASessionsTextsIsSeenByTheNextSearch) {
  LibraryContext plain_ctx;
  plain_ctx.profile_dir = profile_.root() / "plain-twin";
  const fs::path sealed = profile_.session("tamsu-1", 100);
  const fs::path plain = plain_ctx.sessions_root() / "tamsu-1";
  records::SessionManifest manifest;
  manifest.session_id = "tamsu-1";
  manifest.created_at_unix_seconds = 100;
  write_plain(plain / "manifest.json",
              records::encode_session_manifest_pretty(manifest).value_or(""));
  const std::vector<std::string> one = {"tamsu-1"};
  const std::vector<std::string> none;
  struct Writer {
    const char* name;
    const char* before;
    const char* after;
    std::function<void(const fs::path&, std::string_view)> write;
  };
  const Writer writers[] = {
      {"transcript edited or transcribed again", "alpha", "bravo",
       [](const fs::path& folder, std::string_view word) {
         ASSERT_TRUE(
             sessions::write_transcript_md(folder, fmt::format("# Transcript\n\n{}\n", word)));
       }},
      {"notes saved", "delta", "gamma",
       [](const fs::path& folder, std::string_view word) {
         auto saved =
             sessions::save_session_notes(folder, "tamsu-1", fmt::format("{} notes", word));
         ASSERT_TRUE(saved) << saved.error().text;
       }},
      // Before any summary.json: summary.md is read where summary.json is
      // not, and then stamped with the rest.
      {"summary.md alone", "lima", "mike",
       [](const fs::path& folder, std::string_view word) {
         write_file(folder / "summary.md", fmt::format("{} by hand", word));
       }},
      {"summary written", "kappa", "omega",
       [](const fs::path& folder, std::string_view word) {
         ASSERT_TRUE(
             sessions::write_imported_summary(folder, "tamsu-1", fmt::format("{} sum", word), 5));
       }},
  };
  for (const auto& [ctx, folder] : {std::pair{ctx_, sealed}, std::pair{plain_ctx, plain}}) {
    for (const Writer& w : writers) {
      w.write(folder, w.before);
      stand(folder);
      EXPECT_EQ(ids(ctx, w.before), one) << w.name;
      EXPECT_EQ(ids(ctx, w.before), one) << w.name << " (kept)";
      w.write(folder, w.after);
      EXPECT_EQ(ids(ctx, w.before), none) << w.name;
      EXPECT_EQ(ids(ctx, w.after), one) << w.name;
    }
  }
  EXPECT_GT(detail::FoldedTextCache::instance().entries(), 0u);

  // Deleted, then a session under the same folder name; then an import.
  ASSERT_TRUE(sessions::remove_session_dir(profile_.sessions(), sealed));
  EXPECT_EQ(ids(ctx_, "bravo"), none);
  ASSERT_EQ(profile_.session("tamsu-1", 100), sealed);
  ASSERT_TRUE(sessions::write_transcript_md(sealed, "# Transcript\n\nhotel\n"));
  EXPECT_EQ(ids(ctx_, "hotel"), one);
  EXPECT_EQ(ids(ctx_, "bravo"), none);
  sessions::MarkdownImport import;
  import.sessions_root = profile_.sessions();
  import.now = 200;
  import.request.title = "Imported";
  import.request.transcript_md = "# Transcript\n\nsierra\n";
  auto imported = sessions::import_session(sealfile::sealing_state(), import);
  ASSERT_TRUE(imported);
  EXPECT_EQ(ids(ctx_, "sierra"), std::vector<std::string>{*imported});
  EXPECT_EQ(ids(ctx_, "bravo"), none);
}

// A transcript replaced twice within one tick of the file system's clock,
// its size kept (a speaker renamed to a name as long), by the program's
// own writer: the second file takes the first one's freed inode, and on a
// clock that does not tell the two writes apart (the tick stood in for by
// the first file's time given back) the stamps are those the first search
// saw. Texts kept that soon after their files were written are read again
// by the next search, sealed and plain.
TEST_F(SearchTest, ATranscriptReplacedWithinOneTickIsSearchedAsItIsNow) {
  LibraryContext plain_ctx;
  plain_ctx.profile_dir = profile_.root() / "plain-twin";
  const fs::path sealed = profile_.session("tamsu-1", 100);
  const fs::path plain = plain_ctx.sessions_root() / "tamsu-1";
  write_plain(plain / "manifest.json", R"({"session_id":"tamsu-1","created_at_unix_seconds":100})");
  const auto turns = [](std::string_view who) {
    return fmt::format("# Transcript\n\n**{}:** the pricing goes up in March\n", who);
  };
  const std::vector<std::string> one = {"tamsu-1"};
  const std::vector<std::string> none;
  for (const auto& [ctx, folder] : {std::pair{ctx_, sealed}, std::pair{plain_ctx, plain}}) {
    const fs::path md = folder / sessions::kTranscriptMarkdownFile;
    ASSERT_TRUE(sessions::write_transcript_md(folder, turns("Dana")));
    struct stat first {};
    ASSERT_EQ(::stat(md.c_str(), &first), 0);
    EXPECT_EQ(ids(ctx, "dana"), one);
    if (!tamsu::testing::replaced_onto_the_same_inode(md, first, [&](bool second) {
          ASSERT_TRUE(sessions::write_transcript_md(folder, turns(second ? "Kate" : "Robi")));
        }))
      GTEST_SKIP() << "this file system gives no freed inode back";
    EXPECT_EQ(ids(ctx, "kate"), one) << folder;
    EXPECT_EQ(ids(ctx, "dana"), none) << folder;
  }
}

// With no room left to keep a session's texts, its files' folds are tested
// beside the record's own texts, not in their place.
TEST_F(SearchTest, ARecordTermAfterAFileTermIsFoundWithNoRoomToKeepTexts) {
  LibraryContext plain_ctx;
  plain_ctx.profile_dir = profile_.root() / "plain-twin";
  records::SessionManifest manifest;
  manifest.session_id = "tamsu-1";
  manifest.created_at_unix_seconds = 100;
  manifest.title = "Budget review";
  const fs::path plain = plain_ctx.sessions_root() / "tamsu-1";
  write_plain(plain / "manifest.json",
              records::encode_session_manifest_pretty(manifest).value_or(""));
  write_plain(plain / "transcript.md", "hello there");
  detail::FoldedTextCache& cache = detail::FoldedTextCache::instance();
  cache.drop();
  cache.set_limit(0);
  records::SearchRequest request;
  request.query = "hello budget";
  const auto hits = search_sessions(plain_ctx, request);
  cache.set_limit(std::size_t{64} << 20);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(*hits), std::vector<std::string>{"tamsu-1"});
  EXPECT_EQ(cache.entries(), 0u);
}

// What the search keeps of a sealed session is ciphertext; of its plain
// twin, the text. The bound holds, and the vault's lock drops it all.
TEST_F(SearchTest, KeptTextsAreSealedBoundedAndDroppedWithTheKeys) {
  detail::FoldedTextCache& cache = detail::FoldedTextCache::instance();
  const fs::path sealed = profile_.session("tamsu-1", 100);
  write_file(sealed / "transcript.md", "the quasar plan");
  const fs::path plain = profile_.root() / "plain-twin" / "sessions" / "tamsu-1";
  write_plain(plain / "manifest.json", R"({"session_id":"tamsu-1","created_at_unix_seconds":100})");
  write_plain(plain / "transcript.md", "the quasar plan");
  stand(sealed);
  stand(plain);
  LibraryContext plain_ctx;
  plain_ctx.profile_dir = profile_.root() / "plain-twin";
  const auto holds = [](const std::vector<std::uint8_t>& bytes, std::string_view text) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()).find(text) !=
           std::string_view::npos;
  };
  EXPECT_EQ(query("quasar").size(), 1u);
  const std::vector<std::uint8_t> kept_sealed = cache.stored_bytes(path_key(sealed));
  ASSERT_FALSE(kept_sealed.empty());
  EXPECT_FALSE(holds(kept_sealed, "quasar"));
  ASSERT_EQ(search_sessions(plain_ctx,
                            [] {
                              records::SearchRequest r;
                              r.query = "plan";
                              return r;
                            }())
                .value_or(std::vector<SearchHit>{})
                .size(),
            1u);
  EXPECT_TRUE(holds(cache.stored_bytes(path_key(plain)), "quasar"));

  // Bound to one session's texts (15 bytes and the seal's 16): the other
  // is searched from its files every time.
  cache.drop();
  cache.set_limit(40);
  EXPECT_EQ(query("quasar").size(), 1u);
  EXPECT_EQ(cache.bytes_held(), 31u);
  write_file(profile_.session("tamsu-2", 50) / "transcript.md", "quasar quasar quasar");
  stand(profile_.sessions() / "tamsu-2");
  EXPECT_EQ(query("quasar").size(), 2u);
  EXPECT_EQ(query("quasar").size(), 2u);
  EXPECT_EQ(cache.bytes_held(), 31u);
  EXPECT_EQ(cache.entries(), 1u);
  // Each search gives back the room it held for the entries it made: after
  // a drop the bound again keeps one of the two (either fits alone).
  for (int round = 0; round < 3; ++round) {
    cache.drop();
    EXPECT_EQ(query("quasar").size(), 2u);
    EXPECT_EQ(cache.entries(), 1u) << round;
  }
  cache.set_limit(std::size_t{64} << 20);

  // A clear of the keys since the last search, or the lock's drop.
  EXPECT_EQ(query("quasar").size(), 2u);
  EXPECT_EQ(cache.entries(), 2u);
  cache.begin(sealfile::sealing_state().clear_count() + 1, 0);
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(query("quasar").size(), 2u);
  EXPECT_EQ(cache.entries(), 2u);
  drop_search_cache();
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(query("quasar").size(), 2u);
}

// The vault locked while a search lists the library, after its look for a
// key and before it reads a file, and opened again: what the search read
// meanwhile (no sealed file opens) is not kept as the session's texts.
TEST_F(SearchTest, AVaultLockedAsASearchBeginsKeepsNothingItRead) {
  write_file(profile_.session("tamsu-1", 1) / "transcript.md", "the walrus plan");
  drop_search_cache();
  invalidate_library_index();
  struct Unhook {
    ~Unhook() { testing::set_index_build_hook({}); }
  } unhook;
  testing::set_index_build_hook([] {
    sealfile::sealing_state().clear_sealing_keys();
    drop_search_cache();  // as the vault's lock does
  });
  records::SearchRequest request;
  request.query = "walrus";
  const auto during = search_sessions(ctx_, request);
  testing::set_index_build_hook({});
  std::vector<sealfile::ContentSecret> keys;
  keys.push_back(profile_.sealed().content_key().secret.clone());
  sealfile::sealing_state().set_held_content_keys(std::move(keys));
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().kind, LibraryError::Kind::VaultLocked);
  EXPECT_EQ(ids_of(query("walrus")), std::vector<std::string>{"tamsu-1"});
}

// The vault locked while a search reads the sessions' files: what it had
// from the keys before (here the title and attendee the index read from a
// sealed manifest) is no answer once they are gone. The lock comes while a
// plain session's transcript, a pipe, is read.
TEST_F(SearchTest, AVaultLockedWhileASearchReadsShowsNothingItHad) {
  records::SessionManifest manifest;
  manifest.session_id = "tamsu-1";
  manifest.created_at_unix_seconds = 1;
  manifest.title = "The walrus acquisition";
  manifest.attendees = {{"Walrus Person", records::AttendeeRole::Other}};
  profile_.session(manifest);
  const fs::path plain = profile_.sessions() / "tamsu-2";
  write_plain(plain / "manifest.json", R"({"session_id":"tamsu-2","created_at_unix_seconds":2})");
  const fs::path transcript = plain / "transcript.md";
  ASSERT_EQ(::mkfifo(transcript.c_str(), 0600), 0);
  drop_search_cache();
  ASSERT_EQ(load_library_index(ctx_).value_or(nullptr)->size(), 2u);
  std::thread locker([&] {
    // Once the search has the pipe open (a writer cannot open it before).
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 5000; ++tries) {
      fd = ::open(transcript.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd < 0) return;
    sealfile::sealing_state().clear_sealing_keys();
    drop_search_cache();  // as the vault's lock does
    ::close(fd);
  });
  records::SearchRequest request;
  request.query = "walrus";
  const auto during = search_sessions(ctx_, request);
  locker.join();
  ASSERT_FALSE(during) << search_hits_json(*during);
  EXPECT_EQ(during.error().kind, LibraryError::Kind::VaultLocked);
}

// A sealed session's kept texts are ciphertext whichever of its files holds
// the term, notes.json (read by the notes' own reader) included.
TEST_F(SearchTest, ASealedSessionIsKeptSealedWhicheverFileHoldsTheTerm) {
  const std::pair<const char*, const char*> files[] = {
      {"transcript.md", "the zephyr plan"},
      {"summary.json", R"({"tldr":"the zephyr plan"})"},
      {"notes.md", "the zephyr plan"},
      {"notes.json", R"({"runs":[{"text":"the zephyr plan","stamp_ms":1000}]})"}};
  std::size_t sessions = 0;
  for (const auto& [file, text] : files) {
    ++sessions;
    const fs::path folder =
        profile_.session(fmt::format("tamsu-{}", sessions), static_cast<std::int64_t>(sessions));
    write_file(folder / file, text);
    stand(folder);
    EXPECT_EQ(query("zephyr").size(), sessions) << file;
    const std::vector<std::uint8_t> kept =
        detail::FoldedTextCache::instance().stored_bytes(path_key(folder));
    const std::string_view bytes(reinterpret_cast<const char*>(kept.data()), kept.size());
    EXPECT_GT(bytes.size(), 16u) << file;
    EXPECT_EQ(bytes.find("zephyr"), std::string_view::npos) << file;
  }
}

// The snippets come from the files read again after the term test; a
// transcript replaced in between by one without the term leaves no hit.
// The first read is of a pipe, whose writer puts the new file in its place
// before it ends the read.
TEST_F(SearchTest, ATranscriptReplacedBeforeItsSnippetsAreReadIsNoHit) {
  LibraryContext plain_ctx;
  plain_ctx.profile_dir = profile_.root() / "plain-twin";
  const fs::path folder = plain_ctx.sessions_root() / "tamsu-1";
  write_plain(folder / "manifest.json", R"({"session_id":"tamsu-1","created_at_unix_seconds":1})");
  const fs::path transcript = folder / "transcript.md";
  ASSERT_EQ(::mkfifo(transcript.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(transcript.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string_view first = "the quasar plan";
    EXPECT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    write_plain(folder / "replacement.md", "the plan");
    fs::rename(folder / "replacement.md", transcript);
    ::close(fd);
  });
  drop_search_cache();
  records::SearchRequest request;
  request.query = "quasar";
  const auto hits = search_sessions(plain_ctx, request);
  writer.join();
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
}

// A second search over unchanged files is served from what the first kept,
// whichever files the session has and however their stamps were taken (by
// path, or of the file as it was opened): a sealed entry stored again would
// be sealed under another nonce.
TEST_F(SearchTest, UnchangedFilesAreServedFromTheKeptTexts) {
  const std::vector<std::pair<const char*, const char*>> sets[] = {
      {{"transcript.md", "the yarrow plan"}},
      {{"transcript.md", "the yarrow plan"}, {"summary.json", R"({"tldr":"a yarrow"})"}},
      {{"summary.md", "the yarrow plan"}},
      {{"transcript.md", "plan"}, {"notes.md", "yarrow notes"}},
      {{"notes.json", R"({"runs":[{"text":"the yarrow plan","stamp_ms":1000}]})"}},
  };
  std::vector<fs::path> folders;
  for (const auto& files : sets) {
    const fs::path folder = profile_.session(fmt::format("tamsu-{}", folders.size() + 1),
                                             static_cast<std::int64_t>(folders.size() + 1));
    for (const auto& [file, text] : files) write_file(folder / file, text);
    stand(folder);
    folders.push_back(folder);
  }
  drop_search_cache();
  ASSERT_EQ(query("yarrow").size(), folders.size());
  detail::FoldedTextCache& cache = detail::FoldedTextCache::instance();
  std::vector<std::vector<std::uint8_t>> kept;
  for (const fs::path& folder : folders) kept.push_back(cache.stored_bytes(path_key(folder)));
  ASSERT_EQ(query("yarrow").size(), folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    EXPECT_FALSE(kept[i].empty()) << folders[i];
    EXPECT_EQ(cache.stored_bytes(path_key(folders[i])), kept[i]) << folders[i];
  }
}

// Another machine's edit of a meeting arrives as its manifest put in place
// by a sync tool, which neither announces it nor changes the sessions
// folder's time: the listing's rows stand until something drops them, but
// the search finds the meeting by what its manifest says now.
TEST_F(SearchTest, AManifestReplacedInsideItsFolderIsSearchedAsItIsNow) {
  records::SessionManifest manifest;
  manifest.session_id = "tamsu-1";
  manifest.created_at_unix_seconds = 100;
  manifest.title = "Weekly chat";
  const fs::path folder = profile_.session(manifest);
  profile_.session("tamsu-2", 200);
  const auto settle = [&] {
    stand(folder);
    testing::set_mtime(profile_.sessions(), 1000);
  };
  settle();
  EXPECT_EQ(ids_of(query("weekly")), std::vector<std::string>{"tamsu-1"});

  manifest.title = "Budget review";
  manifest.tag_ids = {"t1"};
  manifest.created_at_unix_seconds = 5000;
  manifest.attendees = {{"Ada Lovelace", records::AttendeeRole::Other}};
  write_file(folder / "manifest.json",
             records::encode_session_manifest_pretty(manifest).value_or(""));
  settle();
  // The index still holds the row it read before.
  auto rows = load_library_index(ctx_);
  ASSERT_TRUE(rows);
  ASSERT_EQ((*rows)->back().session_id, "tamsu-1");
  ASSERT_EQ((*rows)->back().title, "Weekly chat");

  const std::vector<std::string> edited = {"tamsu-1"};
  const std::vector<std::string> none;
  EXPECT_EQ(ids_of(query("weekly")), none);
  const std::vector<SearchHit> budget = query("budget");
  EXPECT_EQ(ids_of(budget), edited);
  ASSERT_EQ(budget.size(), 1u);
  EXPECT_EQ(budget[0].title, "Budget review");
  EXPECT_EQ(budget[0].created_at_unix_seconds, 5000);
  EXPECT_EQ(budget[0].tag_ids, std::vector<std::string>{"t1"});
  EXPECT_EQ(ids_of(query("lovelace")), edited);
  records::SearchRequest tagged;
  tagged.tag_ids = std::vector<std::string>{"t1"};
  EXPECT_EQ(ids_of(search(tagged)), edited);
  records::SearchRequest later;
  later.date_from = 4000;
  EXPECT_EQ(ids_of(search(later)), edited);
  // Newest first by the time the manifest gives now.
  EXPECT_EQ(ids_of(search(records::SearchRequest{})),
            (std::vector<std::string>{"tamsu-1", "tamsu-2"}));

  // A manifest that no longer reads is no session to find.
  write_file(folder / "manifest.json", "{");
  settle();
  EXPECT_EQ(ids_of(search(records::SearchRequest{})), std::vector<std::string>{"tamsu-2"});
}

// A generated library of transcripts searched two ways: through the search
// (sealed, and its plain twin) and by ripgrep over the same transcripts as
// plain files, one run per term and the files every run lists. The two
// answers are the same file set for each query.
class SearchAgainstRipgrep : public ::testing::Test {
 protected:
  static constexpr int kSessions = 48;

  static std::string transcript_of(int i) {
    // Each session draws its own mix of the planted forms.
    const char* const planted[] = {"Quasar",
                                   "QUASAR",
                                   "quasar",
                                   "\xC3\x89"
                                   "clair",
                                   "\xC3\xA9"
                                   "CLAIR",
                                   "na\xC3\xAF"
                                   "ve",
                                   "e-mail",
                                   "co-op",
                                   "C++",
                                   "50%",
                                   "(draft)",
                                   "next\nquarter",
                                   "next quarter",
                                   "lat-\ntice",
                                   "lattice",
                                   "e\xCC\x81"
                                   "clair"};
    std::string md = "# Transcript\n\n";
    std::uint32_t seed = static_cast<std::uint32_t>(i) * 2654435761u + 12345u;
    for (int turn = 0; turn < 12; ++turn) {
      seed = seed * 1103515245u + 12345u;
      md += fmt::format("**Speaker {}** [00:{:02}:00] the budget and the roadmap", turn % 3 + 1,
                        turn);
      if ((seed >> 16) % 3 == 0) {
        md += ' ';
        md += planted[(seed >> 8) % std::size(planted)];
      }
      md += ".\n\n";
    }
    return md;
  }

  void SetUp() override {
    plain_ctx_.profile_dir = profile_.root() / "plain-twin";
    files_ = profile_.root() / "as-files";
    fs::create_directories(files_);
    for (int i = 0; i < kSessions; ++i) {
      records::SessionManifest manifest;
      manifest.session_id = fmt::format("tamsu-{}", 1000 + i);
      manifest.created_at_unix_seconds = 1000 + i;
      manifest.title = "Weekly";
      const std::string md = transcript_of(i);
      const fs::path sealed = profile_.session(manifest);
      write_file(sealed / "transcript.md", md);
      const fs::path plain = plain_ctx_.sessions_root() / manifest.session_id;
      write_plain(plain / "manifest.json",
                  records::encode_session_manifest_pretty(manifest).value_or(""));
      write_plain(plain / "transcript.md", md);
      write_plain(files_ / (manifest.session_id + ".md"), md);
    }
  }

  std::set<std::string> ripgrep_files(const std::vector<std::string>& terms) const {
    std::optional<std::set<std::string>> all;
    for (const std::string& term : terms) {
      common::ChildCommand command{
          .program = "/usr/bin/rg",
          .args = {"--files-with-matches", "--ignore-case", "--fixed-strings", "--no-messages",
                   "--regexp", term, files_.string()}};
      auto ran = common::run_child(command, std::chrono::seconds(120));
      EXPECT_TRUE(ran && ran->status.exited && ran->status.code <= 1) << term;
      std::set<std::string> listed;
      if (ran) {
        std::istringstream lines(ran->stdout_bytes);
        for (std::string line; std::getline(lines, line);)
          listed.insert(fs::path(line).stem().string());
      }
      if (!all) {
        all = std::move(listed);
      } else {
        std::erase_if(*all, [&](const std::string& id) { return !listed.contains(id); });
      }
    }
    return all.value_or(std::set<std::string>{});
  }

  static std::set<std::string> searched(const LibraryContext& ctx, const std::string& query) {
    records::SearchRequest request;
    request.query = query;
    auto hits = search_sessions(ctx, request);
    EXPECT_TRUE(hits) << query;
    std::set<std::string> ids;
    for (const SearchHit& hit : hits.value_or(std::vector<SearchHit>{})) {
      ids.insert(hit.session_id);
      EXPECT_NE(hit.snippet.value_or("").size(), 0u) << query;
    }
    return ids;
  }

  LibraryProfile profile_;
  LibraryContext plain_ctx_;
  fs::path files_;
};

TEST_F(SearchAgainstRipgrep, SameFilesForEveryQueryPlainAndSealed) {
  ASSERT_TRUE(fs::exists("/usr/bin/rg")) << "ripgrep (deps/apt.txt) is not installed";
  const char* const queries[] = {
      "quasar",
      "QUASAR",
      "QuAsAr",
      "\xC3\xA9"
      "clair",
      "\xC3\x89"
      "CLAIR",
      "na\xC3\xAF"
      "ve",
      "NA\xC3\x8F"
      "VE",
      "e-mail",
      "co-op",
      "c++",
      "50%",
      "(draft)",
      "\"next quarter\"",
      "next quarter",
      "lattice",
      "lat-",
      "quasar lattice",
      "budget \xC3\xA9"
      "clair",
      "e\xCC\x81"
      "clair",
      "nowhere",
  };
  bool some_found = false;
  for (const char* query : queries) {
    const std::vector<std::string> terms = split_search_terms(query);
    const std::set<std::string> expected = ripgrep_files(terms);
    some_found = some_found || !expected.empty();
    EXPECT_EQ(searched(profile_.ctx(), query), expected) << query;
    EXPECT_EQ(searched(plain_ctx_, query), expected) << query << " (plain)";
  }
  EXPECT_TRUE(some_found);
}

}  // namespace
}  // namespace tamsu::library
