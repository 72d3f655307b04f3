/*
 * Runs the single-file envelope validator and its seal function against a sample envelope and
 * small changes to it. Each table case takes a fresh sample, applies one change to the extension,
 * the entries or both, and has the validator's verdict turned into a text that is compared whole.
 * The accepting test recomputes the seal after the change, while the refusing test leaves the old
 * one in place. The seal function is also checked against the hash of a canonical text written out
 * by hand, so a change in the serialised form shows up here.
 */
#include "vellox/archive/zediduradi_contract.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::zediduradi_contract {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Both have the required 64 lower-case digits but differ from each other, so a case can put one
// where the other belongs and get a well-formed value that merely fails to match.
const std::string SOURCE_DIGEST(64, 'a');
const std::string PAYLOAD_DIGEST(64, 'b');

using testing::Envelope;

// An old seal may still be present, since the hash skips that member. Everything else in the
// extension must be final before this call, because a later change leaves the seal stale.
void seal(Envelope& envelope) {
  envelope.extension["contract_sha256"] = zediduradi_contract_sha256(envelope.extension);
}

// A consistent envelope: a GGUF source packed into a 4096-byte payload, the container holding
// the payload and its folder.
Envelope valid_envelope() { return testing::sample_zediduradi_envelope(); }

// "ok", or the failure's class and message.
std::string outcome(const Envelope& envelope) {
  // The class name goes into the text, so a case fails when the right message arrives under the
  // wrong class. An exception of another type is not caught here and fails the running test.
  try {
    validate_zediduradi_extension(envelope.extension, envelope.entries);
    return "ok";
  } catch (const errors::UnsafePathError& error) {
    return std::string("UnsafePathError: ") + error.what();
  } catch (const errors::FormatError& error) {
    return std::string("FormatError: ") + error.what();
  }
}

// These helpers return references into the envelope, so assigning through them changes it in
// place. That also lets a case replace the whole object with a value of another type.
Json& source(Envelope& e) { return e.extension["source"]; }
Json& payload(Envelope& e) { return e.extension["archive"]; }
// Index 1 relies on the sample listing the folder first and the payload file second. The "no file
// entry" case leans on the same order when it removes the last entry.
Json& payload_entry(Envelope& e) { return e.entries.as_array()[1]; }

// The expected digest is built from literal text rather than from the serialiser, which pins the
// details that decide the hash: sorted keys at both levels, no blanks, and a closing line feed.
TEST(ZediduradiContract, DigestSealsTheSortedCanonicalTextWithoutItsOwnMember) {
  const Envelope envelope = valid_envelope();
  const std::string text =
      R"({"archive":{"bytes":4096,"entry":"zediduradi/payload.vxintra",)"
      R"("format":"vellox-intramodel-experiment","magic":"VXINTRA1","sha256":")" +
      PAYLOAD_DIGEST +
      R"(","version":1},"format":"vellox-intramodel-envelope","label":"qwen-7b.Q4_K",)"
      R"("method":"zediduradi-v1","required_parents":[],"self_contained":true,)"
      R"("source":{"bytes":10000,"container":"gguf","filename":"model.gguf","sha256":")" +
      SOURCE_DIGEST + R"("},"version":1})" + "\n";
  const std::string expected = base::sha256_hex(base::as_bytes(text));
  // This reads the seal stored in the sample. The next check calls the function on a copy without
  // that member and must reach the same digest, so a writer can compute the seal before the member
  // exists.
  EXPECT_EQ(envelope.extension.find("contract_sha256")->as_string(), expected);

  Json unsealed = envelope.extension;
  unsealed.as_object().erase("contract_sha256");
  EXPECT_EQ(zediduradi_contract_sha256(unsealed), expected);

  // Only the seal itself is left out: a member of any other name is hashed.
  unsealed["notes"] = "x";
  EXPECT_NE(zediduradi_contract_sha256(unsealed), expected);
  EXPECT_THROW(zediduradi_contract_sha256(Json(JsonArray{})), std::invalid_argument);
}

