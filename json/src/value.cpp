/*
 * Turns errors into text and gives typed access to the variant inside a JSON value, with an empty
 * optional or null pointer where the held form does not fit.
 */
#include <cmath>

#include <fmt/format.h>

#include "tamsu/json/json.hpp"

namespace tamsu::json {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// NaN and the infinities leave `data_` at its default, which is null, since JSON has no notation
// for them.
JsonValue::JsonValue(double value) {
  if (std::isfinite(value)) data_ = value;
}

std::optional<bool> JsonValue::as_bool() const {
  if (const bool* value = std::get_if<bool>(&data_)) return *value;
  return std::nullopt;
}

std::optional<uint64_t> JsonValue::as_u64() const {
  if (const uint64_t* value = std::get_if<uint64_t>(&data_)) return *value;
  return std::nullopt;
}

std::optional<int64_t> JsonValue::as_i64() const {
  if (const int64_t* value = std::get_if<int64_t>(&data_)) return *value;
  const uint64_t* value = std::get_if<uint64_t>(&data_);
  // An unsigned number converts up to INT64_MAX; one above it gives nothing instead of wrapping to
  // a negative.
  if (value && *value <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*value);
  return std::nullopt;
}

std::optional<double> JsonValue::as_f64() const {
  if (const double* value = std::get_if<double>(&data_)) return *value;
  if (const uint64_t* value = std::get_if<uint64_t>(&data_)) return static_cast<double>(*value);
  if (const int64_t* value = std::get_if<int64_t>(&data_)) return static_cast<double>(*value);
  return std::nullopt;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const Object* object = as_object();
  if (!object) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

}  // namespace tamsu::json
