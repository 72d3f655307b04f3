// SHA-256 of a large file with its reads overlapped with the hashing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/fs.hpp"

namespace base {

// sha256_file without callbacks: a helper thread reads the next block while the caller hashes the
// last, so the reads cost no time of their own. The same reads in the same order, the same digest
// and errors (a read error is raised on the caller's thread). A file of one block is hashed on the
// caller's thread alone.
std::string sha256_file_read_ahead(const std::filesystem::path& path, Links links,
                                   std::size_t block_size = 1 << 20);

}  // namespace base
