// Which rule answers when several apply, over a real loopback server: the method, the path and
// its parameters, the body rule of the route's class, the media type, the stand-in's answer, and
// under control custody the admission, the limits and the response memory of each route.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/raw_client.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::ipc {
namespace {

namespace nr = network_runtime;

const std::string TOKEN(64, 'd');
const std::string ID(32, 'a');

struct Case {
  const char* method;
  std::string target;
  std::string body;
  bool json;  // sends "Content-Type: application/json"
  int status;
  const char* code;  // DOCUMENT: an answer that is no refusal; NOTHING: the empty 503
};

constexpr const char* DOCUMENT = nullptr;
constexpr const char* NOTHING = "";

class RoutePrecedenceTest : public ::testing::Test {
 protected:
  void start(std::shared_ptr<ControlCustody> custody) {
    server_.reset();
    auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(
            dir_.path() / ("state-" + std::to_string(++generation_)) / "agent-state.db",
            std::nullopt)));
    const auto primary = nr::NetworkProductRegistration::primary(nr::NetworkProductNamespace::Quarn,
                                                                 "1.2.3", 7, "linux-x64");
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    server_ = LoopbackIpcServer::bind_shared_on_port(
        std::make_shared<SharedAgent>(
            nr::SharedNetworkAgent::new_leased(std::move(downloads), primary, now)),
        TOKEN, 0, std::move(custody));
  }

  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + " body of " +
                   std::to_string(c.body.size()) + (c.json ? " json" : ""));
      std::string text = std::string(c.method) + " " + c.target +
                         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                         "\r\nX-Vellox-Razod-Session: " + TOKEN + "\r\n";
      if (c.json) text += "Content-Type: application/json\r\n";
      if (!c.body.empty()) text += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
      const int fd = testing::connect_loopback(server_->port());
      testing::send_bytes(fd, text + "\r\n" + c.body);
      const std::string raw = testing::read_to_end(fd);
      ::close(fd);
      EXPECT_EQ(testing::status_of(raw), c.status);
      const std::string body = testing::body_of(raw);
      if (c.code == DOCUMENT) {
        EXPECT_FALSE(body.starts_with("{\"error\"")) << body;
      } else if (*c.code == '\0') {
        EXPECT_EQ(body, "");
      } else {
        EXPECT_EQ(body, "{\"error\":\"" + std::string(c.code) + "\"}\n");
      }
    }
  }

  base::testing::TempDir dir_;
  int generation_ = 0;
  std::unique_ptr<LoopbackIpcServer> server_;
};

