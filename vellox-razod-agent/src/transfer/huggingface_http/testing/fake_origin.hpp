// An HTTPS origin on 127.0.0.1 for tests of the origin adapters: a throwaway certification
// authority, one certificate for every test host, and a handler per request. Its default handler
// speaks as the hub does: HEAD of "/<repo>/resolve/<rev>/<path>" answers 200 or a 302 to a content
// host, with "x-linked-size", "x-linked-etag" / ETag equal to the file's SHA-256 and
// Content-Length; a ranged GET answers 206 with an exact Content-Range (200 only for the whole
// file). Replies can stall before their head or after some body bytes, to exercise the adapters'
// time limits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "base/tls.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/huggingface_http.hpp"

namespace vellox_razod_agent::huggingface_http::testing {

// settings() and the server certificate both list the host names below, except SHORT_DOMAIN, which
// goes only into hub_short_domain. A new test host needs adding to both lists, or it cannot be
// reached or fails name checking.
inline constexpr const char* HUB_HOST = "hub.test";
inline constexpr const char* CDN_HOST = "cdn.hub.test";
inline constexpr const char* SHORT_DOMAIN = "hfshort.test";
inline constexpr const char* SHORT_CDN_HOST = "cas.hfshort.test";
inline constexpr const char* FOREIGN_HOST = "evilhub.test";
inline constexpr const char* QUARN_HOST = "quarn.test";
inline constexpr const char* COORDINATION_HOST = "coordination.test";

// One request as handle() parsed it. The host has its port cut off, and a header sent twice keeps
// only the last value.
struct SeenRequest {
  std::string host;
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body = {};
  // The lookup is exact, so the name must be given in lower case, as handle() stores it.
  std::optional<std::string> header(const std::string& name) const {
    const auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
  }
};

// What a handler returns for handle() to send. handle() itself adds Content-Length and
// "Connection: close", so a handler that also puts them in the headers sends them twice.
struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  // Content-Length sent: the body's size unless given.
  std::optional<std::uint64_t> content_length;
  std::chrono::milliseconds head_delay{0};  // before the status line
  // The default exceeds any body, so the whole body goes out before a stall. With a 10-byte body
  // and a value of 4, 4 bytes are sent, then the pause, then the other 6.
  std::uint64_t stall_after = UINT64_MAX;   // body bytes sent before the stall
  std::chrono::milliseconds stall{0};
  // Takes effect only when body bytes remain at the stall point or the stall is longer than zero.
  bool close_after_stall = false;  // end the connection instead of sending the rest
};

struct FakeFile {
  std::string content = {};
  // Looked at only for requests to HUB_HOST. A content host serves the same file directly, so the
  // redirect does not loop.
  bool via_cdn = false;             // the hub redirects HEAD and GET to CDN_HOST
  std::string cdn_host = CDN_HOST;  // where that redirect points
  // When false, the 302 carries neither x-linked-size nor x-linked-etag.
  bool linked_size_on_redirect = true;
  // Sent as given, so a test must include the quotes. It does not change x-linked-etag on a
  // redirect, which stays the SHA-256.
  std::optional<std::string> etag = {};  // ETag value; the quoted SHA-256 unless given
};

namespace detail {
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Builds an extension from OpenSSL's configuration text, such as "DNS:hub.test", and appends it.
// X509_add_ext stores a copy, so the extension made here must be freed.
inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A null issuer makes a self-signed authority and ignores san. Otherwise the result is a server
// certificate for the names in san, and issuer_key must be the issuer's private key.
inline Cert make_cert(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                      const std::string& san, long serial) {
  Cert cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour before creation until 24 hours after it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // The subject must be complete by now, because a self-signed certificate copies it as its issuer
  // name.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}
}  // namespace detail

// One thread accepts connections and each connection gets a worker that serves a single request.
// mutex_ guards workers_, seen_, files_, handler_ and filter_. Handlers and filters run on worker
// threads without that lock, possibly several at once, so state they share needs its own
// protection.
class FakeOrigin {
 public:
  using Handler = std::function<FakeReply(const SeenRequest&)>;

