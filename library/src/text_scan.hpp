// The searches' case fold, and the session search's two passes over a
// text's bytes: the ASCII case fold and the substring test, thirty-two
// bytes at a time where the processor has AVX2, else sixteen.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::library::detail {

// Lower-casing gives a capital sigma its final form where no letter
// follows it, so that one word lowers two ways: typed up to the sigma
// ("ΣΥΣ") and inside the longer word it starts ("ΣΥΣΚΕΨΗ"). The searches'
// folds take the final form as the other one (the same length, so a
// find's offsets stand).
void fold_final_sigma(std::string& lowered);
// The full Unicode lower-casing with that fold: what the session search
// and the tag search compare.
std::string search_lower_case(std::string_view text);

// Writes `text` to `out` (text.size() bytes) with A-Z lower-cased and every
// other byte as it is; true when every byte is ASCII, which is when the
// result is what the Unicode fold gives.
bool fold_ascii(std::string_view text, char* out);

// Whether `needle` occurs in `haystack` (byte for byte; an empty needle
// occurs everywhere).
bool holds_bytes(std::string_view haystack, std::string_view needle);

// As fold_ascii, for a copy that is kept rather than read again soon: where
// the processor has AVX2 the blocks go past the caches to memory, so that
// writing them does not first read the memory they replace.
bool fold_ascii_kept(std::string_view text, char* out);

// Whether `needle` occurs in the ASCII fold of `text` (what fold_ascii
// writes), tested in `text` itself, which the caches still hold where its
// fold went past them; nothing without AVX2, where the caller tests the
// fold.
std::optional<bool> holds_in_ascii_fold(std::string_view text, std::string_view needle);

// The sixteen-byte forms, which every processor runs (for the tests, which
// hold both forms to the same answers).
bool fold_ascii_portable(std::string_view text, char* out);
bool holds_bytes_portable(std::string_view haystack, std::string_view needle);

}  // namespace tamsu::library::detail
