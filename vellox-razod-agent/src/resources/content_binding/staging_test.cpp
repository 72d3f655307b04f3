/*
 * Exercises the staging of the publisher program and of the inference authority on real files
 * below a temporary root, with forked children playing the starts that die midway. The first
 * fixture builds a private root, a source program and a binding whose digest is computed from the
 * same bytes; the second adds an activated common state, whose owner is needed for memory
 * admission, and a packaged authority document. Tests that stage an authority stage the publisher
 * first. Refusals are mostly provoked by changing one property at a time, so that the expected
 * error points at one rule.
 */
#include "vellox-razod-agent/src/resources/content_binding/staging.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/resources/content_binding/documents.hpp"
#include "vellox-razod-agent/src/resources/content_binding/inference.hpp"
#include "vellox-razod-agent/src/resources/content_binding/testing/binding.hpp"

namespace vellox_razod_agent::content_binding {
namespace {

namespace fs = std::filesystem;
using E = ContentBindingError;

std::string sha(std::string_view text) { return base::sha256_hex(base::as_bytes(text)); }

// The stream is a temporary and closes at the end of its statement, so the bytes are written
// before the mode is set. Setting the mode explicitly makes it independent of the umask and of an
// existing file's bits.
void write_file(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0600)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link would show its own bits. After a failed call the zeroed struct makes this
// return 0, which matches no mode expected in these tests.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

// Turns success into nullopt, so one comparison covers both the expected error and the expected
// absence of one.
template <class T>
std::optional<E> error_of(const Result<T>& result) {
  if (const auto* error = std::get_if<E>(&result)) return *error;
  return std::nullopt;
}

// Runs `body` in a child process and expects it to die by SIGKILL.
void killed_in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Exit code 3 is reached only if the body returns, meaning the kill never happened. _exit keeps
  // the child from running the parent's exit handlers and test teardown.
  if (pid == 0) {
    body();
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An ASSERT here leaves only this helper, not the calling test, which goes on with its own
  // checks.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// A pid no process of this machine has now: a child that has already been reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Reaping is essential: until waitpid collects the child it is a zombie, and kill(pid, 0) still
  // succeeds on it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

class AdapterStagingTest : public ::testing::Test {
 protected:
  // The path is made canonical because the temporary directory may itself be reached through a
  // link.
  AdapterStagingTest() : root_(fs::canonical(dir_.path()) / "root") {
    fs::create_directory(root_);
    // Creating the private tree stops at the first existing directory and demands exactly 0700 of
    // it; for a fresh tree that directory is this root.
    fs::permissions(root_, fs::perms(0700));
    program_ = fs::canonical(dir_.path()) / "publisher-source";
    // The source is deliberately readable by others, as source validation looks at type, size and
    // digest but not at permission bits.
    write_file(program_, bytes_, fs::perms(0755));
    binding_.publisher_sha256 = sha(bytes_);
  }

  // Computed from the binding on each call, so a test that changes the digest also moves the
  // target and the temporary names.
  fs::path target() const { return adapter_path(root_, binding_.publisher_sha256); }
  // Spells out the same prefix and suffix as the staging code; the two must change together.
  fs::path temp_of(pid_t pid) const {
    return target().parent_path() / (".publisher." + std::to_string(pid) + ".tmp");
  }
  Result<fs::path> stage_now() { return stage_verified_ai_adapter(root_, program_, binding_); }

  // Must stay declared before root_, which is initialised from its path.
  base::testing::TempDir dir_;
  fs::path root_;
  fs::path program_;
  // These 200021 bytes exceed three full chunks of 65536 (196608) by 3413, so hashing and copying
  // need several reads and end on a partial chunk.
  std::string bytes_ = std::string(200000, 'p') + "the publisher program";
  VerifiedContentBinding binding_;
};

TEST_F(AdapterStagingTest, AProvenPrivateCopyIsStagedOnceAndOnlyVerifiedAfterwards) {
  const Result<fs::path> staged = stage_now();
  ASSERT_EQ(error_of(staged), std::nullopt);
  EXPECT_EQ(std::get<fs::path>(staged), target());
  EXPECT_EQ(read_file(target()), bytes_);
  EXPECT_EQ(mode_of(target()), 0700u);
  // Visits the digest directory, ai, content-adapters and state-v1, and stops before the root,
  // which the fixture made itself.
  for (fs::path dir = target().parent_path(); dir != root_; dir = dir.parent_path()) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_EQ(fs::directory_iterator(target().parent_path())->path(), target());
  const auto inode = fs::status(target()).type();
  EXPECT_EQ(error_of(stage_now()), std::nullopt);
  EXPECT_EQ(fs::status(target()).type(), inode);

  // A staged program of other bits is refused, and a new staging does not repair it.
  for (const fs::perms bad : {fs::perms(0755), fs::perms(0600)}) {
    // 0755 fails the masked first check and 0600 only the exact second one, so both stages of the
    // mode test are covered.
    fs::permissions(target(), bad);
    EXPECT_EQ(error_of(stage_now()), E::UnsafeAdapter);
    EXPECT_EQ(validate_staged_adapter(target(), binding_.publisher_sha256), E::UnsafeAdapter);
    EXPECT_EQ(mode_of(target()), static_cast<unsigned>(bad));
  }
  // With the bits put right again, the one extra byte is the only thing left to cause the refusal.
  fs::permissions(target(), fs::perms(0700));
  write_file(target(), bytes_ + "x", fs::perms(0700));
  EXPECT_EQ(error_of(stage_now()), E::UnsafeAdapter);
}

TEST_F(AdapterStagingTest, UnsafeSourcesTreesAndTemporaryNamesAreRefused) {
  struct Case {
    std::string name;
    // Changes the fixture's files, path or digest just before one staging; the loop below undoes
    // it, so the cases do not depend on their order.
    std::function<void()> arrange;
    std::optional<E> error;
  };
  const fs::path adapters = root_ / "state-v1" / "content-adapters";
  const std::vector<Case> cases = {
      {"a link to a good program",
       [&] {
         const fs::path link = dir_.path() / "link";
         fs::create_symlink(program_, link);
         program_ = link;
       },
       E::UnsafeAdapter},
      {"an empty program",
       [&] {
         write_file(program_, "", fs::perms(0755));
         // The digest is the correct one for empty contents, which leaves the lower size limit as
         // the only reason to refuse.
         binding_.publisher_sha256 = sha("");
       },
       E::UnsafeAdapter},
      {"another digest", [&] { binding_.publisher_sha256 = sha("other"); }, E::UnsafeAdapter},
      {"a shared content-adapters folder",
       [&] {
         fs::create_directories(adapters);
         fs::permissions(root_ / "state-v1", fs::perms(0700));
         // The ai and digest directories are missing, so the upward walk meets this folder first
         // and rejects its 0750.
         fs::permissions(adapters, fs::perms(0750));
       },
       E::UnsafeAdapter},
      {"a link in the tree",
       [&] {
         fs::create_directories(root_ / "elsewhere");
         fs::create_directory(root_ / "state-v1");
         fs::permissions(root_ / "state-v1", fs::perms(0700));
         // The link leads to a real directory, but the tree check inspects the link itself and so
         // finds no directory.
         fs::create_directory_symlink(root_ / "elsewhere", adapters);
       },
       E::UnsafeAdapter},
      {"this process's own leftover copy",
       [&] {
         fs::create_directories(target().parent_path());
         // create_directories follows the umask, so each level is set to 0700 to keep the tree
         // check from refusing before the leftover is reached.
         for (fs::path d = target().parent_path(); d != root_; d = d.parent_path()) {
           fs::permissions(d, fs::perms(0700));
         }
         write_file(temp_of(::getpid()), "half a copy", fs::perms(0600));
       },
       std::nullopt},
      {"a folder at this process's temporary name",
       [&] {
         // Stale-copy cleanup skips this process's own pid, so the folder reaches the leftover
         // check, which removes nothing but private regular files.
         fs::create_directories(temp_of(::getpid()));
         for (fs::path d = target().parent_path(); d != root_; d = d.parent_path()) {
           fs::permissions(d, fs::perms(0700));
         }
       },
       E::UnsafeAdapter},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "state-v1");
    fs::remove_all(root_ / "elsewhere");
    // Saved before arranging, because a case may redirect program_ to a link or empty the file.
    // Afterwards the original path gets its bytes back.
    const fs::path saved = program_;
    const std::string saved_digest = binding_.publisher_sha256;
    c.arrange();
    EXPECT_EQ(error_of(stage_now()), c.error) << c.name;
    if (!c.error) {
      EXPECT_FALSE(fs::exists(temp_of(::getpid()))) << c.name;
    }
    write_file(saved, bytes_, fs::perms(0755));
    program_ = saved;
    binding_.publisher_sha256 = saved_digest;
  }
}

TEST_F(AdapterStagingTest, CopiesOfStartsThatDiedAreRemovedAndOtherEntriesStay) {
  ASSERT_EQ(create_private_tree(target().parent_path()), std::nullopt);
  const pid_t gone = dead_pid();
  const pid_t parent = ::getppid();  // alive: its copy may still be in progress
  const fs::path stale = temp_of(gone);
  const fs::path stale_exec = temp_of(dead_pid());
  const fs::path live = temp_of(parent);
  // Its process is gone too, but 0644 is not a mode that staging gives its copies, so the file is
  // left alone.
  const fs::path shared_bits = temp_of(dead_pid());
  const fs::path folder = temp_of(dead_pid());
  // "x" is not a number, so the name yields no pid and is never considered for removal.
  const fs::path unrelated = target().parent_path() / ".publisher.x.tmp";
  write_file(stale, std::string(100000, 's'), fs::perms(0600));
  write_file(stale_exec, std::string(100000, 's'), fs::perms(0700));
  write_file(live, "in progress", fs::perms(0600));
  write_file(shared_bits, "readable by others", fs::perms(0644));
  fs::create_directory(folder);
  write_file(unrelated, "not a copy of ours", fs::perms(0600));

  // Cleanup runs only on the way to a new copy. With a target already in place the call would
  // return after verifying it, and the stale files would remain.
  ASSERT_EQ(error_of(stage_now()), std::nullopt);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale_exec));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(shared_bits));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(AdapterStagingTest, AStartKilledBetweenCopyAndProofLeavesNothingTheNextStartTrusts) {
  // Killed while the copy is made durable, before it is proven: the copy stays under the dead
  // start's name, no publisher is in place, and the next start removes it and stages afresh.
  pid_t child = 0;
  killed_in_child([&] {
    // The fault is set inside the child, so the parent's later stagings run without it. It fires
    // when the temporary copy is flushed, after its bytes are written and before its digest is
    // checked.
    base::inject_fs_fault({.operation = base::FsOperation::Fsync,
                           .path_contains = ".publisher.",
                           .action = [](std::string_view) { ::kill(::getpid(), SIGKILL); }});
    (void)stage_now();
  });
  for (const auto& entry : fs::directory_iterator(target().parent_path())) {
    EXPECT_TRUE(entry.path().filename().string().starts_with(".publisher.")) << entry.path();
    // Dropping the 11 characters of ".publisher." leaves for example "4321.tmp", from which stoi
    // reads 4321 and stops at the dot.
    child = std::stoi(entry.path().filename().string().substr(11));
  }
  // Still zero if the directory was empty, which would mean the child died before it made a copy.
  ASSERT_NE(child, 0);
  EXPECT_FALSE(fs::exists(target()));
  ASSERT_EQ(error_of(stage_now()), std::nullopt);
  EXPECT_FALSE(fs::exists(temp_of(child)));
  EXPECT_EQ(read_file(target()), bytes_);

  // Killed right after the rename, before the proof of the target: the next start proves what is
  // there and accepts it, and refuses it once it is no longer the bound program.
  fs::remove(target());
  killed_in_child([&] {
    base::inject_fs_fault({.operation = base::FsOperation::Point,
                           .path_contains = "content-adapter-renamed",
                           .action = [](std::string_view) { ::kill(::getpid(), SIGKILL); }});
    (void)stage_now();
  });
  ASSERT_TRUE(fs::exists(target()));
  EXPECT_EQ(error_of(stage_now()), std::nullopt);
  // The mode stays 0700, so the refusal comes from the digest of the shortened file.
  write_file(target(), bytes_.substr(0, 1000), fs::perms(0700));
  EXPECT_EQ(error_of(stage_now()), E::UnsafeAdapter);
}

