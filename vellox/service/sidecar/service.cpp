// The service life after the handshake: state folder, catalog, background threads, the console
// application on the loopback listener, the ready line, serving, and the stop in a fixed order.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.hpp"
#include "base/http_server.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/stop_event.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/smart_offload_sources.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/build_security.hpp"
#include "vellox/creation/planning/planning.hpp"
#include "vellox/desktop_core/product_service.hpp"
#include "vellox/inference/selection_consumer.hpp"
#include "vellox/inference/supervisor.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/mlx_retirement/mlx_retirement.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/network/common_compute_preferences.hpp"
#include "vellox/service/sidecar/internal.hpp"
#include "vellox/service/sidecar/sidecar.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_helper.hpp"
#include "vellox/tools/ollama_repository.hpp"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
namespace razod = vellox::console::razod;
using namespace std::chrono_literals;

constexpr auto THREAD_JOIN_TIMEOUT = 5s;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// COMMON_COMPUTE_INSTALLATION_ID, checked by hand.
bool is_installation_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return text[14] >= '1' && text[14] <= '5' &&
         std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

std::string trimmed_lower(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(SPACE) - first + 1);
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// One line of its own, whatever the message holds.
void report_failure(std::string_view message) {
  std::string line(message);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  detail::write_text(STDERR_FILENO, line + "\n");
}

// A service thread that can be waited for with a time-out. A wait that runs out leaves it
// running; the destructor joins it in any case, so the process never leaves a thread behind.
class ServiceThread {
 public:
  ServiceThread() = default;
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;
  ~ServiceThread() { join(); }

  void start(std::string name, std::function<void()> body) {
    thread_ = std::thread([name = std::move(name), body = std::move(body), finished = finished_] {
      // The system keeps 15 bytes of a thread's name.
      base::process::name_current_thread(name);
      try {
        body();
      } catch (const std::exception& error) {
        report_failure(name + ": " + error.what());
      } catch (...) {
        report_failure(name + ": unknown failure");
      }
      finished->set();
    });
  }
  bool started() const noexcept { return thread_.joinable(); }
  // Joins the thread when its body returns within `timeout`.
  void join_for(std::chrono::seconds timeout) {
    if (thread_.joinable() && finished_->wait_for(timeout)) thread_.join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<base::StopEvent> finished_ = std::make_shared<base::StopEvent>();
  std::thread thread_;
};

// SIGINT and SIGTERM, blocked in every thread of the service from before the first one starts
// and taken by a thread of their own, so that a signal at any moment of the life (also before
// the server loop runs) becomes an exit request instead of ending the process mid-way. Child
// processes start with an empty signal mask (base/process), so they keep the default actions.
class SignalWatcher {
 public:
  SignalWatcher() {
    ::sigemptyset(&signals_);
    ::sigaddset(&signals_, SIGINT);
    ::sigaddset(&signals_, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] { watch(); });
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // The signals stay blocked: one that arrives during the last steps is dropped with the process.
  ~SignalWatcher() {
    stopping_ = true;
    thread_.join();
  }

  // Runs `callback` on every later signal, and at once when one has already arrived.
  void on_signal(std::function<void()> callback) {
    bool already = false;
    {
      const std::lock_guard guard(mutex_);
      callback_ = callback;
      already = received_;
    }
    if (already && callback) callback();
  }
  bool received() const {
    const std::lock_guard guard(mutex_);
    return received_;
  }

 private:
  void watch() {
    const struct timespec pause = {0, 100'000'000};
    while (!stopping_) {
      if (::sigtimedwait(&signals_, nullptr, &pause) < 0) continue;
      std::function<void()> callback;
      {
        const std::lock_guard guard(mutex_);
        received_ = true;
        callback = callback_;
      }
      if (callback) callback();
    }
  }

  sigset_t signals_{};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  bool received_ = false;
  std::function<void()> callback_;
  std::thread thread_;
};

// The server's exit request as the hook and the signal watcher reach it: a no-op before the
// server exists and after it is gone, so a late call from a route's thread cannot touch a
// destroyed server.
class ServerExit {
 public:
  void attach(base::http::Server* server) {
    const std::lock_guard guard(mutex_);
    server_ = server;
  }
  void request() {
    const std::lock_guard guard(mutex_);
    if (server_ != nullptr) server_->request_exit();
  }

