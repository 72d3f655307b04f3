// The service executable started for real, as the agent and the service itself start it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = base::process;
using base::Json;
using testing::HasSubstr;
using testing::StartsWith;

// What one finished child left behind. The status stays -1 unless the child ended with an exit
// code within the wait, so a child killed by a signal never matches an expected status of 0 or 1.
struct ChildRun {
  int status = -1;
  std::string out, err;
};

// Runs the service executable with `args`, `input` on its standard input.
ChildRun run_service(const std::vector<std::string>& args, const std::string& input,
                     const fs::path& home, bool close_output_early = false) {
  std::vector<std::string> argv = {VELLOX_SERVICE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Child child =
      process::Child::spawn({.argv = argv,
                             .environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}},
                             .stdin_spec = {.kind = process::Stream::Pipe},
                             .stdout_spec = {.kind = process::Stream::Pipe},
                             .stderr_spec = {.kind = process::Stream::Pipe}});
  // The whole input goes in before any output is read, so it has to stay small: a child blocked on
  // a full output pipe would stop reading, and both sides would wait for each other.
  if (!input.empty()) process::write_to_pipe(child.stdin_pipe().get(), base::as_bytes(input));
  // Closing the write end gives the child its end of file, without which a mode that reads its
  // input to the end would keep waiting.
  child.stdin_pipe().reset();
  ChildRun run;
  // With the only reading end gone, the child's writes to standard output fail with EPIPE. The
  // descriptor is then negative and the read below is skipped, which leaves `out` empty.
  if (close_output_early) child.stdout_pipe().reset();
  if (child.stdout_pipe().get() >= 0)
    run.out = base::testing::detail::read_all(child.stdout_pipe().get(), "stdout");
  // Standard error is read only after standard output has reached its end. This holds while a
  // child writes no more than short messages there; one that filled the pipe would block with its
  // output still open.
  run.err = base::testing::detail::read_all(child.stderr_pipe().get(), "stderr");
  const auto status = child.wait_for(std::chrono::seconds(60));
  EXPECT_TRUE(status && status->code) << "the child did not exit by itself";
  if (status && status->code) run.status = *status->code;
  return run;
}

// Parses each line as a JSON document of its own. An unterminated last line is not returned but
// fails the check at the end: for "{}\n[]" the loop stops with `start` at 3 while the size is 5.
// Empty text gives no lines and passes.
std::vector<Json> lines_of(const std::string& text) {
  std::vector<Json> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(base::parse_json(text.substr(start, end - start)));
  }
  EXPECT_EQ(start, text.size()) << "output ends without a line feed";
  return lines;
}

// Tensor data of four bytes for each of `count` elements, as GGUF type 0 needs. The bytes run 0,
// 7, 14 and so on up to 245 at index 35, then wrap to 1 (252 % 251), and the pattern repeats after
// 251 bytes, so the content is the same on each run but not uniform.
base::Bytes weights(std::size_t count) {
  base::Bytes out;
  for (std::size_t i = 0; i < count * 4; ++i) out.push_back(static_cast<std::uint8_t>(i * 7 % 251));
  return out;
}

// Pins the output that a reader of the pack mode relies on: byte counts that rise strictly from 0
// to the total, then a single result object as the last line.
TEST(ServiceChildModes, PackWritesProgressThenOneResultLine) {
  base::testing::TempDir dir;
  const fs::path source = dir.path() / "model.gguf";
  base::testing::write_file(source, vellox::testing::gguf_file({{"a", 0, 200000, weights(200000)},
                                                                {"b", 0, 1000, weights(1000)}}));
  // A destination name outside ASCII comes back as \u escapes: every line is pure ASCII.
  const fs::path destination = dir.path() / "pack\xC3\xA9.vxi";
  const ChildRun run =
      run_service({"--intramodel-pack", source.string(), destination.string()}, "", dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<Json> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 2u);
  std::uint64_t previous = 0;
  // Stops before the last line, which is the result and has no byte counts.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].at("type"), Json("progress"));
    EXPECT_EQ(lines[i].size(), 3u);
    // The packer reports (0, size) before its first record, then once per committed record.
    if (i == 0) {
      EXPECT_EQ(lines[i].at("completed_bytes"), Json(0));
    } else {
      EXPECT_GT(*lines[i].at("completed_bytes").to_uint64(), previous);
    }
    previous = *lines[i].at("completed_bytes").to_uint64();
  }
  EXPECT_EQ(lines[lines.size() - 2].at("completed_bytes"),
            lines[lines.size() - 2].at("total_bytes"));
  // The total is the size of the whole source file, header included, not just the 804000 bytes of
  // tensor data.
  EXPECT_EQ(*lines[lines.size() - 2].at("total_bytes").to_uint64(), fs::file_size(source));
  const Json& result = lines.back();
  EXPECT_EQ(result.at("type"), Json("result"));
  EXPECT_EQ(result.at("result").at("archive"), Json(destination.string()));
  EXPECT_EQ(result.at("result").size(), 13u);
  EXPECT_THAT(run.out, HasSubstr("pack\\u00e9.vxi"));
  for (const char c : run.out) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80);
  // Members sorted, no white space outside texts.
  EXPECT_THAT(run.out, StartsWith("{\"completed_bytes\":"));
  // The archive path is part of the output, so this also needs a temporary directory whose path
  // has no space.
  EXPECT_EQ(run.out.find(' '), std::string::npos);
}

