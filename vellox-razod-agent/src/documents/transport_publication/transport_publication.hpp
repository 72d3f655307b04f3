// The error of transport publication: handing the staged, verified assets of a transport plan to
// the catalog. Every transport publisher reports its failures as one of these four values.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vellox-razod-agent/src/documents/transport/transport.hpp"

namespace vellox_razod_agent::transport_publication {

enum class TransportPublicationError : std::uint8_t { Invalid, Integrity, Storage, Cancelled };

// "transport_publication_invalid", ..., "transport_publication_cancelled".
std::string_view display(TransportPublicationError error) noexcept;
// "Invalid", "Integrity", "Storage", "Cancelled".
std::string_view debug_name(TransportPublicationError error) noexcept;

// The error carried behind a general error; what() is the display text.
class TransportPublicationFailure : public std::runtime_error {
 public:
  explicit TransportPublicationFailure(TransportPublicationError error);
  TransportPublicationError code() const noexcept { return code_; }

 private:
  TransportPublicationError code_;
};

// What a publication hands back: the catalog's identities of what it received.
struct PublishedTransport {
  std::string revision_id;
  std::vector<std::string> artifact_ids;
  std::uint64_t physical_bytes = 0;

  friend bool operator==(const PublishedTransport&, const PublishedTransport&) = default;
};

// What a publisher needs of the download's staging store: the verified session directory of a
// download, every asset of the plan verified and the directory a real one inside the staging root.
// Any exception means the session is not (or no longer) verified.
class StagedSessions {
 public:
  virtual ~StagedSessions() = default;
  virtual std::filesystem::path verified_session_path(
      std::string_view download_id, const transport::TransportPlan& plan) const = 0;
};

// Hands the staged, verified assets of a download to the catalog. Blocks until it is done;
// throws TransportPublicationFailure. `cancelled` is the download's active-operation flag.
class TransportPublisher {
 public:
  virtual ~TransportPublisher() = default;
  virtual PublishedTransport publish(std::string_view download_id,
                                     const transport::TransportPlan& plan,
                                     const StagedSessions& staging,
                                     const std::atomic<bool>& cancelled) = 0;
};

}  // namespace vellox_razod_agent::transport_publication
