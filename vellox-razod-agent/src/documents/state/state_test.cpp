/*
 * Exercises the download documents as plain values: it builds a command or record, changes one or
 * a few fields, and compares what validation, the readers or the writers return with a fixed
 * expectation. Two valid records, one queued and one completed, are the base for the invariant
 * cases, so a refusal can be traced to the fields a case changed. Commands and records are also
 * written in declaration order and in name order and read back, as objects and as arrays. The
 * remaining tests cover byte accounting, resolver output, identifier rules and the choice of the
 * newest completed model. No test depends on another, since each builds its own values.
 */
#include "vellox-razod-agent/src/documents/state/state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vellox_razod_agent::state {
namespace {

// The exact declaration-order text of hub(), used both as expected output and as reader input. The
// command has no selection, so the source object must end after requested_revision instead of
// carrying a null member.
constexpr char COMPACT_EXAMPLE[] =
    R"({"format":"vellox-razod-pull-request","version":2,"source":{"provider":"huggingface",)"
    R"("repository":"owner/name","requested_revision":"main"},"mode":"auto","target":"cache"})";

// The valid base command of these tests. Only the repository varies by argument, because the
// segment rules need many spellings of it.
PullCommand hub(std::string repository = "owner/name") {
  return PullCommand::huggingface(std::move(repository), "main", Mode::Auto, Target::Cache);
}

// 64 lowercase hex digits, the digest length the quarn rules demand of a requested revision.
std::string quarn_digest() { return std::string(64, 'a'); }

// The smallest valid record: the id is 32 lowercase hex digits, all counters are 0 and the status
// is queued.
DownloadRecord queued_record() {
  return DownloadRecord::queued(hub(), std::string(32, '0'), "2026-12-28T05:43:13.120Z");
}

// A record that went all the way: resolved, received its bytes and completed.
DownloadRecord completed_record() {
  // Starts from the queued record, so the fields set below are the ones a completed download needs
  // to differ in.
  DownloadRecord record = queued_record();
  record.status = DownloadStatus::Completed;
  // The stage must repeat the status text; a record where the two disagree is corrupt.
  record.stage = "completed";
  record.started_at = "2026-12-28T05:43:14.000Z";
  record.finished_at = "2026-12-28T05:43:20.000Z";
  record.resolved_revision = std::string(40, 'b');
  // The bytes kept must cover this amount: 100 downloaded less 10 discarded leaves 90, exactly
  // enough. Raising it to 100 is what makes the "completed short of its bytes" case fail.
  record.required_transport_bytes = 90;
  record.sources.origin_bytes = 100;
  record.sources.discarded_bytes = 10;
  // Must equal the sum of the source counters. Discarded bytes are left out of that sum, so it is
  // 100 and not 110.
  record.downloaded_bytes = 100;
  return record;
}

// Turns the throwing check into a value the table can compare: nothing for an accepted record,
// otherwise the error code. Only AgentFailure is caught, so any other exception still fails the
// test.
std::optional<AgentError> validation_error(const DownloadRecord& record) {
  try {
    record.validate_observable();
    return std::nullopt;
  } catch (const AgentFailure& failure) {
    return failure.error();
  }
}

TEST(PullCommand, ValidationTable) {
  struct Case {
    const char* name;
    PullCommand command;
    bool valid;
  };
  // Applies one change to a fresh hub command, so the cases stay independent and a refused one
  // differs from a valid command only by that change.
  auto with = [](auto change) {
    PullCommand command = hub();
    change(command);
    return command;
  };
  // The longest repository segment allowed; the cases use it as it is and with one more letter,
  // which makes 97.
  const std::string seg96(96, 'a');
  auto selection = [&](PullSelectionMode mode, std::optional<std::string> path) {
    return with([&](PullCommand& c) { c.source.selection = PullSelection{mode, path}; });
  };
  std::string long_path;
  // One "a" and then 255 times "/a" give 1 + 510 = 511 bytes, made of 256 one-letter parts.
  for (int i = 0; i < 256; ++i) long_path += i == 0 ? "a" : "/a";  // 511 bytes
  // Extends the last part to "ab" rather than adding a new one, which reaches the 512 limit
  // without an empty part. The refused case appends "c" for 513.
  long_path += "b";                                                // 512
  std::string four_byte_200;
  // 200 characters but 800 bytes. The command is accepted, which shows that the revision limit of
  // 200 counts characters, not bytes.
  for (int i = 0; i < 200; ++i) four_byte_200 += "\xF0\x9F\x98\x80";
  const std::vector<Case> cases{
      {"hub command", hub(), true},
      {"two 96-byte segments", hub(seg96 + "/" + seg96), true},
      {"97-byte segment", hub(seg96 + "a/name"), false},
      {"three segments", hub("owner/name/more"), false},
      {"one segment", hub("owner"), false},
      {"trailing slash", hub("owner/"), false},
      {"leading slash", hub("/name"), false},
      {"empty middle", hub("owner//name"), false},
      {"dash first", hub("-owner/name"), false},
      {"dot first", hub("owner/.name"), false},
      {"underscore first", hub("owner/_name"), false},
      {"inner punctuation", hub("owner/na.me-x_y"), true},
      {"space", hub("owner/na me"), false},
      {"non-ASCII letter", hub("owner/n\xC3\xA4me"), false},
      {"provider case", with([](PullCommand& c) { c.source.provider = "HuggingFace"; }), false},
      {"provider dash", with([](PullCommand& c) { c.source.provider = "hugging-face"; }), false},
      {"version 1", with([](PullCommand& c) { c.version = 1; }), false},
      {"version 3", with([](PullCommand& c) { c.version = 3; }), false},
      {"record format", with([](PullCommand& c) { c.format = "vellox-razod-download"; }), false},
      {"200 four-byte characters",
       with([&](PullCommand& c) { c.source.requested_revision = four_byte_200; }), true},
      {"201 characters",
       with([](PullCommand& c) { c.source.requested_revision = std::string(201, 'a'); }), false},
      {"empty revision", with([](PullCommand& c) { c.source.requested_revision = ""; }), false},
      {"file without path", selection(PullSelectionMode::File, std::nullopt), false},
      {"auto with path", selection(PullSelectionMode::Auto, "a"), false},
      {"repository with path", selection(PullSelectionMode::Repository, "a"), false},
      {"repository", selection(PullSelectionMode::Repository, std::nullopt), true},
      {"file a/b.gguf", selection(PullSelectionMode::File, "a/b.gguf"), true},
      {"file 512 characters", selection(PullSelectionMode::File, long_path), true},
      {"file 513 characters", selection(PullSelectionMode::File, long_path + "c"), false},
      {"file a/./b", selection(PullSelectionMode::File, "a/./b"), false},
      {"file a/../b", selection(PullSelectionMode::File, "a/../b"), false},
      {"file a//b", selection(PullSelectionMode::File, "a//b"), false},
      {"file a/", selection(PullSelectionMode::File, "a/"), false},
      {"file /a", selection(PullSelectionMode::File, "/a"), false},
      {"file a\\b", selection(PullSelectionMode::File, "a\\b"), false},
      {"quarn module", with([&](PullCommand& c) {
         c.source = {"vellox-quarn-module", "quarn/harbor-lantern-1", quarn_digest(), {}};
       }),
       true},
      {"quarn module not allow-listed", with([&](PullCommand& c) {
         c.source = {"vellox-quarn-module", "quarn/other-module", quarn_digest(), {}};
       }),
       false},
      {"quarn module for the model target", with([&](PullCommand& c) {
         // This source is valid with the cache target, as the "quarn module" case shows, so the
         // refusal comes from the target alone.
         c.source = {"vellox-quarn-module", "quarn/harbor-lantern-1", quarn_digest(), {}};
         c.target = Target::Model;
       }),
       false},
      {"quarn runtime in auto mode", with([&](PullCommand& c) {
         // The mode stays auto from hub(), and the runtime rule admits direct mode only. Modules
         // are accepted in either mode.
         c.source = {
             "vellox-quarn-runtime", "runtimes/granite-frames-5307-kx42", quarn_digest(), {}};
       }),
       false},
      {"quarn runtime in direct mode", with([&](PullCommand& c) {
         c.source = {
             "vellox-quarn-runtime", "runtimes/granite-frames-5307-kx42", quarn_digest(), {}};
         c.mode = Mode::Direct;
       }),
       true},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since the expectation below is the same line for the
    // whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.command.validate(), c.valid);
  }
}

TEST(PullCommand, CompactTextAndReaderForms) {
  EXPECT_EQ(hub().compact_json(), COMPACT_EXAMPLE);
  const std::optional<PullCommand> read = PullCommand::read(base::parse_json(COMPACT_EXAMPLE));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, hub());
  EXPECT_TRUE(read->validate());

