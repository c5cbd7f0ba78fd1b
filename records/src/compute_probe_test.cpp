#include "tamsu/records/compute_probe.hpp"

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

TEST(ComputeProbe, ObjectAndListFormsReadAlikeAndUnknownMembersAreSkipped) {
  const ComputeProbe expected{
      {Device{"Radeon", "vulkan", "gpu", 8000000000}, Device{"Ryzen", "cpu", "cpu", 0}},
      34359738368};
  auto object = read_compute_probe(R"( {"driver": "x", "devices": [
      {"name": "Radeon", "backend": "vulkan", "kind": "gpu", "memory_bytes": 8000000000, "pci": 3},
      {"kind": "cpu", "memory_bytes": 0, "name": "Ryzen", "backend": "cpu"}],
      "ram_bytes": 34359738368} )");
  ASSERT_TRUE(object) << object.error().to_string();
  EXPECT_EQ(*object, expected);
  auto list = read_compute_probe(
      R"([[["Radeon","vulkan","gpu",8000000000],["Ryzen","cpu","cpu",0]],34359738368])");
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(*list, expected);
  auto none = read_compute_probe(R"({"devices": [], "ram_bytes": 1})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->devices.empty());
}

TEST(ComputeProbe, UnreadableReports) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"devices": []})", "missing field `ram_bytes` at line 1 column 15"},
      {R"({"devices": [{"name": "a", "kind": "gpu", "memory_bytes": 1},
           {"name": "b", "backend": "c", "kind": "gpu", "memory_bytes": 1}], "ram_bytes": 1})",
       "missing field `backend` at line 1 column 60"},
      {R"({"devices": [{"name": null, "backend": "b", "kind": "gpu", "memory_bytes": 1}],
           "ram_bytes": 1})",
       "invalid type: null, expected a string at line 1 column 26"},
      {R"({"devices": [], "ram_bytes": 1, "ram_bytes": 2})",
       "duplicate field `ram_bytes` at line 1 column 43"},
      {R"({"devices": [["a", "b", "gpu", -1]], "ram_bytes": 1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"([[]])", "invalid length 1, expected struct Probe with 2 elements at line 1 column 4"},
      {R"([[["a", "b", "gpu"]], 1])",
       "invalid length 3, expected struct Device with 4 elements at line 1 column 19"},
      {R"([[], 1, 2])", "trailing characters at line 1 column 9"},
      {R"({"devices": [], "ram_bytes": 1} {})", "trailing characters at line 1 column 33"},
      {R"("gpu")", "invalid type: string \"gpu\", expected struct Probe at line 1 column 5"},
      {R"({"devices": {}, "ram_bytes": 1})",
       "invalid type: map, expected a sequence at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto got = read_compute_probe(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().to_string(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tamsu::records
