// The listener, the HTTP/1.1 head reader and response writer over raw sockets, and the gate.
// Each connection runs on its own thread, bounded in number and joined by the server, with a
// deadline on its head: the gate needs the raw target and the peer address, and a body is read
// only once admitted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json.hpp"
#include "base/process.hpp"
#include "vellox-razod-agent/src/control/ipc/authority_response.hpp"
#include "vellox-razod-agent/src/control/ipc/coverage_body/coverage_body.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/control/ipc/localize/localize.hpp"
#include "vellox-razod-agent/src/control/ipc/native_inference_body.hpp"
#include "vellox-razod-agent/src/control/ipc/requester_body.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/core_control/core_control.hpp"

namespace vellox_razod_agent::ipc {
namespace {

using Clock = std::chrono::steady_clock;

thread_local std::size_t document_limit = 0;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int wait_readable(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
}

std::string_view reason(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

bool parse_head(std::string_view text, RequestHead& head) {
  const std::size_t line_end = text.find("\r\n");
  std::string_view line = text.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return false;
  head.method = std::string(line.substr(0, first));
  head.target = std::string(line.substr(first + 1, last - first - 1));
  head.version = std::string(line.substr(last + 1));
  if (head.method.empty() || head.target.empty() ||
      (head.version != "HTTP/1.1" && head.version != "HTTP/1.0")) {
    return false;
  }
  const std::size_t query = head.target.find('?');
  head.has_query = query != std::string::npos;
  head.path = head.target.substr(0, query);
  std::string_view rest = line_end == std::string_view::npos ? "" : text.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const std::size_t colon = header.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view field = header.substr(0, colon);
    if (field.find_first_of(" \t") != std::string_view::npos) return false;
    head.headers.emplace_back(lower(field), std::string(trim(header.substr(colon + 1))));
  }
  return true;
}

namespace {

class SocketBody final : public BodyReader {
 public:
  SocketBody(int fd, const RequestHead& head, std::string buffered)
      : fd_(fd), head_(head), buffered_(std::move(buffered)) {}

  bool announces_no_body() const override {
    if (has_header(head_.headers, "transfer-encoding")) return false;
    if (!has_header(head_.headers, "content-length")) return true;
    const auto length = single_header(head_.headers, "content-length");
    return length && *length == "0";
  }

  BodyOutcome collect(std::size_t limit, Clock::time_point deadline,
                      std::chrono::milliseconds interval,
                      const std::function<bool()>& still_admitted, std::string& out) override {
    // Only bodies framed by one content-length are read; chunked bodies are not taken.
    if (has_header(head_.headers, "transfer-encoding")) return BodyOutcome::Failed;
    std::size_t length = 0;
    if (has_header(head_.headers, "content-length")) {
      const auto text = single_header(head_.headers, "content-length");
      if (!text || text->empty() || text->size() > 19 ||
          !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return BodyOutcome::Failed;
      }
      length = std::stoull(std::string(*text));
    }
    if (length > limit) return BodyOutcome::TooLarge;
    out.clear();
    out.append(buffered_, 0, std::min(buffered_.size(), length));
    if (!still_admitted()) return BodyOutcome::Failed;
    char buffer[65536];
    while (out.size() < length) {
      if (Clock::now() >= deadline) return BodyOutcome::Failed;
      const Clock::time_point tick = std::min(deadline, Clock::now() + interval);
      const int ready = wait_readable(fd_, tick);
      if (ready < 0 && errno != EINTR) return BodyOutcome::Failed;
      if (ready > 0) {
        const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, length - out.size()), 0);
        if (got <= 0) return BodyOutcome::Failed;
        out.append(buffer, static_cast<std::size_t>(got));
      }
      if (!still_admitted()) return BodyOutcome::Failed;
    }
    return BodyOutcome::Complete;
  }

