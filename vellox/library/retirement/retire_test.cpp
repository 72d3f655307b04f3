// Retiring, recovering, finding and restoring originals, with crash and race tests.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/retirement/internal.hpp"
#include "vellox/library/testing/protected_archive_fixture.hpp"

namespace vellox::retirement::detail {
namespace {

using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using errors::IntegrityError;
using errors::VelloxError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The two texts differ in length (25 and 24 bytes) as well as in digest, so mixing up the two
// originals shows in a size check and in a hash check alike.
const std::string CONTENT = "GGUF original model bytes";
const std::string OTHER = "GGUF second quantization";

// Turns the outcome of a call into one string, so a test can compare an exact message and thereby
// pin which check refused. A call that returns normally yields the sentinel "no error". Exceptions
// not derived from std::exception pass straight through.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// A writer that is not this process.
void in_other_process(const std::function<void()>& body) {
  // A fatal assertion leaves the function it stands in, here this helper. The failure is recorded,
  // but the calling test carries on.
  ASSERT_TRUE(base::testing::in_other_process(body));
}

// A models root with two originals, a vault archive holding both, and a receipts folder.
struct Models {
  // The initializer sets the member from the parameter of the same name. The paths below are built
  // from the member in declaration order, so base has to stay the first field and root has to
  // precede the two originals. The member does not hide the namespace in names such as
  // base::testing, because lookup before a double colon skips variables.
  explicit Models(const fs::path& base) : base(base) {}
  fs::path base;
  fs::path root = base / "models";
  fs::path original = root / "pub" / "a.gguf";
  fs::path second = root / "other" / "b.gguf";
  fs::path archive = base / "family.testvault";
  // build() does not create this folder. A test that ends in a refusal may therefore find it
  // missing, which journals() treats as having no journals.
  fs::path receipts = base / "receipts";
  protected_archives::ArchiveKinds kinds = testing::vault_kinds();

