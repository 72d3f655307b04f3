// Feeds arbitrary bytes to the decoder of raw activation block indexes (the varint tables inside an
// activation archive's "block_index"). Only FormatError may come out, and whatever decodes must
// encode and decode again to the same tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.hpp"
#include "vellox/archive/activation_format.hpp"
#include "vellox/archive/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellox::activation_format;
  BlockIndex index;
  try {
    index = detail::decode_raw_index(base::ByteView(data, size));
  } catch (const vellox::errors::FormatError&) {
    return 0;
  }
  const base::Bytes again = detail::encode_raw_index(index);
  BlockIndex decoded;
  try {
    decoded = detail::decode_raw_index(again);
  } catch (const vellox::errors::FormatError&) {
    std::abort();  // the encoder wrote tables its own decoder refuses
  }
  if (!(decoded == index)) std::abort();
  return 0;
}
