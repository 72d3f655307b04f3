/*
 * Runs the server side of TLS over IPv4: it opens a listener, accepts sockets, performs
 * handshakes, moves bytes within time limits, and can make a self-signed certificate to serve
 * with. A TlsServerContext holds the certificate and key; TlsServerStream::accept takes over a
 * connected socket, makes it non-blocking and ties it to an SSL from that context. Handshake,
 * reads and writes share one pattern: try the OpenSSL call, and if it wants the socket, wait in
 * wait_ready and repeat it. The error queue is cleared before each try because SSL_get_error looks
 * at it as well.
 */
#include "base/tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/sha256.hpp"
#include "base/tls_internal.hpp"

namespace base {
namespace {

using tls_internal::openssl_reason;

// ALPN wire form: a length byte, then the name, here 8 for "http/1.1".
constexpr unsigned char ALPN_HTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Must directly follow the failed call, before anything else can change errno.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// OpenSSL calls this only when the client sends the ALPN extension. A client without it still
// connects, and alpn() is then empty.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length,
                  const unsigned char* in, unsigned int in_length, void*) {
  unsigned char* chosen = nullptr;
  // The result code decides, not `chosen`, which may be set to a fallback even when the lists have
  // nothing in common.
  if (SSL_select_next_proto(&chosen, out_length, ALPN_HTTP11, sizeof ALPN_HTTP11, in, in_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // the client wants only protocols we do not speak
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Waits until the socket is ready for `events` or the deadline passes; false past the deadline.
bool wait_ready(int fd, short events, TlsClock::time_point deadline) {
  for (;;) {
    // Rounded up, since 0.3 ms left would otherwise become 0 and count as past the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TlsClock::now());
    if (left.count() <= 0) return false;
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    // The cap keeps the value within poll's int. The loop then works out the time left again, so a
    // quiet wait of 150 s takes polls of 60, 60 and 30 s, and an interrupted poll does not extend
    // the deadline.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready > 0) return true;  // readable, writable, or an error the next call reports
    if (ready < 0 && errno != EINTR) throw TlsError("poll failed");
  }
}

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

}  // namespace

struct TlsServerContext::State {
  SSL_CTX* ctx = nullptr;
  ~State() { SSL_CTX_free(ctx); }
};

// state_ is complete before the body runs, so any throw below still frees the SSL_CTX through
// ~State.
TlsServerContext::TlsServerContext(ByteView certificate_der, ByteView private_key_der)
    : state_(std::make_unique<State>()) {
  ERR_clear_error();
  state_->ctx = SSL_CTX_new(TLS_server_method());
  if (state_->ctx == nullptr) throw TlsError(openssl_reason("cannot create a TLS context"));
  SSL_CTX_set_min_proto_version(state_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(state_->ctx, SSL_VERIFY_NONE, nullptr);
  // With partial writes SSL_write returns once a record has gone out instead of holding on for the
  // whole buffer, which is what lets write_all see progress and restart its limit.
  SSL_CTX_set_mode(state_->ctx,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(state_->ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(state_->ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_alpn_select_cb(state_->ctx, select_http11, nullptr);
  // Both sizes are narrowed for OpenSSL below, so they are bounded first.
  if (certificate_der.size() > static_cast<std::size_t>(INT32_MAX) ||
      private_key_der.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw TlsError("certificate or key too large");
  }
  if (SSL_CTX_use_certificate_ASN1(state_->ctx, static_cast<int>(certificate_der.size()),
                                   certificate_der.data()) != 1) {
    throw TlsError(openssl_reason("the certificate does not parse"));
  }
  // d2i_AutoPrivateKey moves key_bytes past what it parsed. Comparing it with the end of the input
  // rejects a valid key followed by extra bytes.
  const unsigned char* key_bytes = private_key_der.data();
  EVP_PKEY* key =
      d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(private_key_der.size()));
  if (key == nullptr || key_bytes != private_key_der.data() + private_key_der.size()) {
    EVP_PKEY_free(key);
    throw TlsError(openssl_reason("the private key does not parse"));
  }
  const int used = SSL_CTX_use_PrivateKey(state_->ctx, key);
  // The context took its own reference, so ours is released whether or not the key was accepted.
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(state_->ctx) != 1) {
    throw TlsError(openssl_reason("the private key does not match the certificate"));
  }
}

TlsServerContext::~TlsServerContext() = default;
TlsServerContext::TlsServerContext(TlsServerContext&&) noexcept = default;
TlsServerContext& TlsServerContext::operator=(TlsServerContext&&) noexcept = default;
void* TlsServerContext::native_handle() const noexcept { return state_->ctx; }

// `ssl` is declared last and therefore destroyed first, while the descriptor that its BIO uses is
// still held.
struct TlsServerStream::State {
  UniqueFd socket;
  std::unique_ptr<SSL, SslFree> ssl;
};

TlsServerStream::TlsServerStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsServerStream::~TlsServerStream() = default;
TlsServerStream::TlsServerStream(TlsServerStream&&) noexcept = default;
TlsServerStream& TlsServerStream::operator=(TlsServerStream&&) noexcept = default;

// The deadline is fixed once, so the limit covers the whole handshake however many round trips it
// takes. The socket is owned here from the start and goes away with the state if anything throws.
TlsServerStream TlsServerStream::accept(const TlsServerContext& context, UniqueFd socket,
                                        std::chrono::milliseconds handshake_limit) {
  const auto deadline = TlsClock::now() + handshake_limit;
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw TlsError("cannot make the socket non-blocking");
  }
  auto state = std::make_unique<State>();
  state->socket = std::move(socket);
  ERR_clear_error();
  // The SSL holds its own reference to the SSL_CTX, so the stream may outlive `context`.
  state->ssl.reset(SSL_new(static_cast<SSL_CTX*>(context.native_handle())));
  BIO* bio = tls_internal::nosignal_socket_bio(state->socket.get());
  if (!state->ssl || bio == nullptr) {
    // The BIO belongs to this function until SSL_set_bio; BIO_free accepts null, so one call
    // serves both failures.
    BIO_free(bio);
    throw TlsError(openssl_reason("cannot create a TLS connection"));
  }
  // One BIO serves both directions, and its single reference passes to the SSL, which frees it.
  SSL_set_bio(state->ssl.get(), bio, bio);
  for (;;) {
    ERR_clear_error();
    const int result = SSL_accept(state->ssl.get());
    if (result == 1) break;
    const int error = SSL_get_error(state->ssl.get(), result);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ)
      events = POLLIN;
    else if (error == SSL_ERROR_WANT_WRITE)
      events = POLLOUT;
    else
      throw TlsError(openssl_reason("TLS handshake failed"));
    if (!wait_ready(state->socket.get(), events, deadline)) {
      throw TlsTimeout("TLS handshake timed out");
    }
  }
  return TlsServerStream(std::move(state));
}

// Returns as soon as some bytes are decrypted, often fewer than `size`; 0 means the peer has
// closed, or that `size` was 0. The deadline is looked at only when the call has to wait, so data
// already at hand is returned even after it has passed.
std::size_t TlsServerStream::read_some(void* buffer, std::size_t size,
                                       TlsClock::time_point deadline) {
  if (size == 0) return 0;
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  for (;;) {
    ERR_clear_error();
    const int result = SSL_read(state_->ssl.get(), buffer, chunk);
    if (result > 0) return static_cast<std::size_t>(result);
    const int error = SSL_get_error(state_->ssl.get(), result);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    // A peer that drops the connection without close_notify has still closed it.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 &&
        (result == 0 || errno == ECONNRESET)) {
      return 0;
    }
    // Some OpenSSL releases report the same abrupt end as a protocol error with this reason. It
    // too reads as 0, so the result does not tell the caller whether a close_notify came.
    if (error == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return 0;
    }
    short events = 0;
    // Reading can need the socket to be writable as well, for example to answer a TLS 1.3 key
    // update.
    if (error == SSL_ERROR_WANT_READ)
      events = POLLIN;
    else if (error == SSL_ERROR_WANT_WRITE)
      events = POLLOUT;
    else
      throw TlsError(openssl_reason("TLS read failed"));
    if (!wait_ready(state_->socket.get(), events, deadline)) throw TlsTimeout("TLS read timed out");
  }
}

// The limit applies to each wait, not to the whole call: with 5 s, a large body may take minutes
// as long as no single wait reaches 5 s. Empty input sends nothing.
void TlsServerStream::write_all(ByteView bytes, std::chrono::milliseconds no_progress_limit) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 30));
    ERR_clear_error();
    // OpenSSL requires a write that wanted the socket to be repeated with the same data. `sent`
    // moves only on success, so the retry passes the same pointer and length.
    const int result = SSL_write(state_->ssl.get(), bytes.data() + sent, chunk);
    if (result > 0) {
      sent += static_cast<std::size_t>(result);
      continue;
    }
    const int error = SSL_get_error(state_->ssl.get(), result);
    short events = 0;
    if (error == SSL_ERROR_WANT_WRITE)
      events = POLLOUT;
    else if (error == SSL_ERROR_WANT_READ)
      events = POLLIN;
    else
      throw TlsError(openssl_reason("TLS write failed"));
    if (!wait_ready(state_->socket.get(), events, TlsClock::now() + no_progress_limit)) {
      throw TlsTimeout("TLS write made no progress");
    }
  }
}