TEST_F(RoutePrecedenceTest, WithoutCustodyTheRouteDecidesInItsOrder) {
  start(nullptr);
  const std::string big(20481, ' ');
  check({
      // A method no route takes is refused whatever the path; a known one on a path that only
      // the other method takes is not found.
      {"PATCH", "/razod/v2/no-such-route", "", false, 405, "method_not_allowed"},
      {"POST", "/razod/v2/status", "", false, 404, "not_found"},
      {"GET", "/razod/v2/downloads/" + ID + "/cancel", "", false, 404, "not_found"},
      // Without custody the query is not part of the route.
      {"GET", "/razod/v2/status?x=1", "", false, 200, DOCUMENT},
      // The no-body classes: each route's own refusal, before its stand-in answers.
      {"GET", "/razod/v2/contribution", "x", false, 400, "unexpected_body"},
      {"GET", "/razod/v2/resources/preferences", "x", false, 400, "unexpected_request_body"},
      {"GET", "/razod/v2/resources/preferences", "", false, 403,
       "common_resource_preferences_unauthorized"},
      {"GET", "/razod/v2/common-agent/lease", "", false, 403, "common_agent_state_unauthorized"},
      {"POST", "/razod/v2/native-worker/stop", "x", false, 400, "unexpected_request_body"},
      // The body rule comes before the preview id's shape...
      {"GET", "/razod/v2/smart-offload/previews/zz", "x", false, 400, "unexpected_body"},
      // ...but a download or quarn item whose id or action is wrong is no route at all.
      {"POST", "/razod/v2/downloads/" + std::string(31, 'a') + "/cancel", "x", false, 404,
       "not_found"},
      {"POST", "/razod/v2/downloads/" + ID + "/discard", "x", false, 400, "unexpected_body"},
      {"POST", "/razod/v2/quarn/modules/" + std::string(33, 'a') + "/status", "x", false, 404,
       "not_found"},
      {"POST", "/razod/v2/quarn/runtimes/" + ID + "/status/x", "", false, 404, "not_found"},
      {"POST", "/razod/v2/quarn/modulesx", "{}\n", true, 404, "not_found"},
      {"POST", "/razod/v2/quarn/runtimes/" + ID + "/materialize", "x", false, 400,
       "unexpected_body"},
      {"POST", "/razod/v2/quarn/modules", "{}\n", false, 415, "unsupported_media_type"},
      {"POST", "/razod/v2/k2k/coverage/other", "{}\n", true, 404, "not_found"},
      // The JSON class: the media type first, then the route's own reading.
      {"POST", "/razod/v2/native-model/start", "{}\n", false, 415, "unsupported_media_type"},
      {"POST", "/razod/v2/native-model/start", "{ }", true, 400, "invalid_request"},
      // A prompt contract meets the fixed answer; anything else is no request.
      {"POST", "/razod/v2/native-model/start", "{\"text\":\"hi\"}\n", true, 409,
       "native_model_not_admitted"},
      {"POST", "/razod/v2/native-model/start", "{\"repetitions\":2,\"text\":\"hi\"}\n", true, 409,
       "native_model_not_admitted"},
      {"POST", "/razod/v2/native-model/start", "{\"repetitions\":null,\"text\":\"hi\"}\n", true,
       400, "invalid_request"},
      {"POST", "/razod/v2/native-model/start", "{\"extra\":1,\"text\":\"hi\"}\n", true, 400,
       "invalid_request"},
      {"POST", "/razod/v2/native-model/start", "{\"repetitions\":2}\n", true, 400,
       "invalid_request"},
      {"POST", "/razod/v2/native-model/start", "{\"repetitions\":-1,\"text\":\"hi\"}\n", true, 400,
       "invalid_request"},
      {"POST", "/razod/v2/content-bindings", big, false, 415, "unsupported_media_type"},
      {"POST", "/razod/v2/content-bindings", big, true, 413, "request_too_large"},
      {"POST", "/razod/v2/negotiate", "{}\n", false, 415, "unsupported_media_type"},
      // The contract bodies: the media type, then the body, then the caller.
      {"POST", "/razod/v2/resources/preferences", "{}\n", false, 415, "unsupported_media_type"},
      {"POST", "/razod/v2/resources/preferences", "x", true, 400, "invalid_json"},
      {"POST", "/razod/v2/common-agent/mutations", "{}\n", false, 415, "unsupported_media_type"},
      {"POST", "/razod/v2/common-agent/mutations/transitions", "x", true, 400, "invalid_json"},
      {"POST", "/razod/v2/common-agent/operations", "{}\n", true, 400, "invalid_contract"},
      {"POST", "/razod/v2/common-agent/revocations", "{} \n", true, 400, "noncanonical_json"},
      // Without a common state store behind it a well-formed request meets the store's absence
      // only once its caller passed.
      {"POST", "/razod/v2/common-agent/revocations",
       "{\"authority_id\":\"a\",\"format\":\"vellox-common-agent-revocation-request\","
       "\"product\":\"quarn\",\"revision_id\":\"r\",\"version\":1}\n",
       true, 403, "common_agent_state_unauthorized"},
      {"POST", "/razod/v2/common-agent/mutations/", "x", true, 404, "not_found"},
      // The requester's collected body is read by the requester itself, not by its route's row.
      {"POST", "/razod/v2/compute/requester", "{}\n", false, 415, "unsupported_media_type"},
      {"POST", "/razod/v2/compute/requester", "{}\n", true, 400,
       "common_compute_requester_invalid"},
  });
}

