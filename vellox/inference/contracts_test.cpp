/*
 * Pins the behaviour of the inference contract from the outside: which inputs pass, which are
 * refused, and the exact message when several faults compete. Most tests hold a table of inputs
 * with expected messages and run each row through `failure_of`, which turns a refusal into text
 * that can be compared. The field checks come first, then job states, the records built on those
 * checks, and last the body parsers that decode, choose a record and check the pack. Record tests
 * start from valid JSON constants and alter one member through `with`, so a refusal can be traced
 * to that change. Messages are compared whole, so rewording one in the contract means changing its
 * rows here.
 */
#include "vellox/inference/contracts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/inference.hpp"

namespace vellox::inference::contracts {
namespace {

using base::Json;

// Runs `call`, drops its result and gives back the refusal message, or the marker "<accepted>"
// when it returns normally. One string therefore covers both outcomes, and a table row needs no
// separate flag for success.
template <class F>
std::string failure_of(F&& call) {
  try {
    // Only the contract error is caught below. Another exception type leaves this helper and fails
    // the running test, so a parser error that was not turned into a contract error cannot pass
    // for a refusal.
    call();
  } catch (const InferenceContractError& error) {
    return error.what();
  }
  return "<accepted>";
}

Json parse(std::string_view text) { return base::parse_json(text); }

// `count` counts copies of `unit`, not bytes: a two-byte unit repeated 100 times gives 200 bytes.
// The byte limit cases depend on this.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(ContractChecks, BoundedStringCountsBytesAndChecksInOrder) {
  struct Case {
    Json value;
    bool allow_empty;
    std::string expected;
  };
  // The limit is 200 bytes, not characters: 100 two-byte characters fit exactly and 101 make 202
  // bytes. Four-byte characters fit 50 times, and one more "x" makes 201. The row with 300 letters
  // and a NUL breaks two rules and expects the NUL message, which fixes that check ahead of the
  // length check. The NUL is appended as a one-character std::string because a plain "\0" literal
  // would append nothing. `allow_empty` also changes the lower bound printed in the message from 1
  // to 0.
  const Case cases[] = {
      {Json(repeat("\xC3\xA9", 100)), false, "<accepted>"},
      {Json(repeat("\xC3\xA9", 101)), false, "f must contain between 1 and 200 UTF-8 bytes"},
      {Json(""), false, "f must contain between 1 and 200 UTF-8 bytes"},
      {Json(""), true, "<accepted>"},
      {Json(repeat("x", 201)), true, "f must contain between 0 and 200 UTF-8 bytes"},
      {Json(repeat("x", 300) + std::string(1, '\0')), false, "f must not contain NUL"},
      {Json(std::string("\xED\xA0\x80")), false, "f must contain valid Unicode"},
      {Json(repeat("\xF0\x9F\x98\x80", 50)), false, "<accepted>"},
      {Json(repeat("\xF0\x9F\x98\x80", 50) + "x"), false,
       "f must contain between 1 and 200 UTF-8 bytes"},
      {parse("[]"), false, "f must be a string"},
      {Json(" \t\x01"), false, "<accepted>"},
  };
  for (const Case& c : cases) {
    // The braced bounds hold a comma, which the macro tolerates only because it sits inside the
    // parentheses of the `bounded_string` call.
    EXPECT_EQ(failure_of([&] {
                detail::bounded_string(c.value, "f",
                                       {.maximum_bytes = 200, .allow_empty = c.allow_empty});
              }),
              c.expected)
        << base::write_json(c.value);
  }
}

TEST(ContractChecks, IntegerObjectAndDigestChecks) {
  // A wrong type and a value out of range share one message. Booleans do not count as 0 or 1, and
  // 1.0 is refused although its value is whole. The last text is ten times 2^64, so it cannot fit
  // in std::int64_t and must be refused rather than wrapped into the range.
  for (const char* text :
       {"true", "false", "1.0", "1e3", "\"7\"", "11", "-1", "1e400", "184467440737095516160"}) {
    EXPECT_EQ(failure_of([&] { detail::integer(parse(text), "n", {.minimum = 0, .maximum = 10}); }),
              "n must be an integer between 0 and 10")
        << text;
  }
  // Both ends of the range are inclusive; 11 and -1 above are the nearest refused neighbours.
  EXPECT_EQ(detail::integer(Json(0), "n", {.minimum = 0, .maximum = 10}), 0);
  EXPECT_EQ(detail::integer(Json(10), "n", {.minimum = 0, .maximum = 10}), 10);

  for (const char* text : {"[]", "\"x\"", "1", "null"}) {
    EXPECT_EQ(failure_of([&] { detail::object(parse(text), "doc"); }), "doc must be an object");
  }
  EXPECT_EQ(failure_of([&] { detail::object(parse("{}"), "doc"); }), "<accepted>");

  const std::string digest(64, 'a');
  EXPECT_EQ(failure_of([&] { detail::sha256(Json(digest), "d"); }), "<accepted>");
  // The match covers the whole text: 63 and 65 digits fail, and so does a correct digest followed
  // by a newline, which a looser end-of-line match could let through.
  for (const std::string& bad :
       {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), digest + "\n"}) {
    EXPECT_EQ(failure_of([&] { detail::sha256(Json(bad), "d"); }),
              "d must be a lowercase SHA-256 digest");
  }
  // A value that is not a string gets the digest message too, not the "must be a string" message
  // of `bounded_string`.
  EXPECT_EQ(failure_of([&] { detail::sha256(Json(5), "d"); }),
            "d must be a lowercase SHA-256 digest");
}

