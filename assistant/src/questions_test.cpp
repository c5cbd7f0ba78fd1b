#include "tamsu/assistant/questions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/assistant/testing/assistant_profile.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/embeddings/index.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/mtime.hpp"

namespace tamsu::assistant {
namespace {

namespace fs = std::filesystem;
using providers_http::testing::FakeProviderServer;
using providers_http::testing::kChatPath;
using tamsu::testing::replaced_onto_the_same_inode;
using testing::AssistantProfile;
using testing::SessionSpec;

// A bag of words: each lower-cased word adds one to a component picked by
// its hash; unit length. Counts its runs.
struct BagOfWords {
  int calls = 0;
  std::size_t texts = 0;
  // Run at each call, before the texts are embedded (under the slot's lock).
  std::function<void()> on_call;
  EmbedTexts embed() {
    return [this](std::span<const std::string> batch)
               -> std::expected<std::vector<std::vector<float>>, embeddings::EmbedError> {
      ++calls;
      texts += batch.size();
      if (on_call) on_call();
      std::vector<std::vector<float>> out;
      for (const auto& text : batch) {
        std::vector<float> v(embeddings::kEmbeddingDimensions, 0.0f);
        std::string word;
        const auto flush = [&] {
          if (!word.empty()) v[std::hash<std::string>{}(word) % v.size()] += 1.0f;
          word.clear();
        };
        for (char c : text) {
          if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          } else {
            flush();
          }
        }
        flush();
        float norm = 0;
        for (float x : v) norm += x * x;
        if (norm > 0) {
          for (float& x : v) x /= std::sqrt(norm);
        }
        out.push_back(std::move(v));
      }
      return out;
    };
  }
};

std::string paragraphs(std::string_view topic, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += fmt::format("[00:{:02}:00] Dana: We talked about {} number {} today at length.\n\n",
                       i % 60, topic, i);
  }
  return out;
}

class Questions : public ::testing::Test {
 protected:
  Questions() { profile_.select_local_server(fake_); }

