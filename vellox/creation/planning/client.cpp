// The planner client: endpoint rules, request bodies, the signed exchange and its HTTPS post.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "vellox/archive/https.hpp"
#include "vellox/creation/planning/internal.hpp"
#include "vellox/desktop_core/product_service.hpp"

namespace vellox::planning {
namespace {

using base::Json;
using base::JsonObject;
namespace product_service = desktop_core::product_service;
namespace http = base::http_client;

// scheme and host are held in lower case, while authority and path keep their spelling. A query or
// fragment is noted as present even when it is empty, and its text is dropped.
struct SplitUrl {
  std::string scheme;
  std::string authority;
  std::string host;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

SplitUrl split_url(std::string_view url) {
  SplitUrl split;
  const std::size_t scheme_end = url.find("://");
  // All parts stay empty, so the constructor's test for "https" fails and no separate error is
  // needed.
  if (scheme_end == std::string_view::npos) return split;
  split.scheme = base::ascii_lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  split.authority = std::string(rest.substr(0, authority_end));
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The fragment is cut off first because a '?' behind '#' belongs to it: "/p#a?b" has a fragment
  // and no query.
  const std::size_t fragment = rest.find('#');
  split.has_fragment = fragment != std::string_view::npos;
  rest = rest.substr(0, fragment);
  const std::size_t query = rest.find('?');
  split.has_query = query != std::string_view::npos;
  split.path = std::string(rest.substr(0, query));
  std::string_view host = split.authority;
  // A bracketed IPv6 literal is left alone, since its own colons would be taken for the port mark.
  // Without a colon, rfind gives npos and the host stays whole.
  if (!host.starts_with('[')) host = host.substr(0, host.rfind(':'));  // a port, when written
  split.host = base::ascii_lower(host);
  return split;
}

// Reduces a header such as "Application/JSON; charset=utf-8" to "application/json". A missing
// header or a value without '/' counts as "text/plain".
std::string media_type(const std::optional<std::string>& header) {
  if (!header) return "text/plain";
  std::string_view value = *header;
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.find('/') == std::string_view::npos) return "text/plain";
  return base::ascii_lower(value);
}

// Borrows the bytes without copying, so the buffer must outlive the view; callers hold it in a
// local.
base::ByteView view(const base::Bytes& bytes) { return {bytes.data(), bytes.size()}; }

}  // namespace

// Host, endpoint and path are fixed here; the request methods are const, so callers hand earlier
// results back in. path_ decides what the client can do: choose needs the legacy path, discover
// and commit need PLANNER_PATH, and the family calls work with either.
PlannerClient::PlannerClient(PlannerCredential credential, PlannerClientOptions options)
    : credential_(std::move(credential)), options_(std::move(options)) {
  host_ = base::ascii_lower(options_.product_service_host.value_or(
      std::string(product_service::DEFAULT_PRODUCT_SERVICE_HOST)));
  // Without an explicit endpoint the path is PLANNER_PATH, so choose needs an endpoint with the
  // legacy path.
  endpoint_ = options_.endpoint.value_or("https://" + host_ + std::string(PLANNER_PATH));
  const SplitUrl url = split_url(endpoint_);
  // The host is compared without its port, so an endpoint may name one, but a port written in
  // product_service_host makes this comparison fail.
  if (url.scheme != "https" || url.host != host_ ||
      (url.path != PLANNER_PATH && url.path != LEGACY_PLANNER_PATH) ||
      url.authority.find('@') != std::string::npos || url.has_query || url.has_fragment) {
    throw PlannerError("planner endpoint is invalid");
  }
  // Written as a negated range so that NaN, for which the comparisons are false, is refused too.
  if (!(options_.timeout_seconds >= 1 && options_.timeout_seconds <= 60)) {
    throw PlannerError("planner timeout is invalid");
  }
  path_ = url.path;
}

// Shared route of all requests: serialise, check the size, sign, send. The reply comes back
// unverified, and each caller passes it to the verify function for its kind of document.
base::Bytes PlannerClient::exchange_at(std::string_view path, const Json& payload,
                                       std::optional<Instant> now,
                                       std::string_view expected_content_type,
                                       std::uint64_t maximum_request_bytes) const {
  if (path != LEGACY_PLANNER_PATH && path != PLANNER_PATH && path != FAMILY_PLANNER_PATH) {
    throw PlannerError("planner path is invalid");
  }
  const std::string text = detail::compact_ascii(payload);
  // A request of exactly the maximum size passes. The check stands before signing, so no signature
  // is made for an oversized one.
  if (text.size() > maximum_request_bytes) {
    throw PlannerError("planner request exceeds its safety limit");
  }
  // The same bytes are used for the proof and for sending. Serialising again later could break the
  // match with body_sha256.
  const base::Bytes body(text.begin(), text.end());
  const auto proof = product_service::InstallationProof::create(
      view(body), now ? std::optional(std::chrono::system_clock::time_point(*now)) : std::nullopt);
  // The signature binds the path together with the body hash, time, nonce and installation, so
  // path must be the one the request is sent to.
  const std::string signature =
      credential_.signer->sign({.method = "POST",
                                .path = std::string(path),
                                .body_sha256 = proof.body_sha256,
                                .timestamp = proof.timestamp,
                                .nonce = proof.nonce,
                                .installation_id = credential_.installation_id});
  HeaderList headers = product_service::product_service_headers();
  // The loop keeps the temporary list alive, which lets its strings be moved out.
  for (auto& header : proof.headers(signature)) {
    product_service::set_header(headers, std::move(header.first), std::move(header.second));
  }
  // A custom transport receives neither the path nor the expected type, and its reply skips the
  // status, type and size checks in post. The caller's verify step still runs on it.
  if (options_.transport) return options_.transport(body, headers);
  return post(body, headers, path, expected_content_type);
}

base::Bytes PlannerClient::post(const base::Bytes& body, const HeaderList& headers,
                                std::string_view path,
                                std::string_view expected_content_type) const {
  // endpoint_ serves the path it was checked with; other paths, such as the family one, are built
  // on host_.
  const std::string url = path == path_ ? endpoint_ : "https://" + host_ + std::string(path);
  // A fresh verified context for every exchange; a bundle that does not load reaches the caller.
  const base::TlsClientContext tls = https::verified_https_context(options_.root_bundle);
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", std::string(expected_content_type)},
                     {"Content-Type", "application/json"},
                     {"User-Agent", "VelloxLocal/2"}};
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  request.body = body;
  // Rounded up, so 1.0001 s becomes 1001 ms. The constructor's range of 1 to 60 keeps the cast
  // within bounds.
  const auto per_read = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::ceil(options_.timeout_seconds * 1000)));
  request.connect_timeout = per_read;
  request.stall_timeout = per_read;
  request.timeout = options_.exchange_deadline;
  request.max_body_bytes = MAX_PLAN_BYTES + 1;  // one byte more shows an oversized reply
  // Cuts a long reply at the limit instead of failing, so the size check below can name the cause.
  request.truncate_body = true;
  // A redirect therefore arrives as a status other than 200 and is rejected, and the signed
  // request isn't repeated elsewhere.
  request.follow_redirects = false;
  // Stores a pointer, so tls has to live until perform returns.
  request.tls = &tls;
  request.connect_to = options_.connect_to;
  http::Response response;
  try {
    response = http::perform(request);
  } catch (const http::Error&) {
    // The transport error stays attached as the nested exception, while the caller catches a
    // PlannerError.
    std::throw_with_nested(PlannerError("protected planner is unavailable"));
  }
  if (response.status == 429) throw PlannerError("protected planner is temporarily rate limited");
  if (response.status != 200) throw PlannerError("protected planner rejected the request");
  // media_type yields lower case, so expected_content_type must be lower case as well.
  if (media_type(response.header("Content-Type")) != expected_content_type) {
    throw PlannerError("protected planner returned an invalid content type");
  }
  // An empty body gets the same error as one that is too long.
  if (response.body.empty() || response.body.size() > MAX_PLAN_BYTES) {
    throw PlannerError("protected planner response exceeds its safety limit");
  }
  // A member isn't moved implicitly on return; without std::move the body would be copied.
  return std::move(response.body);
}

