/*
 * Reads and edits the descriptive data of one session folder. Edits land in two places: attendees
 * and creation time go into the session manifest, title and tag memberships go through the
 * meta.json edit. Both tag-writing entry points end in edit_session_tags, which applies the
 * profile's tag redirects within the same edit. A full update checks the date and title first,
 * then writes contacts, then the manifest, and meta.json last.
 */
#include "tamsu/library/session_meta_edit.hpp"

#include <algorithm>

#include "tamsu/common/utf8.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/library/id_redirects.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw, so a missing path, a plain file and a failed lookup all
// come back as session_not_found.
Result<void> require_folder(const fs::path& folder, std::string_view session_id) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return std::unexpected(LibraryError::session_not_found(std::string(session_id)));
  return {};
}

std::string folder_id(const fs::path& folder) {
  return common::utf8_lossy(folder.filename().string());
}

}  // namespace

Result<SessionMetaView> session_meta_get(const LibraryContext& ctx, const fs::path& folder,
                                         std::string_view session_id) {
  if (auto present = require_folder(folder, session_id); !present)
    return std::unexpected(present.error());
  sealfile::SealingState& sealing = sealfile::sealing_state();
  // Either kind of key is enough; only when both are lacking is the vault reported as locked.
  // Asking before the manifest load gives the caller that answer instead of a load error.
  if (!sealing.has_content_keys() && !sealing.session_key_for_folder(folder))
    return std::unexpected(LibraryError::vault_locked());
  auto manifest = sessions::load_manifest_by_session_id(folder, session_id);
  if (!manifest) return std::unexpected(LibraryError::from_session(manifest.error()));
  SessionMetaView view;
  view.session_id = std::string(session_id);
  view.title = manifest->title;
  // Joined tags are resolved for the view only; nothing is written back to the session here.
  view.tag_ids = follow_joined_tag_ids(manifest->tag_ids,
                                       load_tag_resolution(ctx.profile_dir).redirects.joined);
  view.attendees = manifest->attendees;
  // Both flags tell only that a regular file exists; its content is not opened.
  view.has_notes = syncsafe::is_regular(folder / sessions::kNotesFile);
  view.has_summary = syncsafe::is_regular(folder / "summary.json");
  view.recording_segments = manifest->recording_segments.size();
  view.sent_integration_ids = manifest->sent_integration_ids;
  view.recording_kind = manifest->recording_kind;
  return view;
}

std::string session_meta_view_json(const SessionMetaView& view) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  auto texts = [](json::Writer& out, const std::vector<std::string>& items) {
    out.write_list(items, [](json::Writer& item, const std::string& text) { item.write(text); });
  };
  w.begin_object();
  w.member("session_id", view.session_id);
  w.member("title", view.title);
  w.key("tag_ids");
  texts(w, view.tag_ids);
  w.key("attendees");
  w.write_list(view.attendees, [](json::Writer& out, const records::Attendee& attendee) {
    out.begin_object();
    out.member("display_name", attendee.display_name);
    // Any role besides Self is written as "other".
    out.member("role", attendee.role == records::AttendeeRole::Self ? "self" : "other");
    out.end_object();
  });
  w.member("has_notes", view.has_notes);
  w.member("has_summary", view.has_summary);
  w.member("recording_segments", view.recording_segments);
  w.key("sent_integration_ids");
  texts(w, view.sent_integration_ids);
  w.member("recording_kind", view.recording_kind);
  w.end_object();
  // If the writer reports a failure, the caller still gets parseable JSON, the literal null.
  return std::move(w).finish().value_or("null");
}

// Treats wanted as the complete set of tags that are on. With a on, b on and c off, the list {c,
// b, c} turns a off, leaves b and its time alone and turns c on. Dropped tags stay in the map as
// off entries carrying a time, and an empty list turns every entry off.
void set_tag_memberships(records::MembershipMap& map, std::vector<std::string> wanted,
                         std::int64_t time) {
  // Sorting serves both later steps: unique drops only adjacent duplicates, and binary_search
  // needs ordered input.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (auto& [id, membership] : map) {
    const bool want = std::binary_search(wanted.begin(), wanted.end(), id);
    // Unchanged memberships keep their old time, so applying the same list twice alters nothing
    // the second time.
    if (want != membership.on) {
      membership.on = want;
      membership.updated_at_unix_seconds =
          records::edit_time_over(membership.updated_at_unix_seconds, time);
    }
  }
  for (const std::string& id : wanted) {
    if (!map.contains(id)) map[id] = records::Membership{true, time, {}};
  }
}