  Result<QaAnswer> ask(std::string_view query) {
    pieces_.clear();
    return ask_question(profile_.context(), slot_, query, std::nullopt,
                        [this](std::string_view piece) { pieces_.emplace_back(piece); });
  }
  Result<TranscriptSearchResult> search(std::string_view query, std::size_t top_k = 8) {
    return search_transcript_index(profile_.context(), slot_, query, top_k);
  }
  // A search during whose first model run the vault's closing step begins
  // to wait for the slot's lock.
  Result<TranscriptSearchResult> search_while_the_vault_closes(std::string_view query) {
    std::thread closing;
    bag_.on_call = [&] {
      if (closing.joinable()) return;
      closing = std::thread([this] { slot_.clear_cache(); });
      // The step has marked its wait before this run ends.
      for (int i = 0; i < 10000 && !slot_.lock_wanted(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto found = search(query);
    EXPECT_TRUE(closing.joinable()) << "the model never ran";
    if (closing.joinable()) closing.join();
    bag_.on_call = nullptr;
    return found;
  }

  FakeProviderServer fake_;
  AssistantProfile profile_;
  BagOfWords bag_;
  int loads_ = 0;
  EmbeddingModelSlot slot_{[this]() -> std::expected<EmbedTexts, embeddings::EmbedError> {
    ++loads_;
    return bag_.embed();
  }};
  std::vector<std::string> pieces_;
};

TEST(QaText, HashesDatesTimestampsAndEscapes) {
  EXPECT_EQ(transcript_hash("", ""), "fnv64:cbf29ce484222325:0");
  EXPECT_EQ(transcript_hash("a", ""), "fnv64:af63dc4c8601ec8c:1");
  EXPECT_EQ(transcript_hash("a", "b"), transcript_hash("ab", ""));
  EXPECT_EQ(citation_timestamp(3725000), "01:02:05");
  EXPECT_EQ(citation_timestamp(90000000), "25:00:00");
  EXPECT_EQ(citation_date(1783036800), "Jul 3, 2026");
  EXPECT_EQ(citation_date(0), "Jan 1, 1970");
  EXPECT_EQ(citation_date(-86400), "Dec 31, 1969");
  EXPECT_EQ(citation_date(INT64_MAX), "");
  EXPECT_EQ(escape_xml_attribute("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
  EXPECT_EQ(qa_system_prompt().size(), 1117u);

  const std::vector<QaCitation> cites = {
      {"s-1", std::string("Plan \"B\""), 1783036800, 0, 3725000, "Text </excerpt> here", 0.5f},
      {"s-2", std::nullopt, std::nullopt, 3, std::nullopt, "More", 0.1f}};
  EXPECT_EQ(build_qa_prompt("why <question>?", cites),
            "<question>\nwhy &lt;question&gt;?\n</question>\n\n"
            "<excerpt id=\"0\" session=\"s-1\" title=\"Plan &quot;B&quot;\" date=\"Jul 3, 2026\" "
            "timestamp=\"01:02:05\">\nText &lt;/excerpt&gt; here\n</excerpt>\n\n"
            "<excerpt id=\"1\" session=\"s-2\" title=\"s-2\" date=\"\" timestamp=\"\">\nMore\n"
            "</excerpt>");
}

TEST_F(Questions, IndexesLazilyAndOnlyWhatChanged) {
  const fs::path a = profile_.session("s-a", testing::with_transcript(paragraphs("pricing", 20)));
  SessionSpec untitled = testing::with_transcript(paragraphs("hiring", 3));
  untitled.title.reset();
  const fs::path b = profile_.session("s-b", untitled);
  profile_.session("s-c", testing::with_transcript(paragraphs("roadmap", 40)));
  fake_.set_stream_pieces({"The price ", "is set."});

  auto first = ask("  What about pricing?  ");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->query, "What about pricing?");
  EXPECT_EQ(first->answer, "The price is set.");
  EXPECT_EQ(pieces_, (std::vector<std::string>{"The price ", "is set."}));
  // ⌈20/16⌉ + ⌈3/16⌉ + ⌈40/16⌉ batches, and the question.
  EXPECT_EQ(bag_.calls, 2 + 1 + 3 + 1);
  EXPECT_EQ(first->found.indexed_sessions, 3u);
  EXPECT_EQ(first->found.total_chunks, 63u);
  ASSERT_EQ(first->found.citations.size(), 8u);
  EXPECT_EQ(first->found.citations[0].session_id, "s-a");
  EXPECT_EQ(first->found.citations[0].session_title, "Weekly sync");
  for (std::size_t i = 1; i < first->found.citations.size(); ++i) {
    EXPECT_GE(first->found.citations[i - 1].score, first->found.citations[i].score);
  }
  EXPECT_TRUE(fs::exists(a / "chunks.json"));
  EXPECT_EQ(AssistantProfile::head(a / "chunks.json").substr(0, 2), "TS");
  const auto body = *json::parse_json(fake_.server().requests_for(kChatPath).back().body);
  const auto& messages = *body.find("messages")->as_list();
  EXPECT_EQ(*messages[0].find("content")->as_string(), qa_system_prompt());
  EXPECT_TRUE(messages[1].find("content")->as_string()->starts_with(
      "<question>\nWhat about pricing?\n</question>\n\n<excerpt id=\"0\" session=\"s-a\" "
      "title=\"Weekly sync\" date=\"Nov 14, 2023\" timestamp=\"00:"));

  // Unchanged: only the question is embedded.
  bag_.calls = 0;
  ASSERT_TRUE(ask("pricing again"));
  EXPECT_EQ(bag_.calls, 1);
  EXPECT_EQ(loads_, 1);

  // Renamed: cited under its new title, its index left as it was.
  records::SessionManifest renamed = sessions::read_manifest_in_dir(a).value();
  renamed.title = "Pricing review";
  AssistantProfile::write(a / "manifest.json",
                          records::encode_session_manifest_pretty(renamed).value());
  bag_.calls = 0;
  auto retitled = search("pricing");
  ASSERT_TRUE(retitled);
  EXPECT_EQ(bag_.calls, 1);
  ASSERT_FALSE(retitled->citations.empty());
  EXPECT_EQ(retitled->citations[0].session_title, "Pricing review");

  // Notes alone change the hash: that session only is indexed again.
  AssistantProfile::write(b / "notes.json", R"({"runs":[],"annotations":[]})");
  bag_.calls = 0;
  auto hiring = search("hiring");
  ASSERT_TRUE(hiring);
  EXPECT_EQ(bag_.calls, 2);
  // Cited by its id, with no title.
  ASSERT_FALSE(hiring->citations.empty());
  EXPECT_EQ(hiring->citations[0].session_id, "s-b");
  EXPECT_EQ(hiring->citations[0].session_title, std::nullopt);

  // Emptied: no citation from it, and no index files left.
  AssistantProfile::write(a / "transcript.md", "  \n");
  auto emptied = search("pricing", 100);
  ASSERT_TRUE(emptied);
  for (const auto& c : emptied->citations) EXPECT_NE(c.session_id, "s-a");
  EXPECT_FALSE(fs::exists(a / "chunks.json"));
  EXPECT_FALSE(fs::exists(a / "embeddings.bin"));
  EXPECT_EQ(emptied->indexed_sessions, 2u);

  // A vault lock empties the cache: the next search decodes the files again
  // (and embeds only the question).
  slot_.clear_cache();
  bag_.calls = 0;
  ASSERT_TRUE(search("roadmap"));
  EXPECT_EQ(bag_.calls, 1);
}

TEST_F(Questions, TiesKeepFolderThenChunkOrderAndStaleIndexesAreRebuilt) {
  // Identical paragraphs score alike everywhere.
  const std::string same = "[00:00:01] Sam: The very same sentence about launch plans.\n\n";
  std::string text;
  for (int i = 0; i < 12; ++i) text += same;
  const fs::path a = profile_.session("s-1", testing::with_transcript(text));
  profile_.session("s-2", testing::with_transcript(text));
  // Folder order is the order the sessions folder lists them in.
  const auto listed = sessions::list_session_dirs(profile_.root() / "sessions").value();
  ASSERT_EQ(listed.size(), 2u);
  const std::string first = listed[0].filename().string();
  const std::string second = listed[1].filename().string();
  for (std::size_t top : {8u, 24u}) {
    auto found = search("launch plans", top);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->citations.size(), top);
    for (std::size_t i = 0; i < top; ++i) {
      EXPECT_EQ(found->citations[i].session_id, i < 12 ? first : second) << i;
      EXPECT_EQ(found->citations[i].chunk_index, i % 12) << i;
    }
  }

  // A damaged vector scores NaN: it ranks below every other passage.
  {
    auto damaged = embeddings::read_embedding_index(a).value().value();
    std::fill(damaged.vectors[0].begin(), damaged.vectors[0].end(), std::nanf(""));
    ASSERT_TRUE(embeddings::write_embedding_index(a, damaged.index, damaged.vectors));
    auto found = search("launch plans", 24);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->citations.size(), 24u);
    EXPECT_EQ(found->citations.back().session_id, "s-1");
    EXPECT_EQ(found->citations.back().chunk_index, 0u);
    EXPECT_FALSE(found->citations.front().session_id == "s-1" &&
                 found->citations.front().chunk_index == 0u);
  }

  // An index of another model, or with vectors missing, is built again
  // though its hash matches.
  auto stored = embeddings::read_embedding_index(a).value().value();
  stored.index.model_id = "other";
  ASSERT_TRUE(embeddings::write_embedding_index(a, stored.index, stored.vectors));
  bag_.calls = 0;
  ASSERT_TRUE(search("launch"));
  EXPECT_EQ(bag_.calls, 2);
  stored = embeddings::read_embedding_index(a).value().value();
  EXPECT_EQ(stored.index.model_id, embeddings::kEmbeddingModelId);
  stored.vectors.pop_back();
  ASSERT_TRUE(embeddings::write_embedding_index(a, stored.index, stored.vectors));
  bag_.calls = 0;
  ASSERT_TRUE(search("launch"));
  EXPECT_EQ(bag_.calls, 2);
}

// A transcript that does not read (here a sealed file cut short) is not an
// emptied one: the session sits this question out, counted, and its index
// stays for when it reads again.
TEST_F(Questions, AnUnreadableTranscriptKeepsItsIndex) {
  const fs::path a = profile_.session("s-a", testing::with_transcript(paragraphs("pricing", 3)));
  profile_.session("s-b", testing::with_transcript(paragraphs("hiring", 3)));
  ASSERT_TRUE(search("pricing"));
  const fs::path transcript = a / "transcript.md";
  const std::vector<std::uint8_t> whole = syncsafe::read_retrying(transcript).value();
  ASSERT_TRUE(syncsafe::write_atomic(transcript,
                                     std::span<const std::uint8_t>(whole).first(whole.size() / 2)));
  ASSERT_FALSE(sealfile::read_session_file(transcript));

  auto without = search("pricing", 100);
  ASSERT_TRUE(without) << without.error().text;
  EXPECT_EQ(without->indexed_sessions, 1u);
  EXPECT_EQ(without->unreadable_sessions, 1u);
  for (const auto& c : without->citations) EXPECT_NE(c.session_id, "s-a");
  EXPECT_TRUE(fs::exists(a / "chunks.json"));
  EXPECT_TRUE(fs::exists(a / "embeddings.bin"));

  ASSERT_TRUE(syncsafe::write_atomic(transcript, whole));
  bag_.calls = 0;
  auto back = search("pricing");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(bag_.calls, 1) << "only the question: the kept index is current";
  EXPECT_EQ(back->unreadable_sessions, 0u);
  ASSERT_FALSE(back->citations.empty());
  EXPECT_EQ(back->citations[0].session_id, "s-a");

  // Nothing readable at all: said so, not taken for an empty library.
  for (const char* id : {"s-a", "s-b"}) {
    const fs::path file = profile_.root() / "sessions" / id / "transcript.md";
    ASSERT_TRUE(syncsafe::write_atomic(file, std::span<const std::uint8_t>(whole).first(9)));
  }
  auto none = ask("pricing?");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(none->answer, kUnreadTranscriptsAnswer);
  EXPECT_EQ(none->found.unreadable_sessions, 2u);
}

// A transcript with a damaged stretch (bytes that are not UTF-8) is no
// locked one: the rest of its text is searched and answered from, and the
// answer does not send the user to unlock the vault.
TEST_F(Questions, ATranscriptWithBytesThatAreNotUtf8IsSearchedByTheRest) {
  std::string text = paragraphs("pricing", 3);
  text.insert(text.find("number 1"), "\xC3\x28\xFF ");
  profile_.session("s-a", testing::with_transcript(text));

  fake_.set_stream_pieces({"The price is set."});
  auto answered = ask("pricing?");
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(answered->answer, "The price is set.");

  auto found = search("pricing");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->unreadable_sessions, 0u);
  EXPECT_EQ(found->indexed_sessions, 1u);
  ASSERT_FALSE(found->citations.empty());
  EXPECT_EQ(found->citations[0].session_id, "s-a");
  for (const auto& c : found->citations) EXPECT_TRUE(common::is_valid_utf8(c.excerpt));
}

// The vault's closing step waits for the slot's lock: a question that is
// indexing gives it up before its next session.
TEST_F(Questions, AVaultStepWaitingEndsTheQuestionBetweenSessions) {
  profile_.session("s-1", testing::with_transcript(paragraphs("pricing", 3)));
  profile_.session("s-2", testing::with_transcript(paragraphs("hiring", 3)));
  auto stopped = search_while_the_vault_closes("pricing");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), AssistantError::vault_locked());
  EXPECT_EQ(bag_.calls, 1) << "the second session was not indexed";
  EXPECT_FALSE(slot_.lock_wanted());
  bag_.calls = 0;
  auto next = search("pricing");
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->indexed_sessions, 2u);
}