TEST_F(RoutePrecedenceTest, UnderCustodyAdmissionAndLimitsFollowTheRoute) {
  start(std::make_shared<ByteBudgetCustody>(std::size_t{1} << 30));
  check({
      // Not admitted before the query or the method is looked at.
      {"GET", "/razod/v2/no-such-route?x", "", false, 503, "native_control_path_unqualified"},
      {"GET", "/razod/v2/contribution", "", false, 503, "native_control_path_unqualified"},
      {"POST", "/razod/v2/common-agent/mutations", "{}\n", true, 503,
       "native_control_path_unqualified"},
      {"POST", "/razod/v2/negotiate", "{}\n", true, 503, "native_control_path_unqualified"},
      {"POST", "/razod/v2/compute/requester", "{}\n", true, 503, "native_control_path_unqualified"},
      // The admitted route answers after the custody's own body limit.
      {"GET", "/razod/v2/resources/preferences", "", false, 403,
       "common_resource_preferences_unauthorized"},
      {"POST", "/razod/v2/resources/preferences", std::string(4097, ' '), false, 413,
       "request_too_large"},
      {"POST", "/razod/v2/resources/preferences", std::string(4096, ' '), true, 400,
       "invalid_json"},
      // A route without a body limit takes none, whatever its own refusal would say.
      {"POST", "/razod/v2/native-worker/stop", "x", false, 400, "unexpected_body"},
      {"GET", "/razod/v2/network", "x", false, 400, "unexpected_body"},
      {"POST", "/razod/v2/downloads/" + ID + "/discard", "", false, 403,
       "content_namespace_forbidden"},
      // The product routes' limits, ahead of the media type.
      {"POST", "/razod/v2/products", std::string(4097, ' '), false, 413, "request_too_large"},
      {"POST", "/razod/v2/products/release", std::string(4097, ' '), false, 413,
       "request_too_large"},
      {"POST", "/razod/v2/products/renew", std::string(32769, ' '), false, 413,
       "request_too_large"},
      {"POST", "/razod/v2/products/renew", std::string(32768, ' '), false, 415,
       "unsupported_media_type"},
      {"POST", "/razod/v2/compute/product-authorizations", std::string(32769, ' '), false, 413,
       "request_too_large"},
      {"POST", "/razod/v2/content-bindings", std::string(20481, ' '), false, 413,
       "request_too_large"},
      {"POST", "/razod/v2/native-model/start", std::string(4096, ' '), false, 415,
       "unsupported_media_type"},
  });
  // Without product inference the product routes, the network status among them, are not
  // admitted.
  start(std::make_shared<ByteBudgetCustody>(std::size_t{1} << 30, false));
  check({
      {"GET", "/razod/v2/network", "", false, 503, "native_control_path_unqualified"},
      {"POST", "/razod/v2/content-bindings", "{}\n", true, 503, "native_control_path_unqualified"},
      {"GET", "/razod/v2/status", "", false, 200, DOCUMENT},
  });
}

TEST_F(RoutePrecedenceTest, EachRouteReservesItsResponseMemory) {
  // Below the product routes' reservation: they and the download list are refused unanswered,
  // every other request (an unknown one too) reserves the smaller amount.
  start(std::make_shared<ByteBudgetCustody>(4718583));
  check({
      {"GET", "/razod/v2/network", "", false, 503, NOTHING},
      {"POST", "/razod/v2/products/release", "", true, 503, NOTHING},
      {"GET", "/razod/v2/downloads", "", false, 503, NOTHING},
      {"GET", "/razod/v2/status", "", false, 200, DOCUMENT},
      {"GET", "/razod/v2/no-such-route", "", false, 503, "native_control_path_unqualified"},
  });
  start(std::make_shared<ByteBudgetCustody>(27721719));
  check({
      {"GET", "/razod/v2/downloads", "", false, 503, NOTHING},
      {"GET", "/razod/v2/network", "", false, 200, DOCUMENT},
  });
  start(std::make_shared<ByteBudgetCustody>(2555895));
  check({{"GET", "/razod/v2/no-such-route", "", false, 503, NOTHING}});
}

}  // namespace
}  // namespace vellox_razod_agent::ipc
