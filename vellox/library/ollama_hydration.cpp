/*
 * Turns a registered member of a protected family archive back into a model Ollama can run, and
 * proves that it answers. hydrate takes the registration's mutex, then its lease in the
 * repository, and hands over to hydrate_locked, which serves a listed cache model or else checks
 * the archive, uploads the member as a blob, creates the model and compares its recipe. The result
 * is recorded in the repository and older hydrations are evicted to fit the budget.
 * verify_inference and load start from hydrate; release undoes it. A registration moves between
 * ready and hydrated, and a changed identity sets it to recovery-required, which context then
 * refuses.
 */
#include "vellox/library/ollama_hydration.hpp"

#include <fcntl.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/tools/ollama_recipe.hpp"

namespace vellox::ollama_hydration {

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;
using ollama_client::OllamaError;
using Clock = std::chrono::steady_clock;

// One MiB, used as the read buffer both for hashing files and for sending a restored member.
constexpr std::size_t DIGEST_BLOCK = 1048576;
// Two hours, because another holder may be hashing and uploading a very large member.
constexpr auto LEASE_WAIT = std::chrono::seconds(7200);
constexpr auto LEASE_POLL = std::chrono::milliseconds(100);
// heartbeat is called for every block, but the lease row is written at most once in this interval.
constexpr auto HEARTBEAT_INTERVAL = std::chrono::seconds(60);

// A missing key and a value of another type both give nullopt, so callers treat a malformed record
// like an incomplete one.
std::optional<std::string> text_of(const JsonObject& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}
// For comparisons in which a missing value has to fail: an empty text cannot equal a 64-digit hash
// or a state name.
std::string text_or_empty(const JsonObject& object, std::string_view key) {
  return text_of(object, key).value_or("");
}

// Every text under "name" and "model" of a list of model entries.
std::set<std::string> name_set(const JsonArray& models) {
  std::set<std::string> names;
  for (const Json& entry : models) {
    for (const char* key : {"name", "model"}) {
      const Json* value = entry.find(key);
      if (value != nullptr && value->is_string()) names.insert(value->as_string());
    }
  }
  return names;
}

// A missing value counts as 0 and a float is cut towards zero. Other types throw
// std::invalid_argument, which is not a VelloxError and so passes handlers for that type.
std::int64_t integer_of(const Json* value) {
  if (value == nullptr) return 0;
  if (const auto whole = value->to_int64()) return *whole;
  if (value->is_float()) return static_cast<std::int64_t>(value->as_float());
  throw std::invalid_argument("Ollama hydration byte count is malformed");
}

// Cancellation works by exception: the callback throws to stop the work, and an empty callback
// means the work is never stopped.
void run_cancel(const Cancel& cancel) {
  if (cancel) cancel();
}

std::string nonce_digest(std::string_view nonce) { return base::sha256_hex(base::as_bytes(nonce)); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// does not, giving 1. Malformed text is counted the same way, not rejected.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// An empty text is blank as well. The cast to unsigned char is needed because std::isspace is
// undefined for negative values, which bytes of non-ASCII text can have.
bool blank(std::string_view text) {
  for (const char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Returns a view into the caller's buffer, so the text passed in has to outlive the result.
std::string_view strip(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Base-10 integer text: white space around, one optional sign, digits grouped by single
// underscores between two digits.
std::optional<std::int64_t> parse_budget(std::string_view text) {
  text = strip(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // White space alone or a lone sign is not a number.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  // Ceiling for the saturating step below. With 922337203685477580 read so far, a 7 still fits and
  // gives exactly this maximum, while an 8 exceeds the limit and yields the maximum instead;
  // further digits leave it there.
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  bool previous_digit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Accepts "1_000" as 1000 but refuses "_1", "1_" and "1__0", since an underscore needs a digit
    // on both sides.
    if (c == '_') {
      if (!previous_digit || i + 1 >= text.size() ||
          !std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        return std::nullopt;
      }
      previous_digit = false;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    previous_digit = true;
    // Larger budgets than the byte counts can hold are taken as the largest count.
    value = value > (largest - (c - '0')) / 10 ? largest : value * 10 + (c - '0');
  }
  // The value never exceeds the largest positive count, so negating it cannot overflow. A negative
  // result is still a valid parse; cache_budget_bytes refuses it.
  return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

// A new hidden folder beside the archive, on its volume, for one intramodel restore.
std::filesystem::path restore_area(const std::filesystem::path& directory) {
  // When the folder is not newly made, another random name is tried, so two restores never share
  // an area.
  for (;;) {
    std::filesystem::path path =
        directory / (".ollama-intramodel-hydration-" + base::random_hex(8));
    if (base::make_directory_if_missing(path, base::PRIVATE_DIRECTORY_MODE)) return path;
  }
}

// Function-local static, so it is initialised on first use, also when several threads arrive
// together.
std::mutex& locks_guard() {
  static std::mutex guard;
  return guard;
}

}  // namespace

// Serialises work on one registration within this process; OperationLease does the same through
// the repository. Entries are never erased, so the returned reference stays valid, and the guard
// covers just the map lookup, not the time the caller holds the mutex. The mutex is not recursive:
// a thread that already holds it must not call hydrate or release for the same id.
std::mutex& registration_lock(const std::string& registration_id) {
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  const std::lock_guard guard(locks_guard());
  auto& entry = locks[registration_id];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

// Reads block by block, so memory use does not grow with the archive. System errors come out as a
// VelloxError with the original nested inside.
std::string file_sha256(const std::filesystem::path& path) {
  try {
    base::ReadableFile file = base::open_read_only(path, base::Links::Follow);
    base::Sha256 digest;
    std::vector<std::uint8_t> block(DIGEST_BLOCK);
    for (;;) {
      const std::size_t got = base::read_some(file.fd.get(), block);
      if (got == 0) break;
      digest.update(base::ByteView(block.data(), got));
    }
    return digest.finish_hex();
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("protected Ollama family cannot be hashed"));
  }
}

// All matches are collected before deciding, so a label that occurs twice is refused just like one
// that is absent.
JsonObject member_by_label(const Json& inspection, std::string_view label) {
  std::vector<const Json*> kept;
  if (const Json* members = inspection.find("members"); members != nullptr && members->is_array()) {
    for (const Json& member : members->as_array()) {
      const Json* found = member.find("label");
      if (found != nullptr && found->is_string() && found->as_string_view() == label) {
        kept.push_back(&member);
      }
    }
  }
  if (kept.size() != 1 || !kept.front()->is_object()) {
    throw VelloxError("protected Ollama member is unavailable");
  }
  const JsonObject& member = kept.front()->as_object();
  const Json* files = member.find("files");
  // A member without a "files" count is taken as a single file. A JSON true is excluded explicitly
  // so that it cannot pass for the number 1.
  const bool one_file =
      files == nullptr || (files->to_int64() && *files->to_int64() == 1 && !files->is_bool());
  if (member.contains("file_details") || !one_file) {
    throw VelloxError("Ollama hydration currently requires one GGUF file");
  }
  return member;
}

// Id "r1" with a recipe hash starting 0123456789abcdef gives "vellox-cache/r1:0123456789ab". The
// name is the same on each run for the same recipe, so a repeated hydration addresses the same
// model.
std::string internal_model_name(std::string_view registration_id, std::string_view recipe_sha256) {
  return "vellox-cache/" + std::string(registration_id) + ":" +
         std::string(recipe_sha256.substr(0, 12));
}

// ---- The operation lease ----------------------------------------------------------------------

OperationLease::OperationLease(const ollama_repository::OllamaRepository& repository,
                               const std::string& registration_id, const Cancel& cancel)
    : repository_(repository),
      cancel_(cancel),
      resource_(std::string(LEASE_PREFIX) + registration_id) {
  // Uses the steady clock, so a change of the system time neither shortens nor prolongs the wait.
  const auto deadline = Clock::now() + LEASE_WAIT;
  for (;;) {
    // Checked before each attempt, so a cancelled caller stops waiting within about one poll
    // interval plus the attempt itself.
    run_cancel(cancel_);
    if (auto token = repository_.acquire_operation(resource_)) {
      token_ = std::move(*token);
      break;
    }
    if (Clock::now() >= deadline) {
      throw VelloxError("timed out waiting for another Ollama hydration");
    }
    std::this_thread::sleep_for(LEASE_POLL);
  }
  // Counting starts when the lease is obtained, not when the wait began.
  last_heartbeat_ = Clock::now();
}

// Destructors are noexcept by default; without noexcept(false) the rethrow below would end the
// process.
OperationLease::~OperationLease() noexcept(false) {
  try {
    repository_.release_operation(resource_, token_);
  } catch (const VelloxError&) {
    // The lease expired and was cleared or taken over: nothing of ours is left to release.
  } catch (...) {
    // A failed release is reported only when no other exception is unwinding the stack; throwing a
    // second one then would call std::terminate.
    if (std::uncaught_exceptions() == 0) throw;
  }
}

// The single call for long loops: cancellation is checked every time, while the lease is renewed
// only after a full interval. A step that runs long without calling it leaves the lease untouched.
void OperationLease::heartbeat() {
  run_cancel(cancel_);
  if (Clock::now() - last_heartbeat_ >= HEARTBEAT_INTERVAL) {
    repository_.touch_operation(resource_, token_);
    last_heartbeat_ = Clock::now();
  }
}

// Waits until a hydration or release of this registration has finished. The lease is declared
// after the lock and so is given back first, while the mutex is still held.
bool delete_registration_exclusively(const ollama_repository::OllamaRepository& repository,
                                     const std::string& registration_id, const Cancel& cancel) {
  const std::lock_guard lock(registration_lock(registration_id));
  const OperationLease lease(repository, registration_id, cancel);
  return repository.delete_registration(registration_id);
}

// ---- The manager ------------------------------------------------------------------------------

OllamaHydrationManager::OllamaHydrationManager(ollama_repository::OllamaRepository repository,
                                               ManagerOptions options)
    : repository_(std::move(repository)),
      client_factory_(std::move(options.client_factory)),
      cancel_(std::move(options.cancel)) {
  if (!client_factory_) {
    client_factory_ = [](const std::string& base_url) {
      return ollama_client::OllamaClient(base_url);
    };
  }
  // The callback is replaced by one that does nothing, so later code may call cancel_ without
  // testing it.
  if (!cancel_) cancel_ = [] {};
}

// The environment is read at each call, so a change applies to the next eviction. A variable that
// is set but empty is not the default: it fails to parse and is refused.
std::int64_t OllamaHydrationManager::cache_budget_bytes() {
  const char* value = std::getenv("VELLOX_OLLAMA_CACHE_BUDGET");
  const std::string text =
      value == nullptr ? std::to_string(DEFAULT_OLLAMA_CACHE_BUDGET_BYTES) : std::string(value);
  const std::optional<std::int64_t> budget = parse_budget(text);
  if (!budget) {
    // Thrown and caught on the spot so that throw_with_nested has a current exception to attach as
    // the cause.
    try {
      throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
    } catch (const std::invalid_argument&) {
      std::throw_with_nested(VelloxError("Ollama hydration cache budget must be an integer"));
    }
  }
  // Zero is refused as well, so the cache cannot be switched off through this variable.
  if (*budget <= 0) throw VelloxError("Ollama hydration cache budget must be positive");
  return *budget;
}

// Common entry check of the public operations. It reads registration and endpoint afresh and
// accepts just the states ready and hydrated, so a registration marked recovery-required can be
// neither hydrated nor released until its state changes.
OllamaHydrationManager::Context OllamaHydrationManager::context(
    const std::string& registration_id) const {
  std::optional<JsonObject> registration = repository_.registration(registration_id, true);
  const std::string state = registration ? text_or_empty(*registration, "state") : "";
  if (!registration || (state != "hydrated" && state != "ready")) {
    throw VelloxError("Ollama registration is unavailable");
  }
  std::optional<JsonObject> endpoint =
      repository_.endpoint(text_or_empty(*registration, "endpoint_id"));
  if (!endpoint || text_or_empty(*endpoint, "state") != "connected") {
    throw VelloxError("registered Ollama endpoint is unavailable");
  }
  ollama_client::OllamaClient client = client_factory_(text_or_empty(*endpoint, "base_url"));
  return Context{std::move(*registration), std::move(*endpoint), std::move(client)};
}

// The mutex comes before the lease: threads of this process queue on the mutex and only one of
// them polls the repository. Both are held until hydrate_locked returns.
JsonObject OllamaHydrationManager::hydrate(const std::string& registration_id) {
  const std::lock_guard lock(registration_lock(registration_id));
  OperationLease lease(repository_, registration_id, cancel_);
  return hydrate_locked(registration_id, lease);
}

// Expects the caller to hold the registration's mutex and lease. The lease is passed in so that
// the long copy can renew it.
JsonObject OllamaHydrationManager::hydrate_locked(const std::string& registration_id,
                                                  OperationLease& lease) {
  Context context = this->context(registration_id);
  const JsonObject& registration = context.registration;
  const ollama_client::OllamaClient& client = context.client;

  // A cache model that is still listed under its recorded digest is served as it is.
  if (std::optional<JsonObject> existing = repository_.hydration_for_registration(registration_id);
      existing && text_or_empty(*existing, "state") == "ready") {
    // Indexed under both keys, so the recorded name is found whichever of them the server fills
    // in.
    std::map<std::string, JsonObject> index;
    for (const Json& entry : client.tags()) {
      for (const char* key : {"name", "model"}) {
        const Json* value = entry.find(key);
        if (value != nullptr && value->is_string()) index[value->as_string()] = entry.as_object();
      }
    }
    const auto current = index.find(text_or_empty(*existing, "internal_name"));
    // A recorded model that Ollama no longer lists is not an error: control falls through and the
    // model is built again from the archive.
    if (current != index.end()) {
      // A record without a digest is accepted by name alone; with one, the listed digest has to be
      // equal.
      const Json* recorded = existing->find("model_digest");
      const Json* listed = current->second.find("digest");
      if (recorded == nullptr || recorded->is_null() ||
          (listed != nullptr && *listed == *recorded)) {
        // Returns before the archive is opened, so the cost of hashing it is paid only when the
        // model has to be built.
        JsonObject hit = std::move(*existing);
        hit.insert_or_assign("cache_hit", true);
        return hit;
      }
      // The state is stored before the throw, so later calls stop in context instead of using the
      // changed model.
      repository_.set_registration_state(registration_id, "recovery-required");
      throw VelloxError("managed Ollama hydration identity changed outside Vellox");
    }
  }

  const std::filesystem::path archive_path = text_or_empty(registration, "archive_path");
  // Looks at the path itself without following it, so a link in the archive's place is noticed and
  // refused.
  const std::optional<base::FileStatus> archive_status = base::lstat_path(archive_path);
  if (!archive_status || archive_status->is_symlink() || !archive_status->is_regular()) {
    throw VelloxError("protected Ollama family archive is unavailable");
  }
  const std::filesystem::path archive = base::real_path_strict(archive_path);
  // The whole archive is hashed before it is parsed, so the inspection below reads content that
  // matched the registration.
  if (file_sha256(archive) != text_or_empty(registration, "archive_sha256")) {
    repository_.set_registration_state(registration_id, "recovery-required");
    throw VelloxError("protected Ollama family archive identity changed");
  }
  const auto [codec, inspection] = model_family_service::inspect_gguf_model_family(archive);
  const std::string label = text_or_empty(registration, "member_label");
  const JsonObject member = member_by_label(inspection, label);
  const std::string member_sha256 = text_or_empty(member, "sha256");
  // The archive can be intact while the label names other content than was registered, so the
  // member hash is compared on its own.
  if (member_sha256 != text_or_empty(registration, "member_sha256")) {
    repository_.set_registration_state(registration_id, "recovery-required");
    throw VelloxError("protected Ollama member identity changed");
  }
  const std::optional<JsonObject> recipe =
      repository_.recipe(text_or_empty(registration, "recipe_sha256"));
  const Json* source = recipe ? recipe->find("source") : nullptr;
  const Json* source_sha256 = source != nullptr ? source->find("sha256") : nullptr;
  // The recipe must name this very member as its source; otherwise the model would combine these
  // weights with settings taken from another one.
  if (!recipe || source_sha256 == nullptr || !source_sha256->is_string() ||
      source_sha256->as_string_view() != member_sha256) {
    throw VelloxError("Ollama recipe does not match the protected member");
  }
  const std::string internal_name =
      internal_model_name(registration_id, text_or_empty(registration, "recipe_sha256"));
  const std::string blob_digest = "sha256:" + member_sha256;
  const std::int64_t member_size = integer_of(member.find("size"));

  // Writes the member's bytes into the upload connection. It keeps references to locals of this
  // function, so it must not be called after hydrate_locked returns.
  const auto produce = [&](ollama_client::ConnectionWriter& destination) -> Json {
    const auto heartbeat = [&lease] { lease.heartbeat(); };
    // This codec can produce the member as a stream, so nothing is written to disk here. For other
    // codecs the member is first restored into a temporary file and then sent.
    if (codec == "generic-v1") {
      return gguf_family::stream_gguf_member(
          archive, label,
          [&destination](base::ByteView block) {
            destination.write(
                std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
          },
          heartbeat);
    }
    const std::filesystem::path root = restore_area(archive.parent_path());
    // Removes the area on every way out, including exceptions. It is declared before the file is
    // opened, so the file is closed before the tree is removed.
    struct RemoveArea {
      std::filesystem::path root;
      ~RemoveArea() {
        try {
          base::remove_tree(root);
        } catch (...) {
          // A restore area left behind is hidden and named as ours; it costs space only.
        }
      }
    } remove_area{root};
    const std::filesystem::path target = root / "member.gguf";
    const Json restored = zediduradi_bundle::restore_zediduradi_bundle(
        archive, label, target, root, {.progress = {}, .cancel = heartbeat});
    base::ReadableFile file = base::open_read_only(target, base::Links::Refuse);
    base::Sha256 digest;
    std::int64_t count = 0;
    std::vector<std::uint8_t> block(DIGEST_BLOCK);
    for (;;) {
      const std::size_t got = base::read_some(file.fd.get(), block);
      if (got == 0) break;
      heartbeat();
      destination.write(std::string_view(reinterpret_cast<const char*>(block.data()), got));
      // Hashes exactly the bytes that were sent, read back from the restored file, instead of
      // relying on the restore's own report.
      digest.update(base::ByteView(block.data(), got));
      count += static_cast<std::int64_t>(got);
    }
    // Known only after the last block, when the data is already written to the connection; the
    // exception then ends the upload before any model is created.
    if (count != member_size || digest.finish_hex() != member_sha256) {
      throw VelloxError("zediduradi Ollama hydration changed member identity");
    }
    return JsonObject{{"codec", codec},
                      {"sha256", restored.find("sha256") ? *restored.find("sha256") : Json()},
                      {"verified", restored.find("verified") ? *restored.find("verified") : Json()},
                      {"written_bytes", count}};
  };
  JsonObject upload = client.upload_blob(blob_digest, member_size, produce, 3600.0);

  client.create(internal_name, ollama_recipe::recipe_create_payload(*recipe, blob_digest));
  const JsonObject shown = client.show(internal_name);
  // Builds a recipe from what Ollama now reports, reusing the recorded name, version and source so
  // that the comparison is about how the model behaves.
  const JsonObject hydrated =
      ollama_recipe::recipe_from_show(text_or_empty(*recipe, "observed_name"), shown,
                                      text_or_empty(*recipe, "observed_runtime_version"),
                                      {.sha256 = member_sha256,
                                       .bytes = member_size,
                                       .filename = text_of(source->as_object(), "filename")});
  if (ollama_recipe::recipe_behavior_sha256(hydrated) !=
      ollama_recipe::recipe_behavior_sha256(*recipe)) {
    try {
      // The rejected model is removed so that it does not stay listed under the cache name. It has
      // not been recorded in the repository at this point.
      client.delete_model(internal_name);
    } catch (const OllamaError&) {
      // The mismatch is the failure to report; a cache model Ollama keeps is found again.
    }
    throw VelloxError("Ollama recreated model recipe does not match the protected recipe");
  }
  // Stays empty when the list shows no digest for the new model. The hydration is then still
  // recorded, but verify_inference refuses it for lack of an identity.
  std::optional<std::string> model_digest;
  for (const Json& entry : client.tags()) {
    std::string name = entry.find("name") && entry.find("name")->is_string()
                           ? entry.find("name")->as_string()
                           : "";
    if (name.empty() && entry.find("model") && entry.find("model")->is_string()) {
      name = entry.find("model")->as_string();
    }
    const Json* digest = entry.find("digest");
    if (name == internal_name && digest != nullptr && digest->is_string()) {
      model_digest = digest->as_string();
      break;
    }
  }
  // Recorded only after the recipe matched, so a ready entry stands for a model that passed the
  // comparison. The registration state follows as a second step.
  JsonObject hydration = repository_.upsert_hydration({.registration_id = registration_id,
                                                       .internal_name = internal_name,
                                                       .model_digest = model_digest,
                                                       .weight_digests = {blob_digest},
                                                       .bytes_count = member_size,
                                                       .state = "ready"});
  repository_.set_registration_state(registration_id, "hydrated");
  // This registration is excluded because its mutex is already held here: release would lock it a
  // second time, and the model just built must not be evicted anyway.
  JsonObject eviction = enforce_budget(registration_id);
  hydration.insert_or_assign("cache_hit", false);
  hydration.insert_or_assign("blob", std::move(upload));
  hydration.insert_or_assign("created", !shown.empty());
  hydration.insert_or_assign("eviction", std::move(eviction));
  return hydration;
}

// Example with a budget of 100: the new model of 60 is excluded, the others take 50 and, oldest,
// 30. The sum is 140; releasing 30 leaves 110, releasing 50 leaves 60, and the loop ends.
JsonObject OllamaHydrationManager::enforce_budget(
    const std::optional<std::string>& exclude_registration_id) {
  const std::int64_t budget = cache_budget_bytes();
  std::vector<JsonObject> listed = repository_.hydrations();
  std::int64_t used = 0;
  for (const JsonObject& hydration : listed) used += integer_of(hydration.find("bytes"));
  // Least recently used first; of equal times the larger id first.
  JsonArray evicted;
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    // Tested before each candidate, so nothing more is released once the rest fits.
    if (used <= budget) break;
    const JsonObject& hydration = *it;
    const std::string registration_id = text_or_empty(hydration, "registration_id");
    const Json* pinned = hydration.find("pinned");
    if (exclude_registration_id && registration_id == *exclude_registration_id) continue;
    if (pinned != nullptr && pinned->is_bool() && pinned->as_bool()) continue;
    // Models with open requests are passed over here, since release would throw for them and end
    // the whole eviction.
    if (integer_of(hydration.find("active_requests")) != 0) continue;
    const Context context = this->context(registration_id);
    // A model loaded in Ollama is in use or kept warm, so it is left alone even when it is the
    // oldest.
    if (name_set(context.client.running()).contains(text_or_empty(hydration, "internal_name"))) {
      continue;
    }
    // Takes the other registration's own mutex and lease, and checks pin and activity again under
    // them, since both may have changed after the list was read.
    release(registration_id, false);
    used -= integer_of(hydration.find("bytes"));
    evicted.push_back(Json(registration_id));
  }
  // over_budget can still be true: pinned, active, loaded and excluded hydrations are never
  // removed to reach the budget.
  return JsonObject{{"budget_bytes", budget},
                    {"used_bytes", used},
                    {"over_budget", used > budget},
                    {"evicted_registration_ids", Json(std::move(evicted))}};
}

// Ollama's model is deleted first and the record last. After an interruption in between, the
// record is still there and a second call can finish, because a model that is already gone is
// accepted.
JsonObject OllamaHydrationManager::release(const std::string& registration_id, bool force) {
  const std::lock_guard lock(registration_lock(registration_id));
  const OperationLease lease(repository_, registration_id, cancel_);
  const Context context = this->context(registration_id);
  const std::optional<JsonObject> hydration =
      repository_.hydration_for_registration(registration_id);
  // Nothing to release counts as success, so the call can be repeated; "present" tells the two
  // cases apart.
  if (!hydration) {
    return JsonObject{{"registration_id", registration_id}, {"released", true}, {"present", false}};
  }
  const Json* pinned = hydration->find("pinned");
  if (pinned != nullptr && pinned->is_bool() && pinned->as_bool() && !force) {
    throw VelloxError("pinned Ollama hydration cannot be released");
  }
  // Unlike the pin, open requests are not overridden by force.
  if (integer_of(hydration->find("active_requests")) != 0) {
    throw VelloxError("active Ollama hydration cannot be released");
  }
  const std::string internal_name = text_or_empty(*hydration, "internal_name");
  try {
    context.client.unload(internal_name);
  } catch (const OllamaError&) {
    // A model that cannot be unloaded is still deleted below.
  }
  try {
    context.client.delete_model(internal_name);
  } catch (const OllamaError&) {
    // A failed delete is acceptable if the model is no longer listed. If it still is, the original
    // Ollama error is thrown on and the record is kept.
    if (name_set(context.client.tags()).contains(internal_name)) throw;
  }
  if (!repository_.delete_hydration(registration_id)) {
    throw VelloxError("Ollama hydration could not be released safely");
  }
  // Set only after the record is gone, so "ready" means registered without a cache model.
  repository_.set_registration_state(registration_id, "ready");
  return JsonObject{{"registration_id", registration_id}, {"released", true}, {"present", true}};
}

// Asks the hydrated model to repeat a challenge and stores a receipt. The answer counts only if it
// is complete, matches exactly, names the expected model, and the listed digest is still the
// recorded one.
JsonObject OllamaHydrationManager::verify_inference(const std::string& registration_id,
                                                    const std::optional<std::string>& nonce) {
  // Mutex and lease are given back when hydrate returns, so the model could be replaced during the
  // inference; the digest is therefore compared again after the reply.
  const JsonObject hydration = hydrate(registration_id);
  const Context context = this->context(registration_id);
  run_cancel(cancel_);
  const Json* recorded = hydration.find("model_digest");
  if (recorded == nullptr || !recorded->is_string()) {
    throw VelloxError("Ollama inference verification has no model identity");
  }
  const std::string model_digest = recorded->as_string();
  try {
    // Called just for its check: a malformed digest throws, and the returned form is not used.
    ollama_client::normalized_digest(model_digest);
  } catch (const OllamaError&) {
    std::throw_with_nested(
        VelloxError("Ollama inference verification has an invalid model identity"));
  }
  // An empty nonce is treated like none and replaced by a random one, so each default run has its
  // own challenge.
  const std::string challenge = nonce && !nonce->empty() ? *nonce : base::random_hex(16);
  const std::string digest = nonce_digest(challenge);
  const std::string expected = "VELLOX_OK_" + digest;
  const std::string prompt =
      "Reply with exactly this verification text, without quotes or explanation:\n" + expected;
  const std::string internal_name = text_or_empty(hydration, "internal_name");
  // Temperature 0 keeps the answer as repeatable as possible. The expected text has 10 + 64 = 74
  // characters, and the limit of 128 tokens leaves room for it while ending a model that rambles.
  const JsonObject reply =
      context.client.generate(internal_name, prompt, false, Json("5m"),
                              JsonObject{{"temperature", 0}, {"num_predict", 128}});
  run_cancel(cancel_);
  const Json* response = reply.find("response");
  if (response == nullptr || !response->is_string() || blank(response->as_string_view())) {
    throw VelloxError("Ollama inference verification returned no text");
  }
  // Absent counts as false, but any other value, even a non-boolean one, makes the reply
  // incomplete.
  const auto exactly_false = [&reply](std::string_view key) {
    const Json* value = reply.find(key);
    return value == nullptr || (value->is_bool() && !value->as_bool());
  };
  const Json* done = reply.find("done");
  const Json* done_reason = reply.find("done_reason");
  const Json* eval_count = reply.find("eval_count");
  // A missing done_reason is accepted, but "length", for example, is not: the answer was cut off.
  // A positive eval_count is required as evidence that tokens were generated.
  const bool complete =
      !reply.contains("error") && done != nullptr && done->is_bool() && done->as_bool() &&
      (done_reason == nullptr ||
       (done_reason->is_string() && done_reason->as_string() == "stop")) &&
      exactly_false("cancelled") && exactly_false("canceled") && eval_count != nullptr &&
      eval_count->is_integer() && eval_count->to_int64() && *eval_count->to_int64() > 0;
  if (!complete) throw VelloxError("Ollama inference verification did not complete");
  // White space around the answer is forgiven; quotes, explanations or the text of an earlier
  // challenge are not.
  if (strip(response->as_string_view()) != expected) {
    throw VelloxError("Ollama inference verification did not answer the current challenge");
  }
  const Json* model = reply.find("model");
  if (model == nullptr || !model->is_string() || model->as_string() != internal_name) {
    throw VelloxError("Ollama inference verification used a different model");
  }
  std::vector<const Json*> matches;
  // Kept in a variable because matches holds pointers into it.
  const JsonArray listed = context.client.tags();
  for (const Json& entry : listed) {
    const Json* name = entry.find("name");
    std::string key = name != nullptr && name->is_string() ? name->as_string() : "";
    if (key.empty() && entry.find("model") && entry.find("model")->is_string()) {
      key = entry.find("model")->as_string();
    }
    if (key == internal_name) matches.push_back(&entry);
  }
  // Exactly one entry may carry the name; with none or several there is no single digest to
  // compare, and the verification fails.
  const Json* listed_digest = matches.size() == 1 ? matches.front()->find("digest") : nullptr;
  if (listed_digest == nullptr || !listed_digest->is_string() ||
      listed_digest->as_string() != model_digest) {
    throw VelloxError("Ollama inference verification model identity changed");
  }
  run_cancel(cancel_);
  JsonObject stats;
  // Keeps counters and timings such as eval_count and total_duration. The response text does not
  // go into the statistics.
  for (const auto& member : reply) {
    if (member.key.ends_with("_count") || member.key.ends_with("_duration")) {
      stats.insert_or_assign(member.key, member.value);
    }
  }
  stats.insert_or_assign("verification_contract", VERIFICATION_CONTRACT);
  stats.insert_or_assign("response_model", *model);
  stats.insert_or_assign("done_reason", done_reason != nullptr ? *done_reason : Json());
  const std::string& text = response->as_string();
  // The receipt holds hashes of the nonce and of the response instead of their text. The response
  // is hashed and counted as received, including white space that the comparison ignored.
  JsonObject receipt = repository_.record_inference(
      {.registration_id = registration_id,
       .hydration_id = text_of(hydration, "id"),
       .model_digest = model_digest,
       .request_nonce_sha256 = digest,
       .response_sha256 = base::sha256_hex(base::as_bytes(text)),
       .response_characters = static_cast<std::int64_t>(code_points(text)),
       .stats = std::move(stats)});
  return JsonObject{
      {"registration_id", registration_id}, {"verified", true}, {"receipt", std::move(receipt)}};
}

JsonObject OllamaHydrationManager::load(const std::string& registration_id) {
  JsonObject hydration = hydrate(registration_id);
  const Context context = this->context(registration_id);
  // An empty prompt makes Ollama load the model without generating text, and a keep_alive of -1
  // keeps it in memory until it is unloaded.
  JsonObject runtime =
      context.client.generate(text_or_empty(hydration, "internal_name"), "", false, Json(-1));
  return JsonObject{{"registration_id", registration_id},
                    {"hydration", std::move(hydration)},
                    {"loaded", true},
                    {"runtime", std::move(runtime)}};
}

// Frees memory only: the model, its record and the registration state stay, so the next load is a
// cache hit. Unlike in release, an error from Ollama reaches the caller.
JsonObject OllamaHydrationManager::unload(const std::string& registration_id) {
  const Context context = this->context(registration_id);
  const std::optional<JsonObject> hydration =
      repository_.hydration_for_registration(registration_id);
  if (!hydration) {
    return JsonObject{{"registration_id", registration_id}, {"unloaded", true}, {"present", false}};
  }
  context.client.unload(text_or_empty(*hydration, "internal_name"));
  return JsonObject{{"registration_id", registration_id}, {"unloaded", true}, {"present", true}};
}

}  // namespace vellox::ollama_hydration
