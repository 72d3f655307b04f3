/*
 * Analyses a model source before it is imported, either a folder on this device or a Hugging Face
 * repository, and returns the result as one JSON object. Both analyses list the files, total their
 * sizes, derive a probable kind from file names and, for an adapter, read its configuration
 * through the same parser to find the declared base. Weight files are judged by name and size;
 * only GGUF headers in a local folder and one small adapter configuration are opened. Problems
 * that rule out the source throw, while lesser ones become entries in the warnings list.
 */
#include "vellox/console/imports.hpp"

#include <cstdlib>
#include <limits>

#include <algorithm>
#include <memory>
#include <set>
#include <span>
#include <system_error>

#include "base/fs.hpp"
#include "base/http_client.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/gguf.hpp"

namespace vellox::console::imports {
namespace {

using base::Json;

// Accepts 1 to 96 characters, starting with an ASCII letter or digit, so "..", ".git" and "-x" are
// refused. A slash is never accepted, which is_repository_id relies on. The ranges are spelled out
// so that the locale has no say.
bool repository_part(std::string_view part) {
  if (part.empty() || part.size() > 96) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(part.front())) return false;
  for (const char c : part.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Python's notion of white space for str.strip(): ASCII controls 0x09-0x0D and 0x1C-0x1F, the
// space separators, U+0085, U+2028 and U+2029.
bool is_space(char32_t c) {
  // The range ending at 0x20 takes in the ordinary space, and the one ending at U+200A stops just
  // before the zero-width space, which is therefore kept.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i`, advancing it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // The lead byte gives the length, and the mask strips its length bits. For E2 80 A8 the length
  // is 3 and the mask 0x0F, leaving 2; adding six bits from each following byte gives 0x80 and
  // then 0x2028. The caller must pass an i below the size of the text.
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut short by the end of the text is clamped, so the loop below cannot read past it.
  if (i + length > text.size()) length = text.size() - i;
  char32_t c = length == 1 ? b : b & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += length;
  return c;
}

// Returns a view into the argument, so the caller's string must outlive the result. Text made up
// only of white space gives an empty view.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t next = begin;
    if (!is_space(next_code_point(text, next))) break;
    begin = next;
  }
  while (end > begin) {
    // Going backwards, the last code point has to be found first: bytes of the form 10xxxxxx are
    // continuation bytes and are skipped until the lead byte is reached.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Decoding advances its index, so a throwaway copy is used and start still marks where the
    // character begins.
    std::size_t probe = start;
    if (!is_space(next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Counts the bytes that are not UTF-8 continuation bytes, one for each code point, so length
// limits apply to characters rather than bytes.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// Text that the folding rejects is compared as it stands, so a malformed name can still match
// itself exactly and does not abort the comparison.
std::string fold(std::string_view text) {
  try {
    return base::fold_for_comparison(text);
  } catch (const std::invalid_argument&) {
    return std::string(text);
  }
}

// Parses Python's int() text; nullopt when malformed. Magnitudes beyond 64 bits saturate.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  // Only outer white space is dropped. A space after the sign, as in "- 5", is refused by the
  // digit loop.
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t LIMIT =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  bool previous_digit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An underscore must stand between two digits: "1_000" is read as 1000, while "_1", "1_" and
    // "1__0" are malformed.
    if (c == '_') {
      if (!previous_digit || i + 1 >= text.size() || text[i + 1] < '0' || text[i + 1] > '9') {
        return std::nullopt;
      }
      previous_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    previous_digit = true;
    if (value <= LIMIT) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > LIMIT) value = LIMIT + 1;  // saturated: clamped later
  }
  const std::int64_t magnitude =
      value > LIMIT ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
  // magnitude lies between 0 and the largest 64-bit value, so negating it cannot overflow.
  return negative ? -magnitude : magnitude;
}

// Also used when a hub configuration cannot be downloaded or read, so both sources report the same
// need for manual confirmation.
constexpr const char* PARSE_WARNING =
    "adapter_config.json could not be parsed safely; the base must be confirmed manually.";
constexpr const char* BASE_WARNING =
    "adapter_config.json does not declare a usable base_model_name_or_path.";

}  // namespace

// Splits at the first slash only. In "a/b/c" the second part is "b/c", which repository_part
// refuses, so exactly one slash can pass.
bool is_repository_id(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return repository_part(text.substr(0, slash)) && repository_part(text.substr(slash + 1));
}

// An unset or malformed variable gives the fallback, and a value outside the range is moved to the
// nearest bound instead of being refused. With the bounds for VELLOX_MAX_IMPORT_FILES, 0 becomes 1
// and 5000000 becomes 1000000.
std::int64_t bounded_env_int(const char* name, std::int64_t fallback, std::int64_t minimum,
                             std::int64_t maximum) {
  const char* raw = std::getenv(name);
  std::int64_t value = fallback;
  if (raw != nullptr) value = parse_integer(raw).value_or(fallback);
  return std::max(minimum, std::min(value, maximum));
}

// Reads the environment on each call, so a changed variable takes effect at the next analysis. The
// import byte limits default to 2 TiB and can be set from 1 MiB to 16 TiB.
LocalImportLimits local_import_limits() {
  return {
      .max_files = bounded_env_int("VELLOX_MAX_IMPORT_FILES", 200000, 1, 1000000),
      .max_directories = bounded_env_int("VELLOX_MAX_IMPORT_DIRECTORIES", 100000, 1, 1000000),
      .max_logical_bytes =
          bounded_env_int("VELLOX_MAX_IMPORT_BYTES", 2199023255552, 1048576, 17592186044416),
      .max_single_file_bytes =
          bounded_env_int("VELLOX_MAX_IMPORT_FILE_BYTES", 2199023255552, 1048576, 17592186044416),
      .free_space_reserve_bytes =
          bounded_env_int("VELLOX_FREE_SPACE_RESERVE_BYTES", 2147483648, 67108864, 1099511627776),
  };
}

// Starts from a relationship marked metadata_unavailable and improves it as the document allows.
// Unusable content is reported through warnings, so the caller still gets a complete result; only
// excessive nesting is thrown.
AdapterConfig parse_adapter_config(base::ByteView payload, const std::string& config_file) {
  base::JsonObject relationship{{"type", base::Json("adapter_of")},
                                {"declared_base", base::Json()},
                                {"status", base::Json("metadata_unavailable")},
                                {"config_file", base::Json(config_file)}};
  AdapterConfig out;
  base::Json document;
  try {
    // Duplicate keys are rejected because two base declarations would make the answer depend on
    // the reader. NaN and Infinity are let through, as Python's json module writes them. The byte
    // limit equals the payload's own size, with 1 as a floor for an empty payload, so the callers
    // have to bound the size beforehand.
    document = base::parse_json(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
        {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::Reject,
         .allow_nonfinite = true,
         .max_bytes = std::max<std::size_t>(payload.size(), 1)});
  } catch (const base::JsonParseError& e) {
    if (e.reason() == base::JsonParseError::Reason::TooDeep) throw;
    out.warnings.emplace_back(PARSE_WARNING);
    out.relationship = base::Json(std::move(relationship));
    return out;
  }
  // Valid JSON such as a list has no keys to look up and is treated like a parse failure.
  if (!document.is_object()) {
    out.warnings.emplace_back(PARSE_WARNING);
    out.relationship = base::Json(std::move(relationship));
    return out;
  }
  // The declaration must be a string without NUL that holds 1 to 4096 code points after trimming,
  // so a blank one counts as missing. usable is a view into document, which stays alive until the
  // value has been copied.
  const base::Json* declared = document.find("base_model_name_or_path");
  std::optional<std::string_view> usable;
  if (declared != nullptr && declared->is_string() &&
      declared->as_string().find('\0') == std::string::npos) {
    const std::string_view trimmed = trim(declared->as_string());
    const std::size_t length = code_points(trimmed);
    if (length >= 1 && length <= 4096) usable = trimmed;
  }
  if (usable) {
    relationship.insert_or_assign("declared_base", base::Json(std::string(*usable)));
    relationship.insert_or_assign("status", base::Json("resolved"));
  } else {
    relationship.insert_or_assign("status", base::Json("missing_declared_base"));
    out.warnings.emplace_back(BASE_WARNING);
  }
  // An unsuitable peft_type is left out without a warning, since the base can be resolved without
  // it. Unlike the base, it is stored untrimmed.
  const base::Json* peft = document.find("peft_type");
  if (peft != nullptr && peft->is_string()) {
    const std::size_t length = code_points(peft->as_string());
    if (length >= 1 && length <= 128) relationship.insert_or_assign("peft_type", *peft);
  }
  out.relationship = base::Json(std::move(relationship));
  return out;
}

// A candidate matches either the whole declaration or the part after its last slash.
// "org/base-7b/" loses its trailing slash, so both "org/base-7b" and "base-7b" match, but
// "other/base-7b" does not.
bool declared_base_matches(const std::optional<std::string>& declared,
                           std::string_view candidate_name) {
  if (!declared || declared->empty()) return false;
  std::string_view trimmed = trim(*declared);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string normalized = fold(trimmed);
  const std::string candidate = fold(trim(candidate_name));
  // A declaration of "/" shrinks to nothing, and without this test it would match a blank
  // candidate.
  if (normalized.empty() || candidate.empty()) return false;
  const std::size_t slash = normalized.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(normalized)
                                    : std::string_view(normalized).substr(slash + 1);
  return candidate == normalized || candidate == last;
}

namespace {

namespace fs = std::filesystem;
using errors::VelloxError;

constexpr std::uint64_t MAX_ADAPTER_CONFIG = 1048576;

// Takes the text from the last dot, so "a.tar.gz" gives ".gz". Names like ".gitattributes" or
// "name." have no suffix and so have no influence on the activations test.
std::optional<std::string> suffix_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot);
}

// The comparison is case-sensitive, so callers pass names already lowered.
bool ends_with_any(std::string_view name, std::span<const std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view s) { return name.ends_with(s); });
}

