#include "tamsu/phone_sync/inbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/inbox_paths.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInboxLog = "tamsu::phone_sync";
constexpr std::string_view kMarkerSuffix = ".plaintext";

bool is_reserved_upload_name(std::string_view name) {
  if (name.ends_with(kMarkerSuffix)) return true;
  const std::size_t slash = name.rfind('/');
  return detail::is_inbox_temp_name(slash == std::string_view::npos ? name
                                                                    : name.substr(slash + 1));
}

std::string staged_label(std::string_view phone, std::string_view session, std::string_view name) {
  return fmt::format("sessions/{}/{}/{}", phone_folder_name(phone), session, name);
}

// Writes the device file unless a regular one is there already.
std::expected<void, InboxError> ensure_device_file(const fs::path& phone_dir,
                                                   std::string_view phone) {
  const fs::path device = phone_dir / "device";
  if (detail::is_regular_no_follow(device)) return {};
  if (auto made = detail::make_folders(phone_dir); !made) return made;
  if (!syncsafe::write_atomic_synced(device, syncsafe::as_bytes(phone)))
    return std::unexpected(InboxError::Io);
  return {};
}

}  // namespace

std::string_view inbox_error_name(InboxError error) {
  switch (error) {
    case InboxError::BadName:
      return "bad name";
    case InboxError::HashMismatch:
      return "hash mismatch";
    case InboxError::TooLarge:
      return "too large";
    case InboxError::Entombed:
      return "entombed";
    case InboxError::Io:
      return "i/o";
  }
  return "i/o";
}

std::string phone_folder_name(std::string_view device_id) { return common::sha256_hex(device_id); }

bool is_session_name(std::string_view name) {
  constexpr std::string_view prefix = "tamsu-";
  if (!name.starts_with(prefix)) return false;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 12) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace detail {

bool is_inbox_temp_name(std::string_view last) {
  if (last.ends_with(".tmp")) return true;
  for (std::size_t at = last.find(".tmp."); at != std::string_view::npos;
       at = last.find(".tmp.", at + 1)) {
    const std::size_t next = at + 5;
    if (next < last.size() && last[next] >= '0' && last[next] <= '9') return true;
  }
  return false;
}

std::mutex& staged_file_replace_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool starts_sealed(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && syncsafe::as_text(bytes.first(4)) == "TSE1";
}

bool is_real_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_regular_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::expected<void, InboxError> make_folders(const fs::path& folder) {
  if (!syncsafe::create_dir_all_retrying(folder)) return std::unexpected(InboxError::Io);
  return {};
}

std::expected<void, InboxError> remove_folder_if_present(const fs::path& folder) {
  if (!is_real_folder(folder)) return {};
  auto removed = syncsafe::remove_dir_all_retrying(folder);
  if (!removed && removed.error().kind() != syncsafe::IoErrorKind::NotFound)
    return std::unexpected(InboxError::Io);
  return {};
}

std::expected<void, sealfile::SealError> replace_synced(const fs::path& target,
                                                        const FileFill& fill) {
  const fs::path temp = syncsafe::temp_sibling_path(target);
  auto fail = [&temp](sealfile::SealError error) -> std::expected<void, sealfile::SealError> {
    (void)syncsafe::remove_file_retrying(temp);
    return std::unexpected(std::move(error));
  };
  auto io = [&fail](syncsafe::IoError error) { return fail(sealfile::SealError::io(error)); };
  {
    auto file = syncsafe::create_file_retrying(temp);
    if (!file) return io(file.error());
    if (auto filled = fill(*file); !filled) return fail(filled.error());
    if (auto synced = file->sync(); !synced) return io(synced.error());
    if (auto closed = file->close(); !closed) return io(closed.error());
  }
  {
    std::lock_guard replace(staged_file_replace_mutex());
    if (auto renamed = syncsafe::rename_retrying(temp, target); !renamed)
      return io(renamed.error());
  }
  if (auto synced = syncsafe::sync_folder_retrying(target.parent_path()); !synced)
    return std::unexpected(sealfile::SealError::io(synced.error()));
  return {};
}

std::expected<void, InboxError> check_upload(std::span<const std::uint8_t> body,
                                             std::string_view digest,
                                             const UploadDigest& tagged_digest) {
  if (body.size() > kMaxInboxUpload) return std::unexpected(InboxError::TooLarge);
  if (tagged_digest(body) != digest) return std::unexpected(InboxError::HashMismatch);
  return {};
}

std::expected<void, InboxError> check_upload(std::span<const std::uint8_t> body,
                                             std::string_view digest) {
  return check_upload(body, digest, [](std::span<const std::uint8_t> bytes) {
    return common::sha256_tagged_hex(bytes);
  });
}

std::expected<std::optional<sealfile::ContentPublicKey>, InboxError> upload_seal_key(
    const PhoneInbox& inbox, std::span<const std::uint8_t> body, std::string_view what,
    std::string_view who) {
  if (sealfile::is_envelope_v2(syncsafe::as_text(body))) return std::nullopt;
  auto key = inbox.sealing().active_content_key();
  if (!key) {
    TAMSU_WARN(kInboxLog, "sync: {} seal {}: this profile has no content key", what, who);
    return std::unexpected(InboxError::Io);
  }
  return key;
}

namespace {

// Writes what it is given to the file and hands every whole 4 MiB written
// to the disk at once, so the disk writes while the rest is sealed and the
// flush before the rename waits for the last few megabytes instead of the
// whole body.
class WritebackSink {
 public:
  explicit WritebackSink(syncsafe::File& file) : file_(file) {}
  std::expected<void, syncsafe::IoError> operator()(sealfile::ByteView bytes) {
    constexpr std::uint64_t kStep = std::uint64_t{4} << 20;
    for (std::size_t done = 0; done < bytes.size();) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - done, kStep));
      if (auto wrote = file_.write_all(bytes.subspan(done, size)); !wrote) return wrote;
      done += size;
      written_ += size;
      if (written_ - handed_ >= kStep) {
        const std::uint64_t until = written_ - written_ % kStep;
        start_writeback(file_.fd(), handed_, until - handed_);
        handed_ = until;
      }
    }
    return {};
  }

 private:
  syncsafe::File& file_;
  std::uint64_t written_ = 0;
  std::uint64_t handed_ = 0;
};

}  // namespace