  // `folder` receives the authority's certificate; its server certificate also names
  // `more_hosts` (real host names a test reaches here through an address override).
  explicit FakeOrigin(const std::filesystem::path& folder,
                      const std::vector<std::string>& more_hosts = {}) {
    // A client that stops reading mid-body closes its end; the write that follows must fail, not
    // end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    ca_key_.reset(EVP_EC_gen("P-256"));
    ca_ =
        detail::make_cert("Vellox Test Origin Root", ca_key_.get(), nullptr, ca_key_.get(), "", 1);
    leaf_key_.reset(EVP_EC_gen("P-256"));
    std::string san;
    for (const char* host :
         {HUB_HOST, CDN_HOST, SHORT_CDN_HOST, FOREIGN_HOST, QUARN_HOST, COORDINATION_HOST}) {
      // Gives "DNS:hub.test,DNS:cdn.hub.test" and so on, with no comma before the first entry.
      san += (san.empty() ? "DNS:" : ",DNS:") + std::string(host);
    }
    for (const std::string& host : more_hosts) san += ",DNS:" + host;
    leaf_ = detail::make_cert("origin", leaf_key_.get(), ca_.get(), ca_key_.get(), san, 2);
    ca_path_ = folder / "origin-ca.pem";
    FILE* file = std::fopen(ca_path_.c_str(), "w");
    PEM_write_X509(file, ca_.get());
    std::fclose(file);
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Only the server certificate is loaded, so a client has to get the authority from ca_path().
    SSL_CTX_use_certificate(ctx_, leaf_.get());
    SSL_CTX_use_PrivateKey(ctx_, leaf_key_.get());
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still zero, so the system picks a free one and getsockname reads it
    // back. This lets several origins run at once.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("fake origin cannot listen");
    }
    port_ = ntohs(address.sin_port);
    handler_ = [this](const SeenRequest& request) { return hub_reply(request); };
    // Started last, since the thread uses the listener, the TLS context and the handler set up
    // above.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeOrigin() {
    // Order matters: the flag ends the accept loop, and joining the acceptor ensures no worker is
    // added after the list is taken.
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      const std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    // Joined without the lock, because a worker still in handle() may need mutex_ to finish.
    for (auto& worker : workers) worker.join();
    ::close(listener_);
    // Freed only after all workers have ended, as each creates its SSL object from this context.
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& ca_path() const { return ca_path_; }

  // Settings that reach every test host here and trust only the test authority.
  OriginSettings settings() const {
    OriginSettings settings;
    settings.hub_host = HUB_HOST;
    settings.hub_short_domain = SHORT_DOMAIN;
    settings.quarn_api_host = QUARN_HOST;
    settings.coordination_host = COORDINATION_HOST;
    auto tls = std::make_shared<base::TlsClientContext>();
    tls->add_trust_anchors(ca_path_);
    settings.tls = tls;
    for (const char* host :
         {HUB_HOST, CDN_HOST, SHORT_CDN_HOST, FOREIGN_HOST, QUARN_HOST, COORDINATION_HOST}) {
      // Sends port 443 of each test host to this listener. Hosts passed as more_hosts are not
      // included, so the test must add its own override for them.
      settings.connect_to.push_back({host, 443, "127.0.0.1", port_});
    }
    return settings;
  }

  // The hub's files: "<repository>/<revision>/<path>" keys.
  void add_file(const std::string& repository, const std::string& revision, const std::string& path,
                FakeFile file) {
    const std::lock_guard lock(mutex_);
    // The key is the whole request target: "org/model", "main" and "a.bin" give
    // "/org/model/resolve/main/a.bin". Targets are compared as sent, with no decoding, and adding
    // the same key again replaces the file.
    files_["/" + repository + "/resolve/" + revision + "/" + path] = std::move(file);
  }
  void set_handler(Handler handler) {
    const std::lock_guard lock(mutex_);
    // Requests that have already copied the old handler finish with it.
    handler_ = std::move(handler);
  }
  // Applied to the default reply of the hub's handler before it is sent.
  void set_reply_filter(std::function<void(const SeenRequest&, FakeReply&)> filter) {
    const std::lock_guard lock(mutex_);
    // Runs only inside hub_reply(), so a custom handler that does not call hub_reply() bypasses
    // it.
    filter_ = std::move(filter);
  }
  std::vector<SeenRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear_requests() {
    const std::lock_guard lock(mutex_);
    seen_.clear();
  }

