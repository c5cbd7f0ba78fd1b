#include "tamsu/vault/content_keys.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tamsu/sealfile/recovery.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_files.hpp"

namespace tamsu::vault {
namespace {

namespace fs = std::filesystem;
using sealfile::ContentKeyEntry;
using sealfile::SecretBytes;

// Every test of this program seals its envelopes at low Argon2id costs.
const sealfile::testing::CheapKdf kCheapKdf;

constexpr std::string_view kPassphrase = "orbit lantern quietly folds seven maps";
constexpr std::string_view kOther = "violet harbour engines hum beneath snow";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

PassphraseSource source(std::string_view passphrase) {
  return [passphrase]() -> std::expected<SecretBytes, VaultError> {
    return SecretBytes::copy_of(syncsafe::as_bytes(passphrase));
  };
}

struct Profile {
  tamsu::testing::TempDir dir;
  sealfile::SealingState sealing;
  SealProgressTable progress;
  ContentKeys keys{[this] {
    ContentKeys::Options options;
    options.sealing = &sealing;
    options.progress = &progress;
    return options;
  }()};
  ContentKeyPlace place{dir.path(), "host"};

  fs::path file(std::string_view name) const { return dir.path() / name; }
  std::vector<ContentKeyEntry> listed() const {
    auto listed = sealfile::list_content_public_keys(dir.path());
    return listed ? *listed : std::vector<ContentKeyEntry>{};
  }
};

fs::file_time_type mtime(const fs::path& path) { return fs::last_write_time(path); }

// Seals a key's secret under another passphrase, as a copy synced in from
// a computer whose vault uses it.
void reseal_vault_copy(const fs::path& copy, std::string_view from, std::string_view to) {
  std::optional<SecretBytes> secret = open_passphrase_sealed_file(copy, from);
  ASSERT_TRUE(secret.has_value());
  auto sealed = seal_to_passphrase_json(secret->span(), to);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(syncsafe::write_atomic(copy, syncsafe::as_bytes(*sealed)).has_value());
}

TEST(ContentKeys, FirstOpeningCreatesTheKeyAndTheNextOpensIt) {
  Profile profile;
  auto first = profile.keys.open_content_keys(profile.place, source(kPassphrase), true);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->outcome, OpenOutcome::Created);
  EXPECT_TRUE(first->changed);
  const std::vector<std::string> words = split_recovery_words(first->words);
  ASSERT_EQ(words.size(), 5u);
  const auto& list = sealfile::bip39_wordlist();
  for (const std::string& word : words) {
    EXPECT_NE(std::find(list.begin(), list.end(), word), list.end()) << word;
  }

  const std::vector<ContentKeyEntry> keys = profile.listed();
  ASSERT_EQ(keys.size(), 1u);
  const std::string id = *keys[0].key_id;
  for (const char* suffix : {"vault.json", "words.vault.json", "recovery.json", "pub"}) {
    EXPECT_TRUE(fs::is_regular_file(profile.file("content." + id + "." + suffix))) << suffix;
  }
  EXPECT_EQ(read_file(profile.file("content." + id + ".pub")).size(), 45u);
  EXPECT_EQ(read_file(profile.file("content.host.active")), id);
  EXPECT_EQ(read_file(profile.file("content.host.words.pending")), id);
  EXPECT_TRUE(profile.sealing.has_content_keys());
  EXPECT_FALSE(fs::exists(profile.file(kCommitMarkerName)));

  // A lock, then the next unlock.
  profile.sealing.clear_sealing_keys();
  const auto active_time = mtime(profile.file("content.host.active"));
  const auto pending_time = mtime(profile.file("content.host.words.pending"));
  auto second = profile.keys.open_content_keys(profile.place, source(kPassphrase), true);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->outcome, OpenOutcome::Opened);
  EXPECT_TRUE(second->changed);
  EXPECT_EQ(mtime(profile.file("content.host.active")), active_time);
  EXPECT_EQ(mtime(profile.file("content.host.words.pending")), pending_time);