// These cases sit on the accepting side of a limit whose other side is mostly found in the refusal
// table: a label of 128 characters passes and one of 129 does not, a source of 0 bytes passes and
// one of -1 does not.
TEST(ZediduradiContract, AcceptsTheConsistentEnvelopeAndItsBoundaryValues) {
  EXPECT_EQ(outcome(valid_envelope()), "ok");
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
  };
  // The large source size is 2 to the power of 70, which no 64-bit integer can hold, so the
  // validator must not narrow "bytes" before judging it.
  const std::vector<Case> cases = {
      {"label of 128 characters",
       [](Envelope& e) { e.extension["label"] = std::string(128, 'a'); }},
      {"empty source", [](Envelope& e) { source(e)["bytes"] = 0; }},
      {"source beyond 64 bits",
       [](Envelope& e) { source(e)["bytes"] = Json::integer_from_text("1180591620717411303424"); }},
      {"safetensors source", [](Envelope& e) { source(e)["container"] = "safetensors"; }},
      {"one-byte payload",
       [](Envelope& e) {
         // The size in the entry has to follow, because the payload's "bytes" and the entry's
         // "size" must agree. One byte is the smallest payload accepted.
         payload(e)["bytes"] = 1;
         payload_entry(e)["size"] = 1;
       }},
      {"versions written as floats",
       [](Envelope& e) {
         // Versions are compared as numbers, so 1.0 counts as 1. Byte counts are stricter: the
         // refusal table expects 1.0 as source "bytes" to be malformed.
         e.extension["version"] = 1.0;
         payload(e)["version"] = 1.0;
       }},
      {"more directory entries",
       [](Envelope& e) {
         // Only file entries take part in the binding, so a further directory does no harm, even
         // without a size or digest.
         e.entries.as_array().push_back(JsonObject{{"path", "other"}, {"type", "directory"}});
       }},
  };
  for (const Case& c : cases) {
    // All cases share one expectation, so without the name in the trace a failure would not tell
    // which case broke.
    SCOPED_TRACE(c.name);
    Envelope envelope = valid_envelope();
    c.change(envelope);
    // The seal must come after the change. With the sample's old seal, a changed label or size
    // would be refused as an inconsistent digest.
    seal(envelope);
    EXPECT_EQ(outcome(envelope), "ok");
  }
}

