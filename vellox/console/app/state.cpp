// The application's state record and the object that owns it beside the HTTP application.
#include <utility>

#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"

namespace vellox::console::app {

// Hands back a copy made under mutex_, so the caller can keep reading it while another thread
// stores a newer result.
indexer::CatalogIndexResult AppState::sync_result() const {
  std::lock_guard lock(mutex_);
  return sync_result_;
}

void AppState::set_sync_result(indexer::CatalogIndexResult result) {
  std::lock_guard lock(mutex_);
  sync_result_ = std::move(result);
}

base::Json AppState::network_model_protection_jobs() const {
  std::lock_guard lock(mutex_);
  return network_model_protection_jobs_;
}

void AppState::set_network_model_protection_jobs(base::Json jobs) {
  std::lock_guard lock(mutex_);
  network_model_protection_jobs_ = std::move(jobs);
}

// Copies the callback out, so the caller runs it after mutex_ is released and the callback may
// itself use these accessors. Calling an empty std::function throws, so test the copy first.
std::function<void()> AppState::native_shutdown() const {
  std::lock_guard lock(mutex_);
  return native_shutdown_;
}

void AppState::set_native_shutdown(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  native_shutdown_ = std::move(callback);
}

// The handler name ends up in summary and binds no code; the caller still has to attach the json
// callback, as add_storage_routes does.
base::http::Route route(std::string method, std::string path, int status, std::string handler) {
  base::http::Route declared;
  declared.method = std::move(method);
  declared.path = std::move(path);
  declared.status = status;
  declared.summary = std::move(handler);
  return declared;
}

ConsoleApp::ConsoleApp(std::unique_ptr<AppContext> context)
    : context_(std::move(context)),
      http_(std::make_unique<base::http::App>(base::http::AppOptions{
          .title = "Vellox AI API",
          .version = "0.1.0",
          .openapi_path = "/openapi.json",
          .docs_path = "/api/docs",
      })) {}

// Defaulted here because unique_ptr needs the complete type of what it deletes.
ConsoleApp::~ConsoleApp() = default;

// The reference points into context_, so it must not outlive this object. No lock is taken here;
// the AppState accessors take it one call at a time.
AppState& ConsoleApp::state() noexcept { return context_->state; }
const AppState& ConsoleApp::state() const noexcept { return context_->state; }

}  // namespace vellox::console::app
