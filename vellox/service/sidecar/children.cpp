// Which child mode an argument list selects, and how a mode's failure ends the process.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vellox/archive/errors.hpp"
#include "vellox/service/sidecar/internal.hpp"
#include "vellox/service/sidecar/sidecar.hpp"
#include "vellox/tools/huggingface_download/huggingface_download.hpp"

namespace sidecar {
namespace {

// The name by which a failure is reported: the service's error class, or the kind of
// operating-system error.
std::string failure_class(const std::exception& error) {
  using namespace vellox::errors;
  if (dynamic_cast<const StorageSpaceError*>(&error)) return "StorageSpaceError";
  if (dynamic_cast<const UnsafePathError*>(&error)) return "UnsafePathError";
  if (dynamic_cast<const IntegrityError*>(&error)) return "IntegrityError";
  if (dynamic_cast<const FormatError*>(&error)) return "FormatError";
  if (dynamic_cast<const VelloxError*>(&error)) return "VelloxError";
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    switch (system->code().value()) {
      case ENOENT:
        return "FileNotFoundError";
      case EEXIST:
        return "FileExistsError";
      case EACCES:
      case EPERM:
        return "PermissionError";
      case EISDIR:
        return "IsADirectoryError";
      case ENOTDIR:
        return "NotADirectoryError";
      case EPIPE:
        return "BrokenPipeError";
      default:
        return "OSError";
    }
  }
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  return "RuntimeError";
}

// The pack mode catches nothing of its own: its failure is reported here, on standard error.
int run_reporting_failures(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    detail::write_text(STDERR_FILENO, failure_class(error) + ": " + error.what() + "\n");
  } catch (...) {
    detail::write_text(STDERR_FILENO, "RuntimeError: unknown failure\n");
  }
  return 1;
}

}  // namespace

std::optional<int> run_child_mode(const std::vector<std::string>& args) {
  const auto one = [&](std::string_view word) { return args.size() == 1 && args[0] == word; };
  const bool pack = args.size() == 3 && args[0] == "--intramodel-pack";
  if (!one("--razod-catalog-publish") && !one("--razod-catalog-relay-read") && !pack &&
      !one("--huggingface-snapshot"))
    return std::nullopt;
  // A reader that went away shows as a failed write, never as a signal that kills the mode.
  ::signal(SIGPIPE, SIG_IGN);
  if (one("--razod-catalog-publish")) return run_catalog_publish_mode(STDIN_FILENO, STDOUT_FILENO);
  if (one("--razod-catalog-relay-read")) return run_relay_read_mode(STDIN_FILENO, STDOUT_FILENO);
  if (pack) {
    return run_reporting_failures(
        [&] { return run_zediduradi_pack_mode(args[1], args[2], STDOUT_FILENO); });
  }
  return vellox::huggingface_download::run_snapshot_request();
}

}  // namespace sidecar
