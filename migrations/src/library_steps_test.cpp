/*
 * Tests the steps that carry an older profile forward: tags and push history moved into their own
 * stores, retired providers and models removed, use counts reset, voiceprints turned into samples
 * and tied to contacts. A test seeds a temporary profile with old-shaped data, runs a step, then
 * reads the outcome back through the stores or, for the key set, often through a reopened vault.
 * Several tests run the step again under a write counter to show that finished work costs no
 * write. The contact tests go further, breaking a run at successive writes and running later steps
 * after the linking, because links must survive both.
 */
#include "tamsu/migrations/library_steps.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "migration_fixture.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/integrations/push.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/migrations/session_records.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/contacts.hpp"
#include "tamsu/records/integrations.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/records/tags.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/mtime.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// The result is dereferenced unchecked, so this is only for literals known to be valid JSON.
json::JsonValue parsed(std::string_view text) { return *json::parse_json(text); }

// A tag as an older key set held it.
std::string legacy_tag(std::string_view id, std::string_view name) {
  // Doubled braces are fmt's escape for one literal brace. The id and name go in unescaped, so
  // neither may hold a quote or a backslash.
  return fmt::format(R"({{"id":"{}","name":"{}","color_hex":"#00ff00","prompt_md":null,)"
                     R"("vocab_md":null,"created_at_unix_seconds":1,"use_count":0}})",
                     id, name);
}

std::vector<std::string> tag_names(const fs::path& profile) {
  std::vector<std::string> names;
  // An unreadable file and a file without tags both give an empty list, so callers compare against
  // names they expect to find.
  const auto file = library::read_tags_file(profile / "tags.json");
  if (!file) return names;
  for (const records::Tag& tag : file->tags) names.push_back(tag.name);
  return names;
}

class LibraryStepsTest : public ::testing::Test {
 protected:
  testing::MigrationProfile profile;
  const fs::path& dir() { return profile.dir(); }
  // Plants a raw tag list among the key set's other members, where the step looks for it. The
  // default schema 2 is below the 3 that the step leaves behind.
  void set_legacy_tags(std::string_view list, std::uint32_t schema = 2) {
    profile.edit_keys([&](records::DecryptedKeys& keys) {
      keys.schema_version = schema;
      keys.other_members["tags"] = parsed(list);
    });
  }
};

TEST_F(LibraryStepsTest, TheKeySetsTagsMoveIntoTheTagsFile) {
  // Budget (id b) is listed before Admin (id a) on purpose, so the expected order below can only
  // come from sorting by id.
  set_legacy_tags("[" + legacy_tag("b", "Budget") + "," + legacy_tag("a", "Admin") + "]");
  write_text(dir() / ".migrated_v3", "");
  ASSERT_TRUE(migrate_vault_v3_tags_out(dir(), profile.vault()));
  // The tags file keeps its tags by id.
  EXPECT_EQ(tag_names(dir()), (std::vector<std::string>{"Admin", "Budget"}));
  // The tags file counts its schema from 1 on its own; the 3 checked further down belongs to the
  // key set.
  EXPECT_EQ(library::read_tags_file(dir() / "tags.json")->schema_version, 1u);
  EXPECT_FALSE(fs::exists(dir() / ".migrated_v3"));
  // The vault is opened anew before the check, so that the key set is judged by what was stored.
  profile.reopen();
  profile.keys([](const records::DecryptedKeys& keys) {
    EXPECT_FALSE(keys.other_members.contains("tags"));
    EXPECT_EQ(keys.schema_version, 3u);
    // The callback's value is handed back by keys, which links() relies on; here there is nothing
    // to return and the 0 is ignored.
    return 0;
  });
  // Armed to fail the first write step, so a second run that tried to write would be counted and
  // would also fail.
  syncsafe::testing::WriteFaults faults(dir(), 1);
  ASSERT_TRUE(migrate_vault_v3_tags_out(dir(), profile.vault()));
  EXPECT_EQ(faults.steps(), 0u) << "a second run writes nothing";
}