// The starting value for adapters whose configuration has not been read. It has no config_file
// key, which parse_adapter_config does add.
Json relationship_unavailable() {
  return Json(base::JsonObject{{"type", Json("adapter_of")},
                               {"declared_base", Json()},
                               {"status", Json("metadata_unavailable")}});
}

// A GGUF file is packed by its tensors: one the strict reader refuses (cut short, tensor data
// beyond its end, absurd counts) is refused here, named, with the reader's reason. Only its
// header is read.
void require_readable_gguf(const fs::path& path, const std::string& relative) {
  // The reader's own refusal and a system error while opening the file are reworded alike, so the
  // user sees which file in the folder is at fault.
  try {
    gguf::parse_opened_gguf(base::open_regular_file(path, base::Links::Refuse), path);
  } catch (const errors::VelloxError& error) {
    throw VelloxError("selected local folder contains an unreadable GGUF file " +
                      base::quoted(relative) + ": " + error.what());
  } catch (const std::system_error& error) {
    throw VelloxError("selected local folder contains an unreadable GGUF file " +
                      base::quoted(relative) + ": " + error.what());
  }
}

// An adapter configuration met during the walk. The size is the one seen then and is used to skip
// large files before opening them.
struct AdapterFile {
  fs::path path;
  std::string relative;
  std::uint64_t size;
};

}  // namespace

