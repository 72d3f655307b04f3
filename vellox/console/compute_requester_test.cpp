/*
 * Drives the compute requester through whole jobs against a scripted agent held in memory, and in
 * one test over HTTP through the loopback client. The fixture owns the agent, the permission and
 * the clock, and its requester reaches them by reference, so a test can change one between two
 * steps and see the effect at the next call. A typical test registers a job, steps it to the state
 * it needs, bends one answer or count, and then compares the error code with the row as read
 * through a separate connection. The last test repeats three writing operations with a stop at
 * each of their file changes.
 */
#include "vellox/console/compute_requester.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/testing/razod_fake_agent.hpp"
#include "vellox/console/testing/razod_test_support.hpp"

namespace vellox::inference::compute_requester {
namespace {

namespace rt = console::razod::testing;
using base::Json;
using base::parse_json;

constexpr const char* JOB = "223e4567-e89b-42d3-8456-426614174000";
constexpr const char* OTHER_JOB = "323e4567-e89b-42d3-8456-426614174000";

// Byte i is seed + 7 * i modulo 256, so seed 3 starts 3, 10, 17. The content depends on the seed
// and the position alone, which makes a shorter call with the same seed an exact prefix of a
// longer one; the "a byte too few" case relies on that.
base::Bytes filled_bytes(std::size_t size, std::uint8_t seed) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// The job's two inputs: one just over a chunk, so that it goes in two chunks, and a small one.
const base::Bytes INPUT = filled_bytes(CHUNK_BYTES + 1, 3);
// Ten bytes are 80 bits, which take 14 characters of unpadded base64url; the upload test expects
// that length.
const base::Bytes CONTEXT = filled_bytes(10, 5);

// Builds an input's declaration from its real bytes, so size, digest and id agree with each other.
// The digest has to be set before the id, which is computed from the media type, the digest and
// the role.
Json declaration(const base::Bytes& bytes, const std::string& role) {
  Json d = parse_json(R"({"media_type":"text/plain"})");
  d["plaintext_sha256"] = format::sha256_bytes(base::ByteView(bytes));
  d["plaintext_bytes"] = static_cast<std::int64_t>(bytes.size());
  d["role"] = role;
  d["object_id"] = rt::object_id("text/plain", d["plaintext_sha256"].as_string(), role);
  return d;
}

// Initialised when the program starts, in the order of definition within the file, so INPUT and
// CONTEXT must stay above these two lines and INPUTS below them.
const std::string INPUT_ID = declaration(INPUT, "inference.input")["object_id"].as_string();
const std::string CONTEXT_ID = declaration(CONTEXT, "context.metadata")["object_id"].as_string();

// The begin command that a registration stores and a step later sends. The job id stands here and
// also inside the specification; a test that registers another job has to change both, since a
// begin whose two ids differ fails validation.
Json begin_json() {
  Json b = parse_json(R"({"operation":"begin"})");
  b["job_id"] = JOB;
  b["specification"] = rt::proposal();
  b["inputs"] = Json(base::JsonArray{declaration(INPUT, "inference.input"),
                                     declaration(CONTEXT, "context.metadata")});
  return b;
}
// The default argument is evaluated at each call, so a test that edits its own copy of the JSON
// does not affect later calls.
Record begin_record(const Json& b = begin_json()) { return Record(b); }

const RequesterInputs INPUTS = {{INPUT_ID, INPUT}, {CONTEXT_ID, CONTEXT}};

// The result the agent computes: an output over a chunk long and its metadata.
const base::Bytes OUTPUT = filled_bytes(CHUNK_BYTES + 1, 11);
// With OUTPUT this makes three result reads: 393216 bytes and 1 byte of the output, then these 5
// bytes.
const base::Bytes METADATA = filled_bytes(5, 13);
// Fixed ids, not derived from the content as the input ids are, so a test can change the served
// bytes without changing the id they are served under.
const std::string OUTPUT_ID = rt::sha('7');
const std::string METADATA_ID = rt::sha('8');

// The members shared by the replies built here; the caller adds the rest for its format.
Json head(const char* format, const std::string& job_id) {
  Json r = parse_json(R"({"version":1,"product_namespace":"ai"})");
  r["job_id"] = job_id;
  r["format"] = format;
  return r;
}

// A fake razod agent behind the requester channel: it keeps a job's upload counts, seals,
// advances through scripted states, serves the result and retires it. It can acknowledge less
// than a chunk carried, take a chunk and lose the acknowledgement, or answer as a test says.
class FakeAgent final : public RequesterClient {
 public:
  // `received` is the count the agent reports and may be smaller than bytes.size() after a short
  // acknowledgement. The count decides where the next chunk must start, and the surplus bytes are
  // cut off when that chunk arrives.
  struct Object {
    std::string id = {};
    std::int64_t size = 0;
    std::int64_t received = 0;
    base::Bytes bytes = {};
  };

  std::vector<Json> sent;       // every command, as it arrived
  std::vector<Object> objects;  // in the agent's order
  bool sealed = false;
  // Taken from the front, one per "advance", and the last entry stays: after "result_available" is
  // reached, further advances repeat it.
  std::vector<std::string> advances = {"queued", "computing", "result_available"};
  // Consumed like `advances`: the first retirement request is answered as pending, and the second
  // and later ones as retired.
  std::vector<std::string> retirements = {"acceptance_pending", "retired"};
  std::int64_t short_by = 0;   // the next chunk is acknowledged this many bytes short
  bool lose_next_ack = false;  // the next chunk is taken, its acknowledgement lost
  // Returning nullopt lets the normal handling below run, so a test can replace the reply to one
  // command and leave the others alone.
  std::function<std::optional<Json>(const Json& command)> answer;  // a test's own reply
  base::Bytes output = OUTPUT;          // what result reads serve for the output object
  // Sealing and the result both build on this, so a job registered with other limits still gets a
  // spec digest and a result that match its own proposal.
  Json proposal_sent = rt::proposal();  // the proposal of the last begin
  bool with_metadata = true;            // whether the result holds its metadata object

  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const Json& c : sent) out.push_back(c.at("operation").as_string());
    return out;
  }

