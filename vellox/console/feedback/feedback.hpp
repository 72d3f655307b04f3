// User feedback: one message with a reply address and, with the person's consent, a small
// diagnostic context, sent to the product service as a request signed by the device signer
// program, which this module runs itself.
//
// client.cpp holds the signed submission, routes.cpp the console's feedback route.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/desktop_core/product_service.hpp"

namespace vellox::console::feedback {

// Every failure of a submission; its message is meant for the person who sent it.
class FeedbackError : public errors::VelloxError {
 public:
  using errors::VelloxError::VelloxError;
};

inline constexpr std::string_view FEEDBACK_PATH = "/v1/feedback";
inline constexpr std::size_t MAX_RESPONSE_BYTES = 65536;
inline constexpr double REQUEST_TIMEOUT_SECONDS = 20.0;
inline constexpr std::chrono::seconds SIGNER_TIMEOUT{20};

// "https://" and the product-service host.
std::string product_service_origin();

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Replaces the HTTPS exchange after signing: gets the path, the exact body and every header;
// whatever it returns is the submission's result, whatever it throws reaches the caller.
using FeedbackTransport =
    std::function<base::Json(const std::string& path, const base::Bytes& body, const HeaderList&)>;

struct FeedbackArgs {
  std::string reply_email;
  std::optional<base::Json> diagnostics;  // an object, sent only when present
  std::filesystem::path executable;       // the device signer program
  std::string installation_id;
  std::optional<std::chrono::system_clock::time_point> now = std::nullopt;
  FeedbackTransport transport = {};
  desktop_core::product_service::ProductServiceReach reach = {};
  std::chrono::milliseconds signer_timeout = SIGNER_TIMEOUT;  // a setting of the tests
};

// Submits one message and returns the product service's reply object. Throws FeedbackError.
base::Json feedback(const std::string& message, const FeedbackArgs& args);

// The request body: compact JSON in the payload's own member order, pure ASCII (U+007F and
// everything beyond ASCII as \u escapes), no final newline.
std::string feedback_body(const base::Json& payload);

// Runs the device signer once with `command` after its path, only PATH in its environment, and
// returns the JSON object it printed. Throws FeedbackError.
base::Json run_installation_signer(const std::filesystem::path& executable,
                                   const std::vector<std::string>& command,
                                   std::chrono::milliseconds timeout = SIGNER_TIMEOUT);

// The signer's environment: PATH "/usr/bin:/bin:/usr/sbin:/sbin" and nothing else.
std::map<std::string, std::string> signer_environment();

// The text of an error answer: a known "error" code of its JSON body, else the 429 text, else
// the refusal text.
std::string service_error_message(long status, base::ByteView detail);

}  // namespace vellox::console::feedback
