/*
 * Drives the HTTP origin adapter against a scripted fake origin and checks which requests go out,
 * which replies are accepted and which error each refusal carries. A test publishes a file or
 * installs a handler, builds an adapter from the fixture's settings, then calls it directly or
 * through the staging store, and finally reads back the recorded requests. Reply filters edit the
 * fake's normal answer, while handlers build the whole answer. Both stay installed until replaced,
 * so the order of installing, clearing requests and calling matters. Tests without the fixture
 * cover construction, URLs and header parsing and use no fake origin.
 */
#include "vellox-razod-agent/src/transfer/huggingface_http/huggingface_http.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/testing/fake_origin.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/testing/memory_adapter.hpp"

namespace vellox_razod_agent::huggingface_http {
namespace {

namespace fs = std::filesystem;
using origin_transfer::OriginPlan;
using origin_transfer::OriginStagingError;
using origin_transfer::OriginStagingFailure;
using origin_transfer::OriginStagingStore;
using origin_transfer::testing::make_file;
using origin_transfer::testing::make_plan;
using origin_transfer::testing::progress_for;
using testing::FakeFile;
using testing::FakeOrigin;
using testing::FakeReply;
using testing::SeenRequest;
using E = OriginAdapterError;

const std::string REPO = "owner/model";
// Forty lowercase hex digits, the form the Hub routes are given here. The construction test
// derives bad revisions from this shape: substr(1) leaves 39 digits, and forty uppercase letters
// are refused too.
const std::string REV = "0123456789abcdef0123456789abcdef01234567";
const std::string SESSION(32, 'd');

// Builds repeatable content whose bytes show their position. Since 13 and 31 share no factor, the
// pattern repeats only after 31 bytes: offsets 0, 1, 2, 3 add 0, 13, 26, 8 to the seed. A resume
// that splices in bytes from the wrong offset therefore changes the digest unless the shift is a
// multiple of 31.
std::string content_of(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + (i * 13) % 31);
  return text;
}

// Collects what a read delivers. Tests check that it stays empty after a refusal, which shows that
// no body bytes were handed on before the reply was judged.
class StringWriter final : public origin_transfer::ByteWriter {
 public:
  void write_all(base::ByteView data) override { text.append(base::as_chars(data)); }
  std::string text;
};

// Turns a call into a comparable value: the adapter's error code if it threw, nullopt if it
// returned. Only OriginAdapterFailure is caught, so another exception type escapes and fails the
// test instead of passing for an expected error. The call's own result is dropped, so tests that
// need it assign it inside the lambda.
template <typename F>
std::optional<E> adapter_error(F&& f) {
  try {
    f();
  } catch (const origin_transfer::OriginAdapterFailure& failure) {
    return failure.error();
  }
  return std::nullopt;
}

// Gives each test its own temporary directory, fake origin and settings. Tests may edit settings_
// before calling adapter(), which reads them at that moment.
class HubAdapter : public ::testing::Test {
 protected:
  HubAdapter() : hub_(dir_.path()) {}

  // Registers the content with the fake and returns the matching file description, so that both
  // sides agree on size and digest. Ordinals count up from 0 in publishing order. Content passed
  // inside the FakeFile argument is overwritten; that argument is for delivery options such as
  // via_cdn.
  OriginFile publish(const std::string& path, const std::string& content, FakeFile file = {}) {
    file.content = content;
    hub_.add_file(REPO, REV, path, file);
    OriginFile origin = make_file(files_++, path, content);
    return origin;
  }
  // Builds a new adapter on each call from the current settings_. Tests that close, cancel or run
  // calls in parallel must keep the returned pointer, because a second call gives them a different
  // adapter.
  std::shared_ptr<HuggingFaceHttpAdapter> adapter(std::optional<std::string> token = {}) {
    return HuggingFaceHttpAdapter::create(settings_, REPO, REV, std::move(token));
  }

