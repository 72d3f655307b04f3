// Private run receipts ("vellox-basic-run-receipt" v0): strict validation, their digest, and the
// public result ("vellox-local-inference-result" v1) that leaves every private field out.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "base/json.hpp"

namespace vellox::inference::redaction {

inline constexpr std::size_t MAX_OUTPUT_CHARACTERS = 200000;
extern const std::set<std::string> PRIVATE_RECEIPT_KEYS;
extern const std::set<std::string> PRIVATE_EXECUTION_KEYS;
extern const std::set<std::string> METRIC_KEYS;

bool matches_git_revision_pattern(std::string_view text) noexcept;

// Returns `payload` itself when every rule holds; otherwise InferenceContractError naming the
// first rule that fails.
const base::Json& validate_private_receipt(const base::Json& payload);
// SHA-256 of the receipt's canonical JSON, after validation.
std::string private_receipt_sha256(const base::Json& payload);
// The public result of a valid receipt: a new document.
base::Json public_result_from_private_receipt(const base::Json& payload);

}  // namespace vellox::inference::redaction