  auto shown = profile.keys.recovery_words_show(profile.place, kPassphrase);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(split_recovery_words(*shown), words);
  auto wrong = profile.keys.recovery_words_show(profile.place, kOther);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text, "wrong passphrase");
  {
    // A words copy that does not read is no wrong passphrase: the user
    // would type the right one again and again.
    syncsafe::testing::ReadFaults faults(profile.file("content." + id + ".words.vault.json"),
                                         ESTALE);
    auto unread = profile.keys.recovery_words_show(profile.place, kPassphrase);
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error().kind, VaultErrorKind::Io) << unread.error().text;
    EXPECT_NE(unread.error().text.find("words.vault.json"), std::string::npos)
        << unread.error().text;
  }

  std::ofstream(profile.file("content.words.pending")) << id;
  ASSERT_TRUE(profile.keys.recovery_words_acknowledge(profile.place).has_value());
  EXPECT_FALSE(fs::exists(profile.file("content.host.words.pending")));
  EXPECT_FALSE(fs::exists(profile.file("content.words.pending")));
  EXPECT_TRUE(profile.keys.recovery_words_acknowledge(profile.place).has_value());
}

// A crash at any write of the first key: after a restart either there is
// no key at all, or a whole one; never a vault copy without its recovery
// file and words, and never a key whose words are no longer asked for.
TEST(ContentKeys, ACrashWhileCreatingLeavesNoKeyOrAWholeOne) {
  for (std::size_t n = 1;; ++n) {
    Profile profile;
    bool fired = false;
    {
      syncsafe::testing::WriteFaults faults(profile.dir.path(), n);
      auto opened = profile.keys.open_content_keys(profile.place, source(kPassphrase), true);
      fired = faults.fired();
      if (!fired) {
        ASSERT_TRUE(opened.has_value());
      }
    }
    ASSERT_TRUE(roll_forward_file_set(profile.dir.path()).has_value());
    const std::vector<ContentKeyEntry> keys = profile.listed();
    ASSERT_LE(keys.size(), 1u) << n;
    for (const ContentKeyEntry& key : keys) {
      for (const char* suffix : {"vault.json", "words.vault.json", "recovery.json", "pub"}) {
        EXPECT_TRUE(fs::is_regular_file(sealfile::content_key_file_path(key, suffix)))
            << n << " " << suffix;
      }
    }
    // A whole key opens at the next unlock without its words (with none,
    // the next unlock makes the first, as on a new profile).
    if (!keys.empty()) {
      Profile restarted;
      ContentKeys reopened(restarted.sealing);
      auto opened = reopened.open_content_keys(profile.place, source(kPassphrase), false);
      ASSERT_TRUE(opened.has_value()) << n;
      EXPECT_EQ(opened->outcome, OpenOutcome::Opened) << n;
    }
    // The words are the way back when the passphrase is lost: whatever the
    // crash cut short, the next unlock asks for them, the words of the key
    // in use, until they are acknowledged.
    for (const bool acknowledged : {false, true}) {
      Profile restarted;
      ContentKeys reopened(restarted.sealing);
      auto unlocked = reopened.open_content_keys(profile.place, source(kPassphrase), true);
      ASSERT_TRUE(unlocked.has_value()) << n;
      EXPECT_EQ(reopened.encryption_status(profile.place, true).words_pending, !acknowledged)
          << "step " << n;
      auto shown = reopened.recovery_words_show(profile.place, kPassphrase);
      ASSERT_TRUE(shown.has_value()) << n;
      EXPECT_EQ(split_recovery_words(*shown).size(), 5u) << n;
      ASSERT_TRUE(reopened.recovery_words_acknowledge(profile.place).has_value());
    }
    if (!fired) break;
  }
}