TEST(ContractChecks, ExactKeysNamesMissingAndUnknownInCodePointOrder) {
  // A misspelt key shows up on both sides: "mode" is missing and "modes" is unknown. The object
  // reference points into a temporary document, which lives until the end of the full expression
  // and so outlasts the check.
  EXPECT_EQ(failure_of([&] {
              detail::exact_keys(parse(R"({"modes":1,"surface":2})").as_object(), "intent",
                                 {"mode", "surface"});
            }),
            "intent keys do not match the contract; missing=['mode'], unknown=['modes']");
  // Unknown keys are listed by code point, not in document or alphabetical order: "Z" (0x5A)
  // precedes "a" (0x61), which precedes "it's". A key that holds an apostrophe is printed in
  // double quotes.
  EXPECT_EQ(failure_of([&] {
              detail::exact_keys(parse(R"({"a":1,"Z":2,"it's":3})").as_object(), "x", {"b"});
            }),
            "x keys do not match the contract; missing=['b'], unknown=['Z', 'a', \"it's\"]");
  // An empty side is still printed, as [], so the message keeps the same shape.
  EXPECT_EQ(failure_of([&] { detail::exact_keys(parse("{}").as_object(), "x", {"k"}); }),
            "x keys do not match the contract; missing=['k'], unknown=[]");
}

TEST(ContractChecks, IdempotencyKeysAndJobIds) {
  struct Case {
    std::string key;
    std::string expected;
  };
  // Spaces are allowed, and so is the control byte 0x07, but tab, newline and 0x1F count as
  // unsupported whitespace. Length is judged before the ASCII rule: 150 two-byte characters are
  // 300 bytes and get the length message, while the five-byte accented key gets the ASCII one.
  const Case cases[] = {
      {" inner space ", "<accepted>"},
      {"bell\x07", "<accepted>"},
      {"tab\there", "Idempotency-Key contains unsupported whitespace"},
      {"line\n", "Idempotency-Key contains unsupported whitespace"},
      {"sep\x1F", "Idempotency-Key contains unsupported whitespace"},
      {"caf\xC3\xA9", "Idempotency-Key must contain ASCII only"},
      {repeat("x", 201), "Idempotency-Key must contain between 1 and 200 UTF-8 bytes"},
      {repeat("\xC3\xA9", 150), "Idempotency-Key must contain between 1 and 200 UTF-8 bytes"},
      {"", "Idempotency-Key must contain between 1 and 200 UTF-8 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { validate_idempotency_key(c.key); }), c.expected) << c.key;
  }
  // The key comes back unchanged, outer spaces included. Trimming it would make " k " and "k" the
  // same key.
  EXPECT_EQ(validate_idempotency_key(" k "), " k ");
  EXPECT_EQ(failure_of([] { validate_idempotency_key(Json(3)); }),
            "Idempotency-Key must be a string");

  EXPECT_EQ(validate_job_id(std::string(32, 'f')), std::string(32, 'f'));
  // Wrong case, wrong length, a leading space and a number all give the one job id message. The
  // space row holds 32 valid digits, so it shows that the pattern is not searched for inside a
  // longer text.
  for (const Json& bad : {Json(std::string(32, 'F')), Json(std::string(31, 'a')),
                          Json(std::string(33, 'a')), Json(" " + std::string(32, 'a')), Json(7)}) {
    EXPECT_EQ(failure_of([&] { validate_job_id(bad); }),
              "job_id must be 32 lowercase hexadecimal characters");
  }
}

TEST(JobStates, TransitionsFollowTheStateMachine) {
  struct Case {
    const char* from;
    const char* to;
    std::string expected;
  };
  // Rejection is reachable from "inspecting" and "admitted" but not straight from "accepted".
  // Cancelling takes two steps: "loading" may go to "cancelling" and that to "cancelled", while
  // "prefill" to "cancelled" is refused. A state cannot move to itself. Both names are looked up
  // before the terminal rule applies, so "failed" to "nonsense" reports an unknown state, not a
  // terminal one. Names are case-sensitive.
  const Case cases[] = {
      {"accepted", "inspecting", "<accepted>"},
      {"inspecting", "rejected", "<accepted>"},
      {"admitted", "rejected", "<accepted>"},
      {"generating", "completed", "<accepted>"},
      {"cancelling", "failed", "<accepted>"},
      {"cancelling", "cancelled", "<accepted>"},
      {"loading", "cancelling", "<accepted>"},
      {"generating", "generating", "invalid inference transition: generating -> generating"},
      {"cancelling", "cancelling", "invalid inference transition: cancelling -> cancelling"},
      {"accepted", "rejected", "invalid inference transition: accepted -> rejected"},
      {"prefill", "cancelled", "invalid inference transition: prefill -> cancelled"},
      {"loading", "accepted", "invalid inference transition: loading -> accepted"},
      {"completed", "failed", "terminal state 'completed' cannot transition"},
      {"failed", "nonsense", "state is not part of the inference state machine"},
      {"Accepted", "inspecting", "state is not part of the inference state machine"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { validate_transition(c.from, c.to); }), c.expected)
        << c.from << " -> " << c.to;
  }
  // Whole-set equality, so a state added to or dropped from the non-terminal set fails here even
  // if no transition row mentions it.
  EXPECT_EQ(NONTERMINAL_STATES,
            (std::set<std::string>{"accepted", "inspecting", "admitted", "loading", "prefill",
                                   "generating", "cancelling"}));
}

TEST(JobStates, PublicErrorCodes) {
  // The optional arguments in these calls select the overload for an already decoded code;
  // `Json(1)` further down selects the one that must also check the JSON type.
  EXPECT_EQ(validate_public_error(std::nullopt, "completed"), std::nullopt);
  EXPECT_EQ(validate_public_error(std::optional<std::string>("queue_full")), "queue_full");
  EXPECT_EQ(failure_of([] {
              validate_public_error(std::optional<std::string>("cancelled"), "completed");
            }),
            "a completed job cannot contain a public error");
  EXPECT_EQ(failure_of([] { validate_public_error(std::optional<std::string>("QUEUE_FULL")); }),
            "public_error is not a stable public error code");
  // A value of the wrong type is reported like an unknown code, so callers see one message for
  // both.
  EXPECT_EQ(failure_of([] { validate_public_error(Json(1)); }),
            "public_error is not a stable public error code");
  EXPECT_EQ(failure_of([] { validate_state(Json(1)); }),
            "state is not part of the inference state machine");
}

// A valid capsule that the table below alters one member at a time. It must itself be accepted, or
// the rows would report its own fault instead of the one they introduce.
const char* const kCapsule = R"({
  "format": "vellox-text-capsule", "version": 0,
  "capsule_id": "1111111111111111111111111111111111111111111111111111111111111111",
  "display_name": "Tiny model", "source_class": "lmstudio", "identity_strength": "file_fingerprint",
  "files": [{"ordinal": 0, "bytes": 10, "fingerprint": "file-v1:a"},
            {"ordinal": 1, "bytes": 20, "fingerprint": "file-v1:b"}],
  "gguf": {"architecture": "llama", "quantization": "Q4_K_M", "training_context": 4096,
           "tensor_schema_sha256": null},
  "dialogue_profile": "stock"})";

