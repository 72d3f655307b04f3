// A folder of signed executables for the signer's tests: copies of programs laid out as in an
// installed bundle, and the table of trusted signatures that stands in for their signatures.
// The folder is one whose chain up to "/" is closed to others (base::testing::TempDir::
// closed_to_others), not the shared temporary folder, whose world-writable mode the caller checks
// refuse.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "device-signer/src/common.hpp"
#include "platform/code_signing.hpp"

namespace device_signer::testing {

class SignedTree {
 public:
  SignedTree() = default;
  SignedTree(const SignedTree&) = delete;
  SignedTree& operator=(const SignedTree&) = delete;

  const std::filesystem::path& root() const { return folder_.path(); }

  // Copies `program` to `relative` (folders made with mode 0755), executable by its owner only.
  std::filesystem::path install(const std::filesystem::path& program,
                                const std::filesystem::path& relative) const {
    const std::filesystem::path target = root() / relative;
    std::filesystem::create_directories(target.parent_path());
    for (std::filesystem::path folder = target.parent_path(); folder != root();
         folder = folder.parent_path()) {
      ::chmod(folder.c_str(), 0755);
    }
    std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0700);
    return target;
  }

  // Writes the trusted table beside `executable`: one row per (file, identifier, team).
  struct Signature {
    std::filesystem::path file;
    std::string identifier;
    std::optional<std::string> team = std::string(TEAM_IDENTIFIER);
  };
  static void sign(const std::filesystem::path& executable,
                   const std::vector<Signature>& signatures) {
    base::JsonArray rows;
    for (const Signature& signature : signatures) {
      base::JsonObject row{{"sha256", digest(signature.file)},
                           {"identifier", signature.identifier}};
      row.insert_or_assign("team", signature.team ? base::Json(*signature.team) : base::Json());
      rows.push_back(base::Json(std::move(row)));
    }
    const base::JsonObject table{{"signatures", base::Json(std::move(rows))}};
    base::testing::write_file(
        executable.parent_path() / platform::code_signing::TRUSTED_SIGNATURES_FILE,
        base::write_json(base::Json(table)), 0600);
  }

  static std::string digest(const std::filesystem::path& file) {
    return base::sha256_file(file, base::Links::Follow);
  }

 private:
  base::testing::TempDir folder_ = base::testing::TempDir::closed_to_others();
};

}  // namespace device_signer::testing