TEST(ContentKeys, AStagedCopyThatOpensReplacesTheLiveOne) {
  Profile profile;
  ASSERT_TRUE(profile.keys.open_content_keys(profile.place, source(kPassphrase), true));
  const ContentKeyEntry key = profile.listed().at(0);
  const fs::path copy = sealfile::content_key_file_path(key, "vault.json");
  const fs::path staged = fs::path(copy.native() + ".next");

  // A ".next" that does not open with the passphrase in force stays put.
  fs::copy_file(copy, staged);
  reseal_vault_copy(staged, kPassphrase, kOther);
  profile.sealing.clear_sealing_keys();
  auto same = profile.keys.open_content_keys(profile.place, source(kPassphrase), true);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->outcome, OpenOutcome::Opened);
  EXPECT_TRUE(fs::exists(staged));

  // The vault moved to the other passphrase while the copy's rename was
  // lost: the staged copy is the one that opens.
  profile.sealing.clear_sealing_keys();
  auto moved = profile.keys.open_content_keys(profile.place, source(kOther), true);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->outcome, OpenOutcome::Opened);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(open_passphrase_sealed_file(copy, kOther).has_value());
}

TEST(ContentKeys, ANewKeyOnlyWhenEveryKeyArrivedAndNoneOpens) {
  Profile profile;
  ASSERT_TRUE(profile.keys.open_content_keys(profile.place, source(kPassphrase), true));
  const ContentKeyEntry old_key = profile.listed().at(0);

  auto held = profile.keys.content_key_start_new(profile.place, source(kOther));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().text, "a content key is already open");

  // Another process (a restart) that has not tried the key yet.
  profile.sealing.clear_sealing_keys();
  ContentKeys fresh(profile.sealing);
  auto untried = fresh.content_key_start_new(profile.place, source(kOther));
  ASSERT_FALSE(untried.has_value());
  EXPECT_EQ(untried.error().text,
            "a content key of this profile has not synced in or not been tried yet");

  auto unopenable = fresh.open_content_keys(profile.place, source(kOther), true);
  ASSERT_TRUE(unopenable.has_value());
  EXPECT_EQ(unopenable->outcome, OpenOutcome::Unopenable);
  EXPECT_EQ(fresh.encryption_status(profile.place, true).content_key, "unopenable");

  auto words = fresh.content_key_start_new(profile.place, source(kOther));
  ASSERT_TRUE(words.has_value()) << words.error().text;
  EXPECT_EQ(split_recovery_words(*words).size(), 5u);
  const fs::path archived = sealfile::content_key_file_path(old_key, "archived");
  EXPECT_TRUE(fs::is_regular_file(archived));
  EXPECT_EQ(fs::file_size(archived), 0u);
  ASSERT_EQ(profile.listed().size(), 2u);
  const std::string new_id = read_file(profile.file("content.host.active"));
  EXPECT_NE(new_id, *old_key.key_id);

  // The old key's copy comes back sealed under the vault's passphrase: the
  // next check takes it in and its archived marker goes; the marked key
  // stays active although the old id may sort first.
  reseal_vault_copy(sealfile::content_key_file_path(old_key, "vault.json"), kPassphrase, kOther);
  EXPECT_TRUE(fresh.pending_content_key(profile.place));
  auto recheck = fresh.open_content_keys(profile.place, source(kOther), false);
  ASSERT_TRUE(recheck.has_value());
  EXPECT_EQ(recheck->outcome, OpenOutcome::Opened);
  EXPECT_TRUE(recheck->changed);
  EXPECT_FALSE(fs::exists(archived));
  EXPECT_EQ(profile.sealing.held_content_keys().size(), 2u);
  EXPECT_EQ(read_file(profile.file("content.host.active")), new_id);
}

