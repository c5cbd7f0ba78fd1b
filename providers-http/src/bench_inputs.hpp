// What the providers' benchmarks send and how they sum up their runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::providers_http::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Meeting-like text as the summary engine sends it: lines, quotes and
// non-ASCII, so the request's JSON is escaped.
inline std::string transcript_text(std::size_t bytes) {
  std::string text;
  const std::string line =
      "[00:12:34] **Ana**: We said \"ship on Friday\" \u2014 d\u00e9j\u00e0 vu, then moved on.\n";
  while (text.size() < bytes) text += line;
  text.resize(bytes);
  return text;
}

// The schema of a summary's reply.
inline const json::JsonValue& summary_schema() {
  static const json::JsonValue schema =
      *json::parse_json(R"({"type":"object","properties":{"tldr":{"type":"string"}}})");
  return schema;
}

}  // namespace tamsu::providers_http::bench
