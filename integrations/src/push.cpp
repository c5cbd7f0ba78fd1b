/*
 * Sends a session's payload, or a document the caller has ready, to a stored webhook destination
 * and notes the outcome in the profile's history. Both ways in look up the destination, refuse it
 * when it is switched off, post with a check that runs before a retry, append the history line and
 * wipe their copy of the record. That copy holds the secret, so each return after the lookup has
 * to wipe it first. The check refers to the same copy, which therefore must stay intact until the
 * post has returned.
 */
#include "tamsu/integrations/push.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/common/unix_now.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/library/history_store.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/records/manifest_views.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::integrations {
namespace {

using json::JsonValue;

// A missing text becomes a JSON null and its key stays, so the document has the same keys whatever
// was selected or found.
JsonValue text_or_null(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

}  // namespace

// Collects the manifest's facts and the selected parts into one JSON text. An unreadable manifest
// is an Io error; one that does not decode, or a document that cannot be written, is a Config
// error.
Result<Payload> build_integration_payload(const std::filesystem::path& folder,
                                          const records::PayloadSelection& selection) {
  // Read as the session's parts are: a sealed session's files open with its key.
  auto bytes = sealfile::read_session_file(folder / "manifest.json");
  if (!bytes)
    return std::unexpected(IntegrationError{IntegrationError::Kind::Io, bytes.error().display()});
  // The string_view borrows the bytes just read, which live until the function returns.
  auto manifest = records::decode_payload_manifest_view(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!manifest) return std::unexpected(IntegrationError::config(manifest.error().to_string()));

  Payload payload;
  payload.meeting_id = manifest->meeting_id;
  JsonValue::List attendees;
  for (const auto& attendee : manifest->attendees) {
    attendees.push_back(JsonValue::Object{{"display_name", JsonValue(attendee.display_name)},
                                          {"role", attendee.role}});
  }
  JsonValue::List tags(manifest->tag_ids.begin(), manifest->tag_ids.end());
  const auto duration = library::summed_duration(manifest->chunks);
  // The keys stand in alphabetical order here, in the attendees and in the document below. A
  // duration that cannot be summed is written as null, not as zero.
  JsonValue::Object meeting{
      {"attendees", JsonValue(std::move(attendees))},
      {"duration_seconds", duration ? JsonValue(*duration) : JsonValue(nullptr)},
      {"id", JsonValue(manifest->meeting_id)},
      {"session_id", JsonValue(manifest->session_id)},
      {"started_at_unix_seconds", JsonValue(manifest->created_at_unix_seconds)},
      {"tag_ids", JsonValue(std::move(tags))},
      {"title", text_or_null(manifest->title)},
  };
  // The three reads share payload.sent, which later becomes the history entry's list of parts
  // sent. A part without text ends up as null in the document.
  auto summary = sessions::read_included_part_text(folder, payload.sent, selection.summary,
                                                   "summary", "summary.md");
  auto notes =
      sessions::read_included_part_text(folder, payload.sent, selection.notes, "notes", "notes.md");
  auto transcript = sessions::read_included_part_text(folder, payload.sent, selection.transcript,
                                                      "transcript", "transcript.md");
  JsonValue::Object document{
      {"meeting", JsonValue(std::move(meeting))},
      {"notes", text_or_null(notes)},
      {"source", JsonValue("tamsu")},
      {"summary", text_or_null(summary)},
      {"transcript", text_or_null(transcript)},
  };
  json::Writer writer(json::WriterOptions{json::Layout::Compact, true});
  writer.write_value(JsonValue(std::move(document)));
  auto text = std::move(writer).finish();
  if (!text) return std::unexpected(IntegrationError::config(text.error().to_string()));
  payload.document = std::move(*text);
  return payload;
}

namespace {

// A switched-off destination takes nothing, whoever sends.
Result<records::Integration> enabled_integration(const vault::VaultState& vault,
                                                 std::string_view integration_id) {
  auto integration = find_integration(vault, integration_id);
  if (!integration) return std::unexpected(std::move(integration.error()));
  if (!integration->enabled) {
    // The message is made before the wipe because it quotes the record's name.
    auto refused = IntegrationError::config(
        fmt::format("destination {} is disabled", common::echoed_text(integration->name)));
    records::wipe_record(*integration);
    return std::unexpected(std::move(refused));
  }
  return integration;
}

// A failed delivery's line: "error: " and the failure as the program shows
// its errors. The post's own failures are the receiver's ("provider: "); a
// retry held back because the destination was switched off, removed or
// changed, or because the vault locked meanwhile, is not.
std::string failed_status(const IntegrationError& error) {
  // Locked has a fixed line and ignores the error's text. SessionNotFound gets no kind in front,
  // as its text already begins with "session not found". Config leaves the switch for the return
  // below it.
  switch (error.kind) {
    case IntegrationError::Kind::Provider:
      return "error: provider: " + error.text;
    case IntegrationError::Kind::Locked:
      return "error: vault is locked";
    case IntegrationError::Kind::Io:
      return "error: io: " + error.text;
    case IntegrationError::Kind::SessionNotFound:
      return "error: " + error.text;
    case IntegrationError::Kind::Config:
      break;
  }
  return "error: config: " + error.text;
}

// Runs after a post, whether it succeeded or failed. A push refused earlier, for a disabled
// destination, a missing folder or an unreadable manifest, returns before this and leaves no
// history line.
void record_delivery(const std::filesystem::path& profile, const PushOptions& options,
                     std::string_view session_id, std::string_view meeting_id,
                     const records::Integration& integration, std::vector<std::string> sent,
                     const Result<void>& posted) {
  if (!options.record_history) return;
  records::IntegrationHistoryEntry entry;
  // A null clock in the options means the real one.
  const common::Clock& clock = options.clock ? *options.clock : common::real_clock();
  entry.at_unix_seconds = static_cast<std::int64_t>(common::unix_now_secs(clock));
  entry.session_id = std::string(session_id);
  entry.meeting_id = std::string(meeting_id);
  entry.integration_id = integration.id;
  entry.integration_name = integration.name;
  entry.kind = "webhook";
  entry.payloads_sent = std::move(sent);
  // The line lies in the clear: a receiver's words, which may repeat the
  // meeting, stay in the caller's error only.
  entry.status = posted ? "ok" : failed_status(without_receiver_words(posted.error()));
  entry.run_id = options.run_id;
  // A history that cannot be written does not undo the delivery.
  (void)append_integration_history(profile, entry);
}

// The caller's delivery, whose retry goes out only to the destination as
// it was read: one switched off, removed or given another address or
// secret while the first try was answered or the pause ran takes nothing
// more.
Delivery rechecked_delivery(const vault::VaultState& vault, const PushOptions& options,
                            const records::Integration& integration) {
  // Works on a copy, so the caller's options stay as they were; a before_retry already set there
  // is replaced in the copy.
  Delivery delivery = options.delivery;
  // Captures by reference: vault and integration have to outlive the returned Delivery. Both
  // callers hold the record in a local and wipe it after post_webhook has returned.
  delivery.before_retry = [&vault, &integration]() -> Result<void> {
    auto now = enabled_integration(vault, integration.id);
    if (!now) return std::unexpected(std::move(now.error()));
    // Compares address and authentication. A destination that was merely renamed, or whose choice
    // of payloads changed, still gets its retry. The result is kept in a bool so that the fresh
    // copy can be wiped before either return.
    const bool same = now->kind == integration.kind;
    records::wipe_record(*now);
    if (!same) {
      return std::unexpected(IntegrationError::config(fmt::format(
          "destination {} was changed before its retry", common::echoed_text(integration.name))));
    }
    return {};
  };
  return delivery;
}

// Evaluated once per post, so the first try and its retry carry one key. With no key given, two
// separate pushes get different ones and count as two deliveries.
std::string key_of(const PushOptions& options) {
  return options.idempotency_key.empty() ? common::new_uuid_string() : options.idempotency_key;
}

}  // namespace

// The destination is checked before the folder, so a disabled one is reported even when the
// session is missing too. The sent mark is set on success alone, while the history line is written
// either way.
Result<void> integration_push(const vault::VaultState& vault, const std::filesystem::path& profile,
                              const std::filesystem::path& session_folder,
                              std::string_view session_id, std::string_view integration_id,
                              const PushOptions& options) {
  auto integration = enabled_integration(vault, integration_id);
  if (!integration) return std::unexpected(std::move(integration.error()));
  std::error_code ec;
  // With the error_code overload a folder that cannot be examined does not throw; it gives false
  // and is reported as a session not found.
  if (!std::filesystem::is_directory(session_folder, ec)) {
    records::wipe_record(*integration);
    return std::unexpected(
        IntegrationError{IntegrationError::Kind::SessionNotFound,
                         fmt::format("session not found: {}", common::echoed_text(session_id))});
  }
  auto payload = build_integration_payload(session_folder, integration->payloads);
  if (!payload) {
    records::wipe_record(*integration);
    return std::unexpected(std::move(payload.error()));
  }
  auto posted = post_webhook(integration->kind, payload->document, key_of(options),
                             rechecked_delivery(vault, options, *integration));
  if (posted) {
    // The delivery stands whether or not the mark lands.
    (void)sessions::mark_integration_sent(session_folder, session_id, integration->id);
  }
  record_delivery(profile, options, session_id, payload->meeting_id, *integration, payload->sent,
                  posted);
  // Comes last because record_delivery still reads the destination's id and name, and the retry
  // check needed its address and secret.
  records::wipe_record(*integration);
  return posted;
}

// The document goes out as given. No session folder is involved, so nothing is marked as sent, and
// the history entry has an empty meeting id and no list of parts.
Result<void> integration_post_document(const vault::VaultState& vault,
                                       const std::filesystem::path& profile,
                                       std::string_view session_id, std::string_view integration_id,
                                       const std::string& document, const PushOptions& options) {
  auto integration = enabled_integration(vault, integration_id);
  if (!integration) return std::unexpected(std::move(integration.error()));
  auto posted = post_webhook(integration->kind, document, key_of(options),
                             rechecked_delivery(vault, options, *integration));
  record_delivery(profile, options, session_id, "", *integration, {}, posted);
  records::wipe_record(*integration);
  return posted;
}

Result<void> append_integration_history(const std::filesystem::path& profile,
                                        const records::IntegrationHistoryEntry& entry) {
  // Compact JSON escapes line breaks inside strings, so an entry takes exactly one line of the
  // store.
  auto line = json::write_json_compact(entry, records::write_history_entry);
  if (!line) return std::unexpected(IntegrationError::config(line.error().to_string()));
  auto done = library::jsonl_store_append_line(profile / kIntegrationHistoryFolder, *line);
  if (!done)
    return std::unexpected(IntegrationError{IntegrationError::Kind::Io, done.error().text});
  return {};
}

// A limit above kHistoryPageLimit is cut to it without an error, so a caller that wants more has
// to come back with a larger skip.
std::vector<records::IntegrationHistoryEntry> read_integration_history(
    const std::filesystem::path& profile, std::size_t limit, std::size_t skip) {
  return library::jsonl_store_read<records::IntegrationHistoryEntry>(
      profile / kIntegrationHistoryFolder, std::min(limit, kHistoryPageLimit), skip,
      records::history_entry_from_line);
}

}  // namespace tamsu::integrations
