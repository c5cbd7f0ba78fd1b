// Every fixed label the sealing subsystem feeds into a key derivation or
// binds as associated data, defined here and nowhere else. Each is part of a
// stored format or of a peer's protocol: changing one makes existing files
// or peers unreadable.
#pragma once

#include <string_view>

namespace tamsu::sealfile {

// HKDF salt of every X25519 key-encryption key: key.json wraps, TSE1
// envelopes and the multi-recipient envelope phones send.
inline constexpr std::string_view ENVELOPE_LABEL = "tamsu-envelope-v2";
// HKDF info prefix of the multi-recipient envelope's per-recipient key wrap,
// shared with the phone that sends it.
inline constexpr std::string_view X25519_WRAP_LABEL = "x25519-wrap";
// HKDF info prefix with which key.json wraps and unwraps a session key.
inline constexpr std::string_view SESSION_KEY_WRAP_LABEL = "tamsu-session-wrap";
// HKDF salt of session keys derived from a content secret and a session id.
inline constexpr std::string_view SESSION_KEY_LABEL = "tamsu-session-key-v1";

static_assert(ENVELOPE_LABEL.size() == 17);
static_assert(X25519_WRAP_LABEL.size() == 11);
static_assert(SESSION_KEY_WRAP_LABEL.size() == 18);
static_assert(SESSION_KEY_LABEL.size() == 20);

}  // namespace tamsu::sealfile