  // Writes the tree on disk, parents before children. The constructor touches nothing, so a test
  // can arrange the workspace first. Tests that need a second fresh tree empty the temporary
  // folder and call this again.
  void build() const {
    base::testing::make_dir(root);
    base::testing::make_dir(original.parent_path());
    base::testing::make_dir(second.parent_path());
    write_file(original, CONTENT);
    write_file(second, OTHER);
    // Both originals go into one archive under the labels q4 and q8. Retirement finds its
    // counterpart by label, so the labels in retire() and batch() must match these.
    testing::write_vault(archive, {{"q4", "a.gguf", CONTENT}, {"q8", "b.gguf", OTHER}});
  }
  // Expected and confirmed digest are the same, both taken from CONTENT rather than from the file
  // on disk. These options therefore fit the first original; retiring the second one with them
  // needs both digests replaced.
  SingleOptions single(RetirementGuard guard = {}) const {
    const std::string sha = testing::sha256_text(CONTENT);
    return {.expected_sha256 = sha,
            .confirmation_sha256 = sha,
            .approved_roots = {root},
            .receipts_directory = receipts,
            .loaded = false,
            .retirement_guard = std::move(guard)};
  }
  base::Json retire() const { return retire_original(kinds, original, archive, "q4", single()); }
  // The order matters to callers: results and preparation notices are read by index, with the
  // first original at 0 and the second at 1.
  std::vector<OriginalRetirement> batch() const {
    const std::string a = testing::sha256_text(CONTENT), b = testing::sha256_text(OTHER);
    return {{.source = original, .label = "q4", .expected_sha256 = a, .confirmation_sha256 = a},
            {.source = second, .label = "q8", .expected_sha256 = b, .confirmation_sha256 = b}};
  }
  // Public origin evidence of both originals, and the options of a batch under it.
  static base::Json origin() {
    // Holds exactly five members, with identifiers of 40, 64 and 64 lowercase hex characters. The
    // refusal test derives its unsound evidence from this by adding a sixth member or by changing
    // the case of the revision.
    return base::parse_json(R"({"provider":"huggingface","repository":"pub/model","revision":")" +
                            std::string(40, 'c') + R"(","artifact_id":")" + std::string(64, 'd') +
                            R"(","transport_revision_id":")" + std::string(64, 'e') + R"("})");
  }
  // Takes the options by value, so a guard or a preparation callback the caller has set survives
  // and just the two public fields are filled in. The archive is hashed at the time of the call,
  // so it must exist and already be in the state that the retirement should find.
  BatchOptions public_options(BatchOptions options = {}) const {
    options.recovery_origin = origin();
    options.verified_archive_sha256 = base::sha256_file_hex(archive);
    return options;
  }
  // The first original alone: by the single retirement, or by a public batch of one.
  base::Json retire_first(bool public_policy) const {
    // The two ways leave different journals: the single retirement writes no policy field, while
    // the public batch records origin evidence and file identities. Crash tests use this to run
    // one scenario under both.
    if (!public_policy) return retire();
    return retire_originals(kinds, {batch().front()}, archive, {root}, receipts, public_options())
        .front();
  }
  // recover_retirements reports failures in its summary instead of throwing. The wrapper turns the
  // first of them into an exception, so message_of can check it.
  base::Json recover() const {
    return testing::raise_first_failure(recover_retirements(kinds, receipts, {root}));
  }
  std::vector<base::Json> journals() const {
    // Without this check a test that expects no journals would depend on the receipts folder
    // having been made.
    std::vector<base::Json> out;
    if (!base::lstat_path(receipts)) return out;
    for (const std::string& name : journal_names(receipts, "retirement-")) {
      out.push_back(read_journal(receipts / name));
    }
    return out;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const base::Json& j : journals()) out.push_back(j.at("state").as_string());
    return out;
  }
  bool archive_verifies() const {
    // The result of verify is not looked at: returning counts as verified, and an exception of the
    // standard hierarchy counts as not verified.
    try {
      kinds.kind_for(archive).verify(archive);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

class Retirement : public ::testing::Test {
 protected:
  // Injected faults outlive the test body that set them. Clearing them here keeps a test that
  // stopped at a fatal assertion from passing its pending faults on to the next one.
  void TearDown() override { base::clear_fs_faults(); }
  // Must be declared before m, whose initializer reads the path of this folder. Members are
  // destroyed in reverse, so the folder also goes last.
  TempDir dir;
  Models m{dir.path()};
};

TEST_F(Retirement, RetiresOneOriginalAndRecordsEveryField) {
  m.build();
  const base::Json result = m.retire();
  EXPECT_FALSE(base::lstat_path(m.original));
  // An empty folder shows more than the missing original: the hidden staging copy that the file
  // was renamed to is gone as well.
  EXPECT_THAT(base::testing::names_in(m.original.parent_path()), ElementsAre());
  const base::Json journal = read_journal(result.at("receipt").as_string());
  EXPECT_EQ(journal.at("state").as_string(), "committed");
  // The commit is the last write to the journal, so the time of the commit and the time of the
  // last update are one and the same value.
  EXPECT_EQ(journal.at("committed_unix_seconds"), journal.at("updated_unix_seconds"));
  EXPECT_EQ(journal.at("freed_bytes").to_uint64(), CONTENT.size());
  // A single retirement leaves the policy out of its journal. A later lookup nevertheless reports
  // "exact-private" for it, so a missing field stands for that policy.
  EXPECT_EQ(journal.find("verification_policy"), nullptr);
  EXPECT_EQ(journal.at("archive_sha256").as_string(), base::sha256_file_hex(m.archive));
  EXPECT_EQ(result.as_object().size(), 10u);
  EXPECT_EQ(result.at("source").as_string(), m.original.string());
  EXPECT_EQ(
      result.at("receipt").as_string(),
      (m.receipts / ("retirement-" + result.at("transaction_id").as_string() + ".json")).string());
  // The custody query now holds the archive.
  EXPECT_THAT(active_retirements_for(m.receipts, m.archive),
              ElementsAre(fs::path(result.at("receipt").as_string())));
}

// The tree is built once for all cases. That works because a refusal must leave no trace: after
// each case the original still has its bytes and no journal exists, so the next case starts from
// the same state.
TEST_F(Retirement, RefusesBeforeAnythingMoves) {
  m.build();
  const auto link = m.root / "pub" / "link.gguf";
  base::testing::make_symlink(m.original, link);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // Builds a call whose options deviate in one respect from valid ones. The change runs at once,
  // while the table is being filled, so files it creates exist before the first case runs. The
  // options are captured by copy, since the local variable is gone when the call is made.
  const auto with = [&](auto change) {
    SingleOptions options = m.single();
    change(options);
    return [&, options] { retire_original(m.kinds, m.original, m.archive, "q4", options); };
  };
  // The expected messages are exact, so a case fails if an earlier or later check refuses in place
  // of the intended one. The archive serves as the source outside the roots because it exists but
  // lies beside the models folder, not in it.
  const std::vector<Case> cases = {
      {"linked source", [&] { retire_original(m.kinds, link, m.archive, "q4", m.single()); },
       "original retirement does not follow symbolic links"},
      {"outside roots", [&] { retire_original(m.kinds, m.archive, m.archive, "q4", m.single()); },
       "original is outside the approved LM Studio roots"},
      {"loaded", with([](SingleOptions& o) { o.loaded = true; }),
       "cannot retire a model currently loaded by LM Studio"},
      {"uppercase digest", with([](SingleOptions& o) {
         // Both digests are changed alike, so they still agree with each other and the refusal can
         // come from nothing but the upper-case spelling.
         for (char& c : o.expected_sha256) c = static_cast<char>(std::toupper(c));
         o.confirmation_sha256 = o.expected_sha256;
       }),
       "retirement requires confirmation with the exact SHA-256"},
      {"wrong digest", with([](SingleOptions& o) {
         // Sixty-four times "a" is a well-formed digest, and both fields agree. The confirmation
         // check lets it through, and the comparison with the actual bytes of the file has to
         // catch it.
         o.expected_sha256 = o.confirmation_sha256 = std::string(64, 'a');
       }),
       "original GGUF changed before retirement"},
      {"label absent", [&] { retire_original(m.kinds, m.original, m.archive, "q5", m.single()); },
       "protected model file does not match the original"},
      {"linked receipts", with([&](SingleOptions& o) {
         // The link leads to a real, usable folder, so it is refused for being a link and not for
         // having a missing target.
         base::testing::make_dir(m.base / "real-receipts");
         base::testing::make_symlink(m.base / "real-receipts", m.base / "receipts-link");
         o.receipts_directory = m.base / "receipts-link";
       }),
       "retirement receipts directory cannot be a symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(c.call), c.message);
    EXPECT_EQ(read_file(m.original), CONTENT);
    EXPECT_TRUE(m.journals().empty());
  }
}

// Three stopping places with three different journal states. Recovery afterwards must not change
// which file exists: an original that came back stays, and one that was deleted is confirmed as
// committed.
TEST_F(Retirement, FailuresAfterTheMoveRollBack) {
  struct Case {
    const char* name;
    base::FsFault fault;
    std::string message;
    std::vector<std::string> states;
    bool original_back;
  };
  // A refusing guard is asked before the rename, so nothing moves and the journal stays
  // "prepared". A failed deletion undoes the move. For the last case the journal is replaced by
  // rename: three writes succeed, leaving "committing" on disk, and the fourth, which would say
  // "committed", runs out of space.
  const std::vector<Case> cases = {
      {"guard refuses", {}, "guard says no", {"prepared"}, true},
      {"deletion fails",
       {.operation = base::FsOperation::Remove, .path_contains = "vellox-retiring", .error = EIO},
       "",
       {"rolled_back"},
       true},
      // After the deletion the original exists only in the archive: recovery confirms it.
      {"final write fails",
       {.operation = base::FsOperation::Rename,
        .nth = 4,
        .path_contains = "retirement-",
        .error = ENOSPC},
       "",
       {"committing"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left a receipt and perhaps no original, and states() would list its
    // journal next to the new one.
    base::testing::clear_folder(dir.path());
    m.build();
    RetirementGuard guard;
    // A fault with error 0 is the table's mark for the case that uses a throwing guard instead of
    // an injected fault.
    if (c.fault.error == 0) {
      guard = []() -> GuardScope { throw VelloxError("guard says no"); };
    } else {
      base::inject_fs_fault(c.fault);
    }
    const std::string got =
        message_of([&] { retire_original(m.kinds, m.original, m.archive, "q4", m.single(guard)); });
    // Cleared before the checks, because a fault that did not fire would otherwise hit the
    // recovery further down.
    base::clear_fs_faults();
    // An empty message in the table means that the text comes from the system call and is not
    // pinned. That the call failed at all is still checked.
    if (!c.message.empty()) {
      EXPECT_EQ(got, c.message);
    }
    EXPECT_NE(got, "no error");
    EXPECT_EQ(m.states(), c.states);
    EXPECT_EQ(base::lstat_path(m.original).has_value(), c.original_back);
    const base::Json recovered = m.recover();
    EXPECT_EQ(base::lstat_path(m.original).has_value(), c.original_back);
    // The journal says "committing" and both the original and its staged copy are gone. Recovery
    // takes this as a finished deletion whose last write is missing, and completes the journal.
    if (!c.original_back) {
      EXPECT_EQ(m.states(), std::vector<std::string>{"committed"});
    }
  }
}

TEST_F(Retirement, BatchRetiresTogetherAndChecksItsPolicy) {
  m.build();
  std::vector<std::string> notices;
  // Without origin evidence the batch runs under the private policy, as the journal check below
  // shows. The preparation callback is called once per member.
  const auto results = retire_originals(m.kinds, m.batch(), m.archive, {m.root}, m.receipts,
                                        {.on_prepared = [&](const base::Json& n) {
                                          notices.push_back(n.at("receipt").as_string());
                                        }});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_EQ(results[0].at("label").as_string(), "q4");
  EXPECT_TRUE(results[1].at("batch_verified").as_bool());
  const auto journals = m.journals();
  ASSERT_EQ(journals.size(), 2u);
  // The whole batch shares one creation time and one commit time. Comparing the two journals with
  // each other keeps the check independent of the order in which they are listed.
  EXPECT_EQ(journals[0].at("created_unix_seconds"), journals[1].at("created_unix_seconds"));
  EXPECT_EQ(journals[0].at("committed_unix_seconds"), journals[1].at("committed_unix_seconds"));
  EXPECT_EQ(journals[0].at("verification_policy").as_string(), "exact-private");
  EXPECT_FALSE(base::lstat_path(m.original));
  EXPECT_FALSE(base::lstat_path(m.second));

  base::testing::clear_folder(dir.path());
  m.build();
  // A digest alone does not select the public policy. Without origin evidence the call is refused
  // instead of the digest being quietly ignored.
  EXPECT_EQ(message_of([&] {
              retire_originals(m.kinds, m.batch(), m.archive, {m.root}, m.receipts,
                               {.verified_archive_sha256 = std::string(64, 'a')});
            }),
            "verified archive digest requires recoverable origin evidence");
  EXPECT_EQ(message_of([&] { retire_originals(m.kinds, {}, m.archive, {m.root}, m.receipts); }),
            "original retirement batch cannot be empty");
  auto twice = m.batch();
  // The same file under the same label twice. Retiring it twice would have the second member look
  // for a file that the first had already moved.
  twice[1] = twice[0];
  EXPECT_EQ(message_of([&] { retire_originals(m.kinds, twice, m.archive, {m.root}, m.receipts); }),
            "original retirement batch contains a duplicate source");
  auto sized = m.batch();
  // No file has a size of -1, so the size comparison must fail whatever the file holds.
  sized[0].expected_size = -1;
  EXPECT_EQ(message_of([&] { retire_originals(m.kinds, sized, m.archive, {m.root}, m.receipts); }),
            "original GGUF size changed before retirement");
  // All four refusals came before the first journal was written, so there is nothing for a
  // recovery to settle.
  EXPECT_TRUE(m.journals().empty());
}

// Under the public policy the batch is followed by file identity: nothing is hashed or inspected,
// and the journals carry the evidence, the caller's digest and the identities they were proven by.
TEST_F(Retirement, PublicBatchRetiresByIdentityAndRecordsIt) {
  m.build();
  // Taken before the original is overwritten and compared with the journal at the end. The check
  // relies on write_file changing the bytes in place, which keeps device and inode.
  const base::FileStatus first = *base::lstat_path(m.original);
  const base::FileStatus vault = *base::lstat_path(m.archive);
  const std::string vault_text = read_file(m.archive);
  const std::string digest = base::sha256_file_hex(m.archive);
  // Built before the read faults are set, since public_options hashes the archive and would itself
  // fail with an I/O error afterwards.
  const BatchOptions options = m.public_options();
  // Same size, other bytes: the original is not hashed, so it is retired all the same.
  write_file(m.original, std::string(CONTENT.size(), 'x'));
  // No model file or archive is read, and the archive is neither inspected nor verified.
  protected_archives::ArchiveKind blind = testing::vault_kind();
  // Both callbacks throw, so a retirement that inspected or verified the archive would end with an
  // exception instead of returning results.
  blind.inspect = blind.verify = [](const fs::path&) -> base::Json {
    throw std::logic_error("the archive was examined");
  };
  protected_archives::ArchiveKinds kinds;
  kinds.add(blind);
  // The faults apply to all matching reads, not just the first. Staged copies are covered too,
  // because their names contain that of the original, as in a.gguf.vellox-retiring.
  for (const char* name : {".gguf", testing::VAULT_SUFFIX}) {
    base::inject_fs_fault(
        {.operation = base::FsOperation::Read, .path_contains = name, .error = EIO, .every = true});
  }
  const std::vector<base::Json> results =
      retire_originals(kinds, m.batch(), m.archive, {m.root}, m.receipts, options);
  // Must come before the rollback further down, which reads the archive and writes the original
  // back from it.
  base::clear_fs_faults();
  ASSERT_EQ(results.size(), 2u);
  for (const base::Json& result : results) {
    EXPECT_EQ(result.as_object().size(), 13u);
    // No content was compared, so the result does not claim a verified batch, unlike the result
    // under the private policy.
    EXPECT_FALSE(result.at("batch_verified").as_bool());
    EXPECT_EQ(result.at("verification_policy").as_string(), "public-redownloadable");
    EXPECT_EQ(result.at("recovery_origin"), Models::origin());
  }
  EXPECT_FALSE(base::lstat_path(m.original));
  EXPECT_FALSE(base::lstat_path(m.second));
  const base::Json journal = read_journal(results[0].at("receipt").as_string());
  EXPECT_EQ(journal.at("state").as_string(), "committed");
  EXPECT_EQ(journal.at("verification_policy").as_string(), "public-redownloadable");
  EXPECT_EQ(journal.at("recovery_origin"), Models::origin());
  EXPECT_EQ(journal.at("archive_sha256").as_string(), digest);
  EXPECT_EQ(journal.at("source_device").to_uint64(), first.device);
  EXPECT_EQ(journal.at("source_inode").to_uint64(), first.inode);
  EXPECT_EQ(journal.at("archive_device").to_uint64(), vault.device);
  EXPECT_EQ(journal.at("archive_inode").to_uint64(), vault.inode);
  EXPECT_EQ(journal.at("archive_bytes").to_uint64(), vault_text.size());
  EXPECT_EQ(journal.at("archive_mtime_ns").to_int64(), vault.modification_ns);
  // The 22 fields of a public batch journal, the original's mode, and the commit's three.
  EXPECT_EQ(journal.as_object().size(), 26u);

  // Found again by the archive's identity, with the policy and the evidence.
  const CompletedRetirement request{
      m.second, m.archive, "q8", testing::sha256_text(OTHER), {m.root}};
  const auto found = find_completed_retirement(m.kinds, m.receipts, request);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("verification_policy").as_string(), "public-redownloadable");
  EXPECT_EQ(found->at("recovery_origin"), Models::origin());
  // The same bytes written again are another state of the archive: the lookup refuses it, and
  // the rollback, which hashes, still accepts it: from the archive.
  const base::ReadableFile file = base::open_read_only(m.archive, base::Links::Refuse);
  // Moves the modification time on by 1,000,000,000 ns, one second. Bytes, size and inode stay as
  // they were, so the timestamp is the one thing by which the lookup can notice a change.
  base::set_times_fd(file.fd.get(), vault.modification_ns, vault.modification_ns + 1000000000);
  EXPECT_EQ(message_of([&] { find_completed_retirement(m.kinds, m.receipts, request); }),
            "recoverable public archive changed after commit");
  const std::string receipt = results[1].at("receipt").as_string();
  // Restoring compares the digest of the archive and not its timestamp, so the touched archive
  // still serves. "reused" is false because the file had to be written from the archive.
  EXPECT_FALSE(restore_committed_retirement(m.kinds, receipt, {m.root}).at("reused").as_bool());
  EXPECT_EQ(read_file(m.second), OTHER);
  EXPECT_EQ(read_journal(receipt).at("state").as_string(), "restored");
  // Rewritten bytes are refused by the rollback too.
  testing::write_vault(m.archive, {{"q4", "a.gguf", CONTENT}, {"q8", "b.gguf", OTHER + "."}});
  // The entry for q4, the one being restored, still has its original bytes; just the q8 entry
  // gained a character. The rollback is refused all the same, because the recorded digest covers
  // the whole archive.
  EXPECT_EQ(message_of([&] {
              restore_committed_retirement(m.kinds, results[0].at("receipt").as_string(), {m.root});
            }),
            "protected archive changed before rollback");
}

TEST_F(Retirement, PublicBatchRefusesWithoutAVerifiedDigestOrSoundEvidence) {
  m.build();
  base::Json extra = Models::origin();
  extra["mirror"] = "x";
  base::Json upper = Models::origin();
  // Forty characters, the right length, but in upper case. This evidence has all its members, so
  // it passes the completeness check and must fail on its form.
  upper["revision"] = std::string(40, 'C');
  struct Case {
    const char* name;
    std::optional<base::Json> origin;
    std::optional<std::string> digest;
    std::string message;
  };
  const std::string digest = base::sha256_file_hex(m.archive);
  std::string upper_digest = digest;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(c));
  // Each row spoils either the evidence or the digest and leaves the other one sound. Dropping the
  // first character gives a digest of 63 characters instead of 64.
  const std::vector<Case> cases = {
      {"no digest", Models::origin(), std::nullopt,
       "recoverable retirement needs a verified archive digest"},
      {"digest in upper case", Models::origin(), upper_digest,
       "recoverable retirement needs a verified archive digest"},
      {"short digest", Models::origin(), digest.substr(1),
       "recoverable retirement needs a verified archive digest"},
      {"evidence with a sixth member", extra, digest,
       "recoverable retirement needs complete public origin evidence"},
      {"evidence of the wrong form", upper, digest,
       "recoverable retirement origin evidence is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of([&] {
                retire_originals(
                    m.kinds, m.batch(), m.archive, {m.root}, m.receipts,
                    {.recovery_origin = c.origin, .verified_archive_sha256 = c.digest});
              }),
              c.message);
    // Both originals are still in place and no journal exists, so the evidence and the digest are
    // checked before anything is prepared.
    EXPECT_EQ(read_file(m.original), CONTENT);
    EXPECT_EQ(read_file(m.second), OTHER);
    EXPECT_TRUE(m.journals().empty());
  }
}

// Between the moves and the commit a staged copy or the archive that is no longer the file it
// was ends a public batch: every original goes back, the error reaches the caller.
TEST_F(Retirement, PublicBatchRollsBackWhenAnIdentityChanges) {
  // Sets the modification time one second ahead and leaves content and inode alone. The file is
  // opened without following links, so the file itself is touched and never a link target.
  const auto touch = [](const fs::path& path) {
    const base::ReadableFile file = base::open_read_only(path, base::Links::Refuse);
    base::set_times_fd(file.fd.get(), file.status.modification_ns,
                       file.status.modification_ns + 1000000000);
  };
  // Puts a byte-identical file in place of the given one. Writing beside it and renaming over it
  // gives the path a new inode, which a write in place would not do.
  const auto copy_over = [&](const fs::path& path) {
    const std::string bytes = read_file(path);
    write_file(m.base / "copy", bytes);
    base::rename_path(m.base / "copy", path);
  };
  struct Case {
    const char* name;
    // Gets the staging path of the second original. The cases that tamper with the archive ignore
    // it.
    std::function<void(const fs::path& second_staged)> tamper;
    std::string message;
    // What the second original holds after the rollback. The staged file is renamed back as it is,
    // so a copy that grew by "!" returns with that extra byte.
    std::string second_after;
  };
  const std::vector<Case> cases = {
      {"staged copy replaced by identical bytes", copy_over,
       "recoverable retirement source identity changed", OTHER},
      {"staged copy grew", [](const fs::path& p) { write_file(p, OTHER + "!"); },
       "retirement staging copy fails verification", OTHER + "!"},
      {"archive touched", [&](const fs::path&) { touch(m.archive); },
       "verified public archive changed during retirement", OTHER},
      {"archive replaced by identical bytes", [&](const fs::path&) { copy_over(m.archive); },
       "verified public archive changed during retirement", OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::clear_folder(dir.path());
    m.build();
    // Filled by the preparation callback in batch order. Both entries exist before the first guard
    // is left, so ids[1] can be used to work out the staging name of the second original.
    std::vector<std::string> ids;
    std::size_t calls = 0;
    BatchOptions options = m.public_options(
        {.retirement_guard = [&]() -> GuardScope {
           ++calls;
           // The number is copied into the callback because the counter goes on. The second guard
           // is left right after the second rename, so tampering there falls between the last move
           // and the proof that precedes the commit.
           return {.on_exit = [&, call = calls](std::exception_ptr) {
             if (call == 2) c.tamper(m.second.parent_path() / staging_name(m.second, ids[1]));
           }};
         },
         .on_prepared =
             [&](const base::Json& n) { ids.push_back(n.at("transaction_id").as_string()); }});
    EXPECT_EQ(message_of([&] {
                retire_originals(m.kinds, m.batch(), m.archive, {m.root}, m.receipts, options);
              }),
              c.message);
    EXPECT_EQ(read_file(m.original), CONTENT);
    EXPECT_EQ(read_file(m.second), c.second_after);
    // The change touched one member or the archive, yet both journals are rolled back: before the
    // commit the batch stands or falls as a whole.
    EXPECT_EQ(m.states(), (std::vector<std::string>{"rolled_back", "rolled_back"}));
    EXPECT_THAT(base::testing::names_in(m.second.parent_path()), ElementsAre("b.gguf"));
  }
}

// Leaving the guard can fail after the rename is done: the original counts as moved and goes
// back, the guard's error reaches the caller, and what the guard held is released either way.
TEST_F(Retirement, AGuardThatFailsOnLeavingRollsTheMoveBack) {
  m.build();
  // Gets one entry per guard that was left: true if the guard was told of an exception. Its length
  // also numbers the guard calls.
  std::vector<bool> told_failure;
  // Watches the object that the most recent guard held, without keeping it alive itself. Once it
  // has expired, the guard scope has let go of it.
  std::weak_ptr<void> last_hold;
  // Makes a guard whose n-th call fails on leaving. Calls are counted from 1, so 0 gives a guard
  // that does not fail. The number is captured by copy, because the parameter ends with this
  // function while the guard is used later.
  const auto guard = [&](std::size_t refuse_at) -> RetirementGuard {
    return [&, refuse_at] {
      auto hold = std::make_shared<int>(0);
      last_hold = hold;
      // One more than the number of guards already left. This works as long as a guard is left
      // before the next one is entered, which the test for the second batch member depends on.
      const std::size_t call = told_failure.size() + 1;
      return GuardScope{.held = hold, .on_exit = [&, call, refuse_at](std::exception_ptr error) {
                          // Recorded before the throw, so the failing exit is counted as well.
                          told_failure.push_back(error != nullptr);
                          if (call == refuse_at) throw VelloxError("guard exit failed");
                        }};
    };
  };

  EXPECT_EQ(message_of(
                [&] { retire_original(m.kinds, m.original, m.archive, "q4", m.single(guard(1))); }),
            "guard exit failed");
  EXPECT_EQ(read_file(m.original), CONTENT);
  EXPECT_EQ(m.states(), std::vector<std::string>{"rolled_back"});
  // The guard heard of no failure, because the rename itself had succeeded. The exception arose
  // from leaving the guard, and that alone caused the rollback.
  EXPECT_EQ(told_failure, std::vector<bool>{false});
  EXPECT_TRUE(last_hold.expired());

  // In a batch the second member's guard fails on leaving: both moved members come back.
  base::testing::clear_folder(dir.path());
  m.build();
  // The call numbers are derived from the length of this list. Without emptying it, the next guard
  // would count as number 2 and the first batch member would fail instead of the second.
  told_failure.clear();
  EXPECT_EQ(message_of([&] {
              retire_originals(m.kinds, m.batch(), m.archive, {m.root}, m.receipts,
                               {.retirement_guard = guard(2)});
            }),
            "guard exit failed");
  EXPECT_EQ(read_file(m.original), CONTENT);
  EXPECT_EQ(read_file(m.second), OTHER);
  EXPECT_EQ(m.states(), (std::vector<std::string>{"rolled_back", "rolled_back"}));
  EXPECT_TRUE(last_hold.expired());

  // A rename that fails is told to the guard, and its own error reaches the caller.
  base::testing::clear_folder(dir.path());
  m.build();
  told_failure.clear();
  base::inject_fs_fault(
      {.operation = base::FsOperation::Rename, .path_contains = "vellox-retiring", .error = EIO});
  EXPECT_THAT(message_of([&] {
                retire_original(m.kinds, m.original, m.archive, "q4", m.single(guard(0)));
              }),
              HasSubstr("Input/output error"));
  base::clear_fs_faults();
  // Here the rename failed inside the guard, so the guard is told. Nothing had moved, and for that
  // reason the journal stays "prepared" instead of becoming "rolled_back".
  EXPECT_EQ(told_failure, std::vector<bool>{true});
  EXPECT_EQ(read_file(m.original), CONTENT);
  EXPECT_EQ(m.states(), std::vector<std::string>{"prepared"});
}

TEST_F(Retirement, BatchRollsBackMovedMembersAndKeepsCommittedOnes) {
  m.build();
  // The second deletion fails: the first original is already gone, the second comes back.
  base::inject_fs_fault({.operation = base::FsOperation::Remove,
                         .path_contains = "b.gguf.vellox-retiring",
                         .error = EIO});
  EXPECT_THAT(
      message_of([&] { retire_originals(m.kinds, m.batch(), m.archive, {m.root}, m.receipts); }),
      HasSubstr("Input/output error"));
  base::clear_fs_faults();
  EXPECT_FALSE(base::lstat_path(m.original));
  EXPECT_EQ(read_file(m.second), OTHER);
  // Keyed by source, because the journals carry random transaction ids in their names and need not
  // be listed in batch order.
  std::map<std::string, std::string> by_source;
  for (const base::Json& j : m.journals())
    by_source[j.at("source").as_string()] = j.at("state").as_string();
  // The deletion of the first original was done when the second one failed, but its commit had not
  // been written. It cannot be rolled back by a rename any more, so its journal is left for
  // recovery.
  EXPECT_EQ(by_source[m.original.string()], "committing");
  EXPECT_EQ(by_source[m.second.string()], "rolled_back");
  m.recover();
  for (const base::Json& j : m.journals())
    by_source[j.at("source").as_string()] = j.at("state").as_string();
  EXPECT_EQ(by_source[m.original.string()], "committed");
}

// Every stop of a retirement, followed by recovery, leaves the original in place or a verified
// archive with a committed journal that rolls it back: never neither. A process death and a power
// cut alike, under either policy.
TEST_F(Retirement, KillAtEveryCallOfRetirementsRecovers) {
  const fs::path workspace = dir.path() / "w";
  base::testing::make_dir(workspace);
  // A separate set of paths inside a folder that the crash harness may reset between runs. The
  // fixture's own m is not used here.
  Models w{workspace};
  struct Case {
    const char* name;
    bool batch, public_policy;
  };
  for (const Case& c : {Case{"single", false, false}, Case{"batch", true, false},
                        Case{"public batch", true, true}}) {
    SCOPED_TRACE(c.name);
    // Runs after recovery for each stopping point. All journals must be settled, and for each
    // retired original either the file is there with its bytes or the archive can bring it back.
    const auto nothing_lost = [&](std::uint64_t point) {
      SCOPED_TRACE(point);
      for (const std::string& s : w.states()) EXPECT_TRUE(is_final_state(s)) << s;
      for (const auto& [path, content] :
           {std::pair{w.original, CONTENT}, std::pair{w.second, OTHER}}) {
        // The single retirement never touches the second original, so there is no journal to ask
        // for.
        if (!c.batch && path == w.second) continue;
        if (base::lstat_path(path)) {
          EXPECT_EQ(read_file(path), content);
          continue;
        }
        EXPECT_TRUE(w.archive_verifies());
        std::string receipt;
        // More than one journal may be present, so the receipt is chosen by its source and its
        // state. A journal in another state would not entitle anyone to restore from the archive.
        for (const fs::path& journal : journal_files(w.receipts, "retirement-")) {
          const base::Json j = read_journal(journal);
          if (j.at("source").as_string() == path.string() &&
              j.at("state").as_string() == "committed") {
            receipt = journal.string();
          }
        }
        // Without a committed journal a missing original would be lost to the user. The assertion
        // ends this lambda, so the restore below is not called with an empty path.
        ASSERT_FALSE(receipt.empty()) << path;
        // Looked at after the tree was compared: the rollback may change it.
        EXPECT_EQ(restore_committed_retirement(w.kinds, receipt, {w.root}).at("source").as_string(),
                  path.string());
        EXPECT_EQ(read_file(path), content);
      }
    };
    // The harness repeats setup, operation and recovery for the stopping points of the operation,
    // once as a process death and once as a power cut, and compares the tree under root with its
    // old and new state.
    const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
        .workspace = workspace,
        // A batch is settled member by member: each original's folder is old or new on its own.
        .root = c.batch ? w.original.parent_path() : w.root,
        .setup = [&] { w.build(); },
        .operation =
            [&] {
              if (c.public_policy) {
                retire_originals(w.kinds, w.batch(), w.archive, {w.root}, w.receipts,
                                 w.public_options());
              } else if (c.batch) {
                retire_originals(w.kinds, w.batch(), w.archive, {w.root}, w.receipts);
              } else {
                w.retire();
              }
            },
        .recover = [&] { w.recover(); },
        .after_recovery = nothing_lost,
        .after_power_cut_recovery = nothing_lost,
    });
    EXPECT_THAT(outcome.failures, ElementsAre());
    // The counts guard against an empty success. If no stop ended in the old tree or none in the
    // new one, the runs would not have covered both sides of the commit.
    EXPECT_GT(outcome.points, 10u);
    EXPECT_GT(outcome.ended_old, 0u);
    EXPECT_GT(outcome.ended_new, 0u);
    EXPECT_GT(outcome.power_cut_old, 0u);
    EXPECT_GT(outcome.power_cut_new, 0u);
  }
}