  // Declaration order matters from here on: hub_ is constructed with dir_'s path and settings_ is
  // taken from hub_. Members are destroyed in reverse, so the directory outlives the fake that was
  // given its path.
  base::testing::TempDir dir_;
  FakeOrigin hub_;
  OriginSettings settings_ = hub_.settings();
  std::uint64_t files_ = 0;
};

// Runs the whole path for a small repository: plan, staging, transfer and verified files, then the
// headers of the requests this caused. The token must show up on Hub requests and be absent on the
// content host.
TEST_F(HubAdapter, StagesAPinnedThreeFileRepositoryWithOneFileThroughTheContentHost) {
  const std::string weights = content_of(3 << 20, 'w');
  const std::vector<OriginFile> files = {
      publish("config.json", "{\"model_type\":\"test\"}"),
      publish("model.safetensors", weights, {.via_cdn = true}),
      publish("tokenizer/vocab.txt", content_of(70000, 'v')),
  };
  const auto hub = adapter("hub-secret-token");
  const OriginPlan plan = make_plan(files, REPO, REV);
  fs::create_directories(dir_.path() / "staging");
  const OriginStagingStore store = OriginStagingStore::open(dir_.path() / "staging");
  const std::atomic<bool> cancel = false;
  for (const OriginFile& file : files) {
    const auto staged = store.stage_file_with_cancel(
        SESSION, plan, file, progress_for(SESSION, file, 0, "huggingface:http"), *hub,
        "origin-" + std::to_string(file.ordinal), cancel);
    EXPECT_EQ(staged.downloaded_bytes, file.bytes);
  }
  for (const OriginFile& file : files) {
    // Asks the store for the verified path and hashes the file again, so the check does not rest
    // on the digest work done during staging.
    const fs::path path = store.verified_path(SESSION, file);
    EXPECT_EQ(base::sha256_hex(*base::read_file_bounded(path, 1 << 30)), file.sha256);
  }

  bool cdn_seen = false;
  // Both hosts record into the same list, so one loop can check the shared headers first and then
  // branch on the host for the token.
  for (const SeenRequest& request : hub_.requests()) {
    EXPECT_EQ(request.header("accept-encoding"), "identity");
    EXPECT_EQ(request.header("user-agent"), "vellox-razod-agent/0.0.0");
    if (request.host == testing::HUB_HOST) {
      EXPECT_EQ(request.header("authorization"), "Bearer hub-secret-token");
      EXPECT_TRUE(request.target.starts_with("/owner/model/resolve/" + REV + "/"));
    } else {
      // The token never reaches the content host.
      cdn_seen = true;
      EXPECT_EQ(request.host, testing::CDN_HOST);
      EXPECT_FALSE(request.header("authorization"));
    }
    if (request.method == "GET") {
      // Each file is fetched whole, in one request per hop.
      std::uint64_t size = weights.size();
      for (const OriginFile& file : files) {
        if (request.target.ends_with(file.origin_path)) size = file.bytes;
      }
      EXPECT_EQ(request.header("range"), "bytes=0-" + std::to_string(size - 1)) << request.target;
    }
  }
  // Without this the token check on the content host could pass by never running.
  EXPECT_TRUE(cdn_seen);
}

// Two hosts are accepted as redirect targets. The refused ones differ in one respect each: a host
// that merely ends in the letters hub.test, a permitted name used as a prefix of another domain,
// plain http, user information in the URL, and a fragment.
TEST_F(HubAdapter, RedirectsOnlyToTheHubsOwnHosts) {
  const std::string content = content_of(5000, 'r');
  struct Case {
    std::string location;
    std::optional<E> error;
  };
  const std::string sha = base::sha256_hex(base::as_bytes(content));
  for (const Case& c : std::vector<Case>{
           {"https://cdn.hub.test/blobs/" + sha, std::nullopt},
           {"https://cas.hfshort.test/blobs/" + sha, std::nullopt},
           {"https://evilhub.test/blobs/" + sha, E::Integrity},
           {"https://hfshort.test.evilhub.test/x", E::Integrity},
           {"http://cdn.hub.test/blobs/" + sha, E::Integrity},
           {"https://user@cdn.hub.test/blobs/" + sha, E::Integrity},
           {"https://cdn.hub.test/blobs/" + sha + "#frag", E::Integrity},
       }) {
    hub_.clear_requests();
    // The redirect must not declare the linked size here. A HEAD ends at a redirect that does, and
    // the Location under test would then never be followed or judged. The running count in the
    // name gives each case a file of its own.
    const OriginFile file = publish("f" + std::to_string(files_) + ".bin", content,
                                    {.via_cdn = true, .linked_size_on_redirect = false});
    const std::string location = c.location;
    hub_.set_reply_filter([location](const SeenRequest&, FakeReply& reply) {
      // Only an existing Location is rewritten, so a reply without one, such as the content
      // itself, passes through unchanged.
      for (auto& [name, value] : reply.headers) {
        if (name == "Location") value = location;
      }
    });
    EXPECT_EQ(adapter_error([&] { adapter()->head(file); }), c.error) << c.location;
    StringWriter writer;
    EXPECT_EQ(adapter_error([&] { adapter()->read_range(file, 0, 10, "r1", writer); }), c.error)
        << c.location;
    if (c.error) {
      // Getting the right error is not enough: the refusal has to come before any connection to
      // the target, so the record may hold Hub requests only.
      for (const SeenRequest& request : hub_.requests()) {
        EXPECT_EQ(request.host, testing::HUB_HOST) << "followed to " << c.location;
      }
    } else {
      EXPECT_EQ(writer.text, content.substr(0, 10));
    }
  }
}

// HEAD and range reads share the mapping for the listed codes. They differ for a status outside
// it: 418 is Io for a HEAD but Integrity for a read.
TEST_F(HubAdapter, StatusCodesMapToAdapterErrors) {
  const OriginFile file = publish("model.bin", content_of(1000, 's'));
  struct Case {
    int status;
    E head;
    E read;
  };
  for (const Case& c : std::vector<Case>{{400, E::Invalid, E::Invalid},
                                         {416, E::Invalid, E::Invalid},
                                         {401, E::Unauthorized, E::Unauthorized},
                                         {403, E::Unauthorized, E::Unauthorized},
                                         {404, E::Missing, E::Missing},
                                         {429, E::Stalled, E::Stalled},
                                         {503, E::Stalled, E::Stalled},
                                         {418, E::Io, E::Integrity}}) {
    const int status = c.status;
    // The status is captured by value because the filter stays installed on the fake after this
    // iteration's variable has gone.
    hub_.set_reply_filter(
        [status](const SeenRequest&, FakeReply& reply) { reply.status = status; });
    EXPECT_EQ(adapter_error([&] { adapter()->head(file); }), c.head) << c.status;
    StringWriter writer;
    EXPECT_EQ(adapter_error([&] { adapter()->read_range(file, 0, 100, "r", writer); }), c.read)
        << c.status;
    // The body of an error reply must not reach the writer, or it would end up among the file's
    // bytes.
    EXPECT_TRUE(writer.text.empty());
  }
}

// A reply header is compared with the file only when it has a recognised form. An ETag of another
// shape is ignored, whereas a recognised digest that differs, or a linked size that is wrong or
// unreadable, is an Integrity error.
TEST_F(HubAdapter, HeadChecksTheDeclaredSizeAndDigests) {
  const std::string content = content_of(4096, 'h');
  const std::string sha = base::sha256_hex(base::as_bytes(content));
  OriginFile file = publish("model.bin", content);
  using Filter = std::function<void(const SeenRequest&, FakeReply&)>;
  // Replaces a header of exactly this name or appends it when absent, so a reply does not end up
  // with two values for one spelling. The name comparison is case-sensitive.
  const auto set_header = [](FakeReply& reply, const std::string& name, const std::string& value) {
    for (auto& [n, v] : reply.headers) {
      if (n == name) {
        v = value;
        return;
      }
    }
    reply.headers.emplace_back(name, value);
  };
  struct Case {
    const char* what;
    Filter filter;
    std::optional<E> error;
  };
  const std::vector<Case> cases = {
      {"40-digit etag ignored",
       [&](const SeenRequest&, FakeReply& r) { set_header(r, "ETag", "\"" + REV + "\""); },
       std::nullopt},
      {"sha256-prefixed other digest",
       [&](const SeenRequest&, FakeReply& r) {
         set_header(r, "ETag", "\"sha256:" + std::string(64, 'a') + "\"");
       },
       E::Integrity},
      {"uppercase digest ignored",
       [&](const SeenRequest&, FakeReply& r) {
         std::string upper = sha;
         for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
         set_header(r, "ETag", upper);
       },
       std::nullopt},
      {"linked size differs",
       [&](const SeenRequest&, FakeReply& r) { set_header(r, "x-linked-size", "4095"); },
       E::Integrity},
      {"linked size malformed",
       [&](const SeenRequest&, FakeReply& r) { set_header(r, "x-linked-size", "-4096"); },
       E::Integrity},
      {"xet hash on a file without one",
       [&](const SeenRequest&, FakeReply& r) { set_header(r, "x-xet-hash", std::string(64, 'b')); },
       E::Integrity},
  };
  for (const Case& c : cases) {
    hub_.set_reply_filter(c.filter);
    EXPECT_EQ(adapter_error([&] { adapter()->head(file); }), c.error) << c.what;
  }
  // Takes out the last case's filter, which adds x-xet-hash, because the next check needs answers
  // without that header. It also drops the filter's references to this test's locals.
  hub_.set_reply_filter({});
  // A file with a Xet id whose answers never carry "x-xet-hash".
  file.xet_file_id = std::string(64, 'c');
  EXPECT_EQ(adapter_error([&] { adapter()->head(file); }), E::Integrity);
}

// Covers when a HEAD may stop at a redirect, when it has to go on, and how many hops a request may
// take. The request list is cleared before each part whose count is checked.
TEST_F(HubAdapter, RedirectChains) {
  const std::string content = content_of(2048, 'c');
  const OriginFile linked = publish("linked.bin", content, {.via_cdn = true});
  // A redirect that declares the size (and the Xet hash a Xet file needs) ends the HEAD there.
  hub_.clear_requests();
  EXPECT_EQ(adapter()->head(linked).bytes, content.size());
  // One request means that the size came from the redirect itself and the content host was not
  // contacted.
  EXPECT_EQ(hub_.requests().size(), 1u);

  OriginFile xet = publish("xet.bin", content, {.via_cdn = true});
  xet.xet_file_id = std::string(64, 'e');
  // Adds the hash on the Hub's hop only. That hop then declares both the size and the hash, so the
  // HEAD can still end after one request.
  hub_.set_reply_filter([](const SeenRequest& request, FakeReply& reply) {
    if (request.host == testing::HUB_HOST)
      reply.headers.emplace_back("x-xet-hash", std::string(64, 'e'));
  });
  hub_.clear_requests();
  EXPECT_EQ(adapter()->head(xet).xet_file_id, xet.xet_file_id);
  EXPECT_EQ(hub_.requests().size(), 1u);

  // Two hops that disagree on the linked size.
  const OriginFile unlinked =
      publish("unlinked.bin", content, {.via_cdn = true, .linked_size_on_redirect = false});
  hub_.set_reply_filter([](const SeenRequest& request, FakeReply& reply) {
    reply.headers.emplace_back("x-linked-size", request.host == testing::CDN_HOST ? "1" : "2048");
    if (request.host == testing::HUB_HOST) {
      for (auto& [name, value] : reply.headers) {
        if (name == "x-linked-size") value = "2047";
      }
    }
  });
  EXPECT_EQ(adapter_error([&] { adapter()->head(unlinked); }), E::Integrity);

  // A redirect loop: the sixth answer is again a redirect, and no seventh request goes out.
  const OriginFile looping = publish("loop.bin", content);
  hub_.set_reply_filter([](const SeenRequest& request, FakeReply& reply) {
    reply.status = 302;
    // Each answer appends another x, so no target repeats and the chain can only be stopped by
    // counting hops. Replacing the whole header list also leaves no declared size, which would end
    // the HEAD at the first redirect.
    reply.headers = {{"Location", "https://cdn.hub.test" + request.target + "x"}};
  });
  hub_.clear_requests();
  EXPECT_EQ(adapter_error([&] { adapter()->head(looping); }), E::Invalid);
  // Six requests are the first one plus five followed redirects. The limit belongs to the
  // exchange, and the range read below has to reach the same count.
  EXPECT_EQ(hub_.requests().size(), 6u);
  hub_.clear_requests();
  StringWriter writer;
  EXPECT_EQ(adapter_error([&] { adapter()->read_range(looping, 0, 5, "r", writer); }), E::Invalid);
  EXPECT_EQ(hub_.requests().size(), 6u);
}

// Adapter ranges are half-open while Content-Range is inclusive: a read of 10 to 20 delivers ten
// bytes and must be answered with bytes 10-19/10000.
TEST_F(HubAdapter, RangeReadsNeedAnExactContentRange) {
  const std::string content = content_of(10000, 'g');
  const OriginFile file = publish("model.bin", content);
  StringWriter whole;
  // The whole file answered with 200 is accepted; a part of it answered with 200 is not.
  hub_.set_reply_filter([](const SeenRequest&, FakeReply& reply) {
    // Clearing the headers as well removes Content-Range, so the adapter has only the status and
    // the requested range to judge by.
    reply.status = 200;
    reply.headers.clear();
  });
  EXPECT_EQ(adapter()->read_range(file, 0, 10000, "r", whole), 10000u);
  EXPECT_EQ(whole.text, content);
  StringWriter part;
  EXPECT_EQ(adapter_error([&] { adapter()->read_range(file, 0, 10, "r", part); }), E::Integrity);

  // The three near misses are an unknown total, an end one byte too far, and a total one byte
  // larger than the file's 10000. Each must be refused before a byte is written.
  for (const std::string range : {"bytes 10-19/*", "bytes 10-20/10000", "bytes 10-19/10001"}) {
    hub_.set_reply_filter([range](const SeenRequest&, FakeReply& reply) {
      reply.headers = {{"Content-Range", range}};
    });
    StringWriter writer;
    EXPECT_EQ(adapter_error([&] { adapter()->read_range(file, 10, 20, "r", writer); }),
              E::Integrity)
        << range;
    EXPECT_TRUE(writer.text.empty()) << range;
  }
  hub_.set_reply_filter({});
  StringWriter writer;
  EXPECT_EQ(adapter()->read_range(file, 10, 20, "r", writer), 10u);
  EXPECT_EQ(writer.text, content.substr(10, 10));
  // Arguments are checked before any request.
  EXPECT_EQ(adapter_error([&] { adapter()->read_range(file, 5, 5, "r", writer); }), E::Invalid);
  // The end may equal the file size but not pass it: 10000 was accepted above and 10001 is
  // refused.
  EXPECT_EQ(adapter_error([&] { adapter()->read_range(file, 0, 10001, "r", writer); }), E::Invalid);
  // The range itself is valid here. The space in the request id is what makes the call fail.
  EXPECT_EQ(adapter_error([&] { adapter()->read_range(file, 0, 1, "bad id", writer); }),
            E::Invalid);
}

// Uses a limit of one second against pauses of four, first in the middle of a body and then before
// the response head. The three attempts share one store, so each continues from what the one
// before made durable.
TEST_F(HubAdapter, WaitsLongerThanTheLimitAreStalled) {
  // Has to precede the first stage() call, because the adapter is built from settings_ inside it.
  settings_.chunk_timeout = std::chrono::seconds(1);
  const std::string content = content_of(200000, 't');
  const OriginFile file = publish("slow.bin", content);
  const OriginPlan plan = make_plan({file}, REPO, REV);
  fs::create_directories(dir_.path() / "staging");
  const OriginStagingStore store = OriginStagingStore::open(dir_.path() / "staging");
  const std::atomic<bool> cancel = false;
  // Makes one attempt that claims `completed` bytes as recorded progress. The adapter is a
  // temporary that lives until the call returns, so each attempt starts with a new one.
  const auto stage = [&](std::uint64_t completed) {
    return store.stage_file_with_cancel(SESSION, plan, file,
                                        progress_for(SESSION, file, completed, "huggingface:http"),
                                        *adapter(), "origin-0", cancel);
  };

  // A body that stops after 50000 bytes: Stalled, and the bytes so far are durable.
  hub_.set_reply_filter([](const SeenRequest& request, FakeReply& reply) {
    // Only GET is slowed, so a HEAD is answered at once and the timeout can only come from the
    // transfer.
    if (request.method == "GET") {
      reply.stall_after = 50000;
      reply.stall = std::chrono::seconds(4);
    }
  });
  try {
    stage(0);
    ADD_FAILURE() << "a stalled body staged";
  } catch (const OriginStagingFailure& failure) {
    // The error carries the durable byte count as well as the cause. That number is what the next
    // attempt is given as its progress.
    EXPECT_EQ(failure.error(), OriginStagingError::interrupted(E::Stalled, 50000));
  }
  // A server that accepts the GET and never sends its head.
  hub_.set_reply_filter([](const SeenRequest& request, FakeReply& reply) {
    if (request.method == "GET") reply.head_delay = std::chrono::seconds(4);
  });
  try {
    stage(50000);
    ADD_FAILURE() << "a silent server staged";
  } catch (const OriginStagingFailure& failure) {
    // This attempt received nothing, so the count stays at the 50000 bytes it began with and does
    // not fall back to zero.
    EXPECT_EQ(failure.error(), OriginStagingError::interrupted(E::Stalled, 50000));
  }
  hub_.set_reply_filter({});
  hub_.clear_requests();
  // Only the missing part is counted: 200000 - 50000 = 150000. The digest check below then proves
  // that the two parts join correctly.
  EXPECT_EQ(stage(50000).downloaded_bytes, 150000u);
  EXPECT_EQ(hub_.requests().back().header("range"), "bytes=50000-199999");
  EXPECT_EQ(base::sha256_hex(*base::read_file_bounded(store.verified_path(SESSION, file), 1 << 20)),
            file.sha256);
}

TEST_F(HubAdapter, AFullDiskIsStorage) {
  const OriginFile file = publish("big.bin", content_of(1 << 20, 'd'));
  fs::create_directories(dir_.path() / "staging");
  const OriginStagingStore store = OriginStagingStore::open(dir_.path() / "staging");
  // The fault is limited to paths containing .part, so it hits the partial file and not other
  // files that are written. ENOSPC has to surface as Storage, apart from the network errors.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Write, .nth = 2, .path_contains = ".part", .error = ENOSPC});
  const std::atomic<bool> cancel = false;
  try {
    store.stage_file_with_cancel(SESSION, make_plan({file}, REPO, REV), file,
                                 progress_for(SESSION, file, 0, "huggingface:http"), *adapter(),
                                 "origin-0", cancel);
    ADD_FAILURE() << "staged onto a full disk";
  } catch (const OriginStagingFailure& failure) {
    EXPECT_EQ(failure.error().kind, OriginStagingError::Kind::Interrupted);
    EXPECT_EQ(failure.error().adapter, E::Storage);
  }
  // Faults are set through a free function and not on an object of this test, so they must be
  // taken back here or a later test that writes a partial file could meet them.
  base::clear_fs_faults();
  const auto paths = store.file_paths(SESSION, file);
  // An interrupted transfer must not leave anything under the final name.
  EXPECT_FALSE(fs::exists(paths.final_path));
}

// A read blocked on a silent body must end promptly when another thread closes the adapter or
// cancels the read by its id. Both ways report Cancelled for that read.
TEST_F(HubAdapter, CloseAndCancelStopARead) {
  const OriginFile file = publish("slow.bin", content_of(100000, 'k'));
  hub_.set_reply_filter([](const SeenRequest&, FakeReply& reply) {
    reply.stall_after = 1000;
    reply.stall = std::chrono::seconds(20);
  });
  for (const bool by_close : {true, false}) {
    // Each round needs its own adapter, since the one closed in the first round refuses further
    // work.
    const auto hub = adapter();
    std::thread stopper([&] {
      // Gives the read time to start and reach the stall. A cancel that came before the read was
      // registered would find no such id in flight.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (by_close) {
        hub->close();
      } else {
        hub->cancel("read-1");
      }
    });
    StringWriter writer;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(adapter_error([&] { hub->read_range(file, 0, 100000, "read-1", writer); }),
              E::Cancelled);
    // The body pauses for 20 seconds, so returning within 5 shows that the read was woken and did
    // not sit out the pause.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    stopper.join();
    if (by_close) {
      // Closing is permanent. The read in progress got Cancelled, but calls made afterwards get
      // Closed.
      EXPECT_EQ(adapter_error([&] { hub->capabilities(); }), E::Closed);
      EXPECT_EQ(adapter_error([&] { hub->head(file); }), E::Closed);
      hub->close();  // idempotent
    }
  }
  // Cancelling an id that is not in flight is no error.
  adapter()->cancel("nothing-here");
}

