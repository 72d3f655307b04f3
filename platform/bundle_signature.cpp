/*
 * Checks a bundle folder against the JSON signature file stored inside it. Both public functions
 * load the file through read_signature() and compare entries through seal_matches(), which
 * recomputes a seal from the disk. static_code_satisfies() first compares identifier and team with
 * the requirement text and looks at selected seals when asked to be strict; verify_deep_strict()
 * walks the whole folder. Exceptions from reading, parsing or hashing end in false.
 */
#include "platform/bundle_signature.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"

namespace platform::bundle_signature {
namespace {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MAX_SIGNATURE_BYTES = 16 << 20;

// `files` is held by value because the document it comes from is local to read_signature().
struct Signature {
  std::string identifier;
  std::string team;
  base::Json files;  // an object
};

std::optional<Signature> read_signature(const fs::path& bundle) {
  const std::optional<base::Bytes> bytes =
      base::read_file_bounded(bundle / SIGNATURE_FILE, MAX_SIGNATURE_BYTES);
  if (!bytes) return std::nullopt;
  const base::Json document = base::parse_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  const base::Json* identifier = document.find("identifier");
  const base::Json* team = document.find("team_identifier");
  const base::Json* files = document.find("files");
  // The null tests come before the type tests, since a missing member gives a null pointer.
  if (identifier == nullptr || !identifier->is_string() || team == nullptr || !team->is_string() ||
      files == nullptr || !files->is_object()) {
    return std::nullopt;
  }
  // Establishes that each seal is a string, which seal_matches() relies on when it reads one
  // without a check.
  for (const auto& member : files->as_object().members()) {
    if (!member.value.is_string()) return std::nullopt;
  }
  return Signature{identifier->as_string(), team->as_string(), *files};
}

// What the seal of the entry at `path` must say: its digest, or its link target.
std::optional<std::string> seal_of(const fs::path& path) {
  // The status is that of the entry itself, so a link is sealed by its target text and not by the
  // content it leads to. Entries that are neither links nor regular files have no seal.
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status) return std::nullopt;
  if (status->is_symlink()) return "symlink:" + fs::read_symlink(path).string();
  if (status->is_regular()) return base::sha256_file(path, base::Links::Refuse);
  return std::nullopt;
}

bool seal_matches(const fs::path& bundle, const std::string& relative, const base::Json& seal) {
  const std::optional<std::string> actual = seal_of(bundle / relative);
  return actual && *actual == seal.as_string_view();
}

// The identifier and team of the one requirement form that can be made from text here.
struct Requirement {
  std::string identifier;
  std::string team;
};

// Cuts HEAD and the final quote off the text and splits the rest at MIDDLE, leaving for example
// `ai.example` and `TEAM123456`.
std::optional<Requirement> make_requirement(std::string_view text) {
  static constexpr std::string_view HEAD = "anchor apple generic and identifier \"";
  static constexpr std::string_view MIDDLE = "\" and certificate leaf[subject.OU] = \"";
  // HEAD itself ends in a quote, so the text must be longer: for HEAD alone the length computed
  // below would wrap around.
  if (text.substr(0, HEAD.size()) != HEAD || text.size() < HEAD.size() + 1 || text.back() != '"') {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(HEAD.size(), text.size() - HEAD.size() - 1);
  const std::size_t middle = rest.find(MIDDLE);
  if (middle == std::string_view::npos) return std::nullopt;
  Requirement out{std::string(rest.substr(0, middle)),
                  std::string(rest.substr(middle + MIDDLE.size()))};
  // The split takes the first MIDDLE, so a further quoted clause would end up in the team;
  // refusing quotes rejects such texts.
  if (out.identifier.empty() || out.team.empty() || out.identifier.find('"') != std::string::npos ||
      out.team.find('"') != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

// Compares the seals listed under "Contents/MacOS/" and that of "Contents/Info.plist", and stops
// at the first mismatch. Other entries, such as resources, are passed over.
bool sealed_main_code(const fs::path& bundle, const Signature& signature) {
  bool info_sealed = false;
  for (const auto& member : signature.files.as_object().members()) {
    const std::string key(member.key);
    // rfind() from position 0 can match only at the start, which makes it a prefix test.
    const bool main_code = key.rfind("Contents/MacOS/", 0) == 0;
    const bool info = key == "Contents/Info.plist";
    if (!main_code && !info) continue;
    if (!seal_matches(bundle, key, member.value)) return false;
    info_sealed = info_sealed || info;
  }
  return info_sealed;
}

}  // namespace

bool static_code_satisfies(const fs::path& bundle, std::string_view requirement, unsigned flags) {
  try {
    const std::optional<Requirement> wanted = make_requirement(requirement);
    if (!wanted) return false;
    const std::optional<Signature> signature = read_signature(bundle);
    if (!signature || signature->identifier != wanted->identifier ||
        signature->team != wanted->team) {
      return false;
    }
    // Without STRICT_VALIDATE a matching identifier and team are enough and no file is hashed.
    return (flags & STRICT_VALIDATE) == 0 || sealed_main_code(bundle, *signature);
  } catch (const std::exception&) {
    return false;
  }
}

bool verify_deep_strict(const fs::path& bundle) {
  try {
    const std::optional<Signature> signature = read_signature(bundle);
    if (!signature) return false;
    // Counts entries that matched their seal. If it ends below the number of seals, a sealed entry
    // is gone from the disk.
    std::size_t present = 0;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
      // Moved out before pop_back() destroys the element; the push_back() below may also
      // reallocate the vector.
      const std::string relative = std::move(pending.back());
      pending.pop_back();
      for (const std::string& name :
           base::list_directory(relative.empty() ? bundle : bundle / relative)) {
        // Built with '/' and relative to the bundle, in the form of the signature's keys:
        // "Contents" and "Info.plist" give "Contents/Info.plist".
        const std::string child = relative.empty() ? name : relative + "/" + name;
        // The signature file cannot contain its own digest, so it is left out.
        if (child == SIGNATURE_FILE) continue;
        // A link to a folder is seen as a link, so the walk does not follow it out of the bundle
        // or into a loop.
        const std::optional<base::FileStatus> status = base::lstat_path(bundle / child);
        if (!status) return false;
        if (status->is_directory()) {
          pending.push_back(child);
          continue;
        }
        const base::Json* seal = signature->files.find(child);
        if (seal == nullptr || !seal_matches(bundle, child, *seal)) return false;
        ++present;
      }
    }
    // Every seal must have named something that is there.
    return present == signature->files.as_object().members().size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace platform::bundle_signature