// Every stop of a restore, followed by recovery and a second restore, brings the original back.
TEST_F(Retirement, KillAtEveryCallOfRestoreAndRecovery) {
  const fs::path workspace = dir.path() / "w";
  base::testing::make_dir(workspace);
  Models w{workspace};
  // Shared by the lambdas below: the setup assigns it for each run, and the operation, the
  // recovery and the final check read it.
  fs::path receipt;
  const auto restored = [&](std::uint64_t point) {
    SCOPED_TRACE(point);
    EXPECT_EQ(read_file(w.original), CONTENT);
    EXPECT_EQ(read_journal(receipt).at("state").as_string(), "restored");
  };
  // The two flags are independent. The first decides whether a staged copy is still there to be
  // renamed back or the archive has to supply the bytes, the second under which policy the journal
  // was written.
  for (const auto& [keep_staging, public_policy] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
        std::pair{true, true}}) {
    SCOPED_TRACE(keep_staging ? "from the staged copy" : "from the archive");
    SCOPED_TRACE(public_policy ? "public-redownloadable" : "exact");
    // The root named here is a folder that this test does not fill, so comparing old and new trees
    // says nothing. What counts is checked by restored() after each recovery.
    const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
        .workspace = workspace,
        .root = workspace / "unused",
        .setup =
            [&] {
              w.build();
              if (keep_staging) {
                // A retirement stopped before its deletion, whose journal says committed.
                base::inject_fs_fault({.operation = base::FsOperation::Remove,
                                       .path_contains = "vellox-retiring",
                                       .error = EIO});
                try {
                  w.retire_first(public_policy);
                } catch (const std::exception&) {
                }
                // The failed deletion has made the retirement roll back, so the original is at its
                // source again. The steps below need working file calls to put it back at its
                // staging name by hand.
                base::clear_fs_faults();
                receipt = w.receipts / journal_names(w.receipts, "retirement-").front();
                base::Json j = read_journal(receipt);
                base::rename_path(j.at("source").as_string(), j.at("staging").as_string());
                // The combination wanted is a committed journal with the staged copy still
                // present. The rolled-back journal is rewritten to say so after the file has been
                // moved.
                j["state"] = "committed";
                write_journal_file(receipt, j);
              } else {
                receipt = fs::path(w.retire_first(public_policy).at("receipt").as_string());
              }
            },
        .operation = [&] { restore_committed_retirement(w.kinds, receipt, {w.root}); },
        .recover =
            [&] {
              // Recovery comes first, as at a program start, and the restore is then asked for
              // again. It must cope with a first attempt that had already put the file back but
              // not yet recorded it.
              w.recover();
              restore_committed_retirement(w.kinds, receipt, {w.root});
            },
        .after_recovery = restored,
        .after_power_cut_recovery = restored,
    });
    EXPECT_THAT(outcome.failures, ElementsAre());
    EXPECT_GT(outcome.points, 5u);
  }
}