  // Records the command, offers it to the test's own `answer`, and otherwise acts by operation on
  // the state kept here. Upload counts and `sealed` carry over between calls, which is what lets a
  // later step resume a job.
  Record compute_requester_command(const Record& command,
                                   std::optional<std::string> execution_spec_sha256) override {
    const Json c = command.raw();
    // Recorded before anything can replace the reply or throw, so commands whose acknowledgement
    // is lost still appear in `sent`.
    sent.push_back(c);
    if (answer) {
      if (std::optional<Json> own = answer(c)) return Record(*own);
    }
    const std::string& op = c.at("operation").as_string();
    const std::string& job = c.at("job_id").as_string();
    if (op == "begin") {
      // A repeated begin keeps the objects and their counts. The requester sends begin again on
      // later preparation steps and learns from this reply where to continue, so a list rebuilt
      // here would restart the upload at 0.
      if (objects.empty()) {
        for (const Json& d : c.at("inputs").as_array()) {
          objects.push_back({d.at("object_id").as_string(), *d.at("plaintext_bytes").to_int64()});
        }
      }
      proposal_sent = c.at("specification");
      // Once sealed, a begin is answered with the sealed spec instead of upload progress.
      return Record(sealed ? prepared(job, sealed_spec({}, proposal_sent))
                           : status("receiving", job));
    }
    if (op == "chunk") {
      // The id must be one listed by an earlier begin, or placed in `objects` by the test, because
      // the search result is dereferenced directly.
      Object& o = *std::find_if(objects.begin(), objects.end(), [&](const Object& x) {
        return x.id == c.at("object_id").as_string();
      });
      const base::Bytes data = base::base64url_decode(c.at("data_base64url").as_string());
      // A chunk counts when it starts exactly at the reported count. One with any other offset
      // changes nothing, and the status sent back shows the old count.
      if (*c.at("offset").to_int64() == o.received) {
        // Drops bytes that were stored but not acknowledged. With short_by at 1000 the first chunk
        // stores 393216 bytes and counts 392216; the next chunk starts there with 1001 bytes, and
        // the cut keeps the 1000 repeated ones from being stored twice, for 393217 in all.
        o.bytes.resize(static_cast<std::size_t>(o.received));
        o.bytes.insert(o.bytes.end(), data.begin(), data.end());
        o.received += static_cast<std::int64_t>(data.size()) - short_by;
        // Cleared after one accepted chunk, so the retry that follows is counted in full.
        short_by = 0;
      }
      // Thrown after the bytes and the count were taken over: the requester sees a failure
      // although the agent has the chunk, and learns of it from the next begin.
      if (lose_next_ack) {
        lose_next_ack = false;
        throw console::razod::RazodAgentUnavailableError("Common requester is unavailable");
      }
      return Record(status("receiving", job));
    }
    if (op == "seal") {
      const bool complete = std::all_of(objects.begin(), objects.end(),
                                        [](const Object& o) { return o.received == o.size; });
      // The check for an empty list is needed because all_of is true for no objects; without it, a
      // seal before any begin would succeed. An agent whose `sealed` a test has already set
      // answers as prepared whatever the counts are.
      if (complete && !objects.empty()) sealed = true;
      return Record(sealed ? prepared(job, sealed_spec({}, proposal_sent))
                           : status("receiving", job));
    }
    if (op == "advance") {
      // With an empty list the job stays at "computing".
      const std::string state = advances.empty() ? "computing" : advances.front();
      if (advances.size() > 1) advances.erase(advances.begin());
      return Record(status(state.c_str(), job));
    }
    if (op == "result_info") {
      // The spec digest travels beside the command, not in it. Checking it here makes each test
      // that fetches a result info also check that the requester passed the digest of the spec it
      // was given.
      EXPECT_EQ(execution_spec_sha256, spec_sha256(proposal_sent));
      return Record(result_info(job));
    }
    if (op == "result_read") {
      // Reads of the output come from the changeable `output`; a read of any other id gets
      // METADATA.
      const base::Bytes& bytes = c.at("object_id").as_string() == OUTPUT_ID ? output : METADATA;
      const std::int64_t offset = *c.at("offset").to_int64();
      const std::int64_t length = *c.at("length").to_int64();
      Json r = head("vellox-common-compute-requester-result-chunk", job);
      r["result_manifest_sha256"] = c.at("result_manifest_sha256");
      r["object_id"] = c.at("object_id");
      r["offset"] = offset;
      r["length"] = length;
      // The requested range has to lie inside the object, as subspan requires: for the output's
      // second read the offset is 393216 and the length 1, which ends exactly at its size.
      r["data_base64url"] = base::base64url_encode(base::ByteView(bytes).subspan(
          static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
      return Record(r);
    }
    // Echoes the digests of the request, so the reply is bound to whatever result the requester
    // asked to retire.
    if (op == "result_retire") {
      const std::string state = retirements.front();
      if (retirements.size() > 1) retirements.erase(retirements.begin());
      Json r = head("vellox-common-compute-requester-result-retirement", job);
      r["execution_spec_sha256"] = c.at("execution_spec_sha256");
      r["result_manifest_sha256"] = c.at("result_manifest_sha256");
      r["state"] = state;
      return Record(r);
    }
    // Reached by "cancel", the one command used here that has no branch above.
    return Record(status("cancelled", job));
  }

  // Both spec members are present but null in each of these states, and progress is listed for
  // "receiving" alone. Before any begin that list is empty too, which a requester with declared
  // inputs must refuse.
  Json status(const char* state, const std::string& job = JOB) const {
    Json s = head("vellox-common-compute-requester-status", job);
    s["state"] = state;
    s["execution_spec_document"] = nullptr;
    s["execution_spec_sha256"] = nullptr;
    base::JsonArray inputs;
    if (std::string(state) == "receiving") {
      for (const Object& o : objects) {
        inputs.push_back(Json(base::JsonObject{
            {"object_id", o.id}, {"plaintext_bytes", o.size}, {"received_bytes", o.received}}));
      }
    }
    s["inputs"] = Json(std::move(inputs));
    return s;
  }

  // Seals a proposal as the agent would: its members unchanged, plus the input manifest and the
  // requester's key fingerprint and transport. With default arguments it matches begin_json(), so
  // a test can alter one member through `edit` and leave the rest fitting.
  static Json sealed_spec(const std::function<void(Json&)>& edit = {},
                          const Json& proposal = rt::proposal()) {
    base::JsonArray entries = {rt::entry(INPUT_ID, "AAAAAAAAAAAAAAAA", CHUNK_BYTES + 1),
                               rt::entry(CONTEXT_ID, "AAAAAAAAAAAAAAAB", 10, "context.metadata")};
    // The ids come from digests, so their order cannot be read off the source; the entries are
    // sorted by id before the manifest is made from them.
    std::sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
      return a.at("object_id").as_string() < b.at("object_id").as_string();
    });
    Json spec = proposal;
    spec["input_manifest"] = rt::manifest(std::move(entries));
    spec["requester_device_key_fingerprint"] = rt::sha('f');
    spec["requester_transport"] = rt::transport();
    // Runs last, so that an edit may override any member, the manifest included.
    if (edit) edit(spec);
    return spec;
  }
  // The digest is taken over this exact text, so the canonical form makes it independent of the
  // order in which members were set.
  static std::string spec_document(const Json& proposal = rt::proposal()) {
    return format::canonical_json(sealed_spec({}, proposal));
  }
  static std::string spec_sha256(const Json& proposal = rt::proposal()) {
    return format::sha256_bytes(spec_document(proposal));
  }

  // The spec is sent as a string and the digest is computed from that same string, so the two
  // agree even for a spec that a test has altered. A refusal then comes from the content and not
  // from the digest.
  static Json prepared(const std::string& job = JOB, const Json& spec = sealed_spec()) {
    Json s = head("vellox-common-compute-requester-status", job);
    s["state"] = "prepared";
    const std::string document = format::canonical_json(spec);
    s["execution_spec_document"] = document;
    s["execution_spec_sha256"] = format::sha256_bytes(document);
    s["inputs"] = Json(base::JsonArray{});
    return s;
  }

