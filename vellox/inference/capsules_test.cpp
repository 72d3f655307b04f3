/*
 * Checks capsule registration from the bottom up against real files in temporary directories: file
 * snapshots and approved roots first, then the identity read from GGUF headers, then a hand-built
 * record, and last bundle registration and discovery in a models root. Expected hashes are rebuilt
 * in the tests from literal documents, so a change of the hashed format shows up as a failure. The
 * fixtures write small GGUF files, take snapshots or records of them, change one thing and compare
 * the new reading or the refusal text. Order matters there: a record describes its files as they
 * were when it was made, so a file must be written before it is registered and altered only
 * afterwards.
 */
#include "vellox/inference/capsules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::inference::capsules {
namespace {

namespace fs = std::filesystem;
using detail::approved_root;
using detail::snapshot;
using detail::within_approved_roots;

// Turns a refusal into its message so that one comparison checks both that the call failed and
// why. CapsuleChangedError is caught too, being derived from CapsuleRegistryError; any other
// exception, such as std::system_error, passes through and fails the test.
template <class F>
std::string failure_of(F&& call) {
  try {
    call();
  } catch (const CapsuleRegistryError& error) {
    return error.what();
  }
  return "<accepted>";
}

// Fills a buffer with bytes that depend on their position, so that a sample read at a wrong offset
// hashes differently. The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0, but byte
// 256 is (1792 + 1) & 0xFF = 1.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

// Recomputes the sample digest independently: first block, separator, last block. A file shorter
// than a block is hashed twice in full; with 10 bytes, n is 10 and both parts are the whole
// content.
std::string expected_sample(const std::string& content) {
  const std::size_t n = std::min<std::size_t>(FILE_SAMPLE_BYTES, content.size());
  const std::string first = content.substr(0, n);
  const std::string last = content.substr(content.size() - n);
  // The length 18 is given because the separator begins and ends with a NUL. Without it the string
  // constructor would stop at the first NUL and add nothing between the blocks.
  return format::sha256_bytes(first + std::string("\0vellox-sample-v1\0", 18) + last);
}

TEST(PrivateSnapshots, SampleTheFirstAndLastBlocks) {
  base::testing::TempDir dir;
  // The sizes cover each relation between the two 65536-byte blocks. At 10 and 65536 both are the
  // whole file, at 65537 they overlap in all but one byte, at 131072 they just meet, and at 200001
  // they leave 68929 bytes in the middle unsampled.
  for (std::size_t size : {std::size_t{10}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{131072}, std::size_t{200001}}) {
    const fs::path file = dir.path() / ("m" + std::to_string(size));
    const std::string content = pattern(size);
    base::testing::write_file(file, content);
    const PrivateFileSnapshot taken = snapshot(file);
    EXPECT_EQ(taken.sample_sha256, expected_sample(content)) << size;
    EXPECT_EQ(taken.bytes, size);
    // A separate stat of the path supplies an inode that does not come from the snapshot code.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(taken.inode, st.st_ino);
    // The fingerprint document, written out by hand in canonical form.
    const std::string document =
        "{\"bytes\":" + std::to_string(size) +
        ",\"changed_ns\":" + std::to_string(taken.changed_ns) +
        ",\"device\":" + std::to_string(taken.device) + ",\"format\":\"vellox-file-fingerprint\"" +
        ",\"inode\":" + std::to_string(taken.inode) +
        ",\"modified_ns\":" + std::to_string(taken.modified_ns) + ",\"sample_sha256\":\"" +
        taken.sample_sha256 + "\",\"version\":1}\n";
    EXPECT_EQ(taken.fingerprint, "file-v1:" + format::sha256_bytes(document));
    // Equality compares every field, path and times included, so this also shows that taking a
    // snapshot does not itself disturb what a snapshot observes.
    EXPECT_EQ(snapshot(file), taken);
  }
}

TEST(PrivateSnapshots, NoticeEveryObservedChange) {
  base::testing::TempDir dir;
  const fs::path file = dir.path() / "model.gguf";
  base::testing::write_file(file, "GGUF model bytes");
  const PrivateFileSnapshot before = snapshot(file);

  // UTIME_OMIT leaves the access time alone; only the modification time moves, to 1000 seconds and
  // 5 nanoseconds after the epoch. Size and content stay the same, so the fingerprint cannot rest
  // on those alone.
  const timespec times[2] = {{0, UTIME_OMIT}, {1000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const PrivateFileSnapshot touched = snapshot(file);
  EXPECT_NE(touched.modified_ns, before.modified_ns);
  EXPECT_NE(touched.fingerprint, before.fingerprint);

  // Changing the mode leaves size, content, inode and modification time as they were. Of the
  // snapshot's fields only the change time, and the fingerprint built on it, can tell the two
  // readings apart.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const PrivateFileSnapshot chmodded = snapshot(file);
  EXPECT_NE(chmodded, touched);

  // A byte-identical copy is another physical file.
  const fs::path copy = dir.path() / "copy";
  base::testing::write_file(copy, "GGUF model bytes");
  // The copy is written while the old file still exists, so the two must have different inodes.
  // The rename then puts the new inode at the old path, where the sample digest alone would see no
  // difference.
  fs::rename(copy, file);
  const PrivateFileSnapshot replaced = snapshot(file);
  EXPECT_NE(replaced.inode, chmodded.inode);
  EXPECT_EQ(replaced.sample_sha256, before.sample_sha256);
  EXPECT_NE(replaced.fingerprint, before.fingerprint);
}

// Covers the two refusal messages and the one failure that is no refusal. A relative path or a
// final link is rejected as indirect; an empty file, a folder or a pipe is reached directly but is
// not a usable regular file.
TEST(PrivateSnapshots, RefuseWhatIsNotADirectRegularFile) {
  base::testing::TempDir dir;
  const fs::path real = dir.path() / "real.gguf";
  base::testing::write_file(real, "model");
  base::testing::make_symlink(real, dir.path() / "link.gguf");
  base::testing::write_file(dir.path() / "empty", "");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  base::testing::make_dir(dir.path() / "folder");
  base::testing::make_symlink(dir.path(), dir.path() / "linked-dir");

  const std::string indirect = "capsule member is not a direct absolute file";
  const std::string not_regular = "capsule member is not a non-empty regular file";
  EXPECT_EQ(failure_of([&] { snapshot("real.gguf"); }), indirect);
  EXPECT_EQ(failure_of([&] { snapshot(dir.path() / "link.gguf"); }), indirect);
  EXPECT_EQ(failure_of([&] { snapshot(dir.path() / "empty"); }), not_regular);
  EXPECT_EQ(failure_of([&] { snapshot(dir.path() / "folder"); }), not_regular);
  // A named pipe with no writer would stall a blocking open.
  EXPECT_EQ(failure_of([&] { snapshot(dir.path() / "fifo"); }), not_regular);
  // A missing file surfaces as the operating system's error and not as a CapsuleRegistryError, so
  // failure_of cannot be used here. Callers that expect only registry errors must handle this one
  // separately.
  EXPECT_THROW(snapshot(dir.path() / "missing"), std::system_error);
  // Through a linked folder the final component is still the file itself.
  EXPECT_EQ(snapshot(dir.path() / "linked-dir" / "real.gguf").path,
            dir.path() / "linked-dir" / "real.gguf");
}

TEST(ApprovedRoots, CanonicalFoldersOnly) {
  base::testing::TempDir dir;
  // The temporary directory may itself be reached through a link on some systems. It is resolved
  // first because approved_root refuses such a path, and the comparisons below expect canonical
  // results.
  const fs::path root = base::real_path_strict(dir.path());
  const fs::path models = root / "models";
  base::testing::make_dir(models);
  base::testing::make_dir(root / "models-old");
  base::testing::make_dir(models / "sub");
  base::testing::write_file(models / "sub" / "a.gguf", "x");
  base::testing::write_file(root / "models-old" / "b.gguf", "x");
  base::testing::write_file(root / "file", "x");
  // One link leads into the approved folder from outside and the other leads out of it from
  // inside. Together they show that containment is decided on the resolved target and not on the
  // path as written.
  base::testing::make_symlink(models, root / "models-link");
  base::testing::make_symlink(root / "models-old" / "b.gguf", models / "escape.gguf");

  EXPECT_EQ(approved_root(models), models);
  // A trailing slash is tolerated and dropped, so both spellings give the same root.
  EXPECT_EQ(approved_root(models.string() + "/"), models);
  {
    // The block limits the changed HOME to the one check that expands a leading tilde.
    base::testing::ScopedEnv home("HOME", root.string());
    EXPECT_EQ(approved_root("~/models"), models);
  }
  // The path names the existing folder models, yet its ".." is enough for a refusal. A link in the
  // middle of the path gets the same message, while a link as the last component is reported below
  // as missing or unsafe.
  EXPECT_EQ(failure_of([&] { approved_root(models / "sub" / ".."); }),
            "approved model root must not traverse symbolic links");
  EXPECT_EQ(failure_of([&] { approved_root(root / "models-link" / "sub"); }),
            "approved model root must not traverse symbolic links");
  for (const fs::path& bad : {root / "models-link", root / "file", root / "missing"}) {
    EXPECT_EQ(failure_of([&] { approved_root(bad); }), "approved model root is missing or unsafe");
  }

  const std::vector<fs::path> roots = {models};
  EXPECT_TRUE(within_approved_roots(models, roots));
  EXPECT_TRUE(within_approved_roots(models / "sub" / "a.gguf", roots));
  EXPECT_TRUE(within_approved_roots(root / "models-link" / "sub" / "a.gguf", roots));
  // The string "models-old" starts with "models", so a plain prefix test would let this file in.
  // Comparing whole path components keeps it out.
  EXPECT_FALSE(within_approved_roots(root / "models-old" / "b.gguf", roots));
  // A link whose target lies elsewhere, a path that cannot be resolved and an empty list of roots
  // all give false. The function is noexcept, so it has no other way to report a path it cannot
  // resolve.
  EXPECT_FALSE(within_approved_roots(models / "escape.gguf", roots));
  EXPECT_FALSE(within_approved_roots(models / "missing", roots));
  EXPECT_FALSE(within_approved_roots(models, {}));
}

}  // namespace
}  // namespace vellox::inference::capsules

namespace vellox::inference::capsules {
namespace {

using base::Json;
using testing::GgufField;
using testing::GgufTensor;

// Tensor type 0 takes four bytes per element, so the default of 4 elements makes the length of 16
// that appears in the schema document below.
GgufTensor f32(std::string name, std::uint64_t elements = 4) {
  return {std::move(name), 0, elements, base::Bytes(elements * 4, 1)};
}
// One quantized block of type 8: 32 elements stored in 34 bytes, a byte for each element plus a
// two-byte scale.
GgufTensor q8(std::string name) { return {std::move(name), 8, 32, base::Bytes(34, 2)}; }

// The three fields an identity needs. Only the first shard of a bundle has to carry them.
std::vector<GgufField> llama_metadata(std::string chat_template = "{{ messages }}") {
  return {{"general.architecture", std::string("llama")},
          {"llama.context_length", std::uint32_t{4096}},
          {"tokenizer.chat_template", std::move(chat_template)}};
}

// Parses a GGUF written from `fields` and `tensors` to a fresh file.
class GgufBundles : public ::testing::Test {
 protected:
  gguf::GGUFIndex index(const std::vector<GgufField>& fields,
                        const std::vector<GgufTensor>& tensors) {
    // The counter gives each call its own file, so shards built in one expression do not overwrite
    // each other.
    const fs::path file = dir_.path() / ("m" + std::to_string(next_++) + ".gguf");
    base::testing::write_file(file, testing::gguf_model_file(fields, tensors));
    return gguf::parse_gguf(file);
  }
  std::string identity_failure(const std::vector<GgufField>& fields) {
    try {
      // A single valid tensor goes with the fields, so a refusal here comes from the metadata and
      // not from an empty tensor list.
      detail::gguf_capsule_identity({index(fields, {f32("w")})});
    } catch (const CapsuleRegistryError& error) {
      return error.what();
    }
    return "<accepted>";
  }
  base::testing::TempDir dir_;
  int next_ = 0;
};

// The second shard has no metadata at all and is still accepted, because architecture, context and
// template come from the first. The quantization covers all shards and names each type once: two
// F32 tensors and one Q8_0 give "F32+Q8_0".
TEST_F(GgufBundles, IdentityFromTheFirstShardAndAllTensors) {
  const auto identity = detail::gguf_capsule_identity(
      {index(llama_metadata(), {f32("a"), f32("b")}), index({}, {q8("c")})});
  EXPECT_EQ(identity.architecture, "llama");
  EXPECT_EQ(identity.training_context, 4096);
  EXPECT_EQ(identity.chat_template, "{{ messages }}");
  EXPECT_EQ(identity.quantization, "F32+Q8_0");
  // The schema document written by hand: shard ordinals are positions, not file facts.
  const std::string schema =
      R"({"format":"vellox-gguf-tensor-schema","shards":[{"ordinal":0,"tensors":[)"
      R"({"length":16,"name":"a","shape":[4],"type_id":0},)"
      R"({"length":16,"name":"b","shape":[4],"type_id":0}]},)"
      R"({"ordinal":1,"tensors":[{"length":34,"name":"c","shape":[32],"type_id":8}]}],)"
      R"("version":0})"
      "\n";
  EXPECT_EQ(identity.tensor_schema_sha256, format::sha256_bytes(schema));

  // Metadata outside the identity changes nothing; shard order, shape, type and name do.
  std::vector<GgufField> more = llama_metadata();
  more.push_back({"general.name", std::string("renamed")});
  const auto same =
      detail::gguf_capsule_identity({index(more, {f32("a"), f32("b")}), index({}, {q8("c")})});
  EXPECT_EQ(same.tensor_schema_sha256, identity.tensor_schema_sha256);
  EXPECT_EQ(same.quantization, identity.quantization);
  // Each variant differs from the original in one respect. The first swaps the tensors between the
  // shards while the metadata stays in front, the second gives b 8 elements, so its shape becomes
  // [8] and its length 32, and the third renames b to x.
  for (const auto& other : {
           std::vector{index(llama_metadata(), {q8("c")}), index({}, {f32("a"), f32("b")})},
           std::vector{index(llama_metadata(), {f32("a"), f32("b", 8)}), index({}, {q8("c")})},
           std::vector{index(llama_metadata(), {f32("a"), f32("x")}), index({}, {q8("c")})},
       }) {
    EXPECT_NE(detail::gguf_capsule_identity(other).tensor_schema_sha256,
              identity.tensor_schema_sha256);
  }
}

TEST_F(GgufBundles, IdentityRefusals) {
  const std::string arch = "GGUF architecture metadata is missing or invalid";
  const std::string context = "GGUF training context metadata is missing or invalid";
  const std::string invalid_template = "GGUF chat template is missing or invalid";
  // The name is used twice because the context key is built from the architecture. A long name
  // without its matching key would be refused for its context instead.
  const auto with_arch = [](std::string name) {
    return std::vector<GgufField>{{"general.architecture", name},
                                  {name + ".context_length", std::uint32_t{1}},
                                  {"tokenizer.chat_template", std::string("t")}};
  };
  const auto with_context = [](GgufField field) {
    return std::vector<GgufField>{{"general.architecture", std::string("llama")},
                                  std::move(field),
                                  {"tokenizer.chat_template", std::string("t")}};
  };
  const auto with_templates = [](std::vector<GgufField> templates) {
    std::vector<GgufField> fields = {{"general.architecture", std::string("llama")},
                                     {"llama.context_length", std::uint32_t{8}}};
    fields.insert(fields.end(), templates.begin(), templates.end());
    return fields;
  };
  // Two-byte characters show that the limit on the name is not 128 bytes. This name is accepted,
  // and one more letter, making 129 characters and 257 bytes, is refused.
  std::string accents;
  for (int i = 0; i < 128; ++i) accents += "\xC3\xA9";  // 128 characters, 256 bytes
  struct Case {
    std::vector<GgufField> fields;
    std::string expected;
  };
  // Limits are inclusive: a context of 16777216 and a template of 524288 bytes pass, one more of
  // either fails. The context must be a positive integer under the declared architecture's own
  // key; a boolean or a float does not count. The template keys are tried in order, but an array
  // under the first is passed over in favour of the default, while a number there is refused even
  // though a valid default follows.
  const Case cases[] = {
      {with_arch(accents), "<accepted>"},
      {with_arch(accents + "e"), arch},
      {{{"general.architecture", std::uint32_t{7}}}, arch},
      {{}, arch},
      {with_context({"llama.context_length", std::uint64_t{16777216}}), "<accepted>"},
      {with_context({"llama.context_length", std::uint64_t{16777217}}), context},
      {with_context({"llama.context_length", std::uint32_t{0}}), context},
      {with_context({"llama.context_length", true}), context},
      {with_context({"llama.context_length", 4096.0f}), context},
      {with_context({"qwen2.context_length", std::uint32_t{8}}), context},
      {with_templates({{"tokenizer.chat_template.default", std::string("d")}}), "<accepted>"},
      {with_templates({{"tokenizer.chat_template", std::vector<std::string>{"a"}},
                       {"tokenizer.chat_template.default", std::string("d")}}),
       "<accepted>"},
      {with_templates({{"tokenizer.chat_template", std::uint32_t{3}},
                       {"tokenizer.chat_template.default", std::string("d")}}),
       invalid_template},
      {with_templates({{"tokenizer.chat_template", std::string("")}}), invalid_template},
      {with_templates({{"tokenizer.chat_template", std::string("a\0b", 3)}}), invalid_template},
      {with_templates({{"tokenizer.chat_template", std::string(524288, 't')}}), "<accepted>"},
      {with_templates({{"tokenizer.chat_template", std::string(524289, 't')}}),
       "GGUF chat template exceeds the stock profile limit"},
      {with_templates({}), "GGUF has no stock-compatible scalar chat template"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identity_failure(c.fields), c.expected) << c.fields.size();
  }
  // Valid metadata is not enough; a bundle without a single tensor has no identity.
  EXPECT_THROW(detail::gguf_capsule_identity({index(llama_metadata(), {})}), CapsuleRegistryError);
}

// A registered capsule of two shards under an approved root, built the way registration does.
class RegisteredCapsules : public GgufBundles {
 protected:
  RegisteredCapsules() : root_(base::real_path_strict(dir_.path()) / "models") {
    base::testing::make_dir(root_);
    members_ = {root_ / "tiny-00001-of-00002.gguf", root_ / "tiny-00002-of-00002.gguf"};
    base::testing::write_file(members_[0], testing::gguf_model_file(llama_metadata(), {f32("a")}));
    base::testing::write_file(members_[1], testing::gguf_model_file({}, {q8("b")}));
  }

