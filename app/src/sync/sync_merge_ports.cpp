/*
 * Makes the callback that carries merged tag and contact ids into the profile's workflows; the
 * state must outlive it.
 */
#include "tamsu/app/sync/sync_merge_ports.hpp"

#include "tamsu/workflows/follow_ids.hpp"

namespace tamsu::app {

phone_sync::WorkflowFollow sync_workflow_follow(const profile::AppState& state) {
  return [st = &state](const library::IdRedirects& tags, const library::IdRedirects& contacts) {
    return workflows::follow_merged_ids_for_library(st->profile_dir(), tags, contacts);
  };
}

}  // namespace tamsu::app
