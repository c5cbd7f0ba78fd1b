/*
 * Runs the microphone level previews, one thread per meter, and asks them to let go of their
 * devices before a capture opens. A start registers the meter's stop channel under its request id,
 * gets a token and hands the thread to the registry; a stop takes the entry out and signals the
 * channel, and the thread then ends on its own. Entries, remembered ends and threads are kept
 * apart under one mutex, because a stopped or replaced meter loses its entry before its thread has
 * ended. A thread must be counted by thread_started before it is made, as it counts itself out.
 */
#include "tamsu/app/recording/mic_meter.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tamsu/app/recording/audio_sources.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/audio/bt_profile.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/bt_prefs.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::app {

namespace {

constexpr std::string_view kTarget = "tamsu::mic_meter";

// The thread's whole life; it owns its copies of everything it uses.
void run_level_meter(ShellPort* shell, std::shared_ptr<PreviewMeterRegistry> meters,
                     std::string request_id, std::uint32_t source_id,
                     runtime::Receiver<audio::MeterStop> stop, std::uint64_t token) {
  runtime::set_current_thread_name("mic-meter");
  PreviewMeterRegistry& registry = *meters;
  // Set only when the Bluetooth profile was switched, and undone at the end whether the meter ran
  // or failed.
  std::optional<audio::ProfileFlip> restore;
  std::optional<audio::AudioSource> source;
  // A graph that cannot be read leaves source empty and so ends in the same not-found error as an
  // unknown id.
  if (auto graph = audio::snapshot_pipewire_graph()) {
    for (auto& node : *graph) {
      if (node.id != source_id) continue;
      // Taken before the profile is touched, so a failed switch still meters the node as it was
      // found.
      source = node;
      auto state = shell->states().get<profile::AppState>();
      const bool prefer_cvsd =
          state && recording::bt_node_prefers_cvsd(state->profile_dir(), state->machine_slug(),
                                                   node.node_name);
      auto switched = audio::ensure_bt_mic_profile(node.node_name, prefer_cvsd);
      if (!switched) {
        TAMSU_WARN(kTarget, "mic meter: BT profile flip failed: {}", switched.error().to_string());
      } else if (*switched) {
        restore = (*switched)->flip;
        // The microphone to read after the switch may have another id than the one asked for,
        // hence effective_id below.
        source = (*switched)->mic;
      }
      break;
    }
  }
  const std::uint32_t effective_id = source ? source->id : source_id;
  std::expected<void, audio::AudioError> ran =
      source
          ? std::expected<void, audio::AudioError>{}
          : std::unexpected(audio::AudioError::source_not_found(fmt::format("id={}", source_id)));
  if (ran) {
    // Holds the thread until the meter is stopped or fails; levels go out as events meanwhile.
    ran = audio::run_mic_meter(*source, request_id, std::move(stop),
                               [shell](std::string_view event, std::string_view payload) {
                                 (void)shell->emit_all(event, payload);
                               });
  }
  if (!ran) {
    TAMSU_WARN(kTarget, "mic meter: source {} FAILED to start: {}", effective_id,
               ran.error().to_string());
    emit_audio_sources_changed(*shell);
    json::Writer w(json::WriterOptions{json::Layout::Compact, false});
    w.write_string(request_id);
    auto payload = std::move(w).finish();
    (void)shell->emit_all(fmt::format("mic-meter-error:{}", request_id),
                          payload ? *payload : std::string("null"));
  } else {
    TAMSU_INFO(kTarget, "mic meter: stopped (source_id={})", effective_id);
  }
  // The profile is put back before the thread counts itself out, so whoever waits for the threads
  // finds the device already restored. thread_ended comes last, because from then on the thread
  // may be joined.
  if (restore) audio::restore_bt_profile(*restore);
  registry.remove_own(request_id, token);
  registry.thread_ended();
}

}  // namespace

// Tells whether a later request for this id has already been handled; the caller holds the mutex.
// If a stop with order 8 was remembered and the start with order 7 arrives after it, 8 > 7 and the
// start is refused. Order 0 stands outside the ordering and is never overtaken.
bool PreviewMeterRegistry::overtaken(const std::string& request_id, std::uint64_t order) const {
  if (order == 0) return false;
  if (auto it = entries_.find(request_id); it != entries_.end() && it->second.order > order)
    return true;
  auto it = finished_.find(request_id);
  return it != finished_.end() && it->second > order;
}

