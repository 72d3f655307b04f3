/*
 * Pins down which session documents validation admits and how the adapters treat the rest. Table
 * tests start from a valid request or receipt, apply one edit and compare the flattened list of
 * problems with an expected text, so the order and location of problems count as well as their
 * kind. The policy and the kernel table are compared with literal values. The adapter tests put a
 * recording client behind the forwarder, which shows what reaches the agent, what is stopped
 * before it and which errors come back unwrapped.
 */
#include "vellox/network/mutual_compute.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "vellox/testing/compute_fixtures.hpp"

#include <functional>
#include <string>
#include <vector>

#include "vellox/archive/format.hpp"

namespace vellox::mutual_compute {
namespace {

using base::Json;
using base::parse_json;
using ::testing::HasSubstr;

// Sixty-four letters between a and f satisfy the digest pattern, so these values are well formed
// wherever a digest or session id is expected. A case that swaps one in therefore fails on a
// cross-field rule and not on the member's own pattern.
const std::string A(64, 'a');
const std::string B(64, 'b');
const std::string C(64, 'c');
const std::string SIG(86, '~');  // only the length of a signature is checked

// "ok", or every issue as "loc: msg" for a rule's message and "loc: <type>" for a member problem
// (whose wording is free), joined by "; ". The root location is written as "-".
std::string outcome(const base::model::Model& model, const Json& input) {
  // Validation reports refusal by throwing, so success is simply reaching the return. An exception
  // of another type is not caught and fails the calling test.
  try {
    model.validate(input);
    return "ok";
  } catch (const base::model::ValidationError& e) {
    std::string out;
    // Issues are joined in the order the validator lists them. Expected texts with several
    // problems therefore also fix that order.
    for (const base::model::Issue& issue : e.issues()) {
      if (!out.empty()) out += "; ";
      std::string loc;
      // A location part is a member name or a list index. Names are taken as plain text and an
      // index is written as JSON, so the parts "demand_shards", 0 and "payload" become
      // "demand_shards.0.payload".
      for (const Json& part : issue.loc) {
        if (!loc.empty()) loc += ".";
        loc += part.is_string() ? part.as_string() : base::write_json(part);
      }
      // A cross-field rule has a fixed message that is part of the contract and is compared
      // literally. For member problems the type is compared, in angle brackets, so rewording a
      // message breaks no case.
      out += (loc.empty() ? "-" : loc) + ": " +
             (issue.type == "value_error" ? issue.msg : "<" + issue.type + ">");
    }
    return out;
  }
}

Json shard(const char* family, const char* ns, const char* kernel) {
  return vellox::testing::compute_demand_shard(family, ns, kernel);
}

// The default suits the archive adapter. Tests that need a valid request for the model adapter
// pass its namespace instead.
Json request(const char* ns = "ai.archive.compute.v1") {
  return vellox::testing::compute_session_request(ns);
}

Json receipt() {
  // The unit counts satisfy the accounting rule with little room: gate 5 is within required 9 and
  // equal to reserved 5, and completed 2 is within reserved 5. Raising the gate by one is already
  // enough to break it.
  Json out =
      parse_json(R"({"completed_units":2,"deferred_units_if_released_now":3,)"
                 R"("format":"vellox-compute-substitution-session-receipt-v1","gate_units":5,)"
                 R"("normalized_units":"vx-normalized-compute-v1","release_allowed":false,)"
                 R"("required_units":9,"reserved_units":5,"state":"returning_compute",)"
                 R"("unified_eta_seconds":60,"version":1})");
  // This is the id the adapter test expects back from a successful start.
  out["session_id"] = A;
  return out;
}

using Edit = std::function<void(Json&)>;
// The document is taken by value, so an edit changes a private copy and cases cannot influence
// each other.
Json edited(Json document, const Edit& edit) {
  edit(document);
  return document;
}
// The path and value are captured by copy because the returned edit runs after this call has
// ended. The path holds bare pointers, so its parts must outlive the edit, as string literals do.
Edit set(std::vector<const char*> path, Json value) {
  return [path, value](Json& d) {
    Json* at = &d;
    // Stops one part short of the end, leaving `at` on the parent of the target. For
    // {"demand_shards", "0", "payload", "note"} it steps to the list, its first element and then
    // the payload, where "note" is assigned. "0" is the one index understood; another digit would
    // be looked up as a member name. The final assignment adds the member when absent, which the
    // extra-member cases rely on.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      const std::string key = path[i];
      at = key == "0" ? &at->at(std::size_t{0}) : &at->at(key);
    }
    (*at)[path.back()] = value;
  };
}

TEST(MutualComputeRequest, AcceptsExactlyWhatTheContractAdmits) {
  // The dash marks the root: this rule compares parts of the whole request, so its problem belongs
  // to no single member.
  constexpr const char* binding = "-: compute authority documents do not bind the same artifact";
  const Json max = Json(MAX_SAFE_INTEGER);
  // 9007199254740992 still fits in int64, so the refusal comes from the declared upper bound and
  // not from the integer type.
  const Json over = Json(MAX_SAFE_INTEGER + 1);
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  // Builds n identical shards. The accepted case with 64 of them also shows that repeated shards
  // are no problem; only the count is limited, by MAX_DEMAND_SHARDS.
  const auto many = [](std::size_t n) {
    return [n](Json& d) {
      base::JsonArray shards;
      for (std::size_t i = 0; i < n; ++i) {
        shards.push_back(shard("quarn", "quarn.localize.layer.v1", "quarn.localize.translate"));
      }
      d["demand_shards"] = Json(std::move(shards));
    };
  };
  for (const Case& c : std::vector<Case>{
           {"as built", [](Json&) {}, "ok"},
           {"no shards", many(0), "ok"},
           {"64 shards", many(64), "ok"},
           {"65 shards", many(65), "demand_shards: <too_long>"},
           {"explicit format and version",
            [](Json& d) {
              // Spelling out both members with their fixed values must give the same verdict as
              // the request as built.
              d["format"] = "vellox-authorized-compute-session-request-v1";
              d["version"] = 1;
            },
            "ok"},
           {"other format", set({"format"}, "vellox-authorized-compute-session-request-v2"),
            "format: <literal_error>"},
           {"version 2", set({"version"}, 2), "version: <literal_error>"},
           {"version as text", set({"version"}, "1"), "version: <literal_error>"},
           {"extra at top", set({"note"}, 1), "note: <extra_forbidden>"},
           {"extra in binding", set({"binding", "note"}, 1), "binding.note: <extra_forbidden>"},
           {"extra in manifest payload", set({"cost_manifest", "payload", "note"}, 1),
            "cost_manifest.payload.note: <extra_forbidden>"},
           {"extra in shard payload", set({"demand_shards", "0", "payload", "note"}, 1),
            "demand_shards.0.payload.note: <extra_forbidden>"},
           {"missing binding member",
            [](Json& d) { d.at("binding").as_object().erase("verify_p95_seconds"); },
            "binding.verify_p95_seconds: <missing>"},
           {"bytes as text", set({"binding", "artifact_bytes"}, "1024"),
            "binding.artifact_bytes: <int_type>"},
           {"bytes as float", set({"binding", "artifact_bytes"}, 1024.0),
            "binding.artifact_bytes: <int_type>"},
           {"bytes as boolean", set({"binding", "artifact_bytes"}, true),
            "binding.artifact_bytes: <int_type>"},
           {"bytes 0 on both sides",
            [](Json& d) {
              // Zero is put on both sides to show that each document enforces the lower bound of 1
              // for itself. Two member problems are expected and no binding problem, since that
              // rule does not run after a member has failed.
              d.at("binding")["artifact_bytes"] = 0;
              d.at("cost_manifest").at("payload")["artifact_bytes"] = 0;
            },
            "binding.artifact_bytes: <greater_than_equal>; "
            "cost_manifest.payload.artifact_bytes: <greater_than_equal>"},
           {"bytes 1 on both sides",
            [](Json& d) {
              // The smallest accepted count has to be written to both documents. Changed on one
              // side only, it would be refused by the binding rule.
              d.at("binding")["artifact_bytes"] = 1;
              d.at("cost_manifest").at("payload")["artifact_bytes"] = 1;
            },
            "ok"},
           {"largest safe integers",
            [max](Json& d) {
              // The byte count is compared across the two documents, so both copies move together.
              // The other members set here have no counterpart to agree with.
              d.at("binding")["artifact_bytes"] = max;
              d.at("cost_manifest").at("payload")["artifact_bytes"] = max;
              d.at("binding")["verify_p95_seconds"] = max;
              d.at("cost_manifest").at("payload")["verified_unix"] = max;
              d.at("demand_shards").at(std::size_t{0}).at("payload")["expires_unix"] = max;
            },
            "ok"},
           {"one past the safe integers", set({"binding", "transfer_bytes_per_second"}, over),
            "binding.transfer_bytes_per_second: <less_than_equal>"},
           {"expires 0", set({"demand_shards", "0", "payload", "expires_unix"}, 0),
            "demand_shards.0.payload.expires_unix: <greater_than_equal>"},
           {"upper-case digest",
            set({"binding", "resolution_idempotency_sha256"}, std::string(64, 'A')),
            "binding.resolution_idempotency_sha256: <string_pattern_mismatch>"},
           {"digest with a line break after it",
            set({"binding", "source_receipt_id"}, std::string(64, 'c') + "\n"),
            "binding.source_receipt_id: <string_pattern_mismatch>"},
           {"63 digits", set({"cost_manifest", "payload", "manifest_id"}, std::string(63, 'a')),
            "cost_manifest.payload.manifest_id: <string_pattern_mismatch>"},
           {"65 digits", set({"cost_manifest", "payload", "manifest_id"}, std::string(65, 'a')),
            "cost_manifest.payload.manifest_id: <string_pattern_mismatch>"},
           {"key id of 128", set({"cost_manifest", "key_id"}, "k" + std::string(127, '.')), "ok"},
           {"key id of 129", set({"cost_manifest", "key_id"}, "k" + std::string(128, '.')),
            "cost_manifest.key_id: <string_pattern_mismatch>"},
           {"key id starting with a dot", set({"cost_manifest", "key_id"}, ".k"),
            "cost_manifest.key_id: <string_pattern_mismatch>"},
           {"key id starting with a hyphen", set({"demand_shards", "0", "key_id"}, "-k"),
            "demand_shards.0.key_id: <string_pattern_mismatch>"},
           {"signature of 85", set({"cost_manifest", "signature_base64url"}, std::string(85, 'x')),
            "cost_manifest.signature_base64url: <string_too_short>"},
           {"signature of 87",
            set({"demand_shards", "0", "signature_base64url"}, std::string(87, 'x')),
            "demand_shards.0.signature_base64url: <string_too_long>"},
           {"manifest for another family",
            set({"cost_manifest", "payload", "product_family"}, "quarn"),
            "cost_manifest.payload.product_family: <literal_error>"},
           {"shard kernel of the other ai profile",
            set({"demand_shards", "0", "payload", "kernel_id"}, "ai.model.derive"),
            "demand_shards.0.payload: compute demand profile and kernel do not match"},
           {"ai family with a quarn namespace",
            [](Json& d) {
              // Kernels are looked up by family and namespace together, so a kernel from a quarn
              // namespace does not become valid under the ai family.
              d["demand_shards"] = Json(base::JsonArray{
                  shard("ai", "quarn.archive.compute.v1", "quarn.archive.materialize")});
            },
            "demand_shards.0.payload: compute demand profile and kernel do not match"},
           {"quarn localize shards",
            [](Json& d) {
              // Each shard is judged by its own family, namespace and kernel. One list may
              // therefore mix kernels of a profile and even product families, whatever the binding
              // names.
              d["demand_shards"] = Json(base::JsonArray{
                  shard("quarn", "quarn.localize.layer.v1", "quarn.localize.translate"),
                  shard("quarn", "quarn.localize.layer.v1", "quarn.localize.synthesize"),
                  shard("fennet", "fennet.project.compute.v1", "fennet.project.render")});
            },
            "ok"},
           {"kernel revision v2", set({"demand_shards", "0", "payload", "kernel_revision"}, "v2"),
            "demand_shards.0.payload.kernel_revision: <literal_error>"},
           {"binding differs in bytes", set({"binding", "artifact_bytes"}, 1025), binding},
           {"binding differs in digest", set({"binding", "artifact_sha256"}, B), binding},
           {"binding differs in receipt", set({"binding", "source_receipt_id"}, A), binding},
           {"binding differs in namespace",
            set({"binding", "profile_namespace"}, "ai.model.derivation.v1"), binding},
           {"manifest units are not compared",
            set({"cost_manifest", "payload", "normalized_units"}, 99), "ok"},
           {"bad shard hides the binding rule",
            [](Json& d) {
              // Two faults are planted: the binding disagrees with the manifest, and a shard names
              // the wrong kernel. The shard's own rule counts as a problem below the root, so the
              // root rule is not reached and only the shard is reported.
              d.at("binding")["artifact_bytes"] = 1025;
              d.at("demand_shards").at(std::size_t{0}).at("payload")["kernel_id"] =
                  "ai.model.derive";
            },
            "demand_shards.0.payload: compute demand profile and kernel do not match"},
           {"problems are all collected",
            [](Json& d) {
              // Three unrelated members fail and all three are listed, so validation does not stop
              // at the first. A boolean true is not accepted as version 1.
              d.at("binding")["product_family"] = "quarn";
              d["demand_shards"] = Json("none");
              d["version"] = true;
            },
            "binding.product_family: <literal_error>; demand_shards: <list_type>; version: "
            "<literal_error>"},
       }) {
    // Names the row in the failure output, since the rows share a single assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(authorized_compute_session_request_model(), edited(request(), c.edit)),
              c.expected);
  }
}

