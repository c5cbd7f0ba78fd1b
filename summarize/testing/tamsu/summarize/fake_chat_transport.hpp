// A chat transport for tests: answers from a queue of replies (values or
// errors), or from a responder once the queue is empty, and records every
// call's system text, user text, tool and schema. Safe to call from several
// threads; `max_in_flight` tells how many calls overlapped.
//
//   summarize::FakeChatTransport fake;
//   fake.push_json(R"({"tldr":"Short","action_items":[]})");
//   fake.push(std::unexpected(summarize::ProviderError::http("timed out")));
//   ... run the code under test ...
//   EXPECT_EQ(fake.calls().at(0).tool, "emit_summary");
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/summarize/provider.hpp"

namespace tamsu::summarize {

class FakeChatTransport final : public ChatTransport {
 public:
  struct Call {
    std::string system;
    std::string user;
    std::string tool;
    json::JsonValue schema;
  };
  using Reply = std::expected<json::JsonValue, ProviderError>;
  using Responder = std::function<Reply(const Call&)>;

  // Answers the next call.
  void push(Reply reply);
  // The reply given as JSON text; a test's own typo fails loudly.
  void push_json(std::string_view json_text);
  // Answers the calls that find the queue empty; without one they fail
  // with an HTTP error naming the fake.
  void set_responder(Responder responder);

  std::vector<Call> calls() const;
  std::size_t call_count() const;
  // The most calls that were inside `complete` at once.
  std::size_t max_in_flight() const;

  Reply complete(std::string_view system, std::string_view user, std::string_view tool,
                 const json::JsonValue& schema) override;

 private:
  mutable std::mutex mutex_;
  std::deque<Reply> queue_;
  Responder responder_;
  std::vector<Call> calls_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
};

}  // namespace tamsu::summarize