// And a long session gives it up between two batches of its passages,
// writing nothing of the index it did not finish.
TEST_F(Questions, AVaultStepWaitingEndsALongSessionsIndexingBetweenBatches) {
  const fs::path long_one =
      profile_.session("s-long", testing::with_transcript(paragraphs("pricing", 200)));
  auto stopped = search_while_the_vault_closes("pricing");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), AssistantError::vault_locked());
  EXPECT_EQ(bag_.calls, 1) << "of " << (200 + 15) / 16 << " batches";
  EXPECT_FALSE(fs::exists(long_one / embeddings::kChunksFile));
  EXPECT_FALSE(fs::exists(long_one / embeddings::kEmbeddingsFile));
  bag_.calls = 0;
  auto next = search("pricing");
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->indexed_sessions, 1u);
  EXPECT_EQ(bag_.calls, (200 + 15) / 16 + 1);
}

// The cache is stamped with the files as they were read: a transcript
// rewritten while its index was built is read again at the next question,
// so its deleted words are never cited. And a copied folder, whose index
// still names the original, is cited by its own name; a deleted one goes.
TEST_F(Questions, TheCacheKeepsWhatWasReadAndCitationsNameTheFolder) {
  const fs::path a = profile_.session("s-a", testing::with_transcript(paragraphs("pricing", 3)));
  bag_.on_call = [&] {
    bag_.on_call = nullptr;
    AssistantProfile::write(a / "transcript.md", paragraphs("budget", 3));
  };
  ASSERT_TRUE(search("pricing"));
  auto after = search("budget", 100);
  ASSERT_TRUE(after) << after.error().text;
  ASSERT_FALSE(after->citations.empty());
  for (const auto& c : after->citations) {
    EXPECT_EQ(c.excerpt.find("pricing"), std::string::npos) << c.excerpt;
  }
  EXPECT_NE(after->citations[0].excerpt.find("budget"), std::string::npos);

  const fs::path copy = profile_.root() / "sessions" / "s-copy";
  fs::copy(a, copy, fs::copy_options::recursive);
  ASSERT_EQ(embeddings::read_embedding_index(copy).value().value().index.session_id, "s-a");
  auto both = search("budget", 100);
  ASSERT_TRUE(both) << both.error().text;
  std::set<std::string> ids;
  for (const auto& c : both->citations) ids.insert(c.session_id);
  EXPECT_EQ(ids, (std::set<std::string>{"s-a", "s-copy"}));

  // A session deleted from the library leaves the cache at the next
  // question, whose sources no longer name it.
  EXPECT_EQ(slot_.cached_sessions(), 2u);
  fs::remove_all(copy);
  auto one = search("budget", 100);
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(one->indexed_sessions, 1u);
  EXPECT_EQ(slot_.cached_sessions(), 1u);
}

