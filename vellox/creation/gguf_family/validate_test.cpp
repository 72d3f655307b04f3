/*
 * Checks that broken GGUF family manifests are refused with the exact error text of the rule they
 * break, and that intact ones pass. The two tables of refusals start from a manifest read back out
 * of a freshly packed archive, and validate_manifest judges edited copies of it in memory. The
 * manifest reading test builds whole ZIP files instead, because its faults lie in the JSON text,
 * the set of ZIP members or the recorded sizes. The last test drives the integer rule and the
 * worker count taken from the environment. Since messages are compared in full, reordering checks
 * in the validator can fail a test even when the same manifests are still refused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/gguf_family/internal.hpp"
#include "vellox/creation/testing/gguf_family_fixture.hpp"

namespace vellox::gguf_family {
namespace {

using base::Json;
using base::testing::TempDir;

// Returns a reference into the given file, so assigning through it edits the manifest itself.
// Components without a "tensor" field are skipped. A name that is not found throws
// std::out_of_range, which is not a FormatError, so a mistyped name in a case cannot pass for a
// refusal.
Json& tensor_component(Json& file, std::string_view tensor) {
  for (Json& component : file.at("components").as_array()) {
    const Json* name = component.find("tensor");
    if (name != nullptr && name->as_string_view() == tensor) return component;
  }
  throw std::out_of_range("no component");
}

// One way to break a valid manifest. The message serves twice, as the exact expected error text
// and as the trace label printed with a failure.
struct Refusal {
  const char* message;
  std::function<void(Json&)> mutate;
};

// Accepts the untouched manifest first, so that a later refusal can be put down to the edit and
// not to the starting point. If that first check fails, ASSERT_NO_THROW returns from this helper
// and the table is not run.
void expect_refusals(const Json& valid, const std::vector<Refusal>& refusals) {
  ASSERT_NO_THROW(validate_manifest(valid));
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.message);
    // A new copy for each row keeps edits from piling up; otherwise the first broken field would
    // go on deciding the message for the rows after it.
    Json manifest = valid;
    // Runs outside the try block, so an exception from the edit itself fails the test instead of
    // being compared with the expected message.
    refusal.mutate(manifest);
    try {
      validate_manifest(manifest);
      // Reached when validate_manifest returns normally. ADD_FAILURE does not stop the function,
      // so the remaining rows still run and one run reports all wrong rows.
      ADD_FAILURE() << "accepted";
    } catch (const errors::FormatError& error) {
      EXPECT_EQ(std::string(error.what()), refusal.message);
    }
  }
}

// Goes through the full reading path, so it also throws the FormatErrors that concern the ZIP
// members, which validate_manifest cannot see from the JSON alone.
Json read_manifest_of(const std::filesystem::path& archive_path) {
  const base::ZipReader archive(archive_path);
  return read_family_manifest(archive);
}

// Has the form of an object key, 64 hex digits, so a case using it gets past the key check that
// refuses "ABC" and reaches the rules about references.
const std::string ZEROS(64, '0');

// Builds an entry whose fields are well formed, so that a case fails on its key or on being
// unreferenced. The casts settle on one integer type, because std::uint64_t is unsigned long on
// some platforms and unsigned long long on others.
Json object_entry(std::uint64_t raw, std::uint64_t stored) {
  return Json(base::JsonObject{{"codec", Json("zlib")},
                               {"level", Json(1)},
                               {"raw_size", Json(static_cast<unsigned long long>(raw))},
                               {"stored_size", Json(static_cast<unsigned long long>(stored))}});
}

// Covers the plain form, in which a member holds its index and components directly. The rows rely
// on member 0 being the parent q8_0, member 1 being q5_0 and member 2 being the other child.
TEST(GgufFamilyValidation, PlainManifestRefusals) {
  TempDir dir;
  const testing::SmallFamily family = testing::write_small_family(dir.path());
  const std::filesystem::path archive = dir / "f.gguffamily.vellox";
  pack_gguf_family({{"q8_0", family.parent}, {"q5_0", family.q5_0}, {"q5_1", family.q5_1}}, archive,
                   "q8_0");
  const Json valid = read_manifest_of(archive);
  // Whichever object comes first will do, as the rows that use this key break rules that hold for
  // any object entry.
  const std::string first_object(valid.at("objects").as_object().members()[0].key);
  // The explicit Json& return type matters in these accessors: a plain lambda would deduce Json by
  // value, and the edit would land on a temporary copy and leave the manifest valid.
  const auto parent = [](Json& m) -> Json& { return m["members"].at(0); };
  const auto child = [](Json& m) -> Json& { return m["members"].at(1); };
  // The child tensor stored through the predictor, so it carries the base_member, base_tensor and
  // base_object fields that rows below edit. The "norm" tensor serves for the rules on ordinary
  // tensor components.
  const auto predicted = [&](Json& m) -> Json& {
    return tensor_component(child(m), "blk.0.weight");
  };
  // Values are picked to fail on one rule while passing those before it. For example, version 1.0
  // and size 3.0 have the right value but the wrong JSON type, and true is refused where an
  // integer is due. Level 0 fails the integer minimum, while level 10 passes that and fails the
  // metadata rule.
  expect_refusals(
      valid,
      {
          {"unsupported GGUF family format or version", [](Json& m) { m["format"] = "other"; }},
          {"unsupported GGUF family format or version", [](Json& m) { m["version"] = 3; }},
          {"unsupported GGUF family format or version", [](Json& m) { m["version"] = 1.0; }},
          {"unsupported GGUF family format or version", [](Json& m) { m = Json::array(); }},
          {"GGUF family manifest structure is malformed", [](Json& m) { m["parent"] = ".q"; }},
          {"GGUF family manifest structure is malformed",
           [](Json& m) { m["members"] = Json::array(); }},
          {"GGUF family manifest structure is malformed",
           [](Json& m) { m["predictor"]["id"] = "other"; }},
          {"GGUF family manifest structure is malformed",
           [](Json& m) { m["predictor"]["maximum_depth"] = 2; }},
          {"GGUF family manifest structure is malformed", [](Json& m) { m["totals"] = 1; }},
          {"GGUF family object metadata is malformed",
           [&](Json& m) { m["objects"][first_object]["codec"] = "zstd"; }},
          {"GGUF family object metadata is malformed",
           [](Json& m) { m["objects"]["ABC"] = object_entry(0, 0); }},
          {"GGUF family object compression level must be an integer >= 1",
           [&](Json& m) { m["objects"][first_object]["level"] = 0; }},
          {"GGUF family object metadata is malformed",
           [&](Json& m) { m["objects"][first_object]["level"] = 10; }},
          {"GGUF family object raw size must be an integer >= 0",
           [&](Json& m) { m["objects"][first_object]["raw_size"] = true; }},
          {"GGUF family object stored size must be an integer >= 0",
           [&](Json& m) { m["objects"][first_object]["stored_size"] = 1.0; }},
          {"GGUF family object exceeds the safety limit",
           [&](Json& m) {
             // One past the limit is still a proper non-negative integer, so the row gets through
             // the integer rule and is stopped by the limit.
             m["objects"][first_object]["raw_size"] =
                 Json(static_cast<unsigned long long>(format::MAX_TOTAL_RAW_SIZE + 1));
           }},
          {"GGUF family member must be an object", [](Json& m) { m["members"].at(1) = 1; }},
          {"GGUF family member size must be an integer >= 0",
           [&](Json& m) {
             // Size and label are both disturbed, and the size message must win. This pins the
             // size check ahead of the label check.
             child(m).as_object().erase("size");
             child(m)["label"] = "-bad";
           }},
          {"GGUF family member metadata is malformed",
           [&](Json& m) { child(m)["label"] = "q8_0"; }},
          {"GGUF family member metadata is malformed",
           [&](Json& m) { child(m)["filename"] = "a/b.gguf"; }},
          {"GGUF family member metadata is malformed",
           [&](Json& m) { child(m)["filename"] = "."; }},
          // Names a restore joins to its folder: ".." would name the folder's parent.
          {"GGUF family member metadata is malformed",
           [&](Json& m) { child(m)["filename"] = ".."; }},
          {"GGUF family member metadata is malformed",
           [&](Json& m) { child(m)["filename"] = std::string("a\0b", 3); }},
          {"GGUF family member metadata is malformed",
           [&](Json& m) { child(m)["filename"] = "a\nb"; }},
          {"GGUF family member metadata is malformed",
           [&](Json& m) { child(m)["sha256"] = "ABC"; }},
          {"GGUF family member 'q5_0' index is malformed",
           [&](Json& m) { child(m)["index"]["version"] = 4; }},
          {"GGUF family member 'q5_0' index is malformed",
           [&](Json& m) { child(m)["index"]["endian"] = Json::array(); }},
          {"GGUF family member alignment must be an integer >= 1",
           [&](Json& m) { child(m)["index"]["alignment"] = 0; }},
          {"GGUF family member 'q5_0' index is malformed",
           [&](Json& m) { child(m)["index"]["alignment"] = 1048577; }},
          {"GGUF family member 'q5_0' index is malformed",
           [&](Json& m) { child(m)["index"]["tensor_count"] = 2; }},
          {"GGUF family component must be an object",
           [&](Json& m) { child(m)["components"].at(0) = 5; }},
          {"GGUF family component offset must be an integer >= 0",
           [&](Json& m) { child(m)["components"].at(0)["offset"] = -1; }},
          {"GGUF family member 'q5_0' layout is not contiguous",
           [&](Json& m) { child(m)["components"].at(0)["offset"] = 1; }},
          {"GGUF family member 'q5_0' layout is incomplete",
           [&](Json& m) { child(m)["size"] = Json(*child(m).at("size").to_int64() + 1); }},
          {"GGUF family component kind is invalid",
           [&](Json& m) { child(m)["components"].at(0)["kind"] = "padding"; }},
          {"GGUF family tensor descriptor is malformed",
           [&](Json& m) { predicted(m)["shape"] = Json(base::JsonArray{Json(0)}); }},
          {"GGUF family tensor descriptor is malformed",
           [&](Json& m) { tensor_component(child(m), "norm")["tensor"] = "blk.0.weight"; }},
          {"GGUF family component references an invalid object",
           [&](Json& m) { tensor_component(child(m), "norm")["object"] = ZEROS; }},
          {"GGUF family component transform is unsupported",
           [&](Json& m) { tensor_component(child(m), "norm")["transform"] = "zstd"; }},
          {"GGUF predictor may only encode child tensors",
           [&](Json& m) { child(m)["components"].at(0)["transform"] = PREDICTOR; }},
          {"GGUF predictor may only encode child tensors",
           [&](Json& m) { tensor_component(parent(m), "norm")["transform"] = PREDICTOR; }},
          {"GGUF predictor component is malformed",
           [&](Json& m) { predicted(m)["base_member"] = "q5_1"; }},
          {"GGUF family parent is not declared",
           [&](Json& m) {
             // Renaming the parent alone would leave both children pointing at q8_0, and a
             // base_member that differs from the declared parent is refused earlier as a malformed
             // predictor component, as the row above shows. Both children therefore follow the new
             // name, which leaves the undeclared parent as the fault to be found.
             m["parent"] = "q4";
             predicted(m)["base_member"] = "q4";
             tensor_component(m["members"].at(2), "blk.0.weight")["base_member"] = "q4";
           }},
          {"GGUF predictor base contract is inconsistent",
           [&](Json& m) { predicted(m)["base_tensor"] = "norm"; }},
          {"GGUF predictor base contract is inconsistent",
           [&](Json& m) { predicted(m)["base_object"] = ZEROS; }},
          {"GGUF family contains unreferenced objects",
           [](Json& m) { m["objects"][ZEROS] = object_entry(0, 0); }},
          {"GGUF family totals.members must be an integer >= 0",
           [](Json& m) { m["totals"]["members"] = 3.0; }},
          {"GGUF family total 'fallback_tensors' is inconsistent",
           [](Json& m) { m["totals"]["fallback_tensors"] = 3; }},
      });
  // Unknown fields are ignored by the plain form.
  Json extended = valid;
  extended["comment"] = "extra";
  // BundleManifestRefusals makes the same two kinds of addition, at the top level and in the
  // totals, and expects both to be refused there. A change to one form's field rule should not be
  // carried over to the other.
  extended["totals"]["later"] = 1;
  EXPECT_NO_THROW(validate_manifest(extended));
}

// Covers the bundle form, in which a member holds a list of files and each file has its own
// components. The same validate_manifest entry point handles both forms, telling them apart from
// the manifest itself, and the bundle form is strict about extra and absent fields.
TEST(GgufFamilyValidation, BundleManifestRefusals) {
  TempDir dir;
  const Json valid = read_manifest_of(testing::pack_small_bundle(dir.path()));
  const auto parent_file = [](Json& m, std::size_t i) -> Json& {
    return m["members"].at(0)["files"].at(i);
  };
  // Child file 0 is the model file, with an index and tensors; file 1 is tokenizer.json, an
  // auxiliary file. The messages that quote a filename depend on this order.
  const auto child_file = [](Json& m, std::size_t i) -> Json& {
    return m["members"].at(1)["files"].at(i);
  };
  const auto predicted = [&](Json& m) -> Json& {
    return tensor_component(child_file(m, 0), "blk.0.weight");
  };
  const std::string first_object(valid.at("objects").as_object().members()[0].key);
  expect_refusals(
      valid, {
                 {"GGUF bundle family manifest has unsupported fields",
                  [](Json& m) { m["comment"] = "x"; }},
                 {"GGUF bundle family manifest has unsupported fields",
                  [](Json& m) { m.as_object().erase("totals"); }},
                 {"GGUF bundle family manifest structure is malformed",
                  [](Json& m) {
                    // A list of strings is the right type and is still refused, so the rule looks
                    // at which targets are listed or in what order, not just at the type.
                    m["predictor"]["targets"] = Json(base::JsonArray{Json("Q5_1"), Json("Q5_0")});
                  }},
                 {"GGUF bundle family object metadata is malformed",
                  [&](Json& m) { m["objects"][first_object]["extra"] = 1; }},
                 {"GGUF bundle family object metadata is malformed",
                  [&](Json& m) {
                    // Both fields are wrong, and the general metadata message is expected. In the
                    // plain form a level of 0 by itself gives the more specific message about the
                    // compression level.
                    m["objects"][first_object]["codec"] = "zstd";
                    m["objects"][first_object]["level"] = 0;
                  }},
                 {"GGUF bundle family object exceeds the safety limit",
                  [&](Json& m) {
                    // The plain table tests this limit on raw_size; here it is stored_size that
                    // goes one over, so the bundle form must bound the stored side too.
                    m["objects"][first_object]["stored_size"] =
                        Json(static_cast<unsigned long long>(format::MAX_TOTAL_RAW_SIZE + 1));
                  }},
                 {"GGUF bundle family member is malformed",
                  [](Json& m) { m["members"].at(1)["extra"] = 1; }},
                 {"GGUF bundle family member metadata is malformed",
                  [](Json& m) { m["members"].at(1)["bundle_sha256"] = "x"; }},
                 {"GGUF bundle family file must be an object",
                  [&](Json& m) { child_file(m, 1) = Json::array(); }},
                 {"GGUF family file size must be an integer >= 0",
                  [&](Json& m) {
                    // The missing size has to be reported before the bad kind. The text says "GGUF
                    // family" without "bundle" because it has the wording that detail::integer
                    // produces, whichever form is being checked.
                    child_file(m, 1).as_object().erase("size");
                    child_file(m, 1)["kind"] = "other";
                  }},
                 {"GGUF bundle family file metadata is malformed",
                  [&](Json& m) { child_file(m, 1)["index"] = Json::object(); }},
                 {"GGUF bundle family file metadata is malformed",
                  [&](Json& m) { child_file(m, 1)["filename"] = ".."; }},
                 {"GGUF bundle family file metadata is malformed",
                  [&](Json& m) { child_file(m, 1)["filename"] = "model.GGUF"; }},
                 {"GGUF bundle family file metadata is malformed",
                  [&](Json& m) { child_file(m, 1)["filename"] = "tab\tname"; }},
                 {"GGUF bundle file 'model.GGUF' index is malformed",
                  [&](Json& m) { child_file(m, 0)["index"]["alignment"] = 1048577; }},
                 {"GGUF bundle file 'model.GGUF' index is malformed",
                  [&](Json& m) { child_file(m, 0)["index"]["extra"] = 1; }},
                 {"GGUF bundle file 'model.GGUF' layout is not contiguous",
                  [&](Json& m) { child_file(m, 0)["components"].at(0)["offset"] = 1; }},
                 {"GGUF bundle file 'tokenizer.json' layout is incomplete",
                  [&](Json& m) {
                    // Setting both numbers makes the row independent of the fixture's real file
                    // size: the component starts at 0 and ends at 2, one byte short of the
                    // declared 3.
                    child_file(m, 1)["size"] = 3;
                    child_file(m, 1)["components"].at(0)["length"] = 2;
                  }},
                 {"GGUF bundle component kind is invalid",
                  [&](Json& m) { child_file(m, 0)["components"].at(0)["kind"] = "auxiliary"; }},
                 {"GGUF auxiliary component kind is invalid",
                  [&](Json& m) { child_file(m, 1)["components"].at(0)["kind"] = "framing"; }},
                 {"GGUF bundle tensor descriptor is malformed",
                  [&](Json& m) { predicted(m)["shape"] = Json(base::JsonArray{Json(true)}); }},
                 {"GGUF bundle component references an invalid object",
                  [&](Json& m) {
                    // The object reference itself is left intact. A parent tensor that claims to
                    // be reused is refused with the same message as a bad reference, so the rule
                    // covers the pairing of source and object as well.
                    tensor_component(parent_file(m, 0), "blk.0.weight")["source"] = "exact-reuse";
                  }},
                 {"GGUF bundle component references an invalid object",
                  [&](Json& m) { child_file(m, 0)["components"].at(0)["source"] = "parent"; }},
                 {"GGUF bundle predictor component is malformed",
                  [&](Json& m) { predicted(m)["base_member"] = "q5_1"; }},
                 {"GGUF bundle predictor component is malformed",
                  [&](Json& m) { parent_file(m, 2)["components"].at(0)["transform"] = PREDICTOR; }},
                 {"GGUF bundle component transform is unsupported",
                  [&](Json& m) { predicted(m)["transform"] = "other"; }},
                 {"GGUF bundle member 'q5_1' identity is inconsistent",
                  [](Json& m) { m["members"].at(1)["bundle_sha256"] = ZEROS; }},
                 {"GGUF bundle family parent is not declared",
                  [&](Json& m) {
                    // The base_member edit has to come before the erase: predicted looks up the
                    // child at index 1, and removing the parent from the front moves the child to
                    // index 0.
                    m["parent"] = "q4";
                    predicted(m)["base_member"] = "q4";
                    m["members"].as_array().erase(m["members"].as_array().begin());
                  }},
                 {"GGUF bundle predictor base tensor is missing",
                  [&](Json& m) { predicted(m)["base_tensor"] = "missing"; }},
                 {"GGUF bundle predictor base contract is inconsistent",
                  [&](Json& m) { parent_file(m, 0)["index"]["endian"] = "big"; }},
                 {"GGUF bundle predictor base contract is inconsistent",
                  [&](Json& m) { predicted(m)["dtype"] = "Q4_0"; }},
                 {"GGUF bundle family contains unreferenced objects",
                  [](Json& m) { m["objects"][ZEROS] = object_entry(0, 0); }},
                 {"GGUF bundle family totals have unsupported fields",
                  [](Json& m) { m["totals"]["later"] = 1; }},
                 {"GGUF bundle family total 'files' is inconsistent",
                  [](Json& m) { m["totals"]["files"] = 6; }},
             });
}

// Rewrites an archive with another manifest text and optionally other members.
void rewrite(const std::filesystem::path& from, const std::filesystem::path& to,
             const std::optional<std::string>& manifest_text,
             const std::function<void(base::ZipWriter&)>& extra = {}, bool drop_first = false,
             bool manifest_first = false) {
  const base::ZipReader source(from);
  base::ZipWriter out(to);
  // Shared by the two possible positions below, of which one is used per call. Passing nullopt
  // leaves the new archive without any manifest.
  const auto write_manifest = [&] {
    if (!manifest_text) return;
    out.add(format::zip_info(std::string(MANIFEST_NAME), 0644),
            base::ByteView(reinterpret_cast<const std::uint8_t*>(manifest_text->data()),
                           manifest_text->size()));
  };
  if (manifest_first) write_manifest();
  bool first = true;
  for (const base::ZipEntry& entry : source.entries()) {
    // Skipping the old manifest before looking at drop_first means that the member dropped is the
    // first one other than the manifest, wherever the manifest stands in the source.
    if (entry.name == MANIFEST_NAME) continue;
    if (first && drop_first) {
      first = false;
      continue;
    }
    first = false;
    out.add(format::zip_info(entry.name), source.read(entry));
  }
  // Runs after the copied members, so a case can add entries that the manifest does not list.
  if (extra) extra(out);
  if (!manifest_first) write_manifest();
  // A ZIP file's central directory lists all members and is written last, so this must follow
  // every add; without it the file cannot be opened as an archive.
  out.finish();
}

// Works on files because these faults are gone, or cannot be expressed, once the manifest is a
// Json value: byte order marks, trailing text, repeated keys, missing members and false sizes.
TEST(GgufFamilyValidation, ManifestReadingRefusals) {
  TempDir dir;
  const testing::SmallFamily family = testing::write_small_family(dir.path());
  const std::filesystem::path good = dir / "good.gguffamily.vellox";
  pack_gguf_family({{"q8_0", family.parent}, {"q5_0", family.q5_0}}, good, "q8_0");
  const Json manifest = read_manifest_of(good);
  const std::string text = format::canonical_json(manifest);
  // The build function writes a complete archive at the path it is given; the loop below then
  // reads that archive and compares the error.
  struct Case {
    const char* message;
    std::function<void(const std::filesystem::path&)> build;
  };
  // Dropping the opening brace of the valid text splices it onto this prefix as one object. The
  // keys "format" and "members" are then repeated too, but the inner "a" comes earlier in the
  // text, so it is the key that must be named. It also shows that the check reaches into nested
  // objects.
  const std::string repeated =
      "{\"format\":\"vellox-gguf-family\",\"members\":[{\"a\":1,\"a\":2}]," + text.substr(1);
  // The three JSON cases are a leading byte order mark, a second value after the end of the
  // manifest, and the byte 0xFF, which cannot occur in UTF-8. By contrast "[1]" is valid JSON, so
  // it gets through parsing and fails at the format check.
  const std::vector<Case> cases = {
      {"GGUF family manifest is missing",
       [&](const auto& path) { rewrite(good, path, std::nullopt); }},
      {"GGUF family manifest is not valid UTF-8 JSON",
       [&](const auto& path) { rewrite(good, path, std::string("\xef\xbb\xbf") + text); }},
      {"GGUF family manifest is not valid UTF-8 JSON",
       [&](const auto& path) { rewrite(good, path, text + "{}"); }},
      {"GGUF family manifest is not valid UTF-8 JSON",
       [&](const auto& path) { rewrite(good, path, "{\"a\":\"\xff\"}"); }},
      {"GGUF family manifest repeats key 'a'",
       [&](const auto& path) { rewrite(good, path, repeated); }},
      {"unsupported GGUF family format or version",
       [&](const auto& path) { rewrite(good, path, "[1]"); }},
      {"GGUF family ZIP members do not match the manifest",
       [&](const auto& path) { rewrite(good, path, text, {}, true); }},
      {"GGUF family ZIP members do not match the manifest",
       [&](const auto& path) {
         // The manifest is unchanged and all listed objects are present, so the surplus entry
         // alone must break the match, even though it is empty and named like a directory.
         rewrite(good, path, text,
                 [](base::ZipWriter& out) { out.add(format::zip_info("objects/"), {}); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::filesystem::path path = dir / "case.zip";
    // All cases share one path, so the previous archive is cleared first. Removing a file that
    // does not exist is not an error, which covers the first pass.
    std::filesystem::remove(path);
    c.build(path);
    try {
      read_manifest_of(path);
      ADD_FAILURE() << "accepted";
    } catch (const errors::FormatError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // A manifest declared one byte over the limit is refused before it is read.
  {
    // Patches the finished archive's bytes, so the directory claims a huge manifest while the
    // stored data stays small. The refusal must therefore come from the declared size.
    base::Bytes bytes = base::testing::read_bytes(good);
    const base::ZipReader reader(good);
    const base::ZipEntry& entry = *reader.find(MANIFEST_NAME);
    // The central record's uncompressed size field: after the record's fixed 24 bytes.
    const std::string name(MANIFEST_NAME);
    // Starts at an impossible position as the mark for "not found", which the ASSERT_LT below
    // turns into a failure before anything is patched.
    std::size_t at = bytes.size();
    // A central directory record has 46 fixed bytes and then the name, so this bound keeps both
    // comparisons inside the buffer. The loop runs on after a match because the directory sits at
    // the end of the file, and the last match is the one wanted.
    for (std::size_t i = 0; i + 46 + name.size() <= bytes.size(); ++i) {
      if (bytes[i] == 'P' && bytes[i + 1] == 'K' && bytes[i + 2] == 1 && bytes[i + 3] == 2 &&
          std::equal(name.begin(), name.end(),
                     bytes.begin() + static_cast<std::ptrdiff_t>(i + 46))) {
        at = i + 24;
      }
    }
    ASSERT_LT(at, bytes.size());
    // Confirms that the right field was found before it is overwritten. ZIP numbers are
    // little-endian: bytes E8 03 00 give 232 + 3 * 256 = 1000. Three bytes are enough for sizes
    // below 16 MiB.
    EXPECT_EQ(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16,
              static_cast<int>(entry.uncompressed_size));
    const std::uint32_t over = format::MAX_MANIFEST_SIZE + 1;
    // Writes all four bytes of the field, lowest first, by shifting 0, 8, 16 and 24 bits.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(over >> (8 * i));
    base::testing::write_file(dir / "large.zip", bytes);
    try {
      read_manifest_of(dir / "large.zip");
      ADD_FAILURE() << "accepted";
    } catch (const errors::FormatError& error) {
      EXPECT_STREQ(error.what(), "GGUF family manifest exceeds the safety limit");
    }
  }
  // The manifest's place among the members does not matter.
  const std::filesystem::path first = dir / "first.zip";
  // The last two arguments keep the first object and put the manifest ahead of the objects, where
  // rewrite otherwise puts it last.
  rewrite(good, first, text, {}, false, true);
  EXPECT_NO_THROW(read_manifest_of(first));
  // An object whose member size differs from its recorded stored size.
  Json shifted = manifest;
  const std::string digest(manifest.at("objects").as_object().members()[0].key);
  // The new value is still a valid integer, so the manifest is consistent in itself and wrong only
  // when held against the ZIP member's actual size.
  shifted["objects"][digest]["stored_size"] =
      Json(*manifest.at("objects").at(digest).at("stored_size").to_int64() + 1);
  // The total has to rise by the same one byte; otherwise the manifest would contradict itself and
  // could be refused for its totals before the ZIP member is compared.
  shifted["totals"]["stored_payload_bytes"] =
      Json(*manifest.at("totals").at("stored_payload_bytes").to_int64() + 1);
  const std::filesystem::path framing = dir / "framing.zip";
  rewrite(good, framing, format::canonical_json(shifted));
  try {
    read_manifest_of(framing);
    ADD_FAILURE() << "accepted";
  } catch (const errors::FormatError& error) {
    EXPECT_EQ(std::string(error.what()),
              "GGUF family object " + digest + " framing is inconsistent");
  }
}

TEST(GgufFamilyValidation, IntegerRuleAndWorkerSetting) {
  // A null pointer stands for an absent field, which is what find gives when a key is missing, so
  // absent and mistyped fields are refused by the same rule.
  EXPECT_THROW(detail::integer(nullptr, "member size"), errors::FormatError);
  const Json yes(true);
  EXPECT_THROW(detail::integer(&yes, "member size"), errors::FormatError);
  const Json zero(0);
  EXPECT_EQ(detail::integer(&zero, "member size"), 0u);
  try {
    // Without a third argument the minimum is 0, as the accepted zero above shows. Here the
    // minimum is 1, and both the label and the minimum appear in the message.
    detail::integer(&zero, "member alignment", 1);
    ADD_FAILURE();
  } catch (const errors::FormatError& error) {
    EXPECT_STREQ(error.what(), "GGUF family member alignment must be an integer >= 1");
  }
  struct Case {
    const char* value;
    const char* message;  // nullptr: accepted as 1
  };
  // Parsing and range are separate steps with separate messages. Surrounding spaces and a plus
  // sign are accepted, while "4.0" and the doubled underscore are not integers. "-1" does parse,
  // so it fails on range together with 0 and 33.
  for (const Case& c :
       std::vector<Case>{{" 1 ", nullptr},
                         {"+1", nullptr},
                         {"4.0", "VELLOX_GGUF_RESTORE_WORKERS must be an integer"},
                         {"four", "VELLOX_GGUF_RESTORE_WORKERS must be an integer"},
                         {"", "VELLOX_GGUF_RESTORE_WORKERS must be an integer"},
                         {"1__0", "VELLOX_GGUF_RESTORE_WORKERS must be an integer"},
                         {"0", "VELLOX_GGUF_RESTORE_WORKERS exceeds the available safe range"},
                         {"-1", "VELLOX_GGUF_RESTORE_WORKERS exceeds the available safe range"},
                         {"33", "VELLOX_GGUF_RESTORE_WORKERS exceeds the available safe range"}}) {
    SCOPED_TRACE(c.value);
    ::setenv("VELLOX_GGUF_RESTORE_WORKERS", c.value, 1);
    if (c.message == nullptr) {
      // The variable changes between passes of the loop, so predictor_restore_workers must read
      // the environment on each call; a value cached at first use would fail here.
      EXPECT_EQ(predictor_restore_workers(), 1u);
    } else {
      try {
        predictor_restore_workers();
        ADD_FAILURE();
      } catch (const errors::VelloxError& error) {
        EXPECT_STREQ(error.what(), c.message);
      }
    }
  }
  ::unsetenv("VELLOX_GGUF_RESTORE_WORKERS");
  // With the variable removed the default applies. Removing it also keeps the last bad value from
  // reaching tests that run later in the same process.
  EXPECT_EQ(predictor_restore_workers(), DEFAULT_PREDICTOR_RESTORE_WORKERS);
}

}  // namespace
}  // namespace vellox::gguf_family
