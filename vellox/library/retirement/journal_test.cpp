// The journal reader and writer, the guards, the archive checks and the kind table.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/retirement/internal.hpp"
#include "vellox/library/testing/protected_archive_fixture.hpp"

namespace vellox::retirement::detail {
namespace {

using base::testing::TempDir;
using base::testing::write_file;
using errors::IntegrityError;
using errors::VelloxError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Passes is_digest, which looks at length and characters only; it need not be the hash of any
// content.
const std::string DIGEST_A(64, 'a');

// The smallest journal the reader accepts: it has no policy, mode or origin, so each case can
// switch on one optional branch by itself.
base::Json valid_journal() {
  return base::parse_json(R"({"format":"vellox-original-retirement","version":1,
    "transaction_id":"0123456789abcdef0123456789abcdef","state":"prepared","source":"/m/a.gguf",
    "staging":"/m/.a.gguf.vellox-retiring-0123456789abcdef0123456789abcdef","archive":"/a.v",
    "archive_sha256":")" + DIGEST_A +
                          R"(","label":"q4","sha256":")" + DIGEST_A +
                          R"(","bytes":5,"allocated_bytes":4096,"created_unix_seconds":1,
    "updated_unix_seconds":2})");
}

// Only VelloxError and types derived from it become text. Any other exception escapes and fails
// the test, so a wrong error type cannot pass as a refusal.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const VelloxError& error) {
    return error.what();
  }
  return "no error";
}

TEST(RetirementJournal, ReaderAcceptsAndRefusesByField) {
  TempDir dir;
  const auto path = dir.path() / "retirement-x.json";
  const std::string shown = path.string();
  struct Case {
    const char* name;
    std::function<void(base::Json&)> change;
    std::string message;  // empty: accepted
  };
  // Expected messages stop before the path, since they are compared as prefixes. An empty message
  // means the journal must be accepted.
  const std::vector<Case> cases = {
      {"as written", [](base::Json&) {}, ""},
      {"version 2", [](base::Json& j) { j["version"] = 2; }, "retirement journal is malformed: "},
      {"other format", [](base::Json& j) { j["format"] = "vellox-mlx-directory-retirement"; },
       "retirement journal is malformed: "},
      {"uppercase id", [](base::Json& j) { j["transaction_id"] = std::string(32, 'A'); },
       "retirement journal is malformed: "},
      {"31-digit id", [](base::Json& j) { j["transaction_id"] = std::string(31, 'a'); },
       "retirement journal is malformed: "},
      {"empty label", [](base::Json& j) { j["label"] = ""; }, "retirement journal is malformed: "},
      {"unknown state", [](base::Json& j) { j["state"] = "done"; },
       "retirement journal is malformed: "},
      {"fractional bytes", [](base::Json& j) { j["bytes"] = 1.0; },
       "retirement journal is malformed: "},
      {"negative bytes", [](base::Json& j) { j["bytes"] = -1; },
       "retirement journal is malformed: "},
      {"boolean bytes", [](base::Json& j) { j["bytes"] = true; },
       "retirement journal is malformed: "},
      {"text bytes", [](base::Json& j) { j["bytes"] = "5"; }, "retirement journal is malformed: "},
      {"huge bytes",
       [](base::Json& j) {
         // A 1 followed by 30 zeros does not fit in 64 bits, so this goes through the branch of
         // nonnegative_integer that reads the sign from the text.
         j["bytes"] = base::Json::integer_from_text("1" + std::string(30, '0'));
       },
       ""},
      {"null policy", [](base::Json& j) { j["verification_policy"] = nullptr; }, ""},
      {"text policy", [](base::Json& j) { j["verification_policy"] = "lenient"; },
       "retirement journal has an unknown policy: "},
      {"number policy", [](base::Json& j) { j["verification_policy"] = 1; },
       "retirement journal has an unknown policy: "},
      {"public without origin",
       [](base::Json& j) {
         // The six identity numbers are enough for a public journal. The origin may be left out,
         // and the reader must not insist on it.
         j["verification_policy"] = "public-redownloadable";
         for (const char* k : {"source_device", "source_inode", "archive_device", "archive_inode",
                               "archive_bytes", "archive_mtime_ns"})
           j[k] = 1;
       },
       ""},
      {"public without mtime",
       [](base::Json& j) {
         // Five of the six numbers are set. Leaving out archive_mtime_ns alone must be enough for
         // a refusal.
         j["verification_policy"] = "public-redownloadable";
         for (const char* k :
              {"source_device", "source_inode", "archive_device", "archive_inode", "archive_bytes"})
           j[k] = 1;
       },
       "recoverable retirement journal is malformed: "},
      {"public with short revision",
       [](base::Json& j) {
         // None of the six identity numbers is set here, yet the origin error is expected, because
         // the reader validates the origin before it looks at them.
         j["verification_policy"] = "public-redownloadable";
         j["recovery_origin"] =
             base::parse_json(R"({"provider":"huggingface","repository":"a/b","revision":")" +
                              std::string(39, 'a') + R"(","artifact_id":")" + DIGEST_A +
                              R"(","transport_revision_id":")" + DIGEST_A + R"("})");
       },
       "recoverable retirement origin evidence is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh journal, so that changes do not pile up from one case to the
    // next.
    base::Json journal = valid_journal();
    c.change(journal);
    write_file(path, base::write_json(journal));
    const std::string got = message_of([&] { read_journal(path); });
    if (c.message.empty()) {
      EXPECT_EQ(got, "no error");
    } else {
      // The journal errors go on with the path, while the origin error does not; a prefix match
      // covers both.
      EXPECT_THAT(got, StartsWith(c.message));
    }
  }
}

