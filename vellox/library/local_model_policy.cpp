/*
 * Stores the consent to automatic changes as one JSON document and proves to running jobs that it
 * still holds. Each read goes through read_document and then validated, which also upgrades
 * version 1 in memory. A change takes the file lock, then the mutex, reads the old document, and
 * publishes a new one by replacing the file. Every switch-on draws a new generation, and
 * commit_guard tests that generation while it holds the same file lock, so a switch-off cannot
 * slip in between the test and the guarded commit.
 */
#include "vellox/library/local_model_policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <set>
#include <system_error>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/json_file.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::local_model_policy {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using errors::VelloxError;

// Member names are compared as whole sets, so an extra or a missing name is refused alike.
const std::set<std::string> VERSION_1_MEMBERS = {"format", "version", "automatic_protection",
                                                 "enabled_at", "updated_at"};
const std::set<std::string> VERSION_2_MEMBERS = {"format",     "version",    "automatic_protection",
                                                 "enabled_at", "updated_at", "generation"};

[[noreturn]] void invalid_schema() {
  throw VelloxError("local model policy has an invalid schema");
}

// The folder itself gets owner-only bits when this call creates it; an existing one keeps its own.
void create_state_root(const fs::path& root) {
  // Whatever is already at the path ends the call, even a link or a plain file;
  // set_automatic_protection checks the kind before it writes.
  if (base::lstat_path(root)) return;
  if (root.has_parent_path()) base::make_directories(root.parent_path());
  base::make_directory_if_missing(root, base::PRIVATE_DIRECTORY_MODE);
}

Json read_document(const fs::path& path) {
  // Existence follows links: a dangling link is no policy at all. A failed test propagates.
  if (!fs::exists(path)) return LocalModelPolicyStore::default_document();
  using Problem = base::JsonFileError::Problem;
  try {
    // A later repeated key replaces an earlier one, as the policy has always been read.
    return base::read_json_file(
        path, {.max_bytes = MAX_POLICY_BYTES, .options = base::JsonReadOptions::lenient()});
  } catch (const base::JsonFileError& error) {
    if (error.problem() == Problem::TooLarge) throw VelloxError("local model policy is too large");
    if (error.problem() == Problem::Unreadable || error.problem() == Problem::Malformed) {
      base::throw_with_cause(error, VelloxError("local model policy is unreadable"));
    }
    throw VelloxError("local model policy is unsafe");  // gone since the test, a link, a folder
  }
}

Json validated(Json document) {
  if (!document.is_object()) invalid_schema();
  std::set<std::string> keys;
  for (const base::JsonMember& member : document.as_object().members()) keys.emplace(member.key);
  // A version-2 document without its generation has exactly the version-1 names and passes here;
  // the generation test at the end refuses it.
  if (keys != VERSION_1_MEMBERS && keys != VERSION_2_MEMBERS) invalid_schema();
  const Json& format = document.at("format");
  if (!format.is_string() || format.as_string() != POLICY_FORMAT) invalid_schema();
  const Json& version = document.at("version");
  // Only a JSON integer counts, so 2.0 and true give no number and are refused.
  const auto number = version.is_integer() ? version.to_int64() : std::nullopt;
  if (!number || (*number != 1 && *number != POLICY_VERSION)) invalid_schema();
  const Json& enabled = document.at("automatic_protection");
  if (!enabled.is_bool()) invalid_schema();
  for (const char* key : {"enabled_at", "updated_at"}) {
    const Json& when = document.at(key);
    if (!when.is_null() && !when.is_string()) invalid_schema();
  }
  if (*number == 1) {
    if (document.find("generation") != nullptr) invalid_schema();
    // An earlier file has no generation: one is derived from its exact content, so it stays the
    // same on every read until the policy is next written.
    const Json generation = enabled.as_bool()
                                ? Json(format::sha256_bytes(format::canonical_json(document)))
                                : Json(nullptr);
    // The digest was taken while the document still said version 1; only this copy gets the new
    // members, so the generation depends on the stored content alone.
    Json upgraded = document;
    upgraded.as_object().insert_or_assign("version", POLICY_VERSION);
    upgraded.as_object().insert_or_assign("generation", generation);
    return upgraded;
  }
  const Json* generation = document.find("generation");
  // The switch and the generation must agree: 64 lower-case hex digits when on, null when off.
  const bool fits = generation != nullptr &&
                    (enabled.as_bool() ? generation->is_string() &&
                                             base::is_lower_hex(generation->as_string(), 64)
                                       : generation->is_null());
  if (!fits) throw VelloxError("local model policy has an invalid generation");
  return document;
}

}  // namespace

std::string utc_now_text() { return base::utc_now_timestamp(); }

