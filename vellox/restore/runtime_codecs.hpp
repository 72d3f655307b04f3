// Decoding of a chunk's stored payload under its container codec.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"

namespace vellox::runtime_codecs {

// Turns a chunk's stored bytes, encoded under `codec` ("raw", "zlib", "zstd" or "lzma"), back into
// its raw bytes, which must be exactly `expected_size` long. No decoder produces more than one byte
// beyond `expected_size`, nor accepts bytes after its stream. Checks sizes only; the caller checks
// the digest. Throws errors::IntegrityError (a library failure nested as its cause); std::bad_alloc
// passes through. Stateless and safe from any thread.
base::Bytes decode_payload(std::string_view codec, base::ByteView payload,
                           std::int64_t expected_size);
// The same, handing a "raw" payload back without copying it.
base::Bytes decode_payload(std::string_view codec, base::Bytes&& payload,
                           std::int64_t expected_size);
// The same, decoding into `spare` where the codec can (its bytes are overwritten, not cleared),
// for a caller that hands back the buffers of chunks it no longer needs.
base::Bytes decode_payload(std::string_view codec, base::ByteView payload,
                           std::int64_t expected_size, base::Bytes&& spare);

}  // namespace vellox::runtime_codecs
