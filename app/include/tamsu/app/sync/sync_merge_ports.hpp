// The ports of the phone profile merge (`phone_sync::PhoneProfileMerge`)
// that only the program can fill, for whoever builds the merge of a pass of
// the import worker: the workflow store, which sits beside the merge and
// not below it.
//
//   merge.follow_workflows = app::sync_workflow_follow(state);
#pragma once

#include "tamsu/phone_sync/follow_ids.hpp"
#include "tamsu/profile/app_state.hpp"

namespace tamsu::app {

// The conditions of the profile's `workflows.json` follow the merge's
// joined tags and contacts under the store's lock, saved once and only when
// one changed. `state` outlives the port.
phone_sync::WorkflowFollow sync_workflow_follow(const profile::AppState& state);

}  // namespace tamsu::app
