// An HTTP/1.1 server for the loopback interface and the route layer that stands on it: requests,
// responses, middleware, routers with declared and validated parameters and bodies, streamed and
// file answers, a generated API description and its documentation page.
//
// Threads: the server runs several event loops (`ServerOptions::event_loops`), the first on the
// thread that calls `Server::run()`, each connection on one of them for its whole life. The
// middleware chain and the handler of a request run on a fixed pool, unless the route and every
// middleware layer are marked as not blocking (`Route::blocks` states the rule, `App::use`): then
// they run on the connection's event loop, with no hop to the pool and back. Each stream producer
// runs on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/model.hpp"

namespace base::http {

inline constexpr std::size_t DEFAULT_MAX_BODY = 1u << 20;
// The largest request body that a handler marked as not blocking gets on its event loop; a
// larger one runs on the pool, as its parse and validation would hold the loop too long.
inline constexpr std::size_t MAX_LOOP_BODY = 64u << 10;

// Header fields in order; names compare without regard to case. The first of repeated fields is
// the one `find` gives.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  void set(std::string name, std::string value);     // replaces every field of that name
  void append(std::string name, std::string value);  // adds one more field
  // Adds a token to a comma-separated field ("Vary: Accept, Origin"), once.
  void add_token(std::string_view name, std::string_view token);
  void remove(std::string_view name);
  const std::vector<Field>& fields() const noexcept { return fields_; }
  std::size_t size() const noexcept { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b) noexcept;

struct Request {
  std::string method;
  std::string target;  // as received
  std::string path;    // percent-decoded exactly once; every layer and the router see this form
  std::string query_string;
  std::vector<std::pair<std::string, std::string>> query;  // form-decoded, in order
  Headers headers;
  std::string body;
  std::vector<std::pair<std::string, std::string>> path_params;  // set by the router

  const std::string* header(std::string_view name) const { return headers.find(name); }
  const std::string* query_value(std::string_view name) const;  // the first one
  const std::string* path_param(std::string_view name) const;
};

// What a stream producer writes to. Every call is safe from the producer's own thread only.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends one chunk; false once the client has gone or the server is ending the stream.
  virtual bool write(std::string_view chunk) = 0;
  // Waits, returning false early when the stream ends.
  virtual bool wait_for(std::chrono::milliseconds duration) = 0;
  virtual bool open() const = 0;
};
using StreamProducer = std::function<void(StreamWriter&)>;

// A file answer: the path the caller checked and the identity it found there. The server opens
// the path without following a final link and refuses a file that is not that same regular file.
struct FileAnswer {
  std::filesystem::path path{};
  FileIdentity identity{};
  std::string content_type{};  // empty: from the extension table
  std::optional<std::string> attachment_name{};
};

std::string content_type_for(const std::filesystem::path& path);

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  StreamProducer stream;           // set: the head goes out, then the producer's chunks
  std::optional<FileAnswer> file;  // set: the body is the file
  // Set: the connection ends after this answer ("Connection: close"), whatever the client asked.
  bool close_connection = false;

  // Compact JSON, insertion order, non-ASCII as itself. Throws std::invalid_argument for NaN or an
  // infinity anywhere in `value` (answered as a 500 by the server).
  static Response json(const Json& value, int status = 200);
  static Response text(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response event_stream(StreamProducer producer);  // text/event-stream
  static Response send_file(FileAnswer file);
};

// Thrown by handlers and middleware: answered as {"detail": detail} with the status and headers.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail, Headers headers = {});
  int status() const noexcept { return status_; }
  const Json& detail() const noexcept { return detail_; }
  const Headers& headers() const noexcept { return headers_; }

 private:
  int status_;
  Json detail_;
  Headers headers_;
};

using Next = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Next&)>;

// The reason phrase of a status ("Not Found"); "Unknown" for codes outside the table.
std::string_view reason_phrase(int status) noexcept;

// ---- Routes ----

// A declared parameter: where it is read from, its wire name and the field rules it must pass.
// Query integers and booleans are parsed from their text first; everything else stays text.
struct Param {
  enum class Source { Path, Query, Header };
  Source source;
  std::string name;
  model::Field field;
};
Param path_param(std::string name, model::Field field = model::text());
Param query_param(std::string name, model::Field field);
Param header_param(std::string name, model::Field field);

enum class BodyKind { None, Model, OptionalModel, AnyObject };

// What a handler receives: the request and its validated parameters and body.
struct Call {
  Request& request;
  model::Record params;               // every declared parameter under its name
  std::optional<model::Record> body;  // Model (always set) and OptionalModel (maybe)
  Json object;                        // the body of an AnyObject route
  // A JSON handler may change the answer's status and add headers.
  int status = 200;
  Headers headers;
};

struct Route {
  std::string method{};
  std::string path{};  // literal segments, "{x}" (one non-empty segment), "{x:path}" (the rest)
  std::vector<Param> params{};
  BodyKind body = BodyKind::None;
  const model::Model* model = nullptr;  // for Model and OptionalModel bodies
  std::size_t max_body = DEFAULT_MAX_BODY;
  // The answer to a request whose body is over `max_body` (given its head); empty: the server's
  // standard 413.
  std::function<Response(const Request&)> too_large{};
  int status = 200;
  bool in_schema = true;
  std::string summary{};
  // False only for a handler that never waits. It then runs on the connection's event loop, where
  // any wait stalls every other connection of that loop, so such a handler (and every middleware
  // layer marked the same way) must:
  // - answer from memory: no database (not even a read, which can wait on another writer's
  //   lock), no file, network or child-process call, no call into a client of another service;
  // - take no lock that anyone holds across such work, and wait on no future, condition or
  //   thread (never on a request to this same server);
  // - do bounded work: no loop over data whose size the caller or the disk decides.
  // The server itself keeps the rest off the loop: a request whose body exceeds MAX_LOOP_BODY,
  // the opening of a file answer, its reads and every stream producer run on other threads.
  bool blocks = true;
  // Exactly one of these: a blocking JSON handler, or one that makes the whole response (a
  // stream or a file answer).
  std::function<Json(Call&)> json{};
  std::function<Response(Call&)> respond{};
};

