/*
 * Tests the requester's side of a result: parsing the assignment, opening its objects, signing the
 * acceptance and reopening the sealed custody record. The plain-form cases start from shared
 * vectors and change one input at a time to see which error kind comes back. Counting test doubles
 * answer the permission questions, so a refusal can be placed at a chosen step. Two cases finish
 * by handing the agent's output to a Python check and are skipped from that point when no verdict
 * is available. The last cases build their own records, for the work-child form and for the limit
 * on objects.
 */
#include <gtest/gtest.h>

#include "vellox-razod-agent/src/documents/common_compute_execution/requester/retained.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/requester_assignment.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/vectors.hpp"

namespace vellox_razod_agent::common_compute_result {
namespace {

namespace execution = common_compute_execution;
namespace requester = common_compute_execution::requester;
using testing::kind_of;
using testing::vector_bytes;
using testing::vector_text;
using Role = CommonComputeResultRole;
using E = CommonComputeExecutionError;
constexpr std::uint64_t NOW = testing::NOW;

// Members are initialised in declaration order, so r has to stay above assignment, whose
// initializer reads r.identity and r.spec. Passing no partition document selects the plain form.
struct Requester {
  testing::VectorRecipient r{Role::Requester};
  RequesterAssignment assignment = RequesterAssignment::parse(
      vector_text("requester_assignment"), NOW, r.identity, r.spec, std::nullopt, {});
};

// Answers yes a number of times, then no; counts the questions.
struct CountingControl {
  // The default of 1048576 yes answers lets one control serve several openings in a test without
  // running out.
  int allowed = 1 << 20;
  mutable int asked = 0;
  PermissionControl control() const {
    // The count rises before the comparison, so allowed = 2 gives yes, yes and then no to each
    // later question. The lambda captures this object's address, so the object has to outlive the
    // control.
    return [this] { return ++asked <= allowed; };
  }
};

// A first full run measures how many questions an opening asks; the later runs use that number to
// place the refusal at the first question, the third, about halfway and at the last.
TEST(RequesterResult, AnAiResultOpensUnderItsControlAndStopsWhereTheControlSaysNo) {
  const Requester q;
  CountingControl yes;
  {
    const auto plain = q.assignment.open_ai_with_control(q.r.fetched, NOW, q.r.signer,
                                                         q.r.agreement, yes.control());
    ASSERT_EQ(plain.size(), 2u);
    const base::Bytes expected = vector_bytes("object_1_plaintext");
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), plain[1].plaintext.data()));
  }
  // Read before yes is used again further down, which would raise the count. A limit of questions
  // - 1 then refuses exactly the final question.
  const int questions = yes.asked;
  EXPECT_GT(questions, 10);
  // Whichever question is answered no, the opening ends Interrupted and nothing survives it.
  for (int allowed : {0, 2, questions / 2, questions - 1}) {
    // A new counter for each run, because a used one would carry its earlier questions into the
    // new limit.
    CountingControl until{.allowed = allowed};
    // Created before the opening so that it is already watching when the opening makes its
    // secrets.
    execution::testing::SecretWatch watch;
    EXPECT_EQ(kind_of([&] {
                q.assignment.open_ai_with_control(q.r.fetched, NOW, q.r.signer, q.r.agreement,
                                                  until.control());
              }),
              E::Interrupted)
        << allowed;
    EXPECT_TRUE(watch.all_wiped());
  }
  // The object budget is checked before anything is opened: a fetched object one byte longer.
  std::vector<CommonComputeFetchedResultObject> longer = q.r.fetched;
  // Only the length changes; the object's id and the rest of the list stay as in the run that
  // succeeded.
  longer[0].ciphertext.push_back(0);
  EXPECT_EQ(kind_of([&] {
              q.assignment.open_ai_with_control(longer, NOW, q.r.signer, q.r.agreement,
                                                yes.control());
            }),
            E::InvalidInput);
  // The window excludes its end, so a time equal to expires_unix is already too late.
  EXPECT_EQ(kind_of([&] {
              q.assignment.open_ai_with_control(q.r.fetched, q.r.assignment.expires_unix,
                                                q.r.signer, q.r.agreement, yes.control());
            }),
            E::BindingMismatch);
}

