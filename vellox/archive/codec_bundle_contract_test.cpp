/*
 * Pins the rules for the "codec_bundle" extension by running the validator on a sample bundle that
 * each case alters, then comparing the whole refusal text. A case edits the archive's entries, the
 * extension or both, seal() recomputes the logical digest, and refusal() turns the outcome into
 * one string: "accepted" or the error message. The digest test skips the sealing on purpose, so
 * that the stored digest is the one thing out of step. The last test goes through
 * format::validate_manifest instead, with sizes and digests copied from the manifest of a built
 * archive.
 */
#include "vellox/archive/codec_bundle_contract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/testing/archive_builder.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::codec_bundle_contract {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::string digest_of(std::string_view text) { return format::sha256_bytes(text); }

// The digest is taken from the path text, not from any content, so that resource() can give the
// same value for the same path and the two agree without real bytes.
Json file(const std::string& path, std::uint64_t size) {
  return JsonObject{{"path", path}, {"type", "file"}, {"size", size}, {"sha256", digest_of(path)}};
}

// Size and digest must repeat what file() declares for the same path. A case that renames an entry
// therefore has to reset the resource's "sha256" to digest_of the new path as well.
Json resource(const std::string& role, const std::string& media_type, const std::string& path,
              std::uint64_t size) {
  return JsonObject{{"role", role},
                    {"media_type", media_type},
                    {"entry", path},
                    {"bytes", size},
                    {"sha256", digest_of(path)}};
}

using Bundle = testing::Envelope;

// Has to follow the last change to the extension. A stale "bundle_sha256" already in the object
// does no harm, because the digest leaves that member out.
void seal(Json& extension) { extension["bundle_sha256"] = codec_bundle_sha256(extension); }

// The three required resources, each the one file of its role, under a directory.
Bundle sample_bundle() { return testing::sample_codec_bundle(); }

// Adds a file to the archive and a resource for it.
void add(Bundle& bundle, const std::string& role, const std::string& media_type,
         const std::string& path) {
  // Entry and resource share the path and the size 7, so the new pair is consistent and only the
  // role, media type or suffix can be at fault.
  bundle.entries.as_array().push_back(file(path, 7));
  bundle.extension["resources"].as_array().push_back(resource(role, media_type, path, 7));
}

// Folds outcome and wording into one string, so a single EXPECT_EQ checks both. Only a FormatError
// yields its bare message; any other exception gets "unexpected" and its type name in front, so
// the right words from the wrong class still fail the test.
std::string refusal(const Bundle& bundle) {
  try {
    validate_codec_bundle(bundle.extension, bundle.entries);
  } catch (const FormatError& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("unexpected ") + typeid(error).name() + ": " + error.what();
  }
  return "accepted";
}

TEST(CodecBundleContract, AcceptsWellFormedBundles) {
  // Not sealed first: the sample has to carry a correct digest of its own.
  EXPECT_EQ(refusal(sample_bundle()), "accepted");

  struct Case {
    const char* name;
    std::function<void(Bundle&)> change;
  };
  for (const Case& c : std::vector<Case>{
           {"every optional role, suffixes in any case",
            [](Bundle& b) {
              add(b, "conformance-metadata", "application/json", "codec/conf/Meta.JSON");
              add(b, "conformance-packet", "application/octet-stream", "codec/conf/packet.HbG3");
              // Two dots in the name: the last suffix is the one expected to count, compared
              // without regard to case.
              add(b, "conformance-tensors", "application/vnd.safetensors",
                  "codec/conf/expected.tar.SafeTensors");
            }},
           {"layer 0, revision null",
            [](Bundle& b) {
              // Zero is accepted as a layer, while the refusal test expects a hidden size of 0 to
              // fail. Likewise a null revision passes here, but an empty one is refused there.
              b.extension["model"]["layer"] = 0;
              b.extension["model"]["revision"] = nullptr;
            }},
           {"revision given", [](Bundle& b) { b.extension["model"]["revision"] = "main"; }},
           {"lossless stable codec",
            [](Bundle& b) {
              b.extension["codec"]["mode"] = "lossless";
              b.extension["codec"]["status"] = "stable";
            }},
           {"unchecked keys",
            [](Bundle& b) {
              // Members the rules do not know are tolerated at the top and inside "model", yet the
              // digest covers them, so the bundle passes only because it is sealed afterwards.
              b.extension["notes"] = JsonArray{1, 2};
              b.extension["model"]["family"] = "llama";
            }},
           {"version as 1.0", [](Bundle& b) { b.extension["version"] = 1.0; }},
           {"resources in another order",
            [](Bundle& b) {
              // Puts the entropy tables first and the metadata last; the order of the list must
              // not matter.
              JsonArray& list = b.extension["resources"].as_array();
              std::swap(list.front(), list.back());
            }},
       }) {
    SCOPED_TRACE(c.name);
    Bundle bundle = sample_bundle();
    c.change(bundle);
    seal(bundle.extension);
    EXPECT_EQ(refusal(bundle), "accepted");
  }
}