// Sends our closing alert without waiting for the peer's. A moved-from stream has no state and is
// left alone.
void TlsServerStream::close_notify() noexcept {
  if (!state_ || !state_->ssl) return;
  ERR_clear_error();
  SSL_shutdown(state_->ssl.get());  // non-blocking: a full send buffer just skips the alert
  ERR_clear_error();
}

// Ends both directions but leaves the descriptor open, so a poll waiting on it wakes up while its
// number cannot yet be reused.
void TlsServerStream::shutdown() noexcept {
  if (state_ && state_->socket) ::shutdown(state_->socket.get(), SHUT_RDWR);
}

int TlsServerStream::socket() const noexcept { return state_ ? state_->socket.get() : -1; }

std::string TlsServerStream::alpn() const {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(state_->ssl.get(), &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

namespace {

in_addr parse_ipv4(std::string_view address) {
  in_addr parsed{};
  const std::string text(address);
  if (text.size() > 15 || ::inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
    throw std::invalid_argument("not a dotted IPv4 address: " + text);
  }
  return parsed;
}

}  // namespace

// Port 0 lets the system pick a free port, which local_ipv4_address then reports. The listener is
// non-blocking, so accepting with nobody waiting fails with EAGAIN instead of blocking.
UniqueFd listen_ipv4(std::string_view address, std::uint16_t port) {
  const in_addr parsed = parse_ipv4(address);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw_errno("socket");
  const int one = 1;
  // Has to come before bind: it allows binding while old connections on the port are still in
  // TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw_errno("setsockopt");
  }
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  bound.sin_addr = parsed;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    throw_errno("bind");
  }
  if (::listen(fd.get(), 128) != 0) throw_errno("listen");
  return fd;
}

