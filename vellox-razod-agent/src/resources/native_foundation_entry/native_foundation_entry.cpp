/*
 * Serves two command-line modes that run a policy probe and write each observed record to a
 * configured descriptor. The entry function returns nothing when the arguments name neither mode,
 * and an error on each path once one matches. report_start_failure turns such an error into a line
 * on standard error and a status of 1.
 */
#include "vellox-razod-agent/src/resources/native_foundation_entry/native_foundation_entry.hpp"

#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "vellox-razod-agent/src/resources/native_infrastructure_scope/macos/macos.hpp"

namespace vellox_razod_agent::native_foundation_entry {
namespace {

namespace policy = physical_resources::native_keeper::macos_policy;

constexpr std::string_view CONTROL_MODE = "--native-foundation-control";
constexpr std::string_view RECOVER_MODE = "--recover-native-foundation";

// Absolute, at most 4096 bytes, only the root and plain names (".." refused; empty and "."
// components vanish in the split), and not the root alone.
bool path_sound(std::string_view path) {
  // Only the text is judged; the file system is not consulted.
  if (!path.starts_with('/') || path.size() > 4096) return false;
  std::size_t names = 0;
  std::size_t at = 0;
  // Running up to and including size() handles the text after the last slash. "/a//b/" splits into
  // "", "a", "", "b", "", which counts two names.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    // Only the exact component is refused; a name such as "..a" passes.
    if (part == "..") return false;
    if (!part.empty() && part != ".") ++names;
    at = end + 1;
  }
  // Zero for "/" and "/./", which name nothing below the root.
  return names > 0;
}

// Holds a stdio stream's lock for a scope.
struct StreamLock {
  std::FILE* stream;
  // Other threads' stdio calls on this stream wait until the scope ends. Copying is deleted
  // because a copy would unlock a second time.
  explicit StreamLock(std::FILE* held) : stream(held) { ::flockfile(stream); }
  ~StreamLock() { ::funlockfile(stream); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;
};

}  // namespace

std::string error_text(NativeFoundationEntryError error, std::string_view reason) {
  switch (error) {
    case NativeFoundationEntryError::Arguments:
      return "native_foundation_entry_Arguments";
    case NativeFoundationEntryError::Scope:
      return "native_foundation_entry_Scope";
    case NativeFoundationEntryError::Programme:
      // The only case that uses the reason; the others ignore it.
      return "native_foundation_programme_" + std::string(reason);
    case NativeFoundationEntryError::Owner:
      return "native_foundation_entry_Owner";
    case NativeFoundationEntryError::Admission:
      return "native_foundation_entry_Admission";
    case NativeFoundationEntryError::Control:
      return "native_foundation_entry_Control";
    case NativeFoundationEntryError::Recovery:
      return "native_foundation_entry_Recovery";
    case NativeFoundationEntryError::Io:
      // Leaves the switch for the final return, which also covers a value outside the enumerators.
      break;
  }
  return "native_foundation_entry_Io";
}

// Once the arguments pass, SIGPIPE stays ignored for the whole process, even after the return.
std::optional<NativeFoundationEntryError> run_native_foundation_entry(int argc,
                                                                      const char* const* argv,
                                                                      const EntryConfig& config) {
  if (argc < 2) return std::nullopt;
  const std::string_view mode = argv[1];
  // Decided before any lock or signal change, so a start in neither mode is left untouched.
  if (mode != CONTROL_MODE && mode != RECOVER_MODE) return std::nullopt;
  const StreamLock input(stdin);
  const StreamLock output(stdout);
  // Exactly three arguments: the program name, the mode and one path.
  if (argc != 3 || !path_sound(argv[2])) return NativeFoundationEntryError::Arguments;
  // A reader that has gone is a failed write (Io), not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Both modes run the same probe; neither the mode nor the path is used past these checks.
  bool write_failed = false;
  const policy::Observer observer = [&](const policy::PolicyReadbackObservation& record) {
    // After the first failed write later records are dropped, so none is written after a gap.
    if (write_failed) return;
    try {
      policy::write_control(record, config.output_fd);
    } catch (const std::exception&) {
      // The failure is kept in a flag, so the exception does not unwind through the capture call
      // that invoked the observer.
      write_failed = true;
    }
  };
  (void)native_infrastructure_scope::macos::capture_current_observed(config.socket_path, observer);
  // The capture's own result is discarded; a failed write takes precedence over Scope.
  return write_failed ? NativeFoundationEntryError::Io : NativeFoundationEntryError::Scope;
}

int report_start_failure(NativeFoundationEntryError error) {
  const std::string line = "Vellox Zirad Arado could not start: " + error_text(error) + "\n";
  // A failed write to standard error is swallowed, as there is nowhere left to report it, and the
  // status is still returned.
  try {
    base::write_all(
        STDERR_FILENO,
        base::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  } catch (const std::exception&) {
  }
  return 1;
}

}  // namespace vellox_razod_agent::native_foundation_entry