 private:
  std::mutex mutex_;
  base::http::Server* server_ = nullptr;
};

bool has_product_registration(razod::RazodAgentClient& client) {
  auto* loopback = dynamic_cast<razod::LoopbackRazodAgentClient*>(&client);
  if (loopback == nullptr) return false;
  const std::lock_guard guard(loopback->request_lock());
  return loopback->product_registration().has_value();
}

}  // namespace

InstallationClients build_installation_clients(const ServiceOptions& options) {
  InstallationClients clients;
  if (!options.installation_id || options.installation_id->empty() || !options.device_signer) {
    return clients;
  }
  const std::string& installation_id = *options.installation_id;
  if (!is_installation_uuid(installation_id)) {
    throw vellox::planning::PlannerError("installation id is invalid");
  }
  const auto signer =
      std::make_shared<vellox::planning::ExternalInstallationProofSigner>(*options.device_signer);
  const vellox::desktop_core::product_service::ProductServiceSettings service =
      vellox::desktop_core::product_service::product_service_settings(
          vellox::build_security::development_planner_trusted());
  // The default endpoint and time-out; only where the product service is comes from settings.
  clients.planner = std::make_shared<vellox::planning::PlannerClient>(
      vellox::planning::PlannerCredential{
          .installation_id = installation_id,
          .installation_id_hash = base::sha256_hex(base::as_bytes(installation_id)),
          .signer = signer},
      vellox::planning::PlannerClientOptions{.product_service_host = service.host,
                                             .root_bundle = service.root_bundle,
                                             .connect_to = service.connect_to});
  return clients;
}

void recover_retirements_at_start(const fs::path& state) {
  // Each kind of journal is settled on its own: a failing file retirement must not keep a
  // stopped folder retirement from being put back. No failure stops the start-up.
  const auto attempt = [](const char* what, const std::function<void()>& recover) {
    try {
      recover();
    } catch (const std::exception& error) {
      report_failure(std::string(what) + " recovery failed: " + error.what());
    }
  };
  std::optional<vellox::lmstudio_service::LMStudioRoots> roots;
  attempt("retirement", [&] { roots = vellox::lmstudio_service::lmstudio_roots(state); });
  if (!roots) return;
  // Without LM Studio's models folder (never installed, or on a volume not mounted now) nothing
  // can be put back; the journals wait for a start that finds it.
  std::error_code missing;
  if (!fs::is_directory(roots->models, missing) || !fs::is_directory(roots->receipts, missing)) {
    return;
  }
  const std::vector<fs::path> approved{roots->models};
  attempt("retirement",
          [&] { (void)vellox::retirement::recover_retirements(roots->receipts, approved); });
  attempt("MLX retirement", [&] {
    (void)vellox::mlx_retirement::recover_mlx_retirements(roots->receipts, approved);
  });
}

std::optional<CommonComputeProductCredential> build_common_compute_credential(
    const std::optional<std::string>& installation_id,
    const std::optional<std::string>& device_signer) {
  if (!installation_id || !device_signer) return std::nullopt;
  const std::string normalised = trimmed_lower(*installation_id);
  if (!is_installation_uuid(normalised) || !fs::path(*device_signer).is_absolute())
    return std::nullopt;
  std::error_code error;
  const fs::path resolved = base::real_path_strict(*device_signer, error);
  if (error) return std::nullopt;
  struct stat status {};
  if (::stat(resolved.c_str(), &status) != 0) return std::nullopt;
  return CommonComputeProductCredential{
      .broker_executable = resolved.string(), .installation_id = normalised, .product = "ai"};
}