 private:
  int fd_;
  const RequestHead& head_;
  std::string buffered_;
};

// Writes the whole response; false when the peer went away or stalled.
bool write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t sent =
        ::send(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 65536), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

// Writes the response. Under `upgrades` a protocol switch takes the connection over on this
// thread; otherwise every response, a switch included, is one answer and the connection closes.
void write_response(int fd, IpcResponse& response, std::string pending,
                    std::chrono::milliseconds timeout, bool upgrades) {
  std::string bytes = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      std::string(reason(response.status)) + "\r\n";
  for (const auto& [field, value] : response.headers) {
    if (!upgrades && (field == "connection" || field == "upgrade")) continue;
    bytes += field + ": " + value + "\r\n";
  }
  if (!upgrades) bytes += "connection: close\r\n";
  if (response.upgrade) {
    bytes += "\r\n";
    // The switch is complete once its head is out; from then on the connection is the
    // upgrade's, on this thread, until it returns. Without upgrades the route's handle is
    // dropped unused, and its session never starts.
    if (write_all(fd, bytes, timeout) && upgrades) {
      response.upgrade(UpgradedConnection{.fd = fd, .pending = std::move(pending)});
    }
  } else if (response.stream) {
    bytes += "\r\n";
    bool open = write_all(fd, bytes, timeout) && write_all(fd, response.body, timeout);
    while (open) {
      std::optional<std::string> chunk;
      try {
        chunk = response.stream();
      } catch (...) {
        break;
      }
      if (!chunk) break;
      open = write_all(fd, *chunk, timeout);
    }
  } else {
    bytes += "content-length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    if (write_all(fd, bytes, timeout)) {
      // The body goes out in windows; a peer that leaves ends the write, and the response (with
      // every permit and reservation it holds) is released with it.
      write_all(fd, response.body, timeout);
    }
  }
}

}  // namespace

std::string_view code(IpcError error) noexcept {
  switch (error) {
    case IpcError::InvalidToken:
      return "ipc_invalid_token";
    case IpcError::BindFailed:
      return "ipc_bind_failed";
    case IpcError::ServerStopped:
      return "ipc_server_stopped";
    case IpcError::ServerPanicked:
      return "ipc_server_panicked";
  }
  return "ipc_server_stopped";
}

IpcFailure::IpcFailure(IpcError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

std::optional<std::string_view> single_header(const Headers& headers, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [field, value] : headers) {
    if (field != name) continue;
    if (found) return std::nullopt;
    found = &value;
  }
  if (!found) return std::nullopt;
  for (const char c : *found) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  return std::string_view(*found);
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return header.first == name; });
}

std::string control_canonical(const base::Json& value) {
  std::string text = base::write_json(value, {.sort_keys = true});
  text.push_back('\n');
  return text;
}

namespace {
void decorate(IpcResponse& response) {
  response.headers = {{"content-type", "application/json"},
                      {"cache-control", "no-store"},
                      {"x-content-type-options", "nosniff"},
                      {"connection", "close"}};
}
}  // namespace

IpcResponse IpcResponse::error(int status, std::string_view code) {
  IpcResponse response;
  response.status = status;
  std::string body = control_canonical(base::Json(base::JsonObject{{"error", code}}));
  const std::size_t limit = current_document_limit();
  response.body =
      limit != 0 && body.size() > limit ? "{\"error\":\"internal_error\"}\n" : std::move(body);
  decorate(response);
  return response;
}

IpcResponse IpcResponse::document(int status, const base::Json& value) {
  if (check_single_document(value)) return error(500, "internal_error");
  std::string body = control_canonical(value);
  IpcResponse response;
  response.status = status;
  response.body = std::move(body);
  decorate(response);
  return response;
}

IpcResponse IpcResponse::canonical_bytes(int status, std::string body) {
  IpcResponse response;
  response.status = status;
  response.body = std::move(body);
  decorate(response);
  return response;
}