// Three ids, three outcomes: a is in both places and keeps the file's name, b is only in the key
// set and is added, c has a tombstone in the file and must not come back to life.
TEST_F(LibraryStepsTest, TheTagsFileWinsOverTheKeySetsTags) {
  records::TagsFile file;
  records::Tag renamed;
  renamed.id = "a";
  renamed.name = "Renamed";
  renamed.color_hex = "#000000";
  file.tags.push_back(renamed);
  records::Tombstone gone;
  gone.id = "c";
  gone.at = 5;
  file.deleted.push_back(gone);
  ASSERT_TRUE(library::save_tags(dir(), file));
  set_legacy_tags("[" + legacy_tag("a", "Admin") + "," + legacy_tag("b", "Budget") + "," +
                  legacy_tag("c", "Gone") + "]");
  ASSERT_TRUE(migrate_vault_v3_tags_out(dir(), profile.vault()));
  EXPECT_EQ(tag_names(dir()), (std::vector<std::string>{"Renamed", "Budget"}));
  // The tombstone has to outlast the merge, or a later merge could bring tag c back.
  EXPECT_EQ(library::read_tags_file(dir() / "tags.json")->deleted.size(), 1u);
}

TEST_F(LibraryStepsTest, TagsThatDoNotReadFailAndChangeNothing) {
  ASSERT_TRUE(library::save_tags(dir(), records::TagsFile{}));
  // Valid JSON of the wrong shape: a string where a list of tags belongs.
  set_legacy_tags(R"("x")");
  // Both files are read after the seeding, so the comparison covers only what the step itself
  // does.
  const std::string key_file = read_text(profile.vault_file());
  const std::string tags = read_text(dir() / "tags.json");
  auto failed = migrate_vault_v3_tags_out(dir(), profile.vault());
  ASSERT_FALSE(failed);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the rest of the message is left open.
  EXPECT_EQ(failed.error().text.rfind("vault tags: ", 0), 0u) << failed.error().text;
  EXPECT_EQ(read_text(profile.vault_file()), key_file);
  EXPECT_EQ(read_text(dir() / "tags.json"), tags);
  profile.keys([](const records::DecryptedKeys& keys) {
    EXPECT_TRUE(keys.other_members.contains("tags")) << "the set keeps what it could not move";
    return 0;
  });
}

// The schema number decides: at 3 the unknown provider is purged, at 4 an unknown provider is
// taken to come from a newer build and the whole set is left unwritten.
TEST_F(LibraryStepsTest, RetiredProvidersGoOnlyFromAnOlderSet) {
  profile.edit_keys([](records::DecryptedKeys& keys) {
    keys.schema_version = 3;
    keys.other_providers["oldai"] = parsed(R"({"api_key":"k1"})");
    keys.providers[records::ProviderKind::Groq].api_key = "gk";
  });
  ASSERT_TRUE(migrate_purge_removed_providers(dir(), profile.vault()));
  profile.reopen();
  profile.keys([](const records::DecryptedKeys& keys) {
    EXPECT_FALSE(keys.other_providers.contains("oldai"));
    EXPECT_EQ(keys.providers.at(records::ProviderKind::Groq).api_key, "gk")
        << "a kind this build knows stays";
    return 0;
  });

  // Second half: the same kind of unknown entry, now in a set marked 4, together with an unknown
  // top-level member.
  profile.edit_keys([](records::DecryptedKeys& keys) {
    keys.schema_version = 4;
    keys.other_providers["newai"] = parsed(R"({"api_key":"k2"})");
    keys.other_members["zeta"] = parsed("1");
  });
  syncsafe::testing::WriteFaults faults(dir(), 1);
  ASSERT_TRUE(migrate_purge_removed_providers(dir(), profile.vault()));
  EXPECT_EQ(faults.steps(), 0u);
  profile.keys([](const records::DecryptedKeys& keys) {
    EXPECT_TRUE(keys.other_providers.contains("newai")) << "a newer build's provider stays";
    EXPECT_TRUE(keys.other_members.contains("zeta"));
    return 0;
  });
}

// An entry of the old push history, at `at`, with its status.
std::string old_push(std::int64_t at, std::string_view session, bool titled = false) {
  // The session fills two slots, so "a" gives session_id "a" and meeting_id "m-a". The title slot
  // brings its own trailing comma, which keeps the JSON valid when it is left empty.
  return fmt::format(R"({{"at_unix_seconds":{},"session_id":"{}","meeting_id":"m-{}",{})"
                     R"("integration_id":"i1","integration_name":"Team hook","kind":"webhook",)"
                     R"("payloads_sent":["notes"],"status":"ok"}})",
                     at, session, session, titled ? R"("meeting_title":"Weekly",)" : "");
}