// Keeps the highest order at which each id ended; the caller holds the mutex. The map is held to
// 256 ids: the 257th pushes out the one with the lowest order, which may be the one just added.
void PreviewMeterRegistry::remember_end(const std::string& request_id, std::uint64_t order) {
  constexpr std::size_t kRemembered = 256;
  if (order == 0) return;
  std::uint64_t& kept = finished_[request_id];
  kept = std::max(kept, order);
  if (finished_.size() <= kRemembered) return;
  auto oldest = finished_.begin();
  for (auto it = finished_.begin(); it != finished_.end(); ++it)
    if (it->second < oldest->second) oldest = it;
  finished_.erase(oldest);
}

// Empty when a later request came first. Otherwise an older meter under this id is told to stop,
// but not waited for, so both threads can run for a while; the token tells their entries apart.
std::optional<std::uint64_t> PreviewMeterRegistry::replace(const std::string& request_id,
                                                           runtime::Sender<audio::MeterStop> stop,
                                                           std::uint64_t order) {
  const std::lock_guard lock(mutex_);
  if (overtaken(request_id, order)) return std::nullopt;
  if (auto it = entries_.find(request_id); it != entries_.end()) {
    (void)it->second.stop.try_send(audio::MeterStop{});
    entries_.erase(it);
  }
  // This start was not overtaken, so the remembered end has done its work; from here the order in
  // the new entry is what later requests are compared with.
  finished_.erase(request_id);
  const std::uint64_t token = next_token_++;
  entries_.insert_or_assign(request_id, Entry{std::move(stop), token, order});
  return token;
}

// True only when a meter was registered and has been signalled. False covers both an overtaken
// stop and an id without a meter.
bool PreviewMeterRegistry::remove(const std::string& request_id, std::uint64_t order) {
  // Moved out under the lock and signalled after it is released.
  std::optional<Entry> removed;
  {
    const std::lock_guard lock(mutex_);
    if (overtaken(request_id, order)) return false;
    // Kept also when no meter runs yet: the start this stop overtook finds
    // it when it runs.
    remember_end(request_id, order);
    auto it = entries_.find(request_id);
    if (it == entries_.end()) return false;
    removed = std::move(it->second);
    entries_.erase(it);
  }
  (void)removed->stop.try_send(audio::MeterStop{});
  return true;
}

// Called by a meter for itself. If token 4 was replaced by token 5 under the same id, the ending
// thread 4 finds 5 and leaves the entry alone; erasing it would leave the new meter without a way
// to be stopped.
void PreviewMeterRegistry::remove_own(const std::string& request_id, std::uint64_t token) {
  const std::lock_guard lock(mutex_);
  if (auto it = entries_.find(request_id); it != entries_.end() && it->second.token == token) {
    remember_end(request_id, it->second.order);
    entries_.erase(it);
  }
}

// The entries stay, as each thread removes its own when it ends; until then request_ids can name
// the meters still running.
void PreviewMeterRegistry::stop_all() {
  const std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) (void)entry.stop.try_send(audio::MeterStop{});
}

std::size_t PreviewMeterRegistry::count() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::string> PreviewMeterRegistry::request_ids() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  return ids;
}

void PreviewMeterRegistry::thread_started() {
  const std::lock_guard lock(mutex_);
  ++live_;
}

void PreviewMeterRegistry::thread_ended() {
  const std::lock_guard lock(mutex_);
  --live_;
  // Recorded before the waiters wake, so a caller back from wait_for_threads can have the thread
  // joined by join_ended.
  ended_ids_.push_back(std::this_thread::get_id());
  ended_.notify_all();
}

// Earlier threads that have ended are joined first, so they do not pile up with each preview. The
// new thread may itself have ended already; its id then waits in ended_ids_ for the next
// join_ended.
void PreviewMeterRegistry::adopt(std::thread thread) {
  join_ended();
  const std::lock_guard lock(mutex_);
  threads_.push_back(std::move(thread));
}

void PreviewMeterRegistry::join_ended() {
  std::vector<std::thread> ended;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (std::find(ended_ids_.begin(), ended_ids_.end(), it->get_id()) != ended_ids_.end()) {
        // The id must go with its thread: the system may give it to a later one, which would then
        // be taken for ended and joined while it still runs. It is read before the move, which
        // leaves the thread object without an id.
        std::erase(ended_ids_, it->get_id());
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock: each has passed its last use of it. A meter
  // thread that holds the last reference to the registry ends it itself; it
  // cannot join itself, and is past its last act: the late joiner does.
  for (std::thread& thread : ended) {
    if (thread.get_id() == std::this_thread::get_id()) {
      runtime::join_when_ended(std::move(thread));
    } else {
      thread.join();
    }
  }
}

PreviewMeterRegistry::~PreviewMeterRegistry() {
  // The program releases its meters before it shuts down; this is the last
  // word for any other owner of the process. Every meter is told to stop
  // and ends within its next tick.
  stop_all();
  (void)wait_for_threads(std::chrono::seconds(3));
  // Joins what ended within the wait; what is still in threads_ after this had not ended by then.
  join_ended();
  std::vector<std::thread> stuck;
  {
    const std::lock_guard lock(mutex_);
    stuck.swap(threads_);
  }
  // A meter still held by its device is joined once it lets go, rather than
  // waited for here without a bound.
  for (std::thread& thread : stuck) runtime::join_when_ended(std::move(thread));
}

// Unlike count(), this includes meters that were stopped or replaced but whose threads have not
// finished.
std::size_t PreviewMeterRegistry::live_threads() const {
  const std::lock_guard lock(mutex_);
  return live_;
}

// False when the limit passes first. The wait gives up the mutex, which the ending threads need to
// count themselves out.
bool PreviewMeterRegistry::wait_for_threads(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [&] { return live_ == 0; });
}

