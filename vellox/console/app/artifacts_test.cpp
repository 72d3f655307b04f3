// The artifact routes over real loopback HTTP, against `create_app` on a temporary catalog whose
// artifact was added by the catalog's own add.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/testing/app_artifact_fixture.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/console/testing/app_test_support.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::AppHarness;
using testing::detail;
using testing::HttpAnswer;
using testing::key;

// Every test gets its own application and catalog holding one artifact with three tensors.
// Requests go through `path`, and `job_count` shows whether a request queued anything.
class ArtifactRoutesTest : public ::testing::Test {
 protected:
  // Start is held back because the artifact has to be in the catalog first.
  AppHarness app{{.start = false}};
  std::string artifact_id;

  void SetUp() override {
    // The order matters: the application indexes the catalog while it is being created, so an
    // artifact added after the start would not be in the mirror these routes read.
    artifact_id = testing::add_tensor_artifact(app.catalog(), app.scratch());
    app.start();
  }

  std::string path(const std::string& rest = "") {
    return "/api/v1/artifacts/" + artifact_id + rest;
  }
  // The listing stops at 200 jobs, far more than a test queues, so equal counts before and after a
  // request mean that nothing was added.
  std::int64_t job_count() {
    return static_cast<std::int64_t>(
        app.state().jobs->list(jobs::ListOptions{.limit = 200, .artifact_id = {}}).size());
  }
};

TEST_F(ArtifactRoutesTest, AnArtifactItsFilesAndItsTensorsComeFromTheMirror) {
  const HttpAnswer artifact = app.call("GET", path());
  ASSERT_EQ(artifact.status, 200) << artifact.body;
  // Collected in the order of the answer and compared as a vector, so a reordered, renamed or
  // additional key fails as well as a missing one.
  std::vector<std::string> keys;
  const Json record = artifact.json();
  for (const base::JsonMember& member : record.as_object()) keys.emplace_back(member.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "family_id", "name", "kind", "profile", "logical_bytes",
                                      "physical_bytes", "incremental_bytes", "file_count",
                                      "tensor_count", "base_artifact_id", "declared_base"}));
  EXPECT_EQ(artifact.json().at("id"), Json(artifact_id));
  EXPECT_EQ(artifact.json().at("tensor_count"), Json(3));

  // Files in path order, every one in one answer.
  const Json files = app.call("GET", path("/files")).json();
  EXPECT_EQ(files.at("artifact_id"), Json(artifact_id));
  std::vector<std::string> paths;
  for (const Json& file : files.at("files").as_array())
    paths.push_back(file.at("path").as_string());
  EXPECT_EQ(files.at("count"), Json(static_cast<std::int64_t>(paths.size())));
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // Only presence is checked, so the artifact may hold further files without failing the test.
  for (const char* expected : {"model/a.safetensors", "model/b.safetensors", "model/notes.txt"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), expected), paths.end()) << expected;
  }

  // Tensors by file, then name; each shape a list, never its stored text.
  const HttpAnswer tensors = app.call("GET", path("/tensors"));
  ASSERT_EQ(tensors.status, 200);
  const Json listed = tensors.json();
  EXPECT_EQ(listed.at("artifact_id"), Json(artifact_id));
  EXPECT_EQ(listed.at("count"), Json(3));
  // Builds the expected record of one tensor. Its bytes are an eight-letter text, which is two F32
  // values of four bytes each, hence 8 bytes and shape [2]; the digest is taken over that same
  // text.
  const auto entry = [](const char* file, const char* name, const std::string& bytes) {
    return Json(JsonObject{{"file", file},
                           {"name", name},
                           {"dtype", "F32"},
                           {"bytes", 8},
                           {"sha256", testing::text_sha256(bytes)},
                           {"shape", JsonArray{2}}});
  };
  // The file decides before the name: "m" of a.safetensors precedes "a" of b.safetensors, while
  // sorting by name alone would put "a" first.
  EXPECT_EQ(listed.at("tensors"), Json(JsonArray{entry("model/a.safetensors", "m", "mmmmmmmm"),
                                                 entry("model/b.safetensors", "a", "aaaaaaaa"),
                                                 entry("model/b.safetensors", "z", "zzzzzzzz")}));
  // Looks at the raw body, where a shape sent as text would carry quotes. The closing brace also
  // pins shape as the last key of a tensor.
  EXPECT_NE(tensors.body.find(R"("shape":[2]})"), std::string::npos);
}

TEST_F(ArtifactRoutesTest, AnUnknownArtifactIsNotFoundOnEveryRouteAndNothingIsQueued) {
  const std::string missing = "/api/v1/artifacts/no-such-artifact";
  for (const char* rest : {"", "/files", "/tensors"}) {
    const HttpAnswer answer = app.call("GET", missing + rest);
    EXPECT_EQ(answer.status, 404) << rest;
    EXPECT_EQ(answer.body, R"({"detail":"artifact_not_found"})") << rest;
  }
  for (const char* verb : {"/verify", "/restore", "/export"}) {
    // Each verb has a key of its own, so the 404 cannot be mistaken for a clash between two
    // operations sharing one key.
    const HttpAnswer answer = app.call("POST", missing + verb, "", key(verb));
    EXPECT_EQ(answer.status, 404) << verb;
    EXPECT_EQ(detail(answer), "artifact_not_found");
  }
  // The body is valid on purpose: a malformed one would be answered 422 before the artifact is
  // looked up.
  const HttpAnswer extract =
      app.call("POST", missing + "/extract-tensor", R"({"name":"m"})", key("x"));
  EXPECT_EQ(extract.status, 404);
  EXPECT_EQ(detail(extract), "artifact_not_found");
  EXPECT_EQ(job_count(), 0);
}

