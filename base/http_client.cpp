/*
 * Runs HTTP and HTTPS requests on libcurl, either in one blocking call or in slices driven by the
 * caller, and splits URLs with libcurl's own parser. Both ways of running share one path: prepare
 * turns the request into a configured easy handle, libcurl calls back for data, headers and
 * progress, and finish turns the outcome into a response or an exception. The callbacks share one
 * Transfer, which holds the response so far and the reason for a deliberate stop. Exceptions
 * caught in a callback wait there for finish, since they must not unwind through libcurl's C
 * frames.
 */
#include "base/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace base::http_client {
namespace {

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

// libcurl needs its global set-up before the first handle is made; call_once makes concurrent
// first callers wait until one run has ended.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower needs a value that fits unsigned char; a byte above 127 would be negative where char
    // is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The callbacks reach this through their user pointer. libcurl keeps the raw address, so the
// object must not move while the transfer runs; its owner, Prepared, is therefore made on the
// heap.
struct Transfer {
  const Request* request = nullptr;
  CURL* curl = nullptr;
  bool head_reported = false;
  std::uint64_t sent_bytes = 0;
  Response response;
  std::uint64_t body_bytes = 0;
  // Adds up over all responses of one transfer, redirects included; a new status line does not
  // reset it.
  std::size_t head_bytes = 0;
  bool too_large = false;
  bool head_too_large = false;
  std::exception_ptr failure;
};

// Called from on_write for each piece and again by finish, so that a response without a body is
// reported too. The flag is set before the call, so on_head does not run twice even if it throws.
void report_head(Transfer* t) {
  if (t->head_reported || !t->request->on_head) return;
  t->head_reported = true;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  t->request->on_head(status, t->response.headers);
}

size_t on_read(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // What is left of the announced size. With body_size 10 and 7 bytes sent, a 64-byte buffer is
  // cut to 3; at 0 left, returning 0 tells libcurl that the upload is complete.
  const std::uint64_t left = t->request->body_size - t->sent_bytes;
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (room == 0) return 0;
  try {
    const std::size_t got = t->request->body_source(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data), room));
    // A source that ends early would leave the announced length unmet: the transfer fails.
    if (got == 0 || got > room) throw std::runtime_error("HTTP request body ended early");
    t->sent_bytes += got;
    return got;
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// A return other than n makes libcurl end the transfer with CURLE_WRITE_ERROR; the fields set
// before returning tell finish why.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    // Comes before the size check, so on_head sees the status even of a response whose body is too
    // large.
    report_head(t);
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
  std::size_t kept = n;
  if (t->body_bytes + n > t->request->max_body_bytes) {
    if (!t->request->truncate_body) {
      t->too_large = true;
      return 0;
    }
    // Keeps what still fits: with a limit of 10, 4 bytes held and 8 arriving, kept is 6. A body of
    // exactly 10 bytes does not get here and is not marked truncated.
    kept = static_cast<std::size_t>(t->request->max_body_bytes - t->body_bytes);
    t->response.truncated = true;
  }
  t->body_bytes += kept;
  try {
    const ByteView piece(reinterpret_cast<const std::uint8_t*>(data), kept);
    if (t->request->on_body) {
      t->request->on_body(piece);
    } else {
      t->response.body.insert(t->response.body.end(), piece.begin(), piece.end());
    }
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
  return t->response.truncated ? 0 : n;
}

// Runs once per header line, status line and closing blank line included. Lines without a colon
// are skipped but still count towards the head limit.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->head_bytes += n;
  if (t->head_bytes > MAX_HEAD_BYTES) {
    t->head_too_large = true;
    return 0;
  }
  // Read by length, because libcurl does not end the line with a null byte.
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after a redirect or a 100 Continue)
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // Repeated names stay separate entries in order of arrival.
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// A non-zero return makes libcurl abort; cancel asks for that by throwing.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request->cancel) return 0;
  try {
    t->request->cancel();
  } catch (...) {
    t->failure = std::current_exception();
    return 1;
  }
  return 0;
}

// Puts the trust store of the caller's verified context into the connection's own context.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* tls = static_cast<const TlsClientContext*>(user);
  auto* source = static_cast<SSL_CTX*>(tls->native_handle());
  X509_STORE* store = SSL_CTX_get_cert_store(source);
  // The store is shared, not copied. SSL_CTX_set_cert_store takes over one reference and
  // SSL_CTX_get_cert_store hands out none, so the count goes up first; otherwise both contexts
  // would free the same store.
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return CURLE_SSL_CERTPROBLEM;
  auto* target = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_cert_store(target, store);
  SSL_CTX_set_min_proto_version(target, TLS1_2_VERSION);
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Groups libcurl's codes by the stage that failed. Codes not listed, such as
// CURLE_TOO_MANY_REDIRECTS, become Protocol.
Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return Error::Kind::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return Error::Kind::Tls;
    default:
      return Error::Kind::Protocol;
  }
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