// The store's entries oldest first, as "session@time".
std::vector<std::string> stored_pushes(const fs::path& profile) {
  std::vector<std::string> out;
  // The store reads newest first, so each entry is put at the front: lines appended as a, b arrive
  // as b, a and come out as a, b.
  for (const auto& entry : integrations::read_integration_history(profile, 500, 0))
    out.insert(out.begin(), fmt::format("{}@{}", entry.session_id, entry.at_unix_seconds));
  return out;
}

TEST_F(LibraryStepsTest, ThePushHistoryMovesIntoItsStoreOldestFirstAndOnce) {
  const fs::path old_file = dir() / "integration_history.json";
  const fs::path store = dir() / "integration_history";
  struct Case {
    const char* name;
    std::string old_text;
    // Entries the store holds before the run, oldest first: a run cut short,
    // and a push made since.
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  // In the last case the store already holds a, b and new@40 while the old file holds a, b and c.
  // The first two are recognised and skipped, and c@30 is appended after new@40: the store keeps
  // the order of arrival and is not sorted again.
  const std::vector<Case> cases = {
      {"empty", "[]", {}, {}},
      {"sorted by time",
       " [" + old_push(30, "c") + "," + old_push(10, "a", true) + "," + old_push(20, "b") + "]\n",
       {},
       {"a@10", "b@20", "c@30"}},
      {"equal times keep their order",
       "[" + old_push(5, "y") + "," + old_push(5, "x") + "]",
       {},
       {"y@5", "x@5"}},
      {"a run cut short and a push since",
       "[" + old_push(10, "a") + "," + old_push(20, "b") + "," + old_push(30, "c") + "]",
       {old_push(10, "a"), old_push(20, "b"), old_push(40, "new")},
       {"a@10", "b@20", "new@40", "c@30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one profile, so each must start without the store the case before it left.
    fs::remove_all(store);
    for (const std::string& line : c.before) {
      auto entry = records::history_entry_from_line(line);
      ASSERT_TRUE(entry);
      ASSERT_TRUE(integrations::append_integration_history(dir(), *entry));
    }
    write_text(old_file, c.old_text);
    ASSERT_TRUE(migrate_integration_history_jsonl(dir(), profile.clock()));
    // The old file goes even when it held nothing, otherwise the step would find work again at
    // every run.
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_EQ(stored_pushes(dir()), c.after);
    if (c.after.empty()) {
      EXPECT_FALSE(fs::exists(store)) << "an empty history made a store";
    }
  }
  // No old file: the store is left as it is.
  const std::string held = read_text(store / "current.jsonl");
  ASSERT_TRUE(migrate_integration_history_jsonl(dir(), profile.clock()));
  EXPECT_EQ(read_text(store / "current.jsonl"), held);

  // An entry without its status: nothing is carried over, and the file is
  // kept aside rather than lost.
  const std::string broken = "[" + old_push(50, "z") + R"(,{"at_unix_seconds":60}])";
  write_text(old_file, broken);
  ASSERT_TRUE(migrate_integration_history_jsonl(dir(), profile.clock()));
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_EQ(read_text(store / "current.jsonl"), held);
  // The name carries the second at which the file was set aside, so this clock must still read the
  // same second as during the step.
  const fs::path aside =
      fs::path(old_file).concat(fmt::format(".corrupt-{}", common::unix_now_secs(profile.clock())));
  EXPECT_EQ(read_text(aside), broken);
  // Another one in the same second leaves the first copy as it was.
  write_text(old_file, "{}");
  // An object instead of a list is refused too. The timestamped name is already taken, so this
  // copy gets the suffix -2.
  ASSERT_TRUE(migrate_integration_history_jsonl(dir(), profile.clock()));
  EXPECT_EQ(read_text(aside), broken);
  EXPECT_EQ(read_text(fs::path(aside).concat("-2")), "{}");
}

// The entries reach the disk before the old file goes and the run can be
// recorded: appends to the store are not flushed by themselves.
TEST_F(LibraryStepsTest, ThePushHistoryIsOnTheDiskBeforeItsOldFileGoes) {
  write_text(dir() / "integration_history.json",
             "[" + old_push(1, "a") + "," + old_push(2, "b") + "]");
  // The largest size_t is a step number no run reaches, so nothing is made to fail and the object
  // only records which folders were flushed.
  syncsafe::testing::WriteFaults disk(dir(), std::size_t(-1));
  ASSERT_TRUE(migrate_integration_history_jsonl(dir(), profile.clock()));
  const std::vector<fs::path> flushed = disk.flushed_folders();
  EXPECT_NE(std::ranges::find(flushed, dir() / "integration_history"), flushed.end());
  EXPECT_EQ(stored_pushes(dir()), (std::vector<std::string>{"a@1", "b@2"}));
}

// A title the old entry had stays on its line; one without has none.
TEST_F(LibraryStepsTest, ThePushHistoryKeepsItsTitles) {
  write_text(dir() / "integration_history.json",
             "[" + old_push(1, "a", true) + "," + old_push(2, "b") + "]");
  ASSERT_TRUE(migrate_integration_history_jsonl(dir(), profile.clock()));
  // Newest first, so index 0 is session b without a title and index 1 is session a with one.
  auto entries = integrations::read_integration_history(dir(), 500, 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].meeting_title.has_value());
  EXPECT_EQ(entries[1].meeting_title, std::optional<std::string>("Weekly"));
}

TEST_F(LibraryStepsTest, TagUseCountsGoToZeroKeepingTheRest) {
  EXPECT_TRUE(migrate_tag_use_counts_zero(dir())) << "no tags.json";
  EXPECT_FALSE(fs::exists(dir() / "tags.json"));
  // Tag a already stands at 0, so it is the 5 on tag b that makes the file need a write. The
  // members "mood" and "later", unknown to the records, and the tombstone are there to show that
  // the rewrite drops nothing.
  write_text(dir() / "tags.json",
             R"({"schema_version":1,"tags":[)" + legacy_tag("a", "A") + "," +
                 R"({"id":"b","name":"B","color_hex":"#fff","created_at_unix_seconds":1,)"
                 R"("use_count":5,"mood":"x"}],"deleted":[{"id":"c","at":3}],"later":true})");
  ASSERT_TRUE(migrate_tag_use_counts_zero(dir()));
  auto file = library::read_tags_file(dir() / "tags.json");
  ASSERT_TRUE(file);
  for (const records::Tag& tag : file->tags) EXPECT_EQ(tag.use_count, 0u);
  EXPECT_TRUE(file->tags[1].extra.contains("mood"));
  EXPECT_EQ(file->deleted.size(), 1u);
  EXPECT_TRUE(file->extra.contains("later"));
  // The modification time backs up the step counter: the file must be left alone, not replaced by
  // equal content.
  const auto written = tamsu::testing::mtime_ns(dir() / "tags.json");
  syncsafe::testing::WriteFaults faults(dir(), 1);
  ASSERT_TRUE(migrate_tag_use_counts_zero(dir()));
  EXPECT_EQ(faults.steps(), 0u) << "all 0: not written";
  EXPECT_EQ(tamsu::testing::mtime_ns(dir() / "tags.json"), written);
}

TEST_F(LibraryStepsTest, LegacyEmbeddingsBecomeSamples) {
  // Dana has both old forms, a list holding one vector of three numbers and a single vector of
  // two, and each must become a sample of its own. Ed has neither and must get none.
  profile.edit_keys([](records::DecryptedKeys& keys) {
    records::Voiceprint dana;
    dana.id = "v1";
    dana.display_name = "Dana";
    dana.vectors = {{1.0f, -2.0f, 0.5f}};
    dana.vector = {1.0f, -2.0f};
    dana.created_at_unix_seconds = 77;
    keys.voiceprints.push_back(std::move(dana));
    records::Voiceprint plain;
    plain.id = "v2";
    plain.display_name = "Ed";
    keys.voiceprints.push_back(std::move(plain));
  });
  ASSERT_TRUE(migrate_voice_samples(dir(), profile.vault()));
  // Reopened so that the samples are read from the stored key set.
  profile.reopen();
  profile.keys([](const records::DecryptedKeys& keys) {
    const records::Voiceprint& dana = keys.voiceprints.at(0);
    EXPECT_TRUE(dana.vector.empty());
    EXPECT_TRUE(dana.vectors.empty());
    EXPECT_EQ(dana.samples.size(), 2u);
    for (const records::Sample& sample : dana.samples) {
      EXPECT_EQ(sample.model, "wespeaker-voxceleb-resnet34-LM");
      EXPECT_TRUE(sample.key.legacy);
    }
    // Compared as a set because the test does not settle which sample comes first. Two different
    // strings also show that neither vector was lost or carried over twice.
    std::set<std::string> vs;
    for (const records::Sample& sample : dana.samples) vs.insert(sample.v);
    EXPECT_EQ(vs, (std::set<std::string>{"AACAPwAAAMAAAAA/", "AACAPwAAAMA="}));
    EXPECT_TRUE(keys.voiceprints.at(1).samples.empty());
    return 0;
  });
  syncsafe::testing::WriteFaults faults(dir(), 1);
  ASSERT_TRUE(migrate_voice_samples(dir(), profile.vault()));
  EXPECT_EQ(faults.steps(), 0u) << "nothing legacy left: not written";
}

TEST_F(LibraryStepsTest, TheParakeetFolderGoes) {
  const fs::path models = dir() / "models";
  const fs::path parakeet = models / "parakeet";
  EXPECT_TRUE(migrate_parakeet_models_out(dir())) << "no folder";

  // The file lies one folder deeper, so removing it takes a recursive delete; the whisper model
  // beside it must not be touched.
  write_text(parakeet / "sub" / "model.onnx", "m");
  write_text(models / "whisper" / "ggml.bin", "w");
  {
    // Gone for good before the run can be recorded.
    syncsafe::testing::WriteFaults disk(dir(), std::size_t(-1));
    ASSERT_TRUE(migrate_parakeet_models_out(dir()));
    // A removed folder is an entry gone from its parent, so the parent is what has to be flushed,
    // and nothing else is.
    EXPECT_EQ(disk.flushed_folders(), std::vector<fs::path>{models});
  }
  EXPECT_FALSE(fs::exists(parakeet));
  EXPECT_TRUE(fs::exists(models / "whisper" / "ggml.bin"));

  // A plain file under the folder's name is not what the step removes: it reports an error naming
  // the path and leaves the file there.
  write_text(parakeet, "a file");
  auto refused = migrate_parakeet_models_out(dir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("remove " + parakeet.string() + ": ", 0), 0u)
      << refused.error().text;
  EXPECT_TRUE(fs::is_regular_file(parakeet));
  fs::remove(parakeet);

  const fs::path elsewhere = dir() / "elsewhere";
  write_text(elsewhere / "kept.bin", "k");
  // With a link to a folder, only the link may go; a delete that followed it would empty the
  // folder it points to.
  fs::create_directory_symlink(elsewhere, parakeet);
  ASSERT_TRUE(migrate_parakeet_models_out(dir()));
  // symlink_status looks at the link itself, where exists() would follow it and say nothing about
  // a link left behind.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(parakeet)));
  EXPECT_TRUE(fs::exists(elsewhere / "kept.bin"));

  // A link whose target does not exist counts as no folder: the step succeeds and leaves it.
  fs::create_directory_symlink(dir() / "nowhere", parakeet);
  EXPECT_TRUE(migrate_parakeet_models_out(dir()));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(parakeet))) << "a dangling link stays";
}

