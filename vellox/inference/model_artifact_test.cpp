/*
 * Checks that capturing, validating and verifying a model artifact agree with digests worked out
 * independently from two small GGUF files. The fixture writes the files into a temporary directory
 * and registers them on request, so a test can vary the registration while the content stays the
 * same. One test follows a capture from registration to catalog check, one drives the hashing of a
 * single member with awkward paths and sizes, and one edits a captured document a field at a time.
 * Refusals are matched by their full message, so they also pin down which check fires first.
 */
#include "vellox/inference/model_artifact.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::inference::model_artifact {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Turns a contract refusal into its message so that it can be compared as a string. The sentinel
// at the end lets one table hold accepted and refused cases alike. Exceptions of other types are
// not caught and fail the test.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const contracts::InferenceContractError& error) {
    return error.what();
  }
  return "<accepted>";
}

class ModelArtifacts : public ::testing::Test {
 protected:
  // The temporary path is resolved first because a member reached through a linked directory is
  // refused, as the hashing test shows; a symlink in the system's temporary path would otherwise
  // break the cases that should succeed.
  ModelArtifacts() : root_(base::real_path_strict(dir_.path()) / "models") {
    base::testing::make_dir(root_);
    files_ = {root_ / "m-00001-of-00002.gguf", root_ / "m-00002-of-00002.gguf"};
    // Only the first shard carries metadata. The capture test expects these values back:
    // architecture llama, training context 512 and the digest of the template "tpl".
    base::testing::write_file(
        files_[0], testing::gguf_model_file({{"general.architecture", std::string("llama")},
                                             {"llama.context_length", std::uint32_t{512}},
                                             {"tokenizer.chat_template", std::string("tpl")}},
                                            {{"a", 0, 4, base::Bytes(16, 1)}}));
    base::testing::write_file(files_[1],
                              testing::gguf_model_file({}, {{"b", 0, 2, base::Bytes(8, 2)}}));
  }
  // An empty origin registers the files without expected digests; otherwise it holds one digest
  // per file, in the order of files_. Changing the identity gives another capsule over the same
  // bytes.
  capsules::RegisteredTextCapsule registration(std::vector<std::string> origin = {},
                                               std::string identity = "pub/m") {
    return capsules::detail::register_bundle(files_, {.approved_root = root_,
                                                      .display_name = "M",
                                                      .source_class = "vellox",
                                                      .source_identity = std::move(identity),
                                                      .expected_sha256 = std::move(origin)});
  }
  // Must stay declared before root_, whose initializer reads dir_.path(); members are built in
  // declaration order.
  base::testing::TempDir dir_;
  fs::path root_;
  std::vector<fs::path> files_;
};