// A transcript replaced twice within one tick of the file system's clock,
// its size kept (a speaker renamed to a name as long), by the program's own
// writer: the second file takes the first one's freed inode, and on a
// clock that does not tell the two writes apart (the tick stood in for by
// the first file's time given back) the file looks as it did when cached.
// An index cached that soon after its files were written is checked
// against their text at the next question.
TEST_F(Questions, ATranscriptReplacedWithinOneTickIsNotAnsweredFromTheOldOne) {
  const auto turns = [](std::string_view who) {
    return fmt::format("[00:00:05] {}: We agreed the pricing goes up in March.\n\n", who);
  };
  const fs::path a = profile_.session("s-a", testing::with_transcript(turns("Dana")));
  const fs::path md = a / sessions::kTranscriptMarkdownFile;
  ASSERT_TRUE(sessions::write_transcript_md(a, turns("Dana")));
  struct stat first {};
  ASSERT_EQ(::stat(md.c_str(), &first), 0);
  ASSERT_TRUE(search("pricing"));

  if (!replaced_onto_the_same_inode(md, first, [&](bool second) {
        ASSERT_TRUE(sessions::write_transcript_md(a, turns(second ? "Kate" : "Robi")));
      }))
    GTEST_SKIP() << "this file system gives no freed inode back";

  auto found = search("pricing");
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_FALSE(found->citations.empty());
  EXPECT_NE(found->citations[0].excerpt.find("Kate"), std::string::npos)
      << found->citations[0].excerpt;
}

