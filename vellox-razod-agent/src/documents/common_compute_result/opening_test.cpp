/*
 * Tests opening a result against stored vectors, for both the requester and the verifier. A
 * VectorRecipient bundles an assignment, the fetched objects, a signer and a key agreement; tests
 * open it as it is or change one part first. SecretWatch counts released secret buffers and tells
 * whether they were wiped, which covers the success path and a failed decryption.
 */
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/opening.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/results.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/vectors.hpp"

namespace vellox_razod_agent::common_compute_result {
namespace {

namespace execution = common_compute_execution;
using testing::kind_of;
using testing::vector_bytes;
using testing::vector_text;
using Role = CommonComputeResultRole;
using E = CommonComputeExecutionError;

using Recipient = testing::VectorRecipient;

// The inner block ends the life of the plaintexts before the last counts are read, while the check
// inside it runs with the plaintexts still alive.
TEST(ResultOpening, BothRecipientsOpenTheScriptsResultToItsPlaintextsAndWipeTheKey) {
  for (const Role role : {Role::Requester, Role::Verifier}) {
    const Recipient r(role);
    // Created after the recipient, so it observes the opening and not the recipient's
    // construction.
    execution::testing::SecretWatch watch;
    {
      const std::vector<CommonComputePlainResultObject> plain = r.open();
      ASSERT_EQ(plain.size(), 2u);
      for (std::size_t i = 0; i < plain.size(); ++i) {
        const base::Bytes expected = vector_bytes("object_" + std::to_string(i) + "_plaintext");
        // Both ranges are given with their ends, so a plaintext of another length also fails the
        // comparison.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), plain[i].plaintext.data(),
                               plain[i].plaintext.data() + plain[i].plaintext.size()));
        EXPECT_EQ(plain[i].object_id, r.assignment.result_objects[i].object_id);
      }
      // The entry's digest is checked against the stored plaintext, independently of the opened
      // bytes.
      const base::Json entry = result_object_entry(plain[0]);
      EXPECT_EQ(entry.at("plaintext_sha256").as_string(),
                runtime::sha256_hex(base::ByteView(vector_bytes("object_0_plaintext"))));
      EXPECT_GE(watch.released_of(32), 2u);  // the shared secret and the wrap key at least
    }
    // The output key and both plaintexts were wiped when released.
    EXPECT_GE(watch.released_of(execution::CONTENT_KEY_BYTES), 3u);
    EXPECT_TRUE(watch.all_wiped());
  }
}

TEST(ResultOpening, TheWindowTheOpenerAndEveryObjectAreCheckedBeforeDecryption) {
  const Recipient r(Role::Requester);
  // Opening at the very second of completion is allowed; one second earlier is not, and neither is
  // the second of expiry.
  EXPECT_FALSE(kind_of([&] { r.open(r.assignment.completed_unix); }));
  EXPECT_EQ(kind_of([&] { r.open(r.assignment.completed_unix - 1); }), E::BindingMismatch);
  EXPECT_EQ(kind_of([&] { r.open(r.assignment.expires_unix); }), E::BindingMismatch);

  struct Case {
    const char* name;
    std::function<void(std::vector<CommonComputeFetchedResultObject>&)> edit;
    E kind;
  };
  // Each edit breaks the match between the fetched list and the manifest, by order, length or
  // count, and must be refused before decryption.
  const std::vector<Case> cases = {
      {"another order", [](auto& f) { std::swap(f[0], f[1]); }, E::InvalidInput},
      {"one byte short", [](auto& f) { f[0].ciphertext.pop_back(); }, E::InvalidInput},
      {"one byte more", [](auto& f) { f[0].ciphertext.push_back(0); }, E::InvalidInput},
      {"one missing", [](auto& f) { f.pop_back(); }, E::InvalidInput},
  };
  for (const Case& c : cases) {
    // Edits go to a copy, so the shared recipient stays intact for the next case.
    std::vector<CommonComputeFetchedResultObject> fetched = r.fetched;
    c.edit(fetched);
    EXPECT_EQ(kind_of([&] {
                open_physical_result(ResultOpening::of(r.assignment), fetched, testing::NOW,
                                     r.signer, r.agreement);
              }),
              c.kind)
        << c.name;
  }

  // A tampered tag whose manifest digest still matches is a failed decryption, and nothing of
  // the plaintext survives it.
  Recipient tampered(Role::Requester);
  // The last byte lies in the 16-byte tag, and flipping one bit leaves the length as it was. The
  // second object is chosen so that the first has already been decrypted when the failure comes.
  tampered.fetched[1].ciphertext.back() ^= 1;
  // Without the new digest, the digest check would answer InvalidInput and decryption would never
  // be reached.
  tampered.assignment.result_objects[1].ciphertext_sha256 =
      runtime::sha256_hex(base::ByteView(tampered.fetched[1].ciphertext));
  // Watching starts after the recipient is prepared, so the counts belong to the failed opening.
  execution::testing::SecretWatch watch;
  EXPECT_EQ(kind_of([&] { tampered.open(); }), E::DecryptionFailed);
  EXPECT_TRUE(watch.all_wiped());
  EXPECT_GE(watch.released(), 3u);  // the key, its intermediates, the first plaintext
}

TEST(ResultOpening, OnlyTheHolderOfTheNamedTransportKeyUnwrapsTheOutputKey) {
  const Recipient r(Role::Verifier);
  // A verifier whose agreement holds another key than the one named is refused before any
  // unwrap.
  const execution::MemoryKeyAgreement other(SecretBytes::copy_of(vector_bytes("content_key")));
  EXPECT_EQ(kind_of([&] {
              open_physical_result(ResultOpening::of(r.assignment), r.fetched, testing::NOW,
                                   r.signer, other);
            }),
            E::BindingMismatch);
  // Asked directly, the other key cannot open the envelope.
  EXPECT_EQ(kind_of([&] { open_result_key(Role::Verifier, r.assignment.key_envelopes, other); }),
            E::KeyAgreementFailed);
  std::vector<CommonComputeResultKeyEnvelope> envelopes = r.assignment.key_envelopes;
  // Index 1 is the verifier's envelope. A 12-byte nonce takes 16 characters, so a 17th makes it
  // undecodable.
  envelopes[1].nonce += "A";
  EXPECT_EQ(kind_of([&] { open_result_key(Role::Verifier, envelopes, r.agreement); }),
            E::CipherFailed);
  // Removes the verifier's envelope; the one that remains is for the requester and must not be
  // used in its place.
  envelopes.pop_back();
  EXPECT_EQ(kind_of([&] { open_result_key(Role::Verifier, envelopes, r.agreement); }),
            E::CipherFailed);
  // An envelope whose digest was changed derives another wrap key: the unwrap fails.
  envelopes = r.assignment.key_envelopes;
  // The new digest is well formed, so decoding passes and the failure has to come from the unwrap.
  envelopes[1].aad_sha256 = testing::digest("another root");
  EXPECT_EQ(kind_of([&] { open_result_key(Role::Verifier, envelopes, r.agreement); }),
            E::KeyAgreementFailed);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result
