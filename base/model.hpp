// Declared JSON models: the typed, validated records that request bodies and contract documents
// are read into.
//
// A model is a list of fields, each with a wire name, a type and its constraints, plus rules that
// run before the fields (on the raw input) and after them (on the typed record). Validation never
// coerces: true is not an integer, 1.0 is not an integer, "1" is not a number, and null is a value
// that only a nullable field takes. Failures are collected as a list of entries
// {"loc": [...], "msg": text, "type": code}, the shape HTTP layers answer with 422.
//
// A field is read from and written under its wire name only; where a document's key is not a
// usable identifier elsewhere (such as "class"), the wire name is still the one name, so no
// second spelling of a key is ever accepted.
//
// Declaring a model:
//
//   const base::model::Model& download_request() {
//     using namespace base::model;
//     static const Model model = Model("DownloadRequest", Extra::Forbid)
//         .field("repository", text().min_length(3).max_length(193).pattern("[a-z]+/[a-z]+"))
//         .field("revision", text().nullable().max_length(200).default_value(nullptr))
//         .field("files", list(text().min_length(1)).max_items(64).default_value(JsonArray{}))
//         .after("needs a revision", [](const Record& r) {
//           if (r.is_null("revision")) throw RuleError("revision is required");
//         });
//     return model;
//   }
//
//   Record request = download_request().validate(body);  // throws ValidationError
//   request.text("repository"); request.list("files"); request.to_json();
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace base::model {

// One failure: where (`loc`, e.g. ["body", "files", 2]), what (`msg`) and its code (`type`).
struct Issue {
  JsonArray loc;
  std::string msg;
  std::string type;
  Json to_json() const;  // {"loc": [...], "msg": ..., "type": ...}
};

// What an answer reports of a validation failure: a hostile body can name a hundred thousand
// unknown keys, and an answer listing each would cost megabytes of text and memory.
inline constexpr std::size_t MAX_REPORTED_ISSUES = 100;
inline constexpr std::size_t MAX_REPORTED_ISSUE_BYTES = 64 * 1024;

// Thrown by validation with every issue found, in declaration order.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<Issue> issues);
  const std::vector<Issue>& issues() const noexcept { return issues_; }
  // The issues as a JSON array: the first MAX_REPORTED_ISSUES in order, as many as fit in
  // MAX_REPORTED_ISSUE_BYTES of compact JSON, then, when any are left out, one item
  // {"loc": [], "msg": "N more errors not shown", "type": "too_many_errors"}.
  Json detail() const;

 private:
  std::vector<Issue> issues_;
};

// Thrown by a before- or after-rule to refuse the input with its message (reported as type
// "value_error" at the model's location).
class RuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Model;

// Messages and codes shared with parameter validation outside bodies.
namespace messages {
std::string too_short_text(std::int64_t min);  // "String should have at least N characters"
std::string too_long_text(std::int64_t max);
std::string enum_choices(const std::vector<std::string>& values);  // "Input should be 'a' or 'b'"
}  // namespace messages

enum class FieldType { Text, Boolean, Integer, Enumeration, Literal, List, Model, Object, Any };

// A field's type and constraints; built with the factory functions below and refined with the
// chained setters. A field without a default is required.
class Field {
 public:
  explicit Field(FieldType type) : type_(type) {}

  Field nullable() const;
  Field default_value(Json value) const;  // copied afresh into every record
  Field min_length(std::int64_t code_points) const;
  Field max_length(std::int64_t code_points) const;
  Field pattern(std::string re2_pattern) const;  // must match the whole text
  Field ge(std::int64_t bound) const;  // integer bounds: inclusive (ge, le) or exclusive (gt, lt)
  Field le(std::int64_t bound) const;
  Field gt(std::int64_t bound) const;
  Field lt(std::int64_t bound) const;
  Field min_items(std::int64_t count) const;
  Field max_items(std::int64_t count) const;
  Field description(std::string text) const;
  // Left out of the record's printable text (Model::printable); still validated, kept and dumped.
  Field hidden() const;

  FieldType type() const noexcept { return type_; }
  bool is_nullable() const noexcept { return nullable_; }
  bool is_required() const noexcept { return !default_.has_value(); }
  const std::optional<Json>& default_json() const noexcept { return default_; }
  bool is_printable() const noexcept { return !hidden_; }

  // Checks one value already present in the input; appends issues under `loc`. Returns the typed
  // value (nested models with their defaults filled and unknown keys dropped).
  Json check(const Json& value, const JsonArray& loc, std::vector<Issue>& issues) const;
  // JSON Schema of the field (for API descriptions); nested models are referenced through
  // "#/components/schemas/<name>" and recorded in `models`.
  Json schema(std::vector<const Model*>& models) const;
  // Printable text of a value this field accepted: nested records through their model's
  // printable form, so that their hidden fields stay hidden too.
  std::string printable(const Json& value) const;

