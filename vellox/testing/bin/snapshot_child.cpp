// A stand-in for the service executable in tests of the snapshot child mode: with the single
// argument "--huggingface-snapshot" it runs the child mode against the hub at $HF_ENDPOINT.
// VELLOX_TEST_CHILD picks a misbehaving hub or child:
//   escape  the hub reports a folder other than the destination
//   print   the hub prints to standard output and error before downloading
//   hang    the hub never returns
//   reply   no child mode at all: read the request, write $VELLOX_TEST_REPLY (with "{nonce}"
//           replaced by the request's nonce) and exit with $VELLOX_TEST_STATUS
//   mute    exit 0 without reading or writing anything
//   stubborn  ignore the terminate signal and wait forever; once the signal is ignored, create
//             the file $VELLOX_TEST_READY when it is set
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "vellox/tools/huggingface_download/huggingface_download.hpp"

namespace hd = vellox::huggingface_download;

namespace {

class ScriptedHub final : public hd::HubClient {
 public:
  explicit ScriptedHub(std::string mode) : mode_(std::move(mode)), real_(hd::make_hub_client()) {}
  hd::ModelInfo model_info(const std::string& repo, const std::string& revision,
                           std::chrono::milliseconds timeout, bool files,
                           const hd::Token& token) override {
    return real_->model_info(repo, revision, timeout, files, token);
  }
  std::filesystem::path download_file(const std::string& repo, const std::string& name,
                                      const std::string& revision,
                                      const hd::Token& token) override {
    return real_->download_file(repo, name, revision, token);
  }
  std::filesystem::path snapshot_download(const std::string& repo, const std::string& revision,
                                          const std::filesystem::path& dir, bool offline,
                                          const hd::Token& token) override {
    if (mode_ == "escape") return dir.parent_path();
    if (mode_ == "hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (mode_ == "print") {
      std::cout << "progress 50%" << std::endl;
      std::fprintf(stderr, "warning\n");
      const hd::Token* seen = &token;
      if (const auto* text = std::get_if<std::string>(seen)) std::cout << *text << std::endl;
    }
    return real_->snapshot_download(repo, revision, dir, offline, token);
  }

 private:
  std::string mode_;
  std::unique_ptr<hd::HubClient> real_;
};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "--huggingface-snapshot") return 2;
  const std::string mode = env("VELLOX_TEST_CHILD");
  if (mode == "mute") return 0;
  if (mode == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
    if (const std::string ready = env("VELLOX_TEST_READY"); !ready.empty()) {
      if (FILE* marker = std::fopen(ready.c_str(), "w")) std::fclose(marker);
    }
    for (;;) ::pause();
  }
  if (mode == "reply") {
    std::string line;
    std::getline(std::cin, line);
    const auto at = line.find("\"nonce\":\"");
    const std::string nonce = at == std::string::npos ? "" : line.substr(at + 9, 64);
    std::string reply = env("VELLOX_TEST_REPLY");
    for (auto p = reply.find("{nonce}"); p != std::string::npos; p = reply.find("{nonce}")) {
      reply.replace(p, 7, nonce);
    }
    std::cout << reply << std::flush;
    return std::atoi(env("VELLOX_TEST_STATUS").c_str());
  }
  return hd::run_snapshot_request(
      [mode]() -> std::unique_ptr<hd::HubClient> { return std::make_unique<ScriptedHub>(mode); });
}
