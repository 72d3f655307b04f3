/*
 * Runs restores on real files in a temporary directory and compares the results with children
 * built in memory. safetensors_file and ClosureWriter produce the base, the children and the
 * archive, while the fixture supplies records for each codec, with quantized ones derived from
 * predict_affine_portable. The fixture writes the base before each test, but a test has to write
 * its closure before it inspects or restores one. Beyond the successful path, the tests cover
 * refusals and their cleanup, damaged archive members, the spool's move from memory to a file, and
 * peak memory, which is measured in a forked process.
 */
#include "vellox/models/private_mlx_source/source_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/models/private_mlx_source/container.hpp"
#include "vellox/models/private_mlx_source/predictor.hpp"
#include "vellox/models/private_mlx_source/streams.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox::private_mlx_source_reader {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
using private_mlx_policy::PrivateMlxLimits;
using private_mlx_policy::PrivateMlxReadPolicy;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Describes a tensor for the header and, when `data` is filled, supplies its bytes. With `data`
// empty, `length` still determines the offsets, and whoever writes the file has to provide the
// zeros.
struct Tensor {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  base::Bytes data;
  std::uint64_t length = 0;  // the size of a tensor whose bytes are left out (zeros)
  std::uint64_t size() const { return data.empty() ? length : data.size(); }
};

// A SafeTensors file: the length-prefixed JSON header, then the tensors in order.
base::Bytes safetensors_file(const std::vector<Tensor>& tensors,
                             std::size_t* header_end = nullptr) {
  JsonObject header;
  std::uint64_t at = 0;
  for (const Tensor& tensor : tensors) {
    JsonArray shape;
    for (std::uint64_t d : tensor.shape) shape.emplace_back(d);
    // Offsets count from the end of the header and follow one another without gaps. The fixture's
    // base gives emb [0, 16], l.weight [16, 272], norm [272, 288] and half [288, 544].
    header.insert_or_assign(tensor.name,
                            JsonObject{{"dtype", tensor.dtype},
                                       {"shape", std::move(shape)},
                                       {"data_offsets", JsonArray{at, at + tensor.size()}}});
    at += tensor.size();
  }
  const std::string text = format::canonical_json(Json(std::move(header)));
  base::Bytes file(8);
  // The header length is stored as eight bytes, lowest first: 300 is 0x12c and becomes 2c 01
  // followed by six zero bytes.
  for (int i = 0; i < 8; ++i) file[i] = static_cast<std::uint8_t>(text.size() >> (8 * i));
  file.insert(file.end(), text.begin(), text.end());
  // Eight bytes plus the header text: the point where tensor data begins, and so the length of a
  // child's prefix.
  if (header_end != nullptr) *header_end = file.size();
  for (const Tensor& tensor : tensors)
    file.insert(file.end(), tensor.data.begin(), tensor.data.end());
  return file;
}

// Deterministic: the same size and seed give the same bytes in each run. The generator relies on
// unsigned arithmetic wrapping at 32 bits.
base::Bytes bf16_matrix(std::uint64_t rows, std::uint64_t columns, std::uint32_t seed) {
  base::Bytes data;
  for (std::uint64_t i = 0; i < rows * columns; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Finite values of moderate size: exponents around 1.
    const std::uint16_t word = static_cast<std::uint16_t>(0x3e00 + ((seed >> 8) & 0x3ff)) |
                               static_cast<std::uint16_t>((seed >> 20) & 1) << 15;
    // Low byte first, the order words_of reads them back in: 0x3e80 is stored as 80 3e. Read as
    // BF16, the words have magnitudes from 0.125 (0x3e00) to 31.875 (0x41ff), with either sign.
    data.push_back(static_cast<std::uint8_t>(word));
    data.push_back(static_cast<std::uint8_t>(word >> 8));
  }
  return data;
}

