// The hub search: free text, or the link of a model page reduced to its owner/name, the hub's most
// trending matches as search result records, an exact repository match first.
#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/imports.hpp"
#include "vellox/console/model_search/internal.hpp"
#include "vellox/console/model_search/model_search.hpp"

namespace vellox::console::model_search {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

// Compared with a lowercased host, so it must stay in lower case.
constexpr const char* HUB_HOST = "huggingface.co";
// The length test uses MAX_SEARCH_QUERY, so the number written here has to follow that constant.
constexpr const char* LENGTH_MESSAGE = "Model search must contain between 1 and 200 characters";
constexpr const char* PUBLIC_URL_MESSAGE = "Only public Hugging Face model URLs can be searched";

// Returns -1 for anything that is no hex digit, which percent_decoded uses to recognise a stray
// "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded as UTF-8; ill-formed sequences become U+FFFD, a stray "%" stays.
std::string percent_decoded(std::string_view text) {
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Needs two hex digits after the "%": "%41" becomes "A", while "%4" at the end and "%4G" are
    // copied as they are.
    if (text[at] == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 &&
        hex_value(text[at + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
      // Together with the loop's own increment this passes all three characters of the escape.
      at += 2;
    } else {
      bytes += text[at];
    }
  }
  // Checked once on the joined bytes, because one character may be spread over several escapes.
  return base::replace_invalid_utf8(bytes);
}

// The characters allowed after a scheme's first letter; the caller tests separately that the first
// one is a letter.
bool scheme_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The owner/name a hub link names, or the refusal in the link's own words.
std::string repository_of_link(const std::string& text) {
  // The generic split: scheme, network location, path; query and fragment are ignored.
  std::string scheme;
  std::string_view rest = text;
  // Without a well-formed scheme before the first colon, `scheme` stays unset and the https test
  // below refuses the link.
  if (const std::size_t colon = text.find(':');
      colon != std::string::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                  scheme_character)) {
    scheme = base::ascii_lower(text.substr(0, colon));
    rest = std::string_view(text).substr(colon + 1);
  }
  std::string_view netloc;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // find_first_of gives npos when no delimiter follows; the clamp then takes the whole remainder
    // as the location.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    netloc = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  const std::string_view path = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));

  // User information ends at the last "@", so "huggingface.co@other" has the host "other" and is
  // judged by that.
  std::string_view host =
      netloc.substr(netloc.rfind('@') == std::string_view::npos ? 0 : netloc.rfind('@') + 1);
  // A bracketed host may contain colons itself, so it is cut at the bracket; the other branch cuts
  // at the first colon to drop a port.
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    // An unbalanced bracket is no address at all: refused like any other foreign link.
    if (close == std::string_view::npos) throw VelloxError(PUBLIC_URL_MESSAGE);
    host = host.substr(1, close - 1);
  } else {
    if (host.find(']') != std::string_view::npos) throw VelloxError(PUBLIC_URL_MESSAGE);
    host = host.substr(0, std::min(host.find(':'), host.size()));
  }
  const std::string lowered_host = base::ascii_lower(host);
  if (scheme != "https" ||
      (lowered_host != HUB_HOST && lowered_host != std::string("www.") + HUB_HOST)) {
    throw VelloxError(PUBLIC_URL_MESSAGE);
  }

  // POSIX segments: runs of "/" separate, "." is dropped, ".." stays; a path that begins with
  // exactly two slashes keeps "//" as its first segment.
  std::vector<std::string> segments;
  std::string_view remaining = path;
  // With such a path the leading "//" takes the owner's place in the pair that is passed to
  // is_repository_id below.
  if (remaining.starts_with("//") && !remaining.starts_with("///")) segments.emplace_back("//");
  std::size_t start = 0;
  while (start <= remaining.size()) {
    const std::size_t slash = std::min(remaining.find('/', start), remaining.size());
    const std::string_view part = remaining.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // Decoding comes after splitting, so an escaped slash does not separate: "owner%2Fname" is one
    // segment and fails the count below.
    segments.push_back(percent_decoded(part));
  }
  if (segments.size() < 2) throw VelloxError("Hugging Face model URL must include owner/name");
  // Segments after the second, such as "tree/main", are ignored.
  std::string repository = segments[0] + "/" + segments[1];
  if (!imports::is_repository_id(repository)) {
    throw VelloxError("Hugging Face model URL contains an invalid owner/name");
  }
  return repository;
}

