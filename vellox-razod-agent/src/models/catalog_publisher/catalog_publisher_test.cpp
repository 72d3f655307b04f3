/*
 * Runs the publishers against child processes and checks the results: most tests write a shell
 * script that plays the service, and a few run the real service program. The fixture keeps a
 * staged model inside the catalog's incoming folder, and a script saves its stdin and arguments to
 * files, so a test can prove what was sent and whether a child started. Two helpers turn a thrown
 * failure into an optional code for comparison. A successful publication uses up the staging
 * session, so the loops put it back between rounds. The last tests call the output reader and the
 * response parser directly, without a child.
 */
#include "vellox-razod-agent/src/models/catalog_publisher/catalog_publisher.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/models/catalog_publisher/testing/staged_model.hpp"

namespace vellox_razod_agent::catalog_publisher {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::read_file;
using base::testing::write_file;
using E = TransportPublicationError;
using R = CoverageRelayError;
using Clock = std::chrono::steady_clock;

// Parentheses matter here: braces would make a string of two characters instead of 32. The same
// value names the session folder and is passed as the download id.
const std::string DOWNLOAD(32, 'd');
// The smallest chunk the catalog takes.
constexpr std::uint64_t CHUNK = 65536;

// Stands in for the staging store. The folder's existence is its whole verification; the download
// id and the plan are ignored, so an empty folder also passes.
class FixedSession : public StagedSessions {
 public:
  explicit FixedSession(fs::path path) : path_(std::move(path)) {}
  fs::path verified_session_path(std::string_view, const transport::TransportPlan&) const override {
    // This is a plain runtime_error, which publication_error does not catch. A test that expects
    // Integrity for a missing session therefore also proves that the publisher translates foreign
    // exceptions.
    if (!fs::is_directory(path_)) throw std::runtime_error("session not verified");
    return path_;
  }

