// The library's commands over generated sealed libraries of 200 and 2,000
// finalized sessions (manifest, key.json, transcript.md, summary.json), a
// quarter of them with one-hour transcripts of about 720 turns, each called
// through its row as the interface calls it: the listing cold (no index, no
// session key cached) and warm, the contact listing; and a tag's reference
// count (what `delete_tag` reads first). The search, for one term and for
// two that 1 % of the long transcripts hold, runs over 200, 2,000 and
// 10,000 sessions, sealed and plain, beside `grep -rilF` and ripgrep over
// every transcript of the same generator as plain files (two terms: the
// first term, then the second over its hits). The storage statistics and
// the clearing of raw audio run over 200 sealed sessions, each with an
// hour's `meeting.opus` and its chunks. docs/benchmarks-library.md holds the
// figures.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/app/library/library_commands.hpp"
#include "tamsu/library/file_cache.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/library/search.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/records/contacts.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/speech_audio.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu;

constexpr int kTurnsPerHour = 720;
constexpr std::string_view kTermA = "quasar";
constexpr std::string_view kTermB = "lattice";

const char* const kWords[] = {"budget",  "roadmap", "customer", "release", "review",  "design",
                              "metrics", "hiring",  "support",  "launch",  "pricing", "feedback",
                              "backlog", "sprint",  "partner",  "quality", "travel",  "security"};
const char* const kPeople[] = {"Ann Lee", "Bo Chen", "Cy Park",  "Dana Reyes", "Eli Moss",
                               "Fay Ito", "Gus Roy", "Hal Diaz", "Ida Khan",   "Jo Berg"};

void write_session(const fs::path& path, const std::string& text, bool sealed) {
  fs::create_directories(path.parent_path());
  auto written = sealed ? sealfile::write_session_bytes(
                              path, std::vector<std::uint8_t>(text.begin(), text.end()))
                        : syncsafe::write_atomic(path, syncsafe::as_bytes(text));
  if (!written) {
    std::fprintf(stderr, "write %s: %s\n", path.c_str(), written.error().display().c_str());
    std::abort();
  }
}

std::string turn_text(std::uint32_t seed) {
  std::string text;
  for (int w = 0; w < 16; ++w) {
    if (w > 0) text += ' ';
    text += kWords[(seed * 7 + static_cast<std::uint32_t>(w) * 13) % std::size(kWords)];
  }
  return text;
}

std::string transcript(std::size_t turns, std::uint32_t seed, bool holds_terms) {
  std::string md = "# Transcript\n\n";
  for (std::size_t t = 0; t < turns; ++t) {
    const std::size_t second = t * 5;
    md +=
        fmt::format("**Speaker {}** [{:02}:{:02}:{:02}] {}", t % 4 + 1, second / 3600,
                    second / 60 % 60, second % 60, turn_text(seed + static_cast<std::uint32_t>(t)));
    if (holds_terms && t == turns / 2) md += fmt::format(" the {} and the {}", kTermA, kTermB);
    md += ".\n\n";
  }
  return md;
}

// One generated library in a profile folder of its own, and the rows over
// it.
struct Library {
  fs::path profile_dir;
  fs::path plain_transcripts;
  std::vector<std::string> tag_ids;
  std::size_t sessions = 0;
  std::unique_ptr<app::InMemoryShell> shell;
  std::unique_ptr<app::Dispatcher> dispatcher;

  library::LibraryContext ctx() const {
    library::LibraryContext context;
    context.profile_dir = profile_dir;
    return context;
  }
  app::CommandAnswer call(std::string_view name, std::string_view args = "{}") const {
    return app::call_command(*dispatcher, name, args);
  }
};

std::unique_ptr<sealfile::testing::SealedProfile>& sealed_profile() {
  static std::unique_ptr<sealfile::testing::SealedProfile> profile =
      std::make_unique<sealfile::testing::SealedProfile>();
  return profile;
}

