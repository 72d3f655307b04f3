/*
 * Checks the model search and the variant listing at two levels. The route tests fill a FakeHub,
 * whose constructor points the environment at a loopback HTTPS server, then call the console's
 * routes through an AppHarness, so paging, the request sent to the hub and the mapping of failures
 * to status codes are covered. The operation tests pass a MemoryHub by pointer or call the pure
 * readers directly. There the refusal messages can be compared word for word, while the routes
 * answer with a general code in their place.
 */
#include "vellox/console/model_search/model_search.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/testing/fake_planner.hpp"

namespace vellox::console::model_search {
namespace {

using base::Json;
using base::JsonArray;
using vellox::testing::FakePlanner;
using vellox::testing::FakePlannerReply;
using vellox::testing::FakePlannerRequest;

// Returns the refusal as text, so a call that wrongly succeeds shows up as "(no error)" in the
// comparison. An exception of another type is not caught here and fails the test by itself.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const errors::VelloxError& error) {
    return error.what();
  }
  return "(no error)";
}

// ---- The hub over HTTPS, under the tests' certificate authority ----------------------------

// The hub's model listing and model information on loopback: `listing` holds the pages of the
// listing (each but the last links to the next one), `info` the model information by path.
struct FakeHub {
  // Declared before the server, which is built from this directory's path; members are constructed
  // in declaration order and destroyed in reverse, so the directory outlives the server.
  base::testing::TempDir dir;
  FakePlanner server{dir.path(), "hub.test"};
  // Tests fill this after construction and before the first call; the handler reads it afresh for
  // each request.
  std::vector<JsonArray> listing;
  std::map<std::string, Json> info;
  // Anything but 200 makes every path answer with this status, ahead of the listing and the model
  // information.
  int status = 200;
  app::testing::ScopedEnvironment environment;

  // Both variables depend on the running server: its port goes into the endpoint and its
  // certificate authority file into the trust setting. A test has to create the hub before it
  // makes calls, or the client would not be directed here.
  FakeHub() {
    environment.set("HF_ENDPOINT", endpoint());
    environment.set("SSL_CERT_FILE", server.ca_file().string());
    // The handler captures this object's address, so a FakeHub must stay where it was built and
    // not be copied or moved.
    server.reply_override =
        [this](const FakePlannerRequest& request) -> std::optional<FakePlannerReply> {
      if (status != 200)
        return FakePlannerReply{.status = status, .content_type = "application/json", .body = "{}"};
      if (request.path == "/api/models") {
        std::size_t page = 0;
        // The client's first request starts with "search=" and so reads page 0; the number comes
        // from the links issued below. With three pages, page=1 answers listing[1] and links to
        // page=2, which has no link because 2 + 1 is not below 3.
        if (request.query.starts_with("page=")) page = std::stoul(request.query.substr(5));
        FakePlannerReply reply{.content_type = "application/json", .body = "[]"};
        // A page past the end keeps the body "[]", so an empty listing is a valid answer without
        // matches and not a failure.
        if (page < listing.size()) reply.body = base::write_json(Json(listing[page]));
        if (page + 1 < listing.size()) {
          reply.headers.emplace_back("Link", "<" + endpoint() + "/api/models?page=" +
                                                 std::to_string(page + 1) + ">; rel=\"next\"");
        }
        return reply;
      }
      // Matched by path alone, the query string being left out, so a key must spell out the
      // revision, as in "/api/models/org/Model-GGUF/revision/main".
      if (auto found = info.find(request.path); found != info.end()) {
        return FakePlannerReply{.content_type = "application/json",
                                .body = base::write_json(found->second)};
      }
      // An unregistered repository ends here; the a/missing case relies on this 404.
      return FakePlannerReply{.status = 404, .content_type = "application/json", .body = "{}"};
    };
  }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(server.port()); }
};

// A listed item with just the fields that decide its rank, plus a "gguf" tag. The two numbers are
// easy to swap: trending comes before downloads.
Json item(const std::string& id, int trending, int downloads) {
  return Json(base::JsonObject{{"id", Json(id)},
                               {"trendingScore", Json(trending)},
                               {"downloads", Json(downloads)},
                               {"tags", base::parse_json(R"(["gguf"])")}});
}

// The repository names in the document's order, which is what the ranking tests compare. The
// strings are copied, so a temporary document may be passed.
std::vector<std::string> repositories(const Json& document) {
  std::vector<std::string> out;
  for (const Json& result : document.at("results").as_array()) {
    out.push_back(result.at("repository").as_string());
  }
  return out;
}

