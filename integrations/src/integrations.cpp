/*
 * Keeps webhook destinations among the vault's decrypted keys and posts JSON documents to them. A
 * save puts the name, address and authentication through the checks here before it changes a
 * record inside a vault update; a lookup copies a record out under a vault read. The delivery
 * works from an address and authentication handed to it, not from the vault, and checks neither
 * again, so it counts on values that passed those checks. Words from a receiver's refusal are
 * cleared of what was sent to it before they become error text. Exits that leave a copy of a
 * secret behind wipe it first, and a new exit has to do the same.
 */
#include "tamsu/integrations/integrations.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/http/client.hpp"
#include "tamsu/records/secret_wipe.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::integrations {
namespace {

using records::Integration;
using records::WebhookAuth;
using records::WebhookAuthInput;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed: std::tolower is undefined for the negative values a plain
  // char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A locked vault gets a fixed text; a failed read or write keeps its kind and its own words.
// Whatever else the vault reports becomes a config error, so a new vault error kind lands there
// too until it gets a case.
IntegrationError from_vault(vault::VaultError error) {
  switch (error.kind) {
    case vault::VaultErrorKind::Locked:
      return {IntegrationError::Kind::Locked, "vault is locked"};
    case vault::VaultErrorKind::Io:
      return {IntegrationError::Kind::Io, std::move(error.text)};
    default:
      return IntegrationError::config(std::move(error.text));
  }
}

// Fields the delivery sets itself or that frame the message.
constexpr std::array<std::string_view, 12> kReservedHeaders = {
    "connection", "keep-alive", "proxy-connection", "te",           "trailer", "transfer-encoding",
    "upgrade",    "host",       "content-length",   "content-type", "expect",  "idempotency-key",
};

// The first `count` Unicode scalar values of the text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls on the byte that starts the next character and never splits one: for "é!" (C3 A9 21)
    // and a count of 1, it comes at index 2 and keeps both bytes of "é".
    if ((byte & 0xC0U) != 0x80U) {
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// Compared below with a length that includes the space before the word, so a word needs at least
// four characters to be blanked: "Bearer abcd" gives 11 - 6 = 5 and passes, "Bearer abc" gives 4
// and does not.
constexpr std::size_t kShortestCredential = 4;

// A receiver's refusal may repeat what it was sent (a framework's "Cannot
// POST /path", a token named as invalid): the address's path and query,
// often its own credential, and the authentication's value are blanked
// before the text is shown or kept. Every place each of them is found in
// the text as the receiver wrote it is blanked, and places that overlap (a
// path's end that a token's start repeats) as one, "(secret)" when a
// secret is among them: taking one out first would leave the rest of the
// other behind, and a placeholder is never searched for what was sent.
std::string without_what_was_sent(std::string_view text, const records::IntegrationKind& target) {
  // For each place a blanked stretch may start: how far it reaches, and
  // whether it holds a secret.
  std::vector<std::size_t> reach(text.size(), 0);
  std::vector<bool> secret(text.size(), false);
  const auto blank = [&](std::string_view sent, bool is_secret) {
    // An empty string would be found everywhere with a reach of no length, and the copying loop
    // below would never move on. A bare "/" would blank each slash in the text.
    if (sent.empty() || sent == "/") return;
    // The search goes on one byte after the last find, not after its end, so overlapping repeats
    // are found too: "aa" in "aaa" is marked at 0 and at 1.
    for (std::size_t at = text.find(sent); at != std::string_view::npos;
         at = text.find(sent, at + 1)) {
      // Several of the sent strings can start at the same place, as a path does with the path and
      // query together; the longest reach wins.
      reach[at] = std::max(reach[at], at + sent.size());
      if (is_secret) secret[at] = true;
    }
  };
  std::string_view url = target.url;
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    const std::size_t start = rest.find_first_of("/?#");
    // An address ending in "/hook?k=1#top" gives three strings to look for: "/hook?k=1", "/hook"
    // and "k=1". The fragment is cut off because HTTP does not send it. Without a query the first
    // two are the same, and marking them twice changes nothing.
    std::string_view sent_target =
        start == std::string_view::npos ? std::string_view() : rest.substr(start);
    sent_target = sent_target.substr(0, sent_target.find('#'));
    const std::size_t query = sent_target.find('?');
    blank(sent_target, false);
    blank(sent_target.substr(0, query), false);
    if (query != std::string_view::npos) blank(sent_target.substr(query + 1), false);
  }
  if (target.auth.type != WebhookAuth::Type::None) {
    const std::string_view value = target.auth.value;
    blank(value, true);
    // A custom header that names a scheme before its credential ("Bearer
    // …", "Basic …"): the credential may be repeated on its own. A word of
    // a few letters is no credential, and blanking it would maim the text.
    if (target.auth.type == WebhookAuth::Type::Header) {
      const std::string_view trimmed = common::trim_white_space(value);
      const std::size_t space = trimmed.find_last_of(" \t");
      if (space != std::string_view::npos && trimmed.size() - space > kShortestCredential)
        blank(trimmed.substr(space + 1), true);
    }
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // Zero can stand for "no match starts here" because a real reach is at least one past its
    // start.
    if (reach[at] == 0) {
      out += text[at++];
      continue;
    }
    std::size_t end = reach[at];
    bool holds_secret = false;
    // The end moves while the stretch is walked. With a match from 2 to 6 and another from 5 to 9,
    // the walk reaches 5, extends the end to 9 and writes one placeholder for both. A match that
    // starts exactly at the end is not joined and gets its own.
    for (; at < end; ++at) {
      end = std::max(end, reach[at]);
      holds_secret = holds_secret || secret[at];
    }
    out += holds_secret ? "(secret)" : "(address)";
  }
  return out;
}

// Shared by the delivery, which begins a refusal's text with it, and by without_receiver_words,
// which knows a refusal by it.
constexpr std::string_view kRefusedBy = "webhook returned ";

// 429 (too many requests) and the 5xx range can pass with time; another refusal, such as 404, is
// reported after the first attempt.
bool worth_retrying(long status) { return status == 429 || (status >= 500 && status <= 599); }

constexpr std::chrono::milliseconds kRefusalReadTime{2000};

}  // namespace

