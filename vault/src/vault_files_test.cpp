/*
 * Checks the vault file helpers against real files in a temporary profile folder. Kind, owner and
 * trust are driven by a table of file contents, while the other tests write through the helpers
 * and read the raw bytes back. Staging and committing are checked as separate steps, so the state
 * between them is visible too. The sealing test goes through a real envelope, including a wrong
 * passphrase and one refused as too weak.
 */
#include "tamsu/vault/vault_files.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::vault {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so comparing with expected text fails without a
// separate existence check. Binary mode keeps line ends as stored.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class VaultFilesTest : public ::testing::Test {
 protected:
  tamsu::testing::TempDir dir_{"tamsu-vault-files"};
  // Built from dir_, so it must stay declared after it: members are initialized in declaration
  // order.
  fs::path profile_ = dir_.path();
};

// Each row sets up the two files from scratch and checks that read_vault_kind, vault_kind and
// vault_trust agree on the kind. In the blank owner row, " \n" trims to nothing, so the second
// kind line "old-box" is used despite the carriage return before it.
TEST_F(VaultFilesTest, KindAndTrustTable) {
  struct Case {
    const char* name;
    const char* kind_file;   // null: no file
    const char* owner_file;  // null: no file
    const char* kind;
    std::optional<std::string> trusted_on;
  };
  const Case cases[] = {
      {"no files", nullptr, nullptr, "passphrase", std::nullopt},
      {"machine with owner", "machine\n", "laptop\n", "machine", "laptop"},
      {"older layout, no owner", "machine\nold-box\n", nullptr, "machine", "old-box"},
      {"older layout, blank owner", "machine\r\nold-box", " \n", "machine", "old-box"},
      {"blank lines first", "\n  \n machine \n", nullptr, "machine", std::nullopt},
      {"passphrase ignores an owner", "passphrase\n", "laptop\n", "passphrase", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a path that does not exist is no error, so rows with null files start as clean as
    // the rest and nothing carries over from the row before.
    fs::remove(profile_ / kVaultKindFileName);
    fs::remove(profile_ / kVaultOwnerFileName);
    if (c.kind_file) write_text(profile_ / kVaultKindFileName, c.kind_file);
    if (c.owner_file) write_text(profile_ / kVaultOwnerFileName, c.owner_file);
    EXPECT_EQ(read_vault_kind(profile_), c.kind);
    // A fresh state is locked, which makes vault_kind fall back to the file.
    VaultState locked;
    EXPECT_EQ(vault_kind(profile_, locked), c.kind);
    VaultTrust trust = vault_trust(profile_, std::string("this-box"));
    EXPECT_EQ(trust.kind, c.kind);
    EXPECT_EQ(trust.trusted_on, c.trusted_on);
    EXPECT_EQ(trust.this_machine, "this-box");
  }
  EXPECT_EQ(vault_trust(profile_, std::nullopt).this_machine, "unknown-machine");
  // The quote inside the machine name must come out escaped, and the absent owner as a bare null.
  EXPECT_EQ(vault_trust_json(VaultTrust{"machine", std::nullopt, "a\"b"}),
            R"({"kind":"machine","trusted_on":null,"this_machine":"a\"b"})");
}

