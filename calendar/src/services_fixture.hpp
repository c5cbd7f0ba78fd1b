// The calendar services' test fixture: a vault of its own, a fake clock
// at a fixed Thursday, and an HTTPS test server that serves the feeds.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/calendar/services.hpp"
#include "tamsu/calendar/testing/ics_stamp.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_modes.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::calendar::fixture {

using records::CalendarEvent;
using records::CalendarSubscription;

constexpr std::string_view kPassphrase = "Vq7-plinth-Marrow-9zebra-quill";
constexpr std::int64_t kNow = 1'780'000'000;  // a Thursday in May 2026
constexpr std::int64_t kDay = 86400;

using ics_testing::ics_stamp;

// The uid and title go in unescaped, so they must hold no line break. The closing newline lets
// blocks be joined with +, in whatever order a test wants.
inline std::string vevent(std::string_view uid, std::int64_t start, std::int64_t end,
                          std::string_view title) {
  return fmt::format("BEGIN:VEVENT\nUID:{}\nDTSTART:{}\nDTEND:{}\nSUMMARY:{}\nEND:VEVENT\n", uid,
                     ics_stamp(start), ics_stamp(end), title);
}

inline std::string calendar(const std::string& events) {
  return "BEGIN:VCALENDAR\nVERSION:2.0\n" + events + "END:VCALENDAR\n";
}

// Binary mode keeps sealed bytes as they are. A file that cannot be opened gives an empty string,
// not an error.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class CalendarServicesTest : public ::testing::Test {
 protected:
  // services_options() runs before the constructor body and reads clock_ and server_, so both must
  // be declared above services_.
  CalendarServicesTest()
      : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))),
        services_(services_options()) {}

  CalendarServices::Options services_options() {
    CalendarServices::Options options;
    options.clock = &clock_;
    // The test server's own CA file is what lets its https feeds pass certificate checks.
    options.http.ca_file = server_.ca_file();
    return options;
  }

  void SetUp() override {
    auto lifecycle = vault_.lock_lifecycle();
    ASSERT_TRUE(vault::create_vault(lifecycle, dir_.path(), vault_, kPassphrase).has_value());
  }

  // ASSERT macros need a void function, so a refused add is recorded by EXPECT and the caller goes
  // on with a default subscription.
  CalendarSubscription add(std::string_view name, std::string url) {
    auto sub = add_calendar_subscription(dir_.path(), vault_, {std::string(name), std::move(url)});
    EXPECT_TRUE(sub.has_value()) << (sub ? "" : sub.error().text);
    return sub.value_or(CalendarSubscription{});
  }

  std::vector<CalendarSubscription> subs() {
    auto list = list_calendar_subscriptions(vault_);
    EXPECT_TRUE(list.has_value());
    return list.value_or(std::vector<CalendarSubscription>{});
  }

  // Closes and unlocks under one hold of the lifecycle lock. It knows only kPassphrase, so tests
  // that changed the passphrase unlock by hand.
  void relock() {
    auto lifecycle = vault_.lock_lifecycle();
    vault::close_vault(lifecycle, vault_);
    ASSERT_TRUE(vault::unlock_vault(lifecycle, dir_.path(), vault_, kPassphrase).has_value());
  }

  // Members are built in this order and destroyed in reverse, so cheap_ is there before the vault
  // and outlasts it.
  sealfile::testing::CheapKdf cheap_;
  tamsu::testing::TempDir dir_;
  common::FakeClock clock_;
  vault::VaultState vault_;
  http::testing::TestServer server_;
  CalendarServices services_;
};

}  // namespace tamsu::calendar::fixture
