// How many token positions an encoder's model.onnx holds, read from the
// file's own graph: the rows of its learned position table (an initializer
// whose name ends in "position_embeddings" or "position_embeddings.weight",
// as BERT-style exports name it, or in either with "_quantized" after it,
// as onnxruntime's dynamic quantization renames it), fewer where the graph looks its rows up
// by RoBERTa's numbering (a running count of the tokens that are not
// padding, plus padding_idx: 512 of 514 rows), or the length of a
// "position_ids" table beside it where that is shorter. None when the
// graph has no such table (positions computed, as rotary ones are) or the
// file does not read as a model: the model then takes what the caller
// allows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace tamsu::embeddings::detail {

std::optional<std::size_t> model_positions(const std::filesystem::path& model_file);

}  // namespace tamsu::embeddings::detail