// Changes one member of a document given as text, by a path of keys.
Json with(const char* document, std::initializer_list<std::string_view> path, Json value) {
  // The text is parsed afresh on each call, so edits made for one row cannot leak into another.
  Json doc = parse(document);
  Json* at = &doc;
  std::size_t i = 0;
  for (std::string_view key : path) {
    // `i` counts the keys used so far. Earlier keys only step down into nested objects and must
    // already exist; the last key names the member to change. For {"gguf", "training_context"} the
    // first pass moves `at` to the gguf object and the second writes there.
    if (++i == path.size()) {
      // A null value with a leading "-" on the last key means removal, and the dash is cut off
      // before the erase. Without the dash, null is stored as a real value: {"task", "model_id"}
      // with `Json()` gives an explicit null, while {"gguf", "-tensor_schema_sha256"} leaves the
      // key out. The contract treats these two cases differently, so both must be expressible.
      if (value.is_null() && key.starts_with("-")) {
        at->as_object().erase(key.substr(1));
      } else {
        // Adds the key if it is absent and replaces it otherwise, which lets rows introduce
        // unknown keys such as "extra". `value` is moved from, which is fine because the loop ends
        // right after.
        at->as_object().insert_or_assign(key, std::move(value));
      }
      break;
    }
    at = at->find(key);
  }
  return doc;
}

