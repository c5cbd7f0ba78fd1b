// Workflow conditions following the tags and contacts a merge joined into
// others (a phone's records merged into the desktop's), so that a condition
// keeps holding for the sessions it held for. The store's
// `follow_merged_ids_in_workflows` applies it to every stored workflow
// under the store's lock and saves once.
//
//   bool changed = workflows::follow_merged_ids_in_condition(workflow.condition, tags, contacts);
//   merge.follow_workflows = [dir](auto& tags, auto& contacts) {
//     return workflows::follow_merged_ids_for_library(dir, tags, contacts);
//   };
#pragma once

#include <filesystem>

#include "tamsu/library/id_redirects.hpp"
#include "tamsu/library/library.hpp"
#include "tamsu/records/workflows.hpp"

namespace tamsu::workflows {

// A has-tag leaf naming a joined tag names its survivor instead, a
// has-participant leaf the same with contacts; every child of every branch
// is visited. Ids deleted for good stay: such a leaf simply never holds.
// Whether anything in the tree changed.
bool follow_merged_ids_in_condition(records::ConditionNode& node, const library::IdRedirects& tags,
                                    const library::IdRedirects& contacts);

// The store's `follow_merged_ids_in_workflows` for callers that speak the
// library's errors (the phone merge's port): an unreadable `workflows.json`
// is the Config error "parse workflows.json: {}", a failed read or save Io.
[[nodiscard]] library::Result<void> follow_merged_ids_for_library(
    const std::filesystem::path& profile_dir, const library::IdRedirects& tags,
    const library::IdRedirects& contacts);

}  // namespace tamsu::workflows