  // Describes the objects twice: in the manifest without their plaintext digests, and in the
  // reply's own list with them. Sizes and digests come from OUTPUT and METADATA, not from
  // `output`, so changed output bytes no longer fit what is announced here.
  Json result_info(const std::string& job = JOB) const {
    base::JsonArray described;
    base::JsonArray listed;
    for (const auto& [id, role, bytes] : {std::tuple{OUTPUT_ID, "inference.output", &OUTPUT},
                                          std::tuple{METADATA_ID, "result.metadata", &METADATA}}) {
      // Compares addresses, which is enough to tell the two entries apart because each points at
      // its own constant.
      if (!with_metadata && bytes == &METADATA) continue;
      Json d(base::JsonObject{});
      d["object_id"] = id;
      d["role"] = role;
      d["media_type"] = "text/plain";
      d["plaintext_bytes"] = static_cast<std::int64_t>(bytes->size());
      // A copy goes in here before the digest is set on the next line; in the other order the
      // manifest's entries would carry the digest too.
      described.push_back(d);
      d["plaintext_sha256"] = format::sha256_bytes(base::ByteView(*bytes));
      listed.push_back(d);
    }
    Json manifest =
        parse_json(R"({"format":"vellox-common-compute-result-manifest","schema_version":1})");
    manifest["job_id"] = JOB;
    // Follows the last begin's proposal, as sealing does, so the manifest, the reply and the
    // sealed spec all name the same execution.
    manifest["execution_spec_sha256"] = spec_sha256(proposal_sent);
    manifest["output_manifest"] = Json(base::JsonObject{{"objects", Json(std::move(described))}});
    Json r = head("vellox-common-compute-requester-result", job);
    r["execution_spec_sha256"] = spec_sha256(proposal_sent);
    r["result_manifest_document"] = format::canonical_json(manifest);
    r["result_manifest_sha256"] = format::sha256_bytes(format::canonical_json(manifest));
    r["objects"] = Json(std::move(listed));
    return r;
  }
  // Taken from a fresh agent, so it holds for the default proposal with both result objects; a
  // test with other limits or without metadata has a different digest.
  static std::string manifest_sha256() {
    return FakeAgent().result_info().at("result_manifest_sha256").as_string();
  }
};

// Turns the outcome of a call into a string that a table of cases can hold. The "agent: " prefix
// tells the agent client's failures from the requester's own codes. Other exceptions are not
// caught here, which is why the failing persist is checked with EXPECT_THROW.
std::string code_of(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const ComputeRequesterError& e) {
    return e.what();
  } catch (const base::model::ValidationError&) {
    return "validation";
  } catch (const console::razod::RazodAgentError& e) {
    return std::string("agent: ") + e.what();
  }
}

// Gives each test a folder of its own. The requesters made here refer to `agent`, `permitted` and
// `now` in the fixture, so those are assigned in place between steps; replacing `agent` with a
// fresh FakeAgent resets what an existing requester talks to.
class RequesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp.path();
    // The "store" folder is not created here, which leaves it to the requester. Tests that need a
    // new store within one run remove this folder.
    path = dir / "store" / "requester.db";
  }

  CommonInferenceRequester requester() {
    // The lambdas look up `permitted` and `now` when they are called, so assigning either one
    // later affects a requester that already exists.
    return CommonInferenceRequester(
        path, agent, [this] { return permitted(); }, [this] { return now; });
  }
  // A connection apart from the requester's, so it sees what was committed and nothing of a
  // transaction that was undone.
  base::sqlite::Connection open() { return base::sqlite::Connection::open(path); }
  // Reads from the first row found, with no condition on the job, so it needs a store that holds
  // exactly one job. A null becomes "NULL", and an integer its decimal text.
  std::string column(const char* name) {
    auto c = open();
    const base::sqlite::Value v =
        (*c.query_one(std::string("SELECT ") + name + " FROM ai_compute_request"))[0];
    return v.is_null() ? "NULL" : v.is_integer() ? std::to_string(v.integer()) : v.text();
  }
  // Steps until the job reaches `state`, supplying the inputs.
  RequesterProgress step_until(const CommonInferenceRequester& r, const std::string& state) {
    RequesterProgress p = r.status(JOB);
    // The bound of 20 turns a job that never reaches the state into a failed expectation instead
    // of an endless loop.
    for (int i = 0; i < 20 && p.state != state; ++i) p = r.step(JOB, &INPUTS);
    EXPECT_EQ(p.state, state);
    return p;
  }
  // Reaching "result_available" does not store the result yet; the extra step fetches the result
  // info and writes it to the row. The state keeps its name, so the manifest digest is what shows
  // the difference.
  RequesterProgress result_stored(const CommonInferenceRequester& r) {
    r.register_job("key", begin_record());
    step_until(r, "result_available");
    return r.step(JOB, &INPUTS);
  }

  base::testing::TempDir temp;
  std::filesystem::path dir;
  std::filesystem::path path;
  FakeAgent agent;
  std::function<bool()> permitted = [] { return true; };
  double now = 1000.0;
};

