// How a failed job is recorded: a public code that never carries the error's text, a failure
// record with a fingerprint of the raise site, and the flags that tell which work survived.
#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <typeinfo>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/raise_site.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/storage_budget.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/planning/planning.hpp"
#include "vellox/library/smart_offload_coordinator.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using base::JsonObject;

// Turns a caught exception into a stored job failure. facts_of rethrows the exception to read its
// type, message, error number and raise site, and the code, the fingerprint and the support record
// are each built from such a reading. fail_job joins them with flags taken from the job's
// checkpoint and the error's type, stores the record through jobs_, and may then start a rollback
// for a failed reclaim. The failure is stored before the log line and the rollback, so neither can
// keep it from being recorded. The rollback runs under the same job id, so the failure is stored
// again after it.
constexpr std::size_t FRAME_LIMIT = 8;
constexpr std::size_t NAME_LIMIT = 120;
constexpr std::size_t SMOKE_MESSAGE_LIMIT = 300;
constexpr std::size_t MESSAGE_LIMIT = 1000;
constexpr std::int64_t ATTEMPTS_LIMIT = 10;

struct Frame {
  std::string file;
  std::string function;
  std::int64_t line = 0;
};

// What the failure rules read of a caught error.
struct ErrorFacts {
  std::string module;          // "vellox.errors"
  std::string qualified_name;  // "IntegrityError"
  std::string message;
  bool os_error = false;
  int error_number = 0;
  std::vector<Frame> frames;  // outermost first
};