Library generate(std::size_t count, bool sealed) {
  Library lib;
  lib.sessions = count;
  const std::string_view kind = sealed ? "sealed" : "plain";
  lib.profile_dir = sealed_profile()->root() / fmt::format("library-{}-{}", kind, count);
  lib.plain_transcripts = sealed_profile()->root() / fmt::format("files-{}-{}", kind, count);
  fs::create_directories(lib.plain_transcripts);
  fs::create_directories(lib.profile_dir / "sessions");
  records::TagsFile tags;
  for (int i = 0; i < 20; ++i) {
    records::Tag tag;
    tag.id = fmt::format("tag-{:02}", i);
    tag.name = fmt::format("Topic {}", i);
    tag.color_hex = "#336699";
    tags.tags.push_back(tag);
    lib.tag_ids.push_back(tag.id);
  }
  (void)syncsafe::write_atomic(lib.profile_dir / "tags.json",
                               syncsafe::as_bytes(records::serialize_tags_file(tags)));
  records::ContactsFile contacts;
  for (std::size_t i = 0; i < std::size(kPeople); ++i) {
    contacts.contacts.push_back(
        records::Contact{fmt::format("contact-{}", i), kPeople[i], {}, 1, std::nullopt, {}});
  }
  (void)syncsafe::write_atomic(lib.profile_dir / "contacts.json",
                               syncsafe::as_bytes(records::serialize_contacts_file(contacts)));

  const std::size_t long_ones = count / 4;
  const std::size_t with_terms = std::max<std::size_t>(1, long_ones / 100);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = fmt::format("tamsu-{}", 1700000000 + i * 3600);
    const fs::path folder = lib.profile_dir / "sessions" / id;
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.created_at_unix_seconds = static_cast<std::int64_t>(1700000000 + i * 3600);
    manifest.finalized_at_unix_seconds = manifest.created_at_unix_seconds + 3700;
    manifest.sample_rate = 16000;
    manifest.channels = 1;
    manifest.title = fmt::format("Meeting {} about {}", i, kWords[i % std::size(kWords)]);
    manifest.tag_ids = {lib.tag_ids[i % 20], lib.tag_ids[(i * 7 + 3) % 20]};
    for (std::size_t p = 0; p < 3; ++p) {
      manifest.attendees.push_back(
          {kPeople[(i + p) % std::size(kPeople)],
           p == 0 ? records::AttendeeRole::Self : records::AttendeeRole::Other});
    }
    for (std::uint32_t c = 1; c <= 12; ++c) {
      records::ChunkManifest chunk;
      chunk.index = c;
      chunk.duration_seconds = 300;
      chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", c);
      chunk.system_wav_relative = fmt::format("chunks/{:04}/system.wav", c);
      manifest.chunks.push_back(chunk);
    }
    write_session(folder / "manifest.json", *records::encode_session_manifest_pretty(manifest),
                  sealed);
    const bool is_long = i < long_ones;
    const std::string md = transcript(is_long ? kTurnsPerHour : 30, static_cast<std::uint32_t>(i),
                                      is_long && i < with_terms);
    write_session(folder / "transcript.md", md, sealed);
    (void)syncsafe::write_atomic(lib.plain_transcripts / (id + ".md"), syncsafe::as_bytes(md));
    write_session(
        folder / "summary.json",
        fmt::format(R"({{"tldr":"The team went over the {} plan.","decisions":["Ship it"],)"
                    R"("action_items":[{{"task":"Send the deck"}}],"key_topics":["{}"]}})",
                    kWords[i % std::size(kWords)], kWords[(i + 5) % std::size(kWords)]),
        sealed);
  }
  lib.shell = std::make_unique<app::InMemoryShell>();
  profile::AppState::Options options;
  options.profile_dir = lib.profile_dir;
  lib.shell->states().manage(std::make_shared<profile::AppState>(std::move(options)));
  lib.dispatcher = std::make_unique<app::Dispatcher>(
      app::DispatcherConfig{lib.shell.get(), {}, app::library_command_rows()});
  return lib;
}

const Library& library_of(std::size_t count, bool sealed = true) {
  static std::map<std::pair<std::size_t, bool>, Library> made;
  auto found = made.find({count, sealed});
  if (found == made.end())
    found = made.emplace(std::pair{count, sealed}, generate(count, sealed)).first;
  return found->second;
}

