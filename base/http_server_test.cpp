/*
 * Runs an HTTP server end to end over loopback sockets and checks status, headers, bodies, threads
 * and timing. A test registers routes and middleware layers on an App, starts it on a background
 * thread through Serving, then talks to it through libcurl (Client) or with hand-written bytes
 * (Raw). HttpServerTest brings a shared set of routes and one layer that records the path it saw;
 * the other suites build what they need themselves. Registration comes before the server starts,
 * and what handlers capture by reference has to outlive the server. Many checks bound elapsed
 * time, with limits placed between the server's short time-outs and the client's longer ones.
 */
#include "base/http_server.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/socket_flood.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/waits.hpp"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using model::boolean;
using model::enumeration;
using model::integer;
using model::Model;
using model::text;
using ::testing::HasSubstr;

// What came back from one request. The status and the code are independent: status stays 0 when no
// response head arrived, and a stream cut in the middle leaves status 200 beside a failing code.
struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  long local_port = 0;
  CURLcode code = CURLE_OK;
  // Returns a pointer into headers, so it lasts only as long as this Reply. Of repeated headers
  // the first to arrive is found, and null means the header was not sent, which several tests
  // check for directly.
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (iequals(k, name)) return &v;
    }
    return nullptr;
  }
  // The marker text lets an EXPECT_EQ on a missing header fail with a readable message instead of
  // dereferencing null.
  std::string value(std::string_view name) const {
    const std::string* v = header(name);
    return v ? *v : "(absent)";
  }
};

// One request to make. Tests fill it with designated initializers, which C++20 accepts only in
// declaration order, so moving a member here breaks the calls that name it.
struct Send {
  std::string method = "GET";
  std::string path = "/";
  std::string body{};
  std::vector<std::string> headers{};
  bool chunked = false;
  std::function<bool(const std::string& received)> stop_after{};  // ends the transfer early
};

// A libcurl handle; one handle reuses its connection across requests (keep-alive).
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), easy_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(easy_); }

  // Performs one request and blocks until it ends. The callbacks write into reply and read from
  // ctx, both locals of this call, which works because curl_easy_perform does not return before
  // the transfer is over. Failures are not thrown: they show in reply.code.
  Reply send(const Send& r) {
    Reply reply;
    Context ctx{&reply, &r, r.body, 0};
    // Drops the options of the previous request but keeps the handle's open connections. That is
    // what lets two replies of one Client show the same local_port.
    curl_easy_reset(easy_);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + r.path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // Without this libcurl would tidy the path itself: /api/v1/./x would leave as /api/v1/x and
    // the server's own treatment of dot segments would go untested.
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    // This replaces only the method word on the request line. How libcurl treats bodies is still
    // decided by the NOBODY and UPLOAD options below.
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // Bounds the whole transfer at 20 s, so a server that hangs makes a test fail instead of
    // blocking the run.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Client::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Client::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &ctx);
    // Setting the method word to HEAD is not enough: libcurl would still wait for the body that
    // Content-Length announces.
    if (r.method == "HEAD") curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    curl_slist* list = nullptr;
    for (const std::string& h : r.headers) list = curl_slist_append(list, h.c_str());
    // A POST takes the upload path even with an empty body, so that its size of 0 is stated rather
    // than left out.
    if (!r.body.empty() || r.method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Client::on_read);
      curl_easy_setopt(easy_, CURLOPT_READDATA, &ctx);
      if (r.chunked) {
        // No size is set in this case, so the server cannot learn the length from the head and has
        // to count the chunks as they arrive. The body-limit cases depend on that difference.
        list = curl_slist_append(list, "Transfer-Encoding: chunked");
      } else {
        curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      }
    }
    // The list is null when there are no extra headers, which libcurl accepts. It keeps the
    // pointer without copying the list, so the list may be freed only after the transfer.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
    reply.code = curl_easy_perform(easy_);
    // Gives 0 if the connection failed or closed before any response head came.
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &reply.local_port);
    curl_slist_free_all(list);
    return reply;
  }
  Reply get(std::string path, std::vector<std::string> headers = {}) {
    return send({.path = std::move(path), .headers = std::move(headers)});
  }

 private:
  // State handed to the three callbacks as their user pointer. The upload view points at the body
  // inside the caller's Send, and sent is the offset of the next byte to hand out, at most
  // upload.size().
  struct Context {
    Reply* reply;
    const Send* request;
    std::string_view upload;
    std::size_t sent;
  };
  // libcurl calls this for each piece of body as it arrives. The unnamed second argument is the
  // item size, which libcurl fixes at 1, so n alone is the byte count.
  static std::size_t on_body(char* data, std::size_t, std::size_t n, void* p) {
    auto* ctx = static_cast<Context*>(p);
    ctx->reply->body.append(data, n);
    // The predicate sees the whole body so far, not just the new piece, so a marker split over two
    // pieces is still found. Returning a count other than n makes libcurl stop with
    // CURLE_WRITE_ERROR.
    if (ctx->request->stop_after && ctx->request->stop_after(ctx->reply->body)) return 0;
    return n;
  }
  // libcurl passes one complete header line at a time, status line and closing blank line
  // included. "X-Layer: inner\r\n" is stored as the pair X-Layer and inner; a line without a
  // colon, such as "HTTP/1.1 200 OK", adds nothing.
  static std::size_t on_header(char* data, std::size_t, std::size_t n, void* p) {
    auto* ctx = static_cast<Context*>(p);
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) ctx->reply->headers.clear();  // a 100 Continue came first
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.remove_suffix(1);
      // Repeated headers become separate entries in the order they arrived; nothing is merged
      // here, so a test sees what the server really sent.
      ctx->reply->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return n;
  }
  // Hands out the next part of the upload, at most what libcurl's buffer holds. Once sent reaches
  // the end, count is 0, which tells libcurl that the body is complete.
  static std::size_t on_read(char* out, std::size_t size, std::size_t n, void* p) {
    auto* ctx = static_cast<Context*>(p);
    const std::size_t count = std::min(size * n, ctx->upload.size() - ctx->sent);
    std::memcpy(out, ctx->upload.data() + ctx->sent, count);
    ctx->sent += count;
    return count;
  }
  std::uint16_t port_;
  CURL* easy_;
};

// A server on a loopback listener, run on its own thread.
class Serving {
 public:
  // Takes the options by value so it can switch signal handling off: a test process may run
  // several servers and must keep its own signal handling. The one test that needs SIGTERM builds
  // a Server directly.
  explicit Serving(const App& app, ServerOptions options = {}) {
    options.handle_signals = false;
    UniqueFd listener = listen_loopback();
    // The port has to be read here, because the next line moves the listener into the server.
    port = local_port(listener.get());
    server = std::make_unique<Server>(app, std::move(listener), options);
    // The thread captures this, so a Serving must stay at its address. Tests that want to end one
    // early hold it in a unique_ptr instead of moving it.
    runner = std::thread([this] {
      server->run();
      returned = true;
    });
  }
  // The join has to happen before the members go: destroying a std::thread that is still joinable
  // ends the process.
  ~Serving() { stop(); }
  // May be called more than once. After a first stop(), or after a test has joined runner itself,
  // the thread is no longer joinable and the call does nothing, so the destructor can call it in
  // every case.
  void stop() {
    if (!runner.joinable()) return;
    server->request_exit();
    runner.join();
  }
  std::uint16_t port = 0;
  std::unique_ptr<Server> server;
  std::thread runner;
  // Set by the server thread after run() has come back, and read by the test's thread, hence
  // atomic.
  std::atomic<bool> returned{false};
};

// A raw socket for what no well-behaved client sends.
class Raw {
 public:
  // Connects at once and throws if that fails, so a test never goes on with an unconnected socket.
  explicit Raw(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect");
    }
    // A receive that waits 5 s fails with -1 instead of blocking on. The tests' limits of 3 s and
    // 4 s lie below this, so they tell a close by the server from the client merely giving up.
    timeval tv{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
  // the test process. The ASSERT needs a void function and leaves only this one, so the calling
  // test runs on after a failure.
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the peer closes (or the receive time-out passes).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
  }
  // One receive of at most 4096 bytes, whatever has arrived by then. An empty string stands for a
  // close, an error or a time-out alike, so use it where the connection is expected to stay open
  // and read_all() cannot end.
  std::string read_some() {
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : std::string();
  }
  // Blocks until something happens. Only an orderly close gives 0 and so true; a waiting byte, a
  // reset and the 5 s time-out all give false. A byte that is waiting gets consumed.
  bool closed_by_peer() {
    char c;
    return ::recv(fd_.get(), &c, 1, 0) == 0;
  }