  // The hub's own answer to a request.
  FakeReply hub_reply(const SeenRequest& request) {
    // Takes mutex_ itself, so it must be called without that lock. Being public, it lets a custom
    // handler change a few replies and pass the rest on.
    FakeReply reply;
    std::optional<FakeFile> file;
    std::string key = request.target;
    // Every host other than HUB_HOST is treated as a content host, FOREIGN_HOST included.
    const bool at_cdn = request.host != HUB_HOST;
    {
      const std::lock_guard lock(mutex_);
      if (at_cdn) {
        // "/blobs/<sha256>" names the content on a content host.
        for (const auto& [path, candidate] : files_) {
          if (request.target == "/blobs/" + base::sha256_hex(base::as_bytes(candidate.content))) {
            // The search goes on after a match, so among files with equal content the last in key
            // order supplies the settings, such as etag.
            file = candidate;
          }
        }
      } else if (const auto found = files_.find(key); found != files_.end()) {
        file = found->second;
      }
    }
    if (!file) {
      reply.status = 404;
      return filtered(request, reply);
    }
    const std::string sha = base::sha256_hex(base::as_bytes(file->content));
    const std::uint64_t total = file->content.size();
    if (!at_cdn && file->via_cdn) {
      reply.status = 302;
      reply.headers.emplace_back("Location", "https://" + file->cdn_host + "/blobs/" + sha);
      if (file->linked_size_on_redirect) {
        reply.headers.emplace_back("x-linked-size", std::to_string(total));
        reply.headers.emplace_back("x-linked-etag", "\"" + sha + "\"");
      }
      return filtered(request, reply);
    }
    reply.headers.emplace_back("ETag", file->etag.value_or("\"" + sha + "\""));
    if (request.method == "HEAD") {
      if (!at_cdn) reply.headers.emplace_back("x-linked-size", std::to_string(total));
      // Announces the size a GET would have while the body stays empty.
      reply.content_length = total;
      return filtered(request, reply);
    }
    const auto range = request.header("range");
    // Both ends are inclusive. For an empty file last wraps to the maximum, and last - first + 1
    // wraps back to 0, so a GET without a range gets an empty body.
    std::uint64_t first = 0, last = total - 1;
    if (range && std::sscanf(range->c_str(), "bytes=%lu-%lu", &first, &last) == 2) {
      // A range ending past the file is refused, not shortened: for 10 bytes, 2-5 returns four
      // bytes with "bytes 2-5/10", while 2-10 gets 416.
      if (first > last || last >= total) {
        reply.status = 416;
        return filtered(request, reply);
      }
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(last) + "/" +
                                                      std::to_string(total));
    }
    reply.body = file->content.substr(first, last - first + 1);
    return filtered(request, reply);
  }