TEST(ModelSearchRouteTest, SearchesTheHubAndPutsTheExactRepositoryFirst) {
  FakeHub hub;
  // The hub's order is deliberately not the expected one. The exact match wins despite its
  // trending score of 1, then 90 beats 5. Among the three items at 5, nine downloads put c/tied
  // first, and the remaining tie at 7 is settled by name, A/tied before b/tied. The private item
  // and the one without owner/name are dropped.
  hub.listing = {{item("other/popular", 90, 5), item("Owner/Model", 1, 1), item("b/tied", 5, 7),
                  item("A/tied", 5, 7), item("c/tied", 5, 9),
                  Json(base::JsonObject{{"id", Json("p/private")}, {"private", Json(true)}}),
                  Json(base::JsonObject{{"id", Json("not-a-repository")}})}};
  app::testing::AppHarness harness;

  // The same search twice: once as text with surrounding spaces, once as a page link with
  // mixed-case host, port, tree path, query and fragment. Both must reduce to Owner/Model, or the
  // exact match would not be recognised.
  for (const char* query : {"%20%20Owner%2FModel%20",
                            "https%3A%2F%2FHuggingFace.co%3A443%2FOwner%2F"
                            "Model%2Ftree%2Fmain%3Fx%3D1%23top"}) {
    SCOPED_TRACE(query);
    const auto answer =
        harness.call("GET", std::string("/api/v1/network/models/search?query=") + query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json document = answer.json();
    EXPECT_EQ(app::testing::keys_of(document),
              (std::vector<std::string>{"format", "version", "query", "results"}));
    EXPECT_EQ(document.at("format").as_string(), "vellox-network-model-search");
    EXPECT_EQ(document.at("query").as_string(), "Owner/Model");
    EXPECT_EQ(repositories(document), (std::vector<std::string>{"Owner/Model", "other/popular",
                                                                "c/tied", "A/tied", "b/tied"}));
  }
  const std::vector<FakePlannerRequest> requests = hub.server.requests();
  ASSERT_FALSE(requests.empty());
  // The hub receives the reduced text, not the link that was typed, and the limit of 12 that
  // applies when the request names none.
  EXPECT_EQ(requests.back().query,
            "search=Owner%2FModel&sort=trending_score&limit=12&full=true&cardData=true");
  for (const FakePlannerRequest& request : requests) {
    EXPECT_EQ(request.header("Authorization"), nullptr);  // always anonymous
  }
}

TEST(ModelSearchRouteTest, ReadsFollowingPagesUpToTheLimit) {
  FakeHub hub;
  // With limit=3 the first page gives two items, so its link is followed. The second brings the
  // total to four, which is enough: a/four is cut off and a/five is never fetched.
  hub.listing = {{item("a/one", 9, 0), item("a/two", 8, 0)},
                 {item("a/three", 7, 0), item("a/four", 6, 0)},
                 {item("a/five", 5, 0)}};
  app::testing::AppHarness harness;
  const auto answer = harness.call("GET", "/api/v1/network/models/search?query=a&limit=3");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(repositories(answer.json()), (std::vector<std::string>{"a/one", "a/two", "a/three"}));
  EXPECT_EQ(hub.server.requests().size(), 2u);  // the third page is never asked for
}

TEST(ModelSearchRouteTest, RefusalsAnswerValidationErrorsOrOneUnavailableCode) {
  FakeHub hub;
  app::testing::AppHarness harness;
  // One character over MAX_SEARCH_QUERY.
  const std::string long_query(201, 'a');
  // Values just outside the accepted ranges are turned away as validation errors with 422: limits
  // 0 and 41 around 1 to 40, a query of 201 characters, and repositories of 2 and 194 characters.
  for (const std::string& target :
       {std::string("/api/v1/network/models/search?query=a&limit=0"),
        std::string("/api/v1/network/models/search?query=a&limit=41"),
        "/api/v1/network/models/search?query=" + long_query,
        std::string("/api/v1/network/models/variants?repository=ab"),
        "/api/v1/network/models/variants?repository=" + std::string(194, 'a')}) {
    EXPECT_EQ(harness.call("GET", target).status, 422) << target;
  }
  struct Case {
    std::string target;
    const char* detail;
  };
  // These get past the route's validation and are refused later: blank text, a link that is not
  // https, a revision of "..", and a repository for which the hub answers 404. The caller sees 503
  // and one code per route, whatever the cause.
  const std::vector<Case> unavailable = {
      {"/api/v1/network/models/search?query=%20%20%20", "model_search_unavailable"},
      {"/api/v1/network/models/search?query=http%3A%2F%2Fhuggingface.co%2Fa%2Fb",
       "model_search_unavailable"},
      {"/api/v1/network/models/variants?repository=a%2Fb&revision=..",
       "model_variants_unavailable"},
      {"/api/v1/network/models/variants?repository=a%2Fmissing", "model_variants_unavailable"},
  };
  for (const Case& c : unavailable) {
    const auto answer = harness.call("GET", c.target);
    EXPECT_EQ(answer.status, 503) << c.target;
    EXPECT_EQ(app::testing::detail(answer), c.detail) << c.target;
  }
  // Set after the cases above, since from here on the hub fails on every path.
  hub.status = 500;
  const auto failed = harness.call("GET", "/api/v1/network/models/search?query=llama");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(app::testing::detail(failed), "model_search_unavailable");
  EXPECT_EQ(failed.body.find("Hugging Face"), std::string::npos);  // no message goes out
}

TEST(ModelVariantsRouteTest, ListsTheVariantsOfTheRequestedRevision) {
  FakeHub hub;
  // The sizes add up to 800 + 400 + 1600 + 10 + 200 + 200 = 3210. The second shard has a null size
  // and takes its 200 from "lfs", and its "OF" still pairs it with the first shard. ghost.gguf has
  // a negative size, so it adds nothing and forms no variant.
  hub.info["/api/models/org/Model-GGUF/revision/main"] = base::parse_json(R"({
    "sha": "0123456789abcdef0123456789abcdef01234567", "gated": false, "private": false,
    "siblings": [
      {"rfilename": "model-Q8_0.gguf", "size": 800},
      {"rfilename": "model-Q4_K_M.gguf", "size": 400},
      {"rfilename": "model-F16.gguf", "size": 1600},
      {"rfilename": "README.md", "size": 10},
      {"rfilename": "deep/model-Q4_K_M-00001-of-00002.gguf", "size": 200},
      {"rfilename": "deep/model-Q4_K_M-00002-OF-00002.gguf", "lfs": {"size": 200}, "size": null},
      {"rfilename": "ghost.gguf", "size": -1}
    ]})");
  app::testing::AppHarness harness;
  const auto answer =
      harness.call("GET", "/api/v1/network/models/variants?repository=org%2FModel-GGUF");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // README.md travels with every variant: 400 + 10 = 410 bytes in two files, and for the shard
  // pair 200 + 200 + 10 = 410 in three. The pair is listed under its first shard and comes last
  // although it weighs no more than the recommended one.
  EXPECT_EQ(answer.json(), base::parse_json(R"({
    "format": "vellox-network-model-variants", "version": 1, "repository": "org/Model-GGUF",
    "requested_revision": "main",
    "resolved_revision": "0123456789abcdef0123456789abcdef01234567",
    "repository_size_bytes": 3210,
    "variants": [
      {"path": "model-Q4_K_M.gguf", "format": "GGUF", "quantization": "Q4_K_M", "size_bytes": 410,
       "weight_bytes": 400, "files": 2, "recommended": true},
      {"path": "model-Q8_0.gguf", "format": "GGUF", "quantization": "Q8_0", "size_bytes": 810,
       "weight_bytes": 800, "files": 2, "recommended": false},
      {"path": "model-F16.gguf", "format": "GGUF", "quantization": "F16", "size_bytes": 1610,
       "weight_bytes": 1600, "files": 2, "recommended": false},
      {"path": "deep/model-Q4_K_M-00001-of-00002.gguf", "format": "GGUF",
       "quantization": "Q4_K_M", "size_bytes": 410, "weight_bytes": 400, "files": 3,
       "recommended": false}
    ]})"));
}

