// The AI product's content binding: the signed manifest that binds the AI namespace's catalog to
// its publisher program and, optionally, an inference authority. This header holds the error every
// part of the binding reports, the verified binding, the owner an authority's memory is admitted
// under, and the two interfaces the shared agent reaches: the verified inference authority and the
// content binding authority (built over the namespace catalog publisher,
// content_binding_authority/). The documents and keyring are in documents.hpp, the staging of files
// in staging.hpp and inference.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/resources/coverage_relay/coverage_relay.hpp"

namespace vellox_razod_agent::content_binding {

enum class ContentBindingError : std::uint8_t {
  Invalid,
  InactiveNamespace,
  UnknownKey,
  Signature,
  UnsafeAdapter,
  Storage,
};
// "content_binding_invalid", ..., "content_binding_storage".
std::string_view code(ContentBindingError error) noexcept;
// 400 for Invalid, 503 for Storage, 403 otherwise.
int http_status(ContentBindingError error) noexcept;

// A binding whose signature the authority's keyring accepted.
struct VerifiedContentBinding {
  std::string canonical;  // the manifest's bytes
  // The binding names an inference authority, so binding it needs an initial authority owner.
  bool references_inference_authority = false;
  std::string publisher_sha256;
  std::optional<std::string> inference_authority_sha256;  // set exactly when referenced above
};

// The owner under which an inference authority's memory is admitted, with its adopted identity:
// the owner epoch and the common agent state database it owns.
struct InitialAuthorityOwner {
  std::string owner_identity;  // the owner epoch
  std::optional<common_compute_resources::CommonComputeResourceOwner> resource_owner;
  std::filesystem::path database;
};

// The verified inference authority document the AI product's native inference runs under.
class VerifiedInferenceAuthority {
 public:
  virtual ~VerifiedInferenceAuthority() = default;
  virtual const std::string& sha256() const = 0;
  // A reservation whose permission can be asked while it lives.
  class MemoryHold {
   public:
    virtual ~MemoryHold() = default;
    virtual bool currently_permitted() const = 0;
  };
  // The document bytes served to leased members; empty when there are none to serve.
  virtual const std::string& document() const {
    static const std::string none;
    return none;
  }
  // True while its bound file is unchanged and its memory admission still holds.
  virtual bool revalidate() const { return false; }
  // Memory for one HTTP response of the document; null when refused.
  virtual std::shared_ptr<MemoryHold> reserve_http_response_memory() const { return nullptr; }
};

// The current authority, none when none was staged yet, or the reason it cannot be read.
struct NoInferenceAuthority {};
struct InferenceAuthorityRefused {
  std::string reason;
};
using InferenceAuthorityAnswer = std::variant<std::shared_ptr<const VerifiedInferenceAuthority>,
                                              NoInferenceAuthority, InferenceAuthorityRefused>;

// Copies share one result registry; the shared agent holds the authority start-up built.
class ContentBindingAuthority {
 public:
  virtual ~ContentBindingAuthority() = default;
  virtual std::variant<VerifiedContentBinding, ContentBindingError> verify_bytes(
      std::string_view bytes) = 0;
  virtual std::optional<ContentBindingError> bind_verified(
      const VerifiedContentBinding& binding, const std::optional<InitialAuthorityOwner>& owner) = 0;
  virtual bool catalogs_are_bound_for_ai() const = 0;
  virtual InferenceAuthorityAnswer inference_authority() const = 0;
  // Whether `authority` is still the one bound to the AI namespace.
  virtual bool inference_authority_is_current(const VerifiedInferenceAuthority&) const {
    return false;
  }
  virtual coverage_relay::RelayResult<std::string> read_exact_ai_coverage_object(
      const coverage_relay::CoverageRelayObjectRequest& request) = 0;
  // Both authorities record their results in the same registry.
  virtual bool shares_registry(const ContentBindingAuthority& other) const = 0;
};

}  // namespace vellox_razod_agent::content_binding