 private:
  UniqueFd fd_;
};

// A handler that answers with what routing and validation passed to it, so tests can read the
// parsed values from the reply. The body and object keys appear only when there was such a body:
// for /maybe with an empty body the answer ends right after "params":{}.
Json echo(Call& c) {
  Json out = Json::object();
  out["path"] = c.request.path;
  out["params"] = c.params.raw();
  if (c.body) out["body"] = c.body->raw();
  if (c.object.is_object()) out["object"] = c.object;
  return out;
}

// The model is a function-local static, so the pointers that routes keep to it remain valid
// however many fixtures come and go.
const Model& item_model() {
  // Forbid makes an unknown key an error: {"name":"n","x":1} is refused at ["body","x"].
  static const Model model = Model("Item", model::Extra::Forbid)
                                 .field("name", text().min_length(1).max_length(8))
                                 .field("size", integer().ge(0).default_value(0))
                                 .field("source", text().nullable().default_value(nullptr))
                                 .after("name and size", [](model::Record& r) {
                                   // A rule over two fields, which neither field could check
                                   // alone. {"name":"empty","size":1} breaks it, while the same
                                   // name with size 0 or without a size passes.
                                   if (r.text("name") == "empty" && r.integer("size") > 0) {
                                     throw model::RuleError("an empty item has no size");
                                   }
                                 });
  return model;
}

// Each test gets a fresh App with these routes and may add more before it starts a Serving. The
// two seen_by strings are written while the server handles a request, so tests compare them after
// the reply is in.
class HttpServerTest : public ::testing::Test {
 protected:
  // The angle brackets in the title are there for the documentation test, which checks that the
  // page escapes them.
  HttpServerTest() : app({.title = "Test <API>", .version = "1.2.3"}) {
    Router& r = app.router();
    // The text has a character of two UTF-8 bytes, which makes the length in characters differ
    // from the length in bytes.
    r.add({.method = "GET", .path = "/api/v1/x", .json = [this](Call& c) {
             seen_by_route = c.request.path;
             return Json(JsonObject{{"ok", Json(true)}, {"text", Json("héllo")}});
           }});
    // No body kind is declared, so a body is read but not parsed: a body of nothing but spaces
    // still gets 201. With no max_body either, this is the route that shows the default bound.
    r.add({.method = "POST", .path = "/api/v1/x", .status = 201, .json = echo});
    // The order of this list matters: validation errors come out in it, echo shows the parameters
    // in it, and the description test finds limit at index 1.
    r.add(
        {.method = "GET",
         .path = "/items/{id}",
         .params = {path_param("id"),
                    query_param("limit", integer().ge(1).le(200).default_value(50)),
                    query_param("flag", boolean().default_value(false)),
                    query_param("search", text().max_length(4).nullable().default_value(nullptr)),
                    query_param("kind", enumeration({"a", "b"}).nullable().default_value(nullptr)),
                    header_param("Idempotency-Key", text()
                                                        .min_length(2)
                                                        .max_length(6)
                                                        .pattern("[a-z][a-z0-9]*")
                                                        .nullable()
                                                        .default_value(nullptr))},
         .json = echo});
    // The low bound of 64 bytes lets a body of 65 test the route's own limit, apart from the much
    // larger default.
    r.add({.method = "POST",
           .path = "/items",
           .params = {header_param("Idempotency-Key", text().min_length(1))},
           .body = BodyKind::Model,
           .model = &item_model(),
           .max_body = 64,
           .json = echo});
    // An empty body and the JSON value null both reach the handler as no body at all; anything
    // else has to satisfy the model.
    r.add({.method = "POST",
           .path = "/maybe",
           .body = BodyKind::OptionalModel,
           .model = &item_model(),
           .json = echo});
    r.add({.method = "POST", .path = "/object", .body = BodyKind::AnyObject, .json = echo});
    r.add({.method = "DELETE", .path = "/items/{id}", .json = echo});
    // The :path suffix lets the parameter match slashes and also nothing, unlike {id}, which needs
    // one non-empty segment.
    r.add({.method = "GET", .path = "/files/{rest:path}", .in_schema = false, .json = echo});
    // The message contains a word that must not turn up in the log, so the error test can tell a
    // logged type name from a logged message.
    r.add({.method = "GET", .path = "/fail", .json = [](Call&) -> Json {
             throw std::logic_error("secret token 1234 in the message");
           }});
    // NaN has no JSON form, so the failure comes when the answer is written, after the handler has
    // returned. It covers a different path from /fail.
    r.add({.method = "GET", .path = "/nan", .json = [](Call&) {
             return Json(JsonObject{{"v", Json(std::nan(""))}});
           }});
    // An error with a detail and a header of its own, so a test can see that both reach the
    // client.
    r.add({.method = "GET", .path = "/refuse", .json = [](Call&) -> Json {
             Headers h;
             h.set("Retry-After", "3");
             throw HttpError(409, Json(JsonObject{{"code", Json("busy")}}), h);
           }});
    // The handler changes status and headers through the call. The integer is -(2^53 + 1), which a
    // double cannot hold exactly, so reading it back digit for digit shows that integers are not
    // passed through floating point.
    r.add({.method = "GET", .path = "/created", .json = [](Call& c) {
             c.status = 202;
             c.headers.set("Location", "/there");
             return Json(JsonArray{Json(1), Json(-9007199254740993LL)});
           }});
    // Runs around the routes, misses included, and edits the response on its way out. If next()
    // throws, the lines after it are skipped, which is why a 500 lacks X-Layer while a 404 or a
    // 409 carries it.
    app.use([this](base::http::Request& req, const Next& next) {
      seen_by_layer = req.path;
      Response resp = next(req);
      resp.headers.set("X-Layer", "inner");
      resp.headers.add_token("Vary", "Accept");
      return resp;
    });
  }

  App app;
  std::string seen_by_route, seen_by_layer;
};

TEST_F(HttpServerTest, KeepsConnectionsAliveAndWritesCompactJson) {
  Serving s(app);
  Client client(s.port);
  const Reply a = client.get("/api/v1/x");
  const Reply b = client.get("/api/v1/x");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true,"text":"héllo"})");
  EXPECT_EQ(a.value("Content-Type"), "application/json");
  // The length counts bytes, not characters: this body has 26 characters, but 27 bytes because é
  // takes two.
  EXPECT_EQ(a.value("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.header("Server"), nullptr);
  EXPECT_EQ(a.header("Date"), nullptr);
  EXPECT_EQ(a.value("X-Layer"), "inner");
  EXPECT_EQ(a.local_port, b.local_port);  // the same connection carried both

  const Reply c = client.get("/created");
  EXPECT_EQ(c.status, 202);
  EXPECT_EQ(c.value("Location"), "/there");
  EXPECT_EQ(c.body, "[1,-9007199254740993]");
  EXPECT_EQ(c.local_port, a.local_port);
}

TEST_F(HttpServerTest, EndsTheConnectionWhenTheAnswerAsksForIt) {
  app.use([](base::http::Request& req, const Next& next) {
    Response resp = next(req);
    // Assigned for each request, not only when closing is wanted: without the X-Close header it is
    // false, so the first reply keeps its connection and the second can be seen to arrive on the
    // same one.
    resp.close_connection = req.header("X-Close") != nullptr;
    return resp;
  });
  Serving s(app);
  Client client(s.port);
  const Reply kept = client.get("/api/v1/x");
  const Reply closing = client.get("/api/v1/x", {"X-Close: 1"});
  EXPECT_EQ(closing.status, 200);
  EXPECT_EQ(closing.value("Connection"), "close");
  EXPECT_EQ(closing.local_port, kept.local_port);
  const Reply after = client.get("/api/v1/x");
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.local_port, closing.local_port);  // a new connection
  // A client that goes on sending on the closed connection gets nothing more.
  Raw raw(s.port);
  // read_all() can return promptly only because the server closes the connection after this
  // answer.
  raw.send("GET /api/v1/x HTTP/1.1\r\nHost: x\r\nX-Close: 1\r\n\r\n");
  EXPECT_THAT(raw.read_all(), HasSubstr("200 OK"));
}

