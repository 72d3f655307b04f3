// Arbitrary JSON against the check of stored SafeTensors tensor indexes.
#include "fuzz/tensor_index_fuzz.hpp"
#include "vellox/archive/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::check_tensor_index(data, size, &vellox::safetensors::validate_tensor_index,
                                  {250, 230, 40});
}
