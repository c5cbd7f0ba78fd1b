/*
 * Drives merge_phone_profile end to end: a test writes the desktop's files, stages the phone's
 * text in the inbox, merges, and reads back what is stored. The checks follow an id the merge
 * retires through the profile file, the session metas and manifests, the vault's voiceprints and
 * the workflows, and then into the receipt that tells the phone what to rewrite. A receipt stands
 * for a merge that went through; a kind that failed leaves none. Modification times and write
 * counts show that files with nothing to change are not written again.
 */
#include "tamsu/phone_sync/profile_merge.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "profile_merge_fixture.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/cipher.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/labels.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/mtime.hpp"
#include "tamsu/vault/vault_files.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/workflows/follow_ids.hpp"
#include "tamsu/workflows/store.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using tamsu::testing::mtime_ns;
using test::ProfileMergeTest;
using test::read_text;
using test::voiceprint;
using test::write_text;

// The phone's side of a multi-recipient envelope: the payload under a fresh
// key, that key wrapped to the desktop's public key.
std::string envelope_to(const sealfile::ContentPublicKey& desktop, std::string_view device_id,
                        std::string_view payload) {
  sealfile::SecretKey32 payload_key = sealfile::SecretKey32::random();
  const sealfile::Nonce nonce = sealfile::random_nonce();
  auto wrapped = sealfile::wrap_to_public_key(
      desktop, sealfile::bytes_of(sealfile::X25519_WRAP_LABEL), payload_key.bytes());
  EXPECT_TRUE(wrapped);
  json::JsonValue::Object recipient;
  recipient["kind"] = "x25519";
  recipient["id"] = std::string(device_id);
  recipient["ephemeral_pub_b64"] = common::base64_encode(wrapped->ephemeral_pub);
  // The wrapped key has a nonce of its own; the payload's nonce goes into the outer envelope.
  recipient["nonce_b64"] = common::base64_encode(wrapped->nonce);
  recipient["wrapped_b64"] = common::base64_encode(wrapped->wrapped);
  json::JsonValue::Object envelope;
  envelope["schema_version"] = 2;
  envelope["cipher"] = "aes-256-gcm";
  envelope["nonce_b64"] = common::base64_encode(nonce);
  envelope["ciphertext_b64"] = common::base64_encode(
      sealfile::aes_gcm_seal(payload_key, nonce, {}, sealfile::bytes_of(payload)));
  envelope["recipients"] = json::JsonValue::List{json::JsonValue(std::move(recipient))};
  // The compact form matters to the failure test, which looks for the schema version in this text
  // with no space after the colon.
  return json::write_json_compact(json::JsonValue(std::move(envelope)));
}

// The time belongs to the membership, not to the tag, so a session that follows a retired id has
// to carry both the on state and the time over.
records::SessionMeta tagged(const std::string& id, bool on, std::int64_t at) {
  records::SessionMeta meta;
  meta.tag_ids[id] = records::Membership{on, at, {}};
  return meta;
}

