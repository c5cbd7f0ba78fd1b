// What the import tests share: a sealed profile with its sessions folder,
// this machine's phone inbox and its envelope key, and uploads staged the
// way a phone makes them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/staged.hpp"
#include "tamsu/phone_sync/testing/phone_envelope.hpp"
#include "tamsu/phone_sync/testing/phone_sessions.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync::test {

using testing::phone_manifest;

inline constexpr std::string_view kDesk = "desk-1";
inline constexpr std::string_view kPhoneA = "phone-A";
inline constexpr std::string_view kTamsu5 = "tamsu-5";

class ImportEnv {
 public:
  std::filesystem::path sessions() const { return profile_.root() / "sessions"; }
  const PhoneInbox& inbox() const { return inbox_; }
  EnvelopeKeys keys() const { return {&me_.secret, kDesk}; }
  StagedContext staged(std::string_view device, std::string_view session) const {
    return {&inbox_, std::string(device), std::string(session), keys(), {}};
  }
  // Stored as the phone uploads it.
  void stage(std::string_view device, std::string_view session, std::string_view name,
             std::string_view body) const {
    ASSERT_TRUE(inbox_.store_staged_file(device, session, name, common::sha256_tagged_hex(body),
                                         syncsafe::as_bytes(body)))
        << name;
  }
  // Sealed to this machine, as its phone would seal it.
  std::string for_me(std::string_view payload) const {
    return testing::phone_envelope(payload, {std::string(kDesk), me_.public_key.bytes});
  }
  // Sealed to some other desktop.
  std::string for_another(std::string_view payload) const {
    return testing::phone_envelope(payload, {"desk-2", other_.public_key.bytes});
  }
  const sealfile::testing::SealedProfile& profile() const { return profile_; }

 private:
  sealfile::testing::SealedProfile profile_;
  PhoneInbox inbox_{profile_.root() / "sync.desk.inbox"};
  sealfile::ContentKeyPair me_ = sealfile::new_content_key_pair();
  sealfile::ContentKeyPair other_ = sealfile::new_content_key_pair();
};

}  // namespace tamsu::phone_sync::test
