/*
 * These tests drive a SealingState against a real temporary profile folder, in which content keys
 * appear as files beside a sessions folder holding one key.json per session. They follow the path
 * from holding a content secret, through the choice of the active key, to making, wrapping,
 * caching and reopening a session key. Many cases depend on call order: the active key has to be
 * looked up or set before the secrets are cleared, and forget_session_key has to come before a
 * read that is meant to reach the disk. Errors are compared by kind, because callers tell a locked
 * state, a wrong recipient and malformed data apart.
 */
#include "tamsu/sealfile/session_keys.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;

// Each test starts with an empty sessions folder and a state that has a profile but holds no
// secret. Listing a key on disk and holding its secret are separate steps here, so a test can do
// one without the other.
class SessionKeysTest : public ::testing::Test {
 protected:
  SessionKeysTest() {
    fs::create_directories(sessions());
    // The marker name given here has to match the file that mark_active writes, or the marker
    // cases would test nothing.
    state_.set_sealing_profile(profile_, "content.test-machine.active");
  }

  fs::path sessions() const { return profile_ / "sessions"; }
  fs::path folder(const std::string& name) const { return sessions() / name; }
  // A session folder that exists, as writers find it.
  fs::path made(const std::string& name) const {
    fs::create_directories(folder(name));
    return folder(name);
  }

