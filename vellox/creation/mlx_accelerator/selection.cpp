// The process-wide engine choice, the helper search, the close-all pass with its exit hook, and
// the public entry points.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/creation/mlx_accelerator/internal.hpp"

namespace vellox::mlx_accelerator {
namespace {

namespace fs = std::filesystem;
using errors::VelloxError;

// No GPU tensor library is part of this build: loading it always fails, so "auto" ends at "cpu"
// and "cuda" and "mps" are unavailable.
class TensorLibraryMissing : public std::runtime_error {
 public:
  TensorLibraryMissing() : std::runtime_error("no GPU tensor library is part of this build") {}
};

// Being [[noreturn]], it lets select_accelerator end in a try block without a return after it.
[[noreturn]] void load_tensor_library() { throw TensorLibraryMissing(); }

// Shared by all threads under native_lock, which is timed because acquire_until waits with a
// deadline. native_initialized with an empty cached_native records that the search found no
// helper, so the search is not repeated. close_native_clients resets the three fields together.
struct State {
  std::recursive_timed_mutex native_lock;
  bool native_initialized = false;
  std::shared_ptr<NativeMlxComputeClient> cached_native;
  std::optional<AcceleratorChoice> cached_accelerator;
};

void close_native_clients();

// An exception that leaves an atexit handler ends in std::terminate, so the error is printed here
// instead.
void close_at_exit() {
  try {
    close_native_clients();
  } catch (const std::exception& error) {
    // Whatever is still running is killed and its threads joined as the state goes away.
    std::cerr << "vellox: " << error.what() << " at exit\n";
  }
}

// Statics and exit handlers are undone in reverse order. The State is built before the hook is
// registered, so the hook runs while the State still exists.
State& state() {
  static State instance;
  static const bool registered = [] {
    cleanup_pending_clients();  // the registry exists before the hook, so it outlives it
    std::atexit(close_at_exit);
    return true;
  }();
  (void)registered;
  return instance;
}

// An unset variable gives the default, but one set to an empty string gives an empty string, which
// the callers refuse as an unknown name. Otherwise case and outer white space do not matter: "
// CPU\t" becomes "cpu".
std::string setting(const char* name, const char* unset) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return unset;
  return base::ascii_lower(base::strip_unicode_space(raw));
}

std::string requested_accelerator() { return setting(ACCELERATOR_ENVIRONMENT, "auto"); }

// Expands a leading tilde only. With HOME=/h, "~/link" has its slash at 1, so the user name is
// empty and the result is "/h/link"; "~ab/x" has it at 3 and looks up "ab". HOME wins over the
// password database, and when no home is known the path comes back unchanged.
std::string expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const std::size_t slash = path.find('/');
  const std::string user =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    const char* env = std::getenv("HOME");
    if (env != nullptr) {
      home = env;
    } else if (const passwd* entry = ::getpwuid(::getuid())) {
      home = entry->pw_dir;
    }
  } else if (const passwd* entry = ::getpwnam(user.c_str())) {
    home = entry->pw_dir;
  }
  if (home.empty()) return path;
  return home + (slash == std::string::npos ? "" : path.substr(slash));
}

// Symbolic links are followed, so a link to a helper qualifies, while a directory does not even if
// its execute bit is set. With the error_code overload, a path that does not exist gives false
// instead of an exception.
bool usable_helper(const fs::path& candidate) {
  std::error_code error;
  return fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0;
}

// The caller must hold native_lock. A search without a result is remembered, but a bad backend
// name or a failed start throws before native_initialized is set, so a later call can try again.
std::shared_ptr<NativeMlxComputeClient> native_client(const Cancel& cancel) {
  State& s = state();
  if (s.native_initialized) return s.cached_native;
  const std::optional<fs::path> helper = find_native_helper();
  if (!helper) {
    s.native_initialized = true;
    return nullptr;
  }
  // Read only once a helper is found, so a wrong backend name has no effect without one.
  const std::string backend = setting(NATIVE_BACKEND_ENVIRONMENT, "hybrid");
  if (backend != "hybrid" && backend != "cpu" && backend != "gpu") {
    throw VelloxError("native MLX backend must be hybrid, cpu or gpu");
  }
  s.cached_native = NativeMlxComputeClient::start(*helper, backend, cancel);
  s.native_initialized = true;
  return s.cached_native;
}

