// The console routes that talk to the razod agent, over real loopback HTTP against create_app on
// temporary folders: a scripted agent client for the answers and failures of every operation, and
// the loopback client on a fake agent where the client's own behaviour matters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/console/testing/razod_fake_agent.hpp"
#include "vellox/library/model_residency.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/network/common_compute_preferences.hpp"
#include "vellox/network/mutual_compute.hpp"
#include "vellox/testing/compute_fixtures.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::parse_json;
using base::model::Record;
using testing::AppHarness;
using testing::AppHarnessOptions;
using testing::HttpAnswer;

// Builds identifiers by repeating one character. The default of 64 fits the digest-like ids used
// here and 32 fits download ids, so hex('a', 32) is an accepted download id while hex('a', 31) is
// refused. It does not check that c is a hexadecimal digit, and some tests use that to make bad
// ids or plain filler for idempotency keys.
std::string hex(char c, std::size_t n = 64) { return std::string(n, c); }

// ---- Agent documents ----------------------------------------------------------------------------

Json agent_status() {
  // Member order matters in this literal. Tests compare write_json of it with the route's body as
  // text, so moving a member would fail them even though the document would mean the same.
  return parse_json(
      R"({"format":"vellox-razod-agent-status","version":2,"protocol":2,"available":true,)"
      R"("state":"ready","mode":"auto","peer_listener":true,"active_downloads":1,)"
      R"("rates":{"download_bytes_per_second":5,"upload_bytes_per_second":6},)"
      R"("cache":{"verified_bytes":7,"limit_bytes":8}})");
}

// Derives the karma figures from the level so that they agree with each other: the balance is the
// opening remainder minus the debit. For low and origin_backed that is 0 - 5 = -5, for other
// levels 10 - 0 = 10. The result is not validated here, and since these members are assigned after
// parsing, callers that compare text validate it first to get the record's member order.
Json contribution(const char* level) {
  Json c = parse_json(
      R"({"format":"vellox-razod-contribution","version":1,"exemption":null,"window_seconds":86400,)"
      R"("opening_total_bytes":1000,"accelerated_received_bytes":0,"karma_debit_bytes":0,)"
      R"("useful_uploaded_bytes":0,"verified_availability_bytes":0,"declined_opportunities":0,)"
      R"("low_since_unix":null,"evaluated_unix":5})");
  c["level"] = level;
  // The level is a C string, so it is wrapped in std::string before comparing; a bare == against a
  // literal would compare addresses.
  const bool low = std::string(level) == "low" || std::string(level) == "origin_backed";
  c["opening_remaining_bytes"] = low ? 0 : 10;
  c["karma_debit_bytes"] = low ? 5 : 0;
  c["karma_balance_bytes"] = low ? -5 : 10;
  return c;
}

// Builds a download whose dependent fields follow from its status: the three ended states get a
// finish time, and only failed gets an error code. A queued or downloading one keeps both null.
// Every test that needs a download goes through here, so a new ended status has to be added to the
// condition below as well.
Json download(const std::string& id, const std::string& status) {
  Json d = parse_json(
      R"({"format":"vellox-razod-download","version":2,)"
      R"("source":{"provider":"huggingface","repository":"org/model","requested_revision":"main",)"
      R"("selection":{"mode":"auto","path":null}},"resolved_revision":null,)"
      R"("mode":"auto","target":"model","stage":"fetch","logical_bytes":100,)"
      R"("required_transport_bytes":100,"local_reused_bytes":0,"downloaded_bytes":10,)"
      R"("uploaded_bytes":0,"sources":{"peer_bytes":0,"lan_bytes":0,"organization_seed_bytes":0,)"
      R"("managed_seed_bytes":0,"origin_bytes":10,"relay_bytes":0,"discarded_bytes":0},)"
      R"("rates":{"download_bytes_per_second":1,"upload_bytes_per_second":0},)"
      R"("cancel_requested":false,"created_at":"2026-12-19T06:00:00Z","started_at":null,)"
      R"("finished_at":null,"error":null})");
  d["id"] = id;
  d["status"] = status;
  if (status == "completed" || status == "failed" || status == "cancelled") {
    d["finished_at"] = "2026-12-19T06:10:00Z";
  }
  if (status == "failed") d["error"] = "origin_unavailable";
  // Validation also makes a wrong fixture throw here, in the test that built it, instead of later
  // inside a route handler.
  return razod::razod_download().validate(d).raw();  // in the record's own member order
}

// Keeps the given order of downloads, which the list test relies on to see that hiding one entry
// does not move the others. An empty vector would give an empty array, not a missing member.
Json download_list(std::vector<Json> downloads) {
  Json list = parse_json(R"({"format":"vellox-razod-download-list","version":2})");
  list["downloads"] = Json(base::JsonArray(std::move(downloads)));
  return list;
}

// Only the generation varies, so a test can tell the document before an update (3) from the one
// after it (4) while the limits stay the same.
Json resource_preferences(std::int64_t generation) {
  Json p =
      parse_json(R"({"format":"vellox-common-resource-preferences","limits":{"gpu_enabled":true,)"
                 R"("maximum_cpu_threads":4,"maximum_ram_bytes":null},"version":1})");
  p["generation"] = generation;
  return razod::common_resource_preferences().validate(p).raw();
}

// The expected generation of 3 pairs with resource_preferences(3). The text is used both as a
// request body and, parsed, as the argument the agent should have received, so it must hold every
// member the route forwards.
constexpr const char* RESOURCE_UPDATE =
    R"({"expected_generation":3,"format":"vellox-common-resource-preferences-update",)"
    R"("limits":{"gpu_enabled":true,"maximum_cpu_threads":4,"maximum_ram_bytes":null},)"
    R"("version":1})";

// Leaves out the format, adapter namespace, product and version on purpose: the enrollment test
// checks that the route fills these in before the agent sees the request. The five digests share
// one value because only their form matters here.
Json enrollment_request() {
  Json e = parse_json(R"({"consent_generation":1,"opt_in":true})");
  for (const char* key : {"capability_manifest_sha256", "consent_receipt_sha256",
                          "device_id_sha256", "idempotency_key_sha256", "installation_id_sha256"}) {
    e[key] = hex('1');
  }
  return e;
}

// The null members are needed: the enrollment route drops nulls from its answer, and without them
// here the test could not show it. The enrollment id is hex('4'), the same one that
// transition_request and the status paths use.
Json enrollment_receipt() {
  Json r = parse_json(
      R"({"adapter_namespace":"ai.personal.compute.capture.v1","consent_generation":1,)"
      R"("cross_user_dispatch_authorized":false,"evidence_kind":null,)"
      R"("evidence_receipt_sha256":null,"format":"vellox-compute-provider-enrollment-receipt-v1",)"
      R"("jobs_promised":false,"monetary_rewards_enabled":false,"opt_in_active":true,)"
      R"("previous_receipt_id":null,"product":"ai","registered_unix":100,"sequence":0,)"
      R"("state":"registered","updated_unix":100,"version":1})");
  for (const char* key :
       {"capability_manifest_sha256", "consent_receipt_sha256", "device_id_sha256", "enrollment_id",
        "installation_id_sha256", "receipt_id"}) {
    r[key] = hex('4');
  }
  return r;
}

// The target state and the evidence kind have to fit each other. The tests use preparing with
// inventory_and_runtime as a good pair and verified with eligibility_policy as one the route
// refuses with 422, so the helper takes both and checks neither.
Json transition_request(const char* target, const char* evidence) {
  Json t(base::JsonObject{});
  t["enrollment_id"] = hex('4');
  t["evidence_kind"] = evidence;
  t["evidence_receipt_sha256"] = hex('2');
  t["idempotency_key_sha256"] = hex('3');
  t["target_state"] = target;
  return t;
}

// Compared with the session routes' bodies as exact text, so the members must stay in this
// alphabetical order. It is a std::string and not a constexpr literal because the session id is
// built by hex() when the program starts; that id must match the one in the status path.
const std::string SESSION_RECEIPT =
    R"({"completed_units":0,"deferred_units_if_released_now":0,)"
    R"("format":"vellox-compute-substitution-session-receipt-v1","gate_units":1,)"
    R"("normalized_units":"vx-normalized-compute-v1","release_allowed":false,"required_units":1,)"
    R"("reserved_units":1,"session_id":")" +
    hex('e') + R"(","state":"ready","unified_eta_seconds":0,"version":1})";