TEST_F(HttpServerTest, AnswersExpectContinueAndRefusesLargeBodiesBeforeReadingThem) {
  Serving s(app);
  Client client(s.port);
  const Reply ok = client.send({.method = "POST",
                                .path = "/items",
                                .body = R"({"name":"a"})",
                                .headers = {"Expect: 100-continue", "Idempotency-Key: k"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_THAT(ok.body, HasSubstr(R"("body":{"name":"a","size":0,"source":null})"));

  struct Case {
    const char* name;
    std::string path;
    std::size_t size;
    bool chunked;
  };
  // Each size is one byte over its bound. With a length the server can refuse from the head alone;
  // a chunked body gives no size in advance, so it is refused once the count passes the bound.
  // Each case uses a new Client, so a refused upload cannot disturb the next one.
  for (const Case& c : std::vector<Case>{
           {"route bound by length", "/items", 65, false},
           {"route bound, chunked", "/items", 65, true},
           {"default bound by length", "/api/v1/x", DEFAULT_MAX_BODY + 1, false},
           {"default bound, chunked", "/api/v1/x", DEFAULT_MAX_BODY + 1, true},
       }) {
    SCOPED_TRACE(c.name);
    Client fresh(s.port);
    const Reply r = fresh.send({.method = "POST",
                                .path = c.path,
                                .body = std::string(c.size, ' '),
                                .headers = {"Expect: 100-continue", "Idempotency-Key: k"},
                                .chunked = c.chunked});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"detail":"Request Entity Too Large"})");
  }
  // At the bound itself the body is read.
  const Reply at_bound = client.send({.method = "POST",
                                      .path = "/api/v1/x",
                                      .body = std::string(DEFAULT_MAX_BODY, ' '),
                                      .chunked = true});
  EXPECT_EQ(at_bound.status, 201);
}

TEST_F(HttpServerTest, BoundsTheHeaderBlockAndCountAndTimesOut) {
  ServerOptions options;
  // Both time-outs are far below Raw's 5 s, so the waits for a close further down end quickly.
  options.idle_timeout = 150ms;
  options.header_timeout = 300ms;
  Serving s(app, options);
  Client client(s.port);
  // The value alone is 16,384 bytes; with its name, the request line and the other headers the
  // head is larger still.
  EXPECT_EQ(client.get("/api/v1/x", {"X-Big: " + std::string(16 << 10, 'a')}).status, 431);
  std::vector<std::string> many;
  // 101 headers of our own are too many even before libcurl adds its own. Cut to 90 below, they
  // leave room for those few and pass.
  for (int i = 0; i < 101; ++i) many.push_back("X-H" + std::to_string(i) + ": v");
  EXPECT_EQ(client.get("/api/v1/x", many).status, 431);
  many.resize(90);
  EXPECT_EQ(client.get("/api/v1/x", many).status, 200);

  // An idle keep-alive connection is closed after the idle time-out.
  Raw idle(s.port);
  idle.send("GET /api/v1/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle.read_some(), HasSubstr("200 OK"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A head that never ends is dropped after the header time-out, unanswered: the server closes
  // it well before the client's own receive time-out would end the read.
  Raw slow(s.port);
  slow.send("GET /api/v1/x HTTP/1.1\r\nHost: x\r\n");
  const auto slow_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - slow_start, 3s);
}

TEST_F(HttpServerTest, RefusesMalformedRequestsAndTargetsOutsideOriginForm) {
  Serving s(app);
  // In turn: a target with scheme and host, the asterisk target, a header line without a colon, a
  // line that is no request line, and two lengths that disagree. In the last case the server could
  // not tell whether the next request starts after 3 bytes or after 4.
  for (const char* bytes : {
           "GET http://127.0.0.1/api/v1/x HTTP/1.1\r\nHost: x\r\n\r\n",
           "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET /api/v1/x HTTP/1.1\r\nBad Header\r\n\r\n",
           "GARBAGE\r\n\r\n",
           "POST /api/v1/x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       }) {
    SCOPED_TRACE(bytes);
    Raw raw(s.port);
    raw.send(bytes);
    const std::string answer = raw.read_all();  // also proves the connection was closed
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  }
}

TEST_F(HttpServerTest, DecodesThePathOnceForEveryLayer) {
  Serving s(app);
  Client client(s.port);
  // %76 is the letter v, so the path decodes to /api/v1/x. The layer and the route must both see
  // that form.
  const Reply r = client.get("/api/%761/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen_by_layer, "/api/v1/x");
  EXPECT_EQ(seen_by_route, "/api/v1/x");
  // Decoded once only: %2576 is "%76", which is not "v".
  EXPECT_EQ(client.get("/api/%25761/x").status, 404);
  EXPECT_EQ(seen_by_layer, "/api/%761/x");
  // No collapsing, no dot-segment removal, no trailing-slash redirect.
  for (const char* path : {"/api//v1/x", "/api/v1/x/", "/api/v1/./x"}) {
    SCOPED_TRACE(path);
    const Reply miss = client.get(path);
    EXPECT_EQ(miss.status, 404);
    EXPECT_EQ(miss.body, R"({"detail":"Not Found"})");
    EXPECT_EQ(miss.value("X-Layer"), "inner");  // the layers saw the miss too
    EXPECT_EQ(seen_by_layer, path);
  }
  // Path parameters take the decoded form; a path parameter takes the rest, empty included.
  EXPECT_THAT(client.get("/files/a%2Fb/c").body, HasSubstr(R"("params":{})"));
  // The encoded slash is a plain one by the time the route is matched, so a, b and c all fall
  // under rest. The params are empty because this route declares no parameters to pass on.
  EXPECT_THAT(client.get("/files/a%2Fb/c").body, HasSubstr(R"("path":"/files/a/b/c")"));
  EXPECT_EQ(client.get("/files/").status, 200);
  EXPECT_EQ(client.get("/items/").status, 404);  // {x} needs a non-empty segment
}

TEST_F(HttpServerTest, FormDecodesTheQueryAndTakesTheFirstOfRepeatedHeaders) {
  // The handler fills these by reference. They are declared before the server, so they are
  // destroyed after it and its thread have ended.
  std::vector<std::pair<std::string, std::string>> query;
  std::string header;
  app.router().add({.method = "GET", .path = "/q", .json = [&](Call& c) {
                      query = c.request.query;
                      header = *c.request.header("x-twice");
                      return Json();
                    }});
  Serving s(app);
  Client client(s.port);
  // The query covers one rule per item: + and %20 both become a space, a repeated name is kept
  // twice in order, a name without = gets an empty value, the byte ff is no valid UTF-8 and
  // becomes U+FFFD, and an empty name is allowed.
  ASSERT_EQ(client.get("/q?a=x+y%20z&a=2&flag&bad=%ff&=e", {"X-Twice: first  ", "x-twice: second"})
                .status,
            200);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "x y z"}, {"a", "2"}, {"flag", ""}, {"bad", "\xEF\xBF\xBD"}, {"", "e"}};
  EXPECT_EQ(query, expected);
  EXPECT_EQ(header, "first");
}

TEST_F(HttpServerTest, TellsMethodNotAllowedFromNotFound) {
  Serving s(app);
  Client client(s.port);
  const Reply put = client.send({.method = "PUT", .path = "/items/7"});
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, R"({"detail":"Method Not Allowed"})");
  // The path is known under two methods, and the header lists both in the order the fixture
  // registered them.
  EXPECT_EQ(put.value("Allow"), "GET, DELETE");
  EXPECT_EQ(client.send({.method = "DELETE", .path = "/items/7"}).status, 200);
  // No route matches this path under any method, so the answer is 404 and not 405.
  EXPECT_EQ(client.send({.method = "PUT", .path = "/nowhere"}).status, 404);
}