// Tries the native helper, then the tensor library, then settles on "cpu". Under "auto" a failing
// engine leads to the next one; an engine asked for by name throws instead, with the cause nested
// inside.
AcceleratorChoice select_accelerator(const Cancel& cancel) {
  const std::string requested = requested_accelerator();
  if (requested != "auto" && requested != "cpu" && requested != "native" && requested != "mps" &&
      requested != "cuda") {
    throw VelloxError("MLX reconstruction accelerator must be auto, cpu, native, mps or cuda");
  }
  if (requested == "cpu") return {.name = "cpu", .native = nullptr};
  if (requested == "auto" || requested == "native") {
    std::shared_ptr<NativeMlxComputeClient> client;
    try {
      client = native_client(cancel);
    } catch (const MlxHelperCleanupError&) {
      // Passes through under "auto" as well; otherwise it would be hidden behind a "cpu" choice
      // that is then cached.
      throw;
    } catch (const std::system_error&) {
      if (requested == "native") {
        std::throw_with_nested(VelloxError("requested native MLX accelerator is unavailable"));
      }
    } catch (const VelloxError&) {
      if (requested == "native") {
        std::throw_with_nested(VelloxError("requested native MLX accelerator is unavailable"));
      }
    }
    if (client) return {.name = "native", .native = client};
    // Reached when the search found no helper, so there is no cause to nest.
    if (requested == "native") throw VelloxError("requested native MLX accelerator is unavailable");
  }
  try {
    load_tensor_library();
  } catch (const TensorLibraryMissing&) {
    if (requested == "auto") return {.name = "cpu", .native = nullptr};
    std::throw_with_nested(
        VelloxError("requested MLX " + requested + " accelerator is unavailable"));
  }
}

AcceleratorChoice cached_accelerator_choice(const Cancel& cancel) {
  State& s = state();
  acquire_until(s.native_lock, cancel,
                Clock::now() + std::chrono::duration_cast<Clock::duration>(READY_TIMEOUT));
  // acquire_until returned with the mutex locked. Adopting it releases that one lock on every way
  // out; locking again would raise the recursive count to two and release only one.
  const std::unique_lock held(s.native_lock, std::adopt_lock);
  // Stands before the cache lookup so that it covers a cached choice too.
  require_cleanup_confirmed();
  // A selection that throws leaves the cache empty, and the next call chooses afresh. A "cpu"
  // reached under "auto" is a result like the others and stays until the close-all pass.
  if (!s.cached_accelerator) s.cached_accelerator = select_accelerator(cancel);
  return *s.cached_accelerator;
}

void close_native_clients() {
  State& s = state();
  const std::lock_guard held(s.native_lock);
  // A local list, so adding the cached client leaves the registry alone; the search below keeps a
  // client that is already pending from being closed twice.
  std::vector<std::shared_ptr<NativeMlxComputeClient>> working = cleanup_pending_clients();
  if (s.cached_native &&
      std::find(working.begin(), working.end(), s.cached_native) == working.end()) {
    working.push_back(s.cached_native);
  }
  for (const std::shared_ptr<NativeMlxComputeClient>& client : working) client->close();
  require_cleanup_confirmed();
  // Forgotten only after the check above: if closing throws, the client stays reachable for
  // another pass. Afterwards the next request reads the environment and searches again.
  s.cached_native.reset();
  s.native_initialized = false;
  s.cached_accelerator.reset();
}

// Runs `body`; the exception a cancel callback threw reaches the caller as itself.
template <class Body>
auto unwrap_cancellation(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const MlxCancellation& cancellation) {
    std::rethrow_exception(cancellation.error);
  }
}

