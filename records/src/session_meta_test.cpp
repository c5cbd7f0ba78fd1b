/*
 * Exercises the session metadata functions: reading and writing the JSON form, combining two
 * copies, editing speakers, seeding from a manifest, mirroring back into one, and following
 * changed ids. The cases share one model, in which titles, tags and speaker edits each carry a
 * time in seconds and the later time wins. The codec cases compare whole strings, so they pin key
 * order as well as values. The other cases build small SessionMeta values by hand, call one or two
 * functions and compare the maps that result.
 */
#include "tamsu/records/session_meta.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

// Leaves the last member empty, so table rows need to state just the flag and the time that the
// merge rules look at.
Membership on_at(bool on, std::int64_t time) { return Membership{on, time, {}}; }

SpeakerEdit edit(std::string name, std::optional<std::string> contact, std::int64_t time) {
  return SpeakerEdit{std::move(name), std::move(contact), time, {}};
}

// Each member may be absent: an empty object equals a default SessionMeta. Writing it still yields
// the three maps and version 1, but no title key, because an unset title is left out rather than
// written as null.
TEST(SessionMetaCodec, EmptyObjectWritesFourSortedKeys) {
  auto meta = deserialize_session_meta("{}");
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, SessionMeta{});
  EXPECT_EQ(
      *serialize_session_meta(*meta),
      R"({"dismissed_suggested_tag_ids":{},"schema_version":1,"speaker_maps":{},"tag_ids":{}})");
}

// The input is already compact and in sorted key order, which is what lets the output be compared
// with it byte for byte. Unknown members sit at the top level, in a speaker edit, in a tag entry
// and in the title, and even the null under "x" has to come back. Entry "3" has no contact_id and
// must not gain one.
TEST(SessionMetaCodec, UnknownMembersSurviveAtEveryLevel) {
  const std::string text =
      R"({"aaa":1,"dismissed_suggested_tag_ids":{},"schema_version":7,)"
      R"("speaker_maps":{"run":{"3":{"display_name":"Ann","updated_at_unix_seconds":-1,"x":null},)"
      R"("4":{"contact_id":"c","display_name":"Bo","updated_at_unix_seconds":2}}},)"
      R"("tag_ids":{"t":{"on":false,"updated_at_unix_seconds":5,"w":[1]}},)"
      R"("title":{"note":"n","updated_at_unix_seconds":9,"value":" x "},"zzz":{"k":true}})";
  auto meta = deserialize_session_meta(text);
  ASSERT_TRUE(meta) << meta.error().to_string();
  // A version above the default of 1 is kept as read, not lowered, so rewriting a file with
  // version 7 leaves it marked 7.
  EXPECT_EQ(meta->schema_version, 7u);
  EXPECT_EQ(meta->title->other_members.size(), 1u);
  EXPECT_EQ(*serialize_session_meta(*meta), text);
}

// Repeats are treated differently by level. A repeated id inside a map replaces the earlier entry,
// so "a" ends as off at time 2, while a repeated struct member such as the title is an error in
// RefusesInvalidFiles. A null title or contact_id reads as unset, and an unset contact_id is not
// written back.
TEST(SessionMetaCodec, RepeatedMapKeysKeepTheLaterEntry) {
  auto meta = deserialize_session_meta(
      R"({"tag_ids":{"a":{"on":true,"updated_at_unix_seconds":1},"a":{"on":false,"updated_at_unix_seconds":2}},)"
      R"("title":null,"speaker_maps":{"r":{"1":{"display_name":"x","updated_at_unix_seconds":1,"contact_id":null}}}})");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->tag_ids.at("a"), on_at(false, 2));
  EXPECT_FALSE(meta->title);
  EXPECT_EQ(serialize_session_meta(*meta)->find("contact_id"), std::string::npos);
}

