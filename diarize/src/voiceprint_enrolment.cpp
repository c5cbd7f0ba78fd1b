#include "tamsu/diarize/voiceprint_enrolment.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "session_reading.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/diarize/speaker_samples.hpp"
#include "tamsu/diarize/voice_model_lock.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/secret_wipe.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/voiceprints/encoder.hpp"
#include "tamsu/voiceprints/samples.hpp"
#include "tamsu/voiceprints/voice_consistency.hpp"

namespace tamsu::diarize {
namespace {

namespace fs = std::filesystem;
using Kind = DiarizeError::Kind;

constexpr std::uint32_t kEnrolBudgetMs = 30000;
constexpr std::size_t kLeastEnrolSamples = 16000;

// The voice vector of the cluster's clean speech, checked to read as one
// voice unless the user said it is one.
std::expected<voiceprints::VoiceVector, DiarizeError> enrolment_vector(
    const fs::path& folder, const records::EnrollFromSpeakerRequest& request,
    std::uint8_t voice_match_tolerance) {
  const float floor =
      static_cast<float>(100 - std::min<unsigned>(voice_match_tolerance, 100)) / 100.0F;
  auto sample = pick_speaker_sample_windows(folder, request.cluster_id, kEnrolBudgetMs,
                                            /*isolated_only=*/true);
  if (!sample) return std::unexpected(std::move(sample.error()));
  const std::vector<std::int16_t>& audio = sample->samples;
  if (audio.size() < kLeastEnrolSamples && sample->audio_gone) {
    return std::unexpected(DiarizeError::of(Kind::Config, std::string(kSpeakerAudioGone)));
  }
  if (audio.size() < kLeastEnrolSamples) {
    return std::unexpected(DiarizeError::of(
        Kind::Config, fmt::format("cluster {}: not enough speech ({} samples) to enroll",
                                  request.cluster_id, audio.size())));
  }
  std::lock_guard models(voice_model_lock());
  auto encoder = voiceprints::load_voice_encoder(/*pooled=*/false);
  if (!encoder) return std::unexpected(detail::voice_model_error(encoder.error()));
  if (!request.allow_mixed) {
    const auto manifest = sessions::read_manifest_in_dir(folder);
    bool has_separation = false;
    float separation = 0.0F;
    if (manifest && manifest->speaker_separation) {
      has_separation = true;
      separation = *manifest->speaker_separation;
    }
    const auto pieces = voiceprints::embed_in_pieces(audio, *encoder);
    if (!voiceprints::reads_as_one_voice(pieces, has_separation, floor, separation)) {
      return std::unexpected(DiarizeError::of(
          Kind::Config,
          fmt::format("cluster {} does not read as one clear voice — re-diarize this session, or "
                      "save it anyway if you know this is one speaker",
                      request.cluster_id)));
    }
  }
  auto vector = voiceprints::encode_pcm(*encoder, audio);
  if (!vector) {
    return std::unexpected(DiarizeError::of(Kind::Config, "encode: " + vector.error().display()));
  }
  return std::move(*vector);
}

// The sample into the person's one voiceprint, or a new one; its id.
std::expected<std::string, vault::VaultError> store_sample(
    records::DecryptedKeys& keys, const Person& person, const records::Sample& sample,
    const std::string& contact_id, const std::string& session_id, std::int64_t now) {
  const std::vector<std::size_t> matches = matching_voiceprints(keys.voiceprints, person);
  if (matches.size() > 1) {
    // Two voiceprints of one name are two people until the user says
    // otherwise: merging them here would fuse their voices for good.
    return std::unexpected(vault::VaultError::config(fmt::format(
        "{} voiceprints match {}: rename one or add an e-mail", matches.size(), person.name)));
  }
  if (matches.empty()) {
    records::Voiceprint v;
    v.id = common::new_uuid_string();
    v.display_name = person.name;
    v.email = person.email;
    v.contact_id = contact_id;
    v.samples = {sample};
    v.session_ids = {session_id};
    v.created_at_unix_seconds = now;
    v.updated_at_unix_seconds = now;
    records::add_voiceprint(keys.voiceprints, std::move(v));
    return keys.voiceprints.back().id;
  }
  records::Voiceprint& keeper = keys.voiceprints[matches.front()];
  keeper.contact_id = contact_id;
  records::add_voice_sample(keeper.samples, sample);
  keeper.display_name = person.name;
  // A person given by name alone keeps the address the voiceprint has: that
  // address is what tells another person of the same name apart from it.
  if (person.email) keeper.email = person.email;
  keeper.updated_at_unix_seconds = records::edit_time_over(
      keeper.updated_at_unix_seconds.value_or(keeper.created_at_unix_seconds), now);
  if (std::ranges::find(keeper.session_ids, session_id) == keeper.session_ids.end()) {
    records::append_wiping(keeper.session_ids, std::string(session_id));
  }
  return keeper.id;
}

DiarizeError link_failure(const recording::RecordingError& error) {
  return DiarizeError::of(Kind::Recording, error.to_string());
}

// The cluster named and linked to the voiceprint, in meta.json and the
// manifest as one step: a naming of the cluster from a window lands wholly
// before or after it.
std::expected<void, DiarizeError> link_in_session(const fs::path& folder,
                                                  const records::EnrollFromSpeakerRequest& request,
                                                  const Person& person,
                                                  const std::string& voiceprint_id,
                                                  const std::string& contact_id, std::int64_t now) {
  auto linked = recording::relabel_speaker(
      folder, request.cluster_id,
      [&](const records::SpeakerLabel*) {
        records::SpeakerLabel label;
        label.cluster_id = request.cluster_id;
        label.display_name = person.name;
        label.email = person.email;
        label.voiceprint_id = voiceprint_id;
        label.contact_id = contact_id;
        return std::optional(std::move(label));
      },
      now);
  if (!linked) return std::unexpected(link_failure(linked.error()));
  return {};
}

}  // namespace

std::string enroll_outcome_json(const EnrollOutcome& outcome) {
  json::Writer w(json::WriterOptions{.layout = json::Layout::Compact});
  w.begin_object();
  w.member("voiceprint_id", outcome.voiceprint_id);
  w.member("vector_dim", outcome.vector_dim);
  w.member("samples_ms", outcome.samples_ms);
  w.key("not_updated");
  w.begin_list();
  for (const std::string& line : outcome.not_updated) w.write_string(line);
  w.end_list();
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("null");
}

std::expected<EnrollOutcome, DiarizeError> enroll_voiceprint(
    const fs::path& profile, vault::VaultState& vault, const fs::path& folder,
    const records::EnrollFromSpeakerRequest& request, std::uint8_t voice_match_tolerance,
    const ContactsPort& contacts, const common::Clock& clock) {
  auto person = person_from(request.display_name, request.email);
  if (!person) return std::unexpected(std::move(person.error()));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(DiarizeError::of(Kind::SessionNotFound, request.session_id));
  }
  // The run whose clusters the user named, read while no diarization is
  // writing: its transcript, cluster numbers and run id change together.
  std::optional<std::string> run;
  records::SampleKey key;
  {
    std::lock_guard mutation(recording::session_mutation_lock());
    run = recording::read_session_run_id(folder);
    key = session_sample_key(folder, request.session_id, request.cluster_id);
  }
  auto vector = enrolment_vector(folder, request, voice_match_tolerance);
  if (!vector) return std::unexpected(std::move(vector.error()));

