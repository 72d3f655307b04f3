// The public model peer server's served range throughput against a minimal OpenSSL server that
// streams the same file over loopback with the same certificate, TLS version and cipher suite
// (TLS 1.3, TLS_AES_128_GCM_SHA256, chosen by the client), in the same 64 KiB pieces. One client
// connection, kept alive, fetches every 4 MiB object of a model file once per round: by GET from
// both servers, and by K2K superframes of two objects (8 MiB) from the peer server. The peer
// server's figure carries its whole request path: Host and ticket checks, the signed ticket's
// verification, the plan and head checks, the byte budget and the body writer. Each figure is the
// best of several interleaved rounds. A last variant serves a materialized model of the same size
// through the public model source, which hashes every 4 MiB chunk as it reads it, before it sends
// a byte of it, and reads the next chunk ahead while one is sent. --objects=N sets the model's
// object count (default 16).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/tls_client.hpp"
#include "base/tls_server.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/models/model_store/public_peer/public_peer.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/tls_peer_server.hpp"

namespace {

namespace peer_http = vellox_razod_agent::peer_http;
namespace source = vellox_razod_agent::source;
namespace transport = vellox_razod_agent::transport;
namespace k2k = vellox_razod_agent::k2k;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t OBJECT_BYTES = 4194304;
constexpr std::size_t PIECE = 65536;
const int ROUNDS = bench::sized(9, 1);
const char* const CIPHER = "TLS_AES_128_GCM_SHA256";

// Where each asset's bytes lie in the model file.
struct ModelFile {
  // Only the plan stays filled once write_model returns; the content map is emptied there, so
  // asset bytes must then come from the file at path.
  peer_http::testing::ServedModel model;
  std::filesystem::path path;
  // Keyed by transport id, each value being the asset's first byte in the file.
  std::map<std::string, std::uint64_t> offsets;
};

// Lays the plan's assets end to end in plan order, whatever their kind, and builds the whole file
// in memory before writing it. Three leading assets of 4 MiB would start at 0, 4194304 and
// 8388608.
ModelFile write_model(const std::filesystem::path& folder, std::size_t objects) {
  ModelFile file{
      peer_http::testing::make_served_model(std::vector<std::uint64_t>(objects, OBJECT_BYTES)),
      folder / "model.bin",
      {}};
  base::Bytes all;
  for (const auto& asset : file.model.plan.assets) {
    // Taken before the insert, while the size so far is still the start of this asset.
    file.offsets[asset.transport_id] = all.size();
    const std::string& data = file.model.content.at(asset.transport_id);
    all.insert(all.end(), data.begin(), data.end());
  }
  base::atomic_write_file(file.path, all);
  file.model.content.clear();  // the servers read the file
  return file;
}

// Both servers read the same file the same way: pread into a 64 KiB buffer, then send it.
void stream_file(int fd, std::uint64_t offset, std::uint64_t length,
                 const std::function<void(base::ByteView)>& send) {
  std::vector<std::uint8_t> buffer(PIECE);
  while (length > 0) {
    // The last piece may be shorter: a length of 100000 goes out as 65536 bytes and then 34464. A
    // length of zero sends nothing.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, PIECE));
    // A short read throws, because the caller has already settled how many bytes the receiver will
    // get.
    if (!base::read_exact_at(fd, std::span(buffer.data(), take), offset)) {
      throw std::runtime_error("short model file");
    }
    send(base::ByteView(buffer.data(), take));
    offset += take;
    length -= take;
  }
}

// Adapts the model file to the source interface the peer server reads from. The descriptor is
// opened once and reads name their own offset, so no file position is shared between them. It
// keeps a reference to the ModelFile, which must therefore outlive it.
class FileSource final : public source::Source {
 public:
  explicit FileSource(const ModelFile& file)
      : file_(file), fd_(base::open_read_only(file.path, base::Links::Refuse).fd) {}
  std::string source_id() const override { return peer_http::testing::PEER_SOURCE_ID; }
  vellox_razod_agent::state::SourceClass source_class() const override {
    return vellox_razod_agent::state::SourceClass::Peer;
  }
  source::SourceCapabilities capabilities() override {
    return {.source_id = source_id(),
            .revision_id = file_.model.plan.revision_id,
            .max_probe_assets = 128,
            .supports_head = true,
            .supports_ranges = true,
            .supports_probe = true,
            .source_class = source_class()};
  }
  std::vector<bool> probe(std::string_view,
                          std::span<const transport::TransportAsset> assets) override {
    // The file was written from the whole plan, so each asset asked about is reported present
    // without a look at the disk.
    return std::vector<bool>(assets.size(), true);
  }
  // Answers from the plan's own digest and size; nothing is read or hashed here.
  source::SourceHead head(const transport::TransportAsset& asset) override {
    return {asset.transport_id, asset.sha256, asset.bytes};
  }
  // start and end count from the asset's first byte, and end is exclusive. For an asset at file
  // offset 4194304, the range 65536 to 131072 reads the file from 4259840 for 65536 bytes. An id
  // missing from the offsets throws.
  std::uint64_t read_range(const transport::TransportAsset& asset, std::uint64_t start,
                           std::uint64_t end, std::string_view, source::ByteSink& sink) override {
    stream_file(fd_.get(), file_.offsets.at(asset.transport_id) + start, end - start,
                [&](base::ByteView piece) { sink.write_all(piece); });
    return end - start;
  }
  // A read under way runs to its end, and close leaves the descriptor open until the object is
  // destroyed.
  void cancel(std::string_view) override {}
  void close() override {}

