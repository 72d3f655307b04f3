/*
 * Checks the key wrap and the object cipher against tabulated vectors, changed inputs and bad
 * random draws. Fixed byte patterns and queued draws make the sealed bytes repeatable, so they can
 * be compared with hex values from the table. Refusals go through one helper that turns a thrown
 * KeyWrapFailure into its fault, so a test names the exact fault it expects. Tests that check
 * wiping create a SecretWatch before the calls they watch.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/key_wrap.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"

namespace vellox_razod_agent::common_compute_execution {
namespace {

using testing::counting;
using testing::counting_array;
using testing::FixedRandom;
using testing::SecretWatch;

// Gives nullopt when the action returns normally, so comparing the result with an expected fault
// also fails when nothing was thrown. Other exception types are not caught here.
std::optional<KeyWrapFault> fault_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const KeyWrapFailure& failure) {
    return failure.fault();
  }
  return std::nullopt;
}

Digest32 aad_digest() { return base::sha256(base::as_bytes(std::string_view("aad label"))); }

// A key agreement that answers with a fixed secret (a low-order peer point gives all zeros).
class FixedAgreement final : public CommonComputeKeyAgreement {
 public:
  explicit FixedAgreement(base::Bytes secret) : secret_(std::move(secret)) {}
  std::string key_fingerprint() const override { return std::string(64, '0'); }
  bool x25519_shared_secret(base::ByteView,
                            std::span<std::uint8_t, X25519_BYTES> out) const override {
    // The peer key is ignored and the call reports success, so a refusal has to come from
    // unwrap_key looking at the secret itself. The stored secret must not be longer than the 32
    // bytes of `out`.
    std::copy(secret_.begin(), secret_.end(), out.begin());
    return true;
  }

 private:
  base::Bytes secret_;
};

TEST(KeyWrap, BothDirectionsMatchTheIndependentVectors) {
  const auto vectors = testing::python_vectors();
  const MemoryKeyAgreement recipient(SecretBytes::copy_of(counting(0x41)));
  EXPECT_EQ(base::hex_encode(recipient.public_key()), vectors.at("wrap_recipient_public"));
  const base::Bytes content_key = counting(0x11);
  const Nonce nonce = counting_array<12>(0x71);
  for (const auto& [name, info] :
       {std::pair{"input", INPUT_KEY_WRAP_INFO}, std::pair{"output", OUTPUT_KEY_WRAP_INFO}}) {
    SCOPED_TRACE(name);
    // Sender: the same ephemeral secret and nonce give the script's bytes, drawn or given.
    FixedRandom random;
    // Queued in the order wrap_key takes them: the 32-byte ephemeral secret, then the 12-byte
    // nonce. Swapping the draws in wrap_key would break this comparison.
    random.then(counting(0x61)).then(counting(0x71, 12));
    const WrappedKey drawn =
        wrap_key(recipient.public_key(), aad_digest(), info, content_key, random);
    const WrappedKey given = wrap_key_with(recipient.public_key(), aad_digest(), info, content_key,
                                           counting(0x61), nonce);
    for (const WrappedKey* wrapped : {&drawn, &given}) {
      EXPECT_EQ(base::hex_encode(wrapped->ephemeral_public_key),
                vectors.at(std::string("wrap_") + name + "_ephemeral_public"));
      EXPECT_EQ(base::hex_encode(wrapped->sealed_key),
                vectors.at(std::string("wrap_") + name + "_sealed_key"));
      EXPECT_EQ(wrapped->nonce, nonce);
    }
    // Recipient: the script's sealed key opens to the content key.
    const base::Bytes sealed =
        base::hex_decode(vectors.at(std::string("wrap_") + name + "_sealed_key"));
    const base::Bytes ephemeral =
        base::hex_decode(vectors.at(std::string("wrap_") + name + "_ephemeral_public"));
    // Both inputs come from the table and not from the wraps above, so a mistake made alike in
    // sealing and opening would still show.
    const SecretBytes opened = unwrap_key(recipient, ephemeral, aad_digest(), info, nonce, sealed);
    EXPECT_EQ(base::Bytes(opened.data(), opened.data() + opened.size()), content_key);
  }
}

// Each refused case changes a single input of a valid open, and the last check repeats the open
// unchanged, so the refusal can be put down to that one change.
TEST(KeyWrap, OpensOnlyWithTheSameDigestTagNonceAndRecipient) {
  const MemoryKeyAgreement recipient(SecretBytes::copy_of(counting(0x41)));
  const MemoryKeyAgreement stranger(SecretBytes::copy_of(counting(0x42)));
  const WrappedKey wrapped =
      wrap_key(recipient.public_key(), aad_digest(), INPUT_KEY_WRAP_INFO, counting(0x11));
  Digest32 other_digest = aad_digest();
  // One bit is enough: the digest is both the HKDF salt and the associated data, so the wrap key
  // changes as well.
  other_digest[31] ^= 1;
  Nonce other_nonce = wrapped.nonce;
  other_nonce[0] ^= 1;
  auto sealed = wrapped.sealed_key;
  // The sealed key is 32 bytes of ciphertext and 16 of tag, so index 47 is the last tag byte.
  sealed[47] ^= 1;
  const std::function<void()> refused[] = {
      [&] {
        unwrap_key(stranger, wrapped.ephemeral_public_key, aad_digest(), INPUT_KEY_WRAP_INFO,
                   wrapped.nonce, wrapped.sealed_key);
      },
      [&] {
        unwrap_key(recipient, wrapped.ephemeral_public_key, other_digest, INPUT_KEY_WRAP_INFO,
                   wrapped.nonce, wrapped.sealed_key);
      },
      [&] {
        unwrap_key(recipient, wrapped.ephemeral_public_key, aad_digest(), OUTPUT_KEY_WRAP_INFO,
                   wrapped.nonce, wrapped.sealed_key);
      },
      [&] {
        unwrap_key(recipient, wrapped.ephemeral_public_key, aad_digest(), INPUT_KEY_WRAP_INFO,
                   other_nonce, wrapped.sealed_key);
      },
      [&] {
        unwrap_key(recipient, wrapped.ephemeral_public_key, aad_digest(), INPUT_KEY_WRAP_INFO,
                   wrapped.nonce, sealed);
      },
  };
  for (const auto& action : refused) EXPECT_EQ(fault_of(action), KeyWrapFault::CipherFailed);
  EXPECT_NO_THROW(unwrap_key(recipient, wrapped.ephemeral_public_key, aad_digest(),
                             INPUT_KEY_WRAP_INFO, wrapped.nonce, wrapped.sealed_key));
}

TEST(KeyWrap, RefusesAllZeroSecretsAndDrawsAndWipesEverySecret) {
  SecretWatch watch;
  const MemoryKeyAgreement recipient(SecretBytes::copy_of(counting(0x41)));
  // A low-order recipient point (u = 0, then u = 1) gives an all-zero shared secret.
  const base::Bytes low_order_points[] = {base::Bytes(32, 0), [] {
                                            base::Bytes one(32, 0);
                                            one[0] = 1;
                                            return one;
                                          }()};
  // For these points X25519 gives zeros whatever the ephemeral secret is, so the wrap key would
  // not depend on a secret at all.
  for (const base::Bytes& point : low_order_points) {
    EXPECT_EQ(
        fault_of([&] { wrap_key(point, aad_digest(), OUTPUT_KEY_WRAP_INFO, counting(0x11)); }),
        KeyWrapFault::ZeroSharedSecret);
  }
  // The recipient side refuses an agreement that hands back zeros.
  const FixedAgreement zeros(base::Bytes(32, 0));
  // The sealed key has its proper 48 bytes, so its length cannot cause the refusal.
  // ZeroSharedSecret instead of CipherFailed shows that the secret is checked before the open.
  EXPECT_EQ(fault_of([&] {
              unwrap_key(zeros, counting(0x61), aad_digest(), INPUT_KEY_WRAP_INFO,
                         counting_array<12>(1), base::Bytes(48, 1));
            }),
            KeyWrapFault::ZeroSharedSecret);
  // Four all-zero draws, or a failing source, give no secret.
  FixedRandom zero_draws;
  for (int i = 0; i < 4; ++i) zero_draws.then(base::Bytes(32, 0));
  EXPECT_EQ(fault_of([&] { random_nonzero(32, zero_draws); }), KeyWrapFault::RandomFailed);
  FixedRandom third_time;
  third_time.then(base::Bytes(12, 0)).then(base::Bytes(12, 0)).then(counting(9, 12));
  const SecretBytes third = random_nonzero(12, third_time);
  EXPECT_EQ(base::Bytes(third.view().begin(), third.view().end()), counting(9, 12));
  EXPECT_EQ(fault_of([&] {
              wrap_key(recipient.public_key(), aad_digest(), INPUT_KEY_WRAP_INFO, counting(0x11),
                       FixedRandom());
            }),
            KeyWrapFault::RandomFailed);
  // Every buffer let go on those paths and the successful ones was wiped first.
  const WrappedKey wrapped =
      wrap_key(recipient.public_key(), aad_digest(), INPUT_KEY_WRAP_INFO, counting(0x11));
  unwrap_key(recipient, wrapped.ephemeral_public_key, aad_digest(), INPUT_KEY_WRAP_INFO,
             wrapped.nonce, wrapped.sealed_key);
  // The wrap lets go of three such buffers (ephemeral, shared, wrap key) and the open of three
  // more (shared, wrap key, content key), which makes 6. The refused attempts can add to that,
  // hence a lower bound.
  EXPECT_GE(watch.released_of(32), 6u);  // ephemeral, shared and wrap keys, the opened key
  EXPECT_TRUE(watch.all_wiped());
}

TEST(ObjectCipher, MatchesTheVectorAndLeavesNoPlaintextOfAFailedOpen) {
  const auto vectors = testing::python_vectors();
  const base::Bytes key = counting(0x11);
  const Nonce nonce = counting_array<12>(0x21);
  const base::Bytes plaintext = base::to_bytes("vellox object plaintext");
  const base::Bytes sealed = encrypt_object(key, nonce, plaintext);
  EXPECT_EQ(base::hex_encode(sealed), vectors.at("object_ciphertext"));
  const SecretBytes opened =
      decrypt_object(key, nonce, base::hex_decode(vectors.at("object_ciphertext")));
  EXPECT_EQ(base::Bytes(opened.view().begin(), opened.view().end()), plaintext);

  // Created after the successful open, whose result outlives it, so the buffer counted below
  // belongs to the failed open.
  SecretWatch watch;
  base::Bytes tampered = sealed;
  tampered[3] ^= 1;
  EXPECT_EQ(fault_of([&] { decrypt_object(key, nonce, tampered); }), KeyWrapFault::CipherFailed);
  // The plaintext has 23 bytes and the sealed object 23 + 16 = 39, so a 23-byte buffer is the one
  // the failed open decrypted into.
  EXPECT_EQ(watch.released_of(plaintext.size()), 1u);
  EXPECT_TRUE(watch.all_wiped());
  // 15 bytes is one short of a tag. The sealed empty object below, 16 bytes, is the shortest
  // length that opens.
  EXPECT_EQ(fault_of([&] { decrypt_object(key, nonce, base::Bytes(15, 1)); }),
            KeyWrapFault::CipherFailed);
  EXPECT_EQ(fault_of([&] { encrypt_object(counting(1, 31), nonce, plaintext); }),
            KeyWrapFault::CipherFailed);
  // The empty object is only its tag and opens to nothing.
  EXPECT_EQ(decrypt_object(key, nonce, encrypt_object(key, nonce, {})).size(), 0u);
}

TEST(NonceLedger, ARepeatedDrawIsDrawnAgainAndFourRepeatsFail) {
  NonceLedger ledger;
  FixedRandom random;
  // Three draws for two nonces: the first call takes pattern 1, the second draws 1 again, is
  // refused by the ledger and takes 2.
  random.then(counting(1, 12)).then(counting(1, 12)).then(counting(2, 12));
  EXPECT_EQ(fresh_nonce(ledger, random), counting_array<12>(1));
  EXPECT_EQ(fresh_nonce(ledger, random), counting_array<12>(2));
  // fresh_nonce has already claimed the nonce it returned, so a caller must not claim it again.
  EXPECT_FALSE(ledger.claim(counting_array<12>(2)));
  FixedRandom repeats;
  for (int i = 0; i < 4; ++i) repeats.then(counting(1, 12));
  EXPECT_EQ(fault_of([&] { fresh_nonce(ledger, repeats); }), KeyWrapFault::RandomFailed);
  EXPECT_EQ(ledger.size(), 2u);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_execution
