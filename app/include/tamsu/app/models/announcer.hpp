// One event's announcements, sent one after another on a named thread of
// their own: each sends the state as it is when it runs, and a poke that
// comes while one runs asks for one more after it. So the last thing the
// pages hear is the state after the last change, an older state never
// overtakes a newer one, and quick changes cost one or two sends, not one
// thread each.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tamsu::app {

class SerialAnnouncer {
 public:
  // The thread starts at the first poke.
  SerialAnnouncer(std::string thread_name, std::function<void()> announce);
  ~SerialAnnouncer();
  SerialAnnouncer(const SerialAnnouncer&) = delete;
  SerialAnnouncer& operator=(const SerialAnnouncer&) = delete;

  void poke();
  // Returns once nothing is asked for and nothing runs.
  void wait_idle();
  // Lets the announcement under way finish, drops those asked for, joins
  // the thread; later pokes do nothing.
  void stop();

 private:
  void run();

  const std::string thread_name_;
  const std::function<void()> announce_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tamsu::app
