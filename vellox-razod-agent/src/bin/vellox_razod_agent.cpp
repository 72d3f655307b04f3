// The network agent. Its one-shot rollback and native-foundation modes run before anything else.
#include <cstdio>

#include "vellox-razod-agent/src/native_foundation_entry/native_foundation_entry.hpp"
#include "vellox-razod-agent/src/shared_runtime_owner/rollback_command.hpp"

int main(int argc, char** argv) {
  namespace entry = vellox_razod_agent::native_foundation_entry;
  // The platform state rollback is recognised before any other option is read.
  if (const auto status =
          vellox_razod_agent::shared_runtime_owner::run_platform_state_rollback(argc, argv)) {
    return *status;
  }
  if (const auto error = entry::run_native_foundation_entry(argc, argv)) {
    return entry::report_start_failure(*error);
  }
  // The running agent's start-up is not part of this build yet.
  std::fputs("Vellox Zirad Arado could not start: agent start-up is not built\n", stderr);
  return 1;
}
