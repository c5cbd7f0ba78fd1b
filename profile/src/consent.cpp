/*
 * Stores and checks the user's acceptance of two sets of terms, each as a small JSON record in the
 * configuration folder. Saving stamps the current version numbers and the clock's time into a
 * record, serializes it and writes it atomically. Loading runs the other way and answers only yes
 * or no: a missing, unreadable, malformed or outdated record all read as not accepted.
 */
#include "tamsu/profile/consent.hpp"

#include <chrono>

#include "tamsu/json/json.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::profile {
namespace {

// The values are positions in `kConsentFields`, and `read_consent` switches on the position the
// reader passes. Reordering one without the other would put a number into the wrong member.
enum ConsentField : std::size_t { kVersion, kConsentAcceptedAt };
constexpr json::Field kConsentFields[] = {{"version"}, {"accepted_at_unix_seconds"}};
constexpr json::RecordSpec kConsentSpec{"Consent", kConsentFields};

// The same pairing as above, here with `kEulaFields`: the order of both must match.
enum EulaField : std::size_t { kTos, kPrivacy, kEulaAcceptedAt };
constexpr json::Field kEulaFields[] = {
    {"tos_version"}, {"privacy_version"}, {"accepted_at_unix_seconds"}};
constexpr json::RecordSpec kEulaSpec{"Eula", kEulaFields};

// The member names must equal those in `kConsentFields`, or a saved record would not read back.
void write_consent(json::Writer& w, const Consent& consent) {
  w.begin_object();
  w.member("version", consent.version);
  w.member("accepted_at_unix_seconds", consent.accepted_at_unix_seconds);
  w.end_object();
}

void read_consent(json::Reader& r, Consent& consent) {
  r.read_record(kConsentSpec, [&](std::size_t field) {
    switch (field) {
      case kVersion:
        consent.version = r.read_u32();
        break;
      case kConsentAcceptedAt:
        consent.accepted_at_unix_seconds = r.read_i64();
        break;
    }
  });
}

void write_eula(json::Writer& w, const Eula& eula) {
  w.begin_object();
  w.member("tos_version", eula.tos_version);
  w.member("privacy_version", eula.privacy_version);
  w.member("accepted_at_unix_seconds", eula.accepted_at_unix_seconds);
  w.end_object();
}

void read_eula(json::Reader& r, Eula& eula) {
  r.read_record(kEulaSpec, [&](std::size_t field) {
    switch (field) {
      case kTos:
        eula.tos_version = r.read_u32();
        break;
      case kPrivacy:
        eula.privacy_version = r.read_u32();
        break;
      case kEulaAcceptedAt:
        eula.accepted_at_unix_seconds = r.read_i64();
        break;
    }
  });
}

std::int64_t unix_seconds(const common::Clock& clock) {
  // The cast drops the fraction, so 1.9 s becomes 1. A clock set before 1970 gives a negative
  // count, which is stored as 0.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The kind of read error is dropped, because the loaders treat each failure as not accepted.
std::optional<std::string> read_text(const std::filesystem::path& file) {
  auto bytes = syncsafe::read_retrying(file);
  if (!bytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::expected<void, syncsafe::IoError> write_text(const std::filesystem::path& file,
                                                  const std::string& text) {
  return syncsafe::write_atomic_synced(file, syncsafe::as_bytes(text));
}

}  // namespace

std::string serialize_consent(const Consent& consent) {
  auto text = json::write_json_pretty(consent, write_consent);
  return text ? std::move(*text) : std::string();
}

std::optional<Consent> parse_consent(std::string_view text) {
  auto consent = json::read_json_record<Consent>(text, read_consent);
  if (!consent) return std::nullopt;
  return *consent;
}

std::string serialize_eula(const Eula& eula) {
  auto text = json::write_json_pretty(eula, write_eula);
  return text ? std::move(*text) : std::string();
}

std::optional<Eula> parse_eula(std::string_view text) {
  auto eula = json::read_json_record<Eula>(text, read_eula);
  if (!eula) return std::nullopt;
  return *eula;
}

bool load_consent(const std::filesystem::path& config_dir) {
  auto text = read_text(config_dir / std::string(kConsentFile));
  if (!text) return false;
  auto consent = parse_consent(*text);
  // A newer version also passes: with 1 required, a stored 2 is accepted and a stored 0 is not.
  // Raising `kConsentVersion` therefore makes older acceptances stop counting.
  return consent && consent->version >= kConsentVersion;
}

bool load_eula(const std::filesystem::path& config_dir) {
  auto text = read_text(config_dir / std::string(kEulaFile));
  if (!text) return false;
  auto eula = parse_eula(*text);
  // Both versions must be current on their own; a newer one does not make up for an older other.
  return eula && eula->tos_version >= kTosVersion && eula->privacy_version >= kPrivacyVersion;
}

// The folder must already exist, as nothing here creates it. An earlier record is replaced, time
// included.
std::expected<void, syncsafe::IoError> save_consent(const std::filesystem::path& config_dir,
                                                    const common::Clock& clock) {
  return write_text(config_dir / std::string(kConsentFile),
                    serialize_consent(Consent{kConsentVersion, unix_seconds(clock)}));
}

std::expected<void, syncsafe::IoError> save_eula(const std::filesystem::path& config_dir,
                                                 const common::Clock& clock) {
  return write_text(config_dir / std::string(kEulaFile),
                    serialize_eula(Eula{kTosVersion, kPrivacyVersion, unix_seconds(clock)}));
}

}  // namespace tamsu::profile
