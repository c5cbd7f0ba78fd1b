/*
 * Carries calls from the interface's pages to the core and sends events and channel messages back
 * as scripts. BridgeRouter::handle checks where a call comes from, reads the command and
 * arguments, claims the channels named in them and passes the call to the dispatcher, the host or
 * the event commands handled here; the answer releases the channels. Two maps under one mutex tie
 * this together: event subscriptions by window and channel owners by id. Host calls and answers
 * happen outside that lock.
 */
#include "tamsu/shell/bridge.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"

namespace tamsu::shell {
namespace {

constexpr std::string_view kTarget = "shell::bridge";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
constexpr std::string_view kNotJson = "the call's body is not JSON";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts the prefix followed by decimal digits and nothing else: "__CHANNEL__:7" gives 7. Zero is
// no id, and 4294967296 is refused because it does not fit 32 bits.
std::optional<std::uint32_t> parse_channel(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || id == 0) return std::nullopt;
  return id;
}

// JSON allows U+2028 and U+2029 raw inside strings; older script parsers
// end a line there, so they are written as escapes, which mean the same.
std::string escape_line_separators(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    // In UTF-8 the two characters are E2 80 A8 and E2 80 A9. Skipping 2 here and 1 in the loop
    // passes all three bytes; a sequence cut off at the end is copied as it stands.
    if (json_text[i] == '\xE2' && i + 2 < json_text.size() && json_text[i + 1] == '\x80' &&
        (json_text[i + 2] == '\xA8' || json_text[i + 2] == '\xA9')) {
      out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += json_text[i];
  }
  return out;
}

// A JSON text that is exactly one valid document, so splicing it into a
// script can only ever be a value.
std::expected<std::string, std::string> checked_json(std::string_view text) {
  if (!json::parse_json(text))
    return std::unexpected(std::string("the payload is not one JSON value"));
  return escape_line_separators(text);
}

std::string json_string(std::string_view text) { return app::json_string_text(text).text; }

const std::string* text_argument(const json::JsonValue& args, std::string_view key) {
  const json::JsonValue* value = args.find(key);
  return value != nullptr ? value->as_string() : nullptr;
}

std::string missing_text(std::string_view key, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`: expected a text", key, command);
}

}  // namespace

bool is_app_page(std::string_view uri) {
  auto on_origin = [&](std::string_view origin) {
    if (!uri.starts_with(origin)) return false;
    std::string_view rest = uri.substr(origin.size());
    // The origin must end where the match ends: port 51730 begins with 5173, but the next
    // character is '0', so the address does not count as the application's.
    return rest.empty() || rest.front() == '/';
  };
#ifdef TAMSU_DEVELOPMENT
  if (on_origin("http://localhost:5173")) return true;
#endif
  return on_origin(kAppOrigin);
}

// An http or https address leaves for the browser whether or not it asks for a new window; the
// development server's own pages are the exception, and only in the same window. For other schemes
// a new window is cancelled, and the current one may show just application pages and about:blank.
NavigationVerdict navigation_verdict(std::string_view uri, bool new_window) {
  if (uri.starts_with("https://") || uri.starts_with("http://")) {
#ifdef TAMSU_DEVELOPMENT
    if (!new_window && is_app_page(uri)) return NavigationVerdict::Allow;
#endif
    return NavigationVerdict::OpenInBrowser;
  }
  if (new_window) return NavigationVerdict::Cancel;
  if (is_app_page(uri) || uri == "about:blank") return NavigationVerdict::Allow;
  return NavigationVerdict::Cancel;
}

// Decodes the path after its leading slash: "/a%3Ab" gives "a:b", as 3 * 16 + 10 is 58, the code
// of ':'. The character test runs on the decoded value, so "%2F" is refused like a plain slash.
std::optional<std::string> command_from_bridge_path(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  std::string name;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      int high = hex_digit(path[i + 1]);
      int low = hex_digit(path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Command names are printable ASCII; anything else is no command.
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
        c == '/') {
      return std::nullopt;
    }
    name += c;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

// Looks at top-level texts only; a channel nested deeper is not found. An id under two keys is
// listed twice, which stays balanced because claim_channels and release_channels both count each
// entry.
std::vector<std::uint32_t> channel_ids_of(const json::JsonValue& args) {
  std::vector<std::uint32_t> ids;
  const json::JsonValue::Object* object = args.as_object();
  if (object == nullptr) return ids;
  for (const auto& [key, value] : *object) {
    const std::string* text = value.as_string();
    if (text == nullptr) continue;
    if (auto id = parse_channel(*text)) ids.push_back(*id);
  }
  return ids;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // '.' for the names that carry a session id, which may hold one.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_' || c == '.';
  });
}

bool is_page_event_name(std::string_view name) {
  return name.starts_with("page:") && is_valid_event_name(name);
}

std::expected<std::string, std::string> event_script(std::string_view event,
                                                     std::string_view payload_json) {
  if (!is_valid_event_name(event)) return std::unexpected(std::string("invalid event name"));
  auto payload = checked_json(payload_json);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // Doubled braces come out as single ones. The name is quoted as JSON and the payload has passed
  // checked_json, so both can only stand as values in the call.
  return fmt::format("window.__TAMSU_IPC__.event({{\"event\":{},\"payload\":{}}});",
                     json_string(event), *payload);
}

std::expected<std::string, std::string> channel_script(std::uint32_t id,
                                                       std::string_view message_json) {
  auto message = checked_json(message_json);
  if (!message) return std::unexpected(std::move(message.error()));
  return fmt::format("window.__TAMSU_IPC__.channel({},{});", id, *message);
}

// A property defined with only a value can be neither written nor redefined, and the inner object
// is frozen, so page scripts cannot change the label they see.
std::string metadata_script(std::string_view label) {
  return fmt::format(
      "Object.defineProperty(window,\"__TAMSU_METADATA__\",{{value:Object.freeze({{label:{}}})}});",
      json_string(label));
}

void BridgeRouter::handle(BridgeRequest request, std::function<void(BridgeAnswer)> answer) {
  // Only the application's own pages in its own windows reach the core;
  // their answer is not even readable elsewhere.
  const bool foreign_frame = request.origin && !is_app_page(*request.origin);
  // A call without an origin is judged by its window and page address alone. These tests come
  // first, so a page from elsewhere gets 403 whatever method it uses, OPTIONS included.
  if (request.window.empty() || !is_app_page(request.page_uri) || foreign_frame) {
    TAMSU_WARN(kTarget, "refused a bridge call from a page outside the application");
    answer(BridgeAnswer{403, ""});
    return;
  }
  if (request.method == "OPTIONS") {
    answer(BridgeAnswer{204, ""});
    return;
  }
  if (request.method != "POST") {
    answer(BridgeAnswer{405, ""});
    return;
  }
  // For use only until `answer` is moved into `finish` below; from there on refusals go through
  // the responder, which also releases the channels.
  auto reject_now = [&](std::string_view text) { answer(BridgeAnswer{400, json_string(text)}); };

  auto name = command_from_bridge_path(request.path);
  if (!name) {
    reject_now("the call names no command");
    return;
  }
  auto args = json::parse_json(request.body);
  if (!args) {
    reject_now(kNotJson);
    return;
  }
  std::vector<std::uint32_t> ids = channel_ids_of(*args);
  // Claimed before the command runs, so that its first send_channel already finds the owner. A
  // failed claim leaves nothing to release.
  if (auto claimed = claim_channels(request.window, ids); !claimed) {
    reject_now(claimed.error());
    return;
  }

  // The answer releases the call's channels; whatever thread it comes from,
  // the messages the command sent before it are already queued ahead of it.
  auto finish = std::make_shared<std::function<void(BridgeAnswer)>>(std::move(answer));
  // Both ends of the responder share this, hence the shared pointer to the answer. It holds a
  // plain `this`, so the router must outlive calls still waiting for their answer.
  auto done = [this, finish, ids](int status, app::JsonText text) {
    release_channels(ids);
    BridgeAnswer reply{status, std::move(text.text)};
    // Only a result is sent raw; a failure is always the JSON error value.
    if (status == 200 && !text.content_type.empty()) reply.content_type = text.content_type;
    (*finish)(std::move(reply));
  };
  app::Responder responder([done](app::JsonText text) { done(200, std::move(text)); },
                           [done](app::JsonText text) { done(400, std::move(text)); });

  if (app::is_module_command(*name)) {
    handle_module(request, *name, *args, responder);
    return;
  }
  if (auto allowed = app::check_window_command(request.window, *name); !allowed) {
    responder.reject(app::json_string_text(allowed.error()));
    return;
  }
  // The arguments are moved away here, so nothing after this may read them; the module branch
  // above has already returned.
  app::invoke(dispatcher_, app::InvokeCall{*name, app::Payload(std::move(*args)), request.window,
                                           std::move(responder)});
}

void BridgeRouter::handle_module(const BridgeRequest& request, const std::string& key,
                                 const json::JsonValue& args, app::Responder& responder) {
  // The caller was checked to be a page of the application's own content.
  if (auto allowed =
          authority_.check(key, app::CallerOrigin::Local, request.window, request.window);
      !allowed) {
    responder.reject(app::json_string_text(allowed.error()));
    return;
  }
  std::string_view rest = std::string_view(key).substr(app::kModuleCommandPrefix.size());
  // The first bar divides: "event|emit_to" gives module "event" and command "emit_to", and a
  // further bar would stay in the command.
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) {
    responder.reject(app::json_string_text(app::acl_refusal_text(key)));
    return;
  }
  std::string_view module = rest.substr(0, bar);
  std::string_view command = rest.substr(bar + 1);
  if (module == "event") {
    handle_event_module(request.window, command, args, responder);
    return;
  }
  host_.run_module_command(request.window, module, command, args, responder);
}

void BridgeRouter::handle_event_module(const std::string& label, std::string_view command,
                                       const json::JsonValue& args, app::Responder& responder) {
  const std::string* event = text_argument(args, "event");
  if (event == nullptr) {
    responder.reject(app::json_string_text(missing_text("event", command)));
    return;
  }
  if (!is_valid_event_name(*event)) {
    responder.reject(app::json_string_text("invalid event name"));
    return;
  }
  if (command == "listen" || command == "unlisten") {
    {
      std::lock_guard lock(mutex_);
      auto& counts = subscriptions_[label];
      if (command == "listen") {
        // Listens are counted: two of them and one unlisten leave 1, and the window still hears
        // the event. At 0 the entry must go, since deliver looks at its presence and not at the
        // number. An unlisten without a listen changes no count and still answers null.
        counts[*event]++;
      } else if (auto it = counts.find(*event); it != counts.end() && --it->second <= 0) {
        counts.erase(it);
      }
    }
    // Answers may finish the call at once; never under the lock.
    responder.resolve(app::JsonText{"null"});
    return;
  }
  if (command == "emit" || command == "emit_to") {
    if (!is_page_event_name(*event)) {
      responder.reject(
          app::json_string_text(fmt::format("event {} is reserved for the core", *event)));
      return;
    }
    const json::JsonValue* payload = args.find("payload");
    std::string payload_text = payload != nullptr ? json::write_json_compact(*payload) : "null";
    std::optional<std::string_view> target;
    const std::string* target_label = text_argument(args, "target");
    // Plain emit leaves `target` empty and reaches every listening window, even if the call
    // carries a target.
    if (command == "emit_to") {
      if (target_label == nullptr) {
        responder.reject(app::json_string_text(missing_text("target", command)));
        return;
      }
      target = *target_label;
    }
    if (auto sent = deliver(target, *event, payload_text); !sent) {
      responder.reject(app::json_string_text(sent.error()));
      return;
    }
    responder.resolve(app::JsonText{"null"});
    return;
  }
  responder.reject(
      app::json_string_text(fmt::format("Command plugin:event|{} is not available", command)));
}

std::expected<void, std::string> BridgeRouter::claim_channels(
    const std::string& label, const std::vector<std::uint32_t>& ids) {
  std::lock_guard lock(mutex_);
  // All ids are checked before one is claimed. With 4 free and 5 held by another window, claiming
  // along the way would leave 4 owned after the refusal, with no answer to release it.
  for (std::uint32_t id : ids) {
    auto it = channels_.find(id);
    if (it != channels_.end() && it->second.label != label) {
      return std::unexpected(fmt::format("channel {} belongs to another window", id));
    }
  }
  for (std::uint32_t id : ids) {
    ChannelOwner& owner = channels_[id];
    owner.label = label;
    // One window may pass the same channel in several calls; it stays open until the last of them
    // is answered.
    owner.calls++;
  }
  return {};
}

void BridgeRouter::release_channels(const std::vector<std::uint32_t>& ids) {
  std::lock_guard lock(mutex_);
  for (std::uint32_t id : ids) {
    auto it = channels_.find(id);
    // An id may be gone already, dropped by page_started while the call was running; that is not
    // an error.
    if (it != channels_.end() && --it->second.calls <= 0) channels_.erase(it);
  }
}

// Builds the script once, picks the listening windows under the lock and evaluates after releasing
// it, so a host that calls back into the router does not block itself. A window that is not
// listening is passed over, and the result is still success.
std::expected<void, std::string> BridgeRouter::deliver(std::optional<std::string_view> only_label,
                                                       std::string_view event,
                                                       std::string_view payload_json) {
  auto script = event_script(event, payload_json);
  if (!script) return std::unexpected(std::move(script.error()));
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, counts] : subscriptions_) {
      if (only_label && label != *only_label) continue;
      if (counts.find(event) != counts.end()) labels.push_back(label);
    }
  }
  for (const std::string& label : labels) host_.evaluate(label, *script);
  return {};
}

std::expected<void, std::string> BridgeRouter::emit_all(std::string_view event,
                                                        std::string_view payload_json) {
  return deliver(std::nullopt, event, payload_json);
}

std::expected<void, std::string> BridgeRouter::emit_to(std::string_view label,
                                                       std::string_view event,
                                                       std::string_view payload_json) {
  return deliver(label, event, payload_json);
}

// Unlike an event nobody hears, a message for a channel without an owner is an error.
std::expected<void, std::string> BridgeRouter::send_channel(std::uint32_t id,
                                                            std::string_view message_json) {
  auto script = channel_script(id, message_json);
  if (!script) return std::unexpected(std::move(script.error()));
  std::string label;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return std::unexpected(fmt::format("channel {} is closed", id));
    // Copied out, because the entry may be erased once the lock is released.
    label = it->second.label;
  }
  host_.evaluate(label, std::move(*script));
  return {};
}

// A new page has none of the old one's listeners or channel callbacks, so the window's entries in
// both maps are dropped; kept, they would send scripts to a page that never asked for them.
void BridgeRouter::page_started(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = subscriptions_.find(label); it != subscriptions_.end()) subscriptions_.erase(it);
  for (auto it = channels_.begin(); it != channels_.end();) {
    it = it->second.label == label ? channels_.erase(it) : std::next(it);
  }
}

std::vector<std::string> BridgeRouter::listeners_of(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, counts] : subscriptions_) {
    if (counts.find(event) != counts.end()) labels.push_back(label);
  }
  return labels;
}

}  // namespace tamsu::shell
