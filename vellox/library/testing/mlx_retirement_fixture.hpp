// A models root holding one model folder, a folder archive that holds it (and a second member),
// and a receipts folder, for the folder retirement tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "vellox/library/mlx_retirement/internal.hpp"
#include "vellox/library/testing/folder_archive_fixture.hpp"
#include "vellox/library/testing/protected_archive_fixture.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::testing {

// Sets up a complete retirement scene on disk and wraps the retire, recover and restore calls with
// matching arguments. The tree defined here is written both as the source folder and as archive
// member "q4", so the archive really holds what gets retired. build() must run first: it creates
// the files and records the tree hash that options() and source_exact() rely on. The journal
// helpers read the receipts folder afresh at each call, so they show the state after the latest
// operation.
inline FolderTree model_tree() {
  return {.directories = {{"tokenizer", 0755}, {"tokenizer/extra", 0750}},
          .files = {{"config.json", 0644, R"({"model_type":"llama"})"},
                    {"model.safetensors", 0644, std::string(3000, 'w')},
                    {"tokenizer/tokenizer.json", 0600, R"({"vocab":[]})"},
                    {"tokenizer/extra/notes.txt", 0444, "notes"}}};
}

// Shares the name config.json with model_tree but not its bytes, so a restore of the wrong member
// yields a different tree.
inline FolderTree other_tree() {
  return {.directories = {}, .files = {{"config.json", 0644, "{}"}, {"w.bin", 0644, "other"}}};
}

// The default initialisers run in declaration order and build on one another: `base` must stay
// first, and `root` must precede `source`.
struct MlxModels {
  explicit MlxModels(const std::filesystem::path& base) : base(base) {}
  std::filesystem::path base;
  std::filesystem::path root = base / "models";
  std::filesystem::path source = root / "pub" / "model-4bit";
  std::filesystem::path archive = base / "vault" / "family.testfolders";
  std::filesystem::path receipts = base / "receipts";
  protected_archives::ArchiveKinds kinds = folder_vault_kinds();
  std::string tree_sha256;

  // The hash is measured from the written folder, not from the FolderTree value, so it is the one
  // a later manifest of the untouched source gives. The receipts folder is not created here.
  void build() {
    base::testing::make_dir(root);
    base::testing::make_dir(source.parent_path());
    base::testing::make_dir(archive.parent_path());
    write_tree(source, model_tree());
    write_folder_vault(archive, {{"q4", model_tree()}, {"q8", other_tree()}});
    tree_sha256 = mlx_runtime::directory_manifest(source).at("tree_sha256").as_string();
  }
  // Both hashes are equal here, as for a confirmed request. A test can change one field of the
  // returned value and pass it to retire().
  mlx_retirement::RetireOptions options() const {
    return {.expected_tree_sha256 = tree_sha256,
            .confirmation_sha256 = tree_sha256,
            .approved_roots = {root},
            .receipts_directory = receipts,
            .loaded = false};
  }
  base::Json retire(mlx_retirement::RetireOptions options) const {
    return mlx_retirement::detail::retire_mlx_directory(kinds, source, archive, "q4", options);
  }
  base::Json retire() const { return retire(options()); }
  // Throws on the first journal listed as failed, so a returned summary has no failures.
  base::Json recover() const {
    return raise_first_failure(
        mlx_retirement::detail::recover_mlx_retirements(kinds, receipts, {root}));
  }
  base::Json restore(const std::filesystem::path& receipt) const {
    return mlx_retirement::detail::restore_committed_mlx_retirement(kinds, receipt, {root});
  }
  std::vector<std::filesystem::path> journal_paths() const {
    return retirement::journal_files(receipts, "mlx-retirement-");
  }
  std::vector<base::Json> journals() const {
    std::vector<base::Json> out;
    for (const auto& path : journal_paths()) {
      out.push_back(mlx_retirement::detail::read_mlx_retirement_journal(path));
    }
    return out;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const base::Json& j : journals()) out.push_back(j.at("state").as_string());
    return out;
  }
  // The existence test comes first, so an absent source gives false without a manifest being
  // attempted.
  bool source_exact() const {
    return base::lstat_path(source) &&
           mlx_runtime::directory_manifest(source).at("tree_sha256").as_string() == tree_sha256;
  }
  std::filesystem::path staging_of(const base::Json& journal) const {
    return journal.at("staging").as_string();
  }
};

}  // namespace vellox::testing
