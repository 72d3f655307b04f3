// Writes seeds of the common compute execution target into a folder: the script's device proof
// and input key envelope, one envelope the agent makes, grants in both forms, a legacy work
// partition and the script's authorities file, each prefixed
// by the byte that picks its reader (see the target).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/input_key.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/output_uploads.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/testing/work_child.hpp"

namespace cce = vellox_razod_agent::common_compute_execution;
namespace testing = cce::testing;
namespace ccr = vellox_razod_agent::common_compute_runtime;

// Gathers inputs for the target's five readers from two sources: stored vectors, decoded from hex
// and written byte for byte, and documents built here, partly from the same test identities, lease
// and clock that the target uses to open envelopes. The selectors 0 to 4 follow the cases of the
// target's data[0] % 5 switch, so reordering those cases means renumbering the writes here.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: common_compute_execution_seeds <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  // An ofstream creates a file but not its folder, so this has to come before the first write.
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, char selector, const std::string& document) {
    std::ofstream(folder / name, std::ios::binary) << selector << document;
  };
  const auto vectors = testing::python_vectors();
  const auto vector_text = [&](const char* name) {
    const base::Bytes bytes = base::hex_decode(vectors.at(name));
    return std::string(base::as_chars(bytes));
  };
  write("proof", 0, vector_text("proof_object_upload"));
  write("proof_other_domain", 0, vector_text("proof_other_domain"));
  write("envelope_script", 1, vector_text("input_key_envelope"));
  const auto spec = testing::envelope_spec();
  const base::Bytes key = testing::content_key();
  // Repeats the lease id, lease generation and provider transport key of the target's opening
  // context, so that the envelope is made for the job the target opens. Its expiry, NOW + 300,
  // falls before that context's lease end of NOW + 1000.
  const cce::CommonComputeInputKeyTarget target{
      .lease_id = std::string(testing::LEASE_ID),
      .provider_transport_key_fingerprint = testing::provider_transport().key_fingerprint(),
      .lease_generation = testing::LEASE_GENERATION,
      .expires_unix = testing::NOW + 300,
      .provider_transport_public_key = testing::provider_transport().public_key()};
  write("envelope_agent", 1,
        cce::input_key_envelope({.account_ref = testing::requester_signer().account_ref(),
                                 .spec = &spec,
                                 .content_key = key},
                                target, testing::requester_signer(), testing::NOW));
  // grant_sha256 is taken over the same text as grant_document, so the two literals have to change
  // together.
  const cce::CommonComputeOutputUploadGrant grant{.ciphertext_bytes = 29,
                                                  .ciphertext_sha256 = testing::digest("c"),
                                                  .grant_document = "{}\n",
                                                  .grant_sha256 = testing::digest("{}\n"),
                                                  .object_id = testing::digest("o")};
  write("grant", 2, testing::canonical(grant.to_json()));
  const base::Json grant_json = grant.to_json();
  // Keeps the values in the order to_json lists its members and drops the keys, so {"a":1,"b":2}
  // would become [1,2]. With no names left, position alone tells the fields apart.
  base::JsonArray positional;
  for (const base::JsonMember& m : grant_json.as_object().members()) {
    positional.push_back(m.value);
  }
  write("grant_positional", 2, testing::canonical(base::Json(positional)));
  write("partition", 3,
        ccr::canonical_json(vellox_razod_agent::common_compute_work_child::testing::legacy_json()));
  write("authorities", 4, vector_text("authorities_file"));
  return 0;
}