TEST_F(RequesterTest, OpeningAdoptsOnlyItsOwnStore) {
  struct Case {
    const char* what;
    const char* before;  // statements run on the file first; null: no file
    std::string outcome;
  };
  // Version 0 and version 1 files are adopted, with or without the table, as long as no other
  // table is there. The second case's table has just two columns, so adoption does not depend on
  // the table's columns.
  const std::vector<Case> cases = {
      {"a new file in a new folder", nullptr, "ok"},
      {"version 0 with the table and a row",
       "CREATE TABLE ai_compute_request (job_id TEXT PRIMARY KEY, x TEXT);"
       "INSERT INTO ai_compute_request VALUES ('kept', 'y');",
       "ok"},
      {"version 1 without the table", "PRAGMA user_version = 1;", "ok"},
      {"version 2", "PRAGMA user_version = 2;", "compute_requester_store_incompatible"},
      {"another table beside it",
       "CREATE TABLE ai_compute_request (job_id TEXT); CREATE TABLE inference_job (id TEXT);",
       "compute_requester_store_incompatible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "store");
    if (c.before) {
      // Opening a connection needs the folder to exist, and the requester that would create it has
      // not run yet.
      std::filesystem::create_directories(dir / "store");
      open().execute_script(c.before);
    }
    // Version and object names together show whether an opening changed the file. They are
    // compared after a refusal, which must leave another program's file as it was.
    const auto snapshot = [&] {
      if (!std::filesystem::exists(path)) return std::string();
      auto db = open();
      std::string out = std::to_string((*db.query_one("PRAGMA user_version"))[0].integer());
      for (const auto& row : db.query("SELECT name FROM sqlite_master ORDER BY name")) {
        out += " " + row[0].text();
      }
      return out;
    };
    const std::string before = snapshot();
    EXPECT_EQ(code_of([&] { requester(); }), c.outcome);
    if (c.outcome != "ok") {
      EXPECT_EQ(snapshot(), before);
      continue;
    }
    auto db = open();
    EXPECT_EQ((*db.query_one("PRAGMA user_version"))[0].integer(), 1);
    EXPECT_EQ(db.query("SELECT name FROM sqlite_master WHERE type = 'table'").size(), 1u);
    // A file that already held a row must keep it: adoption may create the table but not replace
    // it.
    if (c.before && std::string(c.before).find("INSERT") != std::string::npos) {
      EXPECT_EQ(db.query("SELECT * FROM ai_compute_request").size(), 1u);
    }
  }
  // The folder seen here is that of the last case, created by the test and not by the requester,
  // so the owner-only mode must also be applied to a folder that already exists.
  EXPECT_EQ(std::filesystem::status(dir / "store").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(RequesterTest, RegistrationIsIdempotentOnKeyAndProposal) {
  const CommonInferenceRequester r = requester();
  // The limit is 200 bytes, not characters: 101 two-byte characters make 202 bytes and are
  // refused, while the 100 used further down make exactly 200 and pass. A lone 0xff byte is
  // refused because it is not valid UTF-8.
  for (const auto& [key, outcome] : std::vector<std::pair<std::string, std::string>>{
           {"", "compute_requester_invalid_idempotency_key"},
           {std::string(201, 'k'), "compute_requester_invalid_idempotency_key"},
           {[] {
              std::string wide;  // 101 two-byte characters: 202 bytes
              for (int i = 0; i < 101; ++i) wide += "\xc3\xa9";
              return wide;
            }(),
            "compute_requester_invalid_idempotency_key"},
           {std::string("\xff", 1), "compute_requester_invalid_idempotency_key"}}) {
    EXPECT_EQ(code_of([&] { r.register_job(key, begin_record()); }), outcome);
  }
  // The key is checked before anything is written.
  EXPECT_EQ(open().query("SELECT * FROM ai_compute_request").size(), 0u);

  // 100 two-byte characters: 200 bytes.
  std::string key;
  for (int i = 0; i < 100; ++i) key += "\xc3\xa9";
  const RequesterProgress first = r.register_job(key, begin_record());
  EXPECT_EQ(first, (RequesterProgress{.job_id = JOB, .state = "new"}));
  EXPECT_EQ(column("begin_json"), format::canonical_json(begin_json()));
  // The row is found again by this digest of the key.
  EXPECT_EQ(column("idempotency_key_sha256"), format::sha256_bytes(key));

  // The same content with its members in another order is the same registration.
  Json reordered(base::JsonObject{});
  const Json original = begin_json();
  // Walks the members backwards, which yields equal content in another order. The registration
  // below matches because the stored proposal is in canonical form.
  for (auto it = original.as_object().members().rbegin();
       it != original.as_object().members().rend(); ++it) {
    reordered[std::string(it->key)] = it->value;
  }
  // Set between the two registrations so the second answer proves itself: a freshly made row would
  // report no cancellation.
  r.request_cancel(JOB);
  EXPECT_TRUE(r.register_job(key, begin_record(reordered)).cancel_requested);

  Json changed = begin_json();
  // One changed limit is enough to make it a different proposal under the same key.
  changed["specification"]["limits"]["maximum_runtime_seconds"] = 3600;
  Json other_job = begin_json();
  other_job["job_id"] = OTHER_JOB;
  other_job["specification"]["job_id"] = OTHER_JOB;
  r.register_job("other", begin_record(other_job));
  // Key and job id must both lead to the same row with the same proposal. In the last case each of
  // them exists, but on different rows.
  for (const auto& [what, k, b] : std::vector<std::tuple<const char*, std::string, Json>>{
           {"same key, another proposal", key, changed},
           {"another key, the same job", "third", begin_json()},
           {"a key of one job with the id of another", "other", begin_json()}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(code_of([&] { r.register_job(k, begin_record(b)); }),
              "compute_requester_idempotency_conflict");
  }
  Json broken = begin_json();
  broken["specification"]["job_id"] = OTHER_JOB;
  EXPECT_EQ(code_of([&] { r.register_job("fourth", begin_record(broken)); }), "validation");
  // The two rows are those of `key` and "other"; neither the conflicts nor the invalid proposal
  // left one behind.
  EXPECT_EQ(open().query("SELECT * FROM ai_compute_request").size(), 2u);
  EXPECT_EQ(code_of([&] { r.status(rt::sha('0')); }), "compute_requester_unknown_job");
  EXPECT_EQ(code_of([&] { r.request_cancel(rt::sha('0')); }), "compute_requester_unknown_job");
}

TEST_F(RequesterTest, AJobRunsFromRegistrationToRetirement) {
  const CommonInferenceRequester r = requester();
  r.register_job("key", begin_record());
  // Without bytes the first step only offers the proposal.
  EXPECT_EQ(r.step(JOB).state, "receiving");
  EXPECT_EQ(agent.operations(), (std::vector<std::string>{"begin"}));

  // One chunk per step, in the agent's order, each from the agent's count; then the seal.
  std::vector<std::tuple<std::string, std::int64_t, std::size_t>> chunks;
  RequesterProgress p;
  // The digest of the sealed spec appears with the step that completes the seal, so the loop
  // covers the chunk steps and ends at "prepared".
  while (!(p = r.step(JOB, &INPUTS)).execution_spec_sha256) {
    EXPECT_EQ(p.state, "receiving");
  }
  for (const Json& c : agent.sent) {
    if (c.at("operation").as_string() == "chunk") {
      chunks.emplace_back(c.at("object_id").as_string(), *c.at("offset").to_int64(),
                          c.at("data_base64url").as_string().size());
    }
  }
  // Expected lengths are in base64url characters: a full chunk of 393216 bytes gives 524288, the
  // one remaining byte gives 2, and the ten context bytes give 14.
  EXPECT_EQ(chunks, (std::vector<std::tuple<std::string, std::int64_t, std::size_t>>{
                        {INPUT_ID, 0, 524288}, {INPUT_ID, CHUNK_BYTES, 2}, {CONTEXT_ID, 0, 14}}));
  EXPECT_EQ(agent.objects[0].bytes, INPUT);
  EXPECT_EQ(agent.objects[1].bytes, CONTEXT);
  EXPECT_EQ(p.state, "prepared");
  EXPECT_EQ(p.execution_spec_sha256, FakeAgent::spec_sha256());
  EXPECT_EQ(column("execution_spec_json"), FakeAgent::spec_document());

  // The agent's states, then the result info, stored once.
  EXPECT_EQ(r.step(JOB).state, "queued");
  EXPECT_EQ(r.step(JOB).state, "computing");
  EXPECT_EQ(r.step(JOB).state, "result_available");
  // This step fetches the result info. The state does not change, so the manifest digest in the
  // answer is what shows that it was stored.
  EXPECT_EQ(r.step(JOB).result_manifest_sha256, FakeAgent::manifest_sha256());
  EXPECT_EQ(column("result_info_json"), format::canonical_json(agent.result_info()));
  // With the info stored there is nothing left for a step to do until the result is consumed, so
  // the next step must not send a command.
  const std::size_t sent = agent.sent.size();
  EXPECT_EQ(r.step(JOB).state, "result_available");
  EXPECT_EQ(agent.sent.size(), sent);

  std::vector<std::pair<std::int64_t, std::int64_t>> reads;
  int deliveries = 0;
  const RequesterProgress consumed = r.consume_result(JOB, [&](const RequesterDelivery& d) {
    ++deliveries;
    EXPECT_EQ(d.job_id, JOB);
    EXPECT_EQ(d.execution_spec_sha256, FakeAgent::spec_sha256());
    EXPECT_EQ(d.result_manifest_sha256, FakeAgent::manifest_sha256());
    EXPECT_EQ(d.metadata.text("result_manifest_sha256"), FakeAgent::manifest_sha256());
    // ASSERT leaves just the lambda, which is allowed because it returns void. It keeps the
    // lookups below from running on an incomplete map.
    ASSERT_EQ(d.objects.size(), 2u);
    EXPECT_EQ(d.objects.at(OUTPUT_ID).read(), OUTPUT);
    EXPECT_EQ(d.objects.at(METADATA_ID).read(), METADATA);
    // The status query is not blocked while the delivery holds the write lock.
    EXPECT_EQ(r.status(JOB).state, "result_available");
  });
  for (const Json& c : agent.sent) {
    if (c.at("operation").as_string() == "result_read") {
      reads.emplace_back(*c.at("offset").to_int64(), *c.at("length").to_int64());
    }
  }
  // A read is capped at one chunk, so the output of 393217 bytes takes two reads and the five
  // bytes of metadata take one.
  EXPECT_EQ(reads, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                       {0, CHUNK_BYTES}, {CHUNK_BYTES, 1}, {0, 5}}));
  EXPECT_EQ(deliveries, 1);
  EXPECT_EQ(consumed.state, "consumed");
  EXPECT_EQ(column("consumed_manifest_sha256"), FakeAgent::manifest_sha256());
  // No spilled object outlives its delivery.
  EXPECT_THAT(base::testing::names_in(dir / "store"),
              ::testing::Each(::testing::StartsWith("requester.db")));

  // A second consumption delivers nothing; retirement waits while acceptance is pending.
  const std::size_t before = agent.sent.size();
  // The answer comes from the row: no download, no callback, and the same progress as the first
  // time.
  EXPECT_EQ(r.consume_result(JOB, [&](const RequesterDelivery&) { ++deliveries; }), consumed);
  EXPECT_EQ(agent.sent.size(), before);
  // The agent answers this first request with "acceptance_pending", so the job stays consumed and
  // the next step asks again.
  EXPECT_EQ(r.step(JOB).state, "consumed");
  EXPECT_EQ(r.step(JOB).state, "retired");
  EXPECT_EQ(r.step(JOB).result_manifest_sha256, FakeAgent::manifest_sha256());
  EXPECT_EQ(agent.operations().back(), "result_retire");
  // The two commands are the two retirement requests; the step taken after "retired" sent none.
  EXPECT_EQ(agent.sent.size(), before + 2);
  EXPECT_EQ(deliveries, 1);
  // A repeated registration answers with the job as it stands.
  EXPECT_EQ(r.register_job("key", begin_record()).state, "retired");
}

TEST_F(RequesterTest, UploadResumesFromTheAgentsCountAfterShortAndLostAcknowledgements) {
  const CommonInferenceRequester r = requester();
  r.register_job("key", begin_record());
  // Short: the agent took the chunk but counts 1000 bytes fewer.
  agent.short_by = 1000;
  // The failed step's write is undone, so the row still says "new" although the agent holds most
  // of the chunk. No progress is lost, because the count is asked for again at the next step.
  EXPECT_EQ(code_of([&] { r.step(JOB, &INPUTS); }), "compute_requester_chunk_unconfirmed");
  EXPECT_EQ(column("state"), "new");
  // Lost: the agent takes the next chunk, the reply never arrives.
  agent.lose_next_ack = true;
  EXPECT_EQ(code_of([&] { r.step(JOB, &INPUTS); }), "agent: Common requester is unavailable");
  EXPECT_EQ(column("state"), "new");
  step_until(r, "prepared");

  std::vector<std::int64_t> offsets;
  // The first chunk starts at 0 and is counted as 392216. The second starts there with the
  // remaining 1001 bytes, whose lost acknowledgement does not matter, as the next begin reports
  // 393217 and nothing of this input is sent again.
  for (const Json& c : agent.sent) {
    if (c.at("operation").as_string() == "chunk" && c.at("object_id").as_string() == INPUT_ID) {
      offsets.push_back(*c.at("offset").to_int64());
    }
  }
  // Resent only what the agent had not acknowledged.
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, CHUNK_BYTES - 1000}));
  EXPECT_EQ(agent.objects[0].bytes, INPUT);
  EXPECT_EQ(agent.objects[1].bytes, CONTEXT);

  // A larger count than the chunk held is accepted.
  FakeAgent generous;
  generous.answer = [&](const Json& c) -> std::optional<Json> {
    if (c.at("operation").as_string() != "chunk" || c.at("object_id").as_string() != INPUT_ID) {
      return std::nullopt;
    }
    // Claims the whole 393217 bytes after a chunk of 393216. The requester takes the agent's word
    // and goes on to the context instead of sending the last byte.
    generous.objects[0].received = generous.objects[0].size;
    return generous.status("receiving");
  };
  std::filesystem::remove_all(dir / "store");
  const CommonInferenceRequester g(
      path, generous, [] { return true; }, [] { return 1000.0; });
  g.register_job("key", begin_record());
  g.step(JOB, &INPUTS);
  EXPECT_EQ(g.step(JOB, &INPUTS).state, "receiving");
  EXPECT_EQ(generous.sent.back().at("object_id").as_string(), CONTEXT_ID);
}

