// What runs around the HTTP server: the product-lease renewal loop, the common-compute
// authorization at start and its withdrawal at stop, the loopback listener and the native
// shutdown hook.
#include <unistd.h>

#include <exception>
#include <mutex>
#include <string>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/service/sidecar/internal.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace sidecar {
namespace {

namespace razod = vellox::console::razod;
using namespace std::chrono_literals;

void write_line(int fd, const std::string& line) { detail::write_text(fd, line + "\n"); }

// The class name of an agent failure, as the diagnostic line shows it.
std::string agent_error_class(const razod::RazodAgentError& error) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so the tests
  // run on until one matches.
  if (dynamic_cast<const razod::RazodAgentUnavailableError*>(&error))
    return "RazodAgentUnavailableError";
  if (dynamic_cast<const razod::RazodAgentProtocolError*>(&error)) return "RazodAgentProtocolError";
  if (dynamic_cast<const razod::RazodAgentAuthorizationError*>(&error))
    return "RazodAgentAuthorizationError";
  if (dynamic_cast<const razod::CommonResourcePreferencesConflict*>(&error))
    return "CommonResourcePreferencesConflict";
  return "RazodAgentError";
}

// The class of the failure an agent error was raised from, or "none".
std::string cause_class(const std::exception& error) {
  try {
    // Does nothing when the error carries no nested exception, and control then reaches the "none"
    // at the end. Otherwise the nested one is thrown here and sorted by the handlers below.
    std::rethrow_if_nested(error);
  } catch (const base::http_client::Error& transport) {
    switch (transport.kind()) {
      case base::http_client::Error::Kind::Timeout:
        return "TimeoutError";
      case base::http_client::Error::Kind::Connect:
        return "ConnectionError";
      default:
        return "TransportError";
    }
  } catch (const std::system_error&) {
    return "OSError";
  } catch (...) {
    return "Exception";
  }
  return "none";
}

}  // namespace

std::string CommonComputeProductCredential::representation() const {
  return "CommonComputeProductCredential(product='" + product + "', <redacted>)";
}

// Renews at once and then after each pause, until the stop event is set. Agent errors are absorbed
// and lead to another attempt; other exceptions leave the function. Diagnostics are written for
// native-only clients alone, one line when a run of failures begins and one when it ends.
void run_product_lease_renewal(razod::RazodAgentClient& client, const base::StopEvent& stop_event,
                               int diagnostics) {
  auto* loopback = dynamic_cast<razod::LoopbackRazodAgentClient*>(&client);
  const bool native_only = loopback != nullptr && loopback->native_requester_only();
  bool native_failure_reported = false;
  while (!stop_event.is_set()) {
    auto next_renewal = 20s;
    try {
      if (loopback == nullptr) return;  // no lease without an agent connection
      loopback->renew_product_lease();
      if (native_failure_reported) {
        write_line(diagnostics, "native_member_renewal_resumed");
        native_failure_reported = false;
      }
    } catch (const razod::RazodAgentError& error) {
      if (native_only) {
        // An unavailable agent is tried again after one second; other agent errors keep the 20
        // seconds.
        if (dynamic_cast<const razod::RazodAgentUnavailableError*>(&error)) next_renewal = 1s;
        if (!native_failure_reported) {
          write_line(diagnostics, "native_member_renewal_failed error=" + agent_error_class(error) +
                                      " cause=" + cause_class(error));
          native_failure_reported = true;
        }
      }
    }
    // The pause is also the stop check: a true result ends the loop without another renewal.
    if (stop_event.wait_for(next_renewal)) return;
  }
}

void configure_common_compute(razod::RazodAgentClient& client,
                              const std::optional<CommonComputeProductCredential>& credential,
                              razod::ContributionReader contribution_reader) {
  if (!credential) return;
  // Only the loopback client can hold an authorization and a reader.
  auto* loopback = dynamic_cast<razod::LoopbackRazodAgentClient*>(&client);
  if (loopback == nullptr) return;
  try {
    // The reader is in place before the authorization is requested. If the caller gave none, one
    // that yields JSON false is used.
    loopback->configure_common_compute_contribution_reader(
        contribution_reader ? std::move(contribution_reader) : [] { return base::Json(false); });
    // A credential that validate rejects throws here, so the request below is not made.
    loopback->configure_common_compute_authorization(
        razod::common_compute_product_authorization().validate(
            base::Json(base::JsonObject{{"product", credential->product},
                                        {"broker_executable", credential->broker_executable},
                                        {"installation_id", credential->installation_id}})));
    loopback->authorize_common_compute();
  } catch (const razod::RazodAgentError&) {
  } catch (const std::invalid_argument&) {
  } catch (const base::model::ValidationError&) {
  }
}

// The event is set before the agent is called, so it is set even if that call fails.
void stop_common_compute(razod::RazodAgentClient& client, base::StopEvent& stop_event) {
  stop_event.set();
  try {
    client.authorize_common_compute();
  } catch (const razod::RazodAgentError&) {
  } catch (const std::invalid_argument&) {
  }
}

base::UniqueFd open_loopback_listener() { return base::http::listen_loopback(); }

// Builds a hook that may run several times and on several threads; each call goes through all its
// steps. The event is captured by reference and must outlive the hook. The mutex sits behind a
// shared_ptr because std::function needs a copyable callable, and so copies of the hook share one
// lock.
std::function<void()> make_native_shutdown(base::StopEvent& stop_common_contribution,
                                           std::shared_ptr<RuntimeSupervisorStop> supervisor,
                                           std::function<void()> request_server_exit) {
  auto shutdown_lock = std::make_shared<std::mutex>();
  return [&stop_common_contribution, supervisor = std::move(supervisor),
          request_server_exit = std::move(request_server_exit), shutdown_lock] {
    // Set outside the lock, so the contribution is told to stop even while another caller is still
    // closing the supervisor.
    stop_common_contribution.set();
    const std::lock_guard guard(*shutdown_lock);
    // Admission stops before the close, and the exit request follows both, still under the lock;
    // that callback must not call the hook again on the same thread.
    if (supervisor) {
      supervisor->stop_admission();
      supervisor->close();
    }
    request_server_exit();
  };
}

}  // namespace sidecar