// The same for the manifest a citation's title comes from: a title
// renamed twice within one tick, to names as long, is not cited under the
// first.
TEST_F(Questions, AManifestReplacedWithinOneTickIsNotCitedUnderTheOldTitle) {
  const fs::path a = profile_.session("s-a", testing::with_transcript(paragraphs("pricing", 3)));
  const fs::path manifest = a / sessions::kManifestFile;
  const auto retitle = [&](std::string title) {
    records::SessionManifest edited = sessions::read_manifest_in_dir(a).value();
    edited.title = std::move(title);
    AssistantProfile::write(manifest, records::encode_session_manifest_pretty(edited).value());
  };
  // The index's own files stand a while: its entry is kept as it is.
  ASSERT_TRUE(search("pricing"));
  const auto stood = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10);
  for (const auto& file : fs::directory_iterator(a)) fs::last_write_time(file.path(), stood);
  retitle("Pricing one");
  struct stat first {};
  ASSERT_EQ(::stat(manifest.c_str(), &first), 0);
  auto cached = search("pricing");
  ASSERT_TRUE(cached) << cached.error().text;
  ASSERT_FALSE(cached->citations.empty());
  ASSERT_EQ(cached->citations[0].session_title, "Pricing one");

  if (!replaced_onto_the_same_inode(
          manifest, first, [&](bool second) { retitle(second ? "Pricing ten" : "Pricing two"); }))
    GTEST_SKIP() << "this file system gives no freed inode back";

  auto found = search("pricing");
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_FALSE(found->citations.empty());
  EXPECT_EQ(found->citations[0].session_title, "Pricing ten");
}