TEST_F(RequesterTest, PreparationRefusesWhatDoesNotFitTheJob) {
  // Holds its own copy of the reply and gives it to whatever command comes, so the first command
  // of the step already meets it.
  const auto respond = [](Json reply) {
    return [reply](const Json&) -> std::optional<Json> { return reply; };
  };
  const FakeAgent plain;
  // Lists one of the two declared inputs. The next variant starts from this one and adds the
  // context with 11 bytes where 10 were declared.
  Json missing = plain.status("receiving");
  missing["inputs"] = Json(base::JsonArray{Json(base::JsonObject{
      {"object_id", INPUT_ID}, {"plaintext_bytes", CHUNK_BYTES + 1}, {"received_bytes", 0}})});
  Json resized = missing;
  resized["inputs"].as_array().push_back(Json(
      base::JsonObject{{"object_id", CONTEXT_ID}, {"plaintext_bytes", 11}, {"received_bytes", 0}}));
  struct Case {
    const char* what;
    std::function<std::optional<Json>(const Json&)> answer;
    const RequesterInputs* inputs;
    double now;
    std::string outcome;
  };
  // Same size as INPUT but other content, so the digest is what exposes it; the map below holds a
  // true prefix of INPUT that is one byte short. Neither needs a context entry, since the first
  // input is the pending one.
  const RequesterInputs changed = {{INPUT_ID, filled_bytes(CHUNK_BYTES + 1, 4)}};
  const RequesterInputs short_input = {{INPUT_ID, filled_bytes(CHUNK_BYTES, 3)}};
  // An empty answer leaves the agent's normal behaviour in place. At 87400 the job has just
  // expired, so a seal goes out without a begin; the agent knows no objects and answers
  // "receiving" with an empty list, which does not cover the declared inputs.
  const std::vector<Case> cases = {
      {"a result chunk answers the proposal",
       respond(head("vellox-common-compute-requester-result-chunk", JOB)), nullptr, 1000,
       "compute_requester_reply_invalid"},
      {"another job's status", respond(plain.status("receiving", OTHER_JOB)), nullptr, 1000,
       "compute_requester_reply_identity_mismatch"},
      {"a retirement answers the proposal", respond([] {
         Json r = head("vellox-common-compute-requester-result-retirement", JOB);
         r["execution_spec_sha256"] = rt::sha('c');
         r["result_manifest_sha256"] = rt::sha('d');
         r["state"] = "retired";
         return r;
       }()),
       nullptr, 1000, "compute_requester_preparation_reply_invalid"},
      {"a declared input is missing", respond(missing), nullptr, 1000,
       "compute_requester_input_progress_mismatch"},
      {"a declared size differs", respond(resized), nullptr, 1000,
       "compute_requester_input_progress_mismatch"},
      {"queued before preparation", respond(plain.status("queued")), nullptr, 1000,
       "compute_requester_input_progress_mismatch"},
      {"changed bytes", {}, &changed, 1000, "compute_requester_input_changed"},
      {"a byte too few", {}, &short_input, 1000, "compute_requester_input_changed"},
      {"expired exactly now", {}, &INPUTS, 87400, "compute_requester_input_progress_mismatch"},
      // The sealed spec's own model refuses an extra member before the binding is compared.
      {"an extra member in the sealed spec",
       respond(FakeAgent::prepared(JOB, FakeAgent::sealed_spec([](Json& s) { s["extra"] = 1; }))),
       nullptr, 1000, "compute_requester_reply_invalid"},
      {"a changed proposal member",
       respond(FakeAgent::prepared(
           JOB, FakeAgent::sealed_spec([](Json& s) { s["created_unix"] = 1001; }))),
       nullptr, 1000, "compute_requester_prepared_binding_mismatch"},
      {"another sealed plaintext size",
       respond(FakeAgent::prepared(
           JOB, FakeAgent::sealed_spec([](Json& s) {
             // Differs from the declaration in one size, 393216 instead of 393217. The manifest is
             // rebuilt from sorted entries so that it is consistent in itself and the comparison
             // with the job is what fails.
             base::JsonArray objects = {
                 rt::entry(INPUT_ID, "AAAAAAAAAAAAAAAA", CHUNK_BYTES),
                 rt::entry(CONTEXT_ID, "AAAAAAAAAAAAAAAB", 10, "context.metadata")};
             std::sort(objects.begin(), objects.end(), [](const Json& a, const Json& b) {
               return a.at("object_id").as_string() < b.at("object_id").as_string();
             });
             s["input_manifest"] = rt::manifest(std::move(objects));
           }))),
       nullptr, 1000, "compute_requester_prepared_binding_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "store");
    // Resets counts, seal and recorded commands for the next case. The assignment keeps the
    // object's address, which the requester refers to.
    agent = FakeAgent();
    agent.answer = c.answer;
    now = c.now;
    const CommonInferenceRequester r = requester();
    r.register_job("key", begin_record());
    EXPECT_EQ(code_of([&] { r.step(JOB, c.inputs); }), c.outcome);
    // A refusal undoes the whole step and, unlike a withdrawn permission, does not mark the job as
    // cancelled.
    EXPECT_EQ(column("state"), "new");
    EXPECT_EQ(column("execution_spec_sha256"), "NULL");
    EXPECT_EQ(column("cancel_requested"), "0");
  }
  // Once expired only the seal is asked for, and a prepared answer still completes.
  std::filesystem::remove_all(dir / "store");
  agent = FakeAgent();
  // Stands for an agent that sealed the job earlier while the requester never saw the answer; that
  // job must still complete after its expiry.
  agent.sealed = true;
  now = 87400;
  const CommonInferenceRequester r = requester();
  r.register_job("key", begin_record());
  EXPECT_EQ(r.step(JOB).state, "prepared");
  EXPECT_EQ(agent.operations(), (std::vector<std::string>{"seal"}));
}

TEST_F(RequesterTest, AWithdrawnPermissionBecomesACancellation) {
  const CommonInferenceRequester r = requester();
  r.register_job("key", begin_record());
  r.step(JOB);
  // Allowed at the start of the step, withdrawn before its chunk: the step's write is undone and
  // the cancellation is recorded on its own.
  int calls = 0;
  // The first two checks pass and the third fails. By then the step has sent its begin, so the
  // commands are one begin from each step and no chunk.
  permitted = [&] { return ++calls < 3; };
  EXPECT_EQ(code_of([&] { r.step(JOB, &INPUTS); }), "compute_requester_permission_withdrawn");
  EXPECT_EQ(agent.operations(), (std::vector<std::string>{"begin", "begin"}));
  EXPECT_TRUE(r.status(JOB).cancel_requested);
  // This state comes from the earlier step without bytes, which was committed.
  EXPECT_EQ(column("state"), "receiving");

  // A check that throws is a withdrawal too; the cancel itself needs no permission.
  permitted = []() -> bool { throw std::runtime_error("no answer"); };
  // A cancel answered with "computing" is not a confirmation, so the step fails and the request
  // stays recorded for the next step to repeat.
  agent.answer = [&](const Json& c) -> std::optional<Json> {
    return c.at("operation").as_string() == "cancel" ? std::optional(agent.status("computing"))
                                                     : std::nullopt;
  };
  EXPECT_EQ(code_of([&] { r.step(JOB); }), "compute_requester_cancel_unconfirmed");
  agent.answer = {};
  EXPECT_EQ(r.step(JOB).state, "cancelled");
  const std::size_t sent = agent.sent.size();
  // Cancelled is final, so a further step sends nothing.
  EXPECT_EQ(r.step(JOB).state, "cancelled");
  EXPECT_EQ(agent.sent.size(), sent);
  // The permission check still throws at this point, so the result is refused with the
  // permission's code.
  EXPECT_EQ(code_of([&] { r.consume_result(JOB, [](const RequesterDelivery&) {}); }),
            "compute_requester_permission_withdrawn");
}

TEST_F(RequesterTest, TheAgentsLaterAnswersAreHeldToTheJob) {
  struct Case {
    const char* what;
    const char* stage;  // the state the job is stepped to first
    // Called when the command arrives, so the reply is built from the agent as the earlier steps
    // left it.
    std::function<Json(const FakeAgent&)> reply;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"advance answered not_prepared", "prepared",
       [](const FakeAgent& a) { return a.status("not_prepared"); },
       "compute_requester_sealed_job_unavailable"},
      {"a result for another execution", "result_available",
       [](const FakeAgent& a) {
         Json info = a.result_info();
         // A consistent document, only bound to another proposal.
         Json manifest = parse_json(info["result_manifest_document"].as_string());
         manifest["execution_spec_sha256"] = rt::sha('9');
         info["execution_spec_sha256"] = rt::sha('9');
         info["result_manifest_document"] = format::canonical_json(manifest);
         info["result_manifest_sha256"] = format::sha256_bytes(format::canonical_json(manifest));
         return info;
       },
       "compute_requester_result_binding_mismatch"},
      {"a status answers the result info", "result_available",
       [](const FakeAgent& a) { return a.status("computing"); },
       "compute_requester_result_binding_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "store");
    agent = FakeAgent();
    const CommonInferenceRequester r = requester();
    r.register_job("key", begin_record());
    step_until(r, c.stage);
    const std::string before = column("state");
    // Set after the job has reached its stage, since it replaces the reply to each command from
    // here on.
    agent.answer = [&](const Json&) -> std::optional<Json> { return c.reply(agent); };
    const std::string outcome = code_of([&] { r.step(JOB); });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(column("state"), before);
    // The doubtful answer must not be stored, or later steps would take it for the job's verified
    // result.
    EXPECT_EQ(column("result_info_json"), "NULL");
  }
}

TEST_F(RequesterTest, AStoredResultFitsTheJobsOutputContract) {
  // 393217 bytes of output and 5 of metadata make 393222. That limit itself is allowed and 393221
  // is refused, so the sum of all objects counts, not the largest one.
  const std::int64_t total = static_cast<std::int64_t>(OUTPUT.size() + METADATA.size());
  struct Case {
    const char* what;
    std::int64_t limit;
    bool with_metadata;
    std::string outcome;
  };
  for (const Case& c : std::vector<Case>{
           {"exactly the output limit", total, true, "ok"},
           {"one byte over the output limit", total - 1, true,
            "compute_requester_result_binding_mismatch"},
           {"a required role missing", total, false, "compute_requester_result_binding_mismatch"},
       }) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "store");
    agent = FakeAgent();
    agent.with_metadata = c.with_metadata;
    Json b = begin_json();
    // Changing the limit changes the proposal and with it the spec digest. The agent builds its
    // result from the proposal it received, so the binding holds and the limit alone decides.
    b["specification"]["limits"]["maximum_output_bytes"] = c.limit;
    const CommonInferenceRequester r = requester();
    r.register_job("key", begin_record(b));
    step_until(r, "result_available");
    EXPECT_EQ(code_of([&] { r.step(JOB); }), c.outcome);
    EXPECT_EQ(column("result_info_json") != "NULL", c.outcome == "ok");
  }
}

