/*
 * Tests the state-6 admission records and the journal events that carry them. One helper builds a
 * valid record, and a table of edits breaks it one rule at a time to pin what validation refuses.
 * A fixture then creates a journal in a temporary directory, shows that admission is refused there
 * with the expected error, and passes the migration events through encoding and decoding. The last
 * test also appends those events, verifies and scans the journal, and reads a checkpoint back from
 * disk.
 */
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/migration_admission.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/journal/testing/journal_files.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/state6_admission.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::migration_admission {
namespace {

using journal::testing::digest_of;
using native_process_scope::NativeProcessScope;
using native_process_scope::NativeScopeError;
using native_process_scope::NativeScopeKind;

NativeProcessScope current_scope() {
  NativeScopeError error{};
  return *NativeProcessScope::capture_current_process(error);
}

// The valid baseline that the tests edit. Held equals the request, and revision 3 fits an active
// claim in the keeper, where begin_execution and bind_custody each add one revision. Changing a
// value here can make an invalid row fail for a second reason and so hide the rule it is meant to
// test.
AdmissionRecord admitted() {
  AdmissionRecord record;
  record.pool_sha256 = digest_of('a');
  record.database_identity = {1, 2, 3, 4, 5};
  record.process = current_scope();
  ResourceClaim& claim = record.claim;
  claim.request.reservation_id = digest_of('1');
  claim.request.product = CommonAgentProduct::Ai;
  claim.request.context_sha256 = digest_of('c');
  claim.request.resources = {.cpu_threads = 2, .ram_bytes = 4096, .gpu_memory_bytes = {}};
  claim.owner_epoch = digest_of('e');
  claim.boot_sha256 = digest_of('b');
  claim.lifecycle = ResourceLifecycle::Active;
  claim.held = claim.request.resources;
  claim.custody_scope = current_scope();
  NativeScopeError error{};
  // Taken from the stored scope itself, so that scope and digest agree.
  claim.custody_sha256 = claim.custody_scope->sha256(error);
  claim.revision = 3;
  claim.updated_unix = 1700000000;
  return record;
}

// The same 'e' digest serves as the claim's owner epoch and the projection's creation epoch. The
// absent boot digest is deliberate: a later refusal case cuts the encoded null member out of the
// text.
prepared_state6::Header source() {
  return prepared_state6::Header{.epoch = digest_of('e'),
                                 .boot_sha256 = std::nullopt,
                                 .preferences = {.generation = 2, .limits = {}},
                                 .raw_limits_json = "{\"gpu_enabled\": false}"};
}

// The figures agree with one another: 1 released and 2 held claims make 3, and generation 2 is the
// one in source(). The RAM figure is decimal text, which a refusal case below turns into a bare
// number.
prepared_state6::Complete summary() {
  return prepared_state6::Complete{.source_fingerprint_sha256 = digest_of('f'),
                                   .total_claims = 3,
                                   .released_claims = 1,
                                   .held_claims = 2,
                                   .held_cpu_threads = 4,
                                   .held_ram_bytes = "8589934592",
                                   .held_gpu_slots = 0,
                                   .preferences_generation = 2};
}

TEST(AdmissionRecord, OnlyAPlainAiClaimInThePhasesStateIsValid) {
  using Edit = std::function<void(AdmissionRecord&)>;
  // Builds an edit that sets lifecycle and revision together, since a phase fixes both. A released
  // claim also gives up what it held, as release() in the keeper leaves it, so that a refusal
  // comes from the phase and not from leftover resources.
  const auto lifecycle = [](ResourceLifecycle lifecycle, std::uint64_t revision) {
    return [=](AdmissionRecord& r) {
      r.claim.lifecycle = lifecycle;
      r.claim.revision = revision;
      if (lifecycle == ResourceLifecycle::Released) r.claim.held = {};
    };
  };
  // Each row names a phase, one edit and the expected verdict. The edits keep the rest of the
  // record consistent where they can; the last row instead raises held RAM to 1048576 bytes
  // against 4096 requested, so the claim's own rules fail.
  const std::vector<std::tuple<std::string, Phase, Edit, bool>> cases = {
      {"admitted", Phase::Admitted, [](auto&) {}, true},
      {"transferred", Phase::Transferred, [](auto&) {}, true},
      {"recovered", Phase::Recovered, lifecycle(ResourceLifecycle::Released, 4), true},
      {"recovered but active", Phase::Recovered, [](auto&) {}, false},
      {"admitted but released", Phase::Admitted, lifecycle(ResourceLifecycle::Released, 4), false},
      {"transferred at revision 4", Phase::Transferred, lifecycle(ResourceLifecycle::Active, 4),
       false},
      {"an upper-case pool digit", Phase::Admitted, [](auto& r) { r.pool_sha256[10] = 'A'; },
       false},
      {"a pool of 63 characters", Phase::Admitted, [](auto& r) { r.pool_sha256.pop_back(); },
       false},
      {"a pool of 65 characters", Phase::Admitted, [](auto& r) { r.pool_sha256 += 'a'; }, false},
      {"a GPU of no bytes", Phase::Admitted,
       [](auto& r) {
         // Request and held get the same GPU entry, so held still equals the request. Even an
         // entry of zero bytes counts as a GPU.
         r.claim.request.resources.gpu_memory_bytes = {{"gpu-0", 0}};
         r.claim.held.gpu_memory_bytes = {{"gpu-0", 0}};
       },
       false},
      {"in-process memory", Phase::Admitted,
       [](auto& r) { r.claim.request.in_process_memory = true; }, false},
      {"an envelope member", Phase::Admitted,
       [](auto& r) {
         r.claim.request.cpu_envelope_parent = CpuEnvelopeParent{
             .reservation_id = digest_of('2'), .programme_sha256 = digest_of('3')};
         // The member's threads are taken to zero along with naming its parent, so that the
         // envelope is what the record is refused for.
         r.claim.held.cpu_threads = 0;
       },
       false},
      {"a localize job", Phase::Admitted,
       [](auto& r) { r.claim.request.localize_job_sha256 = digest_of('4'); }, false},
      {"the quarn product", Phase::Admitted,
       [](auto& r) { r.claim.request.product = CommonAgentProduct::Quarn; }, false},
      {"no custody", Phase::Admitted,
       [](auto& r) {
         // Scope and digest go together, as one without the other would be a different
         // inconsistency.
         r.claim.custody_scope.reset();
         r.claim.custody_sha256.reset();
       },
       false},
      {"no boot digest", Phase::Admitted, [](auto& r) { r.claim.boot_sha256.reset(); }, false},
      {"a process group", Phase::Admitted,
       [](auto& r) { r.process.scope = NativeScopeKind::PosixProcessGroup; }, false},
      {"a claim that breaks the claim rules", Phase::Admitted,
       [](auto& r) { r.claim.held.ram_bytes = 1 << 20; }, false},
  };
  for (const auto& [name, phase, edit, valid] : cases) {
    SCOPED_TRACE(name);
    // A fresh record for each row, so no edit leaks into the next. The phase is set before the
    // edit runs.
    AdmissionRecord record = admitted();
    record.phase = phase;
    edit(record);
    EXPECT_EQ(record.validate(),
              valid ? std::nullopt : std::optional<KeeperError>(KeeperError::Inconsistent));
  }
}

// Gives each test its own journal on disk. The temporary directory is a member, so the files last
// as long as the fixture does.
class State6Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = journal::testing::create_journal(dir_.path() / "pool", header_);
  }
  // Opens the files that SetUp created. The error is not reported, as a journal that was just
  // created is expected to open.
  journal::Journal open() {
    KeeperError error{};
    return std::move(*journal::Journal::open(paths_, journal::MAX_BANK, error));
  }
  // The event's stored form, edited as `edit` says, decoded as the journal decodes.
  static std::optional<Event> stored(const Event& event,
                                     const std::function<void(std::string&)>& edit) {
    std::string text = *event.encode();
    edit(text);
    KeeperError error{};
    return journal::decode_event(base::as_bytes(text), error);
  }
  // Replaces the first match. A missing match fails the test, because otherwise an edit that
  // changed nothing would leave a valid record behind a case meant to be refused.
  static void replace(std::string& text, std::string_view from, std::string_view to) {
    const std::string::size_type at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }

  base::testing::TempDir dir_;
  LedgerHeader header_ = journal::testing::sample_header();
  journal::JournalPaths paths_;
};

