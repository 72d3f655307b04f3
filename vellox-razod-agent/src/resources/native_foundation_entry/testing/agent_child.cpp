// The agent's native-foundation entry for the tests: the keeper's socket is where the test puts
// it (the product's path is fixed).
#include <cstdlib>

#include "vellox-razod-agent/src/resources/native_foundation_entry/native_foundation_entry.hpp"

int main(int argc, char** argv) {
  namespace entry = vellox_razod_agent::native_foundation_entry;
  entry::EntryConfig config;
  if (const char* path = std::getenv("VELLOX_TEST_KEEPER_SOCKET")) config.socket_path = path;
  if (const auto error = entry::run_native_foundation_entry(argc, argv, config)) {
    return entry::report_start_failure(*error);
  }
  return 0;
}
