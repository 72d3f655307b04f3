// The origin adapter factory of the worker, in its ordinary form and in the native form whose
// adapters are made under a native transport custody.
#include <algorithm>

#include "vellox-razod-agent/src/models/common_compute_resources/core_transport/core_transport.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/existing_resources/admitted_bootstrap/native_core.hpp"

namespace vellox_razod_agent::background {
namespace {

namespace ct = common_compute_resources::core_transport;
using origin_transfer::OriginAdapterError;
using origin_transfer::OriginAdapterFailure;
using platform_contract::native_core::inside_async_runtime;

[[noreturn]] void fail(OriginAdapterError error) { throw OriginAdapterFailure(error); }

// Overwrites the characters in place through a volatile pointer, so that the compiler keeps the
// stores although the string is about to go away. The optional stays set and keeps its length, now
// filled with zero bytes.
void wipe(std::optional<std::string>& token) {
  if (!token) return;
  volatile char* bytes = token->data();
  for (std::size_t i = 0; i < token->size(); ++i) bytes[i] = '\0';
}

// An absent token passes; a present one holds 1 to 4096 bytes, none a control byte.
bool acceptable_token(const std::optional<std::string>& token) {
  if (!token) return true;
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
  // fail the 0x20 test. Space and bytes from 0x80 up pass, while a tab, 0x09, does not.
  const bool printable = std::all_of(token->begin(), token->end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7f;
  });
  // The scan is true for an empty string, so emptiness needs its own test.
  return !token->empty() && token->size() <= 4096 && printable;
}

// The checks a native factory's custody passes before any adapter is made under it.
bool custody_usable(ct::NativeCoreTransportCustody& custody) {
  // Evaluated left to right: inside an async runtime the custody is not asked at all, and I/O is
  // asked for only once the purpose matches. A set result from require_io means refusal.
  return !inside_async_runtime() && custody.purpose() == ct::ORIGIN_ADAPTERS &&
         !custody.require_io(0);
}

// An adapter that holds the custody its buffers were admitted under for as long as it lives; a
// custody bound to a native job also speaks for the job's public transport.
class AdmittedAdapter final : public origin_transfer::OriginAdapter,
                              public PublicTransportAdmitter {
 public:
  // Takes over both objects. The adapter calls below are passed on unchanged, so callers see the
  // wrapped adapter's id, limits and results.
  AdmittedAdapter(std::shared_ptr<origin_transfer::OriginAdapter> adapter,
                  std::unique_ptr<ct::NativeCoreTransportCustody> admission)
      : adapter_(std::move(adapter)), admission_(std::move(admission)) {}

  std::string_view adapter_id() const override { return adapter_->adapter_id(); }
  std::optional<std::uint64_t> maximum_range_bytes() const override {
    return adapter_->maximum_range_bytes();
  }
  origin_transfer::OriginAdapterCapabilities capabilities() override {
    return adapter_->capabilities();
  }
  origin_transfer::OriginFileHead head(const origin_transfer::OriginFile& file) override {
    return adapter_->head(file);
  }
  origin_transfer::OriginFileHead head_with_cancel(
      const origin_transfer::OriginFile& file, const origin_transfer::CancelFlag& cancel) override {
    return adapter_->head_with_cancel(file, cancel);
  }
  std::uint64_t read_range(const origin_transfer::OriginFile& file, std::uint64_t start,
                           std::uint64_t end, std::string_view request_id,
                           origin_transfer::ByteWriter& writer) override {
    return adapter_->read_range(file, start, end, request_id, writer);
  }
  std::uint64_t read_range_with_cancel(const origin_transfer::OriginFile& file, std::uint64_t start,
                                       std::uint64_t end, std::string_view request_id,
                                       origin_transfer::ByteWriter& writer,
                                       const origin_transfer::CancelFlag& cancel) override {
    return adapter_->read_range_with_cancel(file, start, end, request_id, writer, cancel);
  }
  void cancel(std::string_view request_id) override { adapter_->cancel(request_id); }
  void close() override { adapter_->close(); }

  // Answered by the custody and not by the wrapped adapter, which has no part in admitting the
  // job's public transport.
  std::shared_ptr<PublicTransportMemory> admit_public_transport(
      JobMemory& job, const state::PullCommand& command, const transport::TransportPlan& plan,
      const origin::OriginPlan& origin_plan, const state::ResolvedPull& resolved,
      physical_resources::ResourceError& error) override {
    return admission_->admit_public_transport(job, command, plan, origin_plan, resolved, error);
  }

 private:
  std::shared_ptr<origin_transfer::OriginAdapter> adapter_;
  std::unique_ptr<ct::NativeCoreTransportCustody> admission_;
};

}  // namespace

// The base class refuses both native calls, so a factory without a native form needs no code for
// them, and a caller gets Unauthorized instead of an adapter made outside any custody.
OriginAdapterSet OriginAdapterFactory::create_native_job(
    const origin::OriginPlan&,
    common_compute_resources::core_background::NativeResolutionJobMemory&) {
  fail(OriginAdapterError::Unauthorized);
}

NativeTransferSet OriginAdapterFactory::create_native_transfer(const state::PullCommand&,
                                                               const transport::TransportPlan&,
                                                               const origin::OriginPlan&,
                                                               const state::ResolvedPull&,
                                                               JobMemory&) {
  fail(OriginAdapterError::Unauthorized);
}

HuggingFaceOriginAdapterFactory::HuggingFaceOriginAdapterFactory(
    huggingface_http::OriginSettings settings, std::optional<std::string> token)
    : settings_(std::move(settings)), token_(std::move(token)) {
  // The token is wiped before the throw because the destructor does not run for an object whose
  // constructor fails.
  if (!acceptable_token(token_)) {
    wipe(token_);
    fail(OriginAdapterError::Invalid);
  }
}