void start_writeback(int fd, std::uint64_t offset, std::uint64_t size) {
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size),
                          SYNC_FILE_RANGE_WRITE);
}

std::expected<void, InboxError> write_upload(const fs::path& target, std::string_view label,
                                             const std::optional<sealfile::ContentPublicKey>& key,
                                             std::span<const std::uint8_t> body,
                                             std::string_view what, std::string_view who) {
  auto written =
      replace_synced(target, [&](syncsafe::File& file) -> std::expected<void, sealfile::SealError> {
        WritebackSink sink(file);
        if (!key) {
          if (auto wrote = sink(body); !wrote)
            return std::unexpected(sealfile::SealError::io(wrote.error()));
          return {};
        }
        return sealfile::seal_to_public_key_streamed(*key, syncsafe::as_bytes(label), body,
                                                     std::ref(sink));
      });
  if (!written) {
    const bool io = written.error().kind() == sealfile::SealErrorKind::Io;
    TAMSU_WARN(kInboxLog, "sync: {} {} {}: {}", what, io ? "write" : "seal", who,
               written.error().display());
    return std::unexpected(InboxError::Io);
  }
  return {};
}

namespace {

// The file read straight into the buffer that will hold what it opens to:
// a sealed file's header apart and the rest into `body`, opened there; a
// plain file whole into `body`. Nothing when it cannot be read in one go
// of the size it had (it grew meanwhile) or at all.
struct ReadUpload {
  std::array<std::uint8_t, sealfile::kSealedEnvelopeHeader> head{};
  std::size_t head_size = 0;
  sealfile::SecretBytes body;
};

std::optional<ReadUpload> read_upload(const fs::path& path) {
  auto file = syncsafe::open_retrying(path);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size) return std::nullopt;
  ReadUpload read;
  auto head = file->read_up_to(read.head);
  if (!head) return std::nullopt;
  read.head_size = *head;
  const bool sealed = starts_sealed(std::span<const std::uint8_t>(read.head.data(), *head));
  const std::size_t rest = *size > read.head_size ? *size - read.head_size : 0;
  std::size_t filled = 0;
  if (sealed) {
    read.body = sealfile::SecretBytes(rest);
  } else {
    read.body = sealfile::SecretBytes(read.head_size + rest);
    std::copy_n(read.head.begin(), read.head_size, read.body.data());
    sealfile::wipe_bytes(read.head.data(), read.head.size());
    filled = read.head_size;
    read.head_size = 0;
  }
  auto got = file->read_up_to(read.body.mutable_span().subspan(filled));
  if (!got) return std::nullopt;
  std::uint8_t more = 0;
  auto beyond = file->read_up_to(std::span<std::uint8_t>(&more, 1));
  if (!beyond || *beyond != 0) return std::nullopt;
  read.body.resize(filled + *got);
  return read;
}

}  // namespace

