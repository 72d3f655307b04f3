// The network agent. Its native-foundation modes run before anything else.
#include <cstdio>

#include "vellox-razod-agent/src/native_foundation_entry/native_foundation_entry.hpp"

int main(int argc, char** argv) {
  namespace entry = vellox_razod_agent::native_foundation_entry;
  if (const auto error = entry::run_native_foundation_entry(argc, argv)) {
    return entry::report_start_failure(*error);
  }
  // The running agent's start-up is not part of this build yet.
  std::fputs("Vellox Zirad Arado could not start: agent start-up is not built\n", stderr);
  return 1;
}