// Checks the custody first and the token second: a refused custody gives Unauthorized whatever the
// token holds, and a malformed token under a usable custody gives Invalid from the constructor.
std::shared_ptr<HuggingFaceOriginAdapterFactory> HuggingFaceOriginAdapterFactory::new_native(
    huggingface_http::OriginSettings settings, std::optional<std::string> token,
    std::unique_ptr<Custody> custody) {
  // The null test must stay in front, since custody_usable takes a reference. No factory exists
  // yet on this path, so the token is wiped here and not by a destructor.
  if (!custody || !custody_usable(*custody)) {
    wipe(token);
    fail(OriginAdapterError::Unauthorized);
  }
  auto factory =
      std::make_shared<HuggingFaceOriginAdapterFactory>(std::move(settings), std::move(token));
  // Holding a custody is what turns create to its native branch and lets create_native_job go
  // ahead; without one the object is the ordinary factory.
  factory->custody_ = std::move(custody);
  return factory;
}

HuggingFaceOriginAdapterFactory::~HuggingFaceOriginAdapterFactory() { wipe(token_); }

OriginAdapterSet HuggingFaceOriginAdapterFactory::create(const origin::OriginPlan& plan) {
  // Asked again on each call, as the answer belongs to the moment: a factory made outside an async
  // runtime may later be called from inside one.
  if (custody_ && !custody_usable(*custody_)) fail(OriginAdapterError::Unauthorized);
  if (plan.provider == origin::OriginProvider::InstalledRuntime) fail(OriginAdapterError::Invalid);
  // The adapter picks its endpoint by the plan's provider and sends the token to the hub only.
  const bool hub = plan.provider == origin::OriginProvider::HuggingFace;
  OriginAdapterSet set;
  // The ordinary form hands out the bare adapter and passes false as the last argument; the native
  // form passes true and wraps the adapter with its admission.
  if (!custody_) {
    set.http = huggingface_http::HuggingFaceHttpAdapter::new_native(
        settings_, plan, hub ? token_ : std::nullopt, false);
    return set;
  }
  common_compute_resources::ResourceError error{};
  // Admission comes before the adapter is made, so a refusal leaves nothing to undo. The detail in
  // error is not passed on; callers see Unauthorized.
  std::unique_ptr<Custody> admitted = custody_->admit_origin_buffers(plan, error);
  if (!admitted) fail(OriginAdapterError::Unauthorized);
  set.http =
      std::make_shared<AdmittedAdapter>(huggingface_http::HuggingFaceHttpAdapter::new_native(
                                            settings_, plan, hub ? token_ : std::nullopt, true),
                                        std::move(admitted));
  return set;
}

// Unlike create, this has no ordinary branch: a factory without a custody is refused. The buffers
// are admitted against the given job, which binds the returned adapter's custody to it.
OriginAdapterSet HuggingFaceOriginAdapterFactory::create_native_job(
    const origin::OriginPlan& plan,
    common_compute_resources::core_background::NativeResolutionJobMemory& job) {
  if (!custody_ || !custody_usable(*custody_)) fail(OriginAdapterError::Unauthorized);
  common_compute_resources::ResourceError error{};
  // Each call gets an admission of its own, moved into the adapter below, while the factory keeps
  // custody_ for later calls.
  std::unique_ptr<Custody> admitted = custody_->admit_origin_job_buffers(plan, job, error);
  if (!admitted) fail(OriginAdapterError::Unauthorized);
  const bool hub = plan.provider == origin::OriginProvider::HuggingFace;
  OriginAdapterSet set;
  set.http =
      std::make_shared<AdmittedAdapter>(huggingface_http::HuggingFaceHttpAdapter::new_native(
                                            settings_, plan, hub ? token_ : std::nullopt, true),
                                        std::move(admitted));
  return set;
}

// Works in two steps on the same job: the origin adapters are admitted first, then the set is
// moved into with_public_transfer together with the plans. A refusal in the first step throws
// before the second is reached.
NativeTransferSet HuggingFaceOriginAdapterFactory::create_native_transfer(
    const state::PullCommand& command, const transport::TransportPlan& plan,
    const origin::OriginPlan& origin_plan, const state::ResolvedPull& resolved, JobMemory& job) {
  OriginAdapterSet adapters = create_native_job(origin_plan, job);
  return with_public_transfer(std::move(adapters), keyring_, command, plan, origin_plan, resolved,
                              job);
}

// Chooses the factory's form from the owner's answer, which has three outcomes: no answer, not
// native, or native.
std::shared_ptr<HuggingFaceOriginAdapterFactory> open_core_origin_adapters(
    common_compute_resources::CommonComputeResourceOwner& owner,
    huggingface_http::OriginSettings settings) {
  common_compute_resources::ResourceError error{};
  const std::optional<bool> native = owner.native_authority_selected(error);
  // An unknown answer is refused and not read as false; otherwise a failed query would quietly
  // give the ordinary factory with no custody.
  if (!native) fail(OriginAdapterError::Unauthorized);
  if (!*native) return std::make_shared<HuggingFaceOriginAdapterFactory>(std::move(settings));
  // The purpose asked for here is the one custody_usable compares against; a custody kept for
  // another purpose would be refused by new_native.
  std::unique_ptr<ct::NativeCoreTransportCustody> custody =
      ct::retain_native_transport(owner, ct::ORIGIN_ADAPTERS, error);
  if (!custody) fail(OriginAdapterError::Unauthorized);
  // The native form starts without a token, so its hub requests are made with none.
  return HuggingFaceOriginAdapterFactory::new_native(std::move(settings), std::nullopt,
                                                     std::move(custody));
}

}  // namespace vellox_razod_agent::background
