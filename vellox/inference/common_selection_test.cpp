/*
 * Drives the resolver against a scripted agent, with no network and no real downloads. Authorities
 * are built as JSON documents, passed through the real prepare and load functions and handed out
 * by ScriptedAgent, whose counters show how often the resolver asked. Most tests walk a table of
 * cases that vary the request version, the download list or the task and compare the whole
 * outcome, error text included. The last test keeps a resolved preparation and changes the agent's
 * authority beneath it. Host names in the first test are passed in as strings, so that test does
 * not depend on the machine it runs on.
 */
#include "vellox/inference/common_selection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vellox/archive/format.hpp"
#include "vellox/inference/testing/authority_documents.hpp"

namespace vellox::inference::common_selection {
namespace {

using base::Json;
using base::JsonObject;

// Loads the prepared bytes together with their own digest. The request version is not part of the
// document; it is attached afterwards, so one document can serve cases with different versions.
InferenceAuthorityV1 load(const Json& document, std::optional<std::int64_t> version) {
  const std::string raw = authority::prepare_inference_authority(document);
  return authority::load_inference_authority(raw, format::sha256_bytes(raw))
      .with_request_version(version);
}

// The test authority with `extra` narrower profiles of the same model behind its own, each
// calibrated for writing in English and bound to the reproducible sampler.
Json document_with(int extra) {
  Json document = inference::testing::authority_document();
  const Json first = document["task_atlas"]["profiles"].at(0);
  // Counts from 1 so that i is also the number of MiB taken off the RAM below; with extra at 0 the
  // document keeps just its own profiles.
  for (int i = 1; i <= extra; ++i) {
    Json next = first;
    // The first extra profile gets 512 output tokens and any later one 256, so with two extras the
    // resolver's sort by output tokens alone puts them in document order.
    next["output_tokens"] = i == 1 ? 512 : 256;
    // Each step is 1 MiB (1048576 bytes) below the first profile: i = 1 takes off one and i = 2
    // takes off two, so the RAM falls along with the output.
    next["resources"]["ram_bytes"] = first.at("resources").at("ram_bytes").to_int64().value() -
                                     1048576 * static_cast<std::int64_t>(i);
    document["task_atlas"]["profiles"].as_array().push_back(next);
    // The letter moves on by three with each profile: i = 1 passes 'a' and i = 2 passes 'd'.
    document["task_atlas"]["calibrations"].as_array().push_back(
        inference::testing::authority_calibration(std::string(64, '0'), char('a' + 3 * (i - 1))));
    document["profile_bindings"].as_array().push_back(
        Json(JsonObject{{"profile_sha256", Json(std::string(64, '0'))},
                        {"sampling_profile", Json("reproducible")}}));
  }
  // Has to come after the loop, so that it sees the added profiles, calibrations and bindings.
  inference::testing::rebind(document);
  return document;
}

// A download that materialized_models() accepts for the test model as it stands. A case spoils one
// member through change and so proves that this member alone causes the refusal.
Json download(const std::string& id, std::int64_t bytes = 1000000000,
              std::function<void(Json&)> change = {}) {
  Json entry(JsonObject{
      {"format", Json("vellox-razod-download")},
      {"id", Json(id)},
      {"target", Json("model")},
      {"status", Json("completed")},
      {"cancel_requested", Json(false)},
      {"source", Json(JsonObject{{"provider", Json("huggingface")},
                                 {"repository", Json("vellox/test-model")}})},
      {"resolved_revision", Json(std::string(inference::testing::AUTHORITY_MODEL_REVISION))},
      {"logical_bytes", Json(bytes)}});
  // An empty std::function is false here and must not be called, since that would throw
  // std::bad_function_call.
  if (change) change(entry);
  return entry;
}

// The resolver checks the format and the downloads array of this wrapper before it looks at an
// entry.
Json download_list(base::JsonArray downloads) {
  return Json(JsonObject{{"format", Json("vellox-razod-download-list")},
                         {"version", Json(2)},
                         {"downloads", Json(std::move(downloads))}});
}

// An agent client whose authority and download list a test sets; it counts what it is asked.
class ScriptedAgent final : public common_native::NativeAgent {
 public:
  // A function and not a stored value, so a test can swap the authority between calls or make the
  // request throw. It has to be set before the first request.
  std::function<std::optional<InferenceAuthorityV1>()> authority;
  Json list = download_list({});
  int authority_requests = 0;
  int download_requests = 0;