// Pins the exact wording of each refusal, using the message alone without a position. Times must
// be written as integers, so 5.0 fails though its value is whole, and 9223372036854775808 fails
// because it is one above the largest signed 64-bit value. Null is allowed for the title but not
// for a map.
TEST(SessionMetaCodec, RefusesInvalidFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"title":{"value":"a"}})", "missing field `updated_at_unix_seconds`"},
      {R"({"title":null,"title":null})", "duplicate field `title`"},
      {R"({"tag_ids":null})", "invalid type: null, expected a map"},
      {R"({"tag_ids":{"a":{"on":true,"updated_at_unix_seconds":5.0}}})",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"tag_ids":{"a":{"on":true,"updated_at_unix_seconds":9223372036854775808}}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"([])", "invalid type: sequence, expected struct SessionMeta"},
      {R"({} {})", "trailing characters"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto meta = deserialize_session_meta(text);
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().message, message);
  }
}

// Covers the rule first on a single tag, then on a whole SessionMeta with a title, speakers and a
// tag that exists on one side only.
TEST(SessionMetaCombine, LastWriterWinsTable) {
  struct Case {
    const char* name;
    Membership held;
    Membership incoming;
    Membership combined;
  };
  // The incoming copy must be strictly later to win: at 100 against 100 the held flag stays on, at
  // 101 against 100 the incoming off replaces it. Because a tie favours the first argument,
  // swapping the arguments of combine_session_meta can change the result when times are equal.
  const Case cases[] = {
      {"tie keeps the held copy", on_at(true, 100), on_at(false, 100), on_at(true, 100)},
      {"later incoming wins", on_at(true, 100), on_at(false, 101), on_at(false, 101)},
      {"later held wins", on_at(false, 102), on_at(true, 101), on_at(false, 102)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionMeta held;
    held.tag_ids["t"] = c.held;
    SessionMeta incoming;
    incoming.tag_ids["t"] = c.incoming;
    EXPECT_EQ(combine_session_meta(held, incoming).tag_ids.at("t"), c.combined);
  }

  SessionMeta held;
  held.schema_version = 1;
  // The title's value and its unknown members follow different rules. Time 11 beats 10, so the
  // value becomes "incoming", yet the unknown members are joined from both sides and the held copy
  // keeps the shared key "k". The result therefore has h, i and k, with k still "held".
  held.title = Cell{"held", 10, {{"k", "held"}, {"h", 1}}};
  held.speaker_maps["r"]["1"] = edit("Ann", "c1", 5);
  SessionMeta incoming;
  incoming.schema_version = 3;
  incoming.title = Cell{"incoming", 11, {{"k", "incoming"}, {"i", 2}}};
  // Both edits of speaker 1 carry time 5, so the held edit stays whole, contact included. Speaker
  // 2 and the tag exist only in the incoming copy and are carried over, since an entry missing
  // from one side does not count as a deletion.
  incoming.speaker_maps["r"]["1"] = edit("Anne", std::nullopt, 5);
  incoming.speaker_maps["r"]["2"] = edit("Bo", std::nullopt, 1);
  incoming.tag_ids["only-incoming"] = on_at(true, 1);
  const SessionMeta combined = combine_session_meta(held, incoming);
  EXPECT_EQ(combined.schema_version, 3u);
  EXPECT_EQ(combined.title->value, "incoming");
  EXPECT_EQ(combined.title->other_members, (OtherMembers{{"h", 1}, {"i", 2}, {"k", "held"}}));
  EXPECT_EQ(combined.speaker_maps.at("r").at("1"), edit("Ann", "c1", 5));
  EXPECT_EQ(combined.speaker_maps.at("r").at("2"), edit("Bo", std::nullopt, 1));
  EXPECT_TRUE(combined.tag_ids.contains("only-incoming"));
}

// Cluster keys are text in the file but unsigned 32-bit numbers in use. A leading plus and leading
// zeros are accepted, so "012" and "12" name the same cluster. A sign without digits, a trailing
// space and 4294967296, one past the largest value, are refused.
TEST(SessionMetaEdits, ClusterKeysAndEdits) {
  EXPECT_EQ(parse_cluster_key("12"), 12u);
  EXPECT_EQ(parse_cluster_key("+3"), 3u);
  EXPECT_EQ(parse_cluster_key("012"), 12u);
  for (const char* bad : {"", "+", "-", "-1", "x1", "4294967296", "1 "})
    EXPECT_FALSE(parse_cluster_key(bad)) << bad;

  SessionMeta meta;
  // put_speaker_edit writes under the plain decimal key "12" and leaves the older spelling "012"
  // as it was, so both entries can exist for one cluster. A run that has no map yet gets one.
  meta.speaker_maps["r"]["012"] = edit("old", std::nullopt, 1);
  put_speaker_edit(meta, "r", 12, "Ann", "c", 7);
  put_speaker_edit(meta, "new-run", 0, "Bo", std::nullopt, 8);
  EXPECT_EQ(meta.speaker_maps.at("r").at("12"), edit("Ann", "c", 7));
  EXPECT_EQ(meta.speaker_maps.at("r").at("012"), edit("old", std::nullopt, 1));
  EXPECT_EQ(meta.speaker_maps.at("new-run").at("0"), edit("Bo", std::nullopt, 8));

  // An edit with an empty name still counts as present, so put_speaker_edit_if_absent must not
  // fill it in. The test is whether the key exists, not whether the name has text.
  put_speaker_edit(meta, "r", 5, "", std::nullopt, 9);
  put_speaker_edit_if_absent(meta, "r", 5, "ignored", 10);
  EXPECT_EQ(meta.speaker_maps.at("r").at("5"), edit("", std::nullopt, 9));

  // Keys that do not parse are skipped rather than reported. The result keeps the map's text
  // order, not numeric order and not the order of the request, so "12" comes before "3" although
  // the caller asked for 3 first.
  SpeakerEditMap edits{{"3", edit("a", {}, 1)},
                       {"12", edit("b", {}, 1)},
                       {"4", edit("c", {}, 1)},
                       {"x1", edit("d", {}, 1)},
                       {"4294967296", edit("e", {}, 1)}};
  auto kept = edits_for_clusters(edits, {3, 12});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].first, "12");
  EXPECT_EQ(kept[1].first, "3");
}