std::optional<sealfile::SecretBytes> open_upload(const PhoneInbox& inbox, const fs::path& path,
                                                 std::string_view label, std::string_view what,
                                                 std::string_view who) {
  if (auto read = read_upload(path)) {
    if (read->head_size == 0) return std::move(read->body);
    const std::span<const std::uint8_t> head(read->head.data(), read->head_size);
    auto opened = inbox.sealing().open_in_place_with_held_content_keys(syncsafe::as_bytes(label),
                                                                       head, read->body);
    if (!opened) {
      TAMSU_WARN(kInboxLog, "sync: {} open {}: {}", what, who, opened.error().display());
      return std::nullopt;
    }
    return std::move(read->body);
  }
  // A file that changed size while read: read whole, as it is now.
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::nullopt;
  if (!starts_sealed(*bytes)) {
    auto plain = sealfile::SecretBytes::copy_of(*bytes);
    std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
    return plain;
  }
  auto opened = inbox.sealing().open_with_held_content_keys(syncsafe::as_bytes(label), *bytes);
  if (!opened) {
    TAMSU_WARN(kInboxLog, "sync: {} open {}: {}", what, who, opened.error().display());
    return std::nullopt;
  }
  return std::move(*opened);
}

}  // namespace detail

PhoneInbox::PhoneInbox(fs::path dir, sealfile::SealingState& sealing)
    : dir_(std::move(dir)), sealing_(&sealing) {}

PhoneInbox PhoneInbox::of_profile(const profile::AppState& state) {
  return PhoneInbox(phone_inbox_dir(state));
}

fs::path PhoneInbox::phone_sessions_dir(std::string_view phone) const {
  return dir_ / "sessions" / phone_folder_name(phone);
}

std::optional<fs::path> PhoneInbox::staged_file_path(std::string_view phone,
                                                     std::string_view session,
                                                     std::string_view name) const {
  if (!records::is_phone_session_id(session) || !records::is_safe_relative_path(name))
    return std::nullopt;
  return phone_sessions_dir(phone) / std::string(session) / std::string(name);
}

std::expected<void, InboxError> PhoneInbox::store_staged_file(
    std::string_view phone, std::string_view session, std::string_view name,
    std::string_view digest, std::span<const std::uint8_t> body) const {
  if (is_reserved_upload_name(name)) return std::unexpected(InboxError::BadName);
  auto path = staged_file_path(phone, session, name);
  if (!path) return std::unexpected(InboxError::BadName);
  if (auto checked = detail::check_upload(body, digest); !checked) return checked;
  const std::string who = fmt::format("{}/{}", session, name);
  auto key = detail::upload_seal_key(*this, body, "inbox", who);
  if (!key) return std::unexpected(key.error());
  if (auto device = ensure_device_file(phone_sessions_dir(phone), phone); !device) return device;
  if (auto made = detail::make_folders(path->parent_path()); !made) return made;
  return detail::write_upload(*path, staged_label(phone, session, name), *key, body, "inbox", who);
}

std::optional<sealfile::SecretBytes> PhoneInbox::open_inbox_file(std::string_view phone,
                                                                 std::string_view session,
                                                                 std::string_view name) const {
  auto path = staged_file_path(phone, session, name);
  if (!path) return std::nullopt;
  return detail::open_upload(*this, *path, staged_label(phone, session, name), "inbox",
                             fmt::format("{}/{}", session, name));
}

bool PhoneInbox::staged_file_matches(std::string_view phone, std::string_view session,
                                     std::string_view name, std::string_view digest) const {
  auto bytes = open_inbox_file(phone, session, name);
  return bytes && common::sha256_tagged_hex(bytes->span()) == digest;
}