// Walks the tree once, checking quotas and collecting names, sizes and a fingerprint, then derives
// the kind, the warnings and the adapter's base from what was collected. Limits passed in replace
// those from the environment.
Json analyze_local_folder(const fs::path& source, const std::string& selection_name,
                          const std::optional<LocalImportLimits>& given_limits) {
  const LocalImportLimits limits = given_limits ? *given_limits : local_import_limits();
  const fs::path selected = base::expand_user(source).value_or(source);
  // The link check has to come before real_path_strict, which would resolve a link and leave
  // nothing to detect.
  const auto selected_status = base::lstat_path(selected);
  if (!selected_status || selected_status->is_symlink() || !selected_status->is_directory()) {
    throw VelloxError("selected local folder is unavailable or unsafe");
  }
  const fs::path root = base::real_path_strict(selected);

  // Covers path, size, mode and modification time of each file, not its content. Touching a file
  // therefore changes the revision, while an edit that keeps size and time does not.
  base::Sha256 fingerprint;
  // directories starts at 1 because the root counts towards the quota: with a limit of 1, the
  // first subfolder is refused.
  std::int64_t files = 0, directories = 1, logical = 0, largest = 0;
  std::int64_t weight_files = 0, safetensors_files = 0, pickle_files = 0, tensor_bytes = 0;
  std::set<std::string> names, suffixes;
  std::vector<AdapterFile> adapter_configs;
  std::optional<fs::path> unreadable;

  // Directories still to walk, as paths relative to the root; the last is walked next.
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string relative_dir = std::move(pending.back());
    pending.pop_back();
    const fs::path dir = relative_dir.empty() ? root : root / relative_dir;
    std::vector<std::string> entries;
    try {
      entries = base::list_directory(dir);
    } catch (const std::system_error&) {
      // An unreadable folder contributes nothing; it is named when nothing else was found.
      if (!unreadable) unreadable = dir;
      continue;
    }
    std::vector<std::string> dir_names, file_names;
    // is_directory follows links, so a link to a folder ends up among the directories, where the
    // lstat check below refuses it. An error here counts as "not a directory" and leaves the
    // decision to the file check.
    for (std::string& name : entries) {
      std::error_code ignored;
      (fs::is_directory(dir / name, ignored) ? dir_names : file_names).push_back(std::move(name));
    }
    // The fingerprint depends on the order in which files are visited, and a directory listing
    // promises none, so the names are sorted first.
    std::sort(dir_names.begin(), dir_names.end());
    std::sort(file_names.begin(), file_names.end());
    for (const std::string& name : dir_names) {
      const auto status = base::lstat_path(dir / name);
      if (!status || status->is_symlink() || !status->is_directory()) {
        throw VelloxError("selected local folder contains an unsafe directory: " +
                          base::quoted(relative_dir.empty() ? name : relative_dir + "/" + name));
      }
      // Directories are counted when found rather than when walked, which also keeps the pending
      // list within the quota.
      if (++directories > limits.max_directories) {
        throw VelloxError("selected local folder exceeds the directory quota");
      }
    }
    for (const std::string& name : file_names) {
      const auto status = base::lstat_path(dir / name);
      // The entry disappeared between listing and inspection. This is raised as a system error,
      // not as a refusal of the folder.
      if (!status) {
        throw std::system_error(ENOENT, std::generic_category(), (dir / name).string());
      }
      // Besides links this refuses FIFOs, sockets and devices, so what goes on to be counted or
      // opened was a regular file at this point.
      if (status->is_symlink() || !status->is_regular()) {
        throw VelloxError("selected local folder contains an unsafe file");
      }
      const std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
      if (relative.empty() || code_points(relative) > 4096 ||
          relative.find('\0') != std::string::npos) {
        throw VelloxError("selected local folder contains an unsafe path");
      }
      const auto size = static_cast<std::int64_t>(status->size);
      // The single file is checked before its size is added to the total. With limits from
      // local_import_limits, both at most 2^44, the sum stays far from overflowing.
      if (size > limits.max_single_file_bytes) {
        throw VelloxError("selected local folder exceeds the single-file quota");
      }
      if (++files > limits.max_files)
        throw VelloxError("selected local folder exceeds the file quota");
      logical += size;
      if (logical > limits.max_logical_bytes) {
        throw VelloxError("selected local folder exceeds the byte quota");
      }
      largest = std::max(largest, size);
      // The canonical form gives the same bytes for the same values, which the fingerprint needs.
      // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type.
      const std::string record = format::canonical_json(
          Json(base::JsonObject{{"bytes", Json(static_cast<long long>(size))},
                                {"mode", Json(static_cast<long long>(status->mode & 07777))},
                                {"mtime_ns", Json(static_cast<long long>(status->modification_ns))},
                                {"path", Json(relative)}}));
      fingerprint.update(
          base::ByteView(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
      const std::string lower = base::ascii_lower(name);
      names.insert(lower);
      if (const auto suffix = suffix_of(name)) suffixes.insert(base::ascii_lower(*suffix));
      // Pickle files are counted only among names that are weights by suffix, and the match
      // ignores case because lower is used.
      if (ends_with_any(lower, WEIGHT_SUFFIXES)) {
        ++weight_files;
        if (lower.ends_with(".safetensors")) {
          ++safetensors_files;
          tensor_bytes += size;
        }
        if (ends_with_any(lower, PICKLE_SUFFIXES)) ++pickle_files;
      }
      // Collected at any depth, together with the path relative to the root, because a second one
      // makes the adapter's base ambiguous.
      if (lower == "adapter_config.json") {
        adapter_configs.push_back({dir / name, relative, status->size});
      }
      if (lower.ends_with(".gguf")) require_readable_gguf(dir / name, relative);
    }
    // Pushed in reverse because the walk takes the last entry next: for a and b the list ends with
    // a, so a and everything below it come before b. This keeps the visiting order fixed.
    for (auto it = dir_names.rbegin(); it != dir_names.rend(); ++it) {
      pending.push_back(relative_dir.empty() ? *it : relative_dir + "/" + *it);
    }
  }
  if (files == 0 && unreadable) {
    throw VelloxError("selected local folder contains no files: " +
                      base::quoted(unreadable->string()) + " cannot be read");
  }
  if (files == 0) throw VelloxError("selected local folder contains no files");

  // The order of the tests matters: a folder with both config.json and adapter files is an
  // adapter. Names count at any depth. The activations test first requires a suffix, since all_of
  // is true for an empty set, and files without a suffix do not prevent it.
  std::string kind = "generic";
  const bool adapter_model = std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return n.starts_with("adapter_model");
  });
  if (names.contains("adapter_config.json") && adapter_model) {
    kind = "adapter";
  } else if (names.contains("config.json") && weight_files >= 1) {
    kind = "checkpoint";
  } else if (!suffixes.empty() &&
             std::all_of(suffixes.begin(), suffixes.end(),
                         [](const std::string& s) { return s == ".npy" || s == ".npz"; })) {
    kind = "activations";
  }

  base::JsonArray warnings;
  if (pickle_files >= 1) {
    warnings.emplace_back(
        "Potential pickle-based weights were detected. Analyze does not execute them.");
  }
  if (weight_files >= 1 && safetensors_files == 0) {
    warnings.emplace_back("No Safetensors weights were detected for tensor-aware indexing.");
  }
  Json relationship;
  // Only adapters get a relationship; for the other kinds it stays null.
  if (kind == "adapter") {
    relationship = relationship_unavailable();
    // names is a set and cannot show that a configuration occurs twice, so the collected list is
    // counted instead.
    if (adapter_configs.size() != 1) {
      warnings.emplace_back(
          "The adapter must contain exactly one adapter_config.json to inspect its base "
          "declaration.");
    } else if (adapter_configs[0].size > MAX_ADAPTER_CONFIG) {
      warnings.emplace_back(
          "The adapter configuration exceeds the 1 MiB safety limit and was not read.");
    } else {
      // Opened without following a link and required to be regular, read with a bound: a file
      // swapped for a link to a device or a FIFO since the walk cannot hang or flood the read.
      std::optional<base::Bytes> payload;
      bool read_failed = false;
      try {
        const base::ReadableFile file =
            base::open_regular_file(adapter_configs[0].path, base::Links::Refuse);
        // Comes back empty when the content goes past the bound, which can happen if the file grew
        // after the walk noted its size. That case is told apart from a failed read below.
        payload = base::read_fd_bounded(file.fd.get(), MAX_ADAPTER_CONFIG);
      } catch (const std::system_error&) {
        read_failed = true;
      }
      if (read_failed) {
        warnings.emplace_back(
            "adapter_config.json could not be read safely; the base must be confirmed manually.");
      } else if (!payload) {
        warnings.emplace_back(
            "The adapter configuration exceeds the 1 MiB safety limit and was not read.");
      } else {
        // The relative path is recorded as config_file, so the result does not carry the absolute
        // location.
        AdapterConfig parsed = parse_adapter_config(*payload, adapter_configs[0].relative);
        relationship = std::move(parsed.relationship);
        for (std::string& w : parsed.warnings) warnings.emplace_back(std::move(w));
      }
    }
  }

  const std::string revision = fingerprint.finish_hex();
  auto integer = [](std::int64_t v) { return Json(static_cast<long long>(v)); };
  // A folder has no version of its own, so the fingerprint serves as both requested and resolved
  // revision. The input is marked as not immutable because the files can still change. Each size
  // came from lstat, so the size figures are complete.
  return Json(base::JsonObject{
      {"format", Json("vellox-import-analysis")},
      {"version", Json(1)},
      {"source", Json(base::JsonObject{{"provider", Json("Local folder")},
                                       {"repository", Json(selection_name)},
                                       {"selection_name", Json(selection_name)},
                                       {"requested_revision", Json(revision)},
                                       {"resolved_revision", Json(revision)},
                                       {"immutable_input", Json(false)},
                                       {"region", Json()}})},
      {"inventory", Json(base::JsonObject{{"files", integer(files)},
                                          {"directories", integer(directories)},
                                          {"known_size_files", integer(files)},
                                          {"logical_bytes", integer(logical)},
                                          {"largest_file_bytes", integer(largest)},
                                          {"size_complete", Json(true)},
                                          {"weight_files", integer(weight_files)},
                                          {"safetensors_files", integer(safetensors_files)},
                                          {"tensor_candidate_bytes", integer(tensor_bytes)}})},
      {"detection", Json(base::JsonObject{{"probable_kind", Json(kind)},
                                          {"relationship", std::move(relationship)}})},
      {"opportunity",
       Json(base::JsonObject{
           {"exact_duplicate_bytes", Json()},
           {"tensor_aware_candidate_bytes", integer(tensor_bytes)},
           {"note", Json("Exact deduplication is measured only when the worker archives source "
                         "bytes.")}})},
      {"plan",
       Json(base::JsonObject{
           {"profile", Json("balanced")},
           {"processing_location", Json("This device")},
           {"storage_target", Json("Local CAS")},
           {"transfer_bytes", integer(logical)},
           {"cross_region", Json(false)},
           {"egress", Json("None; the selected folder stays on this device")},
           {"writes_catalog", Json(false)},
           {"quotas", Json(base::JsonObject{
                          {"files_limit", integer(limits.max_files)},
                          {"logical_bytes_limit", integer(limits.max_logical_bytes)},
                          {"single_file_bytes_limit", integer(limits.max_single_file_bytes)}})}})},
      {"warnings", Json(std::move(warnings))},
  });
}

