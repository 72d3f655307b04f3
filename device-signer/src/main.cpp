/*
 * Hands the arguments after the program path, the environment and the standard streams to the
 * signer.
 */
#include <iostream>
#include <string>
#include <vector>

#include "device-signer/src/signer.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return device_signer::run(arguments, device_signer::process_environment(), std::cin, std::cout,
                            std::cerr);
}
