/*
 * Tests provenance validation and the tree digest against a small sample manifest. The helpers
 * build entries and a matching extension, and expected_tree writes the hashed JSON by hand, so the
 * digest is confirmed without going through canonical_json. The acceptance test varies what may
 * validly differ, the refusal test applies one table row at a time to a fresh sample and compares
 * the whole message, and the last test adds a directory.
 */
#include "vellox/archive/huggingface_contract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::huggingface_contract {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::string digest(const std::string& text) { return format::sha256_bytes(std::string_view(text)); }

// The sha256 value is the digest of the path, not of any content: validation only compares values,
// so distinct and repeatable ones are enough.
Json file(const std::string& path, std::uint64_t size) {
  return JsonObject{{"path", path}, {"type", "file"}, {"size", size}, {"sha256", digest(path)}};
}

// There is no sha256 here, so build_tree must skip directories before it looks that key up.
Json directory(const std::string& path) {
  return JsonObject{{"path", path}, {"type", "directory"}, {"size", 0}};
}

JsonArray sample_entries() {
  // Two files of 12 and 3000 bytes make the totals 2 and 3012. The bytes \xC3\xA9 are UTF-8 for é
  // and check that non-ASCII paths are hashed unescaped; the escape ends before "i" because that
  // is not a hex digit.
  return {directory("tiny"), file("tiny/config.json", 12), directory("tiny/sub"),
          file("tiny/sub/w\xC3\xA9ights.bin", 3000)};
}

// The tree digest written out by hand: canonical JSON puts "bytes" before "path" before "sha256".
std::string expected_tree(const JsonArray& entries) {
  std::string text = "{\"files\":[";
  bool first = true;
  for (const Json& entry : entries) {
    if (entry.find("type")->as_string() != "file") continue;
    if (!first) text += ",";
    first = false;
    // substr(5) drops "tiny/", so files must lie under that root: "tiny/config.json" becomes
    // "config.json". Paths are not JSON-escaped here, so a quote or backslash in one would give
    // the wrong text.
    text += "{\"bytes\":" + entry.find("size")->integer_text() + ",\"path\":\"" +
            entry.find("path")->as_string().substr(5) + "\",\"sha256\":\"" +
            entry.find("sha256")->as_string() + "\"}";
  }
  // The canonical form ends with a newline, which is part of the hashed text.
  return digest(text + "]}\n");
}

// Only tree_sha256 follows the entries. The totals are fixed at 2 and 3012 to suit sample_entries,
// so callers with other entries have to overwrite them.
Json sample_extension(const JsonArray& entries) {
  return JsonObject{
      {"format", "vellox-huggingface"},
      {"version", 1},
      {"kind", "checkpoint"},
      {"source",
       JsonObject{{"type", "hub"}, {"identifier", "org/tiny"}, {"revision", std::string(40, 'a')}}},
      {"root", "tiny"},
      {"files", 2},
      {"raw_bytes", 3012},
      {"tree_sha256", expected_tree(entries)}};
}

TEST(HuggingfaceExtension, AcceptsConsistentProvenance) {
  const Json entries = sample_entries();
  EXPECT_EQ(tree_sha256(entries, "tiny"), expected_tree(sample_entries()));
  EXPECT_NO_THROW(
      validate_huggingface_extension(sample_extension(sample_entries()), entries, "checkpoint"));

  Json local = sample_extension(sample_entries());
  // A local source must carry a null revision; leaving the key out would fail the exact key check
  // instead.
  local["source"] = JsonObject{{"type", "local"}, {"identifier", "tiny"}, {"revision", nullptr}};
  local["version"] = 1.0;  // numbers compare by value
  local["files"] = 2.0;
  EXPECT_NO_THROW(validate_huggingface_extension(local, entries, "checkpoint"));

  // No files at all: the digest of an empty list.
  Json empty = sample_extension({});
  empty["files"] = 0;
  empty["raw_bytes"] = 0;
  EXPECT_EQ(empty.find("tree_sha256")->as_string(), digest("{\"files\":[]}\n"));
  EXPECT_NO_THROW(
      validate_huggingface_extension(empty, JsonArray{directory("tiny")}, "checkpoint"));

  // A root of 128 allowed characters.
  const std::string root(128, 'r');
  // 128 is the longest root allowed. With only the root directory listed there are no files, so
  // the empty-list digest from sample_extension({}) still holds.
  Json wide = sample_extension({});
  wide["root"] = root;
  wide["files"] = 0;
  wide["raw_bytes"] = 0;
  EXPECT_NO_THROW(validate_huggingface_extension(wide, JsonArray{directory(root)}, "checkpoint"));
}