std::optional<std::string> downloads_document(const state::DownloadList& list) {
  std::string out;
  const auto put = [&out](std::string_view bytes) {
    if (out.size() + bytes.size() > DOWNLOAD_LIST_BOUND) return false;
    out.append(bytes);
    return true;
  };
  const auto bare = [](const base::Json& value) {
    std::string text = control_canonical(value);
    text.pop_back();  // the line feed
    return text;
  };
  if (!put("{\"downloads\":[")) return std::nullopt;
  for (std::size_t index = 0; index < list.downloads.size(); ++index) {
    if (index != 0 && !put(",")) return std::nullopt;
    const base::Json record = list.downloads[index].to_json();
    if (check_single_document(record) || !put(bare(record))) return std::nullopt;
  }
  if (!put("],\"format\":" + bare(base::Json(state::DOWNLOAD_LIST_FORMAT)) +
           ",\"version\":" + std::to_string(state::DOWNLOAD_RECORD_VERSION) + "}\n")) {
    return std::nullopt;
  }
  return out;
}

IpcResponse IpcResponse::unadmitted() {
  IpcResponse response;
  response.status = 503;
  return response;
}

std::size_t current_document_limit() noexcept { return document_limit; }

std::variant<std::size_t, std::string_view> DocumentSize::write(std::string_view bytes) noexcept {
  if (bytes.size() > UINT64_MAX - count_) return std::string_view("control document size");
  count_ += bytes.size();
  return bytes.size();
}

bool DocumentSize::write_all(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const auto written = write(bytes);
    const auto* taken = std::get_if<std::size_t>(&written);
    if (!taken || *taken == 0) return false;
    bytes.remove_prefix(*taken);
  }
  return true;
}

bool write_compact(const base::Json& value, DocumentSize& sink) {
  // Brackets and separators here; every text and number through the one JSON writer, so the
  // count is exactly the length of the compact form (sorting members changes no length).
  if (value.is_array()) {
    if (!sink.write_all("[")) return false;
    bool first = true;
    for (const base::Json& item : value.as_array()) {
      if (!first && !sink.write_all(",")) return false;
      first = false;
      if (!write_compact(item, sink)) return false;
    }
    return sink.write_all("]");
  }
  if (value.is_object()) {
    if (!sink.write_all("{")) return false;
    bool first = true;
    for (const auto& member : value.as_object().members()) {
      if (!first && !sink.write_all(",")) return false;
      first = false;
      if (!sink.write_all(base::write_json(base::Json(std::string(member.key)))) ||
          !sink.write_all(":") || !write_compact(member.value, sink)) {
        return false;
      }
    }
    return sink.write_all("}");
  }
  try {
    return sink.write_all(base::write_json(value));
  } catch (const std::exception&) {
    return false;
  }
}

bool check_single_document(const base::Json& value) {
  const std::size_t limit = document_limit;
  if (limit == 0) return false;
  // The one byte stands for the line feed that ends every document.
  DocumentSize size(1);
  if (!write_compact(value, size)) return true;
  return size.count() > limit;
}
ScopedDocumentLimit::ScopedDocumentLimit(std::size_t limit) noexcept : previous_(document_limit) {
  document_limit = limit;
}
ScopedDocumentLimit::~ScopedDocumentLimit() { document_limit = previous_; }

std::shared_ptr<void> PermitGate::try_take() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return nullptr;
  --free_;
  return std::shared_ptr<void>(this, [](PermitGate* gate) {
    std::lock_guard inner(gate->mutex_);
    ++gate->free_;
  });
}

std::size_t PermitGate::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::shared_ptr<void> NativeControlCustody::allocate_response(std::size_t bytes) {
  common_compute_resources::ResourceError error{};
  std::optional<common_compute_resources::core_control::NativeCoreResponseMemory> memory =
      custody_->allocate_response(bytes, error);
  if (!memory) return nullptr;
  return std::make_shared<common_compute_resources::core_control::NativeCoreResponseMemory>(
      std::move(*memory));
}

