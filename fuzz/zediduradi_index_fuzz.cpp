// Feeds whole payload files to the intramodel index reader. Only its FormatError and the plain
// failure of a reference record whose details are not an object may come out; an accepted file's
// payload region must start inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "base/byte_source.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::MemorySource source(base::Bytes(data, data + size));
  try {
    const vellox::zediduradi_codec::IndexRead read =
        vellox::zediduradi_codec::read_zediduradi_index(source, size);
    if (read.payload_start > size) std::abort();
  } catch (const vellox::errors::FormatError&) {
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
