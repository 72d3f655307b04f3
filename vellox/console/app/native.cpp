// The routes only the desktop application's native side may call: folder selections and the
// service's shutdown, and the check that tells its requests apart from a web page's.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vellox/archive/errors.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/app/route_support.hpp"
#include "vellox/console/selections.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::JsonObject;
using base::http::Call;
using base::http::HttpError;

constexpr std::string_view NATIVE_HEADER = "X-Vellox-Native";
constexpr std::string_view NATIVE_MARKER = "brqfki-kjngcw-p5";
const std::string NATIVE_BRIDGE_EXPECTATION =
    "X-Vellox-Native: " + std::string(NATIVE_MARKER) +
    ", sent by the desktop app itself: a request that names an Origin or a Sec-Fetch-Site is "
    "refused whatever it sends";
// The answer leaves before the server begins to stop.
constexpr std::chrono::milliseconds SHUTDOWN_DELAY{10};

// Runs the service's stop callback. Should it fail part-way, the service may still be serving:
// it is then stopped through its termination signal, which the service treats as a shutdown (and
// which ends a process that installed no handler for it).
void run_shutdown(const std::function<void()>& callback) noexcept {
  try {
    callback();
    return;
  } catch (...) {
  }
  std::fputs("native shutdown failed; stopping the service by SIGTERM\n", stderr);
  std::fflush(stderr);
  ::kill(::getpid(), SIGTERM);
}

void schedule_shutdown(AppContext& context, std::function<void()> callback) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread timer([callback = std::move(callback), done](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, SHUTDOWN_DELAY, [] { return false; });
    // Stopped early: the application is being destroyed, so the service is already going away.
    if (!stop.stop_requested()) run_shutdown(callback);
    done->store(true);
  });
  const std::lock_guard guard(context.shutdown_timers_lock);
  // Timers that have ended are joined now, so repeated requests keep no more than the live ones.
  std::erase_if(context.shutdown_timers,
                [](const AppContext::ShutdownTimer& t) { return t.done->load(); });
  context.shutdown_timers.push_back({std::move(done), std::move(timer)});
}

}  // namespace

void require_native_bridge(const std::string* marker, const base::http::Request& request) {
  // A web page's script always names its origin; the native side never does. Which test failed
  // is never said.
  if (marker == nullptr || *marker != NATIVE_MARKER || request.header("origin") != nullptr ||
      request.header("sec-fetch-site") != nullptr) {
    // What the bridge expects is no secret (the OpenAPI document names it too): a person calling
    // the route by hand learns it from the refusal.
    base::http::Headers expected;
    expected.set(std::string(EXPECTED_HEADER), NATIVE_BRIDGE_EXPECTATION);
    throw HttpError(403, Json("native_bridge_required"), std::move(expected));
  }
}

base::http::Param native_bridge_header() {
  return base::http::header_param(
      std::string(NATIVE_HEADER),
      base::model::text().nullable().default_value(nullptr).description(NATIVE_BRIDGE_EXPECTATION));
}

void require_native_bridge(const Call& call) {
  const Json& marker = call.params.get(NATIVE_HEADER);
  require_native_bridge(marker.is_string() ? &marker.as_string() : nullptr, call.request);
}

void add_native_routes(AppContext& context, RouteSet& routes) {
  {
    base::http::Route r =
        route("POST", "/api/v1/native/folder-selections", 200, "register_native_folder");
    r.params = {native_bridge_header()};
    r.body = base::http::BodyKind::Model;
    r.model = &native_folder_selection_request();
    r.json = [&context](Call& call) -> Json {
      require_native_bridge(call);
      try {
        return context.state.selections->register_folder(call.body->text("path"));
      } catch (const errors::VelloxError&) {
        throw HttpError(422, Json("invalid_native_selection"));
      }
    };
    routes["register_native_folder"] = std::move(r);
  }
  {
    base::http::Route r = route("POST", "/api/v1/native/shutdown", 202, "native_shutdown");
    r.params = {native_bridge_header()};
    r.json = [&context](Call& call) -> Json {
      require_native_bridge(call);
      std::function<void()> callback = context.state.native_shutdown();
      if (!callback) throw HttpError(503, Json("native_shutdown_unavailable"));
      schedule_shutdown(context, std::move(callback));
      return Json(JsonObject{{"stopping", Json(true)}});
    };
    routes["native_shutdown"] = std::move(r);
  }
}

}  // namespace vellox::console::app