// A stop at every call of a recovery, followed by another recovery, settles the journal.
TEST_F(Retirement, KillAtEveryCallOfRecovery) {
  const fs::path workspace = dir.path() / "w";
  base::testing::make_dir(workspace);
  Models w{workspace};
  // Both states are right, depending on where the first recovery stopped. If it died before the
  // rename, the second one moves the file and writes "recovered". If it died after the rename but
  // before the journal was written, the second one finds just the original and writes
  // "rolled_back".
  const auto settled = [&](std::uint64_t point) {
    SCOPED_TRACE(point);
    EXPECT_EQ(read_file(w.original), CONTENT);
    EXPECT_THAT(w.states(), ElementsAre(::testing::AnyOf("recovered", "rolled_back")));
  };
  for (const bool public_policy : {false, true}) {
    SCOPED_TRACE(public_policy ? "public-redownloadable" : "exact");
    const base::testing::CrashOutcome outcome = base::testing::run_crash_points({
        .workspace = workspace,
        .root = w.root,
        .setup =
            [&] {
              w.build();
              // Stopped right after the move: "prepared", original at its staging name.
              base::inject_fs_fault({.operation = base::FsOperation::Fsync,
                                     .nth = 1,
                                     .path_contains = "pub",
                                     .error = EIO});
              // Fails the first rename to the staging name, which is the move itself. The journal
              // then stays "prepared" and the original stays at its source, from where the setup
              // moves it by hand.
              base::inject_fs_fault({.operation = base::FsOperation::Rename,
                                     .nth = 1,
                                     .path_contains = "a.gguf.vellox-retiring",
                                     .error = EIO});
              try {
                w.retire_first(public_policy);
              } catch (const std::exception&) {
              }
              base::clear_fs_faults();
              const base::Json j = w.journals().front();
              EXPECT_EQ(j.at("state").as_string(), "prepared");
              // Completes the state of a process that died between the rename and the next journal
              // write: the journal knows nothing of the move, but gives the staging name under
              // which the file is found.
              base::rename_path(w.original, j.at("staging").as_string());
            },
        .operation = [&] { w.recover(); },
        .recover = [&] { w.recover(); },
        .after_recovery = settled,
        .after_power_cut_recovery = settled,
    });
    EXPECT_THAT(outcome.failures, ElementsAre());
    EXPECT_GT(outcome.points, 3u);
  }
}