// Adds voiceprints without a contact, and sessions with a labelled speaker, to the profile, and
// reads back the contacts and links that the step makes from them.
class ContactsStepTest : public LibraryStepsTest {
 protected:
  void enrol(std::string id, std::string name, std::optional<std::string> email = {}) {
    profile.edit_keys([&](records::DecryptedKeys& keys) {
      records::Voiceprint print;
      print.id = id;
      print.display_name = name;
      print.email = email;
      keys.voiceprints.push_back(std::move(print));
    });
  }
  std::vector<records::Contact> contacts() {
    // Dereferenced unchecked, so call this only once contacts.json is there and readable.
    return library::read_contacts_file(dir() / "contacts.json")->contacts;
  }
  // A session whose manifest labels cluster 0 with the name and address.
  static fs::path labelled_session(const fs::path& folder, const std::string& name,
                                   const std::string& email) {
    // The folder's name becomes the session id. Being static and given the full folder, the helper
    // also serves profiles other than the fixture's own.
    records::SessionManifest manifest;
    manifest.session_id = folder.filename().string();
    manifest.meeting_id = manifest.session_id;
    manifest.created_at_unix_seconds = 100;
    manifest.sample_rate = 16000;
    manifest.channels = 1;
    records::SpeakerLabel label;
    label.cluster_id = 0;
    label.display_name = name;
    label.email = email;
    manifest.speaker_map = {label};
    auto written = recording::write_initial_manifest(folder, manifest);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns one.
    EXPECT_TRUE(written) << written.error().to_string();
    return folder;
  }
  // One slot for each voiceprint, in the key set's order, which is the order of enrolment; an
  // unlinked one shows as nullopt.
  std::vector<std::optional<std::string>> links() {
    return profile.keys([](const records::DecryptedKeys& keys) {
      std::vector<std::optional<std::string>> out;
      for (const records::Voiceprint& print : keys.voiceprints) out.push_back(print.contact_id);
      return out;
    });
  }
};

