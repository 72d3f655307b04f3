// The tests' loopback pack planner as a program of its own, for trying the service by hand on one
// machine with a development build (which trusts the development planner key): it serves over
// TLS under a certificate authority made at start, signs with the development key, and prints
// the settings that point a service at it. It runs until it is interrupted.
//
//   vellox-loopback-planner INSTALLATION_ID [FOLDER]
//
// INSTALLATION_ID is the identifier the service is started with (`--installation-id`); FOLDER
// (default: a new folder under /tmp) receives the authority's certificate.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "vellox/testing/fake_planner.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: vellox-loopback-planner INSTALLATION_ID [FOLDER]\n";
    return 2;
  }
  const std::string installation_id = argv[1];
  fs::path folder;
  if (argc == 3) {
    folder = argv[2];
    fs::create_directories(folder);
  } else {
    char pattern[] = "/tmp/vellox-loopback-planner-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    folder = pattern;
  }
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, SIGINT);
  ::sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string host = "product.vellox.test";
  vellox::testing::FakePlanner planner(folder, host);
  planner.signing_key = &vellox::testing::development_planner_key();
  planner.key_id = std::string(vellox::testing::DEVELOPMENT_PLANNER_KEY_ID);
  planner.installation_id_hash = base::sha256_hex(base::as_bytes(installation_id));
  std::cout << "export VELLOX_PRODUCT_SERVICE_HOST=" << host << "\n"
            << "export VELLOX_PRODUCT_SERVICE_CA_FILE=" << planner.ca_file().string() << "\n"
            << "export VELLOX_PRODUCT_SERVICE_ADDRESS=127.0.0.1:" << planner.port() << "\n"
            << std::flush;
  int received = 0;
  ::sigwait(&signals, &received);
  std::cerr << planner.requests().size() << " planner requests answered\n";
  return 0;
}