TEST_F(Retirement, ConcurrentWriteToTheSourceIsRefusedAndTheOriginalKept) {
  // The fault carries an action and no error, so the read itself goes on. It serves as a hook at
  // the moment when the staged copy is first read.
  m.build();
  // Another process appends to the staged copy while it is being proven.
  base::inject_fs_fault({.operation = base::FsOperation::Read,
                         .path_contains = "vellox-retiring",
                         .action = [&](std::string_view path) {
                           // The path comes as a view, which need not end in a null character,
                           // while open needs one.
                           const std::string staged(path);
                           in_other_process([&] {
                             const int fd = ::open(staged.c_str(), O_WRONLY | O_APPEND);
                             // Ends the child at once with a failure status, without running the
                             // exit handlers it inherited from the test process.
                             if (fd < 0 || ::write(fd, "!", 1) != 1) std::_Exit(1);
                             ::close(fd);
                           });
                         }});
  EXPECT_EQ(message_of([&] { m.retire(); }), "retirement staging copy fails verification");
  base::clear_fs_faults();
  // The 25 bytes have become 26, and the rollback returns the file with the other writer's byte.
  // It renames the staged file and does not rebuild it from the archive, which would have dropped
  // that write.
  EXPECT_EQ(read_file(m.original), CONTENT + "!");
  EXPECT_EQ(m.states(), std::vector<std::string>{"rolled_back"});
  // A rolled-back retirement has no claim on the archive, since the original exists again.
  EXPECT_TRUE(active_retirements_for(m.receipts, m.archive).empty());
}

TEST_F(Retirement, FileAppearingAtTheOriginalPathDuringRollbackIsKept) {
  m.build();
  // Needed to start the rollback at all. The first rename with this name is the move out and the
  // second is the move back, which is why the next fault waits for the second.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Remove, .path_contains = "vellox-retiring", .error = EIO});
  // The rollback's rename back: another process writes a fresh download there first.
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .nth = 2,
                         .path_contains = "vellox-retiring",
                         .action = [&](std::string_view) {
                           in_other_process([&] { write_file(m.original, "fresh download"); });
                         }});
  EXPECT_NE(message_of([&] { m.retire(); }), "no error");
  base::clear_fs_faults();
  // The rename back must not replace a file that has appeared in the meantime. A plain rename
  // would have overwritten it without a word.
  EXPECT_EQ(read_file(m.original), "fresh download");
  const base::Json journal = m.journals().front();
  // The rollback did not succeed, so the journal is not marked as rolled back. It keeps pointing
  // to the staged copy, which still holds the original bytes.
  EXPECT_EQ(journal.at("state").as_string(), "committing");
  EXPECT_EQ(read_file(journal.at("staging").as_string()), CONTENT);
  EXPECT_EQ(message_of([&] { m.recover(); }), "retirement recovery found both source and staging");
  EXPECT_EQ(read_file(m.original), "fresh download");
  // The staged copy is still in custody of the journal.
  EXPECT_EQ(active_retirements_for(m.receipts, m.archive).size(), 1u);
}