// Each case names the exact message expected, so it checks which rule fires and not merely that
// one does.
TEST(CodecBundleContract, RefusesTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(Bundle&)> change;
    const char* message;
  };
  // Wraps a change to the extension as a change to the bundle. The inner lambda captures by copy
  // because it outlives the parameter; a reference would dangle once this helper returns.
  const auto ext = [](std::function<void(Json&)> change) {
    return [=](Bundle& b) { change(b.extension); };
  };
  // The same for one resource of the sample: 0 is the metadata, 1 the decoder weights, 2 the
  // entropy tables.
  const auto res = [](std::size_t index, std::function<void(Json&)> change) {
    return [=](Bundle& b) { change(b.extension["resources"].as_array().at(index)); };
  };
  const char* unsupported = "codec bundle uses an unsupported format";
  const char* digest = "codec bundle model digest is malformed";
  const char* limit = "codec bundle resources are missing or exceed the safety limit";
  const char* role = "codec bundle resource role is unsupported or repeated";
  const char* entry = "codec bundle resource entry is missing or repeated";
  const char* inconsistent = "codec bundle resource size or digest is inconsistent";
  const char* suffix = "codec bundle resource uses an unsafe or inconsistent suffix";
  // Some cases break two rules at once and so pin the order of the checks. The list of 65
  // resources, one above MAX_CODEC_RESOURCES, holds plain numbers, none of them an object;
  // expecting the limit message shows that the count is tested before the elements.
  const std::vector<Case> cases = {
      {"not an object", ext([](Json& e) { e = JsonArray{}; }),
       "codec bundle metadata must be an object"},
      {"format", ext([](Json& e) { e["format"] = "vellox-codec"; }), unsupported},
      {"version 2", ext([](Json& e) { e["version"] = 2; }), unsupported},
      {"version text", ext([](Json& e) { e["version"] = "1"; }), unsupported},
      {"version absent", ext([](Json& e) { e.as_object().erase("version"); }), unsupported},
      {"codec ABI", ext([](Json& e) { e["codec"]["abi_version"] = 2; }),
       "activation codec uses an unsupported ABI"},
      {"codec lossy stable before the dictionary", ext([](Json& e) {
         // Both the codec status and the empty dictionary id are wrong here; the codec has to be
         // reported first.
         e["codec"]["status"] = "stable";
         e["dictionary_id"] = "";
       }),
       "lossy codecs must remain experimental or be gate-promoted"},
      {"codec absent", ext([](Json& e) { e.as_object().erase("codec"); }),
       "activation codec contract must be an object"},
      {"dictionary id", ext([](Json& e) { e["dictionary_id"] = ".dict"; }),
       "activation field 'codec_bundle.dictionary_id' is not a valid identifier"},
      {"model not an object", ext([](Json& e) { e["model"] = "org/model"; }),
       "codec bundle model contract must be an object"},
      {"model id", ext([](Json& e) { e["model"]["id"] = "org model"; }),
       "activation field 'codec_bundle.model.id' is not a valid identifier"},
      {"model revision", ext([](Json& e) { e["model"]["revision"] = ""; }),
       "activation field 'codec_bundle.model.revision' is not a valid identifier"},
      {"model digest upper case", ext([](Json& e) { e["model"]["sha256"] = std::string(64, 'A'); }),
       digest},
      {"model digest 63", ext([](Json& e) { e["model"]["sha256"] = std::string(63, 'a'); }),
       digest},
      {"model digest absent", ext([](Json& e) { e["model"].as_object().erase("sha256"); }), digest},
      {"layer true", ext([](Json& e) { e["model"]["layer"] = true; }),
       "codec bundle model layer is malformed"},
      {"layer float before hidden size", ext([](Json& e) {
         // A layer of 1.0 is refused although a version of 1.0 passes, and it must be reported
         // ahead of the zero hidden size.
         e["model"]["layer"] = 1.0;
         e["model"]["hidden_size"] = 0;
       }),
       "codec bundle model layer is malformed"},
      {"hidden size -1", ext([](Json& e) { e["model"]["hidden_size"] = -1; }),
       "codec bundle model hidden_size is malformed"},
      {"hidden size absent", ext([](Json& e) { e["model"].as_object().erase("hidden_size"); }),
       "codec bundle model hidden_size is malformed"},
      {"hidden size 0", ext([](Json& e) { e["model"]["hidden_size"] = 0; }),
       "codec bundle hidden size must be positive"},
      {"resources not a list", ext([](Json& e) { e["resources"] = JsonObject{}; }), limit},
      {"resources empty", ext([](Json& e) { e["resources"] = JsonArray{}; }), limit},
      {"65 resources before any is inspected",
       ext([](Json& e) { e["resources"] = JsonArray(65, Json(1)); }), limit},
      {"resource not an object", res(1, [](Json& r) { r = "decoder"; }),
       "codec bundle resource must be an object"},
      {"role in another case", res(0, [](Json& r) { r["role"] = "Metadata"; }), role},
      {"role as a number", res(0, [](Json& r) { r["role"] = 1; }), role},
      {"role as a list", res(0, [](Json& r) { r["role"] = JsonArray{"metadata"}; }), role},
      {"role absent", res(0, [](Json& r) { r.as_object().erase("role"); }), role},
      {"role repeated", res(2, [](Json& r) { r["role"] = "decoder-weights"; }), role},
      {"media type", res(0, [](Json& r) { r["media_type"] = "text/json"; }),
       "codec bundle resource media type is inconsistent"},
      {"entry absent", res(0, [](Json& r) { r.as_object().erase("entry"); }), entry},
      {"entry repeated by another role",
       res(2, [](Json& r) { r["entry"] = "codec/decoder.safetensors"; }), entry},
      {"entry not in the manifest", res(0, [](Json& r) { r["entry"] = "codec/other.json"; }),
       "codec bundle resource entry is absent"},
      {"entry is a directory", res(0, [](Json& r) { r["entry"] = "codec"; }),
       "codec bundle resource entry is absent"},
      {"bytes", res(1, [](Json& r) { r["bytes"] = 2047; }), inconsistent},
      {"bytes absent", res(1, [](Json& r) { r.as_object().erase("bytes"); }), inconsistent},
      {"digest", res(1, [](Json& r) { r["sha256"] = digest_of("other"); }), inconsistent},
      {"decoder weights in a .json file",
       [](Bundle& b) {
         // Entries run one place ahead of resources: entry 2 belongs to resource 1, entry 1 to
         // resource 0. Path, size and digest are changed together on both sides, which leaves the
         // suffix as the only broken rule.
         b.entries.as_array().at(2) = file("codec/decoder.json", 2048);
         Json& r = b.extension["resources"].as_array().at(1);
         r["entry"] = "codec/decoder.json";
         r["sha256"] = digest_of("codec/decoder.json");
       },
       suffix},
      {"name that is only a suffix",
       [](Bundle& b) {
         // With nothing before the dot, ".json" is the whole name and must not count as a suffix.
         b.entries.as_array().at(1) = file("codec/.json", 120);
         Json& r = b.extension["resources"].as_array().at(0);
         r["entry"] = "codec/.json";
         r["sha256"] = digest_of("codec/.json");
       },
       suffix},
      {"name ending in a dot",
       [](Bundle& b) {
         // The final dot hides ".json": the text after the last dot is empty, so the name does not
         // end in the required suffix.
         b.entries.as_array().at(1) = file("codec/metadata.json.", 120);
         Json& r = b.extension["resources"].as_array().at(0);
         r["entry"] = "codec/metadata.json.";
         r["sha256"] = digest_of("codec/metadata.json.");
       },
       suffix},
      {"packet without its suffix",
       [](Bundle& b) {
         // Role and media type match each other; only ".bin" in place of ".hbg3" is wrong.
         add(b, "conformance-packet", "application/octet-stream", "codec/packet.bin");
       },
       suffix},
      {"required role missing",
       [](Bundle& b) {
         // The resource and its file go together, so that no undeclared file is left. The next
         // case removes only the resource, which breaks both rules, and the missing role has to
         // win.
         b.extension["resources"].as_array().pop_back();
         b.entries.as_array().pop_back();
       },
       "codec bundle omits a required safe resource"},
      {"required role missing before an undeclared file",
       [](Bundle& b) { b.extension["resources"].as_array().pop_back(); },
       "codec bundle omits a required safe resource"},
      {"file without a resource",
       [](Bundle& b) { b.entries.as_array().push_back(file("codec/readme.txt", 5)); },
       "codec bundle contains an undeclared file resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle bundle = sample_bundle();
    c.change(bundle);
    // One case turns the extension into a list, which has no members to seal. For the others, a
    // correct digest means that a rule which stopped working shows up as "accepted", not behind a
    // digest refusal.
    if (bundle.extension.is_object()) seal(bundle.extension);
    EXPECT_EQ(refusal(bundle), c.message);
  }
}