TEST_F(RequesterTest, AResultIsDeliveredOnlyWholeAndVerified) {
  const CommonInferenceRequester r = requester();
  result_stored(r);
  // A second requester on the same file that asks for a job never registered; no download can
  // begin without a row.
  EXPECT_EQ(code_of([&] {
              FakeAgent other;
              CommonInferenceRequester(path, other, [] {
                return true;
              }).consume_result(OTHER_JOB, [](const RequesterDelivery&) {});
            }),
            "compute_requester_unknown_job");
  int deliveries = 0;
  const auto persist = [&](const RequesterDelivery&) { ++deliveries; };

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string outcome;
  };
  // Each case spoils one thing after the result was stored. None may reach the callback or change
  // the state, because delivery starts after every object has been verified.
  const std::vector<Case> cases = {
      {"a changed byte", [&] { agent.output[CHUNK_BYTES] ^= 1; },
       "compute_requester_result_digest_mismatch"},
      {"a range one byte off",
       [&] {
         agent.answer = [&](const Json& c) -> std::optional<Json> {
           // The read at offset 0 is served normally. The second one gets a reply of the right
           // length, one byte as "AA", but for offset 393215 instead of 393216.
           if (*c.at("offset").to_int64() != CHUNK_BYTES) return std::nullopt;
           Json r = head("vellox-common-compute-requester-result-chunk", JOB);
           r["result_manifest_sha256"] = c.at("result_manifest_sha256");
           r["object_id"] = c.at("object_id");
           r["offset"] = CHUNK_BYTES - 1;
           r["length"] = 1;
           r["data_base64url"] = "AA";
           return r;
         };
       },
       "compute_requester_result_range_mismatch"},
      {"the permission withdrawn after the last read",
       [&] {
         int calls = 0;
         // The counter is captured by value because `arrange` has returned by the time the checks
         // run. Four checks pass and the fifth refuses.
         permitted = [calls]() mutable { return ++calls <= 4; };
       },
       "compute_requester_permission_withdrawn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(code_of([&] { r.consume_result(JOB, persist); }), c.outcome);
    EXPECT_EQ(deliveries, 0);
    EXPECT_EQ(column("state"), "result_available");
    EXPECT_EQ(column("consumed_manifest_sha256"), "NULL");
    // Undoes whatever the case changed, so the next one starts from the normal answers.
    agent.output = OUTPUT;
    agent.answer = {};
    permitted = [] { return true; };
  }
  // Left by the last case: a withdrawn permission is recorded as a cancellation. It is cleared
  // directly in the file so that the job can be consumed below.
  EXPECT_EQ(column("cancel_requested"), "1");
  open().execute_script("UPDATE ai_compute_request SET cancel_requested = 0");

  // A failing persist leaves the result to be delivered again, the same.
  std::vector<base::Bytes> seen;
  // The callback's own exception passes through unchanged and the consumption is rolled back, so
  // the second attempt downloads and delivers the same bytes again.
  EXPECT_THROW(r.consume_result(JOB,
                                [&](const RequesterDelivery& d) {
                                  seen.push_back(d.objects.at(OUTPUT_ID).read());
                                  throw std::runtime_error("disk full");
                                }),
               std::runtime_error);
  EXPECT_EQ(column("state"), "result_available");
  EXPECT_EQ(
      r.consume_result(
           JOB, [&](const RequesterDelivery& d) { seen.push_back(d.objects.at(OUTPUT_ID).read()); })
          .state,
      "consumed");
  EXPECT_EQ(seen, (std::vector<base::Bytes>{OUTPUT, OUTPUT}));

  // Retirement is held to the consumed result; a later cancellation wins over it.
  agent.answer = [&](const Json& c) -> std::optional<Json> {
    Json r = head("vellox-common-compute-requester-result-retirement", JOB);
    r["execution_spec_sha256"] = c.at("execution_spec_sha256");
    // Names a result other than the consumed one; accepting it would mark the job retired on the
    // word of a reply about something else.
    r["result_manifest_sha256"] = rt::sha('d');
    r["state"] = "retired";
    return r;
  };
  EXPECT_EQ(code_of([&] { r.step(JOB); }), "compute_requester_retirement_mismatch");
  EXPECT_EQ(column("state"), "consumed");
  agent.answer = {};
  r.request_cancel(JOB);
  // A pending cancellation is handled before retirement, even on a consumed job, so the command
  // sent is "cancel".
  EXPECT_EQ(r.step(JOB).state, "cancelled");
  EXPECT_EQ(agent.operations().back(), "cancel");
}