void ensure_catalog(const fs::path& catalog) {
  try {
    (void)vellox::catalog::catalog_root(catalog, {.create = true});
  } catch (const vellox::errors::FormatError& error) {
    // The catalog's own message names no file when the marker is wrong; the start-up failure
    // says which catalog it is.
    const std::string message = error.what();
    if (message.find(catalog.string()) != std::string::npos) throw;
    throw vellox::errors::FormatError(message + ": " + (catalog / "CATALOG.json").string());
  }
  try {
    (void)vellox::lifecycle::catalog_init(catalog);
  } catch (const vellox::errors::VelloxError& error) {
    // One damaged record, object or reference must not keep the service from starting: it
    // serves with the catalog unavailable, and health and the overview name the damage.
    report_failure(std::string("catalog is unavailable: ") + error.what());
  }
}

fs::path normalise_service_path(const std::string& path) {
  return base::real_path(base::expand_user(path).value_or(fs::path(path)));
}

namespace {

// One service per console database: a second one would run the same job queue and catalog
// beside the first. The lock file beside the database holds the holder's pid, so that whoever
// is refused (scripts/run too) can say which process holds it.
base::FileLock hold_instance_lock(const fs::path& database) {
  const fs::path path = base::FileLock::sibling_path(database);
  try {
    base::FileLock lock = base::FileLock::acquire(path);
    std::string pid = std::to_string(::getpid());
    pid.resize(20, ' ');  // a fixed width overwrites any earlier, longer pid
    base::write_all_at(lock.fd(), base::as_bytes(pid + "\n"), 0);
    return lock;
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::operation_would_block &&
        error.code() != std::errc::resource_unavailable_try_again) {
      throw;
    }
  }
  std::string holder;
  try {
    if (const std::optional<base::Bytes> text = base::read_file_bounded(path, 64)) {
      for (const std::uint8_t c : *text) {
        if (std::isdigit(c)) holder += static_cast<char>(c);
      }
    }
  } catch (const std::system_error&) {
  }
  throw std::runtime_error("another vellox-service" +
                           (holder.empty() ? std::string() : " (pid " + holder + ")") +
                           " is running with the console database " + database.string());
}

}  // namespace

std::string ready_line(std::uint16_t port, std::int64_t pid) {
  return R"({"format":"vellox-desktop-service","version":1,"host":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"pid":)" + std::to_string(pid) + "}\n";
}