// The names differ in case alone, so both tags count as one. The desktop's b was updated at 20 and
// the phone's a at 10, so b stays and a is retired into it.
TEST_F(ProfileMergeTest, TagsMergeRetiresThePhonesIdAndSessionsFollow) {
  write_text(profile_.root() / "tags.json",
             R"({"tags":[{"id":"b","name":"work","color_hex":"#fff",)"
             R"("use_count":0,"created_at_unix_seconds":1,"updated_at_unix_seconds":20}]})");
  const std::string phone = R"({"tags":[{"id":"a","name":"Work","color_hex":"#000","use_count":0,)"
                            R"("created_at_unix_seconds":1,"updated_at_unix_seconds":10}]})";
  const std::string enveloped = envelope_to(identity_.public_key, "desktop-1", phone);
  inbox_.staged["tags.json"] = enveloped;
  const fs::path s1 = session("tamsu-1", tagged("a", true, 9));
  const fs::path s2 = session("tamsu-2", tagged("other", true, 3));
  // tamsu-2 carries a tag the merge does not touch. Its stamps are taken before the merge to show
  // that neither of its files is written.
  const std::int64_t s2_meta = mtime_ns(s2 / "meta.json");
  const std::int64_t s2_manifest = mtime_ns(s2 / "manifest.json");

  log::Capture logs;
  EXPECT_TRUE(merge_phone_profile(merge()));

  auto tags = library::read_tags_file(profile_.root() / "tags.json");
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->tags.size(), 1u);
  EXPECT_EQ(tags->tags[0].id, "b");
  // The tombstone names b as the tag that a went to. Its time is 20, the survivor's update, not
  // the phone's 10.
  EXPECT_EQ(tags->deleted, (std::vector<records::Tombstone>{{"a", 20, "b", {}}}));

  const records::SessionMeta followed = recording::read_session_meta(s1);
  ASSERT_EQ(followed.tag_ids.size(), 1u);
  // The membership moves to b with its old time 9, so following an id does not look like a fresh
  // edit of the session.
  EXPECT_EQ(followed.tag_ids.at("b"), (records::Membership{true, 9, {}}));
  auto manifest = recording::load_session_manifest(s1);
  ASSERT_TRUE(manifest);
  // The manifest has a tag list of its own, which must agree with the meta once the id has moved.
  EXPECT_EQ(manifest->manifest.tag_ids, std::vector<std::string>{"b"});
  EXPECT_EQ(mtime_ns(s2 / "meta.json"), s2_meta);
  EXPECT_EQ(mtime_ns(s2 / "manifest.json"), s2_manifest);

  ASSERT_TRUE(inbox_.receipts.contains("tags.json"));
  // The digest covers the staged bytes, here the envelope, and not the JSON inside it.
  EXPECT_EQ(inbox_.receipts["tags.json"].first, common::sha256_tagged_hex(enveloped));
  EXPECT_EQ(inbox_.receipts["tags.json"].second, (IdMap{{"a", "b"}}));
  EXPECT_EQ(logs.count("sync: merged the phone's tags.json (1 id(s) for the phone to rewrite)"), 1);
  EXPECT_TRUE(inbox_.staged.empty());
  EXPECT_EQ(workflow_calls_, 1);
  EXPECT_EQ(followed_tags_, (IdMap{{"a", "b"}}));
}

TEST_F(ProfileMergeTest, ATagCreatedDuringTheMergeSurvivesIt) {
  inbox_.staged["tags.json"] =
      R"({"tags":[{"id":"p","name":"Phone","color_hex":"#000","use_count":0,)"
      R"("created_at_unix_seconds":1}]})";
  // Declared outside the hook, which only starts the thread, so that it can be joined once the
  // merge is over.
  std::thread racer;
  PhoneProfileMerge m = merge();
  // A copy, which the thread captures by value and so does not share with the running merge.
  library::LibraryContext ctx = m.library;
  m.inside_tags_change = [&] {
    // Not joined in the hook: should create_tag have to wait for the merge to finish its change,
    // waiting for it here would hang both.
    racer = std::thread([ctx] {
      records::CreateTagRequest req;
      req.name = "Desk";
      req.color_hex = "#00ff00";
      EXPECT_TRUE(library::create_tag(ctx, req));
    });
  };
  EXPECT_TRUE(merge_phone_profile(m));
  // Both writers must be done before the file is read. If the hook had never run, there would be
  // no thread and join would throw.
  racer.join();
  auto tags = library::read_tags_file(profile_.root() / "tags.json");
  ASSERT_TRUE(tags);
  // A set, as the order in which the two tags land in the file does not matter.
  std::set<std::string> names;
  for (const records::Tag& tag : tags->tags) names.insert(tag.name);
  EXPECT_EQ(names, (std::set<std::string>{"Desk", "Phone"}));
}