// The download runs without the write lock: a consumption that another one overtook while it
// read delivers nothing and reports the job as the other left it.
TEST_F(RequesterTest, AnOvertakenConsumptionDeliversNothing) {
  const CommonInferenceRequester r = requester();
  result_stored(r);
  FakeAgent second_agent;
  const CommonInferenceRequester second(path, second_agent, [] { return true; });
  int first = 0;
  int overtaking = 0;
  // Runs a complete second consumption inside the first one's first read. It can finish just
  // because the download holds no write lock. The counter keeps this to one run, and nullopt then
  // lets the first download continue normally.
  agent.answer = [&](const Json& c) -> std::optional<Json> {
    if (c.at("operation").as_string() == "result_read" && overtaking == 0) {
      EXPECT_EQ(second.consume_result(JOB, [&](const RequesterDelivery&) { ++overtaking; }).state,
                "consumed");
    }
    return std::nullopt;
  };
  // After its download the first consumption finds the row changed, so it reports "consumed"
  // without calling its own callback.
  EXPECT_EQ(r.consume_result(JOB, [&](const RequesterDelivery&) { ++first; }).state, "consumed");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(overtaking, 1);
}

TEST_F(RequesterTest, ConsumptionBeforeTheResultIsStoredIsRefused) {
  const CommonInferenceRequester r = requester();
  r.register_job("key", begin_record());
  step_until(r, "computing");
  EXPECT_EQ(code_of([&] { r.consume_result(JOB, [](const RequesterDelivery&) {}); }),
            "compute_requester_result_unavailable");
  // The state alone is not enough: until one more step has stored the result info, there are no
  // digests to verify a download against.
  step_until(r, "result_available");
  EXPECT_EQ(code_of([&] { r.consume_result(JOB, [](const RequesterDelivery&) {}); }),
            "compute_requester_result_unavailable");
}

