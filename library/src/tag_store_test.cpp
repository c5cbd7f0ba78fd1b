#include "tamsu/library/tag_store.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "library_fixtures.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/write_faults.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;

using testing::LibraryProfile;

records::CreateTagRequest named(std::string name, std::string color = "#fff") {
  return {std::move(name), std::move(color), std::nullopt, std::nullopt};
}

std::string refusal(const Result<records::Tag>& result) {
  return result ? std::string() : result.error().text;
}

std::vector<std::string> names_of(const std::vector<records::Tag>& tags) {
  std::vector<std::string> names;
  for (const records::Tag& tag : tags) names.push_back(tag.name);
  return names;
}

TEST(TagColours, Table) {
  struct Case {
    const char* color;
    const char* error;
  };
  const Case cases[] = {
      {"#FFF", ""},
      {"#00ff00", ""},
      {"", "color must start with #"},
      {"FFF", "color must start with #"},
      {"#FFFF", "invalid color hex: #FFFF"},
      {"#12345", "invalid color hex: #12345"},
      {"#1234567", "invalid color hex: #1234567"},
      {"#\xC3\xA9\x31\x32", "invalid color hex: #\xC3\xA9\x31\x32"},
  };
  for (const Case& c : cases) {
    auto checked = check_color_hex(c.color);
    EXPECT_EQ(checked ? std::string() : checked.error().text, c.error) << c.color;
  }
}

TEST(TagNames, AsciiFoldingOnly) {
  EXPECT_TRUE(names_equal_ignoring_ascii_case("Work", "wORK"));
  EXPECT_TRUE(
      names_equal_ignoring_ascii_case("a-much-longer-name-than-16", "A-MUCH-LONGER-NAME-THAN-16"));
  EXPECT_FALSE(names_equal_ignoring_ascii_case("Caf\xC3\xA9", "CAF\xC3\x89"));
  EXPECT_FALSE(names_equal_ignoring_ascii_case("Work", "Works"));
}

class TagStoreTest : public ::testing::Test {
 protected:
  LibraryProfile profile_;
  LibraryContext ctx_ = profile_.ctx();
  records::TagsFile on_disk() const {
    auto file = read_tags_file(profile_.root() / "tags.json");
    EXPECT_TRUE(file);
    return file.value_or(records::TagsFile{});
  }
};

TEST_F(TagStoreTest, CreateRefusesAndNormalises) {
  ASSERT_TRUE(create_tag(ctx_, named("Work")));
  ASSERT_TRUE(create_tag(ctx_, named("CAF\xC3\x89")));
  EXPECT_EQ(refusal(create_tag(ctx_, named("   "))), "tag name is empty");
  EXPECT_EQ(refusal(create_tag(ctx_, named("work"))), "a tag named work already exists");
  EXPECT_EQ(refusal(create_tag(ctx_, named("Caf\xC3\xA9"))), "");
  auto padded = create_tag(ctx_, named(" Home ", "#abc"));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->name, "Home");
  EXPECT_EQ(padded->id.size(), 36u);
  EXPECT_EQ(refusal(create_tag(ctx_, named("Other", "abc"))), "color must start with #");

  records::CreateTagRequest vocab = named("Vocab");
  vocab.vocab_md = "  " + std::string(3000, 'x') + " ";
  vocab.prompt_md = "  keep my spaces";
  auto long_vocab = create_tag(ctx_, vocab);
  ASSERT_TRUE(long_vocab);
  EXPECT_EQ(long_vocab->vocab_md, std::string(2048, 'x'));
  EXPECT_EQ(long_vocab->prompt_md, "  keep my spaces");
  records::CreateTagRequest blank = named("Blank");
  blank.vocab_md = "    ";
  blank.prompt_md = " \n ";
  auto blank_tag = create_tag(ctx_, blank);
  ASSERT_TRUE(blank_tag);
  EXPECT_FALSE(blank_tag->vocab_md);
  EXPECT_FALSE(blank_tag->prompt_md);
  EXPECT_EQ(on_disk().tags.size(), 6u);
}

