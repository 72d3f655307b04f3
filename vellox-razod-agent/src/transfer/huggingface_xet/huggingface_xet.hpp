// The origin adapter that reads a file's bytes from the hub's Xet content-addressed storage: heads
// come from an embedded hub HTTP adapter, ranges from a Xet storage client (a session, one
// download group per adapter with the hub's read-token endpoint for authentication, cancellable
// download streams). The client is an interface: the agent ships none, so nothing makes this
// adapter at start-up and transfers read over HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/huggingface_http.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"

namespace vellox_razod_agent::huggingface_xet {

using origin_transfer::ByteWriter;
using origin_transfer::CancelFlag;
using origin_transfer::OriginAdapterCapabilities;
using origin_transfer::OriginAdapterError;
using origin_transfer::OriginFile;
using origin_transfer::OriginFileHead;

inline constexpr std::string_view XET_ADAPTER_ID = "huggingface:xet";

// The error kinds a Xet client reports.
enum class XetErrorKind : std::uint8_t {
  KeyboardInterrupt,
  UserCancelled,
  OperationCancelled,
  InvalidTaskId,
  Configuration,
  Authentication,
  Timeout,
  NotFound,
  DataIntegrity,
  Network,
  Io,
  Internal,
  Task,
  Runtime,
  AlreadyCompleted,
};
OriginAdapterError map_xet_error(XetErrorKind kind) noexcept;

// What a Xet client throws.
class XetClientError : public std::runtime_error {
 public:
  explicit XetClientError(XetErrorKind kind)
      : std::runtime_error("xet client error"), kind_(kind) {}
  XetErrorKind kind() const noexcept { return kind_; }

 private:
  XetErrorKind kind_;
};

using HeaderMap = std::map<std::string, std::string>;

// A download stream over one byte range of one file.
class XetDownloadStream {
 public:
  virtual ~XetDownloadStream() = default;
  // The next chunk, waiting at most `wait`; nullopt at the end of the stream. Throws
  // XetClientError; a wait that expires throws XetClientError(Timeout).
  virtual std::optional<base::Bytes> next_chunk(std::chrono::milliseconds wait) = 0;
  virtual void cancel() noexcept = 0;
};

class XetDownloadGroup {
 public:
  virtual ~XetDownloadGroup() = default;
  virtual std::unique_ptr<XetDownloadStream> open_stream(std::string_view xet_hash,
                                                         std::string_view sha256,
                                                         std::uint64_t size, std::uint64_t start,
                                                         std::uint64_t end) = 0;
};

// The client session. Every operation throws XetClientError.
class XetSession {
 public:
  virtual ~XetSession() = default;
  // A group that fetches storage tokens from `token_endpoint` with `headers` when it needs one.
  virtual std::shared_ptr<XetDownloadGroup> create_download_group(std::string token_endpoint,
                                                                  HeaderMap headers) = 0;
  virtual void abort() = 0;
};

class XetClient {
 public:
  virtual ~XetClient() = default;
  // A session with every configuration group at its default.
  virtual std::unique_ptr<XetSession> new_session() = 0;
};

// 1 to 512 bytes; no leading "/", no "\" or control character; no empty, "." or ".." part.
bool is_safe_path(std::string_view path) noexcept;
// The file's Xet file id, after the identity checks; throws Invalid.
std::string validate_file_identity(const OriginFile& file);

class HuggingFaceXetAdapter final : public origin_transfer::OriginAdapter {
 public:
  // Throws OriginAdapterFailure.
  static std::shared_ptr<HuggingFaceXetAdapter> create(
      const huggingface_http::OriginSettings& settings, std::shared_ptr<XetClient> client,
      std::string repository, std::string revision, std::optional<std::string> token);
  ~HuggingFaceXetAdapter() override;

  // "<hub>/api/models/<repository>/xet-read-token/<revision>".
  std::string token_endpoint() const;
  // Empty without a token, else the authorization header; throws Invalid.
  HeaderMap auth_headers() const;

  std::string_view adapter_id() const override { return XET_ADAPTER_ID; }
  OriginAdapterCapabilities capabilities() override;
  OriginFileHead head(const OriginFile& file) override;
  OriginFileHead head_with_cancel(const OriginFile& file, const CancelFlag& cancel) override;
  std::uint64_t read_range(const OriginFile& file, std::uint64_t start, std::uint64_t end,
                           std::string_view request_id, ByteWriter& writer) override;
  void cancel(std::string_view request_id) override;
  void close() override;

 private:
  HuggingFaceXetAdapter() = default;
  std::shared_ptr<XetDownloadGroup> group();

  std::shared_ptr<huggingface_http::HuggingFaceHttpAdapter> hub_adapter_;
  std::string hub_base_url_;
  std::string repository_;
  std::string revision_;
  std::optional<std::string> token_;
  std::chrono::milliseconds chunk_timeout_{30000};
  std::shared_ptr<XetClient> client_;
  std::unique_ptr<XetSession> session_;
  std::mutex group_mutex_;
  std::shared_ptr<XetDownloadGroup> group_;
  origin_transfer::OriginRequestRegistry requests_;
  std::atomic<bool> closed_ = false;
};

}  // namespace vellox_razod_agent::huggingface_xet