TEST(MutualComputeRequest, JsonFormCarriesEveryMemberInOrderWithDefaults) {
  // The raw form of the validated record is what gets inspected, not the posted document, because
  // the record is where defaults are filled in and the order is settled.
  const Json r = validate_authorized_compute_session_request(request()).raw();
  std::vector<std::string> names;
  for (const base::JsonMember& m : r.as_object()) names.emplace_back(m.key);
  EXPECT_EQ(names, (std::vector<std::string>{"binding", "cost_manifest", "demand_shards", "format",
                                             "version"}));
  EXPECT_EQ(r.at("format"), Json("vellox-authorized-compute-session-request-v1"));
  EXPECT_EQ(r.at("version"), Json(1));
  // Declaration order is alphabetical here, so the JSON form is the canonical one.
  EXPECT_EQ(base::write_json(r.at("binding")) + "\n",
            format::canonical_json(request().at("binding")));
}

TEST(MutualComputeStatus, AccountingAndMembers) {
  constexpr const char* inconsistent = "-: compute status accounting is inconsistent";
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  // Sets the four counts the rule relates, in the order gate, required, reserved, completed. The
  // gate may exceed neither required nor reserved, and completed may not exceed reserved; equality
  // passes. In the row 6, 5, 6, 0 reserved rises with the gate, so the relation between those two
  // still holds while the gate exceeds required.
  const auto units = [](int gate, int required, int reserved, int completed) {
    return [=](Json& d) {
      d["gate_units"] = gate;
      d["required_units"] = required;
      d["reserved_units"] = reserved;
      d["completed_units"] = completed;
    };
  };
  for (const Case& c : std::vector<Case>{
           {"as built", [](Json&) {}, "ok"},
           {"all equal", units(5, 5, 5, 5), "ok"},
           {"gate above required", units(6, 5, 6, 0), inconsistent},
           {"reserved below gate", units(5, 9, 4, 0), inconsistent},
           {"completed above reserved", units(5, 9, 5, 6), inconsistent},
           {"deferred and eta take no part",
            [](Json& d) {
              // The deferred count may be as large as a safe integer without upsetting the rule.
              // The eta sits on its own upper limit, 30 × 86,400 = 2,592,000 seconds; the next row
              // goes one past it.
              d["deferred_units_if_released_now"] = MAX_SAFE_INTEGER;
              d["unified_eta_seconds"] = 2592000;
            },
            "ok"},
           {"eta past 30 days", set({"unified_eta_seconds"}, 2592001),
            "unified_eta_seconds: <less_than_equal>"},
           {"units named by a count", set({"normalized_units"}, 100),
            "normalized_units: <literal_error>"},
           {"unknown state", set({"state"}, "running"), "state: <enum>"},
           {"release as text", set({"release_allowed"}, "false"), "release_allowed: <bool_type>"},
           {"extra member", set({"note"}, "x"), "note: <extra_forbidden>"},
           {"format missing", [](Json& d) { d.as_object().erase("format"); }, "format: <missing>"},
           {"bad member hides the rule",
            [](Json& d) {
              // A gate of 6 against 5 reserved units would break the accounting, but the malformed
              // session id is a member problem and keeps the rule from running.
              d["gate_units"] = 6;
              d["session_id"] = "x";
            },
            "session_id: <string_pattern_mismatch>"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(compute_substitution_status_model(), edited(receipt(), c.edit)), c.expected);
  }
  // A valid receipt comes back with the same members and values, in the order of the canonical
  // form.
  EXPECT_EQ(base::write_json(validate_compute_substitution_status(receipt()).raw()) + "\n",
            format::canonical_json(receipt()));
}

TEST(MutualComputePolicy, BuiltFromNothingIsTheFixedDocument) {
  // Compared as text, so the member order is fixed along with the values.
  EXPECT_EQ(base::write_json(mutual_compute_policy()),
            R"({"format":"vellox-ai-mutual-compute-policy-v1","reciprocity_enabled":true,)"
            R"("network_execution_enabled":false,"remote_prompt_inference_enabled":false,)"
            R"("economic_settlement_enabled":false,"payouts_enabled":false,)"
            R"("authorizes_local_removal":false,"version":1})");
  // Every member has its one value; the policy admits no other.
  EXPECT_EQ(outcome(mutual_compute_policy_model(), mutual_compute_policy()), "ok");
  // Five of the eight members are absent and raise nothing, since each has its one value to fall
  // back on. The three given ones are reported in declaration order, not input order, and the
  // number 1 does not pass for true.
  EXPECT_EQ(outcome(mutual_compute_policy_model(),
                    parse_json(R"({"payouts_enabled":true,"version":2,"reciprocity_enabled":1})")),
            "reciprocity_enabled: <literal_error>; payouts_enabled: <literal_error>; "
            "version: <literal_error>");
}

TEST(MutualComputeKernels, TableHoldsItsSevenProfilesOnly) {
  // Sets are compared whole: an additional kernel would fail this as surely as a missing one,
  // while the order written here has no effect.
  EXPECT_EQ(profile_kernels("quarn", "quarn.localize.layer.v1"),
            (KernelSet{{"quarn.localize.synthesize", "v1"}, {"quarn.localize.translate", "v1"}}));
  EXPECT_EQ(profile_kernels("ai", "ai.model.derivation.v1"),
            (KernelSet{{"ai.model.derive", "v1"}}));
  // Both lookups miss: the first pairs a family with another family's namespace, the second
  // differs only in the version at the end. Matching is exact, and a miss gives an empty set
  // instead of an error.
  EXPECT_TRUE(profile_kernels("ai", "quarn.mods.profile.v1").empty());
  EXPECT_TRUE(profile_kernels("fennet", "fennet.project.compute.v2").empty());
}

// ---- Adapters -----------------------------------------------------------------------------------

// A stand-in agent client: any class with the two operations serves through ComputeAgentOf.
class RecordingClient {
 public:
  // Calls are recorded before `fail` runs, so a call counts as received even when the hook then
  // throws. An empty `fail` means the call succeeds.
  std::vector<Json> started;
  std::vector<std::string> looked_up;
  std::function<void()> fail;

  base::model::Record start_authorized_compute_session(const base::model::Record& request) {
    started.push_back(request.raw());
    if (fail) fail();
    return validate_compute_substitution_status(receipt());
  }
  base::model::Record compute_substitution_status(const std::string& session_id) {
    looked_up.push_back(session_id);
    if (fail) fail();
    return validate_compute_substitution_status(receipt());
  }
};

// The message of the error `body` throws, and the messages of its nested causes.
template <class Error>
std::vector<std::string> error_chain(const std::function<void()>& body) {
  std::vector<std::string> out;
  // Held in a named std::function because a lambda cannot otherwise call itself. Messages are
  // added outermost first. The recursion ends when rethrow_if_nested finds no nested exception and
  // returns without throwing.
  const std::function<void(const std::exception&)> walk = [&](const std::exception& e) {
    out.push_back(e.what());
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
      walk(cause);
    }
  };
  // Only the requested error type is walked. Another type leaves the function and fails the test,
  // and a body that throws nothing yields an empty list.
  try {
    body();
  } catch (const Error& e) {
    walk(e);
  }
  return out;
}

