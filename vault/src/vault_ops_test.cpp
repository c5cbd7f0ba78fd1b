/*
 * Exercises creating, unlocking, editing, locking and resetting a sealed key file, checking both
 * what memory holds and what lands on disk. A shared fixture gives each test its own profile
 * folder, clock, sealing state and vault, and the tests compare held(), the set in memory, with
 * reopened(), which decrypts the file through a second VaultState. Creating, unlocking, closing
 * and resetting take the lifecycle lock as first argument, so the tests acquire it beforehand;
 * edits such as set_model go without it. Failures are provoked by a read-only folder, injected
 * write faults and a child process that kills itself.
 */
#include "tamsu/vault/vault_ops.hpp"

#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/common/unix_now.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_files.hpp"

namespace tamsu::vault {
namespace {

namespace fs = std::filesystem;
using records::DecryptedKeys;
using records::ProviderKind;

constexpr std::string_view kPassphrase = "Vq7-plinth-Marrow-9zebra-quill";
// Same length as kPassphrase and different in the last letter alone, so a check of the length or
// of a prefix would wrongly accept it.
constexpr std::string_view kWrong = "Vq7-plinth-Marrow-9zebra-quilt";

// Binary mode keeps the bytes as stored, so two reads can be compared to tell whether a file was
// rewritten. A file that cannot be opened reads as an empty string.
std::string ops_read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the text is flushed before the
// caller reads the file or unlocks from it.
void ops_write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Makes the smallest edit that can be recognised later: one provider's model. The entry is added
// if the set has none for that kind, and the empty success value accepts the edit, after which
// update_vault_keys saves the whole set.
std::expected<void, VaultError> set_model(const fs::path& profile, VaultState& vault,
                                          ProviderKind kind, std::string model) {
  return update_vault_keys(profile, vault, [&](DecryptedKeys& keys) {
    keys.providers[kind].model = model;
    return std::expected<void, VaultError>{};
  });
}

class VaultOpsTest : public ::testing::Test {
 protected:
  // Each vault built from these options works on the fixture's clock, sleeper and sealing state,
  // so two vaults in one test share the same session and content keys. The options hold plain
  // pointers, so the fixture has to outlive such a vault.
  VaultState::Options options() {
    VaultState::Options o;
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    o.sealing = &sealing_;
    return o;
  }

  // ASSERT_TRUE returns from this helper alone: after a failed create the test is marked as
  // failed, but the caller's next statement still runs.
  void create() {
    auto lifecycle = vault_.lock_lifecycle();
    ASSERT_TRUE(create_vault(lifecycle, profile_, vault_, kPassphrase).has_value());
  }

  // The lock comes from the same vault that is being unlocked and is released after the result has
  // been built.
  std::expected<void, VaultError> unlock(VaultState& vault, std::string_view passphrase) {
    auto lifecycle = vault.lock_lifecycle();
    return unlock_vault(lifecycle, profile_, vault, passphrase);
  }

  // What a fresh process would find in the file.
  DecryptedKeys reopened() {
    // A new VaultState starts without keys, so what it yields was decrypted from the file and owes
    // nothing to the set vault_ holds.
    VaultState fresh(options());
    auto opened = unlock(fresh, kPassphrase);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text);
    auto keys = fresh.read_keys([](const DecryptedKeys& k) { return k.clone(); });
    // The failed unlock has been recorded by the expectation above; an empty set lets the caller's
    // own comparisons run and fail too.
    return keys ? std::move(*keys) : DecryptedKeys{};
  }

  // Hands out a clone, so the copy stays as it was when later edits change the vault.
  DecryptedKeys held() {
    auto keys = vault_.read_keys([](const DecryptedKeys& k) { return k.clone(); });
    EXPECT_TRUE(keys.has_value());
    return keys ? std::move(*keys) : DecryptedKeys{};
  }