bool NativeControlCustody::currently_permitted(const std::shared_ptr<void>& reservation) {
  if (!reservation) return false;
  return static_cast<const common_compute_resources::core_control::NativeCoreResponseMemory*>(
             reservation.get())
      ->currently_permitted();
}

bool NativeControlCustody::product_inference_permitted() {
  common_compute_resources::ResourceError error{};
  return custody_->product_inference_permitted(error).value_or(false);  // a failure is a no
}

std::shared_ptr<void> ByteBudgetCustody::allocate_response(std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  if (state_->withdrawn || bytes > state_->budget - state_->reserved) return nullptr;
  state_->reserved += bytes;
  std::shared_ptr<State> owner = state_;
  return std::shared_ptr<void>(new std::size_t(bytes), [owner](std::size_t* held) {
    std::lock_guard inner(owner->mutex);
    owner->reserved -= *held;
    delete held;
  });
}

bool ByteBudgetCustody::currently_permitted(const std::shared_ptr<void>& reservation) {
  std::lock_guard lock(state_->mutex);
  return reservation && !state_->withdrawn;
}

void ByteBudgetCustody::withdraw(bool withdrawn) {
  std::lock_guard lock(state_->mutex);
  state_->withdrawn = withdrawn;
}

std::size_t ByteBudgetCustody::reserved_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->reserved;
}

std::optional<SharedAgent::Guard> SharedAgent::lock() {
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::nullopt;
  return Guard(std::move(lock), *this);
}

std::optional<SharedAgent::Guard> SharedAgent::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || poisoned_) return std::nullopt;
  return Guard(std::move(lock), *this);
}

std::array<std::uint8_t, 32> parse_session_token(std::string_view text) {
  if (text.size() != 64) throw IpcFailure(IpcError::InvalidToken);
  std::array<std::uint8_t, 32> token{};
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) throw IpcFailure(IpcError::InvalidToken);
    token[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return token;
}

bool token_matches(const std::array<std::uint8_t, 32>& token, std::string_view presented) noexcept {
  if (presented.size() != 64) return false;
  unsigned bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    int value = 0;
    for (std::size_t half = 0; half < 2; ++half) {
      const char c = presented[2 * i + half];
      const bool decimal = c >= '0' && c <= '9';
      const bool letter = c >= 'a' && c <= 'f';
      bad |= static_cast<unsigned>(!(decimal || letter));
      value = value * 16 + (decimal ? c - '0' : letter ? c - 'a' + 10 : 0);
    }
    bad |= static_cast<unsigned>(value ^ token[i]);
  }
  return bad == 0;
}

IpcResponse dispatch_request(IpcState& state, const RequestHead& head, BodyReader& body);

namespace {

// The gate, in its order; the first failing check answers. Nothing of the body is read.
std::optional<IpcResponse> gate(const IpcState& state, const RequestHead& head) {
  if (!is_loopback(head.peer)) return IpcResponse::error(403, "loopback_required");
  const auto host = single_header(head.headers, "host");
  if (!host || *host != state.authority) return IpcResponse::error(400, "invalid_host");
  const auto session = single_header(head.headers, "x-vellox-razod-session");
  if (!token_matches(state.token, session.value_or(""))) {
    return IpcResponse::error(401, "unauthorized");
  }
  if (has_header(head.headers, "origin") ||
      has_header(head.headers, "access-control-request-method")) {
    return IpcResponse::error(403, "browser_origin_forbidden");
  }
  if (!head.target.starts_with('/')) return IpcResponse::error(400, "invalid_target");
  return std::nullopt;
}

}  // namespace

IpcResponse control_body_dispatch(IpcState& state, const RequestHead& head, BodyReader& body);

