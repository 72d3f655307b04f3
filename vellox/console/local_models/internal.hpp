// What only the module's own files and tests share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::console::local_models::detail {

// ---- Values -------------------------------------------------------------------------------------

// Python's text form of a value: a text as itself, True/False, None, numbers in digits.
std::string text_form(const base::Json& value);
// The integer value of a number, a boolean or a decimal text; throws std::invalid_argument.
std::int64_t int_value(const base::Json& value);
// An integer that is not a boolean.
bool is_plain_integer(const base::Json* value);
// a + b; throws std::overflow_error when a byte figure leaves the signed 64-bit range.
std::int64_t add_bytes(std::int64_t a, std::int64_t b);
const base::Json& field(const base::Json& object, std::string_view key);  // null when absent

std::string stable_id(const std::vector<std::string>& parts);
std::string safe_label(std::string_view value, std::string_view fallback = "model");
base::Json space_projection(std::int64_t current_model_bytes,
                            std::int64_t estimated_new_archive_bytes,
                            std::int64_t estimated_retirable_bytes);
std::int64_t allocated_bytes(const std::filesystem::path& path);  // throws the file system's error
base::Json public_record(const base::Json& record);
std::vector<std::string> member_label_key(std::string_view model_format,
                                          const base::JsonArray& members);
// The first `count` code points of a UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t count);

// ---- Allocation maps ----------------------------------------------------------------------------

// Allocation id -> allocated bytes, in first-recorded order; the first value of an id stands.
class AllocationMap {
 public:
  void record(const std::string& id, std::int64_t bytes);
  bool contains(const std::string& id) const { return index_.contains(id); }
  std::int64_t at(const std::string& id) const;  // 0 when absent
  const std::vector<std::pair<std::string, std::int64_t>>& entries() const { return entries_; }
  std::int64_t total() const;

 private:
  std::vector<std::pair<std::string, std::int64_t>> entries_;
  std::map<std::string, std::size_t> index_;
};

struct Records {
  base::JsonArray records;
  AllocationMap allocations;
};

std::optional<std::pair<std::string, std::int64_t>> file_allocation(
    const std::filesystem::path& path, const std::filesystem::path& approved_root);
Records lmstudio_records(const base::Json& inventory, const std::filesystem::path& models_root);
Records ollama_records(const base::Json& inventory);
Records comfyui_records(const base::Json& inventory);

// ---- Families and plans -------------------------------------------------------------------------

base::JsonArray model_families(const base::Json& lmstudio, const base::Json& ollama);
base::JsonArray diffusion_families(const base::Json& inventory);
// The one plan of `plans` that holds every visible label of `members`, or nullptr.
const base::Json* matching_protection_plan(std::string_view model_format,
                                           const base::JsonArray& members,
                                           const base::JsonArray& plans);

// ---- Savings and the scan -----------------------------------------------------------------------

base::Json retirement_savings(const base::JsonArray& protected_families,
                              const lmstudio_service::LMStudioRoots& roots);

// The stored whole-disk scan related to the runtimes' allocation ids. `read_scan` returns the
// scan document and throws errors::VelloxError when it is unusable.
base::Json full_scan_summary(const std::function<base::Json()>& read_scan,
                             const std::set<std::string>& known_allocations);
// The empty scan document: no scan stored.
base::Json empty_scan_document();

// ---- The pass -----------------------------------------------------------------------------------

// The runtimes and stores the discovery reads. The defaults are those of this build.
struct Sources {
  std::function<base::Json()> comfyui_inventory;
  std::function<bool()> comfyui_probe;  // a running ComfyUI answered
  std::function<base::Json()> ollama_inventory;
  std::function<base::Json()> full_scan_document;
  std::variant<lmstudio::NoCommandLineClient, std::shared_ptr<lmstudio::CommandLineQueries>>
      lmstudio_cli = lmstudio::NoCommandLineClient{};
};

Sources default_sources(const std::filesystem::path& state_root,
                        const std::filesystem::path& catalog);
base::Json unavailable_ollama_inventory();
base::Json unavailable_comfyui_inventory();

base::Json discover(const std::filesystem::path& state_root, const std::filesystem::path& catalog,
                    const Sources& sources);

}  // namespace vellox::console::local_models::detail
