/*
 * Checks how the client sends requester commands for a compute job and how it judges the replies.
 * Builders make commands and agent replies about the same job, objects and digests, so a test can
 * alter one part and see the reply refused. One test covers what must fail before a request goes
 * out; the other runs rows of command, answer and expected outcome through a FakeAgent. Each reply
 * is measured against the command that caused it, so the same status can be right for one
 * operation and wrong for another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_fake_agent.hpp"
#include "vellox/console/testing/razod_test_support.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using testing::entry;
using testing::failure;
using testing::FakeAgent;
using testing::json_reply;
using testing::MEMBER;
using testing::object_id;
using testing::RawReply;
using testing::reply;
using testing::SeenRequest;
using testing::sha;
using testing::TOKEN;

// The two ids differ only in their first digit, so a reply for OTHER_JOB has the right form and is
// refused just for naming the wrong job.
constexpr const char* JOB = "223e4567-e89b-42d3-8456-426614174000";
constexpr const char* OTHER_JOB = "323e4567-e89b-42d3-8456-426614174000";
// `declaration` derives ids from the same three values, so digest '1' with role "inference.input"
// gives INPUT_ID again. Change a digest or role here and `begin` has to follow.
const std::string INPUT_ID = object_id("text/plain", sha('1'), "inference.input");
const std::string CONTEXT_ID = object_id("text/plain", sha('2'), "context.metadata");

// The size is not part of the id. A reply can therefore name INPUT_ID with 11 bytes in place of
// 10, and only a comparison of sizes catches it.
Json declaration(char digest, std::int64_t bytes, const std::string& role) {
  Json d = parse_json(R"({"media_type":"text/plain"})");
  d["plaintext_sha256"] = sha(digest);
  d["plaintext_bytes"] = bytes;
  d["role"] = role;
  d["object_id"] = object_id("text/plain", sha(digest), role);
  return d;
}

// Wraps the document without a schema, so a command with an operation such as "launch" still
// reaches the client's own validation.
Record command(Json document) { return Record(std::move(document)); }

Record begin() {
  Json b = parse_json(R"({"operation":"begin"})");
  b["job_id"] = JOB;
  b["specification"] = testing::proposal();
  b["inputs"] = Json(base::JsonArray{declaration('1', 10, "inference.input"),
                                     declaration('2', 20, "context.metadata")});
  return command(b);
}

Record job(const char* operation) {
  Json c = Json(base::JsonObject{{"operation", operation}});
  c["job_id"] = JOB;
  return command(c);
}

// A chunk at offset 1000 whose data decodes to 500 bytes.
Record chunk() {
  Json c = parse_json(R"({"operation":"chunk","offset":1000})");
  c["job_id"] = JOB;
  c["object_id"] = INPUT_ID;
  // 667 base64url characters carry 4002 bits, which is 500 whole bytes and 2 spare bits. The chunk
  // thus ends at 1000 + 500 = 1500: a reply with 1500 received bytes acknowledges it, one with
  // 1499 does not.
  c["data_base64url"] = std::string(667, 'A');
  return command(c);
}

// Asks for 4 bytes from offset 0. `chunk_reply('d')` agrees with this in manifest, object and
// range, while 'e' changes the manifest alone.
Record result_read() {
  Json r = parse_json(R"({"operation":"result_read","offset":0,"length":4})");
  r["job_id"] = JOB;
  r["result_manifest_sha256"] = sha('d');
  r["object_id"] = sha('a');
  return command(r);
}

// `retirement` repeats both digests, so its reply belongs to this command.
Record result_retire() {
  Json r = parse_json(R"({"operation":"result_retire"})");
  r["job_id"] = JOB;
  r["execution_spec_sha256"] = sha('c');
  r["result_manifest_sha256"] = sha('d');
  return command(r);
}

// The members shared by the reply builders. `format` is what sets a status apart from a result
// chunk or a retirement, and a retirement is refused as the answer to "advance".
Json head(const char* format, const char* job_id = JOB) {
  Json r = parse_json(R"({"version":1,"product_namespace":"ai"})");
  r["job_id"] = job_id;
  r["format"] = format;
  return r;
}

Json progress(const std::string& id, std::int64_t plain, std::int64_t received) {
  return Json(base::JsonObject{
      {"object_id", id}, {"plaintext_bytes", plain}, {"received_bytes", received}});
}

// The specification members are present but null; `prepared` fills in both together.
Json status(const char* state, base::JsonArray inputs = {}, const char* job_id = JOB) {
  Json s = head("vellox-common-compute-requester-status", job_id);
  s["state"] = state;
  s["execution_spec_document"] = nullptr;
  s["execution_spec_sha256"] = nullptr;
  s["inputs"] = Json(std::move(inputs));
  return s;
}

// The agent's prepared answer to begin(), its sealed inputs edited by `edit`.
Json prepared(const std::function<void(base::JsonArray&)>& edit = {}) {
  base::JsonArray objects = {entry(INPUT_ID, "AAAAAAAAAAAAAAAA", 10),
                             entry(CONTEXT_ID, "AAAAAAAAAAAAAAAB", 20, "context.metadata")};
  // Runs before the sort, so `edit` finds the input at index 0 and the context at index 1. It also
  // runs before the hashing, so an edited reply still carries a matching digest and is refused for
  // the edit itself.
  if (edit) edit(objects);
  // The ids are derived values whose order cannot be seen from the list above, so the entries are
  // put in id order before the manifest is built.
  std::sort(objects.begin(), objects.end(), [](const Json& a, const Json& b) {
    return a.at("object_id").as_string() < b.at("object_id").as_string();
  });
  Json spec = testing::proposal();
  spec["input_manifest"] = testing::manifest(std::move(objects));
  spec["requester_device_key_fingerprint"] = sha('f');
  spec["requester_transport"] = testing::transport();
  Json s = status("prepared");
  // The digest must cover the very text sent as `execution_spec_document`, so both are taken from
  // this one string.
  const std::string document = format::canonical_json(spec);
  s["execution_spec_document"] = document;
  s["execution_spec_sha256"] = format::sha256_bytes(document);
  return s;
}

// The agent's chunk of bytes 0 to 4 of object sha('a') in the result manifest sha(manifest).
Json chunk_reply(char manifest) {
  Json c = head("vellox-common-compute-requester-result-chunk");
  c["result_manifest_sha256"] = sha(manifest);
  c["object_id"] = sha('a');
  c["offset"] = 0;
  c["length"] = 4;
  // Six characters hold 36 bits, so they decode to 4 whole bytes and agree with `length`.
  c["data_base64url"] = "AAAAAA";
  return c;
}

Json retirement(const char* state) {
  Json r = head("vellox-common-compute-requester-result-retirement");
  r["execution_spec_sha256"] = sha('c');
  r["result_manifest_sha256"] = sha('d');
  r["state"] = state;
  return r;
}

Record registration(const char* product) {
  return razod_product_registration().validate(testing::registration(product).raw());
}

// The client has no member session during the first checks, so receiving a digest or validation
// error there shows that those rules are applied before the session is needed.
TEST(LoopbackRequesterCommand, RefusesBeforeSendingWhatCannotBeSent) {
  FakeAgent agent;
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  const std::string digest_needed =
      "Argument: result info requires the expected execution specification hash";
  // The digest rules come before the member session is looked at.
  for (const std::optional<std::string>& digest :
       {std::optional<std::string>(), std::optional<std::string>(sha('A')),
        std::optional<std::string>(sha('a').substr(1))}) {
    // "result_info" needs a digest: none at all, one built from a capital 'A' and one a character
    // short are refused alike. "advance" must come without one, even a well formed one.
    EXPECT_EQ(failure([&] { client.compute_requester_command(job("result_info"), digest); }),
              digest_needed);
  }
  EXPECT_EQ(failure([&] { client.compute_requester_command(job("advance"), sha('a')); }),
            "Argument: unexpected execution specification hash");
  EXPECT_EQ(failure([&] { client.compute_requester_command(job("launch")); }), "Validation");

  const std::string no_session = "Authorization: AI Common member session is unavailable";
  EXPECT_EQ(failure([&] { client.compute_requester_command(job("advance")); }), no_session);
  // Having a session is not enough, it must belong to "ai": a "quarn" registration gets the same
  // error as no registration.
  client.configure_product_registration(registration("quarn"), MEMBER);
  EXPECT_EQ(failure([&] { client.compute_requester_command(job("advance")); }), no_session);
  EXPECT_EQ(agent.count(), 0u);
}

TEST(LoopbackRequesterCommand, HoldsEveryReplyToItsCommand) {
  FakeAgent agent;
  LoopbackRazodAgentClient client(agent.endpoint(), TOKEN);
  client.configure_product_registration(registration("ai"), MEMBER);
  const std::string invalid = "Protocol: Common requester reply is invalid";
  struct Case {
    std::string name;
    Record sent;
    RawReply answer;
    std::string expected;
  };
  // Rows often differ in one value, such as 1500 against 1499 received bytes. The state
  // "cancelled" fits "cancel" but neither "begin" nor "advance". The oversized replies are padding
  // up to the limit plus one "{", which is not valid JSON either, so the error shows whether the
  // size or the content was judged.
  for (const Case& c : std::vector<Case>{
           {"begin, receiving the declared inputs", begin(),
            json_reply(
                status("receiving", {progress(CONTEXT_ID, 20, 3), progress(INPUT_ID, 10, 0)})),
            "ok"},
           {"begin, another declared size", begin(),
            json_reply(
                status("receiving", {progress(INPUT_ID, 11, 0), progress(CONTEXT_ID, 20, 0)})),
            invalid},
           {"begin, an input missing", begin(),
            json_reply(status("receiving", {progress(INPUT_ID, 10, 0)})), invalid},
           {"begin, prepared as proposed", begin(), json_reply(prepared()), "ok"},
           {"begin, prepared with another media type", begin(),
            json_reply(prepared(
                [](base::JsonArray& objects) { objects[1]["media_type"] = "text/markdown"; })),
            invalid},
           {"begin, cancelled", begin(), json_reply(status("cancelled")), invalid},
           {"chunk acknowledged to its end", chunk(),
            json_reply(status("receiving", {progress(INPUT_ID, 4096, 1500)})), "ok"},
           {"chunk acknowledged one byte short", chunk(),
            json_reply(status("receiving", {progress(INPUT_ID, 4096, 1499)})), invalid},
           {"chunk without its object", chunk(),
            json_reply(status("receiving", {progress(CONTEXT_ID, 4096, 4096)})), invalid},
           {"seal answered receiving", job("seal"), json_reply(status("receiving")), invalid},
           {"cancel answered released", job("cancel"), json_reply(status("released")), invalid},
           {"cancel answered cancelled", job("cancel"), json_reply(status("cancelled")), "ok"},
           {"advance answered cancelled", job("advance"), json_reply(status("cancelled")), invalid},
           {"advance answered for another job", job("advance"),
            json_reply(status("computing", {}, OTHER_JOB)), invalid},
           {"advance answered with a result record", job("advance"),
            json_reply(retirement("retired")), invalid},
           {"advance answered 204", job("advance"), reply(204, ""),
            "Protocol: Common requester response is unavailable"},
           {"advance answered 256 KiB and one byte", job("advance"),
            reply(200, std::string(MAX_REQUESTER_PROFILE_RESPONSE_BYTES, ' ') + "{"),
            "Protocol: Zirad Arado response exceeds its limit"},
           // The result read has the larger bound: the same reply is read, then judged.
           {"result read answered 256 KiB and one byte", result_read(),
            reply(200, std::string(MAX_REQUESTER_PROFILE_RESPONSE_BYTES, ' ') + "{"),
            "Protocol: Zirad Arado returned invalid JSON"},
           {"result read of its range", result_read(), json_reply(chunk_reply('d')), "ok"},
           {"result read of another manifest", result_read(), json_reply(chunk_reply('e')),
            invalid},
           {"retirement not retained", result_retire(), json_reply(retirement("not_retained")),
            "ok"},
           {"the member session refused", job("advance"), reply(403, "{}"),
            "Authorization: Zirad Arado rejected the member session"},
       }) {
    SCOPED_TRACE(c.name);
    agent.answer([&](const SeenRequest&) { return c.answer; });
    EXPECT_EQ(failure([&] { client.compute_requester_command(c.sent); }), c.expected);
    // Checked for refused replies too, since the command has already gone out by the time its
    // answer is judged.
    const SeenRequest seen = agent.last();
    EXPECT_EQ(seen.target, "/razod/v2/compute/requester");
    EXPECT_EQ(seen.header("X-Vellox-Member-Session"), MEMBER);
    // The client sends the validated form of the command inside an envelope, so the expected body
    // takes the command through the same validation.
    EXPECT_EQ(seen.body, format::canonical_json(Json(base::JsonObject{
                             {"format", "vellox-common-compute-requester-request"},
                             {"version", 1},
                             {"command", validate_requester_command(c.sent.raw()).record.raw()}})));
  }

  // The cause of a refused reply names the check that failed.
  agent.answer([](const SeenRequest&) { return json_reply(status("released")); });
  // The outer message is the same for each invalid reply, so the reason is found only in the
  // nested exception. `rethrow_if_nested` returns only when there is no cause, which is why the
  // line after it records a failure.
  try {
    client.compute_requester_command(job("cancel"));
    ADD_FAILURE() << "accepted";
  } catch (const RazodAgentProtocolError& e) {
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const std::invalid_argument& cause) {
      EXPECT_STREQ(cause.what(), "requester state differs from its operation");
    }
  }
}

}  // namespace
}  // namespace vellox::console::razod