IpcResponse dispatch_request(IpcState& state, const RequestHead& head, BodyReader& body) {
  if (auto refused = gate(state, head)) return std::move(*refused);
  const std::string& path = head.path;
  if (localize::is_path(path)) return localize::dispatch(state, head, body);
  // Then the body classes, in their order; each decides before reading the body.
  if (requester_body::is_ai(head)) return requester_body::dispatch(state, head, body);
  if (native_inference_body::is_path(path)) {
    return native_inference_body::dispatch(state, head, body);
  }
  if (path == authority_response::PATH) return authority_response::dispatch(state, head, body);
  if (coverage_body::is_path(path)) return coverage_body::dispatch(state, head, body);
  return control_body_dispatch(state, head, body);
}

std::optional<std::uint64_t> unix_now(const IpcState& state) {
  if (state.clock) return state.clock();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

namespace {

// The download runtime's control custody, read once under the agent's lock as the server binds.
std::shared_ptr<ControlCustody> bound_control_custody(SharedAgent& agent) {
  std::optional<repository::ControlCustodyHandle> custody;
  {
    std::optional<SharedAgent::Guard> guard = agent.lock();
    if (!guard) throw IpcFailure(IpcError::BindFailed);
    try {
      custody = (*guard)->ipc_control_custody();
    } catch (const state::AgentFailure&) {
      throw IpcFailure(IpcError::BindFailed);
    }
  }
  if (!custody || !*custody) return nullptr;
  // Asked so that a custody which cannot tell its mode stops the binding.
  common_compute_resources::ResourceError error{};
  if (!(*custody)->installed_programme(error)) throw IpcFailure(IpcError::BindFailed);
  return std::make_shared<NativeControlCustody>(std::move(*custody));
}

}  // namespace

std::unique_ptr<LoopbackIpcServer> LoopbackIpcServer::bind_shared_on_port(
    std::shared_ptr<SharedAgent> agent, std::string_view session_token, std::uint16_t port,
    std::shared_ptr<ControlCustody> custody, ServerLimits limits,
    InstalledControlLimits installed_limits) {
  const std::array<std::uint8_t, 32> token = parse_session_token(session_token);
  if (!agent || agent->poisoned()) throw IpcFailure(IpcError::BindFailed);
  if (!custody) custody = bound_control_custody(*agent);
  std::optional<bool> installed = false;
  if (custody) installed = custody->installed_native_control();
  if (!installed) throw IpcFailure(IpcError::BindFailed);
  std::unique_ptr<LoopbackIpcServer> server(new LoopbackIpcServer());
  server->installed_ = *installed;
  server->limits_ = limits;
  server->installed_limits_ = std::move(installed_limits);
  server->connection_permits_ = std::make_unique<PermitGate>(
      server->installed_ ? server->installed_limits_.connections : limits.max_connections);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw IpcFailure(IpcError::BindFailed);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET || ntohl(address.sin_addr.s_addr) != INADDR_LOOPBACK ||
      ::pipe2(server->wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    throw IpcFailure(IpcError::BindFailed);
  }
  server->listen_fd_ = fd;
  server->port_ = ntohs(address.sin_port);
  auto state = std::make_shared<IpcState>();
  state->agent = std::move(agent);
  state->authority = "127.0.0.1:" + std::to_string(server->port_);
  state->token = token;
  state->custody = std::move(custody);
  server->state_ = std::move(state);
  server->endpoint_ = "http://" + server->state_->authority;
  try {
    server->thread_ = std::thread([raw = server.get()] {
      base::process::name_current_thread("vellox-razod-ipc");
      try {
        if (raw->installed_) {
          raw->serve_installed();
        } else {
          raw->serve();
        }
      } catch (...) {
        raw->failed_ = true;
      }
    });
  } catch (const std::exception&) {
    throw IpcFailure(IpcError::BindFailed);
  }
  return server;
}

// Listed among the connections waiting for their heads from the start of its thread until its
// head is in. Its socket stays open while it is listed; the permit is handed on when it gives
// way.
struct LoopbackIpcServer::Admitted : base::WaitingConnections::Entry {
  int fd = -1;
  std::shared_ptr<void> permit;
};

// A free permit, else the one of the connection that has waited longest for its head: that one
// gives way (its socket is shut, so its thread ends at once, unanswered). Idle sockets so cannot
// keep the clients that send requests out. A connection whose thread has not begun to wait, or
// whose client has sent bytes the thread has not read yet, waits on this server, not on its
// client: it keeps its place, so that a flood renewing its sockets cannot push out a request
// before its thread has taken the head. Null when no connection waits so.
std::shared_ptr<LoopbackIpcServer::Admitted> LoopbackIpcServer::admit(int fd, PermitGate& permits) {
  std::shared_ptr<void> permit = permits.try_take();
  if (!permit) {
    waiting_heads_.evict_oldest(
        [&](base::WaitingConnections::Entry& entry) {
          auto& oldest = static_cast<Admitted&>(entry);
          ::shutdown(oldest.fd, SHUT_RDWR);
          permit = std::move(oldest.permit);
        },
        [](const base::WaitingConnections::Entry& entry) {
          int unread = 0;
          return ::ioctl(static_cast<const Admitted&>(entry).fd, FIONREAD, &unread) != 0 ||
                 unread == 0;
        });
  }
  if (!permit) return nullptr;
  auto admitted = std::make_shared<Admitted>();
  admitted->fd = fd;
  admitted->permit = std::move(permit);
  return admitted;
}

void LoopbackIpcServer::serve() {
  PermitGate& permits = *connection_permits_;
  // Staged requester jobs whose time has passed are dropped every 5 seconds.
  constexpr auto expiry_period = std::chrono::seconds(5);
  Clock::time_point next_expiry = Clock::now() + expiry_period;
  for (;;) {
    pollfd entries[2] = {{.fd = listen_fd_, .events = POLLIN, .revents = 0},
                         {.fd = wake_[0], .events = POLLIN, .revents = 0}};
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_expiry - Clock::now());
    const int ready = ::poll(entries, 2, static_cast<int>(std::max<long long>(wait.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw IpcFailure(IpcError::ServerStopped);
    }
    if (Clock::now() >= next_expiry) {
      next_expiry = Clock::now() + expiry_period;
      const auto now = unix_now(*state_);
      if (now && state_->requester) state_->requester->expire_staging(*now);
    }
    if (ready == 0) continue;
    if (entries[1].revents != 0) return;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // A peer that went away during the handshake, or a lack of descriptors, ends no server.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::poll(nullptr, 0, 100);
      }
      continue;
    }
    std::shared_ptr<Admitted> admitted = admit(fd, permits);
    if (!admitted) {
      ::close(fd);
      continue;
    }
    std::unique_lock lock(connections_mutex_);
    ++connection_threads_;
    connections_.insert(fd);
    lock.unlock();
    try {
      threads_.start({}, [this, admitted, peer] { serve_connection(*admitted, peer); });
    } catch (const std::exception&) {
      waiting_heads_.remove(*admitted);
      std::lock_guard undo(connections_mutex_);
      connections_.erase(fd);
      --connection_threads_;
      ::close(fd);
    }
  }
}

