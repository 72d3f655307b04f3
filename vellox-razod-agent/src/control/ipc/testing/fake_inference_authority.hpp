// Tests only: a content binding authority holding one verified inference authority whose
// document, revalidation and response memory the test controls.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "vellox-razod-agent/src/resources/content_binding/content_binding.hpp"

namespace vellox_razod_agent::ipc::testing {

// Answers from a fixed document and hash, while its public atomics let a test change the other
// answers even as another thread is calling.
class FakeInferenceAuthority final : public content_binding::VerifiedInferenceAuthority {
 public:
  FakeInferenceAuthority(std::string document, std::string sha256)
      : document_(std::move(document)), sha256_(std::move(sha256)) {}

  // Reads the owner's flag on each call, so clearing memory_permitted also withdraws holds already
  // handed out. It keeps a plain reference, so the authority must outlive it.
  struct Hold final : MemoryHold {
    explicit Hold(const FakeInferenceAuthority& owner) : owner_(owner) {}
    bool currently_permitted() const override { return owner_.memory_permitted.load(); }
    const FakeInferenceAuthority& owner_;
  };

  const std::string& sha256() const override { return sha256_; }
  const std::string& document() const override { return document_; }
  // True for the first `valid_checks` calls (negative: always).
  bool revalidate() const override {
    // fetch_add gives the count before this call: with valid_checks at 2, the calls see 0, 1 and
    // 2, and the third is the first to fail.
    const int seen = checks.fetch_add(1);
    return valid_checks < 0 || seen < valid_checks;
  }
  std::shared_ptr<MemoryHold> reserve_http_response_memory() const override {
    // Null means the reservation was refused. This differs from memory_permitted, which acts on a
    // hold after it was granted.
    if (!memory_granted) return nullptr;
    return std::make_shared<Hold>(*this);
  }

  std::atomic<int> valid_checks{-1};
  // Mutable because revalidate() is const; it counts calls even when valid_checks is negative.
  mutable std::atomic<int> checks{0};
  std::atomic<bool> memory_granted{true};
  std::atomic<bool> memory_permitted{true};

 private:
  std::string document_;
  std::string sha256_;
};

// Only the inference side can succeed here: verifying and binding content end in Storage, and
// coverage reads in Unavailable.
class FakeContentAuthority final : public content_binding::ContentBindingAuthority {
 public:
  explicit FakeContentAuthority(std::shared_ptr<const FakeInferenceAuthority> authority)
      : authority_(std::move(authority)) {}

  std::variant<content_binding::VerifiedContentBinding, content_binding::ContentBindingError>
  verify_bytes(std::string_view) override {
    return content_binding::ContentBindingError::Storage;
  }
  std::optional<content_binding::ContentBindingError> bind_verified(
      const content_binding::VerifiedContentBinding&,
      const std::optional<content_binding::InitialAuthorityOwner>&) override {
    return content_binding::ContentBindingError::Storage;
  }
  // A null authority makes catalogs unbound and inference_authority() empty together.
  bool catalogs_are_bound_for_ai() const override { return authority_ != nullptr; }
  content_binding::InferenceAuthorityAnswer inference_authority() const override {
    if (!authority_) return content_binding::NoInferenceAuthority{};
    return std::shared_ptr<const content_binding::VerifiedInferenceAuthority>(authority_);
  }
  bool inference_authority_is_current(
      const content_binding::VerifiedInferenceAuthority& authority) const override {
    // Compares identity, not content: a second object with an equal document and hash is not
    // current.
    return authority_.get() == &authority;
  }
  coverage_relay::RelayResult<std::string> read_exact_ai_coverage_object(
      const coverage_relay::CoverageRelayObjectRequest&) override {
    return coverage_relay::CoverageRelayError::Unavailable;
  }
  bool shares_registry(const ContentBindingAuthority& other) const override {
    return &other == this;
  }

 private:
  std::shared_ptr<const FakeInferenceAuthority> authority_;
};

}  // namespace vellox_razod_agent::ipc::testing