// __cxa_demangle returns a buffer from malloc, which is why the pointer frees it with std::free.
// If demangling fails the raw name is returned; it holds no "::", so split_type_name then puts all
// of it in qualified_name and leaves the module empty.
std::string demangle(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// "vellox::errors::IntegrityError" -> module "vellox.errors", name "IntegrityError". A type's
// template arguments never hold a bare "::" at the top level of our error names, so the last
// separator outside angle brackets splits them.
void split_type_name(const std::string& full, ErrorFacts& facts) {
  int depth = 0;
  std::size_t split = std::string::npos;
  for (std::size_t i = 0; i + 1 < full.size(); ++i) {
    if (full[i] == '<') ++depth;
    if (full[i] == '>') --depth;
    // Each later hit overwrites split, so the last separator at depth 0 wins. "a::B<c::D>" splits
    // after "a", because the inner "::" is at depth 1.
    if (depth == 0 && full[i] == ':' && full[i + 1] == ':') split = i;
  }
  if (split == std::string::npos) {
    facts.qualified_name = full;
    return;
  }
  facts.qualified_name = full.substr(split + 2);
  std::string module = full.substr(0, split);
  std::string dotted;
  for (std::size_t i = 0; i < module.size(); ++i) {
    if (module[i] == ':' && i + 1 < module.size() && module[i + 1] == ':') {
      dotted += '.';
      ++i;
    } else {
      dotted += module[i];
    }
  }
  // The standard library's inline namespaces are an implementation detail of the type's name.
  if (dotted.starts_with("std.__")) dotted = "std";
  facts.module = dotted;
}

// Dropping the folders keeps the place where the sources were built out of the fingerprint and the
// support record.
std::string base_name(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The qualified name of a function from the compiler's signature text: without the return type,
// the parameter list and the template arguments that follow it, which say nothing a support
// reader needs and would use up the name's length limit.
std::string function_name(std::string_view signature) {
  int angle = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    const char c = signature[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == '(' && angle == 0) {
      // "operator()" is a name, not the parameter list.
      if (signature.substr(0, i).ends_with("operator") && signature.substr(i).starts_with("()")) {
        // Steps over the "(" here and the ")" through the loop's own increment, so the next "("
        // found is the real parameter list.
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  // Without a parameter list, open is still npos and substr keeps the whole signature.
  const std::string_view head = signature.substr(0, open);
  angle = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == ' ' && angle == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

// The exception must be rethrown to be examined, so the pointer must not be null. An error that
// carries no raise site yields no frames, and one not derived from std::exception also yields an
// empty message.
ErrorFacts facts_of(std::exception_ptr error) {
  ErrorFacts facts;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    // typeid on a reference to a polymorphic class gives the type that was thrown, not
    // std::exception.
    split_type_name(demangle(typeid(caught)), facts);
    facts.message = caught.what();
    if (const auto* os = dynamic_cast<const std::system_error*>(&caught)) {
      facts.os_error = true;
      facts.error_number = os->code().value();
    }
    if (const std::source_location* site = base::raise_site_of(caught)) {
      facts.frames.push_back({.file = base_name(site->file_name()),
                              .function = site->function_name(),
                              .line = static_cast<std::int64_t>(site->line())});
    }
  } catch (...) {
    // Nothing is bound in this handler, so the type comes from the C++ runtime, which may return
    // null for an exception that C++ code did not throw.
    const std::type_info* type = abi::__cxa_current_exception_type();
    split_type_name(type == nullptr ? std::string("unknown") : demangle(*type), facts);
  }
  if (facts.frames.size() > FRAME_LIMIT) {
    facts.frames.erase(facts.frames.begin(), facts.frames.end() - FRAME_LIMIT);
  }
  return facts;
}

// The first `limit` code points of `text`; text that is not UTF-8 is cut by bytes.
std::string cut(std::string_view text, std::size_t limit) {
  // Counting code points instead of bytes means that the cut cannot fall inside a multi-byte
  // character and leave broken UTF-8 in the record.
  const std::optional<std::vector<char32_t>> points = base::decode_utf8(text);
  if (!points) return std::string(text.substr(0, std::min(limit, text.size())));
  if (points->size() <= limit) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < limit; ++i) base::append_utf8(out, (*points)[i]);
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (const char c : text) {
    if (is_space(c)) {
      // A space is only noted here and written before the next visible character, so runs shrink
      // to one and both ends are trimmed: "  a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view marker) { return text.find(marker) != text.npos; });
}

// Matches as a catch clause does, so classes derived from T count too. The returned pointer refers
// to the exception object itself and does not own it; it may be used only while the caller still
// holds its exception_ptr.
template <class T>
const T* error_as(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const T& caught) {
    return &caught;
  } catch (...) {
    return nullptr;
  }
}

// Absent, null, an empty string and an empty container count as not present. Numbers and booleans
// count as present, even 0 and false.
bool present(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_string()) return !value->as_string_view().empty();
  if (value->is_object() || value->is_array()) return value->size() != 0;
  return true;
}

// Missing or non-integer values give 0, -3 gives 0 and 25 gives 10. A big integer is settled by
// its sign alone, before to_int64 is dereferenced.
std::int64_t clamped_attempts(const Json* attempts) {
  if (attempts == nullptr || !attempts->is_integer()) return 0;
  if (attempts->is_big_integer()) return attempts->integer_text().starts_with('-') ? 0 : 10;
  return std::clamp<std::int64_t>(*attempts->to_int64(), 0, ATTEMPTS_LIMIT);
}

// Byte counts are unsigned while the record holds signed integers. A plain cast could turn a huge
// count negative, so it stops at INT64_MAX.
std::int64_t saturated(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                       : static_cast<std::int64_t>(value);
}

}  // namespace

// The first matching rule decides, so the order matters: an IntegrityError whose text mentions
// "Ollama" is still "archive_verification_failed", because the runtime texts are tested last.
// Several rules search the message, so rewording an error where it is thrown can change its code.
std::string JobWorker::public_failure(std::exception_ptr error) {
  const ErrorFacts facts = facts_of(error);
  const char* smoke = std::getenv("VELLOX_RELEASE_SMOKE_DIAGNOSTICS");
  // Only the exact value "1" switches this on. The result is then the type name with up to 300
  // code points of the message, and none of the fixed codes below is returned.
  if (smoke != nullptr && std::string_view(smoke) == "1") {
    return "release_smoke:" + facts.qualified_name + ":" +
           cut(collapse_white_space(facts.message), SMOKE_MESSAGE_LIMIT);
  }
  const auto* service_error = error_as<errors::VelloxError>(error);
  if (error_as<planning::PlannerError>(error) != nullptr &&
      facts.message.find("installation proof signer") != std::string::npos) {
    return "device_key_unavailable";
  }
  if (service_error != nullptr &&
      contains_any(facts.message,
                   {"LM Studio local inference API is unavailable",
                    "LM Studio server did not start", "LM Studio server status is malformed",
                    "LM Studio CLI failed to execute: server", "LM Studio CLI exited"})) {
    return "lmstudio_unavailable";
  }
  if (error_as<storage_budget::StorageUnavailableError>(error) != nullptr ||
      error_as<errors::StorageSpaceError>(error) != nullptr ||
      (facts.os_error && facts.error_number == ENOSPC)) {
    return "storage_unavailable";
  }
  if (error_as<errors::IntegrityError>(error) != nullptr) return "archive_verification_failed";
  // By the type's own name: subclasses with other names (an authorization refusal) are not a
  // network outage.
  if (facts.qualified_name == "RazodAgentUnavailableError" ||
      facts.qualified_name == "RazodAgentProtocolError" ||
      facts.qualified_name == "RazodAgentError") {
    return "network_unavailable";
  }
  if (service_error != nullptr &&
      contains_any(facts.message,
                   {"runtime is unavailable", "runtime did not respond", "Ollama"})) {
    return "runtime_unavailable";
  }
  return "operation_failed";
}

// The message is left out, so two failures that differ only in their wording share a fingerprint.
// A std::system_error with number 28 starts the material as "std|system_error|28", and each frame
// adds "|file:function:line". Moving the raising line therefore changes the hash.
std::string JobWorker::failure_fingerprint(std::exception_ptr error) {
  const ErrorFacts facts = facts_of(error);
  std::string material = facts.module + "|" + facts.qualified_name + "|";
  if (facts.os_error) material += std::to_string(facts.error_number);
  for (const Frame& frame : facts.frames) {
    material += "|" + frame.file + ":" + frame.function + ":" + std::to_string(frame.line);
  }
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(material.data()), material.size()));
}