TEST(CapsuleRecords, RoundTripAndRefusals) {
  const Json document = parse(kCapsule);
  const TextCapsuleV0 capsule = TextCapsuleV0::from_dict(document);
  // Comparing the whole document also checks that an absent tensor schema digest is written back
  // as an explicit null. The key may not be left out, as a row in the table below shows.
  EXPECT_EQ(capsule.to_dict(), document);
  EXPECT_EQ(capsule.tensor_schema_sha256, std::nullopt);
  EXPECT_EQ(TextCapsuleV0::from_dict(capsule.to_dict()), capsule);

  // These ordinals form the right set but in the wrong order, so each must equal its position in
  // the list. The next list is ascending but skips 1, which is refused as well.
  const Json files_10 = parse(R"([{"ordinal":1,"bytes":1,"fingerprint":"a"},
                                  {"ordinal":0,"bytes":1,"fingerprint":"b"}])");
  const Json files_02 = parse(R"([{"ordinal":0,"bytes":1,"fingerprint":"a"},
                                  {"ordinal":2,"bytes":1,"fingerprint":"b"}])");
  // One entry over the limit of 128, with ordinals 0 to 128 that are otherwise correct, so the
  // count is the only fault.
  base::JsonArray files_129;
  for (int i = 0; i < 129; ++i) {
    files_129.push_back(base::JsonObject{{"ordinal", i}, {"bytes", 1}, {"fingerprint", "f"}});
  }
  const std::string count = "TextCapsule files must contain between 1 and 128 entries";
  struct Case {
    Json document;
    std::string expected;
  };
  // The `false` version row checks that a boolean is not taken for the number 0. An array as
  // source class, and an object as files, get the same messages as an unsupported value or a bad
  // count, so the type check has no message of its own there. The training context row is one
  // above the inclusive maximum of 16777216.
  const Case cases[] = {
      {with(kCapsule, {"version"}, Json(1)), "unsupported TextCapsule format or version"},
      {with(kCapsule, {"version"}, Json(false)), "unsupported TextCapsule format or version"},
      {with(kCapsule, {"format"}, Json("x")), "unsupported TextCapsule format or version"},
      {with(kCapsule, {"source_class"}, Json("vellox")), "<accepted>"},
      {with(kCapsule, {"source_class"}, Json("Vellox")), "unsupported TextCapsule source_class"},
      {with(kCapsule, {"source_class"}, parse("[]")), "unsupported TextCapsule source_class"},
      {with(kCapsule, {"files"}, files_10),
       "TextCapsule file ordinals must be contiguous from zero"},
      {with(kCapsule, {"files"}, files_02),
       "TextCapsule file ordinals must be contiguous from zero"},
      {with(kCapsule, {"files"}, Json(files_129)), count},
      {with(kCapsule, {"files"}, parse("[]")), count},
      {with(kCapsule, {"files"}, parse("{}")), count},
      {with(kCapsule, {"gguf", "-tensor_schema_sha256"}, Json()),
       "TextCapsule gguf keys do not match the contract; missing=['tensor_schema_sha256'], "
       "unknown=[]"},
      {with(kCapsule, {"gguf", "tensor_schema_sha256"}, Json(std::string(64, 'A'))),
       "gguf.tensor_schema_sha256 must be a lowercase SHA-256 digest"},
      {with(kCapsule, {"gguf", "training_context"}, Json(16777217)),
       "gguf.training_context must be an integer between 1 and 16777216"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { TextCapsuleV0::from_dict(c.document); }), c.expected)
        << base::write_json(c.document);
  }
  // Dropping the last entry leaves ordinals 0 to 127, exactly the permitted 128 files, so the
  // limit is tested from both sides.
  files_129.pop_back();
  const TextCapsuleV0 wide = TextCapsuleV0::from_dict(with(kCapsule, {"files"}, Json(files_129)));
  EXPECT_EQ(wide.files.size(), 128u);
  // The other branch of the optional digest: when present, it must survive the round trip as a
  // string.
  const Json pinned = with(kCapsule, {"gguf", "tensor_schema_sha256"}, Json(std::string(64, 'b')));
  EXPECT_EQ(TextCapsuleV0::from_dict(pinned).to_dict(), pinned);
}

