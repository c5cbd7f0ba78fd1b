// What a hello does with the record files a phone names by digest (its
// tags, contacts and voices files, each session's meta.json): want the
// phone's copy, offer the desktop's, or nothing. Offers come back as plans
// that the hello signs.
//
//   auto hello = profile_hello(inbox, profile_dir, request.profile, voices_bytes);
//   reply.profile_wants = hello.wants;  // then sign each of hello.offers
//
// The decisions only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/phone_sync/group_merge.hpp"
#include "tamsu/phone_sync/inbox_records.hpp"
#include "tamsu/phone_sync/session_meta_merge.hpp"

namespace tamsu::phone_sync {

enum class ProfileRecordKind : std::uint8_t { Tags, Contacts, Voices, Meta };

// The receipt beside a merged staged record is the inbox's `MergeReceipt`:
// the digest of what was merged and the phone's ids to rewrite.

// One phone's staged records and receipts, by scope and name.
struct RecordExchangeInbox {
  std::function<bool(std::string_view scope, std::string_view name, std::string_view digest)>
      staged_has_digest;
  std::function<std::optional<MergeReceipt>(std::string_view scope, std::string_view name)>
      read_receipt;
};

// An offer of the desktop's current bytes of a record.
struct RecordOffer {
  // The tagged digest of the bytes.
  std::string artifact_id;
  std::string scope;
  std::string name;
  std::uint64_t size = 0;
  // The phone's digest whose copy was merged; none when this is no answer
  // to a merge.
  std::optional<std::string> merged_from;
  // The phone's ids to rewrite; none for meta.
  std::optional<IdMap> ids;
  bool operator==(const RecordOffer&) const = default;
};

struct RecordDecision {
  bool want = false;
  std::optional<RecordOffer> offer;
  bool operator==(const RecordDecision&) const = default;
};

std::string_view record_file_name(ProfileRecordKind kind);

[[nodiscard]] RecordDecision decide_record_exchange(const RecordExchangeInbox& inbox,
                                                    std::string_view scope, ProfileRecordKind kind,
                                                    const std::optional<std::string>& current,
                                                    const std::optional<std::string>& phone_digest);

// The desktop's bytes of a profile file: tags.json and contacts.json whole
// (none when missing or unreadable), the given voices bytes; none for meta.
std::optional<std::string> profile_record_bytes(const std::filesystem::path& profile_dir,
                                                ProfileRecordKind kind,
                                                const std::optional<std::string>& voices_bytes);

struct ProfileHello {
  std::vector<std::string> wants;
  std::vector<RecordOffer> offers;
};
// The hello's `profile` map: hello key ("tags", "contacts", "voices") to
// the phone's digest.
[[nodiscard]] ProfileHello profile_hello(const RecordExchangeInbox& inbox,
                                         const std::filesystem::path& profile_dir,
                                         const std::map<std::string, std::string>& phone_profile,
                                         const std::optional<std::string>& voices_bytes);

// For one announced phone session: the want names the phone's session id.
// A session that came from another origin is neither wanted nor offered.
[[nodiscard]] RecordDecision session_meta_hello(const RecordExchangeInbox& inbox,
                                                const std::filesystem::path& sessions_root,
                                                std::string_view phone_device_id,
                                                const LocalSessionOf& local_session_of,
                                                std::string_view phone_session,
                                                const std::optional<std::string>& phone_digest);

}  // namespace tamsu::phone_sync