TEST_F(AdapterStagingTest, APublisherAtTheSizeBoundIsHashedAndOneByteMoreIsNot) {
  const fs::path big = dir_.path() / "big";
  {
    base::UniqueFd fd = base::open_file(big, O_WRONLY | O_CREAT | O_EXCL, 0600);
    // Extending an empty file makes it sparse, so 512 MiB of zeros take hardly any disk space,
    // although hashing still reads them all.
    ASSERT_EQ(::ftruncate(fd.get(), MAX_PUBLISHER_BYTES), 0);
  }
  EXPECT_TRUE(std::holds_alternative<std::string>(sha256_file(big)));
  // 536870913 bytes are refused by the size check on the path, before any content is read.
  ASSERT_EQ(::truncate(big.c_str(), MAX_PUBLISHER_BYTES + 1), 0);
  EXPECT_EQ(error_of(sha256_file(big)), E::UnsafeAdapter);
}

// ---- The inference authority ----------------------------------------------------------------

class AuthorityTest : public AdapterStagingTest {
 protected:
  AuthorityTest() {
    common_compute_resources::ActivationFailure failure;
    state_ = common_compute_resources::activate_common_state(
        root_, common_compute_resources::testing::fixed_seams(), nullptr, std::string(64, 'b'),
        failure);
    document_ = testing::authority_document();
    packaged_ = fs::canonical(dir_.path()) / "inference-authority-v1.json";
    // Others may read the packaged document; a later test shows that 0666, which lets them write
    // it, is refused.
    write_file(packaged_, document_, fs::perms(0644));
    binding_.inference_authority_sha256 = sha(document_);
    binding_.references_inference_authority = true;
  }

