// Test helpers of the common compute execution documents: the Python vectors, a random source
// that serves fixed draws, a P-256 device signer over a known scalar, and a watch on the secret
// buffers released.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/key_wrap.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/secret.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"

namespace vellox_razod_agent::common_compute_execution::testing {

inline const char* const TESTDATA =
    VELLOX_SOURCE_DIR "/vellox-razod-agent/src/documents/common_compute_execution/testdata";

// The vectors written by testdata/vectors.py.
inline std::map<std::string, std::string> python_vectors() {
  // Names and values are read in pairs of words split at white space. A repeated name keeps its
  // last value, and a file that cannot be opened gives an empty map.
  std::ifstream in(std::string(TESTDATA) + "/vectors.txt");
  std::map<std::string, std::string> vectors;
  std::string name, value;
  while (in >> name >> value) vectors[name] = value;
  return vectors;
}

// N bytes from `first`: first, first + 1, ... (as the script makes them).
inline base::Bytes counting(std::uint8_t first, std::size_t size = 32) {
  base::Bytes bytes(size);
  // The cast wraps past 255: from 0xfe the bytes run 0xfe, 0xff, 0x00, 0x01. From 0x41 the default
  // 32 bytes end at 0x60.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}
template <std::size_t N>
std::array<std::uint8_t, N> counting_array(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Serves the queued draws in order (each must match the size asked for), then fails.
class FixedRandom final : public CommonComputeRandom {
 public:
  // Returns the source itself so that draws can be chained in the order they will be asked for.
  FixedRandom& then(base::Bytes draw) {
    draws_.push_back(std::move(draw));
    return *this;
  }
  bool fill(std::span<std::uint8_t> out) const noexcept override {
    // A refused request leaves both the queue and the caller's buffer as they were. The false
    // stands for a failing entropy source, so a test provokes that error by queueing too few
    // draws.
    if (draws_.empty() || draws_.front().size() != out.size()) return false;
    std::copy(draws_.front().begin(), draws_.front().end(), out.begin());
    draws_.pop_front();
    return true;
  }
  // Lets a test check that the code under test used up the queued draws.
  std::size_t left() const noexcept { return draws_.size(); }

 private:
  // Mutable because fill is const in the interface, yet serving a draw consumes it.
  mutable std::deque<base::Bytes> draws_;
};

// A device signer over the P-256 key whose scalar is SHA-256 of `label` modulo the group order.
class TestDeviceSigner final : public CommonComputeDeviceSigner {
 public:
  // The key pair follows from the label alone, so a run can be repeated and the script can derive
  // the same key. The public point is computed here because the key is imported as a full pair.
  explicit TestDeviceSigner(std::string_view label, std::string account_ref)
      : account_(std::move(account_ref)) {
    const base::Sha256Digest seed = base::sha256(base::as_bytes(label));
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
        EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), &EC_GROUP_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> scalar(BN_bin2bn(seed.data(), 32, nullptr),
                                                       &BN_free);
    // A 256-bit digest can exceed the group order, so it is reduced to a scalar of the curve.
    BN_nnmod(scalar.get(), scalar.get(), EC_GROUP_get0_order(group.get()), context.get());
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()),
                                                              &EC_POINT_free);
    EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, context.get());
    // The uncompressed form is 65 bytes: the prefix 0x04, then X and Y of 32 bytes each.
    EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, public_.data(),
                       public_.size(), context.get());
    std::array<std::uint8_t, 32> private_bytes{};
    BN_bn2binpad(scalar.get(), private_bytes.data(), 32);
    std::reverse(private_bytes.begin(), private_bytes.end());  // OSSL_PARAM_BN is native order
    char group_name[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, public_.data(), public_.size()),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, private_bytes.data(), 32),
        OSSL_PARAM_construct_end()};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> make(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!make || EVP_PKEY_fromdata_init(make.get()) != 1 ||
        EVP_PKEY_fromdata(make.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) {
      throw std::runtime_error("test device key");
    }
    // From here key_ owns the imported key and frees it with the signer.
    key_.reset(key);
    // The hash covers all 65 bytes of the point, the prefix included.
    fingerprint_ = base::sha256_hex(public_);
  }

  std::string account_ref() const override { return account_; }
  std::string device_key_fingerprint() const override {
    // An override changes only the fingerprint that is reported. The public key and the signatures
    // stay those of the real key, which gives tests a signer whose identity does not match its
    // key.
    return fingerprint_override_ ? *fingerprint_override_ : fingerprint_;
  }
  std::optional<std::array<std::uint8_t, 65>> public_key_uncompressed() const override {
    return public_;
  }
  std::optional<std::array<std::uint8_t, 64>> sign_p256_sha256(
      base::ByteView message) const override {
    // Counted before the refusal, so the number is of attempts and not of signatures produced.
    ++signatures;
    if (refuse_signing) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // A P-256 signature in DER takes at most 72 bytes: two integers of up to 35 bytes with their
    // headers, and 2 bytes for the sequence.
    std::array<std::uint8_t, 80> der{};
    std::size_t length = der.size();
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), der.data(), &length, message.data(), message.size()) != 1) {
      return std::nullopt;
    }
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy of the start address.
    const unsigned char* at = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
        d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(length)), &ECDSA_SIG_free);
    std::array<std::uint8_t, 64> raw{};
    // DER drops leading zeros, while the raw form needs r and s at 32 bytes each. An r of 31 bytes
    // therefore gets one zero in front, and s still starts at byte 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), raw.data() + 32, 32);
    // Byte 5 lies in r, so the signature keeps its length and form but no longer matches the
    // message.
    if (corrupt_signature) raw[5] ^= 1;
    return raw;
  }

  const std::array<std::uint8_t, 65>& point() const noexcept { return public_; }
  void override_fingerprint(std::string fingerprint) { fingerprint_override_ = fingerprint; }

  mutable int signatures = 0;
  bool refuse_signing = false;
  bool corrupt_signature = false;

 private:
  std::string account_;
  std::array<std::uint8_t, 65> public_{};
  std::string fingerprint_;
  std::optional<std::string> fingerprint_override_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

