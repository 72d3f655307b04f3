// A keeper for the tests, installed where a test puts it: the same start-up and serving as the
// product's program, with the paths taken from the environment (the product's are fixed).
#include <cstdlib>

#include "vellox-razod-agent/src/resources/native_macos_policy_keeper.hpp"

int main(int argc, char** argv) {
  vellox_razod_agent::physical_resources::native_keeper::macos_policy::KeeperConfig config;
  if (const char* path = std::getenv("VELLOX_TEST_KEEPER_EXECUTABLE"))
    config.executable_path = path;
  if (const char* path = std::getenv("VELLOX_TEST_KEEPER_SOCKET")) config.socket_path = path;
  if (const char* path = std::getenv("VELLOX_TEST_KEEPER_SIGNATURES")) {
    config.signatures_table = path;
  }
  vellox_razod_agent::native_macos_policy_keeper_main(argc, argv, config);
}
