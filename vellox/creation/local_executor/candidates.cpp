// One target encoded with one recipe, and the bases difference recipes read back.
#include <fcntl.h>

#include <string>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/restore/runtime_delta.hpp"

namespace vellox::local_executor {
namespace {

using base::Json;
using errors::IntegrityError;

// JSON integers here are signed, so sizes are converted on the way in; a value must stay at or
// below 2^63 - 1 to keep its sign.
std::int64_t as_int(std::uint64_t value) { return static_cast<std::int64_t>(value); }

Json sized_record(std::string_view codec, std::uint64_t raw_size, std::uint64_t stored_size) {
  Json record = Json::object();
  record["codec"] = std::string(codec);
  record["raw_size"] = as_int(raw_size);
  record["stored_size"] = as_int(stored_size);
  return record;
}

int zlib_level(const std::optional<std::int64_t>& level, const char* missing) {
  if (!level) throw IntegrityError(missing);
  return static_cast<int>(*level);
}

}  // namespace

// Reads the span again from its file and compares it with the recorded digest, so a difference is
// computed against the bytes the digest names and not against a file that has since been edited.
base::Bytes read_local_base(const LocalBase& base) {
  base::Bytes bytes(static_cast<std::size_t>(base.length));
  std::size_t got = 0;
  {
    const base::UniqueFd fd = base::open_file(base.source, O_RDONLY);
    while (got < bytes.size()) {
      const std::size_t n =
          base::read_at(fd.get(), std::span<std::uint8_t>(bytes.data() + got, bytes.size() - got),
                        base.offset + got);
      // A read of zero bytes means the end of the file; leaving the loop with got too small lets
      // the check below report it instead of looping forever.
      if (n == 0) break;
      got += n;
    }
  }
  if (got < bytes.size() || format::sha256_bytes(bytes) != base.digest) {
    throw IntegrityError("related local span changed during protected creation");
  }
  return bytes;
}

// Three opcodes work on the target alone; the rest need a base of the same length. Each branch
// fills payload, metadata and work together, because stored_size must be the length of the payload
// it describes.
LocalCandidate encode_recipe_candidate(const PendingTarget& target,
                                       const planning::ChallengeRecipe& recipe) {
  const base::Bytes& raw = target.raw;
  const std::uint64_t raw_size = raw.size();
  Json metadata;
  base::Bytes payload;
  // Estimated cost of restoring, as a multiple of the raw size: for 1000 bytes, store gives 1000,
  // deflate 2000, a difference 3000 and xz 8000.
  std::uint64_t work = 0;
  if (recipe.opcode == "store") {
    payload = raw;
    metadata = sized_record("raw", raw_size, payload.size());
    work = raw_size;
  } else if (recipe.opcode == "deflate") {
    payload = base::zlib_compress(raw, zlib_level(recipe.level, "deflate recipe omits its level"));
    metadata = sized_record("zlib", raw_size, payload.size());
    work = 2 * raw_size;
  } else if (recipe.opcode == "xz") {
    if (!recipe.level) throw IntegrityError("xz recipe omits its level");
    payload = base::xz_compress(raw, static_cast<std::uint32_t>(*recipe.level));
    metadata = sized_record("lzma", raw_size, payload.size());
    work = 8 * raw_size;
  } else {
    // Any opcode not matched above lands here, so an unknown one with no matching base is reported
    // as an unavailable relation, not as unsupported.
    const LocalBase* chosen = nullptr;
    if (recipe.base_target_id) {
      for (const LocalBase& candidate : target.bases) {
        if (candidate.target_id == *recipe.base_target_id) {
          chosen = &candidate;
          break;
        }
      }
    }
    // Checked before the base file is opened, since the transforms pair the two inputs position by
    // position.
    if (chosen == nullptr || chosen->length != raw_size) {
      throw IntegrityError("signed challenge selected an unavailable relation");
    }
    const base::Bytes base_bytes = read_local_base(*chosen);
    base::Bytes difference;
    std::string transform;
    if (recipe.opcode == "xor-deflate") {
      difference = runtime_delta::exclusive_or(raw, base_bytes);
      transform = "xor";
    } else if (recipe.opcode == "xor-bitplane-deflate") {
      difference = runtime_delta::transpose_bit_tiles(runtime_delta::exclusive_or(raw, base_bytes));
      transform = "xor-bitplane";
    } else if (recipe.opcode == "subtract-deflate" && recipe.word_bytes) {
      difference = runtime_delta::subtract_words(raw, base_bytes, *recipe.word_bytes);
      // The name carries the word width in bits: word_bytes of 4 gives "sub-u32".
      transform = "sub-u" + std::to_string(8 * *recipe.word_bytes);
    } else {
      throw IntegrityError("signed challenge contains an unsupported recipe");
    }
    payload = base::zlib_compress(
        difference, zlib_level(recipe.level, "difference recipe omits its deflate level"));
    metadata = Json::object();
    metadata["codec"] = "delta";
    metadata["delta_codec"] = "zlib";
    metadata["delta_transform"] = transform;
    // The base is named by its digest, which is also the key of its chunk record, and not by the
    // target id used with the planner.
    metadata["base"] = chosen->digest;
    metadata["delta_depth"] = recipe.dependency_depth;
    metadata["raw_size"] = as_int(raw_size);
    metadata["stored_size"] = as_int(payload.size());
    work = 3 * raw_size;
  }
  // The floor of 1 matters for an empty target, whose work would otherwise be 0.
  return {.identifier = recipe.recipe_id,
          .metadata = std::move(metadata),
          .payload = std::move(payload),
          .restore_work = as_int(std::max<std::uint64_t>(work, 1))};
}

}  // namespace vellox::local_executor