// Holds only what a caller may send. The request id comes from the idempotency key, and the route
// adds the artifact's product and the source's same_owner_verified itself; a body that supplies
// the latter is refused.
constexpr const char* DRY_RUN =
    R"({"artifact":{"artifact_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("closure_digest":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("custody_allowed":true,"identity_verified":true,"immutable":true,"kind":"AI_MODEL",)"
    R"("logical_bytes":4096,"modified":false},)"
    R"("source":{"authority_verified":true,"class":"HUGGING_FACE_PUBLIC_IMMUTABLE",)"
    R"("coverage_verified":true,"exact_bytes":true,"expires_unix":0,)"
    R"("independent_failure_domains":3,"managed_repair_available":false,"policy_enabled":true,)"
    R"("requires_revocable_credential":false}})";

// Takes the request id as a parameter because the decision has to name the request it answers: the
// key preview-1 leads to decision("preview-1").
Json decision(const std::string& request_id) {
  Json d = parse_json(
      R"({"authorizes_billing_mutation":false,"authorizes_custody_mutation":false,)"
      R"("authorizes_local_removal":false,"class":"FREE_RECOVERABLE","expires_unix":1800000600,)"
      R"("fits_protected_expansion":false,"format":"vellox-smart-offload-preview",)"
      R"("logical_bytes":4096,"policy_version":"smart-offload-local-preview-v1","product":"ai",)"
      R"("protected_bytes":0,"protected_expansion_remaining_bytes":0,)"
      R"("reasons":["FREE_COVERAGE_VERIFIED"],"recovery_semantics":"EXACT_CLOSURE_RESTORE",)"
      R"("source_class":"HUGGING_FACE_PUBLIC_IMMUTABLE","version":1})");
  d["artifact_id"] = hex('a');
  d["plan_id"] = hex('b');
  d["request_id"] = request_id;
  // The digest is computed from the document, so this must come after every other member is set. A
  // field changed below this line would leave the digest describing a different decision.
  d["decision_digest"] = razod::smart_offload_decision_digest(d);
  return d;
}

// ---- A scripted agent client --------------------------------------------------------------------

// Answers each operation with what the test scripted for it (a 404 of the agent when nothing is)
// and records every call with its argument.
class ScriptedAgent final : public razod::RazodAgentClient {
 public:
  using Answer = std::function<Record()>;

  // Replaces an earlier script for the same operation, so a test can change an answer halfway. It
  // also takes effect after fail_all, because run() looks at scripted answers before the general
  // failure.
  void script(const std::string& operation, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[operation] = std::move(answer);
  }
  // The stored function keeps a reference to the model but its own copy of the document, so the
  // model must outlive the agent's use of it. Validation happens anew on each call, which means an
  // invalid document throws inside the route handler and not at the line that scripted it.
  void script(const std::string& operation, const base::model::Model& model, Json document) {
    script(operation, [&model, document] { return model.validate(document); });
  }
  // Every operation fails with `raise`.
  void fail_all(std::function<void()> raise) {
    // Existing scripts have to be cleared because run() prefers them; a leftover answer would hide
    // the failure for its operation. The failure then stays in place until another fail_all
    // replaces it, as forget() leaves it alone.
    std::lock_guard lock(mutex_);
    answers_.clear();
    fail_all_ = std::move(raise);
  }
  // Returns a copy taken under the lock, since route handlers may add calls while the test looks
  // at them. Keep the value, not a reference into it: the temporary vector is gone at the end of
  // the full expression.
  std::vector<std::pair<std::string, Json>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Gives the call names in order, so comparing the whole vector proves both the sequence and that
  // no other operation was asked.
  std::vector<std::string> operations() const {
    std::vector<std::string> names;
    for (const auto& [name, argument] : calls()) names.push_back(name);
    return names;
  }
  // Clears only the record of calls. Scripts and a general failure stay, so a test can prepare the
  // agent, forget the set-up calls and then check that a refused request reached nobody.
  void forget() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Calls whose override passes no argument are recorded with a null one, so a test can count them
  // and see their order but not check what was sent.
  Record compute_requester_command(const Record&, std::optional<std::string>) override {
    return run("compute_requester_command");
  }
  Record compute_requester_profile(const Record&) override {
    return run("compute_requester_profile");
  }
  // Whatever Record the script returns is wrapped in std::any by the return conversion.
  std::any inference_authority() override { return run("inference_authority"); }
  std::any open_native_inference(const std::any&) override { return run("open_native_inference"); }
  Record resource_preferences() override { return run("resource_preferences"); }
  Record update_resource_preferences(const Record& update) override {
    return run("update_resource_preferences", update.raw());
  }
  Record authorize_common_compute() override { return run("authorize_common_compute"); }
  Record status() override { return run("status"); }
  Record contribution() override { return run("contribution"); }
  Record start_authorized_compute_session(const Record& request) override {
    return run("start_authorized_compute_session", request.raw());
  }
  Record compute_substitution_status(const std::string& id) override {
    return run("compute_substitution_status", Json(id));
  }
  Record register_compute_provider(const Record& request) override {
    return run("register_compute_provider", request.raw());
  }
  Record transition_compute_provider(const Record& request) override {
    return run("transition_compute_provider", request.raw());
  }
  Record compute_provider_status(const std::string& id) override {
    return run("compute_provider_status", Json(id));
  }
  Record downloads() override { return run("downloads"); }
  // Two values travel in this call, so both are packed into one object. This lets a test compare
  // the pull command and the idempotency key in a single expectation.
  Record start_download(const Record& command, const std::string& key) override {
    return run("start_download", Json(base::JsonObject{{"command", command.raw()}, {"key", key}}));
  }
  Record cancel_download(const std::string& id) override {
    return run("cancel_download", Json(id));
  }
  Record resume_download(const std::string& id) override {
    return run("resume_download", Json(id));
  }
  Record discard_download(const std::string& id) override {
    return run("discard_download", Json(id));
  }
  Record release_product_lease() override { return run("release_product_lease"); }
  Record preview_smart_offload(const Record& request) override {
    return run("preview_smart_offload", request.raw());
  }
  Record get_smart_offload_preview(const std::string& id) override {
    return run("get_smart_offload_preview", Json(id));
  }
  Record authorize_k2k_coverage(const Json&, const Record&) override {
    return run("authorize_k2k_coverage");
  }
  Record commit_k2k_coverage(const std::string&) override { return run("commit_k2k_coverage"); }
  Record abort_k2k_coverage(const std::string&) override { return run("abort_k2k_coverage"); }
  // The record from run() is dropped and empty bytes are returned, so scripting this operation
  // only decides between success and failure. Without a script it throws like the others.
  base::Bytes rematerialize_k2k_coverage(const Json&, const Record&) override {
    run("rematerialize_k2k_coverage");
    return {};
  }
  Record commit_k2k_rematerialization(const std::string&) override {
    return run("commit_k2k_rematerialization");
  }

 private:
  // Every override ends here. The call is recorded first, so even one that fails shows up in
  // calls(). Then the scripted answer wins, the general failure comes next, and the 404 error is
  // last, which also covers a raise function that returns without throwing.
  Record run(const std::string& operation, Json argument = nullptr) {
    Answer answer;
    std::function<void()> raise;
    {
      // The lock covers only the copying. Answers run after it is released because they may call
      // back into this object: the preview script reads calls() to learn the request id, and with
      // the non-recursive mutex still held that would deadlock.
      std::lock_guard lock(mutex_);
      calls_.emplace_back(operation, std::move(argument));
      const auto found = answers_.find(operation);
      if (found != answers_.end()) answer = found->second;
      raise = fail_all_;
    }
    if (answer) return answer();
    if (raise) raise();
    throw razod::RazodAgentError("Zirad Arado returned HTTP 404");
  }

  // Mutable so that the const readers can lock it. It guards all the members below, which the test
  // and the server's request handlers share.
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::function<void()> fail_all_;
  std::vector<std::pair<std::string, Json>> calls_;
};

// Joins status and body into one string, such as 404 {"detail":"razod_download_not_found"}, so one
// comparison covers both and a failing test prints both.
std::string answer(const HttpAnswer& a) { return std::to_string(a.status) + " " + a.body; }

base::http_client::Headers key(const std::string& value) { return {{"Idempotency-Key", value}}; }

class AgentRoutesTest : public ::testing::Test {
 protected:
  // The harness is given the same shared agent object that the test holds, so scripts added after
  // the server has started still apply to the next request.
  AgentRoutesTest() : harness(AppHarnessOptions{.razod_client = scripted}) {}

  HttpAnswer get(const std::string& target) { return harness.call("GET", target); }
  HttpAnswer post(const std::string& target, const std::string& body = "",
                  const base::http_client::Headers& headers = {}) {
    return harness.call("POST", target, body, headers);
  }
  // The extra text goes inside the object right after the repository, so it must start with a
  // comma: start_body(R"(,"target":"model")") gives {"repository":"org/model","target":"model"}.
  // With no extra text the route's own defaults apply, among them the cache target, which records
  // no residency wish.
  std::string start_body(const char* extra = "") {
    return std::string(R"({"repository":"org/model")") + extra + "}";
  }
  // Whether the download's residency intent moved from pending to discarded.
  bool withdrawn(const std::string& id) {
    const auto& store = *harness.context().download_residency;
    return std::filesystem::exists(store.document_path("discarded", id)) &&
           !std::filesystem::exists(store.document_path("pending", id));
  }
  // Only queues the job and does not claim it, which is already enough for the routes to count
  // storage work as in progress.
  void enqueue_job(const std::string& operation) {
    harness.state().jobs->enqueue({.operation = operation,
                                   .artifact_id = "x",
                                   .idempotency_key = "job-" + operation,
                                   .parameters = std::nullopt});
  }

  // Must stay above harness. Members are initialised in declaration order, whatever the
  // constructor's list says, and the harness copies this pointer while it is being built; with the
  // order swapped it would read a pointer that does not exist yet.
  std::shared_ptr<ScriptedAgent> scripted = std::make_shared<ScriptedAgent>();
  AppHarness harness;
};

// Four different ids in the form the download routes accept: 32 lowercase hexadecimal digits.
const std::string A = hex('a', 32), B = hex('b', 32), C = hex('c', 32), D = hex('d', 32);

// ---- Health and status --------------------------------------------------------------------------

TEST(AgentRoutes, HealthKeepsTheStartUpIndexResultAndNeverAsksTheAgent) {
  // Both harnesses share this agent, so the single check at the end covers the healthy and the
  // failing catalog alike.
  auto scripted = std::make_shared<ScriptedAgent>();
  AppHarness ready(AppHarnessOptions{.razod_client = scripted});
  EXPECT_EQ(answer(ready.call("GET", "/api/v1/health")),
            R"(200 {"status":"ok","catalog":"metadata_validated","schema":8})");

  AppHarness missing(AppHarnessOptions{.razod_client = scripted, .configure = [](auto& options) {
                                         options.catalog_path /= "absent";
                                       }});
  const std::string unavailable = answer(missing.call("GET", "/api/v1/health"));
  // The reason comes with it, naming the catalog file it could not read.
  EXPECT_THAT(
      unavailable,
      ::testing::StartsWith(
          R"(200 {"status":"ok","catalog":"catalog_unavailable","schema":8,"catalog_problem":")"));
  EXPECT_THAT(unavailable, ::testing::HasSubstr("absent"));
  // A later refresh that reads the catalog does not change what health reports.
  missing.state().set_sync_result({.status = "metadata_validated"});
  EXPECT_EQ(answer(missing.call("GET", "/api/v1/health")), unavailable);
  EXPECT_TRUE(scripted->calls().empty());
}

// A failed reclaim whose rollback has not finished left an original away: health and the overview
// name it with the request that brings it back, until its journal says it is back.
TEST(AgentRoutes, HealthAndTheOverviewNameTheOriginalsAFailedReclaimLeftAway) {
  AppHarness harness;
  const jobs::JobRepository& jobs = *harness.context().state.jobs;
  const std::filesystem::path original = harness.root() / "models" / "pub" / "tiny.gguf";
  const std::filesystem::path receipt = harness.root() / "receipts" / "retirement-a.json";
  // Rewrites the same receipt file with a new state. The routes judge by this journal, so changing
  // the state from committed to restored is all the test needs to do to say that the original has
  // come back.
  const auto journal = [&](const char* state) {
    retirement::write_journal_file(
        receipt,
        Json(base::JsonObject{{"state", Json(state)}, {"source", Json(original.string())}}));
  };
  journal("committed");
  const std::string id = jobs.enqueue({.operation = "local_models_reclaim",
                                       .artifact_id = "local-models:x",
                                       .idempotency_key = "reclaim",
                                       .parameters = base::JsonObject{}})
                             .job.at("id")
                             .as_string();
  // Ties the job to the receipt file. The report needs both parts: the rollback action leads from
  // the job to the journal, and the journal tells where the original was and whether it is back.
  jobs.append_rollback_action(id, Json(base::JsonObject{{"id", Json("lmstudio-retirement:a")},
                                                        {"type", Json("lmstudio_retirement")},
                                                        {"format", Json("gguf")},
                                                        {"receipt", Json(receipt.string())}}));
  // The two routes keep the list in different places, at the top level for health and under
  // integrity for the overview. A missing list comes back as a JSON null, so the tests can tell an
  // absent member from an empty array.
  const auto away = [&](const std::string& route) {
    const Json answer = parse_json(harness.call("GET", route).body);
    const Json* held = route == "/api/v1/health" ? &answer : answer.find("integrity");
    const Json* listed = held != nullptr ? held->find("originals_away") : nullptr;
    return listed != nullptr ? *listed : Json();
  };
  // A reclaim still under way leaves nothing away yet.
  EXPECT_EQ(away("/api/v1/health"), Json());

  (void)jobs.claim_next();
  jobs.fail(id, "operation_failed");
  // The format comes from the rollback action and the source from the journal, while the job id
  // appears twice: alone, and inside the request that would start the rollback.
  const Json expected(base::JsonArray{
      Json(base::JsonObject{{"source", Json(original.string())},
                            {"format", Json("gguf")},
                            {"reclaim_job_id", Json(id)},
                            {"bring_back", Json("POST /api/v1/jobs/" + id + "/rollback")}})});
  EXPECT_EQ(away("/api/v1/health"), expected);
  EXPECT_EQ(away("/api/v1/overview"), expected);

  // Only the journal changes here. The job is still failed and still carries its rollback action,
  // so the empty report shows that the journal is read again for each answer.
  journal("restored");
  EXPECT_EQ(away("/api/v1/health"), Json());
  EXPECT_EQ(away("/api/v1/overview"), Json());
}

// Both documents must come through unchanged. The expected contribution is validated first because
// the fixture assigns some members late, and the comparison is textual. The second half swaps the
// status script for one that throws and expects the placeholder with 200, not an error.
TEST_F(AgentRoutesTest, StatusAndContributionPassTheAgentsDocuments) {
  scripted->script("status", razod::razod_agent_status(), agent_status());
  scripted->script("contribution", razod::razod_contribution(), contribution("healthy"));
  EXPECT_EQ(answer(get("/api/v1/razod/status")), "200 " + base::write_json(agent_status()));
  EXPECT_EQ(answer(get("/api/v1/razod/contribution")),
            "200 " + base::write_json(
                         razod::razod_contribution().validate(contribution("healthy")).raw()));
  // An unavailable agent is a normal state for the status route.
  scripted->script("status", []() -> Record {
    throw razod::RazodAgentUnavailableError("Zirad Arado is unavailable");
  });
  EXPECT_EQ(answer(get("/api/v1/razod/status")),
            "200 " + base::write_json(razod::unavailable_status().raw()));
}

// ---- The download list --------------------------------------------------------------------------

TEST_F(AgentRoutesTest, DownloadListWithdrawsEndedWishesAndHidesDismissedOnes) {
  const Json list = download_list({download(A, "failed"), download(B, "completed"),
                                   download(C, "cancelled"), download(D, "downloading")});
  scripted->script("downloads", razod::razod_download_list(), list);
  // All four get a wish first, so that a wish which stays pending is a decision of the route and
  // not a wish that never existed.
  for (const std::string& id : {A, B, C, D})
    harness.context().download_residency->remember(id, "k2k");
  harness.context().download_dismissals->dismiss(B);

  const HttpAnswer listed = get("/api/v1/razod/downloads");
  EXPECT_EQ(listed.status, 200);
  // Neighbours of a dismissed download keep their order; every field is passed on, nulls too.
  EXPECT_EQ(listed.body,
            base::write_json(download_list(
                {download(A, "failed"), download(C, "cancelled"), download(D, "downloading")})));
  EXPECT_TRUE(withdrawn(A));
  EXPECT_FALSE(withdrawn(B));  // dismissed, yet completed: its wish stays
  EXPECT_TRUE(withdrawn(C));
  EXPECT_FALSE(withdrawn(D));
  // Listing again changes nothing.
  EXPECT_EQ(get("/api/v1/razod/downloads").body, listed.body);
  EXPECT_TRUE(harness.state().network_model_protection_jobs().is_array());

  // An agent failure stops the housekeeping.
  harness.context().download_residency->remember(hex('e', 32), "device");
  scripted->script("downloads", razod::razod_download_list(),
                   download_list({download(hex('e', 32), "failed")}));
  scripted->fail_all([] { throw razod::RazodAgentProtocolError("bad"); });
  EXPECT_EQ(answer(get("/api/v1/razod/downloads")),
            R"(502 {"detail":"razod_agent_protocol_error"})");
  EXPECT_FALSE(withdrawn(hex('e', 32)));
}

// ---- Starting, cancelling, resuming and dismissing downloads -----------------------------------

TEST_F(AgentRoutesTest, StartSendsThePullCommandAndRemembersTheWishOfAModelDownload) {
  scripted->script("start_download", razod::razod_download(), download(A, "queued"));
  const HttpAnswer started =
      post("/api/v1/razod/downloads",
           start_body(R"(,"revision":"v1","target":"model","residency":"k2k",)"
                      R"("selection_mode":"file","selection_path":"weights/model.gguf")"),
           key("k"));
  EXPECT_EQ(answer(started), "202 " + base::write_json(download(A, "queued")));
  EXPECT_EQ(harness.context().download_residency->desired(A), "k2k");
  const auto calls = scripted->calls();
  ASSERT_EQ(calls.size(), 1u);
  // Compares the whole recorded argument, which also shows that the residency is not part of the
  // command: it stays in the console and only the source, mode and target go to the agent.
  EXPECT_EQ(calls[0].second,
            parse_json(R"({"command":{"format":"vellox-razod-pull-request","version":2,)"
                       R"("source":{"provider":"huggingface","repository":"org/model",)"
                       R"("requested_revision":"v1","selection":{"mode":"file",)"
                       R"("path":"weights/model.gguf"}},"mode":"auto","target":"model"},)"
                       R"("key":"k"})"));

  // A cache download records no wish; an automatic selection sends no path.
  scripted->script("start_download", razod::razod_download(), download(B, "queued"));
  EXPECT_EQ(post("/api/v1/razod/downloads", start_body(), key("same-key")).status, 202);
  EXPECT_EQ(harness.context().download_residency->desired(B), std::nullopt);
  // Checks the defaults for a body with nothing but a repository: the cache target, the revision
  // main and a null path for the automatic selection.
  const Json command = scripted->calls().back().second.at("command");
  EXPECT_EQ(command.at("target"), Json("cache"));
  EXPECT_EQ(command.at("source").at("requested_revision"), Json("main"));
  EXPECT_EQ(command.at("source").at("selection").at("path"), Json(nullptr));

  // A wish that contradicts the one on record fails the request, though the agent took it.
  scripted->script("start_download", razod::razod_download(), download(A, "queued"));
  EXPECT_EQ(post("/api/v1/razod/downloads", start_body(R"(,"target":"model")"), key("k")).status,
            500);
  EXPECT_EQ(scripted->operations().back(), "start_download");
  EXPECT_EQ(harness.context().download_residency->desired(A), "k2k");
}

// Runs the same keys through two routes with different rules. The start body targets the cache, so
// no wish is recorded and the agent can answer with id A every time without a conflict. On the
// admission route 503 means the key passed, since the request got as far as the absent admission
// service, while 422 means the key was refused.
TEST_F(AgentRoutesTest, IdempotencyKeysFollowTheirRoutesForms) {
  scripted->script("start_download", razod::razod_download(), download(A, "queued"));
  struct Case {
    std::string key;
    int start;      // the download route: 1 to 200, no leading punctuation
    int admission;  // the admission route: 16 to 200
  };
  // The lengths sit on the limits: 15 and 16 around the admission minimum, and 6 + 194 = 200 and
  // 201 around the shared maximum. The last two keys have 18 and 19 characters, long enough for
  // both routes, so only their characters can be the reason for the refusal.
  for (const Case& c : std::vector<Case>{
           {"k", 202, 422},
           {hex('k', 15), 202, 422},
           {hex('k', 16), 202, 503},
           {"a1._:-" + hex('z', 194), 202, 503},
           {hex('k', 201), 422, 422},
           {".leading-full-stop", 422, 422},
           {"a key with spaces!!", 422, 422},
       }) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(post("/api/v1/razod/downloads", start_body(), key(c.key)).status, c.start);
    const HttpAnswer admitted = post("/api/v1/network/models/admissions", start_body(), key(c.key));
    EXPECT_EQ(admitted.status, c.admission);
    if (c.admission == 503) {
      EXPECT_EQ(admitted.body, R"({"detail":"managed_model_admissions_unavailable"})");
    }
  }
  // A missing key is refused with the same 422 as a malformed one, on both routes.
  EXPECT_EQ(post("/api/v1/razod/downloads", start_body()).status, 422);
  EXPECT_EQ(post("/api/v1/network/models/admissions", start_body()).status, 422);
  // The body rules run before the handler: a K2K wish needs a model download.
  EXPECT_EQ(post("/api/v1/razod/downloads", start_body(R"(,"residency":"k2k")"), key("k")).status,
            422);
  EXPECT_EQ(
      post("/api/v1/razod/downloads", start_body(R"(,"selection_path":"a.gguf")"), key("k")).status,
      422);
}

// The first resume succeeds before any job exists, which shows that the later 409 comes from the
// queued job and not from the download. Cancelling is let through because the test expects a user
// to be able to stop a transfer at any time.
TEST_F(AgentRoutesTest, StorageWorkHoldsBackStartAndResumeButNotCancel) {
  scripted->script("cancel_download", razod::razod_download(), download(A, "cancelled"));
  scripted->script("resume_download", razod::razod_download(), download(A, "queued"));
  EXPECT_EQ(post("/api/v1/razod/downloads/" + A + "/resume").status, 202);
  enqueue_job("network_model_protect");
  // Drops the successful resume from the record, so the empty list below proves that both refusals
  // happen before the agent is asked.
  scripted->forget();
  EXPECT_EQ(answer(post("/api/v1/razod/downloads", start_body(), key("k"))),
            R"(409 {"detail":"storage_work_in_progress"})");
  EXPECT_EQ(answer(post("/api/v1/razod/downloads/" + A + "/resume")),
            R"(409 {"detail":"storage_work_in_progress"})");
  EXPECT_TRUE(scripted->calls().empty());
  EXPECT_EQ(answer(post("/api/v1/razod/downloads/" + A + "/cancel")),
            "202 " + base::write_json(download(A, "cancelled")));
}

// Each id breaks one rule: uppercase letters, one character too few, one too many, and the right
// length with a letter outside the hexadecimal range. The answer is the same 404 as for an unknown
// download, not a complaint about the form.
TEST_F(AgentRoutesTest, MalformedDownloadIdsAreNotFoundWithoutAskingTheAgent) {
  for (const std::string& id :
       {hex('A', 32), hex('a', 31), hex('a', 33), std::string("g") + hex('a', 31)}) {
    for (const char* action : {"cancel", "resume", "dismiss"}) {
      SCOPED_TRACE(id + " " + action);
      EXPECT_EQ(answer(post("/api/v1/razod/downloads/" + id + "/" + action)),
                R"(404 {"detail":"razod_download_not_found"})");
    }
  }
  EXPECT_TRUE(scripted->calls().empty());
}

// Dismissing first fetches the agent's list and judges by the status found there. A running
// download gives 409 and an id missing from the list gives 404; only an ended one is discarded at
// the agent, has its wish withdrawn and is recorded as dismissed.
TEST_F(AgentRoutesTest, DismissTakesOnlyAnEndedDownloadOffTheList) {
  scripted->script("downloads", razod::razod_download_list(),
                   download_list({download(A, "downloading"), download(B, "failed")}));
  scripted->script("discard_download", razod::razod_download(), download(B, "failed"));
  harness.context().download_residency->remember(A, "device");
  harness.context().download_residency->remember(B, "device");

  EXPECT_EQ(answer(post("/api/v1/razod/downloads/" + A + "/dismiss")),
            R"(409 {"detail":"razod_download_not_terminal"})");
  EXPECT_EQ(answer(post("/api/v1/razod/downloads/" + C + "/dismiss")),
            R"(404 {"detail":"razod_download_not_found"})");
  // Two list reads and no discard: neither refusal may change anything at the agent, and the two
  // checks below say the same for the console's own records.
  EXPECT_EQ(scripted->operations(), (std::vector<std::string>{"downloads", "downloads"}));
  EXPECT_FALSE(withdrawn(A));
  EXPECT_TRUE(harness.context().download_dismissals->dismissed_ids().empty());

  EXPECT_EQ(answer(post("/api/v1/razod/downloads/" + B + "/dismiss")),
            R"(200 {"format":"vellox-razod-download-dismissal","version":1,"download_id":")" + B +
                R"(","dismissed":true})");
  EXPECT_EQ(scripted->calls().back(), std::make_pair(std::string("discard_download"), Json(B)));
  EXPECT_TRUE(withdrawn(B));
  EXPECT_EQ(harness.context().download_dismissals->dismissed_ids(), std::set<std::string>{B});
  // The scripted list still contains B, so its absence here comes from the console's dismissal
  // record and not from the agent having dropped it.
  EXPECT_EQ(get("/api/v1/razod/downloads").json().at("downloads"),
            Json(base::JsonArray{download(A, "downloading")}));
}