TEST_F(ProfileMergeTest, WorkflowConditionsFollowTheMergedTagInOneSave) {
  using records::ConditionNode;
  const fs::path dir = profile_.root();
  write_text(dir / "tags.json",
             R"({"tags":[{"id":"b","name":"work","color_hex":"#fff",)"
             R"("use_count":0,"created_at_unix_seconds":1,"updated_at_unix_seconds":20}]})");
  const std::string phone = R"({"tags":[{"id":"a","name":"Work","color_hex":"#000","use_count":0,)"
                            R"("created_at_unix_seconds":1,"updated_at_unix_seconds":10}]})";
  records::Workflow workflow;
  workflow.name = "Plan";
  // The tag sits beside a nested group that has nothing to do with it, so the test also shows that
  // the rest of the tree comes through unchanged.
  workflow.condition = ConditionNode::all(
      {ConditionNode::has_tag("a"), ConditionNode::any({ConditionNode::has_participant("x")})});
  workflow.actions = {records::PushIntegrationStep{"i1"}};
  workflows::StoreContext store;
  store.profile_dir = dir;
  ASSERT_TRUE(workflows::upsert_workflow(store, workflow));
  const fs::path file = dir / workflows::kWorkflowsFile;
  auto stored = workflows::load_workflows(dir);
  ASSERT_TRUE(stored);
  // The file steps (writes, renames) one save of it takes.
  std::size_t one_save = 0;
  {
    // With SIZE_MAX as the limit the object serves as a counter: the save goes through and steps()
    // gives its cost, the yardstick for the merge below.
    syncsafe::testing::WriteFaults counted(file, SIZE_MAX);
    ASSERT_TRUE(workflows::save_workflows(dir, *stored));
    one_save = counted.steps();
  }
  // With a count of zero, the comparison below would also hold for a merge that never wrote the
  // file.
  ASSERT_GT(one_save, 0u);

  PhoneProfileMerge m = merge();
  // Replaces the fixture's recorder with the real step, so the merge rewrites the workflows file
  // itself.
  m.follow_workflows = [dir](const library::IdRedirects& tags,
                             const library::IdRedirects& contacts) {
    return workflows::follow_merged_ids_for_library(dir, tags, contacts);
  };
  inbox_.staged["tags.json"] = phone;
  {
    syncsafe::testing::WriteFaults counted(file, SIZE_MAX);
    EXPECT_TRUE(merge_phone_profile(m));
    // As many steps as a single save: the merge wrote the workflows file once, not once more for
    // each redirect or condition.
    EXPECT_EQ(counted.steps(), one_save);
  }
  auto followed = workflows::load_workflows(dir);
  ASSERT_TRUE(followed);
  ASSERT_EQ(followed->workflows.size(), 1u);
  EXPECT_EQ(followed->workflows[0].condition,
            ConditionNode::all({ConditionNode::has_tag("b"),
                                ConditionNode::any({ConditionNode::has_participant("x")})}));
  EXPECT_TRUE(inbox_.receipts.contains("tags.json"));

  // A workflows file that does not read fails the merge: no receipt, so the
  // phone's copy is asked for again.
  write_text(dir / "tags.json",
             R"({"tags":[{"id":"b","name":"work","color_hex":"#fff",)"
             R"("use_count":0,"created_at_unix_seconds":1,"updated_at_unix_seconds":20}]})");
  // This is well-formed JSON, but it does not load as a workflow, so the error comes from the
  // follow step and not from tags.json.
  write_text(file, R"({"workflows":[{"id":"w1"}]})");
  // The first merge left a receipt under the same name, which would hide whether the failing one
  // writes its own.
  inbox_.receipts.clear();
  inbox_.staged["tags.json"] = phone;
  log::Capture logs;
  EXPECT_FALSE(merge_phone_profile(m));
  EXPECT_EQ(logs.count_containing("sync: profile tags.json not merged: parse workflows.json: "), 1);
  EXPECT_FALSE(inbox_.receipts.contains("tags.json"));
  // The unreadable file stays byte for byte as it was; the merge does not replace it with an empty
  // list.
  EXPECT_EQ(read_text(file), R"({"workflows":[{"id":"w1"}]})");

  // The phone's copy merged again, the file readable once more: the
  // retirement is no longer new to tags.json, yet the workflow follows.
  fs::remove(file);
  // The workflow names a again. The redirect from a to b was already stored by the failed attempt,
  // so the follow step has to work from all stored redirects and not just from those this merge
  // adds.
  ASSERT_TRUE(workflows::upsert_workflow(store, workflow));
  inbox_.staged["tags.json"] = phone;
  EXPECT_TRUE(merge_phone_profile(m));
  followed = workflows::load_workflows(dir);
  ASSERT_TRUE(followed);
  ASSERT_EQ(followed->workflows.size(), 1u);
  EXPECT_EQ(followed->workflows[0].condition.children.at(0), ConditionNode::has_tag("b"));
  EXPECT_TRUE(inbox_.receipts.contains("tags.json"));
}