  // The value form prints in name order; both texts differ only in order.
  const std::string canonical = base::write_json(hub().to_json(), {.sort_keys = true});
  // Position 1 is just after the opening brace, so "format" comes first in name order as well as
  // in declaration order. The order of "mode" and "source" is what tells the two texts apart.
  EXPECT_EQ(canonical.find("\"format\""), 1u);
  EXPECT_LT(canonical.find("\"mode\""), canonical.find("\"source\""));
  // Equal lengths show that both writers leave out the absent selection; a null member in only one
  // of them would make that text longer.
  EXPECT_EQ(canonical.size(), hub().compact_json().size());

  struct Case {
    const char* name;
    const char* json;
    bool reads;
  };
  // Reading checks shape and types, not meaning: format "f" and provider "p" are read here
  // although validate() would refuse them. An optional member may be null or missing in an object,
  // but an array must hold a place for it, so a source of three elements is refused.
  for (
      const Case& c : std::vector<Case>{
          {"extra member",
           R"({"format":"f","version":2,"source":{"provider":"p","repository":"r","requested_revision":"v","revision":"x"},"mode":"auto","target":"cache"})",
           false},
          {"missing target",
           R"({"format":"f","version":2,"source":{"provider":"p","repository":"r","requested_revision":"v"},"mode":"auto"})",
           false},
          {"null selection",
           R"({"format":"f","version":2,"source":{"provider":"p","repository":"r","requested_revision":"v","selection":null},"mode":"auto","target":"cache"})",
           true},
          {"array form", R"(["f",2,["p","r","v",null],"direct","model"])", true},
          {"short array", R"(["f",2,["p","r","v"],"direct","model"])", false},
          {"enum as object",
           R"({"format":"f","version":2,"source":{"provider":"p","repository":"r","requested_revision":"v"},"mode":{"direct":null},"target":"cache"})",
           true},
          {"enum case",
           R"({"format":"f","version":2,"source":{"provider":"p","repository":"r","requested_revision":"v"},"mode":"Auto","target":"cache"})",
           false},
          {"negative version",
           R"({"format":"f","version":-2,"source":{"provider":"p","repository":"r","requested_revision":"v"},"mode":"auto","target":"cache"})",
           false},
          {"fraction version",
           R"({"format":"f","version":2.5,"source":{"provider":"p","repository":"r","requested_revision":"v"},"mode":"auto","target":"cache"})",
           false},
      }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PullCommand::read(base::parse_json(c.json)).has_value(), c.reads);
  }

  PullCommand with_selection = hub();
  // A selection that is present differs from an absent one, even when it carries no path.
  with_selection.source.selection = PullSelection{PullSelectionMode::Repository, std::nullopt};
  EXPECT_NE(with_selection, hub());
}

