/*
 * Turns a condition tree into a tagged object and back, with the "type" member naming the variant.
 * The position in kVariants is the index that read_tagged reports and also the value of
 * Condition::Kind, so table and enumeration must keep the same order. Nested conditions go through
 * the same two functions again.
 */
#include "sample_condition.hpp"

namespace tamsu::json::sample {
namespace {

constexpr Field kChildrenFields[] = {{"children"}};
constexpr Field kTagFields[] = {{"tag_id"}};
constexpr Field kContactFields[] = {{"contact_id"}};
constexpr Field kTitleFields[] = {{"text"}};
constexpr Variant kVariants[] = {
    {"all", RecordSpec("ConditionNode::All", kChildrenFields, "struct variant")},
    {"any", RecordSpec("ConditionNode::Any", kChildrenFields, "struct variant")},
    {"has_tag", RecordSpec("ConditionNode::HasTag", kTagFields, "struct variant")},
    {"has_participant",
     RecordSpec("ConditionNode::HasParticipant", kContactFields, "struct variant")},
    {"title_contains", RecordSpec("ConditionNode::TitleContains", kTitleFields, "struct variant")},
};
constexpr TaggedSpec kConditionSpec{"ConditionNode", kVariants};
constexpr RecordSpec kParticipantSpec{"Participant", kContactFields};

}  // namespace

void read_condition(Reader& r, Condition& condition) {
  r.read_tagged(kConditionSpec, [&](size_t variant, const RecordSpec& fields) {
    condition.kind = static_cast<Condition::Kind>(variant);
    r.read_record(fields, [&](size_t) {
      if (variant <= 1) {
        // The new child fills its own children, so the reference from emplace_back stays valid
        // during the nested read.
        r.read_list([&] { read_condition(r, condition.children.emplace_back()); });
      } else {
        condition.text = r.read_string();
      }
    });
  });
}

void write_condition(Writer& w, const Condition& condition) {
  // The kind must be one of the five enumerators, since it indexes the table unchecked.
  const Variant& variant = kVariants[static_cast<size_t>(condition.kind)];
  w.begin_object();
  w.member("type", variant.wire_name);
  // Each variant has a single field, so the first name in its spec is the one to write.
  w.key(variant.fields.fields[0].name);
  if (condition.kind == Condition::Kind::All || condition.kind == Condition::Kind::Any) {
    w.write_list(condition.children, write_condition);
  } else {
    w.write_string(condition.text);
  }
  w.end_object();
}

void read_participant_record(Reader& r, Condition& condition) {
  condition.kind = Condition::Kind::HasParticipant;
  r.read_record(kParticipantSpec, [&](size_t) { condition.text = r.read_string(); });
}

}  // namespace tamsu::json::sample
