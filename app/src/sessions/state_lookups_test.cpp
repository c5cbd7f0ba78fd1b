#include "tamsu/app/sessions/state_lookups.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

TEST(StateLookups, JobSnapshots) {
  AiJobs jobs;
  EXPECT_TRUE(snapshot_ai_jobs(jobs).empty());
  jobs.add({"tamsu-1", records::AiJobKind::Summary, 5});
  jobs.add({"tamsu-2", records::AiJobKind::Chapters, 6});
  std::vector<records::AiJob> copy = snapshot_ai_jobs(jobs);
  jobs.remove("tamsu-1", records::AiJobKind::Summary);
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0].session_id, "tamsu-1");
  EXPECT_EQ(copy[1].kind, records::AiJobKind::Chapters);
  EXPECT_EQ(snapshot_ai_jobs(jobs).size(), 1u);
}

}  // namespace
}  // namespace tamsu::app
