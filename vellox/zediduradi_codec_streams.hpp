// Reversible transforms of tensor bytes into symbol and byte streams, and the entropy streams that
// store the symbols. Every split has a join that is its exact inverse; all functions are pure, keep
// no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace vellox::zediduradi_codec {

using Bytes = base::Bytes;
using ByteView = base::ByteView;
using Symbols = std::vector<std::int32_t>;
using SymbolView = std::span<const std::int32_t>;

// A one-shot zstd compressor at a fixed level: every call returns one complete standard frame,
// every other frame parameter at the library's defaults.
class ZstdCompressor {
 public:
  explicit ZstdCompressor(int level) : level_(level) {}
  int level() const noexcept { return level_; }
  Bytes compress(ByteView data) const;

 private:
  int level_;
};

// ---- byte streams beside a symbol stream ----

struct CodedBytes {
  std::string codec;  // "zstd" or "raw"
  Bytes payload;
};

// The zstd frame of `raw` when it is strictly shorter than `raw`, else `raw` itself.
CodedBytes zstd_or_raw(ByteView raw, const ZstdCompressor& compressor);

// Bytes grouped by their symbol: all bytes of symbol 0 in input order, then symbol 1, ... up to
// `alphabet` - 1; bytes whose symbol is outside that range are left out.
// Throws std::invalid_argument when the counts differ.
Bytes group_bytes_by_symbol(ByteView raw, std::span<const std::uint8_t> symbols, int alphabet);
Bytes group_bytes_by_symbol(ByteView raw, SymbolView symbols, int alphabet);

// Inverse of group_bytes_by_symbol. Throws FormatError when the counts differ, IntegrityError when
// the groups do not cover the stream exactly.
Bytes ungroup_bytes_by_symbol(ByteView raw, std::span<const std::uint8_t> symbols, int alphabet);
Bytes ungroup_bytes_by_symbol(ByteView raw, SymbolView symbols, int alphabet);

}  // namespace vellox::zediduradi_codec