 private:
  friend Field enumeration(std::vector<std::string> values);
  friend Field literal(std::vector<Json> values);
  friend Field list(Field items);
  friend Field nested(const Model& model);
  friend Field mapping(Field values);

  struct Pattern;
  FieldType type_;
  bool nullable_ = false;
  std::optional<Json> default_;
  bool hidden_ = false;
  std::optional<std::int64_t> min_length_, max_length_, ge_, le_, gt_, lt_, min_items_, max_items_;
  std::shared_ptr<const Pattern> pattern_;
  std::vector<std::string> choices_;
  std::vector<Json> literals_;
  std::shared_ptr<const Field> items_;
  const Model* model_ = nullptr;  // models are long-lived (function-local statics)
  std::string description_;
};

Field text();
Field boolean();
Field integer();  // int64 only; larger integers are refused
Field enumeration(std::vector<std::string> values);
// Only the listed values, each with its own JSON type: an integer literal takes neither a boolean
// nor a number with a fraction or exponent, a boolean literal only that boolean, a string literal
// only that string.
Field literal(std::vector<Json> values);
Field list(Field items);
Field nested(const Model& model);  // `model` must outlive the field
Field object();                    // any JSON object, kept as given
Field any();                       // any JSON value, kept as given
// A JSON object of any keys whose every member value passes `values`; a failing value is reported
// under its key.
Field mapping(Field values);

enum class Extra { Ignore, Forbid };

// A validated record: a JSON object holding every declared field under its wire name, in
// declaration order, with the declared types (null only for nullable fields).
class Record {
 public:
  Record() = default;
  explicit Record(Json object) : json_(std::move(object)) {}

  const Json& get(std::string_view name) const;  // std::out_of_range for an undeclared name
  Json& get(std::string_view name);
  bool is_null(std::string_view name) const { return get(name).is_null(); }
  const std::string& text(std::string_view name) const { return get(name).as_string(); }
  std::optional<std::string> optional_text(std::string_view name) const;
  bool boolean(std::string_view name) const { return get(name).as_bool(); }
  std::int64_t integer(std::string_view name) const;
  std::optional<std::int64_t> optional_integer(std::string_view name) const;
  const JsonArray& list(std::string_view name) const { return get(name).as_array(); }
  Record nested(std::string_view name) const { return Record(get(name)); }

  // The record as a JSON object with every null member left out (also inside nested objects and
  // lists of objects).
  Json to_json() const;
  const Json& raw() const noexcept { return json_; }

 private:
  Json json_;
};

class Model {
 public:
  explicit Model(std::string name, Extra extra = Extra::Ignore);
  // A model that extends `base`: the base's fields come first, its handling of undeclared keys and
  // its before- and after-rules are kept and run before the new model's own. Declaring a field
  // under a name the base has replaces that field in its place.
  Model(std::string name, const Model& base);

  // Declaration, in order; each returns the model for chaining.
  Model&& field(std::string wire_name, Field field) &&;
  Model& field(std::string wire_name, Field field) &;
  // Runs on the raw input before any field; a RuleError there ends validation with its message.
  Model&& before(std::string name, std::function<void(const Json& input)> rule) &&;
  Model& before(std::string name, std::function<void(const Json& input)> rule) &;
  // Runs in order on the typed record once every field passed; may normalise fields in place.
  // The first RuleError ends validation with its message.
  Model&& after(std::string name, std::function<void(Record& record)> rule) &&;
  Model& after(std::string name, std::function<void(Record& record)> rule) &;

  // Validates `input`; issue locations start with `loc` (e.g. ["body"]). Throws ValidationError.
  Record validate(const Json& input, const JsonArray& loc = {}) const;
  // Appends issues instead of throwing; returns the record when there were none. With
  // `run_after` false the after-rules are left out (a caller that found other failures first).
  std::optional<Record> check(const Json& input, const JsonArray& loc, std::vector<Issue>& issues,
                              bool run_after = true) const;

  const std::string& name() const noexcept { return name_; }
  Extra extra() const noexcept { return extra_; }
  struct Member {
    std::string name;
    Field field;
  };
  const std::vector<Member>& fields() const noexcept { return fields_; }
  // The record's printable text for logs and debug output: "Name(key=value, ...)" with every
  // field not marked hidden, values written as JSON.
  std::string printable(const Record& record) const;
  // JSON Schema object of this model; nested models are referenced and recorded in `models`.
  Json schema(std::vector<const Model*>& models) const;

 private:
  std::string name_;
  Extra extra_;
  std::vector<Member> fields_;
  std::vector<std::pair<std::string, std::function<void(const Json&)>>> before_;
  std::vector<std::pair<std::string, std::function<void(Record&)>>> after_;
};

}  // namespace base::model
