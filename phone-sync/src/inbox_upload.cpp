#include "tamsu/phone_sync/inbox_upload.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadLog = "tamsu::phone_sync";

bool is_json_space(std::uint8_t byte) {
  return byte == ' ' || byte == '\n' || byte == '\t' || byte == '\r';
}

}  // namespace

struct StagedUpload::State {
  enum class Mode : std::uint8_t { Undecided, Held, Sealed };

  const PhoneInbox* inbox = nullptr;
  std::string phone;
  std::string session;
  std::string name;
  std::string who;
  std::string label;
  fs::path target;
  Mode mode = Mode::Undecided;
  common::Sha256Stream hash;
  std::uint64_t size = 0;
  bool too_large = false;
  // A seal or write failed (logged); `keep` gives Io.
  bool failed = false;
  // What came before the mode was known, and a held body.
  std::string held;
  fs::path temp;
  syncsafe::File file;
  std::optional<detail::WritebackSink> sink;
  sealfile::SealSink write_out;
  std::optional<sealfile::PublicKeyStreamSealer> sealer;

  ~State() { drop_temp(); }

  void drop_temp() {
    if (temp.empty()) return;
    file = syncsafe::File();
    (void)syncsafe::remove_file_retrying(temp);
    temp.clear();
  }

  void fail_write(std::string_view step, std::string_view why) {
    TAMSU_WARN(kUploadLog, "sync: inbox {} {}: {}", step, who, why);
    failed = true;
    sealer.reset();
    drop_temp();
  }

  // The first bytes decided it is no envelope: the seal starts, and what
  // was held goes first.
  void start_sealing(std::span<const std::uint8_t> first) {
    mode = Mode::Sealed;
    auto key = detail::upload_seal_key(*inbox, first, "inbox", who);
    if (!key || !*key) {
      failed = true;
      return;
    }
    const fs::path incoming = incoming_uploads_dir(*inbox);
    if (!detail::make_folders(incoming)) {
      fail_write("write", "the incoming folder cannot be made");
      return;
    }
    temp = syncsafe::temp_sibling_path(incoming / "upload");
    auto made = syncsafe::create_file_retrying(temp);
    if (!made) {
      temp.clear();
      fail_write("write", made.error().display());
      return;
    }
    file = std::move(*made);
    sink.emplace(file);
    write_out = [this](std::span<const std::uint8_t> bytes) { return (*sink)(bytes); };
    auto begun =
        sealfile::PublicKeyStreamSealer::begin(**key, syncsafe::as_bytes(label), write_out);
    if (!begun) {
      fail_write(begun.error().kind() == sealfile::SealErrorKind::Io ? "write" : "seal",
                 begun.error().display());
      return;
    }
    sealer.emplace(std::move(*begun));
  }

  void seal(std::span<const std::uint8_t> piece) {
    if (failed || !sealer) return;
    if (auto sealed = sealer->update(piece, write_out); !sealed) {
      fail_write(sealed.error().kind() == sealfile::SealErrorKind::Io ? "write" : "seal",
                 sealed.error().display());
    }
  }

  std::expected<void, InboxError> place() {
    if (failed || !sealer) return std::unexpected(InboxError::Io);
    auto io = [this](std::string_view why) -> std::expected<void, InboxError> {
      fail_write("write", why);
      return std::unexpected(InboxError::Io);
    };
    if (auto sealed = sealer->finish(write_out); !sealed) return io(sealed.error().display());
    if (auto synced = file.sync(); !synced) return io(synced.error().display());
    if (auto closed = file.close(); !closed) return io(closed.error().display());
    if (auto device = detail::ensure_device_file(inbox->phone_sessions_dir(phone), phone); !device)
      return device;
    if (auto made = detail::make_folders(target.parent_path()); !made) return made;
    {
      std::lock_guard replace(detail::staged_file_replace_mutex());
      if (auto renamed = syncsafe::rename_retrying(temp, target); !renamed)
        return io(renamed.error().display());
    }
    temp.clear();
    if (auto synced = syncsafe::sync_folder_retrying(target.parent_path()); !synced) {
      TAMSU_WARN(kUploadLog, "sync: inbox write {}: {}", who, synced.error().display());
      return std::unexpected(InboxError::Io);
    }
    return {};
  }
};

