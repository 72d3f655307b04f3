/*
 * Pins the Product Service client at its edges: settings read from the environment, request
 * headers, the installation proof, the rule for an acceptable endpoint URL, and a POST with a
 * bounded answer. The settings tests change a variable and read again, so an expectation depends
 * on the value set just before it. The POST test speaks TLS to a local fake server through a
 * connection override, which lets the URL keep the service's host name while the socket goes to
 * loopback. Its steps are ordered: refused options come first, while the server's request list
 * must still be empty, and the proxy check reuses the last reply the loop installed.
 */
#include "vellox/desktop_core/product_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/environment.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/testing/fake_planner.hpp"

namespace vellox::desktop_core::product_service {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(ProductService, SettingsComeFromTheEnvironmentAndRefuseWhatCouldBendAUrl) {
  // The CA file and the address are set from the start, so the first reading with false shows that
  // they are ignored, not merely absent.
  base::testing::ScopedEnvironment env({{"VELLOX_PRODUCT_SERVICE_HOST", std::nullopt},
                                        {"VELLOX_PRODUCT_SERVICE_CA_FILE", "/etc/extra.pem"},
                                        {"VELLOX_PRODUCT_SERVICE_ADDRESS", "127.0.0.1:8443"}});
  // The development settings count only where the build allows them.
  ProductServiceSettings plain = product_service_settings(false);
  EXPECT_EQ(plain.host, DEFAULT_PRODUCT_SERVICE_HOST);
  EXPECT_FALSE(plain.root_bundle.has_value());
  EXPECT_TRUE(plain.connect_to.empty());
  const ProductServiceSettings development = product_service_settings(true);
  EXPECT_EQ(development.root_bundle, std::filesystem::path("/etc/extra.pem"));
  ASSERT_EQ(development.connect_to.size(), 1u);
  EXPECT_EQ(development.connect_to[0].host, DEFAULT_PRODUCT_SERVICE_HOST);
  EXPECT_EQ(development.connect_to[0].port, 443);
  EXPECT_EQ(development.connect_to[0].to_host, "127.0.0.1");
  EXPECT_EQ(development.connect_to[0].to_port, 8443);