// ---- Recovery, row by row ----

struct Row {
  const char* name;
  const char* state;
  // Which of the two files exist when recovery starts.
  bool source, staging;
  std::string outcome;  // final state, or the error
  // An empty action marks a row that recovery must refuse; the outcome is then the error text
  // instead of a state.
  const char* action;
};

// The files decide first and the journal state second. A staged copy alone is moved back, an
// original alone is confirmed, and two files at once are left alone. With neither file,
// "committing" means that the deletion was done, whereas "staged" precedes the deletion and so
// cannot explain the loss.
TEST_F(Retirement, RecoveryDecisionTable) {
  const std::vector<Row> rows = {
      {"both present", "staged", true, true, "retirement recovery found both source and staging",
       ""},
      {"staged copy only (prepared)", "prepared", false, true, "recovered", "restored-original"},
      {"staged copy only (committing)", "committing", false, true, "recovered",
       "restored-original"},
      {"original only", "prepared", true, false, "rolled_back", "confirmed-original"},
      {"original only (staged)", "staged", true, false, "rolled_back", "confirmed-original"},
      {"both gone (committing)", "committing", false, false, "committed", "confirmed-committed"},
      {"both gone (staged)", "staged", false, false,
       "retirement recovery cannot resolve journal state", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::testing::clear_folder(dir.path());
    m.build();
    const std::string id = new_transaction_id();
    const fs::path staging = m.original.parent_path() / staging_name(m.original, id);
    // The "extra" member is unknown to the journal format and must survive the rewrite. The size
    // of 0 is a placeholder that is replaced below by the real length.
    base::Json journal = base::parse_json(R"({"format":"vellox-original-retirement","version":1,
      "bytes":0,"allocated_bytes":0,"created_unix_seconds":1,"updated_unix_seconds":1,"label":"q4",
      "extra":"kept"})");
    journal["transaction_id"] = id;
    journal["state"] = row.state;
    journal["source"] = m.original.string();
    journal["staging"] = staging.string();
    journal["archive"] = m.archive.string();
    journal["archive_sha256"] = base::sha256_file_hex(m.archive);
    journal["sha256"] = testing::sha256_text(CONTENT);
    journal["bytes"] = CONTENT.size();
    const fs::path receipt = m.receipts / ("retirement-" + id + ".json");
    write_journal_file(receipt, journal);
    if (row.staging) write_file(staging, CONTENT);
    if (!row.source) base::remove_file(m.original);
    const std::string got = message_of([&] { m.recover(); });
    const base::Json after = read_journal(receipt);
    if (std::string(row.action).empty()) {
      // A refused journal keeps its state, so the next recovery finds the same situation again.
      EXPECT_EQ(got, row.outcome);
      EXPECT_EQ(after.at("state").as_string(), row.state);
    } else {
      EXPECT_EQ(got, "no error");
      EXPECT_EQ(after.at("state").as_string(), row.outcome);
      EXPECT_EQ(after.at("recovery_action").as_string(), row.action);
      EXPECT_EQ(after.at("extra").as_string(), "kept");
      EXPECT_EQ(base::lstat_path(staging).has_value(), false);
      // Recovery ends with the original present, except where it confirms a commit.
      EXPECT_EQ(base::lstat_path(m.original).has_value(), row.outcome != "committed");
      // A second recovery finds a settled journal and must neither fail nor undo anything.
      EXPECT_THAT(message_of([&] { m.recover(); }), "no error");
    }
  }
}

// Journals of the public policy are read and settled by file identity, not by content.
TEST_F(Retirement, RecoveryProvesPublicJournalsByIdentity) {
  m.build();
  const std::string id = new_transaction_id();
  const fs::path staging = m.original.parent_path() / staging_name(m.original, id);
  base::rename_path(m.original, staging);
  const base::FileStatus staged = *base::lstat_path(staging);
  const base::FileStatus vault = *base::lstat_path(m.archive);
  base::Json journal = base::Json::object();
  // The digests of the archive and the original are made-up runs of "a" and "b" that match neither
  // file. If recovery hashed anything, it would fail, so success can rest on nothing but the
  // device, inode, size and time recorded here.
  for (const auto& [key, value] : std::vector<std::pair<const char*, base::Json>>{
           {"format", "vellox-original-retirement"},
           {"version", 1},
           {"transaction_id", id},
           {"state", "staged"},
           {"source", m.original.string()},
           {"staging", staging.string()},
           {"archive", m.archive.string()},
           {"archive_sha256", std::string(64, 'a')},
           {"label", "q4"},
           {"sha256", std::string(64, 'b')},
           {"bytes", CONTENT.size()},
           {"allocated_bytes", 0},
           {"created_unix_seconds", 1},
           {"updated_unix_seconds", 1},
           {"verification_policy", "public-redownloadable"},
           {"source_device", staged.device},
           {"source_inode", staged.inode},
           {"archive_device", vault.device},
           {"archive_inode", vault.inode},
           {"archive_bytes", vault.size},
           {"archive_mtime_ns", vault.modification_ns}}) {
    journal[key] = value;
  }
  const fs::path receipt = m.receipts / ("retirement-" + id + ".json");
  write_journal_file(receipt, journal);
  // A byte-identical copy is another file: refused.
  // (written while the staged file still exists, so that its inode number cannot be reused)
  write_file(m.base / "copy", CONTENT);
  base::rename_path(m.base / "copy", staging);
  EXPECT_EQ(message_of([&] { m.recover(); }), "retirement staging bytes changed before recovery");
  const base::FileStatus copy = *base::lstat_path(staging);
  // With the copy's own identity in the journal, the same file that was refused a moment ago is
  // accepted. The digests are still wrong, so the identity alone made the difference.
  journal["source_device"] = copy.device;
  journal["source_inode"] = copy.inode;
  write_journal_file(receipt, journal);
  m.recover();
  EXPECT_EQ(read_journal(receipt).at("recovery_action").as_string(), "restored-original");
  EXPECT_EQ(read_file(m.original), CONTENT);
}

TEST_F(Retirement, RecoveryRefusesChangedBytesAndSettlesEveryOtherJournal) {
  m.build();
  // Two unfinished retirements: the first one's staged copy was changed, the second is sound.
  for (const fs::path& source : {m.original, m.second}) {
    const bool first = source == m.original;
    // Two faults leave a retirement unfinished: the deletion fails, and then the second matching
    // rename, the move back, fails too. The original is then just at its staging name, with the
    // journal at "committing".
    base::inject_fs_fault(
        {.operation = base::FsOperation::Remove, .path_contains = "vellox-retiring", .error = EIO});
    base::inject_fs_fault({.operation = base::FsOperation::Rename,
                           .nth = 2,
                           .path_contains = "vellox-retiring",
                           .error = EIO});
    const std::string sha = testing::sha256_text(first ? CONTENT : OTHER);
    SingleOptions options = m.single();
    // single() carries the digest of the first original, so the second would be refused before it
    // moved.
    options.expected_sha256 = options.confirmation_sha256 = sha;
    EXPECT_NE(message_of([&] {
                retire_original(m.kinds, source, m.archive, first ? "q4" : "q8", options);
              }),
              "no error");
    // Cleared in each pass, so that the next pass sets its own faults and counts its renames from
    // the start.
    base::clear_fs_faults();
  }
  std::string changed_receipt;
  for (const fs::path& path : journal_files(m.receipts, "retirement-")) {
    const base::Json j = read_journal(path);
    if (j.at("source").as_string() == m.original.string()) {
      // The new text has the same 25 bytes in length and differs in the last letter, so a size
      // check would miss it and the digest has to find it.
      write_file(j.at("staging").as_string(), "GGUF original model bytez");
      changed_receipt = path.string();
    }
  }
  // The journal that cannot be settled is reported, left as it was, and the others are settled.
  base::Json summary = recover_retirements(m.kinds, m.receipts, {m.root});
  EXPECT_EQ(summary.at("failed"),
            base::Json(base::JsonArray{
                base::JsonObject{{"receipt", changed_receipt},
                                 {"error", "retirement staging bytes changed before recovery"}}}));
  // One failure and one success in the same call: the changed staged copy did not stop recovery
  // from reaching the other journal.
  EXPECT_EQ(summary.at("recovered").size(), 1u);
  EXPECT_EQ(read_file(m.second), OTHER);  // settled despite the earlier failure
  EXPECT_FALSE(base::lstat_path(m.original));
  EXPECT_EQ(read_journal(changed_receipt).at("state").as_string(), "committing");
  // An unreadable journal does not block the others either.
  write_file(m.receipts / "retirement-0.json", "{");
  // The changed journal is still unsettled and fails again, so together with the unreadable one
  // there are two failures.
  summary = recover_retirements(m.kinds, m.receipts, {m.root});
  ASSERT_EQ(summary.at("failed").size(), 2u);
  // In name order the dot after the 0 sorts before any digit or letter, so this journal comes
  // ahead of one named with a transaction id, whatever the id is.
  EXPECT_EQ(summary.at("failed").at(std::size_t{0}).at("receipt").as_string(),
            (m.receipts / "retirement-0.json").string());
  EXPECT_THAT(summary.at("failed").at(std::size_t{0}).at("error").as_string(),
              StartsWith("retirement journal is unreadable: "));
  EXPECT_THAT(message_of([&] { m.recover(); }), StartsWith("retirement journal is unreadable: "));
}

