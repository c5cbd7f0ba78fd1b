#include "tamsu/phone_sync/sync_events.hpp"

#include <charconv>

#include <fmt/format.h>

#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kTarget = "phone_sync";
// Session numbers from here on are kept for sessions renumbered on import.
constexpr std::uint64_t kRenumberedFrom = 900'000'000'000;

json::Writer compact() { return json::Writer(json::WriterOptions{json::Layout::Compact}); }

std::string finished(json::Writer&& writer) {
  auto text = std::move(writer).finish();
  return text ? std::move(*text) : std::string("null");
}

}  // namespace

std::string sync_gated_payload(const SyncGated& event) {
  auto w = compact();
  w.begin_object();
  w.member("device_id", event.device_id);
  w.member("platform", event.platform);
  w.member("out_of_date", event.phone_out_of_date ? "phone" : "desktop");
  w.end_object();
  return finished(std::move(w));
}

std::string sync_refused_payload(const SyncRefused& event) {
  auto w = compact();
  w.begin_object();
  w.member("device_id", event.device_id);
  w.member("session", event.session);
  w.member("reason", event.reason);
  w.member("title", event.title);
  w.member("recorded_at_unix_seconds", event.recorded_at_unix_seconds);
  w.end_object();
  return finished(std::move(w));
}

std::string import_progress_payload(const ImportProgress& event) {
  auto w = compact();
  w.begin_object();
  w.member("device_id", event.device_id);
  w.member("device_name", event.device_name);
  w.member("session", event.session);
  w.member("library_session", event.library_session);
  w.member("stage", event.stage);
  w.member("received", event.received);
  w.member("total", event.total);
  w.member("title", event.title);
  w.end_object();
  return finished(std::move(w));
}

std::string sync_withdrawn_payload(const SyncWithdrawn& event) {
  auto w = compact();
  w.begin_object();
  w.member("device_id", event.device_id);
  w.member("session", event.session);
  w.end_object();
  return finished(std::move(w));
}

std::optional<std::uint64_t> session_recorded_at(std::string_view session) {
  constexpr std::string_view kPrefix = "tamsu-";
  if (!session.starts_with(kPrefix)) return std::nullopt;
  const auto digits = session.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value >= kRenumberedFrom) return std::nullopt;
  return value;
}

namespace {

void send(const EmitEvent& emit, std::string_view name, std::string_view payload,
          std::string_view failure) {
  if (!emit) return;
  if (auto error = emit(name, payload)) {
    TAMSU_WARN(kTarget, "{}", fmt::format(fmt::runtime(failure), *error));
  }
}

}  // namespace

void SyncEventPort::changed() const {
  send(emit, kSyncChangedEvent, "null", "sync: status change not emitted: {}");
}
void SyncEventPort::gated(const SyncGated& event) const {
  send(emit, kSyncGatedEvent, sync_gated_payload(event),
       "sync: version gate event not emitted: {}");
}
void SyncEventPort::refused(const SyncRefused& event) const {
  send(emit, kSyncRefusedEvent, sync_refused_payload(event), "sync: refused event not emitted: {}");
}
void SyncEventPort::import(const ImportProgress& event) const {
  send(emit, kSyncImportEvent, import_progress_payload(event),
       "sync: import progress not emitted: {}");
}
void SyncEventPort::withdrawn(const SyncWithdrawn& event) const {
  send(emit, kSyncWithdrawnEvent, sync_withdrawn_payload(event),
       "sync: withdrawn event not emitted: {}");
}
void SyncEventPort::library(std::string_view kind, std::string_view session) const {
  if (library_changed) library_changed(kind, session);
}

std::string quoted_peer_text(std::string_view text, std::size_t max_chars) {
  std::string out = "\"";
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < max_chars) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The length of a well-formed UTF-8 sequence; a stray byte is one.
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 1;
    if (i + length > text.size()) length = 1;
    std::uint32_t code = byte;
    bool valid = length == 1 ? byte < 0x80 : true;
    if (length > 1) {
      code = byte & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) valid = false;
        code = (code << 6) | (next & 0x3F);
      }
      if (!valid) length = 1;
    }
    const bool bidi = (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) ||
                      code == 0x200E || code == 0x200F || code == 0x061C;
    if (!valid) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F) || bidi) {
      out += fmt::format("\\u{{{:x}}}", code);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
    ++chars;
  }
  out += '"';
  return out;
}

}  // namespace tamsu::phone_sync