  // Seals hand-written JSON under the right passphrase and puts it in the vault file's place
  // without create_vault. The unlock then gets past decryption, and the test reaches the reading
  // of the payload.
  void seal_file_with(std::string_view payload) {
    auto sealed = seal_to_passphrase_json(
        {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, kPassphrase);
    ASSERT_TRUE(sealed.has_value());
    ops_write_text(vault_file_path(profile_), *sealed);
  }

  // Runs `fn` with the profile folder read-only. Root passes every
  // permission check, so this thread gives that power up meanwhile, as an
  // ordinary user never had it.
  template <class Fn>
  void in_read_only_profile(Fn&& fn) {
    ::chmod(profile_.c_str(), 0500);
    // Pid 0 stands for the calling thread. Capabilities belong to a thread, so fn has to do its
    // file work on this one; a thread that was already running would keep its powers.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface describes 64 capability bits in two 32-bit structs, so the kernel
    // reads and writes two elements here.
    std::array<__user_cap_data_struct, 2> caps{};
    ASSERT_EQ(::syscall(SYS_capget, &header, caps.data()), 0);
    std::array<__user_cap_data_struct, 2> lowered = caps;
    // Both capabilities have numbers below 32 (1 and 2), so they sit in the first element and the
    // mask clears bits 1 and 2. The permitted set stays untouched, which is what allows the second
    // capset to raise them again.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(::syscall(SYS_capset, &header, lowered.data()), 0);
    fn();
    ASSERT_EQ(::syscall(SYS_capset, &header, caps.data()), 0);
    ::chmod(profile_.c_str(), 0700);
  }

  // Every unlock runs Argon2id; at the product's costs (64 MiB, three
  // passes) that is most of these tests' time. The test of the vault file's
  // form drops it to see the product's costs in the file.
  std::optional<sealfile::testing::CheapKdf> cheap_kdf_{std::in_place};
  tamsu::testing::TempDir dir_{"tamsu-vault"};
  // Initialised from dir_, so it has to be declared after it.
  fs::path profile_ = dir_.path();
  common::FakeClock clock_;
  common::FakeSleeper sleeper_{clock_};
  sealfile::SealingState sealing_;
  // Declared last because options() takes the addresses of the clock, sleeper and sealing state
  // above. Destruction runs in reverse, so the vault goes before the things it points to.
  VaultState vault_{options()};
};

// Takes one vault through absent, open, locked and open again. After each refused call it checks
// that the file and the held set are what they were, including the model set right after the
// create.
TEST_F(VaultOpsTest, StateTable) {
  EXPECT_FALSE(vault_status(profile_, vault_).vault_exists);
  create();
  EXPECT_TRUE(vault_.is_unlocked());
  EXPECT_EQ(held(), DecryptedKeys{});
  ASSERT_TRUE(set_model(profile_, vault_, ProviderKind::Openai, "gpt").has_value());

  // A second create refuses and leaves file and memory alone.
  const std::string file = ops_read_text(vault_file_path(profile_));
  {
    auto lifecycle = vault_.lock_lifecycle();
    auto again = create_vault(lifecycle, profile_, vault_, kPassphrase);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), VaultError::config("vault already exists"));
  }
  EXPECT_EQ(ops_read_text(vault_file_path(profile_)), file);

  // A wrong passphrase while open keeps the old keys.
  auto wrong = unlock(vault_, kWrong);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(
      wrong.error(),
      VaultError::config("vault: authentication failed — wrong passphrase or corrupted vault"));
  EXPECT_TRUE(vault_.is_unlocked());
  EXPECT_EQ(held().providers.at(ProviderKind::Openai).model, "gpt");

  // Lock twice: the second is a no-op.
  for (int i = 0; i < 2; ++i) {
    auto lifecycle = vault_.lock_lifecycle();
    close_vault(lifecycle, vault_);
    EXPECT_FALSE(vault_.is_unlocked());
  }
  // With the keys gone, a save has to be refused rather than write an empty set over the file; the
  // comparison below confirms that the bytes did not change.
  EXPECT_EQ(vault_.passphrase_bytes().error(), VaultError::locked());
  EXPECT_EQ(save_vault_keys(profile_, vault_).error(), VaultError::locked());
  EXPECT_EQ(ops_read_text(vault_file_path(profile_)), file);

