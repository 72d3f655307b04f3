/*
 * Serves one public model to peers over TLS and HTTP/1.1. Binding checks the setup, opens the
 * listener and starts a thread that accepts clients and gives each admitted connection its own
 * thread; that thread does the handshake, then reads, dispatches and answers requests until the
 * connection ends. The connections share one PeerServerState, and each keeps its own unread bytes.
 * Stopping signals an event, after which the accept thread closes the source, cuts the sockets and
 * joins its threads before the state they use is freed. A failure of the accept loop is stored and
 * thrown by stop.
 */
#include "vellox-razod-agent/src/transfer/peer_http/tls_peer_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/http_server.hpp"
#include "base/joined_threads.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/sized_thread.hpp"
#include "base/tls_server.hpp"

namespace vellox_razod_agent::peer_http {
namespace {

using namespace std::chrono_literals;
using base::TlsClock;

constexpr std::string_view THREAD_NAME = "vellox-model-peer-tls";
constexpr std::size_t THREAD_STACK_BYTES = 2097152;
constexpr auto HANDSHAKE_LIMIT = 5s;
// Runs from the start of the wait, so it also ends a kept-alive connection that sits idle this
// long.
constexpr auto HEAD_LIMIT = 5s;
// A whole request, its head and its body, arrives within this time of the wait for it starting:
// a client that trickles bytes holds a worker this long at most.
constexpr auto REQUEST_LIMIT = 10s;
constexpr auto NO_PROGRESS_LIMIT = 10s;
constexpr auto ACCEPT_PAUSE = 100ms;
constexpr std::size_t MAX_HEADER_FIELDS = 32;
constexpr std::size_t MAX_CONNECTION_BUFFER = 262144;
constexpr std::size_t READ_CHUNK = 65536;
// A body, and the framing of a chunked one, may fill more than a head: up to the body bound.
constexpr std::size_t BODY_BUFFER = MAX_PEER_REQUEST_BODY + MAX_CONNECTION_BUFFER;

[[noreturn]] void fail(PeerHttpError error) { throw PeerHttpFailure(error); }

// An accept failure that says nothing about the listener: a client that gave up, a signal, a
// moment without descriptors or memory, or a network error of the connection being accepted
// (which Linux reports through accept). The server pauses and goes on.
bool transient_accept_error(int error) {
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool refused_address(in_addr_t host_order) {
  return (host_order >> 24) == 0 || (host_order >> 16) == 0xa9fe || (host_order >> 28) == 0xe ||
         host_order == 0xffffffffu;
}

// ---- one HTTP/1.1 connection over TLS ----

class StreamOutput final : public source::ByteSink {
 public:
  explicit StreamOutput(base::TlsServerStream& stream) : stream_(stream) {}
  void write_all(base::ByteView bytes) override { stream_.write_all(bytes, NO_PROGRESS_LIMIT); }

 private:
  base::TlsServerStream& stream_;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}
// Tells whether c may stand in a method or field name: printable ASCII other than space and the
// separators, so a name with a space before its colon is refused.
bool token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}
std::optional<std::uint64_t> decimal(std::string_view text) {
  // Nineteen digits are at most 9999999999999999999, which still fits 64 bits, so the sum below
  // cannot overflow. Signs, spaces and empty text are refused; leading zeros are accepted.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out;
}

// Reads one request from the bytes a connection has not used yet and its input.
class RequestReader {
 public:
  RequestReader(PeerRequestInput& input, std::string& buffer) : input_(input), buffer_(buffer) {}

 private:
  // Fills the buffer by one read, never past `limit` bytes in all; throws PeerConnectionClosed at
  // the peer's end or when the limit is reached.
  void fill(TlsClock::time_point deadline, std::size_t limit = MAX_CONNECTION_BUFFER) {
    // Room is what limit leaves after the bytes already held. A limit equal to the body length
    // thus keeps a read from taking bytes of the next request.
    const std::size_t room = limit - std::min(buffer_.size(), limit);
    if (room == 0) throw PeerConnectionClosed();
    char chunk[READ_CHUNK];
    const std::size_t got = input_.read_some(chunk, std::min(room, sizeof chunk), deadline);
    if (got == 0) throw PeerConnectionClosed();
    buffer_.append(chunk, got);
  }

  std::string take_line(TlsClock::time_point deadline) {
    std::size_t end = 0;
    while ((end = buffer_.find("\r\n")) == std::string::npos) fill(deadline, BODY_BUFFER);
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return line;
  }