// Names are matched with outer spaces and letter case ignored, so "  Ann Lee " and "ann lee" share
// a contact that shows the first one's trimmed name. Bo's address is only spaces and counts as
// none.
TEST_F(ContactsStepTest, VoiceprintsOfOnePersonEndOnOneContact) {
  enrol("v1", "  Ann Lee ");
  enrol("v2", "ann lee");
  enrol("v3", "Bo", "  ");
  ASSERT_TRUE(migrate_contacts_from_voiceprints(dir(), profile.vault(), profile.clock()));
  const auto people = contacts();
  ASSERT_EQ(people.size(), 2u);
  auto named = [&](std::string_view name) {
    auto found = std::ranges::find(people, name, &records::Contact::display_name);
    // A missing name yields a blank contact instead of ending the test; the check that ann.id is
    // not empty keeps two blanks from passing as a match.
    return found == people.end() ? records::Contact{} : *found;
  };
  const records::Contact ann = named("Ann Lee");
  const records::Contact bo = named("Bo");
  EXPECT_TRUE(bo.emails.empty());
  const auto linked = links();
  EXPECT_EQ(linked[0], ann.id);
  EXPECT_EQ(linked[1], ann.id);
  EXPECT_EQ(linked[2], bo.id);
  EXPECT_FALSE(ann.id.empty());
}

