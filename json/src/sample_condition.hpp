// A worked tagged record, shaped like a workflow condition: five variants,
// two of which hold nested conditions, so the tests reach the nested rules
// (a variant named by index) as well as the outermost ones.
#pragma once

#include <string>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::json::sample {

struct Condition {
  enum class Kind : uint8_t { All, Any, HasTag, HasParticipant, TitleContains };
  Kind kind = Kind::All;
  std::vector<Condition> children;
  // The tag, contact or title text of the three leaf variants.
  std::string text;
  bool operator==(const Condition&) const = default;
};

void read_condition(Reader& r, Condition& condition);
void write_condition(Writer& w, const Condition& condition);

// The same members as the `has_participant` variant, read as a plain record,
// for weighing what the buffering of a tagged record costs.
void read_participant_record(Reader& r, Condition& condition);

}  // namespace tamsu::json::sample