  // Closing dropped the set from memory, so the model found after this unlock has come back from
  // the file.
  ASSERT_TRUE(unlock(vault_, kPassphrase).has_value());
  EXPECT_EQ(held().providers.at(ProviderKind::Openai).model, "gpt");
  auto passphrase = vault_.passphrase_bytes();
  ASSERT_TRUE(passphrase.has_value());
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(passphrase->data()), passphrase->size()),
            kPassphrase);
  EXPECT_FALSE(vault_.is_machine_mode());
}

// Creating a child turns the vault file's own path into a folder. A check for mere existence would
// count that as a vault; unlock and vault_status both have to treat it as absent.
TEST_F(VaultOpsTest, VaultFileAsAFolderDoesNotExist) {
  fs::create_directories(vault_file_path(profile_) / "inside");
  auto opened = unlock(vault_, kPassphrase);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), VaultError::config("vault does not exist; create one in Welcome"));
  EXPECT_FALSE(vault_status(profile_, vault_).vault_exists);
}

TEST_F(VaultOpsTest, VaultFileIsAnIndentedPrivateEnvelope) {
  // Has to come before create(), because the costs in force while sealing are the ones written
  // into the file.
  cheap_kdf_.reset();
  create();
  const fs::path path = vault_file_path(profile_);
  const std::string text = ops_read_text(path);
  // Compares the exact text, so field order and indentation count as part of the format. The
  // memory cost is given in KiB: 65536 / 1024 = 64 MiB.
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema_version\": 1,\n  \"kdf\": \"argon2id\",\n"
                       "  \"kdf_params\": {\n    \"memory_kib\": 65536,\n"
                       "    \"iterations\": 3,\n    \"parallelism\": 4\n  },\n"
                       "  \"salt_b64\": \""))
      << text;
  EXPECT_NE(text.find("\",\n  \"ciphertext_b64\": \""), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"\n}")) << text;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // st_mode also carries the file type; the mask 0777 leaves the permission bits, which must be
  // read and write for the owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(VaultOpsTest, PayloadWithoutProvidersFailsTheUnlock) {
  seal_file_with(R"({"schema_version":4,"voiceprints":[]})");
  auto opened = unlock(vault_, kPassphrase);
  ASSERT_FALSE(opened.has_value());
  // The payload is 37 characters long, so column 37 is its closing brace: that the field is
  // missing shows when the object ends.
  EXPECT_EQ(opened.error(),
            VaultError::config("vault payload: missing field `providers` at line 1 column 37"));
  EXPECT_FALSE(vault_.is_unlocked());
}

// A value that does not read may be the key itself: the error names the
// place, never the text.
TEST_F(VaultOpsTest, PayloadErrorNeverQuotesTheStoredText) {
  // The provider's entry is a bare string where an object belongs, so the value that fails to read
  // is the secret-looking text itself.
  seal_file_with(R"({"schema_version":4,"providers":{"openai":"sk-live-4f9a"}})");
  auto opened = unlock(vault_, kPassphrase);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text.find("sk-live-4f9a"), std::string::npos) << opened.error().text;
  // The message may give the type found and its position, which is enough to locate the entry
  // without showing its content.
  EXPECT_TRUE(opened.error().text.starts_with("vault payload: invalid type: string at line 1"))
      << opened.error().text;
  EXPECT_FALSE(vault_.is_unlocked());
}