TEST_F(TagStoreTest, UpdateChecksInOrderAndPatchesTexts) {
  records::CreateTagRequest request = named("Work");
  request.prompt_md = "first";
  auto tag = create_tag(ctx_, request);
  ASSERT_TRUE(tag);
  ASSERT_TRUE(create_tag(ctx_, named("Home")));

  records::UpdateTagRequest bad;
  bad.id = "no-such-id";
  bad.color_hex = "#12";
  EXPECT_EQ(refusal(update_tag(ctx_, bad)), "invalid color hex: #12");
  bad.color_hex.reset();
  EXPECT_EQ(refusal(update_tag(ctx_, bad)), "no tag with id no-such-id");
  records::UpdateTagRequest clash;
  clash.id = tag->id;
  clash.name = "HOME";
  EXPECT_EQ(refusal(update_tag(ctx_, clash)), "a tag named HOME already exists");
  clash.name = "WORK";
  EXPECT_EQ(refusal(update_tag(ctx_, clash)), "") << "its own name in other case";

  struct Case {
    const char* name;
    records::TextPatch patch;
    std::optional<std::string> prompt;
  };
  const Case cases[] = {
      {"absent keeps", {records::PatchAction::Keep, ""}, "first"},
      {"text replaces", {records::PatchAction::Set, "second"}, "second"},
      {"null clears", {records::PatchAction::Clear, ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    records::UpdateTagRequest patch;
    patch.id = tag->id;
    patch.prompt_md = c.patch;
    auto updated = update_tag(ctx_, patch);
    ASSERT_TRUE(updated) << c.name;
    EXPECT_EQ(updated->prompt_md, c.prompt) << c.name;
    EXPECT_EQ(updated->name, "WORK") << c.name;
  }
}

// A tag a phone stamped a little ahead of this clock (its times are taken
// up to a few minutes past now) and edited here: the edit must be the later
// one, or the phone's unchanged copy wins the next merge.
TEST_F(TagStoreTest, AnEditOutranksATagStampedAhead) {
  const std::int64_t ahead = ctx_.now() + 200;
  ASSERT_TRUE(edit_tags_file(profile_.root(), [&](records::TagsFile& file) -> Result<void> {
    records::Tag tag;
    tag.id = "t-ahead";
    tag.name = "Phone's";
    tag.created_at_unix_seconds = ahead;
    file.tags.push_back(tag);
    return {};
  }));
  records::UpdateTagRequest patch;
  patch.id = "t-ahead";
  patch.name = "Mine";
  ASSERT_TRUE(update_tag(ctx_, patch));
  EXPECT_GT(on_disk().tags.at(0).updated_at_unix_seconds.value_or(0), ahead);
}

TEST_F(TagStoreTest, ListsByUseThenNameAndSearches) {
  for (const char* name : {"beta",
                           "\xC3\xA9"
                           "cole",
                           "Alpha", "Gamma"}) {
    ASSERT_TRUE(create_tag(ctx_, named(name))) << name;
  }
  // Names equal but for case (which create refuses): file order, which is
  // id order, decides.
  records::TagsFile file = on_disk();
  auto id_of = [&](std::string_view name) {
    return std::ranges::find(file.tags, name, &records::Tag::name)->id;
  };
  records::Tag shouted = *std::ranges::find(file.tags, "Alpha", &records::Tag::name);
  shouted.id = "~after every uuid";
  shouted.name = "ALPHA";
  file.tags.push_back(shouted);
  ASSERT_TRUE(save_tags(profile_.root(), file));
  const std::string gamma = id_of("Gamma");
  const std::string beta = id_of("beta");
  profile_.session("s1", 10, {gamma, beta});
  profile_.session("s2", 20, {gamma});

  auto listed = list_tags(ctx_);
  ASSERT_TRUE(listed);

  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"Gamma", "beta", "Alpha", "ALPHA",
                                                         "\xC3\xA9"
                                                         "cole"}));
  EXPECT_EQ((*listed)[0].use_count, 2u);
  EXPECT_EQ((*listed)[1].use_count, 1u);

  auto searched = search_tags(ctx_, "\xC3\x89");
  ASSERT_TRUE(searched);
  EXPECT_EQ(names_of(*searched), std::vector<std::string>{"\xC3\xA9"
                                                          "cole"});
  EXPECT_EQ(search_tags(ctx_, ""), listed);

  // Without a content key the index cannot be had: every count is 0.
  sealfile::sealing_state().clear_sealing_keys();
  auto locked = list_tags(ctx_);
  ASSERT_TRUE(locked);
  EXPECT_EQ(names_of(*locked), (std::vector<std::string>{"Alpha", "ALPHA", "beta", "Gamma",
                                                         "\xC3\xA9"
                                                         "cole"}));
  for (const records::Tag& tag : *locked) EXPECT_EQ(tag.use_count, 0u);
}