// ---- The operations, with an in-memory hub -----------------------------------------------

struct MemoryHub final : HubClient {
  Json info;
  std::vector<std::string> calls;
  JsonArray list_models(const std::string& search, const std::string&, std::size_t, bool,
                        bool) override {
    // Logs the search text and finds nothing, which is enough for the limit and refusal checks.
    calls.push_back(search);
    return {};
  }
  Json model_info(const std::string& repo_id, const std::string& revision, bool) override {
    // Logs "repository@revision" and returns the same `info` for any repository, so a test sets
    // `info` before each call.
    calls.push_back(repo_id + "@" + revision);
    return info;
  }
};

TEST(ModelSearchTest, NormalizesTextAndModelLinks) {
  struct Case {
    std::string input;
    std::string expected;  // the text, or the refusal's message
  };
  const std::string limit_message = "Model search must contain between 1 and 200 characters";
  const std::string public_message = "Only public Hugging Face model URLs can be searched";
  const std::string owner_message = "Hugging Face model URL must include owner/name";
  const std::string invalid_message = "Hugging Face model URL contains an invalid owner/name";
  // Both sides of each boundary appear here. 200 characters pass and 201 do not; the explicit
  // length 3 keeps the NUL inside the string. A link is split before "%2F" could count as a
  // separator, so "Org%2FName" is one segment and lacks a name, while "Org%2FName/x" has two, the
  // first invalid. Exactly two leading slashes are refused, but three collapse into one, as in
  // POSIX paths, and "." segments are skipped.
  const std::vector<Case> cases = {
      {"  llama 3 / chat  ", "llama 3 / chat"},
      {"\u00a0\u2003", limit_message},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), limit_message},
      {std::string("a\0b", 3), limit_message},
      {"https://huggingface.co/Org/Name/blob/main/x.gguf?download=1#frag", "Org/Name"},
      {"HTTPS://user:pw@WWW.HuggingFace.CO:8443/Org/Name", "Org/Name"},
      {"https://huggingface.co/datasets/owner", "datasets/owner"},
      {"http://huggingface.co/Org/Name", public_message},
      {"https://hf.co/Org/Name", public_message},
      {"https://cdn.huggingface.co/Org/Name", public_message},
      {"https://[huggingface.co/Org/Name", public_message},
      {"https://huggingface.co/Org", owner_message},
      {"https://huggingface.co/Org%2FName", owner_message},
      {"https://huggingface.co/Org%2FName/x", invalid_message},
      {"https://huggingface.co//Org/Name", invalid_message},
      {"https://huggingface.co///Org/Name", "Org/Name"},
      {"https://huggingface.co/./Org/./Name", "Org/Name"},
      {"https://huggingface.co/-Org/Name", invalid_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Holds either the normalized text or the refusal's message, so one comparison serves both
    // kinds of case.
    std::string got;
    try {
      got = normalize_huggingface_search(c.input);
    } catch (const errors::VelloxError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected);
  }
  MemoryHub hub;
  for (std::int64_t limit : {0, 41}) {
    EXPECT_EQ(message_of([&] { search_huggingface_models("x", limit, &hub); }),
              "Model search limit must be between 1 and 40");
  }
  // Text and limit are both wrong here; the text's message wins, which fixes the order of the two
  // checks.
  EXPECT_EQ(message_of([&] { search_huggingface_models(" ", 0, &hub); }), limit_message);
  // Must stay ahead of the next call, which does reach the hub and would add an entry.
  EXPECT_TRUE(hub.calls.empty());
  // 40 is the highest limit accepted, and an empty listing gives an empty result array, not an
  // error.
  EXPECT_EQ(search_huggingface_models("x", 40, &hub).at("results"), Json(JsonArray{}));
}