// Returns the trimmed address, which is the one to store. Plain http is accepted only for an
// address that names this machine; the scheme has to be written in lower case.
Result<std::string> check_webhook_url(std::string_view url) {
  const std::string_view trimmed = common::trim_white_space(url);
  if (trimmed.empty()) return std::unexpected(IntegrationError::config("webhook URL is empty"));
  const bool https = trimmed.starts_with("https://");
  if (!https) {
    if (!trimmed.starts_with("http://") || !http::names_this_machine(trimmed)) {
      return std::unexpected(IntegrationError::config(std::string(kWebhookSchemeMessage)));
    }
  }
  const bool unprintable = std::any_of(trimmed.begin(), trimmed.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20.
    // Unsigned, they pass this test and are left to the URL checks that follow.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
  auto where = http::url_authority(trimmed);
  if (unprintable || !where || where->host.empty() || !http::check_url(trimmed)) {
    return std::unexpected(IntegrationError::config("webhook URL is not a valid address"));
  }
  return std::string(trimmed);
}

Result<void> check_auth_header_name(std::string_view name) {
  if (!http::is_valid_header_name(name)) {
    return std::unexpected(
        IntegrationError::config("auth header name is not a valid HTTP field name"));
  }
  // HTTP field names ignore case and the reserved list is in lower case, so "Content-Type" is
  // refused as "content-type" is. "authorization" is not on the list and may be set.
  const std::string lowered = lower(name);
  if (std::find(kReservedHeaders.begin(), kReservedHeaders.end(), lowered) !=
      kReservedHeaders.end()) {
    return std::unexpected(IntegrationError::config(
        fmt::format("auth header {} cannot be set", common::echoed_text(name))));
  }
  return {};
}

// Turns the form's input into the authentication to store, without touching the stored one.
// `stored` is null for a new destination; Keep then means no authentication.
Result<WebhookAuth> webhook_auth_from_input(const WebhookAuthInput& input,
                                            const WebhookAuth* stored, std::string_view stored_url,
                                            std::string_view new_url) {
  WebhookAuth auth;
  switch (input.type) {
    case WebhookAuthInput::Type::None:
      return auth;
    case WebhookAuthInput::Type::Keep: {
      if (stored == nullptr || stored->type == WebhookAuth::Type::None) return auth;
      auto from = http::url_authority(stored_url);
      auto to = http::url_authority(new_url);
      // A kept secret is bound to its scheme, host and port, so that editing the address cannot
      // send it to another receiver. Going from "/a" to "/b" on the same host keeps it; another
      // port, or http in place of https, asks for it again, as does an address that cannot be
      // read.
      if (!from || !to || from->scheme != to->scheme || from->host != to->host ||
          from->port != to->port) {
        return std::unexpected(IntegrationError::config("re-enter the secret for a new address"));
      }
      return *stored;
    }
    case WebhookAuthInput::Type::Header: {
      const std::string_view name = common::trim_white_space(input.name);
      if (name.empty())
        return std::unexpected(IntegrationError::config("auth header name is empty"));
      if (auto checked = check_auth_header_name(name); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
      // Such a value could never be sent: every delivery would fail.
      if (!http::is_valid_header_value(input.value)) {
        return std::unexpected(IntegrationError::config(fmt::format(
            "auth header {} has a control character in its value", common::echoed_text(name))));
      }
      auth.type = WebhookAuth::Type::Header;
      auth.name = std::string(name);
      // The name is stored trimmed, the value exactly as entered.
      auth.value = input.value;
      return auth;
    }
    case WebhookAuthInput::Type::Bearer:
      // Trimming serves the blank test alone; the token is stored with any spaces it came with.
      if (common::trim_white_space(input.value).empty()) {
        return std::unexpected(IntegrationError::config("bearer token is empty"));
      }
      if (!http::is_valid_header_value(input.value)) {
        return std::unexpected(IntegrationError::config("bearer token has a control character"));
      }
      auth.type = WebhookAuth::Type::Bearer;
      auth.value = input.value;
      return auth;
  }
  return auth;
}

Result<std::vector<records::IntegrationView>> list_integrations(const vault::VaultState& vault) {
  auto views = vault.read_keys([](const records::DecryptedKeys& keys) {
    std::vector<records::IntegrationView> out;
    out.reserve(keys.integrations.size());
    for (const Integration& integration : keys.integrations) {
      out.push_back(records::integration_view_of(integration));
    }
    // The outer Result tells a vault that could not be read from one with no destinations, which
    // gives an empty list.
    return out;
  });
  if (!views) return std::unexpected(from_vault(std::move(views.error())));
  return std::move(*views);
}

Result<records::IntegrationView> upsert_integration(const std::filesystem::path& profile,
                                                    vault::VaultState& vault,
                                                    const records::UpsertIntegration& request) {
  const std::string_view name = common::trim_white_space(request.name);
  if (name.empty()) return std::unexpected(IntegrationError::config("destination name is empty"));
  auto url = check_webhook_url(request.webhook_url);
  if (!url) return std::unexpected(std::move(url.error()));

  // The vault update's callback can return only a VaultError, so this module's own error is
  // carried out here and preferred to the vault's when the update fails.
  std::optional<IntegrationError> refused;
  auto saved = vault::update_vault_keys<records::IntegrationView>(
      profile, vault,
      [&](records::DecryptedKeys& keys)
          -> std::expected<records::IntegrationView, vault::VaultError> {
        // Stays null both for a new destination and for an id that is not in the list; the test of
        // request.id further down tells them apart.
        Integration* target = nullptr;
        if (request.id) {
          auto found = std::find_if(keys.integrations.begin(), keys.integrations.end(),
                                    [&](const Integration& i) { return i.id == *request.id; });
          if (found != keys.integrations.end()) target = &*found;
        }
        // Resolved inside the update because Keep needs the record as it is stored now. A fault in
        // the authentication is therefore reported before an unknown id.
        auto auth = webhook_auth_from_input(request.auth, target ? &target->kind.auth : nullptr,
                                            target ? target->kind.url : std::string_view(), *url);
        if (!auth) {
          refused = std::move(auth.error());
          return std::unexpected(vault::VaultError::config(refused->text));
        }
        if (request.id && target == nullptr) {
          // The resolved authentication may already hold a secret that will not be stored.
          records::wipe_record(auth->value);
          refused = IntegrationError::config(
              fmt::format("no such destination: {}", common::echoed_text(*request.id)));
          return std::unexpected(vault::VaultError::config(refused->text));
        }
        if (target == nullptr) {
          Integration created;
          created.id = common::new_uuid_string();
          records::append_wiping(keys.integrations, std::move(created));
          // Taken from the list after the append, since `created` has been moved from and is not
          // the stored element.
          target = &keys.integrations.back();
        }
        // The old secret is wiped before the assignment, which would otherwise release its memory
        // with the characters still in it. Under Keep, `auth` is a copy, so wiping the original
        // does not empty it.
        records::wipe_record(target->kind.auth.value);
        target->name = std::string(name);
        target->enabled = request.enabled;
        target->kind.url = *url;
        target->kind.auth = std::move(*auth);
        target->payloads = request.payloads;
        // Moving a short string can copy its characters and leave them in the source, so the
        // moved-from value is wiped as well.
        records::wipe_record(auth->value);
        return records::integration_view_of(*target);
      });
  if (!saved) {
    if (refused) return std::unexpected(std::move(*refused));
    return std::unexpected(from_vault(std::move(saved.error())));
  }
  return std::move(*saved);
}

Result<void> delete_integration(const std::filesystem::path& profile, vault::VaultState& vault,
                                std::string_view id) {
  // Looked up first, so an unknown id saves nothing.
  auto known = find_integration(vault, id);
  if (!known) return std::unexpected(std::move(known.error()));
  // The lookup hands back a full copy, secret included, and only its existence mattered.
  records::wipe_record(*known);
  std::optional<IntegrationError> refused;
  auto done = vault::update_vault_keys(
      profile, vault, [&](records::DecryptedKeys& keys) -> std::expected<void, vault::VaultError> {
        const std::size_t taken = records::erase_wiping(
            keys.integrations, [&](const Integration& i) { return i.id == id; });
        // The lookup and this update are two separate vault calls, so the destination can be gone
        // by now; that is reported as an unknown id, not as a success.
        if (taken == 0) {
          refused = IntegrationError::config(
              fmt::format("no such destination: {}", common::echoed_text(id)));
          return std::unexpected(vault::VaultError::config(refused->text));
        }
        return {};
      });
  if (!done) {
    if (refused) return std::unexpected(std::move(*refused));
    return std::unexpected(from_vault(std::move(done.error())));
  }
  return {};
}

// Gives a copy that carries the secret, for the caller to wipe when done, as delete_integration
// does. A disabled destination is returned like any other; the caller has to look at `enabled`.
Result<Integration> find_integration(const vault::VaultState& vault, std::string_view id) {
  auto found =
      vault.read_keys([&](const records::DecryptedKeys& keys) -> std::optional<Integration> {
        for (const Integration& integration : keys.integrations) {
          if (integration.id == id) return integration;
        }
        return std::nullopt;
      });
  if (!found) return std::unexpected(from_vault(std::move(found.error())));
  // Two layers: the outer one fails when the vault cannot be read, the inner one is empty when no
  // destination has the id.
  if (!*found) {
    return std::unexpected(
        IntegrationError::config(fmt::format("no such destination: {}", common::echoed_text(id))));
  }
  return std::move(**found);
}

// Makes at most two attempts, both with the same body and idempotency key, so a receiver can
// recognise the second as a repeat. Only a 2xx status is a success.
Result<void> post_webhook(const records::IntegrationKind& target, const std::string& document,
                          std::string_view idempotency_key, const Delivery& delivery) {
  // Errors name the origin alone, because the path and query of a webhook address often are its
  // credential.
  const std::string origin = http::url_origin(target.url);
  http::ClientOptions options;
  options.connect_timeout = delivery.request_timeout;
  options.total_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(delivery.request_timeout);
  // A 2xx head is the delivery, whatever its body does; a refusal's reason
  // is read only this long after its head.
  options.body_timeout = std::min(*options.total_timeout, kRefusalReadTime);
  // A redirect is reported, not followed, so the document and the authentication go nowhere but to
  // the configured address.
  options.follow_redirects = false;
  options.ca_file = delivery.ca_file;
  // A proxy on another machine would take a loopback address for its own.
  options.no_proxy = http::goes_to_loopback(target.url);

  http::PostRequest request{.url = target.url, .headers = {}, .body = document};
  request.headers.emplace_back("content-type", "application/json");
  request.headers.emplace_back("idempotency-key", std::string(idempotency_key));
  if (target.auth.type == WebhookAuth::Type::Header) {
    request.headers.emplace_back(target.auth.name, target.auth.value);
  } else if (target.auth.type == WebhookAuth::Type::Bearer) {
    request.headers.emplace_back("authorization", "Bearer " + target.auth.value);
  }
  // Empties the values the request needs, so it may run only where no further attempt follows.
  const auto wipe_request = [&] {
    for (auto& [name, value] : request.headers) records::wipe_record(value);
  };

  // A refusal's reason is read up to this much; a success's body not at all.
  constexpr std::size_t kRefusalBytes = 64 * 1024;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Declared inside the loop so that the second attempt starts with no head and no text from the
    // first.
    std::string refusal;
    std::optional<http::ResponseHead> head;
    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::ResponseHead& h) {
      head = h;
      // Asks for the body only of a refusal that will be reported: yes for 404, and for 503 on the
      // second attempt; no for 204, for 302, and for a 503 that is about to be retried.
      return h.status >= 300 && !(attempt == 0 && worth_retrying(h.status)) &&
             !(h.status >= 300 && h.status < 400);
    };
    handlers.on_body = [&](std::span<const std::uint8_t> block) {
      // Cannot wrap below zero, as the text never grows past the limit. With 60,000 bytes held, a
      // block of 10,000 adds 5,536, reaches 65,536 and ends the reading.
      const std::size_t room = kRefusalBytes - refusal.size();
      refusal.append(reinterpret_cast<const char*>(block.data()), std::min(room, block.size()));
      return refusal.size() < kRefusalBytes;
    };
    auto answered = http::post(options, request, handlers);
    // A head that came is the answer; a refusal whose body then broke off
    // or stalled keeps what was read of it.
    if (!answered && !head) {
      wipe_request();
      return std::unexpected(IntegrationError::provider(
          fmt::format("POST {}: {}", origin, http::redact_urls(answered.error().message))));
    }
    const long status = head->status;
    if (status >= 200 && status <= 299) {
      wipe_request();
      return {};
    }
    if (status >= 300 && status <= 399) {
      wipe_request();
      // The field's bytes are the receiver's: not always UTF-8.
      const std::string* location = head->header("location");
      // Only the origin of the new address is shown, since its path and query may hold a
      // credential as well.
      return std::unexpected(IntegrationError::provider(
          fmt::format("webhook redirected to {}",
                      location ? common::utf8_lossy(http::url_origin(*location)) : "(address)")));
    }
    // The headers are not wiped before going round again, as the second attempt sends them. On
    // that attempt the same status falls through to the refusal below.
    if (attempt == 0 && worth_retrying(status)) {
      common::Sleeper& sleeper = delivery.sleeper ? *delivery.sleeper : common::real_sleeper();
      sleeper.sleep_for(std::chrono::seconds(2));
      // Lets the caller call off the second attempt after the wait; its error is returned
      // unchanged in place of the receiver's status.
      if (delivery.before_retry) {
        if (auto go_on = delivery.before_retry(); !go_on) {
          wipe_request();
          return std::unexpected(std::move(go_on.error()));
        }
      }
      continue;
    }
    // Wipes the request's copies; the blanking below still reads the secret from `target`.
    wipe_request();
    std::string_view reason = http::standard_reason(status);
    if (reason.empty()) reason = "<unknown status code>";
    // The order matters. Blanking works on the bytes as received, before invalid UTF-8 is
    // replaced, which could break a match. The cut to 300 characters comes after it, as a secret
    // split by the cut would no longer match and its beginning would be shown.
    const std::string said = common::utf8_lossy(without_what_was_sent(std::move(refusal), target));
    return std::unexpected(
        IntegrationError::provider(fmt::format("{}{} {}: {}", kRefusedBy, status, reason,
                                               http::redact_urls(first_characters(said, 300)))));
  }
  wipe_request();
  return std::unexpected(IntegrationError::provider("webhook did not answer"));
}

// Keeps the status and drops what the receiver said: "webhook returned 503 Service Unavailable:
// try again later" ends after "Unavailable". Redirects and failed connections begin differently
// and pass through unchanged.
IntegrationError without_receiver_words(IntegrationError error) {
  if (error.kind != IntegrationError::Kind::Provider || !error.text.starts_with(kRefusedBy))
    return error;
  // No standard reason phrase holds ": ".
  if (const std::size_t words = error.text.find(": ", kRefusedBy.size());
      words != std::string::npos) {
    error.text.resize(words);
  }
  return error;
}

}  // namespace tamsu::integrations
