// The record codec: the candidates of one block with the choice between them, and the decoder
// dispatch by codec name.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/compress.hpp"
#include "vellox/errors.hpp"
#include "vellox/zediduradi_codec.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;

Candidate make_candidate(std::string codec, Bytes payload,
                         base::Json details = base::Json::object()) {
  return {.codec = std::move(codec), .payload = std::move(payload), .details = std::move(details)};
}

// The smallest (decision bytes, codec name); names are unique within one list.
Candidate choose(std::vector<Candidate>& candidates) {
  for (Candidate& candidate : candidates) {
    candidate.decision_bytes =
        candidate.payload.size() + compact_json_bytes(candidate.details).size();
  }
  auto best = std::min_element(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) {
                                 if (a.decision_bytes != b.decision_bytes) {
                                   return a.decision_bytes < b.decision_bytes;
                                 }
                                 return a.codec < b.codec;
                               });
  return std::move(*best);
}

// How a codec value appears in the unsupported-codec message: a text between apostrophes with
// unprintable bytes as \xNN, anything else as its compact JSON.
std::string quoted_codec(const base::Json& codec) {
  if (!codec.is_string()) return compact_json_bytes(codec);
  std::string out = "'";
  for (const unsigned char c : codec.as_string()) {
    if (c < 0x20 || c >= 0x7f || c == '\'' || c == '\\') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// The record's "size": the index reader has already refused anything but a non-negative integer.
std::uint64_t record_size(const base::Json& record) {
  const base::Json* size = record.find("size");
  if (size != nullptr && size->is_bool()) return size->as_bool() ? 1 : 0;
  const std::optional<std::uint64_t> value = size == nullptr ? std::nullopt : size->to_uint64();
  if (!value) throw FormatError("zediduradi record size is malformed");
  return *value;
}

}  // namespace

Bytes ZstdCompressor::compress(ByteView data) const {
  return base::zstd_compress(data, {.level = level_});
}

Bytes ZstdDecompressor::decompress(ByteView frame, std::uint64_t limit) const {
  const std::size_t bound = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
  return base::zstd_decompress_frame(frame, bound);
}

Candidate encode_zediduradi_record(ByteView raw, std::string_view dtype,
                                   const ZstdCompressor& compressor) {
  (void)dtype;
  std::vector<Candidate> candidates;
  candidates.push_back(make_candidate("raw", Bytes(raw.begin(), raw.end())));
  candidates.push_back(make_candidate("zstd", compressor.compress(raw)));
  return choose(candidates);
}

Candidate encode_zediduradi_record_task(ByteView raw, std::string_view dtype, int zstd_level) {
  const ZstdCompressor compressor(zstd_level);
  return encode_zediduradi_record(raw, dtype, compressor);
}

Bytes decode_zediduradi_record(ByteView payload, const base::Json& record,
                               const ZstdDecompressor& decompressor) {
  const base::Json* codec_value = record.find("codec");
  if (codec_value == nullptr) throw std::out_of_range("zediduradi record has no codec");
  const std::string codec = codec_value->is_string() ? codec_value->as_string() : std::string();
  if (codec_value->is_string()) {
    if (codec == "raw") return Bytes(payload.begin(), payload.end());
    if (codec == "zstd") return decompressor.decompress(payload, record_size(record));
  }
  throw FormatError("unsupported intramodel codec: " + quoted_codec(*codec_value));
}

}  // namespace vellox::zediduradi_codec
