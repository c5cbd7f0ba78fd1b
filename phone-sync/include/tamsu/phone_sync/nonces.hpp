// Replay protection: every nonce a paired phone's signed request carried is
// recorded in "sync.{slug}.nonces.json" before the request is served, and a
// nonce seen before from that phone is refused. The file keeps `seen`
// (device → nonces) as older desktops read it and adds `first_seen`
// (device → nonce → Unix seconds), which they skip.
//
// Bounded where the protocol sets no bound: a nonce is 16 to 64 characters
// of A–Z, a–z, 0–9, "-" and "_"; each phone keeps at most
// `kNoncesPerPhone`, entries first seen over `kNonceRetention` ago go at
// each save, and past the cap the oldest. Dropping an old nonce lets that
// request be replayed only by a peer that also holds the phone's pinned TLS
// key (see docs/phone-sync-protocol.md).
//
// Fails closed: only a missing file (and no ".bak") is an empty set; a file
// that cannot be read refuses the request. A file or copy that does not
// parse (one naming `seen`, or a phone in it, twice among them, or bytes
// that are not text) is set aside through `syncsafe::keep_aside` as
// "{name}.corrupt-{unix s}" ("-2"… when taken) and the ".bak" copy read
// instead; the nonces the damaged bytes still show under a phone are kept
// with the copy's and the result written at once, so damage reopens no
// replay of what they recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/sync_hello.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::phone_sync {

inline constexpr std::size_t kNoncesPerPhone = 20'000;
inline constexpr std::chrono::seconds kNonceRetention = std::chrono::days(90);

struct NonceSet {
  records::SeenMap seen;
  // Per phone, when each nonce was first accepted.
  std::map<std::string, std::map<std::string, std::int64_t, std::less<>>, std::less<>> first_seen;
  bool operator==(const NonceSet&) const = default;
};

bool is_valid_nonce(std::string_view nonce);

std::filesystem::path nonce_set_path(const profile::AppState& state);

// Compact, keys in byte order, phones without nonces left out.
std::string encode_nonce_set(const NonceSet& set);
// The object form or the one-element list form (`seen`'s value alone); a
// nonce without a time is stamped `now`.
[[nodiscard]] std::expected<NonceSet, std::string> decode_nonce_set(std::string_view text,
                                                                    std::int64_t now);

// An error for any read failure but a missing file, and when a damaged
// file cannot be set aside or what stands in for it cannot be written.
[[nodiscard]] std::expected<NonceSet, syncsafe::IoError> load_nonce_set(
    const std::filesystem::path& path, std::int64_t now);

// Drops what the retention and the cap no longer keep; the phone named by
// `making_room_for` keeps one fewer, for the nonce about to go in.
void prune_nonce_set(NonceSet& set, std::int64_t now, std::string_view making_room_for = {});

// True when the nonce was new for the phone (it is added, stamped `now`).
bool record_nonce(NonceSet& set, std::string_view device_id, std::string_view nonce,
                  std::int64_t now);

// Writes the file, then its ".bak" copy, both synced.
[[nodiscard]] std::expected<void, syncsafe::IoError> save_nonce_set(
    const NonceSet& set, const std::filesystem::path& path);
// The same with the set already encoded.
[[nodiscard]] std::expected<void, syncsafe::IoError> save_nonce_set_text(
    std::string_view bytes, const std::filesystem::path& path);

// True only when the nonce is well formed, new for the phone and now on
// disk. The set last written is kept in memory with its text, and the
// file parsed again only when it no longer holds that text.
bool accept_request_nonce(const profile::AppState& state, std::string_view device_id,
                          std::string_view nonce);

// Keeps only the listed phones; the file is written even when nothing went.
void prune_request_nonces(const profile::AppState& state, std::span<const std::string> keep);

}  // namespace tamsu::phone_sync