// The tag picker's search folds as the session search does: a word typed
// in capitals up to a sigma ("ΣΥΣ", whose sigma lowers to its final form)
// finds the longer names it starts, and so does either lower form.
TEST_F(TagStoreTest, SearchTakesBothLowerSigmasAsOneLetter) {
  for (const char* name : {"\u03a3\u03cd\u03c3\u03ba\u03b5\u03c8\u03b7",  // Σύσκεψη
                           "\u03a0\u03c1\u03bf\u03c3\u03c6\u03bf\u03c1\u03ad\u03c2",  // Προσφορές
                           "Budget"}) {
    ASSERT_TRUE(create_tag(ctx_, named(name))) << name;
  }
  struct Case {
    const char* query;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"\u03a0\u03a1\u039f\u03a3",
       {"\u03a0\u03c1\u03bf\u03c3\u03c6\u03bf\u03c1\u03ad\u03c2"}},  // ΠΡΟΣ
      {"\u03c0\u03c1\u03bf\u03c2",
       {"\u03a0\u03c1\u03bf\u03c3\u03c6\u03bf\u03c1\u03ad\u03c2"}},  // προς
      {"\u03c1\u03ad\u03c3", {"\u03a0\u03c1\u03bf\u03c3\u03c6\u03bf\u03c1\u03ad\u03c2"}},  // ρέσ
      {"\u03a3\u038e\u03a3", {"\u03a3\u03cd\u03c3\u03ba\u03b5\u03c8\u03b7"}},              // ΣΎΣ
      {"\u03a3",
       {"\u03a3\u03cd\u03c3\u03ba\u03b5\u03c8\u03b7",
        "\u03a0\u03c1\u03bf\u03c3\u03c6\u03bf\u03c1\u03ad\u03c2"}},
      {"BUDGET", {"Budget"}},
  };
  for (const Case& c : cases) {
    auto searched = search_tags(ctx_, c.query);
    ASSERT_TRUE(searched) << c.query;
    std::vector<std::string> names = names_of(*searched);
    std::ranges::sort(names);
    std::vector<std::string> wanted = c.names;
    std::ranges::sort(wanted);
    EXPECT_EQ(names, wanted) << c.query;
  }
}

// A session that did not read when its tag was joined into another keeps
// the old id: it counts for the survivor, once however many of the joined
// ids it names.
TEST_F(TagStoreTest, AJoinedTagsOldIdCountsForItsSurvivor) {
  auto ops = create_tag(ctx_, named("Ops"));
  ASSERT_TRUE(ops);
  ASSERT_TRUE(edit_tags_file(profile_.root(), [&](records::TagsFile& file) -> Result<void> {
    file.deleted.push_back(records::Tombstone{"joined", 5, ops->id, {}});
    return {};
  }));
  profile_.session("s1", 1, {ops->id});
  profile_.session("s2", 2, {"joined"});
  profile_.session("s3", 3, {ops->id, "joined"});
  auto listed = list_tags(ctx_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).use_count, 3u);
}