// A set with a higher version can be opened and read, but an edit is refused. The payload carries
// an extra `future` field, and comparing the file byte for byte shows that the refused save did
// not cost it anything.
TEST_F(VaultOpsTest, NewerKeySetIsReadButNeverWritten) {
  seal_file_with(R"({"schema_version":99,"providers":{},"future":[1]})");
  const std::string before = ops_read_text(vault_file_path(profile_));
  ASSERT_TRUE(unlock(vault_, kPassphrase).has_value());
  EXPECT_EQ(held().schema_version, 99u);

  auto saved = set_model(profile_, vault_, ProviderKind::Groq, "llama");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), VaultError::config("vault: key set v99 is newer than this build"));
  EXPECT_EQ(ops_read_text(vault_file_path(profile_)), before);
  // The edit would have added a Groq entry; finding none shows that memory did not run ahead of
  // the file.
  EXPECT_TRUE(held().providers.empty());
}

// Covers two failures: an edit that returns an error after it has changed the set, and an accepted
// edit whose write fails. In both cases memory must return to the earlier set, or a later
// successful save would store the rejected change.
TEST_F(VaultOpsTest, FailedEditOrSaveRollsTheSetBack) {
  create();
  auto refused = update_vault_keys(profile_, vault_, [](DecryptedKeys& keys) {
    keys.mcp_token = "half-made";
    return std::expected<void, VaultError>(std::unexpected(VaultError::config("no")));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(held().mcp_token);

  ASSERT_TRUE(set_model(profile_, vault_, ProviderKind::Ollama, "kept").has_value());
  std::expected<void, VaultError> saved;
  in_read_only_profile([&] { saved = set_model(profile_, vault_, ProviderKind::Ollama, "lost"); });
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, VaultErrorKind::Io);
  // The folder is writable again by now. Comparing whole sets shows that no other field drifted
  // apart between memory and file.
  EXPECT_EQ(held(), reopened());
  EXPECT_EQ(held().providers.at(ProviderKind::Ollama).model, "kept");
}

TEST_F(VaultOpsTest, AnUnchangedEditWritesNothingWhileSaveStillWrites) {
  create();
  const fs::path file = vault_file_path(profile_);
  const std::string before = ops_read_text(file);
  const auto stamp = fs::last_write_time(file);
  // The callback changes the set but reports false. That answer is taken at its word: the change
  // is dropped from memory, nothing is sealed, and false is passed on to the caller.
  auto unchanged = change_vault_keys(profile_, vault_, [](DecryptedKeys& keys) {
    keys.mcp_token = "looked at, then put back";
    return std::expected<bool, VaultError>(false);
  });
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_FALSE(*unchanged);
  EXPECT_FALSE(held().mcp_token);
  EXPECT_EQ(ops_read_text(file), before);
  // A new seal would already show in the text; the time stamp also catches a rewrite with
  // identical bytes.
  EXPECT_EQ(fs::last_write_time(file), stamp);

  auto changed = change_vault_keys(profile_, vault_, [](DecryptedKeys& keys) {
    keys.mcp_token = "kept";
    return std::expected<bool, VaultError>(true);
  });
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(reopened().mcp_token, "kept");

  const std::string written = ops_read_text(file);
  ASSERT_TRUE(save_vault_keys(profile_, vault_).has_value());
  EXPECT_NE(ops_read_text(file), written);  // a fresh seal: new salt and nonce
}

// Eight threads edit one vault, seven on providers and one on voiceprints. Each save stores the
// whole set, so if two edits started from the same copy, the later save would erase the earlier
// one; seven providers and one voiceprint at the end rule that out.
TEST_F(VaultOpsTest, ConcurrentEditsAllReachTheFile) {
  create();
  const ProviderKind kinds[] = {ProviderKind::Groq,      ProviderKind::Openai,
                                ProviderKind::Anthropic, ProviderKind::LmStudio,
                                ProviderKind::Ollama,    ProviderKind::TamsuGateway,
                                ProviderKind::Local};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread assigns to its own element and no reallocation
  // moves them.
  std::vector<std::expected<void, VaultError>> results(std::size(kinds));
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The other captures are references to objects that live until after the joins.
    threads.emplace_back([&, i] {
      results[i] = set_model(profile_, vault_, kinds[i], "model-" + std::to_string(i));
    });
  }
  // A voiceprint edit racing the provider edits loses nothing either.
  threads.emplace_back([&] {
    auto added = update_voiceprint_store<bool>(
        profile_, vault_, [](DecryptedKeys& keys) -> std::expected<bool, VaultError> {
          records::Voiceprint vp;
          vp.id = "vp-1";
          vp.display_name = "Ann";
          keys.voiceprints.push_back(vp);
          return true;
        });
    EXPECT_TRUE(added.value_or(false));
  });
  // Joining has to come before the results are read; it is what makes the threads' writes visible
  // here.
  for (std::thread& t : threads) t.join();
  for (const auto& result : results) EXPECT_TRUE(result.has_value());

  DecryptedKeys on_disk = reopened();
  ASSERT_EQ(on_disk.providers.size(), 7u);
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(on_disk.providers.at(kinds[i]).model, "model-" + std::to_string(i));
  }
  ASSERT_EQ(on_disk.voiceprints.size(), 1u);
  EXPECT_EQ(on_disk, held());
}

