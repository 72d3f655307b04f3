/*
 * Keeps the table of products leased on this agent and answers, from a presented session token,
 * whether a caller may use compute, content, relay objects or the attached stores. A product
 * enters at construction, by registration or, for AI, by a content claim; it leaves by release or
 * when its lease runs out. Changes to the table prune first, check the token, write the lease to
 * the common state store if there is one, and alter memory last, so a refusal leaves the
 * registration in force. Compute authorizations sit in a second map that must follow the table,
 * with fences and activity trackers updated alongside.
 */
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/documents/native_boot_identity/native_boot_identity.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/core_control/core_control.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/documents.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/ai_requester_context.hpp"

namespace vellox_razod_agent::network_runtime {
namespace {

using base::Json;
using base::JsonObject;

constexpr std::string_view REGISTRATION_FORMAT = "vellox-razod-product-registration";

// Refuses unknown keys but says nothing of absent ones; the readers below test for those
// themselves. An empty object passes.
bool only_members(const JsonObject& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& member : object.members()) {
    if (std::find(allowed.begin(), allowed.end(), member.key) == allowed.end()) {
      return false;
    }
  }
  return true;
}

// A present, non-null member.
const Json* member(const JsonObject& object, std::string_view key) {
  const Json* value = object.find(key);
  return value && !value->is_null() ? value : nullptr;
}

// Gives nothing for an absent, null or non-integer member and for an integer that has no unsigned
// 64-bit value, so a caller can't tell these cases apart. Where the difference matters, as for
// optional members, it has to be tested separately.
std::optional<std::uint64_t> unsigned_member(const JsonObject& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_integer()) return std::nullopt;
  return value->to_uint64();
}

std::optional<std::string> text_member(const JsonObject& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Accepts 1 to 48 ASCII characters starting with a letter or digit: "1.2.0-rc1+7" passes, ".1" and
// "1 2" don't. The ranges are spelled out so that the result doesn't depend on the locale.
bool valid_app_version(std::string_view text) {
  if (text.empty() || text.size() > 48) return false;
  const auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  if (!alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
  });
}

std::uint64_t lease_end(std::uint64_t now, std::uint64_t seconds) {
  // The limit is tested by subtraction because `now + seconds` could wrap around. With `now` ten
  // seconds below MAX_UNIX, a 60-second lease fails as 60 > 10, and the first test keeps the
  // subtraction itself from going below zero.
  if (now > MAX_UNIX || seconds > MAX_UNIX - now) {
    throw RegistrationFailure(NetworkProductRegistrationError::Clock);
  }
  return now + seconds;
}