// A rename here over a name a phone stamped ahead of this clock outranks
// that name when the phone's unchanged copy is combined in again.
TEST(SessionMetaEdits, ARenameOutranksANameStampedAhead) {
  // The phone's clock runs ahead: its name has time 1200 while the rename happens at 1000. Stored
  // as plain 1000, the rename would lose the combine below, so it has to be stamped past the time
  // it replaces. Speaker 2 was stamped 900, behind this clock, and gets 1000 unchanged.
  SessionMeta phone;
  phone.speaker_maps["r"]["1"] = edit("Phone's", std::nullopt, 1200);
  phone.speaker_maps["r"]["2"] = edit("Old", std::nullopt, 900);
  SessionMeta meta = clone_session_meta(phone);
  put_speaker_edit(meta, "r", 1, "Mine", "c", 1000);
  put_speaker_edit(meta, "r", 2, "New", std::nullopt, 1000);
  EXPECT_EQ(meta.speaker_maps.at("r").at("2"), edit("New", std::nullopt, 1000));
  const SessionMeta combined = combine_session_meta(meta, phone);
  EXPECT_EQ(combined.speaker_maps.at("r").at("1").display_name, "Mine");
  EXPECT_EQ(combined.speaker_maps.at("r").at("1").contact_id, "c");
  EXPECT_EQ(combined.speaker_maps.at("r").at("2").display_name, "New");

  // The first argument is the time being replaced, the second is the clock. A replaced time at or
  // before the clock gives the clock's time, and a later one gives itself plus one, so 11 over 10
  // gives 12. At the largest value there is no room to add one, so the result stays there instead
  // of overflowing.
  EXPECT_EQ(edit_time_over(5, 10), 10);
  EXPECT_EQ(edit_time_over(10, 10), 10);
  EXPECT_EQ(edit_time_over(11, 10), 12);
  EXPECT_EQ(edit_time_over(std::numeric_limits<std::int64_t>::max(), 10),
            std::numeric_limits<std::int64_t>::max());
}

