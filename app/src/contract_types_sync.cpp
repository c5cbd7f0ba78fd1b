// The phone link's event payloads in the interface contract: a phone turned
// away by the version gate, a session refused, import progress, a session
// withdrawn.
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
         "'receiving' | 'importing' | 'audio' | 'transcript' | 'summary' | 'chapters' | 'done'"},
        {"received", "number | null"},
        {"total", "number | null"},
        {"title", "string | null"}}},
      {"SyncWithdrawn", {{"device_id", "string"}, {"session", "string"}}},
  };
}

}  // namespace tamsu::app