// Takes the mode through three failures: a destination that exists, a source that is a directory,
// and an output nobody reads. Each has to give status 1 and begin standard error with the class
// name chosen by failure_class.
TEST(ServiceChildModes, PackFailuresEndWithStatusOneAndTheClassOnStandardError) {
  base::testing::TempDir dir;
  const fs::path source = dir.path() / "model.gguf";
  base::testing::write_file(source, vellox::testing::gguf_file({{"a", 0, 64, weights(64)}}));
  const fs::path existing = dir.path() / "existing.vxi";
  base::testing::write_file(existing, "keep me");
  ChildRun run =
      run_service({"--intramodel-pack", source.string(), existing.string()}, "", dir.path());
  EXPECT_EQ(run.status, 1);
  // Empty output shows that the refusal comes before the first progress line; the file's content
  // is compared below to show that it was not overwritten.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "VelloxError: zediduradi destination already exists: " + existing.string() + "\n");
  EXPECT_EQ(base::testing::read_file(existing), "keep me");

  // The source is the directory itself. Only the class is pinned here, so the wording of the
  // message may change.
  run = run_service({"--intramodel-pack", dir.path().string(), (dir.path() / "x.vxi").string()}, "",
                    dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, StartsWith("VelloxError: "));

  // A reader that went away: the mode ends with status 1, not by a signal.
  run = run_service({"--intramodel-pack", source.string(), (dir.path() / "y.vxi").string()}, "",
                    dir.path(), true);
  // run_child_mode ignores SIGPIPE, so the write returns EPIPE, which failure_class reports as
  // BrokenPipeError. Had the signal ended the child, the status would have stayed -1.
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, StartsWith("BrokenPipeError: "));
}

// The envelope packer with the service itself as its pack child writes the envelope an
// in-process pack writes, and relays the child's progress.
TEST(ServiceChildModes, PackChildServesTheEnvelopePacker) {
  base::testing::TempDir dir;
  const fs::path source = dir.path() / "model.gguf";
  base::testing::write_file(source,
                            vellox::testing::gguf_file({{"a", 0, 200000, weights(200000)}}));
  vellox::testing::FakeArchivePlanner planner;
  std::vector<Json> extensions;
  // The first round names the service executable in the helper variable; the second leaves the
  // variable without a value, which is the in-process case.
  for (const bool child : {true, false}) {
    base::testing::ScopedEnvironment helper(
        {{"VELLOX_ZEDIDURADI_PACK_HELPER",
          child ? std::optional<std::string>(VELLOX_SERVICE_EXE) : std::nullopt}});
    // The two rounds differ in directory but not in file name, so a difference between the
    // extensions cannot come from the name.
    const fs::path output = dir.path() / (child ? "child" : "inproc") / "m.zediduradi.vellox";
    std::vector<std::uint64_t> done;
    const Json result = vellox::zediduradi_bundle::pack_zediduradi_bundle(
        source, output, "m", planner,
        {.progress = [&](std::uint64_t value, std::uint64_t) { done.push_back(value); }});
    EXPECT_EQ(result.at("verified"), Json(true));
    // Checked before back(), which must not be called on an empty vector.
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back(), fs::file_size(source));
    // Only this member of the manifest is kept for the comparison; the archives as a whole are not
    // required to match.
    extensions.push_back(
        vellox::format::read_manifest(base::ZipReader(output)).at("zediduradi_archive"));
  }
  EXPECT_EQ(extensions[0], extensions[1]);
}

// An empty object is not a request the relay mode can serve. The caller learns this from status 1
// alone, so both streams have to stay empty.
TEST(ServiceChildModes, AgentModesAnswerByStatusAlone) {
  base::testing::TempDir dir;
  for (const char* mode : {"--razod-catalog-relay-read"}) {
    SCOPED_TRACE(mode);
    const ChildRun run = run_service({mode}, "{}\n", dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

// Each list begins with a real mode name but has the wrong length: the pack mode takes exactly 3
// elements and is given 2 and 4, the others take 1 and are given 2. run_child_mode returns nullopt
// for them, and the process still has to fail without writing to standard output.
TEST(ServiceChildModes, OnlyTheExactArgumentListsSelectAMode) {
  base::testing::TempDir dir;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--razod-catalog-relay-read", "extra"},
                                             {"--intramodel-pack", "only-one-path"},
                                             {"--intramodel-pack", "a", "b", "c"},
                                             {"--huggingface-snapshot", "x"}}) {
    SCOPED_TRACE(args.front() + " with " + std::to_string(args.size()) + " elements");
    const ChildRun run = run_service(args, "", dir.path());
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(dir.path() / "b"));
  }
}

}  // namespace
