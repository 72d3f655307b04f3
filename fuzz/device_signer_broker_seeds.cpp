// Writes the seeds of the broker target into the folder given: for each document kind an accepted
// message for the fixed key, fed to the message check and to the sign method, the work-child
// attestation in its verifier and provider forms, and a few canonical texts and base64url texts.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "device-signer/src/broker/messages.hpp"
#include "fuzz/device_signer_broker_key.hpp"

namespace db = device_signer::broker;

namespace {

// The result is dereferenced unchecked, so the value must be one the canonical writer accepts
// within 1 << 24 bytes (16 MiB). The text has no line feed at its end; callers add it where the
// reader expects one.
std::string write(const base::Json& value) { return *db::canonical_json_bytes(value, 1 << 24); }

base::Bytes bytes_of(const std::string& text) { return base::Bytes(text.begin(), text.end()); }

// Builds the tag, a zero byte, the canonical proof and a line feed. The payload is encoded without
// its line feed, which the target appends again before reading it. The target takes the first zero
// byte as the separator, so the tag itself must not contain one.
std::string message(std::string_view tag, const base::JsonObject& payload) {
  const base::Json proof(
      base::JsonObject{{"algorithm", "ecdsa-p256-sha256"},
                       {"device_key_fingerprint", fuzz::broker::fixed_fingerprint()},
                       {"format", "vellox-common-compute-device-proof"},
                       {"payload", base::base64url_encode(bytes_of(write(base::Json(payload))))},
                       {"public_key", fuzz::broker::fixed_public_key()},
                       {"schema_version", 1}});
  std::string text(tag);
  text.push_back('\0');
  return text + write(proof) + "\n";
}

// Runs on across all calls, giving seed-0, seed-1 and so on. Adding or moving a seed therefore
// renames those after it.
int written = 0;
void seed(const std::filesystem::path& folder, std::uint8_t mode, const std::string& body) {
  std::ofstream out(folder / ("seed-" + std::to_string(written++)), std::ios::binary);
  out.put(static_cast<char>(mode));
  out << body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  std::vector<std::string> messages;
  // Starts at 1 because domain 0 is the work-child attestation, which gets its full payloads
  // below. Every other domain gets two messages here: one with only the format member, and one
  // with a string, a number and a list besides.
  for (std::size_t i = 1; i < db::COMMON_SIGNING_DOMAINS.size(); ++i) {
    const db::SigningDomain& domain = db::COMMON_SIGNING_DOMAINS[i];
    messages.push_back(message(domain.tag, {{"format", domain.payload_format}}));
    messages.push_back(message(domain.tag, {{"format", domain.payload_format},
                                            {"nonce", "AAEC"},
                                            {"sequence", 7},
                                            {"list", base::JsonArray{true, nullptr}}}));
  }
  const std::string fingerprint = fuzz::broker::fixed_fingerprint();
  // The verifier form: it carries a result digest but a null manifest document. Its message must
  // be pushed before the edits further down, which turn this same object into the provider form.
  base::JsonObject attestation{
      {"account_ref", std::string(64, '1')},
      {"device_key_fingerprint", fingerprint},
      {"financial_scope", "parent-only"},
      {"format", "vellox-common-compute-work-child-result-attestation"},
      {"issued_unix", 1700000000},
      {"job_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"lease_generation", 3},
      {"lease_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      {"parent_job_id", "16fd2706-8baf-433b-82eb-8c7fada847da"},
      {"result_manifest_document", nullptr},
      {"result_sha256", std::string(64, '2')},
      {"role", "verifier"},
      {"schema_version", 1},
      {"work_partition_sha256", std::string(64, '3')},
  };
  const std::string tag(db::COMMON_SIGNING_DOMAINS[0].tag);
  messages.push_back(message(tag, attestation));
  // Repeats the attestation's job, parent job, lease, generation and partition values, and names
  // the same fixed key as the provider's. The times run in order: started 1699999000, completed
  // 1700000000 (also the attestation's issue time), expires 1700000600.
  const base::JsonObject manifest{
      {"completed_unix", 1700000000},
      {"execution_spec_sha256", std::string(64, '4')},
      {"expires_unix", 1700000600},
      {"financial_scope", "parent-only"},
      {"format", "vellox-common-compute-work-child-result-manifest"},
      {"input_root_sha256", std::string(64, '5')},
      {"input_workload_binding_sha256", std::string(64, '6')},
      {"job_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"lease_generation", 3},
      {"lease_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      {"outcome", "SUCCESS"},
      {"output_binding_sha256", std::string(64, '7')},
      {"output_contract_sha256", std::string(64, '8')},
      {"output_key_envelopes", base::JsonArray{}},
      {"output_manifest", base::JsonObject{}},
      {"parent_job_id", "16fd2706-8baf-433b-82eb-8c7fada847da"},
      {"pipeline_revision_sha256", std::string(64, '9')},
      {"provider_device_key_fingerprint", fingerprint},
      {"runner_revision_sha256", std::string(64, 'c')},
      {"schema_version", 1},
      {"started_unix", 1699999000},
      {"work_partition_sha256", std::string(64, '3')},
  };
  // The line feed is part of the document: the digest below covers it, and the attestation embeds
  // the same text. Hashing the text without it would give a different result_sha256.
  const std::string manifest_text = write(base::Json(manifest)) + "\n";
  // Replaces three members and leaves the rest, so the job and lease values still agree with the
  // manifest.
  attestation.insert_or_assign("role", base::Json("provider"));
  attestation.insert_or_assign("result_sha256",
                               base::Json(base::sha256_hex(bytes_of(manifest_text))));
  attestation.insert_or_assign("result_manifest_document", base::Json(manifest_text));
  messages.push_back(message(tag, attestation));

  // Each message is checked before it is written, so a change that makes one unacceptable ends the
  // run with 1 instead of leaving a useless seed. Files written for earlier messages stay. An
  // accepted message gives two files with the same body, one per mode.
  for (const std::string& text : messages) {
    if (!db::valid_common_signing_message(bytes_of(text), fingerprint,
                                          fuzz::broker::fixed_public_key())) {
      std::fprintf(stderr, "a seed message is refused\n");
      return 1;
    }
    seed(folder, fuzz::broker::message_check, text);
    seed(folder, fuzz::broker::sign_path, text);
  }
  // Covers nesting, escapes, a two-byte UTF-8 character and 9007199254740991, which is 2^53 - 1.
  // Each text ends with the line feed the canonical reader wants. The string and the number are
  // not objects, but the target also runs every text through the plain parser and the writer.
  for (const char* text : {"{\"a\":1,\"b\":[null,true,false,{}]}\n", "\"a/\\u0001\\n\xc3\xa9\"\n",
                           "9007199254740991\n", "{\"B\":\"\\\\\\\"\",\"a\":{\"x\":[]}}\n"}) {
    seed(folder, fuzz::broker::canonical_text, text);
  }
  seed(folder, fuzz::broker::canonical_text, manifest_text);
  // The first byte is the size bound and the lowest bit of the second asks for a nonzero byte:
  // 0x41 allows the 65 bytes of the public key. The explicit length 2 matters in the seeds below,
  // where the second byte is zero and would otherwise end the string early.
  seed(folder, fuzz::broker::base64url_text,
       std::string("\x41\x01", 2) + fuzz::broker::fixed_public_key());
  // Sits exactly at its bound: 43 characters carry 258 bits, which is 32 bytes (0x20) and two
  // spare bits. The nonzero flag is off.
  seed(folder, fuzz::broker::base64url_text, std::string("\x20\x00", 2) + std::string(43, 'A'));
  // Four characters give three bytes, again exactly the bound.
  seed(folder, fuzz::broker::base64url_text, std::string("\x03\x00", 2) + "AAEC");
  return 0;
}
