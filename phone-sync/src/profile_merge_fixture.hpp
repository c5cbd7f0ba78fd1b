// The profile merge tests' fixture: a sealed profile, the inbox as the
// merge sees it (staged files and receipts), and a vault to merge into.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/phone_sync/profile_merge.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::phone_sync::test {

// Tests that close the vault, or open it through a second VaultState, unlock it with the phrase
// create_vault sealed it with.
inline constexpr std::string_view kMergePassphrase = "Vq7-plinth-Marrow-9zebra-quill";

// Binary mode keeps the bytes as stored, so two reads compare exactly. A file that does not open
// reads as an empty string.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The inbox as the merge sees it: one phone's staged files and receipts.
struct FakeInbox {
  std::map<std::string, std::string, std::less<>> staged;
  std::map<std::string, std::pair<std::string, IdMap>, std::less<>> receipts;
  bool receipts_fail = false;

  // The closures hold this object's address, so it has to outlive the returned ports and stay
  // where it is. What a test changes in staged or receipts_fail afterwards still takes effect.
  StagedProfileFiles port() {
    StagedProfileFiles files;
    files.read = [this](std::string_view name) -> std::optional<std::string> {
      auto found = staged.find(name);
      if (found == staged.end()) return std::nullopt;
      return found->second;
    };
    files.remove = [this](std::string_view name) {
      if (auto found = staged.find(name); found != staged.end()) staged.erase(found);
    };
    // A failing receipt leaves the map as it was, and a later receipt for the same name replaces
    // the earlier one.
    files.write_receipt = [this](std::string_view name, const std::string& digest,
                                 const IdMap& ids) -> std::expected<void, std::string> {
      if (receipts_fail) return std::unexpected("Io");
      receipts[std::string(name)] = {digest, ids};
      return {};
    };
    return files;
  }
};

class ProfileMergeTest : public ::testing::Test {
 protected:
  // Each call gives a new merge over the same profile, inbox and secret, so two calls in one test
  // play two uploads in a row.
  PhoneProfileMerge merge(vault::VaultState* vault = nullptr) {
    PhoneProfileMerge m;
    m.library.profile_dir = profile_.root();
    m.vault = vault;
    m.staged = inbox_.port();
    m.agreement_secret = &secret_;
    m.desktop_device_id = "desktop-1";
    // Keeps the joins of the latest call, while workflow_calls_ adds up over the whole test.
    m.follow_workflows = [this](const library::IdRedirects& tags,
                                const library::IdRedirects& contacts) -> library::Result<void> {
      ++workflow_calls_;
      followed_tags_ = tags.joined;
      followed_contacts_ = contacts.joined;
      return {};
    };
    return m;
  }

  std::filesystem::path session(const std::string& id, const records::SessionMeta& meta) {
    const std::filesystem::path folder = profile_.session(id);
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.created_at_unix_seconds = 5;
    auto bytes = records::encode_session_manifest_pretty(manifest);
    EXPECT_TRUE(bytes);
    std::filesystem::create_directories(folder);
    auto stored = sealfile::write_session_bytes(
        folder / "manifest.json", std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    EXPECT_TRUE(stored);
    EXPECT_TRUE(recording::write_session_meta(folder, meta));
    return folder;
  }

  // The lifecycle lock ends with this helper, so a test can take it again to close the vault. An
  // ASSERT that fails in here leaves the helper, not the calling test.
  void create_vault(vault::VaultState& state,
                    const std::function<void(records::DecryptedKeys&)>& fill) {
    auto lifecycle = state.lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(lifecycle, profile_.root(), state, kMergePassphrase));
    ASSERT_TRUE(vault::update_vault_keys(profile_.root(), state, [&](records::DecryptedKeys& k) {
      fill(k);
      return std::expected<void, vault::VaultError>{};
    }));
  }

  // Returns a clone, so a later merge does not change what a test already holds. A failed read
  // fails the test and gives empty keys.
  static records::DecryptedKeys held(vault::VaultState& state) {
    auto keys = state.read_keys([](const records::DecryptedKeys& k) { return k.clone(); });
    EXPECT_TRUE(keys);
    return keys ? std::move(*keys) : records::DecryptedKeys{};
  }

  // Declared before profile_, so it is set up first and torn down last.
  sealfile::testing::CheapKdf cheap_kdf_;
  sealfile::testing::SealedProfile profile_;
  FakeInbox inbox_;
  // Has to stay above secret_, which is initialised from it.
  sealfile::ContentKeyPair identity_ = sealfile::new_content_key_pair();
  sealfile::SecretKey32 secret_{identity_.secret.bytes()};
  int workflow_calls_ = 0;
  IdMap followed_tags_;
  IdMap followed_contacts_;
};

// Voiceprints made here share the contact "c", so two of them in one vault join in a merge unless
// a test gives one another contact or none.
inline records::Voiceprint voiceprint(std::string id, std::optional<std::string> email,
                                      std::vector<std::string> sessions, std::int64_t updated) {
  records::Voiceprint v;
  v.id = std::move(id);
  v.display_name = "Dana";
  v.email = std::move(email);
  v.session_ids = std::move(sessions);
  v.contact_id = "c";
  v.created_at_unix_seconds = 1;
  v.updated_at_unix_seconds = updated;
  return v;
}

}  // namespace tamsu::phone_sync::test