TEST_F(Retirement, RecoveryRefusesJournalsThatEscapeOrTargetLinks) {
  m.build();
  const fs::path empty = m.base / "none";
  // A missing receipts folder means that there is nothing to recover. It is not created either, so
  // looking for journals leaves no trace.
  EXPECT_EQ(recover_retirements(m.kinds, empty, {m.root}).at("recovered").size(), 0u);
  EXPECT_FALSE(base::lstat_path(empty));
  // An empty list of roots is refused even though there is no journal to judge, so a caller cannot
  // mistake a missing setting for a clean result.
  EXPECT_THAT(message_of([&] { recover_retirements(m.kinds, empty, {}); }),
              "original retirement requires an approved models root");
  const std::string receipt = m.retire().at("receipt").as_string();
  base::Json journal = read_journal(receipt);
  const base::Json good = journal;
  // This path still lies inside the approved root, but in another folder than the original. A
  // staging path has to sit beside its source, so the journal is refused as escaping.
  journal["staging"] =
      (m.root / ("." + std::string("a.gguf.vellox-retiring-") + std::string(32, '0'))).string();
  write_journal_file(receipt, journal);
  EXPECT_EQ(message_of([&] { m.recover(); }),
            "retirement journal escapes approved roots: " + receipt);
  journal = good;
  // The root itself is not a file inside the root. The change starts from the untouched copy, so
  // the staging path of the previous case plays no part.
  journal["source"] = m.root.string();
  write_journal_file(receipt, journal);
  EXPECT_EQ(message_of([&] { m.recover(); }),
            "retirement journal escapes approved roots: " + receipt);
  write_journal_file(receipt, good);
  // The journal is intact and already committed, but its source path now holds a link. Recovery
  // looks at the paths on disk too, not just at the text of the journal.
  base::testing::make_symlink(m.archive, m.original);
  EXPECT_EQ(message_of([&] { m.recover(); }), "retirement journal targets a symlink: " + receipt);
}

using base::testing::run_unprivileged;

TEST_F(Retirement, UnreadableJournalWhereModesMatter) {
  m.build();
  const std::string receipt = m.retire().at("receipt").as_string();
  // Permission bits do not stop the superuser, so the check is run without privileges; otherwise
  // the journal would stay readable and the test would show nothing.
  EXPECT_TRUE(run_unprivileged(dir.path(), [&] {
    if (::chmod(receipt.c_str(), 0) != 0) return false;
    // Unreadable to its owner: recovery names it, the custody query still counts it.
    const bool refused =
        message_of([&] { m.recover(); }) == "retirement journal is unreadable: " + receipt;
    const bool counted = active_retirements_for(m.receipts, m.archive).size() == 1;
    ::chmod(receipt.c_str(), 0600);
    return refused && counted;
  }));
}

// ---- Finding and restoring ----

TEST_F(Retirement, FindsOnlyCommittedRetirementsProvenAgainstTheArchive) {
  m.build();
  const CompletedRetirement request{
      m.original, m.archive, "q4", testing::sha256_text(CONTENT), {m.root}};
  // Nothing has been retired yet and the receipts folder does not exist. The lookup answers with
  // an empty result, not with an error.
  EXPECT_FALSE(find_completed_retirement(m.kinds, m.receipts, request));
  const base::Json retired = m.retire();
  const auto found = find_completed_retirement(m.kinds, m.receipts, request);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("transaction_id"), retired.at("transaction_id"));
  EXPECT_EQ(found->at("verification_policy").as_string(), "exact-private");
  EXPECT_TRUE(found->at("recovery_origin").is_null());
  EXPECT_TRUE(found->at("recovered").as_bool());
  // A journal that cannot be read before the match fails the call: it may be the very
  // retirement asked for.
  write_file(m.receipts / "retirement-0.json", "not json");
  EXPECT_EQ(message_of([&] { find_completed_retirement(m.kinds, m.receipts, request); }),
            "retirement journal is unreadable: " + (m.receipts / "retirement-0.json").string());
  base::remove_file(m.receipts / "retirement-0.json");
  // Archive bytes changed: the proof fails.
  testing::write_vault(m.archive, {{"q4", "a.gguf", CONTENT}});
  EXPECT_EQ(message_of([&] { find_completed_retirement(m.kinds, m.receipts, request); }),
            "protected retirement archive changed after commit");
  CompletedRetirement outside = request;
  // Beside the models root instead of inside it. The source of the request is judged by itself,
  // whether or not a journal exists for it.
  outside.source = m.base / "x.gguf";
  EXPECT_EQ(message_of([&] { find_completed_retirement(m.kinds, m.receipts, outside); }),
            "retirement source escapes approved roots");
}

TEST_F(Retirement, RestoresFromTheArchiveAndAgainByReuse) {
  m.build();
  const fs::path receipt = m.retire().at("receipt").as_string();
  base::Json result = restore_committed_retirement(m.kinds, receipt, {m.root});
  EXPECT_FALSE(result.at("reused").as_bool());
  EXPECT_EQ(read_file(m.original), CONTENT);
  const base::Json journal = read_journal(receipt);
  EXPECT_EQ(journal.at("state").as_string(), "restored");
  EXPECT_EQ(journal.at("rollback_action").as_string(), "restored-original");
  EXPECT_TRUE(active_retirements_for(m.receipts, m.archive).empty());
  // The journal is already "restored" and the file is in place with the right bytes. The call
  // succeeds without writing it again, so a caller may repeat a restore.
  result = restore_committed_retirement(m.kinds, receipt, {m.root});
  EXPECT_TRUE(result.at("reused").as_bool());

  // A different file at the original path is never replaced.
  write_file(m.original, "user's own file");
  EXPECT_EQ(message_of([&] { restore_committed_retirement(m.kinds, receipt, {m.root}); }),
            "rollback target already contains different bytes");
  EXPECT_EQ(read_file(m.original), "user's own file");
  // With the file gone, the restored journal can be used once more and the bytes have to come from
  // the archive. That is what the next two refusals need to reach their checks.
  base::remove_file(m.original);
  // A restorer that writes other bytes leaves nothing behind.
  EXPECT_EQ(message_of([&] {
              // This kind hands out other bytes than those retired. The result is checked against
              // the recorded digest before it may take the original's name.
              restore_committed_retirement(testing::vault_kinds("wrong bytes"), receipt, {m.root});
            }),
            "restored rollback original is not byte-exact");
  EXPECT_FALSE(base::lstat_path(m.original));
  // Changed archive bytes refuse the rollback even before anything is written.
  testing::write_vault(m.archive, {{"q4", "a.gguf", CONTENT}});
  EXPECT_EQ(message_of([&] { restore_committed_retirement(m.kinds, receipt, {m.root}); }),
            "protected archive changed before rollback");
}

// The folder the original lay in may be gone by the time it is rolled back (the retirement
// emptied it and the user removed it): the restore makes it again rather than failing on it.
TEST_F(Retirement, RestoreFromTheArchiveMakesTheOriginalsFolderAgain) {
  m.build();
  const fs::path receipt = m.retire().at("receipt").as_string();
  const fs::path folder = m.original.parent_path();
  // Succeeds because the retirement left the folder empty, with no staged copy behind.
  base::remove_empty_directory(folder);
  const base::Json result = restore_committed_retirement(m.kinds, receipt, {m.root});
  EXPECT_FALSE(result.at("reused").as_bool());
  EXPECT_EQ(read_file(m.original), CONTENT);
  EXPECT_THAT(base::testing::names_in(folder), ElementsAre("a.gguf"));
  EXPECT_EQ(read_journal(receipt).at("state").as_string(), "restored");
}

