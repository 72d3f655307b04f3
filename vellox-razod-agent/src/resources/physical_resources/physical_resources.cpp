/*
 * Checks, combines and converts the resource records that claims are built from. The from_json
 * readers look at shape and type only, so a record that was read still has to pass validate before
 * its limits and cross-field rules hold. A claim's validate calls those of its request and its
 * holding, then ties lifecycle, holding and custody together. The readers return nullopt for
 * malformed input, and no state is kept between calls.
 */
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

#include <initializer_list>

#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::physical_resources {
namespace {

using common_compute_runtime::members_of;
using common_compute_runtime::optional_text;

using common_compute_runtime::is_digest_text;
using native_process_scope::NativeProcessScope;

// An absent text counts as no digest, so callers that allow absence must test for presence first.
bool is_digest(const std::optional<std::string>& text) { return text && is_digest_text(*text); }

// Accepts 1 to 128 bytes of ASCII letters, digits and the four marks below. Explicit ranges keep
// the locale out of it, and a byte above 127 fails whether char is signed or not.
bool gpu_identifier_sound(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool sound = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == ':' || c == '_';
    if (!sound) return false;
  }
  return true;
}

// The count is checked first, so the loop sees at most MAX_GPUS entries.
bool gpus_sound(const PhysicalResources& set) {
  if (set.gpu_memory_bytes.size() > MAX_GPUS) return false;
  for (const auto& [id, bytes] : set.gpu_memory_bytes) {
    if (!gpu_identifier_sound(id) || bytes > SAFE_LIMIT) return false;
  }
  return true;
}