  // Needs an activated state_. std::get throws if the owner has no identity, which fails the test
  // instead of passing on an error value.
  InitialAuthorityOwner owner() const {
    return std::get<InitialAuthorityOwner>(from_live_resource_owner(state_->owner));
  }
  Result<fs::path> stage_authority() { return stage(root_, packaged_, binding_, owner()); }
  Result<std::shared_ptr<const BoundInferenceAuthority>> open_authority() {
    return BoundInferenceAuthority::open(root_, binding_, owner());
  }
  fs::path staged() const { return std::get<fs::path>(authority_path(root_, binding_)); }

  std::optional<common_compute_resources::ActivatedCommonState> state_;
  std::string document_;
  fs::path packaged_;
};

TEST_F(AuthorityTest, TheStagedAuthorityOpensAndEveryChangeOfItsFilesFailsTheRecheck) {
  ASSERT_TRUE(state_);
  ASSERT_EQ(error_of(stage_now()), std::nullopt);
  const Result<fs::path> staged_path = stage_authority();
  ASSERT_EQ(error_of(staged_path), std::nullopt);
  EXPECT_EQ(std::get<fs::path>(staged_path), staged());
  EXPECT_EQ(mode_of(staged()), 0600u);
  EXPECT_EQ(mode_of(staged().parent_path()), 0700u);
  // No temporary authority folder is left beside it; a second staging only verifies.
  ASSERT_EQ(error_of(stage_authority()), std::nullopt);
  for (const auto& entry : fs::directory_iterator(target().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".inference-authority-"));
  }

  const auto opened = open_authority();
  ASSERT_EQ(error_of(opened), std::nullopt);
  const auto authority = std::get<std::shared_ptr<const BoundInferenceAuthority>>(opened);
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->document(), document_);
  EXPECT_TRUE(authority->revalidate());
  EXPECT_TRUE(authority->matches_publisher(target(), binding_.publisher_sha256));
  // This path holds the same bytes with the same digest, so the mismatch shows that the path
  // counts as well.
  EXPECT_FALSE(authority->matches_publisher(program_, binding_.publisher_sha256));
  const auto again = std::get<std::shared_ptr<const BoundInferenceAuthority>>(open_authority());
  EXPECT_TRUE(authority->same_document(*again));
  EXPECT_TRUE(authority->reserve_http_response_memory());

  // A touch, a second link and a replacement by rename each break the pinned identity.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, staged().c_str(), times, 0), 0);
  EXPECT_FALSE(authority->revalidate());
  EXPECT_FALSE(again->revalidate());
  EXPECT_EQ(error_of(open_authority()), std::nullopt);  // a new open pins the file as it is now
  const auto fresh = std::get<std::shared_ptr<const BoundInferenceAuthority>>(open_authority());
  // The contents are untouched, yet the link count changes. A new open is refused as well, so a
  // document with a second link is not accepted at all.
  fs::create_hard_link(staged(), dir_.path() / "second-link");
  EXPECT_FALSE(fresh->revalidate());
  EXPECT_EQ(error_of(open_authority()), E::UnsafeAdapter);
  fs::remove(dir_.path() / "second-link");
  // Opened only after the second link is gone, so that the replacement below is the one change it
  // can detect.
  const auto before_rename =
      std::get<std::shared_ptr<const BoundInferenceAuthority>>(open_authority());
  // Same bytes and same mode under a new inode: only the file's identity differs after the rename.
  write_file(staged().string() + ".new", document_, fs::perms(0600));
  fs::rename(staged().string() + ".new", staged());
  EXPECT_FALSE(before_rename->revalidate());
  EXPECT_FALSE(before_rename->reserve_http_response_memory());
  // 0700 is what a staged program must have, but the document is refused with it.
  fs::permissions(staged(), fs::perms(0700));
  EXPECT_EQ(error_of(open_authority()), E::UnsafeAdapter);
}