// "Start new" killed at each of its writes (in a child, so that nothing of
// its own taking back runs): the next unlock finds either the new key whole,
// its words still to be shown, or no key that opens and a start that
// succeeds; never a key without its files, and never words shown that are
// not the active key's.
TEST(ContentKeys, AStartNewKilledAtAnyWriteLeavesANewKeyWholeOrAStartToRedo) {
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    Profile profile;
    ASSERT_TRUE(profile.keys.open_content_keys(profile.place, source(kPassphrase), true));
    // The vault moved on to another passphrase: the key no longer opens.
    profile.sealing.clear_sealing_keys();
    ContentKeys stranded(profile.sealing);
    auto unopenable = stranded.open_content_keys(profile.place, source(kOther), true);
    ASSERT_TRUE(unopenable.has_value());
    ASSERT_EQ(unopenable->outcome, OpenOutcome::Unopenable);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      syncsafe::testing::WriteFaults faults(profile.dir.path(), n,
                                            syncsafe::testing::WriteFaults::Stop::Kill);
      ::_exit(stranded.content_key_start_new(profile.place, source(kOther)) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // The restart.
    ASSERT_TRUE(roll_forward_file_set(profile.dir.path()).has_value());
    for (const ContentKeyEntry& key : profile.listed()) {
      for (const char* suffix : {"vault.json", "words.vault.json", "recovery.json", "pub"}) {
        EXPECT_TRUE(fs::is_regular_file(sealfile::content_key_file_path(key, suffix))) << suffix;
      }
    }
    sealfile::SealingState restarted_sealing;
    ContentKeys restarted(restarted_sealing);
    auto opened = restarted.open_content_keys(profile.place, source(kOther), true);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    if (opened->outcome != OpenOutcome::Opened) {
      EXPECT_TRUE(killed);
      ASSERT_EQ(opened->outcome, OpenOutcome::Unopenable);
      auto again = restarted.content_key_start_new(profile.place, source(kOther));
      ASSERT_TRUE(again.has_value()) << again.error().text;
    }
    EXPECT_TRUE(restarted.encryption_status(profile.place, true).words_pending);
    auto shown = restarted.recovery_words_show(profile.place, kOther);
    ASSERT_TRUE(shown.has_value()) << shown.error().text;
    // The words shown bring back the key in use.
    const std::vector<sealfile::ContentPublicKey> held = restarted_sealing.held_content_keys();
    ASSERT_EQ(held.size(), 1u);
    sealfile::SealingState words_sealing;
    ContentKeys by_words(words_sealing);
    auto restored = by_words.recovery_words_restore(profile.place, source(kOther),
                                                    syncsafe::as_text(shown->span()));
    ASSERT_TRUE(restored.has_value()) << restored.error().text;
    EXPECT_EQ(words_sealing.held_content_keys(), held);
    if (!killed) break;
  }
}

TEST(ContentKeys, ActiveKeyIsTheSmallestIdOnlyWhenNoneIsMarked) {
  Profile profile;
  ASSERT_TRUE(profile.keys.open_content_keys(profile.place, source(kPassphrase), true));
  profile.sealing.clear_sealing_keys();
  // A second key, made by another computer with the same vault, synced in.
  Profile other;
  ASSERT_TRUE(other.keys.open_content_keys(other.place, source(kPassphrase), true));
  for (const auto& entry : fs::directory_iterator(other.dir.path())) {
    const std::string name = entry.path().filename();
    if (name.starts_with("content.") && name.find("host") == std::string::npos) {
      fs::copy_file(entry.path(), profile.file(name));
    }
  }
  const std::vector<ContentKeyEntry> keys = profile.listed();
  ASSERT_EQ(keys.size(), 2u);
  const std::string smallest = std::min(*keys[0].key_id, *keys[1].key_id);
  const std::string largest = std::max(*keys[0].key_id, *keys[1].key_id);

  std::ofstream(profile.file("content.host.active")) << largest;
  auto marked = profile.keys.open_content_keys(profile.place, source(kPassphrase), true);
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(sealfile::content_key_id(*profile.sealing.active_content_key()), largest);
  EXPECT_EQ(read_file(profile.file("content.host.active")), largest);

  fs::remove(profile.file("content.host.active"));
  profile.sealing.clear_sealing_keys();
  profile.sealing.clear_active_content_key();
  auto unmarked = profile.keys.open_content_keys(profile.place, source(kPassphrase), true);
  ASSERT_TRUE(unmarked.has_value());
  EXPECT_EQ(sealfile::content_key_id(*profile.sealing.active_content_key()), smallest);
  EXPECT_EQ(read_file(profile.file("content.host.active")), smallest);
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator,
                   std::size_t letters = std::string::npos) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i].substr(0, letters);
  }
  return out;
}