  std::string contact_id;
  if (contacts.find) {
    auto known = contacts.find(*person);
    if (!known) return std::unexpected(std::move(known.error()));
    if (*known) contact_id = **known;
  }
  if (contact_id.empty()) contact_id = common::new_uuid_string();

  const std::int64_t now = unix_now(clock);
  records::Sample sample;
  sample.key = std::move(key);
  sample.model = std::string(voiceprints::kEmbeddingModelId);
  sample.v = voiceprints::encode_vector_b64(*vector);
  sample.at = now;
  auto voiceprint_id = vault::update_voiceprint_store<std::string>(
      profile, vault, [&](records::DecryptedKeys& keys) {
        return store_sample(keys, *person, sample, contact_id, request.session_id, now);
      });
  if (!voiceprint_id) return std::unexpected(diarize_error_from_vault(voiceprint_id.error()));

  // The voiceprint is saved: what follows only links it, and a failure
  // there is reported beside the enrolment rather than as its failure.
  EnrollOutcome outcome{
      *voiceprint_id, static_cast<std::uint32_t>(vector->size()), kEnrolBudgetMs, {}};
  if (contacts.store) {
    auto stored = contacts.store(contact_id, *person);
    if (!stored) {
      TAMSU_WARN(voiceprints::kDiarizeLogTarget, "enrol: session {}: contact not saved: {}",
                 request.session_id, stored.error().display());
      outcome.not_updated.push_back(
          fmt::format("The contact list was not updated ({}).", stored.error().text));
    } else if (*stored != contact_id) {
      // The person's contact was made elsewhere since the look above (an
      // attendee typed in another window): the voiceprint and the session
      // follow it, so neither names an id no contact has.
      const std::string provisional = std::exchange(contact_id, std::move(*stored));
      auto relinked = vault::change_vault_keys(
          profile, vault,
          [&](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
            auto saved =
                std::ranges::find(keys.voiceprints, *voiceprint_id, &records::Voiceprint::id);
            if (saved == keys.voiceprints.end() || saved->contact_id != provisional) return false;
            saved->contact_id = contact_id;
            return true;
          });
      if (!relinked) {
        const DiarizeError error = diarize_error_from_vault(relinked.error());
        TAMSU_WARN(voiceprints::kDiarizeLogTarget, "enrol: session {}: voiceprint not linked: {}",
                   request.session_id, error.display());
        outcome.not_updated.push_back(
            fmt::format("The voiceprint was not linked to its contact ({}).", error.text));
      }
    }
  }
  // A diarization that ended meanwhile (the enrolment waits for the voice
  // model while one runs) numbered the clusters anew: its cluster of this
  // number may be someone else. The voice stays saved under the run it
  // came from.
  std::lock_guard mutation(recording::session_mutation_lock());
  // A run id that cannot be read now is the link's own failure, told below.
  if (const auto now_run = recording::read_session_run_id(folder); now_run && now_run != run) {
    TAMSU_INFO(voiceprints::kDiarizeLogTarget,
               "enrol: session {}: voices grouped again meanwhile; cluster {} not named",
               request.session_id, request.cluster_id);
    outcome.not_updated.emplace_back(
        "This meeting's voices were grouped again meanwhile, so its speaker was not named; "
        "name them again.");
  } else if (detail::cluster_removed(folder, request.cluster_id)) {
    TAMSU_INFO(voiceprints::kDiarizeLogTarget,
               "enrol: session {}: cluster {} removed meanwhile; not named", request.session_id,
               request.cluster_id);
    outcome.not_updated.emplace_back(
        "This meeting's speaker was removed meanwhile, so it was not named.");
  } else if (auto linked =
                 link_in_session(folder, request, *person, *voiceprint_id, contact_id, now);
             !linked) {
    TAMSU_WARN(voiceprints::kDiarizeLogTarget, "enrol: session {}: speaker not linked: {}",
               request.session_id, linked.error().display());
    outcome.not_updated.push_back(
        fmt::format("This meeting's speaker name was not saved ({}).", linked.error().text));
  }
  return outcome;
}

}  // namespace tamsu::diarize
