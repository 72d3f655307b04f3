// The resolution source: its forms, its one-fetch-at-a-time registration slot, and the fetches.
#include <utility>
#include <variant>

#include "vellox-razod-agent/src/models/common_compute_resources/core_background/core_background.hpp"
#include "vellox-razod-agent/src/models/common_compute_resources/core_transport/core_transport.hpp"
#include "vellox-razod-agent/src/models/resolution_http/internal.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/existing_resources/admitted_bootstrap/native_core.hpp"

namespace vellox_razod_agent::resolution_http {
namespace {

using E = ResolutionSourceError;
namespace core_transport = common_compute_resources::core_transport;
using platform_contract::native_core::inside_async_runtime;

[[noreturn]] void fail(E error) { throw ResolutionSourceFailure(error); }

// A null flag means that the caller offers no way to cancel by flag and counts as not set. The
// acquire load pairs with a release store by the cancelling thread.
bool is_set(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

// The checks a custody must pass when a source is made under it, and again once it is made.
bool custody_usable(core_transport::NativeCoreTransportCustody& custody) {
  // require_io yields something when I/O is refused and nothing when it is permitted, hence the
  // negation. The runtime test comes first, so inside an asynchronous runtime the custody is not
  // asked at all.
  return !inside_async_runtime() && custody.purpose() == core_transport::RESOLUTION_SOURCE &&
         !custody.require_io(0);
}

// Resource limits that leave no RAM or no CPU thread end a fetch that already succeeded.
bool limits_allow_work(const common_compute_resources::CommonComputeResourceOwner& owner) {
  // Works on a copy of the handle because the owner arrives as const. Preferences that cannot be
  // read count as a refusal, and of the limits only an exact zero blocks: a maximum of one thread
  // still passes.
  common_compute_resources::CommonComputeResourceOwner handle = owner;
  resource_preferences::CommonResourcePreferencesError error{};
  const auto preferences = handle.resource_preferences(error);
  if (!preferences) return false;
  return preferences->limits.maximum_cpu_threads != std::uint32_t{0} &&
         preferences->limits.maximum_ram_bytes != std::uint64_t{0};
}

}  // namespace

// ---- Registration ------------------------------------------------------------------------------

RegistrationReceiver::RegistrationReceiver(std::shared_ptr<RegistrationState> state)
    : state_(std::move(state)) {
  // The count tells signal whether anyone is still watching, so it changes only under the mutex.
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
}

// The count stays as it is because the watcher only changes hands. The moved-from receiver holds
// no state: its destructor skips it, and changed must not be called on it.
RegistrationReceiver::RegistrationReceiver(RegistrationReceiver&& other) noexcept
    : state_(std::move(other.state_)) {}

RegistrationReceiver::~RegistrationReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->receivers;
}

bool RegistrationReceiver::changed() const {
  std::lock_guard lock(state_->mutex);
  // A sender that has gone counts as a change too, so an exchange does not run on once nobody
  // could cancel it.
  return state_->value || !state_->sender_alive;
}

RegistrationSender::RegistrationSender(std::shared_ptr<RegistrationState> state)
    : state_(std::move(state)) {}

RegistrationSender::RegistrationSender(RegistrationSender&& other) noexcept
    : state_(std::move(other.state_)) {}

RegistrationSender::~RegistrationSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_alive = false;
}

// With no receiver left the value stays false. Once set it is not taken back, so a receiver that
// looks later still finds it.
bool RegistrationSender::signal() {
  std::lock_guard lock(state_->mutex);
  if (state_->receivers == 0) return false;
  state_->value = true;
  return true;
}

std::pair<RegistrationSender, RegistrationReceiver> make_registration() {
  auto state = std::make_shared<RegistrationState>();
  // The receiver must be made first, because the next line moves the state into the sender.
  RegistrationReceiver receiver(state);
  return {RegistrationSender(std::move(state)), std::move(receiver)};
}

// ---- Construction ------------------------------------------------------------------------------

HttpsResolutionSource::HttpsResolutionSource(EndpointUrl endpoint, bool loopback,
                                             std::unique_ptr<Custody> custody)
    : endpoint_(std::move(endpoint)), custody_(std::move(custody)), loopback_(loopback) {}

std::unique_ptr<HttpsResolutionSource> HttpsResolutionSource::create() {
  return build(std::string(built_in_endpoint()), false, nullptr);
}

std::unique_ptr<HttpsResolutionSource> HttpsResolutionSource::new_native(
    std::unique_ptr<Custody> custody) {
  if (!custody) fail(E::Unavailable);
  // This build fixes no private resolution endpoint: a custody that permits the question names
  // none, so the source uses the built-in endpoint.
  if (custody->compiled_private_resolution_endpoint()) fail(E::Unavailable);
  // The custody is checked in build, which releases it if a check fails.
  return build(std::string(built_in_endpoint()), false, std::move(custody));
}

