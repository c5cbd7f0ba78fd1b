// The group merge of 2,000 desktop against 2,000 phone contacts with 200
// duplicate pairs (the same person under another id, an address in another
// case or padded), against the same merge normalising at every comparison.
// Before timing, 200 seeded random file pairs of tags and contacts are
// merged both ways and must agree byte for byte. Then a tags merge over
// 2,000 sealed sessions, and a merge of contacts and voices into an open
// vault at the shipped key derivation costs.
// docs/benchmarks-phone-sync.md holds the figures.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/phone_sync/group_merge.hpp"
#include "tamsu/phone_sync/profile_merge.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/mtime.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace {

using namespace tamsu;

records::Contact contact(std::string id, std::string name, std::vector<std::string> emails,
                         std::int64_t updated) {
  records::Contact c;
  c.id = std::move(id);
  c.display_name = std::move(name);
  c.emails = std::move(emails);
  c.created_at_unix_seconds = 1;
  c.updated_at_unix_seconds = updated;
  return c;
}

std::pair<records::ContactsFile, records::ContactsFile> contact_files(std::size_t each,
                                                                      std::size_t duplicates) {
  records::ContactsFile desktop;
  records::ContactsFile phone;
  for (std::size_t i = 0; i < each; ++i) {
    desktop.contacts.push_back(contact(fmt::format("d{:05}", i), fmt::format("Person {}", i),
                                       {fmt::format("person{}@example.org", i)},
                                       static_cast<std::int64_t>(i)));
    if (i < duplicates) {
      phone.contacts.push_back(contact(fmt::format("p{:05}", i), fmt::format("person {} ", i),
                                       {fmt::format(" PERSON{}@Example.org ", i)},
                                       static_cast<std::int64_t>(i + 1)));
    } else {
      phone.contacts.push_back(contact(fmt::format("p{:05}", i), fmt::format("Phone Ωσ {}", i),
                                       {fmt::format("phone{}@example.net", i)},
                                       static_cast<std::int64_t>(i)));
    }
  }
  return {desktop, phone};
}

// Random names from a small alphabet with case, sigma and spacing variants,
// so that many records collide.
std::string random_text(std::mt19937& rng) {
  static const char* parts[] = {"a", "A", "ΟΣ", "ος", "οσ", " ", "b", "B", "", "É", "é"};
  std::uniform_int_distribution<int> count(0, 3);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(parts) - 1);
  std::string out;
  for (int n = count(rng); n > 0; --n) out += parts[pick(rng)];
  return out;
}

void check_same_output() {
  std::mt19937 rng(20261230);
  std::uniform_int_distribution<int> small(0, 6);
  std::uniform_int_distribution<std::int64_t> time(0, 5);
  for (int round = 0; round < 200; ++round) {
    records::TagsFile tags[2];
    records::ContactsFile contacts[2];
    for (int side = 0; side < 2; ++side) {
      for (int n = small(rng); n > 0; --n) {
        records::Tag tag;
        tag.id = fmt::format("t{}", small(rng));
        tag.name = random_text(rng);
        tag.created_at_unix_seconds = time(rng);
        if (small(rng) > 2) tag.updated_at_unix_seconds = time(rng);
        tags[side].tags.push_back(tag);
        std::vector<std::string> emails;
        for (int e = small(rng) % 3; e > 0; --e) emails.push_back(random_text(rng));
        contacts[side].contacts.push_back(
            contact(fmt::format("c{}", small(rng)), random_text(rng), emails, time(rng)));
      }
      if (small(rng) > 3)
        tags[side].deleted.push_back({fmt::format("t{}", small(rng)), time(rng), std::nullopt, {}});
    }
    const auto t1 = phone_sync::merge_tag_records(tags[0], tags[1]);
    const auto t2 = phone_sync::detail::merge_tag_records_per_comparison(tags[0], tags[1]);
    const auto c1 = phone_sync::merge_contact_records(contacts[0], contacts[1]);
    const auto c2 =
        phone_sync::detail::merge_contact_records_per_comparison(contacts[0], contacts[1]);
    if (records::serialize_tags_file(t1.file) != records::serialize_tags_file(t2.file) ||
        t1.retired != t2.retired ||
        records::serialize_contacts_file(c1.file) != records::serialize_contacts_file(c2.file) ||
        c1.retired != c2.retired) {
      std::fprintf(stderr, "merge bench: round %d differs from the reference\n", round);
      std::abort();
    }
  }
}

