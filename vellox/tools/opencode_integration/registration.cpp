// Adding one LM Studio model to a provider the user configured in OpenCode, and taking it out
// again, by the smallest text edit on the parse tree: comments, key order and spacing elsewhere
// stay as the user wrote them. Every edited text is parsed again before it replaces the file.
#include <sys/stat.h>

#include <cerrno>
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
using base::JsonObject;
using errors::VelloxError;

// Provider ids are restricted to ASCII by is_safe_provider_id, so here a character and a byte are
// the same thing.
inline constexpr std::size_t MAX_PROVIDER_ID_CHARACTERS = 96;
// Counted in code points, while the next limit counts bytes, and an id has to meet both. 400
// three-byte characters pass this one but take 1200 bytes and fail the other.
inline constexpr std::size_t MAX_MODEL_ID_CHARACTERS = 512;
inline constexpr std::size_t MAX_MODEL_ID_BYTES = 1024;
inline constexpr std::size_t MAX_DISPLAY_NAME_CHARACTERS = 256;

// Compares ranges directly rather than calling std::isalnum, whose answer depends on the locale
// and which must not be given a negative char.
bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The byte limit is tested first, so oversized input is turned away before it is decoded. Text
// that does not decode as UTF-8, empty text and text with a control character below 0x20 or with
// 0x7f are refused too.
bool is_safe_model_id(std::string_view text) {
  if (text.size() > MAX_MODEL_ID_BYTES) return false;
  const auto code_points = base::decode_utf8(text);
  if (!code_points || code_points->empty() || code_points->size() > MAX_MODEL_ID_CHARACTERS) {
    return false;
  }
  for (const char32_t c : *code_points) {
    if (c <= 0x1f || c == 0x7f) return false;
  }
  return true;
}

// One character that is not a space is enough to accept the name. An empty name leaves the loop
// without finding one and is refused like a blank one; the length limit counts spaces as well.
bool is_valid_display_name(std::string_view text) {
  const auto code_points = base::decode_utf8(text);
  if (!code_points || code_points->size() > MAX_DISPLAY_NAME_CHARACTERS) return false;
  for (const char32_t c : *code_points) {
    if (!base::is_unicode_space(c)) return true;
  }
  return false;
}

// Empty text counts as blank, and text that does not decode does not. insert_member relies on this
// to tell plain indentation before a closing brace from other content on that line.
bool is_blank(std::string_view text) {
  const auto code_points = base::decode_utf8(text);
  if (!code_points) return false;
  for (const char32_t c : *code_points) {
    if (!base::is_unicode_space(c)) return false;
  }
  return true;
}

// The shape of an entry is defined here for both directions: registration writes it and removal
// compares against it. Changing it would make entries that are already registered look edited by
// the user, and remove_opencode_model would refuse them.
Json entry_object(const std::string& display_name) {
  return JsonObject{{"name", Json(display_name)}};
}

// Appends the value with two spaces per level. The first line gets no indentation and the last no
// line feed, because the caller has already placed the position in the line; this also lets the
// function call itself right after a key.
void write_pretty(std::string& out, const Json& value, std::size_t level) {
  const auto indent = [&](std::size_t depth) { out.append(2 * depth, ' '); };
  if (value.is_object()) {
    const auto members = value.as_object().members();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      indent(level + 1);
      // Keys go through the JSON writer as well, so a model id with quotes or backslashes is
      // escaped correctly.
      out += base::write_json(Json(std::string_view(members[i].key)));
      out += ": ";
      write_pretty(out, members[i].value, level + 1);
      if (i + 1 < members.size()) out += ',';
      out += '\n';
    }
    indent(level);
    out += '}';
  } else if (value.is_array()) {
    const auto& elements = value.as_array();
    if (elements.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < elements.size(); ++i) {
      indent(level + 1);
      write_pretty(out, elements[i], level + 1);
      if (i + 1 < elements.size()) out += ',';
      out += '\n';
    }
    indent(level);
    out += ']';
  } else {
    out += base::write_json(value);
  }
}

std::string sha256_of(base::ByteView bytes) { return format::sha256_bytes(bytes); }

// The view borrows the text's storage, so the string has to outlive it.
base::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The receipt of a registration. When nothing was changed, the caller passes the same hash as
// before and after.
Json registration_document(const std::string& provider_id, const std::string& model_id,
                           bool changed, const std::string& before, const std::string& after) {
  return JsonObject{{"format", Json("vellox-opencode-model-registration")},
                    {"version", Json(1)},
                    {"provider_id", Json(provider_id)},
                    {"model_id", Json(model_id)},
                    {"changed", Json(changed)},
                    {"config_before_sha256", Json(before)},
                    {"config_after_sha256", Json(after)},
                    {"archive_owner", Json("vellox")},
                    {"runtime_target", Json("opencode")}};
}

