// The common compute object cipher and key wrap on one core. Object encryption and decryption of
// --mib=N MiB (default 64) through encrypt_object / decrypt_object, in MB/s of plaintext, against
// the same library's raw EVP AES-256-GCM over the same buffer in place (one context, no copy, no
// secret buffer) measured in the same run; and key wraps and unwraps per second against the raw
// X25519 agreements they cannot avoid (one for each). Each figure is the best of several
// interleaved rounds; the load average says how much of the shared machine the run had.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/sha256.hpp"
#include "bench/machine_figures.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/key_wrap.hpp"

namespace {

namespace cce = vellox_razod_agent::common_compute_execution;
using Clock = std::chrono::steady_clock;

const int ROUNDS = bench::sized(5, 1);

struct Variant {
  const char* name;
  double units;  // bytes or operations of one call
  std::function<void()> run;
  double best = 0;
};

void measure(std::vector<Variant>& variants, int calls) {
  for (int round = 0; round < ROUNDS; ++round) {
    for (Variant& v : variants) {
      const auto start = Clock::now();
      for (int i = 0; i < calls; ++i) v.run();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      v.best = std::max(v.best, v.units * calls / seconds);
    }
  }
}

std::uint64_t mib_requested(int argc, char** argv) {
  std::uint64_t mib = 64;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--mib=")) mib = std::strtoull(argv[i] + 6, nullptr, 10);
  }
  return std::max<std::uint64_t>(mib, 1);
}

// The baseline: AES-256-GCM over the buffer in place with a fresh context, as EVP gives it.
void raw_gcm(bool encrypt, const base::Bytes& key, const cce::Nonce& nonce, base::Bytes& buffer,
             std::array<std::uint8_t, 16>& tag) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  init(context, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  update(context, buffer.data(), &length, buffer.data(), static_cast<int>(buffer.size()));
  if (encrypt) {
    EVP_EncryptFinal_ex(context, nullptr, &length);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  } else {
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    EVP_DecryptFinal_ex(context, buffer.data(), &length);
  }
  EVP_CIPHER_CTX_free(context);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t bytes = bench::smoke() ? std::size_t{1} << 20 : mib_requested(argc, argv) << 20;
  base::Bytes plaintext(bytes);
  std::uint32_t x = 12345;
  for (std::uint8_t& byte : plaintext) {
    x = x * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(x >> 16);
  }
  const base::Bytes key = base::crypto::random_bytes(32);
  cce::Nonce nonce{};
  nonce[0] = 1;
  volatile std::uint8_t sink = 0;

  base::Bytes raw_plain = plaintext;  // the encrypt baseline's buffer
  base::Bytes raw;                    // the decrypt baseline's
  base::Bytes in_place;               // the in-place encryption's, with room for its tag
  in_place.reserve(bytes + 16);
  in_place.assign(plaintext.begin(), plaintext.end());
  std::array<std::uint8_t, 16> raw_tag{};
  std::array<std::uint8_t, 16> plain_tag{};
  const base::Bytes sealed = cce::encrypt_object(key, nonce, plaintext);
  std::vector<Variant> objects = {
      {"raw EVP AES-256-GCM encrypt, in place", static_cast<double>(bytes),
       [&] {
         raw_gcm(true, key, nonce, raw_plain, plain_tag);
         sink = sink + plain_tag[0];
       }},
      {"encrypt_object (copy, encrypt, tag)", static_cast<double>(bytes),
       [&] { sink = sink + cce::encrypt_object(key, nonce, plaintext).back(); }},
      {"encrypt_object_in_place (the requester's seal)", static_cast<double>(bytes),
       [&] {
         in_place.resize(bytes);  // the tag of the last call dropped; the bytes stay in place
         cce::encrypt_object_in_place(key, nonce, in_place);
         sink = sink + in_place.back();
       }},
      {"raw EVP AES-256-GCM decrypt, in place", static_cast<double>(bytes),
       [&] {
         // After the first call the buffer holds plaintext and the tag no longer matches; the
         // pass and the tag computation are the same work.
         raw_gcm(false, key, nonce, raw, raw_tag);
         sink = sink + raw[0];
       }},
      {"decrypt_object (copy, check, wiped buffer)", static_cast<double>(bytes),
       [&] { sink = sink + cce::decrypt_object(key, nonce, sealed).data()[0]; }},
  };
  std::array<std::uint8_t, 16> sealed_tag{};
  std::copy(sealed.end() - 16, sealed.end(), sealed_tag.begin());
  raw.assign(sealed.begin(), sealed.end() - 16);
  raw_tag = sealed_tag;
  measure(objects, 1);

  const cce::MemoryKeyAgreement recipient(
      cce::SecretBytes::copy_of(base::crypto::random_bytes(32)));
  const cce::Digest32 aad = base::sha256(base::as_bytes(std::string_view("aad")));
  const cce::WrappedKey wrapped =
      cce::wrap_key(recipient.public_key(), aad, cce::OUTPUT_KEY_WRAP_INFO, key);
  const base::Bytes ephemeral = base::crypto::x25519_generate_private();
  const int wraps = bench::sized(2000, 2);
  std::vector<Variant> keys = {
      {"raw X25519 agreement", 1.0,
       [&] {
         sink = sink + base::crypto::x25519_shared_secret(ephemeral, recipient.public_key())[0];
       }},
      {"wrap_key (key pair, agreement, HKDF, GCM, draws)", 1.0,
       [&] {
         sink = sink + cce::wrap_key(recipient.public_key(), aad, cce::OUTPUT_KEY_WRAP_INFO, key)
                           .sealed_key[0];
       }},
      {"unwrap_key (agreement, HKDF, GCM)", 1.0,
       [&] {
         sink = sink + cce::unwrap_key(recipient, wrapped.ephemeral_public_key, aad,
                                       cce::OUTPUT_KEY_WRAP_INFO, wrapped.nonce, wrapped.sealed_key)
                           .data()[0];
       }},
  };
  measure(keys, wraps);

  std::printf("load average: %s\n", bench::load_average().c_str());
  std::printf("objects of %zu MiB, one core:\n", bytes >> 20);
  for (const Variant& v : objects) std::printf("  %-48s %9.1f MB/s\n", v.name, v.best / 1e6);
  std::printf("  encrypt ratio to raw: %.3f (in place %.3f)\n", objects[1].best / objects[0].best,
              objects[2].best / objects[0].best);
  std::printf("  decrypt ratio to raw: %.3f\n", objects[4].best / objects[3].best);
  std::printf("key wrap, one core:\n");
  for (const Variant& v : keys) std::printf("  %-48s %9.0f op/s\n", v.name, v.best);
  std::printf("  wrap ratio to one agreement: %.3f\n", keys[1].best / keys[0].best);
  std::printf("  unwrap ratio to one agreement: %.3f\n", keys[2].best / keys[0].best);
  return sink == 255 ? 1 : 0;
}