TEST_F(Retirement, RestoreFromTheArchiveGivesTheOriginalItsModeBack) {
  m.build();
  // Reduces the status to the permission bits, since the mode also holds the file type and would
  // not equal a plain octal number.
  const auto mode_of = [](const fs::path& path) {
    return base::lstat_path(path)->mode & base::PERMISSION_BITS;
  };
  ::chmod(m.original.c_str(), 0444);
  ::chmod(m.second.c_str(), 0754);
  const fs::path single = m.retire().at("receipt").as_string();
  // The journal stores the mode as an ordinary number: octal 0444 is 292.
  EXPECT_EQ(read_journal(single).at("mode"), base::Json(0444));
  restore_committed_retirement(m.kinds, single, {m.root});
  EXPECT_EQ(read_file(m.original), CONTENT);
  EXPECT_EQ(mode_of(m.original), 0444u);

  // Each member of a batch keeps its own mode.
  ::chmod(m.original.c_str(), 0640);
  const std::vector<base::Json> batch =
      retire_originals(m.kinds, m.batch(), m.archive, {m.root}, m.receipts);
  for (const base::Json& retired : batch) {
    restore_committed_retirement(m.kinds, retired.at("receipt").as_string(), {m.root});
  }
  EXPECT_EQ(mode_of(m.original), 0640u);
  EXPECT_EQ(mode_of(m.second), 0754u);

  // A restore stopped after writing the file but before its mode: a second call, reusing the
  // file, still sets the mode.
  ::chmod(m.original.c_str(), 0604);
  const fs::path stopped = m.retire().at("receipt").as_string();
  // Stands for the restore that was stopped: the right bytes are in place, but the mode is 0600
  // instead of the recorded 0604.
  write_file(m.original, CONTENT);
  ::chmod(m.original.c_str(), 0600);
  EXPECT_TRUE(restore_committed_retirement(m.kinds, stopped, {m.root}).at("reused").as_bool());
  EXPECT_EQ(mode_of(m.original), 0604u);

  // A journal written before modes were recorded restores as before, privately; one whose mode
  // is out of range is refused.
  ::chmod(m.original.c_str(), 0644);
  const fs::path old = m.retire().at("receipt").as_string();
  base::Json journal = read_journal(old);
  // Without the field the restorer has no mode to apply, and the file stays at 0600 although the
  // original had 0644.
  journal.as_object().erase("mode");
  write_journal_file(old, journal);
  restore_committed_retirement(m.kinds, old, {m.root});
  EXPECT_EQ(read_file(m.original), CONTENT);
  EXPECT_EQ(mode_of(m.original), 0600u);
  const fs::path bad = m.retire().at("receipt").as_string();
  journal = read_journal(bad);
  // Octal 010000 is 4096, one more than 07777, the largest value that the twelve permission bits
  // can form.
  journal["mode"] = 010000;
  write_journal_file(bad, journal);
  EXPECT_THAT(message_of([&] { restore_committed_retirement(m.kinds, bad, {m.root}); }),
              StartsWith("retirement journal is malformed: "));
}

TEST_F(Retirement, RestoreFromTheArchiveClearsWhatAStoppedRestoreLeft) {
  m.build();
  const fs::path receipt = m.retire().at("receipt").as_string();
  const fs::path folder = m.original.parent_path();
  // A name of the form that a restore gives its temporary file, here for a.gguf. Cutting the
  // content to 4 bytes makes it look like a write that was interrupted.
  const fs::path stopped = base::temporary_name(folder, "a.gguf", ".materializing");
  write_file(stopped, CONTENT.substr(0, 4));
  // Names of the user's own, however alike, stay.
  write_file(folder / ".a.gguf.notrandom.materializing", "mine");
  // Has the right form but belongs to b.gguf, whose restore this is not.
  write_file(base::temporary_name(folder, "b.gguf", ".materializing"), "other model");
  restore_committed_retirement(m.kinds, receipt, {m.root});
  EXPECT_FALSE(base::lstat_path(stopped));
  EXPECT_EQ(read_file(m.original), CONTENT);
  // The restored original, the user's look-alike and the temporary of the other model; just the
  // stale one is gone.
  EXPECT_EQ(base::testing::names_in(folder).size(), 3u);
}

// At a start nothing finishes the stopped restore: its temporary goes all the same, beside the
// original of every journal, and nothing else does.
TEST_F(Retirement, AStartRemovesTheTemporariesStoppedRestoresLeft) {
  m.build();
  m.retire();
  const fs::path folder = m.original.parent_path();
  const fs::path stopped = base::temporary_name(folder, "a.gguf", ".materializing");
  write_file(stopped, CONTENT.substr(0, 4));
  write_file(folder / ".a.gguf.notrandom.materializing", "mine");
  write_file(base::temporary_name(folder, "b.gguf", ".materializing"), "no journal of its own");
  // A journal whose original lies outside the approved roots is passed over.
  const fs::path outside = m.base / "elsewhere" / "c.gguf";
  base::testing::make_dir(outside.parent_path());
  const fs::path foreign = base::temporary_name(outside.parent_path(), "c.gguf", ".materializing");
  write_file(foreign, "not ours to judge");
  base::Json journal = m.journals().front();
  journal["source"] = outside.string();
  // The id is changed along with the file name of the receipt, so the two agree and the journal
  // differs from a genuine one by its source alone.
  journal["transaction_id"] = std::string(32, 'e');
  write_journal_file(m.receipts / ("retirement-" + std::string(32, 'e') + ".json"), journal);
  // An unreadable journal must not stop the cleanup for the others.
  write_file(m.receipts / "retirement-broken.json", "{");

  // The return value counts the files removed. Of the four leftovers written above, just one
  // belongs to a readable journal inside the approved roots and has the right form.
  EXPECT_EQ(retirement::remove_interrupted_restores(m.receipts, {m.root}), 1u);
  EXPECT_FALSE(base::lstat_path(stopped));
  EXPECT_EQ(base::testing::names_in(folder).size(), 2u);
  EXPECT_TRUE(base::lstat_path(foreign));
  // On a first start no receipts folder exists yet, which counts as nothing to remove.
  EXPECT_EQ(retirement::remove_interrupted_restores(m.base / "missing", {m.root}), 0u);
}

TEST_F(Retirement, RestoreRefusesLinkedPaths) {
  m.build();
  const fs::path receipt = m.retire().at("receipt").as_string();
  const fs::path link = m.base / "receipt-link.json";
  base::testing::make_symlink(receipt, link);
  // The link leads to the genuine receipt, which would be accepted by its own path. The link
  // itself is the reason for the refusal.
  EXPECT_EQ(message_of([&] { restore_committed_retirement(m.kinds, link, {m.root}); }),
            "retirement rollback receipt is a symlink");
  // The original's folder replaced by a link to a folder inside the root.
  base::testing::make_dir(m.root / "elsewhere");
  base::remove_empty_directory(m.original.parent_path());
  // The target lies inside the approved root, so a check of the resolved path would let it pass.
  // The folder is refused because a component of the recorded path has become a link.
  base::testing::make_symlink(m.root / "elsewhere", m.original.parent_path());
  EXPECT_EQ(message_of([&] { restore_committed_retirement(m.kinds, receipt, {m.root}); }),
            "retirement rollback path is a symlink");
}

TEST_F(Retirement, CustodyQueryCountsUnfinishedJournalsOfBothFormats) {
  m.build();
  EXPECT_TRUE(active_retirements_for(m.base / "none", m.archive).empty());
  base::testing::make_dir(m.receipts);
  // Writes a journal of the second format with just a format, a state and an archive path, which
  // is all that this query needs in order to decide.
  const auto folder_journal = [&](const char* name, const char* state, const fs::path& archive) {
    base::Json j = base::Json::object();
    j["format"] = "vellox-mlx-directory-retirement";
    j["state"] = state;
    j["archive"] = archive.string();
    write_file(m.receipts / name, base::write_json(j));
  };
  folder_journal("mlx-retirement-1.json", "restoring", m.archive);
  folder_journal("mlx-retirement-2.json", "restored", m.archive);
  folder_journal("mlx-retirement-3.json", "committed", m.base / "other.vellox");
  // It cannot be known which archive this journal refers to, so it counts as holding the one asked
  // for. Leaving it out could free an archive that is still needed.
  write_file(m.receipts / "retirement-broken.json", "{");
  // "restoring" still needs the archive, "restored" no longer does, and the third journal names
  // another archive. The result lists the single-file format before the folder format, although
  // the names would sort the other way round.
  EXPECT_THAT(
      active_retirements_for(m.receipts, m.archive),
      ElementsAre(m.receipts / "retirement-broken.json", m.receipts / "mlx-retirement-1.json"));
}

}  // namespace
}  // namespace vellox::retirement::detail
