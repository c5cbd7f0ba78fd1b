/*
 * Builds the callables through which phone sync reaches the profile: uploads go into the phone
 * inbox, staged sessions are imported from it, staged profile records are merged, and questions
 * about a session's origin are answered. Each factory opens one inbox over the profile and shares
 * it among its callables, which also keep plain pointers to the app state and the vault, so both
 * must outlive them. Envelope keys are fetched during a call, not when the ports are made.
 * Uploads, imports and merges first take a writer pass and refuse, each in its own way, while the
 * profile is being moved.
 */
#include "tamsu/app/sync/sync_import_ports.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tamsu/app/sync/sync_merge_ports.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/import.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/inbox_records.hpp"
#include "tamsu/phone_sync/inbox_upload.hpp"
#include "tamsu/phone_sync/origins.hpp"
#include "tamsu/phone_sync/phones.hpp"
#include "tamsu/phone_sync/profile_merge.hpp"
#include "tamsu/phone_sync/staged.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::app {
namespace {

// The identity's envelope key, held while a port runs.
struct Keys {
  phone_sync::IdentityX25519Secret secret;
  // Device ids from the identity's pairing list, handed to the import as its set of paired phones.
  // The transparent comparator allows lookup by string_view without building a string.
  std::set<std::string, std::less<>> paired;
  // The result points into this object, so the Keys must stay alive and unmoved for as long as the
  // view, or a context built from it, is in use.
  phone_sync::EnvelopeKeys view() const { return {&secret.secret, secret.device_id}; }
};

// Empty both when the identity cannot be loaded and when it yields no X25519 secret; callers
// cannot tell the two apart. Ports call this on each run, so one made before the identity was
// available works once it is.
std::optional<Keys> identity_keys(const profile::AppState& state, vault::VaultState& vault) {
  auto identity = phone_sync::load_sync_identity(state, vault);
  if (!identity) return std::nullopt;
  auto secret = phone_sync::identity_x25519_secret(**identity);
  if (!secret) return std::nullopt;
  Keys keys{std::move(*secret), {}};
  for (const auto& phone : (*identity)->paired) keys.paired.insert(phone.device_id);
  return keys;
}

std::filesystem::path sessions_dir(const profile::AppState& state) {
  return state.profile_dir() / "sessions";
}

// Busy: the phone tries again later.
constexpr int kMovingStatus = 503;

// A staged session as the import will read it: without the chunks the
// desktop cut from its session in the library.
phone_sync::StagedContext staged_of(const phone_sync::PhoneInbox& inbox,
                                    const profile::AppState& state, std::string device_id,
                                    std::string session, const Keys& keys) {
  // The last field starts empty because chunks_cut_here needs the context itself, with the inbox,
  // ids and keys already filled in, to work out what belongs there. The context borrows the inbox
  // and the caller's keys; both must outlive it.
  phone_sync::StagedContext staged{
      &inbox, std::move(device_id), std::move(session), keys.view(), {}};
  staged.cut_here = phone_sync::chunks_cut_here(staged, sessions_dir(state));
  return staged;
}

// The phone's own mistakes become 4xx and a failure on the desktop 500: a body over the limit
// gives 413, a wrong digest 400. The switch has no default, so a compiler that checks enum
// switches can point out a new error, which would otherwise fall through to 500.
int upload_status(phone_sync::InboxError error) {
  switch (error) {
    case phone_sync::InboxError::BadName:
    case phone_sync::InboxError::HashMismatch:
      return 400;
    case phone_sync::InboxError::TooLarge:
      return 413;
    case phone_sync::InboxError::Entombed:
      return 409;
    case phone_sync::InboxError::Io:
      break;
  }
  return 500;
}

// A session file's store as the phone hears of it: the refusal's status,
// or the session's staged audio progress.
phone_sync::UploadOutcome stored_file_outcome(
    const std::expected<void, phone_sync::InboxError>& stored, const phone_sync::PhoneInbox& inbox,
    const profile::AppState& state, std::string_view device_id, std::string_view session,
    const Keys& keys) {
  phone_sync::UploadOutcome outcome;
  if (!stored) {
    outcome.status = upload_status(stored.error());
    return outcome;
  }
  // Read after the store, so the count includes the file just kept. It can be empty on success
  // too: a transcript stored for a session with no manifest staged has no total to count against.
  outcome.progress = phone_sync::staged_audio_progress(
      staged_of(inbox, state, std::string(device_id), std::string(session), keys));
  return outcome;
}

constexpr std::string_view kProfileKind = "profile";

// One phone's staged profile records in the inbox. The merge hashes the
// bytes the phone uploaded for its receipt, as the hello's digest is of
// them: only the inbox's own seal comes off here, and the phone's envelope
// is left for the merge to open.
phone_sync::StagedProfileFiles staged_profile_files(std::shared_ptr<phone_sync::PhoneInbox> inbox,
                                                    std::string device_id) {
  // The three callables hold their own copies of the inbox pointer and the device id, so the
  // struct stays usable after this function returns.
  phone_sync::StagedProfileFiles files;
  files.read = [inbox, device_id](std::string_view name) -> std::optional<std::string> {
    auto bytes = phone_sync::read_inbox_record(*inbox, device_id, kProfileKind, name);
    if (!bytes) return std::nullopt;
    // Copied into a string because the record's buffer goes away when the lambda returns.
    return std::string(syncsafe::as_text(bytes->span()));
  };
  files.remove = [inbox, device_id](std::string_view name) {
    phone_sync::remove_inbox_record(*inbox, device_id, kProfileKind, name);
  };
  files.write_receipt = [inbox, device_id](
                            std::string_view name, const std::string& digest,
                            const phone_sync::IdMap& ids) -> std::expected<void, std::string> {
    // The merge may have outlasted the phone's pairing: no receipt comes
    // back into the records its unpairing cleared.
    const auto staged = phone_sync::inbox_record_path(*inbox, device_id, kProfileKind, name);
    // A name that gives no path and a record that is no longer staged both leave this empty and
    // end in the same error. It is a named local, not a bare test, so that what it holds lasts
    // through the receipt's write below.
    const auto work = staged ? phone_sync::phone_work_while_staged(*staged) : std::nullopt;
    if (!work) return std::unexpected(std::string(phone_sync::kPhoneNoLongerPaired));
    // Retired id to surviving id: a phone tag "a" merged into the desktop's "b" is recorded as a
    // to b. The copy only changes the map's type to the one the receipt takes.
    const records::TextMap rewrite(ids.begin(), ids.end());
    auto written =
        phone_sync::write_merge_receipt(*inbox, device_id, kProfileKind, name, digest, rewrite);
    if (!written)
      return std::unexpected(std::string(phone_sync::inbox_error_name(written.error())));
    return {};
  };
  return files;
}

}  // namespace

