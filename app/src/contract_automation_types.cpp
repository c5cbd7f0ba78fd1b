// The interface contract's records of the user's automation (the
// workflows), apart from contract_types.cpp only to keep each file short.
#include <vector>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

std::vector<RecordTypeSpec> contract_automation_types() {
  return {
      // A condition tree's node and an action step: `type` names the
      // variant, whose members stand beside it.
      {"ConditionNode",
       {{"type", "'all' | 'any' | 'has_tag' | 'has_participant' | 'title_contains'"},
        {"children", "ConditionNode[]", true},
        {"tag_id", "string", true},
        {"contact_id", "string", true},
        {"needle", "string", true}}},
      {"ActionStep",
       {{"type", "'run_prompt' | 'push_integration'"},
        {"prompt_id", "string", true},
        {"send_to_integration", "string | null", true},
        {"write_to_dir", "string | null", true},
        {"integration_id", "string", true}}},
      {"Workflow",
       {{"id", "string"},
        {"name", "string"},
        {"enabled", "boolean"},
        {"trigger", "'finalized' | 'deleted' | 'imported' | 'finalize_failed'"},
        {"condition", "ConditionNode"},
        {"actions", "ActionStep[]"},
        {"created_at_unix_seconds", "number"}}},
  };
}

}  // namespace tamsu::app