VerifiedPlan PlannerClient::choose(const std::vector<NumericTarget>& targets,
                                   std::string_view profile, std::optional<std::string> request_id,
                                   std::optional<Instant> now) const {
  if (path_ != LEGACY_PLANNER_PATH) {
    throw PlannerError("legacy plan selection requires the v2 endpoint");
  }
  // The reply is later verified against this same object, so it must not be rebuilt between
  // sending and checking.
  const Json plan = build_plan_request(targets, profile, std::move(request_id));
  const Json payload = JsonObject{{"installation_id", credential_.installation_id}, {"plan", plan}};
  const base::Bytes reply =
      exchange_at(path_, payload, now, PLAN_MEDIA_TYPE, MAX_PLAN_REQUEST_BYTES);
  return verify_plan_document(view(reply), plan, credential_, now, options_.public_keys);
}

std::pair<Json, VerifiedChallenge> PlannerClient::discover(
    const std::vector<DiscoveryTarget>& targets, std::string_view profile,
    std::optional<std::string> session_id, std::optional<Instant> now) const {
  if (path_ != PLANNER_PATH) throw PlannerError("protected transcript requires the v3 endpoint");
  Json discovery = build_discovery(targets, profile, std::move(session_id));
  const Json payload = JsonObject{{"installation_id", credential_.installation_id},
                                  {"phase", "discovery"},
                                  {"discovery", discovery}};
  const base::Bytes reply =
      exchange_at(path_, payload, now, CHALLENGE_MEDIA_TYPE, MAX_PLAN_REQUEST_BYTES);
  // Reads discovery, so it has to run before the return statement moves it out.
  VerifiedChallenge challenge =
      verify_challenge_document(view(reply), discovery, credential_, now, options_.public_keys);
  // The discovery document goes back with the challenge because commit has to send and verify
  // against both.
  return {std::move(discovery), std::move(challenge)};
}

