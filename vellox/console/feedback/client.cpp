// The signed feedback submission and the device signer run behind it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/https.hpp"
#include "vellox/console/feedback/feedback.hpp"
#include "vellox/desktop_core/product_service.hpp"

namespace vellox::console::feedback {
namespace {

using base::Json;
using base::JsonObject;
namespace product_service = desktop_core::product_service;

// Returns a value only for text that parses to a JSON object; an array, a bare string or broken
// JSON all come back empty, leaving each caller to choose its own error. The signer's output is
// read with ascii_only set, the service's replies without it.
std::optional<Json> parse_object(base::ByteView bytes, bool ascii_only) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and slip
  // past the comparison.
  if (ascii_only && std::any_of(text.begin(), text.end(),
                                [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
    return std::nullopt;
  }
  try {
    Json value = base::parse_json(text, base::JsonReadOptions::lenient());
    if (value.is_object()) return value;
  } catch (const base::JsonParseError&) {
  }
  return std::nullopt;
}

// Serializes, signs, then sends. The order is fixed, since the signer is given the hash, timestamp
// and nonce of the proof, and the proof's headers need the signature it returns.
Json post(const std::string& path, const Json& payload, const FeedbackArgs& args) {
  const std::string text = feedback_body(payload);
  // These exact bytes are both proven and sent. Writing the payload out a second time for the
  // request could break the match with the signed hash.
  const base::Bytes body(text.begin(), text.end());
  const auto proof = product_service::InstallationProof::create(body, args.now);
  // The signer receives the body's hash and never the message text; the path is passed too, so it
  // must be the same one the request is sent to.
  const Json answer =
      run_installation_signer(args.executable,
                              {"sign", "--method", "POST", "--path", path, "--body-sha256",
                               proof.body_sha256, "--timestamp", proof.timestamp, "--nonce",
                               proof.nonce, "--installation-id", args.installation_id},
                              args.signer_timeout);
  const Json* signature = answer.find("signature");
  // A missing, non-text or empty signature stops here, before any request is made.
  if (signature == nullptr || !signature->is_string() || signature->as_string().empty()) {
    throw FeedbackError("installation proof signature is unavailable");
  }
  HeaderList headers = product_service::product_service_headers();
  product_service::set_header(headers, "Accept", "application/json");
  product_service::set_header(headers, "Content-Type", "application/json");
  product_service::set_header(headers, "User-Agent", "VelloxLocal/2");
  for (auto& [name, value] : proof.headers(signature->as_string())) {
    product_service::set_header(headers, name, value);
  }
  // A replacement transport gets the signed request, but the TLS setup, size limit and status
  // handling below are then skipped.
  if (args.transport) return args.transport(path, body, headers);

  const std::string host = args.reach.host.value_or(product_service::product_service_host());
  product_service::PostResult result;
  try {
    // Created inside the try so that a failure to load the certificates is reported like a failed
    // connection. The request gets only a pointer to it, so it must stay in scope until post_bytes
    // returns.
    const base::TlsClientContext tls = https::verified_https_context(args.reach.root_bundle);
    result = product_service::post_bytes(
        "https://" + host + path, body, headers,
        {.timeout_seconds = REQUEST_TIMEOUT_SECONDS,
         .tls_context = &tls,
         .max_response_bytes = static_cast<std::int64_t>(MAX_RESPONSE_BYTES),
         .connect_to = args.reach.connect_to});
  } catch (const std::exception&) {
    std::throw_with_nested(FeedbackError("the product service is unreachable"));
  }
  if (result.status >= 200 && result.status <= 299) {
    // Exactly 65536 bytes are accepted, and one more is refused instead of being cut, since a
    // shortened reply could not be trusted to be whole.
    if (result.body.size() > MAX_RESPONSE_BYTES) {
      throw FeedbackError("the product service returned an oversized response");
    }
    std::optional<Json> reply = parse_object(result.body, false);
    if (!reply) throw FeedbackError("the product service returned an invalid response");
    return std::move(*reply);
  }
  // An error body is read to the bound and no further.
  const std::size_t kept = std::min(result.body.size(), MAX_RESPONSE_BYTES);
  throw FeedbackError(
      service_error_message(result.status, base::ByteView(result.body.data(), kept)));
}

}  // namespace

std::string product_service_origin() {
  return "https://" + product_service::product_service_host();
}

std::string feedback_body(const Json& payload) {
  return base::write_json(payload, {.ascii_only = true});
}

std::map<std::string, std::string> signer_environment() {
  return {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
}

Json run_installation_signer(const std::filesystem::path& executable,
                             const std::vector<std::string>& command,
                             std::chrono::milliseconds timeout) {
  struct stat info = {};
  // The regular-file test is needed beside the execute test because a directory can have the
  // execute bit as well. stat follows symbolic links, so a link to a program passes.
  if (::stat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(executable.c_str(), X_OK) != 0) {
    throw FeedbackError("installation proof signer is unavailable");
  }
  std::vector<std::string> argv = {executable.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  base::process::CapturedRun run;
  try {
    // The timeout becomes a fixed point on the steady clock, which changes to the system time do
    // not move. Output is bounded at 1048576 bytes.
    run = base::process::run_captured({.argv = std::move(argv),
                                       .environment = signer_environment(),
                                       .max_output_bytes = 1u << 20,
                                       .deadline = std::chrono::steady_clock::now() + timeout});
  } catch (const std::exception&) {
    std::throw_with_nested(FeedbackError("installation proof signer failed"));
  }
  if (!run.status.success()) throw FeedbackError("installation proof signer rejected the request");
  std::optional<Json> answer;
  // Output is parsed only if out_bytes matches the length held in out; otherwise the answer stays
  // empty and ends in the same error as output that is not a JSON object.
  if (run.out_bytes == run.out.size()) answer = parse_object(base::as_bytes(run.out), true);
  if (!answer) throw FeedbackError("installation proof signer returned invalid output");
  return std::move(*answer);
}

// A known code wins over the status: a 429 carrying feedback_replayed reports the replay, while a
// 429 with an unknown code or an unreadable body gets the rate-limit text.
std::string service_error_message(long status, base::ByteView detail) {
  if (const std::optional<Json> body = parse_object(detail, false)) {
    const Json* code = body->find("error");
    if (code != nullptr && code->is_string()) {
      if (code->as_string() == "invalid_installation_proof") {
        return "this installation could not prove its identity";
      }
      if (code->as_string() == "feedback_replayed") {
        return "this feedback message was already received";
      }
    }
  }
  if (status == 429) return "the product service is temporarily rate limited";
  return "the product service refused the request";
}

Json feedback(const std::string& message, const FeedbackArgs& args) {
  Json payload(JsonObject{{"installation_id", Json(args.installation_id)},
                          {"message", Json(message)},
                          {"reply_email", Json(args.reply_email)}});
  // Without diagnostics the member is left out entirely, not sent as null, so the signed body
  // differs between the two cases.
  if (args.diagnostics) payload["diagnostics"] = *args.diagnostics;
  return post(std::string(FEEDBACK_PATH), payload, args);
}

}  // namespace vellox::console::feedback