// What the phone link writes into the profile (uploads, imports, merges)
// holds a pass: a profile move copies the folders and would leave behind
// whatever landed in a part it had passed. Refused while a move runs; the
// phone sends again, and the staged work waits for the next pass.
std::optional<common::WriterGate::Pass> phone_writing() {
  // Callers turn an empty result into their own refusal: 503 for an upload, Moving for an import,
  // false for a merge, Busy or NotSettled in the exchange. The pass counts only while it is held,
  // so keep it in a local until the write is done.
  auto pass = common::profile_writer_gate().enter(
      "a phone is syncing into the library \u2014 wait until it is done");
  if (!pass) return std::nullopt;
  return std::move(*pass);
}

// The returned ports hold pointers to the state and the vault, not copies. Only import_session
// uses after_decode, which is therefore moved into that one lambda.
phone_sync::ImportPorts sync_import_ports(const profile::AppState& state, vault::VaultState& vault,
                                          std::function<void()> after_decode) {
  using phone_sync::StagedSession;
  const auto* st = &state;
  auto* va = &vault;
  // One inbox for the whole set; it lives until the last port holding it is gone.
  auto inbox = std::make_shared<phone_sync::PhoneInbox>(phone_sync::PhoneInbox::of_profile(state));
  auto staged_context = [st, inbox](const StagedSession& staged, const Keys& keys) {
    return staged_of(*inbox, *st, staged.device_id, staged.session, keys);
  };
  phone_sync::ImportPorts ports;
  ports.list_staged = [inbox] { return inbox->list_staged_sessions(); };
  // A missing key reads as not ready, so the session simply stays staged. The test for keys must
  // come first, as the second half dereferences them.
  ports.ready = [st, va, staged_context](const StagedSession& staged) {
    auto keys = identity_keys(*st, *va);
    return keys && phone_sync::staged_session_ready(staged_context(staged, *keys));
  };
  // Looks at the kind alone: a record staged under another kind does not count as something for
  // the profile merge.
  ports.has_profile_records = [inbox](std::string_view device_id) {
    const auto staged = phone_sync::list_inbox_records(*inbox, device_id);
    return std::any_of(staged.begin(), staged.end(),
                       [](const auto& record) { return record.first == kProfileKind; });
  };
  // False covers a move in progress, a missing key and whatever the merge itself reports as false,
  // so it is no proof that nothing is staged. The pass is a local of the lambda and thus covers
  // the whole merge.
  ports.merge_profile = [st, va, inbox](std::string_view device_id) {
    auto writing = phone_writing();
    if (!writing) return false;
    // Without the identity's key no envelope opens, and the merge would
    // drop the phone's records as sealed to another desktop: they stay
    // staged for a pass that has it.
    auto keys = identity_keys(*st, *va);
    if (!keys) return false;
    phone_sync::PhoneProfileMerge merge;
    // The merge reads and writes the stores and sessions; it lists no
    // session for display, so neither the waiting test nor the vocabulary
    // is needed.
    merge.library.profile_dir = st->profile_dir();
    merge.library.clock = &st->clock();
    // A locked vault is passed as null, so the merge is given a vault only if it was open at this
    // point.
    merge.vault = va->is_unlocked() ? va : nullptr;
    merge.staged = staged_profile_files(inbox, std::string(device_id));
    // Points into the local keys, which is sound because the merge finishes before they go out of
    // scope.
    merge.agreement_secret = &keys->secret.secret;
    merge.desktop_device_id = keys->secret.device_id;
    // Lets workflows that name a tag or contact retired by the merge follow it to the surviving
    // id.
    merge.follow_workflows = sync_workflow_follow(*st);
    return phone_sync::merge_phone_profile(merge);
  };
  // Mind the argument order: the tombstone calls take the session before the device id, the other
  // inbox calls here the device id first. Both are strings, so a swap would compile.
  ports.is_tombstoned = [inbox](const StagedSession& staged) {
    return phone_sync::is_session_tombstoned(*inbox, staged.session, staged.device_id);
  };
  // Asks for the identity's signing key, not the envelope key the other ports use, since the
  // question is who issued the tombstone. With no identity or no signing key the answer is false,
  // the same as for a tombstone issued elsewhere.
  ports.deleted_here = [st, va, inbox](const StagedSession& staged) {
    auto identity = phone_sync::load_sync_identity(*st, *va);
    if (!identity) return false;
    auto key = phone_sync::identity_signing_key(**identity);
    return key && phone_sync::tombstone_issued_here(*inbox, staged.session, staged.device_id, *key);
  };
  // Returns the import's own result, or one of two refusals made here: Moving when no pass is to
  // be had, Io when the identity gives no key. The pass is taken first, so during a move the
  // caller hears Moving even if the key is missing too.
  ports.import_session =
      [st, va, inbox, after_decode = std::move(after_decode)](
          const StagedSession& staged) -> std::expected<std::string, phone_sync::ImportFailure> {
    auto writing = phone_writing();
    if (!writing) return std::unexpected(phone_sync::ImportFailure::Moving);
    auto keys = identity_keys(*st, *va);
    if (!keys) return std::unexpected(phone_sync::ImportFailure::Io);
    phone_sync::ImportContext context;
    // The context borrows the inbox and the keys; both outlive the import, which runs to its end
    // inside this call.
    context.inbox = inbox.get();
    context.sessions_dir = sessions_dir(*st);
    context.device_id = staged.device_id;
    context.session = staged.session;
    context.keys = keys->view();
    context.paired = keys->paired;
    // Copied, not moved: the port is called again for other sessions and has to keep its own.
    context.after_decode = after_decode;
    return phone_sync::import_phone_session(context);
  };
  // Gives the caller the gate itself. The remove_imported and refuse ports take no pass of their
  // own, so a caller that wants one around them gets it here.
  ports.writing = phone_writing;
  // The result is dropped on purpose: this port has no way to report a failed removal.
  ports.remove_imported = [st, inbox](const StagedSession& staged, std::string_view library) {
    (void)phone_sync::remove_imported_session(*inbox, sessions_dir(*st), staged.device_id, library);
  };
  // Reads the title of a session already in the library. An unreadable file, broken JSON, a
  // missing title and a title that is not a string all give an empty result.
  ports.imported_title = [st](std::string_view library) -> std::optional<std::string> {
    auto bytes = sealfile::read_session_file(sessions_dir(*st) / library / "manifest.json");
    if (!bytes) return std::nullopt;
    auto manifest = json::parse_json(syncsafe::as_text(*bytes));
    const json::JsonValue* title = manifest ? manifest->find("title") : nullptr;
    if (!title || !title->as_string()) return std::nullopt;
    // Returned by value, as the pointer leads into the parsed manifest that ends with this call.
    return *title->as_string();
  };
  // Works on the inbox's copy before import, hence the need for keys; no key gives no title.
  ports.staged_title = [st, va,
                        staged_context](const StagedSession& staged) -> std::optional<std::string> {
    auto keys = identity_keys(*st, *va);
    if (!keys) return std::nullopt;
    return phone_sync::staged_session_title(staged_context(staged, *keys));
  };
  // The pair is chunks staged, then chunks expected: {1, 2} after the first of two has arrived.
  ports.staged_progress =
      [st, va, staged_context](
          const StagedSession& staged) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    auto keys = identity_keys(*st, *va);
    if (!keys) return std::nullopt;
    return phone_sync::staged_audio_progress(staged_context(staged, *keys));
  };
  // The result reads the other way round from most ports: empty means the refusal was recorded, a
  // string names why it could not be.
  ports.refuse = [inbox](const StagedSession& staged,
                         std::string_view reason) -> std::optional<std::string> {
    // Two spellings are recognised; any other reason, a misspelt one included, is recorded as
    // Unsupported.
    const records::RefusalReason why = reason == "sealed" ? records::RefusalReason::Sealed
                                       : reason == "undecodable"
                                           ? records::RefusalReason::Undecodable
                                           : records::RefusalReason::Unsupported;
    auto refused = phone_sync::refuse_staged_session(*inbox, staged.device_id, staged.session, why);
    if (!refused) return std::string(phone_sync::import_failure_name(refused.error()));
    return std::nullopt;
  };
  return ports;
}

