/*
 * Each call is recorded and its reply chosen under one lock, but a responder runs with the lock
 * released, so calls can truly overlap. Queued replies go first, in the order they were pushed.
 */
#include "tamsu/summarize/fake_chat_transport.hpp"

#include <cstdio>
#include <cstdlib>

namespace tamsu::summarize {

void FakeChatTransport::push(Reply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeChatTransport::push_json(std::string_view json_text) {
  auto value = json::parse_json(json_text);
  if (!value) {
    std::fprintf(stderr, "FakeChatTransport::push_json: %s\n", value.error().to_string().c_str());
    // Ends the whole test program, since a bad literal would otherwise surface as a puzzling
    // failure later.
    std::abort();
  }
  // `push` takes the lock itself, so it must not be held here.
  push(std::move(*value));
}

void FakeChatTransport::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<FakeChatTransport::Call> FakeChatTransport::calls() const {
  std::lock_guard lock(mutex_);
  // A copy, so a test can read it while other threads add calls.
  return calls_;
}

std::size_t FakeChatTransport::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

std::size_t FakeChatTransport::max_in_flight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

FakeChatTransport::Reply FakeChatTransport::complete(std::string_view system, std::string_view user,
                                                     std::string_view tool,
                                                     const json::JsonValue& schema) {
  Call call{std::string(system), std::string(user), std::string(tool), schema};
  Responder responder;
  std::optional<Reply> queued;
  {
    std::lock_guard lock(mutex_);
    // Stored as a copy because the responder reads `call` after the lock is gone, when another
    // thread may make the vector reallocate.
    calls_.push_back(call);
    ++in_flight_;
    if (in_flight_ > max_in_flight_) max_in_flight_ = in_flight_;
    if (!queue_.empty()) {
      queued = std::move(queue_.front());
      queue_.pop_front();
    } else {
      // Copied out so that `set_responder` can replace it during a call.
      responder = responder_;
    }
  }
  Reply reply =
      queued      ? std::move(*queued)
      : responder ? responder(call)
                  : Reply(std::unexpected(ProviderError::http("fake transport: no reply queued")));
  std::lock_guard lock(mutex_);
  --in_flight_;
  return reply;
}

}  // namespace tamsu::summarize