std::expected<void, InboxError> PhoneInbox::set_plaintext_marker(
    std::string_view phone, std::string_view session, std::string_view name,
    std::optional<std::string_view> text) const {
  auto path = staged_file_path(phone, session, fmt::format("{}{}", name, kMarkerSuffix));
  if (!path) return std::unexpected(InboxError::BadName);
  if (!text) {
    if (!detail::is_regular_no_follow(*path)) return {};
    auto removed = syncsafe::remove_file_retrying(*path);
    if (!removed && removed.error().kind() != syncsafe::IoErrorKind::NotFound)
      return std::unexpected(InboxError::Io);
    return {};
  }
  if (!detail::is_real_folder(phone_sessions_dir(phone) / std::string(session)))
    return std::unexpected(InboxError::Io);
  if (auto made = detail::make_folders(path->parent_path()); !made) return made;
  if (!syncsafe::write_atomic_synced(*path, syncsafe::as_bytes(*text)))
    return std::unexpected(InboxError::Io);
  return {};
}

std::optional<std::string> PhoneInbox::read_plaintext_marker(std::string_view phone,
                                                             std::string_view session,
                                                             std::string_view name) const {
  auto path = staged_file_path(phone, session, fmt::format("{}{}", name, kMarkerSuffix));
  if (!path) return std::nullopt;
  auto text = syncsafe::read_to_string_retrying(*path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<fs::path> PhoneInbox::list_subdirs(std::string_view area) const {
  std::vector<fs::path> folders;
  for (auto& entry : list_dir_names(dir_ / std::string(area))) {
    if (detail::is_real_folder(entry.path)) folders.push_back(std::move(entry.path));
  }
  return folders;
}

std::vector<StagedSession> PhoneInbox::list_staged_sessions() const {
  // Each phone's names sorted apart and the phones in device order: the
  // same order as sorting every pair, without comparing the device ids of
  // thousands of sessions.
  struct Phone {
    std::string device_id;
    std::vector<std::string> sessions;
  };
  std::vector<Phone> phones;
  std::size_t count = 0;
  for (const fs::path& phone_dir : list_subdirs("sessions")) {
    auto device = syncsafe::read_to_string_retrying(phone_dir / "device");
    if (!device) {
      TAMSU_WARN(kInboxLog, "sync: staged files at {} name no device", phone_dir.string());
      continue;
    }
    auto names = list_folder_names(phone_dir, is_session_name);
    count += names.size();
    phones.push_back({std::move(*device), std::move(names)});
  }
  std::sort(phones.begin(), phones.end(),
            [](const Phone& a, const Phone& b) { return a.device_id < b.device_id; });
  std::vector<StagedSession> sessions;
  sessions.reserve(count);
  for (std::size_t first = 0; first < phones.size();) {
    // Two folders naming one device (a copy) are listed as one phone.
    std::size_t end = first + 1;
    std::vector<std::string>& names = phones[first].sessions;
    for (; end < phones.size() && phones[end].device_id == phones[first].device_id; ++end)
      std::move(phones[end].sessions.begin(), phones[end].sessions.end(),
                std::back_inserter(names));
    std::sort(names.begin(), names.end());
    for (std::string& name : names) sessions.push_back({phones[first].device_id, std::move(name)});
    first = end;
  }
  return sessions;
}

std::expected<void, InboxError> PhoneInbox::remove_phone_inbox(std::string_view phone) const {
  const std::string folder = phone_folder_name(phone);
  for (const char* area : {"sessions", "claims", "records"}) {
    if (auto removed = detail::remove_folder_if_present(dir_ / area / folder); !removed)
      return removed;
  }
  return {};
}

std::expected<void, InboxError> store_uploaded_file(const PhoneInbox& inbox, std::string_view phone,
                                                    std::string_view session, std::string_view name,
                                                    std::string_view digest,
                                                    std::span<const std::uint8_t> body,
                                                    const EnvelopeKeys& keys) {
  if (auto stored = inbox.store_staged_file(phone, session, name, digest, body); !stored)
    return stored;
  if (name != "live_transcript.jsonl") return {};
  std::optional<std::string> content_digest;
  if (sealfile::is_envelope_v2(syncsafe::as_text(body))) {
    if (keys.secret_key != nullptr) {
      // The opened content is wiped when it goes.
      auto opened =
          sealfile::open_envelope_v2(syncsafe::as_text(body), *keys.secret_key, keys.device_id);
      if (opened) content_digest = common::sha256_tagged_hex(opened->span());
    }
  } else {
    content_digest = common::sha256_tagged_hex(body);
  }
  return inbox.set_plaintext_marker(
      phone, session, name,
      content_digest ? std::optional<std::string_view>(*content_digest) : std::nullopt);
}

}  // namespace tamsu::phone_sync