// Keeps together what the handle points into: libcurl stores the addresses of the transfer, the
// two lists and the error buffer without copying them.
struct Prepared {
  std::unique_ptr<CURL, CurlDeleter> curl;
  Transfer transfer;
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  std::unique_ptr<curl_slist, ListDeleter> connect_list;
  char error_text[CURL_ERROR_SIZE] = {};
};

// A configured transfer of `request`, which must outlive it.
std::unique_ptr<Prepared> prepare(const Request& request) {
  if (!request.url.starts_with("http://") && !request.url.starts_with("https://")) {
    throw std::invalid_argument("only http and https URLs are supported");
  }
  global_init();
  auto prepared = std::make_unique<Prepared>();
  prepared->curl.reset(curl_easy_init());
  if (!prepared->curl) throw Error(Error::Kind::Protocol, "cannot create an HTTP transfer");
  CURL* c = prepared->curl.get();
  Transfer& transfer = prepared->transfer;
  transfer.request = &request;
  transfer.curl = c;
  char* error_text = prepared->error_text;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Repeats the scheme rule inside libcurl; the second option applies it to redirect targets,
  // which the prefix check above cannot see.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.stall_timeout.count() > 0) {
    // libcurl takes whole seconds here, so the value is rounded up: 300 ms gives 1299 / 1000 = 1
    // and 2500 ms gives 3. Rounding down would turn 300 ms into 0, which switches the check off.
    const long seconds = static_cast<long>((request.stall_timeout.count() + 999) / 1000);
    // Less than 1 byte per second over that time counts as a stall and ends with
    // CURLE_OPERATION_TIMEDOUT.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  // The first option checks the certificate chain; the second, set to 2, checks that the
  // certificate names the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy from the environment
  // libcurl passes the context to on_ssl_context while it sets up TLS, so the context must outlive
  // the transfer.
  if (request.tls != nullptr) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, request.tls);
  }
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  // NOBODY also tells libcurl to expect no body; HEAD as a mere custom method would leave it
  // waiting for one.
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    // Changes just the method word; the options below decide whether a body is sent.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A body_source takes precedence over body.
  if (request.body_source) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // The size is given because the bytes may hold zeros, which would end a C string. POSTFIELDS
    // is not copied, so request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }
  std::unique_ptr<curl_slist, ListDeleter>& header_list = prepared->header_list;
  Headers headers = request.headers;
  // No "Expect: 100-continue" of the library's own: a server that does not answer it would
  // cost every larger body a wait.
  if (std::none_of(headers.begin(), headers.end(),
                   [](const auto& h) { return iequals(h.first, "Expect"); })) {
    // To libcurl, a name with nothing after the colon means that the header is left out, not sent
    // empty.
    headers.emplace_back("Expect", "");
  }
  for (const auto& [name, value] : headers) {
    // A line break would start another header line, and a colon in the name would move the split
    // between name and value.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument("HTTP header holds a line break");
    }
    const std::string line = name + ": " + value;
    // Append returns the head of the list, which is the old head once the list has an entry. The
    // owner lets go before reset, which would otherwise free the nodes that grown still uses. If
    // append fails, the old list is still owned and gets freed.
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    header_list.release();
    header_list.reset(grown);
  }
  if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  std::unique_ptr<curl_slist, ListDeleter>& connect_list = prepared->connect_list;
  for (const ConnectTo& entry : request.connect_to) {
    if (entry.host.find_first_of(":\r\n") != std::string::npos ||
        entry.to_host.find_first_of(":\r\n") != std::string::npos) {
      throw std::invalid_argument("connect-to host holds a separator");
    }
    const std::string line = entry.host + ":" + std::to_string(entry.port) + ":" + entry.to_host +
                             ":" + std::to_string(entry.to_port);
    curl_slist* grown = curl_slist_append(connect_list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    connect_list.release();
    connect_list.reset(grown);
  }
  if (connect_list) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // libcurl skips the progress function, and with it cancel, unless this is switched off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  return prepared;
}

// The response of a transfer that ended with `rc`, or what ended it.
Response finish(Prepared& p, CURLcode rc) {
  // The recorded reasons are tested before rc, because libcurl's code for a stop made by a
  // callback says nothing of its cause.
  if (p.transfer.failure) std::rethrow_exception(p.transfer.failure);
  if (p.transfer.head_too_large) {
    throw Error(Error::Kind::Protocol, "HTTP response head exceeds its limit");
  }
  if (p.transfer.too_large) throw Error(Error::Kind::TooLarge, "HTTP response exceeds its limit");
  // A deliberate cut also ends as a write error, so with truncated set that one code passes as
  // success.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && p.transfer.response.truncated)) {
    // libcurl does not fill the buffer for every failure; the code's general text is the fallback.
    const std::string detail = p.error_text[0] != '\0' ? p.error_text : curl_easy_strerror(rc);
    throw Error(kind_of(rc), "HTTP request failed: " + detail);
  }
  curl_easy_getinfo(p.curl.get(), CURLINFO_RESPONSE_CODE, &p.transfer.response.status);
  report_head(&p.transfer);
  // This string belongs to the handle, so it is copied into the response.
  char* effective = nullptr;
  curl_easy_getinfo(p.curl.get(), CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) p.transfer.response.effective_url = effective;
  // Moves the response out, so finish can serve a Prepared just once.
  return std::move(p.transfer.response);
}

}  // namespace