// A repeated tag id collapses to one entry, and of two labels for cluster 5 the later one supplies
// the name and contact. Seeded entries take the creation time, 100, until the manifest has a
// finalizing time, after which they take that, 200. Without a run id there is nowhere to file the
// labels, so no speaker map is made.
TEST(SessionMetaEdits, SeedFromManifest) {
  SessionManifest manifest;
  manifest.created_at_unix_seconds = 100;
  manifest.title = " T ";
  manifest.tag_ids = {"a", "b", "a"};
  SpeakerLabel first;
  first.cluster_id = 5;
  first.display_name = "first";
  SpeakerLabel second = first;
  second.display_name = "second";
  second.contact_id = "c";
  manifest.speaker_map = {first, second};

  SessionMeta meta = seed_session_meta_from_manifest(manifest, "run");
  EXPECT_EQ(meta.title, (Cell{" T ", 100, {}}));
  EXPECT_EQ(meta.tag_ids.size(), 2u);
  EXPECT_EQ(meta.speaker_maps.at("run").at("5"), edit("second", "c", 100));
  manifest.finalized_at_unix_seconds = 200;
  EXPECT_EQ(seed_session_meta_from_manifest(manifest, std::nullopt).tag_ids.at("a"),
            on_at(true, 200));
  EXPECT_TRUE(seed_session_meta_from_manifest(manifest, std::nullopt).speaker_maps.empty());
}

// The manifest holds two labels for cluster 3 on purpose, to show which of them an edit reaches.
// The metadata adds a tag that is off, a cluster the manifest lacks and a key that is not a
// number.
TEST(SessionMetaMirror, AppliesTitleTagsAndSpeakers) {
  SessionManifest manifest;
  manifest.title = "kept";
  SpeakerLabel three;
  three.cluster_id = 3;
  three.display_name = "old";
  three.email = "e@x";
  three.contact_id = "c-old";
  three.voiceprint_id = "vp";
  manifest.speaker_map = {three, three};

  SessionMeta meta;
  meta.tag_ids = {{"a", on_at(true, 1)}, {"b", on_at(false, 1)}};
  meta.speaker_maps["run"]["3"] = edit("Ann", std::nullopt, 1);
  meta.speaker_maps["run"]["7"] = edit("New", "c7", 1);
  meta.speaker_maps["run"]["x"] = edit("Skip", std::nullopt, 1);
  // An unset title leaves the manifest's own in place, while the tag list is replaced by the ids
  // that are on. The edit for cluster 3 reaches the first label only: its name changes, the old
  // email and contact are dropped and the voiceprint stays. Cluster 7 is appended, and the key "x"
  // is skipped.
  apply_meta_to_manifest_record(meta, "run", manifest);
  EXPECT_EQ(manifest.title, "kept");
  EXPECT_EQ(manifest.tag_ids, std::vector<std::string>{"a"});
  ASSERT_EQ(manifest.speaker_map.size(), 3u);
  EXPECT_EQ(manifest.speaker_map[0].display_name, "Ann");
  EXPECT_FALSE(manifest.speaker_map[0].email);
  EXPECT_FALSE(manifest.speaker_map[0].contact_id);
  EXPECT_EQ(manifest.speaker_map[0].voiceprint_id, "vp");
  EXPECT_EQ(manifest.speaker_map[1].display_name, "old");
  EXPECT_EQ(manifest.speaker_map[2].cluster_id, 7u);
  EXPECT_EQ(manifest.speaker_map[2].contact_id, "c7");

  // A title that is set but blank clears the manifest's title, unlike an unset one, which leaves
  // it alone. A blank speaker name removes the labels of its cluster, both of them here, although
  // a rename changed just the first. Only cluster 7 remains.
  meta.title = Cell{" \t\xE3\x80\x80", 2, {}};
  meta.speaker_maps["run"]["3"] = edit(" ", std::nullopt, 2);
  apply_meta_to_manifest_record(meta, "run", manifest);
  EXPECT_FALSE(manifest.title);
  EXPECT_EQ(manifest.speaker_map.size(), 1u);

  // Blankness only decides whether a title is cleared; a title with text is stored with its outer
  // spaces intact. With no run id the speaker labels are left untouched.
  meta.title = Cell{"  two words ", 3, {}};
  apply_meta_to_manifest_record(meta, std::nullopt, manifest);
  EXPECT_EQ(manifest.title, "  two words ");
  EXPECT_EQ(manifest.speaker_map.size(), 1u);
}