// Reads fields that search_result has written into the record; a value that does not convert
// counts as 0.
std::int64_t count_of(const Json& record, const char* key) {
  return record.at(key).to_int64().value_or(0);
}

}  // namespace

// Trims first, so a query of nothing but spaces is refused as too short. The length is measured in
// code points rather than bytes, and it limits links as well as free text.
std::string normalize_huggingface_search(std::string_view value) {
  const std::string text(base::strip_unicode_space(value));
  if (text.empty() || detail::code_points(text) > MAX_SEARCH_QUERY ||
      text.find('\0') != std::string::npos) {
    throw VelloxError(LENGTH_MESSAGE);
  }
  // Only text with "://" is treated as a link. A plain "owner/name", or a hub address typed
  // without its scheme, goes on unchanged as a search term.
  if (text.find("://") == std::string::npos) return text;
  return repository_of_link(text);
}

// Query and limit are validated before a client is made or the network used. A passed client is
// borrowed; otherwise one is created for this call. The result may hold fewer records than
// `limit`, because unusable items are dropped after the hub has applied it.
Json search_huggingface_models(std::string_view query, std::int64_t limit, HubClient* client) {
  const std::string normalized = normalize_huggingface_search(query);
  if (limit < 1 || limit > MAX_SEARCH_RESULTS) {
    throw VelloxError("Model search limit must be between 1 and " +
                      std::to_string(MAX_SEARCH_RESULTS));
  }
  // Owns a client made here and must outlive the request, since `client` is then only a plain
  // pointer to it.
  std::unique_ptr<HubClient> own;
  if (client == nullptr) {
    own = huggingface_download::make_hub_metadata_client();
    client = own.get();
  }
  JsonArray items;
  try {
    // The cast is sound because the range check above has already excluded negative limits, which
    // would turn into huge unsigned numbers.
    items = client->list_models(normalized, "trending_score", static_cast<std::size_t>(limit),
                                /*full=*/true, /*card_data=*/true);
  } catch (const huggingface_download::HubHttpError&) {
    // The listed failures end in the same message, with the original exception nested inside for
    // diagnosis. Exceptions of other types pass through unchanged.
    std::throw_with_nested(VelloxError("Hugging Face model search is unavailable"));
  } catch (const base::http_client::Error&) {
    std::throw_with_nested(VelloxError("Hugging Face model search is unavailable"));
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("Hugging Face model search is unavailable"));
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(VelloxError("Hugging Face model search is unavailable"));
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(VelloxError("Hugging Face model search is unavailable"));
  }

  std::vector<Json> records;
  for (const Json& item : items) {
    Json record = search_result(item);
    if (!record.is_null()) records.push_back(std::move(record));
  }
  // Set only when the query itself has the form of a repository id; free text gives no record
  // precedence.
  const std::optional<std::string> exact = imports::is_repository_id(normalized)
                                               ? std::optional(base::case_fold(normalized))
                                               : std::nullopt;
  // Tuples compare from left to right: exact match, trending score, downloads, then name. Counts
  // are negated so that larger ones come first. An exact match with score 0 has (0, 0, ...) and
  // precedes a model scored 95 with (1, -95, ...).
  const auto key = [&](const Json& record) {
    const std::string folded = base::case_fold(record.at("repository").as_string());
    return std::tuple(exact.has_value() && folded == *exact ? 0 : 1,
                      -count_of(record, "trending_score"), -count_of(record, "downloads"), folded);
  };
  // Each key is computed once and stored with its record's index, so no folding happens during the
  // sort. The decltype expression is not evaluated, so calling front() there is harmless with no
  // records.
  std::vector<std::pair<decltype(key(records.front())), std::size_t>> order;
  for (std::size_t index = 0; index < records.size(); ++index) {
    order.emplace_back(key(records[index]), index);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  JsonArray results;
  // Each index occurs once in `order`, so no record is moved from twice.
  for (const auto& [sort_key, index] : order) results.push_back(std::move(records[index]));

  // "query" holds the normalized text, so a pasted link is reported as owner/name.
  return Json(JsonObject{{"format", Json("vellox-model-search")},
                         {"version", Json(1)},
                         {"provider", Json("huggingface")},
                         {"query", Json(normalized)},
                         {"results", Json(std::move(results))}});
}

}  // namespace vellox::console::model_search
