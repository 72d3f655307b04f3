// The documents of testdata/vectors.txt, which an independent script writes with Python's own
// JSON, hashlib and the `cryptography` package.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "base/process.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/opening.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/results.hpp"

namespace vellox_razod_agent::common_compute_result::testing {

// Reads the file from the start on every call, as pairs of a name and a hex value separated by
// white space, and returns the first match. An unknown name marks the test as failed but doesn't
// stop it: the caller goes on with empty bytes.
inline base::Bytes vector_bytes(const std::string& wanted) {
  std::ifstream in(VELLOX_SOURCE_DIR
                   "/vellox-razod-agent/src/documents/common_compute_result/testdata/vectors.txt");
  std::string name, value;
  while (in >> name >> value) {
    if (name == wanted) return base::hex_decode(value);
  }
  ADD_FAILURE() << "no vector " << wanted;
  return {};
}

// For vectors that are documents or text; the bytes are taken as they are, with any final line
// feed.
inline std::string vector_text(const std::string& wanted) {
  const base::Bytes bytes = vector_bytes(wanted);
  return std::string(bytes.begin(), bytes.end());
}

// What the script says of documents the agent wrote ("kind:label" and the bytes): "verified N"
// when it holds them all, its error otherwise; nothing on a machine without python3 and the
// cryptography package.
inline std::optional<std::string> python_verdict(
    const std::vector<std::pair<std::string, std::string>>& documents) {
  // Nothing means that no verdict could be had, which a caller must tell apart from a verdict that
  // reports an error.
  if (!std::filesystem::exists("/usr/bin/python3")) return std::nullopt;
  const std::string folder =
      VELLOX_SOURCE_DIR "/vellox-razod-agent/src/documents/common_compute_result/testdata";
  // The process id keeps test processes that run at the same time from writing to one file, and
  // the hash of the first document's name separates calls within a process when those names
  // differ.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("cc-results-" + std::to_string(::getpid()) + "-" +
       std::to_string(std::hash<std::string>{}(documents.empty() ? "" : documents[0].first)));
  {
    // The inner scope closes the stream, and so flushes it, before the script opens the file.
    std::ofstream out(file);
    for (const auto& [name, bytes] : documents)
      out << name << ' ' << base::hex_encode(base::as_bytes(bytes)) << '\n';
  }
  base::process::CaptureOptions options;
  options.argv = {"/usr/bin/python3", folder + "/vectors.py", "verify", file.string()};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.working_directory = folder;
  const base::process::CapturedRun run = base::process::run_captured(options);
  std::filesystem::remove(file);
  // A missing package is a matter of the machine, not of the documents, so it counts as no
  // verdict. Other errors stay in the text returned below.
  if (run.err.find("No module named 'cryptography'") != std::string::npos) return std::nullopt;
  // Standard error is joined on, so a failing script can't pass for the plain "verified N" and its
  // message reaches the test's output.
  return run.out + run.err;
}

// One recipient of the script's job: its transport key, a device signer that answers with the
// recipient's account and device fingerprint, its parsed assignment and fetched objects.
struct VectorRecipient {
  // The signer and the key agreement come first because the identity is derived from them, and the
  // parse then checks that identity against the recipients in the assignment.
  explicit VectorRecipient(CommonComputeResultRole role)
      : role(role),
        agreement(SecretBytes::copy_of(vector_bytes(role == CommonComputeResultRole::Requester
                                                        ? "requester_transport_secret"
                                                        : "verifier_transport_secret"))),
        signer(std::string(role_text(role)) + " device key",
               digest(std::string(role_text(role)) + " account")) {
    identity = {.account_ref = signer.account_ref(),
                .device_key_fingerprint = signer.device_key_fingerprint(),
                .transport_key_fingerprint = agreement.key_fingerprint()};
    // Must be set before the parse below, which for the requester takes a pointer to it.
    spec = runtime::parse_execution_spec_kind(vector_text("spec_document"), NOW, false);
    assignment = CommonComputeResultAssignment::parse(
        vector_text(role == CommonComputeResultRole::Requester ? "requester_assignment"
                                                               : "verifier_assignment"),
        NOW, role, identity, role == CommonComputeResultRole::Requester ? &spec : nullptr);
    // Object i of the parsed assignment takes the vector named object_i_ciphertext, so the script
    // has to number its ciphertexts in manifest order.
    for (std::size_t i = 0; i < assignment.result_objects.size(); ++i)
      fetched.push_back({.ciphertext = vector_bytes("object_" + std::to_string(i) + "_ciphertext"),
                         .object_id = assignment.result_objects[i].object_id});
  }
  // The clock can differ from the one used for parsing, so a test may parse at NOW and open at a
  // later time.
  std::vector<CommonComputePlainResultObject> open(std::uint64_t now = NOW) const {
    return open_physical_result(ResultOpening::of(assignment), fetched, now, signer, agreement);
  }

  CommonComputeResultRole role;
  common_compute_execution::MemoryKeyAgreement agreement;
  common_compute_execution::testing::TestDeviceSigner signer;
  runtime::CommonComputeProviderIdentity identity;
  runtime::CommonComputeExecutionSpec spec;
  CommonComputeResultAssignment assignment;
  std::vector<CommonComputeFetchedResultObject> fetched;
};

}  // namespace vellox_razod_agent::common_compute_result::testing
