/*
 * Checks the client side of native inference: reading an agent's event stream, and building and
 * opening the request that asks for one. The stream tests join numbered event lines into a body,
 * let a local peer serve it, and read it through a stream whose terms say what the reader may
 * accept; a shared helper flattens the result to one string, so a whole table of bodies is
 * compared by exact message. The later tests load an authority document, take profiles from it and
 * build calls and preparations, and the last one passes a call to the opener with a recording
 * client. Event numbers must run without gaps from 1, so each helper that makes lines takes or
 * continues a starting number.
 */
#include "vellox/inference/common_native.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/testing/authority_documents.hpp"
#include "vellox/inference/testing/native_stream_fixture.hpp"
#include "vellox/network/testing/compute_inference_documents.hpp"

namespace vellox::inference::common_native {
namespace {

using base::Json;
using base::JsonObject;
using namespace std::chrono_literals;

using testing::completion;
using testing::line;
using Agent = testing::NativeAgentPeer;
// The two constants are two forms of one identity: a call built with JOB must report REQUEST as
// its request id. They are not interchangeable, since REQUEST is refused as a job id and an event
// carrying JOB as its request id fails the binding check.
const std::string JOB = testing::NATIVE_JOB;
const std::string REQUEST = testing::NATIVE_REQUEST;

// The base that the stream tests run under. Its digests are repeated digits, so a test can change
// one identity field to another repeated digit and know that nothing else differs. It does not
// belong to the authority loaded further down, which is why the call tests can use it as an
// outsider.
ExecutionProfileV1::Fields profile_fields() {
  return {.model_artifact_sha256 = std::string(64, '1'),
          .runtime_pack_sha256 = std::string(64, '2'),
          .kernel_sha256 = std::string(64, '3'),
          .recipe_sha256 = std::string(64, '4'),
          .model_revision = std::string(40, 'a'),
          .license_spdx = "Apache-2.0",
          .languages = {"en"},
          .families = {"writing"},
          .placement_profile = "cpu-v0",
          .output_tokens = 1024,
          .resources = compute_inference_adapter::ResourceVectorV1::from_dict(
              vellox::testing::resource_vector_document())};
}

// The profile with fewer output tokens and less memory: a valid capacity fallback of the base.
ExecutionProfileV1::Fields narrower(ExecutionProfileV1::Fields fields, std::int64_t step = 1) {
  // Step 1 gives 512 tokens and 1 MiB less memory, step 2 gives 256 tokens and 2 MiB less. Step 2
  // is therefore also narrower than step 1, which lets the two serve as an ordered list of
  // fallbacks. A step other than 1 also gets 256 tokens, so only the memory would tell steps 2 and
  // 3 apart.
  fields.output_tokens = step == 1 ? 512 : 256;
  fields.resources.ram_bytes -= 1048576 * step;
  return fields;
}

// The lines of a successful run, from `first` on, after `before` (already numbered from 1).
std::vector<std::string> good_run(std::int64_t first = 1) {
  // The parts have to agree: the token texts "Hel" and "lo ☃" join to the completion's "Hello ☃",
  // and its count of 2 matches the two token events. Changing one without the other turns the run
  // into a usage or output mismatch. With first = 3 the seven lines are numbered 3 to 9.
  std::int64_t n = first;
  return {line(n, "loading"),
          line(n + 1, "loading"),
          line(n + 2, "prefill"),
          line(n + 3, "generating"),
          line(n + 4, "token", Json(JsonObject{{"text", Json("Hel")}})),
          line(n + 5, "token", Json(JsonObject{{"text", Json("lo ☃")}})),
          line(n + 6, "complete", completion("Hello ☃", 2))};
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// By default the terms describe a model that is already downloaded and has no fallbacks, so both
// "acquiring" and "capacity_selected" events are refused. The 2000 seconds are the call's
// acquisition limit; under it the tests expect an announced 1800 to be accepted and 1900 to be
// refused.
NativeStreamTerms terms(bool acquires = false, std::vector<ExecutionProfileV1> capacity = {}) {
  return {.job_id = JOB,
          .request_id = REQUEST,
          .acquires_model = acquires,
          .profile = ExecutionProfileV1(profile_fields()),
          .capacity_profiles = std::move(capacity),
          .acquisition_seconds = 2000};
}

// "Class: message [<- cause]" of what reading every event throws; "ok" after a terminal.
std::string outcome(NativeInferenceStream& stream, std::vector<std::string>* kinds = nullptr) {
  // Kinds are appended as events arrive, so after a failure the vector still holds those read
  // before it. Only RazodAgentError is turned into text; another exception type leaves the
  // function and fails the calling test.
  try {
    auto events = stream.events();
    // An empty result from next() is the normal end of the stream, and it comes only after an
    // accepted terminal. A body that merely stops must throw instead.
    while (auto event = events.next()) {
      if (kinds) kinds->push_back(event->kind);
    }
    return "ok";
  } catch (const RazodAgentError& error) {
    // The pointer form of dynamic_cast gives null on a mismatch, so the chain picks the first
    // class that fits and falls back to "Agent: " for any other RazodAgentError.
    std::string text = dynamic_cast<const RazodAgentProtocolError*>(&error)      ? "Protocol: "
                       : dynamic_cast<const RazodAgentUnavailableError*>(&error) ? "Unavailable: "
                                                                                 : "Agent: ";
    text += error.what();
    // rethrow_if_nested throws the attached cause, or does nothing when there is none, so the " <-
    // " part appears only for errors raised with std::throw_with_nested or an equivalent. Just one
    // level of cause is added.
    try {
      std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
      text += std::string(" <- ") + cause.what();
    }
    return text;
  }
}

// A fallback must lower both output tokens and memory strictly, keep the other limits from
// growing, and keep the identity fields tried here apart from the recipe. Equal values are not
// enough for tokens or memory.
TEST(CapacityProfile, NarrowsOnlyWithTheSameIdentityAndNoLargerLimit) {
  const ExecutionProfileV1 base(profile_fields());
  struct Case {
    const char* name;
    std::function<void(ExecutionProfileV1::Fields&)> change;
    bool narrows;
  } cases[] = {
      {"fewer tokens and less memory", [](auto&) {}, true},
      {"another recipe", [](auto& f) { f.recipe_sha256 = std::string(64, '9'); }, true},
      {"same output tokens", [](auto& f) { f.output_tokens = 1024; }, false},
      {"more output tokens", [](auto& f) { f.output_tokens = 2048; }, false},
      {"same memory", [](auto& f) { f.resources.ram_bytes += 1048576; }, false},
      {"larger context", [](auto& f) { f.resources.context_tokens = 8192; }, false},
      {"larger runtime", [](auto& f) { f.resources.max_runtime_millis += 1; }, false},
      {"other cpu threads", [](auto& f) { f.resources.cpu_threads = 2; }, false},
      {"other scratch", [](auto& f) { f.resources.scratch_bytes += 1; }, false},
      {"other revision", [](auto& f) { f.model_revision = std::string(40, 'b'); }, false},
      {"other kernel", [](auto& f) { f.kernel_sha256 = std::string(64, '8'); }, false},
      {"other languages", [](auto& f) { f.languages = {"de"}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a profile that does narrow and then applies one change, so a false
    // result can only come from that change. "same memory", for example, adds back the 1048576
    // bytes that narrower() took away.
    ExecutionProfileV1::Fields fields = narrower(profile_fields());
    c.change(fields);
    EXPECT_EQ(capacity_profile_narrows(base, ExecutionProfileV1(fields)), c.narrows);
  }
  // A profile is no fallback for itself, because neither its tokens nor its memory shrink.
  EXPECT_FALSE(capacity_profile_narrows(base, base));
}

TEST(NativeEvents, IntegersAreExactAndNumbersWithFractionsNeverParse) {
  // Both bounds are inclusive: 5 passes for the range 5 to 5, while 11 fails for 0 to 10. A JSON
  // true does not count as 1, and 5.0 is refused although it equals 5. The last literal does not
  // fit in a signed 64-bit integer and must be refused rather than wrapped or rounded.
  EXPECT_FALSE(detail::integer(Json(true), 0, 10));
  EXPECT_TRUE(detail::integer(Json(5), 5, 5));
  EXPECT_FALSE(detail::integer(Json(5.0), 0, 10));
  EXPECT_FALSE(detail::integer(Json(11), 0, 10));
  EXPECT_FALSE(detail::integer(base::parse_json("99999999999999999999"), 0, 10));
  try {
    detail::reject_inexact_number("1e3");
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "native events require exact integers");
  }
}

TEST(NativeStream, ReadsAnExecutionToItsTerminalAndClosesItself) {
  for (bool acquires : {false, true}) {
    SCOPED_TRACE(acquires ? "acquired on demand" : "existing download");
    std::vector<std::string> lines;
    if (acquires) {
      lines = {line(1, "acquiring", Json(JsonObject{{"maximum_seconds", Json(1800)}})),
               line(2, "acquiring", Json(JsonObject{{"maximum_seconds", Json(1800)}}))};
    }
    // Numbering goes on where the acquisition lines stop. With two of them the run starts at 3;
    // without them it starts at 1. A restart at 1 would be a binding mismatch.
    for (const auto& l : good_run(static_cast<std::int64_t>(lines.size()) + 1)) lines.push_back(l);
    Agent agent(joined(lines));
    // Counts how often the stream asks for a cancellation to be sent, which must stay at zero for
    // a run that has already finished.
    int cancels = 0;
    NativeInferenceStream stream(agent.connect(), terms(acquires), [&] {
      ++cancels;
      return true;
    });
    std::vector<std::string> kinds;
    EXPECT_EQ(outcome(stream, &kinds), "ok");
    std::vector<std::string> expected = {"loading", "loading", "prefill", "generating",
                                         "token",   "token",   "complete"};
    // Both acquisition events reach the caller, repeated or not; the stream does not merge equal
    // neighbours.
    if (acquires) expected.insert(expected.begin(), 2, "acquiring");
    EXPECT_EQ(kinds, expected);
    EXPECT_TRUE(stream.closed());
    EXPECT_FALSE(stream.cancel());  // finished: nothing is sent
    EXPECT_EQ(cancels, 0);
    // The stream is both used up and closed by now, and the message about consumption wins. A
    // stream closed before its first read reports the closing instead, as a later test shows.
    EXPECT_EQ(outcome(stream), "Protocol: native stream can only be consumed once");
  }
}

// `count` "acquiring" events announcing 1800 s, numbered from 1.
std::string acquisitions(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += line(i, "acquiring", Json(JsonObject{{"maximum_seconds", Json(1800)}}));
  }
  return out;
}

// Each body breaks one rule, and the expected text shows which layer notices it. Size and framing
// faults, such as a missing newline or a body without a terminal, give the "incomplete" message
// with no cause. Faults inside a complete line give the "invalid native event" message with the
// specific reason nested in it. The size limit counts the newline: 6 + 131063 + 3 = 131072 bytes
// pass it, and 131072 spaces plus a newline are one byte too many.
TEST(NativeStream, MapsEveryBrokenLineToItsError) {
  const std::string invalid = "Protocol: Common returned an invalid native event <- ";
  const std::string incomplete = "Protocol: native stream is incomplete or exceeds its limit";
  const std::string loading = line(1, "loading");
  // Drops only the final newline, so the JSON itself stays valid and the failure must come from
  // the framing.
  const std::string canonical_loading = loading.substr(0, loading.size() - 1);
  // The altered lines are cut from valid ones by exact lengths: "version":1 with its quotes is 11
  // characters, and the digest starts 17 characters after the start of its key. A changed spelling
  // or spacing in the line format would shift these edits. A repeated or reordered key still
  // parses to the same values, so it can only be caught by comparing the line with its canonical
  // text.
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
    // Set only for bodies that need "acquiring" to be allowed; otherwise the sequence error would
    // come first and hide the reason under test.
    bool acquires = false;
  } cases[] = {
      {"line over the bound", std::string(131072, ' ') + "\n", incomplete},
      // Exactly the bound passes the size check and fails as the line it is.
      {"line at the bound", R"({"a":")" + std::string(131063, 'a') + "\"}\n",
       invalid + "noncanonical native event"},
      {"one acquisition event too many", acquisitions(362), invalid + "too many acquisition events",
       true},
      {"line without newline", canonical_loading, incomplete},
      {"body ends before a terminal", loading, incomplete},
      {"empty body", "", incomplete},
      {"fraction", line(1, "acquiring", Json(JsonObject{{"maximum_seconds", Json(1800.0)}})),
       invalid + "native events require exact integers", true},
      {"exponent",
       R"({"event":"loading","format":"vellox-native-inference-event","payload":{"x":1e3},)"
       R"("request_id":")" +
           REQUEST + R"(","sequence":1,"version":1})" + "\n",
       invalid + "native events require exact integers"},
      {"keys out of order",
       R"({"format":"vellox-native-inference-event","event":"loading","payload":{},)"
       R"("request_id":")" +
           REQUEST + R"(","sequence":1,"version":1})" + "\n",
       invalid + "noncanonical native event"},
      {"space after a colon", std::string(loading).replace(loading.find(':'), 1, ": "),
       invalid + "noncanonical native event"},
      {"repeated key", std::string(loading).insert(1, R"("event":"loading",)"),
       invalid + "noncanonical native event"},
      {"version true",
       std::string(loading).replace(loading.find("\"version\":1"), 11, "\"version\":true"),
       invalid + "native event binding mismatch"},
      {"sequence skipped", line(2, "loading"), invalid + "native event binding mismatch"},
      {"another request", line(1, "loading", Json::object(), JOB),
       invalid + "native event binding mismatch"},
      {"unknown error code", line(1, "error", Json(JsonObject{{"code", Json("oops")}})),
       invalid + "unknown native error"},
      {"token before generating",
       loading + line(2, "prefill") + line(3, "token", Json(JsonObject{{"text", Json("x")}})),
       invalid + "invalid native execution sequence"},
      {"acquiring with a download",
       line(1, "acquiring", Json(JsonObject{{"maximum_seconds", Json(1800)}})),
       invalid + "invalid native execution sequence"},
      {"acquiring after loading",
       loading + line(2, "acquiring", Json(JsonObject{{"maximum_seconds", Json(1800)}})),
       invalid + "invalid native execution sequence", true},
      {"acquisition bound outside the call",
       line(1, "acquiring", Json(JsonObject{{"maximum_seconds", Json(1900)}})),
       invalid + "invalid acquisition bound", true},
      {"loading with a payload", line(1, "loading", Json(JsonObject{{"x", Json(1)}})),
       invalid + "invalid native execution sequence"},
      {"empty token",
       loading + line(2, "prefill") + line(3, "generating") +
           line(4, "token", Json(JsonObject{{"text", Json("")}})),
       invalid + "invalid native token"},
      {"generation reported without output",
       loading + line(2, "prefill") + line(3, "complete", completion("", 0)),
       invalid + "native usage or output mismatch"},
      {"uppercase output digest",
       joined(good_run())
           .replace(joined(good_run()).find("\"output_sha256\":\"") + 17, 64,
                    upper(base::sha256_hex(base::as_bytes(std::string("Hello ☃"))))),
       invalid + "native usage or output mismatch"},
      {"data after the terminal", joined(good_run()) + "x",
       "Protocol: native stream continues after its terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(c.body);
    NativeInferenceStream stream(agent.connect(), terms(c.acquires), [] { return true; });
    EXPECT_EQ(outcome(stream), c.expected);
    // An error closes the stream just as a terminal does, so the caller need not close it after a
    // failed read.
    EXPECT_TRUE(stream.closed());
  }
}