  std::optional<InferenceAuthorityV1> inference_authority() override {
    // Counted before the call, so a request that throws is counted as well.
    ++authority_requests;
    return authority();
  }
  Json downloads() override {
    ++download_requests;
    return list;
  }
  std::shared_ptr<common_native::NativeInferenceStream> open_native_inference(
      const common_native::NativeInferenceCall&) override {
    // Fails the test if resolving ever opens a stream; the resolver is meant only to prepare one.
    throw std::logic_error("the resolver opens nothing");
  }
};

// A task that the plain test authority covers, with no model named. As with download(), a case
// changes one member to reach a particular refusal.
contracts::CreateTaskInferenceRequestV1 task(
    std::function<void(contracts::CreateTaskInferenceRequestV1&)> change = {}) {
  contracts::CreateTaskInferenceRequestV1 out{.text = "Write a haiku",
                                              .intent = {.surface = "model_lab",
                                                         .pack_id = "writing.basic-1",
                                                         .pack_version = 3,
                                                         .mode = "benchmark",
                                                         .trial_profile = "reproducible"},
                                              .family = "writing",
                                              .language = "en",
                                              .model_id = std::nullopt};
  if (change) change(out);
  return out;
}

// Covers folding and aliasing together ("AMD64" becomes "x86_64"), names that are already in their
// final form, and a machine without an alias, which is only folded.
TEST(CommonSelection, HostNamesFoldToTheNamesRuntimesUse) {
  struct Case {
    const char* system;
    const char* machine;
    std::pair<std::string, std::string> expected;
  } cases[] = {
      {"Linux", "AMD64", {"linux", "x86_64"}},    {"Darwin", "aarch64", {"darwin", "arm64"}},
      {"Linux", "x86_64", {"linux", "x86_64"}},   {"Darwin", "arm64", {"darwin", "arm64"}},
      {"Linux", "riscv64", {"linux", "riscv64"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::host_platform(c.system, c.machine), c.expected) << c.machine;
  }
}

// Separates the three answers: ready() follows the request version, models() also follows the
// downloads when the version is 1, and available_tasks() depends on neither.
TEST(CommonSelection, OffersOnlyWhatTheTransportCanCarry) {
  const Json document = document_with(0);
  const Json writing_en(
      base::JsonArray{Json(JsonObject{{"family", Json("writing")}, {"language", Json("en")}})});
  const Json model(base::JsonArray{
      Json(JsonObject{{"id", document.at("model_bindings").at(0).at("artifact").at("artifact_id")},
                      {"name", Json("vellox/test-model")},
                      {"input", Json("text")},
                      {"output", Json("text")},
                      {"trust_class", Json("local")}})});
  struct Case {
    const char* name;
    std::optional<std::int64_t> version;
    Json list;
    bool ready;
    // The expected list is empty both where the transport is missing and where version 1 holds no
    // download; ready tells these cases apart.
    Json models;
  } cases[] = {
      {"version 2 needs no download", 2, download_list({}), true, model},
      {"version 1 lists what is materialized", 1, download_list({download(std::string(32, 'd'))}),
       true, model},
      {"version 1 without a download", 1, download_list({}), true, Json::array()},
      {"no version", std::nullopt, download_list({}), false, Json::array()},
      {"version 3", 3, download_list({}), false, Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = std::make_shared<ScriptedAgent>();
    const InferenceAuthorityV1 authority = load(document, c.version);
    // Captures the authority by reference, which works because the agent's use ends within the
    // same loop iteration.
    agent->authority = [&] { return authority; };
    agent->list = c.list;
    CommonNativeTaskResolver resolver(agent);
    EXPECT_EQ(resolver.ready(), c.ready);
    EXPECT_EQ(resolver.models(), c.models);
    // Tasks are listed whatever the transport.
    EXPECT_EQ(resolver.available_tasks(), writing_en);
    // Only models() under version 1 reads the list, and it does so once. An unset version compares
    // unequal to 1, so that case expects no request.
    EXPECT_EQ(agent->download_requests, c.version == 1 ? 1 : 0);
  }
  auto agent = std::make_shared<ScriptedAgent>();
  // With no authority at all, the queries give empty answers and do not throw, unlike operator(),
  // which the next test covers.
  agent->authority = [] { return std::nullopt; };
  CommonNativeTaskResolver resolver(agent);
  EXPECT_FALSE(resolver.ready());
  EXPECT_EQ(resolver.models(), Json::array());
  EXPECT_EQ(resolver.available_tasks(), Json::array());
}

// Each case ends in one string, either "ok" with an optional download id or the kind of error with
// its message, so a wrong exception type fails as plainly as a wrong text. The "no transport, no
// recipe" case pins the order of the checks: the missing recipe is reported first.
TEST(CommonSelection, ResolvesATaskOrSaysWhyNot) {
  const std::string no_recipe = "Task: no approved native recipe covers this task";
  const std::string not_materialized = "Model: selected Common model is not materialized";
  struct Case {
    const char* name;
    std::optional<std::int64_t> version;
    Json list;
    std::function<void(contracts::CreateTaskInferenceRequestV1&)> change;
    // The id is expected for version 1 alone. Of two matching downloads, the one made of 'd' is
    // expected although 'e' is listed first.
    std::string expected;  // "ok", or "ok <download id>"
  } cases[] = {
      {"on demand", 2, download_list({}), {}, "ok"},
      {"materialized, smallest id",
       1,
       download_list({download(std::string(32, 'e')), download(std::string(32, 'd'))}),
       {},
       "ok " + std::string(32, 'd')},
      {"one byte short",
       1,
       download_list({download(std::string(32, 'd'), 999999999)}),
       {},
       not_materialized},
      {"a cache download",
       1,
       download_list({download(std::string(32, 'd'), 1000000000,
                               [](Json& d) { d["target"] = Json("cache"); })}),
       {},
       not_materialized},
      {"still materializing",
       1,
       download_list({download(std::string(32, 'd'), 1000000000,
                               [](Json& d) { d["status"] = Json("materializing"); })}),
       {},
       not_materialized},
      {"cancel requested",
       1,
       download_list({download(std::string(32, 'd'), 1000000000,
                               [](Json& d) { d["cancel_requested"] = Json(true); })}),
       {},
       not_materialized},
      {"another revision",
       1,
       download_list(
           {download(std::string(32, 'd'), 1000000000,
                     [](Json& d) { d["resolved_revision"] = Json(std::string(40, '0')); })}),
       {},
       not_materialized},
      {"no inventory",
       1,
       Json(JsonObject{{"format", Json("other")}}),
       {},
       "Runtime: Common model inventory is unavailable"},
      {"no transport",
       std::nullopt,
       download_list({}),
       {},
       "Runtime: Common inference transport is unavailable"},
      {"no transport, no recipe", std::nullopt, download_list({}),
       [](auto& t) { t.family = "conversation"; }, no_recipe},
      {"uncalibrated pair", 2, download_list({}), [](auto& t) { t.language = "de"; }, no_recipe},
      {"another sampler", 2, download_list({}), [](auto& t) { t.intent.trial_profile = "explore"; },
       no_recipe},
      {"another model", 2, download_list({}), [](auto& t) { t.model_id = std::string(64, '7'); },
       no_recipe},
      {"text at the input bound", 2, download_list({}),
       [](auto& t) { t.text = std::string(1024, 'x'); }, "ok"},
      {"text over the input bound", 2, download_list({}),
       [](auto& t) { t.text = std::string(1025, 'x'); }, no_recipe},
  };
  // The size cases meet at the limits: 1000000000 logical bytes are accepted and 999999999
  // refused, and a text of 1024 bytes resolves while 1025 does not.
  const Json document = document_with(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = std::make_shared<ScriptedAgent>();
    const InferenceAuthorityV1 authority = load(document, c.version);
    agent->authority = [&] { return authority; };
    agent->list = c.list;
    CommonNativeTaskResolver resolver(agent);
    const auto request = task(c.change);
    std::string outcome;
    try {
      // The capsule map is passed empty because the resolver ignores that argument.
      const supervisor::ResolvedTaskInference resolved = resolver(request, {});
      EXPECT_EQ(resolved.request.text, request.text);
      EXPECT_EQ(resolved.request.intent, request.intent);
      // The resolver fills in only the request and the native preparation; these two members must
      // stay unset.
      EXPECT_FALSE(resolved.admission_check);
      EXPECT_FALSE(resolved.approved_plan);
      // The case tasks leave model_id open, apart from the one refused for it, so this shows that
      // the request takes its model from the chosen profile.
      EXPECT_EQ(resolved.request.model_id,
                resolved.native->profile().fields().model_artifact_sha256);
      outcome = "ok";
      if (resolved.native->download_id()) outcome += " " + *resolved.native->download_id();
    } catch (const supervisor::InferenceTaskUnavailableError& error) {
      outcome = std::string("Task: ") + error.what();
    } catch (const supervisor::InferenceModelUnavailableError& error) {
      outcome = std::string("Model: ") + error.what();
    } catch (const supervisor::InferenceRuntimeUnavailableError& error) {
      outcome = std::string("Runtime: ") + error.what();
    }
    EXPECT_EQ(outcome, c.expected);
  }
  // An absent authority needs its own block, as load() in the table always produces one. Here the
  // resolver must throw instead of returning something empty.
  auto agent = std::make_shared<ScriptedAgent>();
  agent->authority = [] { return std::nullopt; };
  CommonNativeTaskResolver resolver(agent);
  try {
    resolver(task(), {});
    // Without this the test would pass silently if the resolver returned normally.
    ADD_FAILURE() << "resolved";
  } catch (const supervisor::InferenceRuntimeUnavailableError& error) {
    EXPECT_STREQ(error.what(), "current Common inference authority is unavailable");
  }
}

// Two extra profiles give three candidates. The first has the most output tokens and is chosen;
// the 512 and 256 token profiles must follow as its capacity chain, in that order.
TEST(CommonSelection, ChoosesTheMostOutputAndChainsTheNarrowerProfiles) {
  auto agent = std::make_shared<ScriptedAgent>();
  const InferenceAuthorityV1 authority = load(document_with(2), 2);
  // A separate variable that the agent reads by reference, so assigning to it changes what the
  // next request sees while authority keeps the original for comparison.
  std::optional<InferenceAuthorityV1> served = authority;
  agent->authority = [&] { return served; };
  CommonNativeTaskResolver resolver(agent);
  const supervisor::ResolvedTaskInference resolved = resolver(task(), {});
  const auto& profiles = authority.selector().profiles();
  EXPECT_EQ(resolved.native->profile(), profiles.at(0));
  ASSERT_EQ(resolved.native->capacity_profiles().size(), 2u);
  EXPECT_EQ(resolved.native->capacity_profiles().at(0), profiles.at(1));
  EXPECT_EQ(resolved.native->capacity_profiles().at(1), profiles.at(2));

  // The preparation asks the agent again before each call: another digest or request version
  // refuses the call, and a failing client fails it.
  const int before = agent->authority_requests;
  EXPECT_NO_THROW(resolved.native->call(std::string(32, 'a'), "Write a haiku"));
  // The same document under another request version: the version comparison alone has to refuse
  // the call.
  served = authority.with_request_version(1);
  EXPECT_THROW(resolved.native->call(std::string(32, 'a'), "Write a haiku"),
               common_native::RazodAgentAuthorizationError);
  // The version is 2 again, but the document has one extra profile instead of two, so this time it
  // is the digest that differs.
  served = load(document_with(1), 2);
  EXPECT_THROW(resolved.native->call(std::string(32, 'a'), "Write a haiku"),
               common_native::RazodAgentAuthorizationError);
  // The return type is spelled out because the body only throws; the lambda would otherwise return
  // void and not fit the std::function. The client's own error must come through and not turn into
  // an authorization error.
  agent->authority = []() -> std::optional<InferenceAuthorityV1> {
    throw common_native::RazodAgentUnavailableError("Zirad Arado is unavailable");
  };
  EXPECT_THROW(resolved.native->call(std::string(32, 'a'), "Write a haiku"),
               common_native::RazodAgentUnavailableError);
  // Four calls and four requests: each call asks exactly once, including those that were refused
  // and the one where the agent threw.
  EXPECT_EQ(agent->authority_requests, before + 4);
}

}  // namespace
}  // namespace vellox::inference::common_selection