void LoopbackIpcServer::serve_connection(Admitted& admitted, sockaddr_storage peer) {
  const int fd = admitted.fd;
  const auto done = [&] {
    waiting_heads_.remove(admitted);  // before its socket closes
    {
      std::lock_guard lock(connections_mutex_);
      connections_.erase(fd);
      --connection_threads_;
      ::close(fd);
    }
    connections_done_.notify_all();
  };
  try {
    std::shared_ptr<IpcState> state = state_;
    std::string received;
    const Clock::time_point deadline = Clock::now() + limits_.head_timeout;
    waiting_heads_.add(admitted);
    std::size_t head_end = std::string::npos;
    char buffer[4096];
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
      waiting_heads_.release(admitted);
      if (received.size() > limits_.max_head_bytes) break;
      const int ready = wait_readable(fd, deadline);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      // Not taken while it reads what arrived: that may be the end of its head.
      if (!waiting_heads_.hold(admitted)) break;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    if (waiting_heads_.remove(admitted)) return done();  // it gave way to a newer connection
    IpcResponse response;
    RequestHead head;
    head.peer = peer;
    std::string pending;
    if (head_end == std::string::npos || head_end > limits_.max_head_bytes) {
      if (received.empty()) return done();
      response = IpcResponse::error(400, "invalid_request");
      std::string bytes =
          "HTTP/1.1 400 Bad Request\r\ncontent-length: " + std::to_string(response.body.size()) +
          "\r\nconnection: close\r\n\r\n" + response.body;
      write_all(fd, bytes, limits_.write_timeout);
      return done();
    }
    if (!parse_head(std::string_view(received).substr(0, head_end), head)) {
      response = IpcResponse::error(400, "invalid_request");
    } else {
      pending = received.substr(head_end + 4);
      SocketBody body(fd, head, pending);
      try {
        response = dispatch_request(*state, head, body);
      } catch (const std::exception&) {
        response = IpcResponse::error(500, "internal_error");
      }
    }
    write_response(fd, response, std::move(pending), limits_.write_timeout, true);
    response = IpcResponse();
    done();
  } catch (...) {
    done();
  }
}

