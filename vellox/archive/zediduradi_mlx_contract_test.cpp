/*
 * Tests the validation of the metadata envelope that describes a model folder stored in an
 * archive, under an MLX contract and a safetensors contract. One fixture builds a consistent pair
 * of extension and container entries. The tests change one aspect of it through small accessors,
 * recompute the two digests where the case calls for it, and compare the validator's result as
 * text. Because the exact message is compared, the tests fix the order of the checks as well as
 * their existence. Separate tests cover the digests themselves, the conversion of member paths and
 * the hashing of files.
 */
#include "vellox/archive/zediduradi_mlx_contract.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::zediduradi_mlx_bundle {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// The three digests differ from each other, so a check that compares the wrong pair cannot pass by
// accident. They consist of digits only and have no capital form, which is why the cases about
// capitals bring their own strings of 'A' or 'F'.
const std::string CONFIG_DIGEST(64, '1');
const std::string WEIGHTS_DIGEST(64, '2');
const std::string PAYLOAD_DIGEST(64, '3');
// Built from the archive root, the reserved folder, the source path and a suffix:
// "sub/model.safetensors" becomes "model/.vellox-intramodel/sub/model.safetensors.vxintra".
const std::string PAYLOAD_MEMBER = "model/.vellox-intramodel/sub/model.safetensors.vxintra";

// The two inputs of the validator. They describe the same files from two sides and have to agree,
// so a test that alters a size or digest on one side must alter the other too, unless the mismatch
// is what it tests.
struct Envelope {
  // The metadata under test, which carries both digests once sealed.
  Json extension;
  // The container's listing of files and folders, which neither digest covers.
  Json entries;
};

// A raw file is stored under the archive root at its own path, so "config.json" has the entry
// "model/config.json". The mode is written in octal here but becomes the number 420 in the JSON.
Json raw_file(const std::string& path, std::int64_t size, const std::string& digest) {
  return JsonObject{{"path", path},
                    {"mode", 0644},
                    {"size", size},
                    {"sha256", digest},
                    {"storage", JsonObject{{"kind", "raw"}, {"entry", "model/" + path}}}};
}

// The size and digest here belong to the encoded payload, not to the source file. The source
// values stay in the file descriptor that holds this storage object.
Json encoded_storage(const std::string& entry, std::int64_t bytes, const std::string& digest) {
  return JsonObject{{"kind", "zediduradi"},
                    {"entry", entry},
                    {"container", "safetensors"},
                    {"format", "vellox-intramodel-experiment"},
                    {"magic", "VXINTRA1"},
                    {"version", 1},
                    {"bytes", bytes},
                    {"sha256", digest}};
}

// The path of a container entry includes the archive root, unlike the path in a source descriptor,
// which is relative to it.
Json file_entry(const std::string& path, const Json& size, const std::string& digest) {
  return JsonObject{{"path", path}, {"type", "file"}, {"size", size}, {"sha256", digest}};
}

Json directory_entry(const std::string& path) {
  return JsonObject{{"path", path}, {"type", "directory"}, {"size", 0}};
}

// The tree digest as written by a folder manifest: directories as stored, files without storage.
std::string tree_digest(const Json& source) { return testing::directory_tree_sha256(source); }

// Writes both digests, and has to run after the last change to the extension. The tree digest
// comes first because the contract digest covers the source object that contains it; in the
// reverse order the contract digest would be stale at once. It may be repeated on a sealed
// envelope. The extension must be an object, since members are looked up and added by name.
void seal(Envelope& envelope) {
  Json& source = envelope.extension["source"];
  source["tree_sha256"] = tree_digest(source);
  envelope.extension["contract_sha256"] = directory_contract_sha256(envelope.extension);
}

