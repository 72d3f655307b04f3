// Writes seeds of the common compute results target into a folder: one valid document of each
// reader, prefixed by the byte that picks it (see the target), and the positional forms of the
// nested records.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/key_wrap.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/sealing.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/documents.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/results.hpp"

namespace result = vellox_razod_agent::common_compute_result;
namespace requester = vellox_razod_agent::common_compute_execution::requester;
namespace ccr = vellox_razod_agent::common_compute_runtime;
using Role = result::CommonComputeResultRole;

namespace {

// Keeps the member values in the order the object iterates them and drops the names, so
// {"a":1,"b":2} becomes [1,2]. Only the outermost level changes: a member that is itself an object
// is copied as it stands.
base::Json positional(const base::Json& object) {
  base::JsonArray values;
  for (const auto& member : object.as_object()) values.push_back(member.value);
  return base::Json(std::move(values));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: common_compute_results_seeds <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  // Must come before the first write, since opening an output file does not create missing
  // folders. A folder that already exists is no error, so a second run simply overwrites the
  // seeds.
  std::filesystem::create_directories(folder);
  // The selector goes out as one raw byte, not as a digit: 9 is the byte 0x09, which the target
  // reduces modulo 10 to pick its reader. Binary mode keeps line feeds and sealed bytes unchanged,
  // and the temporary stream closes the file at the end of the statement.
  const auto write = [&](const std::string& name, char selector, const std::string& document) {
    std::ofstream(folder / name, std::ios::binary) << selector << document;
  };
  const base::Json spec = ccr::testing::spec_json(ccr::testing::Job::Inference);
  const result::testing::ResultFixture requester_side(spec, Role::Requester);
  const result::testing::ResultFixture verifier_side(spec, Role::Verifier);
  write("manifest", 0, requester_side.manifest_text());
  write("assignment_requester", 1, requester_side.text());
  write("assignment_verifier", 2, verifier_side.text());
  // Nested records in their positional form.
  base::Json nested = requester_side.assignment;
  // A reference into nested, so the assignment below changes the document in place. Only the first
  // grant turns into an array; the document itself stays an object.
  base::Json& grant = nested["object_read_grants"].as_array()[0];
  grant = positional(grant);
  nested["output_key_envelope_context"]["recipients"].as_array()[0] =
      positional(nested.at("output_key_envelope_context").at("recipients").as_array()[0]);
  write("assignment_positional", 1, ccr::canonical_json(nested));

  const std::string spec_text = ccr::canonical_json(spec);
  // Must equal the content key of the target's custody_blob, 32 bytes of 7. The account digest
  // below has to match as well, because both go into the cipher that opens the sealed seed.
  const base::Bytes content_key(32, 7);
  const std::string account_ref = ccr::testing::digest("requester account");
  const requester::CheckpointSubject subject{.account_ref = account_ref,
                                             .execution_spec_document = spec_text,
                                             .spec = requester_side.parsed,
                                             .work_partition_document = std::nullopt,
                                             .content_key = content_key};
  write("checkpoint", 3, requester::write_checkpoint(subject, 1));
  // Dated with the same NOW that the target passes when it opens the blob. This one record serves
  // two seeds: its canonical text for selector 4 and its sealed form for selector 5.
  const requester::result_custody::Checkpoint record{.assignment_document = requester_side.text(),
                                                     .verified_unix = result::testing::NOW,
                                                     .authority_profile_sha256 = std::nullopt};
  write("custody", 4, ccr::canonical_json(record.to_json()));
  const requester::ResultCustodyCipher cipher =
      requester::result_custody_cipher(subject.account_ref, requester_side.parsed, content_key);
  const base::Bytes sealed = requester::seal_result_custody(cipher, record);
  write("custody_blob", 5, std::string(sealed.begin(), sealed.end()));
  write("admission", 8, ccr::canonical_json(base::JsonArray{base::Json(5), base::Json(9)}));

  // An output key envelope to the target's fixed requester key, in both forms.
  namespace execution = vellox_razod_agent::common_compute_execution;
  // Built from the same 32 bytes of 0x21 as the target's agreement, so the target can unwrap what
  // is wrapped here to the public key.
  const execution::MemoryKeyAgreement recipient(
      execution::SecretBytes::copy_of(base::Bytes(32, 0x21)));
  // These 32 bytes are bound into the wrapping, and the envelope states them again as 64 hex
  // digits in aad_sha256. The two must stay equal for the key to open.
  execution::Digest32 aad{};
  aad.fill(0x42);
  const base::Bytes output_key(32, 0x17);
  const execution::WrappedKey wrapped =
      execution::wrap_key(recipient.public_key(), aad, execution::OUTPUT_KEY_WRAP_INFO, output_key);
  const base::Json envelope =
      result::OutputKeyEnvelopeDocument{
          .aad_sha256 = base::hex_encode(base::ByteView(aad)),
          .algorithm = std::string(result::KEY_WRAP_ALGORITHM),
          .ephemeral_public_key =
              base::base64url_encode(base::ByteView(wrapped.ephemeral_public_key)),
          .nonce = base::base64url_encode(base::ByteView(wrapped.nonce)),
          .recipient_account_ref = ccr::testing::digest("requester account"),
          .recipient_device_key_fingerprint = ccr::testing::digest("requester device"),
          .recipient_transport_key_fingerprint = recipient.key_fingerprint(),
          .role = ccr::CommonComputeRecipientRole::Requester,
          .schema_version = 1,
          .sealed_key = base::base64url_encode(base::ByteView(wrapped.sealed_key))}
          .to_json();
  write("envelope", 9, ccr::canonical_json(envelope));
  // The target hands the envelope reader whatever JSON value it parsed, so here the array form can
  // stand at the top level.
  write("envelope_positional", 9, ccr::canonical_json(positional(envelope)));
  return 0;
}