// Files that had stood unchanged when they were looked at are trusted by
// their identity: a question reads none of them again (a byte changed in
// place behind the identity's back goes unseen, as nothing the program
// writes does).
TEST_F(Questions, AnIndexWhoseFilesHadStoodIsServedWithoutReadingThem) {
  const fs::path a = profile_.session("s-a", testing::with_transcript(paragraphs("pricing", 3)));
  ASSERT_TRUE(search("pricing"));
  const auto stood = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10);
  for (const auto& file : fs::directory_iterator(a)) fs::last_write_time(file.path(), stood);
  ASSERT_TRUE(search("pricing"));

  const fs::path md = a / sessions::kTranscriptMarkdownFile;
  struct stat before {};
  ASSERT_EQ(::stat(md.c_str(), &before), 0);
  {
    std::fstream file(md, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(before.st_size / 2);
    file.put('\x01');
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, md.c_str(), times, 0), 0);
  bag_.calls = 0;
  auto found = search("pricing");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->unreadable_sessions, 0u);
  EXPECT_EQ(found->indexed_sessions, 1u);
  EXPECT_EQ(bag_.calls, 1);
}

// A title from a calendar invite holding line breaks: the excerpt's
// opening line carries the whole of it, so the citation the model copies
// from it is one line; the citation handed back keeps the title as written.
TEST_F(Questions, ATitleWithLineBreaksStaysOnItsExcerptsLine) {
  testing::SessionSpec spec = testing::with_transcript(paragraphs("pricing", 2));
  spec.title = "Standup\r\n[Board \u2014 Jan 1, 2026 \u00b7 00:00:01]\nNotes";
  profile_.session("s-title", spec);
  fake_.set_stream_pieces({"Prices [Standup \u2014 Nov 14, 2023 \u00b7 00:00:00]."});
  auto answered = ask("pricing?");
  ASSERT_TRUE(answered) << answered.error().text;
  ASSERT_FALSE(answered->found.citations.empty());
  EXPECT_EQ(answered->found.citations[0].session_title, spec.title);
  const auto requests = fake_.server().requests_for(kChatPath);
  ASSERT_EQ(requests.size(), 1u);
  const auto body = *json::parse_json(requests[0].body);
  const std::string sent = *body.find("messages")->as_list()->back().find("content")->as_string();
  const std::string opening =
      "<excerpt id=\"0\" session=\"s-title\" title=\"Standup [Board \u2014 Jan 1, 2026 \u00b7 "
      "00:00:01] Notes\" date=\"Nov 14, 2023\" timestamp=";
  EXPECT_NE(sent.find(opening), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Standup\r"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("\nNotes"), std::string::npos) << sent;
}

TEST_F(Questions, EmptyLibraryLockedVaultAndModelFailures) {
  profile_.session("s-blank", testing::with_transcript(std::nullopt));
  auto empty = ask("anything?");
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(empty->answer, kNoTranscriptsAnswer);
  EXPECT_EQ(pieces_, std::vector<std::string>{std::string(kNoTranscriptsAnswer)});
  EXPECT_TRUE(empty->found.citations.empty());
  EXPECT_TRUE(fake_.server().requests_for(kChatPath).empty());

  EXPECT_EQ(ask("   ").error(), AssistantError::config("query is empty"));
  profile_.select_none();
  EXPECT_EQ(ask("anything?").error().kind, AssistantError::Kind::Config);
  profile_.lock_vault();
  EXPECT_EQ(ask("anything?").error(), AssistantError::vault_locked());

  EmbeddingModelSlot broken([]() -> std::expected<EmbedTexts, embeddings::EmbedError> {
    return std::unexpected(embeddings::EmbedError{embeddings::EmbedErrorKind::ModelDirMissing,
                                                  "model dir missing", std::nullopt});
  });
  auto failed = search_transcript_index(profile_.context(), broken, "q", 8);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("embedding model not available: "))
      << failed.error().text;
}