std::unique_ptr<HttpsResolutionSource> HttpsResolutionSource::build(
    std::string endpoint, bool loopback, std::unique_ptr<Custody> custody) {
  if (custody && !custody_usable(*custody)) fail(E::Unavailable);
  EndpointUrl url = parse_endpoint(endpoint);
  validate_endpoint(url, loopback);
  Client client{.no_proxy = loopback};
  if (custody) {
    common_compute_resources::ResourceError error{};
    if (!custody->configure_client(detail::ClientSettings{}, error)) fail(E::Unavailable);
  }
  // The constructor is private, so make_unique cannot reach it. The custody is held back until the
  // last check has passed: if that check fails, the half-made source drops its runtime and client
  // without a custody, and the custody is released after it.
  std::unique_ptr<HttpsResolutionSource> source(
      new HttpsResolutionSource(std::move(url), loopback, nullptr));
  source->client_ = client;
  source->runtime_.emplace();
  if (custody && !custody_usable(*custody)) fail(E::Unavailable);  // the runtime goes with source
  source->custody_ = std::move(custody);
  return source;
}

HttpsResolutionSource::~HttpsResolutionSource() {
  // Signals a registration still in the slot before the client, runtime and custody are released.
  cancel();
  core_transport::drop_http_runtime(client_, runtime_, custody_, DROP_THREAD_NAME);
}

// ---- Registration slot -------------------------------------------------------------------------

RegistrationReceiver HttpsResolutionSource::register_fetch() {
  auto [sender, receiver] = make_registration();
  std::lock_guard lock(slot_mutex_);
  // Throwing here destroys the new pair and leaves the running fetch's registration untouched.
  if (slot_) fail(E::Unavailable);  // one fetch at a time, refused at once
  slot_.emplace(std::move(sender));
  // The explicit move is required: a structured binding is not moved implicitly on return, and the
  // receiver cannot be copied.
  return std::move(receiver);
}

void HttpsResolutionSource::clear() {
  std::lock_guard lock(slot_mutex_);
  slot_.reset();  // every receiver still watching sees the channel closed
}

// Signals but does not empty the slot, so a new fetch is refused until the cancelled one has ended
// and cleared it. The slot mutex is taken before the registration's own mutex, the same order as
// in clear. Keep that order to avoid a deadlock.
void HttpsResolutionSource::cancel() {
  std::lock_guard lock(slot_mutex_);
  if (slot_) slot_->signal();
}

// ---- Fetches -----------------------------------------------------------------------------------

std::string HttpsResolutionSource::fetch_registered(const state::PullCommand& command,
                                                    const std::atomic<bool>* cancelled,
                                                    std::optional<RegistrationReceiver> receiver) {
  // Checked first, so a caller that has already cancelled gets Cancelled and not whichever other
  // refusal might apply.
  if (is_set(cancelled)) fail(E::Cancelled);
  if (custody_ &&
      (custody_->require_io(1) || custody_->require_work_buffer_bytes(RESOLUTION_WORK_BYTES))) {
    fail(E::Unavailable);
  }
  if (!command.validate()) fail(E::InvalidResponse);
  validate_endpoint(endpoint_, loopback_);
  std::string body = canonical_request_body(command);
  if (!client_) fail(E::Unavailable);
  // A receiver handed in belongs to a slot its caller filled, so registering again would be wrong.
  // When this call does register and is refused, it throws before the guard below exists. With the
  // guard declared earlier, a refused second fetch would clear the first one's slot and stop it.
  if (!receiver) receiver.emplace(register_fetch());
  struct ClearSlot {
    HttpsResolutionSource* source;
    ~ClearSlot() { source->clear(); }
  } clear_slot{this};
  if (!runtime_) fail(E::Unavailable);

  detail::ClientSettings settings;
  // A borrowed pointer into reach_, so set_reach must not be called while a fetch is running.
  settings.tls = reach_.tls.get();
  settings.connect_to = reach_.connect_to;
  std::string bytes;
  if (!custody_) {
    bytes = detail::run_exchange(settings, endpoint_, std::move(body), *receiver, cancelled);
  } else {
    // Under custody the exchange advances in the custody's slices and stops the moment its I/O
    // check fails.
    using Outcome = std::variant<std::string, ResolutionSourceError>;
    // Shared ownership keeps the exchange alive for as long as the step callback is held.
    auto exchange = std::make_shared<detail::Exchange>(settings, endpoint_, std::move(body),
                                                       *receiver, cancelled);
    // Each call of the step gets a time budget. An empty return asks for another slice and a
    // filled one ends the loop. The last argument is the outcome reported when the custody stops
    // the work itself.
    Outcome outcome = custody_->block<Outcome>(
        1,
        [exchange](std::chrono::milliseconds budget) -> std::optional<Outcome> {
          // A failure is carried out as a value, so it does not unwind through block and is thrown
          // again here once block has returned.
          try {
            if (auto done = exchange->step(budget)) return Outcome(std::move(*done));
            return std::nullopt;
          } catch (const ResolutionSourceFailure& failure) {
            return Outcome(failure.error());
          }
        },
        Outcome(E::Unavailable));
    if (auto* error = std::get_if<ResolutionSourceError>(&outcome)) fail(*error);
    bytes = std::move(std::get<std::string>(outcome));
  }
  // The flag may have been raised after the last look inside the exchange. A complete answer is
  // then thrown away, so a cancelled caller does not receive bytes.
  if (is_set(cancelled)) fail(E::Cancelled);
  return bytes;
}