bool release_preview_meters(PreviewMeterRegistry& registry, std::chrono::milliseconds limit) {
  // The larger of the two counts, since each can miss a meter: one just stopped has no entry but a
  // live thread (0 and 1 give 1), one just registered has an entry before its thread is counted.
  const std::size_t running = std::max(registry.count(), registry.live_threads());
  registry.stop_all();
  if (running == 0) return true;
  TAMSU_INFO(kTarget, "mic meter: stopping {} preview meter(s) before capture opens", running);
  if (registry.wait_for_threads(limit)) {
    registry.join_ended();
    TAMSU_INFO(kTarget, "mic meter: preview meters released");
    return true;
  }
  // Names only meters that still have an entry; a thread whose entry an earlier stop removed is
  // not in the list.
  TAMSU_WARN(kTarget, "mic meter: [{}] still holding a device after {}ms — opening capture anyway",
             fmt::join(registry.request_ids(), ", "), limit.count());
  return false;
}

CommandResult start_mic_meter_command(CommandContext& ctx) {
  const std::string request_id = ctx.text("requestId");
  const std::uint32_t source_id = ctx.u32("sourceId");
  // The id becomes part of an event name; one the meter would refuse
  // is refused here, so the caller hears of it.
  if (auto named = audio::mic_level_event_name(request_id); !named) {
    TAMSU_WARN(kTarget, "mic meter: start refused: {}", named.error().to_string());
    return std::unexpected(CommandFailure(named.error().to_string()));
  }
  TAMSU_INFO(kTarget, "mic meter: start requested (source_id={}, request_id={})", source_id,
             request_id);
  // Unbounded, so a stop finds room even before the thread has begun to read.
  auto [sender, receiver] = runtime::unbounded_channel<audio::MeterStop>();
  std::shared_ptr<PreviewMeterRegistry> meters = ctx.state<PreviewMeterRegistry>();
  PreviewMeterRegistry& registry = *meters;
  // Registered before the thread exists, so a stop that arrives in between finds the entry and its
  // signal waits in the channel.
  const std::optional<std::uint64_t> token =
      registry.replace(request_id, std::move(sender), ctx.order());
  if (!token) {
    // The page asked for this meter's end (or a newer meter) after it asked
    // for this one; started now, the microphone would stay open for nobody.
    TAMSU_INFO(kTarget, "mic meter: start of request_id={} not run: a later request came first",
               request_id);
    return JsonText{"null"};
  }
  registry.thread_started();
  try {
    // The thread shares ownership of the registry but holds only the address of the shell, which
    // must outlive it.
    registry.adopt(std::thread(run_level_meter, &ctx.shell(), meters, request_id, source_id,
                               std::move(receiver), *token));
  } catch (const std::system_error& e) {
    // No thread was made, so the entry and the count are taken back here, as the thread would have
    // done at its end.
    registry.remove_own(request_id, *token);
    registry.thread_ended();
    return std::unexpected(CommandFailure(fmt::format("mic meter: {}", e.what())));
  }
  return JsonText{"null"};
}

CommandResult stop_mic_meter_command(CommandContext& ctx) {
  const std::string request_id = ctx.text("requestId");
  // No meter runs under an id `start_mic_meter` refuses: such an id is
  // refused as it was there, never echoed whole.
  if (auto named = audio::mic_level_event_name(request_id); !named) {
    TAMSU_WARN(kTarget, "mic meter: stop refused: {}", named.error().to_string());
    return std::unexpected(CommandFailure(named.error().to_string()));
  }
  TAMSU_INFO(kTarget, "mic meter: stop requested (request_id={})", request_id);
  // The result is dropped: a stop for a meter that has ended, or has not started yet, is answered
  // like any other.
  ctx.state<PreviewMeterRegistry>()->remove(request_id, ctx.order());
  return JsonText{"null"};
}

}  // namespace tamsu::app
