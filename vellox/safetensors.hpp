// SafeTensors model files: strict header reader, tensor-aligned span plans and the validation of
// SafeTensors tensor indexes stored in archive manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vellox::safetensors {

// One contiguous byte span of a model file; `tensor` names the tensor whose bytes it holds, or is
// empty for bytes outside any tensor. Immutable once built.
struct FileSpan {
  std::uint64_t offset;
  std::uint64_t length;
  std::optional<std::string> tensor;

  friend bool operator==(const FileSpan&, const FileSpan&) = default;
};

}  // namespace vellox::safetensors