int run_service_life(
    const ServiceOptions& options, const std::string& session_token,
    std::shared_ptr<razod::RazodAgentClient> agent,
    const vellox::inference::selection_consumer::SelectionSource& inference_selection_source) {
  // Held until everything below is gone: no second service starts on this database meanwhile.
  std::optional<base::FileLock> instance_lock;
  // Reached by the signal watcher's thread, so it outlives the watcher.
  ServerExit server_exit;
  // Destroyed after everything below: every object is gone, and every thread joined, before the
  // signals are no longer taken.
  SignalWatcher signals;
  // Outlive everything that reads them: the threads, the hook and the application that holds it.
  base::StopEvent stop_common_contribution, stop_worker, stop_razod_lease, stop_managed_admissions;
  std::function<void()> native_shutdown;
  std::shared_ptr<vellox::inference::supervisor::VelloxRuntimeSupervisor> inference_supervisor;

  ServiceThread lease_thread;
  std::unique_ptr<vellox::console::worker::JobWorker> worker;
  ServiceThread worker_thread;  // after the worker: joined before the worker goes away
  std::unique_ptr<vellox::console::app::ConsoleApp> app;
  std::unique_ptr<base::http::Server> server;  // after the application it serves
  ServiceThread admission_thread;  // after the application whose admission manager it polls

  // Whatever ends the life before or during serving: no thread is left waiting on an event that
  // nobody sets, and the server's requests are ended through the hook.
  const auto stop_everything = [&] {
    stop_common_contribution.set();
    stop_managed_admissions.set();
    stop_razod_lease.set();
    stop_worker.set();
    if (native_shutdown) {
      try {
        native_shutdown();
      } catch (...) {
      }
    }
    lease_thread.join();
    worker_thread.join();
    admission_thread.join();
    if (inference_supervisor) inference_supervisor->close();
    server_exit.attach(nullptr);
  };

  try {
    const fs::path catalog = normalise_service_path(*options.catalog);
    const fs::path database = normalise_service_path(*options.database);
    const fs::path ui_root = normalise_service_path(*options.ui_root);
    const fs::path state = database.parent_path();
    if (!state.parent_path().empty()) base::make_directories(state.parent_path());
    base::make_directory_if_missing(state, 0700);
    instance_lock.emplace(hold_instance_lock(database));
    ensure_catalog(catalog);
    // Local inference, before anything can submit: its start settles the job store (no job
    // stays in a running state across a restart, finished jobs past retention go with their
    // receipts) and starts its thread; the native shutdown stops it.
    inference_supervisor =
        build_inference_supervisor(database, std::nullopt, inference_selection_source, agent);
    inference_supervisor->start();

    // Ollama runtime: its database is brought up to date before anything uses it, unless a
    // verified gateway helper holds it. The policies that route Ollama through the gateway
    // start or adopt the helper; any other stops one left running from an earlier run. Either
    // may fail without stopping the start.
    const vellox::ollama_helper::PreparedRuntime ollama_runtime =
        vellox::ollama_helper::prepare_ollama_runtime(state);
    auto ollama_control =
        std::make_shared<vellox::ollama_helper::ManagedOllamaControlClient>(state);
    try {
      const std::string policy =
          vellox::ollama_repository::OllamaRepository(ollama_runtime.database).policy_mode();
      if (policy == "gateway" || policy == "compact") {
        ollama_control->ensure();
      } else if (ollama_runtime.helper) {
        ollama_control->shutdown();
      }
    } catch (const vellox::ollama_control::OllamaControlError&) {
    } catch (const vellox::ollama_helper::OllamaHelperUnavailableError&) {
    } catch (const vellox::ollama_helper::OllamaHelperMigrationBlockedError&) {
    } catch (const std::system_error&) {
    } catch (const std::invalid_argument&) {
    }

    // Retirements a stopped service left half done are settled before any job can touch the
    // same files.
    recover_retirements_at_start(state);

    // A value an installation client refuses leaves the service without any of them.
    InstallationClients installation;
    std::optional<CommonComputeProductCredential> credential;
    try {
      installation = build_installation_clients(options);
      credential = build_common_compute_credential(options.installation_id, options.device_signer);
    } catch (const std::invalid_argument& error) {
      installation = {};
      report_failure(std::string("installation clients are unavailable: ") + error.what());
    }
    // The signed product-service clients stand or fall with the planner: a refused setting leaves
    // the installation with none of them.
    ProductServiceClients product_clients;
    if (installation.planner) {
      product_clients =
          build_product_service_clients(options.installation_id, options.device_signer);
    }
    auto preferences =
        std::make_shared<vellox::common_compute_preferences::CommonComputePreferencesStore>(
            state, [&stop_common_contribution] { return stop_common_contribution.is_set(); });
    configure_common_compute(*agent, credential, [preferences]() -> base::Json {
      std::optional<base::Json> snapshot = preferences->contribution_authorization();
      return snapshot ? std::move(*snapshot) : base::Json(nullptr);
    });

    if (has_product_registration(*agent)) {
      lease_thread.start("vellox-razod-product-lease", [agent, &stop_razod_lease] {
        run_product_lease_renewal(*agent, stop_razod_lease);
      });
    }

    // Smart offload's recovery sources, one set for the worker and the console alike: custody
    // under the account this installation keeps, and K2K, which families reach only when their
    // owner chose the peer network.
    std::shared_ptr<const vellox::smart_offload_coordinator::ProtectedStorage> custody;
    try {
      if (const auto binding =
              protected_storage_binding(product_clients.protected_storage, state)) {
        custody = vellox::console::smart_offload_sources::protected_storage(
            binding->client, binding->storage_account_id, [binding](std::string_view document) {
              return vellox::console::protected_storage::custody_document_account(
                  document, binding->public_keys, binding->storage_account_id);
            });
      }
    } catch (const std::exception& error) {
      report_failure(std::string("protected storage account is unavailable: ") + error.what());
    }
    const auto k2k_storage =
        vellox::console::smart_offload_sources::k2k_storage(product_clients.k2k_coverage, agent);
    const auto residency = std::make_shared<const vellox::model_residency::ModelResidencyStore>(
        database.parent_path() / "model-residency.json");

    worker = std::make_unique<vellox::console::worker::JobWorker>(
        vellox::console::database::Database(database), catalog,
        vellox::console::worker::WorkerOptions{
            .planner = installation.planner,
            .ollama_database =
                std::make_shared<vellox::ollama_runtime_database::OllamaRuntimeDatabase>(
                    ollama_runtime.database),
            .protected_storage = custody,
            .k2k_storage = k2k_storage,
            .k2k_residency = vellox::console::smart_offload_sources::k2k_residency(residency),
            .lmstudio = detail::service_lmstudio_tools(),
            .failure_log = [](const std::string& line) { report_failure(line); }});

    base::UniqueFd listener = open_loopback_listener();
    const std::uint16_t port = base::http::local_port(listener.get());

    app = vellox::console::app::create_app({
        .catalog_path = catalog,
        .database_path = database,
        .session_token = session_token,
        .ui_root = ui_root,
        .razod_client = agent,
        .inference = inference_supervisor,
        .ollama_database = std::make_shared<vellox::ollama_runtime_database::OllamaRuntimeDatabase>(
            ollama_runtime.database),
        .ollama_control = ollama_control,
        .feedback_signer =
            options.device_signer ? std::optional<fs::path>(*options.device_signer) : std::nullopt,
        .feedback_installation_id = options.installation_id,
        .common_compute_preferences = preferences,
        .k2k_coverage_reader = product_clients.k2k_coverage,
        .protected_storage = custody,
        .k2k_storage = k2k_storage,
        .managed_model_admission_client = product_clients.managed_model_admissions,
    });
    if (app->state().managed_model_admissions != nullptr) {
      admission_thread.start("vellox-managed-model-admissions", [&app, &stop_managed_admissions] {
        poll_managed_admissions([&app] { return app->state().managed_model_admissions; },
                                stop_managed_admissions);
      });
    }

    base::http::ServerOptions server_options;
    server_options.handle_signals = false;  // the signal watcher asks for the exit instead
    server = std::make_unique<base::http::Server>(app->http(), std::move(listener), server_options);
    server_exit.attach(server.get());
    native_shutdown =
        make_native_shutdown(stop_common_contribution, supervisor_stop(inference_supervisor),
                             [&server_exit] { server_exit.request(); });
    app->state().set_native_shutdown(native_shutdown);
    signals.on_signal([&server_exit] { server_exit.request(); });

    worker_thread.start("vellox-worker", [&worker, &stop_worker] {
      worker->run_forever({.stop_event = &stop_worker});
    });

    // A stop asked for while starting up: no ready line for a service that is already leaving.
    if (!signals.received())
      detail::write_answer(STDOUT_FILENO, base::as_bytes(ready_line(port, ::getpid())));
  } catch (const std::exception& error) {
    stop_everything();
    report_failure(error.what());
    return 1;
  } catch (...) {
    stop_everything();
    report_failure("unknown failure");
    return 1;
  }

  // A failure of the serving loop still runs the whole stop before it is reported.
  std::optional<std::string> serving_failure;
  try {
    server->run();
  } catch (const std::exception& error) {
    serving_failure = error.what();
  } catch (...) {
    serving_failure = "unknown failure";
  }

  try {
    native_shutdown();
    stop_common_compute(*agent, stop_common_contribution);
    stop_managed_admissions.set();
    if (admission_thread.started()) admission_thread.join_for(THREAD_JOIN_TIMEOUT);
    stop_razod_lease.set();
    if (lease_thread.started()) {
      lease_thread.join_for(THREAD_JOIN_TIMEOUT);
      try {
        agent->release_product_lease();
      } catch (const razod::RazodAgentError&) {
      }
    }
    stop_worker.set();
    worker_thread.join_for(THREAD_JOIN_TIMEOUT);
    server_exit.attach(nullptr);
    server.reset();  // closes the listener
  } catch (const std::exception& error) {
    stop_everything();
    if (serving_failure) report_failure(*serving_failure);
    report_failure(error.what());
    return 1;
  }
  if (serving_failure) {
    report_failure(*serving_failure);
    return 1;
  }
  return 0;
}

}  // namespace sidecar