Response perform(const Request& request) {
  const std::unique_ptr<Prepared> prepared = prepare(request);
  const CURLcode rc = curl_easy_perform(prepared->curl.get());
  return finish(*prepared, rc);
}

// Owns the request because prepare keeps its address. Being on the heap, it stays at that address
// when the SteppedTransfer is moved.
struct SteppedTransfer::Impl {
  Request request;
  std::unique_ptr<Prepared> prepared;
  CURLM* multi = nullptr;
  bool added = false;
  bool done = false;

  // The easy handle must leave the multi handle before either is cleaned up. This body runs before
  // the members are destroyed, so prepared still exists.
  ~Impl() {
    if (multi != nullptr) {
      if (added) curl_multi_remove_handle(multi, prepared->curl.get());
      curl_multi_cleanup(multi);
    }
  }
};

// If a later step throws, impl_ already exists and its destructor releases what was made so far;
// added tells it whether there is a handle to remove.
SteppedTransfer::SteppedTransfer(Request request) : impl_(std::make_unique<Impl>()) {
  impl_->request = std::move(request);
  if (!impl_->request.url.starts_with("http://") && !impl_->request.url.starts_with("https://")) {
    throw std::invalid_argument("only http and https URLs are supported");
  }
  impl_->prepared = prepare(impl_->request);
  impl_->multi = curl_multi_init();
  if (impl_->multi == nullptr) throw Error(Error::Kind::Protocol, "cannot create an HTTP transfer");
  if (curl_multi_add_handle(impl_->multi, impl_->prepared->curl.get()) != CURLM_OK) {
    throw Error(Error::Kind::Protocol, "cannot start an HTTP transfer");
  }
  impl_->added = true;
}

// Defaulted here, where Impl is complete, since unique_ptr cannot delete an incomplete type.
SteppedTransfer::~SteppedTransfer() = default;
SteppedTransfer::SteppedTransfer(SteppedTransfer&&) noexcept = default;

// Alternates between letting libcurl work and waiting for socket activity. Even a budget of zero
// performs once before nothing is returned.
std::optional<Response> SteppedTransfer::step(std::chrono::milliseconds budget) {
  if (impl_->done) throw std::logic_error("HTTP transfer already finished");
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(impl_->multi, &running) != CURLM_OK) {
      impl_->done = true;
      throw Error(Error::Kind::Protocol, "HTTP transfer failed");
    }
    // The transfer has ended, well or badly; its result comes in the DONE message, not from
    // curl_multi_perform.
    if (running == 0) {
      int left = 0;
      CURLcode rc = CURLE_OK;
      while (CURLMsg* message = curl_multi_info_read(impl_->multi, &left)) {
        if (message->msg == CURLMSG_DONE) rc = message->data.result;
      }
      // Set before finish, which may throw, so that a further step is refused either way.
      impl_->done = true;
      return finish(*impl_->prepared, rc);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Waits at least 1 ms: with 0.4 ms left the cast gives 0, and polling with 0 would spin until
    // the deadline.
    curl_multi_poll(impl_->multi, nullptr, 0,
                    static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
  }
}

std::optional<Url> parse_url(std::string_view text) {
  global_init();
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  const std::string owned(text);
  // The flag admits schemes that libcurl cannot transfer. Text without a scheme still fails,
  // because no default is allowed.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  // An absent part comes back as an error code and becomes nullopt. libcurl allocates the text, so
  // it goes back through curl_free once copied.
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || value == nullptr) {
      return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
  };
  Url out;
  const auto whole = part(CURLUPART_URL);
  const auto scheme = part(CURLUPART_SCHEME);
  if (!whole || !scheme) return std::nullopt;
  out.text = *whole;
  out.scheme = *scheme;
  out.user = part(CURLUPART_USER).value_or("");
  out.password = part(CURLUPART_PASSWORD);
  out.host = part(CURLUPART_HOST).value_or("");
  // No default-port flag is passed to curl_url_get, so an unwritten port stays unset instead of
  // becoming 80 or 443.
  if (const auto port = part(CURLUPART_PORT)) {
    const long value = std::strtol(port->c_str(), nullptr, 10);
    if (value < 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  out.path = part(CURLUPART_PATH).value_or("");
  out.query = part(CURLUPART_QUERY);
  out.fragment = part(CURLUPART_FRAGMENT);
  return out;
}

}  // namespace base::http_client