// A consistent MLX envelope: "config.json" kept verbatim and "sub/model.safetensors" encoded as
// one payload, the container holding exactly those two files and some folders.
Envelope valid_envelope() {
  // Starts as a raw descriptor to get the common members, then has its storage replaced. The file
  // therefore keeps its source size of 900000 while the payload has 500000 bytes.
  Json encoded = raw_file("sub/model.safetensors", 900000, WEIGHTS_DIGEST);
  encoded["storage"] = encoded_storage(PAYLOAD_MEMBER, 500000, PAYLOAD_DIGEST);
  Envelope envelope;
  // The numbers must add up: two files, and 120 + 900000 = 900120 logical bytes. The two digests
  // are absent at this point and are added by the sealing step.
  envelope.extension = JsonObject{
      {"format", "vellox-intramodel-mlx-envelope"},
      {"version", 1},
      {"method", "zediduradi-mlx-v1"},
      {"label", "Qwen2.5-7B-4bit"},
      {"archive_root", "model"},
      {"self_contained", true},
      {"required_parents", JsonArray{}},
      {"source",
       JsonObject{{"directories", JsonArray{JsonObject{{"path", "sub"}, {"mode", 0755}}}},
                  {"files", JsonArray{raw_file("config.json", 120, CONFIG_DIGEST), encoded}},
                  {"files_count", 2},
                  {"logical_bytes", 900120}}},
  };
  // The positions matter, because the accessors below take the payload at index 3 and the config
  // file at index 4. Inserting an entry before them would make those accessors change the wrong
  // one.
  envelope.entries = JsonArray{
      directory_entry("model"),
      directory_entry("model/.vellox-intramodel"),
      directory_entry("model/.vellox-intramodel/sub"),
      file_entry("model/.vellox-intramodel/sub/model.safetensors.vxintra", 500000, PAYLOAD_DIGEST),
      file_entry("model/config.json", 120, CONFIG_DIGEST),
      directory_entry("model/sub"),
  };
  seal(envelope);
  return envelope;
}

// Differs from the MLX envelope in the format and method members alone. Both are covered by the
// contract digest, so the envelope is sealed again after the change.
Envelope valid_safetensors_envelope() {
  Envelope envelope = valid_envelope();
  envelope.extension["format"] = "vellox-intramodel-safetensors-envelope";
  envelope.extension["method"] = "zediduradi-safetensors-v1";
  seal(envelope);
  return envelope;
}

// "ok", or the failure's class and message.
std::string outcome(const Envelope& envelope,
                    const detail::EnvelopeContract& contract = detail::MLX_CONTRACT) {
  // The path error is handled first so that it is reported under its own name, whatever its
  // relation to FormatError. An exception of another type is not turned into text; it leaves the
  // function and fails the running test.
  try {
    validate_zediduradi_directory_extension(envelope.extension, envelope.entries, contract);
    return "ok";
  } catch (const errors::UnsafePathError& error) {
    return std::string("UnsafePathError: ") + error.what();
  } catch (const errors::FormatError& error) {
    return std::string("FormatError: ") + error.what();
  }
}

// These accessors return references into the envelope, so assigning through them edits it in
// place, and naming a member that is absent adds it. They go by position, not by content: after
// the two files are swapped, raw() yields the encoded one. They rely on the layout of the valid
// envelope and must not be used once a case has replaced the extension or emptied the arrays.
Json& source(Envelope& e) { return e.extension["source"]; }
Json& directory(Envelope& e) { return source(e)["directories"].as_array()[0]; }
Json& raw(Envelope& e) { return source(e)["files"].as_array()[0]; }
Json& encoded(Envelope& e) { return source(e)["files"].as_array()[1]; }
Json& storage(Envelope& e) { return encoded(e)["storage"]; }
Json& payload_entry(Envelope& e) { return e.entries.as_array()[3]; }
Json& config_entry(Envelope& e) { return e.entries.as_array()[4]; }