TEST(RecoveryWords, RestoreTable) {
  Profile profile;
  auto created = profile.keys.open_content_keys(profile.place, source(kPassphrase), true);
  ASSERT_TRUE(created.has_value());
  const std::vector<std::string> words = split_recovery_words(created->words);
  std::vector<std::string> six = words;
  six.push_back(words[0]);
  const std::vector<std::string> four(words.begin(), words.begin() + 4);

  struct Case {
    std::string name;
    std::string typed;
    bool held;
    std::string error;  // empty: restored
  };
  const std::string incorrect = "The recovery key you entered is incorrect.";
  const std::vector<Case> cases = {
      {"capitals", upper(joined(words, " ")), false, ""},
      {"commas", joined(words, ",\n  "), false, ""},
      {"already open", joined(words, " "), true,
       "the content key these recovery words open is already open"},
      {"four-letter prefixes", joined(words, " ", 4), false, ""},
      {"three-letter prefixes", joined(words, " ", 3), false, incorrect},
      {"four words", joined(four, " "), false, incorrect},
      {"six words", joined(six, " "), false, incorrect},
  };
  for (const Case& c : cases) {
    if (!c.held) profile.sealing.clear_sealing_keys();
    auto restored = profile.keys.recovery_words_restore(profile.place, source(kOther), c.typed);
    if (c.error.empty()) {
      ASSERT_TRUE(restored.has_value()) << c.name << ": " << restored.error().text;
      EXPECT_TRUE(profile.sealing.has_content_keys()) << c.name;
      const ContentKeyEntry key = profile.listed().at(0);
      EXPECT_TRUE(
          open_passphrase_sealed_file(sealfile::content_key_file_path(key, "vault.json"), kOther))
          << c.name << ": the copy is sealed under the vault's passphrase";
      EXPECT_EQ(profile.keys.encryption_status(profile.place, true).content_key, "ok");
    } else {
      ASSERT_FALSE(restored.has_value()) << c.name;
      EXPECT_EQ(restored.error().text, c.error) << c.name;
    }
  }
}

// The words are the one way back to a key: a recovery file that cannot be
// read must not make right words look wrong.
TEST(RecoveryWords, ARecoveryFileThatDoesNotReadIsNoWrongWords) {
  Profile profile;
  auto created = profile.keys.open_content_keys(profile.place, source(kPassphrase), true);
  ASSERT_TRUE(created.has_value());
  profile.sealing.clear_sealing_keys();
  const fs::path record = sealfile::content_key_file_path(profile.listed().at(0), "recovery.json");
  {
    syncsafe::testing::ReadFaults faults(record, ESTALE);
    auto restored = profile.keys.recovery_words_restore(profile.place, source(kOther),
                                                        syncsafe::as_text(created->words.span()));
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().kind, VaultErrorKind::Io) << restored.error().text;
    EXPECT_NE(restored.error().text.find("recovery.json"), std::string::npos)
        << restored.error().text;
  }
  EXPECT_TRUE(profile.keys
                  .recovery_words_restore(profile.place, source(kOther),
                                          syncsafe::as_text(created->words.span()))
                  .has_value());
}