  void write_file(const fs::path& path, std::string_view text) const {
    // Creating the parent lets a test plant a key.json in a session folder that does not exist
    // yet.
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next read sees the whole text.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read_file(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A content key the vault would have written into the profile.
  void list_key(const ContentKeyPair& key) const {
    write_file(profile_ / ("content." + content_key_id(key.public_key) + ".pub"),
               common::base64_encode(key.public_key.bytes) + "\n");
  }
  void archive(const ContentKeyPair& key) const {
    // The file is empty: its name alone carries the archived state.
    write_file(profile_ / ("content." + content_key_id(key.public_key) + ".archived"), "");
  }
  void mark_active(std::string_view text) const {
    // Opening the stream truncates the file, so a later marker fully replaces an earlier one.
    write_file(profile_ / "content.test-machine.active", text);
  }

  // Declaration order matters: profile_ is initialised from dir_, and state_ is destroyed before
  // the folder it points into.
  tamsu::testing::TempDir dir_{"tamsu-sealing"};
  fs::path profile_ = dir_.path();
  SealingState state_;
};

TEST_F(SessionKeysTest, HoldingKeys) {
  ContentKeyPair a = new_content_key_pair();
  ContentKeyPair b = new_content_key_pair();
  EXPECT_TRUE(state_.hold_content_key(a.secret.clone()));
  // The result tells whether the key was new, so holding the same secret twice yields false the
  // second time.
  EXPECT_FALSE(state_.hold_content_key(a.secret.clone()));
  std::vector<ContentSecret> keys;
  keys.push_back(a.secret.clone());
  keys.push_back(a.secret.clone());
  keys.push_back(b.secret.clone());
  // Repeats collapse and first appearance sets the order: a, a, b comes back as a, b.
  state_.set_held_content_keys(std::move(keys));
  EXPECT_EQ(state_.held_content_keys(),
            (std::vector<ContentPublicKey>{a.public_key, b.public_key}));
  state_.clear_sealing_keys();
  EXPECT_FALSE(state_.has_content_keys());
  EXPECT_TRUE(state_.held_content_keys().empty());
}

TEST_F(SessionKeysTest, ActiveKeyTable) {
  ContentKeyPair k1 = new_content_key_pair();
  ContentKeyPair k2 = new_content_key_pair();
  list_key(k1);
  list_key(k2);
  // With both keys listed and held, the rows below differ just in the archive files and the
  // marker.
  state_.hold_content_key(k1.secret.clone());
  state_.hold_content_key(k2.secret.clone());
  const std::string id1 = content_key_id(k1.public_key), id2 = content_key_id(k2.public_key);

  struct Case {
    std::string name;
    bool archive1, archive2;
    std::string marker;
    ContentPublicKey expected;
  };
  // In the first row the marker names K1, but K1 is archived, so K2 wins. With both archived, the
  // marker still decides. The last row expects K1, so an implementation that simply took the
  // second key would fail.
  const Case cases[] = {
      {"archived K1 named by the marker", true, false, id1, k2.public_key},
      {"both archived, marker names K2", true, true, id2, k2.public_key},
      {"marker with a line feed", false, false, id2 + "\n", k2.public_key},
      {"marker names K1", false, false, id1, k1.public_key},
  };
  for (const Case& c : cases) {
    // Removing a file that is not there is no error, so the first row can run the same reset as
    // the later ones.
    fs::remove(profile_ / ("content." + id1 + ".archived"));
    fs::remove(profile_ / ("content." + id2 + ".archived"));
    if (c.archive1) archive(k1);
    if (c.archive2) archive(k2);
    mark_active(c.marker);
    // The state remembers its choice. Without this call the K2 found in the third row could answer
    // for the fourth.
    state_.clear_active_content_key();
    EXPECT_EQ(state_.active_content_key(), c.expected) << c.name;
  }
}

TEST_F(SessionKeysTest, ActiveKeyFromSessionFilesWhenNoneIsListed) {
  ContentKeyPair k = new_content_key_pair();
  ContentKeyPair other = new_content_key_pair();
  state_.hold_content_key(k.secret.clone());
  // The two files wrap different random session keys to the same recipient. What has to agree is
  // the recipient, not the wrapped key.
  write_file(folder("s1") / "key.json", *write_key_file(k.public_key, random_key()));
  write_file(folder("s2") / "key.json", *write_key_file(k.public_key, random_key()));
  EXPECT_EQ(state_.active_content_key(), k.public_key);

  state_.clear_active_content_key();
  // A third file addressed to another key breaks the agreement, and two files against one do not
  // outvote it.
  write_file(folder("s3") / "key.json", *write_key_file(other.public_key, random_key()));
  EXPECT_EQ(state_.active_content_key(), std::nullopt);
  auto sealed = state_.seal_to_active_content_key(bytes_of("ctx"), bytes_of("x"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind(), SealErrorKind::NoContentKey);

  fs::remove(folder("s3") / "key.json");
  // An unparsable key file also blocks the choice, although s1 and s2 still name the same held
  // key.
  write_file(folder("s3") / "key.json", "not json");
  EXPECT_EQ(state_.active_content_key(), std::nullopt);
}

// Files in the profile never choose the key by themselves: only a key whose
// secret was handed over by the vault can become active.
TEST_F(SessionKeysTest, PlantedKeysNeverBecomeActive) {
  ContentKeyPair attacker = new_content_key_pair();
  write_file(folder("planted") / "key.json", *write_key_file(attacker.public_key, random_key()));
  EXPECT_EQ(state_.active_content_key(), std::nullopt);  // nothing held

  ContentKeyPair mine = new_content_key_pair();
  // Holding a key is not enough either: it is not listed, and the one session file names a
  // different recipient.
  state_.hold_content_key(mine.secret.clone());
  EXPECT_EQ(state_.active_content_key(), std::nullopt);

  // Now the foreign key is listed and named by the marker as well, yet it stays out because its
  // secret is not held.
  list_key(attacker);
  mark_active(content_key_id(attacker.public_key));
  EXPECT_EQ(state_.active_content_key(), std::nullopt);
  // The marker still names the foreign key, but the listed and held one is chosen. No clear call
  // is needed in between, since finding no active key is not remembered.
  list_key(mine);
  EXPECT_EQ(state_.active_content_key(), mine.public_key);
}

TEST_F(SessionKeysTest, LockingKeepsTheActiveKeyButNotUnwrapping) {
  ContentKeyPair k = new_content_key_pair();
  list_key(k);
  state_.hold_content_key(k.secret.clone());
  // This lookup has to happen before the lock: it settles the choice while the secret is held, and
  // the choice then outlives the secret.
  ASSERT_EQ(state_.active_content_key(), k.public_key);
  state_.clear_sealing_keys();
  EXPECT_FALSE(state_.has_content_keys());
  EXPECT_EQ(state_.active_content_key(), k.public_key);
  // Sealing needs just the public half, so it works while locked. Opening the result needs the
  // secret and reports Locked.
  auto sealed = state_.seal_to_active_content_key(bytes_of("ctx"), bytes_of("payload"));
  ASSERT_TRUE(sealed);
  auto opened = state_.open_with_held_content_keys(bytes_of("ctx"), *sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), SealErrorKind::Locked);
}

TEST_F(SessionKeysTest, OpensWithWhicheverHeldKeyIsTheRecipient) {
  ContentKeyPair a = new_content_key_pair();
  ContentKeyPair b = new_content_key_pair();
  ContentKeyPair stranger = new_content_key_pair();
  state_.hold_content_key(a.secret.clone());
  state_.hold_content_key(b.secret.clone());
  // The recipient is the second key held, so a first key that does not fit must not end the
  // search.
  auto to_b = *seal_to_public_key(b.public_key, bytes_of("ctx"), bytes_of("hello"));
  auto opened = state_.open_with_held_content_keys(bytes_of("ctx"), to_b);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 5u);
  auto to_stranger = *seal_to_public_key(stranger.public_key, bytes_of("ctx"), bytes_of("hello"));
  EXPECT_EQ(state_.open_with_held_content_keys(bytes_of("ctx"), to_stranger).error().kind(),
            SealErrorKind::OtherContentKey);
  // At a length of 90 bytes the blob is reported as malformed, not as sealed to somebody else, so
  // damage and a missing key stay distinguishable.
  to_b.resize(90);
  EXPECT_EQ(state_.open_with_held_content_keys(bytes_of("ctx"), to_b).error().kind(),
            SealErrorKind::Format);
}

TEST_F(SessionKeysTest, HoldsEveryListedKey) {
  SealingState fresh;
  EXPECT_EQ(fresh.holds_every_listed_content_key(), true);   // no profile
  EXPECT_EQ(state_.holds_every_listed_content_key(), true);  // nothing listed
  ContentKeyPair a = new_content_key_pair();
  ContentKeyPair b = new_content_key_pair();
  list_key(a);
  list_key(b);
  // None, then one, then both of the two listed keys are held; a partial match still counts as
  // false.
  EXPECT_EQ(state_.holds_every_listed_content_key(), false);
  state_.hold_content_key(a.secret.clone());
  EXPECT_EQ(state_.holds_every_listed_content_key(), false);
  state_.hold_content_key(b.secret.clone());
  EXPECT_EQ(state_.holds_every_listed_content_key(), true);
}

// A profile that cannot be listed is not a profile that lists nothing:
// "every listed key held" must not come out true for it.
TEST_F(SessionKeysTest, UnreadableProfileIsAnErrorNotAnEmptyListing) {
  // A regular file in place of the profile folder makes the directory listing fail on purpose.
  const fs::path not_a_folder = profile_ / "a-file";
  write_file(not_a_folder, "x");
  auto listed = list_content_public_keys(not_a_folder);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), syncsafe::IoErrorKind::NotADirectory);
  SealingState unreadable;
  unreadable.set_sealing_profile(not_a_folder, "content.test-machine.active");
  auto held = unreadable.holds_every_listed_content_key();
  // This checks that there is no value at all, which is different from a value of false.
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind(), SealErrorKind::Io);
  EXPECT_EQ(unreadable.active_content_key(), std::nullopt);
}