// A second operation is refused with Io while one is running; it is not queued. The running read
// must be unaffected by the refusals and still deliver its whole body.
TEST_F(HubAdapter, UnderNativeCustodyOneOperationRunsAtATime) {
  const std::string content = content_of(50000, 'n');
  const OriginFile file = publish("native.bin", content);
  hub_.set_reply_filter([](const SeenRequest& request, FakeReply& reply) {
    if (request.method == "GET") {
      // The pause lasts 2 seconds and the competing calls start after about 700 ms, so they fall
      // inside the running read. Only GET pauses, which keeps the final HEAD quick.
      reply.stall_after = 1000;
      reply.stall = std::chrono::seconds(2);
    }
  });
  origin::OriginPlan plan;
  plan.provider = origin::OriginProvider::HuggingFace;
  plan.repository = REPO;
  plan.resolved_commit = REV;
  const auto native = HuggingFaceHttpAdapter::new_native(settings_, plan, std::nullopt, true);
  StringWriter first;
  // The reader thread alone writes to `first` until join(), and its text is looked at only after
  // that.
  std::thread reader(
      [&] { EXPECT_EQ(native->read_range(file, 0, 50000, "read-1", first), 50000u); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(adapter_error([&] { native->head(file); }), E::Io);
  StringWriter second;
  EXPECT_EQ(adapter_error([&] { native->read_range(file, 0, 10, "read-2", second); }), E::Io);
  reader.join();
  EXPECT_EQ(first.text, content);
  EXPECT_EQ(native->head(file).bytes, 50000u);  // free again
}

// The adapter id names the route that was chosen, and the route follows from the factory and the
// plan's provider. One plan is edited step by step, so fields not set again carry over from the
// step before.
TEST(HttpOriginAdapter, IdentityAndRangeLimitByRoute) {
  OriginSettings settings;
  settings.hub_host = "hub.test";
  settings.quarn_api_host = "quarn.test";
  settings.coordination_host = "coordination.test";
  const std::string digest(64, 'a');
  const auto hub = HuggingFaceHttpAdapter::create(settings, REPO, REV, std::nullopt);
  EXPECT_EQ(hub->adapter_id(), "huggingface:http");
  EXPECT_EQ(hub->maximum_range_bytes(), std::nullopt);
  const auto installed = HuggingFaceHttpAdapter::installed_runtime(settings, REPO, REV);
  EXPECT_EQ(installed->adapter_id(), "huggingface:http");

  origin::OriginPlan plan;
  plan.provider = origin::OriginProvider::HuggingFace;
  plan.repository = REPO;
  plan.resolved_commit = REV;
  const auto native = HuggingFaceHttpAdapter::new_native(settings, plan, std::nullopt, true);
  EXPECT_EQ(native->adapter_id(), "huggingface:http");
  // The native adapter caps a range at 16 MiB, 16 * 1048576 = 16777216, while the one from
  // create() has no cap. Code that splits a file into ranges has to ask for this value.
  EXPECT_EQ(native->maximum_range_bytes(), 16777216u);

  plan.provider = origin::OriginProvider::QuarnModule;
  plan.repository = "quarn/harbor-lantern-1";
  // Module plans are pinned by a 64-digit digest, not by a 40-digit commit. The runtime plan below
  // keeps the same value.
  plan.resolved_commit = digest;
  EXPECT_EQ(HuggingFaceHttpAdapter::new_native(settings, plan, std::nullopt, false)->adapter_id(),
            "vellox:module-http");
  // The plan was accepted with a lowercase name, so the capital H is the only reason for this
  // refusal.
  plan.repository = "quarn/Harbor-lantern-1";
  EXPECT_EQ(adapter_error([&] { HuggingFaceHttpAdapter::new_native(settings, plan, {}, false); }),
            E::Invalid);
  plan.provider = origin::OriginProvider::QuarnRuntime;
  plan.repository = "runtimes/granite-frames-5307-kx42";
  EXPECT_EQ(HuggingFaceHttpAdapter::new_native(settings, plan, std::nullopt, false)->adapter_id(),
            "vellox:runtime-http");
  // This provider has no path through new_native. Its adapter comes from installed_runtime, used
  // above.
  plan.provider = origin::OriginProvider::InstalledRuntime;
  EXPECT_EQ(adapter_error([&] { HuggingFaceHttpAdapter::new_native(settings, plan, {}, false); }),
            E::Invalid);
  EXPECT_EQ(HuggingFaceHttpAdapter::quarn_module_relay(settings, "quarn/willow-shim-layer-a2",
                                                       digest, std::string(64, 'b'))
                ->adapter_id(),
            "vellox:module-peer-relay");
}

// Malformed repositories, revisions, tokens and base URLs are turned down when the adapter is
// built, before they could become part of a URL or a header.
TEST(HttpOriginAdapter, ConstructionRefusesMalformedInput) {
  OriginSettings settings;
  settings.hub_host = "hub.test";
  struct Case {
    std::string repository;
    std::string revision;
    std::optional<std::string> token;
  };
  // Each row has one bad field and otherwise valid ones. The repositories have too few or too many
  // parts, an empty owner, a leading dot or an owner of 97 characters; the tokens are empty,
  // contain a control character or have 4097 characters.
  for (const Case& c : std::vector<Case>{{"owner", REV, {}},
                                         {"a/b/c", REV, {}},
                                         {"/model", REV, {}},
                                         {".owner/model", REV, {}},
                                         {std::string(97, 'a') + "/m", REV, {}},
                                         {REPO, REV.substr(1), {}},
                                         {REPO, std::string(40, 'A'), {}},
                                         {REPO, REV, std::string("")},
                                         {REPO, REV, std::string("tab\there")},
                                         {REPO, REV, std::string(4097, 't')}}) {
    EXPECT_EQ(adapter_error([&] {
                HuggingFaceHttpAdapter::create(settings, c.repository, c.revision, c.token);
              }),
              E::Invalid)
        << c.repository << " " << c.revision;
  }
  // A base must be just the scheme and the configured host. Even an explicit :443, which is the
  // default for https, is refused, as are an extra path, plain http, user information and another
  // host.
  for (const char* base : {"https://hub.test:443/", "https://hub.test/x/", "http://hub.test/",
                           "https://user@hub.test/", "https://other.test/"}) {
    EXPECT_EQ(adapter_error([&] {
                HuggingFaceHttpAdapter::build(settings, REPO, REV, {}, base,
                                              HttpOriginEndpoint::Hub, false);
              }),
              E::Invalid)
        << base;
  }
}

// URLs are built from the origin path, but its treatment depends on the endpoint: the Hub takes a
// path that needs escaping, and the module relay takes a digest.
TEST(HttpOriginAdapter, FileUrlsByEndpoint) {
  OriginSettings settings;
  settings.hub_host = "hub.test";
  settings.quarn_api_host = "quarn.test";
  settings.coordination_host = "coordination.test";
  const std::string digest(64, 'a');
  OriginFile file = make_file(0, "sub dir/model#1.gguf", "x");
  const auto hub = HuggingFaceHttpAdapter::create(settings, REPO, REV, std::nullopt);
  // The slash stays a separator while the space becomes %20 and the # becomes %23. Left as it is,
  // the # would start a fragment and cut off the rest of the name.
  EXPECT_EQ(hub->file_url(file),
            "https://hub.test/owner/model/resolve/" + REV + "/sub%20dir/model%231.gguf");
  const auto relay = HuggingFaceHttpAdapter::quarn_module_relay(settings, "quarn/harbor-lantern-1",
                                                                digest, std::string(64, 'b'));
  file.origin_path = std::string(64, 'f');
  // The repository's leading "quarn/" is dropped, because the fixed part of the relay path already
  // contains it.
  EXPECT_EQ(relay->file_url(file), "https://coordination.test/v1/quarn/modules/harbor-lantern-1/" +
                                       digest + "/assets/" + std::string(64, 'f'));
  // This value would form a valid URL segment, so the refusal shows that the relay insists on the
  // digest form.
  file.origin_path = "not-a-digest";
  EXPECT_EQ(adapter_error([&] { relay->file_url(file); }), E::Invalid);
}

TEST(HttpOriginHeaders, NumbersAndDigests) {
  using Headers = base::http_client::Headers;
  const std::string digest(64, 'a');
  struct U64 {
    std::string value;
    std::optional<std::uint64_t> result;
    bool error;
  };
  // A leading plus sign is accepted but a minus, a space or a missing digit is not. The last two
  // rows lie on either side of the 64-bit limit: 2^64 - 1 is read exactly, and one more is an
  // error, not a wrapped 0.
  for (const U64& c : std::vector<U64>{{"42", 42, false},
                                       {"+42", 42, false},
                                       {"+", {}, true},
                                       {"-1", {}, true},
                                       {"", {}, true},
                                       {"4 2", {}, true},
                                       {"18446744073709551615", UINT64_MAX, false},
                                       {"18446744073709551616", {}, true}}) {
    // The header is stored in mixed case and looked up in lowercase, so the rows that succeed also
    // show that lookup ignores case.
    const Headers headers = {{"X-Linked-Size", c.value}};
    std::optional<std::uint64_t> result;
    const auto error = adapter_error([&] { result = header_u64(headers, "x-linked-size"); });
    EXPECT_EQ(error.has_value(), c.error) << c.value;
    if (!c.error) {
      EXPECT_EQ(result, c.result) << c.value;
    }
  }
  struct Digest {
    std::string value;
    std::optional<std::string> result;
  };
  // Quotes and a sha256: prefix are stripped. A weak tag, a 40-digit value and uppercase digits
  // yield no digest but also no error, so callers can treat them as an absent header.
  for (const Digest& c : std::vector<Digest>{{"\"" + digest + "\"", digest},
                                             {"sha256:" + digest, digest},
                                             {"W/\"" + digest + "\"", {}},
                                             {std::string(40, 'a'), {}},
                                             {std::string(64, 'A'), {}}}) {
    EXPECT_EQ(header_digest({{"ETag", c.value}}, "etag"), c.result) << c.value;
  }
  // A control character is different from an unfamiliar tag: it makes the header itself invalid
  // and is an error.
  EXPECT_EQ(adapter_error([&] { header_digest({{"ETag", "\x01"}}, "etag"); }), E::Integrity);
}

// Starts from a reply that is accepted and changes one header at a time, so each refusal can be
// traced to that header.
TEST(HttpOriginRelay, PeerResponseIdentification) {
  using Headers = base::http_client::Headers;
  const std::string sha(64, 'a'), peer(64, 'b'), excluded(64, 'c'), revision(64, 'd');
  const Headers good = {{"X-Vellox-K2K-Peer", peer},
                        {"X-Vellox-Source", "peer-relay"},
                        {"ETag", "\"" + sha + "\""},
                        {"X-Vellox-Transport-Revision", revision},
                        {"Content-Type", "application/octet-stream"}};
  const auto check = [&](const Headers& headers, std::optional<std::string> rev) {
    return adapter_error([&] { validate_peer_response(headers, sha, excluded, rev); });
  };
  EXPECT_EQ(check(good, revision), std::nullopt);
  // Copies the good headers without `name` and appends it again only if a value is given. Passing
  // nullopt thus tests a missing header, and passing a value tests a wrong one.
  const auto with = [&](const std::string& name, std::optional<std::string> value) {
    Headers headers;
    for (const auto& [n, v] : good) {
      if (n != name) headers.emplace_back(n, v);
    }
    if (value) headers.emplace_back(name, *value);
    return headers;
  };
  // The excluded peer has a well-formed id. It is refused because the relay was told not to use
  // that peer.
  EXPECT_EQ(check(with("X-Vellox-K2K-Peer", excluded), revision), E::Integrity);
  EXPECT_EQ(check(with("X-Vellox-K2K-Peer", std::nullopt), revision), E::Integrity);
  EXPECT_EQ(check(with("X-Vellox-Source", "origin"), revision), E::Integrity);
  EXPECT_EQ(check(with("ETag", std::nullopt), revision), E::Integrity);
  // The module relay names no transport revision; the public-artifact relay must.
  EXPECT_EQ(check(with("X-Vellox-Transport-Revision", std::nullopt), std::nullopt), std::nullopt);
  EXPECT_EQ(check(with("X-Vellox-Transport-Revision", std::nullopt), revision), E::Integrity);
  // The media type is compared as a whole, so even a parameter that leaves the type unchanged is
  // refused.
  EXPECT_EQ(check(with("Content-Type", "application/octet-stream; charset=binary"), revision),
            E::Integrity);
}

// Adds nothing to the fixture. It only puts the relay test under a suite name of its own.
class RelayAdapter : public HubAdapter {};

TEST_F(RelayAdapter, ModuleAssetsComeOnlyFromAnotherPeerWithoutRedirects) {
  const std::string content = content_of(3000, 'm');
  const std::string sha = base::sha256_hex(base::as_bytes(content));
  const std::string digest(64, 'a'), me(64, 'b'), other(64, 'c');
  std::string serving_peer = other;
  int status = 200;
  // The handler captures serving_peer and status by reference, so assigning to them later changes
  // the next answers without installing a new handler. They are declared first so that they exist
  // when it is created.
  hub_.set_handler([&](const SeenRequest& request) {
    FakeReply reply;
    reply.status = status;
    if (status == 302) {
      // The target is on the relay's own host, so the refusal below is about redirecting at all
      // and not about where it leads.
      reply.headers = {{"Location", "https://coordination.test/elsewhere"}};
      return reply;
    }
    reply.headers = {{"X-Vellox-K2K-Peer", serving_peer},
                     {"X-Vellox-Source", "peer-relay"},
                     {"ETag", "\"" + sha + "\""}};
    if (request.method == "GET") {
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes 0-2999/3000");
      reply.body = content;
    } else {
      // A HEAD reply has no body, so the size must be declared separately for the adapter to have
      // one to check.
      reply.content_length = content.size();
    }
    return reply;
  });
  const auto relay =
      HuggingFaceHttpAdapter::quarn_module_relay(settings_, "quarn/harbor-lantern-1", digest, me);
  OriginFile file = make_file(0, "module.zip", content);
  // The relay addresses assets by digest, so the origin path has to be the content's SHA-256. The
  // readable name does not appear in the URL.
  file.origin_path = sha;
  EXPECT_EQ(relay->head(file).bytes, 3000u);
  StringWriter writer;
  EXPECT_EQ(relay->read_range(file, 0, 3000, "relay-1", writer), 3000u);
  EXPECT_EQ(writer.text, content);
  const SeenRequest seen = hub_.requests().back();
  EXPECT_EQ(seen.target, "/v1/quarn/modules/harbor-lantern-1/" + digest + "/assets/" + sha);
  // The caller's own id goes out as the peer to exclude. The reply is checked against it as well,
  // as the next step shows.
  EXPECT_EQ(seen.header("x-vellox-exclude-peer"), me);

  serving_peer = me;  // the relay answered from the excluded peer
  EXPECT_EQ(adapter_error([&] { relay->head(file); }), E::Integrity);
  serving_peer = other;
  status = 302;
  EXPECT_EQ(adapter_error([&] { relay->head(file); }), E::Integrity);
}

TEST(HttpOriginRelay, PublicArtifactRelayRefusesDirectPullsAndLargeAssets) {
  OriginSettings settings;
  settings.coordination_host = "coordination.test";
  transport::TransportPlan plan;
  origin::OriginPlan origin_plan;
  origin_plan.repository = REPO;
  origin_plan.resolved_commit = REV;
  // A direct pull must not go through the relay. The plans are nearly empty here; the later relay
  // test repeats the refusal with complete sample plans in which only the mode was changed.
  const state::PullCommand direct =
      state::PullCommand::huggingface(REPO, REV, state::Mode::Direct, state::Target::Cache);
  EXPECT_EQ(adapter_error([&] {
              HuggingFaceHttpAdapter::ai_public_relay(settings, direct, plan, origin_plan,
                                                      std::string(64, 'a'));
            }),
            E::Invalid);
}

// The exchange posts a small JSON document to the coordination host, with the operation name as
// the last path segment, and returns the reply body as it came.
TEST_F(HubAdapter, PublicPeerExchange) {
  std::string content_type = "application/json";
  hub_.set_handler([&](const SeenRequest& request) {
    FakeReply reply;
    reply.headers = {{"Content-Type", content_type}};
    reply.body = "{\"echo\":" + std::to_string(request.body.size()) + "}";
    return reply;
  });
  const auto hub = adapter();
  // The fake reports how many bytes it received. The request body is 7 bytes long, so an echo of 7
  // shows that it arrived whole and unaltered.
  EXPECT_EQ(hub->public_peer_exchange("discover", "{\"a\":1}"), "{\"echo\":7}");
  const SeenRequest seen = hub_.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.host, testing::COORDINATION_HOST);
  EXPECT_EQ(seen.target, "/v1/ai/public-peers/discover");
  EXPECT_EQ(seen.header("content-type"), "application/vnd.vellox.ai-public-peer-v1+json");
  // Operation names are matched exactly and case counts. The next line has a valid name but an
  // empty body, which is refused as well.
  EXPECT_EQ(adapter_error([&] { hub->public_peer_exchange("Discover", "{}"); }), E::Invalid);
  EXPECT_EQ(adapter_error([&] { hub->public_peer_exchange("announce", ""); }), E::Invalid);
  content_type = "application/json; charset=utf-8";
  // Name and body are valid here, so the parameter on the reply's content type is the only cause.
  // It gives Io, whereas the relay's reply check gives Integrity for the same kind of mismatch.
  EXPECT_EQ(adapter_error([&] { hub->public_peer_exchange("withdraw", "{}"); }), E::Io);
}

}  // namespace
}  // namespace vellox_razod_agent::huggingface_http