// A restore stopped at any of its writes (a crash, a full disk), after the
// vault was made again under another passphrase: at the next unlock either
// the key opens and its words show under the vault's passphrase, or it
// does not open and the words restore it again; never a key in use whose
// words answer "wrong passphrase" to the right one.
TEST(RecoveryWords, ARestoreStoppedAtAnyWriteLeavesWordsThatShowOrARestoreToRedo) {
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    Profile profile;
    auto created = profile.keys.open_content_keys(profile.place, source(kPassphrase), true);
    ASSERT_TRUE(created.has_value());
    const std::string words(syncsafe::as_text(created->words.span()));
    profile.sealing.clear_sealing_keys();
    bool fired = false;
    {
      syncsafe::testing::WriteFaults faults(profile.dir.path(), n);
      auto restored = profile.keys.recovery_words_restore(profile.place, source(kOther), words);
      fired = faults.fired();
      if (!fired) {
        ASSERT_TRUE(restored.has_value()) << restored.error().text;
      }
    }
    sealfile::SealingState restarted_sealing;
    ContentKeys restarted(restarted_sealing);
    auto opened = restarted.open_content_keys(profile.place, source(kOther), true);
    ASSERT_TRUE(opened.has_value());
    if (opened->outcome == OpenOutcome::Opened) {
      auto shown = restarted.recovery_words_show(profile.place, kOther);
      ASSERT_TRUE(shown.has_value()) << shown.error().text;
      EXPECT_EQ(syncsafe::as_text(shown->span()), words);
    } else {
      EXPECT_TRUE(fired);
      auto again = restarted.recovery_words_restore(profile.place, source(kOther), words);
      EXPECT_TRUE(again.has_value()) << again.error().text;
    }
    if (!fired) break;
  }
}

TEST(RecoveryWords, ALegacySlotHoldingAnotherKeyIsMovedFirst) {
  Profile profile;
  const sealfile::ContentKeyPair legacy = sealfile::new_content_key_pair();
  const sealfile::ContentKeyPair restored = sealfile::new_content_key_pair();
  const std::string phrase = [] {
    std::string out;
    for (std::string_view word : sealfile::generate_recovery_phrase()) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    return out;
  }();
  auto sealed = seal_to_passphrase_json(legacy.secret.bytes(), kPassphrase);
  ASSERT_TRUE(sealed.has_value());
  std::ofstream(profile.file("content.vault.json")) << *sealed;
  std::ofstream(profile.file("content.recovery.json"))
      << sealfile::create_recovery_record(phrase, restored.secret);

  auto done = profile.keys.recovery_words_restore(profile.place, source(kPassphrase), phrase);
  ASSERT_TRUE(done.has_value()) << done.error().text;
  const std::string legacy_id = sealfile::content_key_id(legacy.public_key);
  auto moved = open_passphrase_sealed_file(profile.file("content." + legacy_id + ".vault.json"),
                                           kPassphrase);
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(
      std::equal(moved->span().begin(), moved->span().end(), legacy.secret.bytes().begin()));
  auto slot = open_passphrase_sealed_file(profile.file("content.vault.json"), kPassphrase);
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(
      std::equal(slot->span().begin(), slot->span().end(), restored.secret.bytes().begin()));
}

TEST(EncryptionStatus, Table) {
  Profile profile;
  EXPECT_EQ(encryption_status_json(profile.keys.encryption_status(profile.place, false)),
            R"({"content_key":"missing","words_pending":false,"migration":{"done":0,"total":0}})");

  ASSERT_TRUE(profile.keys.open_content_keys(profile.place, source(kPassphrase), true));
  profile.progress.report(profile.dir.path(), 3, 10, {});
  EXPECT_EQ(encryption_status_json(profile.keys.encryption_status(profile.place, true)),
            R"({"content_key":"ok","words_pending":true,"migration":{"done":3,"total":10}})");

  // Locked, with every vault copy present.
  profile.sealing.clear_sealing_keys();
  EXPECT_EQ(profile.keys.encryption_status(profile.place, false).content_key, "ok");

  // Unlocked with a passphrase that opens nothing.
  ContentKeys other(profile.sealing);
  ASSERT_TRUE(other.open_content_keys(profile.place, source(kOther), true));
  EXPECT_EQ(other.encryption_status(profile.place, true).content_key, "unopenable");

  const ContentKeyEntry key = profile.listed().at(0);
  const fs::path copy = sealfile::content_key_file_path(key, "vault.json");
  fs::rename(copy, profile.file("aside"));
  EXPECT_EQ(other.encryption_status(profile.place, true).content_key, "missing");
  fs::rename(profile.file("aside"), copy);
}

