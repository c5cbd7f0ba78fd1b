// Arbitrary bytes through the value-tree reader and the worked record codec:
// no crash, leak or hang, and whatever is accepted writes back to text that
// reads as the same thing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sample_condition.hpp"
#include "sample_record.hpp"

using tamsu::json::JsonValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto value = tamsu::json::parse_json(bytes);
  if (value) {
    for (const std::string& text :
         {tamsu::json::write_json_compact(*value), tamsu::json::write_json_pretty(*value)}) {
      auto again = tamsu::json::parse_json(text);
      if (!again || !(*again == *value)) __builtin_trap();
    }
    auto from_tree = tamsu::json::read_value_record<tamsu::json::sample::Sample>(
        *value, tamsu::json::sample::read_sample);
    (void)from_tree;
  }

  auto sample = tamsu::json::sample::decode_sample(bytes);
  if (sample && std::isfinite(sample->confidence)) {
    auto written = tamsu::json::sample::encode_sample(*sample);
    if (written) {
      auto back = tamsu::json::sample::decode_sample(*written);
      if (!back || !(*back == *sample)) __builtin_trap();
      auto rewritten = tamsu::json::sample::encode_sample(*back);
      if (!rewritten || *rewritten != *written) __builtin_trap();
    }
  }
  // The tagged record, with uncounted skips as phone input reads it.
  auto condition = tamsu::json::read_json_record<tamsu::json::sample::Condition>(
      bytes, tamsu::json::ReaderOptions{true}, tamsu::json::sample::read_condition);
  if (condition) {
    auto written =
        tamsu::json::write_json_compact(*condition, tamsu::json::sample::write_condition);
    if (!written) __builtin_trap();
    auto back = tamsu::json::read_json_record<tamsu::json::sample::Condition>(
        *written, tamsu::json::sample::read_condition);
    if (!back || !(*back == *condition)) __builtin_trap();
  }
  // Read straight from the input or in two passes, a tagged record gives
  // the same tree or the same error at the same place.
  for (bool uncounted : {false, true}) {
    auto direct = tamsu::json::read_json_record<tamsu::json::sample::Condition>(
        bytes, tamsu::json::ReaderOptions{uncounted, false}, tamsu::json::sample::read_condition);
    auto two = tamsu::json::read_json_record<tamsu::json::sample::Condition>(
        bytes, tamsu::json::ReaderOptions{uncounted, true}, tamsu::json::sample::read_condition);
    if (direct.has_value() != two.has_value()) __builtin_trap();
    if (direct ? !(*direct == *two) : !(direct.error() == two.error())) __builtin_trap();
  }
  return 0;
}