// The child saves and then kills itself with SIGKILL, so no destructor, exit handler or stream
// flush can finish the work. Whatever the parent can open was written completely by set_model
// itself.
TEST_F(VaultOpsTest, KilledRightAfterTheRenameTheFileOpens) {
  create();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool saved = set_model(profile_, vault_, ProviderKind::Anthropic, "after").has_value();
    ::kill(::getpid(), saved ? SIGKILL : SIGTERM);
    // Ends the child without returning into the test runner, which would otherwise carry on with
    // the tests in a second process.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The signal carries the child's result across the process boundary: SIGKILL after a successful
  // save, SIGTERM after a failed one.
  ASSERT_EQ(WTERMSIG(status), SIGKILL) << "the child's save failed";
  // The child changed its own copy of memory, so the parent's vault_ still holds the old set and
  // the new model has to be read from the file.
  EXPECT_EQ(reopened().providers.at(ProviderKind::Anthropic).model, "after");
}

// A lock drops every session key but those that running work needs: the
// recording's (kept by name, it holds no pin) and those of folders a
// finalization or an import holds a pin on, until that work lets go.
TEST_F(VaultOpsTest, LockKeepsTheSessionKeysOfRunningWorkUntilItEnds) {
  const fs::path recording = profile_ / "sessions" / "tamsu-1";
  const fs::path finalizing = profile_ / "sessions" / "tamsu-2";
  const fs::path idle = profile_ / "sessions" / "tamsu-3";
  sealfile::ContentKeyPair content = sealfile::new_content_key_pair();
  sealing_.set_sealing_profile(profile_, "content.test.active");
  sealing_.hold_content_key(content.secret.clone());
  sealing_.set_active_content_key(content.public_key);
  // Keeps the original keys, so the check after the lock can tell that the same key is returned
  // and not a newly made one.
  std::map<fs::path, sealfile::SessionKey> made;
  for (const fs::path& folder : {recording, finalizing, idle}) {
    fs::create_directories(folder);
    auto key = sealing_.ensure_session_key(folder);
    ASSERT_TRUE(key.has_value());
    made.emplace(folder, std::move(*key));
  }
  sealfile::PinToken finalize_pin = sealing_.pin_session_key(finalizing);

  VaultState::Options o = options();
  // The callback refers to `recording`, which is declared before the vault that stores the
  // callback and therefore outlives it.
  o.keep_session_keys = [&] { return std::vector<fs::path>{recording}; };
  // A vault of its own, because vault_ was built without keep_session_keys. Both use the fixture's
  // sealing_, where the keys and the pin live.
  VaultState vault(std::move(o));
  {
    auto lifecycle = vault.lock_lifecycle();
    ASSERT_TRUE(create_vault(lifecycle, profile_, vault, kPassphrase).has_value());
    close_vault(lifecycle, vault);
  }
  EXPECT_EQ(vault.passphrase_bytes().error(), VaultError::locked());
  // With the content keys gone, a session key can no longer be recovered from its folder. The
  // lookups below succeed just where the key itself was kept, and the idle folder reports Locked.
  EXPECT_FALSE(sealing_.has_content_keys());
  const struct {
    fs::path folder;
    bool opens;
  } after_lock[] = {{recording, true}, {finalizing, true}, {idle, false}};
  for (const auto& c : after_lock) {
    SCOPED_TRACE(c.folder.filename().string());
    auto key = sealing_.session_key_for_folder(c.folder);
    ASSERT_EQ(key.has_value(), c.opens);
    if (c.opens) {
      EXPECT_TRUE(key->equals(made.at(c.folder)));
    } else {
      EXPECT_EQ(key.error().kind(), sealfile::SealErrorKind::Locked);
    }
  }

  // The finalization ends while the vault is still locked: its key goes.
  sealing_.unpin_session_key(std::move(finalize_pin));
  EXPECT_FALSE(sealing_.has_cached_session_key(finalizing));
}