// The configuration path when something exists there (links followed), else nullopt.
std::optional<fs::path> existing_config(const std::optional<fs::path>& home) {
  std::optional<fs::path> path = find_opencode_config(home);
  if (!path) return std::nullopt;
  // The overload with an error code does not throw: a path that cannot be examined, or a link
  // whose target is gone, is treated as no configuration.
  std::error_code error;
  if (!fs::exists(*path, error)) return std::nullopt;
  return path;
}

// The provider's object node in the tree, found through the same keys as the plain value.
const Node& provider_node(const Node& root, const std::string& provider_key,
                          const std::string& provider_id) {
  // The returned reference points into root, so the parsed configuration must stay alive as long
  // as the node is used.
  const Member* map = root.member(provider_key);
  // The plain value and the tree come from one text, so the map's member is always there.
  if (map == nullptr) throw std::logic_error("OpenCode provider map is missing from the tree");
  const Member* provider = map->value.member(provider_id);
  // The kind is checked on the node itself, because the edit takes its offsets from this node and
  // not from the plain value.
  if (provider == nullptr || provider->value.kind != NodeKind::Object) {
    throw VelloxError("selected OpenCode provider structure is invalid");
  }
  return provider->value;
}

// The configuration's permission bits, read without following a link.
unsigned current_mode(const fs::path& path) {
  const auto status = base::lstat_path(path);
  // A file that disappeared after it was read ends here as a system error, before anything is
  // written.
  if (!status) base::throw_system_error(ENOENT, "no such file", path);
  // The mask keeps setuid, setgid and sticky along with the permission bits;
  // write_config_atomically drops those three.
  return status->mode & 07777;
}

}  // namespace

