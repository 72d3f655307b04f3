// The child encoder: decides, file by file and tensor by tensor, whether the child is taken from
// the parent, predicted from it with a correction, or kept raw; writes the payloads and, last,
// the manifest.
#include <algorithm>
#include <map>
#include <set>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::mlx_cross_quant {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using detail::TensorRecord;

// The values point into the given JSON, so it must outlive the map and stay unchanged. The map's
// path order is also the order in which the child's files are encoded.
std::map<std::string, const Json*> files_by_path(const Json& source) {
  std::map<std::string, const Json*> out;
  for (const Json& file : source.at("files").as_array()) {
    out.emplace(file.at("path").as_string(), &file);
  }
  return out;
}

// Works on its own copy of the object and returns it. A key that is already present is replaced,
// so members given here win over those the object came with.
Json with(Json object, std::initializer_list<std::pair<std::string_view, Json>> members) {
  for (const auto& [key, value] : members) object.as_object().insert_or_assign(key, value);
  return object;
}

}  // namespace

Json build_cross_quant_child(const std::filesystem::path& child_root,
                             const std::filesystem::path& parent_root,
                             const Json& parent_archive_contract,
                             const std::filesystem::path& bundle_root, BuildOptions options) {
  const detail::Quantization child_quant = detail::read_quantization(child_root);
  const detail::Quantization parent_quant = detail::read_quantization(parent_root);
  const unsigned child_bits = child_quant.bits;
  const unsigned parent_bits = parent_quant.bits;
  const std::uint64_t group_size = child_quant.group_size;
  // Both refusals come before the bundle folder is made, so a rejected pair leaves nothing on
  // disk. Equal widths are refused too: 4 bits from 8 passes, 8 from 8 does not.
  if (child_bits >= parent_bits) {
    throw errors::VelloxError("MLX child must use fewer bits than its parent");
  }
  if (group_size != parent_quant.group_size) {
    throw errors::VelloxError("MLX family group sizes do not match");
  }
  // Throws when the folder already exists, so a second build can't mix its payloads with those of
  // an earlier one.
  base::make_directory(bundle_root, 0700);
  detail::PayloadWriter writer(bundle_root, options.cancel);

  const Json child_source = mlx_runtime::directory_manifest(child_root);
  const Json parent_source = mlx_runtime::directory_manifest(parent_root);
  // These maps borrow from the two source manifests above, which stay constant until the function
  // returns.
  const std::map<std::string, const Json*> child_files = files_by_path(child_source);
  const std::map<std::string, const Json*> parent_files = files_by_path(parent_source);

  const detail::TensorDirectory child_directory(child_root);
  const detail::TensorDirectory parent_directory(parent_root);
  const std::vector<detail::AffineCandidate> candidates = detail::affine_tensor_candidates(
      child_directory, parent_directory, child_bits, parent_bits, group_size);
  // Two ways to reach the same candidate: from the name of its weight and from the name of its
  // scale. Biases get no index, so a bias that differs from the parent's falls through to raw
  // storage. The pointers hold because the candidate vector is const.
  std::map<std::string, const detail::AffineCandidate*> by_weight;
  std::map<std::string, const detail::AffineCandidate*> by_scale;
  for (const detail::AffineCandidate& candidate : candidates) {
    by_weight.emplace(candidate.name, &candidate);
    by_scale.emplace(candidate.child_scale.name, &candidate);
  }

  // A missing, unreadable or zero size becomes 1, so a progress callback can divide by the total.
  const std::uint64_t child_total =
      std::max<std::uint64_t>(child_source.at("logical_bytes").to_uint64().value_or(0), 1);
  std::uint64_t child_processed = 0;
  const auto report = [&](std::uint64_t processed) {
    // The running count may pass the total, so it is capped: with a total of 1000, a count of 1010
    // is reported as 1000.
    if (options.progress) options.progress(std::min(processed, child_total), child_total);
  };
  report(0);

  detail::RecordReader reader;
  // Names of child tensors whose bytes equal the parent tensor of the same name. It is filled
  // before any shard is encoded, because an exact match takes precedence over prediction, and it
  // is used again for the manifest's counts.
  std::set<std::string> exact;
  {
    std::vector<std::string> shared;
    for (const TensorRecord& record : child_directory.tensors()) {
      if (parent_directory.find(record.name) != nullptr) shared.push_back(record.name);
    }
    std::sort(shared.begin(), shared.end());
    for (const std::string& name : shared) {
      const TensorRecord& child = *child_directory.find(name);
      const TensorRecord& parent = *parent_directory.find(name);
      // The cheap comparisons come first: both tensors are read and hashed only once type, shape
      // and length agree.
      if (child.dtype == parent.dtype && child.shape == parent.shape &&
          child.length == parent.length &&
          detail::record_sha256(reader, child) == detail::record_sha256(reader, parent)) {
        exact.insert(name);
      }
    }
  }
  // The keys are bare file names, while the lookup below uses the relative path, so the two meet
  // for shards at the top of the child folder. A key exists only once a record is added, so no
  // list is empty.
  std::map<std::string, std::vector<const TensorRecord*>> shards;
  for (const TensorRecord& record : child_directory.tensors()) {
    shards[record.shard.filename().string()].push_back(&record);
  }

  JsonArray file_contracts;
  for (const auto& [relative, child_file] : child_files) {
    // The callback's result isn't used: it stops the build by throwing. The manifest is written
    // last, so a stopped build leaves a folder without one.
    if (options.cancel) options.cancel();
    Json base = JsonObject{{"path", relative},
                           {"mode", child_file->at("mode")},
                           {"size", child_file->at("size")},
                           {"sha256", child_file->at("sha256")}};
    const auto shard = shards.find(relative);
    if (shard != shards.end()) {
      std::vector<const TensorRecord*> records = shard->second;
      // A restore appends the tensors to the header in the order listed here, so that order must
      // be the order of their bytes in the file. The stable sort keeps directory order for records
      // with the same start, such as empty tensors.
      std::stable_sort(
          records.begin(), records.end(),
          [](const TensorRecord* a, const TensorRecord* b) { return a->start < b->start; });
      // Everything before the first tensor is the header, including its length prefix. It is
      // stored as it stands, because writing the JSON anew could change its bytes.
      const std::uint64_t header_size = records.front()->start;
      base::Bytes header(header_size);
      {
        base::ReadableFile file = base::open_read_only(child_root / relative, base::Links::Refuse);
        // A short read means that the shard has shrunk since its directory was read, so the
        // offsets in hand no longer fit it.
        if (base::read_at(file.fd.get(), header, 0) != header_size) {
          throw errors::IntegrityError("MLX Safetensors header changed during pack");
        }
      }
      bool sent = false;
      // The writer pulls pieces until it gets nullopt. The flag makes this source give the header
      // once and then end.
      const std::string header_payload = writer.write(
          [&]() -> std::optional<base::Bytes> {
            if (sent) return std::nullopt;
            sent = true;
            return header;
          },
          "safetensors-header:" + relative);
      child_processed += header_size;
      report(child_processed);
      JsonArray tensors;
      for (const TensorRecord* record : records) {
        // Starts from the description that every tensor shares, to which the branches add an
        // encoding and whatever that encoding needs. Their order matters: an exact match needs no
        // payload, so it is tried before the predictions, and raw storage takes what is left.
        Json contract = detail::raw_tensor_entry(*record, reader);
        const std::string& name = record->name;
        if (exact.contains(name)) {
          contract =
              with(std::move(contract), {{"encoding", "parent-tensor"}, {"parent_tensor", name}});
        } else if (const auto weight = by_weight.find(name); weight != by_weight.end()) {
          const detail::AffineCandidate& candidate = *weight->second;
          // A restore predicts the child's codes from the parent and adds these corrections. The
          // prediction also uses the child's own scale and bias, so the entry names both and they
          // must be rebuilt before the weight.
          const std::string payload = writer.write(
              detail::weight_correction_pieces(candidate, reader, child_bits, parent_bits,
                                               group_size, options.cancel),
              "weight-correction:" + name);
          contract = with(std::move(contract), {{"encoding", "affine-code-correction-zigzag-i8"},
                                                {"parent_tensor", candidate.parent.name},
                                                {"scale_tensor", candidate.child_scale.name},
                                                {"bias_tensor", candidate.child_bias.name},
                                                {"payload", payload},
                                                {"values_per_row", candidate.values_per_row},
                                                {"groups_per_row", candidate.groups_per_row}});
        } else if (const auto scale = by_scale.find(name); scale != by_scale.end()) {
          const detail::AffineCandidate& candidate = *scale->second;
          // The parent scale times (2^parent_bits - 1) / (2^child_bits - 1) predicts the child
          // scale; from 8 to 4 bits that is 255 / 15 = 17. The payload is the XOR of prediction
          // and true bytes, so it is zero wherever they agree.
          const std::string payload =
              writer.write(detail::scale_ratio_xor_pieces(*record, candidate.parent_scale, reader,
                                                          child_bits, parent_bits, options.cancel),
                           "scale-ratio-xor:" + name);
          contract = with(std::move(contract), {{"encoding", "affine-ratio-xor"},
                                                {"parent_tensor", candidate.parent_scale.name},
                                                {"payload", payload}});
        } else {
          const std::string payload =
              writer.write(detail::record_pieces(reader, *record), "raw-tensor:" + name);
          contract = with(std::move(contract), {{"encoding", "raw-zlib"}, {"payload", payload}});
        }
        tensors.push_back(std::move(contract));
        child_processed += record->length;
        report(child_processed);
      }
      file_contracts.push_back(with(std::move(base), {{"encoding", "safetensors-cross-quant"},
                                                      {"header_payload", header_payload},
                                                      {"tensors", std::move(tensors)}}));
      // The header and tensors of this shard are already in the progress count, so the step at the
      // end of the loop must not add the file's size again.
      continue;
    }
    const auto parent_file = parent_files.find(relative);
    // Only a parent file at the same path counts as a match. The mode isn't compared, because the
    // entry carries the child's own.
    if (parent_file != parent_files.end() &&
        parent_file->second->at("size") == child_file->at("size") &&
        parent_file->second->at("sha256") == child_file->at("sha256")) {
      file_contracts.push_back(
          with(std::move(base), {{"encoding", "parent-file"}, {"parent_path", relative}}));
    } else {
      const std::string payload =
          writer.write(detail::file_pieces(child_root / relative), "raw-file:" + relative);
      file_contracts.push_back(
          with(std::move(base), {{"encoding", "raw-zlib"}, {"payload", payload}}));
    }
    child_processed += child_file->at("size").to_uint64().value_or(0);
    report(child_processed);
  }
  reader.close();
  // Brings the last report to the full total even if the pieces counted add up to less.
  report(child_total);

  std::set<std::string> predicted_names;
  for (const detail::AffineCandidate& candidate : candidates) {
    // Exact tensors are left out, so no name counts both as reused and as predicted. The fallback
    // count below relies on this: 12 tensors with 3 reused and 6 predicted leave 3.
    if (!exact.contains(candidate.name)) predicted_names.insert(candidate.name);
    if (!exact.contains(candidate.child_scale.name)) {
      predicted_names.insert(candidate.child_scale.name);
    }
  }
  const std::uint64_t child_tensors = child_directory.tensors().size();
  const std::uint64_t predicted = predicted_names.size();
  const std::uint64_t reused = exact.size();
  JsonObject payloads;
  std::vector<const base::JsonMember*> ordered;
  // Sorting by key makes the table's order independent of the order in which payloads were
  // written.
  for (const base::JsonMember& entry : writer.payloads()) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return a->key < b->key; });
  for (const base::JsonMember* entry : ordered) payloads.insert_or_assign(entry->key, entry->value);

  Json manifest = JsonObject{
      {"format", FORMAT},
      {"version", VERSION},
      {"parent",
       JsonObject{{"label", options.parent_label},
                  {"directory_name", parent_root.filename().string()},
                  {"quantization", parent_quant.record()},
                  {"source", parent_source},
                  {"tensors", static_cast<std::uint64_t>(parent_directory.tensors().size())},
                  {"predicted_tensors", 0},
                  {"exact_reuse_tensors", 0},
                  {"fallback_tensors", 0},
                  {"archive", parent_archive_contract}}},
      {"child", JsonObject{{"label", options.child_label},
                           {"directory_name", child_root.filename().string()},
                           {"quantization", child_quant.record()},
                           {"source", child_source},
                           {"tensors", child_tensors},
                           {"predicted_tensors", predicted},
                           {"exact_reuse_tensors", reused},
                           {"fallback_tensors", child_tensors - reused - predicted},
                           {"files", std::move(file_contracts)}}},
      {"payloads", std::move(payloads)},
      {"streaming", JsonObject{{"block_size", STREAM_BLOCK_SIZE},
                               {"nonweight_bounded", true},
                               {"weight_rows_bounded", true},
                               {"resumable_rows", true}}},
      {"razod", JsonObject{{"projection", "split-parent-residual"},
                           {"parent_role", "checkpoint"},
                           {"residual_role", "generic"},
                           {"relationship", "base_artifact"},
                           {"codec", FORMAT},
                           {"codec_version", VERSION}}}};
  // The recipe digest goes in first, so the manifest handed to the contract digest already holds
  // it.
  manifest["recipe_sha256"] = detail::recipe_sha256(manifest);
  manifest["contract_sha256"] = detail::contract_sha256(manifest);
  // Comes after all payloads are written, so a bundle with a manifest is one whose encoding ran to
  // its end.
  detail::write_json_atomic(bundle_root / MANIFEST_NAME, manifest);
  return manifest;
}

}  // namespace vellox::mlx_cross_quant
