/*
 * Exercises the private MLX policy on real folders, files and links in a temporary tree:
 * construction, root normalisation, containment, opening inputs, approving destinations and the
 * working budget. Each test builds a Roots fixture and usually derives its policy from it.
 * Refusals are matched on the exception type and the whole message, so the tables pin the wording
 * and, where a row breaks two rules, which check speaks first. Where a refusal stems from the file
 * system, has_system_cause also checks that the original error stays nested inside it.
 */
#include "vellox/models/private_mlx_policy/private_mlx_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"

// Policies are spelled with designated initializers naming only the fields a case changes; the
// others keep their member defaults, which is what this warning cannot see.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox::private_mlx_policy {
namespace {

namespace fs = std::filesystem;
using errors::FormatError;
using errors::VelloxError;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Compared whole with StrEq wherever a call must stop at the gate, so a change of the wording in
// the implementation has to be repeated here.
constexpr const char* DISABLED =
    "private MLX readers are disabled; an explicit app-owned policy is required";

// Whether the error thrown by `call` carries an operating-system error as its cause.
template <typename Call>
bool has_system_cause(Call call) {
  try {
    call();
  } catch (const std::exception& error) {
    // rethrow_if_nested does nothing when the error carries no nested exception, and control then
    // falls through to the final return. Only the first level of nesting is examined: a system
    // error buried one level deeper counts as no cause.
    try {
      std::rethrow_if_nested(error);
    } catch (const std::system_error&) {
      // std::filesystem::filesystem_error derives from std::system_error, so failures of the
      // filesystem library count here too.
      return true;
    } catch (...) {
    }
  }
  // Also reached when the call throws nothing, so a false result alone does not show that the call
  // failed.
  return false;
}

// A folder with a read root and a write root inside, both spelled resolved.
struct Roots {
  // Must stay the first member: members are initialised in declaration order, top is computed from
  // dir, and the three folders are computed from top.
  base::testing::TempDir dir;
  // Resolved at once because the temporary directory may itself lie behind a link. The policy
  // answers with resolved paths, and the expected values built from top would not equal them
  // otherwise.
  fs::path top = base::real_path_strict(dir.path());
  fs::path in = top / "in";
  fs::path out = top / "out";
  // Exists but belongs to neither root list of policy(), so a path in it is refused for its
  // location and not for being absent.
  fs::path elsewhere = top / "elsewhere";