TEST_F(ProfileMergeTest, FailuresAreLoggedAndTheStagedFileGoes) {
  // One staged file that fails to merge, with the desktop's file it meets. The logged text is
  // matched as a part of the line, so an entry may stop before the parser's own wording.
  struct Case {
    const char* what;
    std::string desktop;  // tags.json on the desktop, "" for none
    std::string staged;
    std::string logged;
    bool merged;
  };
  // Sealed to a fresh key pair under another device id, so the fixture's secret cannot open it.
  const std::string envelope_to_other =
      envelope_to(sealfile::new_content_key_pair().public_key, "desktop-2", R"({"tags":[]})");
  std::string version3 = envelope_to_other;
  // 18 is the length of the text replaced: 16 for the quoted name, then the colon and the digit.
  // Were the text not found, replace would throw.
  version3.replace(version3.find("\"schema_version\":2"), 18, "\"schema_version\":3");
  ASSERT_NE(version3, envelope_to_other);
  const Case cases[] = {
      {"to another desktop", "", envelope_to_other,
       "sync: profile tags.json from the phone does not open here: Sealed", false},
      {"a newer envelope", "", version3,
       "sync: profile tags.json from the phone does not open here: Unsupported", false},
      {"the phone's file is no JSON", R"({"tags":[]})", "x",
       "sync: profile tags.json not merged: parse the phone's tags.json: expected value at line 1 "
       "column 1",
       false},
      {"the desktop's file is no JSON", "{", R"({"tags":[]})",
       "sync: profile tags.json not merged: parse tags.json: ", false},
  };
  const fs::path tags_path = profile_.root() / "tags.json";
  for (const Case& c : cases) {
    // Clears what the case before left behind; removing a file that is not there is no error.
    fs::remove(tags_path);
    if (!c.desktop.empty()) write_text(tags_path, c.desktop);
    inbox_.staged["tags.json"] = c.staged;
    // A new capture for each case, so a line logged by an earlier one does not count here.
    log::Capture logs;
    EXPECT_EQ(merge_phone_profile(merge()), c.merged) << c.what;
    EXPECT_EQ(logs.count_containing(c.logged), 1) << c.what;

    // A file that cannot be merged is dropped rather than kept for another try. The missing
    // receipt is what sets it apart from a merged one.
    EXPECT_TRUE(inbox_.staged.empty()) << c.what;
    EXPECT_TRUE(inbox_.receipts.empty()) << c.what;
    // A failed merge leaves the desktop's file byte for byte as it was, even when that file is the
    // broken one.
    EXPECT_EQ(c.desktop.empty() ? std::string() : read_text(tags_path), c.desktop) << c.what;
  }

  // A receipt that cannot be written: the merge still counts.
  fs::remove(tags_path);
  inbox_.receipts_fail = true;
  inbox_.staged["tags.json"] = R"({"tags":[]})";
  log::Capture logs;
  // The tags are stored before the receipt is written, so the result is true and both lines are
  // logged: the one for the merge and the one for the receipt.
  EXPECT_TRUE(merge_phone_profile(merge()));
  EXPECT_EQ(logs.count("sync: profile tags.json merge not recorded: Io"), 1);
  EXPECT_EQ(logs.count("sync: merged the phone's tags.json (0 id(s) for the phone to rewrite)"), 1);

  // Nothing staged: nothing read, nothing logged.
  write_text(tags_path, "{");
  log::Capture quiet;
  EXPECT_FALSE(merge_phone_profile(merge()));
  EXPECT_EQ(quiet.count_containing("sync:"), 0);
}

TEST_F(ProfileMergeTest, ALockedVaultKeepsItsFileAndTheOtherKindsStillMerge) {
  vault::VaultState state;
  // The vault is open after this, so it is closed again below. The inner block lets the lifecycle
  // lock go before the merge runs.
  create_vault(state, [](records::DecryptedKeys&) {});
  {
    auto lifecycle = state.lock_lifecycle();
    vault::close_vault(lifecycle, state);
  }
  const fs::path keys_file = vault::vault_file_path(profile_.root());
  const std::string before = read_text(keys_file);
  // The text alone would not show a rewrite with the same bytes; the stamp does.
  const std::int64_t stamp = mtime_ns(keys_file);
  inbox_.staged["voices.json"] = R"({"schema_version":1,"voices":[],"removed":[]})";
  inbox_.staged["contacts.json"] = "not json";
  inbox_.staged["tags.json"] = R"({"tags":[]})";
  log::Capture logs;
  // One merged kind is enough for true. Voices fail on the locked vault and contacts on their
  // JSON, but tags go through, so a failing kind does not stop the others.
  EXPECT_TRUE(merge_phone_profile(merge(&state)));
  EXPECT_EQ(logs.count("sync: profile voices.json not merged: vault is locked"), 1);
  EXPECT_EQ(logs.count_containing("sync: profile contacts.json not merged: parse the phone's"), 1);
  EXPECT_EQ(logs.count_containing("sync: merged the phone's tags.json"), 1);
  EXPECT_EQ(read_text(keys_file), before);
  EXPECT_EQ(mtime_ns(keys_file), stamp);
  EXPECT_TRUE(inbox_.staged.empty());

  // Voices alone: nothing merged.
  inbox_.staged["voices.json"] = R"({"schema_version":1,"voices":[],"removed":[]})";
  // The same voices file as before, now with no other kind to merge, so the result is false.
  EXPECT_FALSE(merge_phone_profile(merge(&state)));
  EXPECT_TRUE(inbox_.staged.empty());
  EXPECT_FALSE(inbox_.receipts.contains("voices.json"));
}