TEST_F(ContactsStepTest, AVoiceprintWithoutANameOrAnAddressMakesNoContact) {
  enrol("v1", "  ");
  enrol("v2", "Bo");
  ASSERT_TRUE(migrate_contacts_from_voiceprints(dir(), profile.vault(), profile.clock()));
  const auto people = contacts();
  ASSERT_EQ(people.size(), 1u) << "a contact nothing could find or show is not made";
  EXPECT_EQ(people[0].display_name, "Bo");
  // The nameless voiceprint stays in the key set, just without a link.
  EXPECT_EQ(links(), (std::vector<std::optional<std::string>>{std::nullopt, people[0].id}));
}

TEST_F(ContactsStepTest, AStopAtAnyWriteLeavesEveryLinkedContactStored) {
  // Round n fails the n-th write step: 1 stops the first write, 2 lets one through, and so on
  // until a run ends with no fault fired. That round is checked as well before the loop ends, so
  // no count of writes is fixed here.
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // A new profile for each round, so that nothing half done in the round before can help this
    // one.
    testing::MigrationProfile fresh;
    fresh.edit_keys([](records::DecryptedKeys& keys) {
      for (std::string name : {"Ann", "Bo"}) {
        records::Voiceprint print;
        print.id = name;
        print.display_name = name;
        keys.voiceprints.push_back(std::move(print));
      }
    });
    bool fired = false;
    {
      // The inner scope disarms the faults before the repeat run, and fired() has to be read while
      // the object still lives.
      syncsafe::testing::WriteFaults faults(fresh.dir(), n);
      (void)migrate_contacts_from_voiceprints(fresh.dir(), fresh.vault(), fresh.clock());
      fired = faults.fired();
    }
    // Reopening drops whatever the interrupted run held in memory, so the repeat starts from the
    // files as a restarted program would.
    fresh.reopen();
    ASSERT_TRUE(migrate_contacts_from_voiceprints(fresh.dir(), fresh.vault(), fresh.clock()));
    const auto people = library::read_contacts_file(fresh.dir() / "contacts.json")->contacts;
    EXPECT_EQ(people.size(), 2u) << "no contact twice";
    // A link is good only if its id is among the stored contacts, which requires contacts to be
    // saved before the key set that points to them.
    std::set<std::string> ids;
    for (const records::Contact& contact : people) ids.insert(contact.id);
    fresh.keys([&](const records::DecryptedKeys& keys) {
      for (const records::Voiceprint& print : keys.voiceprints) {
        EXPECT_TRUE(print.contact_id && ids.contains(*print.contact_id));
      }
      return 0;
    });
    if (!fired) break;
  }
}

