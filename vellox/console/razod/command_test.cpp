/*
 * Exercises the requester's command models through tables of a case name, an input and the
 * expected outcome. The outcome is "ok" or a path with either a message or an issue type in angle
 * brackets, where "-" stands for a rule on the whole document. Small builders make valid commands,
 * and each case changes one thing, so a failure points to one rule. The last test covers the
 * choice of model by operation and the matching of reply models to operations.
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

// Must equal the job_id inside proposal(), or even the plain begin cases would fail the input set
// rule.
constexpr const char* JOB = "223e4567-e89b-42d3-8456-426614174000";
// Well formed but different, so the cases using it fail on the comparison of the two ids and not
// on the format of one.
constexpr const char* OTHER_JOB = "323e4567-e89b-42d3-8456-426614174000";

// The object id is computed from the media type, digest and role but not from the size. Two
// declarations with the same digest character and role therefore collide, whatever their byte
// counts.
Json declaration(char digest, std::int64_t bytes, const std::string& role = "inference.input") {
  Json d = parse_json(R"({"media_type":"text/plain"})");
  d["plaintext_sha256"] = sha(digest);
  d["plaintext_bytes"] = bytes;
  d["role"] = role;
  d["object_id"] = object_id("text/plain", sha(digest), role);
  return d;
}

// Leaves out the operation on purpose, so the begin cases also show that the model fills it in.
Json begin(base::JsonArray inputs) {
  Json b = Json(base::JsonObject{});
  b["job_id"] = JOB;
  b["specification"] = proposal();
  b["inputs"] = Json(std::move(inputs));
  return b;
}

// Has no operation either. That suits the chunk model, but the union refuses such a document, so
// tests of the union must add it.
Json chunk(std::int64_t offset, const std::string& data) {
  Json c = Json(base::JsonObject{});
  c["job_id"] = JOB;
  c["object_id"] = sha('a');
  c["offset"] = offset;
  c["data_base64url"] = data;
  return c;
}

// Carries its operation, unlike the two builders above, because it is also passed to the union as
// it stands.
Json read(std::int64_t offset, std::int64_t length) {
  Json r = parse_json(R"({"operation":"result_read"})");
  r["job_id"] = JOB;
  r["result_manifest_sha256"] = sha('d');
  r["object_id"] = sha('a');
  r["offset"] = offset;
  r["length"] = length;
  return r;
}

TEST(RazodCommand, BeginBindsItsInputSetToTheProposal) {
  constexpr const char* differs = "-: requester input set or proposal differs";
  const Json input = declaration('1', 10);
  const Json context = declaration('2', 20, "context.metadata");
  // The largest object: 67108848 plus a 16-byte tag is 64 MiB, so two of them fill the 128 MiB
  // total exactly. They use different digests so that the duplicate rule does not interfere.
  const Json largest_a = declaration('3', 67108848);
  const Json largest_b = declaration('4', 67108848);
  base::JsonArray thirty_three;
  // The digests repeat after 16 entries, so this list also breaks the rule on distinct ids. The
  // expected outcome is still <too_long>, which shows that a field failure is reported before the
  // rule on the whole set runs.
  for (int i = 0; i < 33; ++i) thirty_three.push_back(declaration("0123456789abcdef"[i % 16], 1));
  // The case with the context first shows that the inference input may stand anywhere in the list.
  // The two job id cases change one side each, so the comparison is tested from both ends.
  check(common_requester_begin(),
        {
            {"one input", begin({input}), "ok"},
            {"input and context", begin({context, input}), "ok"},
            {"job of another proposal",
             edited(begin({input}), [](Json& b) { b["job_id"] = OTHER_JOB; }), differs},
            {"proposal of another job",
             edited(begin({input}), [](Json& b) { b["specification"]["job_id"] = OTHER_JOB; }),
             differs},
            {"same declaration twice", begin({input, input}), differs},
            {"context only", begin({context}), differs},
            {"sealed total exactly 128 MiB", begin({largest_a, largest_b}), "ok"},
            {"a third input over 128 MiB", begin({largest_a, largest_b, declaration('5', 1)}),
             differs},
            {"no input", begin({}), "inputs: <too_short>"},
            {"33 inputs", begin(thirty_three), "inputs: <too_long>"},
            {"declaration failing its own rule",
             edited(begin({input}), [](Json& b) { b["inputs"].as_array()[0]["role"] = "x"; }),
             "inputs.0.role: <enum>"},
            {"proposal failing its own rule",
             edited(begin({input}), [](Json& b) { b["specification"]["expires_unix"] = 1000; }),
             "specification: requester proposal identity or lifetime differs"},
            {"other operation", edited(begin({input}), [](Json& b) { b["operation"] = "chunk"; }),
             "operation: <enum>"},
        });
  const base::model::Record record = common_requester_begin().validate(begin({input}));
  EXPECT_EQ(record.text("operation"), "begin");
  // The input had no operation, yet the output begins with it: the default takes the field's
  // declared place and is not appended at the end.
  EXPECT_EQ(base::write_json(record.raw()).rfind(R"({"operation":"begin","job_id":)", 0), 0u);
}

TEST(RazodCommand, ChunkAndResultReadStayWithinTheObjectBound) {
  constexpr std::int64_t bound = 67108848;
  // "YWJj" carries three bytes and "YQ" one. "YR" would decode to the same byte as "YQ" but has
  // unused low bits set, so it is refused to keep one spelling for each value. At the upper end,
  // 524288 characters decode to 524288 / 4 * 3 = 393216 bytes, the largest chunk, and one more
  // character already fails on the text length.
  check(common_requester_chunk(),
        {
            {"three bytes at 0", chunk(0, "YWJj"), "ok"},
            {"ends at the bound", chunk(bound - 3, "YWJj"), "ok"},
            {"one byte past", chunk(bound - 2, "YWJj"), "-: requester chunk exceeds object bound"},
            {"offset at the bound", chunk(bound, "YQ"), "-: requester chunk exceeds object bound"},
            {"offset past the bound", chunk(bound + 1, "YQ"), "offset: <less_than_equal>"},
            {"padded", chunk(0, "YQ=="), "-: requester chunk encoding is invalid"},
            {"spare bits", chunk(0, "YR"), "-: requester chunk encoding is noncanonical"},
            {"empty", chunk(0, ""), "data_base64url: <string_too_short>"},
            {"longer than a largest chunk", chunk(0, std::string(524289, 'A')),
             "data_base64url: <string_too_long>"},
            {"largest chunk", chunk(0, std::string(524288, 'A')), "ok"},
            {"offset as text", edited(chunk(0, "YQ"), [](Json& c) { c["offset"] = "0"; }),
             "offset: <int_type>"},
            {"offset as boolean", edited(chunk(0, "YQ"), [](Json& c) { c["offset"] = false; }),
             "offset: <int_type>"},
            {"a read's length", edited(chunk(0, "YQ"), [](Json& c) { c["length"] = 1; }),
             "length: <extra_forbidden>"},
        });
  // A full-size read may start no later than bound - 393216. Starting one byte later makes the sum
  // bound + 1, although offset and length are each within their own range.
  check(common_requester_result_read(),
        {
            {"first byte", read(0, 1), "ok"},
            {"ends at the bound", read(bound - 393216, 393216), "ok"},
            {"one past", read(bound - 393215, 393216),
             "-: requester result range exceeds object bound"},
            {"length 0", read(0, 0), "length: <greater_than_equal>"},
            {"length over a chunk", read(0, 393217), "length: <less_than_equal>"},
        });
  // The chunk data is kept as given but never shown in the printable text.
  const base::model::Record record = common_requester_chunk().validate(chunk(0, "c2VjcmV0"));
  EXPECT_EQ(record.text("operation"), "chunk");
  EXPECT_EQ(record.text("data_base64url"), "c2VjcmV0");
  EXPECT_EQ(common_requester_chunk().printable(record).find("c2VjcmV0"), std::string::npos);
}

// Compares model addresses, which works because each model function returns the same static object
// on every call.
TEST(RazodCommand, UnionSelectsTheModelByTheGivenOperation) {
  Json job = Json(base::JsonObject{});
  job["job_id"] = JOB;
  // Used directly, this model reports a missing field. The union refuses the same document
  // earlier, with its own issue type.
  EXPECT_EQ(outcome(common_requester_job_command(), job), "operation: <missing>");
  for (const char* op : {"seal", "advance", "cancel", "result_info"}) {
    SCOPED_TRACE(op);
    Json command = job;
    command["operation"] = op;
    const CommonRequesterCommand c = validate_requester_command(command);
    EXPECT_EQ(c.model, &common_requester_job_command());
    EXPECT_EQ(c.operation(), op);
  }
  Json retire = parse_json(R"({"operation":"result_retire"})");
  retire["job_id"] = JOB;
  retire["execution_spec_sha256"] = sha('e');
  retire["result_manifest_sha256"] = sha('d');
  EXPECT_EQ(validate_requester_command(retire).model, &common_requester_result_retire());
  EXPECT_EQ(validate_requester_command(read(0, 1)).model, &common_requester_result_read());
  // The operation is added here because the builder omits it and the union does not apply
  // defaults.
  EXPECT_EQ(
      validate_requester_command(edited(chunk(0, "YQ"), [](Json& c) { c["operation"] = "chunk"; }))
          .model,
      &common_requester_chunk());

  // Returns only the type of the first issue, which is enough to tell a refusal by the union from
  // one by the chosen model. Other exception types are not caught and would fail the test.
  const auto refusal = [](const Json& input) {
    try {
      validate_requester_command(input);
      return std::string("accepted");
    } catch (const base::model::ValidationError& e) {
      return e.issues().front().type;
    }
  };
  // Defaults take no part in the choice: a chunk without its operation is refused.
  EXPECT_EQ(refusal(chunk(0, "YQ")), "union_tag_not_found");
  EXPECT_EQ(refusal(edited(job, [](Json& c) { c["operation"] = "retire"; })), "union_tag_invalid");
  // A numeric tag must be refused like an unknown name, without being read as a string.
  EXPECT_EQ(refusal(edited(job, [](Json& c) { c["operation"] = 1; })), "union_tag_invalid");
  EXPECT_EQ(refusal(Json(base::JsonArray{})), "model_attributes_type");
  // A selected member fails with its own rules.
  EXPECT_EQ(refusal(edited(read(5, 1), [](Json& r) { r["offset"] = 67108848; })), "value_error");

  // Replies are chosen by operation as well, and several operations can share one model, as begin
  // and cancel do here.
  EXPECT_EQ(&requester_reply_model("begin"), &common_requester_status());
  EXPECT_EQ(&requester_reply_model("cancel"), &common_requester_status());
  EXPECT_EQ(&requester_reply_model("result_info"), &common_requester_result_info());
  EXPECT_EQ(&requester_reply_model("result_read"), &common_requester_result_chunk());
  EXPECT_EQ(&requester_reply_model("result_retire"), &common_requester_result_retirement());
  // "status" is not an operation, so the lookup must throw and not fall back to the status model.
  EXPECT_THROW(requester_reply_model("status"), std::invalid_argument);
}

}  // namespace
}  // namespace vellox::console::razod