TEST(HuggingfaceExtension, RefusesEachFaultWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(Json& extension, JsonArray& entries)> change;
    std::string message;
  };
  // Where a row breaks two rules, the expected message also fixes which check comes first. The
  // path rows separate two checks: "tinyX/config.json" fails the loop over entry paths, while a
  // file called "tiny" passes that loop and is refused by build_tree.
  const std::vector<Case> cases = {
      {"not object", [](Json& x, JsonArray&) { x = JsonArray{}; },
       "Hugging Face provenance must be an object"},
      {"version 2", [](Json& x, JsonArray&) { x["version"] = 2; },
       "unsupported Hugging Face provenance format"},
      {"version true", [](Json& x, JsonArray&) { x["version"] = true; },
       "unsupported Hugging Face provenance format"},
      {"no version", [](Json& x, JsonArray&) { x.as_object().erase("version"); },
       "unsupported Hugging Face provenance format"},
      {"wrong format and extra key",
       [](Json& x, JsonArray&) {
         x["format"] = "hf";
         x["extra"] = 1;
       },
       "unsupported Hugging Face provenance format"},
      {"extra key", [](Json& x, JsonArray&) { x["extra"] = 1; },
       "Hugging Face provenance fields are malformed"},
      {"missing key", [](Json& x, JsonArray&) { x.as_object().erase("files"); },
       "Hugging Face provenance fields are malformed"},
      {"kind mismatch", [](Json& x, JsonArray&) { x["kind"] = "adapter"; },
       "Hugging Face provenance kind does not match the archive"},
      {"kind number", [](Json& x, JsonArray&) { x["kind"] = 1; },
       "Hugging Face provenance kind does not match the archive"},
      {"root empty", [](Json& x, JsonArray&) { x["root"] = ""; },
       "Hugging Face provenance root is invalid"},
      {"root dot", [](Json& x, JsonArray&) { x["root"] = ".tiny"; },
       "Hugging Face provenance root is invalid"},
      {"root dash", [](Json& x, JsonArray&) { x["root"] = "-tiny"; },
       "Hugging Face provenance root is invalid"},
      {"root slash", [](Json& x, JsonArray&) { x["root"] = "ti/ny"; },
       "Hugging Face provenance root is invalid"},
      {"root too long", [](Json& x, JsonArray&) { x["root"] = std::string(129, 'r'); },
       "Hugging Face provenance root is invalid"},
      {"source keys", [](Json& x, JsonArray&) { x["source"].as_object().erase("revision"); },
       "Hugging Face provenance source is malformed"},
      {"source not object", [](Json& x, JsonArray&) { x["source"] = "hub"; },
       "Hugging Face provenance source is malformed"},
      {"source type", [](Json& x, JsonArray&) { x["source"]["type"] = "git"; },
       "Hugging Face provenance source is invalid"},
      {"empty identifier", [](Json& x, JsonArray&) { x["source"]["identifier"] = ""; },
       "Hugging Face provenance source is invalid"},
      {"revision main", [](Json& x, JsonArray&) { x["source"]["revision"] = "main"; },
       "Hugging Face Hub source is not commit-pinned"},
      {"revision upper",
       [](Json& x, JsonArray&) { x["source"]["revision"] = std::string(40, 'A'); },
       "Hugging Face Hub source is not commit-pinned"},
      {"revision null", [](Json& x, JsonArray&) { x["source"]["revision"] = nullptr; },
       "Hugging Face Hub source is not commit-pinned"},
      {"local with revision",
       [](Json& x, JsonArray&) {
         x["source"]["type"] = "local";
         x["source"]["revision"] = std::string(40, 'a');
       },
       "local Hugging Face provenance unexpectedly declares a revision"},
      {"path beside root", [](Json&, JsonArray& e) { e.push_back(file("tinyX/config.json", 1)); },
       "Hugging Face archive contains paths outside its root"},
      {"file at root", [](Json&, JsonArray& e) { e[0] = file("tiny", 1); },
       "Hugging Face archive file is outside its root"},
      {"files count",
       [](Json& x, JsonArray&) {
         // Both values are wrong, but files is compared before raw_bytes, so only the count is
         // reported.
         x["files"] = 3;
         x["raw_bytes"] = 1;
       },
       "Hugging Face provenance files is inconsistent"},
      {"raw bytes", [](Json& x, JsonArray&) { x["raw_bytes"] = 3013; },
       "Hugging Face provenance raw_bytes is inconsistent"},
      {"swapped files", [](Json&, JsonArray& e) { std::swap(e[1], e[3]); },
       "Hugging Face provenance tree_sha256 is inconsistent"},
      {"upper-case tree digest",
       [](Json& x, JsonArray&) {
         // Digits stay the same and letters change case, which shows that the digest is compared
         // as exact text, not as a hex value.
         std::string upper = x["tree_sha256"].as_string();
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         x["tree_sha256"] = upper;
       },
       "Hugging Face provenance tree_sha256 is inconsistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonArray entries = sample_entries();
    // The extension is computed before the change, so it still describes the unmodified entries.
    // That is why swapping two files leaves count and total right and only the digest wrong.
    Json extension = sample_extension(entries);
    c.change(extension, entries);
    const Json entries_value(entries);
    EXPECT_THAT([&] { validate_huggingface_extension(extension, entries_value, "checkpoint"); },
                ThrowsMessage<FormatError>(StrEq(c.message)));
  }
}

TEST(HuggingfaceExtension, DirectoriesNeverChangeTheTree) {
  JsonArray entries = sample_entries();
  const Json extension = sample_extension(entries);
  // Added after the extension was made: count, total and digest must still match because
  // directories are left out of all three.
  entries.push_back(directory("tiny/more"));
  EXPECT_NO_THROW(validate_huggingface_extension(extension, Json(entries), "checkpoint"));
  EXPECT_TRUE(is_commit(std::string(40, '0')));
  // One digit too many: the whole text has to match, not just its first 40 characters.
  EXPECT_FALSE(is_commit(std::string(41, '0')));
}

}  // namespace
}  // namespace vellox::huggingface_contract