std::size_t sessions_with_terms(std::size_t count) {
  return std::max<std::size_t>(1, count / 4 / 100);
}

// What a fresh process starts without: the index and every session key.
void forget_caches() {
  library::invalidate_library_index();
  std::vector<sealfile::ContentSecret> held;
  held.push_back(sealed_profile()->content_key().secret.clone());
  sealfile::sealing_state().set_held_content_keys(std::move(held));
}

// `list_sessions` through its row, its reply checked by its size.
void list_once(benchmark::State& state, const Library& lib) {
  const app::CommandAnswer answer = lib.call("list_sessions");
  if (!answer.resolved || answer.text.size() < lib.sessions * 200) {
    state.SkipWithError("listing failed");
    return;
  }
  benchmark::DoNotOptimize(answer.text);
}

void BM_ListSessionsCold(benchmark::State& state) {
  const Library& lib = library_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    forget_caches();
    state.ResumeTiming();
    list_once(state, lib);
  }
}

void BM_ListSessionsWarm(benchmark::State& state) {
  const Library& lib = library_of(static_cast<std::size_t>(state.range(0)));
  forget_caches();
  list_once(state, lib);
  for (auto _ : state) list_once(state, lib);
}

// Processor time, user and system, of the process's own threads or of its
// finished children, in milliseconds.
double cpu_ms(int who) {
  rusage use{};
  ::getrusage(who, &use);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(use.ru_utime) + ms(use.ru_stime);
}

// The search's reply, its hits counted: one term or two.
void BM_Search(benchmark::State& state) {
  const Library& lib = library_of(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  const bool two = state.range(2) == 2;
  const std::string query = two ? fmt::format("{} {}", kTermA, kTermB) : std::string(kTermA);
  const std::string args = fmt::format(R"({{"req":{{"query":"{}"}}}})", query);
  const std::size_t expected = sessions_with_terms(lib.sessions);
  // The index the listing keeps, as a running program has it: the
  // benchmarks take turns over several libraries and it holds one.
  (void)library::load_library_index(lib.ctx());
  // Kept: the folded texts a first search left, as every search after the
  // first in a running program finds them; else none, as the first.
  const bool kept = state.range(3) != 0;
  library::drop_search_cache();
  if (kept) (void)lib.call("search_sessions", args);
  double processor_ms = 0;
  for (auto _ : state) {
    if (!kept) {
      state.PauseTiming();
      library::drop_search_cache();
      state.ResumeTiming();
    }
    const double before = cpu_ms(RUSAGE_SELF);
    const app::CommandAnswer answer = lib.call("search_sessions", args);
    processor_ms += cpu_ms(RUSAGE_SELF) - before;
    std::size_t hits = 0;
    for (std::size_t at = answer.text.find("\"session_id\""); at != std::string::npos;
         at = answer.text.find("\"session_id\"", at + 1)) {
      ++hits;
    }
    if (!answer.resolved || hits != expected) state.SkipWithError("search found other sessions");
    benchmark::DoNotOptimize(answer.text);
  }
  // Every thread's processor time, the pool's included.
  state.counters["cpu_ms"] = processor_ms / static_cast<double>(state.iterations());
  const library::SearchCacheUse use = library::search_cache_use();
  state.counters["kept_sessions"] = static_cast<double>(use.sessions);
  state.counters["kept_MiB"] = static_cast<double>(use.bytes) / (1 << 20);
}

// A file walker's answer over the transcripts as plain files: the files
// that hold the first term, then those of them that hold the second.
std::vector<std::string> walker_files(const std::vector<std::string>& program, const Library& lib,
                                      bool two) {
  std::vector<std::string> args = program;
  args.emplace_back(kTermA);
  args.push_back(lib.plain_transcripts.string());
  auto first = tamsu::testing::run_program_capturing(args);
  std::vector<std::string> files;
  for (std::size_t at = 0; at < first.output.size();) {
    const std::size_t end = first.output.find('\n', at);
    if (end == std::string::npos) break;
    files.push_back(first.output.substr(at, end - at));
    at = end + 1;
  }
  if (!two || files.empty()) return files;
  args = program;
  args.emplace_back(kTermB);
  args.insert(args.end(), files.begin(), files.end());
  auto second = tamsu::testing::run_program_capturing(args);
  return std::vector<std::string>(
      static_cast<std::size_t>(std::count(second.output.begin(), second.output.end(), '\n')), "");
}

void walker(benchmark::State& state, const std::vector<std::string>& program) {
  const Library& lib = library_of(static_cast<std::size_t>(state.range(0)), false);
  const bool two = state.range(1) == 2;
  const std::size_t expected = two ? sessions_with_terms(lib.sessions) : 0;
  double processor_ms = 0;
  for (auto _ : state) {
    const double before = cpu_ms(RUSAGE_CHILDREN);
    const std::vector<std::string> files = walker_files(program, lib, two);
    processor_ms += cpu_ms(RUSAGE_CHILDREN) - before;
    if (two && files.size() != expected) state.SkipWithError("the walker found other files");
    benchmark::DoNotOptimize(files);
  }
  // The walker processes' processor time, every thread of theirs.
  state.counters["cpu_ms"] = processor_ms / static_cast<double>(state.iterations());
}

void BM_Grep(benchmark::State& state) { walker(state, {"grep", "-rilF"}); }
void BM_Ripgrep(benchmark::State& state) { walker(state, {"rg", "-liF"}); }

void BM_ListContacts(benchmark::State& state) {
  const Library& lib = library_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const app::CommandAnswer answer = lib.call("list_contacts");
    if (!answer.resolved || answer.text.find("contact-9") == std::string::npos)
      state.SkipWithError("contacts failed");
    benchmark::DoNotOptimize(answer.text);
  }
}

