// Test helper: collects the records written while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tamsu/logging/log.hpp"

namespace tamsu::log {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedRecord> records() const;
  // How many records hold exactly this message.
  int count(std::string_view message) const;
  // How many records contain this text in their message.
  int count_containing(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
  int id_;
};

}  // namespace tamsu::log