// A vault copy that cannot be read is no key that does not open: the
// opening does not ask for recovery words (the status is no
// "unopenable"), and the watch's next check opens it once it reads.
TEST(EncryptionStatus, ACopyThatDoesNotReadIsTriedAgainNotGivenUp) {
  Profile profile;
  ASSERT_TRUE(profile.keys.open_content_keys(profile.place, source(kPassphrase), true));
  profile.sealing.clear_sealing_keys();
  const fs::path copy = sealfile::content_key_file_path(profile.listed().at(0), "vault.json");
  {
    syncsafe::testing::ReadFaults faults(copy, ESTALE);
    auto opened = profile.keys.open_content_keys(profile.place, source(kPassphrase), true);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->outcome, OpenOutcome::NotAvailable);
    EXPECT_EQ(profile.keys.encryption_status(profile.place, true).content_key, "missing");
    EXPECT_GE(faults.reads_failed(), 1u);
  }
  ASSERT_TRUE(profile.keys.pending_content_key(profile.place));
  auto again = profile.keys.open_content_keys(profile.place, source(kPassphrase), false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->outcome, OpenOutcome::Opened);
  EXPECT_EQ(profile.keys.encryption_status(profile.place, true).content_key, "ok");
}

// The check the watch thread and the status run: a copy that did not open
// costs no derivation again until it changes.
TEST(EncryptionStatus, AFailedCopyIsNotDerivedAgainUntilItChanges) {
  Profile profile;
  ASSERT_TRUE(profile.keys.open_content_keys(profile.place, source(kPassphrase), true));
  profile.sealing.clear_sealing_keys();
  ContentKeys other(profile.sealing);
  auto recheck = [&] {
    if (other.pending_content_key(profile.place)) {
      ASSERT_TRUE(other.open_content_keys(profile.place, source(kOther), false));
    }
  };
  recheck();
  EXPECT_EQ(other.derivations(), 1u);
  recheck();
  recheck();
  EXPECT_EQ(other.derivations(), 1u);

  const fs::path copy = sealfile::content_key_file_path(profile.listed().at(0), "vault.json");
  fs::last_write_time(copy, fs::last_write_time(copy) + std::chrono::seconds(5));
  recheck();
  EXPECT_EQ(other.derivations(), 2u);
  std::ofstream(copy, std::ios::app) << " ";
  recheck();
  EXPECT_EQ(other.derivations(), 3u);
  recheck();
  EXPECT_EQ(other.derivations(), 3u);
}

// What the library's listing asks: whether a key is still awaited here.
TEST(ContentKeys, PendingKeysForTheLibrary) {
  Profile profile;
  EXPECT_FALSE(profile.keys.content_keys_pending(profile.place, std::nullopt));
  ASSERT_TRUE(profile.keys.open_content_keys(profile.place, source(kPassphrase), true));
  const ContentKeyEntry key = profile.listed().at(0);
  EXPECT_FALSE(profile.keys.content_keys_pending(profile.place, std::nullopt)) << "held";
  EXPECT_EQ(held_content_key_ids(profile.sealing),
            std::set<std::string>{sealfile::content_key_id(*key.public_key)});
  EXPECT_FALSE(profile.keys.content_keys_pending(profile.place, key.public_key));

  // Locked, in a process that has not tried the copy yet: awaited; once
  // tried and failed, no longer.
  profile.sealing.clear_sealing_keys();
  ContentKeys fresh(profile.sealing);
  EXPECT_TRUE(fresh.content_keys_pending(profile.place, std::nullopt));
  EXPECT_TRUE(fresh.content_keys_pending(profile.place, key.public_key));
  ASSERT_TRUE(fresh.open_content_keys(profile.place, source(kOther), false));
  EXPECT_FALSE(fresh.content_keys_pending(profile.place, std::nullopt));
  EXPECT_FALSE(fresh.content_keys_pending(profile.place, key.public_key));

  // A key this profile does not list (yet) is awaited.
  const sealfile::ContentKeyPair unknown = sealfile::new_content_key_pair();
  EXPECT_TRUE(fresh.content_keys_pending(profile.place, unknown.public_key));
}

}  // namespace
}  // namespace tamsu::vault