TEST_F(ModelArtifacts, CaptureNamesTheContent) {
  const auto record = registration();
  const Json document = capture_model_artifact(record);
  const std::string sha0 = format::sha256_bytes(base::testing::read_file(files_[0]));
  const std::string sha1 = format::sha256_bytes(base::testing::read_file(files_[1]));
  const auto size = [](const fs::path& p) { return std::to_string(fs::file_size(p)); };
  // The portable part in canonical form, written out by hand.
  const std::string portable =
      R"({"dialogue":{"profile":"stock-gguf-v0","template_sha256":")" +
      format::sha256_bytes(std::string("tpl")) + R"("},"files":[{"bytes":)" + size(files_[0]) +
      R"(,"ordinal":0,"sha256":")" + sha0 + R"("},{"bytes":)" + size(files_[1]) +
      R"(,"ordinal":1,"sha256":")" + sha1 +
      R"("}],"gguf":{"architecture":"llama","quantization":"F32","tensor_schema_sha256":")" +
      *record.capsule.tensor_schema_sha256 + R"(","training_context":512}})" + "\n";
  // The identity is the digest of this text including its final newline. The capsule id is not in
  // the text, so it cannot influence the artifact id.
  EXPECT_EQ(document.at("artifact_id").as_string(), format::sha256_bytes(portable));
  EXPECT_EQ(document.at("capsule_id").as_string(), record.capsule.capsule_id);
  EXPECT_EQ(document.at("identity_strength").as_string(), "content_sha256");
  EXPECT_EQ(format::canonical_json(capture_model_artifact(record)),
            format::canonical_json(document));
  // Another capsule over the same content: same artifact, other capsule id.
  const Json other = capture_model_artifact(registration({}, "pub/other"));
  EXPECT_EQ(other.at("artifact_id"), document.at("artifact_id"));
  EXPECT_NE(other.at("capsule_id"), document.at("capsule_id"));
  // Compares addresses: validation hands back its argument and not a copy.
  EXPECT_EQ(&validate_model_artifact(document), &document);

  EXPECT_EQ(capture_model_artifact(registration({sha0, sha1})).at("artifact_id"),
            document.at("artifact_id"));
  // The second file's digest is sha1, so giving sha0 twice must be refused even though sha0
  // belongs to the first file.
  EXPECT_EQ(failure([&] {
              capture_model_artifact(registration({sha0, sha0}));
            }),
            "model artifact differs from its Common origin manifest");

  std::int64_t total = 0;
  for (const auto& f : record.capsule.files) total += f.bytes;
  EXPECT_EQ(verify_model_artifact(record, document.at("artifact_id").as_string(), total), document);
  EXPECT_EQ(failure([&] { verify_model_artifact(record, std::string(64, 'e'), total); }),
            "model artifact identity does not match the approved catalog");
  // Digest and size are both wrong here, and the size message is expected, so the size is compared
  // before the digest.
  EXPECT_EQ(failure([&] { verify_model_artifact(record, std::string(64, 'e'), total + 1); }),
            "model artifact size does not match the approved catalog");

  auto unbounded = record;
  unbounded.capsule.files.clear();
  EXPECT_EQ(failure([&] { capture_model_artifact(unbounded); }),
            "model artifact files must be bounded");
  // The template and its digest are dropped together, and the fingerprint is recomputed from the
  // copy's capsule and snapshots, so the refusal comes from the absent digest and not from a stale
  // fingerprint.
  auto no_template = record;
  no_template.dialogue_template.reset();
  no_template.dialogue_template_sha256.reset();
  no_template.private_fingerprint =
      capsules::detail::private_capsule_fingerprint(no_template.capsule, no_template.snapshots);
  EXPECT_EQ(failure([&] { capture_model_artifact(no_template); }),
            "artifact dialogue template_sha256 must be a lowercase SHA-256 digest");

  // Leaves the access time alone and sets the modification time to 77 seconds after the epoch.
  // Content and size are unchanged, yet the capture must refuse. This step comes last because the
  // record cannot be captured afterwards.
  const timespec times[2] = {{0, UTIME_OMIT}, {77, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, files_[1].c_str(), times, 0), 0);
  EXPECT_EQ(failure([&] { capture_model_artifact(record); }),
            "model artifact registration changed");
}

TEST_F(ModelArtifacts, MembersAreHashedOnlyAsTheDeclaredDirectFile) {
  const fs::path file = root_ / "blob";
  // One byte more than a block, 4194305 in all, so hashing has to carry its state into a second
  // read. The "exact" file below covers data that ends right on a block boundary.
  const std::string content(HASH_BLOCK_BYTES + 1, 'x');
  base::testing::write_file(file, content);
  const auto bytes = static_cast<std::int64_t>(content.size());
  EXPECT_EQ(detail::hash_member(file, bytes).at("sha256").as_string(),
            format::sha256_bytes(content));
  const fs::path exact = root_ / "exact";
  base::testing::write_file(exact, std::string(HASH_BLOCK_BYTES, 'y'));
  EXPECT_EQ(detail::hash_member(exact, HASH_BLOCK_BYTES).at("bytes"), Json(HASH_BLOCK_BYTES));

  base::testing::make_symlink(file, root_ / "link");
  base::testing::make_symlink(root_, dir_.path() / "linked");
  // Nobody ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::int64_t bytes;
    std::string expected;
  };
  // The link cases cover a link as the last component and as a parent directory. The relative path
  // is refused as such and not reported as missing. A size of 0 gets the range message although it
  // also differs from the file's size, so the range is checked first.
  const Case cases[] = {
      {root_ / "link", bytes, "model artifact member is not a direct file"},
      {dir_.path() / "linked" / "blob", bytes, "model artifact member is not a direct file"},
      {"blob", bytes, "model artifact member is not a direct file"},
      {root_ / "missing", bytes, "model artifact member cannot be hashed"},
      {root_, bytes, "model artifact member size or type changed"},
      {root_ / "fifo", bytes, "model artifact member size or type changed"},
      {file, bytes - 1, "model artifact member size or type changed"},
      {file, bytes + 1, "model artifact member size or type changed"},
      {file, 0, "model artifact member bytes must be an integer between 1 and 9223372036854775807"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { detail::hash_member(c.path, c.bytes); }), c.expected) << c.path;
  }
}