// An audio import stores the tag ids the page gave, in its manifest alone:
// a session naming one twice is still one session using it.
TEST_F(TagStoreTest, ASessionNamingATagTwiceCountsOnce) {
  auto ops = create_tag(ctx_, named("Ops"));
  ASSERT_TRUE(ops);
  profile_.session("s1", 1, {ops->id, ops->id});
  profile_.session("s2", 2, {ops->id});
  auto listed = list_tags(ctx_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).use_count, 2u);
}

// A disk that takes the rename of tags.json but fails the folder's flush
// after it: the change is what every reader finds, so it is made. Told it
// failed, the user would try again and be refused by the tag made the first
// time.
TEST_F(TagStoreTest, AChangeInPlaceIsMadeThoughTheFolderFlushFailed) {
  std::optional<Result<records::Tag>> made;
  {
    syncsafe::testing::FlushFaults disk(profile_.root(), {"tags.json"}, 1);
    made = create_tag(ctx_, named("Ops"));
    EXPECT_EQ(disk.flushes_failed(), 1u);
  }
  ASSERT_TRUE(*made) << (*made).error().text;
  ASSERT_EQ(on_disk().tags.size(), 1u);
  EXPECT_EQ(on_disk().tags[0].id, (*made)->id);
  auto listed = list_tags(ctx_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

class TagDeleteTest : public TagStoreTest {
 protected:
  void SetUp() override {
    auto tag = create_tag(ctx_, named("Budget"));
    ASSERT_TRUE(tag);
    id_ = tag->id;
    a_ = profile_.session("tamsu-1", 1, {id_, "other"});
    b_ = profile_.session("tamsu-2", 2, {id_});
    profile_.session("tamsu-3", 3, {"other"});
    for (const fs::path& folder : {a_, b_}) {
      ASSERT_TRUE(recording::edit_session_meta(folder, [&](records::SessionMeta& meta) {
        meta.tag_ids[id_] = records::Membership{true, 1, {}};
      }));
    }
  }
  std::vector<std::string> tags_of(const fs::path& folder) const {
    auto manifest = sessions::read_manifest_in_dir(folder);
    return manifest ? manifest->tag_ids : std::vector<std::string>{};
  }
  std::string id_;
  fs::path a_;
  fs::path b_;
};

TEST_F(TagDeleteTest, WithoutForceNothingChanges) {
  const std::string before = testing::read_text(profile_.root() / "tags.json");
  auto refused = delete_tag(ctx_, id_, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LibraryError::Kind::TagInUse);
  EXPECT_EQ(refused.error().text,
            "2 session(s) reference this tag \xE2\x80\x94 pass force to detach and delete");
  EXPECT_EQ(testing::read_text(profile_.root() / "tags.json"), before);
  EXPECT_EQ(tags_of(a_), (std::vector<std::string>{id_, "other"}));
}

TEST_F(TagDeleteTest, WithForceDetachesThenDeletes) {
  auto deleted = delete_tag(ctx_, id_, true);
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(deleted->detached, 2u);
  EXPECT_TRUE(deleted->unread.empty());
  const records::TagsFile file = on_disk();
  EXPECT_TRUE(file.tags.empty());
  ASSERT_EQ(file.deleted.size(), 1u);
  EXPECT_EQ(file.deleted[0].id, id_);
  EXPECT_FALSE(file.deleted[0].into);
  EXPECT_EQ(tags_of(a_), std::vector<std::string>{"other"});
  EXPECT_TRUE(tags_of(b_).empty());
  EXPECT_TRUE(records::active_tag_ids(recording::read_session_meta(b_)).empty());
  EXPECT_EQ(sessions_referencing_tag(ctx_, id_), std::vector<std::string>{});

  auto unknown = delete_tag(ctx_, "never-was", false);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->detached, 0u);
  EXPECT_EQ(on_disk().deleted.size(), 2u);
}

TEST_F(TagDeleteTest, AFailedDetachKeepsTheTagAndARetryFinishes) {
  {
    syncsafe::testing::WriteFaults faults(b_, 1);
    auto failed = delete_tag(ctx_, id_, true);
    ASSERT_TRUE(faults.fired());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("write meta.json: ")) << failed.error().text;
  }
  EXPECT_EQ(on_disk().tags.size(), 1u);
  EXPECT_TRUE(on_disk().deleted.empty());
  EXPECT_EQ(sessions_referencing_tag(ctx_, id_), std::vector<std::string>{"tamsu-2"});
  auto retried = delete_tag(ctx_, id_, true);
  ASSERT_TRUE(retried) << retried.error().text;
  EXPECT_EQ(retried->detached, 1u);
  EXPECT_TRUE(on_disk().tags.empty());
  EXPECT_TRUE(tags_of(b_).empty());
}