 public:
  // False when the connection is to end without an answer (closed, timed out, malformed, over
  // the limits of its head).
  bool read_request(PeerRequest& request, bool& keep_alive, const PeerHeadCheck& head_check,
                    std::optional<PeerResponse>* refusal) {
    // Both deadlines count from here, so time spent on the head is taken from the time left for
    // the body.
    const auto started = TlsClock::now();
    const auto deadline = started + HEAD_LIMIT;
    const auto request_deadline = started + REQUEST_LIMIT;
    std::size_t end = 0;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill(deadline);
    // Keeps the line break of the last field, so each search for a line end below succeeds. For a
    // request line of 14 characters followed by host: x, at goes from 14 to 23, and 23 + 2 equals
    // the head size, which ends the loop.
    const std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);

    std::size_t at = head.find("\r\n");
    const std::string_view line = std::string_view(head).substr(0, at);
    const std::size_t first_space = line.find(' ');
    const std::size_t second_space = line.rfind(' ');
    // A line with one space has no version. Spaces inside the target are caught below, because the
    // second space is searched from the end.
    if (first_space == std::string_view::npos || second_space == first_space) return false;
    request.method = std::string(line.substr(0, first_space));
    request.target = std::string(line.substr(first_space + 1, second_space - first_space - 1));
    const std::string_view version = line.substr(second_space + 1);
    if (request.method.empty() || request.target.empty() ||
        !std::all_of(request.method.begin(), request.method.end(), token_char) ||
        request.target.find_first_of(" \t") != std::string::npos) {
      return false;
    }
    // HTTP/1.0 closes by default and HTTP/1.1 stays open, so the caller must pass keep_alive as
    // true; a connection field can change either.
    if (version == "HTTP/1.0")
      keep_alive = false;
    else if (version != "HTTP/1.1")
      return false;

    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    bool expects_continue = false;
    while (at + 2 < head.size()) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string_view field = std::string_view(head).substr(at + 2, next - at - 2);
      at = next;
      const std::size_t colon = field.find(':');
      if (colon == 0 || colon == std::string_view::npos ||
          !std::all_of(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(colon),
                       token_char)) {
        return false;  // also refuses folded continuation lines
      }
      if (request.headers.size() == MAX_HEADER_FIELDS) return false;
      const std::string name(field.substr(0, colon));
      const std::string value(trim(field.substr(colon + 1)));
      const std::string key = lowered(name);
      if (key == "content-length") {
        const auto length = decimal(value);
        // A repeated length is accepted only when equal; a list such as 5, 5 is not a decimal and
        // is refused.
        if (!length || (content_length && *content_length != *length)) return false;
        content_length = length;
      } else if (key == "transfer-encoding") {
        if (lowered(value) != "chunked" || chunked) return false;
        chunked = true;
      } else if (key == "expect") {
        if (lowered(value) != "100-continue") return false;
        expects_continue = true;
      } else if (key == "connection") {
        const std::string token = lowered(value);
        if (token.find("close") != std::string::npos)
          keep_alive = false;
        else if (token.find("keep-alive") != std::string::npos && version == "HTTP/1.0")
          keep_alive = true;
      }
      request.headers.emplace_back(name, value);
    }
    // With both framings given, the two could disagree on where the body ends and the next request
    // begins, so the connection is dropped.
    if (chunked && content_length) return false;
    // From here on, true does not always mean that the body was read: after a refusal or
    // body_too_large its bytes are still unread and would parse as the next request, so the caller
    // must end the connection.
    if (head_check && refusal) {
      *refusal = head_check(request);
      if (*refusal) return true;  // its body is never read
    }
    const std::uint64_t length = content_length.value_or(0);
    if (length > MAX_PEER_REQUEST_BODY) {
      request.body_too_large = true;  // answered without reading it
      return true;
    }
    // A client that already sent the whole body needs no go-ahead; a chunked body's length is
    // unknown, so there it is always given.
    if (expects_continue && (chunked || length > buffer_.size())) {
      input_.send_continue();
    }
    if (chunked) return read_chunked(request, request_deadline);
    while (buffer_.size() < length) fill(request_deadline, static_cast<std::size_t>(length));
    request.body = buffer_.substr(0, static_cast<std::size_t>(length));
    // Bytes past the body belong to a pipelined request and stay for the next call.
    buffer_.erase(0, static_cast<std::size_t>(length));
    return true;
  }