TEST(SourceAccounting, CreditsAndOverflow) {
  SourceAccounting a;
  // Local bytes were not transferred, so crediting 5 of them must leave all counters at 0.
  a.add(SourceClass::Local, 5);
  EXPECT_EQ(a, SourceAccounting{});
  // Directory, registry and origin share one counter, so three credits of 1 byte give origin_bytes
  // 3.
  for (SourceClass origin : {SourceClass::Directory, SourceClass::Registry, SourceClass::Origin}) {
    a.add(origin, 1);
  }
  EXPECT_EQ(a.origin_bytes, 3u);
  // Puts the counter at its maximum, so that a credit of a single byte must overflow.
  a.peer_bytes = std::numeric_limits<std::uint64_t>::max();
  try {
    a.add(SourceClass::Peer, 1);
    ADD_FAILURE() << "no overflow";
  } catch (const AgentFailure& failure) {
    EXPECT_EQ(failure.error(), AgentError::CounterOverflow);
    EXPECT_STREQ(failure.what(), "counter_overflow");
  }
  // The failed credit must leave the counter as it was, neither wrapped to 0 nor partly changed.
  EXPECT_EQ(a.peer_bytes, std::numeric_limits<std::uint64_t>::max());
  // The peer counter is at 2^64 - 1 and origin_bytes is still 3, so the sum does not fit and no
  // total is returned.
  EXPECT_FALSE(a.downloaded().has_value());
  SourceAccounting b;
  b.relay_bytes = 7;
  // Far larger than the relay bytes, so counting it by mistake would give 1007 instead of 7.
  b.discarded_bytes = 1000;
  EXPECT_EQ(b.downloaded(), 7u);
}