// Ports for the exchange, with the same lifetime rule as the import's. The caller gets an index
// from one port and passes it to adopt, so one pass over the session folders can serve several
// adoptions, but it does not show folders added since.
phone_sync::OriginPorts sync_origin_ports(const profile::AppState& state,
                                          vault::VaultState& vault) {
  const auto* st = &state;
  auto* va = &vault;
  auto inbox = std::make_shared<phone_sync::PhoneInbox>(phone_sync::PhoneInbox::of_profile(state));
  phone_sync::OriginPorts ports;
  ports.index = [st] { return phone_sync::index_sessions_by_origin(sessions_dir(*st)); };
  ports.folder_origin = [](const std::filesystem::path& folder) {
    return phone_sync::folder_origin_device(folder);
  };
  ports.adopt = [st, inbox](const phone_sync::OriginIndex& index, std::string_view device_id,
                            std::string_view phone_session, std::string_view audio) {
    return phone_sync::adopt_answered_session(*inbox, sessions_dir(*st), index, device_id,
                                              phone_session, audio);
  };
  // An empty list has several meanings: the claim holds the audio, there is no key, the manifest
  // is absent or does not open, or all chunks are staged. It must not be read as proof that the
  // session is complete.
  ports.missing_audio = [st, va, inbox](std::string_view device_id, std::string_view phone_session,
                                        bool holds_audio) -> std::vector<std::string> {
    // Answered before the keys are loaded, since neither the inbox nor the identity is needed for
    // it.
    if (holds_audio) return {};
    auto keys = identity_keys(*st, *va);
    if (!keys) return {};
    // No manifest yet, or one that does not open: nothing to want but the
    // manifest, which the exchange asks for itself.
    auto missing = phone_sync::missing_chunk_audio(
        staged_of(*inbox, *st, std::string(device_id), std::string(phone_session), *keys));
    if (!missing) return {};
    return std::move(*missing);
  };
  return ports;
}

