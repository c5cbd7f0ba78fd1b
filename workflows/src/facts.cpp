#include "tamsu/workflows/facts.hpp"

#include <algorithm>

#include "tamsu/library/contact_store.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::workflows {
namespace {

// How the command layer shows a session error, so the snapshot's message
// reads the same wherever it surfaces.
std::string shown(const sessions::SessionError& error) {
  return (error.kind == sessions::SessionError::Kind::Io ? "io: " : "config: ") + error.text;
}

}  // namespace

Result<SessionSnapshot> snapshot_session_for_workflows(const std::filesystem::path& profile_dir,
                                                       const std::filesystem::path& session_folder,
                                                       std::string_view session_id) {
  auto manifest = sessions::read_manifest_checked(session_folder, session_id);
  if (!manifest) {
    return std::unexpected(WorkflowError::config("snapshot " + std::string(session_id) + ": " +
                                                 shown(manifest.error())));
  }
  auto contacts = library::load_contacts(profile_dir);
  // A session that did not read when one of its tags or contacts was joined
  // into another still names the old id; conditions ask for the survivor.
  const library::ProfileRedirects redirects = library::load_profile_redirects(profile_dir);
  SessionSnapshot facts;
  facts.session_id = std::string(session_id);
  facts.tag_ids = library::follow_joined_tag_ids(manifest->tag_ids, redirects.tags.joined);
  facts.title = manifest->title;
  facts.participant_contact_ids = library::lookup_contact(
      *manifest, contacts ? *contacts : std::vector<records::Contact>{}, redirects.contacts.joined);
  return facts;
}

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The session's title lower-cased at most once per test, however many
// title nodes the tree holds. A needle of ASCII alone, the usual kind, is
// lowered byte by byte as it is compared: the full mapping of the root
// locale lowers an ASCII text to the same bytes as A-Z to a-z does, so
// the result is the same, without a call into ICU and a copy for every
// leaf of a large tree.
struct TitleTest {
  const SessionSnapshot& session;
  std::optional<std::string> lowered;

  bool contains(std::string_view needle) {
    if (!session.title) return false;
    if (!lowered) lowered = transcript::lower_case(*session.title);
    if (needle.empty()) return true;
    if (!is_ascii(needle))
      return lowered->find(transcript::lower_case(needle)) != std::string::npos;
    return std::search(lowered->begin(), lowered->end(), needle.begin(), needle.end(),
                       [](char hay, char n) { return hay == ascii_lower(n); }) != lowered->end();
  }
};

bool matches(const records::ConditionNode& node, TitleTest& title) {
  using Kind = records::ConditionNode::Kind;
  const SessionSnapshot& session = title.session;
  auto holds = [&](const records::ConditionNode& child) { return matches(child, title); };
  switch (node.kind) {
    case Kind::All:
      return std::all_of(node.children.begin(), node.children.end(), holds);
    case Kind::Any:
      return std::any_of(node.children.begin(), node.children.end(), holds);
    case Kind::HasTag:
      return std::find(session.tag_ids.begin(), session.tag_ids.end(), node.text) !=
             session.tag_ids.end();
    case Kind::HasParticipant:
      return session.participant_contact_ids.contains(node.text);
    case Kind::TitleContains:
      return title.contains(node.text);
  }
  return false;
}

}  // namespace

bool condition_matches(const records::ConditionNode& node, const SessionSnapshot& session) {
  TitleTest title{session, std::nullopt};
  return matches(node, title);
}

}  // namespace tamsu::workflows