TEST(ZediduradiMlxBundle, FixtureDigestsFollowTheFolderManifestAndTheSeal) {
  const Envelope envelope = valid_envelope();
  const Json& stored = *envelope.extension.find("source");
  // The expected bytes are spelled out by hand so that the digest is checked independently of the
  // helper that produced it. Members are in alphabetical order, modes are decimal (0755 is 493,
  // 0644 is 420), storage is left out and a newline ends the text. Changing any of this changes
  // the digest.
  const std::string tree_text = R"({"directories":[{"mode":493,"path":"sub"}],"files":[)"
                                R"({"mode":420,"path":"config.json","sha256":")" +
                                CONFIG_DIGEST +
                                R"(","size":120},{"mode":420,"path":"sub/model.safetensors",)"
                                R"("sha256":")" +
                                WEIGHTS_DIGEST + R"(","size":900000}]})" + "\n";
  EXPECT_EQ(stored.find("tree_sha256")->as_string(), base::sha256_hex(base::as_bytes(tree_text)));

  // The seal cannot cover itself, so it is removed before the digest is taken again. The result
  // must match both a direct hash of the canonical JSON and the library function.
  Json unsealed = envelope.extension;
  unsealed.as_object().erase("contract_sha256");
  const std::string seal = format::sha256_bytes(format::canonical_json(unsealed));
  EXPECT_EQ(envelope.extension.find("contract_sha256")->as_string(), seal);
  EXPECT_EQ(directory_contract_sha256(unsealed), seal);
  // A contract digest is defined for objects only; another JSON value is an invalid argument, not
  // a format error.
  EXPECT_THROW(directory_contract_sha256(Json("x")), std::invalid_argument);

  EXPECT_EQ(outcome(envelope), "ok");
  // The public entry points take no contract argument, so each is called with the kind of envelope
  // it is meant to accept.
  EXPECT_NO_THROW(validate_zediduradi_mlx_extension(envelope.extension, envelope.entries));
  const Envelope safetensors = valid_safetensors_envelope();
  EXPECT_NO_THROW(
      validate_zediduradi_safetensors_extension(safetensors.extension, safetensors.entries));
}

// Each envelope is valid under its own contract, so the refusal can come only from the format and
// method members. The message says MLX even when the safetensors contract does the refusing, and
// callers that match on the text depend on that.
TEST(ZediduradiMlxBundle, EachContractRefusesTheOtherWithTheSameMessage) {
  const std::string unsupported = "FormatError: zediduradi MLX envelope contract is unsupported";
  EXPECT_EQ(outcome(valid_envelope(), detail::SAFETENSORS_CONTRACT), unsupported);
  EXPECT_EQ(outcome(valid_safetensors_envelope(), detail::MLX_CONTRACT), unsupported);
  EXPECT_EQ(outcome(valid_safetensors_envelope(), detail::SAFETENSORS_CONTRACT), "ok");
}