TEST_F(AuthorityTest, DocumentsOfAnotherFormDepthOrVersionAreInvalid) {
  // Twenty-five open levels are the limit, and the next string goes one deeper.
  std::string deep25 = std::string(25, '[') + std::string(25, ']');
  std::string deep26 = std::string(26, '[') + std::string(26, ']');
  EXPECT_TRUE(validate_structure(deep25));
  EXPECT_FALSE(validate_structure(deep26));
  // The text is a single string inside an array. Brackets within the string do not count, and the
  // escaped quote does not end it.
  EXPECT_TRUE(validate_structure("[\"]\\\"]\"]"));
  EXPECT_FALSE(validate_structure("[\"open"));
  // The counts match but the closing bracket comes first, so counting alone would not be enough.
  EXPECT_FALSE(validate_structure("]["));
  // Blanks alone pass, since this check looks at size, nesting and strings and not at whether
  // there is a value.
  EXPECT_TRUE(validate_structure(std::string(MAX_AUTHORITY_BYTES, ' ')));
  EXPECT_FALSE(validate_structure(std::string(MAX_AUTHORITY_BYTES + 1, ' ')));

  // Compares with Invalid exactly, so a different error would count as not invalid here.
  const auto invalid = [](std::string text) { return validate_document(text) == E::Invalid; };
  EXPECT_FALSE(invalid("{\"format\":\"vellox-inference-authority\",\"version\":1}\n"));
  EXPECT_TRUE(invalid("{\"format\":\"vellox-inference-authority\",\"version\":4}\n"));
  // The number must be written as an integer; the lines below change only member order and then
  // spacing, which canonical form also fixes.
  EXPECT_TRUE(invalid("{\"format\":\"vellox-inference-authority\",\"version\":1.0}\n"));
  EXPECT_TRUE(invalid("{\"version\":1,\"format\":\"vellox-inference-authority\"}\n"));
  EXPECT_TRUE(invalid("{\"format\": \"vellox-inference-authority\",\"version\":1}\n"));
  EXPECT_TRUE(invalid("{\"format\":\"vellox-inference-authority\",\"version\":2}\n"));
  EXPECT_FALSE(invalid(document_));
  // Version 2 asks for its codec metadata only, version 3 for its profiles as well.
  const auto variant = [&](std::string_view member, base::Json value) {
    // Replaces or adds one member and writes the result in canonical form again, so that a refusal
    // is due to the member and not to the formatting.
    base::Json parsed = base::parse_json(document_);
    parsed.as_object().insert_or_assign(std::string(member), std::move(value));
    return std::get<std::string>(canonical_document(parsed));
  };
  EXPECT_FALSE(invalid(variant("version", 2)));
  EXPECT_TRUE(invalid(variant("compute_result_profiles", base::Json::array())));
  EXPECT_TRUE(invalid(variant("codec_programs", base::Json::array())));
  EXPECT_TRUE(invalid(variant("extra", 1)));
}