// Successors map a merged id to the id that replaces it, and removed lists the ids that are gone.
// When a moved entry meets another at its new id, the later time wins.
TEST(SessionMetaFollow, TagMergeTable) {
  struct Case {
    const char* name;
    MembershipMap tags;
    std::map<std::string, std::string> successors;
    std::set<std::string> removed;
    MembershipMap expected;
  };
  // In the second row "a" moves onto "b" with time 30 against 20, so its off flag replaces the on
  // flag. On a tie the entry already under the surviving id stays, and if that id had none, the
  // entry from the smaller old id does. Removal is judged by the id an entry had before moving: a
  // removed "a" is dropped despite its successor, but "a" may still land on a removed "b".
  const Case cases[] = {
      {"older merged loses",
       {{"a", on_at(true, 10)}, {"b", on_at(true, 20)}},
       {{"a", "b"}},
       {},
       {{"b", on_at(true, 20)}}},
      {"newer merged wins",
       {{"a", on_at(false, 30)}, {"b", on_at(true, 20)}},
       {{"a", "b"}},
       {},
       {{"b", on_at(false, 30)}}},
      {"tie keeps survivor",
       {{"a", on_at(false, 20)}, {"b", on_at(true, 20)}},
       {{"a", "b"}},
       {},
       {{"b", on_at(true, 20)}}},
      {"two into absent, later wins",
       {{"a", on_at(true, 5)}, {"c", on_at(false, 9)}},
       {{"a", "d"}, {"c", "d"}},
       {},
       {{"d", on_at(false, 9)}}},
      {"two into absent, tie keeps smaller id",
       {{"a", on_at(true, 5)}, {"c", on_at(false, 5)}},
       {{"a", "d"}, {"c", "d"}},
       {},
       {{"d", on_at(true, 5)}}},
      {"removed does not move", {{"a", on_at(true, 5)}}, {{"a", "b"}}, {"a"}, {}},
      {"moves onto a removed id",
       {{"a", on_at(true, 5)}},
       {{"a", "b"}},
       {"b"},
       {{"b", on_at(true, 5)}}},
      {"no changes", {{"a", on_at(true, 5)}}, {}, {}, {{"a", on_at(true, 5)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionMeta meta;
    // The same input goes into both maps, since tags and dismissed suggestions have to follow id
    // changes by the same rules.
    meta.tag_ids = c.tags;
    meta.dismissed_suggested_tag_ids = c.tags;
    follow_tag_id_changes(meta, c.successors, c.removed);
    EXPECT_EQ(meta.tag_ids, c.expected);
    EXPECT_EQ(meta.dismissed_suggested_tag_ids, c.expected);
  }
}

// A removed contact is cleared from the edit and a replaced one is swapped, but the name and the
// time stay. Keeping the time matters: the change of id is not a new edit, so it does not outrank
// a later rename when copies are combined.
TEST(SessionMetaFollow, ContactChanges) {
  SessionMeta meta;
  meta.speaker_maps["r"]["1"] = edit("Ann", "gone", 4);
  meta.speaker_maps["r"]["2"] = edit("Bo", "old", 5);
  meta.speaker_maps["r"]["3"] = edit("Cy", std::nullopt, 6);
  follow_contact_id_changes(meta, {{"old", "new"}}, {"gone"});
  EXPECT_EQ(meta.speaker_maps["r"]["1"], edit("Ann", std::nullopt, 4));
  EXPECT_EQ(meta.speaker_maps["r"]["2"], edit("Bo", "new", 5));
  EXPECT_EQ(meta.speaker_maps["r"]["3"], edit("Cy", std::nullopt, 6));
}

}  // namespace
}  // namespace tamsu::records