void BM_TagReferenceCount(benchmark::State& state) {
  const Library& lib = library_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto carrying = library::sessions_referencing_tag(lib.ctx(), lib.tag_ids[3]);
    if (carrying.empty()) state.SkipWithError("no session carries the tag");
    benchmark::DoNotOptimize(carrying);
  }
}

// One hour of meeting audio as the recorder compresses it (16 kHz mono at
// 24 kb/s; noise, so that every packet takes its share), encoded once and
// kept in /tmp for later runs.
const std::vector<std::uint8_t>& hour_of_opus() {
  static const std::vector<std::uint8_t> bytes = [] {
    const fs::path dir = "/tmp/tamsu-library-bench";
    const fs::path file = dir / "meeting-3600s-24k.opus";
    if (!fs::exists(file)) {
      fs::create_directories(dir);
      std::vector<std::int16_t> samples(std::size_t{3600} * 16000);
      std::uint32_t noise = 12345;
      for (std::int16_t& sample : samples) {
        noise = noise * 1664525u + 1013904223u;
        sample = static_cast<std::int16_t>(static_cast<std::int32_t>(noise >> 16) / 8 - 2048);
      }
      const fs::path temp = dir / "meeting.opus.tmp";
      if (!recording::encode_ogg_opus(samples, 1, 16000, 24, temp, file)) std::abort();
      fs::rename(temp, file);
    }
    auto read = syncsafe::read_retrying(file);
    if (!read) std::abort();
    return std::move(*read);
  }();
  return bytes;
}

// Finalized sealed sessions of an hour each (twelve chunks of 300 s), with
// their meeting.opus sealed under the session's key and their chunk WAVs
// (sparse files of the length an hour of 16 kHz mono takes), as a library
// whose raw audio was never cleared holds them.
struct Recordings {
  Library lib;
  std::vector<fs::path> folders;
};

void fill_chunks(const fs::path& folder) {
  for (int c = 1; c <= 12; ++c) {
    const fs::path chunk = folder / "chunks" / fmt::format("{:04}", c);
    fs::create_directories(chunk);
    for (const char* name : {"mic.wav", "system.wav"}) {
      { std::ofstream(chunk / name, std::ios::binary); }
      fs::resize_file(chunk / name, 44 + std::uintmax_t{300} * 16000 * 2);
    }
  }
}

