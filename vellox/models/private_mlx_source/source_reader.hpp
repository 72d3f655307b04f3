// The two entry points of the private MLX source-closure reader: a summary of a closure without
// reading its payloads, and the byte-exact rebuild of chosen children from the closure and the
// authoritative BF16 base, published together as one new directory. Both refuse unless given an
// enabled policy, and take every path they read or write through it.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/json.hpp"
#include "vellox/models/private_mlx_policy/private_mlx_policy.hpp"

namespace vellox::private_mlx_source_reader {

// {"format", "version", "base", "children": [{"bits", "bytes", "label", "sha256"}...],
// "private": true, "reader_only": true}. Throws errors::FormatError "private MLX source archive is
// not a valid ZIP" for a file that is not one, and the policy's and manifest's refusals unchanged.
base::Json inspect_private_mlx_source(const std::filesystem::path& archive_path,
                                      const private_mlx_policy::PrivateMlxReadPolicy& policy =
                                          private_mlx_policy::disabled_private_mlx_policy());

// Rebuilds the children named in `labels` (every child when absent), verifies each against its
// declared size and SHA-256, and publishes them as the new directory `destination`, which must
// not exist; nothing is left behind on failure. Returns {"archive_bytes", "children", "exact",
// "labels", "private", "verified_bytes"}.
base::Json restore_private_mlx_source(
    const std::filesystem::path& base_path, const std::filesystem::path& archive_path,
    const std::filesystem::path& destination,
    const std::optional<std::set<std::string>>& labels = std::nullopt,
    const private_mlx_policy::PrivateMlxReadPolicy& policy =
        private_mlx_policy::disabled_private_mlx_policy());

// Copies the base into `destination` (created exclusively), proving it against the manifest's
// "base" contract ("bytes", "sha256") while it copies; never writes more than "bytes" bytes.
void stage_authoritative_base(const std::filesystem::path& base,
                              const std::filesystem::path& destination, const base::Json& contract,
                              const private_mlx_policy::PrivateMlxReadPolicy& policy);

}  // namespace vellox::private_mlx_source_reader