Json JobWorker::safe_failure_support(std::exception_ptr error) {
  const ErrorFacts facts = facts_of(error);
  base::JsonArray frames;
  for (const Frame& frame : facts.frames) {
    // The fingerprint hashes the whole signature (template instances are distinct sites); a reader
    // gets the plain name.
    frames.push_back(JsonObject{{"file", cut(frame.file, NAME_LIMIT)},
                                {"function", cut(function_name(frame.function), NAME_LIMIT)},
                                {"line", std::max<std::int64_t>(frame.line, 0)}});
  }
  return JsonObject{
      {"exception_type", cut(facts.qualified_name, NAME_LIMIT)},
      {"errno", facts.os_error ? Json(static_cast<std::int64_t>(facts.error_number)) : Json()},
      {"frames", std::move(frames)}};
}

void JobWorker::fail_job(const Json& job, std::exception_ptr error) {
  const std::string code = public_failure(error);
  const std::string id = job.at("id").as_string();
  const std::string operation = job.at("operation").as_string();
  const std::optional<Json> stored = jobs_.get(id);
  // The stored job is preferred because stage and attempts may have moved on since the caller's
  // copy was read; the copy serves when the store returns nothing usable. The reference points
  // into stored, which must outlive it.
  const Json& source = stored && stored->is_object() && stored->size() != 0 ? *stored : job;

  const Json* stage = source.find("stage");
  JsonObject record{
      {"code", code},
      {"incident_id", base::crypto::random_uuid()},
      {"failure_stage", stage != nullptr && stage->is_string() && !stage->as_string_view().empty()
                            ? Json(stage->as_string())
                            : Json("failed")},
      {"attempts", clamped_attempts(source.find("attempts"))},
      {"fingerprint", failure_fingerprint(error)},
      {"support", safe_failure_support(error)},
  };
  // The reason in the error's own words, so that a person can act on it ("protected planner is
  // unavailable"); the code alone says only which kind of failure it was.
  const std::string message = cut(collapse_white_space(facts_of(error).message), MESSAGE_LIMIT);
  record.insert_or_assign("message", message);

  // This error carries the result of the part that was done, so it is kept in the record along
  // with the flag.
  if (const auto* incomplete =
          error_as<smart_offload_coordinator::SmartOffloadIncompleteError>(error)) {
    record.insert_or_assign("progress_preserved", true);
    record.insert_or_assign("smart_offload_result", incomplete->result());
  }
  if (operation == "restore" || operation == "export") {
    const Json checkpoint = jobs_.checkpoint(id);
    const Json* publication = checkpoint.find("output_publication");
    // A publication entry that is not null in the checkpoint marks output still waiting to be
    // published, so the record says that the work was kept.
    if (publication != nullptr && !publication->is_null()) {
      record.insert_or_assign("progress_preserved", true);
      record.insert_or_assign("output_publication_pending", true);
    }
  }
  if (jobs::CATALOG_PUBLICATION_OPERATIONS.contains(operation)) {
    const Json checkpoint = jobs_.checkpoint(id);
    const Json* publication = checkpoint.find("catalog_publication");
    if (publication != nullptr && !publication->is_null()) {
      record.insert_or_assign("progress_preserved", true);
      record.insert_or_assign("catalog_publication_pending", true);
    }
  }
  // Remembered for three later uses: the flags here, the storage branches below and the decision
  // on a rollback.
  const bool reclaim = operation == "local_models_reclaim";
  if (reclaim) {
    record.insert_or_assign("progress_preserved", true);
    record.insert_or_assign("unverified_originals_preserved", true);
  }
  if (operation == "local_models_rollback") {
    const Json checkpoint = jobs_.checkpoint(id);
    const Json* progress = checkpoint.find("rollback_progress");
    if (progress != nullptr && progress->is_object()) {
      record.insert_or_assign("progress_preserved", true);
      record.insert_or_assign("rollback_progress", *progress);
    }
  }

  const auto* os_error = error_as<std::system_error>(error);
  // Only one branch applies, and the storage types come before the bare error number because they
  // carry byte counts. These assignments come last and replace a key of the same name set earlier.
  if (const auto* unavailable = error_as<storage_budget::StorageUnavailableError>(error)) {
    // The mapping is a value: it must outlive the loop over its members.
    const Json mapping = unavailable->budget().public_mapping();
    for (const auto& member : mapping.as_object()) {
      record.insert_or_assign(member.key, member.value);
    }
    record.insert_or_assign("progress_preserved", true);
    // For a reclaim this repeats the true set above; any other operation gets an explicit false.
    record.insert_or_assign("unverified_originals_preserved", reclaim);
  } else if (const auto* space = error_as<errors::StorageSpaceError>(error)) {
    const std::uint64_t required = space->required_bytes();
    const std::uint64_t available = space->available_bytes();
    record.insert_or_assign("required_free_bytes", saturated(required));
    record.insert_or_assign("available_free_bytes", saturated(available));
    record.insert_or_assign("missing_free_bytes",
                            saturated(required > available ? required - available : 0));
    record.insert_or_assign("progress_preserved", true);
    record.insert_or_assign("unverified_originals_preserved", reclaim);
  } else if (error_as<errors::IntegrityError>(error) != nullptr) {
    record.insert_or_assign("unverified_originals_preserved", true);
    record.insert_or_assign("progress_preserved", true);
  } else if (os_error != nullptr && os_error->code().value() == ENOSPC) {
    // The bare error holds no byte counts, so the free space is measured now, in the folder of the
    // database, and no required or missing figure is given.
    record.insert_or_assign("available_free_bytes",
                            saturated(base::free_space(database_.path().parent_path())));
    record.insert_or_assign("progress_preserved", true);
    record.insert_or_assign("unverified_originals_preserved", reclaim);
  }

  // record is moved from here and must not be read again; the log line below uses the separate
  // message string.
  const Json context(std::move(record));
  jobs_.fail(id, code, context);
  if (failure_log_) {
    try {
      failure_log_("job " + id + " (" + operation + ") failed: " + code + ": " + message);
    } catch (...) {
      // The record is what counts; a log that cannot be written changes nothing of it.
    }
  }

  // A reclaim goes on to an automatic rollback only if its code is not "storage_unavailable", its
  // checkpoint lists actions and no earlier rollback is noted. In the other cases the failure just
  // stored is final here.
  if (!reclaim || code == "storage_unavailable") return;
  const Json checkpoint = jobs_.checkpoint(id);
  const Json* actions = checkpoint.find("rollback_actions");
  if (actions == nullptr || actions->size() == 0) return;
  if (present(checkpoint.find("rolled_back_by"))) return;
  run_automatic_rollback(id, code, context);
}

