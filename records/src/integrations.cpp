#include "tamsu/records/integrations.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "tamsu/records/secret_wipe.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::JsonValue;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::TaggedSpec;
using json::Variant;
using json::Writer;

constexpr Field kIntegrationFields[] = {
    {"id"}, {"name"}, {"enabled", Presence::Defaulted}, {"kind"}, {"payloads", Presence::Defaulted},
};
constexpr RecordSpec kIntegrationSpec{"Integration", kIntegrationFields};

constexpr Field kWebhookFields[] = {{"url"}, {"auth"}};
constexpr Variant kKindVariants[] = {
    {"webhook", RecordSpec{"IntegrationKind::Webhook", kWebhookFields, "struct variant"}},
};
constexpr TaggedSpec kKindSpec{"IntegrationKind", kKindVariants, "kind"};

constexpr Field kHeaderFields[] = {{"name"}, {"value"}};
constexpr Field kBearerFields[] = {{"token"}};
constexpr Variant kAuthVariants[] = {
    {"none", RecordSpec{"WebhookAuth::None", "struct variant"}},
    {"header", RecordSpec{"WebhookAuth::Header", kHeaderFields, "struct variant"}},
    {"bearer", RecordSpec{"WebhookAuth::Bearer", kBearerFields, "struct variant"}},
};
constexpr TaggedSpec kAuthSpec{"WebhookAuth", kAuthVariants};

constexpr Field kSelectionFields[] = {
    {"summary", Presence::Defaulted},
    {"notes", Presence::Defaulted},
    {"transcript", Presence::Defaulted},
};
constexpr RecordSpec kSelectionSpec{"PayloadSelection", kSelectionFields};

constexpr Field kInputHeaderFields[] = {{"name"}, {"value"}};
constexpr Field kInputBearerFields[] = {{"token"}};
constexpr RecordSpec kInputHeaderSpec{"WebhookAuthInput::Header", kInputHeaderFields,
                                      "struct variant"};
constexpr RecordSpec kInputBearerSpec{"WebhookAuthInput::Bearer", kInputBearerFields,
                                      "struct variant"};
constexpr std::string_view kInputVariants[] = {"keep", "none", "header", "bearer"};

constexpr Field kUpsertFields[] = {
    {"id", Presence::Optional}, {"name"}, {"enabled"}, {"webhook_url"}, {"auth"}, {"payloads"},
};
constexpr RecordSpec kUpsertSpec{"UpsertIntegration", kUpsertFields};

constexpr Field kHistoryFields[] = {
    {"at_unix_seconds"},
    {"session_id"},
    {"meeting_id"},
    {"meeting_title", Presence::Optional},
    {"integration_id"},
    {"integration_name"},
    {"kind"},
    {"payloads_sent"},
    {"status"},
    {"run_id", Presence::Optional},
};
constexpr RecordSpec kHistorySpec{"HistoryEntry", kHistoryFields};

void read_selection(Reader& r, PayloadSelection& s) {
  r.read_record(kSelectionSpec, [&](std::size_t field) {
    bool flag = r.read_bool();
    if (field == 0) s.summary = flag;
    if (field == 1) s.notes = flag;
    if (field == 2) s.transcript = flag;
  });
}

void write_selection(Writer& w, const PayloadSelection& s) {
  w.begin_object();
  w.member("summary", s.summary);
  w.member("notes", s.notes);
  w.member("transcript", s.transcript);
  w.end_object();
}

void read_auth(Reader& r, WebhookAuth& auth) {
  r.read_tagged(kAuthSpec, [&](std::size_t variant, const RecordSpec& fields) {
    auth.type = static_cast<WebhookAuth::Type>(variant);
    r.read_record(fields, [&](std::size_t field) {
      if (auth.type == WebhookAuth::Type::Header && field == 0) {
        auth.name = r.read_string();
      } else {
        auth.value = r.read_string();
      }
    });
  });
}

void read_kind(Reader& r, IntegrationKind& kind) {
  r.read_tagged(kKindSpec, [&](std::size_t, const RecordSpec& fields) {
    r.read_record(fields, [&](std::size_t field) {
      if (field == 0) {
        kind.url = r.read_string();
      } else {
        read_auth(r, kind.auth);
      }
    });
  });
}

json::Result<WebhookAuthInput> input_failure(std::string message) {
  return std::unexpected(json::JsonError{std::move(message)});
}

// The variant a tag names, or the message that refuses it.
json::Result<WebhookAuthInput::Type> input_variant(const JsonValue& tag) {
  const std::string* text = tag.as_string();
  if (text == nullptr) {
    return std::unexpected(json::JsonError{
        Reader::invalid_type_message(json::describe_for_message(tag), "variant identifier")});
  }
  for (std::size_t i = 0; i < std::size(kInputVariants); ++i) {
    if (*text == kInputVariants[i]) return static_cast<WebhookAuthInput::Type>(i);
  }
  return std::unexpected(json::JsonError{
      Reader::unknown_variant_message(*text, kInputVariants, Reader::EnumListing::OneOf)});
}