void LoopbackIpcServer::close() {
  if (closed_) return;
  closed_ = true;
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  // A bind that failed before its state was built has no requester to stop.
  if (state_ && state_->requester) state_->requester->stop();
  {
    std::unique_lock lock(connections_mutex_);
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    connections_done_.wait(lock, [&] { return connection_threads_ == 0; });
  }
  threads_.join_all();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (failed_) throw IpcFailure(IpcError::ServerPanicked);
  if (stopped_) throw IpcFailure(IpcError::ServerStopped);
}

LoopbackIpcServer::~LoopbackIpcServer() {
  try {
    close();
  } catch (const IpcFailure&) {
    // Dropping a server that failed reports nothing further.
  }
}

// ---- Installed-control mode

void LoopbackIpcServer::serve_installed() {
  PermitGate& permits = *connection_permits_;
  // The maintenance task: at most one at a time, on a thread of its own.
  struct Maintenance {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> panicked{false};
  };
  std::unique_ptr<Maintenance> maintenance;
  bool panicked = false;
  const auto start_maintenance = [&] {
    maintenance = std::make_unique<Maintenance>();
    Maintenance* task = maintenance.get();
    std::shared_ptr<IpcState> state = state_;
    const auto step = installed_limits_.maintenance;
    task->thread = std::thread([task, state, step] {
      // Never waits for the lock: a request holding it only delays the step.
      if (auto guard = state->agent->try_lock()) {
        try {
          if (step) {
            step(**guard);
          } else {
            (void)(*guard)->reserve().maintain_pressure();
          }
        } catch (...) {
          guard->poison();
          task->panicked = true;
        }
      }
      task->done = true;
    });
  };
  // The tick: skipped while the last step runs; a finished one is collected first.
  const auto tick = [&]() -> bool {
    if (maintenance) {
      if (!maintenance->done) return true;
      maintenance->thread.join();
      if (maintenance->panicked) return false;
    }
    start_maintenance();
    return true;
  };
  Clock::time_point next_tick = Clock::now();
  // Staged requester jobs whose time has passed are dropped every 5 seconds here too.
  constexpr auto expiry_period = std::chrono::seconds(5);
  Clock::time_point next_expiry = Clock::now() + expiry_period;
  for (;;) {
    if (connection_panicked_) {
      panicked = true;
      break;
    }
    if (Clock::now() >= next_expiry) {
      next_expiry = Clock::now() + expiry_period;
      if (const auto now = unix_now(*state_)) state_->requester->expire_staging(*now);
    }
    if (Clock::now() >= next_tick) {
      if (!tick()) {
        panicked = true;
        break;
      }
      next_tick = Clock::now() + installed_limits_.maintenance_period;
    }
    pollfd entries[2] = {{.fd = listen_fd_, .events = POLLIN, .revents = 0},
                         {.fd = wake_[0], .events = POLLIN, .revents = 0}};
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
    const int ready = ::poll(entries, 2, static_cast<int>(std::max<long long>(wait.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      stopped_ = true;
      break;
    }
    if (entries[1].revents != 0) break;
    if (entries[0].revents == 0) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // A client that reset its own connection before it was taken, or a passing lack of
      // descriptors or memory, must not end the serving for every other client.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
          errno == EPROTO) {
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::poll(nullptr, 0, 100);
        continue;
      }
      stopped_ = true;
      break;
    }
    // Not loopback, or no permit even from a connection waiting for its head: closed at once,
    // without a response.
    std::shared_ptr<Admitted> admitted = is_loopback(peer) ? admit(fd, permits) : nullptr;
    if (!admitted) {
      ::close(fd);
      continue;
    }
    std::unique_lock lock(connections_mutex_);
    ++connection_threads_;
    connections_.insert(fd);
    lock.unlock();
    try {
      threads_.start({}, [this, admitted, peer] {
        const int fd = admitted->fd;
        try {
          serve_installed_connection(*admitted, peer);
        } catch (...) {
          connection_panicked_ = true;
        }
        waiting_heads_.remove(*admitted);  // before its socket closes
        std::lock_guard done(connections_mutex_);
        connections_.erase(fd);
        ::close(fd);
        --connection_threads_;
        connections_done_.notify_all();
      });
    } catch (const std::exception&) {
      waiting_heads_.remove(*admitted);
      std::lock_guard undo(connections_mutex_);
      connections_.erase(fd);
      --connection_threads_;
      ::close(fd);
    }
  }
  // Draining: every connection is ended and waited for, then the maintenance task.
  {
    std::unique_lock lock(connections_mutex_);
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    connections_done_.wait(lock, [&] { return connection_threads_ == 0; });
  }
  threads_.join_all();
  if (maintenance) {
    maintenance->thread.join();
    if (maintenance->panicked) panicked = true;
  }
  if (panicked) failed_ = true;
}

