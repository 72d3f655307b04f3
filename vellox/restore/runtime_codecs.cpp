#include "vellox/restore/runtime_codecs.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/compress.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::runtime_codecs {
namespace {

using errors::IntegrityError;

// liblzma allocates a stream's whole dictionary before decoding anything. No chunk is larger
// than MAX_CHUNK_SIZE, so no honest stream needs a larger dictionary (xz's strongest preset uses
// exactly that much); anything beyond it is refused before the allocation.
std::uint64_t xz_memory_limit() {
  static const std::uint64_t limit = base::xz_memory_limit(format::MAX_CHUNK_SIZE);
  return limit;
}

// Runs one library decode; its failure becomes the codec's IntegrityError with the library error
// as the cause.
template <typename Decode>
auto library_decode(std::string_view codec, Decode&& decode) {
  try {
    return decode();
  } catch (const base::CompressionError&) {
    std::throw_with_nested(IntegrityError("cannot decode " + std::string(codec) + " chunk"));
  }
}

base::Bytes decode_zlib(base::ByteView payload, std::uint64_t expected) {
  // One byte of room beyond the declared size shows an overflow without producing it all.
  base::StreamDecode decoded =
      library_decode("zlib", [&] { return base::zlib_decompress(payload, expected + 1); });
  // Bytes after the end of the stream are not examined: they cost nothing and decode to nothing.
  if (decoded.output.size() > expected || !decoded.ended) {
    throw IntegrityError("zlib chunk exceeds its declared raw size");
  }
  return std::move(decoded.output);
}

base::Bytes decode_zstd(base::ByteView payload, std::uint64_t expected, base::Bytes&& spare) {
  const std::optional<std::uint64_t> declared =
      library_decode("zstd", [&] { return base::zstd_frame_content_size(payload); });
  if (declared && *declared != expected) {
    throw IntegrityError("zstd chunk declares an unexpected raw size");
  }
  return library_decode(
      "zstd", [&] { return base::zstd_decompress_frame(payload, expected, std::move(spare)); });
}

base::Bytes decode_lzma(base::ByteView payload, std::uint64_t expected) {
  base::StreamDecode decoded = library_decode(
      "lzma", [&] { return base::xz_decompress(payload, expected + 1, xz_memory_limit()); });
  if (decoded.output.size() > expected || !decoded.ended || decoded.consumed != payload.size()) {
    throw IntegrityError("lzma chunk exceeds its declared raw size");
  }
  return std::move(decoded.output);
}

// `raw` is null for a payload that may not be taken over.
base::Bytes decode(std::string_view codec, base::ByteView payload, base::Bytes* raw,
                   std::int64_t expected_size, base::Bytes&& spare = {}) {
  if (expected_size < 0) throw IntegrityError("chunk declares a negative raw size");
  const auto expected = static_cast<std::uint64_t>(expected_size);
  base::Bytes result;
  if (codec == "raw") {
    result = raw != nullptr ? std::move(*raw) : base::Bytes(payload.begin(), payload.end());
  } else if (codec == "zlib") {
    result = decode_zlib(payload, expected);
  } else if (codec == "zstd") {
    result = decode_zstd(payload, expected, std::move(spare));
  } else if (codec == "lzma") {
    result = decode_lzma(payload, expected);
  } else {
    throw IntegrityError("archive uses unsupported chunk codec: " + std::string(codec));
  }
  if (result.size() != expected) {
    throw IntegrityError("decoded chunk has " + std::to_string(result.size()) +
                         " bytes; expected " + std::to_string(expected));
  }
  return result;
}

}  // namespace

base::Bytes decode_payload(std::string_view codec, base::ByteView payload,
                           std::int64_t expected_size) {
  return decode(codec, payload, nullptr, expected_size);
}

base::Bytes decode_payload(std::string_view codec, base::Bytes&& payload,
                           std::int64_t expected_size) {
  return decode(codec, payload, &payload, expected_size);
}

base::Bytes decode_payload(std::string_view codec, base::ByteView payload,
                           std::int64_t expected_size, base::Bytes&& spare) {
  return decode(codec, payload, nullptr, expected_size, std::move(spare));
}

}  // namespace vellox::runtime_codecs
