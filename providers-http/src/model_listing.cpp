#include "tamsu/providers-http/model_listing.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/http/client.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/providers-http/anthropic.hpp"
#include "tamsu/providers-http/provider_defaults.hpp"
#include "tamsu/providers-http/provider_http.hpp"

namespace tamsu::providers_http {
namespace {

constexpr std::string_view kTarget = "tamsu::providers_http::models";
constexpr std::chrono::seconds kListLimit{20};
constexpr std::chrono::seconds kProbeLimit{15};
// Anthropic's pages hold 20 models unless asked for more: ten pages are far
// beyond what the service offers, and bound the wait on a server that
// always says there is more.
constexpr int kMostListPages = 10;

const std::string* given(const std::optional<std::string>& text) {
  return text && !text->empty() ? &*text : nullptr;
}

// The limit bounds the wait for the answer's head, and reading its body
// again.
http::ClientOptions listing_options(std::chrono::seconds limit) {
  http::ClientOptions options;
  options.head_timeout = limit;
  options.body_timeout = limit;
  options.follow_redirects = false;
  options.max_body_bytes = kReplyCap;
  return options;
}

// A 2xx answer that holds no model list: most often a web page where the
// server's API should be, a base URL with the wrong path. Said in the
// user's words; what the reader found goes to the log.
constexpr std::string_view kNotAModelList = "the server's answer is not a list of models";

// What a list answered with an error object instead of its models reads.
constexpr std::string_view kListRefused = "the provider answered with an error: ";

// GET the URL; the answer, or the failure as a `ModelsError` (a status
// outside 2xx included; with `errors_fail`, a 2xx error object too). The
// header values are wiped afterwards.
std::expected<std::string, ModelsError> fetch(std::string url, http::Headers headers,
                                              bool carries_key, std::chrono::seconds limit,
                                              bool errors_fail) {
  if (carries_key) {
    if (auto allowed = check_key_destination(url); !allowed) {
      wipe_headers(headers);
      return std::unexpected(ModelsError::http(client_error_text(allowed.error())));
    }
  }
  http::GetRequest request{std::move(url), std::move(headers)};
  const auto options = options_for(listing_options(limit), request.url);
  auto answer = exchange_once(
      [&](const http::StreamHandlers& handlers) { return http::get(options, request, handlers); });
  const bool refused = answer && (answer->status < 200 || answer->status > 299);
  std::optional<std::string> error_reply;
  if (answer && !refused && errors_fail) error_reply = reply_error_message(answer->body);
  if (error_reply) *error_reply = refusal_text(*error_reply, request.headers);
  if (refused) answer->body = refusal_text(answer->body, request.headers);
  wipe_headers(request.headers);
  if (!answer) return std::unexpected(ModelsError::http(client_error_text(answer.error())));
  if (refused) return std::unexpected(ModelsError::status(answer->status, std::move(answer->body)));
  if (error_reply) {
    return std::unexpected(
        ModelsError::message(fmt::format("{}{}", kListRefused, truncate_excerpt(*error_reply))));
  }
  return std::move(answer->body);
}

// One answer of a model list: its ids, and where the next page starts when
// the answer says there is one.
struct ModelPage {
  std::vector<std::string> ids;
  std::optional<std::string> next_after;
};

// {"data":[{"id":...}, ...]}; other members anywhere are ignored. No "data",
// and the null that a server without models may write there, are no models.
// Anthropic's pages add "has_more" and "last_id", read here whatever their
// type (one of another type only means no next page).
json::Result<ModelPage> read_model_page(std::string_view body) {
  enum : std::size_t { kData, kHasMore, kLastId };
  static constexpr json::Field kListFields[] = {{"data", json::Presence::Defaulted},
                                                {"has_more", json::Presence::Defaulted},
                                                {"last_id", json::Presence::Defaulted}};
  static constexpr json::RecordSpec kListSpec{"ModelList", kListFields};
  static constexpr json::Field kEntryFields[] = {{"id"}};
  static constexpr json::RecordSpec kEntrySpec{"ModelEntry", kEntryFields};
  bool has_more = false;
  std::optional<std::string> last_id;
  auto page = json::read_json_record<ModelPage>(body, [&](json::Reader& r, ModelPage& out) {
    r.read_record(kListSpec, [&](std::size_t field) {
      if (field == kHasMore) {
        has_more = r.read_value().as_bool().value_or(false);
      } else if (field == kLastId) {
        const json::JsonValue value = r.read_value();
        if (const std::string* id = value.as_string(); id != nullptr && !id->empty()) last_id = *id;
      } else {
        (void)r.read_optional([&] {
          r.read_list([&] {
            std::string id;
            r.read_record(kEntrySpec, [&](std::size_t) { id = r.read_string(); });
            out.ids.push_back(std::move(id));
          });
          return true;
        });
      }
    });
  });
  if (page && has_more) page->next_after = std::move(last_id);
  return page;
}

// A list's address with "after_id" for the page after `id`, the id
// percent-encoded, after any query the user typed.
std::string page_after_url(std::string_view url, std::string_view id) {
  std::string out(url.substr(0, std::min(url.find('#'), url.size())));
  out += out.find('?') == std::string::npos ? "?after_id=" : "&after_id=";
  constexpr std::string_view kUnreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  for (const char c : id) {
    if (kUnreserved.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

struct LmStudioEntry {
  std::string id;
  std::optional<std::uint32_t> loaded_context_length;
};

json::Result<std::vector<LmStudioEntry>> read_lm_studio_list(std::string_view body) {
  static constexpr json::Field kListFields[] = {{"data", json::Presence::Defaulted}};
  static constexpr json::RecordSpec kListSpec{"List", kListFields};
  enum : std::size_t { kId, kLoaded };
  static constexpr json::Field kEntryFields[] = {
      {"id"}, {"loaded_context_length", json::Presence::Optional}};
  static constexpr json::RecordSpec kEntrySpec{"Entry", kEntryFields};
  return json::read_json_record<std::vector<LmStudioEntry>>(
      body, [](json::Reader& r, std::vector<LmStudioEntry>& entries) {
        r.read_record(kListSpec, [&](std::size_t) {
          r.read_list([&] {
            LmStudioEntry entry;
            r.read_record(kEntrySpec, [&](std::size_t field) {
              if (field == kId) {
                entry.id = r.read_string();
              } else {
                entry.loaded_context_length = r.read_optional([&] { return r.read_u32(); });
              }
            });
            entries.push_back(std::move(entry));
          });
        });
      });
}

}  // namespace

ModelsError ModelsError::http(std::string description) {
  ModelsError error;
  error.kind_ = Kind::Http;
  error.text_ = std::move(description);
  return error;
}

ModelsError ModelsError::status(std::uint16_t status, std::string body) {
  ModelsError error;
  error.kind_ = Kind::Status;
  error.status_ = status;
  // The excerpt rule of every provider answer: a server's page of HTML must
  // not become the whole message.
  error.text_ = truncate_excerpt(body);
  return error;
}

ModelsError ModelsError::message(std::string text) {
  ModelsError error;
  error.kind_ = Kind::Message;
  error.text_ = std::move(text);
  return error;
}

std::string ModelsError::to_string() const {
  switch (kind_) {
    case Kind::Http:
      return fmt::format("http error: {}", text_);
    case Kind::Status:
      return fmt::format("provider returned non-success status {}: {}", status_, text_);
    case Kind::Message:
      break;
  }
  return text_;
}

std::string default_base_url(std::string_view provider) {
  const auto defaults = provider_defaults(provider);
  return defaults ? std::string(defaults->base_url) : std::string();
}

std::expected<std::vector<std::string>, ModelsError> list_models(
    std::string_view provider, const std::optional<std::string>& api_key,
    const std::optional<std::string>& base_url) {
  std::string base = given(base_url) != nullptr ? *base_url : default_base_url(provider);
  if (base.empty()) {
    return std::unexpected(ModelsError::message(
        fmt::format("no default base URL for provider {}; supply one", provider)));
  }
  const std::string* key = given(api_key);
  http::Headers headers;
  if (provider == "anthropic") {
    headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
    if (key != nullptr) headers.emplace_back("x-api-key", *key);
  } else if (key != nullptr) {
    headers.emplace_back("authorization", "Bearer " + *key);
  }
  const std::string url = url_with_path(normalize_base_url(provider, base), "/models");
  std::vector<std::string> ids;
  std::optional<std::string> after;
  for (int page = 0; page < kMostListPages; ++page) {
    http::Headers sent = headers;
    auto body = fetch(after ? page_after_url(url, *after) : url, std::move(sent), key != nullptr,
                      kListLimit, true);
    if (!body) {
      wipe_headers(headers);
      return std::unexpected(std::move(body.error()));
    }
    auto read = read_model_page(*body);
    if (!read) {
      wipe_headers(headers);
      TAMSU_WARN(kTarget, "model list from {} unreadable: {}", http::url_origin(url),
                 read.error().to_string());
      return std::unexpected(ModelsError::http(std::string(kNotAModelList)));
    }
    ids.insert(ids.end(), std::make_move_iterator(read->ids.begin()),
               std::make_move_iterator(read->ids.end()));
    // Only Anthropic's list comes in pages; a page that starts again after
    // the same id would never end.
    if (provider != "anthropic" || !read->next_after || read->next_after == after) break;
    after = std::move(read->next_after);
  }
  wipe_headers(headers);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::expected<void, ModelsError> test_provider_connection(
    std::string_view provider, const std::optional<std::string>& base_url,
    const std::optional<std::string>& api_key) {
  if (provider != "ollama" && provider != "lm_studio") return {};
  const std::string base = given(base_url) != nullptr ? *base_url : default_base_url(provider);
  http::PostRequest request;
  request.url = chat_completions_url(normalize_base_url(provider, base));
  request.headers.emplace_back("content-type", "application/json");
  const std::string* key = given(api_key);
  if (key != nullptr) {
    if (auto allowed = check_key_destination(request.url); !allowed) {
      return std::unexpected(ModelsError::http(client_error_text(allowed.error())));
    }
    request.headers.emplace_back("authorization", "Bearer " + *key);
  }
  request.body = std::string(kPingBody);
  std::optional<long> status;
  http::StreamHandlers handlers;
  // Only the status tells; the body is never read.
  handlers.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return false;
  };
  auto sent = http::post(options_for(listing_options(kProbeLimit), request.url), request, handlers);
  wipe_request(request);
  if (!status) {
    return std::unexpected(ModelsError::http(client_error_text(
        sent ? http::HttpError{http::HttpErrorKind::Other, "no answer"} : sent.error())));
  }
  if (*status == 404 || *status == 405) {
    return std::unexpected(ModelsError::message(
        fmt::format("this URL has no /chat/completions endpoint (HTTP {}). For LM Studio, use the "
                    "OpenAI-compatible server base \u2014 e.g. {} \u2014 not the /api/v1 REST API.",
                    *status, default_base_url("lm_studio"))));
  }
  return {};
}

std::expected<std::optional<std::uint32_t>, ModelsError> lm_studio_context_length(
    const std::optional<std::string>& base_url, std::string_view model) {
  const std::string base = given(base_url) != nullptr ? *base_url : default_base_url("lm_studio");
  // The server's root: the base without its "/v1", before any query the
  // user typed, which stays at the end.
  const std::string normalized = normalize_base_url("lm_studio", base);
  const std::size_t cut = std::min(normalized.find_first_of("?#"), normalized.size());
  std::string root = normalized.substr(0, cut);
  if (root.ends_with("/v1")) root.resize(root.size() - 3);
  root += normalized.substr(cut);
  // An error object there is no list: no length, as for any other.
  auto body = fetch(url_with_path(root, "/api/v0/models"), {}, false, kProbeLimit, false);
  if (!body) return std::unexpected(std::move(body.error()));
  auto entries = read_lm_studio_list(*body);
  if (!entries) return std::optional<std::uint32_t>();
  for (const auto& entry : *entries) {
    if (entry.id != model) continue;
    if (entry.loaded_context_length && *entry.loaded_context_length > 0) {
      return entry.loaded_context_length;
    }
    return std::optional<std::uint32_t>();
  }
  return std::optional<std::uint32_t>();
}

std::expected<std::vector<std::string>, AiError> run_list_provider_models(
    records::ProviderKind kind, const std::optional<std::string>& api_key,
    const std::optional<std::string>& base_url) {
  const std::string_view provider = records::provider_kind_text(kind);
  auto models = list_models(provider, api_key, base_url);
  if (!models) return std::unexpected(AiError::provider(models.error().to_string()));
  if (auto reached = test_provider_connection(provider, base_url, api_key); !reached) {
    return std::unexpected(AiError::provider(reached.error().to_string()));
  }
  return std::move(*models);
}

std::expected<std::optional<std::uint32_t>, AiError> run_probe_context_length(
    std::string_view model, const std::optional<std::string>& base_url) {
  auto length = lm_studio_context_length(base_url, model);
  if (!length) return std::unexpected(AiError::provider(length.error().to_string()));
  return *length;
}

}  // namespace tamsu::providers_http
