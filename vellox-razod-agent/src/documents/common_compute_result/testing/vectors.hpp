// The documents of testdata/vectors.txt, which an independent script writes with Python's own
// JSON, hashlib and the `cryptography` package.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/bytes.hpp"
#include "base/hex.hpp"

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

}  // namespace vellox_razod_agent::common_compute_result::testing