// A null pointer, meaning a missing member, and a member of the wrong type give the same nullopt,
// so callers need no null test of their own.
std::optional<std::string> text_of(const base::Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Absence is written as null and not left out, which keeps a claim's text at the same nine members
// whatever is set.
base::Json optional_json(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

// Turns the parser's exception into nullopt, so text that is not JSON and JSON of the wrong shape
// look alike to the caller. Other exceptions, such as std::bad_alloc, pass through.
template <class Record>
std::optional<Record> read_text(std::string_view text) {
  try {
    return Record::from_json(base::parse_json(text));
  } catch (const base::JsonParseError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view debug_name(ResourceError error) {
  switch (error) {
    case ResourceError::Invalid:
      return "Invalid";
    case ResourceError::Storage:
      return "Storage";
    case ResourceError::OwnerChanged:
      return "OwnerChanged";
    case ResourceError::CapacityStale:
      return "CapacityStale";
    case ResourceError::CapacityUnavailable:
      return "CapacityUnavailable";
    case ResourceError::Conflict:
      return "Conflict";
    case ResourceError::NotFound:
      return "NotFound";
    case ResourceError::InvalidTransition:
      return "InvalidTransition";
    // Leaves the switch so that the final return serves this value and gives the function a result
    // on every path.
    case ResourceError::RecoveryRequired:
      break;
  }
  return "RecoveryRequired";
}

// ResourceClaimRequest::from_json compares against these same two words, so a change of spelling
// must be made in both places.
std::string_view product_text(CommonAgentProduct product) {
  return product == CommonAgentProduct::Ai ? "ai" : "quarn";
}

// ---- Resource sets ------------------------------------------------------------------------------

bool PhysicalResources::validate() const {
  // An all-zero set passes: a released claim must hold exactly that. Refusing an empty request is
  // the job of ResourceClaimRequest::validate.
  return cpu_threads <= MAX_CPU_THREADS && ram_bytes <= SAFE_LIMIT && gpus_sound(*this);
}

bool PhysicalResources::fits(const PhysicalResources& available) const {
  if (cpu_threads > available.cpu_threads || ram_bytes > available.ram_bytes) return false;
  for (const auto& [id, bytes] : gpu_memory_bytes) {
    // A GPU that is not listed refuses the set even when zero bytes of it are asked for. Presence
    // is tested before the iterator is read.
    const auto there = available.gpu_memory_bytes.find(id);
    if (there == available.gpu_memory_bytes.end() || there->second < bytes) return false;
  }
  return true;
}

PhysicalResources PhysicalResources::subtract_claim(const PhysicalResources& available,
                                                    const PhysicalResources& held) {
  PhysicalResources rest = available;
  // Comparing first stops the unsigned subtraction from wrapping: 8 threads less 9 gives 0, not
  // 4294967295.
  rest.cpu_threads = held.cpu_threads >= rest.cpu_threads ? 0 : rest.cpu_threads - held.cpu_threads;
  rest.ram_bytes = held.ram_bytes >= rest.ram_bytes ? 0 : rest.ram_bytes - held.ram_bytes;
  // The held byte count is not looked at: a holding of 1 byte on an 8 GiB GPU takes the whole GPU
  // out of the rest. Erasing an identifier that is not there does nothing.
  for (const auto& entry : held.gpu_memory_bytes) rest.gpu_memory_bytes.erase(entry.first);
  return rest;
}

base::Json PhysicalResources::to_json() const {
  base::JsonObject gpus;
  // The map iterates in byte order of the identifiers, so equal sets give equal text however they
  // were filled.
  for (const auto& [id, bytes] : gpu_memory_bytes) gpus.insert_or_assign(id, bytes);
  return base::JsonObject{
      {"cpu_threads", cpu_threads}, {"ram_bytes", ram_bytes}, {"gpu_memory_bytes", gpus}};
}

std::optional<PhysicalResources> PhysicalResources::from_json(const base::Json& value) {
  const base::Json* threads = nullptr;
  const base::Json* ram = nullptr;
  const base::Json* gpus = nullptr;
  if (!members_of(value, {"cpu_threads", "ram_bytes", "gpu_memory_bytes"},
                  {&threads, &ram, &gpus}) ||
      !threads || !ram || !gpus || !gpus->is_object()) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> thread_count = threads->to_uint64();
  const std::optional<std::uint64_t> ram_count = ram->to_uint64();
  // The range test must come before the narrowing cast, which would turn 4294967296 into 0. A
  // count from 4097 up to UINT32_MAX still reads and is left for validate to refuse.
  if (!thread_count || *thread_count > UINT32_MAX || !ram_count) return std::nullopt;
  PhysicalResources set;
  set.cpu_threads = static_cast<std::uint32_t>(*thread_count);
  set.ram_bytes = *ram_count;
  for (const base::JsonMember& member : gpus->as_object().members()) {
    const std::optional<std::uint64_t> bytes = member.value.to_uint64();
    if (!bytes) return std::nullopt;
    set.gpu_memory_bytes.emplace(std::string(member.key), *bytes);
  }
  return set;
}

// ---- Requests -----------------------------------------------------------------------------------

base::Json CpuEnvelopeParent::to_json() const {
  return base::JsonObject{{"reservation_id", reservation_id},
                          {"programme_sha256", programme_sha256}};
}

std::optional<CpuEnvelopeParent> CpuEnvelopeParent::from_json(const base::Json& value) {
  const base::Json* id = nullptr;
  const base::Json* programme = nullptr;
  if (!members_of(value, {"reservation_id", "programme_sha256"}, {&id, &programme})) {
    return std::nullopt;
  }
  std::optional<std::string> id_text = text_of(id);
  std::optional<std::string> programme_text = text_of(programme);
  if (!id_text || !programme_text) return std::nullopt;
  return CpuEnvelopeParent{.reservation_id = std::move(*id_text),
                           .programme_sha256 = std::move(*programme_text)};
}

// Sorts a request into one of three kinds: a member of a CPU envelope, in-process memory, or
// ordinary. The parent is tested first and its branch refuses in_process_memory, so no request can
// be both. Digests and the non-zero rule come before the split, the GPU entries after it.
bool ResourceClaimRequest::validate() const {
  if (!is_digest_text(reservation_id) || !is_digest_text(context_sha256)) return false;
  if (localize_job_sha256 && !is_digest_text(*localize_job_sha256)) return false;
  // Any GPU entry makes the set non-zero, as is_zero looks at whether the map is empty and not at
  // the bytes.
  if (resources.is_zero()) return false;
  if (cpu_envelope_parent) {
    if (!is_digest_text(cpu_envelope_parent->reservation_id) ||
        !is_digest_text(cpu_envelope_parent->programme_sha256)) {
      return false;
    }
    // A member must ask for at least one thread and cannot name itself as its parent.
    if (resources.cpu_threads < 1 || cpu_envelope_parent->reservation_id == reservation_id ||
        in_process_memory) {
      return false;
    }
    // Threads alone are not enough for a member. ResourceClaim::validate demands that its holding
    // shows 0 threads, so a threads-only member would hold nothing, and a zero holding is allowed
    // only once released.
    if (resources.ram_bytes == 0 && resources.gpu_memory_bytes.empty()) return false;
    if (resources.cpu_threads > MAX_CPU_THREADS || resources.ram_bytes > SAFE_LIMIT ||
        resources.gpu_memory_bytes.size() > MAX_GPUS) {
      return false;
    }
  } else if (in_process_memory) {
    // In-process memory is RAM and nothing else, without a localize job; the next test bounds it
    // from 1 byte to SAFE_LIMIT.
    if (localize_job_sha256 || resources.cpu_threads != 0 || !resources.gpu_memory_bytes.empty()) {
      return false;
    }
    if (resources.ram_bytes < 1 || resources.ram_bytes > SAFE_LIMIT) return false;
  } else if (resources.cpu_threads > MAX_CPU_THREADS || resources.ram_bytes > SAFE_LIMIT ||
             resources.gpu_memory_bytes.size() > MAX_GPUS) {
    return false;
  }
  // Identifiers and byte counts are checked here for every kind; an in-process set has no GPU left
  // to check by now.
  return gpus_sound(resources);
}

base::Json ResourceClaimRequest::to_json() const {
  base::JsonObject object;
  // Insertion order is the order of the written text, so moving a line changes the record's bytes.
  // The optional members are left out when unset, unlike a claim's, which are written as null.
  if (in_process_memory) object.insert_or_assign("in_process_memory", true);
  if (cpu_envelope_parent) {
    object.insert_or_assign("cpu_envelope_parent", cpu_envelope_parent->to_json());
  }
  object.insert_or_assign("reservation_id", reservation_id);
  object.insert_or_assign("product", product_text(product));
  object.insert_or_assign("context_sha256", context_sha256);
  if (localize_job_sha256) object.insert_or_assign("localize_job_sha256", *localize_job_sha256);
  object.insert_or_assign("resources", resources.to_json());
  return object;
}

std::optional<ResourceClaimRequest> ResourceClaimRequest::from_json(const base::Json& value) {
  const base::Json* in_process = nullptr;
  const base::Json* parent = nullptr;
  const base::Json* id = nullptr;
  const base::Json* product = nullptr;
  const base::Json* context = nullptr;
  const base::Json* job = nullptr;
  const base::Json* resources = nullptr;
  // Only resources is dereferenced without a further test, so it alone is required here; the
  // required texts are caught when text_of returns nothing.
  if (!members_of(value,
                  {"in_process_memory", "cpu_envelope_parent", "reservation_id", "product",
                   "context_sha256", "localize_job_sha256", "resources"},
                  {&in_process, &parent, &id, &product, &context, &job, &resources}) ||
      !resources) {
    return std::nullopt;
  }
  ResourceClaimRequest request;
  // A missing flag leaves the default of false, but a null one is refused, unlike the parent and
  // the job below, where null means absent.
  if (in_process) {
    if (!in_process->is_bool()) return std::nullopt;
    request.in_process_memory = in_process->as_bool();
  }
  if (parent && !parent->is_null()) {
    request.cpu_envelope_parent = CpuEnvelopeParent::from_json(*parent);
    if (!request.cpu_envelope_parent) return std::nullopt;
  }
  std::optional<std::string> id_text = text_of(id);
  std::optional<std::string> product_name = text_of(product);
  std::optional<std::string> context_text = text_of(context);
  if (!id_text || !product_name || !context_text) return std::nullopt;
  if (*product_name == "ai") {
    request.product = CommonAgentProduct::Ai;
  } else if (*product_name == "quarn") {
    request.product = CommonAgentProduct::Quarn;
  } else {
    return std::nullopt;
  }
  request.reservation_id = std::move(*id_text);
  request.context_sha256 = std::move(*context_text);
  bool ok = true;
  // nullopt already stands for absence, so a value of the wrong type is reported through ok
  // instead.
  request.localize_job_sha256 = optional_text(job, ok);
  if (!ok) return std::nullopt;
  std::optional<PhysicalResources> set = PhysicalResources::from_json(*resources);
  if (!set) return std::nullopt;
  request.resources = std::move(*set);
  return request;
}

// ---- Claims -------------------------------------------------------------------------------------

std::string_view lifecycle_text(ResourceLifecycle lifecycle) {
  switch (lifecycle) {
    case ResourceLifecycle::Reserved:
      return "RESERVED";
    case ResourceLifecycle::Starting:
      return "STARTING";
    case ResourceLifecycle::Active:
      return "ACTIVE";
    case ResourceLifecycle::RecoveryRequired:
      return "RECOVERY_REQUIRED";
    // Falls to the final return, as in debug_name.
    case ResourceLifecycle::Released:
      break;
  }
  return "RELEASED";
}

// Searches by way of lifecycle_text, so each spelling lives in one place and the match is
// case-sensitive. A new lifecycle must be added to this list too, or claims written with it could
// not be read back.
std::optional<ResourceLifecycle> lifecycle_from_text(std::string_view text) {
  for (const ResourceLifecycle lifecycle :
       {ResourceLifecycle::Reserved, ResourceLifecycle::Starting, ResourceLifecycle::Active,
        ResourceLifecycle::RecoveryRequired, ResourceLifecycle::Released}) {
    if (text == lifecycle_text(lifecycle)) return lifecycle;
  }
  return std::nullopt;
}

// Checks the parts first, then the rules between them. Later tests lean on earlier ones: the
// holding is compared with a request already known to be valid.
bool ResourceClaim::validate() const {
  if (!request.validate() || !held.validate()) return false;
  if (!is_digest_text(owner_epoch)) return false;
  if ((boot_sha256 && !is_digest(boot_sha256)) || (custody_sha256 && !is_digest(custody_sha256))) {
    return false;
  }
  // Revisions start at 1, while an update time of 0 is allowed.
  if (revision < 1 || revision > SAFE_LIMIT || updated_unix > SAFE_LIMIT) return false;
  // A holding may be smaller than the request but never larger, and it may name no GPU that was
  // not requested.
  if (!held.fits(request.resources)) return false;
  // The two booleans must agree, which refuses both a released claim that still holds something
  // and any other claim that holds nothing.
  if ((lifecycle == ResourceLifecycle::Released) != held.is_zero()) return false;
  // Before activation neither half of the custody may be set, not even the digest alone.
  if ((lifecycle == ResourceLifecycle::Reserved || lifecycle == ResourceLifecycle::Starting) &&
      (custody_sha256 || custody_scope)) {
    return false;
  }
  // RecoveryRequired and Released carry no such demand: they may have a scope, a digest without a
  // scope, or neither.
  if (lifecycle == ResourceLifecycle::Active && !custody_scope) return false;
  if (custody_scope) {
    native_process_scope::NativeScopeError error{};
    const std::optional<std::string> digest = custody_scope->sha256(error);
    // The digest is computed afresh from the scope. An absent custody_sha256 compares unequal to
    // it, so a scope never stands without its digest, and a scope that yields no digest is
    // refused.
    if (!digest || custody_sha256 != digest) return false;
    if (request.in_process_memory &&
        custody_scope->scope != native_process_scope::NativeScopeKind::Process) {
      return false;
    }
  }
  // A member requesting 2 threads and 1024 bytes of RAM may hold those 1024 bytes, but its holding
  // must show 0 threads.
  if (request.cpu_envelope_parent && held.cpu_threads != 0) return false;
  return true;
}

base::Json ResourceClaim::to_json() const {
  return base::JsonObject{
      {"request", request.to_json()},
      {"owner_epoch", owner_epoch},
      {"boot_sha256", optional_json(boot_sha256)},
      {"lifecycle", lifecycle_text(lifecycle)},
      {"held", held.to_json()},
      {"custody_sha256", optional_json(custody_sha256)},
      {"custody_scope", custody_scope ? custody_scope->to_json() : base::Json(nullptr)},
      {"revision", revision},
      {"updated_unix", updated_unix},
  };
}

std::optional<ResourceClaim> ResourceClaim::from_json(const base::Json& value) {
  const base::Json* request = nullptr;
  const base::Json* epoch = nullptr;
  const base::Json* boot = nullptr;
  const base::Json* lifecycle = nullptr;
  const base::Json* held = nullptr;
  const base::Json* custody = nullptr;
  const base::Json* scope = nullptr;
  const base::Json* revision = nullptr;
  const base::Json* updated = nullptr;
  // The four members tested after the call are dereferenced directly below. The others may be null
  // pointers here, and are dealt with where they are read.
  if (!members_of(
          value,
          {"request", "owner_epoch", "boot_sha256", "lifecycle", "held", "custody_sha256",
           "custody_scope", "revision", "updated_unix"},
          {&request, &epoch, &boot, &lifecycle, &held, &custody, &scope, &revision, &updated}) ||
      !request || !held || !revision || !updated) {
    return std::nullopt;
  }
  ResourceClaim claim;
  std::optional<ResourceClaimRequest> parsed_request = ResourceClaimRequest::from_json(*request);
  std::optional<PhysicalResources> parsed_held = PhysicalResources::from_json(*held);
  std::optional<std::string> epoch_text = text_of(epoch);
  std::optional<std::string> lifecycle_name = text_of(lifecycle);
  if (!parsed_request || !parsed_held || !epoch_text || !lifecycle_name) return std::nullopt;
  const std::optional<ResourceLifecycle> state = lifecycle_from_text(*lifecycle_name);
  const std::optional<std::uint64_t> revision_number = revision->to_uint64();
  const std::optional<std::uint64_t> updated_number = updated->to_uint64();
  if (!state || !revision_number || !updated_number) return std::nullopt;
  claim.request = std::move(*parsed_request);
  claim.owner_epoch = std::move(*epoch_text);
  claim.lifecycle = *state;
  claim.held = std::move(*parsed_held);
  claim.revision = *revision_number;
  claim.updated_unix = *updated_number;
  bool ok = true;
  claim.boot_sha256 = optional_text(boot, ok);
  claim.custody_sha256 = optional_text(custody, ok);
  if (!ok) return std::nullopt;
  // Missing and null both mean no scope, but a scope that is present and does not parse refuses
  // the claim; dropping it would silently turn it into a claim without custody.
  if (scope && !scope->is_null()) {
    claim.custody_scope = NativeProcessScope::from_json(*scope);
    if (!claim.custody_scope) return std::nullopt;
  }
  return claim;
}

std::optional<ResourceClaimRequest> read_request(std::string_view text) {
  return read_text<ResourceClaimRequest>(text);
}

std::optional<ResourceClaim> read_claim(std::string_view text) {
  return read_text<ResourceClaim>(text);
}

std::string write_record(const base::Json& record) { return base::write_json(record); }

std::optional<ResourceError> validate_budget(const PhysicalResourceBudget& budget,
                                             std::uint64_t now) {
  // A malformed budget or clock is reported as Invalid before its age is considered.
  if (!is_digest_text(budget.owner_epoch) || now > SAFE_LIMIT || !budget.capacity.validate()) {
    return ResourceError::Invalid;
  }
  // The first comparison also keeps the subtraction from wrapping. For a budget captured at 100,
  // times 100 to 105 pass, while 99 and 106 are stale.
  if (now < budget.captured_unix || now - budget.captured_unix > BUDGET_LIFETIME_SECONDS) {
    return ResourceError::CapacityStale;
  }
  return std::nullopt;
}

// Compares the stored fields first and captures the calling process only when they agree. The
// claim is not validated here, so its in-process shape is checked again.
bool InProcessMemoryReleased::matches(const ResourceClaim& claim) const {
  const ResourceClaimRequest& request = claim.request;
  if (request.reservation_id != reservation_id || !request.in_process_memory ||
      request.resources.cpu_threads != 0 || !request.resources.gpu_memory_bytes.empty() ||
      request.resources.ram_bytes == 0 || request.localize_job_sha256) {
    return false;
  }
  // An absent digest on the claim compares unequal to the text. The digest is compared as stored
  // and not recomputed from the scope.
  if (claim.custody_sha256 != custody_sha256 || !claim.custody_scope) return false;
  native_process_scope::NativeScopeError error{};
  const std::optional<NativeProcessScope> current =
      NativeProcessScope::capture_current_process(error);
  // A failed capture counts as no match, and its error code is not passed on.
  return current && *current == *claim.custody_scope;
}

}  // namespace vellox_razod_agent::physical_resources
