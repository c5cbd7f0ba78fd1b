// The password estimator's word lists and keyboard graphs, generated at build
// time from the zxcvbn npm package (see sealfile/tools/zxcvbn_data.py).
#pragma once

#include <cstddef>

namespace tamsu::sealfile::zxcvbn {

// One ranked list: the words in rank order, joined by commas.
struct FrequencyList {
  const char* name;
  const char* words;
  std::size_t size;
};

// One key and its neighbours in the graph's fixed direction order; a null
// neighbour is an edge of the keyboard. A neighbour text holds the key's
// unshifted character, then its shifted one when it has one.
struct GraphKey {
  unsigned char key;
  unsigned char degree_slots;
  const char* neighbours[8];
};

struct AdjacencyGraph {
  const char* name;
  const GraphKey* keys;
  std::size_t size;
};

// In the package's order: passwords, english_wikipedia, female_names,
// surnames, us_tv_and_film, male_names.
inline constexpr std::size_t kFrequencyListCount = 6;
extern const FrequencyList kFrequencyLists[kFrequencyListCount];

// qwerty, dvorak, keypad, mac_keypad.
inline constexpr std::size_t kAdjacencyGraphCount = 4;
extern const AdjacencyGraph kAdjacencyGraphs[kAdjacencyGraphCount];

}  // namespace tamsu::sealfile::zxcvbn
