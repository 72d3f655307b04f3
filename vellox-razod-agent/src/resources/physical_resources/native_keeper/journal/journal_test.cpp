/*
 * Tests the journal's byte layout, its appends and checkpoints, and its answers to damaged files,
 * lost custody and a writer killed midway. The format tests call `encode`, `slot` and
 * `decode_event` directly on sample records. The rest use a fixture that creates a new pool in a
 * temporary directory, then open one or more journals on the same files, since disagreement
 * between memory and disk is much of what is checked. Damage is written in place so that an
 * already open journal sees it, and injected file faults play the part of write errors and sudden
 * death.
 */
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/journal/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/journal/testing/journal_files.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::journal {
namespace {

namespace fs = std::filesystem;
using testing::create_journal;
using testing::digest_of;
using testing::sample_header;

// Builds a claim whose reservation id depends only on `id`, so two calls with the same character
// give records of one claim. The time follows the revision: revision 4 is stamped 1700000004.
ResourceClaim reserved(char id, std::uint64_t revision = 1) {
  ResourceClaim claim;
  claim.request.reservation_id = digest_of(id);
  claim.request.context_sha256 = digest_of('c');
  claim.request.resources = {.cpu_threads = 2, .ram_bytes = 4096, .gpu_memory_bytes = {}};
  claim.owner_epoch = digest_of('e');
  claim.lifecycle = ResourceLifecycle::Reserved;
  claim.held = claim.request.resources;
  claim.revision = revision;
  claim.updated_unix = 1700000000 + revision;
  return claim;
}

// Same claim identity as `reserved`, but holding nothing. The request keeps its resources, so only
// `lifecycle` and `held` tell the two apart at equal revisions.
ResourceClaim released(char id, std::uint64_t revision) {
  ResourceClaim claim = reserved(id, revision);
  claim.lifecycle = ResourceLifecycle::Released;
  claim.held = {};
  return claim;
}

// Derives the previous revision from the claim's own: revision 1 has none and is written as null,
// revision 4 names 3. Revisions start at 1 here, as 0 would wrap around in the subtraction.
Event change(const ResourceClaim& claim) {
  return Event::claim(ClaimChange{
      .previous_revision =
          claim.revision == 1 ? std::nullopt : std::optional<std::uint64_t>(claim.revision - 1),
      .claim = claim});
}

// The event must serialise: the optional is dereferenced unchecked, so an event that `encode`
// refuses may not be passed.
std::string text_of(const Event& event) { return *event.encode(); }

base::Bytes read_all(const fs::path& path) { return *base::read_file_bounded(path, MAX_BANK + 1); }

// Truncates and rewrites the existing file instead of replacing it. The inode, mode and link count
// stay the same, so a journal that already holds the file reads the new bytes, and the tests see a
// content failure and not a custody one.
void write_bytes(const fs::path& path, base::ByteView bytes) {
  base::UniqueFd fd = base::open_file(path, O_RDWR | O_TRUNC);
  base::write_all(fd.get(), bytes);
}

// Each test gets its own directory and journal files, so tests may damage them freely. Member
// order matters: `header_` is initialised before `SetUp` passes it to `create_journal`.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { paths_ = create_journal(dir_.path() / "pool", header_); }
  // Clears injected faults even when a test stopped early at a failed assertion, so they cannot
  // reach the next test's files.
  void TearDown() override { base::clear_fs_faults(); }

  // Each call makes an independent journal with its own memory of the anchor. Tests call it twice
  // on the same files to play a second writer or a restart.
  Journal open(std::uint64_t capacity = MAX_BANK) {
    KeeperError error{};
    std::optional<Journal> journal = Journal::open(paths_, capacity, error);
    if (!journal) ADD_FAILURE() << debug_name(error);
    return std::move(*journal);
  }
  // The first frame of a bank, decoded.
  Event first_event(std::uint8_t bank) {
    const base::Bytes bytes = read_all(bank == 0 ? paths_.bank0 : paths_.bank1);
    // The payload length is stored big-endian at bytes 16 to 19. Reversing them lets the
    // little-endian loader read it: 00 00 01 2c becomes 2c 01 00 00, which is 300.
    const std::size_t size = static_cast<std::size_t>(
        base::load_le<std::uint32_t>(base::Bytes{bytes[19], bytes[18], bytes[17], bytes[16]}, 0));
    KeeperError error{};
    // The payload starts right after the 52-byte header. Both optionals are dereferenced
    // unchecked, so the bank must begin with a whole, decodable frame.
    return *decode_event(base::ByteView(bytes.data() + 52, size), error);
  }

  // Bank 0 then holds a large migration record: room is left for two claim records, and a
  // checkpoint, which leaves that record behind, has room for three.
  std::uint64_t room_for_two_claims();

  base::testing::TempDir dir_;
  LedgerHeader header_ = sample_header();
  JournalPaths paths_;
};

TEST(JournalFormat, SealsAreTaggedAndFramesAreLaidOutAsStored) {
  const auto tagged = [](std::string_view data) {
    // The zero byte is appended as a `char`, because a literal "\0" would be taken as an empty C
    // string and add nothing.
    std::string message = std::string(CHECKSUM_TAG) + '\0' + std::string(data);
    return base::sha256(base::as_bytes(message));
  };
  EXPECT_EQ(checksum(base::as_bytes(std::string_view("abc"))), tagged("abc"));
  // Without the tag the digest must differ, so a plain SHA-256 of the same bytes cannot pass for a
  // seal.
  EXPECT_NE(checksum(base::as_bytes(std::string_view("abc"))),
            base::sha256(base::as_bytes(std::string_view("abc"))));
  EXPECT_EQ(checksum({}), tagged(""));
  EXPECT_EQ(hex(std::array<std::uint8_t, 2>{0x00, 0xff}), "00ff");

  const Event event = Event::checkpoint_claim(reserved('1'));
  KeeperError error{};
  // A tip in mid-journal, so that the test can tell whether sequence and length continue from it:
  // 6 must become 7, and 300 must grow by the frame's size.
  const Tip before{.sequence = 6, .length = 300, .sha256 = checksum({})};
  const std::optional<EncodedFrame> frame = encode(event, before, error);
  ASSERT_TRUE(frame);
  const std::string payload = text_of(event);
  // 84 is the 52-byte header plus the 32-byte seal at the end.
  ASSERT_EQ(frame->frame.size(), payload.size() + 84);
  const base::Bytes& bytes = frame->frame;
  EXPECT_EQ(base::as_chars(base::ByteView(bytes.data(), 8)), "VXKNp132");
  EXPECT_EQ(bytes[15], 7);  // big-endian sequence
  // Only the two low bytes of the four-byte length are compared, which is enough for a payload
  // below 65,536 bytes.
  EXPECT_EQ((bytes[18] << 8) | bytes[19], static_cast<int>(payload.size()));
  // The header carries the previous tip's digest at bytes 20 to 51. This is the link that chains
  // the frames.
  EXPECT_TRUE(std::equal(before.sha256.begin(), before.sha256.end(), bytes.begin() + 20));
  EXPECT_EQ(base::as_chars(base::ByteView(bytes.data() + 52, payload.size())), payload);
  // The seal covers header and payload together, so it also fixes the sequence number and the link
  // to the previous frame.
  const Digest seal = checksum(base::ByteView(bytes.data(), 52 + payload.size()));
  EXPECT_TRUE(std::equal(seal.begin(), seal.end(), bytes.end() - 32));
  // The new tip's digest is the frame's own seal, which the next frame will carry as its link.
  EXPECT_EQ(frame->tip, (Tip{.sequence = 7, .length = 300 + bytes.size(), .sha256 = seal}));

  const Anchor anchor{.tip = frame->tip, .generation = 9, .bank = 1};
  const auto slot_bytes = slot(anchor);
  EXPECT_EQ(base::as_chars(base::ByteView(slot_bytes.data(), 8)), "VXKAp132");
  // Generation and bank are eight-byte big-endian numbers at offsets 8 and 16, so small values
  // show in bytes 15 and 23.
  EXPECT_EQ(slot_bytes[15], 9);
  EXPECT_EQ(slot_bytes[23], 1);
  // The slot's seal covers the first 72 bytes and fills the remaining 32 of its 104.
  const Digest slot_seal = checksum(base::ByteView(slot_bytes.data(), 72));
  EXPECT_TRUE(std::equal(slot_seal.begin(), slot_seal.end(), slot_bytes.begin() + 72));
}

// A migration document whose event text is exactly `size` bytes.
Event event_of_size(std::size_t size) {
  migration_admission::InstalledState6Projection projection;
  // Measures the text around an empty epoch, then pads with a letter that takes one byte in JSON.
  // If the empty text were 150 bytes, a size of 200 would add 50 letters. `size` must not be below
  // the empty text's length, or the unsigned subtraction wraps.
  const std::size_t empty = text_of(Event::migration_projection(projection)).size();
  projection.creation_epoch = std::string(size - empty, 'p');
  return Event::migration_projection(projection);
}

TEST(JournalFormat, EncodingKeepsThePayloadBankAndSequenceLimits) {
  struct Case {
    std::string name;
    Event event;
    Tip tip;
    std::optional<KeeperError> error;
  };
  const Tip empty;
  // Each limit is tried on both sides. A 1,000-byte payload makes a 1,084-byte frame, so from
  // `MAX_BANK - 1084` it ends exactly at 16,777,216 and fits, while one byte further on it is
  // JournalFull. The last case pairs the claim kind with a bare `ResourceClaim`, where that kind
  // carries a `ClaimChange`.
  const std::vector<Case> cases = {
      {"largest payload", event_of_size(65536), empty, std::nullopt},
      {"one byte more", event_of_size(65537), empty, KeeperError::Invalid},
      {"ends at 16 MiB", event_of_size(1000), Tip{.sequence = 1, .length = MAX_BANK - 1084},
       std::nullopt},
      {"ends one byte later", event_of_size(1000), Tip{.sequence = 1, .length = MAX_BANK - 1083},
       KeeperError::JournalFull},
      {"last sequence number", event_of_size(200), Tip{.sequence = SAFE_LIMIT - 1, .length = 10},
       std::nullopt},
      {"past the last sequence number", event_of_size(200),
       Tip{.sequence = SAFE_LIMIT, .length = 10}, KeeperError::JournalFull},
      {"data of another kind", Event{EventKind::Claim, reserved('1')}, empty, KeeperError::Invalid},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    KeeperError error{};
    const std::optional<EncodedFrame> frame = encode(test.event, test.tip, error);
    EXPECT_EQ(frame.has_value(), !test.error);
    if (test.error) {
      EXPECT_EQ(error, *test.error);
    } else {
      // The largest payload gives 65,536 + 84 = 65,620 bytes, exactly `MAX_FRAME`.
      EXPECT_LE(frame->frame.size(), MAX_FRAME);
    }
  }
}

TEST(JournalRecords, WriteTheirMembersInOrderWithAbsentOnesAsEachRecordSays) {
  LedgerHeader header = sample_header();
  std::string text = base::write_json(header.to_json());
  // An absent projection is left out of the header altogether, giving three members, unlike the
  // optional members below, which are written as null. The exact text matters because seals and
  // hashes are taken over it.
  EXPECT_EQ(base::parse_json(text).as_object().size(), 3u);
  EXPECT_EQ(text.rfind("{\"pool_sha256\":", 0), 0u);
  header.installed_state6_projection = migration_admission::InstalledState6Projection{};
  EXPECT_EQ(base::parse_json(base::write_json(header.to_json())).as_object().size(), 4u);

  const CheckpointHeader checkpoint{.header = sample_header(),
                                    .prior_revision = 4,
                                    .prior_journal_sha256 = digest_of('f'),
                                    .pending_event_sha256 = std::nullopt};
  text = base::write_json(checkpoint.to_json());
  EXPECT_TRUE(text.ends_with(",\"pending_event_sha256\":null}")) << text;
  text = text_of(change(reserved('1')));
  EXPECT_EQ(text.rfind("{\"kind\":\"claim\",\"data\":{\"previous_revision\":null,\"claim\":", 0),
            0u)
      << text;

  // Two neighbouring bytes of different value show that the digest is written as an array of plain
  // numbers in byte order.
  Tip tip{.sequence = 3, .length = 99, .sha256 = {}};
  tip.sha256[1] = 0xff;
  text = base::write_json(tip.to_json());
  EXPECT_EQ(text.rfind("{\"sequence\":3,\"length\":99,\"sha256\":[0,255,0,", 0), 0u) << text;
  EXPECT_EQ(Tip::from_json(base::parse_json(text)), tip);
  // Cuts out the numbers between the brackets. The 3 removes the opening bracket and the closing
  // "]}".
  const std::string digits = text.substr(text.find('[') + 1, text.size() - text.find('[') - 3);
  const std::string head = "{\"sequence\":3,\"length\":99,\"sha256\":[";
  // In turn: 31 numbers (the leading "0," is dropped), 33 numbers, a number too large for a byte,
  // an extra member, and no digest at all.
  for (const std::string& bad :
       {head + digits.substr(2) + "]}", head + digits + ",0]}",
        head + "256," + digits.substr(2) + "]}", head + digits + "],\"x\":1}",
        std::string("{\"sequence\":3,\"length\":99}")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Tip::from_json(base::parse_json(bad)));
  }
}

TEST(JournalRecords, OnlyTheWritersOwnFormDecodes) {
  // One event of every kind, so a kind whose writer and reader disagree shows up here.
  const std::vector<Event> kinds = {
      Event::genesis(sample_header()),
      Event::checkpoint(CheckpointHeader{.header = sample_header(),
                                         .prior_revision = 1,
                                         .prior_journal_sha256 = digest_of('0'),
                                         .pending_event_sha256 = digest_of('9')}),
      Event::checkpoint_claim(reserved('1')),
      Event::owner(sample_header().owner),
      Event::preferences(PreferencesChange{.previous_generation = 0,
                                           .preferences = {.generation = 1, .limits = {}}}),
      change(reserved('2', 3)),
      event_of_size(200),
  };
  for (const Event& event : kinds) {
    SCOPED_TRACE(kind_text(event.kind));
    KeeperError error{};
    const std::string text = text_of(event);
    const std::optional<Event> read = decode_event(base::as_bytes(text), error);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, event);
  }

  // The refused texts are cut from a valid one, so each differs from the writer's form in one
  // respect.
  const std::string claim = text_of(change(reserved('1')));
  const std::string::size_type colon = claim.find(':');
  const std::string spaced = claim.substr(0, colon + 1) + " " + claim.substr(colon + 1);
  // `data` runs to the end of the text and so includes the event's own closing brace. `swapped`
  // removes that brace before adding the kind.
  const std::string data = claim.substr(claim.find(",\"data\":") + 8);
  const std::string swapped =
      "{\"data\":" + data.substr(0, data.size() - 1) + ",\"kind\":\"claim\"}";
  const std::string escaped = text_of(event_of_size(200));
  // Several of these are valid JSON with the same meaning, such as the added space, the swapped
  // members or the escaped letter. They are still refused, since only the writer's exact bytes are
  // accepted.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a space after a colon", spaced},
      {"data before kind", swapped},
      {"a trailing line feed", claim + "\n"},
      {"an unknown kind", "{\"kind\":\"claims\",\"data\":" + data},
      {"a third member", claim.substr(0, claim.size() - 1) + ",\"x\":1}"},
      {"a repeated member", "{\"kind\":\"claim\",\"kind\":\"claim\",\"data\":" + data},
      {"a needlessly escaped letter",
       std::string(escaped).replace(escaped.find("pp"), 1, "\\u0070")},
      {"an unknown claim member", claim.substr(0, claim.size() - 2) + ",\"extra\":0}}"},
      {"a missing optional member the writer writes as null",
       "{\"kind\":\"claim\",\"data\":{" + claim.substr(claim.find("\"claim\":{"))},
      {"not JSON", "{\"kind\":"},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    KeeperError error{};
    EXPECT_FALSE(decode_event(base::as_bytes(text), error));
    EXPECT_EQ(error, KeeperError::Inconsistent);
  }
}