namespace {

// Exactly 40 lower-case hexadecimal digits. Branch names, shortened hashes and upper-case hashes
// do not qualify.
bool is_commit(const std::string& text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool non_negative_integer(const Json& value) {
  return value.is_integer() && (value.is_big_integer() || value.to_int64().value_or(-1) >= 0);
}

// Adapter configuration of a hub repository: downloaded at the commit only when its size is
// known and within the bound, then read without following links past the resolved file.
AdapterConfig fetch_hub_adapter_config(const std::string& repository, const std::string& commit,
                                       const std::vector<std::pair<std::string, Json>>& configs,
                                       const ConfigDownloader& download) {
  // Returned as it stands, plus one warning, on each path where the configuration was not read.
  AdapterConfig out{relationship_unavailable(), {}};
  if (configs.size() != 1) {
    out.warnings.emplace_back(
        "The adapter must contain exactly one adapter_config.json to inspect its base "
        "declaration.");
    return out;
  }
  const auto& [path, bytes] = configs[0];
  // A null size means the hub reported none. Nothing is downloaded then, because the bound could
  // not be checked in advance.
  if (bytes.is_null()) {
    out.warnings.emplace_back(
        "Hugging Face did not report the adapter configuration size, so it was not downloaded.");
    return out;
  }
  // The big-integer test has to come first: such a value does not fit 64 bits, so dereferencing
  // its conversion would be invalid.
  if (bytes.is_big_integer() || *bytes.to_int64() > static_cast<std::int64_t>(MAX_ADAPTER_CONFIG)) {
    out.warnings.emplace_back(
        "The adapter configuration exceeds the 1 MiB safety limit and was not downloaded.");
    return out;
  }
  std::optional<base::Bytes> payload;
  try {
    // Downloads by commit rather than by branch name, and without a token. Links are resolved
    // first so that the opening below, which refuses them, works on the final path.
    const fs::path local = base::real_path_strict(download(repository, path, commit, false));
    const base::ReadableFile file = base::open_regular_file(local, base::Links::Refuse);
    // The size the hub reported is not relied on: the opened file is measured again, and the read
    // has its own bound in case the file grows meanwhile.
    if (file.status.size > MAX_ADAPTER_CONFIG) {
      throw std::invalid_argument("adapter configuration exceeds its safety limit");
    }
    payload = base::read_fd_bounded(file.fd.get(), MAX_ADAPTER_CONFIG);
    if (!payload) throw std::invalid_argument("adapter configuration exceeds its safety limit");
  } catch (const huggingface_download::HubHttpError&) {
  } catch (const std::system_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const base::http_client::Error&) {
  }
  // The four exception types caught above, among them the size refusal thrown in the block itself,
  // leave payload empty and end in this one warning. Anything else reaches the caller.
  if (!payload) {
    out.warnings.emplace_back(PARSE_WARNING);
    return out;
  }
  return parse_adapter_config(*payload, path);
}

}  // namespace

namespace detail {

// Reduces a path from the hub to plain segments: "a//./b.bin" becomes "a/b.bin", and "./" becomes
// ".". Backslashes, a leading slash and ".." segments throw.
std::string normalize_hub_path(const Json& rfilename) {
  if (!rfilename.is_string() || rfilename.as_string().empty() ||
      rfilename.as_string().find('\\') != std::string::npos) {
    throw VelloxError("Hugging Face returned an invalid repository path");
  }
  const std::string& text = rfilename.as_string();
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further slash the segment runs to the end of the text, and start then lands one
    // past the size, which ends the loop.
    const std::size_t slash = std::min(text.find('/', start), text.size());
    std::string segment = text.substr(start, slash - start);
    if (!segment.empty() && segment != ".") segments.push_back(std::move(segment));
    start = slash + 1;
  }
  // Whole segments are compared, so "../x" is refused while a name such as "a..b" passes.
  if (text.front() == '/' || std::find(segments.begin(), segments.end(), "..") != segments.end()) {
    throw VelloxError("Hugging Face returned an unsafe repository path");
  }
  if (segments.empty()) return ".";
  std::string out = segments[0];
  for (std::size_t i = 1; i < segments.size(); ++i) out += "/" + segments[i];
  return out;
}

// Prefers the plain size and falls back to the one in the lfs object. Null stands for an unknown
// size and is kept apart from a real 0.
Json hub_sibling_size(const huggingface_download::HubSibling& sibling) {
  if (non_negative_integer(sibling.size)) return sibling.size;
  if (sibling.lfs.is_object()) {
    const Json* size = sibling.lfs.find("size");
    if (size != nullptr && non_negative_integer(*size)) return *size;
  }
  return Json();
}

}  // namespace detail