TEST_F(HttpServerTest, ValidatesParametersInDeclarationOrder) {
  Serving s(app);
  Client client(s.port);
  // The detail is the exact JSON list of errors. A success is compared with one fixed set of
  // parameters further down, so a second successful case would need the same values.
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    std::string detail;  // "" for a success
  };
  // This is 2^63, one more than the largest signed 64-bit integer. It is reported as unparsable,
  // not as above the bound of 200.
  const std::string big = "9223372036854775808";
  // Worth knowing in this table: four é are 8 bytes but 4 characters and fit max_length(4); 200
  // itself is allowed; and two bad parameters are both reported, not just the first. The key
  // ".abc" has a legal length and contains text that fits the pattern, yet fails, so the pattern
  // is not merely searched for inside the value.
  for (
      const Case& c : std::vector<Case>{
          {"/items/7?limit=200&flag=YES&search=%C3%A9%C3%A9%C3%A9%C3%A9&kind=b",
           {"Idempotency-Key: ab1"},
           ""},
          {"/items/7?limit=0",
           {},
           R"([{"loc":["query","limit"],"msg":"Input should be greater than or equal to 1","type":"greater_than_equal"}])"},
          {"/items/7?limit=201",
           {},
           R"([{"loc":["query","limit"],"msg":"Input should be less than or equal to 200","type":"less_than_equal"}])"},
          {"/items/7?limit=" + big,
           {},
           R"([{"loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}])"},
          {"/items/7?limit=1.0&flag=maybe",
           {},
           R"([{"loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"},)"
           R"({"loc":["query","flag"],"msg":"Input should be a valid boolean, unable to interpret input","type":"bool_parsing"}])"},
          {"/items/7?search=abcde&kind=c",
           {},
           R"([{"loc":["query","search"],"msg":"String should have at most 4 characters","type":"string_too_long"},)"
           R"({"loc":["query","kind"],"msg":"Input should be 'a' or 'b'","type":"enum"}])"},
          {"/items/7",
           {"Idempotency-Key: a"},
           R"([{"loc":["header","Idempotency-Key"],"msg":"String should have at least 2 characters","type":"string_too_short"}])"},
          {"/items/7",
           {"Idempotency-Key: .abc"},
           R"([{"loc":["header","Idempotency-Key"],"msg":"String should match pattern '[a-z][a-z0-9]*'","type":"string_pattern_mismatch"}])"},
      }) {
    SCOPED_TRACE(c.path);
    const Reply r = client.get(c.path, c.headers);
    if (c.detail.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_THAT(
          r.body,
          HasSubstr(
              R"("params":{"id":"7","limit":200,"flag":true,"search":"éééé","kind":"b","Idempotency-Key":"ab1"})"));
    } else {
      EXPECT_EQ(r.status, 422);
      // The whole body is compared, so an additional error or a different order fails the case
      // too.
      EXPECT_EQ(r.body, R"({"detail":)" + c.detail + "}");
    }
  }
  // Defaults reach the handler when the parameters are absent.
  EXPECT_THAT(
      client.get("/items/x").body,
      HasSubstr(
          R"("params":{"id":"x","limit":50,"flag":false,"search":null,"kind":null,"Idempotency-Key":null})"));
  // Only acceptance is checked here, over spellings in mixed case; that YES becomes true is
  // checked in the table above.
  for (const char* value : {"true", "1", "On", "yes", "FALSE", "0", "off", "No"}) {
    EXPECT_EQ(client.get(std::string("/items/x?flag=") + value).status, 200) << value;
  }
}

TEST_F(HttpServerTest, ValidatesEachKindOfBody) {
  Serving s(app);
  Client client(s.port);
  struct Case {
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string answer;  // the whole body for 422, a part of it otherwise
  };
  // Used where the case is about the body: with a valid key and content type, the only errors left
  // are the body's.
  const std::vector<std::string> key = {"Idempotency-Key: k", "Content-Type: application/json"};
  // Offsets in loc count from 0: {"name":"n", has 12 bytes, so the missing rest is reported at 12.
  // Of 600 opening brackets the one at offset 512 is refused, which shows the nesting limit. Of a
  // repeated name the last value wins. A body sent without a content type is still read as JSON,
  // while text/plain is not, and the model then complains that it got no object.
  for (
      const Case& c : std::vector<Case>{
          {"/items", R"({"name":"n","name":"last"})", key, 200,
           R"("body":{"name":"last","size":0,"source":null})"},
          {"/items",
           "",
           {},
           422,
           R"([{"loc":["header","Idempotency-Key"],"msg":"Field required","type":"missing"},)"
           R"({"loc":["body"],"msg":"Field required","type":"missing"}])"},
          {"/items", R"({"name":"n",)", key, 422,
           R"([{"loc":["body",12],"msg":"JSON decode error","type":"json_invalid"}])"},
          {"/items", R"({"name":"n","x":1})", key, 422,
           R"([{"loc":["body","x"],"msg":"Extra inputs are not permitted","type":"extra_forbidden"}])"},
          {"/items",
           R"({"name":"n"})",
           {"Idempotency-Key: k", "Content-Type: text/plain"},
           422,
           R"([{"loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","type":"model_attributes_type"}])"},
          // The model's own rule runs only when all fields and parameters passed.
          {"/items", R"({"name":"empty","size":1})", key, 422,
           R"([{"loc":["body"],"msg":"an empty item has no size","type":"value_error"}])"},
          {"/items",
           R"({"name":"empty","size":1})",
           {},
           422,
           R"([{"loc":["header","Idempotency-Key"],"msg":"Field required","type":"missing"}])"},
          {"/items", R"({"name":"empty","size":-1})", key, 422,
           R"([{"loc":["body","size"],"msg":"Input should be greater than or equal to 0","type":"greater_than_equal"}])"},
          {"/maybe", "", {}, 200, R"("params":{}})"},
          {"/maybe", "null", {}, 200, R"("params":{}})"},
          {"/maybe", R"({"name":"m"})", {}, 200, R"("body":{"name":"m")"},
          {"/maybe",
           R"({"name":1})",
           {},
           422,
           R"([{"loc":["body","name"],"msg":"Input should be a valid string","type":"string_type"}])"},
          {"/object", R"({"free":[1,{"a":null}]})", {}, 200, R"("object":{"free":[1,{"a":null}]})"},
          {"/object",
           "[1]",
           {},
           422,
           R"([{"loc":["body"],"msg":"Input should be a valid dictionary","type":"dict_type"}])"},
          {"/object", "", {}, 422, R"([{"loc":["body"],"msg":"Field required","type":"missing"}])"},
          {"/object",
           std::string(600, '[') + std::string(600, ']'),
           {},
           422,
           R"([{"loc":["body",512],"msg":"JSON decode error","type":"json_invalid"}])"},
      }) {
    // Cut to 40 characters, because the nested-brackets case would otherwise print 1,200 of them.
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 40));
    const Reply r =
        client.send({.method = "POST", .path = c.path, .body = c.body, .headers = c.headers});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 422) {
      EXPECT_EQ(r.body, R"({"detail":)" + c.answer + "}");
    } else {
      EXPECT_THAT(r.body, HasSubstr(c.answer));
    }
  }
}

TEST_F(HttpServerTest, AnswersCorsPreflightsAndMarksAllowedOrigins) {
  // Registered after the fixture's layer and therefore outside it, so a preflight is answered
  // before the inner layer or a route sees it.
  app.use(cors({.origins = {"http://localhost:5173", "http://127.0.0.1:5173"},
                .methods = {"GET", "POST", "DELETE"},
                .headers = {"Accept", "Content-Type", "Idempotency-Key"}}));
  Serving s(app);
  Client client(s.port);
  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  const std::string origin = "Origin: http://localhost:5173";
  // A preflight gathers its complaints instead of stopping at the first; the last case lists all
  // four in a fixed order. Header names match whatever their case, as content-type shows. The
  // private-network header is refused even with the value false, so its presence is what counts.
  for (const Case& c : std::vector<Case>{
           {{origin, "Access-Control-Request-Method: POST",
             "Access-Control-Request-Headers: content-type, Idempotency-Key"},
            200,
            "OK"},
           {{"Origin: http://127.0.0.1:5173", "Access-Control-Request-Method: DELETE"}, 200, "OK"},
           {{origin, "Access-Control-Request-Method: POST",
             "Access-Control-Request-Headers: X-Vellox-Session"},
            400,
            "Disallowed CORS headers"},
           {{"Origin: http://localhost:3000", "Access-Control-Request-Method: GET"},
            400,
            "Disallowed CORS origin"},
           {{origin, "Access-Control-Request-Method: PUT"}, 400, "Disallowed CORS method"},
           {{origin, "Access-Control-Request-Method: GET",
             "Access-Control-Request-Private-Network: true"},
            400,
            "Disallowed CORS private-network"},
           {{"Origin: http://evil.test", "Access-Control-Request-Method: PATCH",
             "Access-Control-Request-Headers: accept, x-other",
             "Access-Control-Request-Private-Network: false"},
            400,
            "Disallowed CORS origin, method, headers, private-network"},
       }) {
    SCOPED_TRACE(c.body);
    const Reply r = client.send({.method = "OPTIONS", .path = "/api/v1/x", .headers = c.headers});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("X-Layer"), nullptr);  // answered before the inner layers
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), nullptr);
    if (c.status == 200) {
      EXPECT_EQ(r.value("Access-Control-Allow-Methods"), "GET, POST, DELETE");
      // Three headers were configured, yet five are listed: Accept-Language and Content-Language
      // are added, and the names come out sorted.
      EXPECT_EQ(r.value("Access-Control-Allow-Headers"),
                "Accept, Accept-Language, Content-Language, Content-Type, Idempotency-Key");
      EXPECT_EQ(r.value("Access-Control-Max-Age"), "600");
      EXPECT_EQ(r.value("Vary"), "Origin");
      // "Origin: " has 8 characters, so the rest of that line is the origin. This requires each
      // successful case to put its Origin header first.
      EXPECT_EQ(r.value("Access-Control-Allow-Origin"), c.headers[0].substr(8));
    }
  }
  const Reply simple = client.get("/api/v1/x", {"Origin: http://127.0.0.1:5173"});
  EXPECT_EQ(simple.value("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  // The inner layer adds Accept first and the CORS layer then appends Origin to the same list.
  EXPECT_EQ(simple.value("Vary"), "Accept, Origin");
  const Reply other = client.get("/api/v1/x", {"Origin: http://localhost:3000"});
  // A plain request from an origin that is not listed is still served. It only lacks the allow
  // header, and it is the browser that then keeps the page from reading the answer.
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(other.value("Vary"), "Accept");
  // An OPTIONS request that is no preflight goes to the routes.
  EXPECT_EQ(client.send({.method = "OPTIONS", .path = "/api/v1/x", .headers = {origin}}).status,
            405);
}

TEST_F(HttpServerTest, ErrorsAndTheOutermostBoundary) {
  Serving s(app);
  Client client(s.port);
  const Reply refused = client.get("/refuse");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"detail":{"code":"busy"}})");
  EXPECT_EQ(refused.value("Retry-After"), "3");
  EXPECT_EQ(refused.value("X-Layer"), "inner");  // HTTP errors pass the layers like any answer

  for (const char* path : {"/fail", "/nan"}) {
    SCOPED_TRACE(path);
    ::testing::internal::CaptureStderr();
    // The log is collected as soon as the reply is in, so this relies on the server writing its
    // line before it answers.
    const Reply r = client.get(path);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error");
    EXPECT_EQ(r.value("Content-Type"), "text/plain; charset=utf-8");
    // The exception went past the layer without becoming a response there; the plain-text 500 is
    // made outside all layers.
    EXPECT_EQ(r.header("X-Layer"), nullptr);
    // One newline means one log line for each failure, whatever the exception holds.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_THAT(log, HasSubstr(std::string(path) == "/fail" ? "std::logic_error"
                                                            : "std::invalid_argument"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("secret")));
  }
  EXPECT_EQ(client.get("/api/v1/x").status, 200);  // the connection and server carry on
}