// Returns a capacity, not a count. The 4,000-byte event takes a 4,084-byte frame, and two claim
// frames and ten bytes are added to the tip after it. Ten bytes cannot hold even the 84 bytes of
// overhead of a third frame, so the third claim gives JournalFull.
std::uint64_t JournalTest::room_for_two_claims() {
  Journal journal = open();
  EXPECT_EQ(journal.append(event_of_size(4000)), std::nullopt);
  const std::uint64_t claim_frame = text_of(change(reserved('1'))).size() + 84;
  return journal.tip().length + 2 * claim_frame + 10;
}

TEST_F(JournalTest, AppendsAreAnchoredAndTheLastRecordOfAClaimWins) {
  Journal journal = open();
  EXPECT_EQ(journal.verify_records(), std::nullopt);
  EXPECT_EQ(journal.anchor().generation, 1u);
  ASSERT_EQ(journal.append(Event::checkpoint_claim(reserved('1', 3))), std::nullopt);
  ASSERT_EQ(journal.append(change(reserved('2'))), std::nullopt);
  ASSERT_EQ(journal.append(event_of_size(300)), std::nullopt);
  ASSERT_EQ(journal.append(change(reserved('1', 4))), std::nullopt);
  // The genesis has generation 1 and each of the four appends adds one, to the sequence number as
  // well.
  EXPECT_EQ(journal.anchor().generation, 5u);
  EXPECT_EQ(journal.tip().sequence, 5u);
  // The active bank ends exactly at the tip, a rule that verification enforces.
  EXPECT_EQ(journal.tip().length,
            base::stat_fd(base::open_file(paths_.bank0, O_RDONLY).get()).size);

  KeeperError error{};
  std::optional<ResourceClaim> found;
  ASSERT_TRUE(journal.scan(journal.tip().length, digest_of('1'), found, error));
  ASSERT_TRUE(found);
  // Revision 3 came from a "checkpoint_claim" record and revision 4 from a later "claim" record.
  // The lookup treats both kinds alike and keeps the last.
  EXPECT_EQ(found->revision, 4u);
  // `found` still holds claim 1 here, so the scan has to clear it when the id does not occur.
  ASSERT_TRUE(journal.scan(journal.tip().length, digest_of('3'), found, error));
  EXPECT_FALSE(found);

  // The files hold what memory holds: a second opening finds the same anchor.
  Journal again = open();
  EXPECT_EQ(again.anchor(), journal.anchor());
  EXPECT_EQ(again.verify_records(true), std::nullopt);
}