TEST(MutualComputeAdapters, ValidateAndKeepToTheirNamespace) {
  RecordingClient client;
  // The forwarder keeps a reference to the client and the adapters keep one to the forwarder, so
  // the declarations must stay in this order for each object to outlive its users.
  ComputeAgentOf<RecordingClient> agent(client);
  const AiArchiveComputeAdapter archive(agent);
  const AiModelComputeAdapter model(agent);
  // A list, a text and an empty object all give the same outer message. The second element is the
  // nested validation error, whose wording is left open.
  for (const Json& junk : {parse_json("[]"), Json("text"), Json::object()}) {
    EXPECT_THAT(error_chain<MutualComputeContractError>([&] { archive.start(junk); }),
                ::testing::ElementsAre("invalid authorized compute session", ::testing::_));
  }
  // A broken cross-field rule: the rule's message is in the cause only.
  const auto broken = error_chain<MutualComputeContractError>([&] {
    archive.start(edited(request(), set({"binding", "artifact_bytes"}, 7)));
  });
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_EQ(broken[0], "invalid authorized compute session");
  EXPECT_THAT(broken[1], HasSubstr("compute authority documents do not bind the same artifact"));

  // This request is valid in itself, so the single message without a cause shows that the
  // namespace check is separate from validation and comes after it.
  const Json for_model = request("ai.model.derivation.v1");
  EXPECT_EQ(error_chain<MutualComputeContractError>([&] { archive.start(for_model); }),
            std::vector<std::string>{"compute request crossed its adapter namespace"});
  // Covers every refused start so far: none of them reached the agent.
  EXPECT_TRUE(client.started.empty());

  EXPECT_EQ(model.start(for_model).text("session_id"), A);
  // Shards of another family pass whichever adapter's namespace the binding names.
  const Json quarn = edited(request(), [](Json& d) {
    d["demand_shards"] =
        Json(base::JsonArray{shard("quarn", "quarn.quest.closure.v1", "quarn.quest.close")});
  });
  archive.start(quarn);
  // Only the two successful starts were recorded, the model request first and the quarn one
  // second.
  ASSERT_EQ(client.started.size(), 2u);
  // The agent receives the validated record and not the document as posted, so defaults are
  // already in place when it arrives.
  EXPECT_EQ(base::write_json(client.started[0]),
            base::write_json(validate_authorized_compute_session_request(for_model).raw()));
  EXPECT_EQ(client.started[1].at("format"), Json("vellox-authorized-compute-session-request-v1"));

  // Status lookups go to the agent unchanged; the adapter does not judge the id.
  model.status("not-a-session");
  archive.status(A);
  EXPECT_EQ(client.looked_up, (std::vector<std::string>{"not-a-session", A}));
}

TEST(MutualComputeAdapters, AgentErrorsPassUnchanged) {
  // A type unrelated to the adapter's own error, so that any translation on the way out would be
  // noticed.
  class AgentDown : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  RecordingClient client;
  ComputeAgentOf<RecordingClient> agent(client);
  // The request used below is valid; otherwise the adapter would refuse it before the client had a
  // chance to throw.
  client.fail = [] { throw AgentDown("agent is down"); };
  const AiArchiveComputeAdapter archive(agent);
  EXPECT_THROW(archive.start(request()), AgentDown);
  EXPECT_THROW(archive.status(A), AgentDown);
  // This type is the base class of the adapter's error, which makes it the case most easily
  // confused with it.
  client.fail = [] { throw std::invalid_argument("compute substitution session id is invalid"); };
  // Not wrapped: a client's invalid-value error is not turned into the adapter's own.
  try {
    archive.status("x");
    ADD_FAILURE() << "no error";
  } catch (const MutualComputeContractError&) {
    // The derived type has to be caught first. With the handlers swapped, a wrapped error would
    // land in the base handler and go unnoticed as such.
    ADD_FAILURE() << "wrapped";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "compute substitution session id is invalid");
  }
}

}  // namespace
}  // namespace vellox::mutual_compute