// Under any request but "native", a failed native engine is closed for good and the caller
// computes the result itself; the next request chooses again. A cancellation is rethrown from its
// own handler, so the handlers beside it never take it for a failure of the engine.
template <class Body>
std::optional<base::Bytes> native_or_fallback(const std::string& requested, Body&& body) {
  try {
    return body();
  } catch (const MlxCancellation& cancellation) {
    std::rethrow_exception(cancellation.error);
  } catch (const MlxHelperCleanupError&) {
    throw;
  } catch (const std::system_error&) {
    if (requested == "native") throw;
  } catch (const VelloxError&) {
    if (requested == "native") throw;
  }
  // Reached only after a swallowed failure. A body that returns nothing by itself has already
  // returned above and leaves the engine open.
  close_native_clients();
  return std::nullopt;
}

}  // namespace

// The environment override comes first, then the helper file beside the running executable. An
// unusable override does not end the search.
std::optional<fs::path> find_native_helper() {
  std::vector<fs::path> candidates;
  if (const char* override_path = std::getenv(NATIVE_HELPER_ENVIRONMENT);
      override_path != nullptr && *override_path != '\0') {
    candidates.emplace_back(expand_user(override_path));
  }
  std::error_code error;
  const fs::path self = base::real_path_strict("/proc/self/exe", error);
  if (!error) candidates.push_back(self.parent_path() / HELPER_FILE_NAME);
  for (const fs::path& candidate : candidates) {
    if (!usable_helper(candidate)) continue;
    // Returns the target of a link, not the link. A candidate that can no longer be resolved is
    // passed over.
    const fs::path resolved = base::real_path_strict(candidate, error);
    if (!error) return resolved;
  }
  return std::nullopt;
}

AcceleratorChoice accelerator(const Cancel& cancel) {
  return unwrap_cancellation([&] { return cached_accelerator_choice(cancel); });
}

std::string accelerator_name(const Cancel& cancel) { return accelerator(cancel).name; }

// Reports on a cached client only and does not start a helper.
std::optional<AcceleratorTelemetry> accelerator_telemetry() {
  State& s = state();
  const std::lock_guard held(s.native_lock);
  if (!s.cached_native) return std::nullopt;
  return s.cached_native->telemetry();
}

void reset_accelerator_for_tests() { close_native_clients(); }

std::optional<base::Bytes> predict_f32_to_f16(base::ByteView parent_f32_le, const Cancel& cancel) {
  const std::string requested = requested_accelerator();
  // The choice is made inside the guarded body, so an unknown engine name gives no result here
  // instead of an exception.
  return native_or_fallback(requested, [&]() -> std::optional<base::Bytes> {
    // Not accelerator(), which would unwrap a cancellation too early: a callback's own VelloxError
    // or system_error would then look like an engine failure and be swallowed.
    const AcceleratorChoice choice = cached_accelerator_choice(cancel);
    if (choice.name != "native") return std::nullopt;
    return choice.native->predict_f32_to_f16(parent_f32_le, cancel);
  });
}

std::optional<base::Bytes> reconstruct_affine_codes(const AffineCodesRequest& request) {
  // Made outside the guarded body, so a wrong setting throws and a callback's exception goes
  // straight to the caller.
  const AcceleratorChoice choice = accelerator(request.cancel);
  if (choice.name != "native") return std::nullopt;  // this build has no tensor-library engine
  // The client takes a single dtype for all four arrays. A mixed request is left to the caller,
  // and the engine stays open.
  if (request.parent_scale_dtype != request.parent_bias_dtype ||
      request.parent_scale_dtype != request.child_scale_dtype ||
      request.parent_scale_dtype != request.child_bias_dtype) {
    return std::nullopt;
  }
  return native_or_fallback(requested_accelerator(), [&]() -> std::optional<base::Bytes> {
    return choice.native->reconstruct(request, request.parent_scale_dtype, request.cancel);
  });
}

}  // namespace vellox::mlx_accelerator
