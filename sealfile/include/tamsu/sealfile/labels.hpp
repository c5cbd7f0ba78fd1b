// Every fixed label the sealing subsystem feeds into a key derivation or
// binds as associated data. Each is part of a stored format or of a peer's
// protocol: changing one makes existing files or peers unreadable.
#pragma once

#include <string_view>

namespace tamsu::sealfile::labels {

// HKDF salt of every X25519 key-encryption key: key.json wraps, TSE1
// envelopes and the multi-recipient envelope phones send (17 bytes).
inline constexpr std::string_view kEnvelopeV2 = "tamsu-envelope-v2";
// HKDF info prefix of the multi-recipient envelope's per-recipient key wrap,
// shared with the phone that sends it (11 bytes).
inline constexpr std::string_view kEnvelopeV2Wrap = "x25519-wrap";
// HKDF info prefix with which key.json wraps a session key (18 bytes).
inline constexpr std::string_view kSessionKeyWrap = "tamsu-session-wrap";
// HKDF salt of session keys derived from a content secret (20 bytes).
inline constexpr std::string_view kSessionKeyDerivation = "tamsu-session-key-v1";

static_assert(kEnvelopeV2.size() == 17);
static_assert(kEnvelopeV2Wrap.size() == 11);

}  // namespace tamsu::sealfile::labels
