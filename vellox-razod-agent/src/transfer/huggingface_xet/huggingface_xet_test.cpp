/*
 * Tests the adapter against an in-memory client, without a network. The fixture builds a 5500-byte
 * file and its identity, and each adapter it makes gets a fake client that refers to the fixture's
 * one FakeXet. Tests set fields there to make streams slow, too long, too short or failing, and
 * read back what the fakes recorded. The last test runs a read on a second thread and relies on
 * sleeps to cancel it midway.
 */
#include "vellox-razod-agent/src/transfer/huggingface_xet/huggingface_xet.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/sha256.hpp"

namespace vellox_razod_agent::huggingface_xet {
namespace {

using E = OriginAdapterError;
const std::string REPO = "owner/model";
const std::string REV = "0123456789abcdef0123456789abcdef01234567";
// Valid as 64 lowercase hex digits, yet different from the file's artifact id and SHA-256, so
// FakeGroup notices if the wrong one is passed as the hash.
const std::string XET(64, 'e');

// Returns nullopt when the call succeeds. Other exception types are not caught, so an untranslated
// XetClientError fails the test instead of passing for an adapter error.
template <typename F>
std::optional<E> adapter_error(F&& f) {
  try {
    f();
  } catch (const origin_transfer::OriginAdapterFailure& failure) {
    return failure.error();
  }
  return std::nullopt;
}

// A Xet client over content held in memory; streams hand out 1000-byte chunks.
struct FakeXet {
  std::string content;
  std::chrono::milliseconds chunk_delay{0};
  bool extra_byte = false;
  bool short_by_one = false;
  std::optional<XetErrorKind> stream_error;
  std::mutex mutex;
  int groups = 0;
  int aborts = 0;
  std::string token_endpoint;
  HeaderMap headers;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

class FakeStream final : public XetDownloadStream {
 public:
  FakeStream(FakeXet& xet, std::uint64_t start, std::uint64_t end)
      : xet_(xet), at_(start), end_(end + (xet.extra_byte ? 1 : 0) - (xet.short_by_one ? 1 : 0)) {}
  std::optional<base::Bytes> next_chunk(std::chrono::milliseconds wait) override {
    // Acts out a timeout: it sleeps only as long as the caller was willing to wait, then throws as
    // the interface demands.
    if (xet_.chunk_delay > wait) {
      std::this_thread::sleep_for(wait);
      throw XetClientError(XetErrorKind::Timeout);
    }
    std::this_thread::sleep_for(xet_.chunk_delay);
    if (xet_.stream_error) throw XetClientError(*xet_.stream_error);
    if (at_ >= end_) return std::nullopt;
    const std::uint64_t n = std::min<std::uint64_t>(1000, end_ - at_);
    std::string piece =
        at_ + n <= xet_.content.size() ? xet_.content.substr(at_, n) : std::string(n, 'X');
    at_ += n;
    return base::to_bytes(piece);
  }
  void cancel() noexcept override { cancelled = true; }
  bool cancelled = false;

 private:
  FakeXet& xet_;
  std::uint64_t at_;
  std::uint64_t end_;
};

class FakeGroup final : public XetDownloadGroup {
 public:
  explicit FakeGroup(FakeXet& xet) : xet_(xet) {}
  std::unique_ptr<XetDownloadStream> open_stream(std::string_view hash, std::string_view,
                                                 std::uint64_t, std::uint64_t start,
                                                 std::uint64_t end) override {
    // Any hash other than the fixture's Xet id is unknown, so a successful read also proves that
    // the id was passed through unchanged.
    if (hash != XET) throw XetClientError(XetErrorKind::NotFound);
    const std::lock_guard lock(xet_.mutex);
    xet_.ranges.emplace_back(start, end);
    return std::make_unique<FakeStream>(xet_, start, end);
  }

 private:
  FakeXet& xet_;
};

class FakeSession final : public XetSession {
 public:
  explicit FakeSession(FakeXet& xet) : xet_(xet) {}
  std::shared_ptr<XetDownloadGroup> create_download_group(std::string endpoint,
                                                          HeaderMap headers) override {
    // Reads on different threads may create groups at the same time, hence the lock around the
    // counter and the recorded arguments.
    const std::lock_guard lock(xet_.mutex);
    ++xet_.groups;
    xet_.token_endpoint = endpoint;
    xet_.headers = headers;
    return std::make_shared<FakeGroup>(xet_);
  }
  void abort() override { ++xet_.aborts; }

 private:
  FakeXet& xet_;
};

class FakeClient final : public XetClient {
 public:
  explicit FakeClient(FakeXet& xet) : xet_(xet) {}
  std::unique_ptr<XetSession> new_session() override { return std::make_unique<FakeSession>(xet_); }

