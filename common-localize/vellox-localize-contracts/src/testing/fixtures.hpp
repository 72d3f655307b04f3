// What the localize contracts' tests share: the vectors written by testdata/vectors.py, counting
// seeds and their public keys, a signer of the documents only outside parties sign (pipeline
// requests, product requests, grants) and small builders of valid documents.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "common-localize/vellox-localize-contracts/src/errors.hpp"

namespace vellox_localize_contracts::testing {

inline constexpr std::uint64_t NOW = 1800000100;
inline constexpr std::uint64_t ISSUED = 1800000000;
inline constexpr std::uint64_t EXPIRES = ISSUED + 3600;

inline const std::map<std::string, std::string>& vectors() {
  static const std::map<std::string, std::string> table = [] {
    std::ifstream in(VELLOX_SOURCE_DIR
                     "/common-localize/vellox-localize-contracts/src/testdata/vectors.txt");
    std::map<std::string, std::string> read;
    std::string name, value;
    while (in >> name >> value) read[name] = value;
    return read;
  }();
  EXPECT_EQ(table.size(), 29u);
  return table;
}

// A vector whose value is the hex of bytes ("empty" for none), as text.
inline std::string vector_bytes(const std::string& name) {
  const std::string& hex = vectors().at(name);
  if (hex == "empty") return {};
  return base::to_string(base::hex_decode(hex));
}

inline base::Bytes seed(std::uint8_t first) {
  base::Bytes bytes(32);
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

inline std::array<std::uint8_t, 32> public_key(std::uint8_t first) {
  return base::crypto::ed25519_public_key(seed(first));
}

inline std::string public_key_text(std::uint8_t first) {
  return base::base64url_encode(public_key(first));
}

inline std::string sha(std::string_view label) { return base::sha256_hex(base::as_bytes(label)); }

// The unpadded base64url Ed25519 signature over the tag, one zero byte and the document.
inline std::string signature(std::uint8_t first, std::string_view tag, std::string_view document) {
  std::string message(tag);
  message.push_back('\0');
  message.append(document);
  return base::base64url_encode(base::crypto::ed25519_sign(seed(first), base::as_bytes(message)));
}

// The code a call fails with, or "" when it succeeds.
template <class F>
std::string code_of(F&& call) {
  try {
    call();
    return "";
  } catch (const pipeline::LocalizePipelineFailure& failure) {
    return std::string(failure.code());
  } catch (const product_service::LocalizeProductServiceFailure& failure) {
    return std::string(failure.code());
  } catch (const runtime_acquisition::LocalizeRuntimeAcquisitionFailure& failure) {
    return std::string(failure.what());
  }
}

}  // namespace vellox_localize_contracts::testing
