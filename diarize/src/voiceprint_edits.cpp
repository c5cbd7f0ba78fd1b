#include "tamsu/diarize/voiceprint_edits.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/secret_wipe.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/transcript/transcript.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/voiceprints/diarization.hpp"
#include "tamsu/voiceprints/samples.hpp"

namespace tamsu::diarize {
namespace {

namespace fs = std::filesystem;
using Kind = DiarizeError::Kind;

DiarizeError no_voiceprint(std::string_view id) {
  return DiarizeError::of(Kind::Config, "no voiceprint " + common::echoed_text(id));
}

// The keys of the samples a cluster may have given under earlier runs: a
// diarization of the other side keeps this side's clusters, carrying each
// one's number and its name's edit unchanged into the run it starts, while
// a sample keeps naming the run it was taken in. A run whose edit of the
// cluster differs named a speaker of that number on its own.
std::vector<records::SampleKey> carried_sample_keys(const fs::path& folder,
                                                    const records::SampleKey& current,
                                                    std::uint32_t cluster) {
  std::vector<records::SampleKey> keys;
  const std::optional<std::string> run = recording::read_session_run_id(folder);
  if (!run) return keys;
  const records::SessionMeta meta = recording::read_session_meta(folder);
  const std::string cluster_key = std::to_string(cluster);
  const auto edits = meta.speaker_maps.find(*run);
  if (edits == meta.speaker_maps.end()) return keys;
  const auto edit = edits->second.find(cluster_key);
  if (edit == edits->second.end()) return keys;
  for (const auto& [other_run, other_edits] : meta.speaker_maps) {
    if (other_run == *run) continue;
    const auto other = other_edits.find(cluster_key);
    if (other == other_edits.end() || other->second != edit->second) continue;
    keys.push_back(voiceprints::voice_sample_key(current.session.value_or(""), other_run, cluster));
  }
  return keys;
}

// A failure of the edit itself travels through the vault's writer as a
// Config error carrying this layer's text.
vault::VaultError edit_refused(const DiarizeError& error) {
  return vault::VaultError::config(error.text);
}

}  // namespace

std::expected<Person, DiarizeError> person_from(std::string_view display_name,
                                                const std::optional<std::string>& email) {
  Person person;
  person.name = std::string(common::trim_white_space(display_name));
  if (person.name.empty()) {
    return std::unexpected(DiarizeError::of(Kind::Config, "display name is required"));
  }
  if (email) {
    std::string address(common::trim_white_space(*email));
    if (!address.empty()) person.email = std::move(address);
  }
  return person;
}

std::vector<std::size_t> matching_voiceprints(const std::vector<records::Voiceprint>& voiceprints,
                                              const Person& person) {
  const std::string name = transcript::lower_case(person.name);
  const std::optional<std::string> email =
      person.email ? std::optional(transcript::lower_case(*person.email)) : std::nullopt;
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < voiceprints.size(); ++i) {
    const records::Voiceprint& v = voiceprints[i];
    const bool same = (v.email && email) ? transcript::lower_case(*v.email) == *email
                                         : transcript::lower_case(v.display_name) == name;
    if (same) found.push_back(i);
  }
  return found;
}

