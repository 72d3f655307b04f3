/*
 * Runs the keeper: checks its own identity as root, takes one listening socket from the platform's
 * activation call, then accepts connections and serves each on its own thread. run() builds a
 * single RootIssuer that the threads share by reference, and Admission decides from the list of
 * running threads whether a new connection gets one. serve_connection() sends HELLO and then loops
 * over eight-byte requests, observing issuer and member again around its steps. A failed exchange
 * ends that connection alone, while a failed self check or a listener error ends run() and cuts
 * the exchanges in flight.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/joined_threads.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/macos_policy/macos_policy.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::macos_policy {
namespace {

namespace identity = native_identity;
namespace program = native_running_program::macos;
namespace kernel = platform::kernel_identity;
using Clock = std::chrono::steady_clock;

constexpr Status UNSUPPORTED = identity::status_of(identity::InfrastructureScopeError::Unsupported);
constexpr Status UNAVAILABLE = identity::status_of(identity::InfrastructureScopeError::Unavailable);
constexpr Status CHANGED = identity::status_of(identity::InfrastructureScopeError::Changed);

void fail_line(std::string_view stage, Status error) {
  observe_startup_failure(stage, identity::debug_name(error));
}

// Compares component by component, so "/a//b" equals "/a/b", while "." and symbolic links are not
// resolved. The four-iterator form makes paths of different length unequal instead of reading past
// the shorter one.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Splits milliseconds into whole seconds and microseconds: 250 becomes 0 s and 250000 us, 2000
// becomes 2 s and 0 us. A value of zero would switch the timeout off, not make it immediate.
bool set_timeout(int fd, int option, std::chrono::milliseconds value) {
  timeval time{};
  time.tv_sec = static_cast<time_t>(value.count() / 1000);
  time.tv_usec = static_cast<suseconds_t>((value.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &time, sizeof time) == 0;
}

// Loops because send may take only part of the data. On false, some leading bytes may already have
// gone out, so the stream cannot be used for another frame.
bool write_all(int fd, const std::uint8_t* data, std::size_t size, std::error_code& error) {
  while (size > 0) {
    const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      error = std::error_code(errno, std::generic_category());
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// A request's eight bytes must arrive within this time, a small part of the member's own budget
// for its whole exchange (2 s): a peer that sends nothing is cut long before a member waits.
constexpr auto REQUEST_READ_LIMIT = std::chrono::milliseconds(400);
// Serves both as the gap between self checks and as the poll timeout. A connection arriving just
// before a check is due can restart the wait, so the gap may stretch to nearly 500 ms.
constexpr auto SELF_CHECK_PERIOD = std::chrono::milliseconds(250);

// Connections are served at once, each on a thread of its own, so a slow or silent peer holds up
// no other. What one peer may hold is bounded when its connection is accepted; beyond a bound the
// connection is closed there, unanswered: a process holds at most one connection, a user at most
// MAX_PER_USER, the keeper at most MAX_SERVING. A connection whose peer has closed its end holds
// nothing, so a member that gave up on one, or that opens its next as the keeper ends the last,
// is not turned away.
class Admission {
 public:
  // Counts connections still live, not threads: one whose peer has closed may still have a running
  // thread.
  static constexpr std::size_t MAX_SERVING = 32;
  static constexpr std::size_t MAX_PER_USER = 4;

  // A process as the kernel names a socket's peer; a reused pid carries another version.
  struct Peer {
    pid_t pid = 0;
    std::uint32_t version = 0;
    std::uint32_t user = 0;
    friend bool operator==(const Peer&, const Peer&) = default;
  };
  struct Held {
    base::UniqueFd watch;      // a duplicate of the connection, only ever polled
    std::optional<Peer> peer;  // none when unreadable: its exchange refuses it with a record
  };

  // Asks the kernel, not the peer, who is at the other end; an empty result is passed on and still
  // goes through admits().
  static std::optional<Peer> peer_of(int fd) {
    const std::optional<kernel::AuditToken> token = kernel::peer_audit_token(fd);
    if (!token) return std::nullopt;
    return Peer{.pid = token->pid(), .version = token->pid_version(), .user = token->euid()};
  }

  // Whether a connection of `peer` may be served beside those `serving` holds.
  static bool admits(base::JoinedThreads<Held>& serving, const std::optional<Peer>& peer) {
    // With four live connections of one user, of_user reaches 4 and a fifth is refused. If the new
    // peer is unreadable, of_user stays 0 and only MAX_SERVING bounds it; held entries with an
    // unreadable peer likewise count towards live alone.
    std::size_t live = 0;
    std::size_t of_user = 0;
    for (auto& entry : serving.entries()) {
      if (entry.finished.load() || closed_by_peer(entry.data.watch.get())) continue;
      ++live;
      if (!peer || !entry.data.peer) continue;
      // Pid and version must both match, so a new process that got a reused pid is not taken for
      // the old holder.
      if (entry.data.peer->pid == peer->pid && entry.data.peer->version == peer->version) {
        return false;
      }
      if (entry.data.peer->user == peer->user) ++of_user;
    }
    return live < MAX_SERVING && of_user < MAX_PER_USER;
  }

 private:
  static bool closed_by_peer(int fd) {
    // A zero timeout makes this a glance that neither waits nor consumes request bytes. POLLHUP
    // and POLLERR are reported without being asked for. If poll itself fails, the connection
    // counts as still open.
    pollfd state{.fd = fd, .events = POLLRDHUP, .revents = 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
};

// Serves one accepted connection; the caller closes it.
void serve_connection(const RootIssuer& issuer, int fd) {
  const int one = 1;
#ifdef SO_NOSIGPIPE
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) return;
#else
  (void)one;  // every send here passes MSG_NOSIGNAL instead
#endif
  // These limits cover the greeting and the replies; the receive limit is shortened once HELLO has
  // been sent.
  if (!set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(2)) ||
      !set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(2))) {
    return;
  }
  Status capture_error = SAME;
  const std::optional<identity::MacPolicyKernelPeer> member =
      identity::MacPolicyKernelPeer::capture(fd, true, capture_error);
  if (!member) {
    // With no member captured there is nobody to observe, so the record carries the issuer's state
    // and the capture error instead.
    PolicyReadbackObservation record;
    record.stage = "authenticate_member";
    record.outcome = "capture_context_error";
    record.after = EndpointObservation{};
    record.after->root_issuer = issuer.observe();
    record.after->status = capture_error;
    record.operation_error = identity::operation_word(capture_error);
    emit_keeper_observation(record);
    return;
  }
  // The context is observed on both sides of HELLO, so a change during the write ends the exchange
  // before any request is read.
  if (issuer.observe_peer(fd, *member).status != SAME) return;
  std::error_code write_error;
  if (!write_all(fd, HELLO.data(), HELLO.size(), write_error)) return;
  if (issuer.observe_peer(fd, *member).status != SAME) return;
  // Keeps one recv from blocking for long, so the loop below regains control to test the deadline
  // and the context. With a silent peer, two waits of 250 ms run before the 400 ms limit is
  // noticed, at about 500 ms.
  if (!set_timeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(250))) return;
  int budget = QUERY_BUDGET;
  for (;;) {
    PolicyReadbackObservation record;
    record.stage = "read_request";
    // Set anew for each request and before the first observation, so the time spent observing
    // counts against it.
    const Clock::time_point deadline = Clock::now() + REQUEST_READ_LIMIT;
    record.before = issuer.observe_peer(fd, *member);
    std::array<std::uint8_t, 8> request{};
    std::size_t received = 0;
    Status read_error = SAME;
    // Set when the peer closes on a request boundary, with no byte of the next request received;
    // that is an ordinary end, not an error.
    bool clean_end = false;
    bool context_error = false;
    if (record.before->status != SAME) {
      read_error = record.before->status;
    } else {
      while (received < request.size()) {
        if (Clock::now() >= deadline) {
          record.transport_error = identity::TransportFailure{
              .stage = "read_request", .error_number = std::nullopt, .kind = "deadline"};
          read_error = UNAVAILABLE;
          break;
        }
        // Checked before each recv, so bytes are not taken once the context has changed. The
        // member is only looked at while the issuer is SAME, and the issuer's status is the one
        // reported.
        const Status issuer_now = issuer.observe().status;
        const Status member_now =
            issuer_now == SAME ? member->observe(fd).status : static_cast<Status>(SAME);
        const Status either = issuer_now != SAME ? issuer_now : member_now;
        if (either != SAME) {
          context_error = true;
          record.outcome = "context_error";
          record.operation_error = identity::operation_word(either);
          read_error = either;
          break;
        }
        // Asks only for what is missing, 5 bytes after 3 have come, so bytes of a following
        // request stay in the socket.
        const ssize_t got = ::recv(fd, request.data() + received, request.size() - received, 0);
        if (got < 0) {
          // A timeout or a signal is no failure here: the loop goes round again and the deadline
          // decides.
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) {
            continue;
          }
          record.transport_error = identity::TransportFailure::io(
              "read_request", std::error_code(errno, std::generic_category()));
          read_error = UNAVAILABLE;
          break;
        }
        if (got == 0) {
          record.transport_error = identity::TransportFailure{
              .stage = "read_request", .error_number = std::nullopt, .kind = "eof"};
          if (received == 0) {
            clean_end = true;
          } else {
            // The peer closed in the middle of a request, for instance after 3 of 8 bytes.
            read_error = UNAVAILABLE;
          }
          break;
        }
        received += static_cast<std::size_t>(got);
      }
      // Compared only when all eight bytes have arrived; a mismatch becomes CHANGED and ends as
      // protocol_error.
      if (read_error == SAME && !clean_end && request != REQUEST) read_error = CHANGED;
    }
    // Copies only the bytes that arrived, so a partial request is recorded as a prefix with its
    // true length.
    std::memcpy(record.request_prefix.bytes.data(), request.data(), received);
    record.request_prefix.received = received;
    if (read_error != SAME || clean_end) {
      record.after = issuer.observe_peer(fd, *member);
      const Status after = record.after->status;
      // A context error inside the loop has already stored its word, which the later observation
      // must not overwrite.
      if (!context_error) {
        if (clean_end && after == SAME) {
          record.operation_error = nullptr;
        } else {
          record.operation_error = identity::operation_word(after != SAME ? after : read_error);
        }
      }
      // Context outranks transport, and transport outranks protocol. A passed deadline sets
      // transport_error too, so it is reported under the same outcome as an end of stream.
      if (after != SAME || record.before->status != SAME || context_error) {
        record.outcome = "context_error";
      } else if (record.transport_error) {
        record.outcome = "transport_error_or_peer_eof";
      } else {
        record.outcome = "protocol_error";
      }
      emit_keeper_observation(record);
      return;
    }
    // read_peer() takes one unit per call, so after QUERY_BUDGET queries the next complete request
    // ends the connection without a reply.
    if (budget == 0) {
      record.after = issuer.observe_peer(fd, *member);
      record.outcome = "control_query_budget_exhausted";
      emit_keeper_observation(record);
      return;
    }
    bool observation_failed = false;
    Status query_error = SAME;
    const std::optional<QueryResult> query =
        issuer.read_peer(fd, *member, budget, observation_failed, query_error);
    // A result whose record could not be emitted is not sent, so a reply goes out only after its
    // query has been recorded.
    if (!query || observation_failed) return;
    // Built from the same inputs as the frame in read_peer()'s record, so the bytes sent match the
    // bytes recorded.
    const std::array<std::uint8_t, REPLY_BYTES> reply =
        build_reply(*query, member->unique, member->version);
    PolicyReadbackObservation written;
    written.stage = "write_reply";
    written.before = issuer.observe_peer(fd, *member);
    bool attempted = false;
    bool write_failed = false;
    if (written.before->status == SAME) {
      attempted = true;
      std::error_code error;
      if (!write_all(fd, reply.data(), reply.size(), error)) {
        write_failed = true;
        written.transport_error = identity::TransportFailure::io("write_reply", error);
      }
    }
    written.after = issuer.observe_peer(fd, *member);
    // A completed reply emits no record of its own; everything below handles a reply that was
    // withheld, cut short or followed by a context change.
    if (attempted && !write_failed && written.after->status == SAME) continue;
    written.frame.bytes = reply;
    written.frame.received = REPLY_BYTES;
    base::JsonObject call{{"return_code", query->return_code}, {"errno", query->error_number}};
    if (query->return_code == 0 && query->error_number == 0) {
      call.insert_or_assign("properties",
                            base::JsonObject{{"active", query->properties.active},
                                             {"active_attr", query->properties.active_attr},
                                             {"inactive", query->properties.inactive},
                                             {"inactive_attr", query->properties.inactive_attr}});
    } else {
      call.insert_or_assign("properties", nullptr);
    }
    written.native_call = base::Json(std::move(call));
    written.outcome = written.before->status == SAME && written.after->status == SAME
                          ? "transport_error"
                          : "context_error";
    written.operation_error =
        identity::operation_word(attempted ? written.after->status : written.before->status);
    // Tells apart three cases: nothing sent, an unknown part sent, and the whole frame accepted by
    // the local kernel, which does not show that the member read it.
    if (!attempted) {
      written.frame_origin = "not_sent_context_failed";
    } else if (write_failed) {
      written.frame_origin = "prepared_reply_sent_prefix_unknown";
    } else {
      written.frame_origin = "reply_write_completed_not_receipt_proof";
    }
    emit_keeper_observation(written);
    return;
  }
}

}  // namespace

Status require_stream_socket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || length != sizeof type ||
      type != SOCK_STREAM) {
    return UNAVAILABLE;
  }
  return SAME;
}

// Checks that the descriptor is bound to exactly socket_path, so that a listener configured for
// another place is refused.
Status require_listener_path(int fd, const std::string& socket_path) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return UNAVAILABLE;
  // Rejecting short lengths first also keeps the subtraction below from wrapping round for an
  // unnamed socket.
  if (address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) return CHANGED;
  // The kernel may report a length larger than the buffer, and sun_path need not end in a zero
  // byte, so both the clamp and strnlen are needed.
  const std::size_t room =
      std::min<std::size_t>(length - offsetof(sockaddr_un, sun_path), sizeof address.sun_path);
  const char* path = address.sun_path;
  const std::size_t used = ::strnlen(path, room);
  if (std::string_view(path, used) != socket_path) return CHANGED;
  // Bytes after the first zero must be zero as well: a 20-byte path with room for 104 has bytes 20
  // to 103 tested.
  for (std::size_t i = used; i < room; ++i) {
    if (path[i] != 0) return CHANGED;
  }
  return SAME;
}

// On success the caller owns the returned descriptor; the failure paths close the ones received
// before setting error.
std::optional<int> activated_listener(const std::string& socket_path, Status& error) {
  const kernel::ActivatedSockets sockets = kernel::activate_sockets(SOCKET_NAME);
  if (sockets.error != 0) {
    error = UNAVAILABLE;
    return std::nullopt;
  }
  std::vector<int> valid;
  for (const int fd : sockets.descriptors) {
    if (fd >= 0) valid.push_back(fd);
  }
  // Exactly one descriptor is accepted, since with several there is no rule for choosing which to
  // serve.
  if (valid.size() != 1) {
    for (const int fd : valid) ::close(fd);
    error = UNAVAILABLE;
    return std::nullopt;
  }
  const int fd = valid.front();
  const int flags = ::fcntl(fd, F_GETFD);
  // Activation hands over a descriptor whose flags are not known here, so close-on-exec is added
  // to keep it out of any program executed later.
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    ::close(fd);
    error = UNAVAILABLE;
    return std::nullopt;
  }
  Status check = require_stream_socket(fd);
  if (check == SAME) {
    const int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      check = UNAVAILABLE;
    }
  }
  if (check == SAME) check = require_listener_path(fd, socket_path);
  if (check != SAME) {
    ::close(fd);
    error = check;
    return std::nullopt;
  }
  return fd;
}

// Returns only when something fails, so SAME is not among its results. Startup goes from the
// process's own identity to the socket path and only then to the listener, so no connection is
// accepted before these checks pass.
Status run(int argc, const char* const* argv, const KeeperConfig& config) {
  if (argc != 1 || argv == nullptr || argv[0] == nullptr) return UNAVAILABLE;
  program::ProgramError program_error{};
  const std::optional<std::string> own_path = program::kernel_image_path(program_error);
  if (::getuid() != 0 || ::geteuid() != 0 || !own_path ||
      !same_components(*own_path, config.executable_path) ||
      program::loader_environment_present()) {
    fail_line("issuer_capture", UNAVAILABLE);
    return UNAVAILABLE;
  }
  const kernel::MemoryStatusControl control =
      kernel::resolve_memory_status_control("memorystatus_control");
  // The control function is looked up at run time; its absence means the platform does not offer
  // it, hence UNSUPPORTED and not UNAVAILABLE.
  if (control == nullptr) {
    fail_line("issuer_capture", UNSUPPORTED);
    return UNSUPPORTED;
  }
  identity::NativeScopeError scope_error{};
  const std::optional<identity::NativeProcessScope> scope =
      identity::NativeProcessScope::capture_current_process(scope_error);
  if (!scope) {
    observe_startup_failure("issuer_process_identity", identity::debug_name(scope_error));
    fail_line("issuer_capture", UNAVAILABLE);
    return UNAVAILABLE;
  }
  const std::optional<identity::NativeBootIdentity> boot = identity::NativeBootIdentity::current();
  if (!boot) {
    fail_line("issuer_boot_identity", UNAVAILABLE);
    fail_line("issuer_capture", UNAVAILABLE);
    return UNAVAILABLE;
  }
  std::optional<program::Program> running = program::Program::capture_observed(
      {.signatures_table = config.signatures_table},
      [](std::string_view stage, std::string_view error) { observe_startup_failure(stage, error); },
      program_error);
  if (!running) {
    fail_line("issuer_capture", UNAVAILABLE);
    return UNAVAILABLE;
  }
  // The serving threads hold a reference to this object, so it must stay declared before serving
  // and cut_on_stop, which are destroyed first.
  const RootIssuer issuer{.scope = *scope,
                          .program = std::move(*running),
                          .boot_sha256 = boot->sha256,
                          .control = control};
  if (const Status status = issuer.revalidate(); status != SAME) {
    fail_line("issuer_capture", status);
    return status;
  }
  Status error = SAME;
  const std::optional<identity::RootSocketPath> custody =
      identity::RootSocketPath::capture(config.socket_path, error);
  if (!custody) {
    fail_line("socket_path_capture", error);
    return error;
  }
  const std::optional<int> listener = activated_listener(config.socket_path, error);
  if (!listener) {
    fail_line("launchd_socket_activation", error);
    return error;
  }
  const base::UniqueFd held(*listener);
  base::JoinedThreads<Admission::Held> serving;
  // However the keeper stops, the exchanges in flight are cut, then joined.
  struct CutOnStop {
    base::JoinedThreads<Admission::Held>& serving;
    ~CutOnStop() {
      // The watch shares its socket with the serving thread's descriptor, so shutting it down
      // wakes a blocked recv or send there. Joining first would have to wait for the exchanges to
      // end by themselves.
      for (auto& entry : serving.entries()) ::shutdown(entry.data.watch.get(), SHUT_RDWR);
      serving.join_all();
    }
  } cut_on_stop{serving};
  // Due at once, so the first pass checks issuer and path before anything is accepted.
  Clock::time_point next_check = Clock::now();
  for (;;) {
    // The keeper checks itself and its socket path on a clock, not per connection: every exchange
    // checks the keeper again at each of its steps, and a stream of connections is then no
    // stream of these checks.
    if (Clock::now() >= next_check) {
      if (const Status status = issuer.revalidate(); status != SAME) {
        fail_line("issuer_revalidate", status);
        return status;
      }
      if (const Status status = custody->revalidate(); status != SAME) {
        fail_line("socket_path_revalidate", status);
        return status;
      }
      next_check = Clock::now() + SELF_CHECK_PERIOD;
    }
    pollfd ready{.fd = held.get(), .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(SELF_CHECK_PERIOD.count()));
    if (polled < 0 && errno != EINTR) {
      observe_startup_failure("listener_accept",
                              std::error_code(errno, std::generic_category()).message());
      return UNAVAILABLE;
    }
    // Covers both a timeout and an interrupted poll; either way the loop returns to the clock
    // test.
    if (polled <= 0) continue;
    const int fd = ::accept4(held.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two concern a signal or one connection that vanished before it was accepted; other
      // errors stop the keeper.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      observe_startup_failure("listener_accept",
                              std::error_code(errno, std::generic_category()).message());
      return UNAVAILABLE;
    }
    // Owned from here on, so each continue below closes the connection.
    base::UniqueFd connection(fd);
    // Reaping first releases finished entries and their watch descriptors before the new
    // connection is weighed against the rest.
    serving.reap();
    const std::optional<Admission::Peer> peer = Admission::peer_of(fd);
    if (!Admission::admits(serving, peer)) continue;  // closed here, unanswered
    // A separate descriptor lets this thread poll and shut down the connection without relying on
    // a number the serving thread may already have closed and the system reused.
    base::UniqueFd watch(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!watch) continue;
    try {
      serving.start(Admission::Held{.watch = std::move(watch), .peer = peer},
                    [&issuer, connection = std::move(connection)]() mutable {
                      serve_connection(issuer, connection.get());
                      // Ended for the peer now, though the watching duplicate stays open until
                      // this thread is reaped.
                      ::shutdown(connection.get(), SHUT_RDWR);
                    });
    } catch (const std::system_error&) {
      // no thread for it: the connection is closed unanswered
    }
  }
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::macos_policy