json::Result<WebhookAuthInput> input_from_list(const JsonValue::List& list) {
  if (list.empty()) return input_failure("missing field `type`");
  auto type = input_variant(list[0]);
  if (!type) return std::unexpected(std::move(type.error()));
  WebhookAuthInput input;
  input.type = *type;
  const std::size_t given = list.size() - 1;
  const bool header = *type == WebhookAuthInput::Type::Header;
  const bool bearer = *type == WebhookAuthInput::Type::Bearer;
  const std::size_t takes = header ? 2 : bearer ? 1 : 0;
  if (given < takes) {
    return input_failure(
        fmt::format("invalid length {}, expected {}", given,
                    header ? "struct variant WebhookAuthInput::Header with 2 elements"
                           : "struct variant WebhookAuthInput::Bearer with 1 element"));
  }
  if (given > takes) {
    return input_failure(fmt::format("invalid length {}, expected {}", given,
                                     takes == 1 ? std::string("1 element in sequence")
                                                : fmt::format("{} elements in sequence", takes)));
  }
  for (std::size_t i = 1; i < list.size(); ++i) {
    const std::string* text = list[i].as_string();
    if (text == nullptr) {
      return input_failure(
          Reader::invalid_type_message(json::describe_for_message(list[i]), "a string"));
    }
    (header && i == 1 ? input.name : input.value) = *text;
  }
  return input;
}

}  // namespace

WebhookAuthInput::~WebhookAuthInput() {
  wipe_record(name);
  wipe_record(value);
}

void read_integration(Reader& r, Integration& integration) {
  r.read_record(kIntegrationSpec, [&](std::size_t field) {
    switch (field) {
      case 0:
        integration.id = r.read_string();
        break;
      case 1:
        integration.name = r.read_string();
        break;
      case 2:
        integration.enabled = r.read_bool();
        break;
      case 3:
        read_kind(r, integration.kind);
        break;
      case 4:
        read_selection(r, integration.payloads);
        break;
    }
  });
}

void write_integration(Writer& w, const Integration& integration) {
  const WebhookAuth& auth = integration.kind.auth;
  w.begin_object();
  w.member("id", integration.id);
  w.member("name", integration.name);
  w.member("enabled", integration.enabled);
  w.key("kind");
  w.begin_object();
  w.member("kind", std::string_view("webhook"));
  w.member("url", integration.kind.url);
  w.key("auth");
  w.begin_object();
  w.member("type", kAuthVariants[static_cast<std::size_t>(auth.type)].wire_name);
  if (auth.type == WebhookAuth::Type::Header) {
    w.member("name", auth.name);
    w.member("value", auth.value);
  } else if (auth.type == WebhookAuth::Type::Bearer) {
    w.member("token", auth.value);
  }
  w.end_object();
  w.end_object();
  w.key("payloads");
  write_selection(w, integration.payloads);
  w.end_object();
}

json::Result<Integration> integration_from_value(const JsonValue& value) {
  Reader reader = Reader::over_value(value);
  Integration integration;
  read_integration(reader, integration);
  auto done = reader.finish();
  reader.wipe_copies();
  if (!done) {
    wipe_record(integration);
    return std::unexpected(std::move(done.error()));
  }
  return integration;
}

IntegrationView integration_view_of(const Integration& integration) {
  IntegrationView view;
  view.id = integration.id;
  view.name = integration.name;
  view.enabled = integration.enabled;
  view.webhook_url = integration.kind.url;
  view.auth_kind = kAuthVariants[static_cast<std::size_t>(integration.kind.auth.type)].wire_name;
  if (integration.kind.auth.type == WebhookAuth::Type::Header) {
    view.auth_header_name = integration.kind.auth.name;
  }
  view.payloads = integration.payloads;
  return view;
}

void serialize_integration_view(Writer& w, const IntegrationView& view) {
  w.begin_object();
  w.member("id", view.id);
  w.member("name", view.name);
  w.member("enabled", view.enabled);
  w.member("kind", std::string_view("webhook"));
  w.member("webhook_url", view.webhook_url);
  w.member("auth_kind", view.auth_kind);
  w.member("auth_header_name", view.auth_header_name);
  w.key("payloads");
  write_selection(w, view.payloads);
  w.end_object();
}

json::Result<std::string> integration_view_json(const IntegrationView& view) {
  return json::write_json_compact(view, serialize_integration_view);
}

json::Result<PayloadSelection> payload_selection_from_value(const JsonValue& value) {
  return json::read_value_record<PayloadSelection>(value, read_selection);
}