TEST(SessionIdOfFolder, NamesAndStagingFolders) {
  EXPECT_EQ(*session_id_of_folder("/p/sessions/abc"), "abc");
  // A trailing slash leaves an empty last path component, which must not be taken for the name.
  EXPECT_EQ(*session_id_of_folder("/p/sessions/abc/"), "abc");
  // The leading dot and the .importing suffix are stripped, so a staging folder gets the id of its
  // final folder.
  EXPECT_EQ(*session_id_of_folder("/p/sessions/.abc.importing"), "abc");
  // Nothing would be left between the dot and the suffix here, so the name is kept whole.
  EXPECT_EQ(*session_id_of_folder("/p/sessions/.importing"), ".importing");
  // The byte FF is not valid UTF-8 and becomes U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(*session_id_of_folder("/p/sessions/a\xff"), "a\xEF\xBF\xBD");
  // The id feeds key derivation: the replacement is the one rule of
  // common::utf8_lossy (a cut sequence is one U+FFFD, not one per byte).
  EXPECT_EQ(*session_id_of_folder("/p/sessions/a\xF0\x9F\x98"), "a\xEF\xBF\xBD");
  for (const char* bad : {"/", "/p/..", ""}) {
    auto id = session_id_of_folder(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().format_text(), "session folder has no name");
  }
}