// Stores an upload whose whole body is in memory. The order is the pass, then records, then keys:
// records are stored without the envelope key, so they are accepted even when the identity cannot
// be loaded, while a session file then gets 500.
std::function<phone_sync::UploadOutcome(const phone_sync::Upload&)> sync_upload_port(
    const profile::AppState& state, vault::VaultState& vault) {
  const auto* st = &state;
  auto* va = &vault;
  auto inbox = std::make_shared<phone_sync::PhoneInbox>(phone_sync::PhoneInbox::of_profile(state));
  return [st, va, inbox](const phone_sync::Upload& upload) {
    phone_sync::UploadOutcome outcome;
    auto writing = phone_writing();
    if (!writing) {
      outcome.status = kMovingStatus;
      return outcome;
    }
    const auto body = syncsafe::as_bytes(upload.body);
    // The session and file names together decide: profile/tags.json and tamsu-5/meta.json are
    // records, tamsu-5/manifest.json is a session file.
    if (phone_sync::inbox_record_kind(upload.session, upload.file)) {
      // Set before the store so that a refused record is also reported as no session file.
      outcome.session_file = false;
      auto stored = phone_sync::store_inbox_record(*inbox, upload.device_id, upload.session,
                                                   upload.file, upload.digest, body);
      if (!stored) outcome.status = upload_status(stored.error());
      return outcome;
    }
    auto keys = identity_keys(*st, *va);
    if (!keys) {
      outcome.status = 500;
      return outcome;
    }
    auto stored = phone_sync::store_uploaded_file(*inbox, upload.device_id, upload.session,
                                                  upload.file, upload.digest, body, keys->view());
    return stored_file_outcome(stored, *inbox, *st, upload.device_id, upload.session, *keys);
  };
}