 private:
  FakeXet& xet_;
};

class StringWriter final : public origin_transfer::ByteWriter {
 public:
  void write_all(base::ByteView data) override {
    // Throws with a generic-category ENOSPC, the code that read_range turns into Storage.
    if (full) throw std::system_error(ENOSPC, std::generic_category(), "full");
    text.append(base::as_chars(data));
  }
  std::string text;
  bool full = false;
};

class XetAdapter : public ::testing::Test {
 protected:
  XetAdapter() {
    xet_.content = std::string(5500, '\0');
    // The period of 97 does not divide the chunk size of 1000, so a swapped or repeated full chunk
    // changes the bytes and is noticed.
    for (std::size_t i = 0; i < xet_.content.size(); ++i) {
      xet_.content[i] = static_cast<char>(i % 97);
    }
    file_.artifact_id = std::string(64, 'a');
    file_.path = "model.gguf";
    file_.origin_path = "model.gguf";
    file_.bytes = xet_.content.size();
    file_.sha256 = base::sha256_hex(base::as_bytes(xet_.content));
    file_.xet_file_id = XET;
    settings_.hub_host = "hub.test";
  }
  // Settings are read at the moment of this call; changing settings_ later affects only adapters
  // made afterwards.
  std::shared_ptr<HuggingFaceXetAdapter> adapter(std::optional<std::string> token = {}) {
    return HuggingFaceXetAdapter::create(settings_, std::make_shared<FakeClient>(xet_), REPO, REV,
                                         std::move(token));
  }

