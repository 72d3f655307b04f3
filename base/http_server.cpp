// The transport: connections, bounds, time-outs, the worker pool, streams, file answers and the
// orderly exit. Boost.Beast and Asio stay inside this file.
#include "base/http_server.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the global delete and warns falsely.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
// This Asio release detects coroutine support on clang only through the pre-standard header; the
// standard one works (the fuzz build uses clang).
#if defined(__clang__) && __has_include(<coroutine>) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "base/waiting_connections.hpp"

namespace base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t FILE_PIECE = 1u << 20;

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && out ? out : name;
  std::free(out);
  return text;
}

// One line naming the exception's type: never its message, which may quote a request.
void log_escaped() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::fprintf(stderr, "http: unhandled exception %s\n",
               type ? demangled(type->name()).c_str() : "(unknown)");
}

Response internal_error() {
  return Response::text("Internal Server Error", 500, "text/plain; charset=utf-8");
}

Response too_large() {
  return Response::json(Json(JsonObject{{"detail", Json("Request Entity Too Large")}}), 413);
}

bool clean_header_text(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A fixed set of workers. An idle worker spins briefly before it sleeps: on busy servers a task
// usually arrives within that time, and waking a sleeping thread costs more than the wait.
class Pool {
 public:
  explicit Pool(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // jthreads join
  }
  void post(std::function<void()> task) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      queued_.store(tasks_.size(), std::memory_order_release);
      wake = tasks_.size() > spinning_;
    }
    if (wake) cv_.notify_one();
  }

 private:
  static constexpr auto SPIN = std::chrono::microseconds(50);

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (tasks_.empty() && !stop_) {
        ++spinning_;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + SPIN;
        for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
          if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
        lock.lock();
        --spinning_;
        cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      }
      if (tasks_.empty()) return;  // stopping
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.store(tasks_.size(), std::memory_order_release);
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<std::size_t> queued_{0};
  std::size_t spinning_ = 0;  // guarded by mutex_
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

// Shared between a stream's producer thread and the event loop.
struct StreamState {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;        // no more chunks: the client went away or the server is exiting
  bool client_gone = false;  // the connection cannot take the last chunk either
  bool loop_gone = false;    // the event loop stopped: pending writes never complete
  bool write_pending = false;
  void end(bool gone = false, bool loop_stopped = false) {
    {
      std::lock_guard lock(mutex);
      ended = true;
      client_gone = client_gone || gone;
      loop_gone = loop_gone || loop_stopped;
    }
    cv.notify_all();
  }
};

struct Loop;

// What request_exit needs to know of a connection. Listed in the server's waiting connections
// while it waits for its first request head, for a body, or for the close after a refusal.
struct Connection : base::WaitingConnections::Entry {
  Loop* loop = nullptr;
  tcp::socket* stream = nullptr;
  // When the current read or write must have ended; the sweep closes connections past it.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  void expires_after(std::chrono::milliseconds d) {
    deadline = std::chrono::steady_clock::now() + d;
  }
  void expires_never() { deadline = std::chrono::steady_clock::time_point::max(); }
  bool busy = false;  // a handler runs or its answer is being written
  std::shared_ptr<StreamState> streaming;
};

// The head checks shared by connections and the fuzz entry: bounds, target form, header copy.
int head_to_request(const bhttp::request_parser<bhttp::string_body>& parser,
                    const ServerOptions& options, Request& request) {
  const auto& head = parser.get();
  std::size_t count = 0;
  for (auto it = head.begin(); it != head.end(); ++it) ++count;
  if (count > options.max_header_count) return 431;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  if (!detail::split_target(request.target, request)) return 400;
  for (const auto& field : head) {
    std::string_view value(field.value().data(), field.value().size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    request.headers.append(std::string(field.name_string()), std::string(value));
  }
  return 0;
}

}  // namespace

UniqueFd listen_loopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw_errno("socket");
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw_errno("setsockopt");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw_errno("bind");
  }
  if (::listen(fd.get(), 128) != 0) throw_errno("listen");
  return fd;
}