namespace {

// Takes a session file piece by piece: write feeds the staged upload, digest tells the hash so
// far, and keep settles the file under the digest the caller expects. The envelope key is fetched
// only in keep, so an upload can start without one and end in 500. State and vault are references
// that must outlive the stream; the inbox is shared, so it lasts as long as the upload.
class InboxUploadStream : public phone_sync::UploadStream {
 public:
  InboxUploadStream(const profile::AppState& state, vault::VaultState& vault,
                    std::shared_ptr<phone_sync::PhoneInbox> inbox, phone_sync::UploadStart start,
                    phone_sync::StagedUpload upload, common::WriterGate::Pass writing)
      : state_(state),
        vault_(vault),
        inbox_(std::move(inbox)),
        start_(std::move(start)),
        writing_(std::move(writing)),
        upload_(std::move(upload)) {}

  void write(std::span<const std::uint8_t> piece) override { upload_.write(piece); }
  std::string digest() const override { return upload_.digest(); }
  std::uint64_t held() const override { return upload_.held(); }
  phone_sync::UploadOutcome keep(std::string_view digest) override {
    auto keys = identity_keys(state_, vault_);
    if (!keys) return phone_sync::UploadOutcome{500};
    auto stored = upload_.keep(digest, keys->view());
    return stored_file_outcome(stored, *inbox_, state_, start_.device_id, start_.session, *keys);
  }