// A tags file that does not read fails the deletion before any session
// loses the tag: it would otherwise stay in the file once it reads again,
// carried by none of its sessions.
TEST_F(TagDeleteTest, ATagsFileThatDoesNotReadLeavesTheSessionsTagged) {
  testing::write_plain(profile_.root() / "tags.json", "{\"tags\": [");
  auto failed = delete_tag(ctx_, id_, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("parse tags.json: ")) << failed.error().text;
  EXPECT_EQ(tags_of(a_), (std::vector<std::string>{id_, "other"}));
  EXPECT_EQ(records::active_tag_ids(recording::read_session_meta(b_)),
            std::vector<std::string>{id_});
}

// A session whose manifest does not read may carry the tag: the count is
// unknown, so only force deletes, detaching what reads and naming the rest.
TEST_F(TagDeleteTest, UnreadSessionsMakeTheCountUnknown) {
  ASSERT_TRUE(delete_tag(ctx_, id_, true));
  auto tag = create_tag(ctx_, named("Sealed"));
  ASSERT_TRUE(tag);
  {
    auto foreign = profile_.foreign_key();
    profile_.session("tamsu-sealed", 4, {tag->id});
  }
  const fs::path carrier = profile_.session("tamsu-5", 5, {tag->id});
  const std::string before = testing::read_text(profile_.root() / "tags.json");
  for (const bool readable_carrier : {false, true}) {
    if (!readable_carrier) fs::remove_all(carrier);
    auto refused = delete_tag(ctx_, tag->id, false);
    ASSERT_FALSE(refused) << readable_carrier;
    EXPECT_EQ(refused.error().kind, LibraryError::Kind::TagInUse);
    EXPECT_EQ(refused.error().text,
              std::string(readable_carrier ? "1" : "0") +
                  " session(s) reference this tag and 1 could not be read (they may too) "
                  "\u2014 pass force to detach it from the sessions that read and delete");
    EXPECT_EQ(testing::read_text(profile_.root() / "tags.json"), before);
    if (!readable_carrier) profile_.session("tamsu-5", 5, {tag->id});
  }
  auto forced = delete_tag(ctx_, tag->id, true);
  ASSERT_TRUE(forced) << forced.error().text;
  EXPECT_EQ(*forced, (TagDeletion{1, {"tamsu-sealed"}}));
  EXPECT_TRUE(tags_of(carrier).empty());
  EXPECT_TRUE(on_disk().tags.empty());
  EXPECT_EQ(on_disk().deleted.size(), 2u);
}

