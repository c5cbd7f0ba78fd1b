// An mDNS responder for tests: records what each advertisement publishes
// and counts withdrawals; it can be told to refuse.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/phone_sync/advert.hpp"

namespace tamsu::phone_sync::testing {

class FakeResponder final : public MdnsResponder {
 public:
  struct Published {
    AdvertRecord record;
    std::vector<AdvertInterface> interfaces;
  };

  std::optional<std::string> refusal;

  std::expected<std::unique_ptr<MdnsRegistration>, std::string> publish(
      const AdvertRecord& record, const std::vector<AdvertInterface>& interfaces) override {
    if (refusal) return std::unexpected(*refusal);
    std::lock_guard lock(state_->mutex);
    state_->published.push_back({record, interfaces});
    return std::make_unique<Registration>(state_);
  }

  std::vector<Published> published() const {
    std::lock_guard lock(state_->mutex);
    return state_->published;
  }
  int withdrawn() const { return state_->withdrawn; }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Published> published;
    std::atomic<int> withdrawn = 0;
  };
  class Registration final : public MdnsRegistration {
   public:
    explicit Registration(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void withdraw() override { ++state_->withdrawn; }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tamsu::phone_sync::testing
