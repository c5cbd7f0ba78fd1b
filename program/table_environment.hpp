// For the start-up tests: the environment of one case, in a map; the test's
// own process environment is never touched.
#pragma once

#include <map>
#include <string>

#include "tamsu/app/subsystem.hpp"

namespace tamsu::program {

class TableEnvironment final : public app::EnvironmentVariables {
 public:
  explicit TableEnvironment(std::map<std::string, std::string> values = {})
      : values_(std::move(values)) {}
  std::optional<std::string> get(const char* name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> set(const char* name, const std::string& value) override {
    values_[name] = value;
    return {};
  }
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace tamsu::program