TEST(DownloadRecord, DocumentForms) {
  const DownloadRecord record = queued_record();
  const std::string value_text = base::write_json(record.to_json(), {.sort_keys = true});
  // Unlike a command's selection, the absent optional fields of a record are written as null.
  for (const char* member : {R"("resolved_revision":null)", R"("started_at":null)",
                             R"("finished_at":null)", R"("error":null)"}) {
    EXPECT_NE(value_text.find(member), std::string::npos) << member;
  }
  EXPECT_LT(value_text.find("cancel_requested"), value_text.find("created_at"));
  EXPECT_LT(value_text.find("\"format\""), value_text.find("\"id\""));
  EXPECT_EQ(value_text.size(), record.compact_json().size());
  EXPECT_EQ(record.compact_json().find(R"({"format":"vellox-razod-download","version":2,"id":)"),
            0u);

  const std::optional<DownloadRecord> back = DownloadRecord::read(record.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);

  base::Json extra = record.to_json();
  // An unknown member refuses the whole document instead of being ignored.
  extra.as_object().insert_or_assign("updated_at", base::Json("x"));
  EXPECT_FALSE(DownloadRecord::read(extra));
  base::Json no_stage = record.to_json();
  no_stage.as_object().erase("stage");
  EXPECT_FALSE(DownloadRecord::read(no_stage));
  base::Json no_revision = record.to_json();
  // A missing optional member reads like null, whereas the missing stage above is refused.
  no_revision.as_object().erase("resolved_revision");
  EXPECT_TRUE(DownloadRecord::read(no_revision));

  base::JsonArray elements;
  // The elements are taken from the compact text because the array form goes by position in
  // declaration order; the name-ordered text would put values in the wrong places.
  const base::Json declared = base::parse_json(record.compact_json());
  for (const base::JsonMember& member : declared.as_object()) {
    elements.push_back(member.value);
  }
  EXPECT_EQ(DownloadRecord::read(base::Json(elements)), record);
  // Drops the last element, the null error. An object may omit that member, but the array form
  // needs its full length.
  elements.pop_back();
  EXPECT_FALSE(DownloadRecord::read(base::Json(elements)));

  EXPECT_FALSE(read_download_status(base::Json("Queued")));
  // The spelling with one "l" is not accepted; stored documents must use "cancelled".
  EXPECT_FALSE(read_download_status(base::Json("canceled")));
  EXPECT_EQ(read_download_status(base::Json("cancelled")), DownloadStatus::Cancelled);
}