std::int64_t unix_now(const common::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

records::SampleKey session_sample_key(const fs::path& folder, std::string_view session_id,
                                      std::uint32_t cluster) {
  const auto origin = sessions::read_session_origin(folder, session_id);
  return voiceprints::voice_sample_key(origin ? origin->session : std::string(session_id),
                                       recording::read_session_run_id(folder), cluster);
}

void forget_voice_sample(records::DecryptedKeys& keys, std::string_view voiceprint_id,
                         const records::SampleKey& key, std::int64_t now) {
  auto voiceprint = std::ranges::find(keys.voiceprints, voiceprint_id, &records::Voiceprint::id);
  if (voiceprint != keys.voiceprints.end()) {
    records::erase_wiping(voiceprint->samples,
                          [&](const records::Sample& sample) { return sample.key == key; });
  }
  for (records::Removed& removed : keys.voice_removed) {
    if (removed.voice == voiceprint_id && removed.key == key) {
      removed.at = std::max(removed.at, now);
      return;
    }
  }
  records::append_wiping(keys.voice_removed,
                         records::Removed{std::string(voiceprint_id), key, now, {}});
}

DiarizeError diarize_error_from_vault(const vault::VaultError& error) {
  switch (error.kind) {
    case vault::VaultErrorKind::Locked:
      return DiarizeError::of(Kind::VaultLocked, {});
    case vault::VaultErrorKind::Io:
      return DiarizeError::of(Kind::Io, error.text);
    case vault::VaultErrorKind::Config:
      break;
  }
  return DiarizeError::of(Kind::Config, error.text);
}

std::expected<std::vector<VoiceprintSummary>, DiarizeError> list_voiceprints(
    vault::VaultState& vault, const std::function<bool(const std::string&)>& session_exists) {
  std::vector<std::vector<std::string>> sessions;
  auto rows = vault.read_keys([&](const records::DecryptedKeys& keys) {
    std::vector<VoiceprintSummary> out;
    out.reserve(keys.voiceprints.size());
    for (const records::Voiceprint& v : keys.voiceprints) {
      const auto vectors = voiceprints::voiceprint_model_vectors(v.samples);
      out.push_back({v.id, v.display_name, v.email, v.created_at_unix_seconds,
                     static_cast<std::uint32_t>(v.session_ids.size()),
                     vectors.empty() ? 0U : static_cast<std::uint32_t>(vectors.front().size()),
                     static_cast<std::uint32_t>(vectors.size())});
      if (session_exists) sessions.push_back(v.session_ids);
    }
    return out;
  });
  if (!rows) return std::unexpected(diarize_error_from_vault(rows.error()));
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    (*rows)[i].session_count =
        static_cast<std::uint32_t>(std::ranges::count_if(sessions[i], session_exists));
  }
  return std::move(*rows);
}

std::string voiceprint_summaries_json(const std::vector<VoiceprintSummary>& rows) {
  json::Writer w(json::WriterOptions{.layout = json::Layout::Compact});
  w.begin_list();
  for (const VoiceprintSummary& row : rows) {
    w.begin_object();
    w.member("id", row.id);
    w.member("display_name", row.display_name);
    w.member("email", row.email);
    w.member("created_at_unix_seconds", row.created_at_unix_seconds);
    w.member("session_count", row.session_count);
    w.member("vector_dim", row.vector_dim);
    w.member("sample_count", row.sample_count);
    w.end_object();
  }
  w.end_list();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("[]");
}

std::expected<void, DiarizeError> rename_voiceprint(const fs::path& profile,
                                                    vault::VaultState& vault,
                                                    const records::VoiceprintRenameRequest& request,
                                                    const ContactsPort& contacts,
                                                    const common::Clock& clock) {
  auto person = person_from(request.display_name, request.email);
  if (!person) return std::unexpected(std::move(person.error()));
  const std::int64_t now = unix_now(clock);
  auto contact = vault::update_voiceprint_store<std::optional<std::string>>(
      profile, vault,
      [&](records::DecryptedKeys& keys)
          -> std::expected<std::optional<std::string>, vault::VaultError> {
        auto found = std::ranges::find(keys.voiceprints, request.id, &records::Voiceprint::id);
        if (found == keys.voiceprints.end()) {
          return std::unexpected(edit_refused(no_voiceprint(request.id)));
        }
        // Two voiceprints that answer to one person are never merged by
        // themselves, so the enrolments of that person would all fail.
        // A new name or a new address (one taken, one dropped) can make
        // another voiceprint answer to this one's person; one that already
        // answered to it before the rename is no new clash (a pair of one
        // name is told apart by giving each an address).
        const auto self = static_cast<std::size_t>(found - keys.voiceprints.begin());
        const std::vector<std::size_t> clashing_before =
            matching_voiceprints(keys.voiceprints, Person{found->display_name, found->email});
        for (std::size_t other : matching_voiceprints(keys.voiceprints, *person)) {
          if (other == self || std::ranges::find(clashing_before, other) != clashing_before.end())
            continue;
          if (person->email && keys.voiceprints[other].email) {
            return std::unexpected(edit_refused(DiarizeError::of(
                Kind::Config,
                fmt::format("another voiceprint already has the address {}: give each its own "
                            "address, or delete one",
                            common::echoed_text(*person->email)))));
          }
          return std::unexpected(edit_refused(DiarizeError::of(
              Kind::Config, fmt::format("another voiceprint is already named {}: give each an "
                                        "e-mail address to tell them apart, or delete one",
                                        common::echoed_text(person->name)))));
        }
        found->display_name = person->name;
        found->email = person->email;
        found->updated_at_unix_seconds = records::edit_time_over(
            found->updated_at_unix_seconds.value_or(found->created_at_unix_seconds), now);
        return found->contact_id;
      });
  if (!contact) return std::unexpected(diarize_error_from_vault(contact.error()));
  if (*contact && contacts.rename) return contacts.rename(**contact, *person);
  return {};
}

