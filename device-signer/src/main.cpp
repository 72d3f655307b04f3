#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "device-signer/src/signer.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  device_signer::Environment environment;
  try {
    environment.keychain_root = platform::keychain::Keychains::default_root();
  } catch (const std::exception&) {
    // No home folder: the key operations fail in the one rejection form.
  }
  return device_signer::run(arguments, environment, std::cin, std::cout, std::cerr);
}