TEST_F(SessionKeysTest, EnsureDerivesWhileUnlocked) {
  ContentKeyPair k = new_content_key_pair();
  list_key(k);
  state_.hold_content_key(k.secret.clone());

  auto key = state_.ensure_session_key(made("abc"));
  ASSERT_TRUE(key) << key.error().display();
  // While the secret is held, the key follows from the secret and the folder's id alone, so it can
  // be computed again without key.json.
  EXPECT_TRUE(key->equals(derive_session_kek(k.secret, "abc")));
  const std::string written = read_file(folder("abc") / "key.json");
  // The exact length pins the serialized form: an added field or changed spacing fails here.
  EXPECT_EQ(written.size(), 251u);
  EXPECT_TRUE(read_key_file(k.secret, bytes_of(written))->equals(*key));

  // A folder that is gone is never made again for its key.
  auto gone = state_.ensure_session_key(folder("gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), SealErrorKind::Io);
  EXPECT_FALSE(fs::exists(folder("gone")));

  auto again = state_.ensure_session_key(made("abc"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->equals(*key));
  EXPECT_EQ(read_file(folder("abc") / "key.json"), written);  // not rewritten
  // Joining with an empty name appends a slash, and both spellings must find the same key.
  EXPECT_TRUE(state_.session_key_for_folder(folder("abc") / "")->equals(*key));

  // A staging folder and its final folder share one derived key.
  auto staged = state_.ensure_session_key(made(".abc.importing"));
  ASSERT_TRUE(staged);
  EXPECT_TRUE(staged->equals(*key));
  fs::remove_all(folder("abc"));
  fs::rename(folder(".abc.importing"), folder("abc"));
  // The cached key for abc would hide what the rename brought in. Forgetting it forces a read of
  // the key.json that was written under the staging name.
  state_.forget_session_key(folder("abc"));
  EXPECT_TRUE(state_.session_key_for_folder(folder("abc"))->equals(*key));
}

TEST_F(SessionKeysTest, EnsureWhileLockedWritesARandomKey) {
  ContentKeyPair k = new_content_key_pair();
  list_key(k);
  state_.hold_content_key(k.secret.clone());
  // The active key is settled here, while its secret is held; after the clear there would be no
  // held key to choose.
  ASSERT_TRUE(state_.active_content_key());
  state_.clear_sealing_keys();

  auto key = state_.ensure_session_key(made("locked"));
  ASSERT_TRUE(key) << key.error().display();
  // Deriving needs the secret, so a locked state draws a random key and wraps it to the remembered
  // public key.
  EXPECT_FALSE(key->equals(derive_session_kek(k.secret, "locked")));
  // A second write into the folder still finds the key, pinned or not.
  auto again = state_.ensure_session_key(made("locked"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->equals(*key));
  EXPECT_EQ(state_.session_key_for_folder(folder("other")).error().format_text(),
            "no key.json in " + folder("other").string());

  state_.hold_content_key(k.secret.clone());
  // With the cache emptied and the secret back, the key must come out of key.json. This shows that
  // the random key was stored in a recoverable form before it was handed out.
  state_.forget_session_key(folder("locked"));
  EXPECT_TRUE(state_.session_key_for_folder(folder("locked"))->equals(*key));
}

TEST_F(SessionKeysTest, EnsureWithoutActiveKeyWritesNothing) {
  // The folder does not exist either, which alone would give Io; the missing active key is what
  // gets reported.
  auto key = state_.ensure_session_key(folder("none"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), SealErrorKind::NoContentKey);
  EXPECT_FALSE(fs::exists(folder("none") / "key.json"));
}

TEST_F(SessionKeysTest, ReadingKeyFilesReportsKeyState) {
  ContentKeyPair k = new_content_key_pair();
  ContentKeyPair other = new_content_key_pair();
  write_file(folder("s") / "key.json", *write_key_file(k.public_key, random_key()));
  // With no secret held the answer is Locked. Once some key is held that does not fit, it becomes
  // OtherContentKey, since unlocking would not help.
  EXPECT_EQ(state_.session_key_for_folder(folder("s")).error().kind(), SealErrorKind::Locked);
  state_.hold_content_key(other.secret.clone());
  EXPECT_EQ(state_.session_key_for_folder(folder("s")).error().kind(),
            SealErrorKind::OtherContentKey);
  write_file(folder("bad") / "key.json", "{}");
  // The ten characters of the prefix are compared, leaving the wording after it free to change.
  EXPECT_EQ(state_.session_key_for_folder(folder("bad")).error().format_text().substr(0, 10),
            "key.json: ");
}

// The read-back check of a re-wrap: only the active key's secret opens.
TEST_F(SessionKeysTest, UnwrapsKeyFilesWithTheActiveKeyOnly) {
  ContentKeyPair active = new_content_key_pair();
  ContentKeyPair other = new_content_key_pair();
  SessionKey session = random_key();
  const std::string to_active = *write_key_file(active.public_key, session);
  const std::string to_other = *write_key_file(other.public_key, session);

  EXPECT_EQ(state_.unwrap_key_file_with_active_key(bytes_of(to_active)).error().kind(),
            SealErrorKind::NoContentKey);
  // The active key is set from its public half, so it can be active before any secret is held.
  state_.set_active_content_key(active.public_key);
  EXPECT_EQ(state_.unwrap_key_file_with_active_key(bytes_of(to_active)).error().kind(),
            SealErrorKind::Locked);
  // Holding some other key does not make the active one's wrap open.
  state_.hold_content_key(other.secret.clone());
  EXPECT_EQ(state_.unwrap_key_file_with_active_key(bytes_of(to_active)).error().kind(),
            SealErrorKind::OtherContentKey);
  state_.hold_content_key(active.secret.clone());
  auto opened = state_.unwrap_key_file_with_active_key(bytes_of(to_active));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->equals(session));
  // A wrap to a held key that is not the active one is refused.
  EXPECT_EQ(state_.unwrap_key_file_with_active_key(bytes_of(to_other)).error().kind(),
            SealErrorKind::OtherContentKey);
  EXPECT_EQ(state_.unwrap_key_file_with_active_key(bytes_of("{}")).error().kind(),
            SealErrorKind::Format);
}

// Pins and the cache: which operations keep a folder's key in memory.
TEST_F(SessionKeysTest, PinAndCacheTable) {
  ContentKeyPair k = new_content_key_pair();
  list_key(k);
  state_.hold_content_key(k.secret.clone());
  ASSERT_TRUE(state_.ensure_session_key(made("a")));
  const fs::path a = folder("a");

  // Unlocked: the last unpin keeps the key.
  PinToken pin = state_.pin_session_key(a);
  EXPECT_TRUE(state_.sealing_state_has_folder(a / ""));
  // The token is moved in, so the pin is given back once and the token cannot be used for it
  // again.
  state_.unpin_session_key(std::move(pin));
  EXPECT_FALSE(state_.sealing_state_has_folder(a));
  EXPECT_TRUE(state_.has_cached_session_key(a));

  // Locking drops unpinned keys and keeps pinned ones.
  PinToken first = state_.pin_session_key(a);
  // Pins on one folder are counted, so the key has to outlast the first of these two being
  // returned.
  PinToken second = state_.pin_session_key(a);
  // Folder b gets a cached key but no pin, which makes it the counterpart to a when the lock
  // comes.
  ASSERT_TRUE(state_.ensure_session_key(made("b")));
  state_.clear_sealing_keys();
  EXPECT_TRUE(state_.has_cached_session_key(a));
  EXPECT_FALSE(state_.has_cached_session_key(folder("b")));
  EXPECT_TRUE(state_.ensure_session_key(a));  // served from the cache while locked

  // Locked: only the last unpin drops the key.
  state_.unpin_session_key(std::move(first));
  EXPECT_TRUE(state_.has_cached_session_key(a));
  {
    // The moved token ends with this block, and its destructor returns the second and last pin. As
    // the state is locked, the key goes with it.
    PinToken dropped = std::move(second);  // giving back by letting the token go
  }
  EXPECT_FALSE(state_.sealing_state_has_folder(a));
  EXPECT_FALSE(state_.has_cached_session_key(a));

  // forget drops even a pinned folder's key; the pin stays.
  state_.hold_content_key(k.secret.clone());
  // The cache is empty after the lock, so this reads key.json again and needs the secret held just
  // above.
  ASSERT_TRUE(state_.session_key_for_folder(a));
  PinToken third = state_.pin_session_key(a);
  state_.forget_session_key(a);
  EXPECT_FALSE(state_.has_cached_session_key(a));
  EXPECT_TRUE(state_.sealing_state_has_folder(a));
}

// A parked pin (a stopped recording's, waiting for its finalization) keeps
// the key while the vault is open but not across a lock; beside a working
// pin it changes nothing.
TEST_F(SessionKeysTest, ParkedPinKeepsNoKeyAcrossALock) {
  ContentKeyPair k = new_content_key_pair();
  list_key(k);
  state_.hold_content_key(k.secret.clone());
  ASSERT_TRUE(state_.ensure_session_key(made("alone")));
  ASSERT_TRUE(state_.ensure_session_key(made("shared")));
  const fs::path alone = folder("alone");
  const fs::path shared = folder("shared");
  // Folder alone ends up with a parked pin and nothing else, while shared has a parked pin beside
  // a working one.
  PinToken parked_alone = state_.pin_session_key(alone);
  state_.park_session_key(parked_alone);
  PinToken parked_shared = state_.pin_session_key(shared);
  state_.park_session_key(parked_shared);
  PinToken working = state_.pin_session_key(shared);

  // Passing an empty list of held keys does not count as a lock: the parked folder's key stays
  // until clear_sealing_keys.
  state_.set_held_content_keys({});
  EXPECT_TRUE(state_.has_cached_session_key(alone));
  EXPECT_TRUE(state_.sealing_state_has_folder(alone));

  state_.clear_sealing_keys();
  EXPECT_FALSE(state_.has_cached_session_key(alone));
  // The lock takes the key away but not the pin, so the folder still counts as in use.
  EXPECT_TRUE(state_.sealing_state_has_folder(alone));
  EXPECT_TRUE(state_.has_cached_session_key(shared));

  state_.unpin_session_key(std::move(working));
  // The parked pin is the last one left and still holds the key, although the state is locked;
  // returning it drops the key.
  EXPECT_TRUE(state_.has_cached_session_key(shared));
  state_.unpin_session_key(std::move(parked_shared));
  EXPECT_FALSE(state_.has_cached_session_key(shared));
  EXPECT_FALSE(state_.sealing_state_has_folder(shared));
}

TEST_F(SessionKeysTest, ResolveListsDerivedKeysThenConflictCopies) {
  ContentKeyPair k = new_content_key_pair();
  ContentKeyPair k2 = new_content_key_pair();
  list_key(k);
  state_.hold_content_key(k.secret.clone());
  state_.hold_content_key(k2.secret.clone());
  // Neither the listing nor a marker mentions k2, so the active key is set directly and k2 is
  // merely held.
  state_.set_active_content_key(k.public_key);
  const fs::path f = folder("sess");

  // key.json was replaced by a random key; the old derived key survives
  // only in a conflict copy, and an unrelated old key in another.
  SessionKey old_random = random_key();
  SessionKey current = random_key();
  write_file(f / "key.json", *write_key_file(k.public_key, current));
  write_file(f / "key (conflicted copy 2026-01-02).json",
             *write_key_file(k.public_key, old_random));
  write_file(f / "key.sync-conflict-20260101-000000-ABCDEFG.json",
             *write_key_file(k.public_key, derive_session_kek(k.secret, "sess")));
  // This copy is wrapped to k2, so its text differs from key.json though the key inside is the
  // same. Repeats must therefore be found by comparing opened keys.
  write_file(f / "key (3).json", *write_key_file(k2.public_key, current));  // repeats the primary

  CandidateKeys keys = state_.resolve_session_key(f);
  // Derived keys come first, one per held secret in holding order, then keys from conflict copies.
  // The sync-conflict copy repeats the first derived key and the copy numbered 3 repeats the
  // primary, which is itself left out. That leaves two derived keys and old_random.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0].equals(derive_session_kek(k.secret, "sess")));
  EXPECT_TRUE(keys[1].equals(derive_session_kek(k2.secret, "sess")));
  EXPECT_TRUE(keys[2].equals(old_random));

  state_.clear_sealing_keys();
  // With nothing held and no folder there are no candidates, and the result is an empty list, not
  // an error.
  EXPECT_TRUE(state_.resolve_session_key(folder("missing")).empty());
}

TEST_F(SessionKeysTest, ConcurrentEnsureWritesOneKey) {
  ContentKeyPair k = new_content_key_pair();
  list_key(k);
  ASSERT_TRUE(state_.hold_content_key(k.secret.clone()));
  ASSERT_TRUE(state_.active_content_key());
  state_.clear_sealing_keys();  // locked: every writer would draw its own random key

  // Each thread writes its own slot and the vector is not resized while they run, so the results
  // need no lock.
  std::vector<std::optional<SessionKey>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto key = state_.ensure_session_key(made("race"));
      // A failure leaves the slot empty, to be caught by the assertion after the joins.
      if (key) results[i] = std::move(*key);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->equals(*results[0]));
  }
  state_.hold_content_key(k.secret.clone());
  // Comparing the eight results shows agreement in memory. Forgetting the key and reading it back
  // shows that key.json holds that same key, not one drawn by a losing thread.
  state_.forget_session_key(folder("race"));
  EXPECT_TRUE(state_.session_key_for_folder(folder("race"))->equals(*results[0]));
}

TEST(FolderRefs, CountsWriters) {
  FolderRefs refs;
  // Releasing a folder that was not acquired is ignored; the count stays at zero and does not wrap
  // around.
  refs.release("/never/acquired");
  EXPECT_EQ(refs.count("/never/acquired"), 0u);
  refs.acquire("/p/s");
  // The trailing slash names the same folder, so the two calls share one count of 2 and two
  // releases bring it back to 0.
  refs.acquire("/p/s/");
  EXPECT_EQ(refs.count("/p/s"), 2u);
  refs.release("/p/s");
  refs.release("/p/s");
  EXPECT_EQ(refs.count("/p/s"), 0u);
}

}  // namespace
}  // namespace tamsu::sealfile