// ---- Every route without an agent, and every agent failure -------------------------------------

struct AgentCall {
  const char* method;
  std::string target;
  std::string body;
  base::http_client::Headers headers;
};

// The order of these entries is a contract. Two tests hold tables of expected answers that are
// matched by position, so a route added or moved here needs the same change in both. Their size
// checks catch a missing row but not a swapped one. Each body must be valid, or the request would
// stop at a 422 before the agent is reached.
std::vector<AgentCall> agent_calls() {
  return {
      {"GET", "/api/v1/razod/status", "", {}},
      {"GET", "/api/v1/razod/downloads", "", {}},
      {"GET", "/api/v1/razod/contribution", "", {}},
      {"GET", "/api/v1/community-compute/resource-preferences", "", {}},
      {"POST", "/api/v1/community-compute/resource-preferences", RESOURCE_UPDATE, {}},
      {"POST",
       "/api/v1/k2k-compute/provider/enrollments",
       base::write_json(enrollment_request()),
       {}},
      {"POST",
       "/api/v1/k2k-compute/provider/enrollments/transitions",
       base::write_json(transition_request("revoked", "revocation")),
       {}},
      {"GET", "/api/v1/k2k-compute/provider/enrollments/" + hex('4'), "", {}},
      {"POST",
       "/api/v1/community-compute/archive/sessions",
       base::write_json(vellox::testing::compute_session_request("ai.archive.compute.v1")),
       {}},
      {"GET", "/api/v1/community-compute/sessions/" + hex('e'), "", {}},
      {"POST", "/api/v1/smart-offload/previews", DRY_RUN, key("preview-1")},
      {"POST", "/api/v1/razod/downloads", R"({"repository":"org/model"})", key("k")},
      {"POST", "/api/v1/razod/downloads/" + A + "/cancel", "", {}},
      {"POST", "/api/v1/razod/downloads/" + A + "/resume", "", {}},
      {"POST", "/api/v1/razod/downloads/" + A + "/dismiss", "", {}},
  };
}