void BM_ContactsMerge(benchmark::State& state) {
  static const bool checked = (check_same_output(), true);
  (void)checked;
  const auto [desktop, phone] = contact_files(2000, 200);
  for (auto _ : state) {
    auto merged = phone_sync::merge_contact_records(desktop, phone);
    if (merged.retired.size() != 200) std::abort();
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_ContactsMerge)->Unit(benchmark::kMillisecond);

void BM_ContactsMergePerComparison(benchmark::State& state) {
  const auto [desktop, phone] = contact_files(2000, 200);
  for (auto _ : state) {
    auto merged = phone_sync::detail::merge_contact_records_per_comparison(desktop, phone);
    if (merged.retired.size() != 200) std::abort();
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_ContactsMergePerComparison)->Unit(benchmark::kMillisecond)->Iterations(1);

// A tags merge retiring 5 phone ids into the desktop's, the argument's
// count of 2,000 sealed sessions (every tenth, or none) carrying one of
// them: exactly those meta.json are written. With none the walk only reads,
// which parts its reading of every session from the writes.
void BM_TagsMergeOverSealedSessions(benchmark::State& state) {
  const std::size_t carriers = static_cast<std::size_t>(state.range(0));
  sealfile::testing::SealedProfile profile;
  std::string desktop_tags = R"({"tags":[)";
  std::string phone_tags = R"({"tags":[)";
  for (int i = 0; i < 5; ++i) {
    desktop_tags += fmt::format(R"({}{{"id":"d{}","name":"Tag {}","color_hex":"#fff",)"
                                R"("use_count":0,"created_at_unix_seconds":1,)"
                                R"("updated_at_unix_seconds":20}})",
                                i ? "," : "", i, i);
    phone_tags += fmt::format(R"({}{{"id":"p{}","name":"tag {}","color_hex":"#fff",)"
                              R"("use_count":0,"created_at_unix_seconds":1,)"
                              R"("updated_at_unix_seconds":10}})",
                              i ? "," : "", i, i);
  }
  desktop_tags += "]}";
  phone_tags += "]}";
  std::vector<std::filesystem::path> metas;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = fmt::format("tamsu-{}", 1000 + i);
    const auto folder = profile.session(id);
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.created_at_unix_seconds = 5;
    auto bytes = records::encode_session_manifest_pretty(manifest);
    if (!bytes ||
        !sealfile::write_session_bytes(folder / "manifest.json", {bytes->begin(), bytes->end()}))
      std::abort();
    records::SessionMeta meta;
    const bool carries = carriers != 0 && i % 10 == 0;
    meta.tag_ids[carries ? fmt::format("p{}", i % 5) : "other"] = {true, 3, {}};
    if (!recording::write_session_meta(folder, meta)) std::abort();
    metas.push_back(folder / "meta.json");
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(profile.root() / "tags.json", std::ios::trunc) << desktop_tags;
    std::vector<std::int64_t> before;
    for (const auto& path : metas) before.push_back(tamsu::testing::mtime_ns(path));
    std::string staged = phone_tags;
    phone_sync::PhoneProfileMerge merge;
    merge.library.profile_dir = profile.root();
    merge.staged.read = [&](std::string_view name) -> std::optional<std::string> {
      if (name != "tags.json") return std::nullopt;
      return staged;
    };
    merge.staged.remove = [](std::string_view) {};
    merge.staged.write_receipt = [](std::string_view, const std::string&,
                                    const phone_sync::IdMap&) -> std::expected<void, std::string> {
      return {};
    };
    state.ResumeTiming();
    if (!phone_sync::merge_phone_profile(merge)) std::abort();
    state.PauseTiming();
    std::size_t written = 0;
    for (std::size_t i = 0; i < metas.size(); ++i)
      written += tamsu::testing::mtime_ns(metas[i]) != before[i] ? 1u : 0u;
    if (written != carriers) {
      std::fprintf(stderr, "merge bench: %zu meta.json written, not %zu\n", written, carriers);
      std::abort();
    }
    state.counters["written"] = static_cast<double>(written);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TagsMergeOverSealedSessions)
    ->Arg(200)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A phone's contacts and voices merged together into an open vault at the
// shipped Argon2id costs: the contacts join one contact into the desktop's
// and delete another, so one voiceprint moves and one goes, and the voices
// add one. Both changes are sealed in one transaction: the
// `argon2id_derivations` counter is the derivations a merge ran (checked:
// one, or the program aborts).
void BM_ContactsAndVoicesIntoTheVault(benchmark::State& state) {
  std::uint64_t derivations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sealfile::testing::SealedProfile profile;
    std::ofstream(profile.root() / "contacts.json", std::ios::trunc)
        << R"({"contacts":[{"id":"c1","display_name":"Ann","emails":["a@x.org"],)"
           R"("created_at_unix_seconds":1,"updated_at_unix_seconds":10}]})";
    vault::VaultState vault;
    {
      auto lifecycle = vault.lock_lifecycle();
      if (!vault::create_vault(lifecycle, profile.root(), vault, "Vq7-plinth-Marrow-9zebra-quill"))
        std::abort();
    }
    auto seeded = vault::update_vault_keys(
        profile.root(), vault,
        [](records::DecryptedKeys& keys) -> std::expected<void, vault::VaultError> {
          for (const auto& [id, contact] : {std::pair{"vp-gone", "gone-now"}, {"vp-ann", "c2"}}) {
            records::Voiceprint v;
            v.id = id;
            v.display_name = "Ann";
            v.contact_id = contact;
            v.created_at_unix_seconds = 1;
            v.updated_at_unix_seconds = 5;
            keys.voiceprints.push_back(std::move(v));
          }
          return {};
        });
    if (!seeded) std::abort();
    std::map<std::string, std::string, std::less<>> staged = {
        {"contacts.json",
         R"({"contacts":[{"id":"c2","display_name":"Ann B","emails":[" A@X.ORG "],)"
         R"("created_at_unix_seconds":1,"updated_at_unix_seconds":5}],)"
         R"("deleted":[{"id":"gone-now","at":60}]})"},
        {"voices.json", R"({"schema_version":1,"voices":[{"id":"p","display_name":"Phone only",)"
                        R"("created_at_unix_seconds":2,"samples":[]}],"removed":[]})"}};
    phone_sync::PhoneProfileMerge merge;
    merge.library.profile_dir = profile.root();
    merge.vault = &vault;
    merge.staged.read = [&](std::string_view name) -> std::optional<std::string> {
      auto found = staged.find(name);
      if (found == staged.end()) return std::nullopt;
      return found->second;
    };
    merge.staged.remove = [](std::string_view) {};
    merge.staged.write_receipt = [](std::string_view, const std::string&,
                                    const phone_sync::IdMap&) -> std::expected<void, std::string> {
      return {};
    };
    const std::uint64_t before = sealfile::testing::argon2id_derivations();
    state.ResumeTiming();
    if (!phone_sync::merge_phone_profile(merge)) std::abort();
    state.PauseTiming();
    const std::uint64_t ran = sealfile::testing::argon2id_derivations() - before;
    auto moved = vault.read_keys([](const records::DecryptedKeys& keys) {
      return keys.voiceprints.size() == 2 && keys.voiceprints[0].contact_id == "c1";
    });
    if (ran != 1 || !moved || !*moved) {
      std::fprintf(stderr, "merge bench: %llu derivations, the vault %s\n",
                   static_cast<unsigned long long>(ran), moved && *moved ? "followed" : "wrong");
      std::abort();
    }
    derivations += ran;
    state.ResumeTiming();
  }
  state.counters["argon2id_derivations"] =
      benchmark::Counter(static_cast<double>(derivations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ContactsAndVoicesIntoTheVault)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
