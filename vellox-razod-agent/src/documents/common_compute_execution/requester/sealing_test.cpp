/*
 * Checks the sealing of both requester records against vectors made by an independent script,
 * replaying the script's own secrets as fixed draws so that whole records can be compared byte for
 * byte. The tests build a Job from those vectors, hand it to the writer or the custody cipher, and
 * compare failures by error kind. A SecretWatch around the calls shows that the secret buffers
 * were zero when freed. Its tally is shared by the process and starts again with each watch, so it
 * covers only what is released after its construction.
 */
#include <gtest/gtest.h>

#include "vellox-razod-agent/src/documents/common_compute_execution/requester/sealing.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/results.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/vectors.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {
namespace {

using common_compute_result::testing::kind_of;
using common_compute_result::testing::vector_bytes;
using common_compute_result::testing::vector_text;
using E = CommonComputeExecutionError;
constexpr std::uint64_t NOW = common_compute_result::testing::NOW;

// spec is parsed from spec_document by its initializer, so spec_document has to stay declared
// before it.
struct Job {
  std::string spec_document = vector_text("spec_document");
  runtime::CommonComputeExecutionSpec spec =
      runtime::parse_execution_spec_kind(spec_document, NOW, false);
  std::string account_ref = runtime::testing::digest("requester account");
  base::Bytes content_key = vector_bytes("content_key");