const char* const kLocal = R"({"model_id":
  "2222222222222222222222222222222222222222222222222222222222222222",
  "input": {"kind": "text", "text": "Hello"},
  "intent": {"surface": "model_lab", "pack_id": "writing.basic-1", "pack_version": 3,
             "mode": "benchmark", "trial_profile": "reproducible"}})";

// Names a task family and language where the local body names a model. Its optional model pin
// belongs inside "task", not at the top level.
const char* const kTask = R"({"task": {"family": "code", "language": "pt-BR"},
  "input": {"kind": "text", "text": "Hello"},
  "intent": {"surface": "model_lab", "pack_id": "writing.basic-1", "pack_version": 3,
             "mode": "guided", "trial_profile": "explore"}})";

TEST(RequestRecords, RoundTripAndDigest) {
  const Json local = parse(kLocal);
  const auto request = CreateLocalInferenceRequestV1::from_dict(local);
  EXPECT_EQ(request.to_dict(), local);
  // Canonical form, computed independently: keys sorted at every level, one newline at the end.
  EXPECT_EQ(
      request.request_sha256(),
      format::sha256_bytes(
          std::string(R"({"input":{"kind":"text","text":"Hello"},"intent":{"mode":"benchmark",)"
                      R"("pack_id":"writing.basic-1","pack_version":3,"surface":"model_lab",)"
                      R"("trial_profile":"reproducible"},"model_id":")") +
          std::string(64, '2') + "\"}\n"));
  // The same request with its members in another order at each level. The digest must depend on
  // the content alone, or a client that orders its keys differently would appear to send a
  // different request.
  const auto reordered = CreateLocalInferenceRequestV1::from_dict(parse(R"({"intent":
    {"trial_profile": "reproducible", "mode": "benchmark", "pack_version": 3,
     "pack_id": "writing.basic-1", "surface": "model_lab"},
    "input": {"text": "Hello", "kind": "text"},
    "model_id": "2222222222222222222222222222222222222222222222222222222222222222"})"));
  EXPECT_EQ(reordered.request_sha256(), request.request_sha256());

  const Json task = parse(kTask);
  // With no model pinned, the key is left out of the output rather than written as null. This
  // differs from the capsule's tensor schema digest and matters because an explicit null would be
  // refused when read back.
  const auto unpinned = CreateTaskInferenceRequestV1::from_dict(task);
  EXPECT_EQ(unpinned.to_dict(), task);
  const Json pinned_doc = with(kTask, {"task", "model_id"}, Json(std::string(64, 'c')));
  const auto pinned = CreateTaskInferenceRequestV1::from_dict(pinned_doc);
  EXPECT_EQ(pinned.to_dict(), pinned_doc);
  // The pin is part of the digest, so adding one to an otherwise equal request makes it a
  // different request.
  EXPECT_NE(pinned.request_sha256(), unpinned.request_sha256());
}