TEST_F(ProfileMergeTest, VoicesJoinIntoTheVaultKeepingAddressesSessionsAndOldEmbeddings) {
  vault::VaultState state;
  create_vault(state, [](records::DecryptedKeys& keys) {
    keys.voiceprints.push_back(voiceprint("a", std::nullopt, {"s1"}, 9));
    keys.voiceprints.push_back(voiceprint("b", "d@x.org", {"s1", "s2"}, 5));
    records::Voiceprint legacy = voiceprint("old", std::nullopt, {}, 3);
    // Without a contact this voiceprint stays out of the join of a and b.
    legacy.contact_id.reset();
    // Three embeddings in the old fields, two in vectors and one in vector, which the merge has to
    // turn into samples.
    legacy.vectors = {{1.0f}, {2.0f}};
    legacy.vector = {3.0f};
    // Numbers 0 and 3 leave a gap on purpose, to show where the numbering of converted embeddings
    // goes on.
    for (std::uint32_t n : {0u, 3u}) {
      records::Sample s;
      s.key.legacy = n;
      s.model = std::string(records::kVoiceSampleModel);
      s.v = records::encode_voice_vector({0.5f});
      s.at = 1;
      legacy.samples.push_back(s);
    }
    keys.voiceprints.push_back(legacy);
  });
  const fs::path manifests[] = {profile_.session("tamsu-1"), profile_.session("tamsu-2")};
  for (std::size_t i = 0; i < 2; ++i) {
    records::SessionManifest manifest;
    manifest.session_id = i == 0 ? "tamsu-1" : "tamsu-2";
    records::SpeakerLabel label;
    label.cluster_id = 0;
    label.display_name = "Dana";
    // tamsu-1 names b, which is retired, and tamsu-2 names a, which stays. So the first manifest
    // has to change and the second must not.
    label.voiceprint_id = i == 0 ? "b" : "a";
    manifest.speaker_map.push_back(label);
    auto bytes = records::encode_session_manifest_pretty(manifest);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(sealfile::write_session_bytes(
        manifests[i] / "manifest.json", std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
  }
  const std::string untouched = read_text(manifests[1] / "manifest.json");
  const std::string phone =
      R"({"schema_version":1,"voices":[{"id":"p","display_name":"Phone only",)"
      R"("created_at_unix_seconds":2,"samples":[]}],"removed":[]})";
  inbox_.staged["voices.json"] = phone;
  EXPECT_TRUE(merge_phone_profile(merge(&state)));

  const records::DecryptedKeys keys = held(state);
  // The pointers lead into keys, which is a copy of its own and outlives the map.
  std::map<std::string, const records::Voiceprint*> by_id;
  for (const records::Voiceprint& v : keys.voiceprints) by_id[v.id] = &v;
  ASSERT_EQ(by_id.size(), 3u);
  ASSERT_TRUE(by_id.contains("a"));
  EXPECT_EQ(by_id["a"]->email, "d@x.org");
  EXPECT_EQ(by_id["a"]->session_ids, (std::vector<std::string>{"s1", "s2"}));
  ASSERT_TRUE(by_id.contains("p"));
  EXPECT_FALSE(by_id["p"]->email);
  EXPECT_TRUE(by_id["p"]->session_ids.empty());
  ASSERT_TRUE(by_id.contains("old"));
  std::set<std::uint32_t> legacy;
  for (const records::Sample& s : by_id["old"]->samples)
    if (s.key.legacy) legacy.insert(*s.key.legacy);
  // The highest number in use is 3, so the three old embeddings become 4, 5 and 6. The gap at 1
  // and 2 is not filled, and samples 0 and 3 keep their numbers.
  EXPECT_EQ(legacy, (std::set<std::uint32_t>{0, 3, 4, 5, 6}));
  EXPECT_TRUE(by_id["old"]->vector.empty());

  auto rewritten = recording::load_session_manifest(manifests[0]);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->manifest.speaker_map.at(0).voiceprint_id, "a");
  EXPECT_EQ(read_text(manifests[1] / "manifest.json"), untouched);

  // The same phone file again changes nothing: no key file write.
  const fs::path keys_file = vault::vault_file_path(profile_.root());
  const std::int64_t stamp = mtime_ns(keys_file);
  inbox_.staged["voices.json"] = phone;
  // By now a and b are joined, the old embeddings are samples and p is stored, so the merge comes
  // out equal to what the vault holds.
  EXPECT_TRUE(merge_phone_profile(merge(&state)));
  EXPECT_EQ(mtime_ns(keys_file), stamp);
}

TEST_F(ProfileMergeTest, ContactsPruneVoiceprintsOfDeletedContactsAndFollowJoinedOnes) {
  write_text(profile_.root() / "contacts.json",
             R"({"contacts":[{"id":"c1","display_name":"Ann","emails":["a@x.org"],)"
             R"("created_at_unix_seconds":1,"updated_at_unix_seconds":10}],)"
             R"("deleted":[{"id":"gone","at":50}]})");
  vault::VaultState state;
  create_vault(state, [](records::DecryptedKeys& keys) {
    // Updated at 80, after its contact was deleted at 50. It goes all the same, and its tombstone
    // carries 80, so the deletion is not older than the voiceprint it removes.
    records::Voiceprint pruned = voiceprint("vp-gone", std::nullopt, {}, 80);
    pruned.contact_id = "gone";
    keys.voiceprints.push_back(pruned);
    records::Voiceprint moved = voiceprint("vp-ann", std::nullopt, {}, 5);
    // c2 is an id only the phone knows. The voiceprint has to end up at c1, the contact that c2
    // joins.
    moved.contact_id = "c2";
    keys.voiceprints.push_back(moved);
  });
  records::SessionMeta meta;
  // Speaker 0 names the contact that gets joined and speaker 1 one that the phone deleted, so the
  // two take different ways: a new id and no id.
  meta.speaker_maps["run"]["0"] = records::SpeakerEdit{"Ann", "c2", 4, {}};
  meta.speaker_maps["run"]["1"] = records::SpeakerEdit{"Old", "gone-now", 4, {}};
  const fs::path s1 = session("tamsu-1", meta);
  inbox_.staged["contacts.json"] =
      R"({"contacts":[{"id":"c2","display_name":"Ann B","emails":[" A@X.ORG "],)"
      R"("created_at_unix_seconds":1,"updated_at_unix_seconds":5}],)"
      R"("deleted":[{"id":"gone-now","at":60}]})";
  EXPECT_TRUE(merge_phone_profile(merge(&state)));

  auto contacts = library::read_contacts_file(profile_.root() / "contacts.json");
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->contacts.size(), 1u);
  EXPECT_EQ(contacts->contacts[0].id, "c1");
  // The phone's address differs in case and outer spaces, yet matches the desktop's. The survivor
  // keeps one entry, not two spellings. c1 stays as it was updated at 10 and c2 at 5.
  EXPECT_EQ(contacts->contacts[0].emails, std::vector<std::string>{"a@x.org"});
  EXPECT_EQ(inbox_.receipts["contacts.json"].second, (IdMap{{"c2", "c1"}}));

  const records::DecryptedKeys keys = held(state);
  ASSERT_EQ(keys.voiceprints.size(), 1u);
  EXPECT_EQ(keys.voiceprints[0].id, "vp-ann");
  EXPECT_EQ(keys.voiceprints[0].contact_id, "c1");
  ASSERT_EQ(keys.voice_deleted.size(), 1u);
  EXPECT_EQ(keys.voice_deleted[0].id, "vp-gone");
  EXPECT_EQ(keys.voice_deleted[0].at, 80);

  const records::SessionMeta followed = recording::read_session_meta(s1);
  EXPECT_EQ(followed.speaker_maps.at("run").at("0").contact_id, "c1");
  // A deleted contact has no survivor to point to, so the speaker edit stays but loses its
  // contact.
  EXPECT_EQ(followed.speaker_maps.at("run").at("1").contact_id, std::nullopt);
  EXPECT_EQ(followed_contacts_, (IdMap{{"c2", "c1"}}));

  // A second merge naming nobody in the vault writes no key file.
  const fs::path keys_file = vault::vault_file_path(profile_.root());
  const std::int64_t stamp = mtime_ns(keys_file);
  inbox_.staged["contacts.json"] = R"({"contacts":[]})";
  // vp-ann already names c1 and vp-gone is already removed, so the vault step finds nothing to
  // change.
  EXPECT_TRUE(merge_phone_profile(merge(&state)));
  EXPECT_EQ(mtime_ns(keys_file), stamp);
}