TEST_F(HttpServerTest, LongHandlersDoNotStarveShortOnes) {
  std::promise<void> release;
  // A shared future, because three handlers wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  app.router().add({.method = "GET", .path = "/slow", .json = [released, &running](Call&) {
                      ++running;
                      released.wait();
                      return Json("slow");
                    }});
  // Four threads and three blocked handlers leave exactly one thread for the short request.
  Serving s(app, {.threads = 4});
  std::vector<std::future<Reply>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return Client(s.port).get("/slow"); }));
  }
  // The short request comes once the long ones hold their threads.
  if (!base::testing::eventually([&] { return running >= 3; })) {
    // The handlers must be released before the test gives up: a future from std::async waits for
    // its task when destroyed, so leaving them blocked would hang the test instead of failing it.
    release.set_value();
    FAIL() << running << " of 3 long handlers ran";
  }
  EXPECT_EQ(Client(s.port).get("/api/v1/x").status, 200);
  release.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "\"slow\"");
}

TEST(HttpEventLoops, OnlyHandlersMarkedNotBlockingRunOnTheLoops) {
  App app;
  std::mutex mutex;
  std::map<std::string, std::set<std::thread::id>> ran_on;
  // Builds a handler that notes which thread ran it. The lock is needed because handlers may run
  // on several threads at once.
  const auto record = [&](const std::string& name) {
    // The name is copied because the parameter refers to a temporary that is gone once record()
    // has returned; the map and the mutex are captured by reference and outlive the servers.
    return [&, name](Call&) {
      const std::lock_guard lock(mutex);
      ran_on[name].insert(std::this_thread::get_id());
      return Json(name);
    };
  };
  app.router().add({.method = "GET", .path = "/inline", .blocks = false, .json = record("inline")});
  app.router().add({.method = "GET", .path = "/pooled", .json = record("pooled")});
  {
    // Each server lives in a block of its own, so its thread has been joined before the map is
    // cleared or another layer is added to the app.
    Serving s(app, {.threads = 2, .event_loops = 1});
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Client(s.port).get("/inline").body, "\"inline\"");
      EXPECT_EQ(Client(s.port).get("/pooled").body, "\"pooled\"");
    }
    // One loop: every inline answer on the thread that runs the server, none pooled there.
    EXPECT_EQ(ran_on["inline"], std::set<std::thread::id>{s.runner.get_id()});
    EXPECT_FALSE(ran_on["pooled"].contains(s.runner.get_id()));
  }
  {
    ran_on.clear();
    Serving s(app, {.threads = 2, .event_loops = 3});
    // A new Client for each request gives six connections to spread over three loops. A single
    // kept-alive connection would stay with one loop.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Client(s.port).get("/inline").status, 200);
    // Connections are dealt to the loops in turn: three threads, none of them the pool's.
    EXPECT_EQ(ran_on["inline"].size(), 3u);
    EXPECT_TRUE(ran_on["inline"].contains(s.runner.get_id()));
  }
  {
    // A middleware layer that may wait keeps every handler off the loops.
    ran_on.clear();
    app.use([](Request& r, const Next& next) { return next(r); });
    Serving s(app, {.threads = 2, .event_loops = 1});
    EXPECT_EQ(Client(s.port).get("/inline").status, 200);
    EXPECT_FALSE(ran_on["inline"].contains(s.runner.get_id()));
  }
}

// A loop watches its connections' time-outs only while it has some: the watch must resume for
// the next connection after the loop has been idle.
TEST(HttpEventLoops, ALoopThatWentIdleStillTimesOutItsNextConnection) {
  App app;
  app.router().add({.method = "GET", .path = "/x", .json = [](Call&) { return Json(true); }});
  Serving s(app, {.threads = 1, .event_loops = 1, .header_timeout = 200ms, .idle_timeout = 100ms});
  // The first round tests a loop that has just started, the second one that has been left empty by
  // the pause at the end of round one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      Raw idle(s.port);
      idle.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_THAT(idle.read_some(), HasSubstr("200 OK"));
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(idle.closed_by_peer());  // not the client's own receive time-out
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    {
      Raw slow(s.port);
      slow.send("GET /x HTTP/1.1\r\nHost: x\r\n");
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(slow.closed_by_peer());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    std::this_thread::sleep_for(150ms);  // the loop is left without connections
  }
}

TEST(HttpEventLoops, WhatWaitsOrTakesLongLeavesTheLoopEvenForHandlersThatDoNot) {
  base::testing::TempDir dir;
  const auto file = dir.path() / "answer.txt";
  std::ofstream(file) << "from the disk";
  // Taken before the server runs, so the answer can be tied to this very file and not just to its
  // path.
  const FileIdentity identity = lstat_path(file)->identity();
  App app;
  std::mutex mutex;
  std::map<std::string, std::set<std::thread::id>> ran_on;
  const auto note = [&](const std::string& what) {
    const std::lock_guard lock(mutex);
    ran_on[what].insert(std::this_thread::get_id());
  };
  // A layer that answers from memory: it runs wherever the request is answered.
  app.use(
      [&](Request& r, const Next& next) {
        // Includes the path in the entry, so the thread used for /missing can be told from those
        // of the other requests.
        note("layer " + r.path);
        return next(r);
      },
      /*blocks=*/false);
  // The handler itself only builds a description of the file; opening it comes later. The two are
  // recorded separately since they are expected on different threads.
  app.router().add({.method = "GET", .path = "/file", .blocks = false, .respond = [&](Call&) {
                      note("file handler");
                      return Response::send_file({.path = file, .identity = identity});
                    }});
  // The bound is four times what a loop handles itself, so the larger body below is accepted and
  // only its size decides where it is handled.
  app.router().add({.method = "POST",
                    .path = "/echo",
                    .body = BodyKind::AnyObject,
                    .max_body = 4 * MAX_LOOP_BODY,
                    .blocks = false,
                    .json = [&](Call& call) {
                      note(call.request.body.size() > MAX_LOOP_BODY ? "large body" : "small body");
                      return Json("ok");
                    }});
  // The fault hook serves as a probe: its action records the thread that opens the file. It is set
  // to act on every matching open, not just on the first.
  base::inject_fs_fault({.operation = base::FsOperation::Open,
                         .path_contains = "answer.txt",
                         .action = [&](std::string_view) { note("file open"); },
                         .every = true});
  {
    Serving s(app, {.threads = 2, .event_loops = 1});
    Client client(s.port);
    const Reply r = client.get("/file");
    EXPECT_EQ(r.body, "from the disk");
    // The wrapping adds 10 bytes, so object_of(100) gives 110, and object_of(MAX_LOOP_BODY) gives
    // a body 10 bytes over the limit, just enough to be moved off the loop.
    const auto object_of = [](std::size_t size) {
      return "{\"pad\":\"" + std::string(size, 'p') + "\"}";
    };
    EXPECT_EQ(client.send({.method = "POST", .path = "/echo", .body = object_of(100)}).status, 200);
    EXPECT_EQ(
        client.send({.method = "POST", .path = "/echo", .body = object_of(MAX_LOOP_BODY)}).status,
        200);
    EXPECT_EQ(client.get("/missing").status, 404);
    const std::set<std::thread::id> loop{s.runner.get_id()};
    EXPECT_EQ(ran_on["file handler"], loop);
    EXPECT_EQ(ran_on["small body"], loop);
    EXPECT_EQ(ran_on["layer /missing"], loop);  // a 404 comes from memory
    EXPECT_THAT(ran_on["file open"], ::testing::SizeIs(1));
    EXPECT_FALSE(ran_on["file open"].contains(s.runner.get_id()));
    EXPECT_THAT(ran_on["large body"], ::testing::SizeIs(1));
    EXPECT_FALSE(ran_on["large body"].contains(s.runner.get_id()));
  }
  // The hook's action refers to locals of this test, so it has to be removed before they go; the
  // server has already stopped at this point.
  base::clear_fs_faults();
}