 private:
  fs::path path_;
};

// An empty result means the body returned normally. An exception of another type passes through
// and fails the test, so an unexpected error cannot be mistaken for success.
std::optional<E> publication_error(const std::function<void()>& body) {
  try {
    body();
  } catch (const TransportPublicationFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// Follows the same contract as publication_error for the relay's own failure type; a
// TransportPublicationFailure thrown by a relay read would escape.
std::optional<R> relay_error(const std::function<void()>& body) {
  try {
    body();
  } catch (const CoverageRelayFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// A catalog, a staged session in its ".incoming" and scripts that stand in for the service.
class CatalogPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder is resolved first because the publisher works with fully resolved paths
    // and the request test compares them as text. With a symbolic link in the temporary path the
    // strings would differ.
    catalog_ = fs::canonical(dir_.path()) / "catalog";
    session_ = catalog_ / ".incoming" / DOWNLOAD;
    fs::create_directories(session_);
    // The weights are two chunks of 65536 bytes and 18928 bytes more, so their length is not a
    // multiple of the chunk size.
    staged_ = testing::stage_raw_model(
        session_, {{"config.json", "{\"layers\":2}\n"}, {"weights.bin", std::string(150000, 'w')}},
        CHUNK);
  }

  // A fake service: `body` runs under /bin/sh with SESSION, STDIN_COPY and DIR set.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = fs::canonical(dir_.path()) / name;
    // The preamble drains stdin before the body runs, so a body can feed the saved request to the
    // real service again. The .args file is also the evidence that the child started at all. Both
    // files carry the script's name, so reusing a name overwrites them.
    write_file(path,
               "#!/bin/sh\nSESSION='" + session_.string() + "'\nDIR='" +
                   fs::canonical(dir_.path()).string() + "'\ncat > \"$DIR/" + name +
                   ".stdin\"\necho \"$@\" > \"$DIR/" + name + ".args\"\n" + body + "\n",
               0755);
    return path;
  }
  std::string stdin_of(const std::string& name) {
    return read_file(fs::canonical(dir_.path()) / (name + ".stdin"));
  }
  // The answer the service gives for the staged plan, canonical.
  std::string answer(const std::function<void(JsonObject&)>& change = {}) const {
    JsonObject object{{"artifact_ids", Json(JsonArray{Json(staged_.artifact_id)})},
                      {"format", Json("vellox-catalog-publication-response")},
                      {"physical_bytes", Json(staged_.plan.totals.physical_bytes)},
                      {"publication", Json::object()},
                      {"revision_id", Json(staged_.plan.revision_id)},
                      {"version", Json(1)}};
    // The change is made before serialising, so an altered answer is still canonical and gets
    // refused for its content, not its form.
    if (change) change(object);
    return canonical_document(Json(std::move(object)));
  }
  fs::path answer_file(const std::string& text) {
    // A fresh number per call keeps the text of earlier scripts intact. Scripts print the file
    // with cat, so the bytes reach the pipe without passing through shell quoting.
    const fs::path path = dir_.path() / ("answer-" + std::to_string(++answers_));
    write_file(path, text);
    return path;
  }
  PublishedTransport publish(const fs::path& program, const std::atomic<bool>& cancelled) {
    // A new publisher per call takes the program's identity as the file stands now. Tests about a
    // program changed after verification must therefore hold their own publisher instead of using
    // this helper.
    CatalogReceivePublisher publisher =
        CatalogReceivePublisher::open_with_arguments(program, {}, catalog_);
    return publisher.publish(DOWNLOAD, staged_.plan, FixedSession(session_), cancelled);
  }
  std::optional<E> publish_failure(const fs::path& program) {
    // The flag stays false, so a returned code comes from the program's behaviour and not from a
    // cancellation.
    std::atomic<bool> cancelled{false};
    return publication_error([&] { publish(program, cancelled); });
  }
  PublishedTransport expected() const {
    return {staged_.plan.revision_id, {staged_.artifact_id}, staged_.plan.totals.physical_bytes};
  }

  base::testing::TempDir dir_;
  fs::path catalog_;
  fs::path session_;
  // Also keeps the staged file contents, which lets a test stage the same model again after a
  // child has consumed the session.
  testing::StagedModel staged_;
  int answers_ = 0;
};

TEST_F(CatalogPublisherTest, TheServiceReceivesTheStagedModelIntoItsCatalog) {
  std::atomic<bool> cancelled{false};
  const PublishedTransport published = publish(VELLOX_SERVICE_PROGRAM, cancelled);
  EXPECT_EQ(published, expected());
  // The session must be gone: a staging left in place counts as a failed publication even when the
  // child's answer is good.
  EXPECT_FALSE(fs::exists(session_));
  // The catalog now holds the manifest byte for byte: what an answer lost later is judged by.
  EXPECT_EQ(read_file(catalog_ / "manifests" / (staged_.artifact_id + ".json")), staged_.manifest);
}

TEST_F(CatalogPublisherTest, TheRequestIsOneCanonicalDocumentAndTheModeFlagTheLastArgument) {
  const fs::path program =
      script("capture", "cat '" + answer_file(answer()).string() + "'; rm -rf \"$SESSION\"");
  CatalogReceivePublisher publisher =
      CatalogReceivePublisher::open_with_arguments(program, {"--first", "two"}, catalog_);
  std::atomic<bool> cancelled{false};
  EXPECT_EQ(publisher.publish(DOWNLOAD, staged_.plan, FixedSession(session_), cancelled),
            expected());
  // The catalog and the session travel as absolute paths, and the whole plan is embedded in the
  // request.
  const Json request(JsonObject{{"catalog", Json(catalog_.string())},
                                {"download_id", Json(DOWNLOAD)},
                                {"format", Json("vellox-catalog-publication-request")},
                                {"incoming", Json(session_.string())},
                                {"plan", staged_.plan.to_json()},
                                {"version", Json(1)}});
  // Compared as bytes, so key order, whitespace and the final line feed all count, not just the
  // parsed value.
  EXPECT_EQ(stdin_of("capture"), canonical_document(request));
  // The configured arguments come first and the mode flag is appended; echo joins them with single
  // spaces and ends the line.
  EXPECT_EQ(read_file(dir_.path() / "capture.args"), "--first two --razod-catalog-publish\n");
}

TEST_F(CatalogPublisherTest, AnswersThatDoNotReadAsTheCanonicalResponseFailTheCheck) {
  const std::string good = answer();
  std::string spaced = good;
  // The ten characters of the key and its colon become eleven with one added space. The parsed
  // value stays the same, so only the check of the canonical form can refuse it.
  spaced.replace(spaced.find("\"version\":"), 10, "\"version\": ");
  const std::string big = answer([](JsonObject& o) { o.insert_or_assign("revision_id", ""); });
  // The document is measured with an empty revision_id. Each 'r' needs no escape and adds one
  // byte, so this many of them bring the answer to exactly 4194304 bytes, and one more goes over.
  const std::size_t pad = MAX_PUBLICATION_ANSWER_BYTES - big.size();
  const std::string exact =
      answer([&](JsonObject& o) { o.insert_or_assign("revision_id", std::string(pad, 'r')); });
  // Guards the arithmetic above; if padding changed the length in another way, the two boundary
  // rows would no longer test the boundary.
  ASSERT_EQ(exact.size(), MAX_PUBLICATION_ANSWER_BYTES);
  const std::string over =
      answer([&](JsonObject& o) { o.insert_or_assign("revision_id", std::string(pad + 1, 'r')); });
  struct Case {
    std::string name;
    std::string output;
    std::optional<E> failure;
  };
  // The first row is the one success: an answer of exactly the maximum size is accepted, although
  // its revision_id is a run of 'r' and not the plan's. The others fail on size, canonical form or
  // members, and all of these report Integrity.
  const std::vector<Case> cases = {
      {"exact", exact, std::nullopt},
      {"empty", "", E::Integrity},
      {"over", over, E::Integrity},
      {"spaced", spaced, E::Integrity},
      {"no-line-feed", good.substr(0, good.size() - 1), E::Integrity},
      {"out-of-order",
       "{\"format\":\"vellox-catalog-publication-response\",\"artifact_ids\":[],"
       "\"physical_bytes\":0,\"publication\":{},\"revision_id\":\"r\",\"version\":1}\n",
       E::Integrity},
      {"extra", answer([](JsonObject& o) { o.insert_or_assign("zzz", 1); }), E::Integrity},
      {"array-publication",
       answer([](JsonObject& o) { o.insert_or_assign("publication", Json::array()); }),
       E::Integrity},
      {"format", answer([](JsonObject& o) { o.insert_or_assign("format", "other"); }),
       E::Integrity},
      {"version", answer([](JsonObject& o) { o.insert_or_assign("version", 2); }), E::Integrity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child takes the staging over as the service does, so only the answer decides; the
    // catalog does not hold the model, so nothing is recognised either.
    const fs::path program = script(
        c.name, "cat '" + answer_file(c.output).string() + "'; mv \"$SESSION\" \"$DIR/taken\"");
    EXPECT_EQ(publish_failure(program), c.failure);
    // Moving the folder back restores the staged files without staging again. The rename throws if
    // the child did not take the session, so a script that never ran cannot pass unnoticed.
    fs::rename(dir_.path() / "taken", session_);
  }
}

TEST_F(CatalogPublisherTest, AFailingChildOrAStagingLeftInPlaceIsAFailedPublication) {
  const std::string good = answer_file(answer()).string();
  struct Case {
    std::string name;
    std::string body;
    E failure;
  };
  // All three print a good answer. The first two also remove the staging, so only the way the
  // child ended (exit status 1, or a signal to itself) can cause the failure. The third exits with
  // 0 and fails because the session is still there.
  const std::vector<Case> cases = {
      {"exit-one", "cat '" + good + "'; rm -rf \"$SESSION\"; exit 1", E::Integrity},
      {"killed", "cat '" + good + "'; rm -rf \"$SESSION\"; kill -9 $$", E::Integrity},
      {"staging-left", "cat '" + good + "'", E::Integrity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(publish_failure(script(c.name, c.body)), c.failure);
    // An empty folder is enough for the next round, since FixedSession only looks for a directory
    // and these scripts do not read the staged files.
    fs::create_directories(session_);
  }
}

TEST_F(CatalogPublisherTest, AChildThatReceivedTheModelButLostItsAnswerHasPublished) {
  // The real service receives the model, then the answer is lost: the staging is gone and the
  // catalog holds every manifest of the plan, so a retry could only fail.
  const std::string service = VELLOX_SERVICE_PROGRAM;
  // The first ending gives a failing status, the second a status of 0 with an answer that does not
  // parse. Both must lead to the same look into the catalog.
  for (const std::string ending : {"exit 1", "echo garbage"}) {
    SCOPED_TRACE(ending);
    // The preamble has already consumed stdin, so the service reads the saved copy. Its own answer
    // is thrown away, which leaves the publisher with nothing but the ending's output.
    const fs::path program =
        script("lost", "'" + service + "' \"$@\" < \"$DIR/lost.stdin\" > /dev/null; " + ending);
    std::atomic<bool> cancelled{false};
    EXPECT_EQ(publish(program, cancelled), expected());
    EXPECT_FALSE(fs::exists(session_));
    fs::create_directories(session_);
    // The service took the files with the session, so they are staged anew; an empty folder would
    // not do for the real program. The second round meets a catalog that has already received this
    // model.
    staged_ = testing::stage_raw_model(session_, staged_.files, CHUNK);
  }
  // Staging gone without the catalog holding the model is no publication.
  fs::remove_all(catalog_ / "manifests");
  // The manifest folder is put back empty. The child then ends as in the first round above,
  // staging gone and exit status 1, and the absent manifest turns the result into a failure.
  fs::create_directories(catalog_ / "manifests");
  EXPECT_EQ(publish_failure(script("vanish", "rm -rf \"$SESSION\"; exit 1")), E::Integrity);
}

TEST_F(CatalogPublisherTest,
       AServiceKilledMidPublicationLeavesTheStagingIntactOrThePublicationDone) {
  // The real service, killed after a growing delay: each run ends either with the staging intact
  // (and a failed publication that a retry completes) or with the model in the catalog (and a
  // publication reported done), never in between.
  const std::string service = VELLOX_SERVICE_PROGRAM;
  int intact = 0, published = 0;
  // Only the two ends of the list are meant to be predictable. Where the middle delays land
  // depends on the machine, so the loop accepts either outcome and checks that it is consistent.
  for (const int delay_ms : {0, 2, 5, 10, 20, 40, 80, 160, 320, 3000}) {
    SCOPED_TRACE(delay_ms);
    // Each run starts from an empty catalog, so a manifest found afterwards comes from this run.
    // The session lies inside the catalog and disappears with it, hence the new staging below.
    fs::remove_all(catalog_);
    fs::create_directories(session_);
    staged_ = testing::stage_raw_model(session_, staged_.files, CHUNK);
    // The service runs in the background so that the shell can kill it after the delay; 2 ms
    // becomes "sleep 0.002000". The script exits with 1 even if the service finished, so a
    // publication can be reported done only because the catalog proves it.
    const fs::path program =
        script("killed-" + std::to_string(delay_ms),
               "'" + service + "' \"$@\" < \"$DIR/killed-" + std::to_string(delay_ms) +
                   ".stdin\" & child=$!; sleep " + std::to_string(delay_ms / 1000.0) +
                   "; kill -9 $child; wait $child; exit 1");
    std::atomic<bool> cancelled{false};
    const std::optional<E> failure = publication_error([&] { publish(program, cancelled); });
    const bool in_catalog = fs::exists(catalog_ / "manifests" / (staged_.artifact_id + ".json"));
    if (failure) {
      EXPECT_EQ(*failure, E::Integrity);
      // Stops the test here if the staging is gone, because the retry below would have nothing to
      // publish.
      ASSERT_TRUE(fs::exists(session_));
      FixedSession(session_).verified_session_path(DOWNLOAD, staged_.plan);
      ++intact;
      // The retry on the intact staging completes.
      EXPECT_EQ(publish(VELLOX_SERVICE_PROGRAM, cancelled), expected());
    } else {
      EXPECT_TRUE(in_catalog);
      EXPECT_FALSE(fs::exists(session_));
      ++published;
    }
    // Holds for both branches: the model arrived either in the killed run or in the retry.
    EXPECT_EQ(read_file(catalog_ / "manifests" / (staged_.artifact_id + ".json")),
              staged_.manifest);
  }
  // Both ends are reached: a kill at once, and one after the service has finished.
  EXPECT_GT(intact, 0);
  // Together with the check above this keeps the test from passing when all delays fall on one
  // side.
  EXPECT_GT(published, 0);
}

TEST_F(CatalogPublisherTest, CancellationKillsAHangingChildAndItsGroup) {
  // One sleeper runs in the background and the shell then becomes the other through exec. Both
  // belong to the child's process group and both hold its output open.
  const fs::path program =
      script("hang", "sleep 1000 & echo $! > \"$DIR/sleeper\"; exec sleep 1000");
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    // Waits for the pid file so that the cancellation meets a running child; cancelling earlier
    // could leave no sleeper to check.
    base::testing::eventually([&] { return fs::exists(dir_.path() / "sleeper"); });
    // The shell creates the file before echo fills it, so its existence does not yet mean that the
    // pid is written. The pause covers that gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled.store(true, std::memory_order_release);
  });
  const auto started = Clock::now();
  const auto failure = publication_error([&] { publish(program, cancelled); });
  canceller.join();
  EXPECT_EQ(failure, E::Cancelled);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  const pid_t sleeper = std::stoi(read_file(dir_.path() / "sleeper"));
  // The sleeper is not the publisher's direct child, so its end shows that the whole group was
  // killed. Its end may lag a little behind the return, hence the polling.
  EXPECT_TRUE(base::testing::eventually([&] { return base::testing::process_ended(sleeper); },
                                        std::chrono::seconds(5)));
  // The script does not touch the session, so this shows that the publisher itself leaves the
  // staging of a cancelled run in place.
  EXPECT_TRUE(fs::exists(session_));

  cancelled.store(true);
  // This run begins with the flag already set and must report the same code.
  EXPECT_EQ(publication_error([&] { publish(program, cancelled); }), E::Cancelled);
}

TEST_F(CatalogPublisherTest, TheDeadlineEndsAHungChild) {
  EXPECT_EQ(CatalogReceivePublisher::publication_deadline(0), std::chrono::minutes(10));
  // 3000000000 bytes at 50000000 bytes per second take 60 seconds, which added to the base of ten
  // minutes gives eleven. The suffix is needed because the product does not fit a 32-bit int.
  EXPECT_EQ(CatalogReceivePublisher::publication_deadline(50000000ull * 60),
            std::chrono::minutes(11));
  CatalogReceivePublisher publisher =
      CatalogReceivePublisher::open_with_arguments(script("hung", "exec sleep 1000"), {}, catalog_);
  publisher.set_deadlines_for_testing(std::chrono::milliseconds(300), std::chrono::seconds(30));
  std::atomic<bool> cancelled{false};
  const auto started = Clock::now();
  // A passed deadline reports Storage, which keeps it apart from a cancellation and from a bad
  // answer.
  EXPECT_EQ(publication_error([&] {
              publisher.publish(DOWNLOAD, staged_.plan, FixedSession(session_), cancelled);
            }),
            E::Storage);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

TEST_F(CatalogPublisherTest, AGrandchildHoldingTheOutputDoesNotHoldThePublication) {
  const std::string good = answer_file(answer()).string();
  // In the child's group: killed with it, so the answer is read whole.
  const fs::path inside =
      script("inside", "sleep 1000 & cat '" + good + "'; rm -rf \"$SESSION\"; exit 0");
  std::atomic<bool> cancelled{false};
  // The background sleeper inherits the output pipe, so the reader would see no end of file for
  // 1000 seconds if the group were not killed once the child itself has exited.
  EXPECT_EQ(publish(inside, cancelled), expected());

  // Out of the group: the reader is abandoned after its time limit and the publication fails.
  fs::create_directories(session_);
  // setsid moves the sleeper to a session and group of its own, where the group kill does not
  // reach it. Inside sh -c, $0 is the folder passed as the extra argument, and exec keeps the
  // recorded pid valid. The loop delays the child's exit until the escape has happened.
  const fs::path outside =
      script("outside",
             "setsid sh -c 'echo $$ > \"$0/escaped\"; exec sleep 1000' \"$DIR\" & "
             "while [ ! -f \"$DIR/escaped\" ]; do sleep 0.01; done; cat '" +
                 good + "'; exit 0");
  const auto started = Clock::now();
  // The staging is left in place too, which alone would give Integrity; Storage shows that the
  // unfinished output reader decided.
  EXPECT_EQ(publish_failure(outside), E::Storage);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  // The escaped sleeper still holds the pipe and nobody else ends it, so the test must kill it.
  // Without the file there would be no pid to read.
  ASSERT_TRUE(base::testing::eventually([&] { return fs::exists(dir_.path() / "escaped"); }));
  ::kill(std::stoi(read_file(dir_.path() / "escaped")), SIGKILL);
}

TEST_F(CatalogPublisherTest, AProgramChangedSinceItWasVerifiedIsNotRun) {
  const fs::path program = script("swapped", "touch \"$DIR/ran\"");
  // Opening records the program's identity, so the publisher has to exist before the file is
  // rewritten below.
  CatalogReceivePublisher publisher =
      CatalogReceivePublisher::open_with_arguments(program, {}, catalog_);
  write_file(program, "#!/bin/sh\ntouch \"$0.ran\"\n", 0755);
  std::atomic<bool> cancelled{false};
  EXPECT_EQ(publication_error([&] {
              publisher.publish(DOWNLOAD, staged_.plan, FixedSession(session_), cancelled);
            }),
            E::Integrity);
  // The replacement script would create a file named after its own path, so the absence of that
  // file proves that the new content did not run.
  EXPECT_FALSE(fs::exists(fs::path(program.string() + ".ran")));

  // The same size and modification time put back: the bytes still differ, and nothing runs.
  const fs::path same = script("same", "touch \"$DIR/same.ran\"");
  CatalogReceivePublisher again = CatalogReceivePublisher::open_with_arguments(same, {}, catalog_);
  const std::string text = read_file(same);
  const auto modified = fs::last_write_time(same);
  std::string changed = text;
  // Both names have eight characters, so the file size stays the same and only the bytes differ.
  changed.replace(changed.find("same.ran"), 8, "same.rax");
  write_file(same, changed, 0755);
  // The modification time can be set back like this, but doing so moves the status-change time,
  // which is part of the recorded identity.
  fs::last_write_time(same, modified);
  EXPECT_EQ(publication_error(
                [&] { again.publish(DOWNLOAD, staged_.plan, FixedSession(session_), cancelled); }),
            E::Integrity);
  // The old and the new text both write this file in their preamble, so its absence rules out a
  // run of either.
  EXPECT_FALSE(fs::exists(dir_.path() / "same.args"));
}

TEST_F(CatalogPublisherTest, OpeningAndTheChecksBeforeTheChildAreRefusals) {
  const fs::path program = script("never", "touch \"$DIR/ran\"");
  fs::create_symlink(program, dir_.path() / "link");
  fs::create_symlink(catalog_, dir_.path() / "catalog-link");
  // These failures come from opening alone; no publisher exists yet. The last row passes a regular
  // file where a directory is required.
  for (const auto& [name, make] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"program link",
            [&] {
              CatalogReceivePublisher::open_with_arguments(dir_.path() / "link", {}, catalog_);
            }},
           {"program folder",
            [&] { CatalogReceivePublisher::open_with_arguments(dir_.path(), {}, catalog_); }},
           {"catalog link",
            [&] {
              CatalogReceivePublisher::open_with_arguments(program, {},
                                                           dir_.path() / "catalog-link");
            }},
           {"catalog file",
            [&] { CatalogReceivePublisher::open_with_arguments(program, {}, program); }},
       }) {
    SCOPED_TRACE(name);
    EXPECT_EQ(publication_error(make), E::Invalid);
  }
  CatalogReceivePublisher publisher =
      CatalogReceivePublisher::open_with_arguments(program, {}, catalog_);
  std::atomic<bool> cancelled{false};
  transport::TransportPlan broken = staged_.plan;
  // The session is valid here, so the refusal comes from the plan, whose revision id no longer
  // fits its content.
  broken.revision_id = std::string(64, '0');
  EXPECT_EQ(publication_error(
                [&] { publisher.publish(DOWNLOAD, broken, FixedSession(session_), cancelled); }),
            E::Invalid);
  EXPECT_EQ(publication_error([&] {
              publisher.publish(DOWNLOAD, staged_.plan, FixedSession(dir_.path() / "none"),
                                cancelled);
            }),
            E::Integrity);
  // The script would create this file, so its absence shows that both refusals came before a child
  // was started.
  EXPECT_FALSE(fs::exists(dir_.path() / "ran"));
}

// ---- The namespace slot: binding, relay reads, authority --------------------------------------

class FakeAuthority : public InferenceAuthority {
 public:
  // The document text is the authority's identity: two objects built from equal text count as the
  // same document.
  FakeAuthority(std::string document, fs::path program)
      : document_(std::move(document)), program_(std::move(program)) {}
  // Only the path is compared. The publisher asks with the resolved program path, so a test must
  // construct the fake with a resolved path as well.
  bool matches_publisher(const fs::path& program, std::string_view) const override {
    return program == program_;
  }
  bool same_document(const InferenceAuthority& other) const override {
    // The pointer form of the cast gives null for another implementation, which then counts as a
    // different document instead of throwing.
    const auto* fake = dynamic_cast<const FakeAuthority*>(&other);
    return fake != nullptr && fake->document_ == document_;
  }
  bool has_initial_memory_admission() const override { return true; }
  bool memory_currently_permitted() const override { return permitted; }
  void revalidate_bound_files() const override {
    if (!files_valid) throw ContentBindingFailure("content_binding_file_changed");
  }
  // Both switches are flipped after binding. The slot shares this very object, so the next query
  // through it sees the change.
  bool permitted = true;
  bool files_valid = true;