TEST(RequesterResult, TheAiKeyIsTakenFromTheFirstRequesterEnvelopeOnly) {
  const Requester q;
  const CountingControl yes;
  std::vector<CommonComputeResultKeyEnvelope> envelopes = q.r.assignment.key_envelopes;
  // The unchanged list gives a 32-byte key, which ties the failure below to the inserted envelope
  // alone.
  EXPECT_EQ(open_ai_result_key(envelopes, q.r.agreement, yes.control()).size(), 32u);
  // A malformed first requester envelope fails although a later one is well formed.
  CommonComputeResultKeyEnvelope broken = envelopes[0];
  broken.nonce = "AAAA";
  // Inserted at the front, with the good envelope still behind it at index 1. A search that
  // skipped bad entries would find that one and return a key instead of failing.
  envelopes.insert(envelopes.begin(), broken);
  EXPECT_EQ(kind_of([&] { open_ai_result_key(envelopes, q.r.agreement, yes.control()); }),
            E::CipherFailed);
}

// The fixture parses this same document when there is no partition. Here a partition is given,
// which selects the work-child path, and with an empty list of authorities there is none to vouch
// for the assignment.
TEST(RequesterResult, AJobWithAPartitionHasNoPlainResult) {
  const Requester q;
  EXPECT_EQ(kind_of([&] {
              RequesterAssignment::parse(vector_text("requester_assignment"), NOW, q.r.identity,
                                         q.r.spec, std::string_view("{}\n"), {});
            }),
            E::InvalidDocument);
}

// Keeps a reference to the assignment, so the assignment has to outlive the hold.
class Hold final : public VerifiedAiResultHold {
 public:
  explicit Hold(const RequesterAssignment& assignment) : assignment_(assignment) {}
  const RequesterAssignment& assignment() const override { return assignment_; }
  // With allowed = 3 the fourth question is the first to be refused, and later ones stay refused
  // because the count only rises.
  bool require() const override { return ++asked <= allowed; }
  int allowed = 1 << 20;
  mutable int asked = 0;

 private:
  const RequesterAssignment& assignment_;
};

// Stands still at the value it was given, so the edges of the window can be tested to the second.
class Clock final : public CommonComputeClock {
 public:
  explicit Clock(std::optional<std::uint64_t> now) : now_(now) {}
  std::optional<std::uint64_t> now_unix() const override { return now_; }

 private:
  std::optional<std::uint64_t> now_;
};

TEST(RequesterResult, AVerifiedAiResultIsAttestedOnlyWhileItIsHeldAndInItsWindow) {
  const Requester q;
  const Hold hold(q.assignment);
  // The clock and the earliest permitted time are both NOW, which shows that the lower bound is
  // inclusive.
  const CommonComputeAcceptedResult accepted =
      attest_verified_ai_result(hold, q.r.signer, Clock(NOW), NOW);
  EXPECT_EQ(accepted.result_sha256, q.r.assignment.result_sha256);
  // The signed document, read back through the same assignment and signer, has to rebuild an equal
  // accepted result.
  EXPECT_EQ(q.assignment.reopen_observation(accepted.attestation_document, q.r.signer, NOW),
            accepted);
  EXPECT_EQ(kind_of([&] { attest_verified_ai_result(hold, q.r.signer, Clock(NOW - 1), NOW); }),
            E::Rejected);
  // The upper bound is exclusive: the clock standing at expires_unix itself is refused, just as
  // NOW - 1 is at the lower end.
  EXPECT_EQ(kind_of([&] {
              attest_verified_ai_result(hold, q.r.signer, Clock(q.r.assignment.expires_unix), NOW);
            }),
            E::Rejected);
  // Refusals at questions one to five each end as Interrupted, so a successful signing asks at
  // least five times. Each round needs its own Hold, since the count is never reset.
  for (int allowed : {0, 1, 2, 3, 4}) {
    Hold revoked(q.assignment);
    revoked.allowed = allowed;
    EXPECT_EQ(kind_of([&] { attest_verified_ai_result(revoked, q.r.signer, Clock(NOW), NOW); }),
              E::Interrupted)
        << allowed;
  }
  const std::optional<std::string> verdict =
      testing::python_verdict({{"requester_attestation:ai", accepted.attestation_document}});
  // GTEST_SKIP returns from the test here, so the C++ checks above have already run and only the
  // script's check is left out.
  if (!verdict) GTEST_SKIP() << "no python3 with the cryptography package";
  EXPECT_EQ(*verdict, "verified 1\n");
}

