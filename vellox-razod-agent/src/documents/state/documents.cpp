// JSON forms of the state documents: the value form the canonical writers print in name order, the
// compact declaration-order text the byte counters see, and the closed readers.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"

namespace vellox_razod_agent::state {
namespace {

// ---- Enumeration texts ----

constexpr std::array<std::string_view, 3> SELECTION_MODE_TEXTS{"auto", "file", "repository"};
// Each table is indexed by the numeric value of its enumeration, in both directions: json_text
// looks a value up by position and read_enum_text casts the position found back to the
// enumeration. The texts must therefore stand in the order of the enumerators, counted from zero.
// Reordering a table changes the meaning of documents already written without a compile error.
constexpr std::array<std::string_view, 2> MODE_TEXTS{"auto", "direct"};
constexpr std::array<std::string_view, 2> TARGET_TEXTS{"cache", "model"};
constexpr std::array<std::string_view, 8> STATUS_TEXTS{"queued",    "resolving",     "downloading",
                                                       "verifying", "materializing", "completed",
                                                       "failed",    "cancelled"};
constexpr std::array<std::string_view, 6> PUBLIC_ERROR_TEXTS{
    "origin_unavailable",  "policy_denied",    "verification_failed",
    "storage_unavailable", "operation_failed", "state_corrupt"};
constexpr std::array<std::string_view, 9> SOURCE_CLASS_TEXTS{
    "local", "directory",         "registry",     "origin", "peer",
    "lan",   "organization_seed", "managed_seed", "relay"};
// Runs parallel to SOURCE_CLASS_TEXTS: position 6 is organization_seed there and OrganizationSeed
// here. A class added to one table has to be added to the other at the same position.
constexpr std::array<std::string_view, 9> SOURCE_CLASS_NAMES{
    "Local", "Directory",        "Registry",    "Origin", "Peer",
    "Lan",   "OrganizationSeed", "ManagedSeed", "Relay"};
constexpr std::array<std::string_view, 4> AGENT_STATE_TEXTS{"starting", "ready", "degraded",
                                                            "unavailable"};

// Accepts two spellings of a value: the plain string, or an object whose single member has the
// text as its key and null as its value. With MODE_TEXTS, both "direct" and {"direct":null} give
// position 1. Other shapes and unknown texts give nullopt; the comparison is exact, including
// case.
template <class E, std::size_t N>
std::optional<E> read_enum_text(const base::Json& value,
                                const std::array<std::string_view, N>& texts) {
  std::string_view text;
  if (value.is_string()) {
    text = value.as_string_view();
  } else if (value.is_object() && value.as_object().size() == 1 &&
             value.as_object().members()[0].value.is_null()) {
    text = value.as_object().members()[0].key;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---- Compact text ----

// Appends JSON string escapes exactly as the canonical writer does.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  static constexpr char HEX[] = "0123456789abcdef";
  for (const char ch : text) {
    // Plain char may be signed. Without this cast a UTF-8 byte such as 0xC3 would be negative,
    // pass the test c < 0x20 below and be escaped as a control character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0xF]);
        } else {
          // Bytes from 0x20 up, including 0x7F and the parts of a UTF-8 sequence, go through
          // unchanged; the encoding is not checked.
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Builds one object's compact text member by member and hands each piece to the sink, so that a
// counting sink sees the bytes in order and can stop the writing at its limit.
class ObjectWriter {
 public:
  // The opening brace goes out at construction, so no other write may reach the sink between the
  // creation of a writer and its first key. The closing brace needs an explicit close(); there is
  // no destructor that writes it.
  explicit ObjectWriter(CompactSink& sink) : sink_(sink) { sink_.write("{"); }
  // Starts a member: a comma for all but the first, then the escaped name and a colon. Exactly one
  // value has to follow before the next key or close(), or the text is not JSON.
  void key(std::string_view name) {
    buffer_.clear();
    if (!first_) buffer_.push_back(',');
    first_ = false;
    append_string(buffer_, name);
    buffer_.push_back(':');
    sink_.write(buffer_);
  }
  // key() has handed buffer_ to the sink before it returns, so the same buffer can be emptied and
  // used again for the value.
  void text(std::string_view name, std::string_view value) {
    key(name);
    buffer_.clear();
    append_string(buffer_, value);
    sink_.write(buffer_);
  }
  // Absence is printed as null and the member stays in the text. Where a member is to vanish when
  // absent, as with path and selection, the caller tests it and skips the call instead.
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      text(name, *value);
    } else {
      key(name);
      sink_.write("null");
    }
  }
  void number(std::string_view name, std::uint64_t value) {
    key(name);
    sink_.write(std::to_string(value));
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    sink_.write(value ? "true" : "false");
  }
  // The nested record opens its own ObjectWriter on the same sink, with its own first-member flag,
  // so its braces and commas fall between this key and the next one without a copy of the text in
  // between.
  template <class T>
  void record(std::string_view name, const T& value) {
    key(name);
    value.write_compact(sink_);
  }
  CompactSink& sink() { return sink_; }
  void close() { sink_.write("}"); }

 private:
  CompactSink& sink_;
  std::string buffer_;
  bool first_ = true;
};

class StringSink final : public CompactSink {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// ---- Readers ----

constexpr std::size_t MAX_FIELDS = 21;

// The members of one record: an object holding none but the record's own names, each once, or an
// array of exactly as many values as the record has members, in declaration order.
class Fields {
 public:
  // Sorts the values by position in names, so that readers can use fixed indexes whatever the
  // order in the document. A name that is not in the object leaves a null pointer, and each reader
  // decides whether that is allowed. The pointers borrow from value, which must outlive the
  // result. names may hold at most MAX_FIELDS entries, the number of slots in values_.
  static std::optional<Fields> open(const base::Json& value,
                                    std::initializer_list<std::string_view> names) {
    Fields fields;
    const std::span<const std::string_view> keys(names.begin(), names.size());
    if (value.is_array()) {
      const base::JsonArray& items = value.as_array();
      // The array form has no way to leave a value out: a PullSelection without a path must be
      // ["auto",null], as ["auto"] has one value for two names.
      if (items.size() != keys.size()) return std::nullopt;
      for (std::size_t i = 0; i < items.size(); ++i) fields.values_[i] = &items[i];
      return fields;
    }
    if (!value.is_object()) return std::nullopt;
    for (const base::JsonMember& member : value.as_object().members()) {
      std::size_t index = keys.size();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == member.key) index = i;
      }
      // Refuses an unknown name and also a name seen before, whose slot is already filled. Of two
      // mode members neither wins; the record is refused.
      if (index == keys.size() || fields.values_[index] != nullptr) return std::nullopt;
      fields.values_[index] = &member.value;
    }
    return fields;
  }
  const base::Json* operator[](std::size_t i) const noexcept { return values_[i]; }

 private:
  // The braces set every slot to null, which open() relies on to tell a first occurrence from a
  // repeat and the readers to tell a missing member.
  std::array<const base::Json*, MAX_FIELDS> values_{};
};

// For required texts: a missing member, a null and a value of another type all fail, and out keeps
// what it had.
bool read_text(const base::Json* value, std::string& out) {
  if (value == nullptr || !value->is_string()) return false;
  out = value->as_string();
  return true;
}
// Missing and null mean the same here, an empty optional and success. A value of another type is
// an error and not taken as absent.
bool read_optional_text(const base::Json* value, std::optional<std::string>& out) {
  out.reset();
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->as_string();
  return true;
}
// Two checks: the value must be an integer in JSON terms, and one that to_uint64 cannot convert is
// refused instead of wrapped.
bool read_u64(const base::Json* value, std::uint64_t& out) {
  if (value == nullptr || !value->is_integer()) return false;
  const std::optional<std::uint64_t> number = value->to_uint64();
  if (!number) return false;
  out = *number;
  return true;
}
bool read_bool(const base::Json* value, bool& out) {
  if (value == nullptr || !value->is_bool()) return false;
  out = value->as_bool();
  return true;
}
template <class E, class Read>
bool read_enum(const base::Json* value, E& out, Read read) {
  if (value == nullptr) return false;
  const std::optional<E> read_value = read(*value);
  if (!read_value) return false;
  out = *read_value;
  return true;
}
// Reads into a separate T and moves it to out once the whole record was good, so a failure inside
// a nested record leaves out alone and fails the outer record too.
template <class T>
bool read_record(const base::Json* value, T& out) {
  if (value == nullptr) return false;
  std::optional<T> read = T::read(*value);
  if (!read) return false;
  out = std::move(*read);
  return true;
}

base::Json optional_json(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

}  // namespace

// ---- Enumerations ----

std::string_view json_text(PullSelectionMode value) noexcept {
  // The value indexes the table without a range check, so it must be one of the named enumerators.
  // The view points to static text and stays valid for the whole run.
  return SELECTION_MODE_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view json_text(Mode value) noexcept {
  return MODE_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view json_text(Target value) noexcept {
  return TARGET_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view json_text(DownloadStatus value) noexcept {
  return STATUS_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view json_text(PublicError value) noexcept {
  return PUBLIC_ERROR_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view json_text(SourceClass value) noexcept {
  return SOURCE_CLASS_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view json_text(AgentState value) noexcept {
  return AGENT_STATE_TEXTS[static_cast<std::size_t>(value)];
}
std::string_view debug_name(SourceClass value) noexcept {
  return SOURCE_CLASS_NAMES[static_cast<std::size_t>(value)];
}

// These readers undo json_text through the same tables, so a text written by one is read by the
// other. They also take the one-member object form, which is not written here.
std::optional<PullSelectionMode> read_pull_selection_mode(const base::Json& value) {
  return read_enum_text<PullSelectionMode>(value, SELECTION_MODE_TEXTS);
}
std::optional<Mode> read_mode(const base::Json& value) {
  return read_enum_text<Mode>(value, MODE_TEXTS);
}
std::optional<Target> read_target(const base::Json& value) {
  return read_enum_text<Target>(value, TARGET_TEXTS);
}
std::optional<DownloadStatus> read_download_status(const base::Json& value) {
  return read_enum_text<DownloadStatus>(value, STATUS_TEXTS);
}
// A null is not an error code and gives nullopt, the same as an unknown text. DownloadRecord::read
// therefore tests for null before it calls this.
std::optional<PublicError> read_public_error(const base::Json& value) {
  return read_enum_text<PublicError>(value, PUBLIC_ERROR_TEXTS);
}
std::optional<SourceClass> read_source_class(const base::Json& value) {
  return read_enum_text<SourceClass>(value, SOURCE_CLASS_TEXTS);
}

// ---- PullSelection, PullSource, PullCommand ----

base::Json PullSelection::to_json() const {
  base::JsonObject object;
  object.insert_or_assign("mode", base::Json(json_text(mode)));
  // An absent path is left out and not printed as null, so a selection without one can be just
  // {"mode":"auto"}. write_compact follows the same rule, and the two forms must agree on which
  // members exist.
  if (path) object.insert_or_assign("path", base::Json(*path));
  return base::Json(std::move(object));
}

void PullSelection::write_compact(CompactSink& sink) const {
  ObjectWriter out(sink);
  out.text("mode", json_text(mode));
  if (path) out.text("path", *path);
  out.close();
}

// mode is required; path may be missing or null. The names, their order here and the indexes below
// belong together, because the array form is read by position.
std::optional<PullSelection> PullSelection::read(const base::Json& value) {
  const std::optional<Fields> fields = Fields::open(value, {"mode", "path"});
  if (!fields) return std::nullopt;
  PullSelection selection;
  if (!read_enum((*fields)[0], selection.mode, read_pull_selection_mode) ||
      !read_optional_text((*fields)[1], selection.path)) {
    return std::nullopt;
  }
  return selection;
}

base::Json PullSource::to_json() const {
  base::JsonObject object;
  object.insert_or_assign("provider", base::Json(provider));
  object.insert_or_assign("repository", base::Json(repository));
  object.insert_or_assign("requested_revision", base::Json(requested_revision));
  if (selection) object.insert_or_assign("selection", selection->to_json());
  return base::Json(std::move(object));
}

void PullSource::write_compact(CompactSink& sink) const {
  ObjectWriter out(sink);
  out.text("provider", provider);
  out.text("repository", repository);
  out.text("requested_revision", requested_revision);
  if (selection) out.record("selection", *selection);
  out.close();
}

std::optional<PullSource> PullSource::read(const base::Json& value) {
  const std::optional<Fields> fields =
      Fields::open(value, {"provider", "repository", "requested_revision", "selection"});
  if (!fields) return std::nullopt;
  PullSource source;
  if (!read_text((*fields)[0], source.provider) || !read_text((*fields)[1], source.repository) ||
      !read_text((*fields)[2], source.requested_revision)) {
    return std::nullopt;
  }
  const base::Json* selection = (*fields)[3];
  if (selection != nullptr && !selection->is_null()) {
    source.selection = PullSelection::read(*selection);
    // A selection that is there but malformed refuses the source; without this test it would pass
    // for no selection at all.
    if (!source.selection) return std::nullopt;
  }
  return source;
}

// Builds a command with the format, version and provider texts fixed. The selection stays empty,
// so both JSON forms of the result leave that member out. The strings are taken by value and moved
// in; they are not checked here.
PullCommand PullCommand::huggingface(std::string repository, std::string requested_revision,
                                     Mode mode, Target target) {
  return {.format = std::string(PULL_COMMAND_FORMAT),
          .version = PULL_COMMAND_VERSION,
          .source = {.provider = "huggingface",
                     .repository = std::move(repository),
                     .requested_revision = std::move(requested_revision),
                     .selection = std::nullopt},
          .mode = mode,
          .target = target};
}

// The insertion order does not settle the printed order: canonical writers sort by name and give
// format, mode, source, target, version, while write_compact gives format, version, source, mode,
// target.
base::Json PullCommand::to_json() const {
  base::JsonObject object;
  object.insert_or_assign("format", base::Json(format));
  object.insert_or_assign("version", base::Json(version));
  object.insert_or_assign("source", source.to_json());
  object.insert_or_assign("mode", base::Json(json_text(mode)));
  object.insert_or_assign("target", base::Json(json_text(target)));
  return base::Json(std::move(object));
}

void PullCommand::write_compact(CompactSink& sink) const {
  ObjectWriter out(sink);
  out.text("format", format);
  out.number("version", version);
  out.record("source", source);
  out.text("mode", json_text(mode));
  out.text("target", json_text(target));
  out.close();
}

std::string PullCommand::compact_json() const {
  StringSink sink;
  write_compact(sink);
  // text is a member of a local object, which a plain return would copy; the explicit move avoids
  // that.
  return std::move(sink.text);
}

// All five members are required. format and version are checked for type alone and kept as they
// came; comparing them with the constants is not done here.
std::optional<PullCommand> PullCommand::read(const base::Json& value) {
  const std::optional<Fields> fields =
      Fields::open(value, {"format", "version", "source", "mode", "target"});
  if (!fields) return std::nullopt;
  PullCommand command;
  if (!read_text((*fields)[0], command.format) || !read_u64((*fields)[1], command.version) ||
      !read_record((*fields)[2], command.source) ||
      !read_enum((*fields)[3], command.mode, read_mode) ||
      !read_enum((*fields)[4], command.target, read_target)) {
    return std::nullopt;
  }
  return command;
}

// ---- SourceAccounting, Rates ----

base::Json SourceAccounting::to_json() const {
  base::JsonObject object;
  object.insert_or_assign("peer_bytes", base::Json(peer_bytes));
  object.insert_or_assign("lan_bytes", base::Json(lan_bytes));
  object.insert_or_assign("organization_seed_bytes", base::Json(organization_seed_bytes));
  object.insert_or_assign("managed_seed_bytes", base::Json(managed_seed_bytes));
  object.insert_or_assign("origin_bytes", base::Json(origin_bytes));
  object.insert_or_assign("relay_bytes", base::Json(relay_bytes));
  object.insert_or_assign("discarded_bytes", base::Json(discarded_bytes));
  return base::Json(std::move(object));
}

void SourceAccounting::write_compact(CompactSink& sink) const {
  ObjectWriter out(sink);
  out.number("peer_bytes", peer_bytes);
  out.number("lan_bytes", lan_bytes);
  out.number("organization_seed_bytes", organization_seed_bytes);
  out.number("managed_seed_bytes", managed_seed_bytes);
  out.number("origin_bytes", origin_bytes);
  out.number("relay_bytes", relay_bytes);
  out.number("discarded_bytes", discarded_bytes);
  out.close();
}

std::optional<SourceAccounting> SourceAccounting::read(const base::Json& value) {
  const std::optional<Fields> fields =
      Fields::open(value, {"peer_bytes", "lan_bytes", "organization_seed_bytes",
                           "managed_seed_bytes", "origin_bytes", "relay_bytes", "discarded_bytes"});
  if (!fields) return std::nullopt;
  SourceAccounting a;
  // Lists the members in the same order as the names above, so index i means the same counter in
  // both. Swapping two entries here would compile and file peer bytes under lan bytes.
  std::uint64_t* const targets[] = {
      &a.peer_bytes,   &a.lan_bytes,   &a.organization_seed_bytes, &a.managed_seed_bytes,
      &a.origin_bytes, &a.relay_bytes, &a.discarded_bytes};
  for (std::size_t i = 0; i < 7; ++i) {
    if (!read_u64((*fields)[i], *targets[i])) return std::nullopt;
  }
  return a;
}

base::Json Rates::to_json() const {
  base::JsonObject object;
  object.insert_or_assign("download_bytes_per_second", base::Json(download_bytes_per_second));
  object.insert_or_assign("upload_bytes_per_second", base::Json(upload_bytes_per_second));
  return base::Json(std::move(object));
}

void Rates::write_compact(CompactSink& sink) const {
  ObjectWriter out(sink);
  out.number("download_bytes_per_second", download_bytes_per_second);
  out.number("upload_bytes_per_second", upload_bytes_per_second);
  out.close();
}

// Both rates are required, and zero has to be given as 0, since a missing member or a null refuses
// the record.
std::optional<Rates> Rates::read(const base::Json& value) {
  const std::optional<Fields> fields =
      Fields::open(value, {"download_bytes_per_second", "upload_bytes_per_second"});
  if (!fields) return std::nullopt;
  Rates rates;
  if (!read_u64((*fields)[0], rates.download_bytes_per_second) ||
      !read_u64((*fields)[1], rates.upload_bytes_per_second)) {
    return std::nullopt;
  }
  return rates;
}

// ---- DownloadRecord ----

base::Json DownloadRecord::to_json() const {
  base::JsonObject object;
  object.reserve(21);
  object.insert_or_assign("format", base::Json(format));
  object.insert_or_assign("version", base::Json(version));
  object.insert_or_assign("id", base::Json(id));
  object.insert_or_assign("source", source.to_json());
  // Unlike the selection of a source, the absent texts of a record are kept as null, so a printed
  // record has all 21 members whatever its status.
  object.insert_or_assign("resolved_revision", optional_json(resolved_revision));
  object.insert_or_assign("mode", base::Json(json_text(mode)));
  object.insert_or_assign("target", base::Json(json_text(target)));
  object.insert_or_assign("status", base::Json(json_text(status)));
  object.insert_or_assign("stage", base::Json(stage));
  object.insert_or_assign("logical_bytes", base::Json(logical_bytes));
  object.insert_or_assign("required_transport_bytes", base::Json(required_transport_bytes));
  object.insert_or_assign("local_reused_bytes", base::Json(local_reused_bytes));
  object.insert_or_assign("downloaded_bytes", base::Json(downloaded_bytes));
  object.insert_or_assign("uploaded_bytes", base::Json(uploaded_bytes));
  object.insert_or_assign("sources", sources.to_json());
  object.insert_or_assign("rates", rates.to_json());
  object.insert_or_assign("cancel_requested", base::Json(cancel_requested));
  object.insert_or_assign("created_at", base::Json(created_at));
  object.insert_or_assign("started_at", optional_json(started_at));
  object.insert_or_assign("finished_at", optional_json(finished_at));
  object.insert_or_assign("error", error ? base::Json(json_text(*error)) : base::Json(nullptr));
  return base::Json(std::move(object));
}

// Must name the same members as to_json with the same null rules, but in declaration order, which
// is also the order in which read takes the array form.
void DownloadRecord::write_compact(CompactSink& sink) const {
  ObjectWriter out(sink);
  out.text("format", format);
  out.number("version", version);
  out.text("id", id);
  out.record("source", source);
  out.optional_text("resolved_revision", resolved_revision);
  out.text("mode", json_text(mode));
  out.text("target", json_text(target));
  out.text("status", json_text(status));
  out.text("stage", stage);
  out.number("logical_bytes", logical_bytes);
  out.number("required_transport_bytes", required_transport_bytes);
  out.number("local_reused_bytes", local_reused_bytes);
  out.number("downloaded_bytes", downloaded_bytes);
  out.number("uploaded_bytes", uploaded_bytes);
  out.record("sources", sources);
  out.record("rates", rates);
  out.boolean("cancel_requested", cancel_requested);
  out.text("created_at", created_at);
  out.optional_text("started_at", started_at);
  out.optional_text("finished_at", finished_at);
  // The code is turned into an optional text to share the null handling of optional_text. The copy
  // into std::string is needed because json_text returns a view.
  out.optional_text(
      "error", error ? std::optional<std::string>(std::string(json_text(*error))) : std::nullopt);
  out.close();
}

std::string DownloadRecord::compact_json() const {
  StringSink sink;
  write_compact(sink);
  return std::move(sink.text);
}

// The list of names fixes the indexes used below: status is name 7 and error is name 20. A name
// put in the middle shifts all later indexes, and a 22nd name needs a larger MAX_FIELDS. Missing
// members are tolerated for resolved_revision, started_at, finished_at and error; the others are
// required.
std::optional<DownloadRecord> DownloadRecord::read(const base::Json& value) {
  const std::optional<Fields> f = Fields::open(value, {"format",
                                                       "version",
                                                       "id",
                                                       "source",
                                                       "resolved_revision",
                                                       "mode",
                                                       "target",
                                                       "status",
                                                       "stage",
                                                       "logical_bytes",
                                                       "required_transport_bytes",
                                                       "local_reused_bytes",
                                                       "downloaded_bytes",
                                                       "uploaded_bytes",
                                                       "sources",
                                                       "rates",
                                                       "cancel_requested",
                                                       "created_at",
                                                       "started_at",
                                                       "finished_at",
                                                       "error"});
  if (!f) return std::nullopt;
  const Fields& fields = *f;
  DownloadRecord r;
  // The checks stop at the first failure, and r is dropped with whatever it held by then, so the
  // caller sees a whole record or nothing. The times are taken as text and not parsed, and no
  // counter is compared with another.
  if (!read_text(fields[0], r.format) || !read_u64(fields[1], r.version) ||
      !read_text(fields[2], r.id) || !read_record(fields[3], r.source) ||
      !read_optional_text(fields[4], r.resolved_revision) ||
      !read_enum(fields[5], r.mode, read_mode) || !read_enum(fields[6], r.target, read_target) ||
      !read_enum(fields[7], r.status, read_download_status) || !read_text(fields[8], r.stage) ||
      !read_u64(fields[9], r.logical_bytes) || !read_u64(fields[10], r.required_transport_bytes) ||
      !read_u64(fields[11], r.local_reused_bytes) || !read_u64(fields[12], r.downloaded_bytes) ||
      !read_u64(fields[13], r.uploaded_bytes) || !read_record(fields[14], r.sources) ||
      !read_record(fields[15], r.rates) || !read_bool(fields[16], r.cancel_requested) ||
      !read_text(fields[17], r.created_at) || !read_optional_text(fields[18], r.started_at) ||
      !read_optional_text(fields[19], r.finished_at)) {
    return std::nullopt;
  }
  // The error is read apart from the rest because null and missing are good values for it, which
  // read_enum would refuse.
  const base::Json* error = fields[20];
  if (error != nullptr && !error->is_null()) {
    r.error = read_public_error(*error);
    // An unknown code refuses the record; otherwise it would look like a record without an error.
    if (!r.error) return std::nullopt;
  }
  return r;
}

// ---- ResolvedPull ----

base::Json ResolvedPull::to_json() const {
  // Nothing here is optional: three texts and four counts are printed each time, and read refuses
  // a record that lacks one.
  base::JsonObject object;
  object.insert_or_assign("resolved_revision", base::Json(resolved_revision));
  object.insert_or_assign("transport_revision", base::Json(transport_revision));
  object.insert_or_assign("policy_scope", base::Json(policy_scope));
  object.insert_or_assign("assets", base::Json(assets));
  object.insert_or_assign("logical_bytes", base::Json(logical_bytes));
  object.insert_or_assign("physical_bytes", base::Json(physical_bytes));
  object.insert_or_assign("local_reused_bytes", base::Json(local_reused_bytes));
  return base::Json(std::move(object));
}

void ResolvedPull::write_compact(CompactSink& sink) const {
  ObjectWriter out(sink);
  out.text("resolved_revision", resolved_revision);
  out.text("transport_revision", transport_revision);
  out.text("policy_scope", policy_scope);
  out.number("assets", assets);
  out.number("logical_bytes", logical_bytes);
  out.number("physical_bytes", physical_bytes);
  out.number("local_reused_bytes", local_reused_bytes);
  out.close();
}

std::optional<ResolvedPull> ResolvedPull::read(const base::Json& value) {
  const std::optional<Fields> fields =
      Fields::open(value, {"resolved_revision", "transport_revision", "policy_scope", "assets",
                           "logical_bytes", "physical_bytes", "local_reused_bytes"});
  if (!fields) return std::nullopt;
  ResolvedPull r;
  if (!read_text((*fields)[0], r.resolved_revision) ||
      !read_text((*fields)[1], r.transport_revision) || !read_text((*fields)[2], r.policy_scope) ||
      !read_u64((*fields)[3], r.assets) || !read_u64((*fields)[4], r.logical_bytes) ||
      !read_u64((*fields)[5], r.physical_bytes) || !read_u64((*fields)[6], r.local_reused_bytes)) {
    return std::nullopt;
  }
  return r;
}

// ---- List and status documents ----

base::Json DownloadList::to_json() const {
  base::JsonArray items;
  items.reserve(downloads.size());
  for (const DownloadRecord& record : downloads) items.push_back(record.to_json());
  base::JsonObject object;
  object.insert_or_assign("format", base::Json(DOWNLOAD_LIST_FORMAT));
  object.insert_or_assign("version", base::Json(DOWNLOAD_RECORD_VERSION));
  object.insert_or_assign("downloads", base::Json(std::move(items)));
  return base::Json(std::move(object));
}

void DownloadList::write_compact(CompactSink& sink) const {
  ObjectWriter out(sink);
  out.text("format", DOWNLOAD_LIST_FORMAT);
  out.number("version", DOWNLOAD_RECORD_VERSION);
  // ObjectWriter has no array call, so key() opens the member and the brackets, commas and records
  // go to the sink directly. This must be the same sink that out holds, and close() must come
  // after the bracket.
  out.key("downloads");
  sink.write("[");
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    // The comma goes before all records but the first, so an empty list gives [] and two records
    // give one comma.
    if (i > 0) sink.write(",");
    downloads[i].write_compact(sink);
  }
  sink.write("]");
  out.close();
}

base::Json CacheStatus::to_json() const {
  base::JsonObject object;
  object.insert_or_assign("verified_bytes", base::Json(verified_bytes));
  object.insert_or_assign("limit_bytes", base::Json(limit_bytes));
  return base::Json(std::move(object));
}

void CacheStatus::write_compact(CompactSink& sink) const {
  ObjectWriter out(sink);
  out.number("verified_bytes", verified_bytes);
  out.number("limit_bytes", limit_bytes);
  out.close();
}

// The value is made of the default member values of AgentStatus, so changing one of those defaults
// also changes what an unavailable agent reports.
AgentStatus AgentStatus::unavailable() { return {}; }

base::Json AgentStatus::to_json() const {
  base::JsonObject object;
  object.insert_or_assign("format", base::Json(AGENT_STATUS_FORMAT));
  // Both numbers are written out here and again in write_compact; a change to one form has to be
  // made in the other.
  object.insert_or_assign("version", base::Json(std::uint64_t{2}));
  object.insert_or_assign("protocol", base::Json(std::uint64_t{2}));
  object.insert_or_assign("available", base::Json(available));
  object.insert_or_assign("state", base::Json(json_text(state)));
  object.insert_or_assign("mode", base::Json(json_text(mode)));
  object.insert_or_assign("peer_listener", base::Json(peer_listener));
  object.insert_or_assign("active_downloads", base::Json(active_downloads));
  object.insert_or_assign("rates", rates.to_json());
  object.insert_or_assign("cache", cache.to_json());
  return base::Json(std::move(object));
}

void AgentStatus::write_compact(CompactSink& sink) const {
  ObjectWriter out(sink);
  out.text("format", AGENT_STATUS_FORMAT);
  out.number("version", 2);
  out.number("protocol", 2);
  out.boolean("available", available);
  out.text("state", json_text(state));
  out.text("mode", json_text(mode));
  out.boolean("peer_listener", peer_listener);
  out.number("active_downloads", active_downloads);
  out.record("rates", rates);
  out.record("cache", cache);
  out.close();
}

}  // namespace vellox_razod_agent::state