TEST_F(HttpServerTest, ExitEndsEveryLoopWithItsConnections) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  app.router().add({.method = "GET", .path = "/slow", .json = [released, &running](Call&) {
                      ++running;
                      released.wait();
                      return Json("slow");
                    }});
  // One thread for each of the four handlers, so all can be blocked at once, and four loops among
  // which their connections are shared.
  auto s = std::make_unique<Serving>(app, ServerOptions{.threads = 4, .event_loops = 4});
  std::vector<std::future<Reply>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return Client(s->port).get("/slow"); }));
  }
  // The exit comes once every handler runs, however long a loaded machine takes to get there.
  if (!base::testing::eventually([&] { return running >= 4; })) {
    // As above, blocked handlers have to be let go before failing, or the futures would wait for
    // them for ever.
    release.set_value();
    FAIL() << running << " of 4 handlers ran";
  }
  s->server->request_exit();
  // Gives the loops time to act on the exit while the handlers are still blocked. Released at
  // once, they might answer before the shutdown had begun.
  std::this_thread::sleep_for(50ms);
  release.set_value();
  // Running handlers finish and answer on whichever loop holds their connection.
  for (auto& f : slow) EXPECT_EQ(f.get().body, "\"slow\"");
  s->stop();
  EXPECT_TRUE(s->returned);
}

