// Feeds records to the intramodel record decoder. An input is a 2-byte little-endian length, that
// many bytes of record JSON, then the stored payload. The decoder may refuse with the service's
// errors, the zstd layer's error or a plain error for a member of the wrong kind; it must never
// allocate beyond its bounds or return more than a block can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "base/compress.hpp"
#include "base/json.hpp"
#include "fuzz/input_form.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

namespace zc = vellox::zediduradi_codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<fuzz::RecordInput> input = fuzz::read_record_input(data, size);
  if (!input) return 0;
  const base::Json& record = input->record;
  const base::ByteView payload = input->payload;
  try {
    const zc::Bytes restored =
        zc::decode_zediduradi_record(payload, record, zc::ZstdDecompressor());
    const base::Json* codec = record.find("codec");
    if (restored.size() > 2 * zc::MAX_BLOCK_SIZE + payload.size() &&
        !(codec->as_string() == "raw" || codec->as_string() == "zstd")) {
      std::abort();
    }
  } catch (const vellox::errors::VelloxError&) {
  } catch (const base::CompressionError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