// sin_port in the result is in network byte order and needs ntohs before it is shown or compared.
sockaddr_in local_ipv4_address(int socket_fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw_errno("getsockname");
  }
  return address;
}

std::string ipv4_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// `error` is written only on failure. On Linux the accepted socket does not inherit the listener's
// non-blocking mode; TlsServerStream::accept sets it later.
std::optional<AcceptedSocket> try_accept_ipv4(int listener_fd, int& error) noexcept {
  AcceptedSocket accepted;
  socklen_t size = sizeof accepted.peer;
  const int fd =
      ::accept4(listener_fd, reinterpret_cast<sockaddr*>(&accepted.peer), &size, SOCK_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  accepted.socket.reset(fd);
  return accepted;
}

AcceptedSocket accept_ipv4(int listener_fd) {
  int error = 0;
  std::optional<AcceptedSocket> accepted = try_accept_ipv4(listener_fd, error);
  if (!accepted) {
    // throw_errno reads errno, so the saved value is put back first.
    errno = error;
    throw_errno("accept");
  }
  return std::move(*accepted);
}

namespace {

// Frees an OpenSSL object on every way out, including a throw from require. The free functions
// used with it accept null, so it can hold a failed allocation until that is checked, or be
// emptied when ownership moves elsewhere.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* value = nullptr;
  explicit Owned(T* v) : value(v) {}
  ~Owned() { Free(value); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

void require(bool ok, const char* what) {
  if (!ok) throw TlsError(openssl_reason(what));
}

// i2d functions are called twice: with null they return the length, then they write and advance
// the pointer they are given. `cursor` is that moving pointer, and the second length must match
// the first.
Bytes to_der(int (*encode)(void*, unsigned char**), void* object, const char* what) {
  const int length = encode(object, nullptr);
  require(length > 0, what);
  Bytes out(static_cast<std::size_t>(length));
  unsigned char* cursor = out.data();
  require(encode(object, &cursor) == length, what);
  return out;
}

}  // namespace

// The certificate names itself as issuer and is signed with its own fresh key. A bad address
// throws std::invalid_argument before a key is generated.
SelfSignedCertificate make_self_signed_certificate(std::string_view ipv4_address,
                                                   std::chrono::seconds validity) {
  const in_addr parsed = parse_ipv4(ipv4_address);
  const std::string address(ipv4_address);
  ERR_clear_error();
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  require(key.value != nullptr, "cannot generate a P-256 key");
  Owned<X509, X509_free> certificate(X509_new());
  require(certificate.value != nullptr, "cannot create a certificate");
  // The field counts from zero, so 2 means X.509 v3, which the extensions below require.
  require(X509_set_version(certificate.value, 2) == 1, "cannot set the certificate version");

  unsigned char serial_bytes[16];
  require(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "cannot draw a serial number");
  // With the top bit clear the DER integer needs no leading zero byte; 0xF3 becomes 0x73.
  serial_bytes[0] &= 0x7f;  // a positive serial
  Owned<BIGNUM, BN_free> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  require(serial.value != nullptr &&
              BN_to_ASN1_INTEGER(serial.value, X509_get_serialNumber(certificate.value)) != nullptr,
          "cannot set the serial number");
  // The start lies an hour back, so a client whose clock is somewhat slow already accepts the
  // certificate. The end counts from now: a validity of 86400 s spans 25 hours in total.
  require(X509_gmtime_adj(X509_getm_notBefore(certificate.value), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate.value),
                              static_cast<long>(validity.count())) != nullptr,
          "cannot set the validity");
  X509_NAME* name = X509_get_subject_name(certificate.value);
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(address.c_str()), -1,
                                     -1, 0) == 1,
          "cannot set the subject");
  require(X509_set_issuer_name(certificate.value, name) == 1, "cannot set the issuer");
  require(X509_set_pubkey(certificate.value, key.value) == 1, "cannot set the public key");

  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(sk_GENERAL_NAME_new_null());
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> ip(ASN1_OCTET_STRING_new());
  require(names.value != nullptr && ip.value != nullptr &&
              ASN1_OCTET_STRING_set(ip.value,
                                    reinterpret_cast<const unsigned char*>(&parsed.s_addr), 4) == 1,
          "cannot build the IP address name");
  GENERAL_NAME* entry = GENERAL_NAME_new();
  require(entry != nullptr, "cannot build the IP address name");
  GENERAL_NAME_set0_value(entry, GEN_IPADD, ip.value);
  // The entry owns the string now; keeping the pointer here would free it twice.
  ip.value = nullptr;
  if (sk_GENERAL_NAME_push(names.value, entry) == 0) {
    // A successful push hands the entry to `names`; after a failed one it is still ours to free.
    GENERAL_NAME_free(entry);
    require(false, "cannot build the IP address name");
  }
  require(X509_add1_ext_i2d(certificate.value, NID_subject_alt_name, names.value, 0,
                            X509V3_ADD_DEFAULT) == 1,
          "cannot add the subject alternative name");
  Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> constraints(BASIC_CONSTRAINTS_new());
  require(constraints.value != nullptr, "cannot build the basic constraints");
  // Marks the certificate as not being an authority; the extension is added as critical, unlike
  // the alternative name.
  constraints.value->ca = 0;
  require(X509_add1_ext_i2d(certificate.value, NID_basic_constraints, constraints.value, 1,
                            X509V3_ADD_DEFAULT) == 1,
          "cannot add the basic constraints");
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, hence the test for more than 0.
  require(X509_sign(certificate.value, key.value, EVP_sha256()) > 0, "cannot sign the certificate");

  SelfSignedCertificate out;
  out.certificate_der =
      to_der([](void* c, unsigned char** p) { return i2d_X509(static_cast<X509*>(c), p); },
             certificate.value, "cannot encode the certificate");
  // PKCS#8 is a form that d2i_AutoPrivateKey recognises, so the result can go straight into
  // TlsServerContext.
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> pkcs8(EVP_PKEY2PKCS8(key.value));
  require(pkcs8.value != nullptr, "cannot encode the private key");
  out.private_key_der = to_der(
      [](void* k, unsigned char** p) {
        return i2d_PKCS8_PRIV_KEY_INFO(static_cast<PKCS8_PRIV_KEY_INFO*>(k), p);
      },
      pkcs8.value, "cannot encode the private key");
  // The fingerprint is taken over the whole encoded certificate, signature included.
  out.certificate_sha256 = sha256_hex(out.certificate_der);
  return out;
}

}  // namespace base