 private:
  const ModelFile& file_;
  base::UniqueFd fd_;
};

// The baseline: accept one connection, answer each GET of an object with its bytes.
class PlainTlsServer {
 public:
  // The thread is started last, after the context and the lookup map are filled, since serve uses
  // both without a lock.
  PlainTlsServer(const ModelFile& file, const base::SelfSignedCertificate& certificate)
      : file_(file), listener_(base::listen_ipv4("127.0.0.1")) {
    // No port is passed to listen_ipv4, so the one in use is read back from the socket, in network
    // byte order.
    port_ = ntohs(base::local_ipv4_address(listener_.get()).sin_port);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_ASN1(ctx_, static_cast<int>(certificate.certificate_der.size()),
                                 certificate.certificate_der.data());
    // d2i_AutoPrivateKey advances the pointer it is given, so it gets this copy.
    const unsigned char* key = certificate.private_key_der.data();
    EVP_PKEY* pkey =
        d2i_AutoPrivateKey(nullptr, &key, static_cast<long>(certificate.private_key_der.size()));
    SSL_CTX_use_PrivateKey(ctx_, pkey);
    // The context holds its own reference to the key, so the local one is dropped here.
    EVP_PKEY_free(pkey);
    // Stores pointers into the plan's asset vector, which must neither change nor go away while
    // the server lives.
    for (const auto& asset : file.model.plan.assets) by_path_[asset.transport_id] = &asset;
    thread_ = std::thread([this] { serve(); });
  }
  // serve looks at the flag only between connections, so the join can wait up to one 100 ms poll
  // and, if a client is still connected, until it leaves. The context is freed after the join
  // because the thread uses it until then.
  ~PlainTlsServer() {
    stop_ = true;
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd entry{.fd = listener_.get(), .events = POLLIN, .revents = 0};
      // The timeout brings the loop back to check stop_ even when no client ever connects.
      if (::poll(&entry, 1, 100) <= 0) continue;
      base::AcceptedSocket accepted = base::accept_ipv4(listener_.get());
      SSL* ssl = SSL_new(ctx_);
      // SSL_set_fd does not take over the descriptor: accepted.socket still owns it and closes it
      // at the end of this pass, after SSL_free.
      SSL_set_fd(ssl, accepted.socket.get());
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }
  // Runs on the accepting thread, so one connection is served at a time and the next client waits
  // until this one has closed.
  void answer(SSL* ssl) {
    const base::UniqueFd fd = std::move(base::open_read_only(file_.path, base::Links::Refuse).fd);
    // Bytes read past the end of one request stay here and begin the next one.
    std::string pending;
    char buffer[16384];
    for (;;) {
      std::size_t end = 0;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        // The usual way out: the client has closed its connection.
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string line = pending.substr(0, pending.find("\r\n"));
      pending.erase(0, end + 4);
      // The path starts after the first space, at index 4 for a GET; skipping the objects prefix
      // leaves the 64-character transport id. The other headers, ticket included, are never looked
      // at.
      const std::string id = line.substr(line.find(' ') + 1 + peer_http::OBJECTS_PREFIX.size(), 64);
      const transport::TransportAsset& asset = *by_path_.at(id);
      const std::string head =
          "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(asset.bytes) + "\r\n\r\n";
      SSL_write(ssl, head.data(), static_cast<int>(head.size()));
      stream_file(fd.get(), file_.offsets.at(id), asset.bytes, [&](base::ByteView piece) {
        SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
      });
    }
  }