 private:
  const profile::AppState& state_;
  vault::VaultState& vault_;
  std::shared_ptr<phone_sync::PhoneInbox> inbox_;
  // Kept for its device id and session, which keep needs to report the progress after the store.
  phone_sync::UploadStart start_;
  // Held from the first byte until the upload's own file is settled (so
  // declared before it, and let go after it).
  common::WriterGate::Pass writing_;
  phone_sync::StagedUpload upload_;
};

// A refusal known before the body (a bad name, a body too large) is
// answered after the checks like any store's.
class RefusedUploadStream : public phone_sync::UploadStream {
 public:
  explicit RefusedUploadStream(int status) : status_(status) {}
  // Hashes the body and stores nothing, so the digest is the real one for the checks made before
  // the refusal is given.
  void write(std::span<const std::uint8_t> piece) override { hash_.update(piece); }
  std::string digest() const override { return hash_.tagged_hex(); }
  std::uint64_t held() const override { return 0; }
  // The digest is ignored: the status was settled when the stream was opened.
  phone_sync::UploadOutcome keep(std::string_view) override {
    return phone_sync::UploadOutcome{status_};
  }

 private:
  int status_;
  common::Sha256Stream hash_;
};

}  // namespace

// Opens a stream for an upload whose body is still to come. A null result is no refusal: it tells
// the caller to collect the body and use the whole-body port. Refusals come as a stream that
// hashes the body and then answers with the status.
std::function<std::unique_ptr<phone_sync::UploadStream>(const phone_sync::UploadStart&)>
sync_open_upload_port(const profile::AppState& state, vault::VaultState& vault) {
  const auto* st = &state;
  auto* va = &vault;
  auto inbox = std::make_shared<phone_sync::PhoneInbox>(phone_sync::PhoneInbox::of_profile(state));
  return [st, va, inbox](
             const phone_sync::UploadStart& start) -> std::unique_ptr<phone_sync::UploadStream> {
    // Checked before the gate, so a record gives null during a move too, and the whole-body port
    // answers the 503.
    if (phone_sync::inbox_record_kind(start.session, start.file)) return nullptr;
    auto writing = phone_writing();
    if (!writing) return std::make_unique<RefusedUploadStream>(kMovingStatus);
    // The declared length is passed in, so a body that is too large can be refused before its
    // first byte.
    auto upload = phone_sync::StagedUpload::begin(*inbox, start.device_id, start.session,
                                                  start.file, start.length);
    if (!upload) return std::make_unique<RefusedUploadStream>(upload_status(upload.error()));
    // The pass moves into the stream and is held until the stream is destroyed, so a slow upload
    // keeps a profile move waiting all that time.
    return std::make_unique<InboxUploadStream>(*st, *va, inbox, start, std::move(*upload),
                                               std::move(*writing));
  };
}

// Wraps the two ports in place so that a pass is held while the original runs. Call it once the
// ports are filled in, and only once per set: a second call would wrap the wrappers and take two
// passes for each call.
void gate_exchange_writes(phone_sync::ExchangePorts& ports) {
  // An unset port stays unset. Wrapping it would make it look callable and throw bad_function_call
  // when used.
  if (auto hello = std::move(ports.apply_hello)) {
    ports.apply_hello = [hello = std::move(hello)](std::string_view device_id,
                                                   const records::PairedPhone& phone,
                                                   std::string_view body) {
      auto writing = phone_writing();
      if (!writing) return phone_sync::HelloOutcome{phone_sync::HelloOutcome::Kind::Busy};
      return hello(device_id, phone, body);
    };
  }
  if (auto tombstone = std::move(ports.apply_tombstone)) {
    ports.apply_tombstone = [tombstone = std::move(tombstone)](
                                std::string_view device_id, const records::PairedPhone& phone,
                                const records::TombstoneRecord& record) {
      auto writing = phone_writing();
      if (!writing) {
        // Tells the exchange that the tombstone was not dealt with, as the original port was not
        // called at all.
        return phone_sync::TombstoneOutcome{phone_sync::TombstoneOutcome::Kind::NotSettled};
      }
      return tombstone(device_id, phone, record);
    };
  }
}

}  // namespace tamsu::app
