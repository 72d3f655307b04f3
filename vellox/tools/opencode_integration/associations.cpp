// The registry of which archive member the service registered under which OpenCode provider and
// model, so that deleting the member takes out exactly the entries the service itself added.
#include <exception>
#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

namespace vellox::opencode_integration {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

// Sorted keys at every level, no white space, ASCII only: the form that is stored and hashed.
std::string compact(const Json& value) {
  // association_id hashes this text, so the same members in another order give the same id:
  // {"b":1,"a":2} and {"a":2,"b":1} both become {"a":2,"b":1}. Changing an option here would give
  // equal records new ids, and entries already stored would no longer be recognised as the same.
  return base::write_json(value, {.sort_keys = true, .ascii_only = true});
}

// Call it only from inside a catch block: throw_with_nested attaches the exception being handled
// as the cause, and outside a handler there is none to attach.
[[noreturn]] void fail_invalid() {
  std::throw_with_nested(VelloxError("OpenCode association registry is invalid"));
}

Json empty_registry() {
  return JsonObject{{"format", Json(ASSOCIATIONS_FORMAT)},
                    {"version", Json(ASSOCIATIONS_VERSION)},
                    {"associations", Json::object()}};
}

// Each member is tested for presence and type before it is converted, so a registry of any shape
// gives false here. Further members are allowed, and the contents of the associations are not
// looked at.
bool is_registry(const Json& value) {
  if (!value.is_object()) return false;
  const Json* format = value.find("format");
  const Json* version = value.find("version");
  const Json* associations = value.find("associations");
  return format != nullptr && format->is_string() &&
         format->as_string_view() == ASSOCIATIONS_FORMAT && version != nullptr &&
         version->is_integer() && version->to_int64() == ASSOCIATIONS_VERSION &&
         associations != nullptr && associations->is_object();
}

// Repeats the link and size checks of read_associations on the opened file itself, because the
// path may have changed between the status and the open.
base::Bytes read_registry_bytes(const fs::path& path) {
  try {
    base::ReadableFile file = base::open_regular_file(path, base::Links::Refuse);
    auto bytes = base::read_fd_bounded(file.fd.get(), MAX_CONFIG_BYTES);
    // A file that grew past the bound since its status was taken.
    if (!bytes) throw VelloxError("OpenCode association registry is unsafe");
    return std::move(*bytes);
  } catch (const VelloxError&) {
    throw;
  } catch (const std::system_error& error) {
    // A link or something other than a file put in place since the status was taken.
    if (error.code() == std::errc::too_many_symbolic_link_levels ||
        error.code() == std::errc::is_a_directory || error.code() == std::errc::invalid_argument) {
      throw VelloxError("OpenCode association registry is unsafe");
    }
    // Other system errors, such as a denied permission, count as an invalid registry and keep the
    // system error as the nested cause.
    fail_invalid();
  }
}

}  // namespace

fs::path associations_path(const fs::path& state_root) {
  return detail::normalise(state_root) / ASSOCIATIONS_FILE;
}

Json read_associations(const fs::path& state_root) {
  const fs::path path = associations_path(state_root);
  std::error_code missing;
  // A registry that was never written reads as an empty one. Nothing is created on disk by
  // reading.
  if (!fs::exists(path, missing)) return empty_registry();
  const auto status = base::lstat_path(path);
  // The status describes the path itself and not the target of a link. A size of exactly
  // MAX_CONFIG_BYTES still passes, one byte more does not.
  if (!status || status->is_symlink() || !status->is_regular() || status->size > MAX_CONFIG_BYTES) {
    throw VelloxError("OpenCode association registry is unsafe");
  }
  const base::Bytes bytes = read_registry_bytes(path);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Json value;
  try {
    // The text is checked before parsing. The exception thrown here is caught a few lines below
    // and becomes the nested cause that carries the byte offset.
    if (!base::is_valid_utf8(text)) {
      throw std::invalid_argument("invalid UTF-8 at byte " +
                                  std::to_string(base::utf8_error_offset(text)));
    }
    // With a repeated key the last one counts: {"version":2,"version":1} is read as version 1.
    value =
        base::parse_json(text, {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins});
  } catch (const std::exception&) {
    fail_invalid();
  }
  // JSON that parses but has the wrong shape gets its own message, and no nested cause, since no
  // exception is being handled here.
  if (!is_registry(value)) throw VelloxError("OpenCode association registry contract is invalid");
  return value;
}