TEST_F(VaultFilesTest, WritingTheKindKeepsTheOwnerOnlyForMachineMode) {
  ASSERT_TRUE(write_vault_kind(profile_, "machine", "desk").has_value());
  EXPECT_EQ(read_text(profile_ / kVaultKindFileName), "machine\n");
  EXPECT_EQ(read_text(profile_ / kVaultOwnerFileName), "desk\n");
  // The mask leaves just the permission bits for the comparison: the owner may read and write, and
  // nobody else has access.
  EXPECT_EQ(fs::status(profile_ / kVaultOwnerFileName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_vault_kind(profile_, "passphrase", "desk").has_value());
  EXPECT_EQ(read_text(profile_ / kVaultKindFileName), "passphrase\n");
  EXPECT_FALSE(fs::exists(profile_ / kVaultOwnerFileName));
  // The owner file is already gone by now, so this second write shows that removing nothing still
  // succeeds.
  ASSERT_TRUE(write_vault_kind(profile_, "passphrase", "desk").has_value());
}

TEST_F(VaultFilesTest, StatusFollowsTheFileKind) {
  VaultState vault;
  EXPECT_EQ(vault_status_json(vault_status(profile_, vault)),
            R"({"vault_exists":false,"unlocked":false})");
  // A folder at the vault's path exists but is not a regular file, so it must not count as a
  // vault.
  fs::create_directory(vault_file_path(profile_));
  EXPECT_FALSE(vault_status(profile_, vault).vault_exists);
  fs::remove(vault_file_path(profile_));
  write_text(profile_ / "elsewhere.json", "{}");
  // The link itself is not a regular file but its target is; the status follows the link and
  // reports a vault.
  fs::create_symlink(profile_ / "elsewhere.json", vault_file_path(profile_));
  EXPECT_TRUE(vault_status(profile_, vault).vault_exists);
}

// The first file has old content and the second does not exist yet, so one commit covers both
// replacing and creating.
TEST_F(VaultFilesTest, StagedFilesReplaceTogetherAndLeaveNoSiblings) {
  const fs::path a = profile_ / "keys.vault.json";
  const fs::path b = profile_ / "content.x.vault.json";
  write_text(a, "old-a");
  const std::vector<StagedFile> files{{a, "new-a"}, {b, "new-b"}};
  ASSERT_TRUE(stage_vault_files(files).has_value());
  // Between the two phases the live file must still hold its old text, with the new text only in
  // the sibling.
  EXPECT_EQ(read_text(a), "old-a");
  EXPECT_EQ(read_text(staged_sibling_path(a)), "new-a");
  ASSERT_TRUE(commit_vault_files(files).has_value());
  EXPECT_EQ(read_text(a), "new-a");
  EXPECT_EQ(read_text(b), "new-b");
  EXPECT_FALSE(fs::exists(profile_ / "keys.vault.json.next"));
  EXPECT_FALSE(fs::exists(profile_ / "content.x.vault.json.next"));
  EXPECT_EQ(staged_sibling_path(a).filename(), "keys.vault.json.next");
  EXPECT_EQ(active_content_marker_path(profile_, "my-box").filename(), "content.my-box.active");
  EXPECT_EQ(words_pending_marker_path(profile_, "my-box").filename(),
            "content.my-box.words.pending");
}

// Seals a payload, opens it from disk and compares the bytes, then checks the failures that all
// come back as nullopt.
TEST_F(VaultFilesTest, PassphraseSealedFilesOpenOnlyWithTheirPassphrase) {
  const std::string payload = "secret payload";
  auto sealed = seal_to_passphrase_json(
      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()},
      "Vq7-plinth-Marrow-9zebra-quill");
  ASSERT_TRUE(sealed.has_value());
  write_text(profile_ / "f.vault.json", *sealed);
  auto opened =
      open_passphrase_sealed_file(profile_ / "f.vault.json", "Vq7-plinth-Marrow-9zebra-quill");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->data()), opened->size()), payload);
  EXPECT_FALSE(open_passphrase_sealed_file(profile_ / "f.vault.json", "wrong"));
  EXPECT_FALSE(open_passphrase_sealed_file(profile_ / "missing", "wrong"));

  // The calendar cache's compact layout holds the same record.
  auto envelope = sealfile::deserialize_envelope(*sealed);
  ASSERT_TRUE(envelope.has_value());
  auto compact = serialize_envelope(*envelope, EnvelopeLayout::Compact);
  ASSERT_TRUE(compact.has_value());
  EXPECT_TRUE(compact->starts_with(R"({"schema_version":1,"kdf":"argon2id","kdf_params":{)"))
      << *compact;
  // Parsing the sealed text and writing it again in the default layout must give identical text,
  // so no field is lost or reordered on the way. An error would turn into "" and fail the
  // comparison.
  EXPECT_EQ(serialize_envelope(*envelope).value_or(""), *sealed);

  // Sealing itself refuses the short passphrase, even for an empty payload. The call leaves out
  // the owner argument, so the "vault" prefix checked below comes from its default.
  auto weak = seal_to_passphrase_json({}, "short");
  ASSERT_FALSE(weak.has_value());
  EXPECT_EQ(weak.error().kind, VaultErrorKind::Config);
  EXPECT_TRUE(weak.error().text.starts_with("vault: passphrase")) << weak.error().text;
}

}  // namespace
}  // namespace tamsu::vault
