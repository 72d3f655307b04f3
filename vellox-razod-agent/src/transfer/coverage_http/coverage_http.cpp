/*
 * Posts an attestation and a placement id to one fixed https endpoint and hands back the answer's
 * body only when its size equals the attested size. The endpoint is checked when a fetcher is
 * built and again on each fetch, before a request goes out. During the exchange the head callback
 * judges status, media type and declared length, the body callback collects chunks up to the
 * attested size, and a last count catches short bodies. Refusals and client exceptions become the
 * same Unavailable, so a caller cannot tell them apart.
 */
#include "vellox-razod-agent/src/transfer/coverage_http/coverage_http.hpp"

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

#include <charconv>
#include <exception>
#include <utility>

namespace vellox_razod_agent::coverage_http {
namespace {

using coverage::CoverageFetchError;

// Ends the exchange from inside a callback without reading further.
struct Refused {};

bool printable(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

// Reads the whole text or nothing: from_chars takes no sign or leading blank and reports overflow,
// and the end check refuses leftovers, so "12" gives 12 while "12 " and "+12" give nothing.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool validate_endpoint(const base::http_client::Url& url, std::string_view coordination_host) {
  return url.scheme == "https" && url.host == coordination_host &&
         (!url.port || *url.port == 443) && url.path == REMATERIALIZATION_PATH &&
         url.user.empty() && !url.password && !url.query && !url.fragment;
}

std::unique_ptr<HttpsCoveragePlacementFetcher> HttpsCoveragePlacementFetcher::create(
    CoverageFetcherSettings settings) {
  const std::string endpoint =
      "https://" + settings.coordination_host + std::string(REMATERIALIZATION_PATH);
  return build(endpoint, std::move(settings));
}

std::unique_ptr<HttpsCoveragePlacementFetcher> HttpsCoveragePlacementFetcher::build(
    std::string_view endpoint, CoverageFetcherSettings settings) {
  const std::optional<base::http_client::Url> url = base::http_client::parse_url(endpoint);
  if (!url || !validate_endpoint(*url, settings.coordination_host)) return nullptr;
  // url->text becomes endpoint_, which is later both sent and compared with effective_url. Plain
  // new is needed because make_unique cannot reach the private constructor.
  return std::unique_ptr<HttpsCoveragePlacementFetcher>(
      new HttpsCoveragePlacementFetcher(url->text, std::move(settings)));
}

std::variant<std::string, CoverageFetchError> HttpsCoveragePlacementFetcher::fetch(
    const coverage::CoverageAttestationEnvelope& envelope, std::string_view placement_id) const {
  const std::uint64_t expected = envelope.payload.bytes;
  // Checked before anything is sent, and it also bounds the memory reserved below.
  if (expected > MAX_OBJECT_BYTES) return CoverageFetchError::Unavailable;
  const std::optional<base::http_client::Url> url = base::http_client::parse_url(endpoint_);
  if (!url || !validate_endpoint(*url, settings_.coordination_host)) {
    return CoverageFetchError::Unavailable;
  }
  const auto body = coverage::canonical_value(base::JsonObject{{"attestation", envelope.to_json()},
                                                               {"format", REQUEST_FORMAT},
                                                               {"placement_id", placement_id},
                                                               {"schema", 1}});
  const auto* text = std::get_if<std::string>(&body);
  if (!text) return CoverageFetchError::Unavailable;

  std::string received;
  base::http_client::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers = {{"Content-Type", std::string(REQUEST_MEDIA_TYPE)},
                     {"Accept", std::string(OBJECT_MEDIA_TYPE)},
                     {"User-Agent", std::string(USER_AGENT)}};
  request.body = base::to_bytes(*text);
  request.connect_timeout = settings_.connect_timeout;
  request.timeout = settings_.exchange_timeout;
  request.follow_redirects = false;
  request.max_body_bytes = expected;
  // The raw pointer stays good during the exchange because settings_ shares ownership of the
  // context; it is null when the settings carry none.
  request.tls = settings_.tls.get();
  request.connect_to = settings_.connect_to;
  request.on_head = [&](long status, const base::http_client::Headers& headers) {
    std::optional<std::string> type;
    std::optional<std::string> length;
    for (const auto& [name, value] : headers) {
      // HTTP header names ignore case, hence the lowering; of repeated headers the first one
      // counts.
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-type" && !type) type = value;
      if (lower == "content-length" && !length) length = value;
    }
    if (status != 200 || !type || !printable(*type) || *type != OBJECT_MEDIA_TYPE) throw Refused{};
    if (length) {
      // A length that decimal cannot read does not refuse the answer; the bytes are counted in any
      // case.
      if (const std::optional<std::uint64_t> n = decimal(*length); n && *n != expected) {
        throw Refused{};
      }
    }
    received.reserve(expected);
  };
  request.on_body = [&](base::ByteView chunk) {
    // The subtraction cannot wrap, as this check keeps received at or below expected. With 100
    // expected and 90 received, a chunk of 10 is taken and one of 11 refused.
    if (chunk.size() > expected - received.size()) throw Refused{};
    received.append(base::as_chars(chunk));
  };
  try {
    const base::http_client::Response response = base::http_client::perform(request);
    if (response.effective_url != endpoint_ || response.status != 200) {
      return CoverageFetchError::Unavailable;
    }
  } catch (const Refused&) {
    // Refused has no std::exception base, so the next handler would not catch it.
    return CoverageFetchError::Unavailable;
  } catch (const std::exception&) {
    return CoverageFetchError::Unavailable;
  }
  if (received.size() != expected) return CoverageFetchError::Unavailable;
  return received;
}

std::variant<coverage::CoverageBytes, CoverageFetchError>
HttpsCoveragePlacementFetcher::fetch_owned(const coverage::CoverageAttestationEnvelope& envelope,
                                           std::string_view placement_id) {
  auto fetched = fetch(envelope, placement_id);
  if (auto* bytes = std::get_if<std::string>(&fetched)) {
    // fetch succeeds only at the attested size, so admitted_bytes equals the length of the moved
    // bytes.
    return coverage::CoverageBytes{.bytes = std::move(*bytes),
                                   .admitted_bytes = envelope.payload.bytes};
  }
  return CoverageFetchError::Unavailable;
}

}  // namespace vellox_razod_agent::coverage_http

namespace vellox_razod_agent::coverage_http {

std::unique_ptr<HttpsCoveragePlacementFetcher> open_core_coverage_fetcher(
    common_compute_resources::CommonComputeResourceOwner& owner, CoverageFetcherSettings settings) {
  common_compute_resources::ResourceError error{};
  const std::optional<bool> native = owner.native_authority_selected(error);
  // The reason in error is dropped: a failed answer, a native pool and an inadmissible host all
  // give the caller null.
  if (!native || *native) return nullptr;
  return HttpsCoveragePlacementFetcher::create(std::move(settings));
}

}  // namespace vellox_razod_agent::coverage_http
