// The phone link's records in the interface contract: the event payloads (a
// phone turned away by the version gate, a session refused, import
// progress, a session withdrawn) and the status and pairing offer the
// Mobile Sync section reads.
#include <vector>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

std::vector<RecordTypeSpec> sync_event_record_types() {
  return {
      {"SyncGated",
       {{"device_id", "string"}, {"platform", "string"}, {"out_of_date", "'phone' | 'desktop'"}}},
      {"SyncRefused",
       {{"device_id", "string"},
        {"session", "string"},
        {"reason", "'sealed' | 'unsupported' | 'undecodable'"},
        {"title", "string | null"},
        {"recorded_at_unix_seconds", "number | null"}}},
      {"ImportProgress",
       {{"device_id", "string"},
        {"device_name", "string"},
        {"session", "string"},
        {"library_session", "string | null"},
        {"stage",
         "'receiving' | 'importing' | 'audio' | 'transcript' | 'summary' | 'chapters' | 'done' | "
         "'waiting'"},
        {"received", "number | null"},
        {"total", "number | null"},
        {"title", "string | null"}}},
      {"SyncWithdrawn", {{"device_id", "string"}, {"session", "string"}}},
      {"PairingOffer", {{"qr_text", "string"}, {"key_text", "string"}, {"expires_unix", "number"}}},
      {"PairedPhoneRow",
       {{"device_id", "string"},
        {"name", "string"},
        {"phone_name", "string"},
        {"platform", "string"},
        {"paired_at_unix", "number"},
        {"last_hello_unix", "number | null"},
        {"out_of_date", "'desktop' | 'phone' | null"}}},
      {"RefusedSession",
       {{"session", "string"},
        {"device_id", "string"},
        {"reason", "'sealed' | 'unsupported' | 'undecodable'"}}},
      {"SyncStatus",
       {{"device_id", "string"},
        {"machine_name", "string"},
        {"paired", "PairedPhoneRow[]"},
        {"window", "PairingOffer | null"},
        {"host", "string | null"},
        {"port", "number"},
        {"listening", "boolean"},
        {"bluetooth", "string"},
        {"refused", "RefusedSession[]"},
        {"platform", "string"}}},
  };
}

}  // namespace tamsu::app