 private:
  bool read_chunked(PeerRequest& request, TlsClock::time_point deadline) {
    for (;;) {
      std::string size_line = take_line(deadline);
      const std::size_t extension = size_line.find(';');
      const std::string_view digits = trim(std::string_view(size_line).substr(0, extension));
      if (digits.empty() || digits.size() > 8) return false;
      std::uint64_t size = 0;
      for (const char c : digits) {
        const char l = lower(c);
        const int value = (l >= '0' && l <= '9')   ? l - '0'
                          : (l >= 'a' && l <= 'f') ? l - 'a' + 10
                                                   : -1;
        if (value < 0) return false;
        size = size * 16 + static_cast<std::uint64_t>(value);
      }
      if (size == 0) break;
      // Checked before the chunk is read, so the stored body never exceeds the bound. It also
      // keeps size + 2 within BODY_BUFFER, so the wait below can be met.
      if (request.body.size() + size > MAX_PEER_REQUEST_BODY) {
        request.body.clear();
        request.body_too_large = true;
        return true;
      }
      while (buffer_.size() < size + 2) fill(deadline, BODY_BUFFER);
      // The line break after the data confirms that the stated size was right.
      if (buffer_.compare(size, 2, "\r\n") != 0) return false;
      request.body.append(buffer_, 0, static_cast<std::size_t>(size));
      buffer_.erase(0, static_cast<std::size_t>(size) + 2);
    }
    while (!take_line(deadline).empty()) {
    }  // trailer fields are ignored
    return true;
  }

  PeerRequestInput& input_;
  std::string& buffer_;
};

// The connection's TLS stream as the request reader's input.
class StreamInput final : public PeerRequestInput {
 public:
  explicit StreamInput(base::TlsServerStream& stream) : stream_(stream) {}
  std::size_t read_some(char* out, std::size_t room, TlsClock::time_point deadline) override {
    return stream_.read_some(out, room, deadline);
  }
  void send_continue() override {
    stream_.write_all(base::as_bytes(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                      NO_PROGRESS_LIMIT);
  }

 private:
  base::TlsServerStream& stream_;
};

// Owns the loop of one connection. buffer_ outlives each request so that bytes read ahead are
// found by the next one; state_ is shared with other connections.
class HttpConnection {
 public:
  HttpConnection(base::TlsServerStream& stream, PeerServerState& state, const sockaddr_in& peer)
      : stream_(stream), input_(stream), state_(state), peer_(peer) {}

  void serve() {
    for (;;) {
      PeerRequest request;
      bool keep_alive = true;
      std::optional<PeerResponse> refusal;
      const auto check_head = [this](const PeerRequest& head) {
        return refuse_peer_head(state_, head.headers);
      };
      if (!read_peer_request(input_, buffer_, request, keep_alive, check_head, &refusal)) return;
      // A request its head already refuses is answered without its body, and the connection
      // ends: a client without a ticket holds a worker no longer than it takes to send a head.
      if (refusal || request.body_too_large) keep_alive = false;  // the body is never read
      // A request with an oversized body still goes to dispatch, with body_too_large set and an
      // empty body.
      const PeerResponse response =
          refusal ? std::move(*refusal) : dispatch_peer_request(peer_, state_, request);
      if (!write_response(request, response, keep_alive)) return;
      if (!keep_alive) {
        stream_.close_notify();
        return;
      }
    }
  }

 private:
  // Returns false when the connection must end. Only the connection field is added here, so the
  // length has to be in response.headers already.
  bool write_response(const PeerRequest& request, const PeerResponse& response, bool keep_alive) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       std::string(base::http::reason_phrase(response.status)) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (!keep_alive) head += "connection: close\r\n";
    head += "\r\n";
    const bool head_only = request.method == "HEAD";
    if (!head_only) head += response.body;
    // Head and in-memory body leave in one write; a HEAD answer stops at the headers, and a
    // streamed body follows through StreamOutput.
    stream_.write_all(base::as_bytes(head), NO_PROGRESS_LIMIT);
    if (head_only || !response.stream) return true;
    StreamOutput out(stream_);
    try {
      response.stream(out);
    } catch (...) {
      return false;  // the body ended early: the peer sees fewer bytes than announced
    }
    return true;
  }

  base::TlsServerStream& stream_;
  StreamInput input_;
  PeerServerState& state_;
  sockaddr_in peer_;
  std::string buffer_;
};

// ---- the serving loop ----

struct Connection {
  base::UniqueFd wake;  // a duplicate of the socket, only ever shut down, to cut the connection
  in_addr_t client = 0;
};

