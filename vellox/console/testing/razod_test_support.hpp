// Shared by the agent contract tests: a validation outcome as one comparable text.
#pragma once

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod::testing {

// "ok", or every issue as "loc: msg" for a rule's message and "loc: <type>" for a generic error
// (whose wording is free), joined by "; ". The root location is written as "-".
inline std::string outcome(const base::model::Model& model, const base::Json& input) {
  try {
    model.validate(input);
    return "ok";
  } catch (const base::model::ValidationError& e) {
    std::string out;
    for (const base::model::Issue& issue : e.issues()) {
      if (!out.empty()) out += "; ";
      std::string loc;
      for (const base::Json& part : issue.loc) {
        if (!loc.empty()) loc += ".";
        // Names are written bare and other parts, such as an array index, as JSON: "objects", 1,
        // "role" becomes objects.1.role.
        loc += part.is_string() ? part.as_string() : base::write_json(part);
      }
      out += (loc.empty() ? "-" : loc) + ": " +
             (issue.type == "value_error" ? issue.msg : "<" + issue.type + ">");
    }
    return out;
  }
}

// Requester documents that validate: a proposal, encrypted-input entries and their manifest, a
// transport key and the sealed spec built from them.
using Edit = std::function<void(base::Json&)>;

// Works on its own copy, so a table row can change one field inside an expression and leave the
// document it started from as it was.
inline base::Json edited(base::Json value, const Edit& edit) {
  edit(value);
  return value;
}

inline std::string sha(char c) { return std::string(64, c); }

// The id is a digest over the canonical JSON of these three values, so a change to one of them
// gives another id. They are spliced in unescaped and must not contain quotes or backslashes.
inline std::string object_id(const std::string& media, const std::string& plain,
                             const std::string& role) {
  return format::sha256_bytes(format::canonical_json(
      base::parse_json(R"({"media_type":")" + media + R"(","plaintext_sha256":")" + plain +
                       R"(","role":")" + role + "\"}")));
}

// The times are 87400 - 1000 = 86400 seconds apart, which equals the runtime limit. The digests
// added below use a different digit for each field, so two swapped fields do not compare equal.
inline base::Json proposal() {
  base::Json p = base::parse_json(
      R"({"created_unix":1000,"expires_unix":87400,)"
      R"("execution_spec_id":"123e4567-e89b-42d3-a456-426614174000",)"
      R"("format":"vellox-common-compute-execution-spec",)"
      R"("job_id":"223e4567-e89b-42d3-8456-426614174000",)"
      R"("limits":{"maximum_output_bytes":274877906944,)"
      R"("maximum_runtime_seconds":86400,"maximum_workspace_bytes":1},)"
      R"("network_policy":"object-grants-only",)"
      R"("output_contract":{"required_roles":["inference.output","result.metadata"]},)"
      R"("product_namespace":"ai","schema_version":1,)"
      R"("workload_kind":"inference.embedding"})");
  p["artifact_ref_sha256"] = sha('1');
  p["model_profile_sha256"] = sha('2');
  p["pipeline_revision_sha256"] = sha('3');
  p["output_contract"]["contract_sha256"] = sha('4');
  p["runner"] = base::parse_json(R"({"id":"inference.embedding.v1"})");
  p["runner"]["revision_sha256"] = sha('5');
  return p;
}

inline base::Json entry(const std::string& id, const std::string& nonce, std::int64_t plain,
                        const std::string& role = "inference.input") {
  base::Json e = base::parse_json(R"({"cipher":"aes-256-gcm","media_type":"text/plain"})");
  // GCM ciphertext is as long as its plaintext, and the authentication tag adds 16 bytes: 10 bytes
  // of plaintext give 26.
  e["ciphertext_bytes"] = plain + 16;
  e["ciphertext_sha256"] = sha('e');
  e["nonce"] = nonce;
  e["object_id"] = id;
  e["plaintext_bytes"] = plain;
  e["role"] = role;
  return e;
}

inline base::Json manifest(base::JsonArray objects) {
  base::Json m = base::Json(base::JsonObject{});
  // The root is computed before `objects` is moved from. It covers the entries as given here, so a
  // test that edits one afterwards leaves the old root standing.
  m["root_sha256"] = requester_input_manifest_root(objects);
  m["objects"] = base::Json(std::move(objects));
  return m;
}

// The entries differ in id, nonce and role, so neither repeats a value the other is identified by.
inline base::Json two_entry_manifest() {
  return manifest({entry(sha('a'), "AAAAAAAAAAAAAAAA", 10),
                   entry(sha('b'), "AAAAAAAAAAAAAAAB", 20, "context.metadata")});
}

inline base::Json transport() {
  const std::string key = std::string(43, 'A');
  base::Json t = base::Json(base::JsonObject{});
  t["key_fingerprint"] = format::sha256_bytes(std::string(32, '\0'));
  t["public_key"] = key;
  return t;
}

// Built on proposal(), so a change to that document reaches this one too.
inline base::Json sealed() {
  base::Json s = proposal();
  s["input_manifest"] = two_entry_manifest();
  s["requester_device_key_fingerprint"] = sha('f');
  s["requester_transport"] = transport();
  return s;
}

// `expected` is written in the form outcome() gives, with "ok" for an input that validates.
struct Case {
  const char* what;
  base::Json input;
  std::string expected;
};

inline void check(const base::model::Model& model, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The trace names the row in a failure message; EXPECT_EQ lets the rows after a failed one
    // still run.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(model, c.input), c.expected);
  }
}

}  // namespace vellox::console::razod::testing
