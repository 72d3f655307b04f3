// What the files of the resolution source share.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/tls.hpp"
#include "vellox-razod-agent/src/models/resolution_http/resolution_http.hpp"

namespace vellox_razod_agent::resolution_http {

struct RegistrationState {
  std::mutex mutex;
  bool value = false;
  bool sender_alive = true;
  int receivers = 0;
};

namespace detail {

// The HTTP client configuration the source made: part of the protocol.
struct ClientSettings {
  std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
  std::chrono::milliseconds timeout = OVERALL_TIMEOUT;
  const base::TlsClientContext* tls = nullptr;  // the library's roots when none
  std::vector<base::http_client::ConnectTo> connect_to = {};
};

// One exchange in flight, advanced in slices; destroying it abandons the request.
class Exchange {
 public:
  Exchange(const ClientSettings& client, const EndpointUrl& endpoint, std::string body,
           RegistrationReceiver& registration, const std::atomic<bool>* cancelled);
  // The body once the exchange has ended; throws ResolutionSourceFailure.
  std::optional<std::string> step(std::chrono::milliseconds budget);

 private:
  void on_head(long status, const base::http_client::Headers& headers);
  void finish();

  RegistrationReceiver& registration_;
  const std::atomic<bool>* cancelled_;
  std::string endpoint_text_;
  std::optional<base::http_client::SteppedTransfer> transfer_;
};

// The exchange run to its end on the calling thread.
std::string run_exchange(const ClientSettings& client, const EndpointUrl& endpoint,
                         std::string body, RegistrationReceiver& registration,
                         const std::atomic<bool>* cancelled);

}  // namespace detail
}  // namespace vellox_razod_agent::resolution_http
