// Arbitrary JSON against the check of stored GGUF tensor indexes.
#include "fuzz/tensor_index_fuzz.hpp"
#include "vellox/archive/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::check_tensor_index(data, size, &vellox::gguf::validate_tensor_index, {64, 68, 124});
}