bool is_safe_provider_id(std::string_view text) noexcept {
  // The empty test must come first, since front() on an empty view is undefined. Requiring a
  // letter or digit at the start refuses ids such as ".lms" and "-lms", although dots and dashes
  // are allowed further on.
  if (text.empty() || text.size() > MAX_PROVIDER_ID_CHARACTERS || !is_ascii_alnum(text.front())) {
    return false;
  }
  for (const char c : text) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Renders the value at level zero, then shifts the lines after the first by the indent. With an
// indent of eight spaces, {"name": "M"} gets its name line at ten spaces and its closing brace at
// eight. Line feeds inside strings are escaped in JSON, so the ones found here are layout.
std::string render_property(std::string_view key, const Json& value, std::string_view indent) {
  std::string pretty;
  write_pretty(pretty, value, 0);
  std::string shifted;
  shifted.reserve(pretty.size());
  for (const char c : pretty) {
    shifted += c;
    if (c == '\n') shifted += indent;
  }
  return base::write_json(Json(key)) + ": " + shifted;
}

// Returns a new text and leaves the source alone. The node must have been parsed from this same
// source, since its offsets are used as they are; the result is not parsed here, which is left to
// the caller.
std::string insert_member(std::string_view source, const Node& object_node, std::string_view key,
                          const Json& value) {
  // A key that is already present is refused, as a second member of the same name would make the
  // object ambiguous. The tests on end guard the subtraction and the slicing below.
  if (object_node.kind != NodeKind::Object || object_node.member(key) != nullptr ||
      object_node.end == 0 || object_node.end > source.size()) {
    throw VelloxError("OpenCode configuration insertion target is invalid");
  }
  // The node's end is one past its closing brace, so this is the position of the brace itself.
  const std::size_t closing = object_node.end - 1;
  const std::size_t line_feed = source.substr(0, closing).rfind('\n');
  const std::size_t line_start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
  const std::string_view closing_prefix = source.substr(line_start, closing - line_start);
  // Whatever stands before the brace is its indentation if it is blank. For a brace that shares
  // its line with other text, as in "models": {}, the indentation is taken as empty and the new
  // member starts at two spaces.
  const std::string closing_indent(is_blank(closing_prefix) ? closing_prefix : std::string_view());
  const std::string indent = closing_indent + "  ";
  const std::string property = render_property(key, value, indent);
  // A single CRLF anywhere in the source selects CRLF for the line breaks placed around the new
  // member.
  const std::string newline =
      source.find("\r\n") != std::string_view::npos ? std::string("\r\n") : std::string("\n");
  std::string insertion;
  // An empty object gets a line break on both sides of the member, which puts the closing brace on
  // a line of its own.
  if (object_node.members.empty()) {
    insertion = newline + indent + property + newline + closing_indent;
  } else {
    // An existing trailing comma serves as the separator, and a second one would be a syntax
    // error. Working directly before the brace also keeps the added comma out of a line comment
    // after the last member, because such a comment ends with its line.
    insertion = (object_node.trailing_comma ? "" : ",") + newline + indent + property;
  }
  std::string updated;
  updated.reserve(source.size() + insertion.size());
  updated.append(source.substr(0, closing));
  updated += insertion;
  updated.append(source.substr(closing));
  return updated;
}

// Cuts one member together with one separator, so that the remaining members stay correctly
// separated. Like insert_member it needs a node parsed from this same source.
std::string remove_member(std::string_view source, const Node& object_node, std::string_view key) {
  const Member* member = object_node.kind == NodeKind::Object ? object_node.member(key) : nullptr;
  if (member == nullptr) throw VelloxError("OpenCode configuration removal target is invalid");
  const auto& members = object_node.members;
  // member() hands out a pointer into the members vector, so the distance from its start is the
  // index.
  const std::size_t index = static_cast<std::size_t>(member - members.data());
  std::size_t start = 0;
  std::size_t end = 0;
  bool cut_in_comment = false;
  // A sole member has no neighbour to share a separator with, so its own trailing comma must go
  // too: an object holding nothing but a comma is not valid.
  if (members.size() == 1) {
    start = member->key_start;
    end = member->value.end;
    if (object_node.trailing_comma) {
      const std::size_t closing = object_node.end - 1;
      // The text is cut off at the closing brace before the search, so a comma further on in the
      // file cannot be picked up.
      const std::size_t comma = source.substr(0, closing).find(',', end);
      if (comma == std::string_view::npos) {
        throw VelloxError("OpenCode configuration trailing comma is invalid");
      }
      // Between the value and the brace stand only white space, comments and the trailing comma,
      // so that stretch tokenizes alone: its one token is the comma the cut must end at.
      const std::vector<Token> gap = tokenize_jsonc(source.substr(end, closing - end));
      // Token offsets count from the start of the gap, so end is added to compare them with a
      // position in the source.
      cut_in_comment = gap.empty() || end + gap.front().start != comma;
      end = comma + 1;
    }
  } else if (index == 0) {
    // The first member is cut up to the next key, taking its comma and any comment between them.
    start = member->key_start;
    end = members[1].key_start;
  } else {
    // A later member is cut from the end of the value before it, which removes the comma in front.
    // A comma behind it stays and now follows the previous value: removing "b" from {"a":1,"b":2,}
    // gives {"a":1,}.
    start = members[index - 1].value.end;
    end = member->value.end;
  }
  std::string updated(source.substr(0, start));
  updated.append(source.substr(end));
  // The parse result is not needed, just the exception on bad syntax. It runs before the comment
  // check, so a text that no longer parses is reported with the parser's own message.
  parse_jsonc(updated);
  // A cut that ends at a comma inside a comment leaves the rest of that comment to be read again,
  // as configuration the user commented out or as half a comment: refused also when it parses.
  if (cut_in_comment) throw VelloxError("OpenCode configuration trailing comma is invalid");
  return updated;
}

void write_config_atomically(const fs::path& path, base::ByteView raw, unsigned mode) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // Folders are created with private bits when the parent is missing; a parent that exists keeps
  // its mode.
  if (!base::lstat_path(parent)) base::make_directories(parent, base::PRIVATE_DIRECTORY_MODE);
  // The temporary is ".<name>.<random>", owner-only until it takes the configuration's bits.
  base::FilePublication publication(
      path, {.mode = mode & base::PERMISSION_BITS, .suffix = std::string_view()});
  // The configuration's path keeps its old content until commit() puts the finished temporary in
  // its place.
  publication.write(raw);
  publication.commit();
}

