// The OpenCode coding agent's side of the service: its JSONC configuration read into a value and an
// offset tree (so later edits can be minimal text changes), and the discovery of the agent, its
// configuration file and the model providers configured there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace vellox::opencode_integration {

inline constexpr std::uint64_t MAX_CONFIG_BYTES = 2097152;
// Whole-text patterns of the identifiers a registration accepts.
inline constexpr std::string_view SAFE_PROVIDER_ID = "[A-Za-z0-9][A-Za-z0-9._-]{0,95}";
inline constexpr std::string_view SAFE_MODEL_ID = "[^\\x00-\\x1f\\x7f]{1,512}";
inline constexpr std::string_view ASSOCIATIONS_FORMAT = "vellox-opencode-associations";
inline constexpr std::int64_t ASSOCIATIONS_VERSION = 1;
// Deepest nesting of objects and arrays the parser follows; deeper text is refused rather than
// allowed to exhaust the stack.
inline constexpr std::size_t MAX_JSONC_DEPTH = 256;

// ---- JSONC text ---------------------------------------------------------------------------------
// Offsets are byte positions in the UTF-8 text that was parsed: `start` is the first byte of a
// thing, `end` one past its last byte.

struct Token {
  std::string kind;  // "{", "}", "[", "]", ":", ",", "string" or "scalar"
  std::size_t start = 0;
  std::size_t end = 0;
  base::Json value;  // punctuation: the character; string: decoded text; scalar: the literal
};

struct Member;

enum class NodeKind { Object, Array, Scalar };

struct Node {
  NodeKind kind = NodeKind::Scalar;
  std::size_t start = 0;        // an object's "{", an array's "[", a scalar's first byte
  std::size_t end = 0;          // one past the closing bracket or the scalar
  base::Json value;             // scalar only: its literal value
  std::vector<Node> elements;   // array only, in text order
  std::vector<Member> members;  // object only, in text order
  bool trailing_comma = false;  // a comma after the last member or element

  // The member whose decoded key equals `key` exactly; nullptr when there is none (always for an
  // array or a scalar).
  const Member* member(std::string_view key) const noexcept;
};

struct Member {
  std::string key;            // decoded
  std::size_t key_start = 0;  // the key's opening quotation mark: where the member's text begins
  Node value;
};

// Every token of `source`. Throws VelloxError on a lexical fault anywhere in the text.
std::vector<Token> tokenize_jsonc(std::string_view source);

// The plain value of a node: objects become objects in member order, arrays arrays, scalars their
// literal.
base::Json node_value(const Node& node);

struct ParsedJsonc {
  base::Json value;  // always an object
  Node root;         // kind Object
};

// JSON with line and block comments, trailing commas and Unicode white space, nothing more. The
// text is the whole configuration, already bounded by the caller. Repeated keys within an object
// are refused. Throws VelloxError with a fixed message on every fault; the whole text is tokenized
// first, so a lexical fault wins over a structural one that stands earlier.
ParsedJsonc parse_jsonc(std::string_view source);

// ---- Discovery ----------------------------------------------------------------------------------

// The home folder: `explicit_home` when given, else $USERPROFILE or $HOME (first non-empty), else
// the account's entry in the password database; normalised. nullopt when none can be found.
std::optional<std::filesystem::path> resolve_user_home(
    const std::optional<std::filesystem::path>& explicit_home = std::nullopt);

// Zero, one or two configuration paths, preferred first.
std::vector<std::filesystem::path> opencode_config_candidates(
    const std::optional<std::filesystem::path>& home = std::nullopt);

// The first candidate that exists (links followed), else the first candidate; nullopt only when
// there are no candidates. The path returned need not exist.
std::optional<std::filesystem::path> find_opencode_config(
    const std::optional<std::filesystem::path>& home = std::nullopt);

struct OpenCodeConfig {
  base::Bytes raw;   // the file's bytes, which configuration digests are computed over
  std::string text;  // the same bytes, checked to be UTF-8; the root's offsets index it
  base::Json value;  // always an object
  Node root;
};

// Reads the configuration safely: a link or a non-regular file, an empty file or one over
// MAX_CONFIG_BYTES are refused before anything is read. Throws VelloxError.
OpenCodeConfig read_opencode_config(const std::filesystem::path& path);

// ("provider" or "providers", the map) for the first of the two members that is an object;
// (nullopt, an empty object) when neither is.
std::pair<std::optional<std::string>, base::Json> find_provider_map(const base::Json& value);

// True only when the OpenCode executable ($VELLOX_OPENCODE_BINARY, or "opencode" on $PATH) is a
// regular file, not a link, that this process may execute. Every problem reads as false.
bool opencode_executable_available();

// The discovery document. Configuration problems become the "invalid_config" state; it never
// throws a VelloxError.
base::Json discover_opencode(const std::optional<std::filesystem::path>& home = std::nullopt);