TEST_F(ModelArtifacts, ValidationRefusals) {
  const Json document = capture_model_artifact(registration());
  // Returns a copy of the document with one value replaced, or removed when no value is given.
  // Array steps are decimal indexes, so {"files", "0", "sha256"} reaches the first file's digest.
  // Removal works on object keys only, and the steps before the last must already exist.
  const auto with = [&](std::initializer_list<std::string_view> path, std::optional<Json> value) {
    Json doc = document;
    Json* at = &doc;
    std::size_t i = 0;
    for (std::string_view key : path) {
      if (++i == path.size()) {
        if (value) {
          if (at->is_array()) {
            at->as_array()[std::stoul(std::string(key))] = *value;
          } else {
            at->as_object().insert_or_assign(key, *value);
          }
        } else {
          at->as_object().erase(key);
        }
      } else {
        at = at->is_array() ? &at->as_array()[std::stoul(std::string(key))] : at->find(key);
      }
    }
    return doc;
  };
  const std::string mismatch = "model artifact identity does not match content";
  const std::string unsupported = "unsupported ModelArtifact format or version";
  struct Case {
    Json doc;
    std::string expected;
  };
  // The artifact id is never recomputed, so an otherwise well-formed edit to the identity's
  // content ends as a mismatch, while another capsule id is accepted. Values that break a range or
  // length get their own message, which shows that those checks run before the identity is
  // compared. Ordinal 1 in the first place is within 0 to 63 but out of sequence; 64 is outside
  // the range. The version must be the integer 1, so true and 1.0 are refused.
  const Case cases[] = {
      {with({"capsule_id"}, Json(std::string(64, 'c'))), "<accepted>"},
      {with({"files", "0", "sha256"}, Json(std::string(64, 'c'))), mismatch},
      {with({"files", "1", "bytes"}, Json(3)), mismatch},
      {with({"gguf", "training_context"}, Json(9)), mismatch},
      {with({"dialogue", "profile"}, Json("other")), mismatch},
      {with({"extra"}, Json(1)),
       "ModelArtifact v1 keys do not match the contract; missing=[], unknown=['extra']"},
      {with({"dialogue"}, std::nullopt),
       "ModelArtifact v1 keys do not match the contract; missing=['dialogue'], unknown=[]"},
      {with({"version"}, Json(true)), unsupported},
      {with({"version"}, Json(1.0)), unsupported},
      {with({"version"}, Json(2)), unsupported},
      {with({"identity_strength"}, Json("file_fingerprint")), unsupported},
      {with({"files", "0", "ordinal"}, Json(1)), "model artifact ordinals are not contiguous"},
      {with({"files", "0", "ordinal"}, Json(64)),
       "artifact member ordinal must be an integer between 0 and 63"},
      {with({"files"}, Json(base::JsonArray{})), "model artifact files must be bounded"},
      {with({"gguf", "architecture"}, Json(std::string(129, 'a'))),
       "artifact architecture must contain between 1 and 128 UTF-8 bytes"},
      {with({"gguf", "architecture"}, Json("")),
       "artifact architecture must contain between 1 and 128 UTF-8 bytes"},
      {with({"gguf", "training_context"}, Json(0)),
       "artifact training_context must be an integer between 1 and 9223372036854775807"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { validate_model_artifact(c.doc); }), c.expected)
        << base::write_json(c.doc).substr(0, 200);
  }
}

}  // namespace
}  // namespace vellox::inference::model_artifact