// Where a case carries two faults, the expected message also fixes which check runs first, so
// reordering the validator's checks can break this test even if each check still works.
TEST(ZediduradiContract, RefusesEachFaultWithTheMessageOfTheFirstFailingCheck) {
  const std::string malformed = "FormatError: zediduradi envelope metadata is malformed";
  const std::string unsupported = "FormatError: zediduradi envelope contract is unsupported";
  const std::string unsafe_label = "FormatError: zediduradi envelope label is unsafe";
  const std::string bad_source = "FormatError: zediduradi source descriptor is malformed";
  const std::string bad_payload = "FormatError: zediduradi payload descriptor is malformed";
  const std::string unbound = "FormatError: zediduradi envelope does not bind its payload entry";
  const std::string stale = "FormatError: zediduradi envelope contract digest is inconsistent";
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
    std::string expected;
  };
  // The seal is never recomputed: every fault before the digest check must be reported as itself.
  const std::vector<Case> cases = {
      {"array", [](Envelope& e) { e.extension = JsonArray{}; }, malformed},
      {"string", [](Envelope& e) { e.extension = "zediduradi"; }, malformed},
      {"null", [](Envelope& e) { e.extension = nullptr; }, malformed},
      {"tenth member", [](Envelope& e) { e.extension["notes"] = "x"; }, malformed},
      {"no seal", [](Envelope& e) { e.extension.as_object().erase("contract_sha256"); }, malformed},

      {"version 2", [](Envelope& e) { e.extension["version"] = 2; }, unsupported},
      {"version true", [](Envelope& e) { e.extension["version"] = true; }, unsupported},
      {"other method", [](Envelope& e) { e.extension["method"] = "zediduradi-v2"; }, unsupported},
      {"other format", [](Envelope& e) { e.extension["format"] = "vellox"; }, unsupported},
      {"not self-contained", [](Envelope& e) { e.extension["self_contained"] = false; },
       unsupported},
      {"self-contained as 1", [](Envelope& e) { e.extension["self_contained"] = 1; }, unsupported},
      {"parents null", [](Envelope& e) { e.extension["required_parents"] = nullptr; }, unsupported},
      {"one parent", [](Envelope& e) { e.extension["required_parents"] = JsonArray{"p"}; },
       unsupported},
      {"bad contract before bad label",
       [](Envelope& e) {
         // Either fault alone would be refused, with different messages. Expecting the contract
         // message shows that the version is judged before the label.
         e.extension["version"] = 2;
         e.extension["label"] = "";
       },
       unsupported},

      {"label of 129", [](Envelope& e) { e.extension["label"] = std::string(129, 'a'); },
       unsafe_label},
      {"empty label", [](Envelope& e) { e.extension["label"] = ""; }, unsafe_label},
      {"label starting with .", [](Envelope& e) { e.extension["label"] = ".a"; }, unsafe_label},
      {"label starting with _", [](Envelope& e) { e.extension["label"] = "_a"; }, unsafe_label},
      {"label starting with -", [](Envelope& e) { e.extension["label"] = "-a"; }, unsafe_label},
      {"label with a space", [](Envelope& e) { e.extension["label"] = "a b"; }, unsafe_label},
      {"label with a slash", [](Envelope& e) { e.extension["label"] = "a/b"; }, unsafe_label},
      {"label with a non-ASCII letter", [](Envelope& e) { e.extension["label"] = "mod\u00e8le"; },
       unsafe_label},
      {"label not a string", [](Envelope& e) { e.extension["label"] = 7; }, unsafe_label},

      {"source not an object", [](Envelope& e) { source(e) = JsonArray{}; }, bad_source},
      {"source with a fifth member", [](Envelope& e) { source(e)["name"] = "x"; }, bad_source},
      {"container in capitals", [](Envelope& e) { source(e)["container"] = "GGUF"; }, bad_source},
      {"container pytorch", [](Envelope& e) { source(e)["container"] = "pytorch"; }, bad_source},
      {"container an array", [](Envelope& e) { source(e)["container"] = JsonArray{"gguf"}; },
       bad_source},
      {"empty file name", [](Envelope& e) { source(e)["filename"] = ""; }, bad_source},
      {"file name with a folder", [](Envelope& e) { source(e)["filename"] = "dir/model.gguf"; },
       bad_source},
      {"file name not a string", [](Envelope& e) { source(e)["filename"] = 5; }, bad_source},
      {"file name ..", [](Envelope& e) { source(e)["filename"] = ".."; },
       "UnsafePathError: unsafe archive path: '..'"},
      {"file name .", [](Envelope& e) { source(e)["filename"] = "."; },
       "UnsafePathError: unsafe archive path: '.'"},
      {"absolute file name", [](Envelope& e) { source(e)["filename"] = "/model.gguf"; },
       "UnsafePathError: unsafe archive path: '/model.gguf'"},
      {"file name with a backslash", [](Envelope& e) { source(e)["filename"] = "a\\b"; },
       "UnsafePathError: unsafe archive path: 'a\\\\b'"},
      {"file name with a trailing slash", [](Envelope& e) { source(e)["filename"] = "model/"; },
       "UnsafePathError: non-canonical archive path: 'model/'"},
      {"source bytes -1", [](Envelope& e) { source(e)["bytes"] = -1; }, bad_source},
      {"source bytes 1.0", [](Envelope& e) { source(e)["bytes"] = 1.0; }, bad_source},
      {"source bytes true", [](Envelope& e) { source(e)["bytes"] = true; }, bad_source},
      {"source bytes text", [](Envelope& e) { source(e)["bytes"] = "10"; }, bad_source},
      {"source digest in capitals", [](Envelope& e) { source(e)["sha256"] = std::string(64, 'A'); },
       bad_source},
      {"source digest of 63", [](Envelope& e) { source(e)["sha256"] = std::string(63, 'a'); },
       bad_source},
      {"source digest of 65", [](Envelope& e) { source(e)["sha256"] = std::string(65, 'a'); },
       bad_source},
      {"bad source before bad payload",
       [](Envelope& e) {
         // Both descriptors are broken here, and the source must be the one reported.
         source(e)["bytes"] = -1;
         payload(e)["bytes"] = 0;
       },
       bad_source},

      {"payload not an object", [](Envelope& e) { payload(e) = "payload"; }, bad_payload},
      {"payload without magic", [](Envelope& e) { payload(e).as_object().erase("magic"); },
       bad_payload},
      {"other entry", [](Envelope& e) { payload(e)["entry"] = "zediduradi/other.vxintra"; },
       bad_payload},
      {"other index format", [](Envelope& e) { payload(e)["format"] = "vellox"; }, bad_payload},
      {"other magic", [](Envelope& e) { payload(e)["magic"] = "VXINTRA2"; }, bad_payload},
      {"index version 2", [](Envelope& e) { payload(e)["version"] = 2; }, bad_payload},
      {"empty payload",
       [](Envelope& e) {
         // Both sizes become 0 so that they still agree. The refusal must then come from the lower
         // limit of 1 and not from a mismatch with the entry.
         payload(e)["bytes"] = 0;
         payload_entry(e)["size"] = 0;
       },
       bad_payload},
      {"payload bytes true", [](Envelope& e) { payload(e)["bytes"] = true; }, bad_payload},
      {"payload digest of 65", [](Envelope& e) { payload(e)["sha256"] = std::string(65, 'b'); },
       bad_payload},
      {"bad payload before a missing entry",
       [](Envelope& e) {
         // Without any entries the binding would fail as well, so this message proves that the
         // payload descriptor is checked first.
         payload(e)["magic"] = "GGUF";
         e.entries = JsonArray{};
       },
       bad_payload},

      {"no file entry", [](Envelope& e) { e.entries.as_array().pop_back(); }, unbound},
      {"a second file",
       [](Envelope& e) {
         // The payload's own entry stays correct. The extra file alone breaks the binding, because
         // the envelope may hold no file besides its payload.
         e.entries.as_array().push_back(JsonObject{
             {"path", "notes.txt"}, {"type", "file"}, {"size", 1}, {"sha256", SOURCE_DIGEST}});
       },
       unbound},
      {"payload at another path",
       [](Envelope& e) { payload_entry(e)["path"] = "zediduradi/other.vxintra"; }, unbound},
      {"payload of another size", [](Envelope& e) { payload_entry(e)["size"] = 4095; }, unbound},
      {"payload with another digest",
       [](Envelope& e) { payload_entry(e)["sha256"] = SOURCE_DIGEST; }, unbound},
      {"entry without a digest", [](Envelope& e) { payload_entry(e).as_object().erase("sha256"); },
       unbound},

      {"label changed after sealing", [](Envelope& e) { e.extension["label"] = "other"; }, stale},
      {"source changed after sealing", [](Envelope& e) { source(e)["bytes"] = 10001; }, stale},
      {"seal in capitals",
       [](Envelope& e) {
         // The seal is compared as text, so capitals make it differ although they spell the same
         // number. No hashed member changes, which leaves the letter case as the only fault.
         std::string seal = e.extension["contract_sha256"].as_string();
         for (char& c : seal) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         e.extension["contract_sha256"] = seal;
       },
       stale},
      {"seal not a string", [](Envelope& e) { e.extension["contract_sha256"] = nullptr; }, stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table's changes are destructive, so each case needs its own envelope; a shared one would
    // carry the faults of earlier cases along.
    Envelope envelope = valid_envelope();
    c.change(envelope);
    EXPECT_EQ(outcome(envelope), c.expected);
  }
}

}  // namespace
}  // namespace vellox::zediduradi_contract