// Hashes the 64 characters of the token's text, not the 32 bytes they encode. Stored and presented
// tokens must both go through here or they will never match.
std::array<std::uint8_t, 32> digest_of(std::string_view session) {
  const base::Sha256Digest digest = base::sha256(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(session.data()), session.size()));
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// Every byte is compared; the result is combined without an early exit.
bool same_digest(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  std::uint8_t difference = 0;
  // A differing bit stays set through the OR: 0xa5 against 0xa4 leaves 0x01, whatever the later
  // bytes hold, so the result is zero for equal arrays alone.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

// The switch has no default, which lets the compiler warn when an enumerator is added without a
// text. The return after it serves a value outside the enumeration and falls back to the state
// code.
std::string_view code(NetworkProductRegistrationError error) noexcept {
  switch (error) {
    case NetworkProductRegistrationError::State:
      return "network_product_state";
    case NetworkProductRegistrationError::InvalidRegistration:
      return "network_product_invalid_registration";
    case NetworkProductRegistrationError::InactiveProduct:
      return "network_product_inactive";
    case NetworkProductRegistrationError::Clock:
      return "network_product_clock";
    case NetworkProductRegistrationError::Entropy:
      return "network_product_entropy";
    case NetworkProductRegistrationError::Unauthorized:
      return "network_product_unauthorized";
  }
  return "network_product_state";
}

// The 4xx answers blame the request or the caller, while 503 stands for trouble in the agent's own
// state, clock or random source, where the same request may succeed later.
int http_status(NetworkProductRegistrationError error) noexcept {
  switch (error) {
    case NetworkProductRegistrationError::InvalidRegistration:
      return 400;
    case NetworkProductRegistrationError::InactiveProduct:
      return 409;
    case NetworkProductRegistrationError::Unauthorized:
      return 403;
    case NetworkProductRegistrationError::State:
    case NetworkProductRegistrationError::Clock:
    case NetworkProductRegistrationError::Entropy:
      return 503;
  }
  return 503;
}

// Shares its texts with the registration errors where the meaning is the same, so a client sees
// one code for an inactive product whether it was registering or releasing.
std::string_view code(NetworkProductReleaseError error) noexcept {
  switch (error) {
    case NetworkProductReleaseError::State:
      return "network_product_state";
    case NetworkProductReleaseError::InvalidRelease:
      return "network_product_invalid_release";
    case NetworkProductReleaseError::InactiveProduct:
      return "network_product_inactive";
    case NetworkProductReleaseError::Unauthorized:
      return "network_product_unauthorized";
  }
  return "network_product_state";
}

int http_status(NetworkProductReleaseError error) noexcept {
  switch (error) {
    case NetworkProductReleaseError::State:
      return 503;
    case NetworkProductReleaseError::InvalidRelease:
      return 400;
    case NetworkProductReleaseError::InactiveProduct:
      return 409;
    case NetworkProductReleaseError::Unauthorized:
      return 403;
  }
  return 503;
}

// The exception's message is the stable code text itself, so a handler that sees just a
// std::exception can still report it; `error_` keeps the enumerator for the status.
RegistrationFailure::RegistrationFailure(NetworkProductRegistrationError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}
ReleaseFailure::ReleaseFailure(NetworkProductReleaseError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

// Builds a version 1 registration, which must leave the three adapter members empty to pass
// `validate()`. The 60-second lease lies within the accepted 30 to 900. Nothing is checked here: a
// bad version text or platform is found when the agent is constructed.
NetworkProductRegistration NetworkProductRegistration::primary(NetworkProductNamespace product,
                                                               std::string app_version,
                                                               std::uint64_t app_build,
                                                               std::string platform) {
  NetworkProductRegistration registration;
  registration.app_build = app_build;
  registration.app_version = std::move(app_version);
  registration.format = REGISTRATION_FORMAT;
  registration.lease_seconds = 60;
  registration.platform = std::move(platform);
  registration.product = product;
  registration.version = 1;
  return registration;
}

// Checks the shape alone: known keys, required members present and of the right type, and a
// product name that is known. Ranges, the format text and the version rules are left to
// `validate()`, so a value returned from here isn't yet acceptable.
std::optional<NetworkProductRegistration> NetworkProductRegistration::read(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const JsonObject& object = value.as_object();
  if (!only_members(object,
                    {"adapter_version", "app_build", "app_version", "audience", "authority_domain",
                     "format", "lease_seconds", "platform", "product", "version"})) {
    return std::nullopt;
  }
  NetworkProductRegistration out;
  const auto app_build = unsigned_member(object, "app_build");
  const auto app_version = text_member(object, "app_version");
  const auto format = text_member(object, "format");
  const auto lease = unsigned_member(object, "lease_seconds");
  const auto platform = text_member(object, "platform");
  const auto product = text_member(object, "product");
  const auto version = unsigned_member(object, "version");
  if (!app_build || !app_version || !format || !lease || !platform || !product || !version) {
    return std::nullopt;
  }
  const auto space = read_namespace(*product);
  if (!space) return std::nullopt;
  // Optional members: absent, null, or of their type.
  const auto optional_ok = [&](std::string_view key, bool integer) {
    // Needed because `unsigned_member` and `text_member` give nothing both for an absent member
    // and for one of the wrong type. Without this test an `adapter_version` of "1", a string,
    // would be read as if it had not been sent.
    const Json* found = member(object, key);
    return !found || (integer ? found->is_integer() && found->to_uint64() : found->is_string());
  };
  if (!optional_ok("adapter_version", true) || !optional_ok("audience", false) ||
      !optional_ok("authority_domain", false)) {
    return std::nullopt;
  }
  out.adapter_version = unsigned_member(object, "adapter_version");
  out.app_build = *app_build;
  out.app_version = *app_version;
  out.audience = text_member(object, "audience");
  out.authority_domain = text_member(object, "authority_domain");
  out.format = *format;
  out.lease_seconds = *lease;
  out.platform = *platform;
  out.product = *space;
  out.version = *version;
  return out;
}

// Empty optional members are left out instead of being written as null, so a version 1
// registration carries just its seven required keys. `read()` takes the result back.
Json NetworkProductRegistration::to_json() const {
  JsonObject object{{"app_build", app_build}, {"app_version", app_version},
                    {"format", format},       {"lease_seconds", lease_seconds},
                    {"platform", platform},   {"product", std::string(name(product))},
                    {"version", version}};
  if (adapter_version) object.insert_or_assign("adapter_version", *adapter_version);
  if (audience) object.insert_or_assign("audience", *audience);
  if (authority_domain) object.insert_or_assign("authority_domain", *authority_domain);
  return Json(std::move(object));
}

// Returns normally when the registration is acceptable and throws otherwise. Fennet is reported as
// an inactive product whichever rule fails first; for the others a failure is an invalid
// registration.
void NetworkProductRegistration::validate() const {
  const auto refuse = [&]() {
    // `refuse` always throws, so the checks below need no return after it and each may rely on the
    // ones above having passed.
    throw RegistrationFailure(product == NetworkProductNamespace::Fennet
                                  ? NetworkProductRegistrationError::InactiveProduct
                                  : NetworkProductRegistrationError::InvalidRegistration);
  };
  if (format != REGISTRATION_FORMAT) refuse();
  if (version == 1) {
    // Version 1 has no adapter contract, and a registration that carries any part of one is
    // refused instead of having that part ignored.
    if (adapter_version || audience || authority_domain) refuse();
  } else if (version == 2) {
    // Version 2 repeats the product's adapter contract, member for member.
    if (product == NetworkProductNamespace::Fennet) refuse();
    // The conditional takes everything but Ai for Quarn, which is why Fennet has to be refused
    // before it. The comparisons below also fail for an absent member, since an empty optional
    // never equals a value.
    const auto contract = platform_contract::ProductAdapterContract::canonical(
        product == NetworkProductNamespace::Ai ? physical_resources::CommonAgentProduct::Ai
                                               : physical_resources::CommonAgentProduct::Quarn);
    if (adapter_version != contract.adapter_version || audience != contract.audience ||
        authority_domain != contract.authority_domain) {
      refuse();
    }
  } else {
    refuse();
  }
  // A version 1 Fennet registration that is well formed so far gets this far and is turned away
  // here as inactive.
  if (product == NetworkProductNamespace::Fennet) refuse();
  // Both ends are included: build 1 and build 1000000000 pass, 0 doesn't.
  if (app_build < 1 || app_build > 1000000000) refuse();
  // 30 and 900 pass, 29 and 901 are refused. The upper end also limits how long a product that has
  // gone silent stays in the table.
  if (lease_seconds < 30 || lease_seconds > 900) refuse();
  if (!valid_app_version(app_version)) refuse();
  if (platform != "linux-x64" && platform != "macos-arm64" && platform != "windows-x64") refuse();
}

// Settles shape and product name only. The format text and the version number are compared in
// `ipc_release_product`, which can then answer with a release error instead of a parse failure.
std::optional<NetworkProductRelease> NetworkProductRelease::read(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const JsonObject& object = value.as_object();
  if (!only_members(object, {"format", "product", "version"})) return std::nullopt;
  const auto format = text_member(object, "format");
  const auto product = text_member(object, "product");
  const auto version = unsigned_member(object, "version");
  if (!format || !product || !version) return std::nullopt;
  const auto space = read_namespace(*product);
  if (!space) return std::nullopt;
  return NetworkProductRelease{.format = *format, .product = *space, .version = *version};
}

// Both nested documents go through their own readers, so an unknown key inside either one rejects
// the whole renewal. That the two name the same product is checked later, in `ipc_renew_product`.
std::optional<NetworkProductRenewal> NetworkProductRenewal::read(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const JsonObject& object = value.as_object();
  if (!only_members(object, {"authorization", "format", "registration", "version"})) {
    return std::nullopt;
  }
  const Json* authorization = member(object, "authorization");
  const Json* registration = member(object, "registration");
  const auto format = text_member(object, "format");
  const auto version = unsigned_member(object, "version");
  if (!authorization || !registration || !format || !version) return std::nullopt;
  auto read_authorization = CommonComputeProductAuthorization::read(*authorization);
  auto read_registration = NetworkProductRegistration::read(*registration);
  if (!read_authorization || !read_registration) return std::nullopt;
  return NetworkProductRenewal{.authorization = std::move(*read_authorization),
                               .format = *format,
                               .registration = std::move(*read_registration),
                               .version = *version};
}

Json NetworkProductRenewal::to_json() const {
  return Json(JsonObject{{"authorization", authorization.to_json()},
                         {"format", format},
                         {"registration", registration.to_json()},
                         {"version", version}});
}

Json NetworkProductStatus::to_json() const {
  return Json(JsonObject{{"app_build", app_build},
                         {"app_version", app_version},
                         {"platform", platform},
                         {"product", std::string(name(product))}});
}

// The part of a registration that is shown to others and that decides whether a re-registration is
// the same build. `lease_seconds` isn't in it, so asking for another lease length doesn't count as
// a new build and the compute authorization is kept.
NetworkProductStatus product_status(const NetworkProductRegistration& registration) {
  return {.app_build = registration.app_build,
          .app_version = registration.app_version,
          .platform = registration.platform,
          .product = registration.product};
}

ContentClaimFailure::ContentClaimFailure(content_binding::ContentBindingError error)
    : std::runtime_error(std::string(content_binding::code(error))), error_(error) {}

// Demands exactly four members, all from the known set. The binding is carried along as it came:
// the claim is decided on the raw bytes passed beside it to `claim_ai_content`.
std::optional<AiContentClaim> AiContentClaim::read(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const JsonObject& object = value.as_object();
  if (object.size() != 4 ||
      !only_members(object, {"binding", "format", "registration", "version"})) {
    return std::nullopt;
  }
  // Looked up with `find` and not with `member`, so a null binding still counts as present here
  // and is left for the binding's own check.
  const Json* binding = object.find("binding");
  const auto format = text_member(object, "format");
  const Json* registration = member(object, "registration");
  const auto version = unsigned_member(object, "version");
  if (!binding || !format || !registration || !version) return std::nullopt;
  auto read_registration = NetworkProductRegistration::read(*registration);
  if (!read_registration) return std::nullopt;
  return AiContentClaim{.binding = *binding,
                        .format = *format,
                        .registration = std::move(*read_registration),
                        .version = *version};
}

Json AiContentClaim::to_json() const {
  return Json(JsonObject{{"binding", binding},
                         {"format", format},
                         {"registration", registration.to_json()},
                         {"version", version}});
}

// Turns 32 random bytes into 64 lower-case hex digits and their digest. The table keeps the
// digest, and the text goes to the member in the reply. The same generator supplies the owner
// identity in `with_common_state_store`.
IssuedSession issue_member_session() {
  base::Bytes random;
  try {
    random = base::crypto::random_bytes(32);
  } catch (const std::exception&) {
    // Any failure of the random source becomes one registration error, so callers need to catch a
    // single type.
    throw RegistrationFailure(NetworkProductRegistrationError::Entropy);
  }
  IssuedSession session;
  session.text = base::hex_encode(random);
  session.sha256 = digest_of(session.text);
  return session;
}

// The shape of a token, tested before any hashing. `bind_quarn_k2k_participant` uses the same rule
// for a peer subject.
bool valid_member_session(std::string_view text) noexcept { return base::is_lower_hex(text, 64); }

// Wraps the plain download agent and hands over to the overload below, so both ways share the
// construction rules.
SharedNetworkAgent SharedNetworkAgent::new_leased(std::unique_ptr<state::Agent> downloads,
                                                  const NetworkProductRegistration& primary,
                                                  std::uint64_t now) {
  return new_leased(std::make_shared<ipc::PlainDownloads>(std::move(downloads)), primary, now);
}

SharedNetworkAgent SharedNetworkAgent::new_leased(std::shared_ptr<ipc::IpcAgent> downloads,
                                                  const NetworkProductRegistration& primary,
                                                  std::uint64_t now) {
  // This path has no content authority and a disabled reserve. An AI content claim on such an
  // agent is therefore refused with a storage error, as there is nothing to verify a binding
  // against.
  auto reserve = network_reserve_store::NetworkReserveStore::disabled(
      network_reserve_store::NetworkReserveConfig::product());
  if (!std::holds_alternative<network_reserve_store::NetworkReserveStore>(reserve)) {
    throw RegistrationFailure(NetworkProductRegistrationError::State);
  }
  return new_leased_with_content_authority(
      std::move(downloads),
      std::get<network_reserve_store::NetworkReserveStore>(std::move(reserve)), primary, now,
      nullptr);
}

SharedNetworkAgent SharedNetworkAgent::new_leased_with_content_authority(
    std::shared_ptr<ipc::IpcAgent> downloads, network_reserve_store::NetworkReserveStore reserve,
    const NetworkProductRegistration& primary, std::uint64_t now,
    std::shared_ptr<content_binding::ContentBindingAuthority> content_authority) {
  // Validation and the lease end come before any object is built, so a bad registration or clock
  // throws without a half-made agent.
  primary.validate();
  const std::uint64_t expires = lease_end(now, primary.lease_seconds);
  SharedNetworkAgent agent;
  agent.downloads_ = std::move(downloads);
  agent.reserve_.emplace(std::move(reserve));
  agent.content_authority_ = std::move(content_authority);
  RegisteredProduct entry;
  entry.registration = primary;
  entry.status = product_status(primary);
  entry.expires_unix = expires;
  // Only a Quarn primary gets a session at once. An AI primary is entered without one, so no token
  // is accepted for it until a content claim, which asks for no token in that case, replaces the
  // entry.
  if (primary.product == NetworkProductNamespace::Quarn) {
    IssuedSession session = issue_member_session();
    entry.has_member_session = true;
    entry.member_session_sha256 = session.sha256;
    // The agent acts as its own member here and has no one to send the token to. It keeps the text
    // because the lease must be written to the common state store when one is attached later.
    agent.own_session_ = std::move(session.text);
  }
  agent.registered_.emplace(primary.product, std::move(entry));
  return agent;
}

// Brings table, authorizations, fences and trackers into line with the clock. Callers run it
// before they look a product up, so an expired entry counts as absent for them. It may invalidate
// iterators into either map, hence it comes before any `find`.
void SharedNetworkAgent::prune_expired(std::uint64_t now) {
  // The end of a lease is excluded: with `expires_unix` 160 the entry is live at 159 and gone at
  // 160. The same boundary is used wherever a const method tests expiry without pruning.
  std::erase_if(registered_, [&](const auto& entry) { return entry.second.expires_unix <= now; });
  // Must run after the registrations are pruned and before the authorizations are. An AI
  // authorization whose registration has just gone is the sign that a live grant ended, and the
  // next step erases that sign.
  if (!registered_.contains(NetworkProductNamespace::Ai) &&
      authorizations_.contains(NetworkProductNamespace::Ai)) {
    member_generation_.advance();
    authorization_fence_.advance();
  }
  // Keeps the rule that an authorization never outlasts its product's registration.
  std::erase_if(authorizations_,
                [&](const auto& entry) { return !registered_.contains(entry.first); });
  synchronize_activity();
}

// Passes the whole authorization map to the provider and the requester tracker. It has to follow
// every change to that map, or activity would go on being measured against an authorization that
// was dropped or replaced.
void SharedNetworkAgent::synchronize_activity() {
  activity_.synchronize(authorizations_);
  requester_activity_.synchronize(authorizations_);
}

// Call this before `authorizations_` is changed, because it compares the new value with the stored
// one. None to none and A to A advance nothing; none to A, A to B and A to none each advance both
// counters.
void SharedNetworkAgent::fence_ai_compute_authorization(
    const std::optional<CommonComputeProductAuthorization>& next) {
  const auto stored = authorizations_.find(NetworkProductNamespace::Ai);
  const bool differ =
      stored == authorizations_.end() ? next.has_value() : !next || !(*next == stored->second);
  if (!differ) return;
  // The generation counter is copied into each AI requester context, and its `valid` flag is a
  // condition for capturing a new one.
  member_generation_.advance();
  authorization_fence_.advance();
}

// The common gate for member requests. It is const and prunes nothing, so it tests expiry itself
// and may be called on a table that still holds dead entries. A true result also proves that
// `product` and `member_session` hold values and that the name is known, which callers rely on
// when they dereference them.
bool SharedNetworkAgent::member_session_authorized(std::optional<std::string_view> product,
                                                   std::optional<std::string_view> member_session,
                                                   std::uint64_t now) const {
  if (!product || !member_session || !valid_member_session(*member_session)) return false;
  const auto space = read_namespace(*product);
  if (!space) return false;
  const auto found = registered_.find(*space);
  // An entry without a member session, such as an AI primary that hasn't been claimed, admits
  // nobody; its zeroed digest is never compared.
  if (found == registered_.end() || found->second.expires_unix <= now ||
      !found->second.has_member_session) {
    return false;
  }
  const RegisteredProduct& entry = found->second;
  const auto digest = digest_of(*member_session);
  const bool current = same_digest(entry.member_session_sha256, digest);
  // The session replaced by the last registration stays good up to its own deadline. This lets a
  // member that never received the reply with its new token try again with the old one.
  const bool previous = entry.previous_session_sha256 && now < entry.previous_expires_unix &&
                        same_digest(*entry.previous_session_sha256, digest);
  return current || previous;
}

// Closing can't be undone: once no product is live the flag stays set, and registrations and AI
// claims are refused from then on. Later calls return true even if they are given an earlier time.
bool SharedNetworkAgent::close_if_idle(std::uint64_t now) {
  if (!has_live_product(now)) closing_ = true;
  return closing_;
}

// Leaves out expired entries on its own, as a const method can't prune. It shows build, version,
// platform and product name of each live entry, never a session or a digest.
Json SharedNetworkAgent::snapshot(std::uint64_t now) const {
  base::JsonArray products;
  for (const auto& [space, entry] : registered_) {
    if (entry.expires_unix > now) products.push_back(entry.status.to_json());
  }
  return Json(JsonObject{{"format", "vellox-razod-network-status"},
                         {"products", Json(std::move(products))},
                         {"reserve", reserve_->snapshot().to_json()},
                         {"version", 1}});
}

bool SharedNetworkAgent::has_live_product(std::uint64_t now) const {
  return std::any_of(registered_.begin(), registered_.end(),
                     [&](const auto& entry) { return entry.second.expires_unix > now; });
}

// Creates or renews an entry and hands back a new session each time. Everything that can fail,
// from validation through the random source to the store, comes before the first change to
// authorizations or to the new entry. On a throw the old registration stays as it was, apart from
// expired entries already pruned.
Json SharedNetworkAgent::register_with_authorization(
    const NetworkProductRegistration& registration,
    const std::optional<CommonComputeProductAuthorization>& authorization,
    std::optional<std::string_view> member_session, std::uint64_t now) {
  registration.validate();
  if (closing_) throw RegistrationFailure(NetworkProductRegistrationError::State);
  // After pruning, a product whose lease ran out is new again: Quarn can then register without a
  // token, whereas AI has to go through its claim.
  prune_expired(now);
  const std::uint64_t expires = lease_end(now, registration.lease_seconds);
  const bool authorized =
      member_session_authorized(name(registration.product), member_session, now);
  // The iterator is used until the last insertion, so nothing in between may prune or otherwise
  // alter `registered_`.
  const auto existing = registered_.find(registration.product);
  const bool present = existing != registered_.end();
  // The AI product enters only through its content claim.
  if (registration.product == NetworkProductNamespace::Ai && !present) {
    throw RegistrationFailure(NetworkProductRegistrationError::Unauthorized);
  }
  // A live entry can be replaced only by a holder of its current or previous session. Without
  // this, a second caller could take over the product merely by registering the same name.
  if (present && !authorized) {
    throw RegistrationFailure(NetworkProductRegistrationError::Unauthorized);
  }
  IssuedSession session = issue_member_session();
  RegisteredProduct entry;
  entry.registration = registration;
  entry.status = product_status(registration);
  entry.expires_unix = expires;
  entry.has_member_session = true;
  entry.member_session_sha256 = session.sha256;
  // The authorization (and its epoch) survives a re-registration of the same build.
  if (present && existing->second.status == entry.status && existing->second.authorization) {
    entry.authorization = existing->second.authorization;
    entry.authorization_epoch = existing->second.authorization_epoch;
  }
  // The epoch marks one grant of a Quarn authorization. An authorization equal to the one carried
  // over keeps its epoch; a different or first one gets 32 new random bytes. If none is sent, the
  // entry still keeps its copy, so granting the same one again later doesn't start a new epoch.
  if (registration.product == NetworkProductNamespace::Quarn && authorization &&
      (!entry.authorization || !(*entry.authorization == *authorization))) {
    base::Bytes epoch;
    try {
      epoch = base::crypto::random_bytes(32);
    } catch (const std::exception&) {
      throw RegistrationFailure(NetworkProductRegistrationError::Entropy);
    }
    entry.authorization = *authorization;
    std::copy(epoch.begin(), epoch.end(), entry.authorization_epoch.begin());
  }
  if (present) {
    // Keep the session just presented (the current one or, after a lost reply, the previous
    // one) valid until the new one is presented.
    const RegisteredProduct& old = existing->second;
    // The dereference holds because a present entry has passed the authorization test above, and
    // that test fails without a token.
    const auto presented = digest_of(*member_session);
    entry.previous_session_sha256 = presented;
    // A token's own deadline is kept and never extended. With 60-second leases, A issued at 100
    // ends at 160. Renewing with A at 120 gives B until 180 and leaves A until 160. If that reply
    // is lost and A is presented again at 130, C runs until 190, A still ends at 160 and B no
    // longer counts.
    entry.previous_expires_unix = same_digest(old.member_session_sha256, presented)
                                      ? old.expires_unix
                                      : old.previous_expires_unix;
  }
  // The common agent state hears of the new lease before anything here changes, so a store that
  // cannot take it leaves the old registration in force.
  if (state_) {
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    // Fennet can't arrive here because `validate()` has refused it, so Quarn is the one remaining
    // case.
    const auto product = registration.product == NetworkProductNamespace::Ai
                             ? physical_resources::CommonAgentProduct::Ai
                             : physical_resources::CommonAgentProduct::Quarn;
    if (!state_->record_owner_lease(product, session.text, expires, error)) {
      throw RegistrationFailure(NetworkProductRegistrationError::State);
    }
  }
  if (registration.product == NetworkProductNamespace::Ai) {
    // Has to come before the map is changed below, since it compares against the stored
    // authorization. A renewal with an equal one leaves earlier captures' generation current.
    fence_ai_compute_authorization(authorization);
  }
  if (authorization) {
    authorizations_.insert_or_assign(registration.product, *authorization);
  } else {
    // Registering without an authorization withdraws the one in force; it isn't carried over from
    // the previous registration in this map.
    authorizations_.erase(registration.product);
  }
  synchronize_activity();
  registered_.insert_or_assign(registration.product, std::move(entry));
  // Built after the insertion, so the network status in the reply already lists the product. This
  // reply is the only place where the new token's text is given out.
  return Json(JsonObject{{"expires_unix", expires},
                         {"format", "vellox-razod-member-session"},
                         {"member_session", session.text},
                         {"network", snapshot(now)},
                         {"product", std::string(name(registration.product))},
                         {"version", 1}});
}

// A renewal is a re-registration held to stricter terms: the registration must equal the stored
// one in every member and a valid authorization must come with it. The table work, including the
// new token, is done by `register_with_authorization`.
Json SharedNetworkAgent::ipc_renew_product(const NetworkProductRenewal& renewal,
                                           std::optional<std::string_view> product,
                                           std::optional<std::string_view> member_session,
                                           std::uint64_t now) {
  using E = NetworkProductRegistrationError;
  if (renewal.format != "vellox-razod-product-renewal" || renewal.version != 1 ||
      renewal.registration.product != renewal.authorization.product) {
    throw RegistrationFailure(E::InvalidRegistration);
  }
  renewal.registration.validate();
  // `validate()` on an authorization returns an error or nothing, unlike the registration's, which
  // throws. A result that tests true is thus a refusal.
  if (renewal.authorization.validate()) throw RegistrationFailure(E::InvalidRegistration);
  const NetworkProductNamespace space = renewal.registration.product;
  // The product named by the connection must agree with the one in the document, so a token for
  // one product can't renew another.
  if (!product || *product != name(space)) throw RegistrationFailure(E::Unauthorized);
  if (!member_session_authorized(product, member_session, now)) {
    throw RegistrationFailure(E::Unauthorized);
  }
  const auto found = registered_.find(space);
  // The whole registration is compared, `lease_seconds` included. A change of build, version or
  // lease length has to be sent as a registration and not as a renewal.
  if (found == registered_.end() || !(found->second.registration == renewal.registration)) {
    throw RegistrationFailure(E::InvalidRegistration);
  }
  return register_with_authorization(renewal.registration, renewal.authorization, member_session,
                                     now);
}

// Replaces a member's compute authorization without touching its lease or its session. Quarn's
// grant also lives in its table entry with an epoch, while a change to AI's advances the
// generation and the fence.
Json SharedNetworkAgent::ipc_authorize_common_compute(
    const CommonComputeProductAuthorization& authorization, std::optional<std::string_view> product,
    std::optional<std::string_view> member_session, std::uint64_t now) {
  if (const auto refused = authorization.validate()) throw CommonComputeProductFailure(*refused);
  prune_expired(now);
  // This always throws, so the code after each call can rely on the condition having held, such as
  // the iterator at the Quarn branch being valid.
  const auto unauthorized = [] {
    throw CommonComputeProductFailure(CommonComputeProductError::ProductUnauthorized);
  };
  if (!product || *product != name(authorization.product) ||
      !member_session_authorized(product, member_session, now)) {
    unauthorized();
  }
  if (authorization.product == NetworkProductNamespace::Quarn) {
    const auto entry = registered_.find(NetworkProductNamespace::Quarn);
    if (entry == registered_.end()) unauthorized();
    RegisteredProduct& quarn = entry->second;
    // Sending the same authorization again is harmless: the epoch stays, and whatever was tied to
    // it isn't cut off.
    if (!quarn.authorization || !(*quarn.authorization == authorization)) {
      base::Bytes epoch;
      try {
        epoch = base::crypto::random_bytes(32);
      } catch (const std::exception&) {
        // A failed random source is reported as an unauthorized product here. It strikes before
        // the entry is altered, so the earlier authorization and its epoch remain.
        unauthorized();
      }
      quarn.authorization = authorization;
      std::copy(epoch.begin(), epoch.end(), quarn.authorization_epoch.begin());
    }
  } else {
    // Again ahead of the insertion, as the fence compares the new authorization with the one still
    // stored.
    fence_ai_compute_authorization(authorization);
  }
  authorizations_.insert_or_assign(authorization.product, authorization);
  synchronize_activity();
  return authorization_receipt(authorization);
}

// Shows the provider side's activity for the caller's own product. Pruning first means a product
// that has just expired is refused as unauthorized instead of being looked up in a map about to
// lose it.
std::variant<Json, common_compute_activity::CommonComputeActivityError>
SharedNetworkAgent::ipc_common_compute_provider_activity(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now) {
  using common_compute_activity::CommonComputeActivityError;
  prune_expired(now);
  if (!member_session_authorized(product, member_session, now)) {
    return CommonComputeActivityError::Unauthorized;
  }
  // Both dereferences are covered by the authorization test, which succeeds only for a product
  // that is present and has a known name.
  const auto found = authorizations_.find(*read_namespace(*product));
  // A valid session without an authorization isn't a refusal: the member may ask, but there is
  // nothing to measure yet.
  if (found == authorizations_.end()) return CommonComputeActivityError::Unavailable;
  const auto snapshot =
      activity_.snapshot(found->second, common_compute_activity::MonotonicClock::now());
  if (!snapshot) return CommonComputeActivityError::Unavailable;
  return snapshot->to_json();
}

namespace {

[[noreturn]] void state_failure() {
  throw RegistrationFailure(NetworkProductRegistrationError::State);
}

// Folds two cases into one empty result: an agent without compute state and one whose state failed
// its check. Its callers answer "unavailable" for both and needn't handle the exception.
std::optional<CommonComputeResourceOwner> owner_or_none(SharedNetworkAgent& agent) {
  try {
    return agent.common_compute_resource_owner();
  } catch (const RegistrationFailure&) {
    return std::nullopt;
  }
}

}  // namespace

Json QuarnK2kParticipant::to_json() const {
  return Json(JsonObject{{"format", "vellox-quarn-k2k-participant"},
                         {"peer_subject", peer_subject},
                         {"platform_arch", platform_arch},
                         {"schema", 1}});
}

// Derives a directory beside the state root, not inside it: for "/data/agent" the result is
// "/data/common-compute-requester-" followed by a digest. The digest covers product and
// installation, so each pair has its own directory and finds the same one again after a restart.
std::optional<std::filesystem::path> requester_root_for(const std::filesystem::path& state_root,
                                                        NetworkProductNamespace product,
                                                        const std::string& installation_id) {
  // The file-system root is its own parent: it has none to hold a requester directory.
  if (!state_root.has_relative_path()) return std::nullopt;
  const std::filesystem::path parent = state_root.parent_path();
  // A relative root of one component, such as "agent", has an empty parent and is refused, as the
  // result would otherwise depend on the working directory.
  if (parent.empty()) return std::nullopt;
  std::string digest;
  try {
    // The JSON is made canonical before hashing so that equal values always give equal bytes. A
    // change to any key or to the format text would move every requester directory.
    digest =
        common_compute_runtime::sha256_hex(std::string_view(common_compute_runtime::canonical_json(
            Json(JsonObject{{"format", "vellox-common-compute-requester-owner-v1"},
                            {"installation_id", installation_id},
                            {"product_namespace", std::string(name(product))}}))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return parent / ("common-compute-requester-" + digest);
}

void SharedNetworkAgent::record_own_lease(CommonAgentStateStore& store) {
  // An agent whose primary isn't Quarn has no session of its own, and there is then nothing to
  // record.
  if (!own_session_) return;
  const auto entry = registered_.find(NetworkProductNamespace::Quarn);
  // The own session was issued together with the Quarn entry. If that entry has since expired and
  // been pruned, its lease can't be recorded and attaching the store fails.
  if (entry == registered_.end()) state_failure();
  platform_contract::CommonAgentStateError error(
      platform_contract::CommonAgentStateError::Kind::Storage);
  if (!store.record_owner_lease(physical_resources::CommonAgentProduct::Quarn, *own_session_,
                                entry->second.expires_unix, error)) {
    state_failure();
  }
}

// Attaches a store that this agent will own. The order matters: a new owner is activated,
// leftovers of earlier owners are recovered under that identity, the agent's own lease is written,
// and only then is the compute owner adopted from the state. The agent's members are set last, so
// a failure at any step leaves it without a store. An agent that already has one is refused.
SharedNetworkAgent SharedNetworkAgent::with_common_state_store(
    std::unique_ptr<CommonAgentStateStore> store, std::uint64_t now) && {
  if (state_ || !store) state_failure();
  // A new identity for each attachment, 64 hex digits from the session generator. It tells this
  // owner's rows from those of an earlier run.
  const std::string owner = issue_member_session().text;
  const auto boot = native_boot_identity::NativeBootIdentity::current();
  // A platform that yields no boot identity isn't an error at this point; the store is told that
  // there is none.
  const std::optional<std::string> boot_sha256 =
      boot ? std::optional<std::string>(boot->sha256) : std::nullopt;
  // An engaged result means failure here, whereas the recovery calls below return something that
  // tests true on success.
  if (store->activate_resource_owner(owner, boot_sha256, now)) state_failure();
  physical_resources::ResourceError resource_error = physical_resources::ResourceError::Storage;
  if (!store->recover_physical_resources(owner, now, resource_error)) state_failure();
  platform_contract::CommonAgentStateError state_error(
      platform_contract::CommonAgentStateError::Kind::Storage);
  if (!store->recover_incomplete_mutations(now, state_error)) state_failure();
  record_own_lease(*store);
  auto resource_owner = CommonComputeResourceOwner::from_existing_adopted_ai_state(
      *store, owner, common_compute_resources::OwnerSeams::host(), resource_error);
  if (!resource_owner) state_failure();
  owned_state_ = std::move(store);
  // The raw pointer refers to the heap object held by `owned_state_`. Moving the agent moves the
  // owning pointer but not the store, so `state_` stays good in the returned agent.
  state_ = owned_state_.get();
  owner_identity_ = owner;
  resource_owner_ = std::move(resource_owner);
  return std::move(*this);
}

// The other way to get a store: a completed startup brings its store, owner epoch and resource
// owner with it. No activation or recovery is run here; the three are checked to belong together
// and the agent's own lease is added.
SharedNetworkAgent SharedNetworkAgent::with_common_runtime_startup(
    common_runtime_startup::CommonRuntimeStartup startup) && {
  if (state_ || resource_owner_) state_failure();
  CommonComputeResourceOwner owner = startup.resource_owner();
  // An engaged result is a mismatch. The check is made on the parts while `startup` still holds
  // them, before anything is taken over.
  if (owner.verify_adopted_pair(startup.store(), startup.owner_epoch())) state_failure();
  record_own_lease(startup.store());
  owner_identity_ = startup.owner_epoch();
  resource_owner_ = std::move(owner);
  common_runtime_.emplace(std::move(startup));
  // Taken from the startup object in its final place. A pointer obtained from the parameter before
  // the move could refer to an object that no longer holds the store.
  state_ = &common_runtime_->store();
  return std::move(*this);
}

// The participant can be set once. Binding the same pair again succeeds without effect, and a
// different subject or platform is a state failure instead of a silent replacement. Malformed
// values are refused as an invalid registration before that comparison.
void SharedNetworkAgent::bind_quarn_k2k_participant(std::string_view peer_subject,
                                                    std::string_view platform_arch) {
  if (!valid_member_session(peer_subject) ||
      (platform_arch != "linux-x64" && platform_arch != "macos-arm64" &&
       platform_arch != "windows-x64")) {
    throw RegistrationFailure(NetworkProductRegistrationError::InvalidRegistration);
  }
  if (participant_ && (participant_->peer_subject != peer_subject ||
                       participant_->platform_arch != platform_arch)) {
    state_failure();
  }
  participant_ = QuarnK2kParticipant{.peer_subject = std::string(peer_subject),
                                     .platform_arch = std::string(platform_arch)};
}

// Tells three situations apart: no compute state at all gives an empty result, only some of the
// three members set is a state failure, and all three set gives a copy of the owner. The pair of
// store and identity is verified on each call, so a store that has passed to another owner is
// noticed at the next use.
std::optional<CommonComputeResourceOwner> SharedNetworkAgent::common_compute_resource_owner() {
  if (!state_ && !owner_identity_ && !resource_owner_) return std::nullopt;
  if (!state_ || !owner_identity_ || !resource_owner_) state_failure();
  if (resource_owner_->verify_adopted_pair(*state_, *owner_identity_)) state_failure();
  return *resource_owner_;
}

// Hands out the download agent's custody only if it agrees with the resource owner. Authority
// selected must go together with a custody that belongs to this owner, and authority not selected
// with no custody; the mixed cases are corrupt state.
std::optional<repository::ControlCustodyHandle> SharedNetworkAgent::ipc_control_custody() {
  std::optional<repository::ControlCustodyHandle> custody = downloads_->ipc_control_custody();
  std::optional<CommonComputeResourceOwner> owner;
  try {
    owner = common_compute_resource_owner();
  } catch (const RegistrationFailure&) {
    state::fail(state::AgentError::StateCorrupt);
  }
  if (!owner) return custody;  // no owner to check it against
  common_compute_resources::ResourceError error{};
  const std::optional<bool> selected = owner->native_authority_selected(error);
  if (!selected) state::fail(state::AgentError::StateCorrupt);
  // Custody counts as present only if the optional is engaged and the handle inside it isn't null.
  const bool present = custody && *custody;
  // Selected without custody and custody without selection both fail the first test. When both
  // hold, the second makes sure that the custody is this owner's and not another's.
  if (*selected != present || (present && !(*custody)->belongs_to_owner(*owner))) {
    state::fail(state::AgentError::StateCorrupt);
  }
  return custody;
}

// Takes a copy of everything that entitles the AI member to request compute, for
// `ai_requester_context_permitted` to compare later. "Unauthorized" means that the member, its
// grant or its lease doesn't hold; "Unavailable" means that the agent has no usable compute state
// or place for the requester's files.
RequesterContextResult SharedNetworkAgent::capture_ai_requester_context(
    std::string_view member_session, std::uint64_t now) {
  using Error = CommonComputeRequesterError;
  if (now > MAX_UNIX) return Error::Unauthorized;
  prune_expired(now);
  if (!member_session_authorized("ai", member_session, now)) return Error::Unauthorized;
  const auto stored = authorizations_.find(NetworkProductNamespace::Ai);
  const auto entry = registered_.find(NetworkProductNamespace::Ai);
  // The authorization is validated again although it was accepted once, and a generation counter
  // that is no longer valid stops new captures altogether.
  if (stored == authorizations_.end() || stored->second.validate() || !member_generation_.valid ||
      entry == registered_.end() || !entry->second.has_member_session) {
    return Error::Unauthorized;
  }
  const CommonComputeProductAuthorization authorization = stored->second;
  if (!state_ || !owner_identity_) return Error::Unavailable;
  // The table in memory isn't enough: the store must also show this owner's lease for the session,
  // and with the same end. A differing end means that one of the two has moved on, so the capture
  // is refused.
  auto lease =
      ai_requester_context::store_member_lease(*state_, *owner_identity_, member_session, now);
  if (!lease || lease->expires_unix != entry->second.expires_unix) return Error::Unauthorized;
  // The directory that holds the store's file. It is frozen in the permission along with the
  // requester directory derived from it.
  const std::filesystem::path state_root = state_->path().parent_path();
  const auto root =
      requester_root_for(state_root, NetworkProductNamespace::Ai, authorization.installation_id);
  if (!root) return Error::Unavailable;
  auto owner = owner_or_none(*this);
  if (!owner) return Error::Unavailable;
  // The session digest is the entry's current one, even when the caller presented the previous
  // session. The monotonic reading and the unix time are taken together so that time passed since
  // the capture can be told without the wall clock.
  ai_requester_context::AiRequesterPermission permission{
      .authorization = authorization,
      .lease = std::move(*lease),
      .owner_identity = *owner_identity_,
      .state_root = state_root,
      .requester_root = *root,
      .result_registry = content_authority_,
      .captured_at = std::chrono::steady_clock::now(),
      .member_generation = member_generation_.count,
      .member_session_sha256 = entry->second.member_session_sha256,
      .captured_unix = now};
  return CommonComputeRequesterContext{.authorization = authorization,
                                       .requester_root = *root,
                                       .resource_owner = std::move(owner),
                                       .ai_permission = std::move(permission)};
}

// Compares a captured AI context with the live state, part by part. The first difference closes
// the permission, so a context that failed once stays refused even if the state later returns to
// what it was. It doesn't prune; expiry is caught by the session test and by the lease in the
// store.
bool SharedNetworkAgent::ai_requester_context_permitted(
    std::string_view member_session, const CommonComputeRequesterContext& context,
    std::uint64_t now) {
  namespace arc = ai_requester_context;
  // A context without a permission, or with one already closed, is turned away without further
  // work, and there is nothing left to close.
  if (!context.ai_permission || context.ai_permission->is_closed()) return false;
  const arc::AiRequesterPermission& permission = *context.ai_permission;
  const auto refuse = [&] {
    permission.close();
    return false;
  };
  // The checks below use `t`, not `now`, so the session and the lease are both judged at the same
  // moment. If no time can be given, the permission closes.
  const auto t = arc::current_time(permission, now);
  if (!t) return refuse();
  // The context's open members are held against the copies inside the permission. A context whose
  // authorization or directory was altered after the capture fails here.
  if (context.authorization.product != NetworkProductNamespace::Ai ||
      !(context.authorization == permission.authorization) ||
      !arc::same_path(context.requester_root, permission.requester_root)) {
    return refuse();
  }
  if (!context.resource_owner || !arc::same_result_registry(permission, content_authority_) ||
      !member_session_authorized("ai", member_session, *t)) {
    return refuse();
  }
  const auto stored = authorizations_.find(NetworkProductNamespace::Ai);
  if (stored == authorizations_.end() || !(stored->second == permission.authorization)) {
    return refuse();
  }
  const auto entry = registered_.find(NetworkProductNamespace::Ai);
  // Unlike the session test above, this one looks at the entry's current digest alone. Any
  // re-registration issues a new token, so it ends the contexts captured before it even while the
  // old token is still accepted.
  if (entry == registered_.end() || !entry->second.has_member_session ||
      !same_digest(entry->second.member_session_sha256, permission.member_session_sha256)) {
    return refuse();
  }
  // The store must still be the one in the same directory and the agent must still act under the
  // same owner identity.
  if (!state_ || !owner_identity_ || *owner_identity_ != permission.owner_identity ||
      !arc::same_path(state_->path().parent_path(), permission.state_root)) {
    return refuse();
  }
  // The lease is read again under the owner captured earlier and has to be equal as a whole. A
  // changed row is a refusal even when its end lies further in the future.
  const auto lease =
      arc::store_member_lease(*state_, permission.owner_identity, member_session, *t);
  if (!lease || !(*lease == permission.lease)) return refuse();
  // Asked once more at the end, because the permission may have been closed while the checks ran.
  return !permission.is_closed();
}

// Sends AI to its own capture, which prunes by itself, and handles Quarn here. Any other name is
// refused as unauthorized. Quarn's context carries no permission object, so it is checked later by
// capturing a second one and comparing.
RequesterContextResult SharedNetworkAgent::ipc_common_compute_requester_context(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now) {
  using Error = CommonComputeRequesterError;
  if (product && *product == "ai") {
    if (!member_session) return Error::Unauthorized;
    return capture_ai_requester_context(*member_session, now);
  }
  prune_expired(now);
  if (!product || *product != "quarn") return Error::Unauthorized;
  const auto stored = authorizations_.find(NetworkProductNamespace::Quarn);
  // `product` and the stored iterator are tested in one condition, from left to right;
  // `validate()` is reached only when an authorization was found.
  if (!member_session_authorized(product, member_session, now) || stored == authorizations_.end() ||
      stored->second.validate()) {
    return Error::Unauthorized;
  }
  auto owner = owner_or_none(*this);
  if (!owner || !state_) return Error::Unavailable;
  const auto root = requester_root_for(state_->path().parent_path(), NetworkProductNamespace::Quarn,
                                       stored->second.installation_id);
  if (!root) return Error::Unavailable;
  return CommonComputeRequesterContext{.authorization = stored->second,
                                       .requester_root = *root,
                                       .resource_owner = std::move(owner),
                                       .ai_permission = std::nullopt};
}

// The context's product decides which check applies, and the connection has to name the same one.
// An AI context is compared with its frozen permission. A Quarn context is compared with a fresh
// capture and, having no permission to close, may be accepted again after a refusal.
bool SharedNetworkAgent::ipc_common_compute_requester_context_permitted(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    const CommonComputeRequesterContext& context, std::uint64_t now) {
  if (context.authorization.product == NetworkProductNamespace::Ai) {
    return product && *product == "ai" && member_session &&
           ai_requester_context_permitted(*member_session, context, now);
  }
  const auto fresh = ipc_common_compute_requester_context(product, member_session, now);
  const auto* captured = std::get_if<CommonComputeRequesterContext>(&fresh);
  return captured && CommonComputeRequesterContext::same_owner(context, *captured);
}

// Uses the context capture as its gate, so requester activity is shown only to a member that could
// make a request right now. This is stricter than the provider side, which needs a session and an
// authorization but no compute state.
std::variant<Json, common_compute_activity::CommonComputeActivityError>
SharedNetworkAgent::ipc_common_compute_requester_activity(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now) {
  using common_compute_activity::CommonComputeActivityError;
  const auto captured = ipc_common_compute_requester_context(product, member_session, now);
  if (const auto* error = std::get_if<CommonComputeRequesterError>(&captured)) {
    // Only a lack of authority is passed on as such; each other reason becomes "unavailable".
    return *error == CommonComputeRequesterError::Unauthorized
               ? CommonComputeActivityError::Unauthorized
               : CommonComputeActivityError::Unavailable;
  }
  const auto& context = std::get<CommonComputeRequesterContext>(captured);
  const auto snapshot = requester_activity_.snapshot(
      context.authorization, common_compute_activity::MonotonicClock::now());
  if (!snapshot) return CommonComputeActivityError::Unavailable;
  return snapshot->to_json();
}

// Ends a lease early at its member's request. The reply is built after the removal, so its network
// status no longer lists the product. Releasing the same product twice fails the second time as
// unauthorized, because the session went with the entry.
Json SharedNetworkAgent::ipc_release_product(const NetworkProductRelease& release,
                                             std::optional<std::string_view> member_session,
                                             std::uint64_t now) {
  // Tested ahead of the format, so a release for Fennet is answered as inactive even when the rest
  // of it is malformed.
  if (release.product == NetworkProductNamespace::Fennet) {
    throw ReleaseFailure(NetworkProductReleaseError::InactiveProduct);
  }
  if (release.format != "vellox-razod-product-release" || release.version != 1) {
    throw ReleaseFailure(NetworkProductReleaseError::InvalidRelease);
  }
  prune_expired(now);
  if (!member_session_authorized(name(release.product), member_session, now)) {
    throw ReleaseFailure(NetworkProductReleaseError::Unauthorized);
  }
  registered_.erase(release.product);
  // The counters advance only if an AI authorization is being ended, and the test has to come
  // before the erasure below. A registration without a grant has nothing for them to cut off.
  if (release.product == NetworkProductNamespace::Ai &&
      authorizations_.contains(NetworkProductNamespace::Ai)) {
    member_generation_.advance();
    authorization_fence_.advance();
  }
  authorizations_.erase(release.product);
  synchronize_activity();
  return Json(JsonObject{{"format", "vellox-razod-product-release-receipt"},
                         {"network", snapshot(now)},
                         {"product", std::string(name(release.product))},
                         {"released", true},
                         {"version", 1}});
}

bool SharedNetworkAgent::ipc_authorize_content(std::optional<std::string_view> product,
                                               std::optional<std::string_view> member_session,
                                               std::uint64_t now) const {
  // Catalogs are bound for the AI product only by its content binding; without an authority no
  // caller reaches the download catalog.
  return product && *product == "ai" && member_session_authorized(product, member_session, now) &&
         content_authority_ && content_authority_->catalogs_are_bound_for_ai();
}

// Needs no authority beyond a live Quarn session, in contrast to the content check above, which
// also asks for a bound catalog.
bool SharedNetworkAgent::quarn_modules_authorized(std::optional<std::string_view> product,
                                                  std::optional<std::string_view> member_session,
                                                  std::uint64_t now) const {
  return product && *product == "quarn" && member_session_authorized(product, member_session, now);
}

// ---- The AI content claim

Json SharedNetworkAgent::claim_ai_content(const AiContentClaim& claim,
                                          std::string_view binding_bytes,
                                          std::optional<std::string_view> member_session,
                                          std::uint64_t now) {
  using content_binding::ContentBindingError;
  // Declared to return Json though it always throws, so that `return refuse(...)` ends the method
  // at each place of use.
  const auto refuse = [](ContentBindingError error) -> Json { throw ContentClaimFailure(error); };
  const NetworkProductRegistration& registration = claim.registration;
  try {
    registration.validate();
  } catch (const RegistrationFailure&) {
    // Registration errors are translated because callers of a claim expect content binding errors
    // only.
    return refuse(ContentBindingError::Invalid);
  }
  if (registration.product != NetworkProductNamespace::Ai) {
    return refuse(ContentBindingError::InactiveNamespace);
  }
  // An owner that is leaving takes no product in.
  if (closing_) return refuse(ContentBindingError::Storage);
  prune_expired(now);
  const auto existing = registered_.find(NetworkProductNamespace::Ai);
  // The first claim needs no token, as there is no member yet; the binding is what entitles it.
  // Once a member holds a session, another claim must present it. An AI primary entered without a
  // session also counts as unclaimed.
  if (existing != registered_.end() && existing->second.has_member_session &&
      !member_session_authorized("ai", member_session, now)) {
    return refuse(ContentBindingError::InactiveNamespace);
  }
  if (!content_authority_) return refuse(ContentBindingError::Storage);
  // The raw bytes are what gets verified, not the parsed binding inside the claim. Verification
  // comes before the owner is worked out because its result says whether an owner is needed.
  auto verified = content_authority_->verify_bytes(binding_bytes);
  if (const auto* error = std::get_if<ContentBindingError>(&verified)) return refuse(*error);
  const auto& binding = std::get<content_binding::VerifiedContentBinding>(verified);
  std::optional<content_binding::InitialAuthorityOwner> owner;
  // A binding that names no inference authority is bound without an owner. One that does gets the
  // verified owner if a store is attached, and none if the agent has no compute state at all. A
  // partial state is refused in either case, since the binding would be tied to an owner that
  // can't be proved.
  if (binding.references_inference_authority) {
    if (!state_) {
      if (resource_owner_ || owner_identity_) return refuse(ContentBindingError::Storage);
    } else {
      if (!owner_identity_ || !resource_owner_ ||
          resource_owner_->verify_adopted_pair(*state_, *owner_identity_)) {
        return refuse(ContentBindingError::Storage);
      }
      owner = content_binding::InitialAuthorityOwner{.owner_identity = *owner_identity_,
                                                     .resource_owner = *resource_owner_,
                                                     .database = state_->path()};
    }
  }
  // From this call on the claim has an effect outside the table, so what could refuse it cheaply
  // was tested earlier.
  if (const auto error = content_authority_->bind_verified(binding, owner)) return refuse(*error);
  // The binding is in place from here on; a later failure leaves the registration as it was.
  IssuedSession session;
  std::uint64_t expires = 0;
  try {
    // Both steps report registration errors, which become a storage error for the claimant.
    session = issue_member_session();
    expires = lease_end(now, registration.lease_seconds);
  } catch (const RegistrationFailure&) {
    return refuse(ContentBindingError::Storage);
  }
  if (state_) {
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    // The store takes the lease before the table changes. If it refuses, the earlier entry and its
    // session go on as before.
    if (!state_->record_owner_lease(physical_resources::CommonAgentProduct::Ai, session.text,
                                    expires, error)) {
      return refuse(ContentBindingError::Storage);
    }
  }
  // A claim starts without a compute authorization, so any earlier one is dropped. Passing none
  // makes the counters advance exactly when one was stored; the erasure must follow and not
  // precede it.
  fence_ai_compute_authorization(std::nullopt);
  authorizations_.erase(NetworkProductNamespace::Ai);
  synchronize_activity();
  // The entry starts empty and is given no previous session. In contrast to a re-registration, the
  // token used to make this claim stops working as soon as the entry is replaced.
  RegisteredProduct entry;
  entry.registration = registration;
  entry.status = product_status(registration);
  entry.expires_unix = expires;
  entry.has_member_session = true;
  entry.member_session_sha256 = session.sha256;
  registered_.insert_or_assign(NetworkProductNamespace::Ai, std::move(entry));
  return Json(JsonObject{{"expires_unix", expires},
                         {"format", "vellox-razod-member-session"},
                         {"member_session", session.text},
                         {"network", snapshot(now)},
                         {"product", "ai"},
                         {"version", 1}});
}

// ---- Store wiring

SharedNetworkAgent SharedNetworkAgent::with_smart_offload_store(
    std::unique_ptr<SmartOffloadStore> store) && {
  // A null store is accepted and means that the feature is off: the operations below test the
  // pointer on each call and answer with a refusal.
  smart_offload_ = std::move(store);
  return std::move(*this);
}
SharedNetworkAgent SharedNetworkAgent::with_work_provenance_store(
    std::unique_ptr<WorkProvenanceStore> store) && {
  work_provenance_ = std::move(store);
  return std::move(*this);
}
SharedNetworkAgent SharedNetworkAgent::with_compute_substitution_store(
    std::unique_ptr<ComputeSubstitutionStore> store) && {
  compute_substitution_ = std::move(store);
  return std::move(*this);
}
SharedNetworkAgent SharedNetworkAgent::with_compute_provider_enrollment_store(
    std::unique_ptr<ComputeProviderEnrollmentStore> store) && {
  provider_enrollment_ = std::move(store);
  return std::move(*this);
}
SharedNetworkAgent SharedNetworkAgent::with_inference_model_store(
    std::shared_ptr<model_store::ModelStore> store) && {
  inference_model_store_ = std::move(store);
  return std::move(*this);
}

// ---- The stores' operations

namespace {
constexpr StoreRefusal forbidden(std::string_view code) { return StoreRefusal{403, code}; }
constexpr StoreRefusal not_found(std::string_view code) { return StoreRefusal{404, code}; }
}  // namespace

// The session is tested before the store, so a caller without one gets 403 whether or not previews
// exist on this agent. Past that test `product` is known to hold a value and may be dereferenced.
StoreAnswer SharedNetworkAgent::ipc_get_smart_offload_preview(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, std::string_view preview_id) {
  if (!member_session_authorized(product, member_session, now)) {
    return forbidden("smart_offload_product_unauthorized");
  }
  if (!smart_offload_) return StoreRefusal{503, "smart_offload_preview_unavailable"};
  return smart_offload_->get_preview(*product, preview_id);
}

StoreAnswer SharedNetworkAgent::ipc_create_smart_offload_preview(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, const Json& request) {
  if (!member_session_authorized(product, member_session, now)) {
    return forbidden("smart_offload_product_unauthorized");
  }
  if (!smart_offload_) return StoreRefusal{503, "smart_offload_preview_unavailable"};
  return smart_offload_->create_preview(request);
}

// Passes the body on as the text that arrived, along with its idempotency key, and leaves the
// reading of both to the store.
StoreAnswer SharedNetworkAgent::ipc_record_work_observation(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, std::string_view body, std::string_view idempotency_key) {
  if (!member_session_authorized(product, member_session, now)) {
    return forbidden("work_provenance_unauthorized");
  }
  if (!work_provenance_) return StoreRefusal{503, "work_provenance_storage"};
  return work_provenance_->record_observation(body, idempotency_key, now);
}

// Another product, a bad session and an absent store all give the same 404, so the answer doesn't
// tell an outsider which of them applied.
StoreAnswer SharedNetworkAgent::ipc_compute_substitution_status(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, std::string_view session_id) {
  if (!product || *product != "ai" || !member_session_authorized(product, member_session, now) ||
      !compute_substitution_) {
    return not_found("compute_substitution_not_found");
  }
  return compute_substitution_->status_for_product(session_id, "ai");
}

// Follows the status call's rule of one 404 for each refusal made here; past it the store's own
// answer is returned unchanged.
StoreAnswer SharedNetworkAgent::ipc_start_authorized_compute_session(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, const Json& request) {
  if (!product || *product != "ai" || !member_session_authorized(product, member_session, now) ||
      !compute_substitution_) {
    return not_found("compute_substitution_not_found");
  }
  return compute_substitution_->start_authorized_session(request, now);
}

StoreAnswer SharedNetworkAgent::ipc_compute_provider_status(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, std::string_view enrollment_id) {
  if (!member_session_authorized(product, member_session, now) || !provider_enrollment_) {
    return not_found("compute_provider_not_found");
  }
  // The store looks enrollments up by id alone, so the product is compared on the receipt
  // afterwards. A receipt for another product, or one that names none, is reported as not found
  // and its content is withheld. Refusals from the store pass through as they are.
  StoreAnswer answer = provider_enrollment_->status(enrollment_id);
  if (const auto* receipt = std::get_if<Json>(&answer)) {
    const Json* named = receipt->is_object() ? receipt->as_object().find("product") : nullptr;
    if (!named || !named->is_string() || named->as_string_view() != *product) {
      return not_found("compute_provider_not_found");
    }
  }
  return answer;
}

StoreAnswer SharedNetworkAgent::ipc_register_compute_provider(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, const Json& request) {
  // The product is read from the request because no enrollment exists yet to compare with. It must
  // match the connection's, so a member can't enroll a provider in another product's name; a
  // request that isn't an object fails in the same way.
  const Json* named = request.is_object() ? request.as_object().find("product") : nullptr;
  if (!named || !named->is_string() || !product || named->as_string_view() != *product ||
      !member_session_authorized(product, member_session, now)) {
    return forbidden("compute_provider_unauthorized_adapter");
  }
  // Reached only by an authorized caller, which is why the absent store can be answered
  // differently from the 403 above.
  if (!provider_enrollment_) return not_found("compute_provider_not_found");
  return provider_enrollment_->register_provider(request, now);
}

StoreAnswer SharedNetworkAgent::ipc_transition_compute_provider(
    std::optional<std::string_view> product, std::optional<std::string_view> member_session,
    std::uint64_t now, const Json& request) {
  if (!member_session_authorized(product, member_session, now) || !provider_enrollment_) {
    return not_found("compute_provider_not_found");
  }
  const Json* id = request.is_object() ? request.as_object().find("enrollment_id") : nullptr;
  if (!id || !id->is_string()) return not_found("compute_provider_not_found");
  // Asks for the status first to prove that the enrollment belongs to the caller's product. Its
  // refusal is returned unchanged, so another product's enrollment looks the same as one that
  // doesn't exist.
  StoreAnswer status =
      ipc_compute_provider_status(product, member_session, now, id->as_string_view());
  if (std::holds_alternative<StoreRefusal>(status)) return status;
  return provider_enrollment_->transition(request, now);
}

// ---- Coverage relay

namespace {

using coverage_relay::CoverageRelayError;
using network_reserve_store::NetworkReserveStoreError;

// Used for Quarn reads and for the native path. Store errors without a relay counterpart become
// "unavailable", and so does any kind added later, through the default.
CoverageRelayError relay_error(NetworkReserveStoreError error) {
  switch (error) {
    case NetworkReserveStoreError::MissingAsset:
      return CoverageRelayError::Missing;
    case NetworkReserveStoreError::AssetMismatch:
      return CoverageRelayError::DigestMismatch;
    case NetworkReserveStoreError::Replay:
      return CoverageRelayError::Replay;
    case NetworkReserveStoreError::Admission:
    case NetworkReserveStoreError::Broker:
      return CoverageRelayError::Invalid;
    default:
      return CoverageRelayError::Unavailable;
  }
}

bool relay_product(std::string_view product) { return product == "ai" || product == "quarn"; }

}  // namespace

// Has three outcomes: an error if the compute state fails its checks, an empty value if there is
// no owner or native authority isn't selected, and the owner if it is. The plain read requires the
// empty one and the owned calls require the owner, so a given state admits one of the two paths
// and never both.
coverage_relay::RelayResult<std::optional<CommonComputeResourceOwner>>
SharedNetworkAgent::native_relay_owner() {
  std::optional<CommonComputeResourceOwner> owner;
  try {
    owner = common_compute_resource_owner();
  } catch (const RegistrationFailure&) {
    return CoverageRelayError::Unavailable;
  }
  if (!owner) return std::optional<CommonComputeResourceOwner>();
  physical_resources::ResourceError error = physical_resources::ResourceError::Storage;
  const auto selected = owner->native_authority_selected(error);
  if (!selected) return CoverageRelayError::Unavailable;
  if (!*selected) return std::optional<CommonComputeResourceOwner>();
  return owner;
}

coverage_relay::RelayResult<std::string> SharedNetworkAgent::ipc_read_coverage_relay_object(
    const coverage_relay::CoverageRelayObjectRequest& request) {
  auto owner = native_relay_owner();
  if (const auto* error = std::get_if<CoverageRelayError>(&owner)) return *error;
  // Under native authority a read has to carry an admission, which this call doesn't have, so it
  // is refused here and must go through the owned variant.
  if (std::get<std::optional<CommonComputeResourceOwner>>(owner)) {
    return CoverageRelayError::Unavailable;
  }
  if (!relay_product(request.product_namespace)) return CoverageRelayError::CrossIdentity;
  auto read = reserve_->read_exact_transport_for(request, false, nullptr);
  if (auto* bytes = std::get_if<std::string>(&read)) return std::move(*bytes);
  const NetworkReserveStoreError error = std::get<NetworkReserveStoreError>(read);
  // Quarn objects come from the reserve alone. The AI branch below can fall back to another source
  // and groups the errors differently: an admission or broker error is a replay there, but invalid
  // for Quarn.
  if (request.product_namespace == "quarn") return relay_error(error);
  switch (error) {
    case NetworkReserveStoreError::MissingAsset:
      // An AI object the reserve doesn't hold may still be one of the bound content's, so the
      // content authority is asked. The other errors don't fall back, as they say that something
      // is wrong with the request or the stored object.
      if (!content_authority_) return CoverageRelayError::Unavailable;
      return content_authority_->read_exact_ai_coverage_object(request);
    case NetworkReserveStoreError::AssetMismatch:
      return CoverageRelayError::DigestMismatch;
    case NetworkReserveStoreError::Replay:
    case NetworkReserveStoreError::Admission:
    case NetworkReserveStoreError::Broker:
      return CoverageRelayError::Replay;
    default:
      return CoverageRelayError::Unavailable;
  }
}

// The read under native authority. The admission must belong to the verified owner and must allow
// an object of the requested size before the reserve is touched.
coverage_relay::RelayResult<coverage_relay::CoverageRelayObjectBytes>
SharedNetworkAgent::ipc_read_coverage_relay_object_owned(
    const coverage_relay::CoverageRelayObjectRequest& request,
    std::shared_ptr<const coverage_relay::CoverageRelayAdmission> admission) {
  auto owner = native_relay_owner();
  if (const auto* error = std::get_if<CoverageRelayError>(&owner)) return *error;
  const auto& native = std::get<std::optional<CommonComputeResourceOwner>>(owner);
  if (!native || !admission || !admission->belongs_to_owner(*native)) {
    return CoverageRelayError::Unavailable;
  }
  const auto permitted = admission->require_object(request.bytes);
  if (const auto* error = std::get_if<CoverageRelayError>(&permitted)) return *error;
  if (!relay_product(request.product_namespace)) return CoverageRelayError::CrossIdentity;
  // The reserve borrows the admission for the length of the call while this method still holds it.
  auto read = reserve_->read_exact_transport_for(request, true, admission.get());
  if (const auto* error = std::get_if<NetworkReserveStoreError>(&read)) return relay_error(*error);
  // The admission moves into the result, so it lives as long as the bytes it covers and isn't
  // given up when this method returns.
  return coverage_relay::CoverageRelayObjectBytes::native(std::get<std::string>(std::move(read)),
                                                          std::move(admission));
}

coverage_relay::RelayResult<coverage_relay::CoverageRelayObjectBytes>
SharedNetworkAgent::ipc_admit_coverage_relay_seed_owned(
    const coverage_relay::CoverageRelayObjectRequest& request,
    const coverage_relay::CoverageRelaySeedJob& job, std::string_view seed,
    std::shared_ptr<const coverage_relay::CoverageRelayAdmission> admission) {
  auto owner = native_relay_owner();
  if (const auto* error = std::get_if<CoverageRelayError>(&owner)) return *error;
  const auto& native = std::get<std::optional<CommonComputeResourceOwner>>(owner);
  // The seed must have exactly the size that the request names. Since the two are equal, the
  // admission below can be asked with either.
  if (!native || !admission || seed.size() != request.bytes ||
      !admission->belongs_to_owner(*native)) {
    return CoverageRelayError::Unavailable;
  }
  const auto permitted = admission->require_object(seed.size());
  if (const auto* error = std::get_if<CoverageRelayError>(&permitted)) return *error;
  auto bytes = admit_relay_seed_inner(request, job, seed, admission.get());
  if (const auto* error = std::get_if<CoverageRelayError>(&bytes)) return *error;
  return coverage_relay::CoverageRelayObjectBytes::native(std::get<std::string>(std::move(bytes)),
                                                          std::move(admission));
}

// Stores a seed, or accepts it if it is already there, and returns the bytes that the reserve
// holds. The caller has checked the owner and the admission; this part compares job, request and
// seed.
coverage_relay::RelayResult<std::string> SharedNetworkAgent::admit_relay_seed_inner(
    const coverage_relay::CoverageRelayObjectRequest& request,
    const coverage_relay::CoverageRelaySeedJob& job, std::string_view seed,
    const coverage_relay::CoverageRelayAdmission* admission) {
  // The job must describe exactly one object and agree with the request on placement, revision,
  // product, digest, transport and size. The count is tested before `front()`, which must not be
  // called on an empty list.
  if (job.placement_id != request.placement_id || job.revision_id != request.revision_id ||
      job.product_namespace != request.product_namespace || job.objects.size() != 1 ||
      job.objects.front().sha256 != request.sha256 ||
      job.objects.front().transport_id != request.transport_id ||
      job.objects.front().bytes != request.bytes) {
    return CoverageRelayError::CrossIdentity;
  }
  // Makes a repeated seed harmless: if the object is held and equal, it is returned without a
  // second admission, and if it differs the seed is refused and the held bytes stay. A failed read
  // of any kind leads on to the admission, whose own error is then reported.
  auto held = reserve_->read_exact_transport_for(request, true, admission);
  if (auto* bytes = std::get_if<std::string>(&held)) {
    if (*bytes != seed) return CoverageRelayError::DigestMismatch;
    return std::move(*bytes);
  }
  auto admitted = reserve_->admit_with_custody(job, request.transport_id, seed, true,
                                               request.now_unix, admission);
  if (const auto* error = std::get_if<NetworkReserveStoreError>(&admitted)) {
    return relay_error(*error);
  }
  // Reads the object back instead of returning `seed`, so success means that the reserve can
  // deliver what it has just taken in.
  auto again = reserve_->read_exact_transport_for(request, true, admission);
  if (const auto* error = std::get_if<NetworkReserveStoreError>(&again)) return relay_error(*error);
  return std::get<std::string>(std::move(again));
}

}  // namespace vellox_razod_agent::network_runtime