TEST_F(ContactsStepTest, AContactAddedMeanwhileSurvivesAndAFolderInPlaceFails) {
  library::LibraryContext ctx;
  ctx.profile_dir = dir();
  ASSERT_TRUE(library::upsert_contact(ctx, "Cy", std::string("cy@example.org")));
  enrol("v1", "Dee");
  ASSERT_TRUE(migrate_contacts_from_voiceprints(dir(), profile.vault(), profile.clock()));
  // Cy, who was there before the step, and Dee, made from the voiceprint: the step adds to the
  // file and does not replace it.
  EXPECT_EQ(contacts().size(), 2u);

  testing::MigrationProfile other;
  other.edit_keys([](records::DecryptedKeys& keys) {
    records::Voiceprint print;
    print.id = "v9";
    print.display_name = "Eve";
    keys.voiceprints.push_back(std::move(print));
  });
  // A folder where contacts.json belongs can be neither read nor replaced as a file, so the step
  // must report failure.
  fs::create_directories(other.dir() / "contacts.json");
  EXPECT_FALSE(migrate_contacts_from_voiceprints(other.dir(), other.vault(), other.clock()));
}

// A session named under its run in meta.json and a manifest label with an
// address: the link goes where the next meta write keeps it.
TEST_F(ContactsStepTest, SessionSpeakersAreLinkedWhereTheNextMetaWriteKeepsThem) {
  // Sealed sessions, as a profile with a content key keeps them.
  sealfile::testing::SealedProfile sealed;
  const fs::path& root = sealed.root();
  library::LibraryContext ctx;
  ctx.profile_dir = root;
  auto ann = library::upsert_contact(ctx, "Ann", std::string("ann@example.org"));
  ASSERT_TRUE(ann);
  auto session = [&](const std::string& id) {
    // The name matches no contact, and the address differs from Ann's in case and by a trailing
    // space, so the link can come only from comparing tidied addresses.
    return labelled_session(root / "sessions" / id, "Someone", "ANN@example.org ");
  };
  const fs::path named = session("s-named");
  ASSERT_TRUE(recording::store_session_run_id(named, "run-1"));
  // This entry names Ann without an address, so from here meta.json and the manifest's label both
  // speak for cluster 0 of run-1.
  ASSERT_TRUE(recording::set_speaker_map_entry(named, 0, "Ann", std::nullopt, 200));
  const fs::path plain = session("s-plain");
  const fs::path broken = session("s-broken");
  // The raw bytes are kept so that the manifest can be put back exactly as it was written.
  const std::string manifest_bytes = read_text(broken / "manifest.json");
  write_text(broken / "manifest.json", "{ not a manifest");

  // The vault is the fixture's own and this test enrols nobody in it, so the contacts work here
  // comes from the sessions under root.
  auto failed = migrate_contacts_from_voiceprints(root, profile.vault(), profile.clock());
  ASSERT_FALSE(failed);
  // One bad session is counted and the others are still linked; the error makes the step fail as a
  // whole so that it runs again.
  EXPECT_EQ(failed.error().text, "contacts: 1 session(s) could not be read or written");
  for (const fs::path& folder : {named, plain}) {
    SCOPED_TRACE(folder.filename().string());
    // Copied into a value on purpose: the loaded manifest is a temporary, and a reference into it
    // would dangle after this line.
    const auto labels = recording::load_session_manifest(folder)->manifest.speaker_map;
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].contact_id, *ann);
    EXPECT_TRUE(labels[0].email);
  }
  // Cluster 0 is the text key "0" inside its run's map. The link must be here as well as on the
  // label, since meta writes mirror these entries onto the manifest.
  EXPECT_EQ(recording::read_session_meta(named).speaker_maps.at("run-1").at("0").contact_id, *ann);
  // A later edit of the session's meta keeps the link and the address.
  ASSERT_TRUE(recording::edit_session_meta(named, [](records::SessionMeta& meta) {
    meta.title = records::Cell{"Planning", 300, {}};
  }));
  const auto after = recording::load_session_manifest(named)->manifest.speaker_map;
  EXPECT_EQ(after.at(0).contact_id, *ann);
  EXPECT_TRUE(after.at(0).email);

  // Repaired, the session is linked at the next run.
  write_text(broken / "manifest.json", manifest_bytes);
  // The repeat also passes over the two sessions already linked and must succeed with them in that
  // state.
  ASSERT_TRUE(migrate_contacts_from_voiceprints(root, profile.vault(), profile.clock()));
  EXPECT_EQ(recording::load_session_manifest(broken)->manifest.speaker_map.at(0).contact_id, *ann);
}