TEST_F(ArtifactRoutesTest, EachJobRouteQueuesItsOperationWithTheArtifactsLogicalBytes) {
  const Json artifact = app.call("GET", path()).json();
  struct Case {
    const char* verb;
    const char* operation;
    std::string body;
    Json parameters;
  };
  // Extraction appears twice, without and with a file, to show that an omitted file is stored as
  // null and a given one as it was sent.
  const Case cases[] = {
      {"/verify", "verify", "", Json::object()},
      {"/restore", "restore", "", Json::object()},
      {"/export", "export", "", Json::object()},
      {"/extract-tensor", "extract_tensor", R"({"name":"m"})",
       Json(JsonObject{{"file", nullptr}, {"name", "m"}})},
      {"/extract-tensor", "extract_tensor", R"({"name":"z","file":"model/b.safetensors"})",
       Json(JsonObject{{"file", "model/b.safetensors"}, {"name", "z"}})},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The keys run from "key-0" to "key-4" in table order; "key-0" belongs to the first
    // verification and is used again after the loop.
    const std::string k = "key-" + std::to_string(n++);
    const HttpAnswer queued = app.call("POST", path(c.verb), c.body, key(k));
    ASSERT_EQ(queued.status, 202) << c.verb << " " << queued.body;
    const Json job = queued.json();
    EXPECT_EQ(job.at("operation"), Json(c.operation));
    EXPECT_EQ(job.at("artifact_id"), Json(artifact_id));
    EXPECT_EQ(job.at("status"), Json("queued"));
    // The job's total is the artifact's logical size, also for the extraction of a single 8-byte
    // tensor.
    EXPECT_EQ(job.at("total_bytes"), artifact.at("logical_bytes"));
    EXPECT_EQ(job.at("parameters"), c.parameters);

    // The same key and request answer the first job again; nothing more is queued.
    const std::int64_t before = job_count();
    const HttpAnswer again = app.call("POST", path(c.verb), c.body, key(k));
    EXPECT_EQ(again.status, 202);
    EXPECT_EQ(again.json().at("id"), job.at("id"));
    EXPECT_EQ(job_count(), before);
  }
  // Artifact jobs are not exclusive: another key queues another verification.
  const Json second = app.call("POST", path("/verify"), "", key("another")).json();
  // Repeating "key-0" answers the first verification, so the differing ids prove that the key
  // "another" made a new job. It also shows that a key keeps its job after others were queued.
  EXPECT_NE(second.at("id"), app.call("POST", path("/verify"), "", key("key-0")).json().at("id"));
}

TEST_F(ArtifactRoutesTest, AKeyOfAnotherRequestIsAConflict) {
  ASSERT_EQ(app.call("POST", path("/verify"), "", key("shared")).status, 202);
  // Binds "tensor" to a request for "m" without a file; the cases below vary the file and then the
  // name.
  ASSERT_EQ(app.call("POST", path("/extract-tensor"), R"({"name":"m"})", key("tensor")).status,
            202);
  const std::int64_t before = job_count();
  struct Case {
    const char* verb;
    std::string body;
    const char* key;
  };
  // Each case reuses a bound key with one thing changed, so a conflict can only come from that
  // change.
  const Case cases[] = {
      {"/export", "", "shared"},  // another operation
      // The same tensor with an explicit file is another request than one without.
      {"/extract-tensor", R"({"name":"m","file":"model/a.safetensors"})", "tensor"},
      {"/extract-tensor", R"({"name":"z"})", "tensor"},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = app.call("POST", path(c.verb), c.body, key(c.key));
    EXPECT_EQ(answer.status, 409) << c.verb << " " << c.body;
    EXPECT_EQ(answer.body, R"({"detail":"idempotency_conflict"})");
  }
  // A refused request must leave the queue as it was, not just answer 409.
  EXPECT_EQ(job_count(), before);
}

TEST_F(ArtifactRoutesTest, MalformedKeysAndBodiesAreRefusedBeforeTheHandler) {
  EXPECT_EQ(app.call("POST", path("/verify")).status, 422);  // no key
  // The two sides of the length limit: 201 characters are refused and 200 accepted. The accepted
  // request is the only one in this test that queues a job.
  EXPECT_EQ(app.call("POST", path("/verify"), "", key(std::string(201, 'k'))).status, 422);
  EXPECT_EQ(app.call("POST", path("/verify"), "", key(std::string(200, 'k'))).status, 202);
  const std::string long_name(1025, 'n');
  const std::string long_file(4097, 'f');
  // In turn: no body, no name, an empty name, a name of 1025 characters, an empty file, a file of
  // 4097 characters, and a number as name, which is refused and not converted to text.
  for (const std::string& body :
       {std::string(), std::string("{}"), std::string(R"({"name":""})"),
        R"({"name":")" + long_name + R"("})", std::string(R"({"name":"m","file":""})"),
        R"({"name":"m","file":")" + long_file + R"("})", std::string(R"({"name":7})")}) {
    EXPECT_EQ(app.call("POST", path("/extract-tensor"), body, key("body")).status, 422)
        << body.substr(0, 40);
  }
  // The one job is the verification with the 200-character key; none of the refused bodies added
  // another.
  EXPECT_EQ(job_count(), 1);
}

}  // namespace
}  // namespace vellox::console::app