  // The result holds views and a reference into this Job, so it is usable only while the Job
  // lives. It carries no partition, which is why the tests write it with schema version 1.
  CheckpointSubject subject() const {
    return {.account_ref = account_ref,
            .execution_spec_document = spec_document,
            .spec = spec,
            .work_partition_document = std::nullopt,
            .content_key = content_key};
  }
};

TEST(RequesterCheckpoint, WrittenFromTheScriptsSecretsItIsTheScriptsCheckpoint) {
  const Job job;
  testing::FixedRandom random;
  // The order of the draws is part of what is tested: the ephemeral secret first, then the nonce.
  // FixedRandom refuses a draw of another size, so a writer asking in the other order would fail
  // instead of giving a different record.
  random.then(vector_bytes("checkpoint_ephemeral_secret")).then(vector_bytes("checkpoint_nonce"));
  testing::SecretWatch watch;
  const std::string written = write_checkpoint(job.subject(), 1, random);
  EXPECT_EQ(written, vector_text("checkpoint"));
  // The associated data is rebuilt from the parsed record alone, as a reader has to do before it
  // can open the sealed key.
  EXPECT_EQ(checkpoint::aad(checkpoint::parse(written)), vector_text("checkpoint_aad"));
  // The ephemeral secret, the shared secret, the key, the nonce and the sealed copy.
  EXPECT_GE(watch.released(), 5u);
  EXPECT_TRUE(watch.all_wiped());
}

TEST(RequesterCheckpoint, EveryWriteDrawsAfreshAndAFailingDrawOrAgreementStopsIt) {
  const Job job;
  const std::string a = write_checkpoint(job.subject(), 1);
  const std::string b = write_checkpoint(job.subject(), 1);
  // Both writes have the same job and version, so only the random draws can make them differ.
  EXPECT_NE(a, b);
  EXPECT_NE(checkpoint::parse(a).nonce, checkpoint::parse(b).nonce);

  testing::FixedRandom empty;
  EXPECT_EQ(kind_of([&] { write_checkpoint(job.subject(), 1, empty); }), E::CryptoFailed);
  testing::FixedRandom no_nonce;
  no_nonce.then(vector_bytes("checkpoint_ephemeral_secret"));
  testing::SecretWatch watch;
  // The ephemeral secret is already drawn when the nonce draw fails, so this run covers the wipe
  // on the way out through an exception.
  EXPECT_EQ(kind_of([&] { write_checkpoint(job.subject(), 1, no_nonce); }), E::CryptoFailed);
  EXPECT_TRUE(watch.all_wiped());

  // A requester key of low order gives an all-zero secret: not contributory.
  Job low_order;
  // The key becomes the little-endian coordinate 1, a point of order 4. X25519 scalars are
  // multiples of 8, so the product is the neutral element whatever ephemeral secret is drawn.
  low_order.spec.requester_transport_public_key = {};
  low_order.spec.requester_transport_public_key[0] = 1;
  EXPECT_EQ(kind_of([&] { write_checkpoint(low_order.subject(), 1); }), E::KeyAgreementFailed);
  EXPECT_TRUE(watch.all_wiped());
}

TEST(RequesterCheckpoint, TheSchemaVersionFollowsTheSpecAndThePartition) {
  const Job job;
  EXPECT_EQ(checkpoint_schema_version(job.spec, PartitionForm::None), 1u);
  EXPECT_EQ(checkpoint_schema_version(job.spec, PartitionForm::Legacy), 2u);
  EXPECT_EQ(checkpoint_schema_version(job.spec, PartitionForm::Current), 3u);
  runtime::CommonComputeExecutionSpec three = job.spec;
  three.schema_version = 3;
  // The spec's version decides before the partition does: a legacy partition alone would give 2,
  // as above.
  EXPECT_EQ(checkpoint_schema_version(three, PartitionForm::None), 3u);
  EXPECT_EQ(checkpoint_schema_version(three, PartitionForm::Legacy), 3u);
}

TEST(RequesterCheckpoint, ItsReaderRefusesAnArrayAndAnythingNotCanonical) {
  const std::string text = vector_text("checkpoint");
  const base::Json value = base::parse_json(text);
  base::JsonArray positional;
  for (const auto& member : value.as_object()) positional.push_back(member.value);
  // The array keeps the member values in their order and is itself canonical JSON, so only its
  // shape can be the reason for the refusal.
  EXPECT_EQ(kind_of([&] { checkpoint::parse(runtime::canonical_json(base::Json(positional))); }),
            E::BindingMismatch);
  EXPECT_EQ(kind_of([&] { checkpoint::parse(text.substr(0, text.size() - 1)); }),
            E::BindingMismatch);
  // The added member is written canonically too, which leaves the unknown name as the only thing
  // wrong.
  base::Json extra = value;
  extra["comment"] = "x";
  EXPECT_EQ(kind_of([&] { checkpoint::parse(runtime::canonical_json(extra)); }),
            E::BindingMismatch);
}

TEST(ResultCustody, TheScriptsBlobOpensAndTheAgentSealsTheSameBytes) {
  const Job job;
  const ResultCustodyCipher cipher =
      result_custody_cipher(job.account_ref, job.spec, job.content_key);
  EXPECT_EQ(cipher.context, vector_text("custody_context"));

  const result_custody::Checkpoint record = result_custody::parse(vector_text("custody_record"));
  testing::FixedRandom random;
  random.then(vector_bytes("custody_nonce"));
  EXPECT_EQ(seal_result_custody(cipher, record, random), vector_bytes("custody_sealed"));

  testing::SecretWatch watch;
  const OpenedResultCustody opened =
      open_result_custody(cipher, vector_bytes("custody_sealed"), NOW, false, {});
  EXPECT_EQ(opened.record, record);
  EXPECT_EQ(opened.record.verified_unix, NOW);  // equal to the bound passes
  EXPECT_FALSE(opened.authority);
  // GCM keeps the length of its plaintext, so a buffer of the record's size is the decrypted text.
  // Exactly one shows that no second secret buffer of that size was made.
  EXPECT_EQ(watch.released_of(vector_text("custody_record").size()), 1u);
  EXPECT_TRUE(watch.all_wiped());
}

TEST(ResultCustody, AnyChangeOfBlobJobTimeOrPartitionIsOneRefusal) {
  const Job job;
  const ResultCustodyCipher cipher =
      result_custody_cipher(job.account_ref, job.spec, job.content_key);
  const base::Bytes sealed = vector_bytes("custody_sealed");
  testing::SecretWatch watch;
  const auto refused = [&](const ResultCustodyCipher& c, base::Bytes blob, std::uint64_t now,
                           bool partition) {
    // Another error kind counts as not refused, so the causes below must be indistinguishable to
    // the caller.
    return kind_of([&] { open_result_custody(c, blob, now, partition, {}); }) == E::InvalidInput;
  };
  base::Bytes first = sealed;
  // The blob starts with the nonce, so this flips a nonce bit and leaves ciphertext and tag as
  // they were.
  first[0] ^= 1;
  EXPECT_TRUE(refused(cipher, first, NOW, false));
  // 28 bytes are a 12-byte nonce and a 16-byte tag with no ciphertext between them.
  EXPECT_TRUE(refused(cipher, base::Bytes(sealed.begin(), sealed.begin() + 28), NOW, false));
  EXPECT_TRUE(refused(cipher, sealed, NOW - 1, false));  // verified after the bound
  EXPECT_TRUE(refused(cipher, sealed, NOW, true));       // the job has a partition
  // Another job of the same account: its id is in the key's salt and the associated data.
  runtime::CommonComputeExecutionSpec other = job.spec;
  other.job_id = "5e4d3c2b-1a09-4f8e-b7d6-c5b4a3928170";
  EXPECT_TRUE(
      refused(result_custody_cipher(job.account_ref, other, job.content_key), sealed, NOW, false));
  EXPECT_TRUE(watch.all_wiped());

  // A work-child record needs a trusted authority of its fingerprint: the first match wins.
  result_custody::Checkpoint child = result_custody::parse(vector_text("custody_record"));
  child.authority_profile_sha256 = runtime::testing::digest("authority b");
  // The nonce may be random here because the sealed bytes are only opened again, not compared.
  const base::Bytes child_sealed = seal_result_custody(cipher, child);
  const std::vector<std::string> trusted = {runtime::testing::digest("authority a"),
                                            runtime::testing::digest("authority b")};
  EXPECT_EQ(open_result_custody(cipher, child_sealed, NOW, true, trusted).authority, 1u);
  EXPECT_EQ(kind_of([&] {
              open_result_custody(cipher, child_sealed, NOW, true,
                                  std::span<const std::string>(trusted).first(1));
            }),
            E::InvalidInput);
  // The authority is in the list this time, so it is the missing partition that refuses the
  // record.
  EXPECT_EQ(kind_of([&] { open_result_custody(cipher, child_sealed, NOW, false, trusted); }),
            E::InvalidInput);
  // Zero lies below the upper bound NOW, so the time check against the bound cannot be what
  // refuses it.
  result_custody::Checkpoint zero = child;
  zero.verified_unix = 0;
  EXPECT_EQ(kind_of([&] {
              open_result_custody(cipher, seal_result_custody(cipher, zero), NOW, true, trusted);
            }),
            E::InvalidInput);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_execution::requester
