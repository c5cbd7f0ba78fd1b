// What the vault's key set decrypts (provider keys, tokens, members it
// does not know, the voices with their names, sessions and vectors) is
// overwritten before its memory goes back to the allocator: a text over its
// buffer's whole capacity, a list's block over its whole capacity once its
// elements are wiped, and a list that grows moves its elements into a new
// block and wipes the old one first.
//
//   append_wiping(keys.voiceprints, std::move(voiceprint));
//   wipe_list(keys.voiceprints);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/voices.hpp"

namespace tamsu::records {

// Zeros the bytes in a way the optimiser keeps (sealfile's wipe).
void wipe_memory(void* data, std::size_t size);

// Each overwrites what it owns and leaves it empty.
void wipe_record(std::string& text);
void wipe_record(std::optional<std::string>& text);
void wipe_record(json::JsonValue& value);
void wipe_record(OtherMembers& members);
void wipe_record(SampleKey& key);
void wipe_record(Sample& sample);
void wipe_record(Voiceprint& voiceprint);
void wipe_record(Removed& removed);
void wipe_record(Tombstone& tombstone);

template <class T>
void wipe_record(std::vector<T>& list);

// The list's elements, then its whole block, which the emptied list keeps
// (zeroed) until it is dropped or grows.
template <class T>
void wipe_list(std::vector<T>& list) {
  if constexpr (!std::is_arithmetic_v<T>) {
    for (T& element : list) wipe_record(element);
  }
  list.clear();
  wipe_memory(list.data(), list.capacity() * sizeof(T));
}

template <class T>
void wipe_record(std::vector<T>& list) {
  wipe_list(list);
}

// Appends; when the block is full the elements move into one twice its
// size, and the old block is wiped (the moved-from elements' own short-text
// buffers included) before it is let go.
template <class T>
void append_wiping(std::vector<T>& list, T element) {
  if (list.size() == list.capacity()) {
    std::vector<T> grown;
    grown.reserve(list.capacity() < 4 ? 4 : list.capacity() * 2);
    for (T& old : list) grown.push_back(std::move(old));
    wipe_list(list);
    list.swap(grown);
  }
  list.push_back(std::move(element));
}

// Takes out the elements the predicate names, each wiped; the others move
// into a new block and the old one is wiped (an erase in place would let
// go of the taken elements' buffers as the later ones move over them). How
// many were taken.
template <class T, class Pred>
std::size_t erase_wiping(std::vector<T>& list, Pred pred) {
  std::size_t taken = 0;
  for (const T& element : list) {
    if (pred(element)) ++taken;
  }
  if (taken == 0) return 0;
  std::vector<T> kept;
  kept.reserve(list.size() - taken);
  for (T& element : list) {
    if (!pred(std::as_const(element))) kept.push_back(std::move(element));
  }
  wipe_list(list);
  list.swap(kept);
  return taken;
}

}  // namespace tamsu::records
