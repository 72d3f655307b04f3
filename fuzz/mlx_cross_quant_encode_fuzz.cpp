// Feeds pairs of MLX model folders to the cross-quant encoder: the child's and the parent's
// config.json (quantization block: bits, group size, mode), their SafeTensors shards (weights,
// scales and biases of any dtype and shape) and every other file, so that the quantization reader,
// the tensor directory, the pairing of child and parent tensors and the prediction of child codes
// meet outside folders. The input form is that of fuzz/mlx_folder_form.hpp: entries kept out of
// the copy make the parent, entries kept out of the folder make the child, the others are in both
// (flag bit 0 is not read).
//
// Allowed outcomes: the encoder's refusals (errors::VelloxError and its kinds, std::system_error,
// and the folder manifest's std::invalid_argument for a name that is not UTF-8); anything else
// ends the run. An accepted child gives a manifest that validates, and the child
// restored from it against the parent is byte-exact: its tree digest is that of the child folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "fuzz/input_form.hpp"
#include "fuzz/mlx_folder_form.hpp"
#include "fuzz/scratch_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace fs = std::filesystem;
namespace xq = vellox::mlx_cross_quant;
namespace form = fuzz::mlx_folder;

using fuzz::check;

namespace {

// The process's scratch folder, emptied with each input.
struct Scratch {
  fuzz::ScratchFolder folder{"mlx-cross-quant-encode"};
  fs::path root = folder.path();
  fs::path work = root / "work";
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

// With MLX_CROSS_QUANT_ENCODE_FUZZ_VERBOSE set, each refusal is printed (to see how deep inputs
// get).
void note(const std::exception& error) {
  static const bool verbose = std::getenv("MLX_CROSS_QUANT_ENCODE_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "REFUSED %s\n", error.what());
}

// True when every name below `folder` is valid UTF-8.
bool utf8_names(const fs::path& folder) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (!base::is_valid_utf8(it->path().filename().native())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<form::Form> input = form::read_form(data, size);
  if (!input) return 0;
  const Scratch& state = scratch();
  std::error_code ignored;
  fs::remove_all(state.work, ignored);
  fs::create_directories(state.work);
  const fs::path parent = state.work / "parent";
  const fs::path child = state.work / "child";
  const fs::path bundle = state.work / "bundle";
  form::write_folder(*input, parent, state.root, /*copy=*/false);
  form::write_folder(*input, child, state.root, /*copy=*/true);

  const base::Bytes parent_archive(16, 7);
  const base::Json archive_record = base::JsonObject{{"path", std::string(xq::PARENT_ARCHIVE_NAME)},
                                                     {"size", std::uint64_t{parent_archive.size()}},
                                                     {"sha256", base::sha256_hex(parent_archive)}};
  base::Json manifest;
  std::string child_tree;
  try {
    manifest = xq::build_cross_quant_child(
        child, parent, archive_record, bundle,
        {.child_label = "child", .parent_label = "parent", .cancel = {}, .progress = {}});
    child_tree = vellox::mlx_runtime::directory_manifest(child).at("tree_sha256").as_string();
  } catch (const vellox::errors::VelloxError& error) {
    note(error);
    return 0;
  } catch (const std::system_error& error) {
    note(error);
    return 0;
  } catch (const std::invalid_argument& error) {
    // The folder manifest's refusal of a name that is not UTF-8, and only that.
    note(error);
    check(!utf8_names(parent) || !utf8_names(child));
    return 0;
  }
  xq::validate_cross_quant_manifest(manifest);
  const fs::path restored = state.work / "restored";
  const base::Json result = xq::restore_mlx_cross_quant_residual_member(
      bundle, parent, restored, std::string(64, 'c'),
      {.budget_bytes = std::nullopt,
       .available_bytes = [](const fs::path&) { return std::uint64_t{1} << 50; },
       .progress = {},
       .cancel = {},
       .parent_source = std::nullopt});
  check(result.at("exact").as_bool());
  check(result.at("tree_sha256").as_string() == child_tree);
  check(vellox::mlx_runtime::directory_manifest(restored).at("tree_sha256").as_string() ==
        child_tree);
  return 0;
}
