/*
 * Exercises the reader, writer and scope over a real socket pair, with an atomic flag standing in
 * for the memory lease. The cases cover the order of early and late bytes, half-closed
 * connections, waking a blocked read, a failed write that cancels the reader, and a lease refused
 * at the start. Each test declares its Pair before the parts, so the descriptors outlive the
 * reader and writer that use them.
 */
#include "vellox-razod-agent/src/runtime/common_localize_io/common_localize_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace vellox_razod_agent::common_localize_io {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected pair; the exchange's end is non-blocking, as the control server hands it over.
struct Pair {
  int session = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    session = fds[0];
    peer = fds[1];
    ::fcntl(session, F_SETFL, ::fcntl(session, F_GETFL) | O_NONBLOCK);
  }
  ~Pair() {
    ::close(session);
    ::close(peer);
  }
};

// The test keeps the same atomic that the lease reads, so storing false withdraws permission from
// parts that already exist.
struct Permission {
  std::shared_ptr<std::atomic<bool>> permitted = std::make_shared<std::atomic<bool>>(true);
  MemoryLease lease() const {
    return {.hold = permitted, .currently_permitted = [flag = permitted] { return flag->load(); }};
  }
};

// Other is also the result when the read succeeds, so only a more specific kind such as Closed
// proves a failure.
IoErrorKind read_error(ByteInput& reader) {
  std::uint8_t byte;
  try {
    reader.read({&byte, 1});
  } catch (const RuntimeIoError& error) {
    return error.kind();
  }
  return IoErrorKind::Other;
}

TEST(RuntimeIo, BytesAfterTheHeadComeFirstAndEndOfStreamLeavesWritingOpen) {
  Pair pair;
  Permission permission;
  auto io = runtime_io(pair.session, "early", permission.lease());
  ASSERT_TRUE(io);
  ASSERT_EQ(::send(pair.peer, "-late", 5, 0), 5);
  ::shutdown(pair.peer, SHUT_WR);
  // Ten bytes are five pending plus five from the socket, so read_exact has to cross from one
  // source to the other.
  std::string got(10, '\0');
  io->reader.read_exact({reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
  EXPECT_EQ(got, "early-late");
  std::uint8_t byte;
  EXPECT_EQ(io->reader.read({&byte, 1}), 0u);
  const std::string answer = "ok";
  io->writer.write_all({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
  io->writer.flush();
  char echoed[2];
  EXPECT_EQ(::recv(pair.peer, echoed, 2, 0), 2);
}

TEST(RuntimeIo, CancellationAndLostPermissionEndABlockedReadPromptly) {
  struct Case {
    const char* name;
    bool by_cancellation;
  };
  for (const Case c : {Case{"cancellation closed", true}, Case{"lease withdrawn", false}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    Permission permission;
    auto io = runtime_io(pair.session, "", permission.lease());
    ASSERT_TRUE(io);
    auto blocked = std::async(std::launch::async, [&] { return read_error(io->reader); });
    // Gives the other thread time to reach its poll, so that a blocked read is what gets
    // interrupted.
    std::this_thread::sleep_for(100ms);
    const auto started = Clock::now();
    if (c.by_cancellation) {
      io->scope.cancellation().close();
    } else {
      *permission.permitted = false;
    }
    ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), IoErrorKind::Closed);
    // Withdrawal is noticed only at the next 250 ms check, so the bound leaves room for one full
    // wait plus scheduling delay.
    EXPECT_LT(Clock::now() - started, 600ms);
    // The flag stays set: later writes fail without touching the connection, even with bytes
    // waiting to be read.
    *permission.permitted = true;
    ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
    // Permission is granted again by now, so in both cases only the flag can cause this failure.
    EXPECT_EQ(read_error(io->reader), IoErrorKind::Closed);
    const std::uint8_t byte = 1;
    EXPECT_THROW(io->writer.write_all({&byte, 1}), RuntimeIoError);
    char none;
    // Nothing arrived at the peer, which shows the refused write never reached send.
    EXPECT_EQ(::recv(pair.peer, &none, 1, MSG_DONTWAIT), -1);
  }
}

TEST(RuntimeIo, AFailedWriteCancelsTheReaderToo) {
  Pair pair;
  Permission permission;
  auto io = runtime_io(pair.session, "", permission.lease());
  ASSERT_TRUE(io);
  ::shutdown(pair.peer, SHUT_RD);
  ::close(pair.peer);
  // Puts an open descriptor back in the pair, so its destructor does not close a number that was
  // already closed.
  pair.peer = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string bytes(1 << 20, 'x');
  EXPECT_THROW(
      io->writer.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}),
      RuntimeIoError);
  EXPECT_TRUE(io->scope.cancellation().closed());
  EXPECT_EQ(read_error(io->reader), IoErrorKind::Closed);
}

TEST(RuntimeIo, NoPartsForALeaseAlreadyWithdrawn) {
  Pair pair;
  Permission permission;
  *permission.permitted = false;
  EXPECT_FALSE(runtime_io(pair.session, "", permission.lease()));
}

}  // namespace
}  // namespace vellox_razod_agent::common_localize_io