TEST(RetirementJournal, ReaderRefusesUnsafeUnreadableAndOversizedFiles) {
  TempDir dir;
  const auto good = dir.path() / "good.json";
  write_file(good, base::write_json(valid_journal()));
  const auto link = dir.path() / "retirement-link.json";
  // The link points to a valid journal, so the link itself is the only possible reason for the
  // refusal.
  base::testing::make_symlink(good, link);
  EXPECT_EQ(message_of([&] { read_journal(link); }),
            "retirement journal is unsafe: " + link.string());
  // The name looks like a journal's, but the reader must go by the file type and not by the
  // extension.
  const auto folder = dir.path() / "retirement-dir.json";
  base::testing::make_dir(folder);
  EXPECT_EQ(message_of([&] { read_journal(folder); }),
            "retirement journal is unsafe: " + folder.string());
  const auto bom = dir.path() / "bom.json";
  // These three bytes are the UTF-8 byte order mark. Even the lenient JSON options must not skip
  // it.
  write_file(bom, "\xEF\xBB\xBF" + base::write_json(valid_journal()));
  EXPECT_EQ(message_of([&] { read_journal(bom); }),
            "retirement journal is unreadable: " + bom.string());
  const auto cut = dir.path() / "cut.json";
  // The first 40 characters end in the middle of the object, as a torn write might leave it.
  write_file(cut, base::write_json(valid_journal()).substr(0, 40));
  EXPECT_EQ(message_of([&] { read_journal(cut); }),
            "retirement journal is unreadable: " + cut.string());
  // A journal over the bound is refused unread, padded or not.
  const auto big = dir.path() / "big.json";
  // Trailing spaces are legal in JSON, so the text would parse if it were read. Only the size
  // limit can refuse it.
  write_file(big, base::write_json(valid_journal()) + std::string(MAX_JOURNAL_BYTES, ' '));
  EXPECT_EQ(message_of([&] { read_journal(big); }),
            "retirement journal is unreadable: " + big.string());
}

TEST(RetirementJournal, AtomicWriteIsCanonicalPrivateAndLeavesNoTemporary) {
  TempDir dir;
  // The folder "r" does not exist yet, so the first write also has to create it.
  const auto path = dir.path() / "r" / "retirement-a.json";
  base::Json journal = valid_journal();
  // The reader checks only the keys it knows, so an unknown one must survive both the write and
  // the read.
  journal["extra"] = "kept";
  write_journal_file(path, journal);
  EXPECT_EQ(base::testing::read_file(path), format::canonical_json(journal));
  // Only the owner may read or write the journal, which records local paths.
  EXPECT_EQ(base::testing::mode_of(path), 0600u);
  EXPECT_EQ(read_journal(path).at("extra").as_string(), "kept");
  // A failed write keeps the previous journal and no temporary.
  base::inject_fs_fault({.operation = base::FsOperation::Fsync, .nth = 1, .error = EIO});
  journal["state"] = "staged";
  EXPECT_THROW(write_journal_file(path, journal), std::system_error);
  // Injected faults outlive the call that hit them, so they are cleared before any further file
  // work.
  base::clear_fs_faults();
  // "staged" never reached the disk under the final name, so the reader still sees the state of
  // the first write.
  EXPECT_EQ(read_journal(path).at("state").as_string(), "prepared");
  EXPECT_THAT(base::testing::names_in(path.parent_path()),
              ::testing::ElementsAre("retirement-a.json"));
}

