// The webhook destinations' records of the interface contract: what the
// page sees of a destination (never a secret), what it sends to save one,
// and a line of the delivery history.
#include <vector>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

std::vector<RecordTypeSpec> integration_record_types() {
  return {
      {"PayloadSelection",
       {{"summary", "boolean"}, {"notes", "boolean"}, {"transcript", "boolean"}}},
      {"IntegrationView",
       {{"id", "string"},
        {"name", "string"},
        {"enabled", "boolean"},
        {"kind", "'webhook'"},
        {"webhook_url", "string | null"},
        {"auth_kind", "'none' | 'header' | 'bearer'"},
        {"auth_header_name", "string | null"},
        {"payloads", "PayloadSelection"}}},
      {"UpsertIntegration",
       {{"id", "string | null", true},
        {"name", "string"},
        {"enabled", "boolean"},
        {"webhook_url", "string"},
        {"auth", "unknown"},
        {"payloads", "PayloadSelection"}}},
      {"IntegrationHistoryEntry",
       {{"at_unix_seconds", "number"},
        {"session_id", "string"},
        {"meeting_id", "string"},
        {"meeting_title", "string | null"},
        {"integration_id", "string"},
        {"integration_name", "string"},
        {"kind", "string"},
        {"payloads_sent", "string[]"},
        {"status", "string"},
        {"run_id", "string", true}}},
  };
}

}  // namespace tamsu::app