// Contacts are linked (second row) before the later rows file older names in
// meta.json, whose writes mirror each entry onto the manifest's label: a name
// filed there without the label's link must not undo it.
TEST_F(ContactsStepTest, SpeakersLinkedBeforeTheirNamesMoveIntoMetaStayLinked) {
  sealfile::testing::SealedProfile sealed;
  const fs::path& root = sealed.root();
  library::LibraryContext ctx;
  ctx.profile_dir = root;
  auto ann = library::upsert_contact(ctx, "Ann", std::string("ann@example.org"));
  ASSERT_TRUE(ann);
  auto session = [&](const std::string& id) {
    return labelled_session(root / "sessions" / id, "Ann", "ann@example.org");
  };
  // The old shape: one flat speaker_map for the session, with the run named beside it, where newer
  // files keep a map for each run.
  const std::string legacy_meta = R"({"schema_version":1,"speaker_map":{"0":{"display_name":"Ann",)"
                                  R"("updated_at_unix_seconds":10}},"diarization_id":"r1"})";
  // The run an older build named in meta.json, recorded in the manifest.
  const fs::path in_manifest = session("s-manifest-run");
  write_text(in_manifest / "meta.json", legacy_meta);
  // The same, recorded in a speakers.json that names no run yet.
  const fs::path in_speakers = session("s-speakers-run");
  write_text(in_speakers / "speakers.json", R"({"schema_version":2,"speakers":[]})");
  write_text(in_speakers / "meta.json", legacy_meta);
  // A name only speakers.json's table gives.
  const fs::path in_table = session("s-table");
  write_text(in_table / "speakers.json",
             R"({"schema_version":2,"diarization_id":"r2","speakers":[{"id":0,"name":"Ann"}]})");
  write_text(in_table / "meta.json", R"({"schema_version":1})");

  // The order is the point of the test: linking runs first, then the three steps that file names
  // under runs in meta.json, each able to overwrite a label's link.
  ASSERT_TRUE(migrate_contacts_from_voiceprints(root, profile.vault(), profile.clock()));
  ASSERT_TRUE(migrate_diarized_sessions_get_a_run(root));
  ASSERT_TRUE(migrate_meta_speaker_maps(root));
  ASSERT_TRUE(migrate_table_names_to_meta(root));
  // The run each name should end under: r1 comes from the old meta.json in two sessions, r2 from
  // the table in speakers.json.
  const std::pair<fs::path, std::string> runs[] = {
      {in_manifest, "r1"}, {in_speakers, "r1"}, {in_table, "r2"}};
  for (const auto& [folder, run] : runs) {
    SCOPED_TRACE(folder.filename().string());
    const auto labels = recording::load_session_manifest(folder)->manifest.speaker_map;
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].contact_id, *ann);
    EXPECT_EQ(labels[0].email, std::optional<std::string>("ann@example.org"));
    // at() throws when the run or the cluster is missing, so a name filed under the wrong run
    // fails the test here.
    const auto entry = recording::read_session_meta(folder).speaker_maps.at(run).at("0");
    EXPECT_EQ(entry.display_name, "Ann");
    EXPECT_EQ(entry.contact_id, *ann);
  }
}

}  // namespace
}  // namespace tamsu::migrations
