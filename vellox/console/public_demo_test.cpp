/*
 * Runs the demo builder against a fake hub on the loopback interface and checks the tree it
 * leaves, the requests it made and how it fails. The fixture points the hub client at that server
 * and at a cache inside a temporary folder through environment variables, so a test starts with an
 * empty cache. The fake hub derives its reply body from the request path, which lets a test tell
 * from a file's content which repository it came from. Expected paths are built from the same
 * constants the builder uses, so a changed pin needs no edit here.
 */
#include "vellox/console/public_demo.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/loopback_http.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/tools/huggingface_download/huggingface_download.hpp"

namespace {

using base::testing::HttpReply;
using base::testing::HttpRequestSeen;
using base::testing::LoopbackHttpServer;
using base::testing::mode_of;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
namespace demo = vellox::console::public_demo;
namespace fs = std::filesystem;

using base::testing::ScopedEnv;

// A hub serving every pinned file of the family ("<repository>@<file>" as content); it records
// each request's path and credential and can refuse one path.
struct FakeHub {
  std::mutex mutex;
  std::vector<std::string> targets;
  std::vector<std::string> authorizations;
  std::string refused;
  // Declared last because the handler uses the members above: they exist before the server starts
  // and outlive it on destruction.
  LoopbackHttpServer server{[this](const HttpRequestSeen& r) {
    std::lock_guard lock(mutex);
    targets.push_back(r.target);
    const auto auth = r.headers.find("authorization");
    // A request without the header is recorded as an empty entry, so authorizations and targets
    // stay parallel: the same index means the same request.
    authorizations.push_back(auth == r.headers.end() ? "" : auth->second);
    if (r.target == refused) return HttpReply{.status = 404};
    const auto resolve = r.target.find("/resolve/");
    if (resolve == std::string::npos) return HttpReply{.status = 404};
    // For "/vellox-ai/bert-tiny-medical-adapter/resolve/<revision>/config.json" the marker is
    // found at 36, and substr(1, 35) gives the repository without its leading slash.
    const std::string repository = r.target.substr(1, resolve - 1);
    const std::string file = r.target.substr(r.target.rfind('/') + 1);
    return HttpReply{.body = repository + "@" + file};
  }};
};

// Gives the request path in the form the server records it, so the result can be compared with
// targets or assigned to refused.
std::string resolve_path(std::string_view repository, std::string_view revision,
                         std::string_view file) {
  return "/" + std::string(repository) + "/resolve/" + std::string(revision) + "/" +
         std::string(file);
}

class PublicDemo : public ::testing::Test {
 protected:
  TempDir dir;
  FakeHub hub;
  // Needs the server's port and the folder's path, so dir and hub must be declared before the
  // environment members.
  ScopedEnv endpoint{"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(hub.server.port())};
  ScopedEnv cache{"HF_HOME", (dir / "hf").string()};
  ScopedEnv token{"HF_TOKEN", "hf_stored_secret"};  // must never be sent
};

TEST(PublicDemoConstants, NameAndSizeTheFamily) {
  EXPECT_EQ(demo::PUBLIC_DEMO_REFERENCE, "samples/public-bert-tiny-v1");
  EXPECT_EQ(demo::PUBLIC_DEMO_ESTIMATED_LOGICAL_BYTES, 79691776u);
  EXPECT_TRUE(demo::PUBLIC_DEMO_SUBJECT_ID.starts_with("sample:"));
  // The prefix has 7 characters and a SHA-256 in hex has 64.
  EXPECT_EQ(demo::PUBLIC_DEMO_SUBJECT_ID.size(), 7u + 64u);
}

TEST_F(PublicDemo, FetchesThePinnedTreeAnonymously) {
  const fs::path destination = dir / "staging/sources";
  // Stands for the remains of an earlier build; the listing of the destination below shows that
  // "old" is gone.
  fs::create_directories(destination / "old");
  write_file(destination / "old/leftover", "x");

  const auto sources = demo::build_public_demo_sources(destination);

  // The builder returns resolved paths, so this comparison needs the temporary folder's own path
  // to be free of links.
  std::vector<demo::PublicDemoSource> expected = {
      {"bert-tiny-public-family", "checkpoint", destination / "base", "samples/public-bert-tiny-v1",
       std::string(demo::BASE_REPOSITORY), std::string(demo::BASE_REVISION), "MIT"}};
  std::vector<std::string> requests;
  const auto base_requests = [&] {
    for (const auto file : demo::BASE_FILES) {
      requests.push_back(resolve_path(demo::BASE_REPOSITORY, demo::BASE_REVISION, file));
    }
  };
  base_requests();
  for (const auto& adapter : demo::ADAPTERS) {
    expected.push_back({"bert-tiny-public-family-" + std::string(adapter.label), "adapter",
                        destination / adapter.slug,
                        "samples/public-bert-tiny-v1/" + std::string(adapter.slug),
                        std::string(adapter.repository), std::string(adapter.revision),
                        std::string(adapter.license)});
    // The checkpoint's files are expected again for this adapter, since the builder asks the hub
    // for them per folder: 4 * 3 base requests plus 3 * 2 adapter requests make 18.
    base_requests();
    for (const auto file : demo::ADAPTER_FILES) {
      requests.push_back(resolve_path(adapter.repository, adapter.revision, file));
    }
  }
  // The defaulted comparison covers all seven fields and the order of the sources.
  EXPECT_EQ(sources, expected);
  EXPECT_EQ(sources[1].license, "Apache-2.0");
  EXPECT_EQ(hub.targets, requests);  // 18 requests, in build order
  EXPECT_EQ(hub.targets.size(), 18u);
  // HF_TOKEN is set in the fixture, so an empty entry shows that the stored token was left out.
  for (const std::string& credential : hub.authorizations) EXPECT_EQ(credential, "");

  EXPECT_EQ(names_in(destination),
            (std::vector<std::string>{"base", "medical", "payments", "sentiment"}));
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    for (const std::string& name : names_in(source.path)) {
      EXPECT_EQ(mode_of(source.path / name) & 0777, 0644u);
    }
  }
  EXPECT_EQ(names_in(destination / "payments"),
            (std::vector<std::string>{"adapter_config.json", "adapter_model.safetensors",
                                      "config.json", "pytorch_model.bin", "vocab.txt"}));
  // Bodies start with the repository name, so equal content shows that the medical folder got the
  // checkpoint's files and not the adapter repository's.
  for (const auto file : demo::BASE_FILES) {
    EXPECT_EQ(read_file(destination / "medical" / file), read_file(destination / "base" / file));
  }
  EXPECT_EQ(read_file(destination / "sentiment/adapter_model.safetensors"),
            std::string(demo::ADAPTERS[1].repository) + "@adapter_model.safetensors");
}

TEST_F(PublicDemo, ALinkInTheDestinationsPlaceIsRefusedBeforeAnyDownload) {
  fs::create_directories(dir / "precious");
  base::testing::write_file(dir / "precious" / "mine", "keep me");
  fs::create_directory_symlink(dir / "precious", dir / "link");
  // resolve_destination throws before anything is removed or fetched, so the link's target keeps
  // its file.
  EXPECT_THROW(demo::build_public_demo_sources(dir / "link"), std::system_error);
  EXPECT_EQ(names_in(dir / "precious"), std::vector<std::string>{"mine"});
}

TEST_F(PublicDemo, AFailedDownloadStopsTheBuildWhereItFailed) {
  // Refuses the 17th request: 3 for the base, 5 for payments, 5 for sentiment and 3 checkpoint
  // files for medical succeed before it.
  hub.refused = resolve_path(demo::ADAPTERS[2].repository, demo::ADAPTERS[2].revision,
                             demo::ADAPTER_FILES[0]);
  const fs::path destination = dir / "d";
  EXPECT_THROW(demo::build_public_demo_sources(destination),
               vellox::huggingface_download::HubHttpError);
  EXPECT_EQ(names_in(destination / "base").size(), 3u);
  EXPECT_EQ(names_in(destination / "payments").size(), 5u);
  EXPECT_EQ(names_in(destination / "sentiment").size(), 5u);
  // The medical folder stops at the checkpoint's files: the refused file was never copied and the
  // one after it never requested.
  EXPECT_EQ(names_in(destination / "medical"),
            (std::vector<std::string>{"config.json", "pytorch_model.bin", "vocab.txt"}));
}

}  // namespace