TEST_F(JournalTest, DiskThatNoLongerAgreesWithMemoryIsRecoveryRequired) {
  Journal journal = open();
  ASSERT_EQ(journal.append(change(reserved('1'))), std::nullopt);

  // Another writer moves the anchor on.
  Journal other = open();
  ASSERT_EQ(other.append(change(reserved('2'))), std::nullopt);
  EXPECT_EQ(journal.verify_records(), KeeperError::RecoveryRequired);
  // An append verifies before it writes, so the stale journal is stopped before it can touch the
  // bank.
  EXPECT_EQ(journal.append(change(reserved('3'))), KeeperError::RecoveryRequired);
  // Shows that the refused append left the other writer's files as they were.
  EXPECT_EQ(other.verify_records(), std::nullopt);

  // One byte after the active tip.
  base::Bytes bank = read_all(paths_.bank0);
  bank.push_back(0);
  write_bytes(paths_.bank0, bank);
  EXPECT_EQ(other.verify_records(), KeeperError::RecoveryRequired);
  bank.pop_back();
  write_bytes(paths_.bank0, bank);
  // Verification does not poison: once the stray byte is gone, the same journal verifies again.
  EXPECT_EQ(other.verify_records(), std::nullopt);

  // Whatever lies in the bank that no anchor names is free.
  write_bytes(paths_.bank1, base::as_bytes(std::string_view("not a frame")));
  EXPECT_EQ(other.verify_records(), std::nullopt);
}

