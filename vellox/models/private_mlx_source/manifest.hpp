// The manifest of the private MLX source closure: read from its archive, required to be exactly
// its own canonical writing, validated field by field against fixed limits and the policy, and
// returned unchanged.
#pragma once

#include "base/json.hpp"
#include "base/zip.hpp"
#include "vellox/models/private_mlx_policy/private_mlx_policy.hpp"

namespace vellox::private_mlx_source_reader {

// Runs the container checks, parses and validates the manifest, and requires the archive to hold
// exactly the members it claims. `zip` must read the file behind `fd`. Does not test that the
// policy is enabled: callers pass the gate first. Throws errors::FormatError.
base::Json read_source_manifest(const base::ZipReader& zip, int fd,
                                const private_mlx_policy::PrivateMlxReadPolicy& policy);

}  // namespace vellox::private_mlx_source_reader
