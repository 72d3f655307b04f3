/*
 * Maps the resolution envelope, its payload and its distribution policy to and from JSON, computes
 * their ids and applies the payload rules. The read functions test types and enum names;
 * ResolutionPayload::validate then runs the rules in a fixed order, and the first broken one is
 * thrown as a ResolutionFailure. The ids are SHA-256 digests of canonical JSON with the id itself
 * left out, so a change to a to_json function changes ids and signed bytes as well. An envelope
 * that has passed can be condensed into the agent's ResolvedPull.
 */
#include "vellox-razod-agent/src/documents/resolution/resolution.hpp"

#include <algorithm>
#include <array>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"

namespace vellox_razod_agent::resolution {
namespace {

namespace document = transport::document;
using E = ResolutionError;

[[noreturn]] void fail(ResolutionError error) { throw ResolutionFailure(error); }

constexpr std::size_t MAX_TEXT_BYTES = MAX_RESOLUTION_BYTES - 1;

// Indexed by the numeric value of ResolutionError, like NAMES below. An enumerator added or moved
// has to be matched at the same position in both tables.
constexpr std::array<std::string_view, 9> CODES = {
    "resolution_too_large",      "resolution_invalid_json",    "resolution_noncanonical",
    "resolution_invalid_schema", "resolution_invalid_binding", "resolution_invalid_policy",
    "resolution_invalid_time",   "resolution_unknown_key",     "resolution_invalid_signature"};
constexpr std::array<std::string_view, 9> NAMES = {
    "TooLarge",      "InvalidJson", "NonCanonical", "InvalidSchema",   "InvalidBinding",
    "InvalidPolicy", "InvalidTime", "UnknownKey",   "InvalidSignature"};

// These tables serve both directions: json_text picks the name at the enumerator's value, and
// read_enum casts the name's position back. Their order must therefore follow the enumerators.
constexpr std::array<std::string_view, 1> ALGORITHMS = {"ed25519"};
constexpr std::array<std::string_view, 3> DISTRIBUTION_CLASSES = {
    "public-redistributable", "origin-only", "organization-private"};
constexpr std::array<std::string_view, 3> REDISTRIBUTIONS = {"public", "origin-only",
                                                             "organization"};
// The order here also decides which permitted_sources lists are accepted, since validate_policy
// wants them strictly ascending by enumerator.
constexpr std::array<std::string_view, 6> SOURCE_CLASSES = {
    "origin", "peer", "lan", "organization-seed", "managed-seed", "relay"};
constexpr std::array<std::string_view, 3> DISCOVERY_SCOPES = {"public", "organization", "disabled"};
constexpr std::array<std::string_view, 3> SEEDING_SCOPES = {"public", "organization", "disabled"};
constexpr std::array<std::string_view, 2> RETENTION_SCOPES = {"persistent-cache", "session-only"};
constexpr std::array<std::string_view, 2> AUDIT_SCOPES = {"standard", "required"};

constexpr std::string_view QUARN_RUNTIME_PUBLISHER = "nvidia";
constexpr std::string_view QUARN_MODULE_PUBLISHER = "vellox-quarn";
constexpr std::string_view QUARN_MODULE_LICENSE = "vellox-quarn-own-neural-free-v1";
// Inclusive limit: a runtime manifest of 32768 bytes passes and one of 32769 is refused.
constexpr std::uint64_t MAX_QUARN_MANIFEST_SIZE = 32768;

bool hex64(std::string_view text) { return document::is_lower_hex(text, 64); }

template <class T, std::size_t N>
std::optional<T> read_enum(const base::Json* value, const std::array<std::string_view, N>& names) {
  // The position in the table becomes the enumerator, so "organization" in REDISTRIBUTIONS, at
  // index 2, gives the Redistribution with value 2. A text outside the table gives nullopt, which
  // the readers treat as a failed read.
  const std::optional<std::size_t> index = document::read_enum(value, names);
  if (!index) return std::nullopt;
  return static_cast<T>(*index);
}

bool license_text(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  // The ranges are spelled out so that the result does not depend on the locale. "Apache-2.0"
  // passes, while "MIT OR Apache-2.0" fails on its spaces.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

bool region_code(std::string_view text) {
  // The size test comes first and guards both index reads. This is a test of form, not of
  // existence: "DE" and "ZZ" pass, "de" and "DEU" do not.
  return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

bool holds(const std::vector<AuthorizedSourceClass>& sources, AuthorizedSourceClass source) {
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}

std::string digest_without(base::Json value, std::string_view member) {
  // The value was taken by copy, so the erase leaves the caller's JSON alone. The member has to go
  // because a digest cannot cover itself.
  value.as_object().erase(member);
  return base::sha256_hex(base::as_bytes(canonical_json(value)));
}

// Rules 2 to 4 of the payload: the policy on its own and under its class.
void validate_policy(const DistributionPolicy& policy) {
  // Calling refuse() throws, so each later line may rely on the checks before it.
  const auto refuse = [] { fail(E::InvalidPolicy); };
  if (!hex64(policy.policy_id)) refuse();
  if (!is_identifier(policy.publisher_id, 200)) refuse();
  if (policy.scope_id && !is_identifier(*policy.scope_id, 200)) refuse();
  const std::array<const std::optional<std::string>*, 3> digests = {
      &policy.model_card_sha256, &policy.module_manifest_sha256, &policy.runtime_catalog_sha256};
  // Counts the evidence digests and checks the form of those present. Two digests give 2 and none
  // gives 0, and both are refused below; which digest it must be depends on the provider and is
  // left to validate_binding.
  std::size_t present = 0;
  for (const std::optional<std::string>* digest : digests) {
    if (digest->has_value()) {
      ++present;
      if (!hex64(**digest)) refuse();
    }
  }
  if (present != 1) refuse();
  if (!license_text(policy.license_id)) refuse();
  if (!hex64(policy.license_evidence_id)) refuse();
  const std::vector<AuthorizedSourceClass>& sources = policy.permitted_sources;
  if (sources.empty() || sources.size() > 6) refuse();
  for (std::size_t i = 1; i < sources.size(); ++i) {
    // Strictly ascending order also rules out duplicates and leaves one spelling for each set of
    // sources. With origin as 0 and peer as 1, origin then peer passes, while peer then origin, or
    // origin twice, is refused.
    if (!(sources[i - 1] < sources[i])) refuse();
  }
  // As with the sources, a fixed order gives one spelling, and so one policy_id, for the same set
  // of regions: "DE", "FR" passes and "FR", "DE" does not.
  if (policy.allowed_regions.size() > 64 || !strictly_ordered(policy.allowed_regions)) refuse();
  if (!std::all_of(policy.allowed_regions.begin(), policy.allowed_regions.end(), region_code)) {
    refuse();
  }

  using S = AuthorizedSourceClass;
  switch (policy.distribution_class) {
    case DistributionClass::PublicRedistributable:
      // A public policy has no scope and no gate and must permit the origin itself. Organization
      // seeds are barred, whereas peer, lan, managed-seed and relay may be listed or left out, and
      // the audit level is free.
      if (policy.scope_id || policy.gated || policy.redistribution != Redistribution::Public ||
          policy.discovery != DiscoveryScope::Public || policy.seeding != SeedingScope::Public ||
          policy.retention != RetentionScope::PersistentCache || !holds(sources, S::Origin) ||
          holds(sources, S::OrganizationSeed)) {
        refuse();
      }
      break;
    case DistributionClass::OriginOnly:
      // The source list must be exactly the origin, with discovery and seeding off. Gating,
      // retention and audit are left open here; for Quarn pulls validate_binding narrows the first
      // two.
      if (policy.scope_id || policy.redistribution != Redistribution::OriginOnly ||
          policy.discovery != DiscoveryScope::Disabled ||
          policy.seeding != SeedingScope::Disabled || sources != std::vector<S>{S::Origin}) {
        refuse();
      }
      break;
    case DistributionClass::OrganizationPrivate:
      // The scope is required here and refused in the other two classes. Origin and organization
      // seeds must both be permitted, managed seeds must not, and audit has to be required; a
      // gated policy is accepted.
      if (!policy.scope_id || policy.redistribution != Redistribution::Organization ||
          policy.discovery != DiscoveryScope::Organization ||
          policy.seeding != SeedingScope::Organization ||
          policy.retention != RetentionScope::PersistentCache ||
          policy.audit != AuditScope::Required || !holds(sources, S::Origin) ||
          !holds(sources, S::OrganizationSeed) || holds(sources, S::ManagedSeed)) {
        refuse();
      }
      break;
  }
  // Comes last, as it serializes and hashes the whole policy. If a single member differs from what
  // was hashed, for example gated turned from false to true, the digest no longer matches and the
  // policy is refused.
  if (policy.computed_policy_id() != policy.policy_id) refuse();
}

// Rules 5 and 6: the plans and the policy fit the kind of pull.
void validate_binding(const ResolutionPayload& payload) {
  const auto refuse = [] { fail(E::InvalidBinding); };
  const state::PullSource& source = payload.request.source;
  const transport::TransportPlan& plan = payload.transport;
  const origin::OriginPlan& origin = payload.origin;
  const DistributionPolicy& policy = payload.policy;
  // The provider picks the branch, and each branch demands its own evidence digest: the runtime
  // catalog for a runtime, the module manifest for a module, the model card for everything else.
  if (source.provider == state::QUARN_RUNTIME_PROVIDER) {
    if (!origin::runtime_origin(origin, plan)) refuse();
    // A runtime is requested by its artifact digest, so the resolved commit has to be that same
    // digest.
    if (origin.resolved_commit != source.requested_revision) refuse();
    if (policy.model_card_sha256 || policy.module_manifest_sha256 ||
        !policy.runtime_catalog_sha256) {
      refuse();
    }
    // Ties the policy to the delivered content: the digest in the policy must be that of the first
    // asset. The presence check above has to come first, because the optional is dereferenced
    // here.
    if (plan.assets.front().sha256 != *policy.runtime_catalog_sha256) refuse();
    if (plan.artifacts.front().manifest_size > MAX_QUARN_MANIFEST_SIZE) refuse();
    if (policy.publisher_id != QUARN_RUNTIME_PUBLISHER ||
        policy.distribution_class != DistributionClass::OriginOnly) {
      refuse();
    }
    if (policy.gated || policy.retention != RetentionScope::PersistentCache) refuse();
  } else if (source.provider == state::QUARN_MODULE_PROVIDER) {
    if (!origin::module_origin(origin, plan)) refuse();
    if (origin.resolved_commit != source.requested_revision) refuse();
    if (!policy.module_manifest_sha256 || policy.model_card_sha256 ||
        policy.runtime_catalog_sha256) {
      refuse();
    }
    // For a module the manifest doubles as the licence evidence, so both digests must be the same.
    if (policy.license_evidence_id != *policy.module_manifest_sha256) refuse();
    const bool legacy = origin::legacy_module_transport(origin.resolved_commit, plan);
    // The legacy test short-circuits, so front() is read just for the legacy layout, which carries
    // one asset. That asset must be the manifest named by the policy.
    if (legacy && plan.assets.front().sha256 != *policy.module_manifest_sha256) refuse();
    if (policy.publisher_id != QUARN_MODULE_PUBLISHER) refuse();
    // The layout fixes the class: a legacy module stays origin-only and any other accepted module
    // must be public. A shared module under an origin-only policy is refused, and so is the
    // reverse.
    if (policy.distribution_class !=
        (legacy ? DistributionClass::OriginOnly : DistributionClass::PublicRedistributable)) {
      refuse();
    }
    if (policy.license_id != QUARN_MODULE_LICENSE) refuse();
    if (policy.gated || policy.retention != RetentionScope::PersistentCache) refuse();
  } else {
    if (!policy.model_card_sha256 || policy.module_manifest_sha256 ||
        policy.runtime_catalog_sha256) {
      refuse();
    }
    if (origin.provider != origin::OriginProvider::HuggingFace) refuse();
  }
  if (origin.repository != source.repository) refuse();
  // Applies when the request names a full 40-digit lowercase hex commit: the origin must then have
  // resolved to that very commit. Another kind of revision, such as a branch name, has nothing to
  // compare here and passes; the two Quarn branches have already required equality.
  if (document::is_lower_hex(source.requested_revision, 40) &&
      (origin.resolved_commit.size() != 40 ||
       origin.resolved_commit != source.requested_revision)) {
    refuse();
  }
}

// Rule 7: the validity window at `now`.
void validate_window(std::uint64_t issued, std::uint64_t expires, std::uint64_t now) {
  // The latest time for which adding the clock allowance does not wrap around. Testing now against
  // it first keeps the sum at the end of the condition valid.
  constexpr std::uint64_t LATEST_NOW = UINT64_MAX - RESOLUTION_CLOCK_ALLOWANCE;
  // The order matters for unsigned values: expires < issued is tested before the subtraction,
  // which would otherwise wrap to a huge lifetime. The end is exclusive and the start has leeway:
  // issued at 1000 and expiring at 1100, now = 1099 is still in time and now = 1100 is not, while
  // an issue time ahead of now passes up to the allowance.
  if (now > LATEST_NOW || expires < issued || expires - issued > MAX_RESOLUTION_LIFETIME ||
      expires == issued || now >= expires || issued > now + RESOLUTION_CLOCK_ALLOWANCE) {
    fail(E::InvalidTime);
  }
}

}  // namespace

std::string_view code(ResolutionError error) noexcept {
  return CODES[static_cast<std::size_t>(error)];
}
std::string_view debug_name(ResolutionError error) noexcept {
  return NAMES[static_cast<std::size_t>(error)];
}

// The stable code text becomes what(), so a handler that knows just std::runtime_error still sees
// which rule failed; code_ keeps the enumerator for callers that branch on it.
ResolutionFailure::ResolutionFailure(ResolutionError error)
    : std::runtime_error(std::string(resolution::code(error))), code_(error) {}

std::string_view json_text(ResolutionAlgorithm value) noexcept {
  return ALGORITHMS[static_cast<std::size_t>(value)];
}
std::string_view json_text(DistributionClass value) noexcept {
  return DISTRIBUTION_CLASSES[static_cast<std::size_t>(value)];
}
std::string_view json_text(Redistribution value) noexcept {
  return REDISTRIBUTIONS[static_cast<std::size_t>(value)];
}
std::string_view json_text(AuthorizedSourceClass value) noexcept {
  return SOURCE_CLASSES[static_cast<std::size_t>(value)];
}
std::string_view json_text(DiscoveryScope value) noexcept {
  return DISCOVERY_SCOPES[static_cast<std::size_t>(value)];
}
std::string_view json_text(SeedingScope value) noexcept {
  return SEEDING_SCOPES[static_cast<std::size_t>(value)];
}
std::string_view json_text(RetentionScope value) noexcept {
  return RETENTION_SCOPES[static_cast<std::size_t>(value)];
}
std::string_view json_text(AuditScope value) noexcept {
  return AUDIT_SCOPES[static_cast<std::size_t>(value)];
}

bool is_identifier(std::string_view text, std::size_t max_bytes) noexcept {
  return document::is_identifier(text, max_bytes);
}
bool strictly_ordered(std::span<const std::string> texts) noexcept {
  return document::strictly_ordered(texts);
}

std::string canonical_json(const base::Json& value) {
  // The last two arguments name the errors for text over the limit and for a value with no
  // canonical form, so callers here see a ResolutionFailure in both cases.
  return document::canonical_text<ResolutionFailure>(value, MAX_TEXT_BYTES, E::TooLarge,
                                                     E::InvalidSchema);
}

// ---- JSON forms ---------------------------------------------------------------------------------

base::Json DistributionPolicy::to_json() const {
  base::Json value = base::Json::object();
  value["policy_id"] = policy_id;
  value["distribution_class"] = json_text(distribution_class);
  value["publisher_id"] = publisher_id;
  // An empty scope is written as null, while the absent digests below are left out altogether.
  // Both choices enter the policy_id digest, so changing either would invalidate policy ids
  // computed before.
  value["scope_id"] = scope_id ? base::Json(*scope_id) : base::Json(nullptr);
  if (model_card_sha256) value["model_card_sha256"] = *model_card_sha256;
  if (module_manifest_sha256) value["module_manifest_sha256"] = *module_manifest_sha256;
  if (runtime_catalog_sha256) value["runtime_catalog_sha256"] = *runtime_catalog_sha256;
  value["license_id"] = license_id;
  value["license_evidence_id"] = license_evidence_id;
  value["gated"] = gated;
  value["redistribution"] = json_text(redistribution);
  base::JsonArray sources;
  for (const AuthorizedSourceClass source : permitted_sources)
    sources.emplace_back(json_text(source));
  value["permitted_sources"] = base::Json(std::move(sources));
  value["discovery"] = json_text(discovery);
  value["seeding"] = json_text(seeding);
  value["retention"] = json_text(retention);
  value["audit"] = json_text(audit);
  value["allowed_regions"] = document::string_array(allowed_regions);
  return value;
}

std::optional<DistributionPolicy> DistributionPolicy::read(const base::Json& value) {
  // The get() calls below use positions in this list, so a member inserted in the middle shifts
  // the indexes after it. The entries marked true are the ones read as optional strings.
  const auto record = document::Record::open(value, {{"policy_id"},
                                                     {"distribution_class"},
                                                     {"publisher_id"},
                                                     {"scope_id", true},
                                                     {"model_card_sha256", true},
                                                     {"module_manifest_sha256", true},
                                                     {"runtime_catalog_sha256", true},
                                                     {"license_id"},
                                                     {"license_evidence_id"},
                                                     {"gated"},
                                                     {"redistribution"},
                                                     {"permitted_sources"},
                                                     {"discovery"},
                                                     {"seeding"},
                                                     {"retention"},
                                                     {"audit"},
                                                     {"allowed_regions"}});
  if (!record) return std::nullopt;
  DistributionPolicy policy;
  auto policy_id = document::read_string(record->get(0));
  const auto distribution = read_enum<DistributionClass>(record->get(1), DISTRIBUTION_CLASSES);
  auto publisher = document::read_string(record->get(2));
  // An empty optional alone cannot tell an absent member from one of the wrong type, so each
  // optional read reports success through its own flag.
  bool ok[4] = {false, false, false, false};
  policy.scope_id = document::read_optional_string(record->get(3), ok[0]);
  policy.model_card_sha256 = document::read_optional_string(record->get(4), ok[1]);
  policy.module_manifest_sha256 = document::read_optional_string(record->get(5), ok[2]);
  policy.runtime_catalog_sha256 = document::read_optional_string(record->get(6), ok[3]);
  auto license = document::read_string(record->get(7));
  auto evidence = document::read_string(record->get(8));
  const auto gated = document::read_bool(record->get(9));
  const auto redistribution = read_enum<Redistribution>(record->get(10), REDISTRIBUTIONS);
  const base::Json* sources = record->get(11);
  const auto discovery = read_enum<DiscoveryScope>(record->get(12), DISCOVERY_SCOPES);
  const auto seeding = read_enum<SeedingScope>(record->get(13), SEEDING_SCOPES);
  const auto retention = read_enum<RetentionScope>(record->get(14), RETENTION_SCOPES);
  const auto audit = read_enum<AuditScope>(record->get(15), AUDIT_SCOPES);
  auto regions = document::read_strings(record->get(16));
  // Everything is tested before the first dereference below, and the null test on sources stands
  // before is_array() for the same reason.
  if (!policy_id || !distribution || !publisher || !ok[0] || !ok[1] || !ok[2] || !ok[3] ||
      !license || !evidence || !gated || !redistribution || sources == nullptr ||
      !sources->is_array() || !discovery || !seeding || !retention || !audit || !regions) {
    return std::nullopt;
  }
  // One unknown source name rejects the whole policy. Order, duplicates and an empty list are not
  // judged here but in validate_policy.
  for (const base::Json& source : sources->as_array()) {
    const auto read = read_enum<AuthorizedSourceClass>(&source, SOURCE_CLASSES);
    if (!read) return std::nullopt;
    policy.permitted_sources.push_back(*read);
  }
  policy.policy_id = std::move(*policy_id);
  policy.distribution_class = *distribution;
  policy.publisher_id = std::move(*publisher);
  policy.license_id = std::move(*license);
  policy.license_evidence_id = std::move(*evidence);
  policy.gated = *gated;
  policy.redistribution = *redistribution;
  policy.discovery = *discovery;
  policy.seeding = *seeding;
  policy.retention = *retention;
  policy.audit = *audit;
  policy.allowed_regions = std::move(*regions);
  return policy;
}

std::string DistributionPolicy::computed_policy_id() const {
  // Hashes the typed members and not the received text, so the stored policy_id has no influence
  // on the result.
  return digest_without(to_json(), "policy_id");
}

base::Json ResolutionPayload::to_json() const {
  base::Json value = base::Json::object();
  value["resolution_id"] = resolution_id;
  value["request"] = request.to_json();
  value["transport"] = transport.to_json();
  value["origin"] = origin.to_json();
  value["policy"] = policy.to_json();
  value["issued_unix"] = issued_unix;
  value["expires_unix"] = expires_unix;
  return value;
}

std::optional<ResolutionPayload> ResolutionPayload::read(const base::Json& value) {
  const auto record = document::Record::open(value, {{"resolution_id"},
                                                     {"request"},
                                                     {"transport"},
                                                     {"origin"},
                                                     {"policy"},
                                                     {"issued_unix"},
                                                     {"expires_unix"}});
  if (!record) return std::nullopt;
  auto id = document::read_string(record->get(0));
  // The nested readers take references, so these dereferences count on Record::open having refused
  // a value that lacks one of the members listed above.
  auto request = state::PullCommand::read(*record->get(1));
  auto plan = transport::TransportPlan::read(*record->get(2));
  // The local variable shares its name with the namespace; this compiles because a name before ::
  // is looked up among namespaces and types, not variables.
  auto origin = origin::OriginPlan::read(*record->get(3));
  auto policy = DistributionPolicy::read(*record->get(4));
  const auto issued = document::read_u64(record->get(5));
  const auto expires = document::read_u64(record->get(6));
  // One failed part discards the payload, so a caller never gets a partly filled one. The
  // aggregate below lists its values in the order of the struct's members.
  if (!id || !request || !plan || !origin || !policy || !issued || !expires) return std::nullopt;
  return ResolutionPayload{std::move(*id),
                           std::move(*request),
                           std::move(*plan),
                           std::move(*origin),
                           std::move(*policy),
                           *issued,
                           *expires};
}

std::string ResolutionPayload::computed_resolution_id() const {
  // The nested policy is hashed with its policy_id in place, since just the outer id is removed. A
  // changed policy therefore changes this id too.
  return digest_without(to_json(), "resolution_id");
}

void ResolutionPayload::validate(std::uint64_t now) const {
  // 1: the parts.
  if (!request.validate()) fail(E::InvalidBinding);
  // The transport plan is checked on its own before the origin is compared with it. Failures of
  // either plan become InvalidBinding, so callers need not handle PlanDocumentFailure; other
  // exceptions pass through.
  try {
    transport.validate();
    origin.validate_against(transport);
  } catch (const transport::PlanDocumentFailure&) {
    fail(E::InvalidBinding);
  }
  // 2-4: the policy.
  validate_policy(policy);
  // 5-6: the binding to the kind of pull.
  validate_binding(*this);
  // 7: the window.
  validate_window(issued_unix, expires_unix, now);
  // 8: the identity.
  if (!hex64(resolution_id)) fail(E::InvalidSchema);
  // A malformed id was a schema error above; a well-formed one that does not match the content is
  // a binding error. Coming last, this runs after the policy, binding and time rules, so an
  // expired payload with a wrong id reports InvalidTime.
  if (computed_resolution_id() != resolution_id) fail(E::InvalidBinding);
}

base::Json ResolutionEnvelope::to_json() const {
  return document::envelope_json(format, version, key_id, json_text(algorithm), payload.to_json(),
                                 signature);
}

std::optional<ResolutionEnvelope> ResolutionEnvelope::read(const base::Json& value) {
  std::optional<document::EnvelopeMembers> members = document::open_envelope(value);
  if (!members) return std::nullopt;
  const auto algorithm = read_enum<ResolutionAlgorithm>(members->algorithm, ALGORITHMS);
  auto payload = ResolutionPayload::read(*members->payload);
  // members->read() has to succeed before the members are dereferenced below. The values of
  // format, version and key_id are not judged here, so an envelope of another version can still be
  // read.
  if (!members->read() || !algorithm || !payload) return std::nullopt;
  return ResolutionEnvelope{std::move(*members->format), *members->version,
                            std::move(*members->key_id), *algorithm,
                            std::move(*payload),         std::move(*members->signature)};
}

std::string ResolutionEnvelope::canonical_bytes() const { return canonical_json(to_json()); }

std::string ResolutionEnvelope::signing_bytes() const {
  // The signature cannot cover itself, so it is taken out of a fresh JSON copy; key_id and
  // algorithm stay in and are covered.
  base::Json unsigned_envelope = to_json();
  unsigned_envelope.as_object().erase("signature");
  std::string bytes(RESOLUTION_SIGNING_TAG);
  // The signed text is the tag, one zero byte and the canonical JSON. The tag keeps a signature
  // made for another kind of document from fitting here, and a signer must build the same bytes,
  // zero included.
  bytes.push_back('\0');
  bytes += canonical_json(unsigned_envelope);
  return bytes;
}

state::ResolvedPull ResolutionEnvelope::resolved_pull() const {
  const DistributionPolicy& policy = payload.policy;
  std::string scope;
  // The prefix keeps the classes apart, and the policy_id at the end gives each distinct policy
  // its own scope: an origin-only policy with id P gives "origin-only:P", and an organization
  // policy with scope acme gives "organization:acme:P".
  switch (policy.distribution_class) {
    case DistributionClass::PublicRedistributable:
      scope = "public:" + policy.policy_id;
      break;
    case DistributionClass::OriginOnly:
      scope = "origin-only:" + policy.policy_id;
      break;
    case DistributionClass::OrganizationPrivate:
      scope = "organization:" + policy.scope_id.value_or("") + ":" + policy.policy_id;
      break;
  }
  // Nothing is validated at this point, so call it on an envelope that has passed
  // parse_resolution_envelope. The revision and logical size come from the origin plan, the asset
  // count and physical size from the transport plan.
  return state::ResolvedPull{.resolved_revision = payload.origin.resolved_commit,
                             .transport_revision = payload.transport.revision_id,
                             .policy_scope = std::move(scope),
                             .assets = payload.transport.totals.assets,
                             .logical_bytes = payload.origin.totals.physical_bytes,
                             .physical_bytes = payload.transport.totals.physical_bytes,
                             .local_reused_bytes = 0};
}

}  // namespace vellox_razod_agent::resolution
