// Feeds MLX model folders (config.json, the weight index, tokenizer files, SafeTensors shards,
// links, FIFOs, further names of one file) to the readers of such folders: model discovery under a
// models root, the inspection of one folder into its bundle record and public document, the family
// candidates of the bundles and their count per bit width, the cross-quant readers of the
// quantization and of the tensor directory, and the directory manifest. The input form is that of
// fuzz/mlx_folder_form.hpp; the folder sits at <models>/publisher/repository/<name>, its copy (flag
// bit 0) beside it under a name of another bit width, so that the two can form a family.
//
// Allowed outcomes: the refusals each reader's contract states (discovery: its VelloxError and
// file-system errors; inspection: those and std::invalid_argument; the cross-quant readers:
// VelloxError and file-system errors; the manifest: those and std::invalid_argument), anything
// else ends the run. Properties of what is accepted: a bundle's byte totals are the sums of its
// files; its files lie inside its folder; a complete bundle's weight files are regular files of
// the folder's walk that are no links and resolve inside the folder, its tensor count is that of
// its shards, and its weight index names exactly them; a second inspection gives the same record;
// the family document's totals add up, every member in one family or among the rejected; both
// documents write as JSON unless a name in a folder is not UTF-8 (the writer's refusal); the
// tensor directory's records lie inside their shards; the manifest's totals are its files' sums.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "base/text.hpp"
#include "fuzz/input_form.hpp"
#include "fuzz/mlx_folder_form.hpp"
#include "fuzz/scratch_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"
#include "vellox/models/lmstudio_models/lmstudio_models.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace fs = std::filesystem;
namespace lm = vellox::lmstudio_models;
namespace xq = vellox::mlx_cross_quant;
namespace form = fuzz::mlx_folder;

using fuzz::check;
using vellox::errors::VelloxError;

namespace {

constexpr const char* NAME = "Model-8B-MLX-8bit";
constexpr const char* COPY_NAME = "Model-8B-MLX-4bit";

// The process's scratch folder: the models root, rewritten with each input, and beside it a
// folder of files that links may lead to.
struct Scratch {
  fuzz::ScratchFolder folder{"mlx-folder"};
  fs::path root = folder.path();
  fs::path models = root / "models";
  fs::path outside = root / "outside";

