// The desktop front end's files over real loopback HTTP: what each path answers, the cache and
// security headers, and the paths that must never leave the UI folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/http_server.hpp"
#include "base/testing/files.hpp"
#include "vellox/console/testing/app_test_support.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using testing::AppHarness;
using testing::HttpAnswer;
using testing::INDEX_HTML;

const char* const INDEX_CACHE = "no-store";
const char* const ASSET_CACHE = "public, max-age=31536000, immutable";
const char* const APP_JS = "console.log('vellox');\n";

void expect_security_headers(const HttpAnswer& answer) {
  EXPECT_EQ(answer.header("content-security-policy"),
            "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' "
            "'unsafe-inline'; font-src 'self'; object-src 'none'; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'self'");
  EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(answer.header("x-frame-options"), "DENY");
  EXPECT_EQ(answer.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(answer.header("permissions-policy"),
            "camera=(), microphone=(), geolocation=(), payment=(), usb=(), serial=()");
}

void expect_index(const HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, INDEX_HTML);
  EXPECT_EQ(answer.header("cache-control"), INDEX_CACHE);
  expect_security_headers(answer);
}

// A UI folder with an asset, a subfolder, links inside it and a folder with a secret beside it.
class FrontendTest : public ::testing::Test {
 protected:
  FrontendTest() {
    ui = *harness.ui_root();
    fs::create_directories(ui / "assets");
    base::testing::write_file(ui / "assets" / "app.js", APP_JS);
    base::testing::write_file(ui / "assets" / "logo.svg", "<svg/>");
    outside = harness.scratch() / "outside";
    fs::create_directories(outside);
    base::testing::write_file(outside / "secret.txt", "secret");
    base::testing::make_symlink(ui / "assets" / "app.js", ui / "alias.js");
    base::testing::make_symlink(outside / "secret.txt", ui / "leak.txt");
    base::testing::make_symlink(outside, ui / "linked");
    base::testing::make_symlink(ui / "assets", ui / "inner");
  }

  AppHarness harness{{.ui = true}};
  fs::path ui;
  fs::path outside;
};

TEST_F(FrontendTest, ServesFilesAndTheIndexForEveryOtherPath) {
  for (const char* target : {"/", "/index.html", "/families/0123abcd", "/assets", "/assets/",
                             "/missing.js", "/api", "/API/v1/health", "/Api/thing"}) {
    SCOPED_TRACE(target);
    const HttpAnswer answer = harness.call("GET", target, "", {}, false);
    expect_index(answer);
    EXPECT_EQ(answer.header("content-type").rfind("text/html", 0), 0u);
  }

  const HttpAnswer asset = harness.call("GET", "/assets/app.js", "", {}, false);
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, APP_JS);
  EXPECT_EQ(asset.header("cache-control"), ASSET_CACHE);
  EXPECT_EQ(asset.header("content-type").rfind(base::http::content_type_for("app.js"), 0), 0u);
  EXPECT_FALSE(asset.has_header("content-disposition"));
  expect_security_headers(asset);
  // Through a linked folder that stays inside the UI folder, the file is still the UI's own.
  EXPECT_EQ(harness.call("GET", "/inner/logo.svg", "", {}, false).body, "<svg/>");

  // Paths under "api/" that no route took.
  for (const char* target : {"/api/", "/api/v2/health", "/api/docs/extra"}) {
    SCOPED_TRACE(target);
    const HttpAnswer answer = harness.call("GET", target, "", {}, false);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, R"({"detail":"not_found"})");
  }
  const HttpAnswer unrouted = harness.call("GET", "/api/v1/no-such-route");
  EXPECT_EQ(unrouted.status, 404);
  EXPECT_EQ(unrouted.body, R"({"detail":"not_found"})");
  EXPECT_EQ(harness.call("GET", "/api/v1/no-such-route", "", {}, false).status, 401);
  // An API route is still the API's.
  EXPECT_EQ(harness.call("GET", "/api/v1/league/enrollment").json().at("enrolled"),
            base::Json(false));
}

TEST_F(FrontendTest, NeverServesAFileOutsideTheFolderOrThroughALink) {
  const std::string secret_path = (outside / "secret.txt").string();
  for (const std::string& target : std::vector<std::string>{
           "/alias.js",           // a link to a file of the UI folder
           "/leak.txt",           // a link to a file outside it
           "/linked/secret.txt",  // through a linked folder outside it
           "/../scratch/outside/secret.txt", "/assets/../../scratch/outside/secret.txt",
           "/%2e%2e/scratch/outside/secret.txt",  // decoded once, then resolved
           "/" + secret_path,                     // an absolute path after the first slash
           "/assets/app.js%00.png",               // a NUL would cut the path short
           "/%00", "/assets%00/app.js"}) {
    SCOPED_TRACE(target);
    // Raw bytes: curl would tidy the dot segments away before sending.
    const HttpAnswer answer = harness.raw_get(target, false);
    expect_index(answer);
  }
}

TEST_F(FrontendTest, TheAnswerIsBoundToTheFileThatWasChecked) {
  // The handler names the file it resolved together with its identity; the server sends it only
  // while the path still holds that same regular file.
  base::http::Request request;
  request.method = "GET";
  request.target = request.path = "/assets/app.js";
  const base::http::Response response = harness.app().http().handle(request);
  ASSERT_TRUE(response.file.has_value());
  EXPECT_EQ(response.file->path, fs::canonical(ui / "assets" / "app.js"));
  EXPECT_EQ(response.file->identity, base::lstat_path(ui / "assets" / "app.js")->identity());

  // Swapped for another file after the check: the server refuses rather than send the new one.
  base::testing::write_file(ui / "assets" / "other.js", "other");
  fs::rename(ui / "assets" / "other.js", ui / "assets" / "app.js");
  EXPECT_NE(response.file->identity, base::lstat_path(ui / "assets" / "app.js")->identity());
  EXPECT_EQ(harness.call("GET", "/assets/app.js", "", {}, false).body, "other");
}

}  // namespace
}  // namespace vellox::console::app
