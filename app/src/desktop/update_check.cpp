#include "tamsu/app/desktop/update_check.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/desktop/update_address.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/profile/app_state.hpp"

namespace tamsu::app {
namespace {

using Triple = std::array<std::uint32_t, 3>;

// A part that is empty, holds anything but digits (after one optional "+")
// or overflows reads as 0.
std::uint32_t version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

Triple version_triple(std::string_view text) {
  Triple triple{0, 0, 0};
  for (std::size_t i = 0; i < triple.size(); ++i) {
    auto dot = text.find('.');
    triple[i] = version_part(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return triple;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  });
}

const std::string* text_member(const json::JsonValue& object, std::string_view key) {
  const json::JsonValue* value = object.find(key);
  return value ? value->as_string() : nullptr;
}

std::optional<std::string> release_address(const json::JsonValue& manifest) {
  const std::string* url = text_member(manifest, "url");
  if (url == nullptr) {
    // The object's members are kept in byte order, so the first is the one
    // with the smallest key.
    const json::JsonValue* platforms = manifest.find("platforms");
    const auto* entries = platforms ? platforms->as_object() : nullptr;
    if (entries != nullptr && !entries->empty()) url = text_member(entries->begin()->second, "url");
  }
  // The interface opens this address; only https is handed on.
  if (url == nullptr || !starts_with_ascii_ci(*url, "https:")) return std::nullopt;
  return *url;
}

AppError check_failed(std::string text) { return AppError::provider(std::move(text)); }

}  // namespace

bool is_update_newer(std::optional<std::int64_t> released_at, std::string_view latest,
                     std::string_view current) {
  const bool greater = version_triple(latest) > version_triple(current);
  if (!released_at) return greater;
  if (*released_at < kUpdateReleaseThreshold) return false;
  return latest != current && greater;
}

std::expected<UpdateInfo, AppError> parse_update_manifest(std::string_view body) {
  auto manifest = json::parse_json(body);
  if (!manifest) {
    return std::unexpected(
        check_failed(fmt::format("update manifest parse: {}", manifest.error().to_string())));
  }
  const std::string* version = manifest->as_object() ? text_member(*manifest, "version") : nullptr;
  if (version == nullptr) return std::unexpected(check_failed("update manifest missing `version`"));

  UpdateInfo info;
  info.current = std::string(kUpdateCurrentVersion);
  info.latest = std::string(common::trim_white_space(*version));
  if (const std::string* notes = text_member(*manifest, "notes")) info.notes = *notes;
  info.url = release_address(*manifest);
  std::optional<std::int64_t> released_at;
  if (const json::JsonValue* at = manifest->find("released_at_unix")) released_at = at->as_i64();
  info.update_available =
      !info.latest.empty() && is_update_newer(released_at, info.latest, kUpdateCurrentVersion);
  return info;
}

std::expected<UpdateInfo, AppError> fetch_update_manifest(std::string_view url,
                                                          const UpdateCheckOptions& options) {
  http::ClientOptions client = options.client;
  client.follow_redirects = false;
  client.connect_timeout =
      std::min(client.connect_timeout, std::chrono::ceil<std::chrono::seconds>(options.total));
  // The client keeps both limits: the deadline covers the whole exchange,
  // and a body past the cap stops the transfer there.
  client.total_timeout = options.total;
  client.max_body_bytes = kUpdateManifestLimit;

  std::string body;
  http::StreamHandlers handlers;
  handlers.on_head = [](const http::ResponseHead& head) {
    return head.status >= 200 && head.status <= 299;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> block) {
    body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return true;
  };

  http::GetRequest request{
      .url = std::string(url),
      .headers = {{"User-Agent", fmt::format("tamsu/{}", kUpdateCurrentVersion)}}};
  auto head = http::get(client, request, handlers);
  if (!head) {
    if (head.error().kind == http::HttpErrorKind::TooLarge) {
      return std::unexpected(check_failed("update manifest exceeds 1 MB"));
    }
    if (head.error().kind == http::HttpErrorKind::TimedOut) {
      return std::unexpected(check_failed("update check: timed out"));
    }
    return std::unexpected(
        check_failed(fmt::format("update check: {}", http::redact_urls(head.error().message))));
  }
  if (head->status < 200 || head->status > 299) {
    return std::unexpected(check_failed(fmt::format("update check: HTTP {}", head->status)));
  }
  return parse_update_manifest(body);
}

std::expected<UpdateInfo, AppError> check_for_update(profile::AppState& state,
                                                     const UpdateCheckOptions& options) {
  std::optional<std::string> url = profile::read_settings(state).update_check_url;
  if (!url) return std::unexpected(AppError::config("update check: no update address is set"));
  // A settings file edited by hand is held to the same rule as the command.
  if (!desktop::update_address_allowed(*url)) {
    return std::unexpected(AppError::config("update address must be https"));
  }
  return fetch_update_manifest(*url, options);
}

JsonText update_info_json(const UpdateInfo& info) {
  auto text = json::write_json_compact(info, [](json::Writer& w, const UpdateInfo& i) {
    w.begin_object();
    w.member("current", i.current);
    w.member("latest", i.latest);
    w.member("update_available", i.update_available);
    w.member("notes", i.notes);
    w.member("url", i.url);
    w.end_object();
  });
  return JsonText{text ? std::move(*text) : std::string("null")};
}

}  // namespace tamsu::app