  // Builds a record that passes both validate and revalidate, so that a test can break exactly one
  // part of it. Snapshots, indexes and capsule files all follow the order of members_, which the
  // checks compare by position.
  RegisteredTextCapsule registered(std::vector<std::string> origin = {}) {
    std::vector<gguf::GGUFIndex> indexes;
    RegisteredTextCapsule record;
    for (const fs::path& member : members_) {
      record.snapshots.push_back(detail::snapshot(member));
      indexes.push_back(gguf::parse_gguf(member));
    }
    const auto identity = detail::gguf_capsule_identity(indexes);
    // The id only has the right form here and is not derived from the files. Revalidation still
    // succeeds with it, so the link between id and content has to be tested through
    // register_bundle.
    record.capsule = {.capsule_id = std::string(64, 'a'),
                      .display_name = "Tiny",
                      .source_class = "development_fixture",
                      .identity_strength = "file_fingerprint",
                      .files = {},
                      .architecture = identity.architecture,
                      .quantization = identity.quantization,
                      .training_context = identity.training_context,
                      .tensor_schema_sha256 = identity.tensor_schema_sha256,
                      .dialogue_profile = std::string(STOCK_DIALOGUE_PROFILE)};
    for (std::size_t i = 0; i < members_.size(); ++i) {
      // The public entry repeats the size and fingerprint of the member's snapshot and gives its
      // position as the ordinal. It carries no path.
      record.capsule.files.push_back({static_cast<std::int64_t>(i),
                                      static_cast<std::int64_t>(record.snapshots[i].bytes),
                                      record.snapshots[i].fingerprint});
    }
    record.private_files = members_;
    record.dialogue_template = identity.chat_template;
    record.dialogue_template_sha256 = format::sha256_bytes(identity.chat_template);
    record.approved_roots = {root_};
    record.expected_sha256 = origin;
    // This comes last because it binds the finished capsule, the snapshots and the origin digests.
    // Filling in any of them afterwards would leave the fingerprint describing another record.
    record.private_fingerprint =
        detail::private_capsule_fingerprint(record.capsule, record.snapshots, origin);
    return record;
  }