// A join whose vault step failed has its contacts stored all the same, so
// the phone's next upload of them finds the join no longer new: the
// voiceprints still follow it then.
TEST_F(ProfileMergeTest, VoiceprintsFollowAJoinWhoseVaultStepFailedAtTheNextUpload) {
  write_text(profile_.root() / "contacts.json",
             R"({"contacts":[{"id":"c1","display_name":"Ann","emails":["a@x.org"],)"
             R"("created_at_unix_seconds":1,"updated_at_unix_seconds":10}]})");
  vault::VaultState state;
  create_vault(state, [](records::DecryptedKeys& keys) {
    records::Voiceprint ann = voiceprint("vp-ann", std::nullopt, {}, 5);
    // The voiceprint names the phone's c2 from the start, so it needs the redirect that the coming
    // join creates.
    ann.contact_id = "c2";
    keys.voiceprints.push_back(ann);
  });
  {
    // Closing the vault makes the vault step fail after the contacts are stored, which leaves the
    // merge half done.
    auto lifecycle = state.lock_lifecycle();
    vault::close_vault(lifecycle, state);
  }
  const std::string upload =
      R"({"contacts":[{"id":"c2","display_name":"Ann B","emails":["a@x.org"],)"
      R"("created_at_unix_seconds":1,"updated_at_unix_seconds":5}]})";
  inbox_.staged["contacts.json"] = upload;
  // Contacts are the only kind staged, and a failed vault step counts as a failure of that kind,
  // so the result is false and no receipt is written.
  EXPECT_FALSE(merge_phone_profile(merge(&state)));
  EXPECT_FALSE(inbox_.receipts.contains("contacts.json"));
  // The join is stored: c2 is retired into c1.
  EXPECT_EQ(library::load_profile_redirects(profile_.root()).contacts.joined,
            (std::map<std::string, std::string>{{"c2", "c1"}}));

  {
    auto lifecycle = state.lock_lifecycle();
    ASSERT_TRUE(vault::unlock_vault(lifecycle, profile_.root(), state, test::kMergePassphrase));
  }
  // The same text once more, as the phone sends it again for want of a receipt. The join is
  // already in contacts.json, and the voiceprint still has to move to c1.
  inbox_.staged["contacts.json"] = upload;
  EXPECT_TRUE(merge_phone_profile(merge(&state)));
  EXPECT_TRUE(inbox_.receipts.contains("contacts.json"));
  const records::DecryptedKeys keys = held(state);
  ASSERT_EQ(keys.voiceprints.size(), 1u);
  EXPECT_EQ(keys.voiceprints[0].contact_id, "c1");
}

