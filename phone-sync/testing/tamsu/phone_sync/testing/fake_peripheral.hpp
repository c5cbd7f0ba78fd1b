// A Bluetooth back end for tests: it opens when told to, records each
// service it is given, and lets a test play the central through the
// registered handlers.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "tamsu/phone_sync/peripheral.hpp"

namespace tamsu::phone_sync::testing {

class FakePeripheralBackend final : public PeripheralBackend {
 public:
  struct Log {
    std::mutex mutex;
    int opened = 0;
    int closed = 0;
    std::vector<ServiceSpec> services;
  };

  std::expected<std::unique_ptr<Peripheral>, PeripheralError> open() override {
    std::lock_guard lock(log_->mutex);
    ++log_->opened;
    return std::make_unique<FakePeripheral>(log_);
  }

  std::vector<ServiceSpec> services() const {
    std::lock_guard lock(log_->mutex);
    return log_->services;
  }
  int opened() const {
    std::lock_guard lock(log_->mutex);
    return log_->opened;
  }
  int closed() const {
    std::lock_guard lock(log_->mutex);
    return log_->closed;
  }

 private:
  class FakePeripheral final : public Peripheral {
   public:
    explicit FakePeripheral(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    ~FakePeripheral() override {
      std::lock_guard lock(log_->mutex);
      ++log_->closed;
    }
    std::expected<void, PeripheralError> register_service(const ServiceSpec& spec) override {
      std::lock_guard lock(log_->mutex);
      log_->services.push_back(spec);
      return {};
    }

   private:
    std::shared_ptr<Log> log_;
  };

  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

}  // namespace tamsu::phone_sync::testing
