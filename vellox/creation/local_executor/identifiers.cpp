// Opaque identifiers and privacy buckets: all the planner learns about a target.
#include <bit>
#include <string>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"

namespace vellox::local_executor {

// The MAC covers the label alone, so one secret and label give the same token under any prefix.
std::string opaque_identifier(base::ByteView secret, std::string_view prefix,
                              std::string_view label) {
  const auto mac = base::crypto::hmac_sha256(
      secret, base::ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  // 43 characters without padding; the first 24 keep 144 bits of the MAC.
  const std::string token = base::base64url_encode(base::ByteView(mac.data(), mac.size()));
  return std::string(prefix) + "_" + token.substr(0, 24);
}

// Rounds up to a power of two, so 5 and 8 both give 8. The sign check must precede the cast, which
// would turn a negative value into a huge unsigned one.
std::uint64_t privacy_bucket(std::int64_t value) {
  if (value <= 0) throw errors::IntegrityError("privacy bucket input must be positive");
  return std::bit_ceil(static_cast<std::uint64_t>(value));
}

std::string dtype_privacy_bucket(std::optional<std::string_view> dtype) {
  if (!dtype) return "opaque";
  if (*dtype == "F16" || *dtype == "BF16") return "float16";
  if (*dtype == "F32") return "float32";
  if (*dtype == "F64") return "float64";
  if (*dtype == "BOOL") return "boolean";
  // The first letter decides, in upper case, so I4 and U64 match without a list of widths.
  if (!dtype->empty() && (dtype->front() == 'I' || dtype->front() == 'U')) return "integer";
  return "opaque";
}

std::string rank_privacy_bucket(const std::optional<std::vector<std::uint64_t>>& shape) {
  if (!shape) return "none";
  const std::size_t rank = shape->size();
  if (rank == 0) return "scalar";
  if (rank == 1) return "1";
  if (rank == 2) return "2";
  if (rank <= 4) return "3-4";
  if (rank <= 8) return "5-8";
  return "9+";
}

// An absent shape gives 0, which no present shape can: the product starts at 1 and never shrinks.
std::uint64_t element_count_privacy_bucket(const std::optional<std::vector<std::uint64_t>>& shape) {
  if (!shape) return 0;
  constexpr std::uint64_t LARGEST = std::uint64_t{1} << 63;
  std::uint64_t product = 1;
  for (std::uint64_t dimension : *shape) {
    // Counting a zero dimension as 1 also keeps the division below defined.
    const std::uint64_t factor = dimension == 0 ? 1 : dimension;
    // Dividing first avoids overflow: for 2^40 x 2^40 the limit is 2^23, so the result is capped
    // at 2^63. A product that passes is at most 2^63, which bit_ceil can still represent.
    if (product > LARGEST / factor) return LARGEST;
    product *= factor;
  }
  return std::bit_ceil(product);
}

}  // namespace vellox::local_executor