TEST_F(State6Journal, EveryAdmissionIsRefusedAfterTheJournalsOwnVerdict) {
  // Opened before the file mode is changed, so the last expectation shows that revalidation looks
  // at the files again and does not rely on the check made at opening.
  journal::Journal journal = open();
  EXPECT_EQ((NativeState6Admission{.record = admitted(), .journal = journal}).revalidate(),
            KeeperError::RecoveryRequired);
  // A bad record is reported as inconsistent, which shows that the record's own check is heard
  // before the general refusal.
  AdmissionRecord quarn = admitted();
  quarn.claim.request.product = CommonAgentProduct::Quarn;
  EXPECT_EQ((NativeState6Admission{.record = quarn, .journal = journal}).revalidate(),
            KeeperError::Inconsistent);
  ::chmod(paths_.anchors.c_str(), 0644);
  // The record is valid again here, so the error comes from the anchors file, whose mode is now
  // 0644. This case stands last because the mode is not restored.
  EXPECT_EQ((NativeState6Admission{.record = admitted(), .journal = journal}).revalidate(),
            KeeperError::Custody);
}

TEST_F(State6Journal, MigrationRecordsDecodeOnlyInTheirOwnForm) {
  standby_state6::CommittedState6Origin origin{.source = source(),
                                               .complete = summary(),
                                               .facts_sha256 = digest_of('9'),
                                               .standby_tip = {.sequence = 2, .length = 700}};
  LedgerHeader committed = header_;
  committed.state6_origin = origin;
  committed.installed_state6_projection =
      InstalledState6Projection{.creation_epoch = digest_of('e'),
                                .context_sha256 = digest_of('c'),
                                .infrastructure_claim_id = digest_of('1')};
  // The refusal table below picks events by position: 0 is the standby header, 1 the summary, 3
  // the prelude and 4 the projection. Keep those positions when adding a kind.
  const std::vector<Event> kinds = {
      Event::migration_standby(standby_state6::StandbyHeader{
          .pool_sha256 = digest_of('a'), .facts_sha256 = digest_of('9'), .source = source()}),
      Event::migration_standby_complete(summary()),
      Event::migration_committed(standby_state6::CommittedState6{.header = committed}),
      Event::migration_prelude(admitted()),
      Event::migration_projection(*committed.installed_state6_projection),
      Event::genesis(committed),
  };
  // The unedited round trip must give back an equal event, so the refusals that follow can be put
  // down to their edits.
  for (const Event& event : kinds) {
    SCOPED_TRACE(kind_text(event.kind));
    EXPECT_EQ(stored(event, [](std::string&) {}), event);
  }

  // Each edit leaves well-formed JSON and changes one detail of the form. The null origin is
  // inserted before the last two characters, the closing braces, so it lands inside the header
  // object.
  const std::vector<std::tuple<std::string, Event, std::function<void(std::string&)>>> refused = {
      {"a source without its boot digest", kinds[0],
       [](std::string& t) { replace(t, "\"boot_sha256\":null,", ""); }},
      {"RAM bytes as a number", kinds[1],
       [](std::string& t) { replace(t, "\"8589934592\"", "8589934592"); }},
      {"a phase in lower case", kinds[3],
       [](std::string& t) { replace(t, "\"Admitted\"", "\"admitted\""); }},
      {"four numbers of database identity", kinds[3],
       [](std::string& t) { replace(t, "[1,2,3,4,5]", "[1,2,3,4]"); }},
      {"a header whose origin is null", Event::genesis(header_),
       [](std::string& t) { t.insert(t.size() - 2, ",\"state6_origin\":null"); }},
      {"a projection with another member", kinds[4],
       [](std::string& t) { replace(t, "\"}}", "\",\"x\":\"\"}}"); }},
  };
  for (const auto& [name, event, edit] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(stored(event, edit));
  }

  // A journal holding every kind verifies, scans and checkpoints like one without them, and
  // the header's origin rides through the checkpoint unchanged.
  journal::Journal journal = open();
  // The genesis event is appended after others on purpose. The journal accepts that order, while
  // NativePoolKeeper::load refuses a header after the first frame.
  for (const Event& event : kinds) ASSERT_EQ(journal.append(event), std::nullopt);
  EXPECT_EQ(journal.verify_records(true), std::nullopt);
  KeeperError error{};
  std::optional<ResourceClaim> found;
  // This id is the reservation in the prelude's claim and also the projection's infrastructure
  // claim, so the scan has two chances to mistake either for a claim record. It must succeed and
  // find nothing.
  ASSERT_TRUE(journal.scan(journal.tip().length, digest_of('1'), found, error));
  EXPECT_FALSE(found);  // a prelude's claim is no claim record
  ASSERT_EQ(journal.checkpoint(committed, {}, std::nullopt), std::nullopt);
  const base::Bytes bank = *base::read_file_bounded(paths_.bank1, journal::MAX_BANK);
  // The payload length is two bytes, high byte first: 0x02 and 0xBC would give 700. The payload
  // itself starts at byte 52 of the bank.
  const std::size_t size = (bank[18] << 8) | bank[19];
  const std::optional<Event> first =
      journal::decode_event(base::ByteView(bank.data() + 52, size), error);
  ASSERT_TRUE(first);
  // Comparing whole headers covers both the state-6 origin and the installed projection.
  EXPECT_EQ(std::get<CheckpointHeader>(first->data).header, committed);
}

}  // namespace
}  // namespace vellox_razod_agent::physical_resources::native_keeper::migration_admission