  Scratch() {
    base::testing::make_dir(outside);
    const std::string header = R"({"w":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})";
    base::Bytes shard;
    base::store_le<std::uint64_t>(shard, header.size());
    shard.insert(shard.end(), header.begin(), header.end());
    shard.insert(shard.end(), {1, 2, 3, 4});
    base::testing::write_file(outside / "outside.safetensors", base::ByteView(shard));
    base::testing::write_file(outside / "config.json",
                              R"({"quantization":{"bits":4,"group_size":64}})");
    base::testing::write_file(outside / "model.safetensors.index.json",
                              R"({"weight_map":{"w":"outside.safetensors"}})");
  }
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

bool add(std::uint64_t& total, std::uint64_t value) {
  return !__builtin_add_overflow(total, value, &total);
}

// A "/"-separated relative path of plain names.
bool plain_relative(const std::string& path) {
  return !path.empty() && form::components(path).has_value();
}

// A weight map's shard path as the folder's walk names it: empty and "." parts dropped.
std::string normalized(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = slash + 1;
  }
  return out;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const std::string text = path.string();
  const std::string prefix = folder.string() + "/";
  return text.starts_with(prefix);
}

// The invariants of one bundle record found under `models`.
void check_bundle(const lm::ModelBundle& bundle, const fs::path& models) {
  check(bundle.complete == (bundle.compatibility == "eligible"));
  check(bundle.complete ? !bundle.exclusion_reason.has_value()
                        : bundle.exclusion_reason.has_value() && !bundle.exclusion_reason->empty());
  check(inside(bundle.root, models));
  std::uint64_t logical = 0;
  std::uint64_t physical = 0;
  std::map<std::string, const lm::ModelFile*> by_path;
  for (const lm::ModelFile& file : bundle.files) {
    check(add(logical, file.bytes) && add(physical, file.allocated_bytes));
    check(plain_relative(file.relative_path));
    check(file.path == bundle.root + "/" + file.relative_path);
    check(by_path.emplace(file.relative_path, &file).second);
  }
  check(bundle.logical_bytes == logical && bundle.physical_bytes == physical);
  check(bundle.reclaimable_estimate_bytes == bundle.physical_bytes);
  check(bundle.shards == bundle.weight_files.size());
  for (const std::string& required : bundle.required_files) {
    const auto found = by_path.find(required);
    check(found != by_path.end() && found->second->role != "auxiliary");
  }
  check(bundle.tensor_schema_sha256.has_value() == (bundle.tensors > 0));
  if (!bundle.complete) return;

  std::set<std::string> weights;
  std::uint64_t tensors = 0;
  const fs::path root(bundle.root);
  for (const std::string& weight : bundle.weight_files) {
    check(plain_relative(weight) && weights.insert(weight).second);
    const auto found = by_path.find(weight);
    check(found != by_path.end() && found->second->role == "weight");
    struct stat status {};
    check(::lstat((root / weight).c_str(), &status) == 0 && S_ISREG(status.st_mode));
    char* real = ::realpath((root / weight).c_str(), nullptr);
    check(real != nullptr);
    const bool within = inside(real, root);
    std::free(real);
    check(within);
    tensors += vellox::safetensors::parse_safetensors(root / weight).tensors.size();
  }
  check(!weights.empty() && tensors == bundle.tensors);
  const base::Json config = base::parse_json(base::testing::read_file(root / "config.json"),
                                             base::JsonReadOptions::lenient());
  check(bundle.structural_sha256.has_value() == !config.as_object().empty());

  // A complete bundle with an index: its weight map names exactly the weight files.
  const fs::path index = root / "model.safetensors.index.json";
  struct stat status {};
  if (::stat(index.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    const base::Json map =
        base::parse_json(base::testing::read_file(index), base::JsonReadOptions::lenient())
            .at("weight_map");
    std::set<std::string> named;
    for (const base::JsonMember& member : map.as_object()) {
      named.insert(normalized(member.value.as_string()));
    }
    check(named == weights);
  } else {
    check(weights.size() == 1);
  }
}

void check_families(const base::Json& document, const std::vector<lm::ModelBundle>& bundles) {
  std::uint64_t raw = 0;
  for (const lm::ModelBundle& bundle : bundles) check(add(raw, bundle.logical_bytes));
  const base::Json& totals = document.at("totals");
  check(totals.at("members").to_uint64() == bundles.size());
  check(totals.at("raw_bytes").to_uint64() == raw);
  std::set<std::string> seen;
  std::uint64_t in_families = 0;
  for (const base::Json& family : document.at("families").as_array()) {
    std::uint64_t family_raw = 0;
    const base::JsonArray& members = family.at("members").as_array();
    check(!members.empty());
    std::set<std::string> labels;
    for (const base::Json& member : members) {
      check(seen.insert(member.at("id").as_string()).second);
      check(lm::is_member_label(member.at("label").as_string()));
      labels.insert(member.at("label").as_string());
      check(add(family_raw, *member.at("logical_bytes").to_uint64()));
      ++in_families;
    }
    check(labels.contains(family.at("recommended_parent").as_string()));
    check(family.at("raw_family_bytes").to_uint64() == family_raw);
    const std::uint64_t estimate = *family.at("estimated_family_bytes").to_uint64();
    const std::uint64_t physical = *family.at("physical_family_bytes").to_uint64();
    check(family.at("estimated_reclaimable_bytes").to_uint64() ==
          (physical > estimate ? physical - estimate : 0));
    check(*family.at("predictor_members").to_uint64() < members.size());
  }
  for (const base::Json& rejected : document.at("rejected").as_array()) {
    check(seen.insert(rejected.at("id").as_string()).second);
    check(lm::is_member_label(rejected.at("label").as_string()));
  }
  check(seen.size() == bundles.size());
  check(totals.at("families").to_uint64() == document.at("families").as_array().size());
  check(totals.at("rejected_members").to_uint64() == bundles.size() - in_families);
}

// The document writes as JSON unless a name in a folder of `bundles` is not UTF-8, which the
// writer refuses (names come from the file system as bytes; the document's readers need text).
void written(const base::Json& document, const std::vector<lm::ModelBundle>& bundles) {
  try {
    (void)base::write_json(document);
  } catch (const std::invalid_argument&) {
    bool text = true;
    for (const lm::ModelBundle& bundle : bundles) {
      text = text && base::is_valid_utf8(bundle.root);
      for (const lm::ModelFile& file : bundle.files) {
        text = text && base::is_valid_utf8(file.relative_path);
      }
    }
    check(!text);
  }
}

// The cross-quant readers and the directory manifest on one folder.
void check_folder_readers(const fs::path& folder) {
  try {
    const xq::detail::Quantization quantization = xq::detail::read_quantization(folder);
    check(quantization.bits >= 1 && quantization.bits <= 16 && quantization.group_size > 0);
  } catch (const VelloxError&) {
  } catch (const std::system_error&) {
  }
  try {
    const xq::detail::TensorDirectory directory(folder);
    std::set<std::string> names;
    for (const xq::detail::TensorRecord& record : directory.tensors()) {
      check(names.insert(record.name).second && directory.find(record.name) == &record);
      check(record.shard.parent_path() == directory.root());
      struct stat status {};
      check(::lstat(record.shard.c_str(), &status) == 0 && S_ISREG(status.st_mode));
      std::uint64_t end = record.start;
      check(add(end, record.length) && end <= static_cast<std::uint64_t>(status.st_size));
      try {
        check(record.rows() >= 1 && record.row_bytes() <= record.length);
      } catch (const vellox::errors::IntegrityError&) {
      }
    }
  } catch (const VelloxError&) {
  } catch (const std::system_error&) {
  }
  try {
    const base::Json manifest = vellox::mlx_runtime::directory_manifest(folder);
    std::uint64_t logical = 0;
    for (const base::Json& file : manifest.at("files").as_array()) {
      check(plain_relative(file.at("path").as_string()));
      check(add(logical, *file.at("size").to_uint64()));
    }
    check(manifest.at("files_count").to_uint64() == manifest.at("files").as_array().size());
    check(manifest.at("logical_bytes").to_uint64() == logical);
  } catch (const VelloxError&) {
  } catch (const std::system_error&) {
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<form::Form> input = form::read_form(data, size);
  if (!input) return 0;
  Scratch& state = scratch();
  std::error_code ignored;
  fs::remove_all(state.models, ignored);
  const fs::path repository = state.models / "publisher" / "repository";
  fs::create_directories(repository);
  const fs::path folder = repository / NAME;
  form::write_folder(*input, folder, state.root, /*copy=*/false);
  if (input->flags & form::WRITE_COPY) {
    form::write_folder(*input, repository / COPY_NAME, state.root, /*copy=*/true);
  }

  std::vector<lm::ModelBundle> bundles;
  try {
    bundles = lm::discover_mlx_models(state.models);
  } catch (const VelloxError&) {
    return 0;
  } catch (const std::system_error&) {
    return 0;
  }
  // With MLX_FOLDER_FUZZ_VERBOSE set, each record's outcome is printed (to see how deep inputs
  // get).
  static const bool verbose = std::getenv("MLX_FOLDER_FUZZ_VERBOSE") != nullptr;
  std::set<std::string> ids;
  for (const lm::ModelBundle& bundle : bundles) {
    if (verbose) {
      std::fprintf(stderr, "BUNDLE %s complete=%d tensors=%llu reason=%s\n", bundle.id.c_str(),
                   bundle.complete, static_cast<unsigned long long>(bundle.tensors),
                   bundle.exclusion_reason.value_or("").c_str());
    }
    check(ids.insert(bundle.id).second);
    check_bundle(bundle, state.models);
    const base::Json document = bundle.public_document();
    check(document.as_object().size() == 23);
    written(document, {bundle});
  }

  // Each discovered folder inspected again on its own: the same record.
  for (const lm::ModelBundle& bundle : bundles) {
    try {
      const lm::ModelBundle again =
          lm::inspect_mlx_bundle(bundle.root, {.models_root = state.models, .cancel = {}});
      check(again == bundle);
    } catch (const VelloxError&) {
    } catch (const std::system_error&) {
    } catch (const std::invalid_argument&) {
    }
  }

  const base::Json families = lm::discover_mlx_family_candidates(bundles);
  if (verbose) {
    std::fprintf(stderr, "FAMILIES %zu\n", families.at("families").as_array().size());
  }
  check_families(families, bundles);
  written(families, bundles);
  std::uint64_t counted = 0;
  for (const auto& [label, count] : lm::quantization_summary(bundles)) counted += count;
  check(counted == bundles.size());

  check_folder_readers(folder);
  return 0;
}
