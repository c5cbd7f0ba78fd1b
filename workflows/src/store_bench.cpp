// The workflows store at a size a heavy user reaches: 500 workflows of ten
// condition nodes and three steps each (about 600 KB). Its load beside the
// JSON layer's own value-tree read of the same bytes, an upsert beside one
// atomic synced write of them, and a condition test over a deep tree.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tamsu/json/json.hpp"
#include "tamsu/records/contacts.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/workflows/facts.hpp"
#include "tamsu/workflows/store.hpp"

namespace {

using namespace tamsu;
using records::ConditionNode;

records::Workflow sized_workflow(int index) {
  records::Workflow w;
  w.id = "0b7d5f7e-3f0b-4e5c-9a8e-" + std::to_string(100000000000 + index);
  w.name = "Weekly planning follow-up for the platform team " + std::to_string(index);
  std::vector<ConditionNode> leaves;
  for (int i = 0; i < 3; ++i) {
    leaves.push_back(ConditionNode::has_tag("tag-0b7d5f7e-3f0b-4e5c-9a8e-" + std::to_string(i)));
    leaves.push_back(ConditionNode::has_participant("contact-5d6c7b8a9f0" + std::to_string(i)));
  }
  leaves.push_back(ConditionNode::title_contains("quarterly planning review"));
  w.condition = ConditionNode::all({ConditionNode::any(std::move(leaves)), ConditionNode::all()});
  w.actions = {records::RunPromptStep{"builtin:tamsu", "integration-5d6c7b8a", "/home/user/notes"},
               records::RunPromptStep{"prompt-0b7d5f7e", std::nullopt, std::nullopt},
               records::PushIntegrationStep{"integration-0b7d5f7e-3f0b-4e5c"}};
  w.created_at_unix_seconds = 1'700'000'000 + index;
  return w;
}

struct SizedStore {
  SizedStore() {
    records::WorkflowsFile file;
    for (int i = 0; i < 500; ++i) file.workflows.push_back(sized_workflow(i));
    bytes = records::serialize_workflows_file(file);
    if (!workflows::save_workflows(dir.path(), file)) std::abort();
  }
  tamsu::testing::TempDir dir{"tamsu-workflows-bench"};
  std::string bytes;
};

SizedStore& sized() {
  static SizedStore store;
  return store;
}

void BM_ValueTreeRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_json(sized().bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sized().bytes.size()));
}
BENCHMARK(BM_ValueTreeRead)->Unit(benchmark::kMillisecond);

void BM_LoadWorkflows(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(workflows::load_workflows(sized().dir.path()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sized().bytes.size()));
}
BENCHMARK(BM_LoadWorkflows)->Unit(benchmark::kMillisecond);

void BM_WriteAtomicSynced(benchmark::State& state) {
  const auto target = sized().dir.path() / "copy.json";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        syncsafe::write_atomic_synced(target, syncsafe::as_bytes(sized().bytes)));
  }
}
BENCHMARK(BM_WriteAtomicSynced)->Unit(benchmark::kMillisecond);

// /0: one upsert after another, as a user saving in turn. /1: before each,
// the file is rewritten with a trailing space (outside the timing), as
// another writer would leave it, so the store reads it whole.
void BM_UpsertIntoLargeStore(benchmark::State& state) {
  const bool outside_change = state.range(0) != 0;
  workflows::StoreContext store;
  store.profile_dir = sized().dir.path();
  records::Workflow changed = sized_workflow(250);
  const auto path = sized().dir.path() / workflows::kWorkflowsFile;
  const std::string rewritten = sized().bytes + " ";
  for (auto _ : state) {
    if (outside_change) {
      state.PauseTiming();
      if (!syncsafe::write_atomic(path, syncsafe::as_bytes(rewritten))) std::abort();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(workflows::upsert_workflow(store, changed));
  }
}
BENCHMARK(BM_UpsertIntoLargeStore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 32 levels, 200 leaves, none of which holds, so every leaf is tested.
ConditionNode deep_tree() {
  std::vector<ConditionNode> leaves;
  for (int i = 0; i < 169; ++i)
    leaves.push_back(ConditionNode::title_contains("absent " + std::to_string(i)));
  ConditionNode node = ConditionNode::any(std::move(leaves));
  for (int level = 0; level < 31; ++level) {
    node = ConditionNode::any({ConditionNode::has_tag("never"), std::move(node)});
  }
  return node;
}

void BM_ConditionMatchesDeepTree(benchmark::State& state) {
  const ConditionNode tree = deep_tree();
  workflows::SessionSnapshot facts{
      "s1", {"t1", "t2"}, "Quarterly planning with the platform team", {"c1", "c2"}};
  for (auto _ : state) benchmark::DoNotOptimize(workflows::condition_matches(tree, facts));
}
BENCHMARK(BM_ConditionMatchesDeepTree)->Unit(benchmark::kMicrosecond);

// A sealed session with four attendees and a speaker map, in a profile of
// 1,000 contacts; the contacts file cache is warm after the first run.
void BM_SnapshotSealedSession(benchmark::State& state) {
  sealfile::testing::SealedProfile profile;
  records::ContactsFile contacts;
  for (int i = 0; i < 1000; ++i) {
    contacts.contacts.push_back({"contact-" + std::to_string(i),
                                 "Person " + std::to_string(i),
                                 {"person" + std::to_string(i) + "@example.org"},
                                 0,
                                 {},
                                 {}});
  }
  const std::string contacts_text = records::serialize_contacts_file(contacts);
  if (!syncsafe::write_atomic(profile.root() / "contacts.json", syncsafe::as_bytes(contacts_text)))
    std::abort();
  records::SessionManifest manifest;
  manifest.session_id = "s1";
  manifest.title = "Quarterly planning";
  manifest.tag_ids = {"t1", "t2"};
  manifest.attendees = {{"Person 10"}, {"person20@example.org"}, {"Someone Else"}, {"Person 999"}};
  records::SpeakerLabel speaker;
  speaker.contact_id = "contact-5";
  manifest.speaker_map = {speaker};
  const auto folder = profile.session("s1");
  const std::string text = records::encode_session_manifest_pretty(manifest).value();
  if (!sealfile::write_session_bytes(folder / "manifest.json",
                                     std::vector<std::uint8_t>(text.begin(), text.end())))
    std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        workflows::snapshot_session_for_workflows(profile.root(), folder, "s1"));
  }
}
BENCHMARK(BM_SnapshotSealedSession)->Unit(benchmark::kMillisecond);

}  // namespace
