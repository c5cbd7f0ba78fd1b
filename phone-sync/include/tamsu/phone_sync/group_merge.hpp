// The merge of a phone's tags, contacts or voices file with the desktop's.
//
// Both sides' deletions are joined (the later one wins, the desktop's on a
// tie), records no later than their deletion drop out, and the rest fall
// into groups of duplicates: the same id, or the kind's own test (a tag's
// name, a contact's address or name, a voice's contact). Each group keeps
// one survivor (latest update, then the desktop's, then the smallest id)
// with the others folded into it, and every other id of the group is
// retired into it with a deletion entry of its own.
//
//   auto merged = merge_tag_records(desktop, phone);
//   write(merged.file);                     // the desktop's new copy
//   tell_phone(merged.phone_follow);        // the phone's ids to rewrite
//
// The merges are pure: no lock, no file, no log line. Names and addresses
// are compared with white space trimmed and lowercased (full Unicode); an
// empty key matches nothing, so nameless records never collapse.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tamsu/records/contacts.hpp"
#include "tamsu/records/tags.hpp"
#include "tamsu/records/voices.hpp"

namespace tamsu::phone_sync {

using IdMap = std::map<std::string, std::string>;

template <class File>
struct RecordMergeResult {
  File file;
  // Every retired id to its group's survivor.
  IdMap retired;
  // The pairs of `retired` whose old id the desktop's (or the phone's) file
  // held among its records that outlived the deletions.
  IdMap desktop_follow;
  IdMap phone_follow;
  bool operator==(const RecordMergeResult&) const = default;
};

[[nodiscard]] RecordMergeResult<records::TagsFile> merge_tag_records(
    const records::TagsFile& desktop, const records::TagsFile& phone);
[[nodiscard]] RecordMergeResult<records::ContactsFile> merge_contact_records(
    const records::ContactsFile& desktop, const records::ContactsFile& phone);
[[nodiscard]] RecordMergeResult<records::VoicesFile> merge_voice_records(
    const records::VoicesFile& desktop, const records::VoicesFile& phone);

// A copy of `first`, then every key of `second` that `first` lacks.
records::OtherMembers merge_extra_maps(const records::OtherMembers& first,
                                       const records::OtherMembers& second);

// The form names and addresses are compared in: White_Space trimmed, then
// the full lowercase mapping.
std::string normalized_match_key(std::string_view text);

namespace detail {
// The merges with every comparison normalising its texts afresh: the
// benchmark's reference, which the merges above must match byte for byte.
RecordMergeResult<records::TagsFile> merge_tag_records_per_comparison(
    const records::TagsFile& desktop, const records::TagsFile& phone);
RecordMergeResult<records::ContactsFile> merge_contact_records_per_comparison(
    const records::ContactsFile& desktop, const records::ContactsFile& phone);
}  // namespace detail

}  // namespace tamsu::phone_sync
