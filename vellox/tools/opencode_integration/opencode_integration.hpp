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

namespace detail {
// The kind of backend a provider object points at: "unknown", "invalid", "remote", "lmstudio",
// "ollama" or "local_openai_compatible". Never throws for any content.
std::string backend(const base::Json& config);
// Absolute, dot components removed, links resolved as far as the path exists.
std::filesystem::path normalise(const std::filesystem::path& path);
}  // namespace detail

}  // namespace vellox::opencode_integration