void JobWorker::run_automatic_rollback(const std::string& id, const std::string& code,
                                       const Json& context) {
  try {
    // The rollback names the failed job both as itself and as its source. The object has no
    // "operation" member, which execute reads first, so the handler lookup is made here instead.
    const Json rollback_job =
        JsonObject{{"id", id}, {"parameters", JsonObject{{"source_job_id", id}}}};
    if (const auto handler = handlers_.find("local_models_rollback"); handler != handlers_.end()) {
      handler->second(*this, rollback_job);
    } else {
      local_models_rollback(rollback_job);
    }
  } catch (const std::exception&) {
    // The reclaim is already failed with its own record; a rollback that fails too leaves that
    // record as it is, and the recorded actions stay for the next rollback.
  } catch (...) {
    // An exception outside std::exception is passed on, but the original failure is stored first,
    // because the line after the try block is not reached.
    jobs_.fail(id, code, context);
    throw;
  }
  // Runs after a rollback that succeeded and after one that threw a std::exception. It puts back
  // the reclaim's own code and context, with the same incident id, over whatever the rollback
  // stored under this id.
  jobs_.fail(id, code, context);
}

storage_budget::StorageBudget JobWorker::family_storage_budget(
    const std::filesystem::path& output_parent, std::int64_t estimated_archive_bytes,
    bool output_already_exists, std::int64_t verification_workspace_bytes) {
  // The folder is created first, so that the free space is measured on a path that exists.
  base::make_directories(output_parent);
  const std::int64_t available = saturated(base::free_space(output_parent));
  return storage_budget::archive_storage_budget(
      estimated_archive_bytes, available,
      {.output_already_exists = output_already_exists,
       .verification_workspace_bytes = verification_workspace_bytes});
}

}  // namespace vellox::console::worker
