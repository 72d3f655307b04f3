// The origin adapter that reads files over HTTPS: from the hub (following its redirects to its own
// content hosts only), from the quarn runtime API, or through the coordination server's relays.
// One adapter serves one repository at one pinned revision through one endpoint kind, which fixes
// the URL layout, the redirects it may follow and the extra checks a response must pass. Heads
// verify the size and the SHA-256 the origin declares against the plan's; range reads stream the
// body straight into the caller's writer, with an exact Content-Range, cancellation by request id,
// by flag or by close, and a 30-second limit on every wait for the response head or a body chunk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.hpp"
#include "base/tls.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"

namespace vellox_razod_agent::huggingface_http {

using origin_transfer::ByteWriter;
using origin_transfer::CancelFlag;
using origin_transfer::OriginAdapterCapabilities;
using origin_transfer::OriginAdapterError;
using origin_transfer::OriginFile;
using origin_transfer::OriginFileHead;

inline constexpr std::string_view USER_AGENT = "vellox-razod-agent/0.0.0";
inline constexpr std::string_view X_LINKED_SIZE = "x-linked-size";
inline constexpr std::string_view X_LINKED_ETAG = "x-linked-etag";
inline constexpr std::string_view X_XET_HASH = "x-xet-hash";
inline constexpr std::uint64_t NATIVE_MAXIMUM_RANGE_BYTES = 16777216;
inline constexpr int MAX_REQUESTS_PER_FILE = 6;

inline constexpr std::string_view QUARN_RUNTIME_REPOSITORY = "runtimes/granite-frames-5307-kx42";
inline constexpr std::string_view QUARN_MODULE_REPOSITORIES[] = {
    "quarn/harbor-lantern-1", "quarn/meadow-gate-input-r3", "quarn/willow-shim-layer-a2"};

// The hosts are settings; the paths below them are fixed. `tls` and `connect_to` let a test (or a
// deployment with its own roots) reach them; the timeouts default to the protocol's 30 seconds.
struct OriginSettings {
  std::string hub_host = "huggingface.co";
  std::string hub_short_domain = "hf.co";
  std::string quarn_api_host = "api.quarn.vellox.ai";
  std::string coordination_host = "coordination.vellox.ai";
  std::shared_ptr<const base::TlsClientContext> tls;
  std::vector<base::http_client::ConnectTo> connect_to;
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);   // a whole HEAD
  std::chrono::milliseconds chunk_timeout = std::chrono::seconds(30);  // each wait of a GET
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds exchange_timeout = std::chrono::seconds(10);  // public-peer exchange

  std::string hub_base_url() const { return "https://" + hub_host + "/"; }
};

enum class HttpOriginEndpoint : std::uint8_t {
  Hub,
  RuntimeModels,
  Modules,
  ModuleRelay,
  PublicArtifactRelay,
  RuntimeDependencies,
};
std::string_view adapter_id_of(HttpOriginEndpoint endpoint) noexcept;

// A hub access token: 1 to 4096 bytes, none below 32 or equal to 127; wiped when dropped.
class SecretToken {
 public:
  // Throws OriginAdapterFailure(Invalid).
  explicit SecretToken(std::string_view token);
  ~SecretToken();
  SecretToken(const SecretToken&) = delete;
  SecretToken& operator=(const SecretToken&) = delete;
  // "Bearer <token>"; the caller keeps it out of every log.
  std::string authorization_header() const;

 private:
  std::string bytes_;
};

// Header readers of the module (exposed for their own tests). Both throw Integrity.
std::optional<std::uint64_t> header_u64(const base::http_client::Headers& headers,
                                        std::string_view name);
std::optional<std::string> header_digest(const base::http_client::Headers& headers,
                                         std::string_view name);
// The relay's identification of the serving peer; throws Integrity.
void validate_peer_response(const base::http_client::Headers& headers,
                            std::string_view expected_sha256,
                            const std::optional<std::string>& exclude_peer,
                            const std::optional<std::string>& transport_revision);

class HuggingFaceHttpAdapter final : public origin_transfer::OriginAdapter {
 public:
  // Constructors throw OriginAdapterFailure.
  // The hub, for `repository` at the 40-hex `revision`.
  static std::shared_ptr<HuggingFaceHttpAdapter> create(const OriginSettings& settings,
                                                        std::string repository,
                                                        std::string revision,
                                                        std::optional<std::string> token);
  // The background transfer's adapter for an origin plan: the hub, the quarn module endpoint or
  // the quarn runtime dependency endpoint by the plan's provider. `native` marks an adapter made
  // under native transport custody, whose reads are limited to 16 MiB.
  static std::shared_ptr<HuggingFaceHttpAdapter> new_native(const OriginSettings& settings,
                                                            const origin::OriginPlan& plan,
                                                            std::optional<std::string> token,
                                                            bool native);
  // Files of an installed runtime model (the quarn runtime API's model endpoint).
  static std::shared_ptr<HuggingFaceHttpAdapter> installed_runtime(const OriginSettings& settings,
                                                                   std::string repository,
                                                                   std::string revision);
  // AI public artifacts through the coordination server's relay, never from `exclude_peer`.
  static std::shared_ptr<HuggingFaceHttpAdapter> ai_public_relay(
      const OriginSettings& settings, const state::PullCommand& command,
      const transport::TransportPlan& transport, const origin::OriginPlan& plan,
      std::string exclude_peer);
  // A quarn module's assets through the coordination server's peer relay.
  static std::shared_ptr<HuggingFaceHttpAdapter> quarn_module_relay(const OriginSettings& settings,
                                                                    std::string repository,
                                                                    std::string revision,
                                                                    std::string exclude_peer);
  // The common constructor the others end in.
  static std::shared_ptr<HuggingFaceHttpAdapter> build(const OriginSettings& settings,
                                                       std::string repository, std::string revision,
                                                       std::optional<std::string> token,
                                                       std::string base_url,
                                                       HttpOriginEndpoint endpoint, bool native);

  ~HuggingFaceHttpAdapter() override;

  std::string_view adapter_id() const override;
  std::optional<std::uint64_t> maximum_range_bytes() const override;
  OriginAdapterCapabilities capabilities() override;
  OriginFileHead head(const OriginFile& file) override;
  OriginFileHead head_with_cancel(const OriginFile& file, const CancelFlag& cancel) override;
  std::uint64_t read_range(const OriginFile& file, std::uint64_t start, std::uint64_t end,
                           std::string_view request_id, ByteWriter& writer) override;
  std::uint64_t read_range_with_cancel(const OriginFile& file, std::uint64_t start,
                                       std::uint64_t end, std::string_view request_id,
                                       ByteWriter& writer, const CancelFlag& cancel) override;
  void cancel(std::string_view request_id) override;
  void close() override;

  // One request to the coordination server's public-peers endpoint: `action` is "announce",
  // "discover" or "withdraw"; answers the reply body.
  std::string public_peer_exchange(std::string_view action, std::string_view body);

  HttpOriginEndpoint endpoint() const noexcept;
  // The URL a file is read from (Invalid when the file breaks the endpoint's rules).
  std::string file_url(const OriginFile& file) const;

  struct State;

 private:
  explicit HuggingFaceHttpAdapter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vellox_razod_agent::huggingface_http