TEST(RetirementGuards, ApprovedRootsAndContainment) {
  TempDir dir;
  const auto models = dir.path() / "models";
  base::testing::make_dir(models);
  const auto link = dir.path() / "link";
  base::testing::make_symlink(models, link);
  EXPECT_EQ(message_of([&] { resolve_approved_roots({}); }),
            "original retirement requires an approved models root");
  // The link leads to a valid folder and is refused all the same, since the test comes before
  // resolving.
  EXPECT_EQ(message_of([&] { resolve_approved_roots({link}); }),
            "approved models root is a symlink: " + link.string());
  EXPECT_EQ(message_of([&] { resolve_approved_roots({dir.path() / "none"}); }),
            "approved models root is missing: " + (dir.path() / "none").string());
  // With "." at the end, the path names the folder behind the link and not the link, so it passes.
  // Both entries lead to the same folder, and the count of 2 shows that duplicates are kept.
  EXPECT_EQ(resolve_approved_roots({link / ".", models}).size(), 2u);
  const std::vector<fs::path> roots = {"/models", "/models/a"};
  EXPECT_TRUE(approved("/models/a/x.gguf", {"/models/a"}));
  // As plain text "/models/a" is a prefix of "/models/ab/x.gguf"; the comparison by components
  // must still refuse it.
  EXPECT_FALSE(approved("/models/ab/x.gguf", {"/models/a"}));
  // A root does not approve itself, only what lies below it.
  EXPECT_FALSE(approved("/models/a", {"/models/a"}));
  // Here the path is equal to the second root but lies below the first, and one matching root is
  // enough.
  EXPECT_TRUE(approved("/models/a", roots));
  EXPECT_FALSE(approved("/models/a/x", {}));
}

TEST(RetirementGuards, OriginEvidence) {
  // The defaults are all valid, so each call below spoils just one argument.
  const auto evidence = [](std::string revision, std::string provider = "huggingface",
                           std::string repository = "owner/name") {
    base::Json value = base::Json::object();
    value["provider"] = provider;
    value["repository"] = repository;
    value["revision"] = revision;
    value["artifact_id"] = DIGEST_A;
    value["transport_revision_id"] = DIGEST_A;
    return value;
  };
  const std::string revision(40, 'b');
  // No evidence at all is a valid answer and must not throw.
  EXPECT_FALSE(validate_recovery_origin(std::nullopt));
  EXPECT_EQ(*validate_recovery_origin(evidence(revision)), evidence(revision));
  // Six members fail on the count, although the five expected ones are all there and correct.
  base::Json extra = evidence(revision);
  extra["sixth"] = "x";
  // The count is right this time, so only the check that each value is text can refuse it.
  base::Json number = evidence(revision);
  number["artifact_id"] = 1;
  for (const base::Json& incomplete : {extra, number, base::Json::array(), base::Json("x")}) {
    EXPECT_EQ(message_of([&] { validate_recovery_origin(incomplete); }),
              "recoverable retirement needs complete public origin evidence");
  }
  // In order: capital hex digits, 39 digits instead of 40, a provider in the wrong case, a
  // repository without a slash, and a name of 97 characters, one over the limit of 96.
  for (const base::Json& invalid :
       {evidence(std::string(40, 'B')), evidence(std::string(39, 'b')),
        evidence(revision, "HuggingFace"), evidence(revision, "huggingface", "noslash"),
        evidence(revision, "huggingface", "a/" + std::string(97, 'c'))}) {
    EXPECT_EQ(message_of([&] { validate_recovery_origin(invalid); }),
              "recoverable retirement origin evidence is invalid");
  }
}