  Roots() {
    for (const fs::path& folder : {in, out, elsewhere}) fs::create_directory(folder);
  }
  PrivateMlxReadPolicy policy(PrivateMlxLimits limits = {}) const {
    return PrivateMlxReadPolicy::enabled_for({in}, {out}, limits);
  }
};

// Reads through the descriptor that the policy returned instead of opening the path again, so it
// shows what was really opened. More than 1 MiB gives a marker string that equals no expected
// content.
std::string content(const base::ReadableFile& file) {
  const std::optional<base::Bytes> bytes = base::read_fd_bounded(file.fd.get(), 1 << 20);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<too long>");
}

// Changes the working directory for one scope, so that a relative path can be tested, and puts the
// old one back at the end. The working directory belongs to the whole process, so code running at
// the same time would see the change.
class CurrentDirectory {
 public:
  // The initialiser saves the old directory before the body switches; saving it in the body after
  // the switch would record the new one.
  explicit CurrentDirectory(const fs::path& to) : saved_(fs::current_path()) {
    fs::current_path(to);
  }
  ~CurrentDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Checks both ways to get a disabled policy, default construction and the shared instance, and
// that carrying roots does not open the gate.
TEST(PrivateMlxPolicy, TheDefaultPolicyIsTheDisabledOneAndTheGateRefusesIt) {
  const PrivateMlxReadPolicy policy;
  EXPECT_EQ(policy, disabled_private_mlx_policy());
  EXPECT_FALSE(policy.enabled());
  EXPECT_TRUE(policy.read_roots().empty());
  EXPECT_EQ(policy.max_archive_bytes(), std::uint64_t{1} << 44);
  // Written as plain numbers and not through the header's constants, so that a changed constant
  // fails here: 2^25 is 33554432, 2^29 is 536870912 and 2^26 is 67108864.
  EXPECT_EQ(policy.max_manifest_bytes(), 33554432u);
  EXPECT_EQ(policy.max_memory_bytes(), 536870912u);
  EXPECT_EQ(policy.disk_reserve_bytes(), 67108864u);
  EXPECT_TRUE(policy.allow_legacy_readers());
  for (const PrivateMlxReadPolicy* each : {&policy, &disabled_private_mlx_policy()}) {
    EXPECT_THAT([&] { require_private_policy(*each); },
                ThrowsMessage<VelloxError>(StrEq(DISABLED)));
  }
  const Roots roots;
  EXPECT_NO_THROW(require_private_policy(roots.policy()));
  // A disabled policy may carry roots; they are normalised all the same.
  const PrivateMlxReadPolicy carrying({.read_roots = {roots.in / "." / ".." / "in"}});
  // The path in/./../in climbs from in to top and comes back down to in, so the stored root equals
  // the plain spelling.
  EXPECT_EQ(carrying.read_roots(), std::vector<fs::path>{roots.in});
  EXPECT_THAT([&] { require_private_policy(carrying); },
              ThrowsMessage<VelloxError>(StrEq(DISABLED)));
}

// A row breaks a single setting, or two when it is there to show which check comes first. Only the
// first failure is reported, so the message tells how far construction got.
TEST(PrivateMlxPolicy, ConstructionRefusesBadSettingsInItsOrder) {
  const Roots roots;
  struct Case {
    // Kept as raw fields because building the policy is the step that throws; a table of finished
    // policies could not hold these cases.
    PrivateMlxReadPolicy::Fields fields;
    std::string message;
  };
  // The disk reserve has no ceiling constant of its own and is held to the one for working bytes.
  // In the last row the path is relative and ends in "/./": the message shows it without that
  // ending, but does not turn it into an absolute path.
  const std::vector<Case> cases = {
      {{.limits = {.max_archive_bytes = -1}}, "max_archive_bytes must be a non-negative integer"},
      {{.limits = {.max_archive_bytes = COMPILED_MAX_ARCHIVE_BYTES + 1}},
       "max_archive_bytes exceeds the compiled private-reader ceiling"},
      {{.limits = {.max_manifest_bytes = COMPILED_MAX_MANIFEST_BYTES + 1}},
       "max_manifest_bytes exceeds the compiled private-reader ceiling"},
      {{.limits = {.max_output_bytes = -5}}, "max_output_bytes must be a non-negative integer"},
      {{.limits = {.max_working_bytes = COMPILED_MAX_WORKING_BYTES + 1}},
       "max_working_bytes exceeds the compiled private-reader ceiling"},
      {{.limits = {.max_memory_bytes = COMPILED_MAX_MEMORY_BYTES + 1}},
       "max_memory_bytes exceeds the compiled private-reader ceiling"},
      {{.limits = {.disk_reserve_bytes = COMPILED_MAX_WORKING_BYTES + 1}},
       "disk_reserve_bytes exceeds the compiled private-reader ceiling"},
      // Each limit is tested whole before the next, and all of them before the memory floor.
      {{.limits = {.max_manifest_bytes = -1, .max_output_bytes = -1}},
       "max_manifest_bytes must be a non-negative integer"},
      {{.limits = {.max_memory_bytes = MIN_MEMORY_BYTES - 1, .disk_reserve_bytes = -1}},
       "disk_reserve_bytes must be a non-negative integer"},
      {{.limits = {.max_memory_bytes = 0}},
       "private MLX memory budget is below the supported minimum"},
      {{.enabled = true, .read_roots = {roots.in}},
       "enabled private MLX policy requires read and write roots"},
      {{.enabled = true, .write_roots = {roots.out}},
       "enabled private MLX policy requires read and write roots"},
      // Roots are checked before the enabled rule, read roots before write roots.
      {{.enabled = true, .write_roots = {roots.top / "missing"}},
       "private MLX root is unavailable: " + (roots.top / "missing").string()},
      {{.read_roots = {roots.in}, .write_roots = {roots.in / "nothing"}},
       "private MLX root is unavailable: " + (roots.in / "nothing").string()},
      {{.read_roots = {"relative-missing-root/./"}},
       "private MLX root is unavailable: relative-missing-root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT([&] { PrivateMlxReadPolicy{c.fields}; },
                ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
  }
  // The invalid_argument must keep the operating-system error nested, so that a caller can still
  // tell why the root was unavailable.
  EXPECT_TRUE(
      has_system_cause([&] { PrivateMlxReadPolicy({.read_roots = {roots.top / "gone"}}); }));

  // Every limit at its ceiling, 0 for all but memory, and memory at its floor are accepted.
  EXPECT_NO_THROW(roots.policy({.max_archive_bytes = COMPILED_MAX_ARCHIVE_BYTES,
                                .max_manifest_bytes = COMPILED_MAX_MANIFEST_BYTES,
                                .max_output_bytes = COMPILED_MAX_OUTPUT_BYTES,
                                .max_working_bytes = COMPILED_MAX_WORKING_BYTES,
                                .max_memory_bytes = COMPILED_MAX_MEMORY_BYTES,
                                .disk_reserve_bytes = COMPILED_MAX_WORKING_BYTES}));
  // Zero is a real limit and not a request for the default. Memory is the exception, since its
  // floor is checked as well.
  EXPECT_NO_THROW(roots.policy({.max_archive_bytes = 0,
                                .max_manifest_bytes = 0,
                                .max_output_bytes = 0,
                                .max_working_bytes = 0,
                                .max_memory_bytes = MIN_MEMORY_BYTES,
                                .disk_reserve_bytes = 0,
                                .allow_legacy_readers = false}));
}

// Separates a link above a root, which is resolved away, from a root that is a link itself, which
// is refused.
TEST(PrivateMlxPolicy, RootsAreStoredResolvedAndMayNotBeLinksThemselves) {
  const Roots roots;
  fs::create_directory(roots.top / "real");
  fs::create_directory(roots.top / "real" / "models");
  // alias/models passes through a link, yet its last component is a real folder, so it is accepted
  // and stored as real/models.
  fs::create_directory_symlink(roots.top / "real", roots.top / "alias");
  fs::create_directory_symlink(roots.in, roots.top / "linked-root");
  // Its target does not exist, but the expected message is the one about links and not the one
  // about unavailable roots. The link test therefore has to come before strict resolution, which
  // would fail first.
  fs::create_symlink(roots.top / "nowhere", roots.top / "dangling-root");
  base::testing::write_file(roots.top / "plain-file", std::string("x"));

  // A link among the ancestors is followed; duplicates and order are kept.
  const PrivateMlxReadPolicy policy = PrivateMlxReadPolicy::enabled_for(
      {roots.top / "alias" / "models", roots.in, roots.in}, {roots.out});
  EXPECT_EQ(policy.read_roots(),
            (std::vector<fs::path>{roots.top / "real" / "models", roots.in, roots.in}));

  // The link is given as the write root behind a valid read root, so nothing fails before it is
  // looked at.
  for (const fs::path& link : {roots.top / "linked-root", roots.top / "dangling-root"}) {
    EXPECT_THAT(
        [&] { PrivateMlxReadPolicy::enabled_for({roots.in}, {link}); },
        ThrowsMessage<std::invalid_argument>(StrEq("private MLX roots cannot be symbolic links")));
  }
  // The file exists and is no link, so only the directory check is left to refuse it.
  EXPECT_THAT([&] { PrivateMlxReadPolicy::enabled_for({roots.top / "plain-file"}, {roots.out}); },
              ThrowsMessage<std::invalid_argument>(StrEq("private MLX root is not a directory: " +
                                                         (roots.top / "plain-file").string())));
}

// Calls require_inside_roots directly, without a policy, to show that the place a path resolves to
// decides and not its spelling.
TEST(PrivateMlxPolicy, ContainmentJudgesTheResolvedLocationComponentByComponent) {
  const Roots roots;
  const fs::path models = roots.top / "models";
  // models-old begins with the same letters as models, so a plain string prefix test would wrongly
  // take models-old/a as inside. Parents are listed before their children because create_directory
  // makes one level at a time.
  for (const fs::path& folder : {models, models / "a", models / "a" / "b", roots.top / "models-old",
                                 roots.top / "models-old" / "a"}) {
    fs::create_directory(folder);
  }
  // The two links are mirror images: out-link is spelled below the root but leads out of it, while
  // in-link is spelled outside but leads in.
  fs::create_directory_symlink(roots.elsewhere, models / "out-link");
  fs::create_directory_symlink(models / "a", roots.elsewhere / "in-link");
  const std::vector<fs::path> root_list = {normalize_private_root(models)};

  // The root itself counts as inside. The result is the resolved path, so in-link/b comes back as
  // models/a/b.
  for (const auto& [path, expected] : std::vector<std::pair<fs::path, fs::path>>{
           {models, models},
           {models / "a" / "b", models / "a" / "b"},
           {models / "a" / ".." / "a", models / "a"},
           {roots.elsewhere / "in-link" / "b", models / "a" / "b"}}) {
    EXPECT_EQ(require_inside_roots(path, root_list, "base"), expected) << path;
  }
  // models/.. resolves to the folder above the root and is refused, although its spelling starts
  // with the root.
  for (const fs::path& path :
       {roots.top / "models-old" / "a", models / "out-link", models / ".."}) {
    EXPECT_THAT(
        [&] { require_inside_roots(path, root_list, "base"); },
        ThrowsMessage<VelloxError>(StrEq("private MLX base is outside its app-owned roots")))
        << path;
  }
  // A missing file has no resolved location to compare, so it is refused as unavailable with the
  // system error nested. The message drops the "." from the path.
  const fs::path missing = models / "a" / "." / "missing";
  EXPECT_THAT([&] { require_inside_roots(missing, root_list, "base"); },
              ThrowsMessage<VelloxError>(StrEq("private MLX base is unavailable: " +
                                               (models / "a" / "missing").string())));
  EXPECT_TRUE(has_system_cause([&] { require_inside_roots(missing, root_list, "base"); }));
}

TEST(PrivateMlxPolicy, OpeningAcceptsOnlyRegularFilesBelowAReadRootWithoutALastLink) {
  const Roots roots;
  // With a limit of 4 the file "four" sits exactly on it and must open, while "five" is one byte
  // over.
  const PrivateMlxReadPolicy policy = roots.policy({.max_archive_bytes = 4});
  base::testing::write_file(roots.in / "four", std::string("abcd"));
  base::testing::write_file(roots.in / "five", std::string("abcde"));
  base::testing::write_file(roots.in / "empty", std::string());
  base::testing::write_file(roots.elsewhere / "outside", std::string("x"));
  fs::create_directory(roots.in / "folder");
  // The target is a regular file inside the read root, so the refusal of this path rests on the
  // link alone.
  fs::create_symlink(roots.in / "four", roots.in / "file-link");
  fs::create_directory_symlink(roots.in, roots.elsewhere / "into-root");

  // Through a linked folder into the root: the resolved location decides.
  for (const fs::path& path : {roots.in / "four", roots.elsewhere / "into-root" / "four"}) {
    // The temporary ReadableFile lives until the end of the full expression, so its descriptor is
    // still open while content reads from it.
    EXPECT_EQ(content(open_private_regular(path, policy, "source closure")), "abcd");
  }
  // An explicit maximum replaces the policy's limit in both directions: 0 still admits an empty
  // file, and 5 admits a file that the policy's own 4 would refuse.
  EXPECT_EQ(open_private_regular(roots.in / "empty", policy, "x", 0).status.size, 0u);
  EXPECT_EQ(open_private_regular(roots.in / "five", policy, "x", 5).status.size, 5u);

  struct Refusal {
    fs::path path;
    // Left empty, the policy's max_archive_bytes of 4 applies.
    std::optional<std::uint64_t> maximum;
    std::string message;
    // Selects the expected type: sizes over a limit throw FormatError, the other refusals
    // VelloxError.
    bool format = false;
  };
  const std::vector<Refusal> refusals = {
      {roots.in / "file-link", {}, "private MLX source closure cannot be a symbolic link"},
      {roots.in / "missing",
       {},
       "private MLX source closure is unavailable: " + (roots.in / "missing").string()},
      {roots.elsewhere / "outside",
       {},
       "private MLX source closure is outside its app-owned roots"},
      {roots.in / "folder", {}, "private MLX source closure must be a regular file"},
      {roots.in / "five", {}, "private MLX source closure exceeds its configured size limit", true},
      {roots.in / "four", 3, "private MLX source closure exceeds its configured size limit", true},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    if (r.format) {
      EXPECT_THAT([&] { open_private_regular(r.path, policy, "source closure", r.maximum); },
                  ThrowsMessage<FormatError>(StrEq(r.message)));
    } else {
      EXPECT_THAT([&] { open_private_regular(r.path, policy, "source closure", r.maximum); },
                  ThrowsMessage<VelloxError>(StrEq(r.message)));
    }
  }
  // The gate comes before any look at the path.
  EXPECT_THAT([&] { open_private_regular(roots.in / "missing", PrivateMlxReadPolicy(), "x"); },
              ThrowsMessage<VelloxError>(StrEq(DISABLED)));
}

TEST(PrivateMlxPolicy, DestinationsMustBeNewAndBeneathAWriteRootWithoutLinks) {
  const Roots roots;
  const PrivateMlxReadPolicy policy = roots.policy();
  fs::create_directory(roots.out / "existing-folder");
  base::testing::write_file(roots.out / "existing-file", std::string("x"));
  // std::filesystem::exists follows links and reports false for this one, so a destination check
  // built on it alone would accept the path. The link itself has to be tested too.
  fs::create_symlink(roots.out / "nowhere", roots.out / "dangling");
  // Points to a folder inside the write root, so paths through it are refused because of the link
  // and not because of where they lead.
  fs::create_directory_symlink(roots.out / "existing-folder", roots.out / "parent-link");
  fs::create_symlink(roots.out / "nowhere", roots.out / "dangling-level");
  fs::create_directory(roots.top / "real-parent");
  // Leads from outside back to top, which makes top-link/out another spelling of the write root.
  fs::create_directory_symlink(roots.top, roots.elsewhere / "top-link");

  struct Refusal {
    fs::path path;
    // What follows the common beginning "private MLX source restore", whose last two words are the
    // label passed in the loop.
    std::string tail;
  };
  // The depth of the link decides the message. In parent-link/new the link is the parent itself.
  // In parent-link/missing/new the parent does not exist, and the walk upwards meets parent-link
  // as the first level that does. In missing/new the walk ends at the real folder out, so only the
  // absence is left to report.
  const std::vector<Refusal> refusals = {
      {roots.out / "existing-folder", " already exists or is a symbolic link"},
      {roots.out / "existing-file", " already exists or is a symbolic link"},
      {roots.out / "dangling", " already exists or is a symbolic link"},
      {roots.out / "parent-link" / "new", " parent cannot be a symbolic link"},
      {roots.out / "missing" / "new", " parent is unavailable"},
      {roots.out / "dangling-level" / "deeper" / "new", " parent chain contains a link"},
      // The first level that exists is a link.
      {roots.out / "parent-link" / "missing" / "new", " parent chain contains a link"},
      // Levels above the first existing one are not walked: their links are resolved.
      {roots.elsewhere / "top-link" / "out" / "missing" / "new", " parent is unavailable"},
      {roots.elsewhere / "new", " is outside its app-owned write roots"},
      {roots.top / "real-parent" / "new", " is outside its app-owned write roots"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.path);
    EXPECT_THAT([&] { validate_private_destination(r.path, policy, "source restore"); },
                ThrowsMessage<VelloxError>(StrEq("private MLX source restore" + r.tail)));
  }
  EXPECT_TRUE(has_system_cause([&] {
    validate_private_destination(roots.out / "missing" / "new", policy, "source restore");
  }));

  // A link among the parent's ancestors is followed, and the answer is spelled resolved.
  EXPECT_EQ(validate_private_destination(roots.elsewhere / "top-link" / "out" / "new", policy, "r"),
            roots.out / "new");
  // The parent is resolved before the name is appended, which removes the "." from the answer.
  EXPECT_EQ(validate_private_destination(roots.out / "existing-folder" / "." / "new", policy, "r"),
            roots.out / "existing-folder" / "new");
  {
    // A bare name has an empty parent path, which has to be taken as the current directory; here
    // that is the write root.
    const CurrentDirectory here(roots.out);
    EXPECT_EQ(validate_private_destination("restored", policy, "r"), roots.out / "restored");
  }
  // The destination would be acceptable under an enabled policy, so only the gate can refuse it.
  EXPECT_THAT([&] { validate_private_destination(roots.out / "x", PrivateMlxReadPolicy(), "r"); },
              ThrowsMessage<VelloxError>(StrEq(DISABLED)));
}

TEST(PrivateMlxPolicy, WorkingBudgetChecksOutputBeforeTheWorkingSet) {
  const Roots roots;
  // The limits are inclusive: exactly 100 and 50 pass below, while 101 and 51 do not.
  const PrivateMlxReadPolicy policy =
      roots.policy({.max_output_bytes = 100, .max_working_bytes = 50});
  EXPECT_NO_THROW(check_working_budget(policy, 100, 50));
  EXPECT_NO_THROW(check_working_budget(policy, 0, 0));
  // The check does not look at the switch.
  EXPECT_NO_THROW(check_working_budget(PrivateMlxReadPolicy(), 1, 1));
  // The first two rows break both values and expect the complaint about the output. In the third
  // the output sits on its limit and passes, so the negative working set is reported. Negative
  // sizes are called malformed, apart from those that are too large.
  for (const auto& [output, working, message] :
       std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>{
           {-1, -1, "private MLX output budget is malformed"},
           {101, 51, "private MLX output exceeds its configured limit"},
           {100, -1, "private MLX working set budget is malformed"},
           {0, 51, "private MLX working set exceeds its configured limit"}}) {
    EXPECT_THAT([&] { check_working_budget(policy, output, working); },
                ThrowsMessage<FormatError>(StrEq(message)));
  }
}

}  // namespace
}  // namespace vellox::private_mlx_policy
