// The record decoders of the restore tool: shared primitives, entropy streams, float fields,
// quantized GGML blocks with their auxiliary streams, byte transforms, and the one dispatch by
// codec name. Decoders keep no state and fail only by throwing ToolError with their message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zediduradi/src/index.hpp"

namespace zediduradi {

using View = std::span<const std::uint8_t>;

Bytes decode_zstd_frame(View stored, std::uint64_t capacity);
Bytes unshuffle_bytes(View data, std::uint64_t stride);
std::string sha256_hex(View data);

// Reads a required integer member with its bound, by the members' rules.
std::uint64_t detail_int(const Details& details, DetailInt member, std::uint64_t bound);

struct CategoricalModel {
  std::vector<std::uint32_t> cdf;  // n + 1 entries over 2^24
};
CategoricalModel categorical_model_from_codebook(const Codebook& codebook,
                                                 std::string_view codebook_name,
                                                 std::uint64_t alphabet, bool ans);
Bytes decode_entropy_stream(std::string_view codec, View payload, const Codebook& codebook,
                            std::string_view codebook_name, std::uint64_t alphabet,
                            std::uint64_t symbols);

Bytes join_float_fields(View exponents, View residual, std::string_view dtype);
Bytes regroup_conditional_bytes(View grouped, View exponents, std::uint64_t alphabet);

Bytes join_nibbles(View nibbles, std::uint64_t size);
Bytes join_bit_planes(View planes, std::uint64_t size);

Bytes join_ggml_quant_blocks(View symbols, View auxiliary, std::uint64_t blocks,
                             std::string_view dtype);
Bytes decode_auxiliary_stream(View segment, std::string_view codec, std::uint64_t raw_length,
                              std::uint64_t width, const std::optional<AuxiliaryDetails>& details,
                              std::string_view dtype, std::uint64_t blocks);
Bytes join_k_scale_anchors(View base, View positions, View residuals, std::uint64_t blocks,
                           std::string_view dtype, std::uint64_t raw_length);

Bytes decode_zediduradi_record(const Record& record, View payload);

// One record's restored bytes, or the message its decode failed with.
struct RecordOutcome {
  Bytes bytes;
  std::optional<std::string> error;
};
// Decodes records as decode_zediduradi_record decodes each (same bytes, same failure messages),
// the exponent streams of BF16 grouped float fields side by side in one loop. Called from several
// threads at once, each with its own records.
std::vector<RecordOutcome> decode_zediduradi_records(std::span<const Record* const> records,
                                                     std::span<const View> payloads);

// One audit case: counts it, and counts the outcome; a decoder defect ends the audit instead.
void adversarial_decode_record(const Record& record, View payload, std::uint64_t& attempted,
                               std::uint64_t& rejected, std::uint64_t& equivalent);

}  // namespace zediduradi