// The value is stored as given, without a contract check, so callers start from what
// read_associations returned and alter only that. The newline belongs to the file and not to the
// text that association_id hashes.
void write_associations(const fs::path& state_root, const Json& value) {
  const std::string text = compact(value) + "\n";
  write_config_atomically(
      associations_path(state_root),
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      base::PRIVATE_FILE_MODE);
}

// The digest covers every member of the record, the managed flag included, so the same model
// recorded with the other flag gets a second id.
std::string association_id(const Json& record) { return format::sha256_bytes(compact(record)); }

// Reads the whole registry, adds one entry and writes it all back. A refusal from
// read_associations leaves before the write, so an unreadable registry is not replaced.
Json record_opencode_association(const fs::path& state_root, const std::string& archive,
                                 const std::string& label, const std::string& provider_id,
                                 const std::string& model_id, bool managed_config_entry) {
  Json registry = read_associations(state_root);
  const Json record = JsonObject{{"archive", Json(archive)},
                                 {"label", Json(label)},
                                 {"provider_id", Json(provider_id)},
                                 {"model_id", Json(model_id)},
                                 {"managed_config_entry", Json(managed_config_entry)}};
  const std::string id = association_id(record);
  // Recording the same five values again lands on the same id and overwrites the entry with an
  // equal one, so repeated calls do not grow the registry.
  registry.at("associations").as_object().insert_or_assign(id, record);
  write_associations(state_root, registry);
  return JsonObject{
      {"association_id", Json(id)}, {"archive", Json(archive)},
      {"label", Json(label)},       {"provider_id", Json(provider_id)},
      {"model_id", Json(model_id)}, {"managed_config_entry", Json(managed_config_entry)}};
}

Json remove_opencode_associations(const fs::path& state_root, const std::string& archive,
                                  const std::string& label) {
  Json registry = read_associations(state_root);
  base::JsonObject& associations = registry.at("associations").as_object();
  // The ids are gathered first because the second loop erases from the same object, which must not
  // happen while its members are being walked.
  std::vector<std::string> matches;
  for (const base::JsonMember& entry : associations.members()) {
    const Json& record = entry.value;
    if (!record.is_object()) continue;
    const Json* archive_value = record.find("archive");
    const Json* label_value = record.find("label");
    if (archive_value != nullptr && *archive_value == Json(archive) && label_value != nullptr &&
        *label_value == Json(label)) {
      matches.emplace_back(entry.key);
    }
  }
  std::int64_t removed = 0;
  JsonArray pending;
  for (const std::string& id : matches) {
    const Json record = *associations.find(id);
    const Json* managed = record.find("managed_config_entry");
    // Only the boolean true leads to a change in the OpenCode configuration. A missing flag, 1 or
    // "true" counts as unmanaged, and the record is just forgotten.
    if (managed != nullptr && managed->is_bool() && managed->as_bool()) {
      const Json* provider_id = record.find("provider_id");
      const Json* model_id = record.find("model_id");
      bool done = false;
      // A managed record without text ids names no entry that could be proven absent: it stays.
      if (provider_id != nullptr && provider_id->is_string() && model_id != nullptr &&
          model_id->is_string()) {
        try {
          // The configuration entry goes first and the record after it. If this call refuses, the
          // record stays and is reported as pending, so a later call can try again.
          remove_opencode_model(provider_id->as_string(), model_id->as_string(), label);
          done = true;
        } catch (const VelloxError&) {
        }
      }
      if (!done) {
        pending.emplace_back(id);
        continue;
      }
    }
    // Reached by unmanaged records and by managed ones whose removal from the configuration
    // succeeded.
    associations.erase(id);
    ++removed;
  }
  // Written once after the loop, even when nothing matched, so a missing registry exists
  // afterwards.
  write_associations(state_root, registry);
  // Taken before pending is moved into the result; testing it afterwards would look at a
  // moved-from array.
  const bool converged = pending.empty();
  return JsonObject{{"removed", Json(removed)},
                    {"pending", Json(std::move(pending))},
                    {"converged", Json(converged)}};
}

}  // namespace vellox::opencode_integration