TEST(RetainedResult, TheScriptsCustodyBlobGivesBackTheAssignmentAtItsVerificationTime) {
  const Requester q;
  const base::Bytes content_key = vector_bytes("content_key");
  // No partition document marks a plain job, the same form as q.assignment, with which the
  // reopened result is compared.
  const requester::RetainedJob job{.account_ref = q.r.identity.account_ref,
                                   .spec = q.r.spec,
                                   .work_partition_document = std::nullopt,
                                   .content_key = content_key};
  // Long after the assignment's own window the record still opens: it is read at its time.
  const requester::RetainedRequesterResult retained =
      requester::open_result_checkpoint_with_authorities(job, vector_bytes("custody_sealed"),
                                                         q.r.spec.expires_unix + 1000, {});
  // The time comes from the sealed record and not from the argument, which was 1000 seconds past
  // the expiry of the spec.
  EXPECT_EQ(retained.verified_unix, NOW);
  EXPECT_EQ(retained.assignment, q.assignment);
  // Opening at NOW and opening long afterwards must agree, so the caller's time does not alter the
  // assignment that comes back.
  EXPECT_EQ(requester::open_result_checkpoint_with_authorities(job, vector_bytes("custody_sealed"),
                                                               NOW, {})
                .assignment,
            retained.assignment);
  // An assignment that no longer reads for the job is the one refusal.
  EXPECT_EQ(kind_of([&] { requester::parse_retained_requester_assignment(job, "{}\n", NOW, {}); }),
            E::InvalidInput);

  // What the agent seals opens in the script.
  const requester::ResultCustodyCipher cipher =
      requester::result_custody_cipher(job.account_ref, job.spec, content_key);
  // The record is parsed before it is sealed, so this covers the agent's reading of it as well as
  // its sealing.
  const base::Bytes sealed = requester::seal_result_custody(
      cipher, requester::result_custody::parse(vector_text("custody_record")));
  const std::optional<std::string> verdict =
      testing::python_verdict({{"custody:agent", std::string(sealed.begin(), sealed.end())}});
  if (!verdict) GTEST_SKIP() << "no python3 with the cryptography package";
  EXPECT_EQ(*verdict, "verified 1\n");
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result

namespace vellox_razod_agent::common_compute_result {
namespace {

// The record is filled in by hand from the plain vectors, so no partition or authority takes part
// and only the rules for opening are under test.
TEST(RequesterResult, AWorkChildFormOpensOnlyOnceItMayBeRead) {
  const testing::VectorRecipient r(CommonComputeResultRole::Requester);
  child_consumer::CommonComputeWorkChildResultAssignment record;
  record.spec = r.spec;
  record.identity = r.identity;
  record.outcome = "SUCCESS";
  record.key_envelopes = r.assignment.key_envelopes;
  record.result_objects = r.assignment.result_objects;
  record.completed_unix = r.assignment.completed_unix;
  // Makes NOW the first readable second: opening at NOW succeeds below and opening at NOW - 1 is
  // Rejected.
  record.not_before_unix = testing::NOW;
  record.deadline_unix = r.spec.expires_unix;
  record.role = CommonComputeResultRole::Requester;
  record.ready = true;
  // The record is passed by value, so clearing record.ready further down does not change child.
  const RequesterAssignment child = RequesterAssignment::of_work_child(record);
  EXPECT_FALSE(child.plain());
  EXPECT_EQ(child.open(r.fetched, testing::NOW, r.signer, r.agreement).size(), 2u);
  EXPECT_EQ(
      testing::kind_of([&] { child.open(r.fetched, testing::NOW - 1, r.signer, r.agreement); }),
      CommonComputeExecutionError::Rejected);
  // Open to the deadline, not past it.
  EXPECT_EQ(
      testing::kind_of([&] { child.open(r.fetched, r.spec.expires_unix, r.signer, r.agreement); }),
      CommonComputeExecutionError::BindingMismatch);
  // An AI opening needs the plain form.
  EXPECT_EQ(testing::kind_of([&] {
              // The control always says yes, so the refusal has to come from the form and not from
              // a withdrawn permission.
              child.open_ai_with_control(r.fetched, testing::NOW, r.signer, r.agreement,
                                         [] { return true; });
            }),
            CommonComputeExecutionError::InvalidDocument);
  // NOW was accepted above with the same record, which leaves the cleared flag as the only cause
  // of the refusal.
  record.ready = false;
  EXPECT_EQ(testing::kind_of([&] {
              RequesterAssignment::of_work_child(record).open(r.fetched, testing::NOW, r.signer,
                                                              r.agreement);
            }),
            CommonComputeExecutionError::Rejected);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result

namespace vellox_razod_agent::common_compute_result {
namespace {

TEST(RequesterResult, AnAiResultOfMoreThan32ObjectsIsRefusedBeforeAnyKeyIsUsed) {
  for (const std::size_t outputs : {31u, 32u}) {  // plus the metadata object: 32 and 33
    testing::ResultFixture f(runtime::testing::spec_json(runtime::testing::Job::Inference));
    base::JsonArray& objects = f.manifest["output_manifest"]["objects"].as_array();
    const runtime::OutputKeyEnvelopeContext context = f.context();
    // Counting from 1 adds outputs - 1 objects to the output and metadata object already in the
    // manifest: 31 gives 30 + 2 = 32, and 32 gives 31 + 2 = 33.
    for (std::size_t i = 1; i < outputs; ++i)
      objects.push_back(testing::result_object_json(
          "output " + std::to_string(i), 64, runtime::CommonComputeOutputRole::InferenceOutput,
          static_cast<std::uint8_t>(10 + i), context.recipient_set_sha256));
    // Sealing has to follow the additions, because the parser checks the manifest's digest and
    // matches the read grants to its objects.
    f.seal(CommonComputeResultRole::Requester);
    const runtime::CommonComputeProviderIdentity identity = testing::identity_of(
        runtime::testing::recipient(runtime::CommonComputeRecipientRole::Requester));
    const RequesterAssignment assignment =
        RequesterAssignment::parse(f.text(), testing::NOW, identity, f.parsed, std::nullopt, {});
    std::vector<CommonComputeFetchedResultObject> fetched;
    // The ciphertexts have the declared lengths but only filler bytes. That is enough, since
    // neither run gets as far as decrypting them.
    for (const auto& object : assignment.plain()->result_objects)
      fetched.push_back(
          {.ciphertext = base::Bytes(object.ciphertext_bytes, 1), .object_id = object.object_id});
    // An agreement that must never be asked: the budget comes first.
    struct Untouchable final : CommonComputeKeyAgreement {
      std::string fingerprint;
      mutable int asked = 0;
      std::string key_fingerprint() const override { return fingerprint; }
      bool x25519_shared_secret(
          base::ByteView,
          std::span<std::uint8_t, common_compute_execution::X25519_BYTES>) const override {
        // Counts the call and then reports failure, so the test can tell whether the key was
        // reached at all.
        ++asked;
        return false;
      }
    } agreement;
    // The key agreement and the signer both take the fingerprints of the identity; otherwise the
    // opening could end in a BindingMismatch and show nothing about the budget.
    agreement.fingerprint = identity.transport_key_fingerprint;
    common_compute_execution::testing::TestDeviceSigner signer("requester device key",
                                                               identity.account_ref);
    signer.override_fingerprint(identity.device_key_fingerprint);
    const auto kind = testing::kind_of([&] {
      assignment.open_ai_with_control(fetched, testing::NOW, signer, agreement,
                                      [] { return true; });
    });
    // This is the run with 33 objects, one over MAX_AI_RESULT_OBJECTS.
    if (outputs == 32) {
      EXPECT_EQ(kind, CommonComputeExecutionError::InvalidInput);
      EXPECT_EQ(agreement.asked, 0);
    } else {
      // 32 objects pass the budget and reach the key, which this agreement cannot give.
      EXPECT_EQ(kind, CommonComputeExecutionError::KeyAgreementFailed);
      EXPECT_EQ(agreement.asked, 1);
    }
  }
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result
