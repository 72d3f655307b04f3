/*
 * Checks the receipt rules by taking one valid receipt, altering it and comparing the refusal text
 * word for word. receipt() gives the valid document, changed() sets or removes one member in a new
 * copy, and failure_of() turns the outcome into a string, with "<accepted>" for a pass. The first
 * test runs a table of such variants, many of them in pairs on either side of a limit. The second
 * covers the digest and the exact text of the public result.
 */
#include "vellox/inference/redaction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vellox/archive/format.hpp"
#include "vellox/inference/contracts.hpp"

namespace vellox::inference::redaction {
namespace {

using base::Json;
using base::JsonObject;

// SHA-256 of "hello".
const char* const kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// The repeated-character digests are enough because only their form is checked. output_sha256 has
// to be the real hash of "hello", since it is compared with the output text.
Json receipt() {
  return base::parse_json(std::string(R"({
    "format": "vellox-basic-run-receipt", "version": 0,
    "job_id": "0123456789abcdef0123456789abcdef",
    "capsule_id": ")") + std::string(64, '1') +
                          R"(",
    "request_sha256": ")" +
                          std::string(64, '2') + R"(",
    "prompt_sha256": ")" + std::string(64, '3') +
                          R"(",
    "output_sha256": ")" + kHelloSha +
                          R"(",
    "model_display_name": "Tiny", "state": "completed", "trust_class": "local",
    "public_error": null,
    "output": {"kind": "text", "text": "hello", "truncated": false},
    "metrics": {"time_to_first_token_ms": 1.5, "total_time_ms": 20, "prompt_tokens": 3,
                "output_tokens": 1, "output_tokens_per_second": null},
    "fallback": {"used": true, "cause": null},
    "private": {"adapter_id": "unavailable-v0", "worker_sha256": ")" +
                          std::string(64, '0') + R"(", "engine_pack_sha256": ")" +
                          std::string(64, '0') + R"(",
                "upstream_revision": ")" +
                          std::string(40, '0') + R"(",
                "platform": "linux", "architecture": "x86_64", "context_tokens": 0,
                "output_reserve_tokens": 512, "device_snapshot": {}, "placement": {},
                "memory": {"free": 1}, "sampler": {"seed": 7}, "stop_reason": "eos",
                "worker_exit": null}})");
}

// The receipt with one member replaced (or removed when `value` is absent), by a path of keys.
Json changed(std::initializer_list<std::string_view> path, std::optional<Json> value) {
  Json doc = receipt();
  // Moves one level down per key. For {"private", "sampler", "seed"} it passes through two objects
  // and then sets the member in the third.
  Json* at = &doc;
  std::size_t i = 0;
  for (std::string_view key : path) {
    // i counts from 1 here, so it equals the path's size exactly at the last key.
    if (++i == path.size()) {
      if (value) {
        // Adds the member when it does not exist yet, which is how the rows with an unknown key
        // such as "note" are made.
        at->as_object().insert_or_assign(key, std::move(*value));
      } else {
        at->as_object().erase(key);
      }
    } else {
      // Keys before the last must already exist, because the pointer is used in the next round
      // without a test.
      at = at->find(key);
    }
  }
  return doc;
}

std::string failure_of(const Json& document) {
  // Other exception types are not caught and fail the test, so a fault in an accessor cannot be
  // mistaken for a refusal.
  try {
    validate_private_receipt(document);
  } catch (const contracts::InferenceContractError& error) {
    return error.what();
  }
  return "<accepted>";
}

Json nested(std::size_t depth, Json leaf) {
  // Each round wraps the value in a one-element list: nested(2, 1) gives [[1]]. Placed as a member
  // of an object at depth 0, nested(11, 1) puts the scalar at depth 12 and nested(12, 1) at depth
  // 13.
  for (std::size_t i = 0; i < depth; ++i) leaf = base::JsonArray{std::move(leaf)};
  return leaf;
}

TEST(PrivateReceipts, RulesInOrder) {
  const std::string empty_sha = vellox::format::sha256_bytes(std::string_view());
  Json empty_output = changed({"output", "text"}, Json(""));
  // Whenever the text changes its digest has to follow, or the digest rule would refuse the
  // receipt.
  empty_output.as_object().insert_or_assign("output_sha256", empty_sha);
  std::string long_text;
  // These four bytes encode one character, so the text has 200000 characters in 800000 bytes. It
  // passes only if the limit counts characters.
  for (int i = 0; i < 200000; ++i) long_text += "\xF0\x9F\x98\x80";
  Json long_output = changed({"output", "text"}, Json(long_text));
  long_output.as_object().insert_or_assign("output_sha256",
                                           vellox::format::sha256_bytes(long_text));
  // One character more, 200001 in all. The digest is recomputed as well, which leaves the length
  // as the only fault.
  Json too_long = changed({"output", "text"}, Json(long_text + "x"));
  too_long.as_object().insert_or_assign("output_sha256",
                                        vellox::format::sha256_bytes(long_text + "x"));
  // One item above the limit of 1024. The parentheses matter: braces would make a list of two
  // elements instead of 1025 copies.
  base::JsonArray list_1025(1025, Json(1));
  JsonObject object_1025;
  // The numbered names keep the keys distinct; repeated ones would overwrite each other and the
  // object would stay small.
  for (int i = 0; i < 1025; ++i) object_1025.insert_or_assign("k" + std::to_string(i), 1);
  const double inf = std::numeric_limits<double>::infinity();

  struct Case {
    Json document;
    std::string expected;
  };
  // Rows marked "<accepted>" sit right at a limit or show a permitted variant, such as used=false
  // while the cause is null. Booleans must count neither as numbers nor as integers, hence the
  // rows with true. The integer of 1 followed by 400 zeros is legal JSON but overflows a double,
  // so it reaches the overflow branch rather than the infinity test. The empty output text fails
  // when the old digest is kept and passes with its own.
  const Case cases[] = {
      {receipt(), "<accepted>"},
      {changed({"note"}, Json(1)),
       "BasicRunReceipt v0 keys do not match; missing=[], unknown=['note']"},
      {changed({"version"}, Json(1)), "unsupported BasicRunReceipt format or version"},
      {changed({"format"}, Json("x")), "unsupported BasicRunReceipt format or version"},
      {changed({"prompt_sha256"}, Json("A")), "prompt_sha256 must be a lowercase SHA-256 digest"},
      {changed({"state"}, Json("generating")), "receipt state must be terminal"},
      {changed({"trust_class"}, Json("network")), "BasicRunReceipt v0 trust_class must be local"},
      {changed({"public_error"}, Json("generation_failed")),
       "a completed job cannot contain a public error"},
      {changed({"state"}, Json("failed")), "unsuccessful terminal receipt requires a public error"},
      {changed({"output", "truncated"}, Json(0)),
       "receipt output kind or truncation marker is invalid"},
      {empty_output, "<accepted>"},
      {changed({"output", "text"}, Json("")), "receipt output digest does not match output text"},
      {long_output, "<accepted>"},
      {too_long, "receipt output exceeds the persistence bound"},
      {changed({"metrics", "prompt_tokens"}, Json(true)),
       "prompt_tokens must be a non-negative integer or null"},
      {changed({"metrics", "prompt_tokens"}, Json(1.5)),
       "prompt_tokens must be a non-negative integer or null"},
      {changed({"metrics", "output_tokens"}, Json(-1)),
       "output_tokens must be a non-negative integer or null"},
      {changed({"metrics", "total_time_ms"}, Json(inf)),
       "total_time_ms must be a finite non-negative number"},
      {changed({"metrics", "total_time_ms"}, Json(-0.5)),
       "total_time_ms must be a finite non-negative number"},
      {changed({"metrics", "total_time_ms"}, Json(true)),
       "total_time_ms must be a non-negative number or null"},
      {changed({"metrics", "total_time_ms"}, Json::integer_from_text("1" + std::string(400, '0'))),
       "total_time_ms must be a finite non-negative number"},
      {changed({"fallback", "used"}, Json(false)), "<accepted>"},
      {changed({"fallback", "cause"}, Json(std::string(512, 'c'))), "<accepted>"},
      {changed({"fallback", "cause"}, Json(std::string(513, 'c'))),
       "fallback.cause exceeds its maximum UTF-8 length"},
      {changed({"fallback", "cause"}, Json("")),
       "fallback.cause must be non-empty text without NUL"},
      {changed({"fallback", "note"}, Json(1)),
       "receipt fallback keys do not match; missing=[], unknown=['note']"},
      {changed({"private", "upstream_revision"}, Json(std::string(39, '0'))),
       "private.upstream_revision must be a lowercase Git revision"},
      {changed({"private", "upstream_revision"}, Json(std::string(39, '0') + "A")),
       "private.upstream_revision must be a lowercase Git revision"},
      {changed({"private", "context_tokens"}, Json()),
       "private.context_tokens must be a non-negative integer"},
      {changed({"private", "device_snapshot"}, Json(base::JsonArray{})),
       "private.device_snapshot must be an object"},
      {changed({"private", "placement", "a"}, Json(list_1025)),
       "private.placement contains an oversized list"},
      {changed({"private", "placement", "a"}, Json(base::JsonArray(1024, Json(1)))), "<accepted>"},
      {changed({"private", "placement", "a"}, Json(std::string(16385, 's'))),
       "private.placement contains an oversized string"},
      {changed({"private", "placement", "a"}, Json(std::string(16384, 's'))), "<accepted>"},
      {changed({"private", "placement", std::string(257, 'k')}, Json(1)),
       "private.placement contains an oversized key"},
      {changed({"private", "placement", std::string(256, 'k')}, Json(1)), "<accepted>"},
      {changed({"private", "placement", "a"}, Json(object_1025)),
       "private.placement contains an invalid object"},
      {changed({"private", "placement", "a"}, Json(std::nan(""))),
       "private.placement contains a non-finite number"},
      // The object is depth 0: its member at 1, so depth 12 holds a scalar or an empty container.
      {changed({"private", "memory", "a"}, nested(11, Json(1))), "<accepted>"},
      {changed({"private", "memory", "a"}, nested(11, Json(base::JsonArray{}))), "<accepted>"},
      {changed({"private", "memory", "a"}, nested(12, Json(1))),
       "private.memory exceeds maximum nesting"},
      {changed({"private", "worker_exit"}, Json(base::JsonArray{})),
       "private.worker_exit must be an object or null"},
      {changed({"private", "worker_exit"}, Json(JsonObject{{"code", 0}})), "<accepted>"},
      {changed({"private", "stop_reason"}, std::nullopt),
       "private execution receipt keys do not match; missing=['stop_reason'], unknown=[]"},
  };
  for (const Case& c : cases) {
    // Only the start of the document is printed on failure, as some rows hold hundreds of
    // kilobytes.
    EXPECT_EQ(failure_of(c.document), c.expected) << base::write_json(c.document).substr(0, 300);
  }
}

TEST(PrivateReceipts, DigestAndPublicResult) {
  const Json document = receipt();
  // Compares addresses: the validator must hand back the same object, not an equal copy.
  EXPECT_EQ(&validate_private_receipt(document), &document);
  EXPECT_EQ(private_receipt_sha256(document),
            vellox::format::sha256_bytes(vellox::format::canonical_json(document)));
  // Key order does not matter; any change of value, private ones included, does.
  Json reordered = Json::object();
  const auto& members = document.as_object().members();
  // Only the top level is reversed; nested objects keep their order. Inserting from the last
  // member to the first yields the same content in another sequence.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    reordered.as_object().insert_or_assign(it->key, it->value);
  }
  EXPECT_EQ(private_receipt_sha256(reordered), private_receipt_sha256(document));
  // The seed goes from 7 to 8 deep inside the private block, and the digest must still change.
  EXPECT_NE(private_receipt_sha256(changed({"private", "sampler", "seed"}, Json(8))),
            private_receipt_sha256(document));

  const Json result = public_result_from_private_receipt(document);
  // Comparing the whole text fixes the order of members as well as their values, and any private
  // field that slipped in would show up as a difference. The fallback appears as a bare true,
  // taken from its "used" flag.
  EXPECT_EQ(base::write_json(result),
            std::string(R"({"format":"vellox-local-inference-result","version":1,)"
                        R"("job_id":"0123456789abcdef0123456789abcdef","model":{"id":")") +
                std::string(64, '1') +
                R"(","name":"Tiny"},"execution":{"trust_class":"local"},"state":"completed",)"
                R"("output":{"kind":"text","text":"hello","truncated":false},)"
                R"("metrics":{"time_to_first_token_ms":1.5,"total_time_ms":20,"prompt_tokens":3,)"
                R"("output_tokens":1,"output_tokens_per_second":null},"fallback":true,)"
                R"("public_error":null})");
  // "x" is no terminal state, so validation throws before any part of a public result is built.
  EXPECT_THROW(public_result_from_private_receipt(changed({"state"}, Json("x"))),
               contracts::InferenceContractError);
}

}  // namespace
}  // namespace vellox::inference::redaction