TEST(ModelSearchTest, QuantizationTokensAndLabels) {
  struct Case {
    const char* text;
    std::vector<std::string> labels;
  };
  // Labels are upper case except for the bit forms, where "4-Bit" and "2.5BIT" become "4bit" and
  // "2.5bit". Repeats are kept, in order. In the last row a bare "Q4" or "Q4_" is too short,
  // "xQ4_K" does not start at a word boundary, and "Q4_K_Mx_" loses its trailing underscore.
  const std::vector<Case> cases = {
      {"Model-Q4_K_M-GGUF", {"Q4_K_M"}},
      {"iq3_xxs.gguf q8_0", {"IQ3_XXS", "Q8_0"}},
      {"model-bf16 f16 FP32 f32", {"BF16", "F16", "FP32"}},
      {"llama-4bit 4-Bit 2.5BIT 9bit", {"4bit", "4bit", "2.5bit"}},
      {"Q4 IQ4 xQ4_K Q4_K_Mx_ Q4_", {"Q4_K_MX"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> labels;
    for (const std::string& token : quantization_tokens(c.text)) {
      labels.push_back(quantization_label(token));
    }
    EXPECT_EQ(labels, c.labels);
  }
}

TEST(ModelSearchTest, SearchResultRecords) {
  // Nearly every field tests a fallback. The string "true" is no boolean, so the item is not
  // private. A null trending_score still answers first and hides the 9 behind it. -5 and the
  // fractional type of 12.0 both count as 0, the sha with capitals gives no revision, and "Manual"
  // does not match as gated. The size is 10 + 5 + 5 = 20: "../x" counts although its path is
  // unusable, and the negative entry does not.
  const Json record = search_result(base::parse_json(R"({
    "model_id": "Org/Model-Q4_K_M-GGUF", "private": "true",
    "sha": "0123456789ABCDEF0123456789abcdef01234567",
    "downloads": -5, "likes": 12.0, "trending_score": null, "trendingScore": 9,
    "lastModified": "2024-05-01T12:00:00.000Z", "library_name": "MLX", "pipeline_tag": "",
    "gated": "Manual",
    "tags": [" b ", "b", "B", "LICENSE:", "license: apache-2.0", 7, "   "],
    "siblings": [{"rfilename": "a//b/./model-q4_k_m.gguf", "size": 10},
                 {"rfilename": "../x", "size": 5}, {"path": "c.safetensors", "size": null,
                 "lfs": {"size": 5}}, {"rfilename": "/abs", "size": -1}],
    "safetensors": {"parameters": {"F16": 7, "BF16": true, "I8": -1}},
    "cardData": {"license": ["mit"]}})"));
  // Q4_K_M occurs in both the repository name and a file name but is reported once. The empty
  // "LICENSE:" tag is passed over for the one with a value, and of the parameter counts just the 7
  // is a non-negative integer.
  EXPECT_EQ(record, base::parse_json(R"({
    "repository": "Org/Model-Q4_K_M-GGUF", "organization": "Org", "model": "Model-Q4_K_M-GGUF",
    "revision": null, "downloads": 0, "likes": 0, "trending_score": 0,
    "last_modified": "2024-05-01T12:00:00.000Z", "library": "MLX", "task": "",
    "license": "apache-2.0", "gated": false, "formats": ["gguf", "mlx", "safetensors"],
    "quantizations": ["Q4_K_M"], "parameters": 7, "size_bytes": 20, "compatible": true,
    "compatibility": "Ready for metadata analysis"})"))
      << base::write_json(record);

  // The reported usedStorage takes precedence over the sibling's 3 bytes even when negative, and
  // is then raised to 0. An empty lastModified becomes null, whereas a parameter total of 0 is
  // kept as a real value.
  const Json bare = search_result(base::parse_json(
      R"({"id": "a/b", "usedStorage": -1, "siblings": [{"rfilename": "x", "size": 3}],
          "gated": "auto", "lastModified": "")"
      R"(, "safetensors": {"total": 0}, "sha": "0123456789abcdef0123456789abcdef01234567"})"));
  EXPECT_EQ(bare.at("size_bytes"), Json(0));
  EXPECT_EQ(bare.at("gated"), Json(true));
  EXPECT_EQ(bare.at("last_modified"), Json(nullptr));
  EXPECT_EQ(bare.at("parameters"), Json(0));
  EXPECT_EQ(bare.at("revision").as_string(), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(bare.at("formats"), base::parse_json(R"(["safetensors"])"));  // present, even empty
  // A tag has to equal a format name; merely starting with "GGUF" does not make the model
  // compatible.
  const Json nothing = search_result(base::parse_json(R"({"id": "a/c", "tags": ["GGUF-ish"]})"));
  EXPECT_EQ(nothing.at("formats"), Json(JsonArray{}));
  EXPECT_EQ(nothing.at("compatible"), Json(false));
  EXPECT_EQ(nothing.at("compatibility").as_string(), "No supported model weights were advertised");

  // Unusable items yield null and do not throw, so one bad entry cannot spoil a whole listing.
  for (const char* refused : {R"({"id": "a/b/c"})", R"({"id": "-a/b"})", R"({"id": 5})",
                              R"({"id": "a/b", "private": true})", R"({"model_id": "ab"})"}) {
    EXPECT_TRUE(search_result(base::parse_json(refused)).is_null()) << refused;
  }
}

TEST(ModelVariantsTest, GroupsShardsWithTheirCompanions) {
  MemoryHub hub;
  // The sizes probe which files accompany the weights. config.json is exactly 64 MiB and is taken;
  // the root tokenizer.json is one byte larger and is left out. The safetensors index exceeds that
  // size but belongs to its shards, so it is taken anyway. The tokenizer in "sub" and the index
  // for pytorch_model.bin join neither variant.
  hub.info = base::parse_json(R"({"siblings": [
    {"rfilename": "model-00001-of-00002.safetensors", "size": 100},
    {"rfilename": "model-00002-of-00002.safetensors", "size": 100},
    {"rfilename": "model.safetensors.index.json", "size": 90000000},
    {"rfilename": "config.json", "size": 67108864},
    {"rfilename": "tokenizer.json", "size": 67108865},
    {"rfilename": "README.md", "size": 5},
    {"rfilename": "sub/tokenizer.json", "size": 5},
    {"rfilename": "training_args.bin", "size": 7},
    {"rfilename": "pytorch_model.bin.index.json", "size": 3}]})");
  const Json document = list_huggingface_variants("org/model", "refs/pr/1", &hub);
  EXPECT_EQ(hub.calls, (std::vector<std::string>{"org/model@refs/pr/1"}));
  EXPECT_EQ(document.at("resolved_revision"), Json(nullptr));
  // The repository total counts every listed file, including those no variant takes; 220 is the
  // sum of the small ones: 200 + 5 + 5 + 7 + 3.
  EXPECT_EQ(document.at("repository_size_bytes"), Json(90000000 + 67108864 + 67108865 + 220));
  // The shards come to 200 + 90000000 + 67108864 + 5 = 157109069 bytes in five files.
  // training_args.bin has no index of its own here: 7 + 67108864 + 5 = 67108876 in three.
  EXPECT_EQ(document.at("variants"), base::parse_json(R"([
    {"path": "model-00001-of-00002.safetensors", "format": "safetensors", "quantization": null,
     "size_bytes": 157109069, "weight_bytes": 200, "files": 5, "recommended": true},
    {"path": "training_args.bin", "format": "BIN", "quantization": null, "size_bytes": 67108876,
     "weight_bytes": 7, "files": 3, "recommended": false}])"));

  // Nothing in this answer mentions MLX, so the format must come from the repository's name, and
  // it then applies to the .bin file as well. The loop cannot pass on an empty list, because a
  // listing without variants is refused.
  hub.info = base::parse_json(R"({"siblings": [{"rfilename": "weights.bin", "size": 1},
                                               {"rfilename": "model.safetensors", "size": 1}]})");
  const Json mlx = list_huggingface_variants("mlx-community/m", "main", &hub);
  for (const Json& variant : mlx.at("variants").as_array()) {
    EXPECT_EQ(variant.at("format").as_string(), "MLX safetensors");
  }
}