  FakeXet xet_;
  OriginFile file_;
  huggingface_http::OriginSettings settings_;
};

TEST(XetErrors, ClientErrorKindsMapToAdapterErrors) {
  const std::vector<std::pair<XetErrorKind, E>> table = {
      {XetErrorKind::KeyboardInterrupt, E::Cancelled},
      {XetErrorKind::UserCancelled, E::Cancelled},
      {XetErrorKind::OperationCancelled, E::Cancelled},
      {XetErrorKind::InvalidTaskId, E::Invalid},
      {XetErrorKind::Configuration, E::Invalid},
      {XetErrorKind::Authentication, E::Unauthorized},
      {XetErrorKind::Timeout, E::Stalled},
      {XetErrorKind::NotFound, E::Missing},
      {XetErrorKind::DataIntegrity, E::Integrity},
      {XetErrorKind::Network, E::Io},
      {XetErrorKind::Internal, E::Io},
      {XetErrorKind::AlreadyCompleted, E::Io}};
  for (const auto& [kind, error] : table) {
    EXPECT_EQ(map_xet_error(kind), error) << static_cast<int>(kind);
  }
}

TEST_F(XetAdapter, ConstructionRefusesMalformedInput) {
  struct Case {
    std::string repository;
    std::string revision;
    std::optional<std::string> token;
  };
  // Each row breaks one rule and keeps the rest valid. The lengths sit just past the limits: 97
  // characters for a repository part, 39 for a revision, 4097 for a token.
  for (const Case& c : std::vector<Case>{{"a/b/c", REV, {}},
                                         {"/b", REV, {}},
                                         {std::string(97, 'a') + "/b", REV, {}},
                                         {".a/b", REV, {}},
                                         {REPO, REV.substr(1), {}},
                                         {REPO, std::string(40, 'A'), {}},
                                         {REPO, REV, std::string(4097, 't')},
                                         {REPO, REV, std::string("a\tb")},
                                         {REPO, REV, std::string("a\nb")},
                                         {REPO, REV, std::string("a\x7f")},
                                         {REPO, REV, std::string("")}}) {
    EXPECT_EQ(adapter_error([&] {
                HuggingFaceXetAdapter::create(settings_, std::make_shared<FakeClient>(xet_),
                                              c.repository, c.revision, c.token);
              }),
              E::Invalid)
        << c.repository;
  }
}

TEST_F(XetAdapter, ReadsRangesThroughOneDownloadGroup) {
  const auto xet = adapter("secret");
  EXPECT_EQ(xet->adapter_id(), "huggingface:xet");
  EXPECT_EQ(xet->maximum_range_bytes(), std::nullopt);
  EXPECT_EQ(xet->capabilities(),
            (OriginAdapterCapabilities{"huggingface:xet", REPO, REV, true, true}));
  StringWriter first, second;
  EXPECT_EQ(xet->read_range(file_, 0, 2500, "r1", first), 2500u);
  EXPECT_EQ(xet->read_range(file_, 2500, 5500, "r2", second), 3000u);
  // The ranges meet at 2500, which is not a multiple of the chunk size, so this also checks that a
  // final partial chunk of 500 bytes is neither lost nor repeated.
  EXPECT_EQ(first.text + second.text, xet_.content);
  // The second read must reuse the first one's group.
  EXPECT_EQ(xet_.groups, 1);
  EXPECT_EQ(xet_.token_endpoint, "https://hub.test/api/models/owner/model/xet-read-token/" + REV);
  EXPECT_EQ(xet_.headers, (HeaderMap{{"Authorization", "Bearer secret"}}));
  EXPECT_TRUE(adapter()->auth_headers().empty());
}

TEST_F(XetAdapter, ReadFailures) {
  const auto xet = adapter();
  StringWriter writer;
  OriginFile plain = file_;
  plain.xet_file_id.reset();
  EXPECT_EQ(adapter_error([&] { xet->read_range(plain, 0, 10, "r", writer); }), E::Invalid);
  // head() refuses the file for its missing Xet id before it turns to the hub adapter, so no
  // request goes out.
  EXPECT_EQ(adapter_error([&] { xet->head(plain); }), E::Invalid);
  EXPECT_EQ(adapter_error([&] { xet->read_range(file_, 10, 10, "r", writer); }), E::Invalid);
  // The file has 5500 bytes, so an end of 5501 is one too many.
  EXPECT_EQ(adapter_error([&] { xet->read_range(file_, 0, 5501, "r", writer); }), E::Invalid);
  EXPECT_EQ(adapter_error([&] { xet->read_range(file_, 0, 10, "no spaces", writer); }), E::Invalid);
  xet_.extra_byte = true;
  EXPECT_EQ(adapter_error([&] { xet->read_range(file_, 0, 1500, "r", writer); }), E::Integrity);
  EXPECT_EQ(writer.text.size(), 1000u);  // the chunk with the extra byte is not written
  xet_.extra_byte = false;
  // The stream now delivers 1000 and 999 bytes and then ends; 1999 of 2000 shows up only in the
  // check after the loop.
  xet_.short_by_one = true;
  EXPECT_EQ(adapter_error([&] { xet->read_range(file_, 0, 2000, "r", writer); }), E::Integrity);
  xet_.short_by_one = false;
  xet_.stream_error = XetErrorKind::Authentication;
  EXPECT_EQ(adapter_error([&] { xet->read_range(file_, 0, 2000, "r", writer); }), E::Unauthorized);
  xet_.stream_error.reset();
  StringWriter full;
  full.full = true;
  EXPECT_EQ(adapter_error([&] { xet->read_range(file_, 0, 2000, "r", full); }), E::Storage);
  // The adapter in xet copied its timeout when it was made, so a new one is needed to pick up the
  // 50 ms. The 200 ms delay then exceeds the wait.
  settings_.chunk_timeout = std::chrono::milliseconds(50);
  xet_.chunk_delay = std::chrono::milliseconds(200);
  EXPECT_EQ(adapter_error([&] { adapter()->read_range(file_, 0, 2000, "r", writer); }), E::Stalled);
}

TEST_F(XetAdapter, CancelDuplicateIdsAndClose) {
  // At 100 ms a chunk the 5500-byte read needs six chunks, over half a second, which leaves time
  // to act while it runs.
  xet_.chunk_delay = std::chrono::milliseconds(100);
  const auto xet = adapter();
  std::optional<E> first, second;
  std::thread reader([&] {
    StringWriter writer;
    first = adapter_error([&] { xet->read_range(file_, 0, 5500, "same", writer); });
  });
  // By now the reader should have registered "same" and be waiting for its second chunk, so the
  // next read collides with a live id.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  StringWriter writer;
  second = adapter_error([&] { xet->read_range(file_, 0, 10, "same", writer); });
  xet->cancel("same");
  reader.join();
  EXPECT_EQ(second, E::Invalid);
  EXPECT_EQ(first, E::Cancelled);
  // Cancelling an id that is not registered must pass quietly; an exception here would fail the
  // test.
  xet->cancel("not-running");

  xet->close();
  EXPECT_EQ(adapter_error([&] { xet->capabilities(); }), E::Closed);
  EXPECT_EQ(adapter_error([&] { xet->head(file_); }), E::Closed);
  EXPECT_EQ(adapter_error([&] { xet->read_range(file_, 0, 10, "r", writer); }), E::Closed);
  // A repeated close does nothing, so the session is aborted once.
  xet->close();
  EXPECT_EQ(xet_.aborts, 1);
}

}  // namespace
}  // namespace vellox_razod_agent::huggingface_xet