// The arguments are checked before the file system is touched. After that the plain value answers
// what is configured, and the parse tree supplies the positions for the edit.
Json register_opencode_model(const std::string& provider_id, const std::string& model_id,
                             const std::string& display_name, const std::optional<fs::path>& home) {
  if (!is_safe_provider_id(provider_id)) throw VelloxError("OpenCode provider id is invalid");
  if (!is_safe_model_id(model_id)) throw VelloxError("OpenCode model id is invalid");
  if (!is_valid_display_name(display_name)) {
    throw VelloxError("OpenCode model display name is invalid");
  }
  const std::optional<fs::path> path = existing_config(home);
  if (!path) throw VelloxError("OpenCode must be configured before a model can be added");
  const OpenCodeConfig config = read_opencode_config(*path);
  const auto [provider_key, providers] = find_provider_map(config.value);
  if (!provider_key) throw VelloxError("OpenCode has no explicit provider configuration");
  const Json* provider = providers.find(provider_id);
  if (provider == nullptr || !provider->is_object()) {
    throw VelloxError("selected OpenCode provider does not exist");
  }
  // A value that is not an array is ignored, and so are array items that are not strings.
  if (const Json* disabled = config.value.find("disabled_providers");
      disabled != nullptr && disabled->is_array()) {
    for (const Json& item : disabled->as_array()) {
      if (item.is_string() && item.as_string_view() == provider_id) {
        throw VelloxError("selected OpenCode provider is disabled");
      }
    }
  }
  if (detail::backend(*provider) != "lmstudio") {
    throw VelloxError("selected OpenCode provider is not an LM Studio target");
  }
  const Node& provider_object = provider_node(config.root, *provider_key, provider_id);
  const std::string before = sha256_of(config.raw);

  std::string updated;
  // Without a "models" member, the object and its first entry are inserted together in one edit.
  if (const Member* models = provider_object.member("models"); models == nullptr) {
    updated = insert_member(config.text, provider_object, "models",
                            JsonObject{{model_id, entry_object(display_name)}});
  } else if (models->value.kind != NodeKind::Object) {
    throw VelloxError("selected OpenCode provider models are invalid");
  } else if (models->value.member(model_id) != nullptr) {
    // An entry under this id is kept whatever it contains, and the function returns before any
    // write.
    return registration_document(provider_id, model_id, false, before, before);
  } else {
    updated = insert_member(config.text, models->value, model_id, entry_object(display_name));
  }
  // Checked on the finished text, since a file just under the limit can be pushed over it by the
  // insertion.
  if (updated.size() > MAX_CONFIG_BYTES) {
    throw VelloxError("OpenCode configuration would exceed the safety limit");
  }

  // The edited text is looked up again from scratch, through the same provider search as before.
  // The model must be found under the same provider, or nothing is written.
  const ParsedJsonc reparsed = parse_jsonc(updated);
  const auto [updated_key, updated_providers] = find_provider_map(reparsed.value);
  const Json* updated_provider = updated_providers.find(provider_id);
  const Json* updated_models = updated_provider != nullptr && updated_provider->is_object()
                                   ? updated_provider->find("models")
                                   : nullptr;
  const bool validated = updated_provider != nullptr && updated_provider->is_object() &&
                         (updated_models != nullptr && updated_models->is_object() &&
                          updated_models->find(model_id) != nullptr);
  if (!validated) throw VelloxError("OpenCode model registration did not validate");

  write_config_atomically(*path, bytes_of(updated), current_mode(*path));
  return registration_document(provider_id, model_id, true, before, sha256_of(bytes_of(updated)));
}

// Removal does not ask whether the provider is disabled or still points at LM Studio, so an entry
// can be taken out after either has changed. A missing provider or model is an ordinary result
// with a reason; a missing configuration throws.
Json remove_opencode_model(const std::string& provider_id, const std::string& model_id,
                           const std::string& expected_display_name,
                           const std::optional<fs::path>& home) {
  const std::optional<fs::path> path = existing_config(home);
  if (!path) throw VelloxError("OpenCode configuration is unavailable for removal");
  const OpenCodeConfig config = read_opencode_config(*path);
  const auto [provider_key, providers] = find_provider_map(config.value);
  const Json* provider = provider_key ? providers.find(provider_id) : nullptr;
  if (provider == nullptr || !provider->is_object()) {
    return JsonObject{{"changed", Json(false)}, {"reason", Json("provider_absent")}};
  }
  const Node& provider_object = provider_node(config.root, *provider_key, provider_id);
  const Member* models_member = provider_object.member("models");
  const Json* models = provider->find("models");
  const Json* entry = models != nullptr && models->is_object() ? models->find(model_id) : nullptr;
  if (models_member == nullptr || entry == nullptr) {
    return JsonObject{{"changed", Json(false)}, {"reason", Json("model_absent")}};
  }
  // The whole value is compared, so a changed name or an added key blocks the removal and the
  // user's edit is kept.
  if (*entry != entry_object(expected_display_name)) {
    throw VelloxError("OpenCode model registration was changed by the user");
  }
  if (models_member->value.kind != NodeKind::Object) {
    throw VelloxError("selected OpenCode provider models are invalid");
  }
  // remove_member has already parsed its result, so it can be written directly. The "models"
  // object stays even when its last entry is gone.
  const std::string updated = remove_member(config.text, models_member->value, model_id);
  write_config_atomically(*path, bytes_of(updated), current_mode(*path));
  return JsonObject{{"changed", Json(true)},
                    {"provider_id", Json(provider_id)},
                    {"model_id", Json(model_id)},
                    {"config_before_sha256", Json(sha256_of(config.raw))},
                    {"config_after_sha256", Json(sha256_of(bytes_of(updated)))}};
}

}  // namespace vellox::opencode_integration
