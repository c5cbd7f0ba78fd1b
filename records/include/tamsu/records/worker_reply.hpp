// The built-in model's worker answers each request line with one reply line.
// Both ends use this record: the worker writes it, the application reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

struct WorkerReply {
  std::string id;
  std::optional<std::string> text;
  std::optional<std::string> error;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  double seconds = 0;
};

// One JSON object with "id" (a string), "text" and "error" (string or null),
// the unsigned 32-bit token counts and a number of "seconds" (0 when absent);
// other members are ignored. A repeated member, a missing "id" or a value of
// the wrong type fails with the JSON reader's text.
[[nodiscard]] json::Result<WorkerReply> read_worker_reply(std::string_view line);
// Compact JSON without the line feed; "text" and "error" left out when none.
[[nodiscard]] std::string worker_reply_line(const WorkerReply& reply);

}  // namespace tamsu::records