std::string HttpsResolutionSource::fetch(const state::PullCommand& command) {
  return fetch_registered(command, nullptr, std::nullopt);
}

std::string HttpsResolutionSource::fetch_with_cancel(const state::PullCommand& command,
                                                     const std::atomic<bool>& cancelled) {
  return fetch_registered(command, &cancelled, std::nullopt);
}

ResolutionBytes HttpsResolutionSource::fetch_owned_with_cancel(const state::PullCommand& command,
                                                               const std::atomic<bool>& cancelled) {
  if (is_set(&cancelled)) fail(E::Cancelled);
  // The result carries no memory claim, because a plain source reserves nothing.
  if (!custody_) return ResolutionBytes{fetch_registered(command, &cancelled, std::nullopt)};
  return fetch_under_custody(command, cancelled, nullptr);
}

ResolutionBytes HttpsResolutionSource::fetch_native_job_with_cancel(
    const state::PullCommand& command, const std::atomic<bool>& cancelled,
    const std::shared_ptr<common_compute_resources::NativeResolutionJobMemory>& job_memory) {
  if (is_set(&cancelled)) fail(E::Cancelled);
  if (!custody_ || !job_memory) fail(E::Unavailable);
  return fetch_under_custody(command, cancelled, job_memory.get());
}

ResolutionBytes HttpsResolutionSource::fetch_under_custody(
    const state::PullCommand& command, const std::atomic<bool>& cancelled,
    common_compute_resources::NativeResolutionJobMemory* job) {
  // This registration is what cancel on this source reaches for the rest of the fetch.
  RegistrationReceiver receiver = register_fetch();
  // Made after registering, for the same reason as in fetch_registered: a refused fetch must not
  // empty a slot it does not own. It also clears the slot when a later step throws.
  struct ClearSlot {
    HttpsResolutionSource* source;
    ~ClearSlot() { source->clear(); }
  } clear_slot{this};
  // A native job's pull claims the memory its job reserved (once only); any other pull reserves
  // its own.
  common_compute_resources::ResourceError error{};
  std::optional<core_transport::ResolutionAdmission> admission =
      job ? custody_->bind_resolution_job(command, *job, error)
          : custody_->admit_resolution_buffers(command, error);
  if (!admission || !admission->custody || !admission->lease) fail(E::Unavailable);
  // Keeps its own share of the lease, because the reservation has to outlast the per-request
  // source and travel with the bytes.
  std::shared_ptr<common_compute_resources::CommonComputeMemoryLease> claim = admission->lease;
  std::string bytes;
  {
    // The admitted custody moves into a new source, and build repeats the endpoint and custody
    // checks for it.
    std::unique_ptr<HttpsResolutionSource> per_request =
        build(endpoint_.serialized, loopback_, std::move(admission->custody));
    per_request->set_reach(reach_);
    // The receiver comes from this source's slot, so cancel on the long-lived source stops an
    // exchange run by the per-request one, whose own slot stays empty. The per-request source and
    // its custody are gone before the permission check below.
    bytes = per_request->fetch_registered(command, &cancelled, std::move(receiver));
  }
  // Permission or limits may have changed during the exchange, so both are asked again and a
  // finished answer is dropped if either now refuses.
  if (!claim->currently_permitted() || !limits_allow_work(custody_->owner())) {
    fail(E::Unavailable);
  }
  // The claim moves into the result, so the memory stays reserved while the caller holds the
  // bytes.
  return ResolutionBytes{std::move(bytes), std::move(claim)};
}

std::unique_ptr<HttpsResolutionSource> open_core_resolution_source(
    common_compute_resources::CommonComputeResourceOwner& owner, development_reach::Reach reach) {
  common_compute_resources::ResourceError error{};
  // There are three answers. No value means the owner cannot tell and the call fails, so an
  // unknown state is not treated as plain. False gives a plain source, true one under a retained
  // custody.
  const std::optional<bool> native = owner.native_authority_selected(error);
  if (!native) fail(E::Unavailable);
  std::unique_ptr<HttpsResolutionSource> source;
  if (!*native) {
    source = HttpsResolutionSource::build(std::string(built_in_endpoint()), false, nullptr);
  } else {
    std::unique_ptr<core_transport::NativeCoreTransportCustody> custody =
        core_transport::retain_native_transport(owner, core_transport::RESOLUTION_SOURCE, error);
    if (!custody) fail(E::Unavailable);
    source = HttpsResolutionSource::new_native(std::move(custody));
  }
  // Set before the source is handed out, so the first fetch already uses it.
  source->set_reach(std::move(reach));
  return source;
}

}  // namespace vellox_razod_agent::resolution_http
