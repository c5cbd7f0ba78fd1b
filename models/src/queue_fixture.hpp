// For the download queue's tests: a wait for a condition, the events a
// queue emits, a queue's configuration in a temporary folder, and a
// catalogue of generated models served by the test server.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_bytes.hpp"

namespace tamsu::models::queue_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::TestServer;
using test_bytes::digest_of;

// Bytes come back as stored, since the file is read in binary mode.
inline std::string read_text(const fs::path& path) { return test_bytes::read_bytes(path); }
inline std::string queue_body_of(std::size_t size, unsigned seed = 3) {
  return test_bytes::body_of(size, seed);
}

// Polls about every 2 ms on the calling thread, so the predicate runs many times and must do its
// own locking for state that other threads change.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Events as the interface would see them, in order.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> list;
  void add(std::string_view name, const std::string& payload) {
    std::lock_guard lock(mutex);
    list.emplace_back(std::string(name), payload);
  }
  // Returns copies made under the lock, so a test can examine them while further events arrive.
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [n, p] : list) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return list.size();
  }
};

struct QueueFixture {
  testing::TempDir dir;
  Events events;
  std::atomic<int> calls{0};
  QueueConfig config() {
    QueueConfig c;
    c.queue_file = dir.path() / "downloads.test.json";
    c.models_dir = dir.path() / "models";
    // Captures this fixture by pointer, so the fixture must stay in place and outlive whatever
    // uses the config.
    c.emit = [this](std::string_view name, const std::string& payload) {
      events.add(name, payload);
    };
    // Short, so that a test which goes through retries does not spend its time waiting.
    c.retry_delay = 5ms;
    return c;
  }
};

// A catalogue of generated models served by the test server.
struct ServedCatalogue {
  TestServer server;
  Catalogue catalogue;
  // The bodies are built before the constructor's own body runs, which reads them for digests and
  // sizes.
  std::string whisper = queue_body_of(10 * 1000 * 1000, 11);
  std::vector<std::string> set = {queue_body_of(300000, 1), queue_body_of(200000, 2),
                                  queue_body_of(400000, 3)};

  // Digests and sizes are taken from the very bodies held here, so an unchanged body passes a
  // check against the catalogue. The constructor sets only the base URLs; it does not hand the
  // bodies to the server.
  ServedCatalogue() {
    catalogue.models.push_back(ModelRegistryEntry{
        .id = "ggml-tiny.bin",
        .display_name = "Tiny",
        .files = {ModelFile{"ggml-tiny.bin", digest_of(whisper), whisper.size()}},
        .size_bytes = whisper.size(),
        .kind = ModelKind::SingleFile});
    ModelRegistryEntry transducer{.id = std::string(kTransducerId), .kind = ModelKind::Directory};
    for (std::size_t i = 0; i < set.size(); ++i) {
      transducer.files.push_back(
          ModelFile{fmt::format("f{}.onnx", i), digest_of(set[i]), set[i].size()});
      // The total follows the files: 300000 + 200000 + 400000 bytes make 900000.
      transducer.size_bytes += set[i].size();
    }
    catalogue.models.push_back(transducer);
    catalogue.whisper_base_url = server.url("/hub");
    catalogue.transducer_base_url = server.url("/release");
    catalogue.ca_file = server.ca_file();
  }
  // The returned function keeps a pointer to this object but its own copy of models_dir, so this
  // object must outlive it. Each call makes fresh options with the server's CA file, which the
  // client needs to accept the server's certificate.
  Installer installer(const fs::path& models_dir) {
    return [this, models_dir](const QueueEntry& entry, const JobFlags& flags,
                              const StatusCallback& status) {
      DownloaderOptions options;
      options.client.ca_file = catalogue.ca_file;
      return install_asr_model(catalogue, models_dir, entry.id, flags, status, options);
    };
  }
  // The fixture's queue over this catalogue, downloading with its installer.
  QueueConfig queue_config(QueueFixture& fixture) {
    QueueConfig c = fixture.config();
    // A pointer to the member, not a copy: changes a test makes to the catalogue afterwards are
    // seen through it, and this object must not go away first.
    c.catalogue = &catalogue;
    c.installer = installer(c.models_dir);
    return c;
  }
};

}  // namespace tamsu::models::queue_testing