  // Catches the base contract error, which is wider than failure_of, so refusals raised by the
  // general contract checks are reported as messages too.
  static std::string failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const contracts::InferenceContractError& error) {
      return error.what();
    }
    return "<accepted>";
  }

  fs::path root_;
  std::vector<fs::path> members_;
};

TEST_F(RegisteredCapsules, ValidateChecksTheRecordAndItsPaths) {
  const RegisteredTextCapsule good = registered();
  EXPECT_EQ(good.revalidate().size(), 2u);
  const Json worker = good.worker_capsule();
  EXPECT_EQ(worker.at("dialogue"),
            Json(base::JsonObject{{"profile", "stock-gguf-v0"},
                                  {"template_sha256", *good.dialogue_template_sha256}}));
  EXPECT_EQ(worker.find("private_files"), nullptr);

  base::testing::make_dir(dir_.path() / "elsewhere");
  base::testing::write_file(dir_.path() / "elsewhere" / "x.gguf", "x");
  // The link lies inside the root and points to a member inside the root, so containment cannot be
  // the ground for refusing it.
  base::testing::make_symlink(members_[0], root_ / "link.gguf");
  struct Case {
    std::function<void(RegisteredTextCapsule&)> change;
    std::string expected;
  };
  // Each case damages one field and names the check that must notice it. Origin digests must be
  // absent or number one per member in lower case, so one digest for two members fails, and so
  // does an upper-case one. A template needs its digest beside it, and that comparison is
  // sensitive to case. Members must be distinct, absolute and free of links.
  const Case cases[] = {
      {[](auto& r) { r.private_fingerprint = "x"; }, "registered capsule fingerprint is invalid"},
      {[](auto& r) { r.private_files.pop_back(); }, "registered capsule file count does not match"},
      {[](auto& r) { r.snapshots.pop_back(); }, "registered capsule snapshot count does not match"},
      {[](auto& r) { r.expected_sha256 = {std::string(64, 'e')}; },
       "registered capsule origin digests are invalid"},
      {[](auto& r) {
         r.expected_sha256 = {std::string(64, 'e'), std::string(64, 'E')};
       },
       "registered capsule origin digests are invalid"},
      {[](auto& r) { r.dialogue_template_sha256.reset(); },
       "registered capsule dialogue identity is incomplete"},
      {[](auto& r) {
         for (char& c : *r.dialogue_template_sha256) c = static_cast<char>(std::toupper(c));
       },
       "registered capsule dialogue digest does not match"},
      {[](auto& r) { r.private_files[1] = r.private_files[0]; },
       "registered capsule contains an unsafe private file"},
      {[](auto& r) { r.private_files[1] = "relative.gguf"; },
       "registered capsule contains an unsafe private file"},
      {[this](auto& r) { r.private_files[1] = dir_.path() / "elsewhere" / "x.gguf"; },
       "registered capsule file is outside approved roots"},
      {[this](auto& r) { r.private_files[1] = root_ / "link.gguf"; },
       "registered capsule contains an unsafe private file"},
      {[](auto& r) { r.snapshots[1].path = r.snapshots[0].path; },
       "registered capsule snapshot path does not match"},
      {[this](auto& r) { r.approved_roots = {root_ / "."}; },
       "approved model root must not traverse symbolic links"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps the damage from adding up, since an earlier fault would
    // hide the later one.
    RegisteredTextCapsule record = registered();
    c.change(record);
    EXPECT_EQ(failure([&] { record.validate(); }), c.expected);
    // revalidate begins with the same validation but replaces its detailed message with one
    // general text. The precise reason is available only from validate.
    EXPECT_EQ(failure([&] { record.revalidate(); }),
              "capsule registration can no longer be validated");
  }
  // No snapshots: nothing is opened; no roots: no containment test.
  RegisteredTextCapsule bare = registered();
  // Dropping every snapshot is allowed, though dropping one of two is refused above. The
  // substituted x.gguf is neither a GGUF file nor inside the old root, so the empty result shows
  // that it was not read.
  bare.snapshots.clear();
  bare.approved_roots.clear();
  bare.private_files[1] = dir_.path() / "elsewhere" / "x.gguf";
  EXPECT_TRUE(bare.revalidate().empty());
}

TEST_F(RegisteredCapsules, RevalidateNoticesChangedMembers) {
  const std::string origin(64, 'f');
  struct Case {
    std::function<void()> change;
    std::string expected;
  };
  // The messages reveal the order of the checks. A longer file is caught by its size before its
  // identity is compared. A new time or a new inode with the same size is caught as identity.
  // Content of equal length that is not GGUF fails while it is being read, before any comparison
  // of snapshots. A removed member already fails the initial validation of paths.
  const Case cases[] = {
      {[this] {
         base::testing::write_file(members_[1],
                                   testing::gguf_model_file({}, {q8("b"), f32("extra")}));
       },
       "capsule member size changed"},
      {[this] {
         const timespec times[2] = {{0, UTIME_OMIT}, {1234, 0}};
         ::utimensat(AT_FDCWD, members_[0].c_str(), times, 0);
       },
       "capsule member identity changed"},
      {[this] {
         const fs::path copy = root_ / "copy";
         fs::copy_file(members_[1], copy);
         fs::rename(copy, members_[1]);
       },
       "capsule member identity changed"},
      {[this] {
         const std::string bytes(fs::file_size(members_[1]), 'z');
         base::testing::write_file(members_[1], bytes);
       },
       "capsule member could not be safely revalidated"},
      {[this] { fs::remove(members_[0]); }, "capsule registration can no longer be validated"},
  };
  for (const Case& c : cases) {
    // Both members are rewritten and registered again for every case, because the case before may
    // have replaced, spoiled or deleted one of them.
    base::testing::write_file(members_[0], testing::gguf_model_file(llama_metadata(), {f32("a")}));
    base::testing::write_file(members_[1], testing::gguf_model_file({}, {q8("b")}));
    const RegisteredTextCapsule record = registered();
    c.change();
    EXPECT_EQ(failure([&] { record.revalidate(); }), c.expected);
  }
  // A well-formed fingerprint over other facts passes validate and fails at the end.
  base::testing::write_file(members_[0], testing::gguf_model_file(llama_metadata(), {f32("a")}));
  base::testing::write_file(members_[1], testing::gguf_model_file({}, {q8("b")}));
  RegisteredTextCapsule record = registered({origin, origin});
  EXPECT_EQ(record.revalidate().size(), 2u);
  // An empty digest list is valid in itself, so validate has nothing to object to. The stored
  // fingerprint was computed over two digests, however, and revalidate computes it anew without
  // them and finds a different value.
  record.expected_sha256.clear();
  EXPECT_NO_THROW(record.validate());
  EXPECT_EQ(failure([&] { record.revalidate(); }), "capsule bundle fingerprint changed");
}

}  // namespace
}  // namespace vellox::inference::capsules

