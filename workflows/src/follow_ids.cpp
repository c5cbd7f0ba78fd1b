/*
 * Moves workflow conditions from ids that were joined into others to the ids that survive. The
 * tree walk edits nodes in place and reports whether any changed. The library entry point passes
 * the redirects to the workflow store and hands back its failure as a library error.
 */
#include "tamsu/workflows/follow_ids.hpp"

#include "tamsu/workflows/store.hpp"

namespace tamsu::workflows {

bool follow_merged_ids_in_condition(records::ConditionNode& node, const library::IdRedirects& tags,
                                    const library::IdRedirects& contacts) {
  using Kind = records::ConditionNode::Kind;
  bool changed = false;
  for (records::ConditionNode& child : node.children) {
    // The |= does not short-circuit, so children after the first changed one are still visited.
    changed |= follow_merged_ids_in_condition(child, tags, contacts);
  }
  const library::IdRedirects* redirects = node.kind == Kind::HasTag           ? &tags
                                          : node.kind == Kind::HasParticipant ? &contacts
                                                                              : nullptr;
  if (redirects) {
    auto found = redirects->joined.find(node.text);
    // An id mapped to itself is no change.
    if (found != redirects->joined.end() && found->second != node.text) {
      node.text = found->second;
      changed = true;
    }
  }
  return changed;
}

library::Result<void> follow_merged_ids_for_library(const std::filesystem::path& profile_dir,
                                                    const library::IdRedirects& tags,
                                                    const library::IdRedirects& contacts) {
  StoreContext store;
  store.profile_dir = profile_dir;
  auto followed = follow_merged_ids_in_workflows(store, tags, contacts);
  if (followed) return {};
  // Io stays Io and any other kind becomes config; the text is passed on as it is.
  return std::unexpected(followed.error().kind == WorkflowError::Kind::Io
                             ? library::LibraryError::io(std::move(followed.error().text))
                             : library::LibraryError::config(std::move(followed.error().text)));
}

}  // namespace tamsu::workflows
