// Updates end to end: the headless host checks and installs against a loopback update host
// (HTTPS under a test authority, a manifest signed with a test key, the disk image in the
// platform's stand-in form), hands over to the real updater and quits; the updater replaces the
// application and reopens it. Also the manifest's rules one by one.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/ed25519.hpp"
#include "base/testing/waits.hpp"
#include "desktop/src/desktop_controller.hpp"
#include "desktop/src/testing/fixtures.hpp"
#include "platform/testing/bundles.hpp"
#include "vellox/testing/fake_planner.hpp"

namespace vellox_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string HOST = "updates.vellox.test";
// Part of the signed text as well as a member of the document, so the manifest and the host's
// settings must both use this value.
const std::string KEY_ID = "vx-update-prod-ed25519-2026-11";
// A fixed key gives the same key pair on every run, and the static local builds it once, on first
// use.
const base::testing::Ed25519TestKey& update_key() {
  static const base::testing::Ed25519TestKey key(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  return key;
}

// A change to a field here is signed along with the rest, because document() works out the text
// anew on each call. A change to the finished JSON isn't, and the tests use both ways.
struct Manifest {
  std::string version = "1.3.0";
  std::int64_t build = 43;
  std::string sha256;
  std::int64_t bytes = 0;
  std::vector<std::string> notes = {"Faster restores.", "Fixes."};
  std::string download_url = "https://" + HOST + "/api/downloads/macos";

  // The signed lines, written out here as the update service writes them.
  std::string canonical() const {
    // The order and the newlines are part of what is signed. The platform, the minimum system and
    // the publishing time appear as literals both here and in document(), so they have to change
    // together or the signature covers other values than the document shows. With the default
    // notes the text ends in "2", "Faster restores." and "Fixes.", each on its own line.
    std::string text = "vellox-update-v1\n" + KEY_ID + "\nmacos-arm64\n" + version + "\n" +
                       std::to_string(build) + "\n13.0\n" + download_url + "\n" + sha256 + "\n" +
                       std::to_string(bytes) + "\n2026-12-01T00:00:00Z\n0\n" +
                       std::to_string(notes.size()) + "\n";
    for (const std::string& note : notes) text += note + "\n";
    return text;
  }
  base::JsonObject document(std::optional<std::string> signed_text = std::nullopt) const {
    // Passing other text gives a well-formed signature that doesn't belong to the fields, which is
    // how the end-to-end test makes its tampered manifest.
    const auto signature = update_key().sign(signed_text.value_or(canonical()));
    base::JsonArray list;
    for (const std::string& note : notes) list.push_back(base::Json(note));
    return {{"format", base::Json("vellox-update")},
            {"schema", base::Json(1)},
            {"platform", base::Json("macos-arm64")},
            {"version", base::Json(version)},
            {"build", base::Json(build)},
            {"minimum_macos", base::Json("13.0")},
            {"download_url", base::Json(download_url)},
            {"sha256", base::Json(sha256)},
            {"bytes", base::Json(bytes)},
            {"published_at", base::Json("2026-12-01T00:00:00Z")},
            {"unsigned", base::Json(false)},
            {"release_notes", base::Json(std::move(list))},
            {"update_key_id", base::Json(KEY_ID)},
            {"update_signature", base::Json(base::base64_encode(signature))}};
  }
};

// Only the manifest test uses these; the end-to-end test gives its host the same name and key
// through the environment.
DesktopSettings settings() {
  DesktopSettings s;
  s.update_host.host = HOST;
  s.update_key_id = KEY_ID;
  s.update_public_key = base::base64_encode(update_key().public_key());
  return s;
}

TEST(UpdateManifest, EveryRuleAndTheSignature) {
  Manifest m;
  m.sha256 = std::string(64, 'a');
  m.bytes = 10;
  const auto valid = [](const base::JsonObject& document) {
    const std::optional<UpdateManifest> decoded =
        decode_update_manifest(base::write_json(base::Json(document)));
    // Decoding and the security check count as one answer, so a case below may be turned away by
    // either of them.
    return decoded && VelloxUpdateSecurity::valid(*decoded, settings());
  };
  // The unchanged document has to pass first, or the refusals below would prove nothing.
  EXPECT_TRUE(valid(m.document()));
  struct Case {
    std::string name;
    std::function<void(base::JsonObject&)> change;
  };
  // Each change is made after signing. For a signed field the signature then no longer fits: it
  // was made over 10 bytes, and the changed document says 11.
  for (const Case& c : std::vector<Case>{
           {"schema 2", [](auto& d) { d.insert_or_assign("schema", base::Json(2)); }},
           {"another platform",
            [](auto& d) { d.insert_or_assign("platform", base::Json("macos-x64")); }},
           {"minimum 14.0",
            [](auto& d) { d.insert_or_assign("minimum_macos", base::Json("14.0")); }},
           {"upper-case digest",
            [](auto& d) { d.insert_or_assign("sha256", base::Json(std::string(64, 'A'))); }},
           {"unsigned", [](auto& d) { d.insert_or_assign("unsigned", base::Json(true)); }},
           {"a changed signed field", [](auto& d) { d.insert_or_assign("bytes", base::Json(11)); }},
           {"another key id",
            [](auto& d) { d.insert_or_assign("update_key_id", base::Json("x")); }},
           {"build as text", [](auto& d) { d.insert_or_assign("build", base::Json("43")); }},
           {"build 1.5", [](auto& d) { d.insert_or_assign("build", base::Json(1.5)); }},
           {"no release notes",
            [](auto& d) { d.insert_or_assign("release_notes", base::Json::array()); }},
           {"a short signature",
            [](auto& d) {
              // An Ed25519 signature has 64 bytes, so this one is a single byte short while still
              // being proper base64.
              d.insert_or_assign("update_signature",
                                 base::Json(base::base64_encode(base::Bytes(63))));
            }},
           {"a missing key", [](auto& d) { d.erase("published_at"); }}}) {
    SCOPED_TRACE(c.name);
    // A new document for each case, so that one change doesn't carry over into the next.
    base::JsonObject document = m.document();
    c.change(document);
    EXPECT_FALSE(valid(document));
  }
  // A note of 240 characters passes, 241 fails; a non-ASCII note fails even when signed over its
  // UTF-8 bytes.
  Manifest longest = m;
  // The notes are changed before signing, so the signature is good on both sides of the limit and
  // length alone decides.
  longest.notes = {std::string(240, 'n')};
  EXPECT_TRUE(valid(longest.document()));
  longest.notes = {std::string(241, 'n')};
  EXPECT_FALSE(valid(longest.document()));
  Manifest accented = m;
  // The last letter takes two bytes in UTF-8, both outside ASCII.
  accented.notes = {"Schneller \xc3\xbc"};
  EXPECT_FALSE(valid(accented.document()));
  Manifest version = m;
  // Signed anew as well: three numbers pass, with more than one digit too, and two numbers don't.
  version.version = "10.0.12";
  EXPECT_TRUE(valid(version.document()));
  version.version = "1.2";
  EXPECT_FALSE(valid(version.document()));
}

TEST(Updates, TheHostChecksInstallsAndHandsOverToTheUpdater) {
  testing::Installation installation;
  fs::remove(installation.runtime / "vellox-razod-agent");  // a quicker start: no agent
  // Signing follows the removal above, as it follows the writes for the new application below, so
  // each bundle is signed in its final state. Both get the same identifier and the same third
  // argument.
  platform::testing::sign_bundle(installation.bundle, "ai.vellox.local", "QJ4WMR7KZN");

  // The image holds version 1.3.0, whose program leaves a mark when the updater reopens it.
  const fs::path volume = installation.root / "volume";
  const fs::path marker = installation.root / "reopened";
  const fs::path image = installation.root / "update.dmg";
  {
    const fs::path app = volume / "Vellox AI.app";
    fs::create_directories(app / "Contents" / "MacOS");
    fs::create_directories(app / "Contents" / "Resources");
    // Build 43 agrees with the manifest's default and is one above the installed 42, which makes
    // it an update.
    base::testing::write_file(app / "Contents" / "Info.plist", testing::info_plist("1.3.0", "43"));
    // The redirection creates the marker even when the program gets no arguments, so its existence
    // alone shows that the new program ran.
    base::testing::write_file(app / "Contents" / "MacOS" / "Vellox AI",
                              "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n", 0755);
    platform::testing::sign_bundle(app, "ai.vellox.local", "QJ4WMR7KZN");
    platform::testing::write_disk_image(image, volume);
  }
  // The digest, the size and the download reply all come from this one string, so the manifest
  // describes exactly the bytes that are served.
  const std::string image_bytes = base::testing::read_file(image);
  Manifest manifest;
  manifest.sha256 = base::sha256_hex(base::as_bytes(image_bytes));
  manifest.bytes = static_cast<std::int64_t>(image_bytes.size());

  // Atomic because the test changes it while the reply function, which the server calls for
  // incoming requests, reads it.
  std::atomic<bool> tampered = true;
  vellox::testing::FakePlanner server(installation.root.path(), HOST);
  // Set before the host starts, so its first request already meets these replies. The manifest is
  // built anew for each request, and so the flag takes effect without a restart of the server.
  server.reply_override = [&](const vellox::testing::FakePlannerRequest& request)
      -> std::optional<vellox::testing::FakePlannerReply> {
    if (request.path == "/updates/macos-arm64.json") {
      const std::string body = base::write_json(base::Json(
          tampered ? manifest.document(manifest.canonical() + "x") : manifest.document()));
      return vellox::testing::FakePlannerReply{.content_type = "application/json", .body = body};
    }
    if (request.path == "/api/downloads/macos") {
      return vellox::testing::FakePlannerReply{.content_type = "application/x-apple-diskimage",
                                               .body = image_bytes};
    }
    if (request.path == "/api/telemetry") {
      // 202 is one of the two statuses that the telemetry code takes as received.
      return vellox::testing::FakePlannerReply{
          .status = 202, .content_type = "application/json", .body = "{}"};
    }
    return std::nullopt;
  };
  // The update and telemetry names are the same host, so one server sees both kinds of request.
  // The address points the connection at the loopback port, and the CA file lets the server's
  // certificate be accepted.
  testing::Host host(installation.environment(
      {{"VELLOX_DESKTOP_UPDATE_HOST", HOST},
       {"VELLOX_DESKTOP_TELEMETRY_HOST", HOST},
       {"VELLOX_DESKTOP_CA_FILE", server.ca_file().string()},
       {"VELLOX_DESKTOP_ADDRESS", "127.0.0.1:" + std::to_string(server.port())},
       {"VELLOX_DESKTOP_UPDATE_PUBLIC_KEY", base::base64_encode(update_key().public_key())},
       {"VELLOX_DESKTOP_UPDATE_KEY_ID", KEY_ID}}));
  // Asserted, not just expected, because the rest can't work without a running host; the lines
  // seen so far help to explain a failure.
  ASSERT_TRUE(host.expect("window-ready ", 90s)) << ::testing::PrintToString(host.seen);

  // The host puts this id into its answers. All three messages share it, so an answer is matched
  // to its message by order, and each must be read before the next message is sent.
  const std::string id = "0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
  host.send(R"(message {"type":"check-for-updates","id":")" + id + "\"}");
  // The page gets a general message and a false result, with nothing about the signature. The
  // comparison is exact, so a change of wording shows up here.
  EXPECT_EQ(host.expect("evaluate ", 30s),
            "window.__velloxNativeResolve(\"" + id +
                "\", false, \"The update service is temporarily unavailable.\");");
  tampered = false;
  host.send(R"(message {"type":"check-for-updates","id":")" + id + "\"}");
  const std::optional<std::string> check = host.expect("evaluate ", 30s);
  // Stops here when there is no answer, because the next lines dereference it.
  ASSERT_TRUE(check);
  EXPECT_NE(check->find("\"update_available\":true"), std::string::npos) << *check;
  EXPECT_NE(check->find("\"latest_build\":43"), std::string::npos);
  EXPECT_NE(check->find("\"current_build\":42"), std::string::npos);

  host.send(R"(message {"type":"install-update","id":")" + id + "\"}");
  // The answer has to come before "terminated": expect() uses up lines as it reads, so the other
  // order would fail.
  EXPECT_EQ(host.expect("evaluate ", 60s),
            "window.__velloxNativeResolve(\"" + id +
                "\", true, {\"status\":\"installing\",\"version\":\"1.3.0\"});");
  EXPECT_TRUE(host.expect("terminated", 90s));  // the application quits for the updater
  EXPECT_EQ(host.wait(), 0);

  const fs::path status = installation.state / "updates" / "update-status.json";
  // The updater goes on after the host has exited, so the test polls for the marker. If it never
  // appears, the updater's own status file is printed as the explanation.
  ASSERT_TRUE(base::testing::eventually([&] { return fs::exists(marker); }, 60s))
      << (fs::exists(status) ? base::testing::read_file(status) : std::string("no status"));
  // Read without another wait, so the status must be on disk by the time the application is
  // reopened. It also stays there: the reopened program is the script above, which doesn't report
  // and remove it as the desktop's telemetry would.
  EXPECT_EQ(base::parse_json(base::testing::read_file(status)).at("status").as_string(),
            "installed");
  EXPECT_NE(base::testing::read_file(installation.bundle / "Contents" / "Info.plist")
                .find("<string>1.3.0</string>"),
            std::string::npos);
  // Both the folder and the updater in it are open to their owner only.
  EXPECT_EQ(base::testing::mode_of(installation.state / "updates"), 0700u);
  EXPECT_EQ(base::testing::mode_of(installation.state / "updates" / "VelloxUpdater"), 0700u);

  // Every step was reported, none more.
  std::vector<std::string> events;
  // The host has exited by now, so the list is complete only if its sends were finished before
  // that. Other events, such as the opening of the application, are passed over.
  for (const auto& request : server.requests()) {
    if (request.path != "/api/telemetry") continue;
    const base::Json event = base::parse_json(request.body);
    if (event.at("event_type").as_string() != "update") continue;
    events.push_back(event.at("feature").as_string() + " " + event.at("outcome").as_string());
  }
  // Each event is its own request, sent at once: they may arrive in any order.
  std::vector<std::string> expected{"update_check started",    "update_check failed",
                                    "update_check started",    "update_check available",
                                    "update_download started", "update_download completed",
                                    "update_install started"};
  std::sort(events.begin(), events.end());
  // Sorting both sides compares them without regard to order but still counts repeats:
  // "update_check started" must occur twice, for the tampered and the good manifest. No
  // "update_install installed" is expected, since the script that was reopened sends no telemetry.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace vellox_desktop