// The expected answers stand in the order of agent_calls(). Most routes give a 503 in their own
// group's wording, but the status and the download list have useful empty answers and return 200.
TEST(AgentRoutes, WithoutAnAgentEveryRouteAnswersAsAnAbsentAgentDoes) {
  AppHarness harness;  // the unavailable client
  const std::vector<std::string> expected = {
      "200 " + base::write_json(razod::unavailable_status().raw()),
      R"(200 {"format":"vellox-razod-download-list","version":2,"downloads":[]})",
      R"(503 {"detail":"razod_contribution_unavailable"})",
      R"(503 {"detail":"common_resource_preferences_unavailable"})",
      R"(503 {"detail":"common_resource_preferences_unavailable"})",
      R"(503 {"detail":"compute_provider_unavailable"})",
      R"(503 {"detail":"compute_provider_unavailable"})",
      R"(503 {"detail":"compute_provider_unavailable"})",
      R"(503 {"detail":"community_compute_unavailable"})",
      R"(503 {"detail":"community_compute_unavailable"})",
      R"(503 {"detail":"smart_offload_unavailable"})",
      R"(503 {"detail":"razod_agent_unavailable"})",
      R"(503 {"detail":"razod_agent_unavailable"})",
      R"(503 {"detail":"razod_agent_unavailable"})",
      // The placeholder lists no downloads, so there is nothing to dismiss.
      R"(404 {"detail":"razod_download_not_found"})",
  };
  const std::vector<AgentCall> calls = agent_calls();
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Names the route in a failure message, as the index alone would not tell which request went
    // wrong.
    SCOPED_TRACE(calls[i].target);
    EXPECT_EQ(
        answer(harness.call(calls[i].method, calls[i].target, calls[i].body, calls[i].headers)),
        expected[i]);
  }
  // Routes whose collaborators this build lacks answer as they do without them.
  EXPECT_EQ(
      answer(harness.call("GET", "/api/v1/network/models/admissions")),
      R"(200 {"admissions":[],"format":"vellox-local-managed-model-admission-list","schema":1})");
  const std::string coverage = R"({"asset_id":")" + hex('1') + R"(","revision_id":")" + hex('2') +
                               R"(","sha256":")" + hex('3') + R"(","bytes":10})";
  EXPECT_EQ(answer(harness.call("POST", "/api/v1/smart-offload/k2k/authorizations", coverage)),
            R"(503 {"detail":"k2k_coverage_unavailable"})");
  // The same body with nine placements is refused with 422 although the coverage client is absent,
  // so the body is checked before the route looks for that client. Eight placements pass this
  // check in the coverage test further down.
  Json nine = parse_json(coverage);
  nine["minimum_verified_placements"] = 9;
  EXPECT_EQ(harness.call("POST", "/api/v1/smart-offload/k2k/authorizations", base::write_json(nine))
                .status,
            422);
  EXPECT_EQ(answer(harness.call("GET", "/api/v1/k2k-compute/provider/policy")).substr(0, 4),
            "200 ");
}