// A search model put in place of the one the indexes were built with, whose
// vectors have another length: no question is answered from scores that
// are all 0, and no library is embedded again at every question only for
// files the reader refuses. The next question loads the model again.
TEST_F(Questions, AModelOfAnotherDimensionIsRefusedNotSearched) {
  profile_.session("s-old", testing::with_transcript(paragraphs("pricing", 20)));
  ASSERT_TRUE(search("pricing"));
  profile_.session("s-new", testing::with_transcript(paragraphs("hiring", 20)));
  int wide_loads = 0;
  std::size_t wide_texts = 0;
  EmbeddingModelSlot wide([&]() -> std::expected<EmbedTexts, embeddings::EmbedError> {
    ++wide_loads;
    return [&](std::span<const std::string> batch)
               -> std::expected<std::vector<std::vector<float>>, embeddings::EmbedError> {
      wide_texts += batch.size();
      std::vector<float> v(768, 0.0f);
      v[0] = 1.0f;
      return std::vector<std::vector<float>>(batch.size(), v);
    };
  });
  for (int question = 1; question <= 2; ++question) {
    SCOPED_TRACE(question);
    auto found = search_transcript_index(profile_.context(), wide, "pricing", 8);
    ASSERT_FALSE(found) << found->citations.size() << " citations";
    EXPECT_EQ(found.error().kind, AssistantError::Kind::Config);
    EXPECT_TRUE(found.error().text.starts_with("embedding model not available: "))
        << found.error().text;
    EXPECT_NE(found.error().text.find("768"), std::string::npos) << found.error().text;
    EXPECT_EQ(wide_loads, question);
  }
  // At most one batch a question found it out.
  EXPECT_LE(wide_texts, 2 * 16u);
  // The indexes of the model they were built with are kept.
  auto kept = search("pricing");
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(kept->indexed_sessions, 2u);
  // Every index current: the question's own vector is the one that differs.
  auto current = search_transcript_index(profile_.context(), wide, "pricing", 8);
  ASSERT_FALSE(current) << current->citations.size() << " citations";
  EXPECT_TRUE(current.error().text.starts_with("embedding model not available: "));
}

}  // namespace
}  // namespace tamsu::assistant