 private:
  FakeReply filtered(const SeenRequest& request, FakeReply reply) {
    std::function<void(const SeenRequest&, FakeReply&)> filter;
    {
      const std::lock_guard lock(mutex_);
      // Copied so that the filter runs unlocked and may itself call methods that take mutex_.
      filter = filter_;
    }
    if (filter) filter(request, reply);
    return reply;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p = {listener_, POLLIN, 0};
      // The 20 ms limit lets the loop notice stop_ even when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::lock_guard lock(mutex_);
      // Finished workers stay in the list until the destructor joins them.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Sleeps in small steps so that the server's end is never held up by a long stall.
  void pause(std::chrono::milliseconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static bool write_all(SSL* ssl, std::string_view data) {
    // SSL_write may take only part of the data, so the loop sends the remainder. Empty data
    // succeeds without a call.
    while (!data.empty()) {
      const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    // Limits each wait for client bytes to five seconds, so a silent client cannot block the
    // destructor's join for good.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A failed handshake never reaches handle(), so it leaves no entry in requests().
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buffer[16384];
      std::size_t end = std::string::npos;
      // Reads until the blank line that ends the head. Without one, reading stops once 64 KiB have
      // arrived and the connection closes unanswered.
      while ((end = data.find("\r\n\r\n")) == std::string::npos && data.size() < 65536) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
      }
      if (end != std::string::npos) handle(ssl, data, end);
    }
    SSL_shutdown(ssl);
    // SSL_set_fd leaves the socket with the caller, so it is closed separately afterwards.
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
  }

  void handle(SSL* ssl, std::string& data, std::size_t end) {
    SeenRequest request;
    const std::string head = data.substr(0, end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t space1 = request_line.find(' ');
    const std::size_t space2 = request_line.find(' ', space1 + 1);
    request.method = request_line.substr(0, space1);
    // For "GET /blobs/ab HTTP/1.1" the spaces are at 3 and 13, which gives the target "/blobs/ab".
    request.target = request_line.substr(space1 + 1, space2 - space1 - 1);
    std::size_t at = line_end + 2;
    while (at < head.size()) {
      line_end = head.find("\r\n", at);
      // The last header line has no CRLF here, because head stops just before the blank line.
      if (line_end == std::string::npos) line_end = head.size();
      const std::string line = head.substr(at, line_end - at);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers[name] = value;
      }
      at = line_end + 2;
    }
    request.host = request.header("host").value_or("");
    if (const std::size_t colon = request.host.find(':'); colon != std::string::npos) {
      // "hub.test:443" becomes "hub.test", so that hub_reply() can compare it with HUB_HOST.
      request.host.resize(colon);
    }
    // The reads for the head may already have brought in part of the body; the loop below fetches
    // only what is missing. A client that stops early leaves a short body.
    std::string body = data.substr(end + 4);
    if (const auto length = request.header("content-length")) {
      const std::size_t wanted = std::stoul(*length);
      char buffer[16384];
      while (body.size() < wanted) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
      }
    }
    request.body = body;
    Handler handler;
    {
      const std::lock_guard lock(mutex_);
      // Recorded before the reply is made, so a test can see a request whose reply is still
      // stalled.
      seen_.push_back(request);
      handler = handler_;
    }
    // Called without the lock: hub_reply() takes mutex_, which is not recursive, and would
    // deadlock.
    const FakeReply reply = handler(request);
    pause(reply.head_delay);
    if (stop_) return;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // A content_length above the body's size makes the reply look cut off to the client.
    out += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) +
           "\r\nConnection: close\r\n\r\n";
    if (!write_all(ssl, out)) return;
    // HEAD ends here, so the stall settings affect only replies with a body; head_delay applies to
    // both.
    if (request.method == "HEAD") return;
    const std::string_view body_view = reply.body;
    const std::size_t first = std::min<std::uint64_t>(reply.stall_after, body_view.size());
    if (!write_all(ssl, body_view.substr(0, first))) return;
    if (first < body_view.size() || reply.stall.count() > 0) {
      pause(reply.stall);
      if (reply.close_after_stall) return;
    }
    // Sends what is left after the stall, or nothing if the whole body went out before it.
    write_all(ssl, body_view.substr(first));
  }

  detail::Key ca_key_, leaf_key_;
  detail::Cert ca_, leaf_;
  std::filesystem::path ca_path_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the acceptor and workers read it without holding mutex_.
  std::atomic<bool> stop_ = false;
  std::thread acceptor_;
  // Mutable so that requests(), which is const, can lock it.
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
  std::map<std::string, FakeFile> files_;
  Handler handler_;
  std::function<void(const SeenRequest&, FakeReply&)> filter_;
};

}  // namespace vellox_razod_agent::huggingface_http::testing