// Replays each route once per kind of failure. The same exception may need different answers by
// group: a refused authorization is a 403 for preferences and providers, a 409 when starting a
// compute session, a 404 when reading one and a 502 for downloads. The conflict gets a code of its
// own only on the preferences update; elsewhere it is treated like any other agent error.
TEST_F(AgentRoutesTest, AgentFailuresAnswerTheirRouteGroupsCodes) {
  using Raise = std::function<void()>;
  // The authorization and protocol messages contain the word secret, so the loop below can check
  // that the agent's own text does not leak into an answer.
  const std::vector<std::pair<const char*, Raise>> kinds = {
      {"unavailable",
       [] { throw razod::RazodAgentUnavailableError("Zirad Arado is unavailable"); }},
      {"authorization", [] { throw razod::RazodAgentAuthorizationError("secret refusal text"); }},
      {"protocol", [] { throw razod::RazodAgentProtocolError("secret protocol text"); }},
      {"conflict",
       [] {
         throw razod::CommonResourcePreferencesConflict(
             "common_resource_preferences_generation_conflict");
       }},
      {"other", [] { throw razod::RazodAgentError("Zirad Arado returned HTTP 410"); }},
  };
  // One row per route of agent_calls(), one column per kind above: "status detail".
  const std::vector<std::vector<std::string>> expected = {
      {"200 -", "502 razod_agent_error", "502 razod_agent_protocol_error", "502 razod_agent_error",
       "502 razod_agent_error"},
      {"503 razod_agent_unavailable", "502 razod_agent_error", "502 razod_agent_protocol_error",
       "502 razod_agent_error", "502 razod_agent_error"},
      {"503 razod_contribution_unavailable", "502 razod_agent_error",
       "502 razod_agent_protocol_error", "502 razod_agent_error", "502 razod_agent_error"},
      {"503 common_resource_preferences_unavailable",
       "403 common_resource_preferences_unauthorized",
       "503 common_resource_preferences_unavailable", "503 common_resource_preferences_unavailable",
       "503 common_resource_preferences_unavailable"},
      {"503 common_resource_preferences_unavailable",
       "403 common_resource_preferences_unauthorized",
       "503 common_resource_preferences_unavailable",
       "409 common_resource_preferences_generation_conflict",
       "503 common_resource_preferences_unavailable"},
      {"503 compute_provider_unavailable", "403 compute_provider_unauthorized",
       "502 compute_provider_protocol_error", "409 compute_provider_rejected",
       "409 compute_provider_rejected"},
      {"503 compute_provider_unavailable", "403 compute_provider_unauthorized",
       "502 compute_provider_protocol_error", "409 compute_provider_rejected",
       "409 compute_provider_rejected"},
      {"503 compute_provider_unavailable", "403 compute_provider_unauthorized",
       "502 compute_provider_protocol_error", "409 compute_provider_rejected",
       "409 compute_provider_rejected"},
      {"503 community_compute_unavailable", "409 community_compute_rejected",
       "502 community_compute_protocol_error", "409 community_compute_rejected",
       "409 community_compute_rejected"},
      {"503 community_compute_unavailable", "404 compute_session_not_found",
       "502 community_compute_protocol_error", "404 compute_session_not_found",
       "404 compute_session_not_found"},
      {"503 smart_offload_unavailable", "403 smart_offload_product_unauthorized",
       "502 smart_offload_protocol_error", "502 smart_offload_agent_error",
       "502 smart_offload_agent_error"},
      {"503 razod_agent_unavailable", "502 razod_agent_error", "502 razod_agent_protocol_error",
       "502 razod_agent_error", "502 razod_agent_error"},
      {"503 razod_agent_unavailable", "502 razod_agent_error", "502 razod_agent_protocol_error",
       "502 razod_agent_error", "502 razod_agent_error"},
      {"503 razod_agent_unavailable", "502 razod_agent_error", "502 razod_agent_protocol_error",
       "502 razod_agent_error", "502 razod_agent_error"},
      {"503 razod_agent_unavailable", "502 razod_agent_error", "502 razod_agent_protocol_error",
       "502 razod_agent_error", "502 razod_agent_error"},
  };
  const std::vector<AgentCall> calls = agent_calls();
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    // Replaces the failure for all operations at once, so routes that ask more than one question
    // meet the same failure at the first of them. Dismiss, for example, already fails while
    // reading the download list.
    scripted->fail_all(kinds[k].second);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(std::string(kinds[k].first) + " " + calls[i].method + " " + calls[i].target);
      const HttpAnswer got =
          harness.call(calls[i].method, calls[i].target, calls[i].body, calls[i].headers);
      // A 200 answer has no detail member to read, so a dash stands for it. It occurs in one cell
      // of the table: the status route with an unavailable agent.
      const std::string detail = got.status == 200 ? "-" : got.json().at("detail").as_string();
      EXPECT_EQ(std::to_string(got.status) + " " + detail, expected[i][k]);
      EXPECT_EQ(got.body.find("secret"), std::string::npos);
    }
  }
  // Failures outside the agent's family are not translated.
  scripted->fail_all([] { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(get("/api/v1/razod/status").status, 500);
  EXPECT_EQ(get("/api/v1/razod/downloads").status, 500);
}

// ---- Shared-compute preferences -----------------------------------------------------------------

TEST_F(AgentRoutesTest, ResourcePreferencesAreTheAgentsAndTheirBodyIsCheckedFirst) {
  scripted->script("resource_preferences", razod::common_resource_preferences(),
                   resource_preferences(3));
  scripted->script("update_resource_preferences", razod::common_resource_preferences(),
                   resource_preferences(4));
  EXPECT_EQ(answer(get("/api/v1/community-compute/resource-preferences")),
            "200 " + base::write_json(resource_preferences(3)));
  EXPECT_EQ(answer(post("/api/v1/community-compute/resource-preferences", RESOURCE_UPDATE)),
            "200 " + base::write_json(resource_preferences(4)));
  EXPECT_EQ(scripted->calls().back().second, parse_json(RESOURCE_UPDATE));
  scripted->forget();
  // Each edit breaks the valid update in one way: an unknown member, a thread count of 4097 and an
  // unsupported version. Starting from a fresh parse each time keeps the errors from adding up, so
  // each 422 has a single cause.
  for (const auto& edit : std::vector<std::function<void(Json&)>>{
           [](Json& u) { u["note"] = 1; },
           [](Json& u) { u["limits"]["maximum_cpu_threads"] = 4097; },
           [](Json& u) { u["version"] = 2; },
       }) {
    Json update = parse_json(RESOURCE_UPDATE);
    edit(update);
    EXPECT_EQ(
        post("/api/v1/community-compute/resource-preferences", base::write_json(update)).status,
        422);
  }
  EXPECT_TRUE(scripted->calls().empty());
}

// The steps build on each other through one preferences file: opted in, paused, resumed, then
// revoked. Saving and telling the agent are separate, so a 503 here can still mean that the change
// is stored. A step moved elsewhere could turn into an invalid transition.
TEST_F(AgentRoutesTest, ContributionChangesAreSavedAndConfirmedOnlyWhenTheAgentTookThem) {
  const std::string opt_in = R"({"product":"ai","action":"opt-in","availability":"always"})";
  const Json before = get("/api/v1/community-compute/contribution-preferences").json();
  EXPECT_EQ(before.at("generation"), Json(0));

  // A client that takes no contribution reader is never told: the change is saved, unconfirmed.
  const HttpAnswer pending = post("/api/v1/community-compute/contribution-preferences", opt_in);
  EXPECT_EQ(pending.status, 503);
  EXPECT_EQ(pending.header("cache-control"), "no-store");
  Json saved = harness.state().common_compute_preferences->status();
  // The body is the stored status with the authorization appended as its last member. Adding it to
  // a copy in the same place makes the textual comparison hold.
  Json expected = saved;
  expected["common_authorization"] = "pending";
  EXPECT_EQ(pending.body, base::write_json(expected));
  EXPECT_EQ(saved.at("preferences").at("opted_in"), Json(true));
  EXPECT_TRUE(scripted->calls().empty());

  // With a reader the agent is told; the answer is confirmed when the preferences held.
  harness.context().configure_contribution_reader = true;
  scripted->script("authorize_common_compute", [] { return Record(Json::object()); });
  const std::string pause = R"({"product":"ai","action":"pause","availability":"always"})";
  const HttpAnswer confirmed = post("/api/v1/community-compute/contribution-preferences", pause);
  EXPECT_EQ(confirmed.status, 200);
  EXPECT_EQ(confirmed.header("cache-control"), "no-store");
  EXPECT_EQ(confirmed.json().at("common_authorization"), Json("acknowledged"));
  EXPECT_EQ(confirmed.json().at("preferences").at("paused"), Json(true));
  // Exactly one call in total, although two changes have been made: the opt-in before the flag was
  // set never reached the agent.
  EXPECT_EQ(scripted->operations(), std::vector<std::string>{"authorize_common_compute"});

  // An agent that refuses leaves the change saved and the answer pending.
  scripted->script("authorize_common_compute",
                   []() -> Record { throw razod::RazodAgentAuthorizationError("refused"); });
  const HttpAnswer refused = post("/api/v1/community-compute/contribution-preferences",
                                  R"({"product":"ai","action":"resume","availability":"always"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json().at("common_authorization"), Json("pending"));
  // Reading the preferences back shows paused as false, so the resume was stored even though its
  // answer was a 503.
  EXPECT_EQ(get("/api/v1/community-compute/contribution-preferences")
                .json()
                .at("preferences")
                .at("paused"),
            Json(false));

  // The store's refusals.
  const std::int64_t generation =
      harness.state().common_compute_preferences->status().at("generation").to_int64().value();
  const auto change = [&](const std::string& body) {
    return answer(post("/api/v1/community-compute/contribution-preferences", body));
  };
  EXPECT_EQ(change(R"({"product":"ai","action":"pause","availability":"always",)"
                   R"("expected_generation":)" +
                   std::to_string(generation - 1) + "}"),
            R"(409 {"detail":"common_compute_preferences_stale"})");
  // A preferences file others may write is not the owner's own.
  const std::filesystem::path file = harness.state().common_compute_preferences->path();
  // The added group write permission makes the store refuse the file. Writing and reading fail
  // with different codes, one for persistence and one for unavailability, so a client can tell
  // them apart.
  std::filesystem::permissions(file, std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(change(R"({"product":"ai","action":"configure","availability":"always"})"),
            R"(503 {"detail":"common_compute_preferences_persistence_failed"})");
  EXPECT_EQ(answer(get("/api/v1/community-compute/contribution-preferences")),
            R"(503 {"detail":"common_compute_preferences_unavailable"})");
  // The permission has to be taken away again, or the following steps would meet the same refusal
  // and not test the transitions.
  std::filesystem::permissions(file, std::filesystem::perms::group_write,
                               std::filesystem::perm_options::remove);
  // The agent is still scripted to refuse, so this 503 means saved but unconfirmed. The pause
  // after it proves the saving: it is refused as an invalid transition, because a revoked
  // contribution cannot be paused.
  EXPECT_EQ(change(R"({"product":"ai","action":"revoke","availability":"always"})").substr(0, 4),
            "503 ");
  EXPECT_EQ(change(R"({"product":"ai","action":"pause","availability":"always"})"),
            R"(409 {"detail":"common_compute_preferences_transition_invalid"})");
  for (const char* body : {R"({"product":"quarn","action":"pause","availability":"always"})",
                           R"({"product":"ai","action":"pause","availability":"always",)"
                           R"("idle_after_seconds":59})"}) {
    EXPECT_EQ(post("/api/v1/community-compute/contribution-preferences", body).status, 422);
  }
}

// Having a contribution reader is not enough. This client has one, as the assertion on the flag
// shows, but it is limited to native requests, so the route must answer pending without contacting
// the agent. The request count on the fake agent proves that nothing was sent.
TEST(AgentRoutes, ANativeRequesterOnlyClientIsNotToldOfAnActiveContribution) {
  razod::testing::FakeAgent fake;
  auto client = std::make_shared<razod::LoopbackRazodAgentClient>(
      fake.endpoint(), razod::testing::TOKEN,
      razod::LoopbackOptions{.native_requester_only = true});
  AppHarness harness(AppHarnessOptions{.razod_client = client});
  ASSERT_TRUE(harness.context().configure_contribution_reader);
  const HttpAnswer opted =
      harness.call("POST", "/api/v1/community-compute/contribution-preferences",
                   R"({"product":"ai","action":"opt-in","availability":"always"})");
  EXPECT_EQ(opted.status, 503);
  EXPECT_EQ(opted.json().at("common_authorization"), Json("pending"));
  EXPECT_EQ(fake.count(), 0u);
}

// ---- Compute provider enrollment and compute sessions ------------------------------------------

TEST_F(AgentRoutesTest, EnrollmentForwardsTheCheckedRequestAndAnswersTheReceiptWithoutNulls) {
  const std::string policy = get("/api/v1/k2k-compute/provider/policy").body;
  EXPECT_EQ(policy,
            R"({"cross_user_dispatch_authorized":false,)"
            R"("format":"vellox-ai-compute-provider-capture-policy-v1",)"
            R"("funnel":["registered","preparing","verified","eligible"],"jobs_promised":false,)"
            R"("monetary_rewards_enabled":false,"payments_enabled":false,"payouts_enabled":false,)"
            R"("product":"ai","revocation_available":true,"version":1})");
  EXPECT_EQ(get("/api/v1/k2k-compute/provider/policy").body, policy);

  // Validated once in the test, so a wrong fixture fails here and not inside a handler. The three
  // scripts each capture their own copy of the record.
  const Record receipt =
      razod::compute_provider_enrollment_receipt().validate(enrollment_receipt());
  scripted->script("register_compute_provider", [receipt] { return receipt; });
  scripted->script("transition_compute_provider", [receipt] { return receipt; });
  scripted->script("compute_provider_status", [receipt] { return receipt; });
  const HttpAnswer enrolled =
      post("/api/v1/k2k-compute/provider/enrollments", base::write_json(enrollment_request()));
  EXPECT_EQ(enrolled.status, 201);
  // Uses to_json() where other tests use raw(): this is the form without null members, and the
  // next line checks it on one of them.
  EXPECT_EQ(enrolled.body, base::write_json(receipt.to_json()));
  EXPECT_EQ(enrolled.json().find("evidence_kind"), nullptr);
  // The defaults of the request are what the agent receives.
  const Json sent = scripted->calls().back().second;
  EXPECT_EQ(sent.at("format"), Json("vellox-compute-provider-enrollment-request-v1"));
  EXPECT_EQ(sent.at("adapter_namespace"), Json("ai.personal.compute.capture.v1"));
  EXPECT_EQ(sent.at("product"), Json("ai"));
  EXPECT_EQ(sent.at("version"), Json(1));
  EXPECT_EQ(post("/api/v1/k2k-compute/provider/enrollments/transitions",
                 base::write_json(transition_request("preparing", "inventory_and_runtime")))
                .status,
            200);
  EXPECT_EQ(get("/api/v1/k2k-compute/provider/enrollments/" + hex('4')).status, 200);
  EXPECT_EQ(scripted->calls().back().second, Json(hex('4')));

  scripted->forget();
  Json opted_out = enrollment_request();
  opted_out["opt_in"] = false;
  Json other_product = enrollment_request();
  other_product["product"] = "quarn";
  EXPECT_EQ(post("/api/v1/k2k-compute/provider/enrollments", base::write_json(opted_out)).status,
            422);
  EXPECT_EQ(
      post("/api/v1/k2k-compute/provider/enrollments", base::write_json(other_product)).status,
      422);
  // This request has the right form but pairs the verified state with evidence meant for another
  // step. The console refuses it itself, as the empty call list at the end shows.
  EXPECT_EQ(post("/api/v1/k2k-compute/provider/enrollments/transitions",
                 base::write_json(transition_request("verified", "eligibility_policy")))
                .status,
            422);
  // One id is a character short; the other has the full 64 characters but ends in an uppercase
  // letter. Unlike a malformed download id, which gives 404, these give 422.
  for (const std::string& id : {hex('4', 63), hex('4', 63) + "A"}) {
    EXPECT_EQ(answer(get("/api/v1/k2k-compute/provider/enrollments/" + id)),
              R"(422 {"detail":"invalid_compute_provider_enrollment_id"})");
  }
  EXPECT_TRUE(scripted->calls().empty());
}

// The route decides which adapter a request must name. The archive request is accepted on the
// archive route and refused on the model route, and an array in place of an object is refused too.
// The final list of operations shows that neither refusal reached the agent.
TEST_F(AgentRoutesTest, ComputeSessionsGoThroughTheApplicationsAdapters) {
  scripted->script("start_authorized_compute_session", [] {
    return mutual_compute::validate_compute_substitution_status(parse_json(SESSION_RECEIPT));
  });
  scripted->script("compute_substitution_status", [] {
    return mutual_compute::validate_compute_substitution_status(parse_json(SESSION_RECEIPT));
  });
  const std::string archive =
      base::write_json(vellox::testing::compute_session_request("ai.archive.compute.v1"));
  EXPECT_EQ(answer(post("/api/v1/community-compute/archive/sessions", archive)),
            "201 " + SESSION_RECEIPT);
  EXPECT_EQ(answer(post("/api/v1/community-compute/model/sessions", archive)),
            R"(422 {"detail":"invalid_authorized_compute_session"})");
  EXPECT_EQ(post("/api/v1/community-compute/model/sessions", "[]").status, 422);
  EXPECT_EQ(answer(get("/api/v1/community-compute/sessions/" + hex('e'))),
            "200 " + SESSION_RECEIPT);
  EXPECT_EQ(scripted->operations(), (std::vector<std::string>{"start_authorized_compute_session",
                                                              "compute_substitution_status"}));
}

// ---- Smart offload preview and K2K coverage -----------------------------------------------------

TEST_F(AgentRoutesTest, PreviewSendsOneRequestDocumentAndAnswersTheDecision) {
  // The script answers with the request id it has just received. This works because run() records
  // the call before it asks for the answer, so the last entry is this very preview. It also
  // depends on the agent's mutex being free at that moment.
  scripted->script("preview_smart_offload", [this] {
    const Json sent = scripted->calls().back().second;
    return razod::smart_offload_preview_decision().validate(
        decision(sent.at("request_id").as_string()));
  });
  scripted->script("contribution", razod::razod_contribution(), contribution("welcome"));
  const HttpAnswer previewed = post("/api/v1/smart-offload/previews", DRY_RUN, key("preview-1"));
  EXPECT_EQ(
      answer(previewed),
      "200 " + base::write_json(
                   razod::smart_offload_preview_decision().validate(decision("preview-1")).raw()));
  EXPECT_NE(previewed.body.find(R"("class":"FREE_RECOVERABLE")"), std::string::npos);
  Json sent = scripted->calls().back().second;
  // The standing is read before the preview is sent, because the result goes into the request as
  // the admission. This order is also why back() is the preview and not the contribution.
  EXPECT_EQ(scripted->operations(),
            (std::vector<std::string>{"contribution", "preview_smart_offload"}));
  EXPECT_EQ(
      sent.at("admission"),
      parse_json(R"({"karma_admitted":true,"karma_policy_version":"local-contribution-v1"})"));
  // The artifact is passed on as the caller gave it, with the product added by the console.
  Json artifact = parse_json(DRY_RUN).at("artifact");
  artifact["product"] = "ai";
  EXPECT_EQ(sent.at("artifact"), artifact);
  EXPECT_EQ(sent.at("expansion"), Json(nullptr));
  EXPECT_EQ(sent.at("expansion_observed"), Json(false));
  EXPECT_EQ(sent.at("request_id"), Json("preview-1"));
  EXPECT_EQ(sent.at("source").at("class"), Json("HUGGING_FACE_PUBLIC_IMMUTABLE"));
  EXPECT_EQ(sent.at("source").at("same_owner_verified"), Json(false));
  // The time comes from the real clock, so it can only be compared with a lower bound and not with
  // a fixed value.
  EXPECT_GT(sent.at("now_unix").to_int64().value(), 1700000000);

  // The node's standing: only a welcome or healthy level admits it; a failed read does not stop
  // the preview.
  struct Standing {
    std::function<Record()> contribution;
    bool admitted;
  };
  // The welcome level was covered above. The other outcomes show that a poor standing is reported
  // to the agent as not admitted and does not block the preview: the status is 200 in every case,
  // even when the contribution cannot be read.
  for (const Standing& s : std::vector<Standing>{
           {[] { return razod::razod_contribution().validate(contribution("healthy")); }, true},
           {[] { return razod::razod_contribution().validate(contribution("low")); }, false},
           {[] { return razod::razod_contribution().validate(contribution("origin_backed")); },
            false},
           {[]() -> Record { throw razod::RazodAgentUnavailableError("down"); }, false},
       }) {
    scripted->script("contribution", s.contribution);
    EXPECT_EQ(post("/api/v1/smart-offload/previews", DRY_RUN, key("preview-2")).status, 200);
    EXPECT_EQ(scripted->calls().back().second.at("admission").at("karma_admitted"),
              Json(s.admitted));
  }

  // The key's form is the handler's; a missing key or a broken body never reaches it.
  struct Key {
    std::string value;
    int status;
  };
  // The keys of 128 and 129 characters sit on either side of the length limit, which is shorter
  // than the 200 allowed for downloads. The others fail for a leading dash, a space and a slash. A
  // bad key gives 400 with its own code, while a missing one gives 422.
  for (const Key& k : std::vector<Key>{{"k", 200},
                                       {hex('k', 128), 200},
                                       {hex('k', 129), 400},
                                       {"-key", 400},
                                       {"a key", 400},
                                       {"key/1", 400}}) {
    SCOPED_TRACE(k.value);
    const HttpAnswer got = post("/api/v1/smart-offload/previews", DRY_RUN, key(k.value));
    EXPECT_EQ(got.status, k.status);
    if (k.status == 400) {
      EXPECT_EQ(got.body, R"({"detail":"smart_offload_invalid_idempotency_key"})");
    }
  }
  scripted->forget();
  EXPECT_EQ(post("/api/v1/smart-offload/previews", DRY_RUN).status, 422);
  // Owning the source is not something a caller may claim. The member is set by the console, which
  // sent false above, so a body that contains it is refused before the handler runs.
  Json owner = parse_json(DRY_RUN);
  owner["source"]["same_owner_verified"] = true;
  EXPECT_EQ(post("/api/v1/smart-offload/previews", base::write_json(owner), key("k")).status, 422);
  // The key is checked before the contribution is read, so a bad key costs no call to the agent,
  // as the next check confirms.
  EXPECT_EQ(answer(post("/api/v1/smart-offload/previews", DRY_RUN, key("."))),
            R"(400 {"detail":"smart_offload_invalid_idempotency_key"})");
  EXPECT_TRUE(scripted->calls().empty());
}

TEST_F(AgentRoutesTest, CoverageAuthorizationWithoutACoverageClientAsksNobody) {
  // The agent is given a good status so that a route asking it first would get an answer. The
  // empty call list then shows that the missing coverage client settles the matter before the
  // agent is involved.
  scripted->script("status", razod::razod_agent_status(), agent_status());
  const std::string body = R"({"asset_id":")" + hex('1') + R"(","revision_id":")" + hex('2') +
                           R"(","sha256":")" + hex('3') +
                           R"(","bytes":10,"minimum_verified_placements":8})";
  EXPECT_EQ(answer(post("/api/v1/smart-offload/k2k/authorizations", body)),
            R"(503 {"detail":"k2k_coverage_unavailable"})");
  EXPECT_TRUE(scripted->calls().empty());
}