TEST(ModelVariantsTest, RefusalsInTheirOwnWords) {
  MemoryHub hub;
  // A slash inside a revision is fine, as "refs/pr/1" shows above; empty, "." and ".." segments,
  // backslashes, NUL and 201 characters are not.
  for (const std::string& revision :
       {std::string(), std::string("a//b"), std::string("/main"), std::string("main/"),
        std::string("a/./b"), std::string(".."), std::string("a\\b"), std::string("a\0b", 3),
        std::string(201, 'r')}) {
    EXPECT_EQ(message_of([&] { list_huggingface_variants("a/b", revision, &hub); }),
              "Hugging Face revision is invalid")
        << revision;
  }
  EXPECT_EQ(message_of([&] { list_huggingface_variants("a/b/c", "main", &hub); }),
            "Hugging Face repository is invalid");
  EXPECT_TRUE(hub.calls.empty());  // judged before the hub is asked
  // One such marker is enough for a refusal, whether the gate is given as a word or as true.
  for (const char* info : {R"({"gated": "manual"})", R"({"gated": "auto"})", R"({"gated": true})",
                           R"({"private": true})"}) {
    hub.info = base::parse_json(info);
    EXPECT_EQ(message_of([&] { list_huggingface_variants("a/b", "main", &hub); }),
              "Hugging Face variants are not public")
        << info;
  }
  // With both markers false the request gets as far as grouping. A README and a config are
  // companions and not weights, so the result is a refusal, not an empty list.
  hub.info = base::parse_json(
      R"({"gated": false, "private": false, "siblings": [{"rfilename": "README.md", "size": 1},
          {"rfilename": "config.json", "size": 1}]})");
  EXPECT_EQ(message_of([&] { list_huggingface_variants("a/b", "main", &hub); }),
            "No compatible model variants were found");
}

}  // namespace
}  // namespace vellox::console::model_search