TEST(RequestRecords, Refusals) {
  struct Case {
    Json document;
    bool task;
    std::string expected;
  };
  const std::string text_bytes = "input.text must contain between 1 and 196608 UTF-8 bytes";
  // An explicit null model pin is refused although leaving the key out is allowed. The language
  // rows admit two or three lowercase letters; the base document adds a hyphen and an uppercase
  // region, and lowercase or underscored regions fail. An empty pack id gets the length message,
  // so length is checked before the pattern. The text limit is in bytes: 49152 four-byte
  // characters make exactly 196608, and one more makes 196612.
  const Case cases[] = {
      {with(kTask, {"task", "model_id"}, Json()), true,
       "task.model_id must be a lowercase SHA-256 digest"},
      {with(kTask, {"model_id"}, Json(std::string(64, 'c'))), true,
       "CreateTaskInferenceRequest v1 keys do not match the contract; missing=[], "
       "unknown=['model_id']"},
      {with(kTask, {"task", "language"}, Json("en")), true, "<accepted>"},
      {with(kTask, {"task", "language"}, Json("haw")), true, "<accepted>"},
      {with(kTask, {"task", "language"}, Json("EN")), true, "unsupported task language"},
      {with(kTask, {"task", "language"}, Json("en-us")), true, "unsupported task language"},
      {with(kTask, {"task", "language"}, Json("en_US")), true, "unsupported task language"},
      {with(kTask, {"task", "language"}, Json("e")), true, "unsupported task language"},
      {with(kTask, {"task", "language"}, Json("english")), true, "unsupported task language"},
      {with(kTask, {"task", "family"}, Json("Code")), true, "unsupported task family"},
      {with(kTask, {"task", "family"}, Json(2)), true, "unsupported task family"},
      {with(kLocal, {"intent", "pack_id"}, Json("-pack")), false,
       "intent.pack_id is not a canonical identifier"},
      {with(kLocal, {"intent", "pack_id"}, Json("Pack")), false,
       "intent.pack_id is not a canonical identifier"},
      {with(kLocal, {"intent", "pack_id"}, Json("")), false,
       "intent.pack_id must contain between 1 and 128 UTF-8 bytes"},
      {with(kLocal, {"intent", "pack_version"}, Json(true)), false,
       "intent.pack_version must be an integer between 1 and 2147483647"},
      {with(kLocal, {"intent", "pack_version"}, Json(2147483648LL)), false,
       "intent.pack_version must be an integer between 1 and 2147483647"},
      {with(kLocal, {"intent", "pack_version"}, Json(2147483647LL)), false, "<accepted>"},
      {with(kLocal, {"intent", "mode"}, parse("[]")), false, "intent.mode is unsupported"},
      {with(kLocal, {"intent", "surface"}, Json("lab")), false,
       "intent.surface must be model_lab in v1"},
      {with(kLocal, {"input", "text"}, Json(repeat("x", 196608))), false, "<accepted>"},
      {with(kLocal, {"input", "text"}, Json(repeat("x", 196609))), false, text_bytes},
      {with(kLocal, {"input", "text"}, Json(repeat("\xF0\x9F\x98\x80", 49152))), false,
       "<accepted>"},
      {with(kLocal, {"input", "text"}, Json(repeat("\xF0\x9F\x98\x80", 49153))), false, text_bytes},
      {with(kLocal, {"input", "kind"}, Json("image")), false, "input.kind must be text in v1"},
      {with(kLocal, {"extra"}, Json(1)), false,
       "CreateLocalInferenceRequest v1 keys do not match the contract; missing=[], "
       "unknown=['extra']"},
  };
  for (const Case& c : cases) {
    // The two record types have no common base, so the row's flag picks which decoder runs.
    EXPECT_EQ(failure_of([&] {
                if (c.task) {
                  CreateTaskInferenceRequestV1::from_dict(c.document);
                } else {
                  CreateLocalInferenceRequestV1::from_dict(c.document);
                }
              }),
              c.expected)
        << base::write_json(c.document);
  }
}