// Counterpart of the refusal table: values at the edge of what is allowed, such as a label of 128
// characters where 129 is refused, or mode 4095 where 4096 is refused. The envelope is sealed
// after each change, so a stale digest cannot cause a failure.
TEST(ZediduradiMlxBundle, AcceptsBoundaryValuesOnceResealed) {
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
  };
  const std::vector<Case> cases = {
      {"label of 128 characters",
       [](Envelope& e) { e.extension["label"] = std::string(128, 'x'); }},
      {"version written as a float", [](Envelope& e) { e.extension["version"] = 1.0; }},
      {"no directories", [](Envelope& e) { source(e)["directories"] = JsonArray{}; }},
      {"directory mode 0", [](Envelope& e) { directory(e)["mode"] = 0; }},
      {"file mode 4095", [](Envelope& e) { raw(e)["mode"] = 4095; }},
      {"reserved name deeper in a path",
       [](Envelope& e) { directory(e)["path"] = "sub/.vellox-intramodel"; }},
      {"reserved name in other letters",
       [](Envelope& e) { directory(e)["path"] = ".Vellox-intramodel"; }},
      {"empty encoded source",
       [](Envelope& e) {
         // An encoded file may have an empty source. The total has to follow it: 120 + 0 = 120.
         encoded(e)["size"] = 0;
         source(e)["logical_bytes"] = 120;
       }},
      {"one-byte payload",
       [](Envelope& e) {
         // One is the smallest payload accepted. Descriptor and container entry change together,
         // since differing sizes would be refused as inconsistent.
         storage(e)["bytes"] = 1;
         payload_entry(e)["size"] = 1;
       }},
      {"files in another order", [](Envelope& e) { std::swap(raw(e), encoded(e)); }},
      {"sizes beyond 64 bits",
       [](Envelope& e) {
         // The sum must be exact beyond the range of 64-bit integers: 9999999999999999999999999 +
         // 120 = 10000000000000000000000119.
         encoded(e)["size"] = Json::integer_from_text("9999999999999999999999999");
         source(e)["logical_bytes"] = Json::integer_from_text("10000000000000000000000119");
       }},
      {"one more directory entry",
       [](Envelope& e) { e.entries.as_array().push_back(directory_entry("model/extra")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh envelope for each case keeps the changes from adding up.
    Envelope envelope = valid_envelope();
    c.change(envelope);
    seal(envelope);
    EXPECT_EQ(outcome(envelope), "ok");
  }
}

// Changes the payload digest on both sides and renews only the contract digest. The tree digest
// keeps its old value and must still match, which shows that it depends on the source files and
// not on how they are encoded.
TEST(ZediduradiMlxBundle, TreeDigestLeavesStorageOut) {
  Envelope envelope = valid_envelope();
  const std::string other(64, '9');
  storage(envelope)["sha256"] = other;
  payload_entry(envelope)["sha256"] = other;
  envelope.extension["contract_sha256"] = directory_contract_sha256(envelope.extension);
  EXPECT_EQ(outcome(envelope), "ok");
}

// Where a case leaves the seals stale, its envelope has a second fault besides the intended one.
// The specific message expected for it shows that the structural checks run before the digests are
// compared. Moving a check in the validator can therefore break cases that seem unrelated to it.
TEST(ZediduradiMlxBundle, RefusesEachFaultWithTheMessageOfTheFirstFailingCheck) {
  const std::string malformed = "FormatError: zediduradi MLX envelope metadata is malformed";
  const std::string unsupported = "FormatError: zediduradi MLX envelope contract is unsupported";
  const std::string bad_source = "FormatError: zediduradi MLX source descriptor is malformed";
  const std::string bad_accounting = "FormatError: zediduradi MLX source accounting is malformed";
  const std::string bad_directory = "FormatError: zediduradi MLX directory descriptor is malformed";
  const std::string bad_directory_paths = "FormatError: zediduradi MLX directory paths are invalid";
  const std::string bad_file = "FormatError: zediduradi MLX file descriptor is malformed";
  const std::string bad_file_paths = "FormatError: zediduradi MLX source file paths are invalid";
  const std::string bad_raw = "FormatError: zediduradi MLX raw storage is malformed";
  const std::string bad_encoded = "FormatError: zediduradi MLX encoded storage is malformed";
  const std::string bad_payload = "FormatError: zediduradi MLX payload descriptor is malformed";
  const std::string bad_kind = "FormatError: zediduradi MLX storage kind is unsupported";
  const std::string unbound = "FormatError: zediduradi MLX payload entries are inconsistent";
  const std::string inconsistent =
      "FormatError: zediduradi MLX envelope accounting is inconsistent";
  const std::string collision =
      "FormatError: MLX source path collides with reserved intramodel storage";
  // One fault and the full text expected for it, including the error class.
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
    std::string expected;
    // Needed where the message alone cannot tell a wrong digest from the intended fault. It must
    // stay false for cases that replace the whole extension, because sealing needs an object.
    bool reseal = false;  // otherwise the seals stay as they were before the change
  };
  // The groups run roughly from the outer object inwards: extension, source, directories, files,
  // storage, container entries, and finally the totals and digests. Objects must have exactly
  // their known members, so both an added and a removed one are refused.
  const std::vector<Case> cases = {
      {"array", [](Envelope& e) { e.extension = JsonArray{}; }, malformed},
      {"string", [](Envelope& e) { e.extension = "model"; }, malformed},
      {"null", [](Envelope& e) { e.extension = nullptr; }, malformed},
      {"tenth member", [](Envelope& e) { e.extension["notes"] = "x"; }, malformed},
      {"no seal", [](Envelope& e) { e.extension.as_object().erase("contract_sha256"); }, malformed},

      {"version 2", [](Envelope& e) { e.extension["version"] = 2; }, unsupported},
      {"version true", [](Envelope& e) { e.extension["version"] = true; }, unsupported},
      {"other method", [](Envelope& e) { e.extension["method"] = "zediduradi-v1"; }, unsupported},
      {"other archive root", [](Envelope& e) { e.extension["archive_root"] = "models"; },
       unsupported},
      {"not self-contained", [](Envelope& e) { e.extension["self_contained"] = false; },
       unsupported},
      {"self-contained as 1", [](Envelope& e) { e.extension["self_contained"] = 1; }, unsupported},
      {"parents null", [](Envelope& e) { e.extension["required_parents"] = nullptr; }, unsupported},
      {"one parent", [](Envelope& e) { e.extension["required_parents"] = JsonArray{"p"}; },
       unsupported},
      {"label of 129", [](Envelope& e) { e.extension["label"] = std::string(129, 'x'); },
       unsupported},
      {"empty label", [](Envelope& e) { e.extension["label"] = ""; }, unsupported},
      {"label starting with -", [](Envelope& e) { e.extension["label"] = "-x"; }, unsupported},
      {"label with a space", [](Envelope& e) { e.extension["label"] = "a b"; }, unsupported},
      {"label with a slash", [](Envelope& e) { e.extension["label"] = "a/b"; }, unsupported},
      {"label with a non-ASCII letter", [](Envelope& e) { e.extension["label"] = "\u00e9"; },
       unsupported},
      {"label not a string", [](Envelope& e) { e.extension["label"] = 7; }, unsupported},

      {"source not an object", [](Envelope& e) { source(e) = JsonArray{}; }, bad_source},
      {"source with a sixth member", [](Envelope& e) { source(e)["notes"] = "x"; }, bad_source},
      {"source without its tree digest",
       [](Envelope& e) { source(e).as_object().erase("tree_sha256"); }, bad_source},

      {"directories an object", [](Envelope& e) { source(e)["directories"] = JsonObject{}; },
       bad_accounting},
      {"no files",
       [](Envelope& e) {
         // The count is set to 0 to agree with the empty list, so it is the lack of files that is
         // refused and not a wrong count.
         source(e)["files"] = JsonArray{};
         source(e)["files_count"] = 0;
       },
       bad_accounting},
      {"file count one too high", [](Envelope& e) { source(e)["files_count"] = 3; },
       bad_accounting},
      {"file count as text", [](Envelope& e) { source(e)["files_count"] = "2"; }, bad_accounting},
      {"logical bytes -1", [](Envelope& e) { source(e)["logical_bytes"] = -1; }, bad_accounting},
      {"logical bytes 1.5", [](Envelope& e) { source(e)["logical_bytes"] = 1.5; }, bad_accounting},
      {"tree digest in capitals",
       [](Envelope& e) { source(e)["tree_sha256"] = std::string(64, 'A'); }, bad_accounting},

      {"directory not an object", [](Envelope& e) { directory(e) = "sub"; }, bad_directory},
      {"directory with a third member", [](Envelope& e) { directory(e)["size"] = 0; },
       bad_directory},
      {"directory path not a string", [](Envelope& e) { directory(e)["path"] = 1; }, bad_directory},
      {"directory mode 4096", [](Envelope& e) { directory(e)["mode"] = 4096; }, bad_directory},
      {"directory mode -1", [](Envelope& e) { directory(e)["mode"] = -1; }, bad_directory},
      {"directory mode true", [](Envelope& e) { directory(e)["mode"] = true; }, bad_directory},
      {"reserved directory", [](Envelope& e) { directory(e)["path"] = ".vellox-intramodel"; },
       collision},
      {"directory with ..", [](Envelope& e) { directory(e)["path"] = "../sub"; },
       "UnsafePathError: unsafe archive path: '../sub'"},
      {"unsafe before reserved",
       [](Envelope& e) { directory(e)["path"] = ".vellox-intramodel/../sub"; },
       "UnsafePathError: unsafe archive path: '.vellox-intramodel/../sub'"},
      {"absolute directory", [](Envelope& e) { directory(e)["path"] = "/sub"; },
       "UnsafePathError: unsafe archive path: '/sub'"},
      {"directory with a backslash", [](Envelope& e) { directory(e)["path"] = "a\\b"; },
       "UnsafePathError: unsafe archive path: 'a\\\\b'"},
      {"directory with a doubled slash", [](Envelope& e) { directory(e)["path"] = "a//b"; },
       "UnsafePathError: non-canonical archive path: 'a//b'"},
      {"directory with a . component", [](Envelope& e) { directory(e)["path"] = "a/./b"; },
       "UnsafePathError: non-canonical archive path: 'a/./b'"},
      {"directory with a trailing slash", [](Envelope& e) { directory(e)["path"] = "sub/"; },
       "UnsafePathError: non-canonical archive path: 'sub/'"},
      {"directory listed twice",
       [](Envelope& e) {
         // The directory list has no count of its own, so appending the copy is enough to reach
         // the check for repeated paths.
         const Json copy = directory(e);
         source(e)["directories"].as_array().push_back(copy);
       },
       bad_directory_paths},

      {"file not an object", [](Envelope& e) { raw(e) = JsonArray{}; }, bad_file},
      {"file without storage", [](Envelope& e) { raw(e).as_object().erase("storage"); }, bad_file},
      {"file with a sixth member", [](Envelope& e) { raw(e)["label"] = "x"; }, bad_file},
      {"file path not a string", [](Envelope& e) { raw(e)["path"] = nullptr; }, bad_file},
      {"file size -1", [](Envelope& e) { raw(e)["size"] = -1; }, bad_file},
      {"file size 1.5", [](Envelope& e) { raw(e)["size"] = 1.5; }, bad_file},
      {"file mode 4096", [](Envelope& e) { raw(e)["mode"] = 4096; }, bad_file},
      {"file digest in capitals", [](Envelope& e) { raw(e)["sha256"] = std::string(64, 'F'); },
       bad_file},
      {"storage not an object", [](Envelope& e) { raw(e)["storage"] = "raw"; }, bad_file},
      {"reserved file", [](Envelope& e) { raw(e)["path"] = ".vellox-intramodel/config.json"; },
       collision},
      {"file listed twice",
       [](Envelope& e) {
         const Json copy = raw(e);
         source(e)["files"].as_array().push_back(copy);
         // Without the raised count, the accounting check would answer first and the repeated path
         // would not be reached.
         source(e)["files_count"] = 3;
       },
       bad_file_paths},

      {"kind in capitals", [](Envelope& e) { raw(e)["storage"]["kind"] = "RAW"; }, bad_kind},
      {"unknown kind", [](Envelope& e) { raw(e)["storage"]["kind"] = "copy"; }, bad_kind},
      {"no kind", [](Envelope& e) { raw(e)["storage"].as_object().erase("kind"); }, bad_kind},
      {"kind not a string", [](Envelope& e) { raw(e)["storage"]["kind"] = 1; }, bad_kind},

      {"raw with a third member", [](Envelope& e) { raw(e)["storage"]["bytes"] = 120; }, bad_raw},
      {"raw at another member",
       [](Envelope& e) { raw(e)["storage"]["entry"] = "model/other.json"; }, bad_raw},

      {"encoded without container", [](Envelope& e) { storage(e).as_object().erase("container"); },
       bad_encoded},
      {"encoded with a ninth member", [](Envelope& e) { storage(e)["level"] = 9; }, bad_encoded},
      {"payload directly under the root",
       [](Envelope& e) { storage(e)["entry"] = "model/model.safetensors.vxintra"; }, bad_payload},
      {"payload under the old folder name",
       [](Envelope& e) {
         // The rest of the path is the usual one, so the case turns on the folder name alone.
         storage(e)["entry"] = "model/.vellox-zediduradi/sub/model.safetensors.vxintra";
       },
       bad_payload},
      {"payload member not a string", [](Envelope& e) { storage(e)["entry"] = 5; }, bad_payload},
      {"payload member with a trailing slash",
       [](Envelope& e) { storage(e)["entry"] = "model/.vellox-intramodel/sub/"; },
       "UnsafePathError: non-canonical archive path: 'model/.vellox-intramodel/sub/'"},
      {"payload member with ..",
       [](Envelope& e) { storage(e)["entry"] = "model/.vellox-intramodel/../config.json"; },
       "UnsafePathError: unsafe archive path: 'model/.vellox-intramodel/../config.json'"},
      {"gguf container", [](Envelope& e) { storage(e)["container"] = "gguf"; }, bad_payload},
      {"other index format", [](Envelope& e) { storage(e)["format"] = "vellox"; }, bad_payload},
      {"other magic", [](Envelope& e) { storage(e)["magic"] = "VXINTRA2"; }, bad_payload},
      {"index version 2", [](Envelope& e) { storage(e)["version"] = 2; }, bad_payload},
      {"empty payload",
       [](Envelope& e) {
         // Both sides say 0, so they agree and only the lower limit of one byte is broken.
         storage(e)["bytes"] = 0;
         payload_entry(e)["size"] = 0;
       },
       bad_payload},
      {"payload bytes true", [](Envelope& e) { storage(e)["bytes"] = true; }, bad_payload},
      {"payload digest of 63", [](Envelope& e) { storage(e)["sha256"] = std::string(63, '3'); },
       bad_payload},

      {"payload missing from the container",
       [](Envelope& e) { payload_entry(e)["path"] = "model/.vellox-intramodel/other.vxintra"; },
       unbound},
      {"payload of another size", [](Envelope& e) { payload_entry(e)["size"] = 499999; }, unbound},
      {"payload with another digest",
       [](Envelope& e) { payload_entry(e)["sha256"] = WEIGHTS_DIGEST; }, unbound},
      {"raw member of another size", [](Envelope& e) { config_entry(e)["size"] = 121; }, unbound},
      {"raw member without a digest",
       [](Envelope& e) { config_entry(e).as_object().erase("sha256"); }, unbound},
      {"raw member missing", [](Envelope& e) { config_entry(e) = directory_entry("model/x"); },
       unbound},
      {"two payloads in one member",
       [](Envelope& e) {
         Json copy = encoded(e);
         // The copy needs a path of its own to get past the check for repeated paths, and the
         // count must be 3. What remains is that two files claim one container member. The logical
         // bytes are left at 900120 although the three sizes now sum to 1800120, so the message
         // also shows that the claim is checked before the total.
         copy["path"] = "sub/copy.safetensors";
         source(e)["files"].as_array().push_back(copy);
         source(e)["files_count"] = 3;
       },
       unbound},

      {"every file raw",
       [](Envelope& e) {
         // Turns the encoded file into a correct raw one, with its container entry changed to
         // match and the seals renewed. Sizes, digests and paths all agree, so the refusal comes
         // from having no encoded file left.
         encoded(e)["storage"] =
             JsonObject{{"kind", "raw"}, {"entry", "model/sub/model.safetensors"}};
         payload_entry(e) = file_entry("model/sub/model.safetensors", 900000, WEIGHTS_DIGEST);
       },
       inconsistent, true},
      {"logical bytes off by one", [](Envelope& e) { source(e)["logical_bytes"] = 900121; },
       inconsistent},
      {"sizes beyond 64 bits off by one",
       [](Envelope& e) {
         // The true sum ends in 119 and the stated one in 118. A sum in double precision would
         // round both to the same value and miss the difference. The seals are renewed so that
         // only the total is wrong.
         encoded(e)["size"] = Json::integer_from_text("9999999999999999999999999");
         source(e)["logical_bytes"] = Json::integer_from_text("10000000000000000000000118");
       },
       inconsistent, true},
      {"files swapped after sealing", [](Envelope& e) { std::swap(raw(e), encoded(e)); },
       inconsistent},
      {"one more file in the container",
       [](Envelope& e) {
         // No source file accounts for this member. An extra directory entry is accepted, as the
         // boundary cases show, but an extra file is not.
         e.entries.as_array().push_back(file_entry("model/README.md", 5, CONFIG_DIGEST));
       },
       inconsistent},
      {"file entry without a path",
       [](Envelope& e) {
         // A file entry that lacks a path must lead to the ordinary refusal and not to an error of
         // another type.
         e.entries.as_array().push_back(
             JsonObject{{"type", "file"}, {"size", 0}, {"sha256", CONFIG_DIGEST}});
       },
       inconsistent},
      {"label changed after sealing", [](Envelope& e) { e.extension["label"] = "other"; },
       inconsistent},
      {"seal in capitals",
       [](Envelope& e) {
         // The seal is compared as exact text, so the same digest in capital letters does not
         // match. The cast to unsigned char is needed because toupper is undefined for negative
         // values other than EOF.
         std::string seal = e.extension["contract_sha256"].as_string();
         for (char& c : seal) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         e.extension["contract_sha256"] = seal;
       },
       inconsistent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope envelope = valid_envelope();
    c.change(envelope);
    // Sealing comes after the change, so the digests cover the altered content.
    if (c.reseal) seal(envelope);
    EXPECT_EQ(outcome(envelope), c.expected);
  }
}

// The name is reserved only as the first component: "a/.vellox-intramodel" is an ordinary path,
// while the folder itself and whatever lies below it are refused.
TEST(ZediduradiMlxBundle, RelativeMemberPathKeepsTheReservedFolderApart) {
  const std::filesystem::path path = relative_member_path("sub/dir/model.safetensors");
  // Comparing component by component shows that the slashes were taken as separators and that
  // nothing was put before or after the path.
  EXPECT_EQ(std::vector<std::filesystem::path>(path.begin(), path.end()),
            (std::vector<std::filesystem::path>{"sub", "dir", "model.safetensors"}));
  EXPECT_EQ(relative_member_path("a/.vellox-intramodel").generic_string(), "a/.vellox-intramodel");
  for (const char* reserved : {".vellox-intramodel", ".vellox-intramodel/x.vxintra"}) {
    SCOPED_TRACE(reserved);
    EXPECT_THROW(relative_member_path(reserved), errors::FormatError);
  }
  // Paths that are empty, absolute or not in canonical form raise the path error, which callers
  // can tell apart from the collision with the reserved folder.
  for (const char* unsafe : {"", ".", "..", "/x", "x/", "x//y"}) {
    SCOPED_TRACE(unsafe);
    EXPECT_THROW(relative_member_path(unsafe), errors::UnsafePathError);
  }
}

TEST(ZediduradiMlxBundle, FileDigestCoversEveryBlock) {
  base::testing::TempDir dir;
  // Just over one 8 MiB block, so the tail is read by a second pass.
  std::string content((std::size_t{8} << 20) + 3, '\0');
  // The byte pattern repeats every 251 bytes, which does not divide the block size. The tail
  // begins with 55 where the file begins with 0, so hashing the start again in place of the tail
  // would give another digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before it is hashed.
  std::ofstream(dir / "payload.vxintra", std::ios::binary) << content;
  EXPECT_EQ(detail::sha256(dir / "payload.vxintra"), base::sha256_hex(base::as_bytes(content)));
  // A file that cannot be opened is reported as a system error and does not yield the digest of
  // empty content.
  EXPECT_THROW(detail::sha256(dir / "missing"), std::system_error);
}

}  // namespace
}  // namespace vellox::zediduradi_mlx_bundle
