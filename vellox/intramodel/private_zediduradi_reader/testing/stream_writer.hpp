// A writer of private intramodel streams for the tests, fuzz seeds and benchmarks: each block
// coded by the service's own record encoder with the codec the caller names, laid out as the
// reader expects.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "vellox/intramodel/private_zediduradi_reader/private_zediduradi_reader.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

namespace vellox::private_zediduradi_reader::testing {

// Raw tensor bytes become a complete stream in three stages. encode_block turns one raw byte range
// into a Block, stream_parts lays a list of Blocks out as a manifest with a list of payloads, and
// stream_bytes joins these into one byte string. Between the last two stages a caller can still
// change either part; refit_payloads then brings the recorded payload positions back in line with
// the payloads.
struct Block {
  std::string codec;
  base::Bytes payload;
  base::Json details = base::Json::object();
  std::string dtype;
  // The size and sha256 describe the raw bytes before coding, not the payload.
  std::uint64_t size = 0;
  std::string sha256;
};

// `raw` coded with `codec`; a float-field block stores its residual with `residual_codec` ("raw",
// "zstd" or "grouped-zstd").
inline Block encode_block(base::ByteView raw, std::string_view dtype, std::string_view codec,
                          std::string_view residual_codec) {
  namespace zc = zediduradi_codec;
  Block block;
  block.codec = std::string(codec);
  block.dtype = std::string(dtype);
  block.size = raw.size();
  block.sha256 = base::sha256_hex(raw);
  // Level 3 is also what stream_parts writes as zstd_level, so the two change together.
  const zc::ZstdCompressor compressor(3);
  // This codec is assembled here because the caller chooses how the residual is stored; for other
  // codecs residual_codec is ignored.
  if (codec == "float-field-ans-v1") {
    const zc::FloatFields fields = zc::split_float_fields(raw, dtype);
    const zc::EntropyStream exponent =
        zc::ans_encode_symbols(fields.exponent, fields.exponent_alphabet);
    base::Bytes residual = fields.residual;
    if (residual_codec == "zstd") residual = compressor.compress(fields.residual);
    if (residual_codec == "grouped-zstd") {
      // The grouping depends on the exponent symbols, so undoing it takes the decoded exponents as
      // well as the residual.
      residual = compressor.compress(
          zc::group_bytes_by_symbol(fields.residual, fields.exponent, fields.exponent_alphabet));
    }
    block.details["alphabet"] = fields.exponent_alphabet;
    block.details["codebook"] = zc::sparse_codebook_json(exponent.sparse);
    block.details["elements"] = static_cast<std::uint64_t>(fields.exponent.size());
    // Marks where the residual begins in the payload: with 100 exponent bytes and 40 stored
    // residual bytes, the payload has 140 bytes and the residual starts at 100.
    block.details["exponent_bytes"] = static_cast<std::uint64_t>(exponent.compressed.size());
    block.details["residual_bits"] = fields.residual_bits;
    block.details["residual_codec"] = std::string(residual_codec);
    block.details["residual_raw_bytes"] = static_cast<std::uint64_t>(fields.residual.size());
    block.payload = exponent.compressed;
    block.payload.insert(block.payload.end(), residual.begin(), residual.end());
    return block;
  }
  // The first candidate with the requested name wins, and its payload and details are moved out
  // since the list is discarded afterwards.
  for (zc::Candidate& candidate : zc::detail::record_candidates(raw, dtype, compressor)) {
    if (candidate.codec == codec) {
      block.payload = std::move(candidate.payload);
      block.details = std::move(candidate.details);
      return block;
    }
  }
  // Reached for an unknown codec name and also for a codec the encoder did not offer for these
  // bytes and this dtype.
  throw std::invalid_argument("the encoder has no candidate " + std::string(codec));
}

// Record i of the manifest describes payloads[i], so both lists must keep the same order.
struct StreamParts {
  base::Json manifest;
  std::vector<base::Bytes> payloads;
};

// Sets every record's payload size and offset from `parts.payloads`.
inline void refit_payloads(StreamParts& parts) {
  std::uint64_t payload_offset = 0;
  base::JsonArray& records = parts.manifest["records"].as_array();
  // Matching is by index, so there must be at least as many payloads as records. Payload sizes 10,
  // 0 and 5 give offsets 0, 10 and 10.
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i]["payload_offset"] = payload_offset;
    records[i]["payload_size"] = static_cast<std::uint64_t>(parts.payloads[i].size());
    payload_offset += parts.payloads[i].size();
  }
}

// The stream of `blocks` in order; `source_sha256` is the whole file's digest (any well-formed
// digest when the test does not restore the stream).
inline StreamParts stream_parts(const std::vector<Block>& blocks, std::string_view name,
                                std::int64_t block_size,
                                std::string source_sha256 = std::string(64, '0')) {
  StreamParts parts;
  base::JsonArray records;
  // Two positions run side by side: offset counts raw bytes and payload_offset counts stored
  // bytes. Two blocks of 1000 raw bytes coded to 300 and 450 get offsets 0 and 1000 but payload
  // offsets 0 and 300, and the source size becomes 2000.
  std::uint64_t offset = 0;
  std::uint64_t payload_offset = 0;
  for (const Block& block : blocks) {
    base::Json record = base::Json::object();
    record["codec"] = block.codec;
    record["details"] = block.details;
    record["dtype"] = block.dtype;
    record["offset"] = offset;
    record["payload_offset"] = payload_offset;
    record["payload_size"] = static_cast<std::uint64_t>(block.payload.size());
    record["sha256"] = block.sha256;
    record["size"] = block.size;
    record["tensor"] = "model.layers.0.weight";
    records.push_back(std::move(record));
    parts.payloads.push_back(block.payload);
    offset += block.size;
    payload_offset += block.payload.size();
  }
  parts.manifest = base::Json(
      base::JsonObject{{"block_size", block_size},
                       {"format", std::string(FORMAT)},
                       {"records", base::Json(std::move(records))},
                       {"source", base::JsonObject{{"bytes", offset},
                                                   {"container", "safetensors"},
                                                   {"name", std::string(name)},
                                                   {"sha256", std::move(source_sha256)}}},
                       {"version", VERSION},
                       {"zstd_level", 3}});
  return parts;
}

// The manifest text is written as given and not compared with the payloads, so the two may
// disagree.
inline base::Bytes stream_bytes_with_manifest(std::string_view manifest,
                                              const std::vector<base::Bytes>& payloads) {
  base::Bytes out(MAGIC.begin(), MAGIC.end());
  const std::uint64_t length = manifest.size();
  // The manifest length takes eight bytes, lowest byte first: 300 is written as 2C 01 followed by
  // six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), manifest.begin(), manifest.end());
  // Payloads follow each other without padding, so a payload_offset counts from the first byte
  // after the manifest.
  for (const base::Bytes& payload : payloads) out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline base::Bytes stream_bytes(const StreamParts& parts) {
  // The manifest is serialised as it stands, so refit_payloads has to run first if a payload's
  // length has changed.
  return stream_bytes_with_manifest(canonical_bytes(parts.manifest), parts.payloads);
}

}  // namespace vellox::private_zediduradi_reader::testing