// The requester over the loopback agent client and real HTTP: the client's own reply checks
// come first, and its refusal of a short acknowledgement passes through unchanged.
TEST_F(RequesterTest, AJobRunsOverTheLoopbackAgentClient) {
  // This is the HTTP server of the test support library, not the FakeAgent above; it unwraps each
  // request and passes the command on to the fixture's agent.
  rt::FakeAgent http([this](const rt::SeenRequest& request) {
    const Json body = parse_json(request.body);
    EXPECT_EQ(request.target, "/razod/v2/compute/requester");
    EXPECT_EQ(body.at("format").as_string(), "vellox-common-compute-requester-request");
    const Json& command = body.at("command");
    // The agent expects the spec digest beside "result_info", and just the command is taken from
    // the body, so the handler supplies the digest itself.
    const std::optional<std::string> digest = command.at("operation").as_string() == "result_info"
                                                  ? std::optional(FakeAgent::spec_sha256())
                                                  : std::nullopt;
    return rt::json_reply(agent.compute_requester_command(Record(command), digest).raw());
  });
  console::razod::LoopbackRazodAgentClient loopback(http.endpoint(), rt::TOKEN);
  loopback.configure_product_registration(rt::registration("ai"), rt::MEMBER);
  AgentRequesterClient client(loopback);
  const CommonInferenceRequester r(
      path, client, [] { return true; }, [] { return 1000.0; });
  r.register_job("key", begin_record());
  agent.short_by = 1;
  // The agent counts 393215 of 393216 bytes. The client refuses that reply before the requester
  // sees it, hence its message and not "compute_requester_chunk_unconfirmed".
  EXPECT_EQ(code_of([&] { r.step(JOB, &INPUTS); }), "agent: Common requester reply is invalid");
  RequesterProgress p = r.status(JOB);
  // The upload continues from the agent's count, so the next chunk of this input carries 2 bytes,
  // from 393215 to 393217.
  for (int i = 0; i < 20 && p.state != "result_available"; ++i) p = r.step(JOB, &INPUTS);
  EXPECT_EQ(r.step(JOB).result_manifest_sha256, FakeAgent::manifest_sha256());
  base::Bytes delivered;
  EXPECT_EQ(
      r.consume_result(
           JOB, [&](const RequesterDelivery& d) { delivered = d.objects.at(OUTPUT_ID).read(); })
          .state,
      "consumed");
  EXPECT_EQ(delivered, OUTPUT);
  EXPECT_EQ(r.step(JOB).state, "consumed");
  EXPECT_EQ(r.step(JOB).state, "retired");
  EXPECT_EQ(agent.objects[0].bytes, INPUT);

  // With no agent connected nothing is sent, and the step fails as the client says.
  console::razod::UnavailableRazodAgentClient none;
  AgentRequesterClient unavailable(none);
  const CommonInferenceRequester offline(path, unavailable, [] { return true; });
  // A second job in the same store, so its key and both of its ids differ from the first one's.
  offline.register_job("second", begin_record([] {
                         Json b = begin_json();
                         b["job_id"] = OTHER_JOB;
                         b["specification"]["job_id"] = OTHER_JOB;
                         return b;
                       }()));
  EXPECT_EQ(code_of([&] { offline.step(OTHER_JOB); }), "agent: Common requester is unavailable");
  // The failed step left the row alone, and reading the status needs no agent.
  EXPECT_EQ(offline.status(OTHER_JOB).state, "new");
}

// Every stop of a writing operation leaves the row as it was or as the operation leaves it,
// under a process death and under a power cut; a step that returned is durable.
TEST_F(RequesterTest, EveryStopLeavesTheOldOrTheNewRow) {
  const std::filesystem::path workspace = dir / "crash";
  // The store lies beside the "compared" folder and not in it, so the row is judged by the two
  // callbacks below, which open the store afresh.
  const std::filesystem::path store = workspace / "store" / "requester.db";
  base::testing::make_dir(workspace, 0700);
  struct Operation {
    const char* what;
    std::string before;  // the state the setup reaches
    std::function<void(const CommonInferenceRequester&)> run;
    std::string after;
  };
  const std::vector<Operation> operations = {
      {"registration", "", [](const auto& r) { r.register_job("key", begin_record()); }, "new"},
      {"a chunk", "new", [](const auto& r) { r.step(JOB, &INPUTS); }, "receiving"},
      {"the consumption", "result_available",
       [](const auto& r) { r.consume_result(JOB, [](const RequesterDelivery&) {}); }, "consumed"},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.what);
    // Opens the store as a restarted process would and sums up the row in a string. An unknown job
    // gives an empty string, and "+result" marks a stored result, so a row that lost it differs
    // from one that kept it.
    const auto state_now = [&] {
      FakeAgent idle;
      const CommonInferenceRequester r(store, idle, [] { return true; });
      try {
        const RequesterProgress p = r.status(JOB);
        return p.state + (p.result_manifest_sha256 ? "+result" : "");
      } catch (const ComputeRequesterError&) {
        return std::string();
      }
    };
    std::string old_state;
    const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
        .workspace = workspace,
        .root = workspace / "compared",
        .setup =
            [&] {
              base::testing::make_dir(workspace / "compared", 0700);
              FakeAgent setup_agent;
              const CommonInferenceRequester r(
                  store, setup_agent, [] { return true; }, [] { return 1000.0; });
              // Registration starts from an empty store, so old_state stays empty, which is what
              // state_now gives for an unknown job.
              if (op.before.empty()) return;
              r.register_job("key", begin_record());
              RequesterProgress p = r.status(JOB);
              for (int i = 0; i < 20 && p.state != op.before; ++i) p = r.step(JOB, &INPUTS);
              // Consumption needs the stored result info, which takes one step beyond reaching the
              // state.
              if (op.before == "result_available") r.step(JOB);
              old_state = state_now();
            },
        .operation =
            [&] {
              FakeAgent child_agent;
              // The same list a begin would make, with both counts at 0; a begin leaves a filled
              // list as it is.
              child_agent.objects = {{INPUT_ID, CHUNK_BYTES + 1}, {CONTEXT_ID, 10}};
              const CommonInferenceRequester r(
                  store, child_agent, [] { return true; }, [] { return 1000.0; });
              op.run(r);
            },
        .recover = [] {},
        .after_recovery =
            [&](std::uint64_t point) {
              const std::string state = state_now();
              const std::string fresh = op.after + (op.after == "consumed" ? "+result" : "");
              // A stop may fall before or after the commit, so either row is right, but a mixture
              // such as "consumed" without its result is not. Point 0 accepts the new row alone.
              EXPECT_TRUE(state == old_state || state == fresh)
                  << "stop " << point << ": " << state;
              if (point == 0) {
                EXPECT_EQ(state, fresh);
              }
            },
        .stop_at = base::FsOperation::Change,
        .after_power_cut_recovery =
            [&](std::uint64_t point) {
              const std::string state = state_now();
              const std::string fresh = op.after + (op.after == "consumed" ? "+result" : "");
              // The same rule after a power cut, where changes not yet made durable may be gone as
              // well.
              EXPECT_TRUE(state == old_state || state == fresh)
                  << "cut at " << point << ": " << state;
              if (point == 0) {
                EXPECT_EQ(state, fresh);
              }
            },
        .durable_on_return = true,
    });
    EXPECT_THAT(outcome.failures, ::testing::IsEmpty());
    // Without any stop point the callbacks would have proved nothing, and the empty list of
    // failures would pass by itself.
    EXPECT_GT(outcome.points, 0u);
  }
}

}  // namespace
}  // namespace vellox::inference::compute_requester