namespace vellox::inference::capsules {
namespace {

using testing::GgufField;

std::vector<GgufField> model_metadata() {
  return {{"general.architecture", std::string("llama")},
          {"llama.context_length", std::uint32_t{2048}},
          {"tokenizer.chat_template", std::string("{{ messages }}")}};
}

// An LM Studio models root: one single-file model and one two-shard model.
class LmStudioRoots : public ::testing::Test {
 protected:
  LmStudioRoots() : root_(base::real_path_strict(dir_.path()) / "models") {
    base::testing::make_dir(root_);
    base::testing::make_dir(root_ / "pub");
    base::testing::make_dir(root_ / "pub" / "single");
    base::testing::make_dir(root_ / "pub" / "sharded");
    single_ = root_ / "pub" / "single" / "tiny-Q8_0.gguf";
    // The numbered suffixes mark the two files as parts of one set of two. As in the other
    // fixture, only the first carries metadata.
    shards_ = {root_ / "pub" / "sharded" / "big-00001-of-00002.gguf",
               root_ / "pub" / "sharded" / "big-00002-of-00002.gguf"};
    base::testing::write_file(single_,
                              testing::gguf_model_file(model_metadata(), {q8_tensor("w")}));
    base::testing::write_file(shards_[0],
                              testing::gguf_model_file(model_metadata(), {q8_tensor("a")}));
    base::testing::write_file(shards_[1], testing::gguf_model_file({}, {q8_tensor("b")}));
  }
  static testing::GgufTensor q8_tensor(std::string name) {
    return {std::move(name), 8, 32, base::Bytes(34, 3)};
  }
  BundleRegistration bundle() const {
    return {.approved_root = root_,
            .display_name = "Tiny",
            .source_class = "lmstudio",
            .source_identity = "pub/single/tiny"};
  }
  static std::string failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const CapsuleRegistryError& error) {
      return error.what();
    }
    return "<accepted>";
  }