TEST(RequestBodies, LoaderRefusesInTheContractOrder) {
  // Two brackets and 262142 spaces make exactly 262144 bytes of valid JSON, so adding one space
  // breaks the size rule and nothing else.
  const std::string big = "[" + repeat(" ", MAX_HTTP_BODY_BYTES - 2) + "]";
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::string size = "request body must contain between 1 and 262144 bytes";
  const std::string bad_json = "request body must be bounded valid JSON";
  const Case cases[] = {
      {"", size},
      {big, "<accepted>"},
      {big + " ", size},
      {"\xFF" + repeat(" ", MAX_HTTP_BODY_BYTES), size},
      {"\xFF", "request body must be valid UTF-8"},
      {"\"\xED\xA0\x80\"", "request body must be valid UTF-8"},
      {"\xEF\xBB\xBF{}", bad_json},
      {" ", bad_json},
      {"{} x", bad_json},
      {"{\"a\":", bad_json},
      {"\"tab\there\"", bad_json},
      {R"({"a":1,"a":2})", "request JSON contains duplicate key 'a'"},
      {R"({"a":1,"\u0061":2})", "request JSON contains duplicate key 'a'"},
      {R"([{"a":1},{"a":2}])", "<accepted>"},
      {R"({"a":1,"a":{"b":1,"b":2}})", "request JSON contains duplicate key 'b'"},
      {R"({"a":1,"a":2} x)", "request JSON contains duplicate key 'a'"},
      {R"({"a":1,"a":2)", bad_json},
      {R"({"a":1,"a":2,"b":NaN})", "request JSON contains unsupported constant NaN"},
      {R"([1, Infinity])", "request JSON contains unsupported constant Infinity"},
      {R"({"x":-Infinity})", "request JSON contains unsupported constant -Infinity"},
      {R"("NaN")", "<accepted>"},
      {"1e400", "<accepted>"},
      {repeat("[", 1000) + repeat("]", 1000), "<accepted>"},
      {repeat("[", 1001) + repeat("]", 1001), bad_json},
      {"01", bad_json},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { detail::load_request_json(c.body); }), c.expected)
        << c.body.substr(0, 40);
  }
  // The loader keeps the kind of number instead of normalising it. The later integer check needs
  // this to tell 2.0 from 2 and to refuse a value too large for 64 bits.
  EXPECT_TRUE(detail::load_request_json("2.0").is_float());
  EXPECT_TRUE(detail::load_request_json("184467440737095516160").is_big_integer());
  // A lone surrogate escape reaches the string checks, which refuse it; a pair is one character.
  const Json lone = detail::load_request_json(R"("\ud800")");
  EXPECT_EQ(failure_of([&] { detail::bounded_string(lone, "s", {.maximum_bytes = 10}); }),
            "s must contain valid Unicode");
  // The two escapes combine as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in
  // UTF-8.
  EXPECT_EQ(detail::load_request_json(R"("\ud83d\ude00")").as_string(), "\xF0\x9F\x98\x80");
}

