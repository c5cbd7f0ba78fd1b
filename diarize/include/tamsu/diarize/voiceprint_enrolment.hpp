// Enrols one speaker cluster of a diarized session as a person's voice: up
// to 30 s of the cluster's speech far from other speakers becomes one
// voice vector, stored as a sample of the person's voiceprint (a new one,
// or the one voiceprint that already is that person, which takes the name
// as given and the address when one is given), and the cluster is named and
// linked in the session's manifest and `meta.json`.
//
// Every check runs before anything is written: the name, the folder, the
// amount of speech, the one-voice test and the encoding. Then the vault's
// key set is saved; only after that the contact is written and the session
// linked, so a refused or failed save leaves no trace, and a failure after
// it is reported beside the saved voiceprint.
//
//   auto outcome = enroll_voiceprint(profile, vault, folder, request, 65, contacts);
//   // {voiceprint_id, vector_dim 256, samples_ms 30000}
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/diarize/error.hpp"
#include "tamsu/diarize/voiceprint_edits.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::diarize {

struct EnrollOutcome {
  std::string voiceprint_id;
  std::uint32_t vector_dim = 0;
  std::uint32_t samples_ms = 0;
  // What could not be updated once the voiceprint was saved (the contact
  // list, the meeting's speaker name), each as a sentence for the screen.
  std::vector<std::string> not_updated;
  bool operator==(const EnrollOutcome&) const = default;
};

std::string enroll_outcome_json(const EnrollOutcome& outcome);

// Config "display name is required", "cluster {}: not enough speech ({}
// samples) to enroll", "cluster {} does not read as one clear voice — …"
// (unless `allow_mixed`), "voiceprint model: {}", "encode: {}", "{n}
// voiceprints match {name}: rename one or add an e-mail"; SessionNotFound;
// VaultLocked; the contact store's lookup errors. Once the voiceprint is
// saved the enrolment has happened: a contact or session file that cannot
// be written is named in `not_updated`, never an error.
[[nodiscard]] std::expected<EnrollOutcome, DiarizeError> enroll_voiceprint(
    const std::filesystem::path& profile, vault::VaultState& vault,
    const std::filesystem::path& folder, const records::EnrollFromSpeakerRequest& request,
    std::uint8_t voice_match_tolerance, const ContactsPort& contacts,
    const common::Clock& clock = common::real_clock());

}  // namespace tamsu::diarize
