/*
 * Runs the reply models against tables of named replies, each paired with "ok" or with the
 * expected location and message, where "-" stands for the reply as a whole and angle brackets hold
 * the type of a field error. Small builders make a valid reply, and each row then changes one
 * thing about it. Embedded documents are edited before they are hashed, so their digest still
 * matches and the failure comes from the rule under test; rows about the digest itself change it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellox/archive/format.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_test_support.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using namespace testing;

// Also the job id inside sealed(), since the plain "prepared" row passes only when both agree.
constexpr const char* JOB = "223e4567-e89b-42d3-8456-426614174000";
// Differs from JOB in its first digit alone and still fits the UUID pattern, so it gets past the
// field check and fails only where two ids are compared.
constexpr const char* OTHER_JOB = "323e4567-e89b-42d3-8456-426614174000";

// The three head fields plus the format, the part common to every reply built below.
Json head(const char* format) {
  Json r = parse_json(R"({"version":1,"product_namespace":"ai"})");
  r["job_id"] = JOB;
  r["format"] = format;
  return r;
}

// Nothing is checked here, so rows can build impossible pairs such as 11 received of 10.
Json progress(char id, std::int64_t plain, std::int64_t received) {
  Json p = Json(base::JsonObject{});
  p["object_id"] = sha(id);
  p["plaintext_bytes"] = plain;
  p["received_bytes"] = received;
  return p;
}

// The specification keys are set to null instead of being left out, because the model requires
// both to be present. With no inputs given, this is a valid reply for states such as "queued" and
// "cancelled".
Json status(const char* state, base::JsonArray inputs = {}) {
  Json s = head("vellox-common-compute-requester-status");
  s["state"] = state;
  s["execution_spec_document"] = nullptr;
  s["execution_spec_sha256"] = nullptr;
  s["inputs"] = Json(std::move(inputs));
  return s;
}

// Hashes the very text it embeds, so a specification with wrong content still passes the digest
// check and reaches the later ones.
Json prepared(const Json& spec) {
  Json s = status("prepared");
  const std::string document = format::canonical_json(spec);
  s["execution_spec_document"] = document;
  s["execution_spec_sha256"] = format::sha256_bytes(document);
  return s;
}

// Covers the list limits, the progress rules, the specification pair in and out of "prepared", and
// the strictness of the head. Each row breaks one rule, so the expected text also shows which
// check answers.
TEST(RazodReply, StatusShapesFollowTheState) {
  base::JsonArray thirty_two;
  for (int i = 0; i < 32; ++i) {
    thirty_two.push_back(edited(progress('a', 10, 5), [i](Json& p) {
      // Hashing the index gives 32 distinct ids of the right form; repeated ids would trip the
      // duplicate rule and hide the result for the list limit.
      p["object_id"] = format::sha256_bytes(std::to_string(i));
    }));
  }
  base::JsonArray thirty_three = thirty_two;
  // One entry more than the limit of 32, which is reported on the list itself.
  thirty_three.push_back(progress('b', 10, 5));
  Json other_job = sealed();
  // The specification remains valid by its own model, so only the comparison with the reply's
  // job_id can refuse it.
  other_job["job_id"] = OTHER_JOB;
  check(
      common_requester_status(),
      {
          {"receiving with progress",
           status("receiving", {progress('a', 10, 10), progress('b', 5, 0)}), "ok"},
          {"receiving with 32 entries", status("receiving", thirty_two), "ok"},
          {"33 entries", status("receiving", thirty_three), "inputs: <too_long>"},
          {"received past the declaration", status("receiving", {progress('a', 10, 11)}),
           "inputs.0: requester progress exceeds declaration"},
          {"declared size 0", status("receiving", {progress('a', 0, 0)}),
           "inputs.0.plaintext_bytes: <greater_than_equal>"},
          {"duplicated progress", status("receiving", {progress('a', 10, 1), progress('a', 9, 2)}),
           "-: requester progress IDs are duplicated"},
          {"prepared", prepared(sealed()), "ok"},
          {"prepared with progress",
           edited(prepared(sealed()),
                  [](Json& s) { s["inputs"] = Json(base::JsonArray{progress('a', 1, 0)}); }),
           "-: prepared requester specification is missing"},
          {"prepared without a digest",
           edited(prepared(sealed()), [](Json& s) { s["execution_spec_sha256"] = nullptr; }),
           "-: prepared requester specification is missing"},
          {"prepared with another digest",
           edited(prepared(sealed()), [](Json& s) { s["execution_spec_sha256"] = sha('0'); }),
           "-: requester document hash or size differs"},
          {"prepared spec not canonical",
           edited(status("prepared"),
                  [](Json& s) {
                    // The digest below is taken over this same text, so the hash check passes and
                    // only the comparison with the canonical form can fail.
                    const std::string text = base::write_json(sealed()) + "\n";
                    s["execution_spec_document"] = text;
                    s["execution_spec_sha256"] = format::sha256_bytes(text);
                  }),
           "-: requester document is noncanonical"},
          {"prepared spec of another job", prepared(other_job),
           "-: prepared requester specification identity differs"},
          {"prepared spec failing its own model",
           prepared(edited(sealed(), [](Json& s) { s["grants"] = 1; })),
           "execution_spec_document.grants: <extra_forbidden>"},
          {"queued with a digest",
           edited(status("queued"), [](Json& s) { s["execution_spec_sha256"] = sha('0'); }),
           "-: unexpected requester specification"},
          {"queued with a document",
           edited(status("queued"), [](Json& s) { s["execution_spec_document"] = "{}\n"; }),
           "-: unexpected requester specification"},
          {"queued with progress", status("queued", {progress('a', 1, 0)}),
           "-: unexpected requester progress"},
          {"cancelled", status("cancelled"), "ok"},
          {"unknown state", status("paused"), "state: <enum>"},
          {"version 2", edited(status("queued"), [](Json& s) { s["version"] = 2; }),
           "version: <less_than_equal>"},
          {"version true", edited(status("queued"), [](Json& s) { s["version"] = true; }),
           "version: <int_type>"},
          {"extra key", edited(status("queued"), [](Json& s) { s["note"] = "x"; }),
           "note: <extra_forbidden>"},
          {"document key absent",
           edited(status("queued"),
                  [](Json& s) { s.as_object().erase("execution_spec_document"); }),
           "execution_spec_document: <missing>"},
      });
  // The head comes first; the sealed document stays out of the printable text.
  const base::model::Record record = common_requester_status().validate(prepared(sealed()));
  // Fields 0 to 2 come from the shared head, so the first field of the status model itself is at
  // index 3.
  EXPECT_EQ(common_requester_status().fields()[0].name, "version");
  EXPECT_EQ(common_requester_status().fields()[3].name, "format");
  const std::string text = common_requester_status().printable(record);
  // Searches for text from inside the document, which must be absent, while the digest must still
  // be printed: hiding applies to the one field, not to the pair.
  EXPECT_EQ(text.find("vellox-common-compute-execution-spec"), std::string::npos);
  EXPECT_NE(text.find(record.text("execution_spec_sha256")), std::string::npos);
  // The embedded document is kept as its canonical bytes, which hash to the digest.
  EXPECT_EQ(record.text("execution_spec_document"), format::canonical_json(sealed()));
  // Hashes the stored text again, which would fail if validation had rewritten the document, even
  // into equivalent JSON.
  EXPECT_EQ(format::sha256_bytes(record.text("execution_spec_document")),
            record.text("execution_spec_sha256"));
}

// The plaintext digest is the same for every object, so rows differ only in id, size and role.
Json result_object(char id, std::int64_t bytes, const char* role = "inference.output") {
  Json o = parse_json(R"({"media_type":"application/json"})");
  o["object_id"] = sha(id);
  o["role"] = role;
  o["plaintext_bytes"] = bytes;
  o["plaintext_sha256"] = sha('9');
  return o;
}

// Copies the four values the binding rule compares, so an entry matches its object until a row
// edits it.
Json manifest_entry(const Json& object) {
  Json e = Json(base::JsonObject{});
  for (const char* key : {"object_id", "role", "media_type", "plaintext_bytes"}) {
    e[key] = *object.find(key);
  }
  // The encrypted object's own fields are the agent's; they are not read here.
  e["ciphertext_bytes"] = *object.find("plaintext_bytes")->to_int64() + 16;
  return e;
}

// The smallest manifest that passes: keys that must be absent, and those that may only be null,
// are left out for the rows to add.
Json result_manifest(const base::JsonArray& objects) {
  Json m = parse_json(R"({"format":"vellox-common-compute-result-manifest","schema_version":1})");
  m["job_id"] = JOB;
  // Must be the same digest that result_info puts in the reply, or every row would fail on
  // identity.
  m["execution_spec_sha256"] = sha('c');
  base::JsonArray entries;
  for (const Json& o : objects) entries.push_back(manifest_entry(o));
  m["output_manifest"] = Json(base::JsonObject{{"objects", Json(std::move(entries))}});
  return m;
}

// Takes objects and manifest separately, so a row can pair a list with a manifest that describes
// another one, as "other order" does.
Json result_info(const base::JsonArray& objects, const Json& manifest) {
  Json r = head("vellox-common-compute-requester-result");
  r["execution_spec_sha256"] = sha('c');
  const std::string document = format::canonical_json(manifest);
  r["result_manifest_document"] = document;
  r["result_manifest_sha256"] = format::sha256_bytes(document);
  r["objects"] = Json(objects);
  return r;
}

// The edit happens before result_info hashes the manifest; editing the finished reply instead
// would stop at the digest check.
Json info_with(const base::JsonArray& objects, const Edit& edit_manifest) {
  return result_info(objects, edited(result_manifest(objects), edit_manifest));
}

// The rows follow the order of the checks: total size and identity first, then the shape of the
// entry list, then single entries, and last the digest and the empty list.
TEST(RazodReply, ResultInfoMatchesItsManifestEntryForEntry) {
  const base::JsonArray two = {result_object('a', 1024), result_object('b', 10, "result.metadata")};
  // Each counts as 67108848 + 16 bytes, so the pair comes to 134217728 and sits exactly on the
  // total that is still accepted.
  const base::JsonArray largest = {result_object('a', 67108848), result_object('b', 67108848)};
  base::JsonArray three = largest;
  // One byte of plaintext plus 16 is enough to pass the total, and three objects are far below the
  // list limit, so the size rule alone refuses this.
  three.push_back(result_object('d', 1));
  constexpr const char* identity = "-: requester result manifest identity differs";
  constexpr const char* objects = "-: requester result manifest objects differ";
  constexpr const char* descriptor = "-: requester result descriptor differs";
  // The returned edit runs after this call has ended, so it holds key and value by copy; a
  // reference would dangle.
  const auto set = [](const char* key, Json value) {
    return [key, value](Json& m) { m[key] = value; };
  };
  // Applies an edit to the entry list inside the manifest, leaving the reply's own objects as they
  // were, so the two sides disagree.
  const auto entries = [](const Edit& edit) {
    return [edit](Json& m) { edit(m["output_manifest"]["objects"]); };
  };
  // The null rows come as a contrast: parent_job_id is refused by its presence, while outcome is
  // refused only with a value. The duplicate row repeats the object on both sides, so the lists
  // agree and only the id count can fail.
  check(common_requester_result_info(),
        {
            {"valid", result_info(two, result_manifest(two)), "ok"},
            {"two largest objects", result_info(largest, result_manifest(largest)), "ok"},
            {"a third object over the total", result_info(three, result_manifest(three)), identity},
            {"other format", info_with(two, set("format", Json("x"))), identity},
            {"schema_version true", info_with(two, set("schema_version", Json(true))), identity},
            {"schema_version 1.0", info_with(two, set("schema_version", Json(1.0))), identity},
            {"schema_version 2", info_with(two, set("schema_version", Json(2))), identity},
            {"other job", info_with(two, set("job_id", Json(OTHER_JOB))), identity},
            {"other spec", info_with(two, set("execution_spec_sha256", Json(sha('d')))), identity},
            {"parent_job_id null", info_with(two, set("parent_job_id", Json())), identity},
            {"financial_scope", info_with(two, set("financial_scope", Json("x"))), identity},
            {"outcome null", info_with(two, set("outcome", Json())), "ok"},
            {"outcome set", info_with(two, set("outcome", Json("ok"))), identity},
            {"duplicate objects",
             result_info({result_object('a', 1), result_object('a', 1)},
                         result_manifest({result_object('a', 1), result_object('a', 1)})),
             identity},
            {"no output manifest",
             info_with(two, [](Json& m) { m.as_object().erase("output_manifest"); }), objects},
            {"output manifest not an object", info_with(two, set("output_manifest", Json(1))),
             objects},
            {"one entry short", info_with(two, entries([](Json& e) { e.as_array().pop_back(); })),
             objects},
            {"other order", result_info({two[1], two[0]}, result_manifest(two)), descriptor},
            {"size as a float",
             info_with(two, entries([](Json& e) { e.as_array()[0]["plaintext_bytes"] = 1024.0; })),
             descriptor},
            {"other media type",
             info_with(two, entries([](Json& e) { e.as_array()[1]["media_type"] = "text/plain"; })),
             descriptor},
            {"entry not an object",
             info_with(two, entries([](Json& e) { e.as_array()[1] = Json("x"); })), descriptor},
            {"manifest digest differs",
             edited(result_info(two, result_manifest(two)),
                    [](Json& r) { r["result_manifest_sha256"] = sha('0'); }),
             "-: requester document hash or size differs"},
            {"no object",
             edited(result_info(two, result_manifest(two)),
                    [](Json& r) { r["objects"] = Json(base::JsonArray{}); }),
             "objects: <too_short>"},
        });
}

// Offset, length and data are independent arguments, so a row can declare a length that its data
// does not have.
Json result_chunk(std::int64_t offset, std::int64_t length, const std::string& data) {
  Json c = head("vellox-common-compute-requester-result-chunk");
  c["result_manifest_sha256"] = sha('d');
  c["object_id"] = sha('a');
  c["offset"] = offset;
  c["length"] = length;
  c["data_base64url"] = data;
  return c;
}

// The chunk rows test the range, then the encoding, then the decoded size; the retirement rows
// test fields alone.
TEST(RazodReply, ChunkCarriesExactlyItsRangeAndRetirementItsState) {
  // Written out instead of taken from the header, so a change to the limit there shows up as a
  // failure here.
  constexpr std::int64_t bound = 67108848;
  constexpr const char* differs = "-: requester result chunk length differs";
  // "YWJj" decodes to 3 bytes and "YWI" to 2, so the latter falls short of its declared 3. At the
  // bound, 67108845 + 3 = 67108848 passes and 67108846 + 3 does not. "+" belongs to standard
  // base64, not to the URL alphabet. Length 0 is stopped by the field limit, before any comparison
  // with the data.
  check(common_requester_result_chunk(),
        {
            {"three bytes", result_chunk(0, 3, "YWJj"), "ok"},
            {"ends at the bound", result_chunk(bound - 3, 3, "YWJj"), "ok"},
            // Past the bound the data is not decoded: its bad encoding is not the message.
            {"one past the bound", result_chunk(bound - 2, 3, "YW=j"), differs},
            {"one byte short", result_chunk(0, 3, "YWI"), differs},
            {"bad encoding", result_chunk(0, 3, "YW+j"), "-: requester chunk encoding is invalid"},
            {"length 0", result_chunk(0, 0, "YQ"), "length: <greater_than_equal>"},
        });
  // The digests can be arbitrary values of the right form, as the model does not compare them with
  // anything.
  Json retirement = head("vellox-common-compute-requester-result-retirement");
  retirement["execution_spec_sha256"] = sha('c');
  retirement["result_manifest_sha256"] = sha('d');
  retirement["state"] = "retired";
  // The last row uses the format of a real but different reply: with the head shared, the format
  // keeps one kind of reply from passing as another.
  check(
      common_requester_result_retirement(),
      {
          {"retired", retirement, "ok"},
          {"not retained", edited(retirement, [](Json& r) { r["state"] = "not_retained"; }), "ok"},
          {"other state", edited(retirement, [](Json& r) { r["state"] = "pending"; }),
           "state: <enum>"},
          {"other namespace", edited(retirement, [](Json& r) { r["product_namespace"] = "quarn"; }),
           "product_namespace: <enum>"},
          {"other format",
           edited(retirement,
                  [](Json& r) { r["format"] = "vellox-common-compute-requester-status"; }),
           "format: <enum>"},
      });
}

}  // namespace
}  // namespace vellox::console::razod
