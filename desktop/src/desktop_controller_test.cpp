// The controller's pure rules: League links, the navigation policy, download names, the
// language; and the League's entry and heartbeat against a fake local service, a fake product
// service and a fake signer.
#include "desktop/src/desktop_controller.hpp"

#include <gtest/gtest.h>

#include "base/testing/environment.hpp"
#include "base/testing/loopback_http.hpp"
#include "base/testing/waits.hpp"
#include "desktop/src/localization.hpp"
#include "desktop/src/testing/fixtures.hpp"
#include "vellox/testing/fake_planner.hpp"

namespace vellox_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string CHALLENGE(40, 'k');

TEST(LeagueLinks, TakeOnlyAWellFormedPass) {
  const std::string good = "vellox://league/join?challenge_id=" + UUID + "&challenge=" + CHALLENGE +
                           "&period=D-20261217T000000Z";
  const std::optional<LeagueJoin> join = parse_league_url(good + "&utm=x");
  ASSERT_TRUE(join);
  EXPECT_EQ(*join, (LeagueJoin{UUID, CHALLENGE, "D-20261217T000000Z"}));
  std::string upper = UUID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_league_url("vellox://league/join?challenge_id=" + upper +
                             "&challenge=" + CHALLENGE + "&period=W-20261217T000000Z")
                ->challenge_id,
            UUID);
  for (const std::string& bad : {"VELLOX://league/join?challenge_id=" + UUID +
                                     "&challenge=" + CHALLENGE + "&period=D-20261217T000000Z",
                                 "vellox://league/join/?challenge_id=" + UUID +
                                     "&challenge=" + CHALLENGE + "&period=D-20261217T000000Z",
                                 good + "&challenge=" + CHALLENGE, good + "&flag",
                                 "vellox://league/join?challenge_id=" + UUID + "&challenge=" +
                                     std::string(31, 'k') + "&period=D-20261217T000000Z",
                                 "vellox://league/join?challenge_id=" + UUID +
                                     "&challenge=" + CHALLENGE + "+" + "&period=D-20261217T000000Z",
                                 "vellox://league/join?challenge_id=" + UUID +
                                     "&challenge=" + CHALLENGE + "&period=M-20261217T000000Z",
                                 "vellox://league/join?challenge_id=" + UUID +
                                     "&challenge=" + CHALLENGE + "&period=D-2026121T000000Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_league_url(bad));
  }
}

TEST(Navigation, StaysOnTheServiceAndOpensOnlyClickedLinksOutside) {
  const std::string base = "http://127.0.0.1:4321";
  struct Case {
    std::string url;
    bool link;
    bool allow, external;
  };
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1:4321/league?x=1#y", false, true, false},
                                         {"http://localhost:4321/", true, false, false},
                                         {"http://127.0.0.1/", true, false, false},
                                         {"http://127.0.0.1:4322/", true, false, false},
                                         {"https://vellox.ai/help", true, false, true},
                                         {"https://vellox.ai/help", false, false, false},
                                         {"mailto:help@vellox.ai", true, false, true},
                                         {"file:///etc/passwd", true, false, false},
                                         {"http://example.com/", true, false, false}}) {
    SCOPED_TRACE(c.url);
    const NavigationDecision d = navigation_decision(c.url, base, c.link);
    EXPECT_EQ(d.allow, c.allow);
    EXPECT_EQ(d.open_externally, c.external);
  }
  EXPECT_EQ(installation_state("/Volumes/Vellox/Vellox AI.app"), "disk-image");
  EXPECT_EQ(installation_state("/private/var/folders/AppTranslocation/X/Vellox AI.app"),
            "disk-image");
  EXPECT_EQ(installation_state("/Applications/Vellox AI.app"), "installed");
}

TEST(ProductService, IdentificationHeadersOnlyForTheServiceItself) {
  const std::string host = "services.vellox.ai";
  EXPECT_EQ(
      product_service_headers("https://services.vellox.ai/v1/league/submissions", host).size(), 3u);
  EXPECT_EQ(product_service_headers("https://services.vellox.ai:443/v1/x", host).size(), 3u);
  for (const char* other :
       {"https://services.vellox.ai:8443/v1/x", "http://services.vellox.ai/v1/x",
        "https://user@services.vellox.ai/v1/x", "https://other.ai/v1/x"}) {
    EXPECT_TRUE(product_service_headers(other, host).empty()) << other;
  }
}

