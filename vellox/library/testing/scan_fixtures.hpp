// Model trees for the whole-disk scan's tests and benchmark: SafeTensors and GGUF files with
// valid headers, pickle-capable stand-ins, and a finder program for the traversal that speaks the
// BSD finder's argument list through the GNU one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/testing/files.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::full_scan::testing {

namespace fs = std::filesystem;

// Writes `content` at `path`, creating the missing folders.
inline void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  base::testing::write_file(path, content);
}

// A SafeTensors file of `tensors` one-element F32 tensors named t0, t1, ...
inline std::string safetensors_bytes(int tensors) {
  std::string header = "{";
  for (int i = 0; i < tensors; ++i) {
    if (i != 0) header += ",";
    header += "\"t" + std::to_string(i) + "\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[" +
              std::to_string(4 * i) + "," + std::to_string(4 * i + 4) + "]}";
  }
  header += "}";
  while (header.size() % 8 != 0) header += ' ';
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  bytes += header;
  bytes += std::string(static_cast<std::size_t>(4 * tensors), '\x01');
  return bytes;
}

// A GGUF file of one F32 tensor of four elements.
inline std::string gguf_bytes() {
  const base::Bytes bytes = vellox::testing::gguf_file({{"w", 0, 4, base::Bytes(16, 2)}});
  return std::string(bytes.begin(), bytes.end());
}

// A finder with the BSD finder's command line ("find -x ROOT EXPRESSION"), run by the GNU one.
inline fs::path write_finder_script(const fs::path& folder) {
  const fs::path script = folder / "bsd-find";
  put(script,
      "#!/bin/sh\n[ \"$1\" = -x ] || exit 64\nroot=$2\nshift 2\n"
      "exec /usr/bin/find \"$root\" -xdev \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

}  // namespace vellox::full_scan::testing
