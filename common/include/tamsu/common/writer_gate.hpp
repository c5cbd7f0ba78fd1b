// Work that writes into the profile's files, and the one operation that
// needs none of it running (a move copies the files and would take them
// half written). Each writer holds a pass for as long as it writes; the
// move closes the gate, which it can only do while no pass is held, and
// keeps it closed until it is done. Both are decided under one mutex, so a
// writer never starts beside a move nor a move beside a writer.
//
//   auto pass = profile_writer_gate().enter("a transcription is running");
//   if (!pass) return refuse(pass.error());      // the profile is moving
//   ... write ...                                 // the pass goes at the end
//
//   auto closed = profile_writer_gate().close(other_writers);
//   if (!closed) return refuse(closed.error());   // the first writer's text
//   ... copy the profile ...
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::common {

class WriterGate {
 public:
  // What a writer is told while the gate is closed.
  static constexpr std::string_view kClosedText =
      "the profile is being moved — try again once Tamsu has restarted";

  // A writer's hold; lets go when it goes.
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    friend class WriterGate;
    Pass(WriterGate* gate, std::uint64_t id) : gate_(gate), id_(id) {}
    WriterGate* gate_;
    std::uint64_t id_;
  };

  // Opens again when it goes.
  class Closed {
   public:
    Closed(Closed&& other) noexcept;
    Closed& operator=(Closed&&) = delete;
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;
    ~Closed();

   private:
    friend class WriterGate;
    explicit Closed(WriterGate* gate) : gate_(gate) {}
    WriterGate* gate_;
  };

  // A pass for the writer `what` (a sentence: "a transcription is running
  // — wait until it is done"); kClosedText while the gate is closed.
  [[nodiscard]] std::expected<Pass, std::string> enter(std::string what);

  // Closes the gate unless a writer holds a pass (refused with the first
  // one's sentence, oldest first) or `others`, asked under the same hold of
  // the lock, names one (writers that keep their own account); refused as
  // well while it is closed already.
  [[nodiscard]] std::expected<Closed, std::string> close(
      const std::function<std::optional<std::string>()>& others = {});

  // The oldest pass's sentence; none when no pass is held.
  std::optional<std::string> first_writer() const;

 private:
  void leave(std::uint64_t id);
  void open();

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::string> writers_;
};

// The process's gate over the profile's files.
WriterGate& profile_writer_gate();

}  // namespace tamsu::common
