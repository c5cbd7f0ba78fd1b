/*
 * Turns a parsed JSON value into a finalize request and a finalize outcome into JSON text. Reading
 * is driven by a field table: the record reader passes a field's index to the lambda, whose switch
 * stores the value. Writing puts the text together by hand, one form for each outcome handled.
 */
#include "tamsu/finalize/cascade.hpp"

namespace tamsu::finalize {
namespace {

// These values are indexes into kRequestFields, so both lists must keep the same order.
enum RequestField : size_t { kSessionId, kSummaryProvider, kModel, kSkipLabelGate };
constexpr json::Field kRequestFields[] = {
    {"session_id"},
    {"summary_provider", json::Presence::Optional},
    {"model", json::Presence::Optional},
    {"skip_label_gate", json::Presence::Defaulted},
};
constexpr json::RecordSpec kRequestSpec{"FinalizeRequest", kRequestFields};

void read_request(json::Reader& r, FinalizeRequest& request) {
  r.read_record(kRequestSpec, [&](size_t field) {
    switch (field) {
      case kSessionId:
        request.session_id = r.read_string();
        break;
      case kSummaryProvider:
        request.summary_provider = r.read_optional([&] {
          // The number read is cast straight to ProviderKind, so the order of kProviderKindTexts
          // has to match the enum's values.
          return static_cast<records::ProviderKind>(r.read_enum(records::kProviderKindTexts));
        });
        break;
      case kModel:
        request.model = r.read_optional([&] { return r.read_string(); });
        break;
      case kSkipLabelGate:
        request.skip_label_gate = r.read_bool();
        break;
    }
  });
}

}  // namespace

json::Result<FinalizeRequest> read_finalize_request(const json::JsonValue& value) {
  return json::read_value_record<FinalizeRequest>(value, read_request);
}

std::string finalize_outcome_json(const FinalizeOutcome& outcome) {
  if (const NeedsLabels* needs = std::get_if<NeedsLabels>(&outcome)) {
    // Clusters 3 and 7 end as "clusters":[3,7]; no clusters give [].
    std::string text = R"({"status":"needs_labels","clusters":[)";
    for (std::size_t i = 0; i < needs->clusters.size(); ++i) {
      if (i) text += ',';
      text += std::to_string(needs->clusters[i]);
    }
    return text + "]}";
  }
  const Completed& completed = std::get<Completed>(outcome);
  std::string summary =
      completed.summary ? records::summary_to_json(*completed.summary) : std::string("null");
  return R"({"status":"completed","summary":)" + summary + "}";
}

}  // namespace tamsu::finalize