// Resolves the revision to a commit, tallies the listed files and reads at most one small
// configuration. An empty client or downloader is replaced by a default one, so callers can supply
// their own.
Json analyze_huggingface_repository(const std::string& repository,
                                    const std::optional<std::string>& revision,
                                    ModelInfoClient client, ConfigDownloader config_downloader) {
  if (!is_repository_id(repository)) {
    throw VelloxError("Hugging Face repository must use owner/name");
  }
  // A revision that is absent or empty means "main", but one of only white space trims to nothing
  // and is refused by the next check.
  const std::string requested =
      revision && !revision->empty() ? std::string(trim(*revision)) : std::string("main");
  if (requested.empty() || code_points(requested) > 200) {
    throw VelloxError("Hugging Face revision is invalid");
  }
  // Created on first use and shared by both defaults; when the caller supplies both functions no
  // hub client is made. The lambdas refer to locals, so they must not be kept beyond this call.
  std::shared_ptr<huggingface_download::HubClient> hub;
  auto default_hub = [&] {
    if (!hub) hub = huggingface_download::make_hub_client();
    return hub;
  };
  if (!client) {
    client = [&](const std::string& repo, const std::string& rev, std::chrono::milliseconds timeout,
                 bool files_metadata, bool token) {
      return default_hub()->model_info(repo, rev, timeout, files_metadata, token);
    };
  }
  if (!config_downloader) {
    config_downloader = [&](const std::string& repo, const std::string& filename,
                            const std::string& rev, bool token) {
      return default_hub()->download_file(repo, filename, rev, token).string();
    };
  }
  huggingface_download::ModelInfo info;
  try {
    // Asks for file metadata, which carries the sizes, with a 15 second timeout and without a
    // token. The errors caught below share one message, and the original is kept as the nested
    // cause.
    info = client(repository, requested, std::chrono::milliseconds(15000), true, false);
  } catch (const huggingface_download::HubHttpError&) {
    std::throw_with_nested(VelloxError("Hugging Face repository or revision is unavailable"));
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("Hugging Face repository or revision is unavailable"));
  } catch (const base::http_client::Error&) {
    std::throw_with_nested(VelloxError("Hugging Face repository or revision is unavailable"));
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(VelloxError("Hugging Face repository or revision is unavailable"));
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(VelloxError("Hugging Face repository or revision is unavailable"));
  }
  // The later download uses this commit, so a branch that moves in the meantime cannot mix two
  // states of the repository.
  if (!info.sha || !is_commit(*info.sha)) {
    throw VelloxError("Hugging Face did not resolve an immutable commit");
  }
  const std::string commit = *info.sha;
  if (info.siblings.empty()) throw VelloxError("Hugging Face repository contains no visible files");

  std::vector<std::pair<std::string, Json>> entries;
  // One path that cannot be normalised throws and so rejects the whole repository rather than just
  // that file.
  for (const auto& sibling : info.siblings) {
    entries.emplace_back(detail::normalize_hub_path(sibling.rfilename),
                         detail::hub_sibling_size(sibling));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::int64_t known = 0, logical = 0, weights = 0, safetensors = 0, pickles = 0, tensor_bytes = 0;
  std::set<std::string> base_names;
  std::vector<std::pair<std::string, Json>> configs;
  bool adapter_weights = false;
  for (const auto& [path, bytes] : entries) {
    const std::string lower = base::ascii_lower(path);
    // Without a slash the whole path is the name; otherwise it starts one past the last slash.
    const std::string base_name =
        lower.substr(lower.rfind('/') == std::string::npos ? 0 : lower.rfind('/') + 1);
    base_names.insert(base_name);
    const std::int64_t size = bytes.is_null() ? 0 : bytes.to_int64().value_or(0);
    // Unknown sizes add nothing to the total, so known records how many files the total really
    // covers.
    if (!bytes.is_null()) {
      ++known;
      logical += size;
    }
    if (ends_with_any(lower, WEIGHT_SUFFIXES)) {
      ++weights;
      if (lower.ends_with(".safetensors")) {
        ++safetensors;
        tensor_bytes += size;
      }
      if (ends_with_any(lower, PICKLE_SUFFIXES)) ++pickles;
      // Stricter than the local analysis: the name must also end in a weight suffix, so
      // "adapter_model.txt" does not make an adapter here.
      if (base_name.starts_with("adapter_model")) adapter_weights = true;
    }
    if (base_name == "adapter_config.json") configs.emplace_back(path, bytes);
  }
  std::string kind = "generic";
  if (base_names.contains("adapter_config.json") && adapter_weights) {
    kind = "adapter";
  } else if (base_names.contains("config.json") && weights >= 1) {
    kind = "checkpoint";
  }
  base::JsonArray warnings;
  // With 5 files and 3 known sizes this is 2: a warning is added, size_complete is false and
  // logical_bytes is only a lower bound.
  const std::int64_t unreported = static_cast<std::int64_t>(entries.size()) - known;
  if (unreported != 0) {
    warnings.emplace_back(std::to_string(unreported) +
                          " file sizes were not reported; archive bytes are a lower bound.");
  }
  if (pickles >= 1) {
    warnings.emplace_back(
        "Potential pickle-based weights were detected. Analyze does not download or execute them.");
  }
  // Given even when the repository has no weights at all, whereas the local analysis warns only if
  // there are some.
  if (safetensors == 0) {
    warnings.emplace_back("No Safetensors weights were detected for tensor-aware indexing.");
  }
  Json relationship;
  if (kind == "adapter") {
    // Called for adapters only, so other kinds cause no download and keep a null relationship.
    AdapterConfig adapter =
        fetch_hub_adapter_config(repository, commit, configs, config_downloader);
    relationship = std::move(adapter.relationship);
    for (std::string& w : adapter.warnings) warnings.emplace_back(std::move(w));
  }
  auto integer = [](std::int64_t v) { return Json(static_cast<long long>(v)); };
  // immutable_input looks at what was requested, not at what it resolved to: "main" gives false
  // although a commit was found, since the branch can move on. The plan has no quotas here because
  // this path applies none.
  return Json(base::JsonObject{
      {"format", Json("vellox-import-analysis")},
      {"version", Json(1)},
      {"source", Json(base::JsonObject{{"provider", Json("Hugging Face")},
                                       {"repository", Json(repository)},
                                       {"requested_revision", Json(requested)},
                                       {"resolved_revision", Json(commit)},
                                       {"immutable_input", Json(is_commit(requested))},
                                       {"region", Json()}})},
      {"inventory",
       Json(base::JsonObject{{"files", integer(static_cast<std::int64_t>(entries.size()))},
                             {"known_size_files", integer(known)},
                             {"logical_bytes", integer(logical)},
                             {"size_complete", Json(unreported == 0)},
                             {"weight_files", integer(weights)},
                             {"safetensors_files", integer(safetensors)},
                             {"tensor_candidate_bytes", integer(tensor_bytes)}})},
      {"detection", Json(base::JsonObject{{"probable_kind", Json(kind)},
                                          {"relationship", std::move(relationship)}})},
      {"opportunity",
       Json(base::JsonObject{
           {"exact_duplicate_bytes", Json()},
           {"tensor_aware_candidate_bytes", integer(tensor_bytes)},
           {"note", Json("Exact deduplication is measured only when the worker can read source "
                         "bytes.")}})},
      {"plan", Json(base::JsonObject{{"profile", Json("balanced")},
                                     {"processing_location", Json("This device")},
                                     {"storage_target", Json("Local CAS")},
                                     {"transfer_bytes", integer(logical)},
                                     {"cross_region", Json(false)},
                                     {"egress", Json("Hugging Face download terms apply")},
                                     {"writes_catalog", Json(false)}})},
      {"warnings", Json(std::move(warnings))},
  });
}

}  // namespace vellox::console::imports