TEST(DownloadRecord, InvariantTable) {
  struct Case {
    const char* name;
    DownloadRecord record;
    std::optional<AgentError> error;
  };
  // Takes the record by value, so changing it leaves the shared completed record intact for later
  // cases.
  auto from = [](DownloadRecord base, auto change) {
    change(base);
    return base;
  };
  const auto corrupt = AgentError::StateCorrupt;
  const DownloadRecord done = completed_record();
  // The timestamp cases count characters: 17 digits, a two-byte letter and "Z" are 20 bytes but 19
  // characters, so they are refused. The text with a NUL has 21 characters and ends in "Z", so
  // only the NUL can refuse it.
  const std::vector<Case> cases{
      {"queued", queued_record(), std::nullopt},
      {"completed", done, std::nullopt},
      {"completed short of its bytes",
       from(done, [](DownloadRecord& r) { r.required_transport_bytes = 100; }), corrupt},
      {"stage differs from status", from(done, [](DownloadRecord& r) { r.stage = "downloading"; }),
       corrupt},
      {"19-character created_at",
       from(queued_record(), [](DownloadRecord& r) { r.created_at = std::string(18, '1') + "Z"; }),
       corrupt},
      {"20 characters without Z",
       from(queued_record(), [](DownloadRecord& r) { r.created_at = std::string(20, '1'); }),
       corrupt},
      {"40 characters",
       from(queued_record(), [](DownloadRecord& r) { r.created_at = std::string(39, '1') + "Z"; }),
       std::nullopt},
      {"NUL in timestamp",
       from(queued_record(),
            [](DownloadRecord& r) { r.created_at = std::string(19, '1') + '\0' + "Z"; }),
       corrupt},
      {"non-ASCII counts once",
       from(queued_record(),
            [](DownloadRecord& r) { r.created_at = std::string(17, '1') + "\xC3\xA4Z"; }),
       corrupt},
      {"uppercase id",
       from(queued_record(), [](DownloadRecord& r) { r.id = std::string(32, 'A'); }), corrupt},
      {"direct mode with seed bytes",
       from(queued_record(),
            [](DownloadRecord& r) {
              r.mode = Mode::Direct;
              r.sources.organization_seed_bytes = 1;
              r.sources.managed_seed_bytes = 1;
              r.sources.origin_bytes = 1;
              // 1 + 1 + 1 from the two seed classes and the origin. Direct mode accepts these
              // sources, while the next case shows that it refuses LAN bytes.
              r.downloaded_bytes = 3;
            }),
       std::nullopt},
      {"direct mode with lan bytes",
       from(queued_record(),
            [](DownloadRecord& r) {
              r.mode = Mode::Direct;
              r.sources.lan_bytes = 1;
              r.downloaded_bytes = 1;
            }),
       corrupt},
      {"sources overflow",
       from(queued_record(),
            [](DownloadRecord& r) {
              r.sources.peer_bytes = std::numeric_limits<std::uint64_t>::max();
              r.sources.lan_bytes = 2;
              // (2^64 - 1) + 2 wraps to 1, so a sum without an overflow check would match this
              // value and accept the record.
              r.downloaded_bytes = 1;
            }),
       corrupt},
      {"failed without started_at",
       from(queued_record(),
            [](DownloadRecord& r) {
              r.status = DownloadStatus::Failed;
              r.stage = "failed";
              r.finished_at = r.created_at;
              // The error and finish time are set, which leaves the missing started_at as the
              // reason for the refusal.
              r.error = PublicError::OperationFailed;
            }),
       corrupt},
      {"cancelled before start",
       from(queued_record(),
            [](DownloadRecord& r) {
              r.status = DownloadStatus::Cancelled;
              r.stage = "cancelled";
              r.finished_at = r.created_at;
              // A download may be cancelled while still queued, so a cancelled record needs no
              // started_at, unlike a failed one.
              r.cancel_requested = true;
            }),
       std::nullopt},
      {"cancelled before start with bytes",
       from(queued_record(),
            [](DownloadRecord& r) {
              r.status = DownloadStatus::Cancelled;
              r.stage = "cancelled";
              r.finished_at = r.created_at;
              r.cancel_requested = true;
              // The only difference from the accepted case before it: a download that never
              // started may not report any size.
              r.logical_bytes = 1;
            }),
       corrupt},
      {"resolving with a resolved revision",
       from(queued_record(),
            [](DownloadRecord& r) {
              r.status = DownloadStatus::Resolving;
              r.stage = "resolving";
              r.started_at = r.created_at;
              // The revision may already be present while the status is still resolving; from
              // downloading on it is required, as the next case shows.
              r.resolved_revision = std::string(40, 'c');
            }),
       std::nullopt},
      {"downloading without a resolved revision",
       from(queued_record(),
            [](DownloadRecord& r) {
              r.status = DownloadStatus::Downloading;
              r.stage = "downloading";
              r.started_at = r.created_at;
            }),
       corrupt},
      {"64-digit revision of the hub",
       from(done, [](DownloadRecord& r) { r.resolved_revision = std::string(64, 'b'); }), corrupt},
      {"quarn revision equal to the request",
       from(done,
            [](DownloadRecord& r) {
              r.source = {"vellox-quarn-module", "quarn/harbor-lantern-1", quarn_digest(), {}};
              // For a quarn provider the resolved revision must be the digest that was requested.
              // The hub has the opposite length rule: 40 digits pass and 64 are refused.
              r.resolved_revision = quarn_digest();
            }),
       std::nullopt},
      {"quarn revision of 40 digits",
       from(done,
            [](DownloadRecord& r) {
              r.source = {"vellox-quarn-module", "quarn/harbor-lantern-1", quarn_digest(), {}};
              r.resolved_revision = std::string(40, 'b');
            }),
       corrupt},
      {"invalid source wins over other faults",
       from(done,
            [](DownloadRecord& r) {
              // Breaks two rules at once, a repository of one segment and a stage that differs
              // from the status. The command is checked first, so InvalidCommand is reported and
              // not StateCorrupt.
              r.source.repository = "bad";
              r.stage = "queued";
            }),
       AgentError::InvalidCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validation_error(c.record), c.error);
  }
}

