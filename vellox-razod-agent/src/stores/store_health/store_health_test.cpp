/*
 * Tests the checkpoint file, the start-up rule for one store's open and the background verifier,
 * using real files, temporary streams and small stubs. Checkpoint tests write a file through
 * write_checkpoint or as raw text, then judge it by what read_checkpoint returns. The open rule
 * runs on a stub store with a few error kinds, and its event lines are read back from a temporary
 * stream. Verifier tests share a StoreHealth with the thread, so they wait or stop before they
 * read it.
 */
#include "vellox-razod-agent/src/stores/store_health/store_health.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox_razod_agent::store_health {
namespace {

using base::testing::TempDir;

// Lower-case 'a' is a hexadecimal digit, so 64 of them have the form of a digest that
// write_checkpoint accepts.
const std::string TIP(64, 'a');

// C requires a flush or a reposition between writing a stream and reading it, and the rewind also
// makes the read begin at the first event line instead of the end.
std::string read_stream(std::FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string text;
  for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) text.push_back(char(c));
  return text;
}

void write_raw(const std::filesystem::path& path, const std::string& text, unsigned mode) {
  base::testing::write_file(path, text, mode);
}

TEST(ChainCheckpoint, WrittenPrivateAndReadBackExactly) {
  TempDir dir;
  const auto path = checkpoint_path(dir.path() / "ledger.sqlite3");
  EXPECT_EQ(path, dir.path() / "ledger.sqlite3.checkpoint");
  EXPECT_EQ(read_checkpoint(path), std::nullopt);  // absent: verify all
  write_checkpoint(path, {.sequence = 7, .tip_sha256 = TIP});
  EXPECT_EQ(read_checkpoint(path), (ChainCheckpoint{7, TIP}));
  // Pins the file byte for byte, key order and closing line feed included. A change of form would
  // make checkpoints already on disk unreadable, and their stores would verify the whole chain at
  // the next open.
  EXPECT_EQ(base::testing::read_file(path),
            "{\"format\":\"vellox-chain-checkpoint\",\"sequence\":7,\"tip_sha256\":\"" + TIP +
                "\",\"version\":1}\n");
  EXPECT_EQ(base::lstat_path(path)->mode & 07777, 0600u);
  // 2^53 - 1 is the largest sequence allowed; it must come back without rounding.
  write_checkpoint(path, {.sequence = 9007199254740991ull, .tip_sha256 = TIP});
  EXPECT_EQ(read_checkpoint(path)->sequence, 9007199254740991ull);
  EXPECT_THROW(write_checkpoint(path, {.sequence = 0, .tip_sha256 = TIP}), std::invalid_argument);
  EXPECT_THROW(write_checkpoint(path, {.sequence = 1, .tip_sha256 = std::string(64, 'A')}),
               std::invalid_argument);
  EXPECT_EQ(read_checkpoint(path)->sequence, 9007199254740991ull);  // the refused write left it
}

TEST(ChainCheckpoint, AnythingButItsOwnPrivateTextMeansVerifyAll) {
  TempDir dir;
  const auto path = dir.path() / "ledger.sqlite3.checkpoint";
  // The readable form, with sequence 3. The first case stores this very text with mode 0644, so
  // there the mode alone must refuse it.
  const std::string good =
      "{\"format\":\"vellox-chain-checkpoint\",\"sequence\":3,\"tip_sha256\":\"" + TIP +
      "\",\"version\":1}\n";
  struct Case {
    const char* name;
    std::string text;
    unsigned mode;
  };
  for (const Case& c : std::vector<Case>{
           {"readable by others", good, 0644},
           {"no line feed", good.substr(0, good.size() - 1), 0600},
           {"spaced", "{\"format\": \"vellox-chain-checkpoint\"" + good.substr(34), 0600},
           {"sequence 0",
            "{\"format\":\"vellox-chain-checkpoint\",\"sequence\":0,\"tip_sha256\":\"" + TIP +
                "\",\"version\":1}\n",
            0600},
           {"upper-case tip",
            "{\"format\":\"vellox-chain-checkpoint\",\"sequence\":3,\"tip_sha256\":\"" +
                std::string(64, 'A') + "\",\"version\":1}\n",
            0600},
           {"another format",
            "{\"format\":\"vellox-other\",\"sequence\":3,\"tip_sha256\":\"" + TIP +
                "\",\"version\":1}\n",
            0600},
           {"not JSON", "sequence=3\n", 0600},
           {"too large", good + std::string(5000, ' '), 0600},
       }) {
    SCOPED_TRACE(c.name);
    // On the first pass nothing is there yet; remove then returns false and does not throw.
    std::filesystem::remove(path);
    write_raw(path, c.text, c.mode);
    EXPECT_EQ(read_checkpoint(path), std::nullopt);
  }
  std::filesystem::remove(path);
  // The link's target has good text and mode 0600, so the link itself is the only reason left to
  // refuse.
  write_raw(dir.path() / "real", good, 0600);
  std::filesystem::create_symlink(dir.path() / "real", path);
  EXPECT_EQ(read_checkpoint(path), std::nullopt);  // a link is never trusted
}

