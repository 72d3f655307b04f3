// What only the contextual reader's own files share: messages, the record writers of the restore
// and the streamed member reads they stand on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/tensors.hpp"
#include "vellox/intramodel/private_mlx_context_reader/private_mlx_context_reader.hpp"

namespace vellox::private_mlx_context_reader::detail {

inline constexpr std::string_view PREFIX = "private contextual MLX ";

errors::FormatError format_error(std::string_view what);
errors::IntegrityError integrity_error(std::string_view what);

// max(1, product of every dimension of "shape" but the last).
std::uint64_t record_rows(const base::Json& record);

// A stored member read start to end in IO_CHUNK pieces; a ZIP-level failure (a local header, the
// CRC-32 at the end) becomes errors::IntegrityError "private contextual MLX member is corrupt:
// <name>".
class MemberStream {
 public:
  MemberStream(const Archive& archive, const MemberTable& members, std::string_view name);
  // The same with the caller's own message for a ZIP-level failure.
  MemberStream(const Archive& archive, const MemberTable& members, std::string_view name,
               std::string corrupt_message);
  // The next bytes into `out`; 0 once the member ended and its CRC-32 was checked.
  std::size_t read(std::span<std::uint8_t> out);
  std::uint64_t size() const noexcept { return entry_->uncompressed_size; }

 private:
  std::string corrupt_message_;
  const base::ZipEntry* entry_;
  std::optional<base::ZipMemberReader> reader_;
};

// The checks of read_member_exact over a member too large to hold: streamed through once.
void verify_member(const Archive& archive, const MemberTable& members, std::string_view name,
                   std::uint64_t expected_bytes,
                   const std::optional<std::string>& expected_sha256 = std::nullopt);

// Little-endian words of a verified correction member for a range decoder, in IO_CHUNK pieces.
class MemberWords {
 public:
  MemberWords(const Archive& archive, const MemberTable& members, std::string_view name)
      : stream_(archive, members, name), buffer_(IO_CHUNK) {}
  static bool next(void* context, std::uint32_t& word);

 private:
  MemberStream stream_;
  base::Bytes buffer_;
  std::size_t head_ = 0;
  std::size_t filled_ = 0;
};

// A context model's count table from its zstd member (verified by size and SHA-256 first), as
// rows x (columns + 1) cells: the counts of a row, then room for its cumulative table. The caller
// counts its 4 x rows x (columns + 1) bytes against the memory budget first.
struct CountTable {
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  std::vector<std::uint32_t> cells;
  std::uint32_t* row(std::int64_t r) {
    return cells.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(columns + 1);
  }
};
CountTable read_model_counts(const Archive& archive, const MemberTable& members,
                             const base::Json& codec, std::int64_t rows, std::int64_t columns,
                             std::string_view label);
// The sum of a table's counts.
std::uint64_t counts_sum(CountTable& table);
// Turns every row of counts into its cumulative table (of the shared quantization), in place.
void rows_to_cdfs(CountTable& table);

struct RestoreContext {
  int output = -1;
  const Archive* archive = nullptr;
  const MemberTable* members = nullptr;
  const base::Json* manifest = nullptr;
  const std::map<std::string, const base::Json*>* records = nullptr;
  const mlx_cross_quant::TensorDirectory* parent = nullptr;
  mlx_cross_quant::RecordReader* parent_reader = nullptr;
  int child_bits = 0;
  int parent_bits = 0;
  private_mlx_policy::MemoryMeter* meter = nullptr;
};

void write_plain_records(const RestoreContext& context);
void restore_context_scales(const RestoreContext& context);
void restore_context_weights(const RestoreContext& context);

}  // namespace vellox::private_mlx_context_reader::detail