// A phone voice naming a contact the desktop retired merges as naming
// where that contact went: the survivor of a join (in the same merge as the
// contacts or a later one, when the phone has not rewritten its ids yet),
// or nowhere for a contact deleted for good, whose voiceprints go. Another
// voice of the survivor then joins its voiceprint, the later one keeping.
struct RetiredContactCase {
  // Also becomes part of the test's name, so it has to be unique and hold only characters
  // GoogleTest accepts there.
  const char* name;
  const char* voice_id;
  const char* contact_id;
  // True merges the contacts in a call of their own first, so the voices meet a join that is
  // already stored.
  bool voices_later;
  // All voiceprints expected after the merge, by id, with the contact each one names. An extra or
  // missing one fails the comparison.
  std::map<std::string, std::optional<std::string>> contact_of;
  std::set<std::string> deleted;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of the struct.
// Failures then show the case's name.
void PrintTo(const RetiredContactCase& c, std::ostream* out) { *out << c.name; }

class VoicesFollowRetiredContactsTest : public ProfileMergeTest,
                                        public ::testing::WithParamInterface<RetiredContactCase> {};

// The desktop holds v1 for contact D, updated at 5. The phone's voice is updated at 60 and names
// either P, which joins D, or the deleted contact.
TEST_P(VoicesFollowRetiredContactsTest, TheVoiceprintNamesALiveContact) {
  const RetiredContactCase& c = GetParam();
  write_text(profile_.root() / "contacts.json",
             R"({"contacts":[{"id":"D","display_name":"Ann","emails":["a@x.org"],)"
             R"("created_at_unix_seconds":1,"updated_at_unix_seconds":10}],)"
             R"("deleted":[{"id":"gone","at":50}]})");
  vault::VaultState state;
  create_vault(state, [](records::DecryptedKeys& keys) {
    records::Voiceprint ann = voiceprint("v1", std::nullopt, {}, 5);
    ann.display_name = "Ann";
    ann.contact_id = "D";
    keys.voiceprints.push_back(ann);
  });
  // P is the desktop's D under the phone's id: it joins D.
  inbox_.staged["contacts.json"] =
      R"({"contacts":[{"id":"P","display_name":"Ann","emails":["A@X.ORG"],)"
      R"("created_at_unix_seconds":1,"updated_at_unix_seconds":5}]})";
  // The voice's id and its contact are what differ between the cases. The time 60 makes the
  // phone's voice the later one each time.
  const std::string voices = std::string(R"({"schema_version":1,"voices":[{"id":")") + c.voice_id +
                             R"(","display_name":"Ann","contact_id":")" + c.contact_id +
                             R"(","created_at_unix_seconds":1,"updated_at_unix_seconds":60,)"
                             R"("samples":[]}],"removed":[]})";
  if (c.voices_later) {
    EXPECT_TRUE(merge_phone_profile(merge(&state)));
    // The phone has been told that P is now D, yet the voices staged next may still say P, as if
    // it had not rewritten its ids.
    ASSERT_EQ(inbox_.receipts["contacts.json"].second, (IdMap{{"P", "D"}}));
  }
  inbox_.staged["voices.json"] = voices;
  // Read right before the merge, so that creating the vault and an earlier contacts merge do not
  // count.
  const std::uint64_t derivations = sealfile::testing::argon2id_derivations();
  EXPECT_TRUE(merge_phone_profile(merge(&state)));
  // One key derivation for the whole merge, even when contacts and voices are staged together and
  // both concern the vault. Argon2id is slow by design, so a second one would cost the user time.
  EXPECT_EQ(sealfile::testing::argon2id_derivations() - derivations, 1u);
  EXPECT_EQ(inbox_.receipts.size(), 2u);