TEST(Downloads, NamesAreSafeAndNeverReplaceAFile) {
  const std::string fallback = "Vellox-0123abcd.vellox";
  EXPECT_EQ(safe_filename("../../etc/x.vellox", fallback), "x.vellox");
  EXPECT_EQ(safe_filename("..", fallback), fallback);
  EXPECT_EQ(safe_filename(std::string(241, 'a'), fallback), fallback);
  EXPECT_EQ(safe_filename(std::nullopt, fallback), fallback);
  base::testing::TempDir dir;
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"name.vellox", {"name.vellox", "name 2.vellox", "name 3.vellox"}},
           {"name", {"name", "name 2", "name 3"}},
           {"a.tar.gz", {"a.tar.gz", "a.tar 2.gz", "a.tar 3.gz"}}}) {
    for (const std::string& want : expected) {
      const fs::path chosen = available_destination(dir.path(), name);
      EXPECT_EQ(chosen.filename(), want);
      base::testing::write_file(chosen, "x");
    }
  }
}

TEST(Localization, NormalizesSavesAndFallsBack) {
  namespace L = VelloxLocalization;
  for (const auto& [tag, code] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{{" en_US ", "en"},
                                                                       {"PT-br", "pt"},
                                                                       {"zh_TW", "zh-Hant"},
                                                                       {"zh-hk-x", "zh-Hant"},
                                                                       {"ZH-Hans", "zh-Hans"},
                                                                       {"zh-SG", "zh-Hans"},
                                                                       {"no-bok", "nb"},
                                                                       {"-de", "de"},
                                                                       {"nn", std::nullopt},
                                                                       {"zh-cnx", std::nullopt},
                                                                       {"  ", std::nullopt}}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(L::normalize(tag), code);
  }
  base::testing::TempDir dir;
  EXPECT_EQ(L::save("ja", dir.path()), "ja");
  EXPECT_EQ(base::testing::read_file(dir / "app-locale.v1.json"), R"({"locale":"ja"})");
  EXPECT_EQ(base::testing::mode_of(dir / "app-locale.v1.json"), 0600u);
  for (const char* refused : {"JA", "ja-JP", "no", "zh-hans"}) {
    EXPECT_THROW(L::save(refused, dir.path()), L::SaveError);
  }
  EXPECT_EQ(L::saved(dir.path()), "ja");
  EXPECT_EQ(L::current(dir.path(), std::vector<std::string>{"sv"}), "ja");
  base::testing::write_file(dir / "app-locale.v1.json", "[1]");
  EXPECT_EQ(L::current(dir.path(), std::vector<std::string>{"nn-NO", "sv-SE", "en-US"}), "sv");
  L::detail::clear_selection();
  EXPECT_EQ(L::text(L::APP, "0000000000000000", "Hello {{name}} {{other}}", {{"{{name}}", "you"}}),
            "Hello you {{other}}");
}

// ---- The League -----------------------------------------------------------------------------