 private:
  std::string document_;
  fs::path program_;
};

std::string digest_of(const fs::path& file) { return base::sha256_file_hex(file); }

TEST_F(CatalogPublisherTest, BindingChecksTheDigestAndKeepsAnEquivalentBinding) {
  const fs::path program = script("bound", "");
  const std::string digest = digest_of(program);
  NamespaceCatalogPublisher slot;
  EXPECT_FALSE(slot.ai_is_bound());
  // The same hash in capital letters: a digest that is not in the accepted form is Invalid, while
  // a well-formed one that does not match the file is Integrity.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  fs::create_symlink(program, dir_.path() / "bound-link");
  struct Case {
    std::string name;
    fs::path program;
    std::string digest;
    E failure;
  };
  for (const Case& c : std::vector<Case>{
           {"uppercase", program, upper, E::Invalid},
           {"short", program, digest.substr(1), E::Invalid},
           {"link", dir_.path() / "bound-link", digest, E::Invalid},
           {"other digest", program, std::string(64, 'a'), E::Integrity},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(publication_error([&] { slot.bind_allowlisted_ai(c.program, c.digest, nullptr); }),
              c.failure);
  }
  // A refused binding must leave the slot empty, not half bound.
  EXPECT_FALSE(slot.ai_is_bound());
  // The program and digest are right, but the authority was issued for another path, and that
  // alone must refuse the binding.
  auto foreign = std::make_shared<FakeAuthority>("doc", dir_.path() / "other");
  EXPECT_EQ(publication_error([&] { slot.bind_allowlisted_ai(program, digest, foreign); }),
            E::Integrity);

  auto first = std::make_shared<FakeAuthority>("doc", program);
  auto equal = std::make_shared<FakeAuthority>("doc", program);
  // The copy is taken before the binding, so the checks through it prove that copies share one
  // slot and not just its content at the time of copying.
  NamespaceCatalogPublisher clone = slot;
  slot.bind_allowlisted_ai(program, digest, first);
  EXPECT_TRUE(clone.ai_is_bound());
  slot.bind_allowlisted_ai(program, digest, equal);
  // The first binding stays: its very object is the current authority, an equal one is not.
  EXPECT_EQ(clone.inference_authority().get(), first.get());
  EXPECT_TRUE(clone.inference_authority_is_current(first));
  EXPECT_FALSE(clone.inference_authority_is_current(equal));
  auto other = std::make_shared<FakeAuthority>("doc-2", program);
  // A different document is not an equivalent binding, so it replaces the first one.
  slot.bind_allowlisted_ai(program, digest, other);
  EXPECT_EQ(clone.inference_authority().get(), other.get());

  other->files_valid = false;
  EXPECT_FALSE(clone.inference_authority_is_current(other));
  try {
    clone.inference_authority();
    ADD_FAILURE();
  } catch (const ContentBindingFailure& failure) {
    // The bound file's own code arrives unchanged instead of being folded into the general storage
    // code.
    EXPECT_EQ(failure.code(), "content_binding_file_changed");
  }
  // The files are made valid again so that the withdrawn memory permission is the only cause left
  // for the refusals below.
  other->files_valid = true;
  other->permitted = false;
  EXPECT_FALSE(clone.inference_authority_is_current(other));
  EXPECT_THROW(clone.inference_authority(), ContentBindingFailure);
}

TEST_F(CatalogPublisherTest, AnEmptySlotNeitherPublishesNorReads) {
  NamespaceCatalogPublisher slot;
  std::atomic<bool> cancelled{false};
  EXPECT_EQ(publication_error(
                [&] { slot.publish(DOWNLOAD, staged_.plan, FixedSession(session_), cancelled); }),
            E::Invalid);
  // The reference is well formed, so Unavailable can only come from the empty slot and not from a
  // check of the reference.
  RelayObjectReference reference{"ai",
                                 std::string(64, 'a'),
                                 std::string(64, 'b'),
                                 std::string(64, 'c'),
                                 std::string(64, 'd'),
                                 std::string(64, 'e'),
                                 1};
  EXPECT_EQ(relay_error(([&] { slot.read_exact_ai_coverage_object(reference); })), R::Unavailable);
  // An unbound slot answers with a null pointer; the exception is kept for an authority that is
  // bound but fails its checks.
  EXPECT_EQ(slot.inference_authority(), nullptr);
}

TEST_F(CatalogPublisherTest, RelayReadsReturnExactlyTheObjectOrSayWhatWentWrong) {
  const std::string object = "the object's bytes";
  const std::string digest = base::sha256_hex(base::as_bytes(std::string_view(object)));
  const fs::path object_file = answer_file(object);
  // Returning the slot by value keeps the binding, because the shared state goes with it. The null
  // authority shows that a binding does not need one.
  const auto bound = [&](const std::string& name, const std::string& body) {
    const fs::path program = script(name, body);
    NamespaceCatalogPublisher slot;
    slot.bind_allowlisted_ai(program, digest_of(program), nullptr);
    return slot;
  };
  RelayObjectReference reference{"ai",         std::string(64, 'a'), std::string(64, 'b'),
                                 digest,       std::string(64, 'd'), std::string(64, 'e'),
                                 object.size()};

  NamespaceCatalogPublisher good = bound("relay", "cat '" + object_file.string() + "'");
  const base::Bytes read = good.read_exact_ai_coverage_object(reference);
  EXPECT_EQ(std::string(read.begin(), read.end()), object);
  // The placement and lease identifiers do not appear in the request. They use letters of their
  // own in the reference, so a leak into the document would break this comparison.
  EXPECT_EQ(
      stdin_of("relay"),
      "{\"asset_id\":\"" + reference.asset_id + "\",\"bytes\":" + std::to_string(object.size()) +
          ",\"catalog_root\":\"ai-default-v1\",\"format\":\"vellox-catalog-relay-read-request\","
          "\"revision_id\":\"" +
          reference.revision_id + "\",\"sha256\":\"" + digest + "\",\"version\":1}\n");
  EXPECT_EQ(read_file(dir_.path() / "relay.args"), "--razod-catalog-relay-read\n");

  struct Case {
    std::string name;
    std::function<void(RelayObjectReference&)> change;
    std::string body;
    R failure;
  };
  const std::string cat = "cat '" + object_file.string() + "'";
  // The object has 18 bytes. The added echo makes 19 and so a size mismatch, while the digest row
  // swaps the apostrophe for a dot and keeps the length, leaving the hash as the only difference.
  // A failing exit status counts as a size mismatch even when the bytes are right. The lease is
  // one character short and is refused although it would not be sent.
  for (const Case& c : std::vector<Case>{
           {"namespace", [](auto& r) { r.product_namespace = "quarn"; }, cat, R::CrossIdentity},
           {"zero", [](auto& r) { r.bytes = 0; }, cat, R::Invalid},
           {"too-big", [](auto& r) { r.bytes = MAX_RELAY_OBJECT_BYTES + 1; }, cat, R::Invalid},
           {"lease", [](auto& r) { r.lease_id = std::string(63, 'e'); }, cat, R::Invalid},
           {"longer", {}, cat + "; echo", R::SizeMismatch},
           {"exit", {}, cat + "; exit 1", R::SizeMismatch},
           {"digest", {}, "printf '%s' 'the object.s bytes'", R::DigestMismatch},
       }) {
    SCOPED_TRACE(c.name);
    RelayObjectReference changed = reference;
    // Rows about the child's output carry no change; calling an empty std::function would throw.
    if (c.change) c.change(changed);
    NamespaceCatalogPublisher slot = bound(c.name, c.body);
    EXPECT_EQ(relay_error(([&] { slot.read_exact_ai_coverage_object(changed); })), c.failure);
    const bool started = fs::exists(dir_.path() / (c.name + ".args"));
    // The .args file tells whether a child ran: a faulty reference must be refused before the
    // start, while the other failures can be found only in the child's output or status.
    EXPECT_EQ(started, c.failure != R::Invalid && c.failure != R::CrossIdentity);
  }
}

TEST_F(CatalogPublisherTest, ARelayChildStillRunningAtTheDeadlineIsKilled) {
  const fs::path program = script("slow", "exec sleep 1000");
  // The publisher is used directly because the namespace slot offers no way to shorten the
  // deadline.
  CatalogReceivePublisher direct =
      CatalogReceivePublisher::open_with_arguments(program, {}, catalog_);
  // The relay limit is the second argument; the publication limit stays long so that it cannot be
  // what ends this child.
  direct.set_deadlines_for_testing(std::chrono::minutes(10), std::chrono::milliseconds(300));
  RelayObjectReference reference{"ai",
                                 std::string(64, 'a'),
                                 std::string(64, 'b'),
                                 std::string(64, 'c'),
                                 std::string(64, 'd'),
                                 std::string(64, 'e'),
                                 5};
  const auto started = Clock::now();
  EXPECT_EQ(relay_error(([&] { direct.read_exact_coverage_objects(reference); })), R::Unavailable);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

// ---- The output reader and the answer's reading ------------------------------------------------

TEST(CatalogOutputReader, ReadsAtMostOneByteOverTheAnswerBound) {
  // The reader's limit is one byte above the answer bound, so a caller can tell a full answer from
  // one that is too long: 4194304 bytes come back as 4194304, while 4194305 and 4198400 both come
  // back as 4194305.
  for (const std::uint64_t size :
       {std::uint64_t{0}, MAX_PUBLICATION_ANSWER_BYTES, MAX_PUBLICATION_ANSWER_BYTES + 1,
        MAX_PUBLICATION_ANSWER_BYTES + 4096}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    base::UniqueFd read_end(fds[0]);
    ::signal(SIGPIPE, SIG_IGN);
    // A pipe holds far less than four megabytes, so writing on the test's own thread would block
    // before the reader starts. With SIGPIPE ignored, a write after the reader has closed returns
    // an error instead of ending the process.
    std::thread writer([fd = fds[1], size] {
      const std::string chunk(65536, 'x');
      std::uint64_t left = size;
      while (left > 0) {
        // A write may take fewer bytes than offered, so the remainder is counted from its result,
        // and the last piece is cut to what is left.
        const ssize_t n = ::write(fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()));
        if (n <= 0) break;  // the reader closed its end at the bound
        left -= static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    });
    // Ownership of the read end moves into the call, which closes it on return. That close
    // releases a writer still blocked on a full pipe, so the join below can finish.
    const base::Bytes bytes = read_output(std::move(read_end), MAX_PUBLICATION_ANSWER_BYTES + 1);
    writer.join();
    EXPECT_EQ(bytes.size(), std::min(size, MAX_PUBLICATION_ANSWER_BYTES + 1));
  }
}

TEST(CatalogPublicationResponse, OnlyTheObjectFormWithItsSixMembersReads) {
  const Json good(JsonObject{{"format", Json("vellox-catalog-publication-response")},
                             {"version", Json(1)},
                             {"revision_id", Json("r")},
                             {"artifact_ids", Json(JsonArray{Json("a")})},
                             {"physical_bytes", Json(0)},
                             {"publication", Json::object()}});
  const PublicationResponse read = read_publication_response(good);
  EXPECT_EQ(read.artifact_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(read.version, 1u);

  // The same six values in member order but as an array, a form that some parsers accept for a
  // struct; here it must be refused, with the type named in the message.
  const Json positional(JsonArray{Json("vellox-catalog-publication-response"), Json(1), Json("r"),
                                  Json(JsonArray{Json("a")}), Json(0), Json::object()});
  try {
    read_publication_response(positional);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("struct PublicationResponse"), std::string::npos);
  }
  // Works on a copy, so the cases stay independent. Assigning adds an unknown key or replaces a
  // known one, which serves both the extra member and the wrong types.
  const auto changed = [&](const std::string& key, Json value) {
    Json copy = good;
    copy.as_object().insert_or_assign(key, std::move(value));
    return copy;
  };
  Json missing = good;
  // Keeps one of the six members, so the object form is right but the set is incomplete.
  missing.as_object() = JsonObject{{"format", Json("x")}};
  // The version is unsigned and whole, so -1 and 1.5 must be refused instead of being converted,
  // just like a number given as text.
  for (const Json& bad :
       {changed("extra", Json(1)), changed("version", Json(-1)), changed("version", Json(1.5)),
        changed("artifact_ids", Json(JsonArray{Json(1)})), changed("physical_bytes", Json("0")),
        missing}) {
    EXPECT_THROW(read_publication_response(bad), std::invalid_argument);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::catalog_publisher