TEST_F(AuthorityTest, StagingRefusesAnUnsafeSourceAndLeavesNoTemporaryFolder) {
  ASSERT_EQ(error_of(stage_now()), std::nullopt);
  VerifiedContentBinding v1 = binding_;
  // Without an authority digest the two calls differ: staging reports Invalid, while opening
  // succeeds because such a binding has no authority to open.
  v1.inference_authority_sha256.reset();
  EXPECT_EQ(error_of(stage(root_, packaged_, v1, owner())), E::Invalid);
  EXPECT_EQ(error_of(BoundInferenceAuthority::open(root_, v1, owner())), std::nullopt);
  EXPECT_EQ(error_of(stage(root_, packaged_, binding_, std::nullopt)), E::Storage);
  fs::permissions(packaged_, fs::perms(0666));
  EXPECT_EQ(error_of(stage_authority()), E::UnsafeAdapter);
  fs::permissions(packaged_, fs::perms(0644));
  // The mode is back to 0644, so the added blank is refused for its digest alone.
  write_file(packaged_, document_ + " ", fs::perms(0644));
  EXPECT_EQ(error_of(stage_authority()), E::UnsafeAdapter);  // another digest
  // Now the digest fits the altered bytes, and the same file gets as far as the document check,
  // which gives a different error.
  binding_.inference_authority_sha256 = sha(document_ + " ");
  EXPECT_EQ(error_of(stage_authority()), E::Invalid);  // not canonical
  // The publisher must be the only entry, so the refused stagings left neither a temporary folder
  // nor an authority behind.
  for (const auto& entry : fs::directory_iterator(target().parent_path())) {
    EXPECT_EQ(entry.path(), target());
  }
}

