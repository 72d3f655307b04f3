// Public Hugging Face models for the console: a search by free text or by the link of a model page,
// and the downloadable variants of one repository at a revision. Nothing is downloaded or stored;
// every call asks the hub afresh, anonymously. Every refusal and hub failure is an
// errors::VelloxError with its message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/tools/huggingface_download/huggingface_download.hpp"

namespace vellox::console::model_search {

inline constexpr std::size_t MAX_SEARCH_QUERY = 200;
inline constexpr std::int64_t MAX_SEARCH_RESULTS = 40;

// The hub operations the search and the variant listing need; the default is the HTTPS client.
using HubClient = huggingface_download::HubMetadataClient;

// The search text: trimmed, and a hub model link reduced to its owner/name.
std::string normalize_huggingface_search(std::string_view value);

// The "vellox-model-search" document (version 1): the hub's most trending matches, an exact
// repository match first. Without a client, a new default client serves the one listing.
base::Json search_huggingface_models(std::string_view query, std::int64_t limit = 12,
                                     HubClient* client = nullptr);

// The "vellox-network-model-variants" document (version 1) of a repository at a revision.
base::Json list_huggingface_variants(std::string_view repository,
                                     std::string_view revision = "main",
                                     HubClient* client = nullptr);

// ---- Reading hub items (pure; a value of an unexpected type counts as absent)

// The value of the first name the item answers (null included), else null.
base::Json info_field(const base::Json& value, std::initializer_list<std::string_view> names);
// A sibling's file name as a safe relative POSIX path, or none.
std::optional<std::string> sibling_path(const base::Json& sibling);
// The display label of a quantization token: "Q4_K_M", "BF16", "4bit".
std::string quantization_label(std::string_view token);
// Group 1 of every non-overlapping match of the quantization pattern, left to right.
std::vector<std::string> quantization_tokens(std::string_view text);
// The search result record of one listed item, or null for an item without a valid repository
// id or marked private.
base::Json search_result(const base::Json& item);

}  // namespace vellox::console::model_search
