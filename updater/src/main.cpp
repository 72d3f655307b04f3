/*
 * Runs updater_main, prints its error text to standard error and exits with its status.
 */
#include <cstdio>
#include <string>

#include "updater/src/updater.hpp"

int main(int argc, char** argv) {
  std::string err;
  const int status = vellox_updater::updater_main(argc, argv, err);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}