Result<void> edit_session_tags(const LibraryContext& ctx, const fs::path& folder,
                               const std::function<void(records::SessionMeta&)>& change) {
  // Read before the record lock: tags.json has a lock of its own.
  const TagResolution resolution = load_tag_resolution(ctx.profile_dir);
  auto edited = recording::edit_session_meta(folder, [&](records::SessionMeta& meta) {
    change(meta);
    // Runs after the change, so ids the caller has just put in are redirected too.
    follow_redirects(meta, RecordKind::Tags, resolution.redirects);
  });
  if (!edited) {
    return std::unexpected(LibraryError::config("write meta.json: " + edited.error().to_string()));
  }
  return {};
}

Result<void> session_meta_update(const LibraryContext& ctx, const fs::path& folder,
                                 const records::SessionMetaUpdate& update) {
  if (auto present = require_folder(folder, update.session_id); !present) return present;
  auto manifest = sessions::load_manifest_by_session_id(folder, update.session_id);
  if (!manifest) return std::unexpected(LibraryError::from_session(manifest.error()));
  // Checked first, so a refused date or title leaves no contact behind
  // either.
  if (update.created_at_unix_seconds) {
    const std::int64_t t = *update.created_at_unix_seconds;
    // Both limits are themselves accepted.
    if (t < kEarliestMeetingTime || t > ctx.now() + kMeetingTimeAhead) {
      return std::unexpected(LibraryError::config(
          "That date doesn't look right \u2014 pick a date between 2000 and now."));
    }
  }
  const std::int64_t now = ctx.now();
  // A scratch record: the title is checked and stamped here, before anything is written, and
  // copied into the real record in the last step.
  records::SessionMeta titled;
  if (update.title) {
    if (auto set = recording::set_session_title(titled, *update.title, now); !set)
      return std::unexpected(LibraryError::config(std::move(set.error())));
  }
  if (update.attendees) {
    for (const records::Attendee& attendee : *update.attendees) {
      // A contact that cannot be written is no reason to refuse the edit.
      (void)upsert_contact(ctx, attendee.display_name);
    }
  }
  if (update.attendees || update.created_at_unix_seconds) {
    // One change of the file's current version: a chunk the recorder added
    // since the read above stays.
    recording::ManifestHandle handle{folder, std::move(*manifest)};
    auto written = recording::update_session_manifest(handle, [&](records::SessionManifest& m) {
      // An empty list counts as a value and clears the attendees; an absent one leaves them as
      // they are.
      if (update.attendees) m.attendees = *update.attendees;
      if (update.created_at_unix_seconds)
        m.created_at_unix_seconds = *update.created_at_unix_seconds;
    });
    if (!written) return std::unexpected(LibraryError::from_recording(written.error()));
  }
  // A change of attendees or date alone ends here and leaves meta.json unedited.
  if (!update.title && !update.tag_ids) return {};
  return edit_session_tags(ctx, folder, [&](records::SessionMeta& meta) {
    if (update.title) {
      // The old time must be copied out before the assignment below replaces the title together
      // with its stamp. Without an earlier title, the stamp from the scratch record stays.
      const std::optional<std::int64_t> held =
          meta.title ? std::optional(meta.title->updated_at_unix_seconds) : std::nullopt;
      meta.title = titled.title;
      if (held) meta.title->updated_at_unix_seconds = records::edit_time_over(*held, now);
    }
    if (update.tag_ids) set_tag_memberships(meta.tag_ids, *update.tag_ids, now);
  });
}

Result<void> session_assign_tags(const LibraryContext& ctx, const fs::path& folder,
                                 const std::vector<std::string>& tag_ids) {
  // The caller passes no session id, so the folder's name stands in for it in the not-found error.
  if (auto present = require_folder(folder, folder_id(folder)); !present) return present;
  const std::int64_t now = ctx.now();
  return edit_session_tags(ctx, folder, [&](records::SessionMeta& meta) {
    set_tag_memberships(meta.tag_ids, tag_ids, now);
  });
}

}  // namespace tamsu::library