namespace vellox_razod_agent::huggingface_http {
namespace {

// Kills a real child process in the middle of a transfer, so no destructor or error handler can
// tidy up, and then resumes in this process from the recorded progress alone.
TEST_F(HubAdapter, AStagingKilledMidBodyResumesFromItsProgressRecord) {
  const std::string content = content_of(400000, 'p');
  const OriginFile file = publish("weights.bin", content);
  fs::create_directories(dir_.path() / "staging");
  const OriginStagingStore store = OriginStagingStore::open(dir_.path() / "staging");
  // An earlier attempt left 10000 bytes that the progress record vouches for.
  const auto paths = store.file_paths(SESSION, file);
  // The stream is a temporary and is closed at the end of this statement, so the 10000 bytes are
  // in the file before the child opens it.
  std::ofstream(paths.partial_path, std::ios::binary) << content.substr(0, 10000);
  hub_.set_reply_filter([](const SeenRequest& request, FakeReply& reply) {
    if (request.method == "GET") {
      // The child resumes at 10000 and receives 100000 more bytes, so the partial file should
      // reach 110000 and stay there. The pause of 30 seconds outlasts the 20-second wait below,
      // which leaves the child in mid-body when it is killed.
      reply.stall_after = 100000;
      reply.stall = std::chrono::seconds(30);
    }
  });
  // The arguments are positional. They describe the same store, session, origin and file as in
  // this process, and the last one is the progress the child must resume from.
  base::process::Child child = base::process::Child::spawn(
      {.argv = {VELLOX_ORIGIN_STAGE_TEST_CHILD, (dir_.path() / "staging").string(), SESSION,
                hub_.ca_path().string(), std::to_string(hub_.port()), REPO, REV,
                std::to_string(file.ordinal), file.artifact_id, file.path,
                std::to_string(file.bytes), file.sha256, "10000"},
       .stderr_spec = {base::process::Stream::Inherit}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         (!fs::exists(paths.partial_path) || fs::file_size(paths.partial_path) < 110000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stops the test if the child did not get this far, since the later steps need bytes beyond the
  // recorded progress.
  ASSERT_GE(fs::file_size(paths.partial_path), 110000u);
  child.send_signal(SIGKILL);
  // Waiting reaps the child, so it no longer writes to the partial file that is cut next. The
  // signal confirms that it was killed and did not exit by itself.
  EXPECT_EQ(child.wait().signal, SIGKILL);
  EXPECT_EQ(hub_.requests().back().header("range"), "bytes=10000-399999");

  hub_.set_reply_filter({});
  // The bytes after the recorded progress are cut off and fetched again.
  const std::uint64_t left = fs::file_size(paths.partial_path);
  // Returns the number of bytes removed. With 110000 on disk and 10000 recorded, that is 100000.
  // It has to run before staging, so that the file's length and the progress record agree again.
  EXPECT_EQ(store.reconcile_partial_to_durable(SESSION, file, 10000), left - 10000);
  EXPECT_EQ(fs::file_size(paths.partial_path), 10000u);
  const std::atomic<bool> cancel = false;
  const auto staged = store.stage_file_with_cancel(
      SESSION, make_plan({file}, REPO, REV), file,
      progress_for(SESSION, file, 10000, "huggingface:http"), *adapter(), "origin-0", cancel);
  EXPECT_EQ(staged.resume_offset, 10000u);
  // 400000 - 10000 = 390000: the bytes the killed child fetched beyond its progress record are
  // downloaded again.
  EXPECT_EQ(staged.downloaded_bytes, 390000u);
  EXPECT_EQ(hub_.requests().back().header("range"), "bytes=10000-399999");
  EXPECT_EQ(*base::read_file_bounded(store.verified_path(SESSION, file), 1 << 20),
            base::to_bytes(content));
}

}  // namespace
}  // namespace vellox_razod_agent::huggingface_http

namespace vellox_razod_agent::huggingface_http {
namespace {

// Follows a pull through the relay: request headers and body, the line logged on failure, and the
// limits checked at construction. The sample plans are complete documents, so each refusal can be
// tied to the one thing that was changed.
TEST_F(HubAdapter, PublicArtifactRelayCarriesThePullAndNamesItsFailures) {
  const transport::TransportPlan plan = resolution::testing::sample_transport_plan();
  const origin::OriginPlan origin_plan = resolution::testing::sample_origin_plan(plan);
  const state::PullCommand command = resolution::testing::sample_request();
  const std::string excluded(64, 'e');
  const auto relay =
      HuggingFaceHttpAdapter::ai_public_relay(settings_, command, plan, origin_plan, excluded);
  EXPECT_EQ(relay->adapter_id(), "huggingface:http");

  const transport::TransportAsset& asset = plan.assets[0];
  OriginFile file = make_file(0, asset.path, std::string(asset.bytes, 'm'));
  // The relay finds an artifact by its transport id, so this id and not the asset's path has to
  // end up in the URL.
  file.origin_path = asset.transport_id;
  const std::string content(asset.bytes, 'm');
  std::string content_type = "application/octet-stream";
  hub_.set_handler([&](const SeenRequest& request) {
    FakeReply reply;
    reply.headers = {{"X-Vellox-K2K-Peer", std::string(64, 'a')},
                     {"X-Vellox-Source", "peer-relay"},
                     {"X-Vellox-Transport-Revision", plan.revision_id},
                     {"ETag", "\"" + file.sha256 + "\""},
                     {"Content-Type", content_type}};
    if (request.method == "HEAD") {
      reply.content_length = content.size();
    } else {
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes 0-" + std::to_string(asset.bytes - 1) +
                                                      "/" + std::to_string(asset.bytes));
      reply.body = content;
    }
    return reply;
  });
  EXPECT_EQ(relay->head(file).bytes, asset.bytes);
  const SeenRequest seen = hub_.requests().back();
  EXPECT_EQ(seen.target, "/v1/ai/public-artifacts/" + asset.transport_id);
  EXPECT_EQ(seen.header("x-vellox-exclude-peer"), excluded);
  EXPECT_EQ(seen.header("content-type"), "application/vnd.vellox.razod-pull+json");
  EXPECT_EQ(seen.header("accept"), "application/octet-stream");

  // Changes the handler's next answer through the captured reference. The parameter is enough to
  // fail the check of the peer's reply.
  content_type = "application/octet-stream; x=1";
  StringWriter writer;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(adapter_error([&] { relay->read_range(file, 0, asset.bytes, "relay-0", writer); }),
            E::Integrity);
  // Compares everything written to stderr since the capture began, so any further line would fail
  // the test. wire_bytes=0 shows that the reply was refused on its headers, before body bytes were
  // counted. The logged range keeps the half-open form, so its end equals the asset's size.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ai_public_relay_failed ordinal=0 range=0-" + std::to_string(asset.bytes) +
                " phase=peer_identity http_status=Some(206) wire_bytes=0 "
                "error=origin_adapter_integrity\n");
  // The read carries the pull's canonical body, and stays a GET.
  const SeenRequest read = hub_.requests().back();
  EXPECT_EQ(read.method, "GET");
  EXPECT_EQ(read.header("content-type"), "application/vnd.vellox.razod-pull+json");
  EXPECT_EQ(read.body, repository::encode_document(command.to_json()).bytes);
  EXPECT_TRUE(read.body.ends_with("}\n"));

  // Assets above 8 MiB never go through this relay.
  transport::TransportPlan large = plan;
  // One byte above the limit: 8 * 1048576 = 8388608. The stored and physical sizes and the total
  // below must move with it, or the plan would contradict itself.
  large.assets[3].bytes = 8388609;
  large.objects[0].stored_size = 8388609;
  large.objects[0].physical_size = large.assets[2].bytes + 8388609;
  large.totals.physical_bytes = 150 + large.objects[0].physical_size;
  resolution::testing::refresh(large);
  origin::OriginPlan large_origin = origin_plan;
  // Copied only after `large` was refreshed, so that the origin plan names the revision of the
  // edited transport plan.
  large_origin.transport_revision_id = large.revision_id;
  resolution::testing::refresh(large_origin);
  // Both documents are validated first, which leaves the asset size as the reason for the refusal
  // that follows.
  large.validate();
  large_origin.validate_against(large);
  EXPECT_EQ(adapter_error([&] {
              HuggingFaceHttpAdapter::ai_public_relay(settings_, command, large, large_origin,
                                                      excluded);
            }),
            E::Invalid);
  state::PullCommand direct = command;
  direct.mode = state::Mode::Direct;
  EXPECT_EQ(adapter_error([&] {
              HuggingFaceHttpAdapter::ai_public_relay(settings_, direct, plan, origin_plan,
                                                      excluded);
            }),
            E::Invalid);
}

}  // namespace
}  // namespace vellox_razod_agent::huggingface_http

namespace vellox_razod_agent::huggingface_http {
namespace {

// Module downloads may be redirected only to the same archive path on the same host, while
// installed models may move within their base path. The same archive and handler serve both halves
// of the test.
TEST_F(HubAdapter, QuarnRuntimeApiRedirectsStayOnItsOwnPaths) {
  const std::string archive = content_of(4000, 'q');
  const std::string digest = base::sha256_hex(base::as_bytes(archive));
  origin::OriginPlan plan;
  plan.provider = origin::OriginProvider::QuarnModule;
  plan.repository = "quarn/meadow-gate-input-r3";
  // The revision is the archive's own digest. It therefore fixes both the request path and the
  // content that may be asked for.
  plan.resolved_commit = digest;
  const auto modules = HuggingFaceHttpAdapter::new_native(settings_, plan, std::nullopt, false);
  OriginFile file = make_file(0, "module.zip", archive);
  file.artifact_id = std::string(64, 'a');

  std::string location;
  hub_.set_handler([&](const SeenRequest& request) {
    FakeReply reply;
    // The first answer of each exchange redirects to `location`; the target answers.
    if (!location.empty() && hub_.requests().size() == 1) {
      reply.status = 307;
      reply.headers = {{"Location", location}};
      return reply;
    }
    reply.headers = {{"ETag", "\"" + digest + "\""}};
    if (request.method == "HEAD") {
      reply.content_length = archive.size();
    } else {
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes 0-3999/4000");
      reply.body = archive;
    }
    return reply;
  });
  struct Case {
    std::string location;
    std::optional<E> error;
  };
  // An empty location means no redirect. The accepted targets are the archive's path, relative or
  // absolute on the same host; another digest, a query, another host or an explicit port is
  // refused.
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt},
           {"/api/runtime/modules/" + digest, std::nullopt},
           {"https://quarn.test/api/runtime/modules/" + digest, std::nullopt},
           {"/api/runtime/modules/" + std::string(64, 'b'), E::Integrity},
           {"/api/runtime/modules/" + digest + "?x=1", E::Integrity},
           {"https://coordination.test/api/runtime/modules/" + digest, E::Integrity},
           {"https://quarn.test:8443/api/runtime/modules/" + digest, E::Integrity},
       }) {
    location = c.location;
    hub_.clear_requests();
    EXPECT_EQ(adapter_error([&] { modules->head(file); }), c.error) << c.location;
    EXPECT_EQ(hub_.requests().front().target, "/api/runtime/modules/" + digest);
    // The read has to begin with an empty list too, or the handler would take its first request
    // for a followed redirect.
    hub_.clear_requests();
    StringWriter writer;
    EXPECT_EQ(adapter_error([&] { modules->read_range(file, 0, 4000, "m", writer); }), c.error)
        << c.location;
    if (!c.error) {
      EXPECT_EQ(writer.text, archive);
    }
  }
  // The module endpoint serves exactly the archive the revision names, up to 64 MiB.
  OriginFile other = file;
  // The size still matches, so the refusal rests on the digest alone: it differs from the
  // revision.
  other.sha256 = std::string(64, 'c');
  EXPECT_EQ(adapter_error([&] { modules->head(other); }), E::Invalid);
  other = file;
  // One byte above 64 * 1048576 = 67108864. The digest is the right one again, so only the size is
  // refused.
  other.bytes = 67108865;
  EXPECT_EQ(adapter_error([&] { modules->head(other); }), E::Invalid);

  // Installed runtime models may be redirected anywhere below their own base path.
  const auto models = HuggingFaceHttpAdapter::installed_runtime(settings_, REPO, REV);
  location = "/api/runtime/models/blobs/" + file.sha256;
  hub_.clear_requests();
  EXPECT_EQ(models->head(file).bytes, 4000u);
  // The last request went to the redirect target, which shows that it was followed and not just
  // tolerated.
  EXPECT_EQ(hub_.requests().back().target, location);
  // The host and the /api/runtime/ prefix are unchanged. Leaving the models directory is what
  // makes this target unacceptable.
  location = "/api/runtime/other/" + file.sha256;
  hub_.clear_requests();
  EXPECT_EQ(adapter_error([&] { models->head(file); }), E::Integrity);
}

}  // namespace
}  // namespace vellox_razod_agent::huggingface_http