TEST_F(VaultOpsTest, ResetOfAnOpenPassphraseVaultWantsThePassphrase) {
  create();
  ASSERT_TRUE(write_vault_kind(profile_, "passphrase", "host").has_value());
  // No passphrase and a wrong one are refused with the same error. The checks after the loop
  // confirm that neither attempt closed the vault or moved a file.
  for (std::optional<std::string_view> given :
       {std::optional<std::string_view>(), std::optional<std::string_view>(kWrong)}) {
    auto lifecycle = vault_.lock_lifecycle();
    auto reset = reset_vault(lifecycle, profile_, vault_, given);
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(reset.error(), VaultError::config("wrong current passphrase"));
  }
  EXPECT_TRUE(vault_.is_unlocked());
  EXPECT_TRUE(vault_exists(profile_));
  EXPECT_TRUE(fs::exists(profile_ / kVaultKindFileName));

  const std::string sealed = ops_read_text(vault_file_path(profile_));
  {
    auto lifecycle = vault_.lock_lifecycle();
    ASSERT_TRUE(reset_vault(lifecycle, profile_, vault_, kPassphrase).has_value());
  }
  // The stamp is read after the reset and still matches, because nothing has advanced the fake
  // clock in between.
  const std::string stamp = std::to_string(common::unix_now_secs(clock_));
  // The old file is renamed, not deleted, so its sealed bytes can be compared with the text read
  // before the reset.
  EXPECT_EQ(ops_read_text(profile_ / ("keys.vault.json.reset-" + stamp)), sealed);
  EXPECT_EQ(ops_read_text(profile_ / ("keys.vault.kind.reset-" + stamp)), "passphrase\n");
  EXPECT_EQ(vault_status_json(vault_status(profile_, vault_)),
            R"({"vault_exists":false,"unlocked":false})");

  // A second reset in the same second keeps the first one's backup.
  create();
  {
    auto lifecycle = vault_.lock_lifecycle();
    ASSERT_TRUE(reset_vault(lifecycle, profile_, vault_, kPassphrase).has_value());
  }
  // Both resets fall in the same second. With a clock at 1000, the first backup ends in reset-1000
  // and the second in reset-1000-1, so the first one's bytes stay in place.
  EXPECT_EQ(ops_read_text(profile_ / ("keys.vault.json.reset-" + stamp)), sealed);
  EXPECT_TRUE(fs::exists(profile_ / ("keys.vault.json.reset-" + stamp + "-1")));
}