// ---- Registration and removal ------------------------------------------------------------------
// Minimal edits of the user's configuration text: everything outside the inserted text or the cut
// range stays byte for byte. Every edit is parsed again before it is written. Refusals are
// errors::VelloxError with fixed messages and leave the file untouched; file-system failures of
// the replacement pass through as std::system_error.

// Whether `text` as a whole matches SAFE_PROVIDER_ID.
bool is_safe_provider_id(std::string_view text) noexcept;

// One property laid out for `indent`: the key as a JSON string, ": ", then `value` written with two
// spaces per level whose inner line breaks are followed by `indent`. The first line carries no
// indentation of its own.
std::string render_property(std::string_view key, const base::Json& value, std::string_view indent);

// `source` with member `key` holding `value` added just before the closing brace of
// `object_node`, a node of the tree parsed from `source`. The result is not parsed. Throws
// VelloxError "OpenCode configuration insertion target is invalid".
std::string insert_member(std::string_view source, const Node& object_node, std::string_view key,
                          const base::Json& value);

// `source` with member `key` of `object_node` cut out; the result is parsed (its parse error
// passes). Throws VelloxError "OpenCode configuration removal target is invalid" or "OpenCode
// configuration trailing comma is invalid"; the latter also when the first comma after a sole
// member's value lies inside a comment and the cut, which would end there, still parses.
std::string remove_member(std::string_view source, const Node& object_node, std::string_view key);

// Replaces the file at `path` with `raw` and the permission bits `mode & 0777`: a new owner-only
// temporary beside it (the folder made 0700 when missing), synced, renamed over `path`, then the
// folder synced. The temporary never remains. Throws std::system_error; a failure of the final
// folder sync comes after the new content is in place.
void write_config_atomically(const std::filesystem::path& path, base::ByteView raw, unsigned mode);

// Adds model `model_id` named `display_name` to the configured LM Studio provider `provider_id`
// and returns the "vellox-opencode-model-registration" document; "changed" is false (nothing
// written) when the provider's models already hold that key. Throws VelloxError.
base::Json register_opencode_model(const std::string& provider_id, const std::string& model_id,
                                   const std::string& display_name,
                                   const std::optional<std::filesystem::path>& home = std::nullopt);

// Takes the entry back out. Returns normally exactly when the entry is not in the configuration
// afterwards: {"changed": false, "reason": "provider_absent" | "model_absent"}, or the removal
// with its digests. Throws VelloxError for every refusal (the file untouched), among them an entry
// that no longer equals {"name": expected_display_name}.
base::Json remove_opencode_model(const std::string& provider_id, const std::string& model_id,
                                 const std::string& expected_display_name,
                                 const std::optional<std::filesystem::path>& home = std::nullopt);

// ---- Association registry -----------------------------------------------------------------------
// "opencode-associations.json" in a state root: which archive member went to which OpenCode
// provider and model, and whether the service added that entry. No lock is taken: callers must
// not run two updates of one registry at once.

inline constexpr std::string_view ASSOCIATIONS_FILE = "opencode-associations.json";

// The normalised state root joined with the registry's file name.
std::filesystem::path associations_path(const std::filesystem::path& state_root);

// The registry document; a new empty one (nothing written) when there is no file. Throws
// VelloxError "OpenCode association registry is unsafe", "... is invalid" (cause nested) or
// "... contract is invalid".
base::Json read_associations(const std::filesystem::path& state_root);

// Replaces the registry with `value`, written compactly with sorted keys in ASCII and one newline,
// mode 0600. Throws std::system_error.
void write_associations(const std::filesystem::path& state_root, const base::Json& value);

// The id of a record: SHA-256 of its compact serialisation.
std::string association_id(const base::Json& record);

// Adds or replaces the association and returns {"association_id", "archive", "label",
// "provider_id", "model_id", "managed_config_entry"}. Read failures propagate before any write.
base::Json record_opencode_association(const std::filesystem::path& state_root,
                                       const std::string& archive, const std::string& label,
                                       const std::string& provider_id, const std::string& model_id,
                                       bool managed_config_entry);

// Removes the associations of (`archive`, `label`), taking managed entries out of OpenCode's
// configuration first (default lookup); one whose removal is refused stays and is listed pending.
// Returns {"removed", "pending", "converged"}. Always writes the registry once it was read. Errors
// other than VelloxError of a removal end the call before the write.
base::Json remove_opencode_associations(const std::filesystem::path& state_root,
                                        const std::string& archive, const std::string& label);

namespace detail {
// The kind of backend a provider object points at: "unknown", "invalid", "remote", "lmstudio",
// "ollama" or "local_openai_compatible". Never throws for any content.
std::string backend(const base::Json& config);
// Absolute, dot components removed, links resolved as far as the path exists.
std::filesystem::path normalise(const std::filesystem::path& path);
}  // namespace detail

}  // namespace vellox::opencode_integration