fs::path incoming_uploads_dir(const PhoneInbox& inbox) { return inbox.dir() / "incoming"; }

std::expected<StagedUpload, InboxError> StagedUpload::begin(const PhoneInbox& inbox,
                                                            std::string_view phone,
                                                            std::string_view session,
                                                            std::string_view name,
                                                            std::uint64_t announced) {
  if (detail::is_reserved_upload_name(name)) return std::unexpected(InboxError::BadName);
  auto path = inbox.staged_file_path(phone, session, name);
  if (!path) return std::unexpected(InboxError::BadName);
  if (announced > kMaxInboxUpload) return std::unexpected(InboxError::TooLarge);
  auto state = std::make_unique<State>();
  state->inbox = &inbox;
  state->phone = std::string(phone);
  state->session = std::string(session);
  state->name = std::string(name);
  state->who = fmt::format("{}/{}", session, name);
  state->label = detail::staged_label(phone, session, name);
  state->target = std::move(*path);
  // Its content's digest is taken from the whole body when it is kept.
  if (name == "live_transcript.jsonl") state->mode = State::Mode::Held;
  return StagedUpload(std::move(state));
}

StagedUpload::StagedUpload(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedUpload::~StagedUpload() = default;
StagedUpload::StagedUpload(StagedUpload&&) noexcept = default;
StagedUpload& StagedUpload::operator=(StagedUpload&&) noexcept = default;

void StagedUpload::write(std::span<const std::uint8_t> piece) {
  State& s = *state_;
  if (s.too_large) return;
  if (piece.size() > kMaxInboxUpload - s.size) {
    s.too_large = true;
    s.held.clear();
    s.held.shrink_to_fit();
    s.sealer.reset();
    s.drop_temp();
    return;
  }
  s.hash.update(piece);
  s.size += piece.size();
  if (s.mode == State::Mode::Undecided) {
    const auto first = std::find_if_not(piece.begin(), piece.end(), is_json_space);
    if (first != piece.end() && *first != '{' && *first != '[') {
      std::string before = std::move(s.held);
      s.held = std::string();
      s.start_sealing(piece);
      s.seal(syncsafe::as_bytes(before));
      s.seal(piece);
      return;
    }
    if (first != piece.end()) s.mode = State::Mode::Held;
  }
  if (s.mode == State::Mode::Sealed) {
    s.seal(piece);
  } else {
    s.held.append(syncsafe::as_text(piece));
  }
}

std::string StagedUpload::digest() const { return state_->hash.tagged_hex(); }

std::uint64_t StagedUpload::size() const { return state_->size; }

std::uint64_t StagedUpload::held() const { return state_->held.size(); }

std::expected<void, InboxError> StagedUpload::keep(std::string_view digest,
                                                   const EnvelopeKeys& keys) {
  State& s = *state_;
  if (s.too_large) return std::unexpected(InboxError::TooLarge);
  if (s.hash.tagged_hex() != digest) return std::unexpected(InboxError::HashMismatch);
  if (s.mode != State::Mode::Sealed) {
    return store_uploaded_file(*s.inbox, s.phone, s.session, s.name, digest,
                               syncsafe::as_bytes(s.held), keys);
  }
  return s.place();
}

std::size_t remove_stale_uploads(const PhoneInbox& inbox, std::chrono::seconds age) {
  std::error_code ec;
  std::size_t removed = 0;
  const auto oldest_kept = fs::file_time_type::clock::now() - age;
  for (fs::directory_iterator it(incoming_uploads_dir(inbox), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->last_write_time(entry_ec) > oldest_kept || entry_ec)
      continue;
    if (syncsafe::remove_file_retrying(it->path())) ++removed;
  }
  return removed;
}

}  // namespace tamsu::phone_sync
