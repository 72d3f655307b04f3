// The documents of testdata/vectors.txt, which an independent script writes with Python's own
// JSON, hashlib and the `cryptography` package.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/process.hpp"

namespace vellox_razod_agent::common_compute_result::testing {

inline base::Bytes vector_bytes(const std::string& wanted) {
  std::ifstream in(VELLOX_SOURCE_DIR
                   "/vellox-razod-agent/src/documents/common_compute_result/testdata/vectors.txt");
  std::string name, value;
  while (in >> name >> value) {
    if (name == wanted) return base::hex_decode(value);
  }
  ADD_FAILURE() << "no vector " << wanted;
  return {};
}

inline std::string vector_text(const std::string& wanted) {
  const base::Bytes bytes = vector_bytes(wanted);
  return std::string(bytes.begin(), bytes.end());
}

// What the script says of documents the agent wrote ("kind:label" and the bytes): "verified N"
// when it holds them all, its error otherwise; nothing on a machine without python3 and the
// cryptography package.
inline std::optional<std::string> python_verdict(
    const std::vector<std::pair<std::string, std::string>>& documents) {
  if (!std::filesystem::exists("/usr/bin/python3")) return std::nullopt;
  const std::string folder =
      VELLOX_SOURCE_DIR "/vellox-razod-agent/src/documents/common_compute_result/testdata";
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("cc-results-" + std::to_string(::getpid()) + "-" +
       std::to_string(std::hash<std::string>{}(documents.empty() ? "" : documents[0].first)));
  {
    std::ofstream out(file);
    for (const auto& [name, bytes] : documents)
      out << name << ' ' << base::hex_encode(base::as_bytes(bytes)) << '\n';
  }
  base::process::CaptureOptions options;
  options.argv = {"/usr/bin/python3", folder + "/vectors.py", "verify", file.string()};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.working_directory = folder;
  const base::process::CapturedRun run = base::process::run_captured(options);
  std::filesystem::remove(file);
  if (run.err.find("No module named 'cryptography'") != std::string::npos) return std::nullopt;
  return run.out + run.err;
}

}  // namespace vellox_razod_agent::common_compute_result::testing