void LoopbackIpcServer::serve_installed_connection(Admitted& admitted, sockaddr_storage peer) {
  const int fd = admitted.fd;
  const InstalledControlLimits& limits = installed_limits_;
  std::string received;
  const Clock::time_point deadline = Clock::now() + limits.head_timeout;
  waiting_heads_.add(admitted);
  std::size_t head_end = std::string::npos;
  char buffer[4096];
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    waiting_heads_.release(admitted);
    if (received.size() >= limits.read_buffer_bytes) return;
    const int ready = wait_readable(fd, deadline);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // the head did not arrive in time
    // Not taken while it reads what arrived: that may be the end of its head.
    if (!waiting_heads_.hold(admitted)) return;
    const ssize_t got =
        ::recv(fd, buffer, std::min(sizeof buffer, limits.read_buffer_bytes - received.size()), 0);
    if (got <= 0) return;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  if (waiting_heads_.remove(admitted)) return;  // it gave way to a newer connection
  RequestHead head;
  head.peer = peer;
  // A malformed head, or one of too many fields, never reaches the router.
  if (!parse_head(std::string_view(received).substr(0, head_end), head) ||
      head.headers.size() > limits.max_header_fields) {
    return;
  }
  SocketBody body(fd, head, received.substr(head_end + 4));
  // A failure escaping the handler ends the serving, as a panicked connection task would.
  IpcResponse response = dispatch_request(*state_, head, body);
  // One request per connection and no protocol switch, whatever the route answered.
  write_response(fd, response, std::string(), limits.write_timeout, false);
  response.retained.clear();
}

}  // namespace vellox_razod_agent::ipc