// A phone's merge can keep a tag whose edit came after the id was joined
// into another: the file then holds the tag and an older entry joining it.
// Deleting the tag is no join: a session still naming the id (one that did
// not read, a phone's) must lose it, not take on the other tag.
TEST_F(TagDeleteTest, ADeletionAfterAnOlderJoinJoinsNothing) {
  auto ops = create_tag(ctx_, named("Ops"));
  ASSERT_TRUE(ops);
  ASSERT_TRUE(edit_tags_file(profile_.root(), [&](records::TagsFile& file) -> Result<void> {
    file.deleted.push_back(records::Tombstone{id_, 5, ops->id, {{"phone", 1}}});
    return {};
  }));
  ASSERT_TRUE(delete_tag(ctx_, id_, true));
  const records::TagsFile file = on_disk();
  auto entry = std::ranges::find(file.deleted, id_, &records::Tombstone::id);
  ASSERT_NE(entry, file.deleted.end());
  EXPECT_GT(entry->at, 5);
  EXPECT_FALSE(entry->into) << *entry->into;
  EXPECT_EQ(entry->other_members.count("phone"), 1u) << "unknown members are kept";
  EXPECT_EQ(known_tag_ids_of(load_tag_resolution(profile_.root()), {id_}),
            std::vector<std::string>{});
}

// A folder copied whole (a sync tool's conflict copy) is the same session
// as the one it came from: the library lists it once, and the deletion
// counts it once, while the copy lets go of the tag too.
TEST_F(TagDeleteTest, AWholeFolderCopyOfASessionCountsOnce) {
  const fs::path copy = profile_.sessions() / "tamsu-2.sync-conflict-20260101-120000-ABCDEFG";
  fs::copy(b_, copy, fs::copy_options::recursive);
  auto listed = list_tags(ctx_);
  ASSERT_TRUE(listed);
  auto budget = std::ranges::find(*listed, id_, &records::Tag::id);
  ASSERT_NE(budget, listed->end());
  EXPECT_EQ(budget->use_count, 2u);
  auto refused = delete_tag(ctx_, id_, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "2 session(s) reference this tag \xE2\x80\x94 pass force to detach and delete");
  auto deleted = delete_tag(ctx_, id_, true);
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(deleted->detached, 2u);
  EXPECT_TRUE(tags_of(copy).empty());
  EXPECT_TRUE(tags_of(b_).empty());
}

TEST_F(TagDeleteTest, AnUnlistableSessionsFolderChangesNothing) {
  const std::string before = testing::read_text(profile_.root() / "tags.json");
  const fs::path moved = profile_.root() / "sessions.moved";
  fs::rename(profile_.sessions(), moved);
  testing::write_plain(profile_.sessions(), "not a folder");
  auto refused = delete_tag(ctx_, id_, true);
  fs::remove(profile_.sessions());
  fs::rename(moved, profile_.sessions());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LibraryError::Kind::Io);
  EXPECT_EQ(testing::read_text(profile_.root() / "tags.json"), before);
  EXPECT_EQ(tags_of(a_), (std::vector<std::string>{id_, "other"}));
}

TEST(TagResolutionTest, KnownIdsFollowMerges) {
  TagResolution resolution;
  resolution.live = {"a", "b"};
  const std::vector<records::Tombstone> deleted = {
      {"x", 5, "y", {}}, {"y", 6, "a", {}}, {"gone", 7, std::nullopt, {}}, {"loop", 8, "loop", {}}};
  resolution.redirects = id_redirects_from_entries(deleted, resolution.live, deleted);
  EXPECT_EQ(resolution.redirects.joined,
            (std::map<std::string, std::string>{{"x", "a"}, {"y", "a"}}));
  EXPECT_EQ(resolution.redirects.gone,
            (std::map<std::string, std::int64_t>{{"gone", 7}, {"loop", 8}}));
  EXPECT_EQ(known_tag_ids_of(resolution, {"x", "b", "a", "gone", "unknown"}),
            (std::vector<std::string>{"a", "b"}));
  resolution.readable = false;
  EXPECT_EQ(known_tag_ids_of(resolution, {"gone", "gone"}), std::vector<std::string>{"gone"});
}

}  // namespace
}  // namespace tamsu::library