// ---- The loopback client on a fake agent --------------------------------------------------------

TEST(AgentRoutes, TheLoopbackClientsFailuresReachTheRoutesAsTheirCodes) {
  using razod::testing::FakeAgent;
  using razod::testing::json_reply;
  using razod::testing::reply;
  {  // Nothing listens.
    // With a refused connection the status route falls back to its placeholder while the list
    // route reports 503. The inner scope ends this harness before the one on the fake agent is
    // created.
    AppHarness harness(
        AppHarnessOptions{.razod_client = std::make_shared<razod::LoopbackRazodAgentClient>(
                              razod::testing::closed_endpoint(), razod::testing::TOKEN)});
    const Json status = harness.call("GET", "/api/v1/razod/status").json();
    EXPECT_EQ(status.at("state"), Json("unavailable"));
    EXPECT_EQ(status.at("available"), Json(false));
    EXPECT_EQ(answer(harness.call("GET", "/api/v1/razod/downloads")),
              R"(503 {"detail":"razod_agent_unavailable"})");
  }
  // Declared before the harness so that the fake agent outlives the client that connects to it.
  FakeAgent fake;
  AppHarness harness(
      AppHarnessOptions{.razod_client = std::make_shared<razod::LoopbackRazodAgentClient>(
                            fake.endpoint(), razod::testing::TOKEN)});
  // An unknown member in an agent's answer is accepted and left out of what the route passes on.
  // Requests are treated more strictly: an unknown member in a preferences update gives 422.
  Json extra = agent_status();
  extra["firmware"] = "x";
  fake.answer([&](const razod::testing::SeenRequest&) { return json_reply(extra); });
  EXPECT_EQ(answer(harness.call("GET", "/api/v1/razod/status")),
            "200 " + base::write_json(agent_status()));
  for (const auto& edit : std::vector<std::function<void(Json&)>>{
           [](Json& s) { s["version"] = 3; }, [](Json& s) { s["active_downloads"] = "1"; }}) {
    Json broken = agent_status();
    edit(broken);
    // Captured by value because the fake agent keeps this function after the loop body ends. A
    // reference to broken would dangle as soon as the iteration is over.
    fake.answer([broken](const razod::testing::SeenRequest&) { return json_reply(broken); });
    EXPECT_EQ(answer(harness.call("GET", "/api/v1/razod/status")),
              R"(502 {"detail":"razod_agent_protocol_error"})");
  }
  // A 503 from a running agent is handled like an agent that is not there: the placeholder for the
  // status and a 503 for the list.
  fake.answer([](const razod::testing::SeenRequest&) { return reply(503, "{}"); });
  EXPECT_EQ(harness.call("GET", "/api/v1/razod/status").json().at("state"), Json("unavailable"));
  EXPECT_EQ(answer(harness.call("GET", "/api/v1/razod/downloads")),
            R"(503 {"detail":"razod_agent_unavailable"})");
  // A refusal is different from absence. Even the status route, which hides an unavailable agent
  // behind a 200, reports this one as a 502.
  fake.answer([](const razod::testing::SeenRequest&) { return reply(403, "{}"); });
  for (const char* target :
       {"/api/v1/razod/status", "/api/v1/razod/downloads", "/api/v1/razod/contribution"}) {
    EXPECT_EQ(answer(harness.call("GET", target)), R"(502 {"detail":"razod_agent_error"})");
  }
}

}  // namespace
}  // namespace vellox::console::app