std::expected<void, DiarizeError> delete_voiceprint(const fs::path& profile,
                                                    vault::VaultState& vault, std::string_view id,
                                                    const common::Clock& clock) {
  const std::int64_t now = unix_now(clock);
  auto deleted = vault::update_voiceprint_store<bool>(
      profile, vault, [&](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
        // Dated no earlier than the voiceprint's last edit: one edited on a
        // phone whose clock runs ahead would otherwise outlive its deletion
        // in the phone's copy and come back at the next sync.
        std::int64_t at = now;
        for (const records::Voiceprint& v : keys.voiceprints)
          if (v.id == id) at = std::max(at, records::voiceprint_edit_time(v));
        if (records::erase_wiping(keys.voiceprints,
                                  [&](const records::Voiceprint& v) { return v.id == id; }) == 0) {
          return std::unexpected(edit_refused(no_voiceprint(id)));
        }
        records::note_voice_removed(keys, id, at);
        return true;
      });
  if (!deleted) return std::unexpected(diarize_error_from_vault(deleted.error()));
  return {};
}

std::expected<bool, DiarizeError> detach_speaker_voiceprint(
    const fs::path& profile, vault::VaultState& vault, const fs::path& folder,
    std::string_view session_id, std::uint32_t cluster, const common::Clock& clock) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(DiarizeError::of(Kind::SessionNotFound, std::string(session_id)));
  }
  auto handle = recording::load_session_manifest(folder);
  if (!handle)
    return std::unexpected(DiarizeError::of(Kind::Recording, handle.error().to_string()));
  std::optional<std::string> detached;
  bool linked = false;
  std::set<std::optional<std::string>> read_links;
  for (const records::SpeakerLabel& label : handle->manifest.speaker_map) {
    if (label.cluster_id != cluster) continue;
    if (label.voiceprint_id) detached = label.voiceprint_id;
    if (label.voiceprint_id || label.match_confidence) linked = true;
    read_links.insert(label.voiceprint_id);
  }
  // The sample goes first: a vault that cannot be saved leaves the session
  // as it was, so the user can try again.
  if (detached) {
    const records::SampleKey key = session_sample_key(folder, session_id, cluster);
    const std::vector<records::SampleKey> earlier = carried_sample_keys(folder, key, cluster);
    const std::int64_t now = unix_now(clock);
    auto forgotten = vault::update_voiceprint_store<bool>(
        profile, vault,
        [&](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
          forget_voice_sample(keys, *detached, key, now);
          auto voiceprint =
              std::ranges::find(keys.voiceprints, *detached, &records::Voiceprint::id);
          if (voiceprint == keys.voiceprints.end()) return true;
          // Only the earlier keys the voiceprint holds a sample under are
          // remembered as removed.
          for (const records::SampleKey& old : earlier) {
            if (std::ranges::find(voiceprint->samples, old, &records::Sample::key) !=
                voiceprint->samples.end())
              forget_voice_sample(keys, *detached, old, now);
          }
          return true;
        });
    if (!forgotten) return std::unexpected(diarize_error_from_vault(forgotten.error()));
  }
  if (linked) {
    auto written = recording::update_session_manifest(*handle, [&](records::SessionManifest& m) {
      for (records::SpeakerLabel& label : m.speaker_map) {
        // A link another command made since the read (an enrolment of the
        // cluster) is not the one whose sample went: it stands.
        if (label.cluster_id != cluster || !read_links.contains(label.voiceprint_id)) continue;
        label.voiceprint_id.reset();
        label.match_confidence.reset();
      }
    });
    if (!written) {
      return std::unexpected(DiarizeError::of(Kind::Recording, written.error().to_string()));
    }
  } else {
    TAMSU_DEBUG(voiceprints::kDiarizeLogTarget,
                "detach_speaker_voiceprint: session {} cluster {} had no voiceprint link",
                session_id, cluster);
  }
  return linked;
}

}  // namespace tamsu::diarize
