/*
 * Converts migration admission records to and from JSON and checks that a record's phase agrees
 * with the claim it carries. Reading and judging are separate steps: from_json() refuses wrong
 * shapes and unknown phase names but does not call validate(), so a caller that needs a consistent
 * record must run both. PHASE_TEXTS links the two directions, as phase_text() indexes it by
 * enumerator and from_json() turns a found index back into a Phase.
 */
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/migration_admission.hpp"

#include <utility>

#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/record_reading.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::migration_admission {
namespace {

using reading::members_of;
using reading::text_of;

// The order must follow the numeric values of Phase, starting at 0; moving an entry would change
// the meaning of records already written.
constexpr std::array<std::string_view, 3> PHASE_TEXTS = {"Admitted", "Recovered", "Transferred"};

}  // namespace

std::string_view phase_text(Phase phase) { return PHASE_TEXTS[static_cast<std::size_t>(phase)]; }

base::Json InstalledState6Projection::to_json() const {
  return base::JsonObject{
      {"creation_epoch", creation_epoch},
      {"context_sha256", context_sha256},
      {"infrastructure_claim_id", infrastructure_claim_id},
  };
}

// The three members must be present as text; the digest's form is not examined here.
std::optional<InstalledState6Projection> InstalledState6Projection::from_json(
    const base::Json& value) {
  const base::Json* epoch = nullptr;
  const base::Json* context = nullptr;
  const base::Json* claim = nullptr;
  if (!members_of(value, {"creation_epoch", "context_sha256", "infrastructure_claim_id"},
                  {&epoch, &context, &claim})) {
    return std::nullopt;
  }
  std::optional<std::string> epoch_text = text_of(epoch);
  std::optional<std::string> context_text = text_of(context);
  std::optional<std::string> claim_text = text_of(claim);
  if (!epoch_text || !context_text || !claim_text) return std::nullopt;
  return InstalledState6Projection{.creation_epoch = std::move(*epoch_text),
                                   .context_sha256 = std::move(*context_text),
                                   .infrastructure_claim_id = std::move(*claim_text)};
}

// An empty return means the record is consistent. Mind the opposite sense of claim.validate(),
// where a false result is the refusal.
std::optional<KeeperError> AdmissionRecord::validate() const {
  // Admits only a process-scoped claim for the Ai product, without a parent CPU envelope,
  // in-process memory, localize job or GPU memory. Custody scope and boot digest must both be
  // present.
  if (!claim.validate() || !process.valid() || !reading::is_digest_text(pool_sha256) ||
      process.scope != native_process_scope::NativeScopeKind::Process ||
      claim.request.product != CommonAgentProduct::Ai || claim.request.cpu_envelope_parent ||
      claim.request.in_process_memory || claim.request.localize_job_sha256 ||
      !claim.request.resources.gpu_memory_bytes.empty() || !claim.custody_scope ||
      !claim.boot_sha256) {
    return KeeperError::Inconsistent;
  }
  const bool recovered = phase == Phase::Recovered;
  const ResourceLifecycle lifecycle =
      recovered ? ResourceLifecycle::Released : ResourceLifecycle::Active;
  // Recovered needs a Released claim at revision 4; the other phases need an Active claim at
  // revision 3. A Recovered record still at revision 3 is therefore Inconsistent.
  if (claim.lifecycle != lifecycle || claim.revision != (recovered ? 4u : 3u)) {
    return KeeperError::Inconsistent;
  }
  return std::nullopt;
}

base::Json AdmissionRecord::to_json() const {
  base::JsonArray identity;
  // Written in array order, because from_json() restores the numbers by position.
  for (const std::uint64_t number : database_identity) identity.push_back(base::Json(number));
  return base::JsonObject{
      {"pool_sha256", pool_sha256},   {"database_identity", std::move(identity)},
      {"process", process.to_json()}, {"claim", claim.to_json()},
      {"phase", phase_text(phase)},
  };
}

std::optional<AdmissionRecord> AdmissionRecord::from_json(const base::Json& value) {
  const base::Json* pool = nullptr;
  const base::Json* identity = nullptr;
  const base::Json* process = nullptr;
  const base::Json* claim = nullptr;
  const base::Json* phase = nullptr;
  // The length test for five numbers comes first, so the indexed loop below stays within the
  // array.
  if (!members_of(value, {"pool_sha256", "database_identity", "process", "claim", "phase"},
                  {&pool, &identity, &process, &claim, &phase}) ||
      !identity || !identity->is_array() || identity->as_array().size() != 5 || !process ||
      !claim || !phase || !phase->is_string()) {
    return std::nullopt;
  }
  AdmissionRecord record;
  std::optional<std::string> pool_text = text_of(pool);
  if (!pool_text) return std::nullopt;
  record.pool_sha256 = std::move(*pool_text);
  for (std::size_t i = 0; i < 5; ++i) {
    const std::optional<std::uint64_t> number = identity->as_array()[i].to_uint64();
    if (!number) return std::nullopt;
    record.database_identity[i] = *number;
  }
  std::optional<native_process_scope::NativeProcessScope> scope =
      native_process_scope::NativeProcessScope::from_json(*process);
  std::optional<ResourceClaim> carried = ResourceClaim::from_json(*claim);
  if (!scope || !carried) return std::nullopt;
  record.process = std::move(*scope);
  record.claim = std::move(*carried);
  // Names must match exactly: "Recovered" is found at index 1 and becomes Phase 1, while
  // "recovered" leaves known false and the record is refused.
  bool known = false;
  for (std::size_t i = 0; i < PHASE_TEXTS.size(); ++i) {
    if (phase->as_string_view() == PHASE_TEXTS[i]) {
      record.phase = static_cast<Phase>(i);
      known = true;
    }
  }
  if (!known) return std::nullopt;
  return record;
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::migration_admission