TEST_F(VaultOpsTest, ResetMovesOtherSubsystemsFilesAsideWithTheSameStamp) {
  create();
  vault_.hooks().add_reset_file({"sync.host.vault.json", "move sync identity"});
  // Registered but not present in the folder: a missing file must not make the reset fail.
  vault_.hooks().add_reset_file({"absent.vault.json", "move nothing"});
  std::ofstream(profile_ / "sync.host.vault.json") << "sealed identity";
  {
    auto lifecycle = vault_.lock_lifecycle();
    ASSERT_TRUE(reset_vault(lifecycle, profile_, vault_, kPassphrase).has_value());
  }
  const std::string stamp = std::to_string(common::unix_now_secs(clock_));
  EXPECT_FALSE(fs::exists(profile_ / "sync.host.vault.json"));
  EXPECT_EQ(ops_read_text(profile_ / ("sync.host.vault.json.reset-" + stamp)), "sealed identity");
  EXPECT_TRUE(fs::exists(profile_ / ("keys.vault.json.reset-" + stamp)));
}

// A reset stopped at each of its steps, as a kill would stop it: either the
// vault is still there (and the next reset moves what is left), or every
// file sealed under the forgotten passphrase went with it, so none stays
// beside the vault made next.
TEST_F(VaultOpsTest, AResetCutShortLeavesTheVaultOrMovesEverySealedFile) {
  const std::string identity = "sync.host.vault.json";
  // Each pass injects a fault at step n of the reset. The loop has no upper bound: it ends with
  // the first n beyond the last step, where no fault fires and the reset must succeed. With three
  // steps, n = 1 to 3 would fail and n = 4 would end it.
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Each pass has a folder of its own, so nothing left by one interrupted reset affects the
    // next.
    const fs::path profile = profile_ / std::to_string(n);
    fs::create_directories(profile);
    VaultState vault(options());
    vault.hooks().add_reset_file({identity, "move sync identity"});
    {
      auto lifecycle = vault.lock_lifecycle();
      ASSERT_TRUE(create_vault(lifecycle, profile, vault, kPassphrase));
    }
    ASSERT_TRUE(write_vault_kind(profile, "machine", "host"));
    ops_write_text(profile / identity, "sealed identity");
    std::expected<void, VaultError> reset;
    bool fired = false;
    {
      // The faults last for this scope, so the later checks and the second reset run undisturbed.
      // That is why fired() is copied out before the scope ends.
      syncsafe::testing::WriteFaults faults(profile, n);
      auto lifecycle = vault.lock_lifecycle();
      reset = reset_vault(lifecycle, profile, vault, kPassphrase);
      fired = faults.fired();
    }
    if (!fired) {
      ASSERT_TRUE(reset) << reset.error().text;
      EXPECT_FALSE(vault_exists(profile));
      EXPECT_FALSE(fs::exists(profile / identity));
      break;
    }
    ASSERT_FALSE(reset);
    // The vault file has gone although the reset failed, so the identity must have gone as well.
    // This requires the reset to move the other sealed files before the vault file.
    if (!vault_exists(profile)) {
      EXPECT_FALSE(fs::exists(profile / identity));
      continue;
    }
    auto lifecycle = vault.lock_lifecycle();
    // The retry gets no passphrase and must still succeed, moving whatever the interrupted reset
    // left behind.
    ASSERT_TRUE(reset_vault(lifecycle, profile, vault, std::nullopt));
    EXPECT_FALSE(vault_exists(profile));
    EXPECT_FALSE(fs::exists(profile / identity));
  }
}

TEST_F(VaultOpsTest, ResetThatCannotMoveTheFilesNamesThemAndStillCloses) {
  create();
  ASSERT_TRUE(write_vault_kind(profile_, "passphrase", "host").has_value());
  std::expected<void, VaultError> reset;
  // Renaming a file needs write permission on its folder, not on the file, so a read-only profile
  // blocks each move.
  in_read_only_profile([&] {
    auto lifecycle = vault_.lock_lifecycle();
    reset = reset_vault(lifecycle, profile_, vault_, kPassphrase);
  });
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().kind, VaultErrorKind::Config);
  EXPECT_TRUE(reset.error().text.starts_with(
      "vault reset incomplete; still in place: keys.vault.json (remove vault: Permission denied"))
      << reset.error().text;
  // The kind file is listed after the vault file, so one failed move does not keep the reset from
  // trying the next.
  EXPECT_NE(reset.error().text.find("; keys.vault.kind (remove vault kind: "), std::string::npos);
  EXPECT_FALSE(vault_.is_unlocked());
  EXPECT_TRUE(vault_exists(profile_));
}