// XOR undoes itself, so a payload made from child and prediction gives the child again when it is
// XOR-ed with the same prediction. `b` must be at least as long as `a`.
base::Bytes xored(const base::Bytes& a, const base::Bytes& b) {
  base::Bytes out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

std::vector<std::uint16_t> words_of(const base::Bytes& data) {
  std::vector<std::uint16_t> words(data.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = data[2 * i] | (data[2 * i + 1] << 8);
  return words;
}

// Builds a closure the way its writer does: each child's prefix and records, its payloads zstd
// frames in stored members, the manifest in its canonical writing.
class ClosureWriter {
 public:
  // `base_file` must be the serialized form of `base`: the manifest takes its size and digest from
  // the file but its tensor count from the list.
  ClosureWriter(const std::vector<Tensor>& base, base::Bytes base_file)
      : base_(base), base_file_(std::move(base_file)) {}

  // Fields are filled by position in the tests, so their order matters. An empty `prediction`
  // means the child's bytes go into the payload as they are.
  struct Record {
    std::string codec;  // "exact-base", "independent", "base-xor", "quantized-predict-xor"
    Tensor child;       // the tensor as the child holds it
    std::string component;
    std::string base_name;
    base::Bytes prediction;  // what the payload is XOR-ed with
  };

  // Serializes the whole child at once. The result serves three ends: its head becomes the prefix
  // payload, its digest goes into the manifest, and the tests compare the restored file with it.
  void add_child(std::string label, int bits, std::vector<Record> records) {
    std::vector<Tensor> tensors;
    for (const Record& record : records) tensors.push_back(record.child);
    std::size_t prefix_length = 0;
    const base::Bytes file = safetensors_file(tensors, &prefix_length);
    children_.push_back({std::move(label), bits, std::move(records), file, prefix_length});
  }

  // Overrides the bytes of a child's declared file (so that the restore is no longer exact).
  void set_declared_sha256(std::string sha) { declared_sha_ = std::move(sha); }

  // Gathers all payloads first, because the manifest has to name each member and state its
  // compressed size, and the manifest is the first member added. `edit` may change the finished
  // manifest just before it is serialized.
  void write(const fs::path& path, const std::function<void(Json&)>& edit = {}) {
    base::ZipWriter zip(path);
    std::vector<std::pair<std::string, base::Bytes>> members;
    const auto payload = [&](const base::Bytes& raw, JsonObject& into, bool with_length) {
      char name[32];
      // Members are numbered from 1 in the order they are requested, prefix before records. For q3
      // that gives prefix 1, weight 2, scales 3, biases 4, norm 5 and bias 6, as the exact-base
      // record takes no number.
      std::snprintf(name, sizeof name, "payloads/%08zu.zst", members.size() + 1);
      // The hook replaces only the very first payload, which is the first child's prefix. The
      // stated length still comes from the raw bytes, so a test can make the two disagree.
      base::Bytes compressed =
          members.empty() && first_prefix ? first_prefix(raw) : base::zstd_compress(raw);
      into.insert_or_assign("payload", std::string(name));
      into.insert_or_assign("payload_bytes", static_cast<std::uint64_t>(compressed.size()));
      if (with_length) into.insert_or_assign("length", static_cast<std::uint64_t>(raw.size()));
      members.emplace_back(name, std::move(compressed));
    };
    JsonArray children;
    for (const Child& child : children_) {
      JsonObject prefix;
      payload(base::Bytes(child.file.begin(), child.file.begin() + child.prefix_length), prefix,
              true);
      JsonArray records;
      // Record offsets count from the start of the child file, unlike the header's data_offsets,
      // so they begin at the prefix length.
      std::uint64_t offset = child.prefix_length;
      for (const Record& record : child.records) {
        JsonArray shape;
        for (std::uint64_t d : record.child.shape) shape.emplace_back(d);
        // The base name is null for independent records and falls back to the record's own name
        // when none is given, which suits exact-base and base-xor. Quantized records name the
        // tensor their prediction is made from.
        JsonObject entry{{"name", record.child.name},
                         {"dtype", record.child.dtype},
                         {"codec", record.codec},
                         {"component", record.component.empty() ? Json() : Json(record.component)},
                         {"base_name", record.codec == "independent" ? Json()
                                       : record.base_name.empty()    ? Json(record.child.name)
                                                                     : Json(record.base_name)},
                         {"shape", std::move(shape)},
                         {"offset", offset},
                         {"length", static_cast<std::uint64_t>(record.child.data.size())}};
        // These bytes come from the base alone, so the record has a null payload and no member in
        // the archive.
        if (record.codec == "exact-base") {
          entry.insert_or_assign("payload", Json());
          entry.insert_or_assign("payload_bytes", 0);
        } else {
          // Where the child equals its prediction the XOR is zero, so a child close to its
          // prediction gives a payload that is almost all zeros.
          const base::Bytes raw = record.prediction.empty()
                                      ? record.child.data
                                      : xored(record.child.data, record.prediction);
          payload(raw, entry, false);
        }
        offset += record.child.data.size();
        records.emplace_back(std::move(entry));
      }
      // An overridden digest is written for all children, not just one.
      children.emplace_back(JsonObject{
          {"label", child.label},
          {"bits", child.bits},
          {"bytes", static_cast<std::uint64_t>(child.file.size())},
          {"sha256", declared_sha_.empty() ? base::sha256_hex(child.file) : declared_sha_},
          {"selection", JsonObject{}},
          {"prefix", std::move(prefix)},
          {"records", std::move(records)}});
    }
    // One entry per child in the order they were added, with repeated values kept.
    JsonArray bits;
    for (const Child& child : children_) bits.emplace_back(child.bits);
    Json manifest =
        JsonObject{{"format", "vellox-mlx-source-quant-closure-research"},
                   {"version", 2},
                   {"private_research_only", true},
                   {"predictor",
                    JsonObject{{"algorithm", "mlx-affine-bf16-portable-v1"},
                               {"reference_mlx_version", "0.25.2"},
                               {"reference_mlx_commit", "659a51919fd3d70798e91e9e112075680b95556e"},
                               {"rounding", "nearest-half-away-from-zero"},
                               {"source_dtype", "BF16"},
                               {"mode", "affine"},
                               {"group_size", 64},
                               {"bits", std::move(bits)}}},
                   {"compression", JsonObject{{"codec", "zstd"}, {"level", 3}}},
                   {"base", JsonObject{{"bytes", static_cast<std::uint64_t>(base_file_.size())},
                                       {"sha256", base::sha256_hex(base_file_)},
                                       {"tensors", static_cast<std::uint64_t>(base_.size())}}},
                   {"children", std::move(children)}};
    if (edit) edit(manifest);
    const std::string text = format::canonical_json(manifest);
    zip.add({.name = std::string(MANIFEST)},
            base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    for (const auto& [name, bytes] : members) zip.add({.name = name}, bytes);
    zip.finish();
  }

  const base::Bytes& child_file(std::size_t index) const { return children_.at(index).file; }

  // The member bytes of the first child's prefix, made from its decoded bytes.
  std::function<base::Bytes(const base::Bytes&)> first_prefix;

 private:
  struct Child {
    std::string label;
    int bits;
    std::vector<Record> records;
    base::Bytes file;
    std::size_t prefix_length;
  };
  std::vector<Tensor> base_;
  base::Bytes base_file_;
  std::vector<Child> children_;
  std::string declared_sha_;
};

// Reads without a size limit and expects the file to exist, since the result is dereferenced
// unconditionally.
base::Bytes read_all(const fs::path& path) { return *base::read_file_bounded(path, UINT64_MAX); }

// Truncates first, so a test can replace a longer file with a shorter one and leave no old tail
// behind.
void write_bytes(const fs::path& path, base::ByteView data) {
  base::UniqueFd fd = base::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  base::write_all(fd.get(), data);
}

class SourceReaderTest : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, so the directory has to precede the
  // paths built from it.
  base::testing::TempDir dir;
  // Resolved once, so the root handed to the policy and the paths under it contain no symbolic
  // links from the temporary location.
  fs::path root = base::real_path_strict(dir.path());
  fs::path base_path = root / "base.safetensors";
  fs::path closure_path = root / "closure.zip";
  fs::path destination = root / "restored";

  // Each tensor has a part to play: emb is copied, l.weight feeds the predictor, and norm is the
  // XOR base. The last one, half, has the shape of l.weight but is not BF16, for the case of an
  // unsuitable predictor base.
  std::vector<Tensor> base_tensors = {
      {"emb", "BF16", {2, 4}, bf16_matrix(2, 4, 1)},
      {"l.weight", "BF16", {2, 64}, bf16_matrix(2, 64, 2)},
      {"norm", "F32", {4}, base::Bytes(16, 0x11)},
      {"half", "F16", {2, 64}, bf16_matrix(2, 64, 3)},
  };
  // Built from `base_tensors`, which must therefore stay declared above it.
  base::Bytes base_file = safetensors_file(base_tensors);

  // Allows the temporary root in both of the policy's path lists. Tests that probe a budget pass
  // their own limits.
  PrivateMlxReadPolicy policy(PrivateMlxLimits limits = {}) const {
    return PrivateMlxReadPolicy::enabled_for({root}, {root}, limits);
  }

  // The quantized records of l.weight at `bits`: the target is the prediction with a few bits
  // changed, as a real quantizer's output differs from the portable one.
  std::vector<ClosureWriter::Record> quantized(int bits, std::vector<std::string> order = {
                                                             "weight", "scales", "biases"}) const {
    // Each row of 64 values is one group, so the two rows yield two scales and two biases,
    // matching the {2, 1} shapes below.
    const AffinePrediction p = predict_affine_portable(words_of(base_tensors[1].data), 64, bits);
    std::map<std::string, ClosureWriter::Record> parts;
    base::Bytes codes = p.codes;
    // Flipping one bit in the codes and one in the scales leaves a single nonzero byte in each of
    // those payloads. The biases are left equal to the prediction, so their payload is all zeros.
    codes[3] ^= 0x40;
    base::Bytes scales = p.scales;
    scales[0] ^= 1;
    // The child holds the altered codes while the last field keeps the unaltered prediction, as
    // the payload is the XOR of the two. Codes are packed into 32-bit words: 64 values at 4 bits
    // fill 8 words per row, at 3 bits 6.
    parts["weight"] = {"quantized-predict-xor",
                       {"l.weight", "U32", {2, static_cast<std::uint64_t>(64 * bits / 32)}, codes},
                       "weight",
                       "l.weight",
                       p.codes};
    parts["scales"] = {"quantized-predict-xor",
                       {"l.scales", "BF16", {2, 1}, scales},
                       "scales",
                       "l.weight",
                       p.scales};
    parts["biases"] = {"quantized-predict-xor",
                       {"l.biases", "BF16", {2, 1}, p.biases},
                       "biases",
                       "l.weight",
                       p.biases};
    std::vector<ClosureWriter::Record> out;
    // The order chosen here fixes the layout of the child file and the numbering of its payload
    // members.
    for (const std::string& name : order) out.push_back(parts.at(name));
    return out;
  }

  // Uses all four codecs in six records: one exact-base, three quantized, one base-xor and one
  // independent.
  std::vector<ClosureWriter::Record> child_records(int bits) const {
    std::vector<ClosureWriter::Record> records = {{"exact-base", base_tensors[0], "", "", {}}};
    for (auto& record : quantized(bits)) records.push_back(record);
    base::Bytes norm = base_tensors[2].data;
    // The base byte here is 0x11, so the payload holds 0x6e at this position and zeros elsewhere.
    norm[5] = 0x7f;
    records.push_back({"base-xor", {"norm", "F32", {4}, norm}, "", "", base_tensors[2].data});
    // No base tensor has this name, so the twelve bytes can come only from the payload.
    records.push_back({"independent",
                       {"bias", "F32", {3}, base::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
                       "",
                       "",
                       {}});
    return records;
  }

  // Two children that differ in bit width but draw on the same base. Each call gives the same
  // bytes, so a second writer can stand for the contents of a closure already written.
  ClosureWriter two_children() const {
    ClosureWriter writer(base_tensors, base_file);
    writer.add_child("q3", 3, child_records(3));
    writer.add_child("q4", 4, child_records(4));
    return writer;
  }

  // Only the base is written here; the closure differs between tests and is left to them.
  void SetUp() override { write_bytes(base_path, base_file); }
};

// Checks the summary, a restore of all children, and then a restore of one child out of two.
TEST_F(SourceReaderTest, RestoresEveryChildByteForByteAndPublishesThemTogether) {
  ClosureWriter writer = two_children();
  writer.write(closure_path);

  const Json summary = inspect_private_mlx_source(closure_path, policy());
  // Index 1 is q4, since the summary keeps the order in which the children were added.
  EXPECT_EQ(format::canonical_json(summary.find("children")->as_array()[1]),
            format::canonical_json(
                Json(JsonObject{{"bits", 4},
                                {"bytes", static_cast<std::uint64_t>(writer.child_file(1).size())},
                                {"label", "q4"},
                                {"sha256", base::sha256_hex(writer.child_file(1))}})));
  EXPECT_TRUE(summary.find("reader_only")->as_bool());

  const Json report =
      restore_private_mlx_source(base_path, closure_path, destination, std::nullopt, policy());
  EXPECT_EQ(read_all(destination / "q3.safetensors"), writer.child_file(0));
  EXPECT_EQ(read_all(destination / "q4.safetensors"), writer.child_file(1));
  // Exactly two names also shows that the staged copy of the base was removed before publication.
  EXPECT_THAT(base::list_directory(destination),
              ::testing::UnorderedElementsAre("q3.safetensors", "q4.safetensors"));
  // The byte total is the sum of the two child files, so the base copy is not counted in it.
  EXPECT_EQ(format::canonical_json(report),
            format::canonical_json(Json(JsonObject{
                {"archive_bytes", static_cast<std::uint64_t>(fs::file_size(closure_path))},
                {"children", 2},
                {"exact", true},
                {"labels", JsonArray{"q3", "q4"}},
                {"private", true},
                {"verified_bytes", static_cast<std::uint64_t>(writer.child_file(0).size() +
                                                              writer.child_file(1).size())}})));
  // Nothing of the working directory is left beside the destination.
  EXPECT_THAT(base::list_directory(root),
              ::testing::UnorderedElementsAre("base.safetensors", "closure.zip", "restored"));

  // One child alone, its quantized components in another order, sharing one spool.
  ClosureWriter reordered(base_tensors, base_file);
  std::vector<ClosureWriter::Record> records = {{"exact-base", base_tensors[0], "", "", {}}};
  // With the biases first, the spool is built for its third component and must then still serve
  // the first two. It is released only after the scales, the last of the three.
  for (auto& record : quantized(8, {"biases", "weight", "scales"})) records.push_back(record);
  reordered.add_child("q8", 8, records);
  // Present in the archive but not requested, so the restore has to leave it out.
  reordered.add_child("q4", 4, child_records(4));
  fs::remove(closure_path);
  reordered.write(closure_path);
  // Uses a destination of its own because the first restore has already created `restored`.
  restore_private_mlx_source(base_path, closure_path, root / "only-q8", std::set<std::string>{"q8"},
                             policy());
  EXPECT_EQ(read_all(root / "only-q8" / "q8.safetensors"), reordered.child_file(0));
  EXPECT_THAT(base::list_directory(root / "only-q8"), ::testing::ElementsAre("q8.safetensors"));
}

// Goes through the refusals roughly in the order a restore meets them. The archive and base are
// shared between cases, so a case that changes one of them has to put it right before the next
// relies on it.
TEST_F(SourceReaderTest, RefusalsLeaveNothingBehind) {
  two_children().write(closure_path);
  // Demands the exact message, no destination and no temporary directory. An exception that is not
  // a VelloxError is not caught and fails the test, while a missing exception is recorded and the
  // checks go on.
  const auto restore_fails = [&](const std::function<void()>& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no failure, expected " << message;
    } catch (const VelloxError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
    EXPECT_FALSE(fs::exists(destination)) << message;
    for (const std::string& name : base::list_directory(root)) {
      EXPECT_THAT(name, ::testing::Not(HasSubstr(".private-mlx"))) << message;
    }
  };
  // Returns a call to be run later. Labels and policy are captured by value because they are
  // parameters that are gone by then; the paths are reached through `this`.
  const auto restore = [&](std::optional<std::set<std::string>> labels, PrivateMlxReadPolicy p) {
    return
        [=, this] { restore_private_mlx_source(base_path, closure_path, destination, labels, p); };
  };

  // Without a policy argument the disabled default applies, and both entry points must refuse on
  // that alone.
  restore_fails([&] { restore_private_mlx_source(base_path, closure_path, destination); },
                "private MLX readers are disabled; an explicit app-owned policy is required");
  restore_fails([&] { inspect_private_mlx_source(closure_path); },
                "private MLX readers are disabled; an explicit app-owned policy is required");
  // An empty set is not the same as no set: it selects nothing and is refused, whereas
  // std::nullopt selects all children.
  restore_fails(restore(std::set<std::string>{}, policy()),
                "private MLX requested child label is unavailable");
  // q3 exists, but one unknown label is enough to refuse the whole request.
  restore_fails(restore(std::set<std::string>{"q3", "q5"}, policy()),
                "private MLX requested child label is unavailable");
  // One byte below the floor of 2^29.
  restore_fails(restore(std::nullopt, policy({.max_memory_bytes = (std::int64_t{1} << 29) - 1})),
                "private MLX source restore requires a 512 MiB memory budget");
  // Free space exactly equal to the need passes; one byte less is refused.
  const ClosureWriter sized = two_children();
  const std::uint64_t base_bytes = base_file.size();
  // Repeats the restore's own sum for a largest width of 4 bits. The two divisions must stay
  // separate, as each rounds down: for a base of 1003 bytes they give 250 + 62 = 312, whereas 1003
  // * 5 / 16 would give 313.
  const std::uint64_t required = base_bytes + sized.child_file(0).size() +
                                 sized.child_file(1).size() + base_bytes * 4 / 16 +
                                 base_bytes / 16 + private_mlx_policy::DEFAULT_DISK_RESERVE_BYTES;
  // Replaces the reported free space, so the outcome does not depend on the machine's real disk.
  // Both overrides refer to `required` and are cleared while it is still in scope.
  base::set_free_space_override(
      [&](const fs::path&) -> std::optional<std::uint64_t> { return required - 1; });
  restore_fails(restore(std::nullopt, policy()),
                "private MLX source restore has insufficient disk");
  base::set_free_space_override(
      [&](const fs::path&) -> std::optional<std::uint64_t> { return required; });
  EXPECT_NO_THROW(restore(std::nullopt, policy())());
  base::clear_fs_faults();
  // The successful restore just above created the destination, and the checks that follow expect
  // it to be absent.
  fs::remove_all(destination);

  // The base: one byte longer than its contract, one byte changed.
  base::Bytes longer = base_file;
  // One extra byte trips the running size check, so the copy stops before the digest is compared.
  longer.push_back(0);
  write_bytes(base_path, longer);
  restore_fails(restore(std::nullopt, policy()),
                "private MLX authoritative base exceeds its contract");
  base::Bytes changed = base_file;
  // The size stays the same and the byte lies in half, a tensor no child uses. Only the digest of
  // the whole base can notice it.
  changed.back() ^= 1;
  write_bytes(base_path, changed);
  restore_fails(restore(std::nullopt, policy()), "private MLX authoritative base does not match");
  // Puts the valid base back, so that the later cases fail because of the closure and not because
  // of the base.
  write_bytes(base_path, base_file);

  // A declared digest the rebuilt bytes do not have.
  ClosureWriter wrong = two_children();
  // Well formed as a digest but wrong, so the child is rebuilt completely and fails only at the
  // last comparison.
  wrong.set_declared_sha256(std::string(64, 'a'));
  fs::remove(closure_path);
  wrong.write(closure_path);
  restore_fails(restore(std::nullopt, policy()), "private MLX source restore is not byte-exact");

  // An exact-base record whose base tensor has another type; a predictor base that is not BF16.
  const std::vector<std::pair<std::vector<ClosureWriter::Record>, std::string>> cases = {
      {{{"exact-base", {"emb", "F16", {2, 4}, base_tensors[0].data}, "", "", {}}},
       "private MLX base tensor is unavailable"},
      {{{"exact-base", {"missing", "BF16", {2, 4}, base_tensors[0].data}, "", "", {}}},
       "private MLX base tensor is unavailable"},
  };
  // Each closure has one child with a single record, so nothing else can cause the refusal. The
  // first case differs from the base only in its dtype, the second names a tensor the base lacks.
  for (const auto& [records, message] : cases) {
    ClosureWriter writer(base_tensors, base_file);
    writer.add_child("q4", 4, records);
    fs::remove(closure_path);
    writer.write(closure_path);
    restore_fails(restore(std::nullopt, policy()), message);
  }
  ClosureWriter f16(base_tensors, base_file);
  auto records = quantized(4);
  f16.add_child("q4", 4, records);
  fs::remove(closure_path);
  // Points all three quantized records at the F16 tensor, after the payloads were made from
  // l.weight.
  f16.write(closure_path, [](Json& manifest) {
    for (Json& record : manifest.find("children")->as_array()[0].find("records")->as_array()) {
      record.as_object().insert_or_assign("base_name", "half");
    }
  });
  // The manifest ties base_name to the stem; a closure that names another base is refused early.
  EXPECT_THROW(restore(std::nullopt, policy())(), FormatError);

  // Not a ZIP: inspect and restore each say so in their own words.
  write_bytes(closure_path, base::Bytes(100, 7));
  // The same bytes give two messages, because inspect and restore translate the ZIP reader's error
  // separately.
  EXPECT_THAT([&] { inspect_private_mlx_source(closure_path, policy()); },
              ThrowsMessage<FormatError>(StrEq("private MLX source archive is not a valid ZIP")));
  restore_fails(restore(std::nullopt, policy()), "private MLX source archive is unreadable");

  // Prefix members: a frame that states more or fewer bytes than the prefix, one that states
  // nothing and needs more, and bytes that are no frame.
  const std::vector<std::pair<std::function<base::Bytes(const base::Bytes&)>, std::string>>
      prefixes = {
          {[](const base::Bytes& raw) {
             // The frame states 100,000 bytes more than the prefix length, which is refused before
             // any of it is decoded.
             base::Bytes more = raw;
             more.resize(raw.size() + 100000, ' ');
             return base::zstd_compress(more);
           },
           "private MLX child prefix has the wrong size"},
          {[](const base::Bytes& raw) {
             // The message is the same as above but comes from another place: the short frame
             // decodes properly and fails the length comparison in rebuild_child.
             return base::zstd_compress(base::Bytes(raw.begin(), raw.end() - 1));
           },
           "private MLX child prefix has the wrong size"},
          {[](const base::Bytes& raw) {
             // With no stated size, decoding stops at the prefix length with the frame unfinished,
             // and the request for one more byte shows that it is too long.
             base::Bytes more = raw;
             more.push_back(' ');
             return base::zstd_compress(more, {.write_content_size = false});
           },
           "private MLX child prefix is corrupt"},
          {[](const base::Bytes& raw) { return base::Bytes(raw.begin(), raw.begin() + 20); },
           "private MLX child prefix is corrupt"},
      };
  // The hook has to be set before write(), which is where the first payload is compressed.
  for (const auto& [codec, message] : prefixes) {
    ClosureWriter writer = two_children();
    writer.first_prefix = codec;
    fs::remove(closure_path);
    writer.write(closure_path);
    restore_fails(restore(std::nullopt, policy()), message);
  }

  // The destination exists.
  two_children().write(closure_path);
  // Even an empty directory counts as existing. The shared helper cannot be used here because it
  // requires the destination to be absent.
  fs::create_directory(destination);
  EXPECT_THAT([&] { restore(std::nullopt, policy())(); },
              ThrowsMessage<VelloxError>(
                  StrEq("private MLX source restore already exists or is a symbolic link")));
}

// Damages one member at a time and checks which message comes out, since the prefix and the
// records are read along different paths.
TEST_F(SourceReaderTest, CorruptPayloadsAreReportedByTheLayerThatFailed) {
  ClosureWriter writer = two_children();
  writer.write(closure_path);
  // Each round of damage starts from these bytes, so the second call also repairs what the first
  // one broke.
  const base::Bytes good = read_all(closure_path);
  // Damage one byte of a member's data: the first child's prefix, then a record payload.
  const auto damage = [&](std::string_view member) {
    SCOPED_TRACE(member);
    base::Bytes bytes = good;
    const std::string needle(member);
    // The member's data follows its local header: 30 bytes, the name and the extra field.
    const base::ZipReader zip(closure_path);
    // On the second call the file on disk still carries the first damage, but that touched only
    // member data, so the entries and their offsets are unchanged.
    const base::ZipEntry* entry = zip.find(needle);
    // A fatal assertion inside a lambda leaves the lambda only; the test itself would continue
    // with an undamaged file.
    ASSERT_NE(entry, nullptr);
    const std::size_t header = entry->local_header_offset;
    // The name and extra-field lengths are 16-bit values, low byte first, at 26 and 28 in the
    // local header. A 21-character name such as "payloads/00000001.zst" with no extra field puts
    // the data 51 bytes after the header's start.
    const std::size_t data = header + 30 + (bytes[header + 26] | bytes[header + 27] << 8) +
                             (bytes[header + 28] | bytes[header + 29] << 8);
    // The last byte: for a raw block it is a literal, so the frame still decodes and only the
    // CRC-32 tells.
    bytes[data + entry->compressed_size - 1] ^= 0xff;
    write_bytes(closure_path, bytes);
  };
  const auto fails_with = [&](const std::string& message) {
    try {
      restore_private_mlx_source(base_path, closure_path, destination, std::nullopt, policy());
      ADD_FAILURE() << "expected " << message;
    } catch (const VelloxError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
    EXPECT_FALSE(fs::exists(destination));
  };
  // A CRC mismatch while the prefix is read; then in a record's payload.
  damage("payloads/00000001.zst");
  // decode_prefix translates only compression errors, so the ZIP error travels up to the handler
  // in restore_private_mlx_source.
  fails_with("private MLX source archive is unreadable");
  // Number 6 follows from the prefix, three quantized records and the base-xor record before it;
  // the exact-base record has no member. Here the message differs, as the record is read by
  // stream_payload.
  damage("payloads/00000006.zst");  // the "independent" record of q3
  fails_with("private MLX source ZIP payload is corrupt");
}

// Covers both sides of the limit: a stream holding exactly PREDICTOR_CHUNK bytes stays in memory,
// and one byte more moves it out.
TEST(PredictionSpool, StaysInMemoryUpToItsLimitThenMovesToAnUnnamedFile) {
  base::testing::TempDir dir;
  MemoryMeter meter(std::uint64_t{1} << 30, "private MLX source restore exceeds its memory budget");
  PredictionSpool spool(dir.path(), &meter);
  base::Bytes piece(static_cast<std::size_t>(PREDICTOR_CHUNK), 0x3c);
  spool.stream(1).write(piece);
  EXPECT_FALSE(spool.stream(1).in_file());
  // What a stream keeps in memory is charged to the meter, byte for byte.
  EXPECT_EQ(meter.live(), piece.size());
  spool.stream(1).write(base::Bytes{0x99});
  EXPECT_TRUE(spool.stream(1).in_file());
  // The move gives back the whole charge, not just the part above the limit.
  EXPECT_EQ(meter.live(), 0u);
  // The directory looks empty although the stream is now a file, because the file has no name in
  // it.
  EXPECT_TRUE(base::list_directory(dir.path()).empty());
  SpoolStream& first = spool.component(1);
  // Asking for a component again returns the same stream object and not a fresh one.
  EXPECT_EQ(&first, &spool.component(1));
  base::Bytes back(piece.size() + 1);
  // Reads across the point of the move: the bytes held in memory at first and the one that forced
  // the move must come back in order.
  EXPECT_EQ(first.read(back), back.size());
  EXPECT_EQ(back.back(), 0x99);
  spool.close();
  EXPECT_TRUE(base::list_directory(dir.path()).empty());
}

// The restore's peak resident memory while it copies and XORs records larger than its budget,
// measured in a child process from a reset peak so that nothing of the test's own memory counts.
TEST_F(SourceReaderTest, MemoryStaysWithinTheBudgetForRecordsLargerThanIt) {
  // 512 MiB, the smallest budget a restore accepts.
  const std::uint64_t budget = std::uint64_t{1} << 29;
  // 1 MiB more than the budget, or 537,919,488 bytes, so holding a single record whole would
  // already break the limit. As F32 that is 134,479,872 values.
  const std::uint64_t big = budget + (std::uint64_t{1} << 20);
  // Base: two F32 tensors, each larger than the budget (zeros, so the closure compresses to
  // little).
  std::vector<Tensor> tensors = {{"big", "F32", {big / 4}, {}, big},
                                 {"copy", "F32", {big / 4}, {}, big}};
  std::size_t header_end = 0;
  // The tensors carry lengths but no data, so this is only the header, with offsets for bytes that
  // are added below.
  base::Bytes header = safetensors_file(tensors, &header_end);
  {
    base::UniqueFd fd = base::open_file(base_path, O_WRONLY | O_CREAT | O_TRUNC);
    base::write_all(fd.get(), header);
    // Extends the file to its full size with bytes that read as zero, so about 1 GiB of base is
    // never held in memory.
    base::truncate_fd(fd.get(), header.size() + 2 * big);
  }
  const std::string base_sha = base::sha256_file_hex(base_path);
  // The child holds the tensor twice: copied from the base, and as a base-xor record whose
  // payload (zeros XOR zeros) decodes to as many bytes.
  const std::vector<Tensor> child = tensors;
  std::size_t prefix_length = 0;
  // Same tensors as the base, hence the same header. The finished child is therefore byte for byte
  // equal to the base file.
  base::Bytes prefix = safetensors_file(child, &prefix_length);
  base::Sha256 child_digest;
  child_digest.update(prefix);
  base::Bytes zeros(8 << 20, 0);
  // Computes the child's digest from one 8 MiB block used repeatedly: the 1026 MiB of zeros make
  // 128 full pieces and a last one of 2 MiB.
  for (std::uint64_t left = 2 * big; left > 0;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    child_digest.update(base::ByteView(zeros.data(), piece));
    left -= piece;
  }
  const std::string child_sha = child_digest.finish_hex();
  base::Bytes payload = base::zstd_compress(base::Bytes(big, 0), {.level = 1});
  base::Bytes prefix_payload = base::zstd_compress(prefix);
  // Written out by hand because ClosureWriter keeps the data of each child in memory and takes
  // record lengths from it.
  Json manifest = JsonObject{
      {"format", "vellox-mlx-source-quant-closure-research"},
      {"version", 2},
      {"private_research_only", true},
      {"predictor", JsonObject{{"algorithm", "mlx-affine-bf16-portable-v1"},
                               {"reference_mlx_version", "0.25.2"},
                               {"reference_mlx_commit", "659a51919fd3d70798e91e9e112075680b95556e"},
                               {"rounding", "nearest-half-away-from-zero"},
                               {"source_dtype", "BF16"},
                               {"mode", "affine"},
                               {"group_size", 64},
                               {"bits", JsonArray{4}}}},
      {"compression", JsonObject{{"codec", "zstd"}, {"level", 3}}},
      {"base", JsonObject{{"bytes", static_cast<std::uint64_t>(header.size() + 2 * big)},
                          {"sha256", base_sha},
                          {"tensors", 2}}},
      {"children",
       JsonArray{JsonObject{
           {"label", "big"},
           {"bits", 4},
           {"bytes", static_cast<std::uint64_t>(prefix_length + 2 * big)},
           {"sha256", child_sha},
           {"selection", JsonObject{}},
           {"prefix",
            JsonObject{{"payload", "payloads/00000001.zst"},
                       {"payload_bytes", static_cast<std::uint64_t>(prefix_payload.size())},
                       {"length", static_cast<std::uint64_t>(prefix_length)}}},
           {"records",
            JsonArray{
                JsonObject{{"name", "big"},
                           {"dtype", "F32"},
                           {"codec", "exact-base"},
                           {"component", Json()},
                           {"base_name", "big"},
                           {"shape", JsonArray{big / 4}},
                           {"offset", static_cast<std::uint64_t>(prefix_length)},
                           {"length", big},
                           {"payload", Json()},
                           {"payload_bytes", 0}},
                JsonObject{{"name", "copy"},
                           {"dtype", "F32"},
                           {"codec", "base-xor"},
                           {"component", Json()},
                           {"base_name", "copy"},
                           {"shape", JsonArray{big / 4}},
                           {"offset", static_cast<std::uint64_t>(prefix_length + big)},
                           {"length", big},
                           {"payload", "payloads/00000002.zst"},
                           {"payload_bytes", static_cast<std::uint64_t>(payload.size())}}}}}}}};
  {
    base::ZipWriter zip(closure_path);
    const std::string text = format::canonical_json(manifest);
    zip.add({.name = std::string(MANIFEST)},
            base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    zip.add({.name = "payloads/00000001.zst"}, prefix_payload);
    zip.add({.name = "payloads/00000002.zst"}, payload);
    zip.finish();
  }
  payload = {};
  zeros = {};

  // After the fork the two processes no longer share memory, so the measured peak is sent back
  // through a pipe.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The peak is counted from here, and as growth over what the process already held (freed
    // memory a sanitizer keeps in quarantine included).
    std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    // Writing 5 to this file resets the peak resident size the kernel keeps for the process, which
    // is later read as VmHWM. Without the reset, the large buffers used above would count.
    if (clear != nullptr) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    // Finds the line that starts with `key` and parses the number after it, skipping the blanks:
    // "VmRSS:   12345 kB" gives 12345. A missing file or key gives 0.
    const auto resident_kib = [](const char* key) {
      std::uint64_t kib = 0;
      std::FILE* status = std::fopen("/proc/self/status", "r");
      char line[256];
      while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, key, std::strlen(key)) == 0) {
          kib = std::strtoull(line + std::strlen(key), nullptr, 10);
        }
      }
      if (status != nullptr) std::fclose(status);
      return kib;
    };
    const std::uint64_t start_kib = resident_kib("VmRSS:");
    std::uint64_t peak_kib = 0;
    try {
      restore_private_mlx_source(base_path, closure_path, destination, std::nullopt,
                                 policy({.max_memory_bytes = static_cast<std::int64_t>(budget)}));
      const std::uint64_t high_kib = resident_kib("VmHWM:");
      // A peak at or below the start is reported as 1, which avoids an unsigned wrap-around and
      // keeps the value nonzero.
      peak_kib = high_kib > start_kib ? high_kib - start_kib : 1;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "restore failed: %s\n", error.what());
      // _exit does not flush stdio, so the message has to be pushed out first. _exit also skips
      // destructors, which leaves the temporary directory in place for the parent.
      std::fflush(stderr);
      _exit(1);
    }
    (void)!write(pipe_fds[1], &peak_kib, sizeof peak_kib);
    _exit(0);
  }
  // With the parent's write end closed, the read below returns 0 if the child ends without sending
  // anything, instead of waiting forever.
  close(pipe_fds[1]);
  std::uint64_t peak_kib = 0;
  const ssize_t got = read(pipe_fds[0], &peak_kib, sizeof peak_kib);
  close(pipe_fds[0]);
  int status = 0;
  // The exit status is checked before the byte count, so a failed restore is reported as such and
  // not as a short read.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof peak_kib));
  // The child process wrote to the same disk, so the parent can confirm that the restore really
  // produced the whole file.
  EXPECT_EQ(fs::file_size(destination / "big.safetensors"), prefix_length + 2 * big);
  // Two records of more than the budget each went through; the restore never grew by a quarter of
  // it.
  EXPECT_GT(peak_kib, 0u);
  // The reading is in KiB, so it is scaled to bytes. The limit is 128 MiB, while each record is
  // 513 MiB.
  EXPECT_LT(peak_kib * 1024, budget / 4);
}

}  // namespace
}  // namespace vellox::private_mlx_source_reader
