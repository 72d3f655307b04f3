// A stand-in for the remote pack planner, for the tests of the planner client and of archive
// creation: real TLS on 127.0.0.1 under a certificate authority made for the test, the planner's
// documents signed with an RSA key made for the test, every request recorded.
//
// It answers each exchange with exactly the signed document its request calls for (a plan, a
// challenge, a commit, a family capability, a page commit, a receipt), choosing the first
// candidate of a plan target and the smallest measured recipe elsewhere. Tests bend the answers
// through `tamper` (the claims before signing) and `reply_override` (the whole reply). Any other
// POST path is answered by `reply_override` alone (404 when it gives nothing), so that tests of the
// other product-service clients can stand this server in for the product service.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace vellox::testing {

// An RSA key pair made in the test.
class TestRsaKey {
 public:
  explicit TestRsaKey(int bits);
  // A key read from its PKCS#8 PEM text.
  explicit TestRsaKey(std::string_view private_key_pem);
  ~TestRsaKey();
  TestRsaKey(const TestRsaKey&) = delete;
  TestRsaKey& operator=(const TestRsaKey&) = delete;
  // Standard base64 of the DER SubjectPublicKeyInfo, as a planner key table holds it.
  std::string public_key_base64() const;
  // RSASSA-PKCS1-v1_5 over SHA-256.
  base::Bytes sign(std::string_view message) const;
  void* native_handle() const noexcept { return key_; }

 private:
  void* key_ = nullptr;
};

// The one 3072-bit planner key of the test process (made on first use: key generation is slow).
const TestRsaKey& planner_test_key();
inline constexpr std::string_view TEST_PLANNER_KEY_ID = "vx-planner-test-rsa";

// The development planner key: fixed, so that a development build of the service can carry its
// public half (build_security) and trust a loopback planner that signs with it. Never in a
// release build.
const TestRsaKey& development_planner_key();
inline constexpr std::string_view DEVELOPMENT_PLANNER_KEY_ID = "vx-planner-development-rsa";

// The canonical planner JSON of the protocol: keys sorted, "," and ":", ASCII escapes, no newline.
std::string planner_canonical(const base::Json& value);
std::string planner_sha256(const base::Json& value);
// "YYYY-MM-DDTHH:MM:SSZ" of a time.
std::string planner_time(std::chrono::system_clock::time_point when);

// A signed planner envelope holding `claims_text` as its payload.
std::string signed_envelope(std::string_view format, std::int64_t schema,
                            std::string_view claims_text,
                            const TestRsaKey& key = planner_test_key(),
                            std::string_view key_id = TEST_PLANNER_KEY_ID);

// A certificate authority made for the test and a server certificate it issued for `host` (and
// for 127.0.0.1). `ca_file` is the authority's certificate in PEM, for the client's trust store.
class TestCertificateAuthority {
 public:
  TestCertificateAuthority(const std::filesystem::path& folder, const std::string& host);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;
  const std::filesystem::path& ca_file() const noexcept { return ca_file_; }
  // The server's key and certificate, as PEM.
  const std::string& server_key_pem() const noexcept { return server_key_pem_; }
  const std::string& server_certificate_pem() const noexcept { return server_certificate_pem_; }

 private:
  std::filesystem::path ca_file_;
  std::string server_key_pem_;
  std::string server_certificate_pem_;
};

struct FakePlannerRequest {
  std::string method;
  std::string path;
  std::string query = {};                                    // the target's query string, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  const std::string* header(std::string_view name) const;  // without regard to case
};

struct FakePlannerReply {
  int status = 200;
  std::optional<std::string> content_type;  // none: no Content-Type header at all
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
  // When set, the body goes out one byte at a time with this pause before each byte.
  std::chrono::milliseconds trickle{0};
};

class FakePlanner {
 public:
  FakePlanner(const std::filesystem::path& folder, std::string host);
  ~FakePlanner();  // stops the server and joins its threads
  FakePlanner(const FakePlanner&) = delete;
  FakePlanner& operator=(const FakePlanner&) = delete;

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept;
  const std::filesystem::path& ca_file() const noexcept;

  // Settings of the answers; change them before the exchange they are meant for.
  std::string installation_id_hash = std::string(64, 'a');
  std::string policy_version = "policy-test-000001";
  std::string key_id = std::string(TEST_PLANNER_KEY_ID);
  // The key that signs the answers (none: planner_test_key()).
  const TestRsaKey* signing_key = nullptr;
  std::chrono::seconds lease{240};
  std::chrono::seconds capability_lease{3600};
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  // The recipe templates of a family capability.
  base::JsonArray templates;
  // Called with the path, the request body and the claims before they are signed.
  std::function<void(const std::string& path, const base::Json& request, base::Json& claims)>
      tamper;
  // When it returns a reply, that reply goes out instead.
  std::function<std::optional<FakePlannerReply>(const FakePlannerRequest&)> reply_override;

  // Every request so far, in order.
  std::vector<FakePlannerRequest> requests() const;

  // The answer the planner gives a request (what the server sends unless overridden).
  FakePlannerReply answer(const FakePlannerRequest& request);

  // The public key table that verifies this planner's documents.
  std::vector<std::pair<std::string, std::string>> key_table() const;

  struct Impl;

 private:
  std::string host_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
  std::vector<FakePlannerRequest> requests_;
};

}  // namespace vellox::testing