const Recordings& recordings_of(std::size_t count) {
  static std::map<std::size_t, Recordings> made;
  auto found = made.find(count);
  if (found != made.end()) return found->second;
  Recordings rec{generate(count, true), {}};
  fs::rename(rec.lib.profile_dir, rec.lib.profile_dir.string() + "-audio");
  rec.lib.profile_dir += "-audio";
  rec.lib.shell = std::make_unique<app::InMemoryShell>();
  profile::AppState::Options options;
  options.profile_dir = rec.lib.profile_dir;
  rec.lib.shell->states().manage(std::make_shared<profile::AppState>(std::move(options)));
  rec.lib.dispatcher = std::make_unique<app::Dispatcher>(
      app::DispatcherConfig{rec.lib.shell.get(), {}, app::library_command_rows()});
  for (const auto& entry : fs::directory_iterator(rec.lib.profile_dir / "sessions")) {
    const fs::path opus = entry.path() / "meeting.opus";
    auto sealed = sealfile::seal_bytes_for_path(opus, hour_of_opus());
    if (!sealed || !*sealed || !syncsafe::write_atomic(opus, **sealed)) {
      std::abort();
    }
    fill_chunks(entry.path());
    rec.folders.push_back(entry.path());
  }
  return made.emplace(count, std::move(rec)).first->second;
}

// A row without arguments called once, its processor time added up; its
// reply must hold `expected`.
void call_holding(benchmark::State& state, const Library& lib, std::string_view name,
                  const std::string& expected, double& processor_ms) {
  const double before = cpu_ms(RUSAGE_SELF);
  const app::CommandAnswer answer = lib.call(name);
  processor_ms += cpu_ms(RUSAGE_SELF) - before;
  if (!answer.resolved || answer.text.find(expected) == std::string::npos)
    state.SkipWithError(fmt::format("{} answered {}", name, answer.text).c_str());
  benchmark::DoNotOptimize(answer.text);
}

// `recordings_stats` through its row: every session deletable. Kept: what
// one call before the timed ones found, as every call after the first in a
// running program finds it; else a fresh process's first call.
void BM_RecordingsStats(benchmark::State& state) {
  const Recordings& rec = recordings_of(static_cast<std::size_t>(state.range(0)));
  const bool kept = state.range(1) != 0;
  const std::string expected = fmt::format("\"deletable_session_count\":{}", rec.folders.size());
  // The clearing's benchmark may have run first.
  for (const fs::path& folder : rec.folders) fill_chunks(folder);
  if (kept) (void)rec.lib.call("recordings_stats");
  double processor_ms = 0;
  for (auto _ : state) {
    if (!kept) {
      state.PauseTiming();
      for (const fs::path& folder : rec.folders)
        library::invalidate_cached_file(folder / "meeting.opus");
      state.ResumeTiming();
    }
    call_holding(state, rec.lib, "recordings_stats", expected, processor_ms);
  }
  state.counters["cpu_ms"] = processor_ms / static_cast<double>(state.iterations());
}

// `recordings_delete_all` through its row after the statistics were shown
// (as the settings screen calls it), every session's chunks put back
// before each run.
void BM_DeleteRawAudio(benchmark::State& state) {
  const Recordings& rec = recordings_of(static_cast<std::size_t>(state.range(0)));
  const std::string expected = fmt::format("\"deleted_sessions\":{}", rec.folders.size());
  double processor_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const fs::path& folder : rec.folders) {
      library::invalidate_cached_file(folder / "meeting.opus");
      fill_chunks(folder);
    }
    (void)rec.lib.call("recordings_stats");
    state.ResumeTiming();
    call_holding(state, rec.lib, "recordings_delete_all", expected, processor_ms);
  }
  state.counters["cpu_ms"] = processor_ms / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ListSessionsCold)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSessionsWarm)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
// Sessions, sealed, terms, folded texts kept from an earlier search.
BENCHMARK(BM_Search)
    ->ArgsProduct({{200, 2000, 10000}, {0, 1}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
// Sessions, terms.
BENCHMARK(BM_Grep)->ArgsProduct({{200, 2000, 10000}, {1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ripgrep)->ArgsProduct({{200, 2000, 10000}, {1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListContacts)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagReferenceCount)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
// Sessions, kept from an earlier call.
BENCHMARK(BM_RecordingsStats)->ArgsProduct({{200}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteRawAudio)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