  const ModelFile& file_;
  base::UniqueFd listener_;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  // Keyed by the bare transport id, which answer cuts out of the request path.
  std::map<std::string, const transport::TransportAsset*> by_path_;
  // Atomic because the destructor sets it on one thread while serve reads it on another.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client that offers one TLS 1.3 suite and discards what it reads.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = base::testing::connect_tcp("127.0.0.1", port, {.timeout_ms = 30000});
    ctx_ = SSL_CTX_new(TLS_client_method());
    // The suite list set next governs TLS 1.3 only, so older versions are ruled out to make it the
    // whole offer.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, CIPHER);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("handshake failed");
    // Confirms what was negotiated, so that no figure is reported for another suite.
    if (std::strcmp(SSL_get_cipher_name(ssl_), CIPHER) != 0) throw std::runtime_error("cipher");
  }
  // Closing the socket ends the server's pending read, which frees the single-threaded baseline
  // for its next client.
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  // Sends one request and reads the answer's body; returns its length.
  std::uint64_t fetch(const std::string& request) {
    SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
    std::size_t end = 0;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) more();
    const std::string head = pending_.substr(0, end);
    // What remains is the start of the body that arrived along with the head.
    pending_.erase(0, end + 4);
    // Header names may come in either case. Lowering keeps the length, so a position found in the
    // copy also holds in head.
    std::string lowered = head;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lowered.find("content-length: ");
    // "HTTP/1.1 " is nine characters long, so the status code sits at index 9.
    if (head.compare(9, 3, "200") != 0 || at == std::string::npos) {
      throw std::runtime_error("bad answer: " + head);
    }
    // 16 is the length of "content-length: "; stoull stops at the first character that is not a
    // digit.
    std::uint64_t left = std::stoull(head.substr(at + 16));
    const std::uint64_t length = left;
    // Body bytes already buffered count first: with 4194304 announced and 16000 buffered, 4178304
    // are left to read. The minimum keeps anything beyond this body for the next answer.
    const std::size_t buffered = std::min<std::size_t>(pending_.size(), left);
    pending_.erase(0, buffered);
    left -= buffered;
    std::vector<char> sink(1 << 18);
    // Each read is capped at what is left, so the loop cannot swallow the start of a following
    // answer.
    while (left > 0) {
      const int n =
          SSL_read(ssl_, sink.data(), static_cast<int>(std::min<std::uint64_t>(left, sink.size())));
      if (n <= 0) throw std::runtime_error("body cut");
      left -= static_cast<std::uint64_t>(n);
    }
    return length;
  }

 private:
  void more() {
    char buffer[16384];
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    // Throwing here keeps fetch from looping forever on a connection that closed before its head
    // was complete.
    if (n <= 0) throw std::runtime_error("connection ended");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

// A materialized model of `objects` distinct 4 MiB chunks in one file, indexed for serving.
struct MaterializedModel {
  vellox_razod_agent::model_store::testing::CatalogModel model;
  std::shared_ptr<vellox_razod_agent::model_store::public_peer::PublicModelSource> source;
};

// Stages the origin files, prepares and commits the model from them, and only then indexes it for
// serving, since each step works on the result of the one before.
MaterializedModel materialize(const std::filesystem::path& folder, std::size_t objects) {
  namespace store = vellox_razod_agent::model_store;
  std::string content;
  for (std::size_t i = 0; i < objects; ++i) {
    // Seeds run from 1 to the object count, a different one for each chunk.
    content += store::testing::pattern(OBJECT_BYTES, static_cast<std::uint32_t>(i + 1));
  }
  MaterializedModel out{store::testing::catalog_model({{"weights.bin", std::move(content)}}), {}};
  base::make_directory(folder / "models", 0700);
  store::testing::DirectoryOriginFiles::write(folder / "staged", out.model);
  auto models = store::ModelStore::open(folder / "models");
  models
      ->prepare("0123456789abcdef0123456789abcdef", out.model.origin,
                store::testing::DirectoryOriginFiles(folder / "staged"), nullptr)
      ->commit();
  out.source = store::public_peer::PublicModelSource::index(
      models, out.model.transport, out.model.origin, std::string(64, 'e'), nullptr,
      [] { return true; }, nullptr);
  return out;
}

struct Variant {
  const char* name;
  std::uint16_t port;
  // Built in full before the rounds begin, so composing them costs no measured time.
  std::vector<std::string> requests;
  double best = 0;  // MB/s of payload
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t objects = 16;
  for (int i = 1; i < argc; ++i) {
    // 10 is the length of "--objects="; if the option is repeated, the last one wins.
    if (std::strncmp(argv[i], "--objects=", 10) == 0)
      objects = std::strtoul(argv[i] + 10, nullptr, 10);
  }
  base::testing::TempDir dir;
  const ModelFile file = write_model(dir.path(), objects);
  const base::SelfSignedCertificate certificate = base::make_self_signed_certificate("127.0.0.1");
  auto clock = std::make_shared<peer_http::testing::TestClock>();
  peer_http::TlsPeerServer peer = peer_http::TlsPeerServer::bind_public_model(
      {.source = std::make_shared<FileSource>(file),
       .plan = file.model.plan,
       .ticket_keys = peer_http::testing::test_ticket_keys(),
       .address = "127.0.0.1",
       .certificate_der = certificate.certificate_der,
       .private_key_der = certificate.private_key_der,
       .memory = std::nullopt,
       .ticket_issuer = peer_http::testing::TICKET_ISSUER,
       .clock = clock});
  PlainTlsServer plain(file, certificate);
  const MaterializedModel materialized = materialize(dir.path(), objects);
  peer_http::TlsPeerServer public_peer = peer_http::TlsPeerServer::bind_public_model(
      {.source = materialized.source,
       .plan = materialized.model.transport,
       .ticket_keys = peer_http::testing::test_ticket_keys(),
       .address = "127.0.0.1",
       .certificate_der = certificate.certificate_der,
       .private_key_der = certificate.private_key_der,
       .memory = std::nullopt,
       .ticket_issuer = peer_http::testing::TICKET_ISSUER,
       .clock = clock});

  const std::string authority = "127.0.0.1:" + std::to_string(peer.port());
  // The same ticket goes with every request to this server in all rounds, hence the maximum byte
  // quota.
  const std::string ticket = peer_http::testing::ticket_authorization(
      {.endpoint = peer.endpoint(),
       .revision_id = file.model.plan.revision_id,
       .transport_ids = peer_http::testing::all_ids(file.model),
       .byte_quota = vellox_razod_agent::peer_ticket::MAX_BYTE_QUOTA});
  // The plan may list assets of other kinds; these are written to the file and covered by the
  // ticket but not fetched.
  std::vector<const transport::TransportAsset*> payloads;
  for (const auto& asset : file.model.plan.assets) {
    if (asset.kind == transport::AssetKind::ObjectPayload) payloads.push_back(&asset);
  }
  // The baseline gets these same strings, although the Host names the peer server's port, because
  // it reads just the request line.
  const auto get = [&](const transport::TransportAsset& asset) {
    return "GET " + std::string(peer_http::OBJECTS_PREFIX) + asset.transport_id +
           " HTTP/1.1\r\nHost: " + authority + "\r\nAuthorization: " + ticket + "\r\n\r\n";
  };
  // The order is fixed: requests are added below by index, and the first entry is the divisor for
  // the ratios.
  std::vector<Variant> variants = {{"minimal OpenSSL server, GET", plain.port(), {}},
                                   {"peer server, GET", peer.port(), {}},
                                   {"peer server, 8 MiB superframes", peer.port(), {}},
                                   {"peer server, public model source", public_peer.port(), {}}};
  {
    std::vector<std::string> ids;
    for (const auto& asset : materialized.model.transport.assets) ids.push_back(asset.transport_id);
    const std::string public_authority = "127.0.0.1:" + std::to_string(public_peer.port());
    // This model has its own revision, asset ids and source id, so the first server's ticket would
    // not describe it.
    const std::string public_ticket = peer_http::testing::ticket_authorization(
        {.endpoint = public_peer.endpoint(),
         .revision_id = materialized.model.transport.revision_id,
         .transport_ids = ids,
         .byte_quota = vellox_razod_agent::peer_ticket::MAX_BYTE_QUOTA,
         .source_id = materialized.source->source_id()});
    for (const auto& asset : materialized.model.transport.assets) {
      if (asset.kind != transport::AssetKind::ObjectPayload) continue;
      variants[3].requests.push_back("GET " + std::string(peer_http::OBJECTS_PREFIX) +
                                     asset.transport_id + " HTTP/1.1\r\nHost: " + public_authority +
                                     "\r\nAuthorization: " + public_ticket + "\r\n\r\n");
    }
  }
  for (const auto* asset : payloads) {
    variants[0].requests.push_back(get(*asset));
    variants[1].requests.push_back(get(*asset));
  }
  // Takes payloads in pairs and leaves out an odd last one: five payloads give frames 0 and 1,
  // covering the first four. Rates count the bytes fetched, so the smaller total still compares.
  for (std::size_t i = 0; i + 1 < payloads.size(); i += 2) {
    k2k::K2kSuperframe frame{.revision_id = file.model.plan.revision_id,
                             .sequence = i / 2,
                             .ranges = {},
                             .total_bytes = 2 * OBJECT_BYTES};
    for (const auto* asset : {payloads[i], payloads[i + 1]}) {
      frame.ranges.push_back({.transport_id = asset->transport_id,
                              .sha256 = asset->sha256,
                              .ordinal = asset->ordinal,
                              .asset_bytes = asset->bytes,
                              .start = 0,
                              .end = asset->bytes});
    }
    // Puts the ranges in ascending ordinal order before encoding, without relying on the plan's
    // order.
    std::sort(frame.ranges.begin(), frame.ranges.end(),
              [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
    const base::Bytes header = k2k::encode_superframe_header(frame);
    // The encoded header is the POST's whole body; it names the ranges wanted, and their bytes
    // come back in the answer.
    variants[2].requests.push_back(
        "POST " + std::string(peer_http::SUPERFRAMES_PATH) + " HTTP/1.1\r\nHost: " + authority +
        "\r\nAuthorization: " + ticket +
        "\r\nContent-Type: " + std::string(peer_http::SUPERFRAME_MEDIA_TYPE) +
        "\r\nContent-Length: " + std::to_string(header.size()) + "\r\n\r\n" +
        base::to_string(header));
  }

  for (int round = 0; round < ROUNDS; ++round) {
    for (Variant& variant : variants) {
      // Connecting happens before the clock starts, so the handshake is not timed. The client is
      // destroyed at the end of each pass, before the next variant connects.
      Client client(variant.port);
      std::uint64_t bytes = 0;
      const auto start = Clock::now();
      for (const std::string& request : variant.requests) bytes += client.fetch(request);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      // Decimal megabytes: 16 objects are 67108864 bytes, which in 0.05 s makes about 1342.2 MB/s.
      variant.best = std::max(variant.best, bytes / seconds / 1e6);
    }
  }
  std::printf("served bytes over TLS on loopback (%s), %zu objects of 4 MiB, best of %d rounds\n",
              CIPHER, objects, ROUNDS);
  for (const Variant& variant : variants) {
    std::printf("  %-34s %9.1f MB/s  %6.3f x baseline\n", variant.name, variant.best,
                variant.best / variants.front().best);
  }
  peer.stop();
  public_peer.stop();
  return 0;
}