TEST_F(JournalTest, AFailedWritePoisonsTheJournalUntilItIsOpenedAgain) {
  Journal journal = open();
  // Only the anchors file fails. The frame goes to the bank first, so it is already there when the
  // anchor write returns the error.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Write, .path_contains = "anchors", .error = EIO});
  EXPECT_EQ(journal.append(change(reserved('1'))), KeeperError::Io);
  EXPECT_TRUE(journal.poisoned());
  base::clear_fs_faults();
  const base::Bytes bank = read_all(paths_.bank0);
  // The fault is gone by now, so the refusal comes from the poisoned state alone.
  EXPECT_EQ(journal.append(change(reserved('2'))), KeeperError::RecoveryRequired);
  EXPECT_EQ(read_all(paths_.bank0), bank);  // nothing more was written

  // Reopened, the frame written before the failure lies after the anchored tip.
  Journal reopened = open();
  // The anchor still names the genesis, but the bank is one frame longer. Opening reads only the
  // anchors and succeeds; verification then notices the bank's size.
  EXPECT_EQ(reopened.tip().sequence, 1u);
  EXPECT_EQ(reopened.verify_records(), KeeperError::RecoveryRequired);
}

TEST_F(JournalTest, ACheckpointCarriesTheLiveStateThePendingChangeAndEveryRelease) {
  Journal journal = open(room_for_two_claims());
  ASSERT_EQ(journal.append(change(released('9', 2))), std::nullopt);
  ASSERT_EQ(journal.append(change(reserved('1'))), std::nullopt);
  const base::Bytes before = read_all(paths_.bank0);
  const Event pending = change(reserved('2'));
  // A full bank is found before any byte is written, so the journal is not poisoned and can go on
  // to a checkpoint.
  EXPECT_EQ(journal.append(pending), KeeperError::JournalFull);
  EXPECT_EQ(read_all(paths_.bank0), before);
  EXPECT_FALSE(journal.poisoned());

  const Tip old_tip = journal.tip();
  // Claim 9 is released and deliberately missing from the map, so the checkpoint has to find it in
  // the active bank.
  const std::map<std::string, ResourceClaim> claims = {{digest_of('1'), reserved('1')}};
  // A pending record of a kind no checkpoint folds writes nothing.
  EXPECT_EQ(journal.checkpoint(header_, claims, Event::genesis(header_)), KeeperError::Invalid);
  EXPECT_EQ(read_all(paths_.bank1).size(), 0u);

  ASSERT_EQ(journal.checkpoint(header_, claims, pending), std::nullopt);
  EXPECT_EQ(journal.anchor().bank, 1);
  // Genesis, large record and two claims made generation 4. The checkpoint adds one, although the
  // new bank's sequence numbers start over.
  EXPECT_EQ(journal.anchor().generation, 5u);
  const Event first = first_event(1);
  ASSERT_EQ(first.kind, EventKind::Checkpoint);
  const CheckpointHeader& opened = std::get<CheckpointHeader>(first.data);
  EXPECT_EQ(opened.header, header_);
  // The new bank's first record points back to the old one by its last sequence number and digest,
  // and names the pending event by the checksum of its text.
  EXPECT_EQ(opened.prior_revision, 4u);
  EXPECT_EQ(opened.prior_journal_sha256, hex(old_tip.sha256));
  EXPECT_EQ(opened.pending_event_sha256, hex(checksum(base::as_bytes(text_of(pending)))));
  EXPECT_EQ(read_all(paths_.bank0), before);  // the old bank stays as it was

  KeeperError error{};
  std::optional<ResourceClaim> found;
  for (const char id : {'1', '2', '9'}) {
    ASSERT_TRUE(journal.scan(journal.tip().length, digest_of(id), found, error));
    EXPECT_TRUE(found) << id;
  }
  EXPECT_EQ(journal.tip().sequence, 4u);  // checkpoint, claims 1 and 2, then the release

  // A release stays on record through any number of checkpoints.
  for (int round = 0; round < 3; ++round) {
    // Each round moves to the other bank, so a release is copied from a bank that was itself
    // written by a checkpoint.
    ASSERT_EQ(journal.checkpoint(header_, claims, std::nullopt), std::nullopt);
    ASSERT_TRUE(journal.scan(journal.tip().length, digest_of('9'), found, error));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->lifecycle, ResourceLifecycle::Released);
  }
  const Event last = first_event(journal.anchor().bank);
  EXPECT_EQ(std::get<CheckpointHeader>(last.data).pending_event_sha256, std::nullopt);
  EXPECT_EQ(open().verify_records(true), std::nullopt);

  // A pending preferences change is folded into the new header.
  const PreferencesChange preferences{.previous_generation = 0,
                                      .preferences = {.generation = 1, .limits = {}}};
  ASSERT_EQ(journal.checkpoint(header_, claims, Event::preferences(preferences)), std::nullopt);
  // `header_` itself is unchanged, so these preferences can only have come from the pending event.
  EXPECT_EQ(std::get<CheckpointHeader>(first_event(journal.anchor().bank).data).header.preferences,
            preferences.preferences);
}