TEST_F(AuthorityTest, TwoStagingsAtOnceBothSucceedOnOnePublishedFile) {
  ASSERT_EQ(error_of(stage_now()), std::nullopt);
  // Both start as errors, so a thread that never stored its result could not pass. Each thread
  // writes its own variable, and both are read only after the joins.
  Result<fs::path> first = E::Storage;
  Result<fs::path> second = E::Storage;
  std::thread a([&] { first = stage_authority(); });
  std::thread b([&] { second = stage_authority(); });
  a.join();
  b.join();
  EXPECT_EQ(error_of(first), std::nullopt);
  EXPECT_EQ(error_of(second), std::nullopt);
  EXPECT_EQ(read_file(staged()), document_);
}

TEST_F(AuthorityTest, TheStartUpStagingFindsTheOwnerInTheRootsCommonState) {
  ASSERT_EQ(error_of(stage_now()), std::nullopt);
  EXPECT_EQ(error_of(stage_verified_ai_inference_authority(root_, packaged_, binding_)),
            std::nullopt);
  EXPECT_EQ(read_file(staged()), document_);
  // The authority is already staged at this point, so this call verifies it under the live owner.
  EXPECT_EQ(error_of(stage_verified_ai_inference_authority_with_owner(root_, packaged_, binding_,
                                                                      state_->owner)),
            std::nullopt);
  // An owner of another root is no owner of this one.
  base::testing::TempDir other;
  fs::permissions(other.path(), fs::perms(0700));
  common_compute_resources::ActivationFailure failure;
  // Activated with the same arguments apart from the root, so the owner is refused for belonging
  // to another root's database.
  auto foreign = common_compute_resources::activate_common_state(
      other.path(), common_compute_resources::testing::fixed_seams(), nullptr, std::string(64, 'b'),
      failure);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(error_of(stage_verified_ai_inference_authority_with_owner(root_, packaged_, binding_,
                                                                      foreign->owner)),
            E::Storage);
}

}  // namespace
}  // namespace vellox_razod_agent::content_binding
