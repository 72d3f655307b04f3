// The directory manifest of a model folder: every sub-folder with its mode, every regular file with
// its size, mode and SHA-256, two byte totals and one digest of the whole tree. The tree digest is
// the folder's identity wherever it is stored or compared, so its canonical text is fixed to the
// byte. Also the test of what is left of a folder against a complete manifest taken before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace vellox::mlx_runtime {

inline constexpr std::size_t HASH_CHUNK_SIZE = 8388608;

// SHA-256 of the file's content as 64 lower-case hexadecimal digits, read in blocks of at most
// `chunk_size` bytes (positive) until a read returns nothing. A final link is followed; what it
// leads to must be a regular file. Errors of opening or reading propagate as std::system_error.
std::string file_sha256(const std::filesystem::path& path,
                        std::size_t chunk_size = HASH_CHUNK_SIZE);

// The manifest of the tree below `root` (a leading "~" is expanded), members in the order
// "directories", "files", "files_count", "logical_bytes", "allocated_bytes", "tree_sha256".
// Throws errors::VelloxError for a root that is a link or no folder and for links or special
// files inside the tree; std::system_error when an entry vanishes or cannot be read;
// std::invalid_argument when a name is not valid UTF-8. Only reads.
base::Json directory_manifest(const std::filesystem::path& root);

// SHA-256 of the canonical text of {"directories": ..., "files": ...}.
std::string tree_sha256(const base::Json& directories, const base::Json& files);

// Returns when every entry of the tree at `path` equals the entry of `complete` at the same path
// (missing entries are fine); otherwise throws errors::IntegrityError. Failures of the manifest
// of `path` propagate unchanged; a `complete` without its lists throws errors::FormatError.
// Never changes the remnant.
void verify_directory_remnant(const std::filesystem::path& path, const base::Json& complete);

}  // namespace vellox::mlx_runtime
