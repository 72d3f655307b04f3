/*
 * Checks that a requester job can be rebuilt from its checkpoint document, and that a changed
 * document, signer, input or clock is refused with the expected error kind. Job edits a spec
 * document from the test vectors and writes its checkpoint, fetched_for supplies ciphertexts that
 * fit the digests, and Device gives the signer, key agreement and partition rules that recovery
 * needs. The tests share no state, as each builds its own Job and Device. Where a SecretWatch is
 * used, it is asked only once the recovered keys are out of scope.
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

// Partition rules that answer as told.
struct Partitions final : CheckpointPartitionRules {
  // Both flags start false, so no partition binds until a test sets one. The arguments are
  // ignored, which lets any text serve as a partition document.
  bool current = false;
  bool legacy = false;
  bool current_binds(std::string_view, const runtime::CommonComputeExecutionSpec&) const override {
    return current;
  }
  bool legacy_binds(std::string_view, const runtime::CommonComputeExecutionSpec&) const override {
    return legacy;
  }
};

// The requester device of the script's job, its transport key and the fetched inputs (their
// ciphertexts named in the spec as "ciphertext <id>" digests cannot be had, so the spec's input
// digests are rewritten to fit the bytes below).
struct Device {
  testing::TestDeviceSigner signer{"requester device key",
                                   runtime::testing::digest("requester account")};
  MemoryKeyAgreement agreement{SecretBytes::copy_of(vector_bytes("requester_transport_secret"))};
  Partitions partitions;
};

std::vector<CommonComputeFetchedInput> fetched_for(
    const runtime::CommonComputeExecutionSpec& spec) {
  // The fill byte and the lengths must stay the same as in Job's constructor, or the digests
  // written there no longer match these bytes.
  std::vector<CommonComputeFetchedInput> out;
  for (const auto& input : spec.inputs)
    out.push_back(
        {.object_id = input.object_id, .bytes = base::Bytes(input.ciphertext_bytes, 0x5a)});
  return out;
}

// A spec document like the script's whose inputs name the digests of fetched_for's bytes, and
// its checkpoint written by the agent.
struct Job {
  std::string spec_document;
  runtime::CommonComputeExecutionSpec spec;
  base::Bytes content_key = vector_bytes("content_key");
  std::string account_ref = runtime::testing::digest("requester account");

  // The shift moves creation, expiry and parsing time back by the same amount, so the spec keeps
  // its lifetime and still parses here. With a shift of 200000, an expiry at NOW + 1000 would
  // become NOW - 199000.
  explicit Job(std::uint64_t created_shift = 0) {
    base::Json value = base::parse_json(vector_text("spec_document"));
    for (base::Json& object : value["input_manifest"]["objects"].as_array()) {
      const base::Bytes bytes(*object.at("ciphertext_bytes").to_uint64(), 0x5a);
      object["ciphertext_sha256"] = runtime::sha256_hex(base::ByteView(bytes));
    }
    value["created_unix"] = *value.at("created_unix").to_uint64() - created_shift;
    value["expires_unix"] = *value.at("expires_unix").to_uint64() - created_shift;
    // Has to follow the digest edits above, since the manifest's root depends on the objects it
    // lists.
    runtime::testing::seal_manifest(value);
    spec_document = runtime::canonical_json(value);
    // Parsed from the canonical text, so that spec and spec_document describe the same document.
    // The final false asks for a spec that is not of schema version 3.
    spec = runtime::parse_execution_spec_kind(spec_document, NOW - created_shift, false);
  }
  std::string checkpoint(std::uint64_t schema = 1,
                         std::optional<std::string_view> partition = std::nullopt) const {
    return write_checkpoint({.account_ref = account_ref,
                             .execution_spec_document = spec_document,
                             .spec = spec,
                             .work_partition_document = partition,
                             .content_key = content_key},
                            schema);
  }
};

TEST(RequesterRecovery, AWrittenCheckpointRecoversTheJobAndTheScriptOpensIt) {
  const Job job;
  const Device device;
  const std::string written = job.checkpoint();
  std::vector<CommonComputeFetchedInput> fetched = fetched_for(job.spec);
  std::reverse(fetched.begin(), fetched.end());  // any order: they are sorted
  testing::SecretWatch watch;
  {
    // The inner scope destroys the recovered job, and with it the content key, before the watch is
    // asked whether the secrets were wiped.
    const RecoveredCheckpoint job_back = recover_checkpoint(
        written, std::move(fetched), device.signer, device.agreement, NOW, device.partitions);
    EXPECT_EQ(job_back.spec, job.spec);
    EXPECT_EQ(job_back.checkpoint_sha256, runtime::sha256_hex(written));
    // An ASSERT, because the comparison below reads as many bytes from the recovered key as the
    // original has.
    ASSERT_EQ(job_back.content_key.size(), 32u);
    EXPECT_TRUE(
        std::equal(job.content_key.begin(), job.content_key.end(), job_back.content_key.data()));
    // The inputs went in reversed, so ascending ids here show that recovery sorted them.
    EXPECT_LT(job_back.ciphertext_objects[0].object_id, job_back.ciphertext_objects[1].object_id);
  }
  EXPECT_TRUE(watch.all_wiped());

  // Comes last so that a machine without python still runs the checks above. Two checkpoints of
  // the same job are handed over, hence the count of 2 in the expected answer.
  const std::optional<std::string> verdict = common_compute_result::testing::python_verdict(
      {{"checkpoint:written", written}, {"checkpoint:again", job.checkpoint()}});
  if (!verdict) GTEST_SKIP() << "no python3 with the cryptography package";
  EXPECT_EQ(*verdict, "verified 2\n");
}

TEST(RequesterRecovery, EachBrokenBindingIsRefusedWithItsKindAndTheKeyIsWiped) {
  const Job job;
  const Device device;
  const std::string written = job.checkpoint();
  const auto recover = [&](const std::string& bytes, std::vector<CommonComputeFetchedInput> in,
                           const CommonComputeDeviceSigner& signer, std::uint64_t now = NOW) {
    recover_checkpoint(bytes, std::move(in), signer, device.agreement, now, device.partitions);
  };
  // Starts again from the written checkpoint on each call, so edits do not add up and a refusal is
  // due to the one changed member.
  const auto edited = [&](std::string_view key, base::Json value) {
    base::Json document = base::parse_json(written);
    document[key] = std::move(value);
    return runtime::canonical_json(document);
  };
  // One watch spans the refusals below, so a secret left behind by any of them shows in the final
  // check.
  testing::SecretWatch watch;
  // The associated data covers the account: matching the signer to it does not help.
  const std::string other_account = runtime::testing::digest("another account");
  const testing::TestDeviceSigner moved{"requester device key", other_account};
  EXPECT_EQ(
      kind_of([&] { recover(edited("account_ref", other_account), fetched_for(job.spec), moved); }),
      E::BindingMismatch);
  // Here only the signer has moved, while the checkpoint still names the original account.
  EXPECT_EQ(kind_of([&] { recover(written, fetched_for(job.spec), moved); }), E::BindingMismatch);
  // A version 1 checkpoint may not carry the partition member at all, not even as null.
  EXPECT_EQ(kind_of([&] {
              recover(edited("work_partition_document", nullptr), fetched_for(job.spec),
                      device.signer);
            }),
            E::BindingMismatch);
  // 0 and 4 lie just outside versions 1 to 3, which these tests write.
  for (const std::uint64_t version : {0u, 4u})
    EXPECT_EQ(kind_of([&] {
                recover(edited("schema_version", version), fetched_for(job.spec), device.signer);
              }),
              E::BindingMismatch);
  // Only the case of the last letter differs, so the format name has to match exactly.
  EXPECT_EQ(kind_of([&] {
              recover(edited("format", "vellox-common-compute-requester-checkpoinT"),
                      fetched_for(job.spec), device.signer);
            }),
            E::BindingMismatch);
  const std::string sealed = base::parse_json(written).at("sealed_key").as_string();
  // Padding is refused although it would add nothing to the decoded bytes: the encoded text itself
  // has to be exact.
  EXPECT_EQ(kind_of([&] {
              recover(edited("sealed_key", sealed + "="), fetched_for(job.spec), device.signer);
            }),
            E::BindingMismatch);
  // This text decodes without trouble, but to 47 bytes, the wrong length for a sealed key. It gets
  // the same kind as a malformed encoding.
  EXPECT_EQ(kind_of([&] {
              recover(edited("sealed_key", base::base64url_encode(base::Bytes(47, 1))),
                      fetched_for(job.spec), device.signer);
            }),
            E::BindingMismatch);
  // Version 3 without a partition needs a version-3 spec.
  EXPECT_EQ(kind_of([&] { recover(job.checkpoint(3), fetched_for(job.spec), device.signer); }),
            E::BindingMismatch);
  // Inputs: one too many is a binding failure, one byte more an input failure.
  std::vector<CommonComputeFetchedInput> more = fetched_for(job.spec);
  more.push_back(more.front());
  EXPECT_EQ(kind_of([&] { recover(written, more, device.signer); }), E::BindingMismatch);
  std::vector<CommonComputeFetchedInput> longer = fetched_for(job.spec);
  longer[0].bytes.push_back(0x5a);
  EXPECT_EQ(kind_of([&] { recover(written, longer, device.signer); }), E::InvalidInput);
  // The spec is judged at the given time: past its expiry it is an input failure.
  EXPECT_EQ(kind_of([&] {
              // Passes the expiry second itself, which pins the bound: a spec is already expired
              // when now equals expires_unix.
              recover(written, fetched_for(job.spec), device.signer, job.spec.expires_unix);
            }),
            E::InvalidInput);
  // A signer whose identity does not hold together is refused first, with its own kind.
  testing::TestDeviceSigner broken{"requester device key", "not an account"};
  // The account does not match the checkpoint either, which would give BindingMismatch as it did
  // for the moved signer. ServiceFailed shows that the identity is checked before that.
  EXPECT_EQ(kind_of([&] { recover(written, fetched_for(job.spec), broken); }), E::ServiceFailed);
  EXPECT_TRUE(watch.all_wiped());
}

TEST(RequesterRecovery, PartitionsFollowTheVersionRule) {
  const Job job;
  Device device;
  const std::string partition = "{\"partition\":1}\n";
  const std::string two = job.checkpoint(2, partition);
  const std::string three = job.checkpoint(3, partition);
  const auto recovered = [&](const std::string& bytes) {
    // kind_of holds an error kind only when the call failed, so an empty answer means that the
    // checkpoint was recovered.
    return !kind_of([&] {
      recover_checkpoint(bytes, fetched_for(job.spec), device.signer, device.agreement, NOW,
                         device.partitions);
    });
  };
  device.partitions = {};
  EXPECT_FALSE(recovered(two));
  EXPECT_FALSE(recovered(three));
  device.partitions.legacy = true;  // a legacy partition that binds: version 2 only
  EXPECT_TRUE(recovered(two));
  EXPECT_FALSE(recovered(three));
  device.partitions = {};
  device.partitions.current = true;
  EXPECT_FALSE(recovered(two));
  EXPECT_TRUE(recovered(three));
  // A partition is covered by the associated data.
  base::Json changed = base::parse_json(three);
  // The rules still answer that a current partition binds whatever its text, so only the sealed
  // key's associated data can refuse this change.
  changed["work_partition_document"] = "{\"partition\":2}\n";
  EXPECT_FALSE(recovered(runtime::canonical_json(changed)));
}

TEST(RequesterRecovery, ForAResultTheSpecIsJudgedAtItsOwnCreation) {
  const Job old(200000);  // created and expired long before now
  const Device device;
  const std::string written = old.checkpoint();
  EXPECT_EQ(kind_of([&] {
              recover_checkpoint(written, fetched_for(old.spec), device.signer, device.agreement,
                                 NOW, device.partitions);
            }),
            E::InvalidInput);
  // Takes no clock: the same document and inputs that were refused as expired above are accepted
  // here.
  EXPECT_FALSE(kind_of([&] {
    recover_checkpoint_for_result(written, fetched_for(old.spec), device.signer, device.agreement,
                                  device.partitions);
  }));
}

TEST(RequesterRecovery, AnAllZeroSecretIsAKeyAgreementFailure) {
  const Job job;
  const Device device;
  // An agreement that answers 32 zero bytes, as a broker would for a low-order key.
  struct ZeroAgreement final : CommonComputeKeyAgreement {
    std::string fingerprint;
    std::string key_fingerprint() const override { return fingerprint; }
    bool x25519_shared_secret(base::ByteView,
                              std::span<std::uint8_t, X25519_BYTES> out) const override {
      std::fill(out.begin(), out.end(), 0);
      // Reports success, so the refusal has to come from looking at the secret's bytes and not
      // from the return value.
      return true;
    }
  } zero;
  // Borrows the real fingerprint so that a mismatch there cannot be the cause of the refusal.
  zero.fingerprint = device.agreement.key_fingerprint();
  EXPECT_EQ(kind_of([&] {
              recover_checkpoint(job.checkpoint(), fetched_for(job.spec), device.signer, zero, NOW,
                                 device.partitions);
            }),
            E::KeyAgreementFailed);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_execution::requester