TEST(ProtectedArchives, KindsChooseByLongestSuffixAndFallBack) {
  protected_archives::ArchiveKinds kinds = protected_archives::single_file_kinds();
  EXPECT_EQ(kinds.kind_for("/a/m.zediduradi.vellox").name, "zediduradi");
  // Suffixes are matched with regard to case, so the capital spelling misses its kind and falls
  // back to the general one.
  EXPECT_EQ(kinds.kind_for("/a/m.ZEDIDURADI.vellox").name, "gguf-family");
  EXPECT_EQ(kinds.kind_for("/a/m.gguffamily.vellox").name, "gguf-family");
  kinds.add(testing::vault_kind());
  // Both ".testvault" and ".x.testvault" fit the name m.x.testvault, and the longer suffix has to
  // win.
  kinds.add({.name = "longer", .suffix = ".x.testvault"});
  EXPECT_EQ(kinds.kind_for("/a/m.testvault").name, "vault");
  EXPECT_EQ(kinds.kind_for("/a/m.x.testvault").name, "longer");
  // This table has no fallback kind, so an unknown suffix is an error instead of a guess.
  const protected_archives::ArchiveKinds only = testing::vault_kinds();
  EXPECT_EQ(message_of([&] { only.kind_for("/a/m.other"); }),
            "protected archive kind is not available: /a/m.other");
}

TEST(ProtectedArchives, MemberChecksSingleAndBatch) {
  TempDir dir;
  const auto kinds = testing::vault_kinds();
  const auto vault = dir.path() / "a.testvault";
  // The last two members are identical on purpose: a right digest and size are not enough when the
  // original is found twice.
  testing::write_vault(vault, {{"q4", "a.gguf", "aaaa"},
                               {"q8", "b.gguf", "bbbb"},
                               {"dup", "c.gguf", "cc"},
                               {"dup", "c.gguf", "cc"}});
  const std::string a = testing::sha256_text("aaaa");
  const std::string c = testing::sha256_text("cc");
  EXPECT_NO_THROW(require_protected_member(kinds, vault, {"q4", "a.gguf", a, 4}));
  static const char* mismatch = "protected model file does not match the original";
  // The first three each get one thing wrong: a size of 5 for 4 bytes, an unknown filename, and
  // the label of another member. The last describes real content, but two members share its label.
  for (const RequestedOriginal& wrong : std::vector<RequestedOriginal>{{"q4", "a.gguf", a, 5},
                                                                       {"q4", "x.gguf", a, 4},
                                                                       {"q8", "a.gguf", a, 4},
                                                                       {"dup", "c.gguf", c, 2}}) {
    EXPECT_EQ(message_of([&] { require_protected_member(kinds, vault, wrong); }), mismatch);
  }
  // The batch check pools members of one label: two identical entries still fail.
  EXPECT_EQ(message_of([&] {
              require_protected_members(kinds, vault, {{"dup", "c.gguf", c, 2}});
            }),
            mismatch);
  // Two originals under different labels are checked in one call against the same archive.
  EXPECT_NO_THROW(require_protected_members(
      kinds, vault, {{"q4", "a.gguf", a, 4}, {"q8", "b.gguf", testing::sha256_text("bbbb"), 4}}));
  // A member that does not rebuild fails with the verifier's own error.
  base::Json broken = testing::read_vault(vault);
  // Index 1 is the q8 member, while the request below asks for q4, whose entry still matches. The
  // failure therefore proves that the whole archive is verified and not just the requested member.
  broken["members"].at(1)["content"] = "BBBB";
  write_file(vault, base::write_json(broken));
  EXPECT_EQ(message_of([&] {
              require_protected_member(kinds, vault, {"q4", "a.gguf", a, 4});
            }),
            "vault member does not rebuild");
  EXPECT_EQ(
      message_of([&] {
        // The file does not exist, although its suffix is known, so the path check has to stop the
        // call before the archive is inspected.
        require_protected_member(kinds, dir.path() / "none.testvault", {"q4", "a.gguf", a, 4});
      }),
      "protected model archive is missing or unsafe: " + (dir.path() / "none.testvault").string());
}

}  // namespace
}  // namespace vellox::retirement::detail