std::uint16_t local_port(int socket_fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw_errno("getsockname");
  }
  return ntohs(address.sin_port);
}

namespace {

// One event loop and the connections it serves; only its own thread touches them.
struct Loop {
  asio::io_context io{1};
  asio::steady_timer grace{io};
  asio::steady_timer sweep{io};  // enforces the connections' deadlines
  bool sweeping = false;         // the sweep is armed: only while the loop has connections
  // Keeps the loop running while it has nothing to wait for (no connection, so no sweep), until
  // the exit lets it end.
  asio::executor_work_guard<asio::io_context::executor_type> alive{io.get_executor()};
  bool exiting = false;
  std::list<Connection*> connections;
};

// The listener is on loopback, so every client runs on this machine's cores too: a loop per core
// leaves the clients' threads and the loops more runnable than there are cores, and a woken loop
// then waits for a CPU behind them (the answer's tail grows by a scheduler slice). Half the cores
// keep room for the clients and fill each loop's wake-ups with more requests.
std::size_t loop_count(const ServerOptions& options) {
  if (options.event_loops != 0) return std::min(options.event_loops, MAX_EVENT_LOOPS);
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 2, 1, MAX_EVENT_LOOPS);
}

}  // namespace

struct Server::Impl {
  const App& app;
  ServerOptions options;
  // Set while the server goes away: connection frames that the event loops destroy then must not
  // touch the members declared after the loops. Declared before them, so it outlives them.
  bool destroying = false;
  std::vector<std::unique_ptr<Loop>> loops;  // the first also accepts and watches signals
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::atomic<bool> exit_requested{false};
  // Admitted connections; one that gave way to a newer one no longer counts.
  std::atomic<std::size_t> open_connections{0};
  base::WaitingConnections waiting;  // those that may give way to a newer one at the cap
  std::size_t next_loop = 0;         // the accepting loop's own
  std::mutex threads_mutex;  // stream threads and their states, also touched by the destructor
  std::list<std::shared_ptr<std::thread>> stream_threads;
  std::list<std::weak_ptr<StreamState>> stream_states;
  Pool pool;  // declared last: joined first, while the event loops' objects still exist

  static std::vector<std::unique_ptr<Loop>> make_loops(const ServerOptions& o) {
    std::vector<std::unique_ptr<Loop>> out;
    for (std::size_t i = 0; i < loop_count(o); ++i) out.push_back(std::make_unique<Loop>());
    return out;
  }
  Impl(const App& a, ServerOptions o)
      : app(a),
        options(o),
        loops(make_loops(o)),
        acceptor(loops.front()->io),
        signals(loops.front()->io),
        pool(o.threads) {}

  ~Impl() {
    destroying = true;
    end_all_streams(true);
    std::list<std::shared_ptr<std::thread>> threads;
    {
      std::lock_guard lock(threads_mutex);
      threads.swap(stream_threads);
    }
    for (auto& t : threads) {
      if (t->joinable()) t->join();
    }
  }

  void end_all_streams(bool loop_stopped = false) {
    std::lock_guard lock(threads_mutex);
    for (auto& weak : stream_states) {
      if (auto state = weak.lock()) state->end(false, loop_stopped);
    }
  }