TEST(CodecBundleContract, LogicalDigestCoversEverythingButItself) {
  const Bundle bundle = sample_bundle();
  // Rebuilds the digest by hand: drop the stored value, write the JSON with sorted keys, add a
  // newline, hash. A change to the canonical form breaks this expectation even if writer and
  // validator still agree with each other.
  base::JsonObject payload = bundle.extension.as_object();
  payload.erase("bundle_sha256");
  EXPECT_EQ(codec_bundle_sha256(bundle.extension),
            digest_of(base::write_json(payload, {.sort_keys = true}) + "\n"));
  // The digest does not depend on the value it is stored beside.
  Json other = bundle.extension;
  other["bundle_sha256"] = "anything";
  EXPECT_EQ(codec_bundle_sha256(other), codec_bundle_sha256(bundle.extension));

  // Checked last: every other rule passes, only the digest is wrong.
  for (const auto& change : std::vector<std::function<void(Json&)>>{
           [](Json& e) { e.as_object().erase("bundle_sha256"); },
           [](Json& e) { e["bundle_sha256"] = 5; },
           [](Json& e) { e["codec"]["status"] = "promoted"; },
           [](Json& e) { e["model"]["note"] = "unchecked but bound"; },
           [](Json& e) { e["resources"].as_array().at(0)["comment"] = "bound too"; },
       }) {
    // Deliberately not sealed: the changed bundle keeps the sample's digest, or has it removed or
    // replaced by a number.
    Bundle changed = sample_bundle();
    change(changed.extension);
    EXPECT_EQ(refusal(changed), "codec bundle logical digest is inconsistent");
  }
}