VerifiedCommit PlannerClient::commit(const Json& discovery, const VerifiedChallenge& challenge,
                                     const std::vector<TargetMeasurement>& measurements,
                                     std::optional<Instant> now) const {
  if (path_ != PLANNER_PATH) throw PlannerError("protected transcript requires the v3 endpoint");
  const Json measurement = build_measurement(challenge, measurements);
  // Sends the earlier discovery and challenge again in full beside the new measurement, so the
  // caller must pass them as discover returned them.
  const Json payload = JsonObject{{"installation_id", credential_.installation_id},
                                  {"phase", "measurement"},
                                  {"discovery", discovery},
                                  {"challenge", challenge.document},
                                  {"measurement", measurement}};
  const base::Bytes reply =
      exchange_at(path_, payload, now, COMMIT_MEDIA_TYPE, MAX_PLAN_REQUEST_BYTES);
  return verify_commit_document(view(reply), discovery, challenge, measurement, credential_, now,
                                options_.public_keys);
}

VerifiedFamilyCapability PlannerClient::open_family(std::string_view profile,
                                                    std::optional<std::string> session_id,
                                                    std::optional<std::string> family_id,
                                                    std::optional<Instant> now) const {
  const Json open = build_family_open(profile, std::move(session_id), std::move(family_id));
  const Json payload = JsonObject{
      {"installation_id", credential_.installation_id}, {"phase", "open"}, {"open", open}};
  // Names the family path directly and doesn't look at path_, so a client set up for either
  // endpoint can open a family.
  const base::Bytes reply = exchange_at(FAMILY_PLANNER_PATH, payload, now,
                                        FAMILY_CAPABILITY_MEDIA_TYPE, MAX_PLAN_REQUEST_BYTES);
  return verify_family_capability_document(view(reply), open, credential_, now,
                                           options_.public_keys);
}

VerifiedFamilyPageCommit PlannerClient::commit_family_page(
    const VerifiedFamilyCapability& capability, const std::vector<FamilyMeasuredTarget>& targets,
    std::int64_t page_index, const std::optional<std::string>& previous_commit_sha256,
    std::optional<Instant> now) const {
  // Takes the capability from open_family and the hash of the preceding page commit, so pages have
  // to be committed one after another.
  const Json page =
      build_family_measurement_page(capability, targets, page_index, previous_commit_sha256);
  const Json payload = JsonObject{{"installation_id", credential_.installation_id},
                                  {"phase", "page"},
                                  {"capability", capability.document},
                                  {"page", page}};
  // Pages have a request limit of their own; the other calls use MAX_PLAN_REQUEST_BYTES.
  const base::Bytes reply = exchange_at(FAMILY_PLANNER_PATH, payload, now,
                                        FAMILY_PAGE_COMMIT_MEDIA_TYPE, MAX_FAMILY_REQUEST_BYTES);
  return verify_family_page_commit_document(view(reply), capability, page, targets, credential_,
                                            now, options_.public_keys);
}

VerifiedFamilyReceipt PlannerClient::close_family(
    const VerifiedFamilyCapability& capability, std::int64_t page_count,
    const std::optional<std::string>& last_commit_sha256, std::int64_t target_count,
    std::int64_t recipe_measurement_count, std::optional<Instant> now) const {
  // Belongs after the last page, as it states the page count, the last commit hash and the totals
  // for the whole family.
  const Json close = build_family_close(capability, page_count, last_commit_sha256, target_count,
                                        recipe_measurement_count);
  const Json payload = JsonObject{{"installation_id", credential_.installation_id},
                                  {"phase", "close"},
                                  {"capability", capability.document},
                                  {"close", close}};
  const base::Bytes reply = exchange_at(FAMILY_PLANNER_PATH, payload, now,
                                        FAMILY_RECEIPT_MEDIA_TYPE, MAX_PLAN_REQUEST_BYTES);
  // Verification gets the close document that was sent, so the receipt is checked against these
  // totals and the capability.
  return verify_family_receipt_document(view(reply), capability, close, credential_, now,
                                        options_.public_keys);
}

}  // namespace vellox::planning
