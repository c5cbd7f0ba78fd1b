// Where imported phone sessions live in the library. A phone session keeps
// its own id as its folder name when it can; when that name is taken by a
// session of another origin it is renumbered into the range no phone uses
// ("tamsu-900000000000" up) and its manifest keeps the phone's id as
// `origin_session`. The origin index maps (phone, phone session) to those
// renumbered folders; a session that kept its id is found by its name.
//
// Re-homing a session to a phone paired anew needs proof, not knowledge: a
// digest a hello announces never moves a session (`adopt_answered_session`
// answers false); the audio itself must arrive and match sample for sample
// (`find_same_recording`), and only a session whose old phone is no longer
// paired moves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/phone_sync/inbox.hpp"

namespace tamsu::phone_sync {

// device id → phone session id → local session id, all in byte order.
using OriginIndex =
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// The first renumbered number and the last.
inline constexpr std::uint64_t kFirstRenumberedId = 900'000'000'000;
inline constexpr std::uint64_t kLastRenumberedId = 999'999'999'999;

// One chunk's audio as the import decoded it: the manifest's mic path (as
// the phone named it) and its 16 kHz mono samples.
struct DecodedChunk {
  std::string mic_path;
  std::vector<std::int16_t> samples;
};

// What a session folder's manifest says of its origin.
struct FolderOrigin {
  enum class Kind : std::uint8_t { Absent, Unreadable, Origin };
  Kind kind = Kind::Absent;
  // The manifest's `origin_device`; empty when it has none or it is no text.
  std::string device;
  bool names(std::string_view device_id) const {
    return kind == Kind::Origin && device == device_id;
  }
  bool operator==(const FolderOrigin&) const = default;
};

// Absent when nothing (or no folder) is there; Unreadable when its
// manifest.json (plain or sealed) cannot be read or is not JSON.
FolderOrigin folder_origin_device(const std::filesystem::path& folder);

// The number of a "tamsu-" id of 1 to 12 digits (no bound on the number).
std::optional<std::uint64_t> session_number(std::string_view name);

// Only renumbered folders are read; what cannot be read is left out. Never
// fails. Each folder's origin is kept in memory by the identity of its
// manifest.json (device, inode, size, modification time), so an unchanged
// folder costs one status call; a manifest written less than 2 s before
// `clock`'s now is read again every time.
OriginIndex index_sessions_by_origin(const std::filesystem::path& sessions_dir,
                                     const common::Clock& clock = common::real_clock());
// The local id the index holds for the phone's session, else the phone
// session id.
std::string local_id_for(const OriginIndex& index, std::string_view device_id,
                         std::string_view phone_session);

// Whether the folder names a non-empty origin and holds, for every chunk,
// its "…/mic.wav" at 16 kHz with exactly those samples.
bool folder_holds_same_audio(const std::filesystem::path& sessions_dir, std::string_view candidate,
                             std::span<const DecodedChunk> chunks);
// The folders `find_same_recording` compares, in its order: the phone
// session id itself, then the index's entries for that phone session id
// (by device id), each naming a non-empty origin that is not one of
// `paired`. With none, no audio can match.
std::vector<std::string> same_recording_candidates(
    const std::filesystem::path& sessions_dir, const OriginIndex& index,
    std::string_view phone_session, const std::set<std::string, std::less<>>& paired);
// The first of the phone session id itself, then the index's entries for
// that phone session id (by device id), whose folder holds the same audio
// and whose origin is not one of `paired_elsewhere` (phones still paired
// keep their sessions).
std::optional<std::string> find_same_recording(const std::filesystem::path& sessions_dir,
                                               const OriginIndex& index,
                                               std::string_view phone_session,
                                               std::span<const DecodedChunk> chunks,
                                               const std::set<std::string, std::less<>>& paired);

// "tamsu-{number}" when nothing of that name is in the sessions folder; a
// name that cannot be looked up counts as taken.
std::optional<std::string> free_session_id(const std::filesystem::path& sessions_dir,
                                           std::uint64_t number);
// The first free renumbered id; none when the whole range is taken.
std::optional<std::string> new_import_session_id(const std::filesystem::path& sessions_dir);

// With the session lifecycle lock held: the folder of `local_id` removed
// when `origin` (what its manifest says) names that phone, a non-empty
// device id; Kept for any other origin or none; Failed, logged "sync:
// session {} not removed: {}", when the removal failed.
enum class FolderRemoval : std::uint8_t { Removed, Kept, Failed };
FolderRemoval remove_folder_of_phone(const std::filesystem::path& sessions_dir,
                                     std::string_view device_id, std::string_view local_id,
                                     const FolderOrigin& origin);
// The session's import record cleared; a failure is logged "sync: import
// record {} not cleared: {}", never returned.
void clear_imported_marker(const PhoneInbox& inbox, std::string_view device_id,
                           std::string_view local_id);

// Under the session lifecycle lock: removes the folder when its manifest
// names the phone, and clears the session's import record either way
// (failures logged). True when the folder was removed.
bool remove_imported_session(const PhoneInbox& inbox, const std::filesystem::path& sessions_dir,
                             std::string_view device_id, std::string_view local_id);

// Called for each session a hello announces with its audio digest. A
// digest alone never hands a session to another phone, so this answers
// false and changes nothing; the hello then wants the audio, and the import
// re-homes the session once the audio matches (`find_same_recording`).
bool adopt_answered_session(const PhoneInbox& inbox, const std::filesystem::path& sessions_dir,
                            const OriginIndex& index, std::string_view new_device_id,
                            std::string_view phone_session, std::string_view audio_digest);

}  // namespace tamsu::phone_sync