  // Runs `fn` off the event loop (on the pool, or on a thread of its own) and resumes on the loop.
  template <typename F>
  asio::awaitable<void> off_loop(Loop& loop, bool own_thread, F fn) {
    std::exception_ptr error;
    std::shared_ptr<std::thread> thread;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto task = [&fn, &error, h, &loop, guard = asio::make_work_guard(loop.io)]() mutable {
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(loop.io, [h]() mutable { std::move (*h)(); });
          };
          if (own_thread) {
            std::lock_guard lock(threads_mutex);
            thread = std::make_shared<std::thread>(std::move(task));
            stream_threads.push_back(thread);
          } else {
            pool.post(std::move(task));
          }
        },
        asio::use_awaitable);
    if (thread) {
      thread->join();
      std::lock_guard lock(threads_mutex);
      stream_threads.remove(thread);
    }
    if (error) std::rethrow_exception(error);
  }

  // On the accepting loop: stop accepting, then let every loop end its connections.
  void begin_exit() {
    beast::error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    for (auto& loop : loops) {
      asio::post(loop->io, [this, l = loop.get()] { begin_loop_exit(*l); });
    }
  }

  void begin_loop_exit(Loop& loop) {
    if (loop.exiting) return;
    loop.exiting = true;
    beast::error_code ignored;
    for (Connection* c : loop.connections) {
      if (c->streaming) c->streaming->end();
      if (!c->busy) c->stream->close(ignored);
    }
    if (loop.connections.empty()) {
      loop.sweep.cancel();
      loop.alive.reset();
      return;
    }
    loop.grace.expires_after(options.exit_grace);
    loop.grace.async_wait([this, &loop](beast::error_code ec) {
      if (ec) return;
      end_all_streams(true);
      beast::error_code ignored;
      for (Connection* c : loop.connections) c->stream->close(ignored);  // answers past the grace
      loop.io.stop();
    });
  }

  // The connection waits on its client again, or no longer. True when it gave way to a newer one
  // meanwhile: it must end, and no longer counts.
  void start_waiting(Connection& c) { waiting.add(c); }
  bool stop_waiting(Connection& c) { return waiting.remove(c); }

  // At the cap: the connection that has waited longest on its client (for its first request
  // head, in a stalled body, after a refusal) gives way. Idle or stalled sockets so cannot keep
  // the clients that send requests out. False when no connection is waiting so.
  bool make_room() {
    Connection* oldest = nullptr;
    Loop* loop = nullptr;
    if (!waiting.evict_oldest([&](base::WaitingConnections::Entry& entry) {
          oldest = static_cast<Connection*>(&entry);
          loop = oldest->loop;  // once unlocked, its loop may end it at any moment
        })) {
      return false;
    }
    open_connections.fetch_sub(1, std::memory_order_relaxed);
    // Closed on its own loop, if it is still there (another at the same address gave way only
    // if it is marked so itself).
    asio::post(loop->io, [this, loop, oldest] {
      for (Connection* c : loop->connections) {
        if (c != oldest) continue;
        if (waiting.evicted(*c)) {
          beast::error_code ignored;
          c->stream->close(ignored);
          c->expires_never();
        }
        return;
      }
    });
    return true;
  }

  void connection_ended(Loop& loop, bool counted) {
    if (counted) open_connections.fetch_sub(1, std::memory_order_relaxed);
    if (loop.exiting && loop.connections.empty()) {
      loop.grace.cancel();
      loop.sweep.cancel();
      loop.alive.reset();
    }
  }

  // One timer per loop for every connection's time-outs: cheaper than arming a timer per read.
  // It runs only while the loop has connections, so that an idle server never wakes up.
  void start_sweep(Loop& loop) {
    if (loop.sweeping) return;
    loop.sweeping = true;
    arm_sweep(loop);
  }
  void arm_sweep(Loop& loop) {
    loop.sweep.expires_after(std::chrono::milliseconds(25));
    loop.sweep.async_wait([this, &loop](beast::error_code ec) {
      if (ec) {  // cancelled by the exit, which admits no new connection
        loop.sweeping = false;
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      for (Connection* c : loop.connections) {
        if (c->deadline <= now) {
          beast::error_code ignored;
          c->stream->close(ignored);
          c->expires_never();
        }
      }
      if (loop.connections.empty()) {
        loop.sweeping = false;
        return;
      }
      arm_sweep(loop);
    });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (exit_requested || !acceptor.is_open()) co_return;
      if (ec) continue;
      // Everything that is waiting, so that a burst of connections costs one wake-up.
      for (;;) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        if (open_connections.load(std::memory_order_relaxed) >= options.max_connections &&
            !make_room()) {
          ::close(fd);
          continue;
        }
        open_connections.fetch_add(1, std::memory_order_relaxed);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Loop& loop = *loops[next_loop];
        next_loop = (next_loop + 1) % loops.size();
        // The socket is made on its own loop's thread; a loop that never runs it again (the
        // server is going away) closes the descriptor with the handler.
        auto owned = std::make_shared<UniqueFd>(fd);
        asio::post(loop.io, [this, &loop, owned] {
          beast::error_code error;
          tcp::socket socket(loop.io);
          if (loop.exiting) {
            open_connections.fetch_sub(1, std::memory_order_relaxed);
            return;
          }
          socket.assign(tcp::v4(), owned->get(), error);
          if (error) {
            open_connections.fetch_sub(1, std::memory_order_relaxed);
            return;
          }
          owned->release();
          asio::co_spawn(loop.io, session(loop, std::move(socket)), asio::detached);
        });
      }
    }
  }

  asio::awaitable<void> write_fixed(Connection& conn, Response& response, bool keep_alive,
                                    beast::error_code& ec) {
    tcp::socket& stream = *conn.stream;
    bhttp::response<bhttp::string_body> out;
    out.result(static_cast<unsigned>(response.status));
    out.version(11);
    for (const Headers::Field& f : response.headers.fields()) out.insert(f.name, f.value);
    out.body() = std::move(response.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    conn.expires_after(options.header_timeout);
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }

  // A fixed answer that ends the connection (bounds, malformed requests).
  asio::awaitable<void> refuse(Connection& conn, Response response) {
    tcp::socket& stream = *conn.stream;
    beast::error_code ec;
    co_await write_fixed(conn, response, false, ec);
    stream.shutdown(tcp::socket::shutdown_send, ec);
    // Drain what the client still sends for a moment, so that closing does not reset the
    // connection before it has read the answer. The answer is out: at the cap, a newer
    // connection may take this one's place meanwhile.
    std::array<char, 16384> sink;
    std::size_t drained = 0;
    conn.expires_after(std::chrono::milliseconds(500));
    start_waiting(conn);
    while (!ec && drained < (4u << 20)) {
      drained += co_await stream.async_read_some(asio::buffer(sink),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    stop_waiting(conn);
  }

  // Sends a checked file: head with its length, then pieces read on the pool.
  asio::awaitable<bool> write_file(Connection& conn, Response& response, int fd, std::uint64_t size,
                                   bool keep_alive) {
    tcp::socket& stream = *conn.stream;
    bhttp::response<bhttp::empty_body> head;
    head.result(static_cast<unsigned>(response.status));
    head.version(11);
    for (const Headers::Field& f : response.headers.fields()) head.insert(f.name, f.value);
    head.content_length(size);
    head.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    beast::error_code ec;
    conn.expires_after(options.header_timeout);
    co_await bhttp::async_write_header(stream, serializer,
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    std::string piece;
    std::uint64_t offset = 0;
    while (offset < size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(FILE_PIECE, size - offset));
      ssize_t got = -1;
      piece.resize(want);
      co_await off_loop(*conn.loop, false,
                        [&] { got = ::pread(fd, piece.data(), want, static_cast<off_t>(offset)); });
      if (got <= 0) co_return false;  // the file shrank: the promised length cannot be kept
      conn.expires_after(options.header_timeout);
      co_await asio::async_write(stream, asio::buffer(piece.data(), static_cast<std::size_t>(got)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      offset += static_cast<std::uint64_t>(got);
    }
    co_return true;
  }

  class Writer : public StreamWriter {
   public:
    Writer(Loop& loop, tcp::socket& socket, std::shared_ptr<StreamState> state)
        : loop_(loop), socket_(socket), state_(std::move(state)) {}
    bool write(std::string_view chunk) override {
      if (chunk.empty()) return open();
      char size_line[32];
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
      auto data = std::make_shared<std::string>(size_line, static_cast<std::size_t>(n));
      data->append(chunk);
      data->append("\r\n");
      return send(std::move(data));
    }
    bool send(std::shared_ptr<std::string> data) {
      std::unique_lock lock(state_->mutex);
      if (state_->ended) return false;
      state_->write_pending = true;
      lock.unlock();
      asio::post(loop_.io, [&socket = socket_, state = state_, data] {
        asio::async_write(socket, asio::buffer(*data),
                          [state, data](beast::error_code ec, std::size_t) {
                            {
                              std::lock_guard guard(state->mutex);
                              state->write_pending = false;
                            }
                            if (ec) return state->end(true);
                            state->cv.notify_all();
                          });
      });
      lock.lock();
      // Waits for the write itself even when the stream ends meanwhile, so that the last chunk
      // never interleaves with it.
      state_->cv.wait(lock, [&] { return state_->loop_gone || !state_->write_pending; });
      return !state_->ended;
    }
    bool wait_for(std::chrono::milliseconds duration) override {
      std::unique_lock lock(state_->mutex);
      return !state_->cv.wait_for(lock, duration, [&] { return state_->ended; });
    }
    bool open() const override {
      std::lock_guard lock(state_->mutex);
      return !state_->ended;
    }

   private:
    Loop& loop_;
    tcp::socket& socket_;
    std::shared_ptr<StreamState> state_;
  };

  // Watches for the client going away while a stream runs.
  static void watch_close(tcp::socket& socket, std::shared_ptr<StreamState> state,
                          std::shared_ptr<std::array<char, 512>> buffer) {
    socket.async_read_some(asio::buffer(*buffer),
                           [&socket, state, buffer](beast::error_code ec, std::size_t) {
                             if (ec) return state->end(true);
                             watch_close(socket, state, buffer);
                           });
  }

  asio::awaitable<void> write_stream(Connection& connection, Response& response) {
    tcp::socket& stream = *connection.stream;
    bhttp::response<bhttp::empty_body> head;
    head.result(static_cast<unsigned>(response.status));
    head.version(11);
    for (const Headers::Field& f : response.headers.fields()) head.insert(f.name, f.value);
    head.chunked(true);
    head.keep_alive(false);  // a stream ends its connection
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    beast::error_code ec;
    connection.expires_never();
    co_await bhttp::async_write_header(stream, serializer,
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto state = std::make_shared<StreamState>();
    {
      std::lock_guard lock(threads_mutex);
      stream_states.remove_if([](const std::weak_ptr<StreamState>& w) { return w.expired(); });
      stream_states.push_back(state);
    }
    connection.streaming = state;
    if (connection.loop->exiting) state->end();
    watch_close(stream, state, std::make_shared<std::array<char, 512>>());
    Writer writer(*connection.loop, stream, state);
    bool clean = true;
    try {
      co_await off_loop(*connection.loop, true, [&] { response.stream(writer); });
    } catch (...) {
      log_escaped();
      clean = false;  // the head is out: only closing the connection tells the client
    }
    connection.streaming = nullptr;
    bool gone;
    {
      std::lock_guard lock(state->mutex);
      gone = state->client_gone;
    }
    if (clean && !gone) {
      static const char LAST[] = "0\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(LAST, sizeof LAST - 1),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    stream.cancel(ec);  // ends the close watch
  }

  // Reads the body the head announced; false when the connection must end (refused or gone).
  // Listed as waiting while it reads: a body that stalls gives way at the cap, one that arrives
  // keeps its place among the newest.
  asio::awaitable<bool> read_body(Connection& connection, beast::flat_buffer& buffer,
                                  bhttp::request_parser<bhttp::string_body>& parser,
                                  const Request& request) {
    tcp::socket& stream = *connection.stream;
    beast::error_code ec;
    const auto over_limit = [&] {
      std::optional<Response> own = app.too_large(request);
      return own ? std::move(*own) : too_large();
    };
    const std::string* expect = request.header("Expect");
    if (expect != nullptr && iequals(*expect, "100-continue")) {
      static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(CONTINUE, sizeof CONTINUE - 1),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    connection.expires_after(options.header_timeout);
    start_waiting(connection);
    while (!parser.is_done()) {
      co_await bhttp::async_read_some(stream, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      waiting.touch(connection);
    }
    if (stop_waiting(connection)) co_return false;  // it gave way to a newer connection
    if (ec == bhttp::error::body_limit) {
      co_await refuse(connection, over_limit());
      co_return false;
    }
    if (ec) {
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
          ec != bhttp::error::end_of_stream && ec != asio::error::eof) {
        co_await refuse(connection, Response::text("Bad Request", 400));
      }
      co_return false;
    }
    co_return true;
  }

  // Runs the application on a request, on the loop or off it, and opens a file answer.
  asio::awaitable<void> answer(Loop& loop, Request& request, Response& response,
                               std::shared_ptr<UniqueFd>& file, std::uint64_t& file_size) {
    const auto run_handler = [&] {
      try {
        response = app.handle(request);
        for (const Headers::Field& f : response.headers.fields()) {
          if (!clean_header_text(f.name) || !clean_header_text(f.value) || f.name.empty()) {
            throw std::invalid_argument("header text with a line break");
          }
        }
        response.headers.remove("Content-Length");
        response.headers.remove("Transfer-Encoding");
        response.headers.remove("Connection");
      } catch (...) {
        log_escaped();
        response = internal_error();
      }
    };
    const auto open_answer_file = [&] {
      try {
        // The caller checked a regular file at this path: open it without following a link
        // and send it only when it is still that same file.
        bool same = false;
        try {
          auto fd = std::make_shared<UniqueFd>(open_file(response.file->path, O_RDONLY));
          const FileStatus status = stat_fd(fd->get());
          same = status.is_regular() && status.identity() == response.file->identity;
          if (same) {
            file = std::move(fd);
            file_size = status.size;
          }
        } catch (const std::system_error&) {
        }
        if (!same) {
          response = Response::json(Json(JsonObject{{"detail", Json("Not Found")}}), 404);
        }
      } catch (...) {
        log_escaped();
        response = internal_error();
      }
    };
    // A large body costs a long parse and validation: only small requests stay on the loop.
    if (request.body.size() <= MAX_LOOP_BODY && !app.blocks(request.method, request.path)) {
      run_handler();
      // Opening a file answer waits on the disk.
      if (response.file) co_await off_loop(loop, false, open_answer_file);
    } else {
      co_await off_loop(loop, false, [&] {
        run_handler();
        if (response.file) open_answer_file();
      });
    }
  }

  asio::awaitable<void> session(Loop& loop, tcp::socket socket) {
    tcp::socket stream(std::move(socket));
    Connection connection;
    connection.loop = &loop;
    connection.stream = &stream;
    loop.connections.push_back(&connection);
    start_sweep(loop);
    start_waiting(connection);
    struct Unregister {
      Impl& impl;
      Loop& loop;
      Connection* c;
      ~Unregister() {
        if (impl.destroying) return;
        const bool evicted = impl.stop_waiting(*c);
        loop.connections.remove(c);
        impl.connection_ended(loop, !evicted);
      }
    } unregister{*this, loop, &connection};

    const std::chrono::milliseconds head_limit =
        std::min(options.head_timeout, options.header_timeout);
    // A new connection's first request head must be in within the head time-out of its start.
    connection.expires_after(head_limit);
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      beast::error_code ec;
      if (loop.exiting) break;
      if (buffer.size() == 0) {
        // Waiting for the next request on a kept-alive connection: the idle time-out.
        if (!first) connection.expires_after(options.idle_timeout);
        const std::size_t n = co_await stream.async_read_some(
            buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buffer.commit(n);
      }
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      if (!first) connection.expires_after(head_limit);  // a later head: from its first byte
      co_await bhttp::async_read_header(stream, buffer, parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (first) {
        first = false;
        if (stop_waiting(connection)) break;  // it gave way to a newer connection
      }
      if (ec == bhttp::error::header_limit) {
        co_await refuse(connection, Response::text("Request Header Fields Too Large", 431));
        break;
      }
      if (ec == bhttp::error::end_of_stream || ec == asio::error::bad_descriptor ||
          ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        break;
      }
      if (ec) {
        co_await refuse(connection, Response::text("Bad Request", 400));
        break;
      }
      Request request;
      if (const int status = head_to_request(parser, options, request); status != 0) {
        co_await refuse(connection, Response::text(std::string(reason_phrase(status)), status));
        break;
      }
      const std::size_t limit = app.body_limit(request.method, request.path);
      const auto over_limit = [&] {
        std::optional<Response> own = app.too_large(request);
        return own ? std::move(*own) : too_large();
      };
      if (parser.content_length() && *parser.content_length() > limit) {
        co_await refuse(connection, over_limit());
        break;
      }
      parser.body_limit(limit);
      // A head that the application refuses whatever its body (no credential) is answered from
      // the head alone: a peer cannot hold a connection by announcing a body it never sends.
      const bool from_head = !parser.is_done() && app.refuses_before_body(request);
      if (!from_head && !parser.is_done() &&
          !co_await read_body(connection, buffer, parser, request)) {
        break;
      }
      if (!from_head) request.body = std::move(parser.get().body());
      const bool keep_alive = parser.get().keep_alive();

      connection.busy = true;
      connection.expires_never();
      Response response;
      std::shared_ptr<UniqueFd> file;
      std::uint64_t file_size = 0;
      co_await answer(loop, request, response, file, file_size);
      if (from_head) {
        if (response.close_connection && !response.stream && !file) {
          co_await refuse(connection, std::move(response));
          connection.busy = false;
          break;
        }
        // Not refused after all: the request goes on as any other, with its body.
        connection.busy = false;
        if (!co_await read_body(connection, buffer, parser, request)) break;
        request.body = std::move(parser.get().body());
        connection.busy = true;
        connection.expires_never();
        response = Response();
        file = nullptr;
        file_size = 0;
        co_await answer(loop, request, response, file, file_size);
      }
      bool keep = keep_alive && !loop.exiting && !response.close_connection;
      if (response.stream) {
        co_await write_stream(connection, response);
        connection.busy = false;
        break;
      }
      if (file) {
        keep = co_await write_file(connection, response, file->get(), file_size, keep) && keep;
      } else {
        co_await write_fixed(connection, response, keep, ec);
        if (ec) keep = false;
      }
      connection.busy = false;
      if (!keep) {
        stream.shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
    }
    beast::error_code ignored;
    stream.close(ignored);
  }
};

Server::Server(const App& app, UniqueFd listener, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, options)) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);  // left as it was when refused
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) throw_errno("fcntl");
  impl_->acceptor.assign(tcp::v4(), listener.release());
}

Server::~Server() = default;

void Server::run() {
  Impl& s = *impl_;
  Loop& first = *s.loops.front();
  if (s.options.handle_signals) {
    s.signals.add(SIGINT);
    s.signals.add(SIGTERM);
    s.signals.async_wait([&s](beast::error_code ec, int) {
      if (!ec) {
        s.exit_requested = true;
        s.begin_exit();
      }
    });
  }
  asio::co_spawn(first.io, s.accept_loop(), asio::detached);
  if (s.exit_requested) asio::post(first.io, [&s] { s.begin_exit(); });
  {
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < s.loops.size(); ++i) {
      others.emplace_back([loop = s.loops[i].get()] { loop->io.run(); });
    }
    first.io.run();
  }  // joined
  s.end_all_streams();
}

void Server::request_exit() {
  if (impl_->exit_requested.exchange(true)) return;
  Impl& s = *impl_;
  asio::post(s.loops.front()->io, [&s] { s.begin_exit(); });
}

namespace detail {
int parse_request_bytes(std::string_view bytes, const ServerOptions& options) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  parser.body_limit(DEFAULT_MAX_BODY);
  parser.eager(true);
  beast::error_code ec;
  std::string_view rest = bytes;
  Request request;
  bool head_checked = false;
  while (!parser.is_done()) {
    const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    if (ec == bhttp::error::need_more) {
      if (rest.empty() || used == 0) return 400;  // truncated
      ec = {};
    }
    if (ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    if (ec) return 400;
    rest.remove_prefix(used);
    if (parser.is_header_done() && !head_checked) {
      head_checked = true;
      if (const int status = head_to_request(parser, options, request); status != 0) return status;
    }
    if (used == 0 && !parser.is_done()) return 400;
  }
  request.body = parser.get().body();
  return 0;
}
}  // namespace detail

}  // namespace base::http