// What the accept thread works on. It lives on the heap and is reached by a raw pointer, so its
// owner may be moved but must not be destroyed before the thread is joined.
struct Serving {
  base::UniqueFd listener;
  base::UniqueFd stop_event;
  std::unique_ptr<PeerServerState> state;
  base::Bytes certificate_der;
  base::Bytes private_key_der;
  std::uint32_t workers = 0;
  std::promise<bool> ready;
  std::optional<PeerHttpError> result;  // set by the thread before it ends
};

void run_connection(const base::TlsServerContext& context, base::UniqueFd socket, sockaddr_in peer,
                    PeerServerState& state) {
  try {
    base::TlsServerStream stream =
        base::TlsServerStream::accept(context, std::move(socket), HANDSHAKE_LIMIT);
    HttpConnection(stream, state, peer).serve();
  } catch (...) {
    // A failure of one connection ends that connection only.
  }
}

// A sleep that a stop can cut short: true when the event is signalled, false after the timeout or
// when poll itself fails.
bool wait_stop(int stop_event, std::chrono::milliseconds timeout) {
  pollfd entry{.fd = stop_event, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

std::optional<PeerHttpError> serve_public_model(Serving& serving) {
  std::optional<base::TlsServerContext> context;
  try {
    context.emplace(serving.certificate_der, serving.private_key_der);
  } catch (...) {
    serving.ready.set_value(false);
    return PeerHttpError::InvalidSetup;
  }
  // Sent once the certificate and key are accepted. The listener is already open, so a client that
  // connects earlier waits in its queue.
  serving.ready.set_value(true);

  base::JoinedThreads<Connection> connections;
  std::optional<PeerHttpError> result;
  for (;;) {
    pollfd entries[2] = {{.fd = serving.stop_event.get(), .events = POLLIN, .revents = 0},
                         {.fd = serving.listener.get(), .events = POLLIN, .revents = 0}};
    // The 200 ms limit lets finished connections be reaped when no client comes. An interrupted
    // poll leaves both revents at zero and just goes round again.
    const int ready = ::poll(entries, 2, 200);
    connections.reap();
    if (ready < 0 && errno != EINTR) {
      result = PeerHttpError::IoFailure;
      break;
    }
    if (entries[0].revents != 0) break;  // stop first, so a stream of clients cannot starve it
    if (ready <= 0 || entries[1].revents == 0) continue;
    int code = 0;
    std::optional<base::AcceptedSocket> taken = base::try_accept_ipv4(serving.listener.get(), code);
    if (!taken) {
      if (code == EAGAIN || code == EWOULDBLOCK) continue;
      // Without the pause a lasting shortage of descriptors would spin the loop, since the waiting
      // client keeps the listener readable. The pause waits on the stop event, so stopping is not
      // delayed.
      if (transient_accept_error(code)) {
        if (wait_stop(serving.stop_event.get(), ACCEPT_PAUSE)) break;
        continue;
      }
      result = PeerHttpError::IoFailure;
      break;
    }
    base::AcceptedSocket accepted = std::move(*taken);
    const in_addr_t client = accepted.peer.sin_addr.s_addr;
    // Counts this client's live connections before the new one is added; finished ones were reaped
    // at the top of the loop.
    const auto from_client = static_cast<std::uint32_t>(
        std::count_if(connections.entries().begin(), connections.entries().end(),
                      [&](const auto& entry) { return entry.data.client == client; }));
    if (!client_may_take_worker(static_cast<std::uint32_t>(connections.size()), from_client,
                                serving.workers)) {
      continue;  // shed at once: the socket closes here, before any handshake
    }
    const int one = 1;
    ::setsockopt(accepted.socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Duplicated before the socket moves into the thread. The entry owns its own descriptor, so
    // the shutdown at the end cannot hit a number reused after the thread closed its socket.
    base::UniqueFd wake(::fcntl(accepted.socket.get(), F_DUPFD_CLOEXEC, 0));
    if (!wake) continue;
    try {
      connections.start(Connection{std::move(wake), client},
                        [&context, socket = std::move(accepted.socket), peer = accepted.peer,
                         state = serving.state.get()]() mutable {
                          run_connection(*context, std::move(socket), peer, *state);
                        });
    } catch (...) {
      // no thread for it: the connection is shed
    }
  }

  // The source first, so reads in flight end; then every connection is cut and joined.
  try {
    serving.state->source->close();
  } catch (...) {
  }
  // Both descriptors name one socket, so this ends blocked reads and writes in the connection
  // threads. The join must come before the return, which destroys the context those threads use.
  for (auto& entry : connections.entries()) ::shutdown(entry.data.wake.get(), SHUT_RDWR);
  connections.join_all();
  serving.listener.reset();
  return result;
}

void serve_thread(Serving& serving) {
  try {
    serving.result = serve_public_model(serving);
  } catch (...) {
    // Keeps exceptions inside the thread, where they would end the process. If ready was not set
    // yet, bind_public_model would otherwise wait on it; if it was, the second set throws and is
    // ignored.
    serving.result = PeerHttpError::ServerAborted;
    try {
      serving.ready.set_value(false);
    } catch (...) {
    }
  }
}

}  // namespace

PeerConnectionClosed::PeerConnectionClosed() : std::runtime_error("connection closed") {}

bool read_peer_request(PeerRequestInput& input, std::string& buffer, PeerRequest& request,
                       bool& keep_alive, const PeerHeadCheck& head_check,
                       std::optional<PeerResponse>* refusal) {
  // The reader keeps only references, so a new one per request loses nothing: unread bytes live in
  // the caller's buffer.
  return RequestReader(input, buffer).read_request(request, keep_alive, head_check, refusal);
}

std::string_view debug_name(PeerHttpError error) noexcept {
  switch (error) {
    case PeerHttpError::InvalidSetup:
      return "InvalidSetup";
    case PeerHttpError::IoFailure:
      return "IoFailure";
    case PeerHttpError::NotReady:
      return "NotReady";
    case PeerHttpError::ServerAborted:
      return "ServerAborted";
  }
  return "ServerAborted";
}

PeerHttpFailure::PeerHttpFailure(PeerHttpError error)
    : std::runtime_error(std::string(debug_name(error))), code_(error) {}

struct TlsPeerServer::Running {
  std::string endpoint;
  std::string certificate_sha256;
  std::uint16_t port = 0;
  std::uint32_t workers = 0;
  std::unique_ptr<Serving> serving;
  base::SizedThread thread;
  std::optional<common_compute_resources::NativePublicPeerMemory> memory;
};

// Checks the setup before opening a socket. Throws InvalidSetup for a setup it refuses and
// IoFailure when the listener, event or thread cannot be had.
TlsPeerServer TlsPeerServer::bind_public_model(PublicModelServerSetup setup) {
  try {
    setup.plan.validate();
  } catch (...) {
    fail(PeerHttpError::InvalidSetup);
  }
  if (!setup.source) fail(PeerHttpError::InvalidSetup);
  source::SourceCapabilities capabilities;
  try {
    capabilities = setup.source->capabilities();
  } catch (...) {
    fail(PeerHttpError::InvalidSetup);
  }
  if (capabilities.revision_id != setup.plan.revision_id ||
      capabilities.source_class != state::SourceClass::Peer || !capabilities.supports_head ||
      !capabilities.supports_ranges || !capabilities.supports_probe) {
    fail(PeerHttpError::InvalidSetup);
  }
  in_addr parsed{};
  // Fifteen characters are the longest dotted address, 255.255.255.255.
  if (setup.address.size() > 15 || ::inet_pton(AF_INET, setup.address.c_str(), &parsed) != 1 ||
      refused_address(ntohl(parsed.s_addr))) {
    fail(PeerHttpError::InvalidSetup);
  }
  if (setup.plan.assets.size() > MAX_PUBLIC_PLAN_ASSETS) fail(PeerHttpError::InvalidSetup);
  const auto material_fits = [](const base::Bytes& bytes) {
    return !bytes.empty() && bytes.size() <= MAX_TLS_MATERIAL_BYTES;
  };
  if (!material_fits(setup.certificate_der) || !material_fits(setup.private_key_der)) {
    fail(PeerHttpError::InvalidSetup);
  }
  std::uint32_t workers = DEFAULT_PEER_WORKERS;
  if (setup.memory) {
    // One granted thread is kept for the accept loop: 8 give 7 workers. Zero is handled apart, as
    // 0 - 1 would wrap.
    const std::uint32_t granted = setup.memory->threads == 0 ? 0 : setup.memory->threads - 1;
    if (setup.memory->stopped() || !setup.memory->lease ||
        !setup.memory->lease->currently_permitted_for_threads(granted)) {
      fail(PeerHttpError::InvalidSetup);
    }
    workers = granted;
  }
  std::vector<std::pair<std::string, peer_ticket::Ed25519PublicKey>> keys(setup.ticket_keys.begin(),
                                                                          setup.ticket_keys.end());
  std::optional<peer_ticket::PeerTicketKeyring> keyring;
  try {
    keyring = peer_ticket::PeerTicketKeyring::create(keys);
  } catch (...) {
    fail(PeerHttpError::InvalidSetup);
  }

  auto serving = std::make_unique<Serving>();
  std::uint16_t port = 0;
  try {
    serving->listener = base::listen_ipv4(setup.address);
    // Read back from the socket, since only an address is passed to the listener.
    port = ntohs(base::local_ipv4_address(serving->listener.get()).sin_port);
  } catch (...) {
    fail(PeerHttpError::IoFailure);
  }
  serving->stop_event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!serving->stop_event) fail(PeerHttpError::IoFailure);

  auto running = std::make_unique<Running>();
  running->port = port;
  running->workers = workers;
  running->endpoint = "https://" + setup.address + ":" + std::to_string(port);
  running->certificate_sha256 = base::sha256_hex(setup.certificate_der);

  auto state = std::make_unique<PeerServerState>();
  state->endpoint = running->endpoint;
  state->authority = setup.address + ":" + std::to_string(port);
  state->revision_id = setup.plan.revision_id;
  state->source = setup.source;
  state->source_id = capabilities.source_id;
  for (const transport::TransportAsset& asset : setup.plan.assets) {
    state->assets.emplace(asset.transport_id, asset);
  }
  // The usage table is new here, so ticket usage is not carried over from an earlier server.
  state->tickets = TicketAuthorization{
      .clock = setup.clock ? setup.clock : std::make_shared<const SystemPeerTicketClock>(),
      .keyring = std::move(*keyring),
      .usage = std::make_shared<TicketUsageTable>()};
  state->public_model = true;
  state->ticket_issuer = setup.ticket_issuer;
  serving->state = std::move(state);
  serving->certificate_der = std::move(setup.certificate_der);
  serving->private_key_der = std::move(setup.private_key_der);
  serving->workers = workers;
  std::future<bool> ready = serving->ready.get_future();

  try {
    running->thread = base::SizedThread::start(THREAD_STACK_BYTES, THREAD_NAME,
                                               [raw = serving.get()] { serve_thread(*raw); });
  } catch (const std::system_error&) {
    fail(PeerHttpError::IoFailure);
  }
  running->serving = std::move(serving);
  bool is_ready = false;
  try {
    is_ready = ready.get();
  } catch (...) {
    is_ready = false;
  }
  if (!is_ready) {
    // The thread must be joined before running is destroyed with the Serving it uses.
    running->thread.join();
    fail(PeerHttpError::IoFailure);
  }
  // Handed over last; from here stop releases the lease, after the join.
  running->memory = std::move(setup.memory);
  return TlsPeerServer(std::move(running));
}

TlsPeerServer::TlsPeerServer(std::unique_ptr<Running> running) : running_(std::move(running)) {}
TlsPeerServer::TlsPeerServer(TlsPeerServer&&) noexcept = default;
// Stops the server it holds first and drops that server's failure, as it must not throw. The self
// check keeps an assignment to itself from stopping a live server.
TlsPeerServer& TlsPeerServer::operator=(TlsPeerServer&& other) noexcept {
  if (this != &other) {
    try {
      stop();
    } catch (...) {
    }
    running_ = std::move(other.running_);
  }
  return *this;
}

TlsPeerServer::~TlsPeerServer() {
  try {
    stop();
  } catch (...) {
  }
}

// Does nothing on a moved-from or already stopped server, so a failure is thrown once. It is
// thrown last, after the thread, lease and state are gone, and also when the loop had ended by
// itself earlier.
void TlsPeerServer::stop() {
  if (!running_ || !running_->thread.joinable()) return;
  base::process::signal_event(running_->serving->stop_event.get());
  running_->thread.join();
  // No thread can use the lease any more, however the server ended.
  running_->memory.reset();
  const std::optional<PeerHttpError> result = running_->serving->result;
  running_->serving.reset();
  if (result) fail(*result);
}

// The accessors read running_, which stays after stop but is null after a move, so do not call
// them on a moved-from server.
const std::string& TlsPeerServer::endpoint() const noexcept { return running_->endpoint; }
const std::string& TlsPeerServer::certificate_sha256() const noexcept {
  return running_->certificate_sha256;
}
std::uint16_t TlsPeerServer::port() const noexcept { return running_->port; }
std::uint32_t TlsPeerServer::workers() const noexcept { return running_->workers; }

}  // namespace vellox_razod_agent::peer_http