LocalModelPolicyStore::LocalModelPolicyStore(const fs::path& state_root) {
  fs::path root = base::expand_user(state_root).value_or(state_root);
  root = base::real_path(root);
  // A trailing slash leaves an empty last component; dropping it gives "/x/state/" and "/x/state"
  // the same policy path. The bare root "/" is kept as it is.
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  path_ = root / POLICY_NAME;
}

fs::path LocalModelPolicyStore::lock_path() const {
  fs::path lock = path_;
  lock.replace_extension(".lock");
  return lock;
}

Json LocalModelPolicyStore::default_document() {
  return Json(JsonObject{{"format", POLICY_FORMAT},
                         {"version", POLICY_VERSION},
                         {"automatic_protection", false},
                         {"enabled_at", nullptr},
                         {"updated_at", nullptr},
                         {"generation", nullptr}});
}

Json LocalModelPolicyStore::status() const {
  // The mutex is recursive because set_automatic_protection calls this while already holding it.
  std::lock_guard guard(lock_);
  return validated(read_document(path_));
}

LocalModelPolicyStore::Guard LocalModelPolicyStore::exclusive() const {
  // The lock file lives in the state folder, so the folder must exist first. commit_guard
  // therefore creates it too, even when the generation is then refused.
  create_state_root(path_.parent_path());
  try {
    return Guard(base::lock_private_file(lock_path(), /*wait=*/true));
  } catch (const base::PrivateLockError& error) {
    if (error.problem() == base::PrivateLockError::Problem::Changed) {
      throw VelloxError("local model policy lock changed");
    }
    throw VelloxError("local model policy lock is unsafe");
  } catch (const std::system_error& error) {
    if (error.code().value() == ELOOP) throw VelloxError("local model policy lock is unsafe");
    throw;
  }
}

void LocalModelPolicyStore::require_generation(const std::optional<std::string>& generation) const {
  const Json document = status();
  const Json& current = document.at("generation");
  // An absent generation never matches, not even a policy that is off and has a null generation.
  if (!generation || !document.at("automatic_protection").as_bool() || !current.is_string() ||
      current.as_string() != *generation) {
    throw LocalModelConsentRevoked("local_model_automation_revoked");
  }
}

LocalModelPolicyStore::Guard LocalModelPolicyStore::commit_guard(
    const std::optional<std::string>& generation) const {
  // The lock comes first. Tested the other way round, the policy could be switched off by another
  // process after the test and before the lock.
  Guard guard = exclusive();
  require_generation(generation);  // a failure releases the lock as the guard goes away
  return guard;
}

Json LocalModelPolicyStore::set_automatic_protection(const Json& enabled) {
  if (!enabled.is_bool()) throw VelloxError("automatic protection policy is invalid");
  // The file lock is taken before the mutex, so a thread waiting here for another process does not
  // block status() on the same store.
  const Guard cross_process = exclusive();
  std::lock_guard in_process(lock_);
  // A damaged or unsafe file throws here, before anything is written, so a change never replaces a
  // policy that could not be read.
  const Json previous = status();
  const bool on = enabled.as_bool();
  // A null updated_at, as in the default document, forces a write: a first switch-off is recorded
  // although the value stays false.
  if (previous.at("automatic_protection").as_bool() == on && !previous.at("updated_at").is_null()) {
    return previous;
  }
  const std::string now = utc_now_text();
  const Json& previous_enabled_at = previous.at("enabled_at");
  Json enabled_at = previous_enabled_at;
  // The first switch-on time is kept. On at T1, off at T2 and on at T3 leaves enabled_at at T1 and
  // updated_at at T3. An empty string counts as no time.
  if (on && !(previous_enabled_at.is_string() && !previous_enabled_at.as_string().empty())) {
    enabled_at = Json(now);
  }
  const Json document(JsonObject{{"format", POLICY_FORMAT},
                                 {"version", POLICY_VERSION},
                                 {"automatic_protection", on},
                                 {"enabled_at", enabled_at},
                                 {"updated_at", now},
                                 {"generation", on ? Json(base::random_hex(32)) : Json(nullptr)}});

  const fs::path root = path_.parent_path();
  create_state_root(root);
  const auto root_status = base::lstat_path(root);
  if (!root_status || root_status->is_symlink() || !root_status->is_directory()) {
    throw VelloxError("local model policy directory is unsafe");
  }
  base::FilePublication publication(path_);
  publication.write(base::as_bytes(format::canonical_json(document)));
  // A dangling link was read as no policy, so this is the step that refuses it. Throwing before
  // the commit leaves the link untouched.
  const auto target = base::lstat_path(path_);
  if (target && target->is_symlink()) throw VelloxError("local model policy is unsafe");
  // An error from here may come after the new document is in place, so a caller that catches one
  // must read status() again to learn which policy holds.
  publication.commit();
  return document;
}

}  // namespace vellox::local_model_policy