  // Declared before root_ because members are initialised in this order and root_ is computed from
  // the directory.
  base::testing::TempDir dir_;
  fs::path root_;
  fs::path single_;
  std::vector<fs::path> shards_;
};

TEST_F(LmStudioRoots, RegistersCompleteBundlesAndRunsNothing) {
  // Whatever is planted at the reserved client name must never run.
  const fs::path marker = dir_.path() / "ran";
  base::testing::write_file(root_ / ".vellox-no-lms-cli",
                            "#!/bin/sh\ntouch '" + marker.string() + "'\necho '[]'\n", 0755);
  // An incomplete shard set and a member linked out of the root are skipped.
  base::testing::make_dir(root_ / "pub" / "partial");
  base::testing::write_file(root_ / "pub" / "partial" / "p-00001-of-00002.gguf",
                            testing::gguf_model_file(model_metadata(), {q8_tensor("a")}));
  base::testing::make_dir(root_ / "pub" / "escape");
  base::testing::write_file(dir_.path() / "outside.gguf",
                            testing::gguf_model_file(model_metadata(), {q8_tensor("o")}));
  base::testing::make_symlink(dir_.path() / "outside.gguf", root_ / "pub" / "escape" / "o.gguf");

  const TextCapsuleRegistry registry = TextCapsuleRegistry::from_lmstudio(root_);
  // The planted script is executable and would create the marker if it were started, so the
  // missing marker shows that discovery did not run it.
  EXPECT_FALSE(fs::exists(marker));
  const auto entries = registry.registrations();
  // The root offers four candidates: the single file, the complete pair, a lone first shard and a
  // link that leads outside. The last two are left out without failing the call.
  ASSERT_EQ(entries.size(), 2u);
  std::set<std::size_t> member_counts;
  for (const auto& [id, registration] : entries) {
    EXPECT_EQ(id, registration.capsule.capsule_id);
    EXPECT_EQ(registration.capsule.source_class, "lmstudio");
    EXPECT_EQ(registration.capsule.architecture, "llama");
    EXPECT_EQ(registration.capsule.training_context, 2048);
    EXPECT_EQ(registration.capsule.quantization, "Q8_0");
    // Revalidation returns one index per member, 1 for the single model and 2 for the sharded one.
    EXPECT_EQ(registration.revalidate().size(), registration.private_files.size());
    // resolve hands out a reference to the registry's own entry, so both calls give the same
    // address. Such a reference must not outlive the registry.
    EXPECT_EQ(&registry.resolve(id), &registry.resolve(id));
    member_counts.insert(registration.private_files.size());
  }
  EXPECT_EQ(member_counts, (std::set<std::size_t>{1, 2}));
  // Identities are stable across discoveries.
  const auto again = TextCapsuleRegistry::from_lmstudio(root_).registrations();
  // Entries are compared by position, so this also requires both discoveries to list the bundles
  // in the same order.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(again[i].first, entries[i].first);
    EXPECT_EQ(again[i].second.private_fingerprint, entries[i].second.private_fingerprint);
  }
  EXPECT_EQ(failure([&] { registry.resolve(std::string(64, '0')); }),
            "capsule is not present in the approved registry");
  base::testing::make_symlink(root_, dir_.path() / "models-link");
  // A refused root fails the whole call, unlike a refused bundle, which is merely skipped.
  EXPECT_EQ(failure([&] { TextCapsuleRegistry::from_lmstudio(dir_.path() / "models-link"); }),
            "approved model root is missing or unsafe");
}