  std::map<std::string, std::optional<std::string>> contact_of;
  // The loop binds to a member of the returned copy, which keeps the whole copy alive until the
  // loop ends.
  for (const records::Voiceprint& v : held(state).voiceprints) contact_of[v.id] = v.contact_id;
  EXPECT_EQ(contact_of, c.contact_of);
  std::set<std::string> deleted;
  for (const records::Tombstone& t : held(state).voice_deleted) deleted.insert(t.id);
  EXPECT_EQ(deleted, c.deleted);

  // What was sealed is what the vault holds, and a later merge of the
  // phone's contacts leaves the voiceprints as they are.
  vault::VaultState reopened;
  auto lifecycle = reopened.lock_lifecycle();
  ASSERT_TRUE(vault::unlock_vault(lifecycle, profile_.root(), reopened, test::kMergePassphrase));
  EXPECT_TRUE(held(reopened) == held(state));
  inbox_.staged["contacts.json"] =
      R"({"contacts":[{"id":"P","display_name":"Ann","emails":["A@X.ORG"],)"
      R"("created_at_unix_seconds":1,"updated_at_unix_seconds":5}]})";
  // The contacts still name P, so the redirect to D is applied once more and must not move or
  // remove a voiceprint.
  EXPECT_TRUE(merge_phone_profile(merge(&state)));
  contact_of.clear();
  for (const records::Voiceprint& v : held(state).voiceprints) contact_of[v.id] = v.contact_id;
  EXPECT_EQ(contact_of, c.contact_of);
}

// In the two OtherVoice cases v2, at 60, and v1, at 5, both end up at D: v2 stays and v1 gets a
// tombstone. With the deleted contact it is the other way round: v2 has nowhere to go and is
// removed, and v1 is left alone.
INSTANTIATE_TEST_SUITE_P(
    Merges, VoicesFollowRetiredContactsTest,
    ::testing::Values(
        RetiredContactCase{"SameVoiceStagedWithTheContacts", "v1", "P", false, {{"v1", "D"}}, {}},
        RetiredContactCase{"SameVoiceStagedLater", "v1", "P", true, {{"v1", "D"}}, {}},
        RetiredContactCase{
            "OtherVoiceStagedWithTheContacts", "v2", "P", false, {{"v2", "D"}}, {"v1"}},
        RetiredContactCase{"OtherVoiceStagedLater", "v2", "P", true, {{"v2", "D"}}, {"v1"}},
        RetiredContactCase{"VoiceOfADeletedContact", "v2", "gone", false, {{"v1", "D"}}, {"v2"}}),
    [](const ::testing::TestParamInfo<RetiredContactCase>& p) {
      return std::string(p.param.name);
    });

}  // namespace
}  // namespace tamsu::phone_sync
