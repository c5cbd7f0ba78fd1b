// The recovery phrase of a content key and its recovery file.
//
// The phrase is five words of the BIP39 English list; the recovery file
// holds the content secret key wrapped under PBKDF2-HMAC-SHA256 of the
// canonical phrase. A user who loses the passphrase or the machine types
// the phrase to get the content key back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::sealfile {

inline constexpr std::uint32_t RECOVERY_ITERATIONS = 600000;
inline constexpr std::string_view RECOVERY_KDF = "pbkdf2-sha256";

// The 2048 words in list order, built once and shared.
const std::vector<std::string_view>& bip39_wordlist();

// Five list words drawn from 10 random bytes; the caller joins them with
// single spaces to get the canonical phrase. The views point into the word
// list, so the drawn phrase leaves no copy behind to wipe.
std::array<std::string_view, 5> generate_recovery_phrase();

// The list word a typed word stands for: itself, or the one list word it is
// a prefix of when it has at least 4 characters.
std::optional<std::string_view> match_recovery_word(std::string_view word);

// Lower-cases the typed text (full Unicode case mapping), splits it into
// runs of alphabetic characters and resolves exactly five of them; the
// canonical phrase (UTF-8 text), or nothing.
std::optional<SecretBytes> normalize_recovery_phrase(std::string_view typed);

// "pub", "vault.json", "recovery.json" or "words.vault.json".
bool is_content_key_file_suffix(std::string_view suffix);

// PBKDF2-HMAC-SHA256 with RECOVERY_ITERATIONS, 32 bytes of output.
DerivedKey pbkdf2_hmac_sha256(ByteView password, ByteView salt);

// The content of recovery.json.
struct RecoveryFile {
  std::int64_t created_unix_seconds = 0;
  std::uint32_t iterations = RECOVERY_ITERATIONS;
  std::string kdf{RECOVERY_KDF};
  std::string nonce_b64;
  std::string salt_b64;
  std::uint32_t v = 1;
  std::string wrapped_b64;
};

struct RecoveryRecordInput {
  std::string_view phrase;  // canonical
  const ContentSecret& secret;
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 12> nonce{};
  std::int64_t created_unix_seconds = 0;
  // Stored in the record; a record opens only with the count in force
  // where it is opened (RECOVERY_ITERATIONS in the program).
  std::uint32_t iterations = RECOVERY_ITERATIONS;
};

// The compact JSON text of a record with the given salt, nonce, time and
// iterations.
std::string write_recovery_file(const RecoveryRecordInput& input);

// A record with a fresh salt and nonce at RECOVERY_ITERATIONS rounds,
// stamped with the clock's time (0 before 1970).
std::string create_recovery_record(std::string_view phrase, const ContentSecret& secret,
                                   const common::Clock& clock = common::real_clock());

// The content secret key from a record and the phrase the user typed. Every
// refusal is Auth: a wrong phrase cannot be told from a damaged file.
[[nodiscard]] std::expected<ContentSecret, SealError> restore_from_recovery_file(
    std::string_view typed_phrase, ByteView record);

}  // namespace tamsu::sealfile