TEST(ResolvedPull, ValidationAndTextRules) {
  // Here the logical size (10) is below the physical size (100), and 40 reused bytes stay within
  // the physical size.
  const ResolvedPull good{std::string(40, 'a'), std::string(64, 'b'), "public:x", 1, 10, 100, 40};
  EXPECT_NO_THROW(good.validate());
  // True only for InvalidResolverOutput; a result that passes or fails with another code counts as
  // not refused.
  auto refused = [](ResolvedPull r) {
    try {
      r.validate();
      return false;
    } catch (const AgentFailure& failure) {
      return failure.error() == AgentError::InvalidResolverOutput;
    }
  };
  ResolvedPull r = good;
  r.assets = 0;
  EXPECT_TRUE(refused(r));
  // Starting again from the good value keeps one fault per check; otherwise the earlier zero asset
  // count would hide the next one.
  r = good;
  // One more than the 100 physical bytes; a download cannot reuse more than it consists of.
  r.local_reused_bytes = 101;
  EXPECT_TRUE(refused(r));
  r = good;
  // The transport revision needs 64 digits, so the 40 that suit a resolved revision are refused
  // here.
  r.transport_revision = std::string(40, 'b');
  EXPECT_TRUE(refused(r));

  EXPECT_TRUE(is_identifier("a"));
  EXPECT_TRUE(is_identifier(std::string(200, 'a')));
  for (const std::string& bad : {std::string(), std::string(201, 'a'), std::string(".a"),
                                 std::string("a b"), std::string("a/b")}) {
    EXPECT_FALSE(is_identifier(bad)) << bad;
  }
  // With a required length of zero, the empty text has exactly the right number of digits.
  EXPECT_TRUE(is_lower_hex("", 0));
}

TEST(DownloadRecord, NewestCompletedModel) {
  DownloadRecord cache = completed_record();
  DownloadRecord older = completed_record();
  older.target = Target::Model;
  older.id = std::string(32, '1');
  // A copy with the same created_at, so only the id can decide between the two.
  DownloadRecord newer = older;
  newer.id = std::string(32, '2');
  DownloadRecord queued = queued_record();
  queued.target = Target::Model;
  // Later than both completed models, so this record would win if the status were not checked.
  queued.created_at = "2027-01-01T00:00:00.000Z";
  // Also later than both models, but its target is the cache, so it must be passed over.
  cache.created_at = "2027-01-01T00:00:00.000Z";
  // The expected record stands before the older one, so keeping the last of two equal times would
  // pick the wrong id.
  const std::optional<DownloadRecord> newest =
      newest_completed_model({newer, cache, older, queued});
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, newer.id);
  // One record has the wrong target and the other the wrong status, so there is no result at all.
  EXPECT_FALSE(newest_completed_model({cache, queued}));
}

}  // namespace
}  // namespace vellox_razod_agent::state