TEST(RequestBodies, ParsersChooseTheRequestAndCheckThePack) {
  // One pack with one accepted version, matching the pack id and version in both base bodies.
  const KnownPackVersions known = {{"writing.basic-1", {3}}};
  const auto local = parse_create_local_inference_request_body_v1(kLocal, known);
  EXPECT_EQ(local.intent.pack_version, 3);
  const auto task = parse_create_inference_request_body_v1(kTask, known);
  // An assertion rather than an expectation: if the wrong alternative was chosen, the rest of this
  // test is skipped.
  ASSERT_TRUE(std::holds_alternative<CreateTaskInferenceRequestV1>(task));
  EXPECT_TRUE(std::holds_alternative<CreateLocalInferenceRequestV1>(
      parse_create_inference_request_body_v1(kLocal, known)));

  const std::string unknown = "intent references an unknown Model Lab pack/version";
  // An empty map accepts no pack at all. The next case knows the pack but only at version 4, while
  // the body asks for 3; both give the same message.
  EXPECT_EQ(failure_of([] { parse_create_local_inference_request_body_v1(kLocal, {}); }), unknown);
  EXPECT_EQ(failure_of([] {
              parse_create_inference_request_body_v1(kTask, {{"writing.basic-1", {4}}});
            }),
            unknown);
  EXPECT_EQ(failure_of([&] { parse_create_local_inference_request_body_v1(kTask, known); }),
            "CreateLocalInferenceRequest v1 keys do not match the contract; missing=['model_id'], "
            "unknown=['task']");
  // The record's own faults come before the pack check.
  const std::string bad_input = base::write_json(with(kLocal, {"input", "kind"}, Json("x")));
  // The empty map would refuse this body as well, so seeing the input message proves the order.
  EXPECT_EQ(failure_of([&] { parse_create_inference_request_body_v1(bad_input, {}); }),
            "input.kind must be text in v1");
  // null has no "task" member, so it takes the local path and is refused there for not being an
  // object.
  EXPECT_EQ(failure_of([] { parse_create_inference_request_body_v1("null", {}); }),
            "CreateLocalInferenceRequest v1 must be an object");
  // Version 3 is known, so only the type can be at fault: 3.0 must stay a float through writing
  // and parsing, and must not be matched to 3 by value.
  const std::string float_version =
      base::write_json(with(kLocal, {"intent", "pack_version"}, Json(3.0)));
  EXPECT_EQ(failure_of([&] { parse_create_inference_request_body_v1(float_version, known); }),
            "intent.pack_version must be an integer between 1 and 2147483647");
  // Checked at compile time: the name in the outer namespace is the same type, so a handler
  // written with either spelling catches the same errors.
  static_assert(std::is_same_v<vellox::inference::InferenceContractError, InferenceContractError>);
}

}  // namespace
}  // namespace vellox::inference::contracts