struct StubStore {
  std::shared_ptr<StoreHealth> health = StoreHealth::healthy();
  static StubStore refusing(StoreFault fault) { return StubStore{StoreHealth::refusing(fault)}; }
};
enum class StubError { Unsafe, Corrupt, FutureSchema };
// open_or_refusing finds this by argument-dependent lookup, so it must stay in the namespace of
// StubError. Unsafe yields no fault, which is what hands that error back to the caller.
std::optional<StoreFault> data_fault(StubError error) {
  if (error == StubError::Corrupt) return StoreFault{500, "stub_corrupt"};
  if (error == StubError::FutureSchema) return StoreFault{503, "stub_future_schema"};
  return std::nullopt;
}

TEST(OpenOrRefusing, DataFaultsAttachARefusingStoreAndCustodyFaultsStay) {
  std::FILE* events = std::tmpfile();
  using Opened = std::variant<StubStore, StubError>;
  auto refused = open_or_refusing<StubStore, StubError>("stub", Opened(StubError::Corrupt), events);
  ASSERT_TRUE(std::holds_alternative<StubStore>(refused));
  EXPECT_EQ(std::get<StubStore>(refused).health->fault(), (StoreFault{500, "stub_corrupt"}));
  auto future =
      open_or_refusing<StubStore, StubError>("stub", Opened(StubError::FutureSchema), events);
  EXPECT_EQ(std::get<StubStore>(future).health->fault(), (StoreFault{503, "stub_future_schema"}));
  auto unsafe = open_or_refusing<StubStore, StubError>("stub", Opened(StubError::Unsafe), events);
  EXPECT_EQ(std::get<StubError>(unsafe), StubError::Unsafe);
  auto fine = open_or_refusing<StubStore, StubError>("stub", Opened(StubStore{}), events);
  EXPECT_EQ(std::get<StubStore>(fine).health->fault(), std::nullopt);
  // Four opens, two lines: the error handed back and the healthy store write nothing.
  EXPECT_EQ(read_stream(events),
            "store_refusing store=stub kind=stub_corrupt\n"
            "store_refusing store=stub kind=stub_future_schema\n");
  std::fclose(events);
}

TEST(BackgroundVerifier, AFailedVerificationSwitchesOnlyItsStoreToRefusingOnce) {
  std::FILE* events = std::tmpfile();
  auto broken = StoreHealth::healthy();
  auto intact = StoreHealth::healthy();
  auto already = StoreHealth::refusing({503, "already"});
  // Atomic because the lambdas add to it on the verifier's thread.
  std::atomic<int> runs = 0;
  {
    BackgroundVerifier verifier;
    verifier.add("broken", broken, [&](const base::StopEvent&) {
      ++runs;
      return std::optional<StoreFault>(StoreFault{500, "broken_corrupt"});
    });
    verifier.add("already", already, [&](const base::StopEvent&) {
      ++runs;  // never runs: nothing left to find
      return std::optional<StoreFault>(StoreFault{500, "other"});
    });
    verifier.add("intact", intact, [&](const base::StopEvent&) {
      ++runs;
      return std::optional<StoreFault>();
    });
    verifier.start(events);
    // Not stop, which would ask the verifications to give up and could cut the count short.
    verifier.wait();
  }
  // The runs counted are those of broken and intact. The store that already refuses is skipped and
  // keeps its first fault, 503.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(broken->fault(), (StoreFault{500, "broken_corrupt"}));
  EXPECT_EQ(intact->fault(), std::nullopt);
  EXPECT_EQ(already->fault(), (StoreFault{503, "already"}));
  EXPECT_EQ(read_stream(events), "store_refusing store=broken kind=broken_corrupt\n");
  std::fclose(events);
}

TEST(BackgroundVerifier, StopEndsAVerificationThatIsStillRunning) {
  auto health = StoreHealth::healthy();
  BackgroundVerifier verifier;
  verifier.add("slow", health, [](const base::StopEvent& stop) {
    // A verification that would only fail if it were allowed to finish.
    while (!stop.wait_for(std::chrono::milliseconds(10))) {
    }
    return std::optional<StoreFault>(StoreFault{500, "late"});
  });
  verifier.start(nullptr);
  // stop joins the thread, so the lambda is no longer running when the fault is read. The lambda
  // answers a fault once it sees the stop, and the verifier must drop that answer.
  verifier.stop();
  EXPECT_EQ(health->fault(), std::nullopt);  // a stopped verification proves nothing
}

}  // namespace
}  // namespace vellox_razod_agent::store_health