// Watches every secret buffer released while it lives: how many, of what sizes, and whether each
// was all zero when it was let go.
class SecretWatch {
 public:
  // Clears the shared tally and then installs the hook. Only one watch may live at a time: a
  // second would reset the count of the first, and whichever ends first removes the hook for both.
  SecretWatch() {
    std::lock_guard lock(mutex());
    state() = {};
    set_secret_release_observer(&SecretWatch::observe);
  }
  ~SecretWatch() { set_secret_release_observer(nullptr); }
  SecretWatch(const SecretWatch&) = delete;
  SecretWatch& operator=(const SecretWatch&) = delete;

  std::size_t released() const {
    std::lock_guard lock(mutex());
    return state().sizes.size();
  }
  // Released buffers of exactly `size` bytes.
  std::size_t released_of(std::size_t size) const {
    std::lock_guard lock(mutex());
    return static_cast<std::size_t>(std::count(state().sizes.begin(), state().sizes.end(), size));
  }
  // Also true when nothing was released, so a test that must see a wipe checks the released count
  // as well.
  bool all_wiped() const {
    std::lock_guard lock(mutex());
    return state().dirty == 0;
  }

 private:
  struct State {
    std::vector<std::size_t> sizes;
    std::size_t dirty = 0;
  };
  // The observer is a plain function pointer and cannot carry an object, so the tally is static
  // and shared by the process.
  static State& state() {
    static State s;
    return s;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Runs between the wipe and the free, so the bytes may be read only during the call. Just the
  // size and a count of buffers with a nonzero byte are kept.
  static void observe(base::ByteView wiped) {
    std::lock_guard lock(mutex());
    state().sizes.push_back(wiped.size());
    if (std::any_of(wiped.begin(), wiped.end(), [](std::uint8_t b) { return b != 0; })) {
      ++state().dirty;
    }
  }
};

// The job facts the script's envelope vectors are made for.
inline constexpr std::string_view JOB_ID = "3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a69";
inline constexpr std::string_view LEASE_ID = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
inline constexpr std::uint64_t LEASE_GENERATION = 7;
inline constexpr std::uint64_t NOW = 1800000000;
inline std::string digest(std::string_view label) {
  return base::sha256_hex(base::as_bytes(label));
}
inline std::string canonical(const base::Json& value) {
  return common_compute_runtime::canonical_json(value);
}

// One signer serves the whole test process, so its signature count carries over from test to test.
// A test that counts should compare with the value it started from.
inline const TestDeviceSigner& requester_signer() {
  static const TestDeviceSigner signer("requester device key", digest("requester account"));
  return signer;
}
inline const TestDeviceSigner& provider_signer() {
  static const TestDeviceSigner signer("provider device key", digest("provider account"));
  return signer;
}
// The provider's transport key (the script's recipient): counting bytes from 0x41.
inline const MemoryKeyAgreement& provider_transport() {
  static const MemoryKeyAgreement agreement(SecretBytes::copy_of(counting(0x41)));
  return agreement;
}
inline base::Bytes content_key() { return counting(0x11); }

// A spec with just the facts an envelope binds (the opener reads no other member).
inline common_compute_runtime::CommonComputeExecutionSpec envelope_spec() {
  // Members not set here keep their defaults. The validity window runs from 1799999000 to
  // 1800003600, so NOW falls inside it and a test can step over either edge.
  common_compute_runtime::CommonComputeExecutionSpec spec;
  spec.execution_spec_sha256 = digest("execution spec");
  spec.input_root_sha256 = digest("input root");
  spec.job_id = JOB_ID;
  spec.requester_device_key_fingerprint = requester_signer().device_key_fingerprint();
  spec.created_unix = NOW - 1000;
  spec.expires_unix = NOW + 3600;
  return spec;
}
// Names the same account and device as requester_signer, so a recipient check against that signer
// matches.
inline common_compute_runtime::CommonComputeRecipient requester_recipient() {
  common_compute_runtime::CommonComputeRecipient recipient;
  recipient.account_ref = requester_signer().account_ref();
  recipient.device_key_fingerprint = requester_signer().device_key_fingerprint();
  recipient.role = common_compute_runtime::CommonComputeRecipientRole::Requester;
  return recipient;
}

// What the independent script says of documents the agent wrote ("kind:label" and the bytes):
// "verified N" when it holds them all, its error otherwise; nothing when the machine has no
// python3 with the cryptography package.
inline std::optional<std::string> python_verdict(
    const std::vector<std::pair<std::string, std::string>>& documents) {
  if (!std::filesystem::exists("/usr/bin/python3")) return std::nullopt;
  // The process id keeps test processes running side by side apart. Within one process the name
  // depends only on the first document's name, so calls with the same first name reuse the path.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("cc-execution-" + std::to_string(::getpid()) + "-" +
       std::to_string(std::hash<std::string>{}(documents.empty() ? "" : documents[0].first)));
  {
    // The inner block closes the stream, which flushes the file before the script reads it.
    std::ofstream out(file);
    for (const auto& [name, bytes] : documents) {
      // Hex keeps each document on a single line whatever bytes it holds.
      out << name << ' ' << base::hex_encode(base::as_bytes(bytes)) << '\n';
    }
  }
  base::process::CaptureOptions options;
  options.argv = {"/usr/bin/python3", std::string(TESTDATA) + "/vectors.py", "verify",
                  file.string()};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.working_directory = std::string(TESTDATA);
  const base::process::CapturedRun run = base::process::run_captured(options);
  std::filesystem::remove(file);
  // A missing package means there is no verdict, which a caller must tell apart from a failed one.
  if (run.err.find("No module named 'cryptography'") != std::string::npos) return std::nullopt;
  // Error output is appended, so a script that breaks cannot pass for one that verified, and its
  // message shows in the failed comparison.
  return run.out + run.err;
}

}  // namespace vellox_razod_agent::common_compute_execution::testing