TEST_F(JournalTest, MalformedFilesAreInconsistent) {
  Journal journal = open();
  ASSERT_EQ(journal.append(change(reserved('1'))), std::nullopt);
  ASSERT_EQ(journal.append(change(reserved('2'))), std::nullopt);
  const base::Bytes bank = read_all(paths_.bank0);
  const base::Bytes anchors = read_all(paths_.anchors);
  const Anchor current = journal.anchor();
  using Edit = std::function<void(base::Bytes & bank, base::Bytes & anchors)>;
  // Writes both slots with valid seals, so that the cases using it fail on what the anchors say
  // and not on a broken seal. Slot 1 starts at byte 104.
  const auto set_slots = [](base::Bytes& anchors, const Anchor& first, const Anchor& second) {
    const auto a = slot(first);
    const auto b = slot(second);
    std::copy(a.begin(), a.end(), anchors.begin());
    std::copy(b.begin(), b.end(), anchors.begin() + 104);
  };
  struct Case {
    std::string name;
    Edit edit;
    std::optional<KeeperError> error;
  };
  // The valid `current` anchor is at generation 3 and sequence 3. Cases that rewrite the slots
  // keep it in one of them, so the newest anchor still matches memory and the fault lies in the
  // other slot.
  const std::vector<Case> cases = {
      {"a flipped payload byte", [](auto& b, auto&) { b[60] ^= 1; }, KeeperError::Inconsistent},
      {"a flipped seal byte", [](auto& b, auto&) { b[b.size() - 1] ^= 1; },
       KeeperError::Inconsistent},
      {"a wrong frame magic", [](auto& b, auto&) { b[0] = 'x'; }, KeeperError::Inconsistent},
      {"a first frame of sequence 2", [](auto& b, auto&) { b[15] = 2; }, KeeperError::Inconsistent},
      {"an anchors file of 207 bytes", [](auto&, auto& a) { a.pop_back(); },
       KeeperError::Inconsistent},
      {"an anchors file of 209 bytes", [](auto&, auto& a) { a.push_back(0); },
       KeeperError::Inconsistent},
      {"a slot with a wrong seal", [](auto&, auto& a) { a[100] ^= 1; }, KeeperError::Inconsistent},
      {"a slot with a wrong magic", [](auto&, auto& a) { a[104] = 'x'; },
       KeeperError::Inconsistent},
      {"generations two apart",
       [&](auto&, auto& a) {
         Anchor older = current;
         // Generation 1 beside 3: successive writes leave neighbouring generations, so a gap of
         // two is refused.
         older.generation -= 2;
         set_slots(a, older, current);
       },
       KeeperError::Inconsistent},
      {"equal generations that differ",
       [&](auto&, auto& a) {
         Anchor twin = current;
         // Two slots of one generation must agree; here one says sequence 2 and the other 3.
         twin.tip.sequence -= 1;
         set_slots(a, twin, current);
       },
       KeeperError::Inconsistent},
      {"an anchor whose length misses its frame",
       [&](auto&, auto& a) {
         Anchor older = current;
         older.generation -= 1;
         // The frame with this sequence number is found, but it ends one byte later than the
         // anchor says.
         older.tip.length -= 1;
         set_slots(a, current, older);
       },
       KeeperError::Inconsistent},
      {"an anchor past the bank's end",
       [&](auto&, auto& a) {
         Anchor older = current;
         older.generation -= 1;
         // Names frame 4 of a bank with three frames, so the walk ends without meeting this
         // anchor.
         older.tip.sequence += 1;
         set_slots(a, current, older);
       },
       KeeperError::Inconsistent},
      {"generations in the other slot order",
       [&](auto&, auto& a) {
         Anchor older = current;
         older.generation -= 1;
         // The newer anchor is chosen by generation, not by its place in the file, so the swapped
         // order is accepted.
         set_slots(a, current, older);
       },
       std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Every case starts from the intact bytes, so damage does not add up from one case to the
    // next.
    base::Bytes bank_copy = bank;
    base::Bytes anchors_copy = anchors;
    test.edit(bank_copy, anchors_copy);
    write_bytes(paths_.bank0, bank_copy);
    write_bytes(paths_.anchors, anchors_copy);
    EXPECT_EQ(journal.verify_records(), test.error);
  }
  write_bytes(paths_.bank0, bank);
  write_bytes(paths_.anchors, anchors);
  EXPECT_EQ(journal.verify_records(), std::nullopt);

  KeeperError error{};
  // A length above the 16 MiB limit is refused. The empty visitor is allowed: the walk then only
  // checks the frames.
  EXPECT_FALSE(journal.walk(0, MAX_BANK + 1, {}, error));
  EXPECT_EQ(error, KeeperError::Inconsistent);
  // Walking no bytes gives the empty tip, the starting point of the chain.
  EXPECT_EQ(journal.walk(0, 0, {}, error), Tip{});
  // Ten bytes short cuts into the last frame's 32-byte seal. A length has to fall on a frame
  // boundary.
  EXPECT_FALSE(journal.walk(0, bank.size() - 10, {}, error));
  EXPECT_EQ(error, KeeperError::Inconsistent);
}

TEST_F(JournalTest, AReplacedOrOpenedUpFileIsCustody) {
  Journal journal = open();
  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const fs::path spare = dir_.path() / "spare";
  const std::vector<Case> cases = {
      {"a bank readable by others", [&] { ::chmod(paths_.bank1.c_str(), 0644); },
       [&] { ::chmod(paths_.bank1.c_str(), 0600); }},
      {"a root others may enter", [&] { ::chmod(paths_.root.c_str(), 0755); },
       [&] { ::chmod(paths_.root.c_str(), 0700); }},
      {"a second link to the anchors",
       [&] { ASSERT_EQ(::link(paths_.anchors.c_str(), spare.c_str()), 0); },
       [&] { ::unlink(spare.c_str()); }},
      {"the fourth file replaced",
       [&] {
         // The copy has the same bytes and mode, so only the identity of the file differs from the
         // one the journal holds.
         fs::copy_file(paths_.extra, spare);
         ::chmod(spare.c_str(), 0600);
         // The original is moved aside, not deleted, so that `undo` can put the very same file
         // back.
         fs::rename(paths_.extra, dir_.path() / "old-pool");
         fs::rename(spare, paths_.extra);
       },
       [&] { fs::rename(dir_.path() / "old-pool", paths_.extra); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    test.change();
    EXPECT_EQ(journal.verify_records(), KeeperError::Custody);
    EXPECT_EQ(journal.append(change(reserved('1'))), KeeperError::Custody);
    test.undo();
    // Passing again after `undo` shows that the custody failure neither wrote anything nor
    // poisoned the journal.
    EXPECT_EQ(journal.verify_records(), std::nullopt);
  }
}

// The writer runs in a child that the file table kills at its n-th change to the pool, for every
// n until it completes, once as a process death (every write kept) and once as a power cut (only
// what was synced kept); each stop must leave the old or the new state anchored, or a journal that
// asks for recovery, and never a half record. A power cut after a completed run keeps it all.
TEST_F(JournalTest, AWriterKilledAtAnyWriteLeavesAnAnchoredStateOrAsksForRecovery) {
  const std::uint64_t capacity = room_for_two_claims();
  const fs::path saved = dir_.path() / "saved";
  // Saved at sequence 2, after the genesis and the large record. Every stop starts from this copy.
  fs::copy(paths_.root, saved);
  const std::map<std::string, ResourceClaim> claims = {{digest_of('1'), reserved('1')}};
  // Two appends, the third record checkpointed.
  const auto work = [&] {
    // Runs in the child. It leaves with `_exit`, which skips destructors, so the child's copy of
    // the fixture does not clean up the parent's directory. Codes 3 to 6 tell which step went
    // wrong.
    Journal journal = open(capacity);
    if (journal.append(change(reserved('1')))) _exit(3);
    if (journal.append(change(released('9', 2)))) _exit(4);
    const Event pending = change(reserved('2'));
    // This refusal is part of the plan: two claims fill the bank, so the third has to go through
    // the checkpoint.
    if (journal.append(pending) != KeeperError::JournalFull) _exit(5);
    if (journal.checkpoint(header_, claims, pending)) _exit(6);
  };
  const fs::path keep = dir_.path() / "kept";
  for (const bool power_cut : {false, true}) {
    SCOPED_TRACE(power_cut ? "power cut" : "process death");
    std::vector<std::uint64_t> sequences_seen;
    std::size_t recoveries = 0;
    // The point rises by one until the child finishes before reaching it. The bound of 200 ends
    // the loop if that never happens.
    for (std::uint64_t point = 1;; ++point) {
      ASSERT_LT(point, 200u);
      fs::remove_all(paths_.root);
      fs::copy(saved, paths_.root);
      ::chmod(paths_.root.c_str(), 0700);
      fs::remove_all(keep);
      fs::create_directory(keep);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Recording starts before the first change to the pool, so that the later power cut can
        // tell synced bytes from unsynced ones.
        if (power_cut) base::start_power_cut_recording(keep);
        // SIGKILL gives the child no chance to tidy up. For a power cut, the unsynced changes are
        // first taken back and the files frozen.
        base::inject_fs_fault({.operation = base::FsOperation::Change,
                               .nth = point,
                               .path_contains = paths_.root.string(),
                               .action = [power_cut](std::string_view) {
                                 if (power_cut) base::simulate_power_cut(/*freeze=*/true);
                                 ::raise(SIGKILL);
                               }});
        work();
        // A power cut right after success: whatever the writer reported as done must already have
        // been synced.
        if (power_cut) base::simulate_power_cut(/*freeze=*/true);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      SCOPED_TRACE("stopped at change " + std::to_string(point));
      const bool completed = WIFEXITED(status);
      if (completed) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
      } else {
        ASSERT_EQ(WTERMSIG(status), SIGKILL);
      }

      KeeperError error{};
      std::optional<Journal> after = Journal::open(paths_, capacity, error);
      // Opening has to succeed after every stop, so at no point may the anchors file be left
      // unreadable.
      ASSERT_TRUE(after) << debug_name(error);
      const std::optional<KeeperError> verdict = after->verify_records(true);
      if (verdict) {
        // Inconsistent would mean a damaged record within the anchored bytes, which no stop may
        // cause.
        EXPECT_EQ(*verdict, KeeperError::RecoveryRequired);
        ++recoveries;
      } else {
        // An anchored state: the genesis, one or two appends, or the checkpoint's bank.
        std::optional<ResourceClaim> found;
        ASSERT_TRUE(after->scan(after->tip().length, digest_of('2'), found, error));
        const bool checkpointed = after->anchor().bank == 1;
        // Claim 2 was refused by bank 0 and reaches disk only through the checkpoint, so finding
        // it must go together with bank 1 being anchored.
        EXPECT_EQ(found.has_value(), checkpointed);
        if (!checkpointed) {
          EXPECT_LE(after->tip().sequence, 4u);
        } else {
          EXPECT_EQ(after->tip().sequence, 4u);
        }
        // Bank 0 after two appends and the checkpointed bank both end at sequence 4. Adding 10
        // keeps them apart as 4 and 14.
        sequences_seen.push_back(after->tip().sequence + (checkpointed ? 10 : 0));
      }
      if (completed) {
        EXPECT_FALSE(verdict);
        EXPECT_EQ(after->anchor().bank, 1);
        break;
      }
    }
    // Every state on the way was reached by some stop.
    for (const std::uint64_t state : {2u, 3u, 4u, 14u}) {
      EXPECT_NE(std::find(sequences_seen.begin(), sequences_seen.end(), state),
                sequences_seen.end())
          << state;
    }
    // Some stops must fall between a frame and its anchor, where bytes lie past the anchored end.
    // With none, the test would not have reached that gap.
    EXPECT_GT(recoveries, 0u);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::physical_resources::native_keeper::journal