TEST_F(VaultOpsTest, ResetWithOnlyTheKindFileEndsAbsent) {
  ASSERT_TRUE(write_vault_kind(profile_, "machine", "host").has_value());
  {
    auto lifecycle = vault_.lock_lifecycle();
    ASSERT_TRUE(reset_vault(lifecycle, profile_, vault_, std::nullopt).has_value());
  }
  EXPECT_FALSE(fs::exists(profile_ / kVaultKindFileName));
  EXPECT_FALSE(fs::exists(profile_ / kVaultOwnerFileName));
  // With the kind file gone, the reader falls back to "passphrase", although "machine" was stored
  // before the reset.
  EXPECT_EQ(read_vault_kind(profile_), "passphrase");
  EXPECT_FALSE(vault_status(profile_, vault_).vault_exists);
  EXPECT_FALSE(vault_.is_unlocked());
}

TEST_F(VaultOpsTest, MachineModeIsToldByThePrefix) {
  // The mode is read from the start of the passphrase in memory, so kMachinePrefix followed by
  // other text is enough to select it.
  const std::string machine = std::string(kMachinePrefix) + "0123456789abcdef0123456789abcdef";
  {
    auto lifecycle = vault_.lock_lifecycle();
    ASSERT_TRUE(create_vault(lifecycle, profile_, vault_, machine).has_value());
  }
  EXPECT_TRUE(vault_.is_machine_mode());
  EXPECT_EQ(vault_kind(profile_, vault_), "machine");
  // A machine-mode vault resets without a typed passphrase.
  auto lifecycle = vault_.lock_lifecycle();
  EXPECT_TRUE(reset_vault(lifecycle, profile_, vault_, std::nullopt).has_value());
}

// The first step returns an error and the second throws, the two ways a step can fail; the third
// must run after both.
TEST(VaultHooks, StepsRunInOrderAndAFailureStopsNone) {
  VaultState vault;
  std::vector<std::string> ran;
  vault.hooks().add_opened_step("first", [&](const VaultHookContext&) {
    ran.push_back("first");
    return std::expected<void, std::string>(std::unexpected("broken"));
  });
  vault.hooks().add_opened_step("second",
                                [&](const VaultHookContext&) -> std::expected<void, std::string> {
                                  ran.push_back("second");
                                  throw std::runtime_error("thrown");
                                });
  vault.hooks().add_opened_step("third", [&](const VaultHookContext& context) {
    ran.push_back("third:" + context.profile_dir.string());
    return std::expected<void, std::string>{};
  });
  vault.hooks().add_closed_step("closed", [&](const VaultHookContext&) {
    ran.push_back("closed");
    return std::expected<void, std::string>{};
  });
  // The vault's own steps, added last, run before the others, in the order
  // they were added.
  for (const char* own : {"own 1", "own 2"}) {
    // `own` is captured by value because the loop variable changes before the steps run; it points
    // to a string literal, so the pointer stays valid.
    auto step = [&ran, own](const VaultHookContext&) {
      ran.push_back(own);
      return std::expected<void, std::string>{};
    };
    vault.hooks().add_first_opened_step(own, step);
    vault.hooks().add_first_closed_step(own, step);
  }
  const fs::path profile = "/profile";
  vault.hooks().run_opened({profile, vault});
  EXPECT_EQ(ran, (std::vector<std::string>{"own 1", "own 2", "first", "second", "third:/profile"}));
  ran.clear();
  vault.hooks().run_closed({profile, vault});
  EXPECT_EQ(ran, (std::vector<std::string>{"own 1", "own 2", "closed"}));
}

}  // namespace
}  // namespace tamsu::vault