// An empty completion is accepted after prefill when its status is "cancelled", whereas the same
// empty completion with the default status is a usage mismatch in the test above. An "error" event
// with a known code also ends the stream normally: it is delivered as an event and not thrown.
TEST(NativeStream, TheTerminalsThatEndAnExecutionWithoutOutput) {
  const std::string head = line(1, "loading") + line(2, "prefill");
  struct Case {
    const char* name;
    std::string terminal;
  } cases[] = {
      {"cancelled after prefill", line(3, "complete", completion("", 0, "cancelled"))},
      {"error event", line(3, "error", Json(JsonObject{{"code", Json("execution_timeout")}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(head + c.terminal);
    NativeInferenceStream stream(agent.connect(), terms(), [] { return true; });
    EXPECT_EQ(outcome(stream), "ok");
  }
}

// The order of attempts is the base profile, then the candidates as listed in the terms. A
// selection must report every profile tried before the chosen one, so choosing the second
// candidate requires both the base and the first in its rejected list, and choosing the base
// requires an empty list.
TEST(NativeStream, CapacitySelectionNamesEveryEarlierAttempt) {
  const ExecutionProfileV1 base(profile_fields());
  const ExecutionProfileV1 first(narrower(profile_fields(), 1));
  const ExecutionProfileV1 second(narrower(profile_fields(), 2));
  // Builds the selection as event 1, which is why the run that follows it starts at 2.
  const auto selection = [&](const ExecutionProfileV1& chosen, std::vector<std::string> rejected) {
    base::JsonArray list;
    for (const auto& r : rejected) list.emplace_back(r);
    return line(1, "capacity_selected",
                Json(JsonObject{{"profile_sha256", Json(chosen.profile_sha256())},
                                {"rejected_profiles", Json(std::move(list))}}));
  };
  const std::string rest = joined(good_run(2));
  const std::string invalid = "Protocol: Common returned an invalid native event <- ";
  // With candidates on offer, execution may not start before a selection, but an error may arrive
  // without one. The "selected twice" case rewrites the 12 characters of "sequence":1 to number 2,
  // so the second selection is refused for being a repeat and not for its number.
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"second candidate after both",
       selection(second, {base.profile_sha256(), first.profile_sha256()}) + rest, "ok"},
      {"own profile", selection(base, {}) + rest, "ok"},
      {"an attempt left out", selection(second, {base.profile_sha256()}) + rest,
       invalid + "native capacity selection omitted admission attempts"},
      {"execution before selection", joined(good_run(1)),
       invalid + "native execution omitted its capacity selection"},
      {"error before selection", line(1, "error", Json(JsonObject{{"code", Json("cancelled")}})),
       "ok"},
      {"selected twice",
       selection(base, {}) +
           std::string(selection(base, {}))
               .replace(selection(base, {}).find("\"sequence\":1"), 12, "\"sequence\":2"),
       invalid + "invalid native capacity selection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(c.body);
    NativeInferenceStream stream(agent.connect(), terms(false, {first, second}),
                                 [] { return true; });
    EXPECT_EQ(outcome(stream), c.expected);
  }
  // Without candidates there is nothing to select.
  Agent agent(selection(base, {}) + rest);
  NativeInferenceStream stream(agent.connect(), terms(), [] { return true; });
  EXPECT_EQ(outcome(stream), invalid + "invalid native capacity selection");
}

TEST(NativeStream, AStalledExecutionEndsAtItsDeadlineOrItsReadTimeOut) {
  // An acquisition announced at 1800 s lets the stream wait 1800 + 120 s from its start.
  double now = 1000;
  {
    Agent agent(line(1, "acquiring", Json(JsonObject{{"maximum_seconds", Json(1800)}})) +
                    line(2, "acquiring", Json(JsonObject{{"maximum_seconds", Json(1800)}})),
                2000ms);
    NativeInferenceStream stream(
        agent.connect(), terms(true), [] { return true; }, [&] { return now; });
    auto events = stream.events();
    EXPECT_EQ(events.next()->kind, "acquiring");
    // Sets the clock to 2920, exactly the deadline, so reaching it already counts as elapsed. The
    // second event is part of the body, so the error must come from the clock and not from missing
    // data.
    now = 1000 + 1920;
    try {
      events.next();
      ADD_FAILURE() << "read past the deadline";
    } catch (const RazodAgentUnavailableError& error) {
      EXPECT_STREQ(error.what(), "native execution deadline elapsed");
    }
    EXPECT_TRUE(stream.closed());
  }
  // A silent agent is noticed within one read time-out.
  Agent silent(line(1, "loading"), 3000ms);
  NativeInferenceStream stream(silent.connect(0.2), terms(), [] { return true; });
  EXPECT_EQ(outcome(stream),
            "Unavailable: Common native stream is unavailable <- cannot read the response: "
            "Connection timed out");
}

// A cancellation that was refused is not remembered, while an accepted one is: of three cancel()
// calls before the close, the first two ask the callback and the third returns true by itself,
// which leaves calls at 2.
TEST(NativeStream, CancelIsSentOnceAndCloseWakesABlockedReader) {
  Agent agent(line(1, "loading"), 5000ms);
  int calls = 0;
  bool accept = false;
  NativeInferenceStream stream(agent.connect(), terms(), [&] {
    ++calls;
    return accept;
  });
  EXPECT_FALSE(stream.cancel());  // refused: a later cancel asks again
  accept = true;
  EXPECT_TRUE(stream.cancel());
  EXPECT_TRUE(stream.cancel());
  EXPECT_EQ(calls, 2);

  std::string result;
  // The reader thread writes result and the test reads it only after join(), so no lock is needed.
  std::thread reader([&] { result = outcome(stream); });
  // Gives the reader time to take the "loading" event and block waiting for the next one, so that
  // close() meets a read in progress.
  std::this_thread::sleep_for(200ms);
  const auto before = std::chrono::steady_clock::now();
  stream.close();
  reader.join();
  // The 2 s limit stays well below the 5000 ms given to the peer, so a reader that was freed only
  // by the peer finishing would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(result, "Protocol: native stream is incomplete or exceeds its limit");
  // Closing again must be harmless. After it cancel() returns false without asking the callback,
  // even though an earlier cancellation was accepted.
  stream.close();
  EXPECT_FALSE(stream.cancel());
  EXPECT_EQ(calls, 2);
}

TEST(NativeStream, ABrokenChunkIsMalformedAndAClosedStreamReadsNothing) {
  Agent agent(line(1, "loading") + "zz", 0ms, true);
  NativeInferenceStream stream(agent.connect(), terms(), [] { return true; });
  const std::string result = outcome(stream);
  // Only the part before the cause is compared, so the wording of the parser's own error can
  // change. Without a cause, find() returns npos and substr() keeps the whole text.
  EXPECT_EQ(result.substr(0, result.find(" <- ")), "Protocol: Common native stream is malformed");

  Agent other(joined(good_run()));
  NativeInferenceStream closed(other.connect(), terms(), [] { return true; });
  // Closing before the first read gives an "Unavailable" error, unlike closing during a read,
  // which the reader sees as an incomplete stream.
  closed.close();
  EXPECT_EQ(outcome(closed), "Unavailable: native stream was closed");
}

// ---- The call and its preparation, under a loaded authority ----

InferenceAuthorityV1 load(const Json& document, std::optional<std::int64_t> version = 2) {
  // The digest is taken from the very string that is loaded. Serialising the document a second
  // time for the hash would make the two depend on identical output.
  const std::string raw = authority::prepare_inference_authority(document);
  return authority::load_inference_authority(raw, format::sha256_bytes(raw))
      .with_request_version(version);
}

// The test authority with a second, narrower profile of the same model as its capacity fallback.
Json two_profile_document() {
  Json document = inference::testing::authority_document();
  Json second = document["task_atlas"]["profiles"].at(0);
  second["output_tokens"] = 512;
  // Together with the 512 tokens this takes 1 MiB off the memory, which meets both strict
  // conditions for a fallback. Lowering only one of them would make the candidate be refused by
  // the call.
  second["resources"]["ram_bytes"] = second["resources"]["ram_bytes"].to_int64().value() - 1048576;
  document["task_atlas"]["profiles"].as_array().push_back(second);
  document["task_atlas"]["calibrations"].as_array().push_back(
      inference::testing::authority_calibration(std::string(64, '0'), 'a'));
  document["profile_bindings"].as_array().push_back(Json(JsonObject{
      {"profile_sha256", Json(std::string(64, '0'))}, {"sampling_profile", Json("reproducible")}}));
  // Runs after the last edit, once the second profile, its calibration and its binding are all in
  // place. An edit to a profile made after this step would not be covered by it.
  inference::testing::rebind(document);
  return document;
}

// Shares one loaded authority with its two profiles, the second being a valid fallback of the
// first. Members are initialised in declaration order, and both profiles are read from authority_,
// so it has to stay declared first.
class NativeCall : public ::testing::Test {
 protected:
  const InferenceAuthorityV1 authority_ = load(two_profile_document());
  const ExecutionProfileV1 profile_ = authority_.selector().profiles().at(0);
  const ExecutionProfileV1 candidate_ = authority_.selector().profiles().at(1);
};

// The job id and download id share one message, and both are tested with values that miss the
// format by a single character. Seventeen copies of one candidate report the count and not the
// duplicate, so the bound is checked before the candidates are compared with each other.
TEST_F(NativeCall, EachCheckRefusesWithItsMessageInOrder) {
  const std::string job_message = "job_id must be 32 lowercase hexadecimal characters";
  const ExecutionProfileV1 stranger(profile_fields());
  struct Case {
    const char* name;
    // The constructor does the checking, so each case wraps it in a function that runs inside the
    // try block below; building the calls in the table would throw before the loop starts.
    std::function<NativeInferenceCall()> build;
    std::string expected;
  } cases[] = {
      {"uppercase job id",
       [&] {
         return NativeInferenceCall(authority_, profile_, {}, std::string(31, 'a') + "A", "x");
       },
       job_message},
      {"short job id",
       [&] { return NativeInferenceCall(authority_, profile_, {}, std::string(31, 'a'), "x"); },
       job_message},
      {"hyphenated job id",
       [&] { return NativeInferenceCall(authority_, profile_, {}, REQUEST, "x"); }, job_message},
      {"bad download id",
       [&] { return NativeInferenceCall(authority_, profile_, std::string(31, 'b'), JOB, "x"); },
       job_message},
      {"no authority", [&] { return NativeInferenceCall(std::nullopt, profile_, {}, JOB, "x"); },
       "native inference approval is unavailable"},
      {"no profile", [&] { return NativeInferenceCall(authority_, std::nullopt, {}, JOB, "x"); },
       "native inference approval is unavailable"},
      {"profile outside the authority",
       [&] { return NativeInferenceCall(authority_, stranger, {}, JOB, "x"); },
       "native profile is outside the approved authority"},
      {"seventeen candidates",
       [&] {
         return NativeInferenceCall(authority_, profile_, {}, JOB, "x",
                                    std::vector<ExecutionProfileV1>(17, candidate_));
       },
       "native capacity candidates exceed their bound"},
      {"candidate equal to the profile",
       [&] { return NativeInferenceCall(authority_, profile_, {}, JOB, "x", {profile_}); },
       "native capacity candidate changes execution identity"},
      {"candidate twice",
       [&] {
         return NativeInferenceCall(authority_, profile_, {}, JOB, "x", {candidate_, candidate_});
       },
       "native capacity candidate changes execution identity"},
      {"empty text", [&] { return NativeInferenceCall(authority_, profile_, {}, JOB, ""); },
       "native inference input exceeds the selected profile"},
      {"NUL in text",
       [&] { return NativeInferenceCall(authority_, profile_, {}, JOB, std::string("a\0b", 3)); },
       "native inference input exceeds the selected profile"},
      {"one byte over the profile's input bound",
       [&] { return NativeInferenceCall(authority_, profile_, {}, JOB, std::string(1025, 'x')); },
       "native inference input exceeds the selected profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.build();
      ADD_FAILURE() << "built";
    } catch (const contracts::InferenceContractError& error) {
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
  }
  // The accepted side of the limits: 1024 bytes of text pass where 1025 fail, and a candidate
  // given once is allowed.
  EXPECT_NO_THROW(
      NativeInferenceCall(authority_, profile_, {}, JOB, std::string(1024, 'x'), {candidate_}));
  // The byte 0xff cannot occur in UTF-8, so the text is refused for its encoding although its
  // length is fine.
  EXPECT_THROW(NativeInferenceCall(authority_, profile_, {}, JOB, "\xff"), std::invalid_argument);
}

TEST_F(NativeCall, DerivesItsDocumentIdentifierAndAcquisitionBound) {
  const NativeInferenceCall on_demand(authority_, profile_, {}, JOB, "Hello", {candidate_});
  EXPECT_EQ(on_demand.request_id(), REQUEST);
  // The whole document is compared, so this also proves that a call without a download carries no
  // download_id key.
  EXPECT_EQ(on_demand.document(),
            Json(JsonObject{{"format", Json("vellox-native-inference-request")},
                            {"version", Json(2)},
                            {"request_id", Json(REQUEST)},
                            {"authority_sha256", Json(authority_.sha256())},
                            {"profile_sha256", Json(profile_.profile_sha256())},
                            {"text", Json("Hello")},
                            {"capacity_profile_sha256s",
                             Json(base::JsonArray{Json(candidate_.profile_sha256())})}}));
  const NativeInferenceCall downloaded(authority_, profile_, std::string(32, 'd'), JOB, "Hello");
  EXPECT_EQ(downloaded.document().at("version"), Json(1));
  EXPECT_EQ(downloaded.document().at("download_id"), Json(std::string(32, 'd')));
  // Without candidates the key is left out altogether and not written as an empty list.
  EXPECT_EQ(downloaded.document().find("capacity_profile_sha256s"), nullptr);
  // A 1,000,000,000-byte artifact: 300 s plus 7630 started 128 KiB blocks.
  EXPECT_EQ(on_demand.acquisition_seconds(), 7930);
}

TEST_F(NativeCall, APreparationRevalidatesBeforeEveryCall) {
  try {
    // Candidates require a way to ask whether the authority still holds, so an empty callback is
    // refused at construction and not at the first call.
    NativeInferencePreparation(authority_, profile_, {}, Revalidate(), {candidate_});
    ADD_FAILURE() << "built";
  } catch (const contracts::InferenceContractError& error) {
    EXPECT_STREQ(error.what(), "native candidate needs current authority validation");
  }
  // Captured by reference, so setting it to false later changes what the same preparation is told
  // on its next call.
  bool current = true;
  int asked = 0;
  const NativeInferencePreparation preparation(authority_, profile_, {},
                                               [&] {
                                                 ++asked;
                                                 return current;
                                               },
                                               {candidate_});
  EXPECT_EQ(preparation.model_name(), "vellox/test-model");
  const Json metadata(JsonObject{
      {"format", Json("vellox-native-demand-metadata-v1")},
      {"authority_sha256", Json(authority_.sha256())},
      {"profile_sha256", Json(profile_.profile_sha256())},
      {"artifact_sha256", Json(profile_.fields().model_artifact_sha256)},
      {"capacity_profile_sha256s", Json(base::JsonArray{Json(candidate_.profile_sha256())})}});
  // The fingerprint is the SHA-256 of this object's canonical JSON. Adding, renaming or dropping a
  // field in it changes the value, and so does a different candidate list.
  EXPECT_EQ(preparation.metadata_fingerprint(),
            format::sha256_bytes(format::canonical_json(metadata)));
  EXPECT_EQ(preparation.call(JOB, "Hello").text(), "Hello");
  current = false;
  try {
    preparation.call(JOB, "Hello");
    ADD_FAILURE() << "called";
  } catch (const RazodAgentAuthorizationError& error) {
    EXPECT_STREQ(error.what(), "native candidate authority changed");
  }
  // One question for the call that succeeded and one for the call that was refused. Constructing
  // the preparation and reading its name or fingerprint asked nothing, and no answer was reused.
  EXPECT_EQ(asked, 2);
  // The call's own checks still run on the job and text given.
  current = true;
  EXPECT_THROW(preparation.call(JOB, ""), contracts::InferenceContractError);
}

// An admission client that records whether the opener got as far as its lock.
class RecordingClient final : public NativeAdmissionClient {
 public:
  const std::string& host() const override { return host_; }
  std::uint16_t port() const override { return 9; }
  const std::string& session_token() const override { return host_; }
  // Counts each time the lock is asked for, before the caller takes it. The method is const, so
  // both the counter and the mutex have to be mutable.
  std::recursive_mutex& request_lock() const override {
    ++locked;
    return lock_;
  }
  // With no member session the opener must stop with an authorization error, so the test needs no
  // server at the given host and port.
  std::optional<std::string> ai_member_session() const override { return std::nullopt; }
  Json native_cancel_request(const Json&) override { return Json::object(); }
  mutable int locked = 0;

 private:
  std::string host_ = "127.0.0.1";
  mutable std::recursive_mutex lock_;
};

TEST(NativeAdmissionBounds, AnOversizedRequestIsRefusedBeforeTheLock) {
  Json document = inference::testing::authority_document();
  // Raises the input limit to 192 KiB so that the call accepts the long text and only the opener
  // can refuse it. Escaped, the text takes 196608 × 6 = 1179648 bytes, more than the 1048576 of 1
  // MiB.
  document["task_atlas"]["profiles"].at(0)["resources"]["input_bytes"] = 196608;
  inference::testing::rebind(document);
  const InferenceAuthorityV1 authority = load(document);
  const ExecutionProfileV1& profile = authority.selector().profiles().at(0);
  // Every control character is written as a six-byte escape: 196608 of them pass the input
  // bound and make a body over 1 MiB.
  const NativeInferenceCall call(authority, profile, {}, JOB, std::string(196608, '\x01'));
  auto client = std::make_shared<RecordingClient>();
  try {
    open_native_inference(client, call);
    ADD_FAILURE() << "sent";
  } catch (const contracts::InferenceContractError& error) {
    EXPECT_STREQ(error.what(), "native request exceeds Common's HTTP bound");
  }
  // Refusing before the lock means that a request which can never be sent does not hold up others
  // that share the client.
  EXPECT_EQ(client->locked, 0);
  // Within the bound the opener takes the lock and, without an AI member session, sends nothing.
  const NativeInferenceCall small(authority, profile, {}, JOB, "Hello");
  EXPECT_THROW(open_native_inference(client, small), RazodAgentAuthorizationError);
  // The same client serves both attempts, so a total of 1 shows that the small request took the
  // lock once and the oversized one not at all.
  EXPECT_EQ(client->locked, 1);
}

}  // namespace
}  // namespace vellox::inference::common_native