TEST_F(HttpServerTest, StreamsEndWhenTheClientGoesAndOnExit) {
  std::atomic<int> written{0};
  std::atomic<bool> producer_saw_end{false};
  app.router().add({.method = "GET", .path = "/events", .respond = [&](Call&) {
                      return Response::event_stream([&](StreamWriter& w) {
                        // The producer learns of the end in two ways: write() returns false, or
                        // wait_for() does so during the 20 ms pause. Either one leaves the loop
                        // and reaches the flag, which is how the test knows that the producer was
                        // not abandoned.
                        for (int i = 0; w.write("data: " + std::to_string(i) + "\n\n"); ++i) {
                          ++written;
                          if (!w.wait_for(20ms)) break;
                        }
                        producer_saw_end = true;
                      });
                    }});
  app.router().add({.method = "GET", .path = "/broken", .respond = [](Call&) {
                      return Response::event_stream([](StreamWriter& w) {
                        w.write("data: first\n\n");
                        throw std::out_of_range("index 7 of the secret");
                      });
                    }});
  Serving s(app);
  {
    // A producer that fails after the head went out: the connection is closed mid-stream.
    ::testing::internal::CaptureStderr();
    const Reply broken = Client(s.port).get("/broken");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(broken.status, 200);
    // The head and first event arrived, hence status 200, but the chunk that ends a chunked body
    // did not, and libcurl reports the transfer as incomplete.
    EXPECT_NE(broken.code, CURLE_OK);
    EXPECT_EQ(broken.body, "data: first\n\n");
    EXPECT_THAT(log, HasSubstr("std::out_of_range"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("secret")));
  }
  {
    Client client(s.port);
    // The client breaks off after the third event. Its error code below is therefore the expected
    // result of stop_after and not a server failure.
    const Reply r = client.send({.path = "/events", .stop_after = [](const std::string& got) {
                                   return got.find("data: 2") != std::string::npos;
                                 }});
    EXPECT_EQ(r.code, CURLE_WRITE_ERROR);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.value("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(r.value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.value("X-Layer"), "inner");  // layers edit a stream's head too
  }
  // Polled, because the producer notices the lost client only at one of its next writes or waits,
  // which may be after the client's call has returned.
  EXPECT_TRUE(base::testing::eventually([&] { return producer_saw_end.load(); }));

  // May be reset only now that the first producer has finished; a late one could set it again and
  // pass for the second.
  producer_saw_end = false;
  auto open_stream = std::async(std::launch::async, [&] { return Client(s.port).get("/events"); });
  // The counter is not reset between the streams, so the events of the first one count towards the
  // 8.
  base::testing::eventually([&] { return written >= 8; });
  const auto start = std::chrono::steady_clock::now();
  // stop() joins the server's thread, so the time measured covers the entire shutdown and not just
  // the request for it.
  s.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const Reply ended = open_stream.get();
  EXPECT_EQ(ended.code, CURLE_OK);  // a complete chunked answer: the stream was ended, not cut
  EXPECT_THAT(ended.body, HasSubstr("data: 0\n\n"));
  EXPECT_TRUE(producer_saw_end);
  EXPECT_TRUE(s.returned);
}

TEST_F(HttpServerTest, ExitLetsRunningHandlersAnswerAndClosesIdleConnections) {
  std::promise<void> started;
  app.router().add({.method = "GET", .path = "/work", .json = [&](Call&) {
                      // A promise can be fulfilled only once, so this route may be called a single
                      // time per test; a second call would throw.
                      started.set_value();
                      std::this_thread::sleep_for(300ms);
                      return Json("done");
                    }});
  Serving s(app);
  // This connection has had its answer and now waits for another request, which makes it idle when
  // the exit comes.
  Raw idle(s.port);
  idle.send("GET /api/v1/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle.read_some(), HasSubstr("200 OK"));
  auto work = std::async(std::launch::async, [&] { return Client(s.port).get("/work"); });
  // Without this wait the exit could come before /work has been accepted, and there would be no
  // running handler to spare.
  started.get_future().wait();
  s.server->request_exit();
  s.server->request_exit();  // idempotent
  EXPECT_TRUE(idle.closed_by_peer());
  const Reply r = work.get();
  EXPECT_EQ(r.body, "\"done\"");
  // The connection would normally be kept; the header tells the client that the server is leaving
  // and will not take another request on it.
  EXPECT_EQ(r.value("Connection"), "close");
  s.stop();
  EXPECT_TRUE(s.returned);
  // Nothing listens any more.
  EXPECT_NE(Client(s.port).get("/api/v1/x").code, CURLE_OK);
}

TEST_F(HttpServerTest, ExitClosesHandlersThatOutlastTheGrace) {
  std::promise<void> started;
  app.router().add({.method = "GET", .path = "/stuck", .json = [&](Call&) {
                      started.set_value();
                      // Far longer than the grace of 150 ms. The limit of 1.5 s below lies between
                      // the two, so waiting for the handler would be noticed.
                      std::this_thread::sleep_for(2s);
                      return Json("late");
                    }});
  auto s = std::make_unique<Serving>(app, ServerOptions{.exit_grace = 150ms});
  auto stuck = std::async(std::launch::async, [&] { return Client(s->port).get("/stuck"); });
  started.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  s->server->request_exit();
  // Joined here instead of through stop(), so the later destruction finds nothing left to join and
  // asks for no second exit.
  s->runner.join();  // run() returns after the grace, not after the handler
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_NE(stuck.get().code, CURLE_OK);  // closed without an answer
  s.reset();                              // joins the pool once the handler is done
}

TEST_F(HttpServerTest, SendsCheckedFilesAndRefusesOnesSwappedForLinks) {
  base::testing::TempDir dir;
  const auto file = dir.path() / "model weights.json";
  const auto other = dir.path() / "other.bin";
  // 3 MiB and 17 bytes, so the file cannot divide evenly into power-of-two blocks and a lost last
  // part would show. The loop below plants varying letters 4,093 bytes apart, so blocks that are
  // swapped or repeated show as well.
  std::string content(3 * (1 << 20) + 17, 'x');
  for (std::size_t i = 0; i < content.size(); i += 4093)
    content[i] = static_cast<char>('a' + i % 26);
  std::ofstream(file, std::ios::binary) << content;
  std::ofstream(other, std::ios::binary) << "other";
  FileIdentity identity = lstat_path(file)->identity();
  app.router().add({.method = "GET", .path = "/download", .respond = [&](Call&) {
                      return Response::send_file({.path = file,
                                                  .identity = identity,
                                                  .attachment_name = "weights ü.json"});
                    }});
  Serving s(app);
  Client client(s.port);
  const Reply r = client.get("/download");
  EXPECT_EQ(r.status, 200);
  // Compared as a bool, so a mismatch prints true and false instead of two strings of 3 MB.
  EXPECT_EQ(r.body == content, true);
  EXPECT_EQ(r.value("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(r.value("Content-Type"), "application/json");
  // A header cannot carry ü directly, so the name is sent in percent-encoded UTF-8: the space
  // becomes %20 and ü its two bytes C3 BC.
  EXPECT_EQ(r.value("Content-Disposition"), "attachment; filename*=utf-8''weights%20%C3%BC.json");
  EXPECT_EQ(r.value("X-Layer"), "inner");

  std::filesystem::remove(file);
  std::filesystem::create_symlink(other, file);
  // The link leads to a readable regular file, so following it would give 200. The 404 shows that
  // the link itself is refused.
  const Reply link = client.get("/download");
  EXPECT_EQ(link.status, 404);
  EXPECT_EQ(link.body, R"({"detail":"Not Found"})");
  std::filesystem::remove(file);
  std::filesystem::rename(other, file);  // a regular file again, but not the one checked
  EXPECT_EQ(client.get("/download").status, 404);
  // The extension is matched whatever its case; a name without one falls back to the generic
  // binary type.
  EXPECT_EQ(content_type_for("a/b.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

TEST_F(HttpServerTest, DescribesTheApiAndServesASelfContainedPage) {
  Serving s(app);
  Client client(s.port);
  const Reply description = client.get("/openapi.json");
  ASSERT_EQ(description.status, 200);
  const Json doc = parse_json(description.body);
  EXPECT_EQ(doc.find("openapi")->as_string().substr(0, 2), "3.");
  EXPECT_EQ(doc.find("info")->find("title")->as_string(), "Test <API>");
  const Json& paths = *doc.find("paths");
  // A failed EXPECT does not stop the test, and the lookups below dereference what find() returns,
  // so a missing key there ends in a crash rather than a tidy failure.
  EXPECT_NE(paths.find("/items/{id}"), nullptr);
  EXPECT_EQ(paths.find("/files/{rest}"), nullptr);  // left out of the description
  EXPECT_EQ(paths.find("/openapi.json"), nullptr);
  const Json& get_item = *paths.find("/items/{id}")->find("get");
  // Index 1 is limit because the route declares id first. The schema repeats the bounds and the
  // default used in validation, and a default makes the parameter not required.
  EXPECT_EQ(
      write_json(get_item.find("parameters")->at(1)),
      R"({"name":"limit","in":"query","required":false,"schema":{"type":"integer","minimum":1,"maximum":200,"default":50}})");
  EXPECT_EQ(
      write_json(*paths.find("/items")->find("post")->find("requestBody")),
      R"({"required":true,"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Item"}}}})");
  EXPECT_NE(doc.find("components")->find("schemas")->find("Item"), nullptr);
  EXPECT_NE(paths.find("/api/v1/x")->find("post")->find("responses")->find("201"), nullptr);

  const Reply page = client.get("/api/docs");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<title>Test &lt;API&gt;</title>"));
  EXPECT_THAT(page.body, HasSubstr("fetch(\"/openapi.json\")"));
  // Together these three rule out scripts, links and absolute addresses, so the page works without
  // loading anything from another host.
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("src=")));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("href=")));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("://")));
}

TEST_F(HttpServerTest, CapsConnectionsAndExitsOnSigterm) {
  ServerOptions options;
  options.max_connections = 2;
  UniqueFd listener = listen_loopback();
  const std::uint16_t port = local_port(listener.get());
  // Built without Serving, which would switch the signal handling off. The listener is moved in,
  // so the port was read before.
  Server server(app, std::move(listener), options);  // with the signal handlers
  std::thread runner([&] { server.run(); });
  Raw first(port), second(port);
  // Both connections complete a request first. They are then in use and not waiting for a first
  // head, so they keep their places and it is the third that is turned away.
  for (Raw* raw : {&first, &second}) {
    raw->send("GET /api/v1/x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(raw->read_some(), HasSubstr("200 OK"));
  }
  Raw third(port);
  EXPECT_TRUE(third.closed_by_peer());
  // The loop has answered requests, so its signal handlers are in place.
  ::kill(::getpid(), SIGTERM);
  // Returns only if the signal made run() come back; otherwise the test hangs here.
  runner.join();
  EXPECT_TRUE(first.closed_by_peer());
}

// A plain loopback client socket, connected; nothing sent.
UniqueFd connect_to(std::uint16_t port) {
  // Unlike Raw, this socket gets no receive time-out, so pair it with the non-waiting check below
  // and not with blocking reads. The caller owns the descriptor.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::system_error(errno, std::generic_category(), "connect");
  }
  return fd;
}

// Whether the server has already closed the connection, without waiting.
bool closed_already(int fd) {
  char byte;
  // MSG_PEEK leaves a waiting byte in place, so the check changes nothing and can be repeated.
  const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  // 0 is an orderly close, and an error other than "nothing to read yet" is a broken connection;
  // both count as closed. A waiting byte counts as open. Raw::closed_by_peer() differs in that it
  // does not accept a reset.
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The head time-out counts from the accept (or from a later request's first byte), not from each
// read: a head sent a byte at a time, however steadily, ends the connection when it runs out.
TEST(HttpConnections, AHeadNotCompleteWithinTheHeadTimeOutEndsTheConnection) {
  App app;
  app.router().add({.method = "GET", .path = "/x", .json = [](Call&) { return Json(true); }});
  // The other two time-outs are 30 s, so only the head time-out of 300 ms can close a connection
  // within this test.
  Serving s(app, {.header_timeout = 30s, .head_timeout = 300ms, .idle_timeout = 30s});

  Raw silent(s.port);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  const UniqueFd trickle = connect_to(s.port);
  // The blank line that would end the head is missing on purpose, so the head stays incomplete
  // after the last byte.
  const std::string head = "GET /x HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaa\r\n";
  // The 50 bytes go out 25 ms apart, so the 300 ms run out after about a dozen. Later sends may
  // fail, and their result is ignored; what counts is the state of the socket afterwards.
  for (const char byte : head) {  // about 1.2 s in all, every gap far below the time-out
    ::send(trickle.get(), &byte, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(closed_already(trickle.get()));

  Raw kept(s.port);
  kept.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(kept.read_some(), HasSubstr("200 OK"));
  // Longer than the head time-out of 300 ms: if that clock ran between requests, the connection
  // would be gone by now.
  std::this_thread::sleep_for(400ms);  // idle, within the idle time-out
  kept.send("GET /x HTTP/1.1\r\n");
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(kept.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Two thousand sockets that connect and never send a byte hold the server at its cap; requests
// still get in, each in the place of the socket that has waited longest for its first head.
TEST(HttpConnections, IdleSocketsAtTheCapGiveWayToAuthenticatedRequests) {
  constexpr int IDLE = 2000;
  // The test needs 2,000 client ends and 1,024 server ends in one process, 3,024 in all, and
  // leaves the rest as a margin.
  constexpr rlim_t NEEDED = 4096;  // the idle client ends, up to 1,024 server ends, the rest
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < NEEDED) {
    GTEST_SKIP() << "needs " << NEEDED << " open files; the hard limit is " << limit.rlim_max;
  }
  // Puts the old limit back on any way out, including a failed ASSERT. It copies the limit before
  // the line below changes it, and being declared before the server and the sockets it is
  // destroyed after them.
  struct RestoreLimit {
    rlimit saved;
    ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{limit};
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  App app;
  app.use([](Request& request, const Next& next) {
    const std::string* authorization = request.header("Authorization");
    if (authorization == nullptr || *authorization != "Bearer s3cret") {
      throw HttpError(401, Json("Not authenticated"));
    }
    return next(request);
  });
  app.router().add({.method = "GET", .path = "/api/v1/who", .json = [](Call&) {
                      return Json(JsonObject{{"ok", Json(true)}});
                    }});
  // A head time-out far beyond the test's length: only giving way lets the requests in.
  Serving s(app, {.head_timeout = 600s});
  // Checks the test's own premise: 2,000 idle sockets fill the server only while the default cap
  // stays below that number.
  ASSERT_EQ(ServerOptions{}.max_connections, 1024u);

  std::vector<UniqueFd> idle;
  for (int i = 0; i < IDLE; ++i) idle.push_back(connect_to(s.port));
  // A new Client each time, because a kept connection would need to get in only once.
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    Client client(s.port);
    const Reply reply = client.get("/api/v1/who", {"Authorization: Bearer s3cret"});
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
  }
  // A request without the token also gets a place; turning it away is the job of the layer, not of
  // the cap.
  EXPECT_EQ(Client(s.port).get("/api/v1/who").status, 401);
  // The oldest idle sockets went; the newest are still held open by the server.
  EXPECT_TRUE(closed_already(idle.front().get()));
  EXPECT_FALSE(closed_already(idle.back().get()));
}

// A head the application refuses whatever its body is answered by the chain as soon as it is in,
// without waiting for the body, and the connection ends; the answer is the very one a request
// without a body gets. A head the check names but the chain does not refuse goes on as usual.
TEST(HttpConnections, AHeadRefusedBeforeItsBodyIsAnsweredWithoutIt) {
  App app;
  const auto authorized = [](const Request& request) {
    const std::string* authorization = request.header("Authorization");
    return authorization != nullptr && *authorization == "Bearer s3cret";
  };
  // The refusal is made here, in the chain, and asks for the connection to be closed. That close
  // is what allows the server to leave a body unread.
  app.use(
      [&](Request& request, const Next& next) {
        if (authorized(request)) return next(request);
        Response refused = Response::json(Json(JsonObject{{"detail", Json("no")}}), 401);
        refused.headers.set("Cache-Control", "no-store");
        refused.close_connection = true;
        return refused;
      },
      false);
  app.use(  // outside the check, as a preflight layer is: answers OPTIONS itself
      [](Request& request, const Next& next) {
        if (request.method == "OPTIONS") return Response::text("OK", 200);
        Response response = next(request);
        response.headers.set("X-Outer", "1");
        return response;
      },
      false);
  // The check only says that a head may be refused early and gives no answer of its own; the
  // layers still produce the response. That is why X-Outer is on the refusal, and why OPTIONS can
  // still get its 200.
  app.refuse_before_body([&](const Request& head) { return !authorized(head); });
  app.router().add({.method = "POST", .path = "/up", .body = BodyKind::AnyObject, .json = echo});
  Serving s(app, {.header_timeout = 30s});

  Raw without_body(s.port);
  without_body.send("GET /up HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer to a request without a body serves as the reference that the cases below must match
  // byte for byte.
  const std::string expected = without_body.read_all();
  EXPECT_THAT(expected, HasSubstr("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(expected, HasSubstr("X-Outer: 1\r\n"));
  EXPECT_THAT(expected, HasSubstr("Connection: close\r\n"));
  // None of the three ever sends its body. For the one with Expect, an exact match also means that
  // no "100 Continue" was sent ahead of the refusal.
  for (const char* head : {"POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
                           "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
                           "Expect: 100-continue\r\n\r\n",
                           "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    SCOPED_TRACE(head);
    Raw raw(s.port);
    raw.send(head);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(raw.read_all(), expected);  // whole, and the server closed
    // Below Raw's 5 s and the server's 30 s, so waiting for the missing body would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }

  // Named by the check, answered by a layer that keeps the connection: the body is read (or it
  // would be taken for the next request) and the connection serves on.
  Raw preflight(s.port);
  // There is no Authorization header, so the check names this head, but the outer layer answers
  // before the refusing one is reached. The 5 bytes of hello must then be consumed, or they would
  // run into the next request.
  preflight.send("OPTIONS /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  std::string first = preflight.read_some();
  EXPECT_THAT(first, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("Connection: close")));
  // Sent on the same connection, it is parsed correctly only if hello is gone. It asks for the
  // close itself, so that read_all() has an end.
  preflight.send(
      "POST /up HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\nContent-Length: 7\r\n"
      "Connection: close\r\n\r\n{\"a\":1}");
  EXPECT_THAT(preflight.read_all(), HasSubstr(R"({"path":"/up","params":{},"object":{"a":1}})"));
}

// Floods from another process that hold the server at its cap, and sixty authenticated requests
// made while they do: sockets that never send a byte, and sockets that send a complete head
// announcing a body they never send (a stalled body gives way like a missing head). Under a
// 1,024 open-file soft limit the server raises its own, so that the cap is what a flood reaches.
TEST(HttpConnections, FloodsAtTheCapStillLetAuthenticatedRequestsIn) {
  constexpr rlim_t NEEDED = 4096;  // up to 1,024 server ends, the clients, the rest
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < NEEDED) {
    GTEST_SKIP() << "needs " << NEEDED << " open files; the hard limit is " << limit.rlim_max;
  }
  struct RestoreLimit {
    rlimit saved;
    ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{limit};
  const std::string head_without_body =
      "POST /api/v1/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  // The opening is what each flood socket sends after connecting, empty for a silent one, and
  // soft_limit is the open-file limit in force when the server starts.
  struct Case {
    const char* name;
    std::size_t sockets;
    std::string opening;
    rlim_t soft_limit;
  };
  // Each case has more sockets than the default cap of 1,024, so the server is full while the
  // requests are made. Two of them start from a soft limit that could not hold that many
  // connections along with the other open files.
  for (const Case& c : std::vector<Case>{
           {"idle sockets, 1,024 soft limit", 2000, "", 1024},
           {"heads without bodies", 1100, head_without_body, limit.rlim_max},
           {"heads without bodies, 1,024 soft limit", 1100, head_without_body, 1024},
       }) {
    SCOPED_TRACE(c.name);
    // Only set up at this point; the sockets connect in start(), once the server's port is known.
    testing::SocketFlood flood(c.sockets, c.opening, /*renew=*/false);  // before any thread
    rlimit lowered = limit;
    // Changes a copy, so that limit keeps the original values for the next case and for the
    // restore at the end of the loop.
    lowered.rlim_cur = c.soft_limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    App app;
    app.use([](Request& request, const Next& next) {
      const std::string* authorization = request.header("Authorization");
      if (authorization == nullptr || *authorization != "Bearer s3cret") {
        throw HttpError(401, Json("Not authenticated"));
      }
      return next(request);
    });
    app.router().add({.method = "GET", .path = "/api/v1/who", .json = [](Call&) {
                        return Json(JsonObject{{"ok", Json(true)}});
                      }});
    app.router().add({.method = "POST",
                      .path = "/api/v1/upload",
                      .body = BodyKind::AnyObject,
                      .json = [](Call&) { return Json(true); }});
    // Time-outs far beyond the test's length: only giving way lets the requests in.
    Serving s(app, {.header_timeout = 600s, .head_timeout = 600s});
    ASSERT_TRUE(flood.start(s.port));

    int served = 0;
    for (int i = 0; i < 60; ++i) {
      Client client(s.port);
      const Reply reply = client.get("/api/v1/who", {"Authorization: Bearer s3cret"});
      if (reply.code == CURLE_OK && reply.status == 200 && reply.body == R"({"ok":true})") {
        ++served;
      }
    }
    // Two of the 60 may be lost, since under a flood a request can itself be the one that gives
    // way.
    EXPECT_GE(served, 58);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST(HttpListener, IsLoopbackAndCloseOnExec) {
  UniqueFd fd = listen_loopback();
  EXPECT_NE(local_port(fd.get()), 0);
  // Close-on-exec keeps the listening socket out of programs started by this process, where it
  // would hold the port open.
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(HttpParse, AppliesTheConnectionRulesToRawBytes) {
  // A status of 0 means that the bytes were accepted as a complete request; any other value is the
  // error status they would be answered with.
  struct Case {
    std::string bytes;
    int status;
  };
  // The 413 case announces 1 MiB plus one byte and sends no body, so the refusal rests on the
  // announced length alone. The last case ends without the blank line after the head: with no more
  // bytes to come, that is a malformed request and not one to wait for.
  for (const Case& c : std::vector<Case>{
           {"GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n", 0},
           {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0},
           {"GET a HTTP/1.1\r\n\r\n", 400},
           {"GET /a HTTP/1.1\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", 431},
           {"POST /a HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413},
           {"GET /a HTTP/1.1\r\nHost: x\r\n", 400},
       }) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    EXPECT_EQ(detail::parse_request_bytes(c.bytes), c.status);
  }
}

}  // namespace
}  // namespace base::http