// Separates what the capsule id depends on from what it ignores. A new display name keeps the id
// and another source identity changes it. Origin digests keep the id but change the private
// fingerprint.
TEST_F(LmStudioRoots, BundleIdentityAndRefusals) {
  const RegisteredTextCapsule first = detail::register_bundle({single_}, bundle());
  EXPECT_EQ(detail::register_bundle({single_}, bundle()), first);
  BundleRegistration renamed = bundle();
  renamed.display_name = "Another name";
  EXPECT_EQ(detail::register_bundle({single_}, renamed).capsule.capsule_id,
            first.capsule.capsule_id);
  BundleRegistration other_source = bundle();
  other_source.source_identity = "pub/other";
  EXPECT_NE(detail::register_bundle({single_}, other_source).capsule.capsule_id,
            first.capsule.capsule_id);
  BundleRegistration with_origin = bundle();
  with_origin.expected_sha256 = {std::string(64, 'd')};
  const RegisteredTextCapsule origin = detail::register_bundle({single_}, with_origin);
  EXPECT_EQ(origin.capsule.capsule_id, first.capsule.capsule_id);
  EXPECT_NE(origin.private_fingerprint, first.private_fingerprint);
  // The id names the files' state, not where they were reached from: a linked folder inside
  // the root gives the same capsule.
  base::testing::make_symlink(root_ / "pub" / "single", root_ / "pub" / "alias");
  EXPECT_EQ(detail::register_bundle({root_ / "pub" / "alias" / "tiny-Q8_0.gguf"}, bundle())
                .capsule.capsule_id,
            first.capsule.capsule_id);

  base::testing::make_dir(root_ / "pub" / "links");
  // The hard link is a second name for the same inode, so comparing paths would not reveal the
  // duplicate. The soft link resolves to a file within the root and is refused only because the
  // last component must be the file itself.
  ASSERT_EQ(::link(single_.c_str(), (root_ / "pub" / "links" / "hard.gguf").c_str()), 0);
  base::testing::make_symlink(single_, root_ / "pub" / "links" / "soft.gguf");
  base::testing::write_file(root_ / "junk.gguf", "not a gguf file");
  // All 129 entries are the same file, yet the refusal speaks of the count. The number of members
  // is therefore checked before duplicates are looked for.
  const std::vector<fs::path> many(129, single_);
  struct Case {
    std::vector<fs::path> files;
    std::string expected;
  };
  // Neither elsewhere.gguf nor missing.gguf exists. Both are reported as outside the root, because
  // a path that cannot be resolved never counts as contained. The junk file passes the containment
  // test and fails only when its header is read.
  const Case cases[] = {
      {{}, "GGUF bundle has an unsupported member count"},
      {many, "GGUF bundle has an unsupported member count"},
      {{single_, single_}, "GGUF bundle aliases a duplicate physical member"},
      {{single_, root_ / "pub" / "links" / "hard.gguf"},
       "GGUF bundle aliases a duplicate physical member"},
      {{root_ / "pub" / "links" / "soft.gguf"}, "capsule member is not a direct absolute file"},
      {{dir_.path() / "elsewhere.gguf"}, "GGUF member is outside the approved model root"},
      {{root_ / "missing.gguf"}, "GGUF member is outside the approved model root"},
      {{root_ / "junk.gguf"}, "GGUF member could not be safely inspected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { detail::register_bundle(c.files, bundle()); }), c.expected);
  }
  // Touching a member gives the bundle another identity at the next discovery.
  const timespec times[2] = {{0, UTIME_OMIT}, {99, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, single_.c_str(), times, 0), 0);
  EXPECT_NE(detail::register_bundle({single_}, bundle()).capsule.capsule_id,
            first.capsule.capsule_id);

  // The file was touched after this record was made, so its snapshot no longer matches. The
  // registry accepts it all the same: construction validates a record but does not revalidate it,
  // which is left to the user of the capsule.
  const TextCapsuleRegistry duplicate_check({first});
  EXPECT_EQ(failure([&] {
              TextCapsuleRegistry({first, first});
            }),
            "capsule registry contains a duplicate identity");
  // Emptying the returned list must not reach the registry, whose entries are fixed once it is
  // built.
  auto copy = duplicate_check.registrations();
  copy.clear();
  EXPECT_EQ(duplicate_check.registrations().size(), 1u);
}

}  // namespace
}  // namespace vellox::inference::capsules
