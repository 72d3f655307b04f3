// The signer program as the tests run it: the same entry, with its keychain in the folder that
// $VELLOX_TEST_KEYCHAIN names (none: every key operation fails), so that a test never reaches the
// user's own keychain. Never installed.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "device-signer/src/signer.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  device_signer::Environment environment;
  if (const char* root = std::getenv("VELLOX_TEST_KEYCHAIN"); root != nullptr && root[0] != '\0') {
    environment.keychain_root = root;
  }
  return device_signer::run(arguments, environment, std::cin, std::cout, std::cerr);
}
