/*
 * Runs the models for pull selection, source, command, download and download list through tables
 * of documents, each paired with the outcome expected from validation. An outcome is "ok", or a
 * path followed by an error type or a rule's message; "-" is the path for a rule about the
 * document as a whole. The builders source() and download() give valid documents, and the cases
 * change a copy, so a failure points at the changed member. The source document is also embedded
 * in the pull command and the download record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_test_support.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using namespace testing;

TEST(RazodDownload, SelectionPathFollowsItsMode) {
  constexpr const char* safe = "-: File selection requires a safe repository path";
  constexpr const char* only = "-: Only file selection accepts a repository path";
  const auto selection = [](const char* text) { return parse_json(text); };
  // Checks on a single member come before the rule that ties path to mode. A path of 513
  // characters in file mode therefore reports string_too_long and not the repository path message,
  // and an empty path in repository mode reports string_too_short although that mode takes no path
  // at all. The longest accepted path has 512 characters.
  check(razod_pull_selection(),
        {
            {"empty object", selection("{}"), "ok"},
            {"one file", selection(R"({"mode":"file","path":"model/weights.gguf"})"), "ok"},
            {"longest path",
             edited(selection(R"({"mode":"file"})"),
                    [](Json& s) { s["path"] = std::string(512, 'a'); }),
             "ok"},
            {"file without a path", selection(R"({"mode":"file"})"), safe},
            {"file with null path", selection(R"({"mode":"file","path":null})"), safe},
            {"absolute path", selection(R"({"mode":"file","path":"/etc/passwd"})"), safe},
            {"parent segment", selection(R"({"mode":"file","path":"a/../b"})"), safe},
            {"repository with a path", selection(R"({"mode":"repository","path":"a"})"), only},
            {"auto with a path", selection(R"({"path":"a"})"), only},
            {"path of 513",
             edited(selection(R"({"mode":"file"})"),
                    [](Json& s) { s["path"] = std::string(513, 'a'); }),
             "path: <string_too_long>"},
            {"empty path", selection(R"({"mode":"repository","path":""})"),
             "path: <string_too_short>"},
            {"other mode", selection(R"({"mode":"folder"})"), "mode: <enum>"},
        });
  // An empty object is enough because both members have defaults. raw() still shows the null path,
  // unlike the to_json() dump of the pull command below.
  const base::model::Record record = razod_pull_selection().validate(selection("{}"));
  EXPECT_EQ(base::write_json(record.raw()), R"({"mode":"auto","path":null})");
}

// The repository is taken unchecked, so the table of malformed names can use the same builder.
Json source(const std::string& repository) {
  Json s = parse_json(R"({"provider":"huggingface","requested_revision":"main"})");
  s["repository"] = repository;
  return s;
}

TEST(RazodDownload, PullCommandNamesARepositoryOfTwoParts) {
  const std::string part96 = std::string(96, 'a');
  std::vector<Case> cases;
  // Each part may have up to 96 characters, so the longest name is 96 + 1 + 96 = 193. A part of 97
  // plus "/b" is only 99 long, under the total limit, so the pattern has to reject it. A part may
  // end in a dot but not start with one. The last row guards against an end anchor that also
  // matches before a final newline.
  for (const auto& [repository, ok] : std::vector<std::pair<std::string, bool>>{
           {"a/b", true},
           {part96 + "/" + part96, true},
           {"org/name.", true},
           {"org/n_-.x", true},
           {"ab", false},
           {"a//b", false},
           {"a/b/c", false},
           {"-a/b", false},
           {"a/.b", false},
           {std::string(97, 'a') + "/b", false},
           {"a/b\n", false},
       }) {
    // The expected error depends on the length first: "ab" has 2 characters and is too short
    // before its missing slash matters, while "a//b" has 4 and reaches the pattern.
    cases.push_back({"repository", source(repository),
                     ok ? "ok"
                        : (repository.size() < 3 || repository.size() > 193
                               ? (repository.size() < 3 ? "repository: <string_too_short>"
                                                        : "repository: <string_too_long>")
                               : "repository: <string_pattern_mismatch>")});
  }
  check(razod_pull_source(), cases);
  // A rule that fails inside the nested selection is reported under the key "selection" instead of
  // "-".
  check(
      razod_pull_source(),
      {
          {"any revision text",
           edited(source("a/b"), [](Json& s) { s["requested_revision"] = "v1.0 / ü"; }), "ok"},
          {"revision of 201",
           edited(source("a/b"), [](Json& s) { s["requested_revision"] = std::string(201, 'r'); }),
           "requested_revision: <string_too_long>"},
          {"other provider", edited(source("a/b"), [](Json& s) { s["provider"] = "github"; }),
           "provider: <enum>"},
          {"selection failing its rule",
           edited(source("a/b"), [](Json& s) { s["selection"] = parse_json(R"({"path":"x"})"); }),
           "selection: Only file selection accepts a repository path"},
      });

  // Format and version are left out on purpose; the dump below shows that the model fills them in.
  Json command = parse_json(R"({"mode":"auto","target":"model"})");
  command["source"] = source("org/model");
  const base::model::Record record = razod_pull_command().validate(command);
  // Sent with its null members left out.
  EXPECT_EQ(
      base::write_json(record.to_json()),
      R"({"format":"vellox-razod-pull-request","version":2,"source":{"provider":"huggingface",)"
      R"("repository":"org/model","requested_revision":"main"},"mode":"auto","target":"model"})");
  check(razod_pull_command(),
        {
            {"no mode", edited(command, [](Json& c) { c.as_object().erase("mode"); }),
             "mode: <missing>"},
            {"no target", edited(command, [](Json& c) { c.as_object().erase("target"); }),
             "target: <missing>"},
            {"version 1", edited(command, [](Json& c) { c["version"] = 1; }),
             "version: <literal_error>"},
            {"unknown keys dropped", edited(command, [](Json& c) { c["priority"] = 1; }), "ok"},
        });
}

// Builds a record that is valid for the statuses and modes used below. Its sources add up to the
// 15 downloaded bytes, 5 from organization seeds and 10 from the origin, and the 7 discarded bytes
// stay outside that sum. Peer, LAN and relay bytes are zero, which keeps the same record valid in
// direct mode.
Json download(const char* status, const char* mode = "auto") {
  Json d = parse_json(
      R"({"format":"vellox-razod-download","version":2,"id":"0123456789abcdef0123456789abcdef",)"
      R"("target":"model","stage":"fetch","logical_bytes":100,"required_transport_bytes":100,)"
      R"("local_reused_bytes":0,"downloaded_bytes":15,"uploaded_bytes":0,)"
      R"("sources":{"peer_bytes":0,"lan_bytes":0,"organization_seed_bytes":5,)"
      R"("managed_seed_bytes":0,"origin_bytes":10,"relay_bytes":0,"discarded_bytes":7},)"
      R"("rates":{"download_bytes_per_second":1,"upload_bytes_per_second":0},)"
      R"("cancel_requested":false,"created_at":"2026-12-19T06:00:00Z"})");
  d["source"] = source("org/model");
  d["status"] = status;
  d["mode"] = mode;
  // The copy makes the comparisons below compare text; on two const char pointers, == would
  // compare addresses.
  const std::string s = status;
  // These three statuses need a completion time, and a download still in progress must not have
  // one.
  if (s == "completed" || s == "failed" || s == "cancelled") {
    d["finished_at"] = "2026-12-19T06:10:00Z";
  }
  if (s == "failed") d["error"] = "origin_unavailable";
  return d;
}

TEST(RazodDownload, RecordAccountsItsBytesAndItsEnd) {
  constexpr const char* sum = "-: Razod source accounting does not match downloaded bytes";
  constexpr const char* direct = "-: Direct mode cannot account peer or relay bytes";
  constexpr const char* terminal = "-: Razod terminal status and completion time disagree";
  constexpr const char* only_failed = "-: Only a failed Razod download may expose an error";
  // Returns an edit that changes one source and the total together, so a case can keep or break
  // the sum on purpose. Starting from 15 bytes, ("peer_bytes", 10, 25) balances, while
  // ("peer_bytes", 1, 15) leaves the total one byte short. The inner lambda outlives this call, so
  // it captures copies.
  const auto sources = [](const char* key, std::int64_t value, std::int64_t downloaded) {
    return [key, value, downloaded](Json& d) {
      d["sources"][key] = value;
      d["downloaded_bytes"] = downloaded;
    };
  };
  // Counting the discarded bytes would give 15 + 7 = 22, which must fail. With 1 peer byte in
  // direct mode and a total still at 15, two rules are broken and the sum message is expected, so
  // the sum has to be checked before the direct mode rule.
  check(
      razod_download(),
      {
          {"downloading", download("downloading"), "ok"},
          {"completed", download("completed"), "ok"},
          {"failed", download("failed"), "ok"},
          {"cancelled while asked to",
           edited(download("cancelled"), [](Json& d) { d["cancel_requested"] = true; }), "ok"},
          {"nothing received, some discarded",
           edited(download("queued"),
                  [](Json& d) {
                    // With no source bytes left the total must be 0, even though 7 bytes remain
                    // discarded.
                    d["sources"]["organization_seed_bytes"] = 0;
                    d["sources"]["origin_bytes"] = 0;
                    d["downloaded_bytes"] = 0;
                  }),
           "ok"},
          {"discarded counted in",
           edited(download("queued"), [](Json& d) { d["downloaded_bytes"] = 22; }), sum},
          {"peer bytes in auto", edited(download("queued"), sources("peer_bytes", 10, 25)), "ok"},
          {"seeds and origin in direct", download("verifying", "direct"), "ok"},
          {"lan bytes in direct", edited(download("queued", "direct"), sources("lan_bytes", 1, 16)),
           direct},
          {"relay bytes in direct",
           edited(download("queued", "direct"), sources("relay_bytes", 1, 16)), direct},
          {"sum and direct both broken",
           edited(download("queued", "direct"), sources("peer_bytes", 1, 15)), sum},
          {"counters near the int64 limit",
           edited(download("queued"),
                  [](Json& d) {
                    // These two counters alone add up to more than an int64 can hold. The ordinary
                    // accounting message is expected, so the rule can't depend on a plain int64
                    // addition, whose overflow is undefined.
                    d["sources"]["organization_seed_bytes"] = INT64_MAX;
                    d["sources"]["origin_bytes"] = INT64_MAX;
                    d["downloaded_bytes"] = INT64_MAX;
                  }),
           sum},
          {"completed without a finish",
           edited(download("completed"), [](Json& d) { d["finished_at"] = nullptr; }), terminal},
          {"downloading with a finish",
           edited(download("downloading"),
                  [](Json& d) { d["finished_at"] = "2026-12-19T06:10:00Z"; }),
           terminal},
          {"failed without an error",
           edited(download("failed"), [](Json& d) { d["error"] = nullptr; }),
           "-: A failed Razod download requires a public error"},
          {"completed with an error",
           edited(download("completed"), [](Json& d) { d["error"] = "policy_denied"; }),
           only_failed},
          {"downloading with an error",
           edited(download("downloading"), [](Json& d) { d["error"] = "operation_failed"; }),
           only_failed},
          {"unknown error", edited(download("failed"), [](Json& d) { d["error"] = "disk_full"; }),
           "error: <enum>"},
          {"resolved revision",
           edited(download("queued"),
                  [](Json& d) { d["resolved_revision"] = std::string(40, 'a'); }),
           "ok"},
          {"uppercase revision",
           edited(download("queued"),
                  [](Json& d) { d["resolved_revision"] = std::string(40, 'A'); }),
           "resolved_revision: <string_pattern_mismatch>"},
          {"revision of 64",
           edited(download("queued"),
                  [](Json& d) { d["resolved_revision"] = std::string(64, 'a'); }),
           "resolved_revision: <string_pattern_mismatch>"},
          {"id of 31", edited(download("queued"), [](Json& d) { d["id"] = std::string(31, 'a'); }),
           "id: <string_pattern_mismatch>"},
          {"uppercase id",
           edited(download("queued"), [](Json& d) { d["id"] = std::string(32, 'A'); }),
           "id: <string_pattern_mismatch>"},
          {"created of 19",
           edited(download("queued"), [](Json& d) { d["created_at"] = std::string(19, 't'); }),
           "created_at: <string_too_short>"},
          {"created of 40",
           edited(download("queued"), [](Json& d) { d["created_at"] = std::string(40, 't'); }),
           "ok"},
          {"created of 41",
           edited(download("queued"), [](Json& d) { d["created_at"] = std::string(41, 't'); }),
           "created_at: <string_too_long>"},
          {"empty stage", edited(download("queued"), [](Json& d) { d["stage"] = ""; }),
           "stage: <string_too_short>"},
          {"stage of 64",
           edited(download("queued"), [](Json& d) { d["stage"] = std::string(64, 's'); }), "ok"},
      });
}

TEST(RazodDownload, ListHoldsAtMostAThousandValidRecords) {
  // Repeats one record n times; with n = 0 the "downloads" key is still there, holding an empty
  // array. The long lists pass with identical ids, so the list does not require them to differ.
  const auto list_of = [](std::size_t n, const Json& record) {
    Json l = parse_json(R"({"format":"vellox-razod-download-list","version":2})");
    l["downloads"] = Json(base::JsonArray(n, record));
    return l;
  };
  const Json good = download("completed");
  // One byte against sources of 15 breaks the accounting rule and nothing else.
  const Json bad = edited(good, [](Json& d) { d["downloaded_bytes"] = 1; });
  // The limit is inclusive: 1000 records pass and 1001 fail. In the last case the error path
  // carries a zero-based index, so replacing the second record gives "downloads.1".
  check(razod_download_list(),
        {
            {"empty", list_of(0, good), "ok"},
            {"a thousand", list_of(1000, good), "ok"},
            {"a thousand and one", list_of(1001, good), "downloads: <too_long>"},
            {"one bad record",
             edited(list_of(3, good), [&](Json& l) { l["downloads"].as_array()[1] = bad; }),
             "downloads.1: Razod source accounting does not match downloaded bytes"},
        });
}

}  // namespace
}  // namespace vellox::console::razod