json::Result<WebhookAuthInput> webhook_auth_input_from_value(const JsonValue& value) {
  if (const JsonValue::List* list = value.as_list()) return input_from_list(*list);
  if (value.as_object() == nullptr) {
    return input_failure(Reader::invalid_type_message(json::describe_for_message(value),
                                                      "internally tagged enum WebhookAuthInput"));
  }
  const JsonValue* tag = value.find("type");
  if (tag == nullptr) return input_failure("missing field `type`");
  auto type = input_variant(*tag);
  if (!type) return std::unexpected(std::move(type.error()));
  WebhookAuthInput input;
  input.type = *type;
  if (*type == WebhookAuthInput::Type::Keep || *type == WebhookAuthInput::Type::None) {
    return input;
  }
  const bool header = *type == WebhookAuthInput::Type::Header;
  Reader reader = Reader::over_value(value);
  reader.read_record(header ? kInputHeaderSpec : kInputBearerSpec, [&](std::size_t field) {
    (header && field == 0 ? input.name : input.value) = reader.read_string();
  });
  auto done = reader.finish();
  reader.wipe_copies();
  if (!done) return std::unexpected(std::move(done.error()));
  return input;
}

json::Result<UpsertIntegration> upsert_integration_from_value(const JsonValue& value) {
  UpsertIntegration request;
  std::optional<json::JsonError> nested;
  Reader reader = Reader::over_value(value);
  reader.read_record(kUpsertSpec, [&](std::size_t field) {
    switch (field) {
      case 0:
        request.id = reader.read_optional([&] { return reader.read_string(); });
        break;
      case 1:
        request.name = reader.read_string();
        break;
      case 2:
        request.enabled = reader.read_bool();
        break;
      case 3:
        request.webhook_url = reader.read_string();
        break;
      case 4: {
        JsonValue auth = reader.read_value();
        auto input = webhook_auth_input_from_value(auth);
        wipe_record(auth);
        if (input) {
          request.auth = *input;
        } else if (!nested) {
          nested = input.error();
        }
        break;
      }
      case 5: {
        auto selection = payload_selection_from_value(reader.read_value());
        if (selection) {
          request.payloads = *selection;
        } else if (!nested) {
          nested = selection.error();
        }
        break;
      }
    }
  });
  auto done = reader.finish();
  reader.wipe_copies();
  if (!done) return std::unexpected(std::move(done.error()));
  if (nested) return std::unexpected(std::move(*nested));
  return request;
}

void write_history_entry(Writer& w, const IntegrationHistoryEntry& entry) {
  w.begin_object();
  w.member("at_unix_seconds", entry.at_unix_seconds);
  w.member("session_id", entry.session_id);
  w.member("meeting_id", entry.meeting_id);
  w.member("meeting_title", entry.meeting_title);
  w.member("integration_id", entry.integration_id);
  w.member("integration_name", entry.integration_name);
  w.member("kind", entry.kind);
  w.key("payloads_sent");
  w.write_list(entry.payloads_sent, [](Writer& inner, const std::string& s) { inner.write(s); });
  w.member("status", entry.status);
  if (entry.run_id) w.member("run_id", *entry.run_id);
  w.end_object();
}

json::Result<std::string> history_entry_line(const IntegrationHistoryEntry& entry) {
  auto text = json::write_json_compact(entry, write_history_entry);
  if (text) text->push_back('\n');
  return text;
}

std::optional<IntegrationHistoryEntry> history_entry_from_line(std::string_view line) {
  auto entry = json::read_json_record<IntegrationHistoryEntry>(
      line, [](Reader& r, IntegrationHistoryEntry& e) {
        r.read_record(kHistorySpec, [&](std::size_t field) {
          switch (field) {
            case 0:
              e.at_unix_seconds = r.read_i64();
              break;
            case 1:
              e.session_id = r.read_string();
              break;
            case 2:
              e.meeting_id = r.read_string();
              break;
            case 3:
              e.meeting_title = r.read_optional([&] { return r.read_string(); });
              break;
            case 4:
              e.integration_id = r.read_string();
              break;
            case 5:
              e.integration_name = r.read_string();
              break;
            case 6:
              e.kind = r.read_string();
              break;
            case 7:
              r.read_list([&] { e.payloads_sent.push_back(r.read_string()); });
              break;
            case 8:
              e.status = r.read_string();
              break;
            case 9:
              e.run_id = r.read_optional([&] { return r.read_string(); });
              break;
          }
        });
      });
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

void wipe_record(Integration& integration) {
  wipe_record(integration.id);
  wipe_record(integration.name);
  wipe_record(integration.kind.url);
  wipe_record(integration.kind.auth.name);
  wipe_record(integration.kind.auth.value);
  integration.kind.auth.type = WebhookAuth::Type::None;
}

void wipe_record(WebhookAuthInput& input) {
  wipe_record(input.name);
  wipe_record(input.value);
}

}  // namespace tamsu::records