class WebViewRecord : public WebView {
 public:
  void set_user_script(const std::string&) override {}
  void load(const std::string& url) override {
    std::lock_guard lock(mutex);
    loads.push_back(url);
  }
  void evaluate(const std::string& script) override {
    std::lock_guard lock(mutex);
    scripts.push_back(script);
  }
  // The answer to `id`, once it has come.
  std::optional<std::string> answer(const std::string& id) {
    std::lock_guard lock(mutex);
    for (const std::string& script : scripts) {
      if (script.find("\"" + id + "\"") != std::string::npos) return script;
    }
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<std::string> scripts, loads;
};

class ShellRecord : public Shell {
 public:
  std::optional<fs::path> choose_folder() override { return std::nullopt; }
  void open_externally(const std::string&) override {}
  void reveal(const fs::path&) override {}
  void show_window() override {}
  bool relaunch() override { return false; }
  void terminate() override {}
  fs::path downloads_folder() override { return downloads; }
  fs::path downloads = "/nonexistent";
};

TEST(JobDownloads, LandInDownloadsUnderSafeNamesThatNeverReplaceAFile) {
  testing::Installation installation;
  base::testing::ScopedEnvironment environment(
      {{"HOME", installation.home.string()}, {"XDG_DATA_HOME", installation.data.string()}});
  const std::string job(32, 'a');
  base::testing::LoopbackHttpServer local([&](const base::testing::HttpRequestSeen& seen) {
    if (seen.target == "/api/v1/jobs/" + job + "/download") {
      return base::testing::HttpReply{
          .headers = {{"Content-Disposition", "attachment; filename=\"../../etc/x.vellox\""}},
          .body = "archive bytes"};
    }
    return base::testing::HttpReply{.status = 409,
                                    .body = R"({"detail":"download_not_available"})"};
  });
  auto main = std::make_shared<SerialQueue>("main");
  DesktopSettings settings;
  settings.bundle.path = installation.bundle;
  settings.telemetry.host = "127.0.0.1";
  auto web = std::make_shared<WebViewRecord>();
  auto shell = std::make_shared<ShellRecord>();
  shell->downloads = installation.home / "Downloads";
  fs::create_directories(shell->downloads);
  auto controller = DesktopController::create(
      {.service = ServiceController::create({.bundle = settings.bundle, .main = main}),
       .telemetry = VelloxTelemetry::create(ServiceController::state_directory(), settings, main),
       .settings = settings,
       .base_url = "http://127.0.0.1:" + std::to_string(local.port()),
       .web_view = web,
       .shell = shell,
       .main = main,
       .league_join = std::nullopt,
       .league_first = 3600s});
  const auto download = [&](const std::string& id, const std::string& of) {
    controller->receive(
        base::parse_json(R"({"type":"download-job","id":")" + id + R"(","jobId":")" + of + "\"}"));
    EXPECT_TRUE(base::testing::eventually([&] { return web->answer(id).has_value(); }, 20s));
    return web->answer(id).value_or("");
  };
  const std::string first = download("aaaaaaaa-0000-4000-8000-000000000001", job);
  EXPECT_NE(first.find("\"filename\":\"x.vellox\""), std::string::npos) << first;
  EXPECT_EQ(base::testing::read_file(shell->downloads / "x.vellox"), "archive bytes");
  EXPECT_EQ(base::testing::mode_of(shell->downloads / "x.vellox"), 0600u);
  const std::string second = download("aaaaaaaa-0000-4000-8000-000000000002", job);
  EXPECT_NE(second.find("\"filename\":\"x 2.vellox\""), std::string::npos) << second;
  EXPECT_NE(download("aaaaaaaa-0000-4000-8000-000000000003", std::string(32, 'b'))
                .find("The local export could not be downloaded."),
            std::string::npos);
  EXPECT_NE(download("aaaaaaaa-0000-4000-8000-000000000004", std::string(32, 'B'))
                .find("The download request was rejected."),
            std::string::npos);
  EXPECT_EQ(base::testing::names_in(shell->downloads).size(), 2u);
  controller.reset();
}