// An ordered list of routes; included routers keep their order under a prefix.
class Router {
 public:
  Router& add(Route route);
  Router& include(std::string_view prefix, const Router& other);
  const std::vector<Route>& routes() const noexcept { return routes_; }

 private:
  std::vector<Route> routes_;
};

struct AppOptions {
  std::string title = "API";
  std::string version = "0.1.0";
  std::string openapi_path = "/openapi.json";  // empty: none
  std::string docs_path = "/api/docs";         // empty: none
};

// The application: routes and the middleware chain around their dispatch.
class App {
 public:
  explicit App(AppOptions options = {});
  App(const App&) = delete;  // its own routes refer to it
  App& operator=(const App&) = delete;
  Router& router() noexcept { return router_; }
  // Middleware is registered inner first: each call wraps everything registered before it.
  // `blocks` as for Route::blocks: a layer that may wait keeps every request off the event loops.
  void use(Middleware layer, bool blocks = true);
  // A check of a request's head, before its body is read: true when the chain refuses that head
  // whatever its body (a missing credential). The server then runs the chain on the head alone,
  // with an empty body, and sends an answer that ends the connection without reading the body;
  // any other answer is dropped and the request goes on as usual. Runs on the event loops, so it
  // must answer from memory (as a layer marked as not blocking).
  void refuse_before_body(std::function<bool(const Request&)> check);
  bool refuses_before_body(const Request& head) const;

  // Runs the chain and the dispatch for one request. Exceptions other than HttpError pass out.
  Response handle(Request& request) const;
  // The body bound of the route that takes (method, path), or the default when none does.
  std::size_t body_limit(std::string_view method, std::string_view path) const;
  // The answer to a request whose body is over that bound: the route's own, else nullopt.
  std::optional<Response> too_large(const Request& request) const;
  // True unless the route that takes (method, path) and every middleware layer are marked as not
  // blocking (judged on the request as received). With no such route the answer (404, 405 or a
  // layer's own, such as a CORS preflight) comes from memory: blocking only when a layer is, or
  // when no route at all is marked as not blocking.
  bool blocks(std::string_view method, std::string_view path) const;
  Json openapi() const;
  std::string docs_page() const;

 private:
  Response dispatch(Request& request) const;
  AppOptions options_;
  Router router_;
  std::vector<Middleware> layers_;
  bool layers_block_ = false;  // some layer may wait
  std::function<bool(const Request&)> refuse_before_body_{};
};

// ---- CORS ----

struct CorsOptions {
  std::vector<std::string> origins{};  // exact "scheme://host:port" texts
  std::vector<std::string> methods{};
  std::vector<std::string> headers{};  // allowed request headers, besides the always-safe ones
  int max_age = 600;
};
// Answers preflights itself ("Disallowed CORS origin, method" with 400 on failure) and marks other
// answers to allowed origins. Never allows credentials or private-network access.
Middleware cors(CorsOptions options);

// ---- Server ----

struct ServerOptions {
  std::size_t threads = 32;  // the pool of blocking handlers
  // Event loops; 0: one per two hardware threads (the clients of a loopback server share the
  // cores), at least one, at most MAX_EVENT_LOOPS.
  std::size_t event_loops = 0;
  std::size_t max_header_bytes = 16u << 10;
  std::size_t max_header_count = 100;
  // Open connections. At the cap the connection that has waited longest on its client is closed
  // to admit a new one: one still waiting for its first complete request head, one whose body
  // has stalled (the wait counts from the body's last bytes), one lingering after a refusal.
  // With none such, the new one is closed.
  std::size_t max_connections = 1024;
  // The bound of each read of a request and each write of an answer.
  std::chrono::milliseconds header_timeout{30000};
  // A request head must be complete within this time of a new connection's accept, or of the
  // first byte of a later request on a kept-alive one (and never later than header_timeout).
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds exit_grace{5000};
  bool handle_signals = true;  // SIGINT and SIGTERM request the exit
};

inline constexpr std::size_t MAX_EVENT_LOOPS = 16;

// A loopback TCP listener: 127.0.0.1, an ephemeral port, SO_REUSEADDR, backlog 128, close-on-exec.
UniqueFd listen_loopback();
std::uint16_t local_port(int socket_fd);

class Server {
 public:
  // Serves `listener` (already listening; the server never binds). `app` must outlive the server.
  // Raises the process's open-file soft limit to its hard limit: a lower one (often 1,024) would
  // end accepting before the connection cap, where no connection gives way to a new one.
  Server(const App& app, UniqueFd listener, ServerOptions options = {});
  ~Server();  // joins the pool and every stream thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the event loops (the first on this thread) until the exit completes; every loop's
  // thread is joined before it returns.
  void run();
  // Thread-safe and idempotent: stop accepting, close idle connections, end streams, let running
  // handlers finish for up to the grace period, then close the rest and return from run().
  void request_exit();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Parses one request head and body from raw bytes the way a connection does, applying the same
// bounds and target rules; returns the status an error would be answered with, or 0 when the
// bytes hold a valid request. For fuzzing.
int parse_request_bytes(std::string_view bytes, const ServerOptions& options = {});
// The one decoding of a target: splits off the query, percent-decodes the path once and
// form-decodes the query. False when the target is not in origin form.
bool split_target(std::string_view target, Request& request);
}  // namespace detail

}  // namespace base::http