// Shows that the manifest validator hands the extension on and lets its error out unchanged. No
// kind is set here, so the test relies on the builder's manifest having kind "generic", the one
// check_extensions accepts for a codec bundle.
TEST(CodecBundleContract, ManifestValidationRunsTheBundleCheck) {
  vellox::testing::ArchiveBuilder builder;
  builder.add_file("codec/metadata.json", base::to_bytes("{}"));
  builder.add_file("codec/decoder.safetensors", base::Bytes(96, 0x01));
  builder.add_file("codec/entropy.safetensors", base::Bytes(32, 0x02));
  Json manifest = builder.manifest();
  Bundle bundle = sample_bundle();
  JsonArray& resources = bundle.extension["resources"].as_array();
  for (const Json& entry : manifest.find("entries")->as_array()) {
    for (Json& resource : resources) {
      // Matches resources to entries by path and copies over the real size and digest, since the
      // sample's values do not describe the bytes added above.
      if (*resource.find("entry") == *entry.find("path")) {
        resource["bytes"] = *entry.find("size");
        resource["sha256"] = *entry.find("sha256");
      }
    }
  }
  seal(bundle.extension);
  manifest["codec_bundle"] = bundle.extension;
  EXPECT_NO_THROW(format::validate_manifest(manifest));

  // Drops the entropy tables while their file stays in the manifest. No total changes, so the
  // manifest's own checks still pass and the bundle check is the one that refuses.
  resources.pop_back();
  seal(bundle.extension);
  manifest["codec_bundle"] = bundle.extension;
  EXPECT_THAT([&] { format::validate_manifest(manifest); },
              ThrowsMessage<FormatError>(StrEq("codec bundle omits a required safe resource")));
}

}  // namespace
}  // namespace vellox::codec_bundle_contract
