// Feeds arbitrary text to the manifest reader's parser and the manifest validator.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/manifest_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_manifest_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