TEST(League, AnEntryIsMeasuredProvenSubmittedAndRecordedAndAHeartbeatForwardsProgress) {
  testing::Installation installation;
  base::testing::ScopedEnvironment environment(
      {{"HOME", installation.home.string()}, {"XDG_DATA_HOME", installation.data.string()}});
  // The signer stand-in answers each verb with a well-formed reply.
  installation.replace(
      installation.signer,
      "#!/bin/sh\nif [ \"$1\" = public-key ]; then echo '{\"format\":\"vellox-installation-key\","
      "\"schema\":1,\"public_key\":\"" +
          std::string(87, 'P') + "\",\"fingerprint\":\"" + std::string(64, 'f') +
          "\",\"assurance\":\"keychain\"}'; else echo '{\"format\":\"vellox-installation-"
          "signature\",\"schema\":1,\"signature\":\"" +
          std::string(86, 'S') + "\"}'; fi\n");

  // The local service: measurement, enrollment and agent status.
  std::mutex mutex;
  std::vector<base::testing::HttpRequestSeen> local_requests;
  std::atomic<int> metrics_status = 503;
  base::testing::LoopbackHttpServer local([&](const base::testing::HttpRequestSeen& seen) {
    {
      std::lock_guard lock(mutex);
      local_requests.push_back(seen);
    }
    if (seen.target == "/api/v1/health") return base::testing::HttpReply{};
    if (seen.target == "/api/v1/league/metrics") {
      if (metrics_status != 200) {
        return base::testing::HttpReply{
            .status = metrics_status,
            .body = R"({"detail":"league_measurement_temporarily_unavailable"})"};
      }
      return base::testing::HttpReply{
          .body = R"({"unique_model_bytes":10,"reclaimable_logical_bytes":4,"reclaimed_bytes":1,)"
                  R"("family_count":2,"artifact_count":3,"extra":1,"format_bytes":{"gguf":10,)"
                  R"("safetensors":0,"mlx":0,"adapters":0,"other":0},"inventory_root":")" +
                  std::string(64, 'b') + "\"}"};
    }
    if (seen.target == "/api/v1/native/league-enrollment") {
      return base::testing::HttpReply{.body = R"({"enrolled":true,"active":true})"};
    }
    if (seen.target == "/api/v1/razod/status") {
      return base::testing::HttpReply{
          .body = R"({"available":true,"peer_listener":true,"state":"degraded"})"};
    }
    return base::testing::HttpReply{.status = 404};
  });
  installation.replace(installation.runtime / "vellox-service",
                       "#!/bin/sh\necho '{\"format\":\"vellox-desktop-service\",\"version\":1,"
                       "\"host\":\"127.0.0.1\",\"port\":" +
                           std::to_string(local.port()) + ",\"pid\":'$$'}'\nexec sleep 600\n");
  auto main = std::make_shared<SerialQueue>("main");
  ServiceTimings timings;
  timings.shutdown_wait = 200ms;
  timings.watch_period = 600s;
  auto service = ServiceController::create(
      {.bundle = {.path = installation.bundle}, .timings = timings, .main = main});
  std::atomic<bool> ready = false;
  service->start(std::nullopt, [&](ServiceOutcome outcome) {
    ready = std::holds_alternative<std::string>(outcome);
  });
  ASSERT_TRUE(base::testing::eventually([&] { return ready.load(); }, 30s));

  vellox::testing::FakePlanner product(installation.root.path(), "services.vellox.test");
  product.reply_override = [&](const vellox::testing::FakePlannerRequest& request)
      -> std::optional<vellox::testing::FakePlannerReply> {
    if (request.path == "/v1/league/submissions") {
      return vellox::testing::FakePlannerReply{.content_type = "application/json",
                                               .body = R"({"published":true})"};
    }
    if (request.path == "/v1/league/heartbeats") {
      return vellox::testing::FakePlannerReply{
          .content_type = "application/json",
          .body =
              R"({"progress":{"last_entry_period_id":"D-20261217T000000Z","revoked_at":null}})"};
    }
    return std::nullopt;
  };
  DesktopSettings settings;
  settings.bundle.path = installation.bundle;
  settings.product_service = {.host = "services.vellox.test",
                              .ca_file = product.ca_file(),
                              .connect_to = {{.host = "services.vellox.test",
                                              .port = 443,
                                              .to_host = "127.0.0.1",
                                              .to_port = product.port()}}};
  settings.telemetry.host = "127.0.0.1";  // nothing answers there: events are dropped
  auto web = std::make_shared<WebViewRecord>();
  const std::string base_url = "http://127.0.0.1:" + std::to_string(local.port());
  const LeagueJoin join{UUID, CHALLENGE, "D-20261217T000000Z"};
  auto controller = DesktopController::create(
      {.service = service,
       .telemetry = VelloxTelemetry::create(installation.state, settings, main),
       .settings = settings,
       .base_url = base_url,
       .web_view = web,
       .shell = std::make_shared<ShellRecord>(),
       .main = main,
       .league_join = join,
       .league_first = 3600s});

  const auto submit = [&](const std::string& id, const std::string& tokens) {
    controller->receive(base::parse_json(
        R"({"type":"submit-league","id":")" + id + R"(","join":{"challenge_id":")" + UUID +
        R"(","challenge":")" + CHALLENGE +
        R"(","period_id":"D-20261217T000000Z"},"selectionTokens":)" + tokens + "}"));
  };
  // A pass that is not the pending one, or a bad token list, is refused at once.
  submit("11111111-1111-4111-8111-111111111111", "[\"" + std::string(64, 'A') + "\"]");
  ASSERT_TRUE(base::testing::eventually(
      [&] { return web->answer("11111111-1111-4111-8111-111111111111").has_value(); }, 10s));
  EXPECT_NE(
      web->answer("11111111-1111-4111-8111-111111111111")->find("The League pass was rejected."),
      std::string::npos);

  // A local service without a stable snapshot: three attempts, then the text that says so.
  const auto started = std::chrono::steady_clock::now();
  submit("22222222-2222-4222-8222-222222222222", "[]");
  ASSERT_TRUE(base::testing::eventually(
      [&] { return web->answer("22222222-2222-4222-8222-222222222222").has_value(); }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2250ms);
  EXPECT_NE(web->answer("22222222-2222-4222-8222-222222222222")
                ->find("could not obtain a stable local snapshot after three attempts"),
            std::string::npos);

  // Measured, proven, submitted and recorded: the product service's answer, the pass cleared.
  metrics_status = 200;
  submit("33333333-3333-4333-8333-333333333333", "[\"" + std::string(64, 'c') + "\"]");
  ASSERT_TRUE(base::testing::eventually(
      [&] { return web->answer("33333333-3333-4333-8333-333333333333").has_value(); }, 30s));
  EXPECT_EQ(*web->answer("33333333-3333-4333-8333-333333333333"),
            "window.__velloxNativeResolve(\"33333333-3333-4333-8333-333333333333\", true, "
            "{\"published\":true});");
  EXPECT_TRUE(controller->league_join_payload().is_null());
  const auto submissions = product.requests();
  ASSERT_FALSE(submissions.empty());
  const vellox::testing::FakePlannerRequest& sent = submissions.back();
  EXPECT_EQ(*sent.header("X-Vellox-Product-Namespace"), "ai");
  EXPECT_EQ(*sent.header("X-Vellox-Proof-Signature"), std::string(86, 'S'));
  EXPECT_EQ(*sent.header("X-Vellox-Body-SHA256"), base::sha256_hex(base::as_bytes(sent.body)));
  const base::Json body = base::parse_json(sent.body);
  EXPECT_EQ(body.at("metrics").at("app_version").as_string(), "1.2.3");
  EXPECT_FALSE(body.at("metrics").as_object().contains("extra"));
  EXPECT_EQ(body.at("device_key").at("assurance").as_string(), "keychain");
  EXPECT_EQ(body.at("installation_id").as_string(), service->installation_id());

  // A heartbeat with a verified peer listener, whose progress reaches the enrollment record.
  controller->receive(base::parse_json(
      R"({"type":"league-heartbeat","id":"44444444-4444-4444-8444-444444444444"})"));
  ASSERT_TRUE(base::testing::eventually(
      [&] { return web->answer("44444444-4444-4444-8444-444444444444").has_value(); }, 30s));
  EXPECT_NE(web->answer("44444444-4444-4444-8444-444444444444")->find("peer-online"),
            std::string::npos);
  const base::Json heartbeat = base::parse_json(product.requests().back().body);
  EXPECT_EQ(heartbeat.at("version").to_int64(), 2);
  EXPECT_TRUE(heartbeat.at("peer_listener_active").as_bool());
  ASSERT_TRUE(base::testing::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return local_requests.back().method == "POST" &&
               local_requests.back().body == R"({"period_id":"D-20261217T000000Z"})";
      },
      10s));
  EXPECT_EQ(local_requests.back().headers.at("x-vellox-native"), "brqfki-kjngcw-p5");
  controller.reset();
  service->stop();
}

}  // namespace
}  // namespace vellox_desktop