  struct Case {
    std::string host;
    std::optional<std::string> expected;  // none: refused
  };
  // An empty value counts as unset and capitals are lowered. A port, a path, user information, a
  // leading hyphen, an empty label and a trailing dot are each refused.
  for (const Case& c :
       {Case{"", std::string(DEFAULT_PRODUCT_SERVICE_HOST)},
        Case{"Staging.Vellox.AI", "staging.vellox.ai"}, Case{"10.0.0.7", "10.0.0.7"},
        Case{"staging.vellox.ai:8443", std::nullopt}, Case{"evil.example/path", std::nullopt},
        Case{"user@staging.vellox.ai", std::nullopt}, Case{"-staging.vellox.ai", std::nullopt},
        Case{"staging..vellox.ai", std::nullopt}, Case{"staging.vellox.ai.", std::nullopt}}) {
    SCOPED_TRACE(c.host);
    env.set("VELLOX_PRODUCT_SERVICE_HOST", c.host);
    if (c.expected) {
      EXPECT_EQ(product_service_settings(false).host, *c.expected);
    } else {
      // The host is judged even with development settings off, and a bad one throws instead of
      // falling back to the default.
      EXPECT_THROW(product_service_settings(false), std::invalid_argument);
    }
  }
  // The last row left a refused host behind. Without this reset the calls below would throw
  // because of the host, whatever the address was.
  env.set("VELLOX_PRODUCT_SERVICE_HOST", std::nullopt);
  // In turn: no port, a name in place of a numeric address, port 0, a port above 65535, and a port
  // with a letter in it.
  for (const char* address :
       {"127.0.0.1", "localhost:8443", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:84a3"}) {
    SCOPED_TRACE(address);
    env.set("VELLOX_PRODUCT_SERVICE_ADDRESS", address);
    EXPECT_THROW(product_service_settings(true), std::invalid_argument);
    // The same malformed address is no error when development settings are off.
    EXPECT_NO_THROW(product_service_settings(false));
  }
}

TEST(ProductService, IdentificationHeadersAreAFreshListEachTime) {
  HeaderList first = product_service_headers();
  // Changes the first list, so a list shared between calls would show X-Extra in the second
  // result. ElementsAre also fixes the order and the count.
  first.emplace_back("X-Extra", "1");
  EXPECT_THAT(product_service_headers(), ElementsAre(Pair("X-Vellox-Product-Namespace", "ai"),
                                                     Pair("X-Vellox-Product-Audience", "vellox-ai"),
                                                     Pair("X-Vellox-Component-Version", "1.0.0")));
}

TEST(ProductService, HostSettingAndEndpointRule) {
  {
    base::testing::ScopedEnvironment unset;
    unset.set(std::string(PRODUCT_SERVICE_HOST_VARIABLE), std::nullopt);
    EXPECT_EQ(product_service_host(), DEFAULT_PRODUCT_SERVICE_HOST);
  }
  {
    base::testing::ScopedEnvironment set;
    set.set(std::string(PRODUCT_SERVICE_HOST_VARIABLE), "Services.Vellox.TEST");
    EXPECT_EQ(product_service_host(), "services.vellox.test");
  }
  {
    base::testing::ScopedEnvironment set;
    set.set(std::string(PRODUCT_SERVICE_HOST_VARIABLE), "");
    EXPECT_EQ(product_service_host(), DEFAULT_PRODUCT_SERVICE_HOST);
  }
  // The underscore in "h_x" is refused too, although it has no special meaning in a URL.
  for (const char* refused : {"host:8443", "user@host", "host/path", "h_x"}) {
    base::testing::ScopedEnvironment set;
    set.set(std::string(PRODUCT_SERVICE_HOST_VARIABLE), refused);
    EXPECT_THROW(product_service_host(), std::invalid_argument) << refused;
  }

  const std::string path = "/v1/feedback";
  // Scheme and host match in either letter case, and a bare "?" or "#" with nothing after it
  // counts as no query or fragment.
  for (const char* url : {"https://h.test/v1/feedback", "HTTPS://H.Test/v1/feedback",
                          "https://h.test/v1/feedback?", "https://h.test/v1/feedback#"}) {
    EXPECT_TRUE(is_product_service_endpoint(url, "h.test", path)) << url;
  }
  // Parts that would change nothing are refused as well, such as the default port 443 written out,
  // an empty port or empty user information. The path is compared exactly, so a trailing slash or
  // "V1" fails, and "h.test.evil" shows that a matching host prefix is not enough.
  for (const char* url :
       {"http://h.test/v1/feedback", "https://h.test:443/v1/feedback",
        "https://h.test:/v1/feedback", "https://@h.test/v1/feedback",
        "https://u:p@h.test/v1/feedback", "https://h.test/v1/feedback/",
        "https://h.test/V1/feedback", "https://h.test/v1/feedback?a",
        "https://h.test/v1/feedback#a", "https://h.test/v1/feedback#?", "https://other/v1/feedback",
        "https://h.test.evil/v1/feedback", "https://[::1]/v1/feedback", "h.test/v1/feedback"}) {
    EXPECT_FALSE(is_product_service_endpoint(url, "h.test", path)) << url;
  }
}

TEST(ProductService, InstallationProof) {
  // One millisecond short of 12:00:01 UTC, so rounding would give 1767268801 instead of the
  // expected 1767268800.
  const auto noon = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) +
                    std::chrono::hours(12) + std::chrono::milliseconds(999);
  const InstallationProof empty = InstallationProof::create({}, noon);
  // The SHA-256 of zero bytes: an empty body is hashed like any other.
  EXPECT_EQ(empty.body_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty.timestamp, "1767268800");  // the fraction is cut off, not rounded
  const InstallationProof again = InstallationProof::create({}, noon);
  // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 bits a character,
  // rounded up.
  EXPECT_EQ(again.nonce.size(), 43u);
  // Body and time are the same in both proofs, so the nonce cannot be derived from those two
  // alone.
  EXPECT_NE(again.nonce, empty.nonce);
  EXPECT_EQ(again.nonce.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The order of the pairs is part of the expectation, and the method is POST although no argument
  // names it.
  EXPECT_THAT(empty.signer_parameters("/v1/feedback", "id"),
              ElementsAre(Pair("method", "POST"), Pair("path", "/v1/feedback"),
                          Pair("body_sha256", empty.body_sha256), Pair("timestamp", "1767268800"),
                          Pair("nonce", empty.nonce), Pair("installation_id", "id")));
  // The signature text goes into its header as given; this one is plainly not a signature.
  EXPECT_THAT(empty.headers("not checked"),
              ElementsAre(Pair("X-Vellox-Body-SHA256", empty.body_sha256),
                          Pair("X-Vellox-Proof-Timestamp", "1767268800"),
                          Pair("X-Vellox-Proof-Nonce", empty.nonce),
                          Pair("X-Vellox-Proof-Signature", "not checked")));
}

TEST(ProductService, BoundedPostReturnsEveryStatus) {
  base::testing::TempDir dir;
  testing::FakePlanner server(dir.path(), "services.vellox.test");
  base::TlsClientContext tls;
  tls.add_trust_anchors(server.ca_file());
  const PostOptions options{.timeout_seconds = 5,
                            .tls_context = &tls,
                            .max_response_bytes = 100,
                            .connect_to = {{.host = "services.vellox.test",
                                            .port = 443,
                                            .to_host = "127.0.0.1",
                                            .to_port = server.port()}}};
  // The URL names no port, so HTTPS implies 443, which is the port the connection override is
  // keyed on.
  const std::string url = "https://services.vellox.test/v4/family-sessions";
  const base::Bytes body{'{', '}'};
  for (std::int64_t bound : {0, -1}) {
    PostOptions bad = options;
    bad.max_response_bytes = bound;
    EXPECT_THAT([&] { post_bytes(url, body, {}, bad); },
                ::testing::ThrowsMessage<std::invalid_argument>(
                    "Product Service response bound is invalid"));
  }
  PostOptions untimed = options;
  untimed.timeout_seconds = 0;
  EXPECT_THAT(
      [&] { post_bytes(url, body, {}, untimed); },
      ::testing::ThrowsMessage<std::invalid_argument>("Product Service timeout is invalid"));
  // The refusals above must come before any traffic, so the server has seen nothing yet.
  EXPECT_TRUE(server.requests().empty());
  // size is what the server sends, returned is how much of it the caller gets back.
  struct Case {
    int status;
    std::size_t size;
    std::size_t returned;
  };
  // With a bound of 100, a body of 100 bytes arrives whole, while one of 5000 is cut to 101: the
  // extra byte lets a caller tell an overlong answer from one that just fits. Redirects and errors
  // come back as ordinary results.
  for (const Case& c : std::vector<Case>{{200, 100, 100},
                                         {200, 5000, 101},
                                         {301, 3, 3},
                                         {302, 3, 3},
                                         {303, 3, 3},
                                         {307, 3, 3},
                                         {308, 3, 3},
                                         {404, 4, 4},
                                         {500, 0, 0}}) {
    SCOPED_TRACE(c.status);
    // Captures c by value because the reply stays installed after the loop, when a reference to c
    // would dangle; the proxy check below still uses it.
    server.reply_override = [c](const testing::FakePlannerRequest&) {
      // Every reply carries a Location, so a client that followed redirects would show up as a
      // second request.
      return std::optional(testing::FakePlannerReply{
          .status = c.status,
          .content_type = "text/plain",
          .body = std::string(c.size, 'x'),
          .headers = {{"Location", "https://services.vellox.test/v3/plans"}}});
    };
    const std::size_t before = server.requests().size();
    const PostResult result = post_bytes(url, body, {{"X-Test", "1"}}, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body.size(), c.returned);
    ASSERT_EQ(server.requests().size(), before + 1);  // never followed
    EXPECT_EQ(server.requests().back().path, "/v4/family-sessions");
    EXPECT_EQ(*server.requests().back().header("X-Test"), "1");
  }
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  // The environment now names a proxy on port 1. Getting the fake server's 500 instead of a
  // transport error shows that this POST does not go through it.
  EXPECT_EQ(post_bytes(url, body, {}, options).status, 500);  // the last answer above
  ::unsetenv("https_proxy");
  PostOptions nowhere = options;
  nowhere.connect_to[0].to_port = 1;
  try {
    post_bytes(url, body, {}, nowhere);
    ADD_FAILURE() << "no error";
  } catch (const ProductServiceTransportError& error) {
    EXPECT_STREQ(error.what(), "Product Service is unreachable");
    // The HTTP client's own failure must be nested inside. With nothing nested, rethrow_if_nested
    // would return quietly and this expectation would fail.
    EXPECT_THROW(std::rethrow_if_nested(error), base::http_client::Error);
  }
}

}  // namespace
}  // namespace vellox::desktop_core::product_service
