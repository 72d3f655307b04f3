/*
 * Checks JSON input against declared fields and models, and turns what passes into records.
 * Setters and factories build a Field by value, and a Model keeps a list of named Fields with
 * rules around them. Model::check walks that list and calls Field::check, which calls back into
 * Model::check for nested models, so the two recurse together down the input. Failures go into one
 * issue vector passed by reference through the recursion, and validate() throws it as a
 * ValidationError. The schema() and printable() pairs recurse in the same way, to describe the
 * declaration and to write a record as text.
 */
#include "base/model.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/text.hpp"

namespace base::model {

// A compiled expression kept with its source text, because error messages and the schema print the
// source. RE2 objects cannot be copied, so Field holds this through a shared pointer and copies of
// a field share one compiled pattern. A bad expression throws here, while the field is being
// declared, not at the first check.
struct Field::Pattern {
  std::string source;
  re2::RE2 re;
  explicit Pattern(const std::string& text) : source(text), re(text) {
    if (!re.ok()) throw std::invalid_argument("invalid field pattern: " + text);
  }
};

namespace {

// Works on a copy of `loc`, so siblings checked from the same parent path do not see each other's
// last part: ["body"] with "tags" gives ["body","tags"] and the parent stays ["body"].
JsonArray extend(const JsonArray& loc, Json part) {
  JsonArray out = loc;
  out.push_back(std::move(part));
  return out;
}

void add(std::vector<Issue>& issues, const JsonArray& loc, std::string msg, std::string type) {
  issues.push_back({loc, std::move(msg), std::move(type)});
}

std::string plural(std::int64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::int64_t code_points(const std::string& text) {
  std::int64_t count = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "é" is C3 A9: C3
  // masks to C0 and counts, A9 masks to 80 and does not, which gives 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// Removes null members of objects only. A null that is an item of an array stays, since dropping
// it would shift the items after it: {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]}.
Json drop_nulls(const Json& value) {
  if (value.is_object()) {
    JsonObject out;
    for (const JsonMember& m : value.as_object()) {
      if (!m.value.is_null()) out.insert_or_assign(m.key, drop_nulls(m.value));
    }
    return Json(std::move(out));
  }
  if (value.is_array()) {
    JsonArray out;
    for (const Json& item : value.as_array()) out.push_back(drop_nulls(item));
    return Json(std::move(out));
  }
  return value;
}

}  // namespace

namespace messages {
std::string too_short_text(std::int64_t min) {
  return "String should have at least " + plural(min, "character");
}
std::string too_long_text(std::int64_t max) {
  return "String should have at most " + plural(max, "character");
}
std::string enum_choices(const std::vector<std::string>& values) {
  std::string out = "Input should be ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The last value is joined with "or", those before it with commas: 'a', 'b' or 'c'. A single
    // value gets no separator.
    if (i > 0) out += i + 1 == values.size() ? " or " : ", ";
    out += "'" + values[i] + "'";
  }
  return out;
}
}  // namespace messages

Json Issue::to_json() const {
  return Json(JsonObject{{"loc", Json(loc)}, {"msg", Json(msg)}, {"type", Json(type)}});
}

// The base class is initialised before `issues_`, so the first message is read for what() before
// the vector is moved away.
ValidationError::ValidationError(std::vector<Issue> issues)
    : std::runtime_error(issues.empty() ? "validation failed" : issues.front().msg),
      issues_(std::move(issues)) {}

Json ValidationError::detail() const {
  JsonArray out;
  std::size_t bytes = 0;
  std::size_t shown = 0;
  for (const Issue& issue : issues_) {
    // Both limits stop the loop instead of skipping an entry. What is reported is therefore a
    // prefix of the issues, and the number left out is simply the total minus `shown`.
    if (shown == MAX_REPORTED_ISSUES) break;
    Json item = issue.to_json();
    const std::size_t size = write_json(item).size() + 1;  // with its separating comma
    // `bytes` never exceeds the limit, because an item is added only when it fits, so this
    // unsigned subtraction cannot wrap. Writing the test as a sum would lose nothing here but
    // would hide that invariant.
    if (size > MAX_REPORTED_ISSUE_BYTES - bytes) break;
    bytes += size;
    out.push_back(std::move(item));
    ++shown;
  }
  // The closing entry is not charged to the byte budget, so the array can run past the limit by
  // the length of this one item and the brackets.
  if (shown < issues_.size()) {
    out.push_back(Issue{
        {}, std::to_string(issues_.size() - shown) + " more errors not shown", "too_many_errors"}
                      .to_json());
  }
  return Json(std::move(out));
}

// Setters copy, so one base field can be refined into several.
#define FIELD_SETTER(name, type, member) \
  Field Field::name(type value) const {  \
    Field f = *this;                     \
    f.member = std::move(value);         \
    return f;                            \
  }
// Each bound is an optional, so an unset bound differs from a bound of zero: ge(0) does refuse -1.
// Calling a setter twice keeps the later value.
FIELD_SETTER(min_length, std::int64_t, min_length_)
FIELD_SETTER(max_length, std::int64_t, max_length_)
FIELD_SETTER(ge, std::int64_t, ge_)
FIELD_SETTER(le, std::int64_t, le_)
FIELD_SETTER(gt, std::int64_t, gt_)
FIELD_SETTER(lt, std::int64_t, lt_)
FIELD_SETTER(min_items, std::int64_t, min_items_)
FIELD_SETTER(max_items, std::int64_t, max_items_)
FIELD_SETTER(description, std::string, description_)
#undef FIELD_SETTER

Field Field::nullable() const {
  Field f = *this;
  // Sets nothing but the flag. A nullable field without a default is still required: null is
  // accepted, but leaving the key out is reported as missing.
  f.nullable_ = true;
  return f;
}

Field Field::hidden() const {
  Field f = *this;
  f.hidden_ = true;
  return f;
}

Field Field::default_value(Json value) const {
  Field f = *this;
  // A default of JSON null still fills the optional, so the field stops being required. The value
  // is not checked against the field's type or bounds, here or when Model::check inserts it, so
  // the declaration has to supply one that fits.
  f.default_ = std::move(value);
  return f;
}

Field Field::pattern(std::string re2_pattern) const {
  Field f = *this;
  f.pattern_ = std::make_shared<const Pattern>(re2_pattern);
  return f;
}

Field text() { return Field(FieldType::Text); }
Field boolean() { return Field(FieldType::Boolean); }
Field integer() { return Field(FieldType::Integer); }
Field object() { return Field(FieldType::Object); }
Field any() { return Field(FieldType::Any); }

Field mapping(Field values) {
  Field f(FieldType::Object);
  // Shares `items_` with list(). For an Object field a set pointer means that member values are
  // checked, and a null pointer, as object() leaves it, means that the object is taken as it is.
  f.items_ = std::make_shared<const Field>(std::move(values));
  return f;
}

Field enumeration(std::vector<std::string> values) {
  Field f(FieldType::Enumeration);
  f.choices_ = std::move(values);
  return f;
}

Field literal(std::vector<Json> values) {
  for (const Json& v : values) {
    // These kinds can be compared exactly. Null is not among them: a literal that may also be null
    // is declared with nullable().
    if (!v.is_string() && !v.is_integer() && !v.is_bool()) {
      throw std::invalid_argument("a literal is a string, an integer or a boolean");
    }
  }
  Field f(FieldType::Literal);
  f.literals_ = std::move(values);
  return f;
}

Field list(Field items) {
  Field f(FieldType::List);
  // A Field cannot contain another Field by value, so the item type sits behind a pointer. It is
  // const, which lets copies of the list field share it.
  f.items_ = std::make_shared<const Field>(std::move(items));
  return f;
}

Field nested(const Model& model) {
  Field f(FieldType::Model);
  // Stores the address alone. schema() also uses it as the identity of the model when it looks for
  // duplicates.
  f.model_ = &model;
  return f;
}

// Appends to `issues` on failure and hands the input value back, so the result is meaningful only
// when the vector did not grow. Model::check compares sizes for that purpose.
Json Field::check(const Json& value, const JsonArray& loc, std::vector<Issue>& issues) const {
  // Null is settled before the switch, so the branches below see a null only when the field
  // refuses it, and they report it as a wrong type.
  if (value.is_null() && (nullable_ || type_ == FieldType::Any)) return value;
  switch (type_) {
    case FieldType::Text: {
      if (!value.is_string()) {
        add(issues, loc, "Input should be a valid string", "string_type");
        return value;
      }
      const std::string& s = value.as_string();
      const std::int64_t n = code_points(s);
      // One chain, so a text yields at most one issue, with length before pattern. An empty string
      // under min_length(1) is reported as too short and not as a pattern mismatch as well.
      // FullMatch needs the whole text to match, even when the expression has no anchors.
      if (min_length_ && n < *min_length_) {
        add(issues, loc, messages::too_short_text(*min_length_), "string_too_short");
      } else if (max_length_ && n > *max_length_) {
        add(issues, loc, messages::too_long_text(*max_length_), "string_too_long");
      } else if (pattern_ && !re2::RE2::FullMatch(s, pattern_->re)) {
        add(issues, loc, "String should match pattern '" + pattern_->source + "'",
            "string_pattern_mismatch");
      }
      return value;
    }
    case FieldType::Boolean:
      if (!value.is_bool()) add(issues, loc, "Input should be a valid boolean", "bool_type");
      return value;
    case FieldType::Integer: {
      if (!value.is_integer()) {
        add(issues, loc, "Input should be a valid integer", "int_type");
        return value;
      }
      // The kind is already an integer here, so an empty result means that the number does not fit
      // in 64 bits. It gets its own message, and the bounds are not compared.
      const std::optional<std::int64_t> v = value.to_int64();
      if (!v) {
        add(issues, loc, "Input should be a valid integer, the number is too large", "int_type");
      } else if (ge_ && *v < *ge_) {
        add(issues, loc, "Input should be greater than or equal to " + std::to_string(*ge_),
            "greater_than_equal");
      } else if (le_ && *v > *le_) {
        add(issues, loc, "Input should be less than or equal to " + std::to_string(*le_),
            "less_than_equal");
      } else if (gt_ && *v <= *gt_) {
        add(issues, loc, "Input should be greater than " + std::to_string(*gt_), "greater_than");
      } else if (lt_ && *v >= *lt_) {
        add(issues, loc, "Input should be less than " + std::to_string(*lt_), "less_than");
      }
      return value;
    }
    case FieldType::Literal: {
      // Json equality takes 1 == 1.0; a literal also needs the same JSON kind.
      const bool listed = std::any_of(literals_.begin(), literals_.end(), [&](const Json& l) {
        return l.kind() == value.kind() && l == value;
      });
      if (!listed) {
        std::string msg = "Input should be ";
        for (std::size_t i = 0; i < literals_.size(); ++i) {
          if (i > 0) msg += i + 1 == literals_.size() ? " or " : ", ";
          // Strings are quoted by hand with single quotes, other kinds are written as JSON, so the
          // message reads "Input should be 2 or 3" or "Input should be 'started'".
          msg += literals_[i].is_string() ? "'" + literals_[i].as_string() + "'"
                                          : write_json(literals_[i]);
        }
        add(issues, loc, msg, "literal_error");
      }
      return value;
    }
    case FieldType::Enumeration:
      // The kind test comes first, so as_string() is called on strings only.
      if (!value.is_string() ||
          std::find(choices_.begin(), choices_.end(), value.as_string()) == choices_.end()) {
        add(issues, loc, messages::enum_choices(choices_), "enum");
      }
      return value;
    case FieldType::List: {
      if (!value.is_array()) {
        add(issues, loc, "Input should be a valid list", "list_type");
        return value;
      }
      // Signed, to compare with the int64 bounds without mixing signs.
      const auto n = static_cast<std::int64_t>(value.size());
      // A wrong item count ends the check before the items are looked at, so a list far over its
      // maximum gives one issue and not one for each bad item.
      if (min_items_ && n < *min_items_) {
        add(issues, loc,
            "List should have at least " + plural(*min_items_, "item") + " after validation, not " +
                std::to_string(n),
            "too_short");
        return value;
      }
      if (max_items_ && n > *max_items_) {
        add(issues, loc,
            "List should have at most " + plural(*max_items_, "item") + " after validation, not " +
                std::to_string(n),
            "too_long");
        return value;
      }
      // The list is rebuilt because an item's check may return a changed value, such as a nested
      // model with its defaults filled in. A failing item is pushed too, so positions match the
      // input.
      JsonArray out;
      out.reserve(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        out.push_back(
            items_->check(value.at(i), extend(loc, Json(static_cast<std::int64_t>(i))), issues));
      }
      return Json(std::move(out));
    }
    case FieldType::Model: {
      // The nested model runs its own after-rules here, even when the enclosing model has already
      // found failures in other fields. Without a record the issue is already in the vector, and
      // the input goes back unchanged.
      std::optional<Record> record = model_->check(value, loc, issues);
      return record ? record->raw() : value;
    }
    case FieldType::Object: {
      if (!value.is_object()) {
        add(issues, loc, "Input should be a valid dictionary", "dict_type");
        return value;
      }
      if (!items_) return value;
      JsonObject out;
      out.reserve(value.size());
      for (const JsonMember& member : value.as_object()) {
        out.insert_or_assign(member.key,
                             items_->check(member.value, extend(loc, Json(member.key)), issues));
      }
      return Json(std::move(out));
    }
    case FieldType::Any:
      return value;
  }
  return value;
}

// Nested models are only noted in `models`, not expanded. A caller who wants their definitions
// must call schema() on each noted model too, which may append further ones, so it should loop
// until the list stops growing.
Json Field::schema(std::vector<const Model*>& models) const {
  Json s = Json::object();
  switch (type_) {
    case FieldType::Text:
      s["type"] = "string";
      if (min_length_) s["minLength"] = *min_length_;
      if (max_length_) s["maxLength"] = *max_length_;
      if (pattern_) s["pattern"] = pattern_->source;
      break;
    case FieldType::Boolean:
      s["type"] = "boolean";
      break;
    case FieldType::Integer:
      s["type"] = "integer";
      if (ge_) s["minimum"] = *ge_;
      if (le_) s["maximum"] = *le_;
      if (gt_) s["exclusiveMinimum"] = *gt_;
      if (lt_) s["exclusiveMaximum"] = *lt_;
      break;
    case FieldType::Literal:
      // A lone literal is written as "const", several as "enum". Neither gets a "type", as the
      // values may be of mixed kinds.
      if (literals_.size() == 1) {
        s["const"] = literals_.front();
      } else {
        s["enum"] = Json(JsonArray(literals_.begin(), literals_.end()));
      }
      break;
    case FieldType::Enumeration: {
      s["type"] = "string";
      JsonArray values;
      for (const std::string& v : choices_) values.push_back(Json(v));
      s["enum"] = Json(std::move(values));
      break;
    }
    case FieldType::List:
      s["type"] = "array";
      s["items"] = items_->schema(models);
      if (min_items_) s["minItems"] = *min_items_;
      if (max_items_) s["maxItems"] = *max_items_;
      break;
    case FieldType::Model:
      // Compares addresses, so a model used by several fields is listed once.
      if (std::find(models.begin(), models.end(), model_) == models.end()) {
        models.push_back(model_);
      }
      s["$ref"] = "#/components/schemas/" + model_->name();
      break;
    case FieldType::Object:
      s["type"] = "object";
      if (items_) s["additionalProperties"] = items_->schema(models);
      break;
    case FieldType::Any:
      break;
  }
  // Wraps before the default and description are added, so both sit beside "anyOf" and not inside
  // its first branch: {"anyOf":[{"$ref":...},{"type":"null"}],"default":null}.
  if (nullable_) {
    Json wrapped = Json::object();
    wrapped["anyOf"] = Json(JsonArray{s, Json(JsonObject{{"type", Json("null")}})});
    s = std::move(wrapped);
  }
  // Tests whether a default exists, not its value, so a null default is written out as well.
  if (default_) s["default"] = *default_;
  if (!description_.empty()) s["description"] = description_;
  return s;
}

std::string Field::printable(const Json& value) const {
  if (type_ == FieldType::Model && value.is_object()) return model_->printable(Record(value));
  // Items that are models are printed one by one, because writing the list as a whole would bypass
  // Model::printable and show their hidden fields. A null value of a model field falls through to
  // plain JSON.
  if (type_ == FieldType::List && value.is_array() && items_->type_ == FieldType::Model) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      out += items_->printable(value.at(i));
    }
    return out + "]";
  }
  return write_json(value);
}

const Json& Record::get(std::string_view name) const {
  const Json* v = json_.find(name);
  // Asking for an absent name throws, so a misspelt name in a rule does not pass for a null value.
  if (v == nullptr) throw std::out_of_range("record has no field " + std::string(name));
  return *v;
}

Json& Record::get(std::string_view name) {
  Json* v = json_.find(name);
  if (v == nullptr) throw std::out_of_range("record has no field " + std::string(name));
  return *v;
}

std::optional<std::string> Record::optional_text(std::string_view name) const {
  const Json& v = get(name);
  // Null becomes an empty optional, but an absent name still throws from get().
  if (v.is_null()) return std::nullopt;
  return v.as_string();
}

std::int64_t Record::integer(std::string_view name) const {
  const std::optional<std::int64_t> v = get(name).to_int64();
  // Raised for a value that exists but does not convert to int64; an absent name has already
  // thrown std::out_of_range in get().
  if (!v) throw std::invalid_argument("record field is not an integer: " + std::string(name));
  return *v;
}

std::optional<std::int64_t> Record::optional_integer(std::string_view name) const {
  if (get(name).is_null()) return std::nullopt;
  return integer(name);
}

// Builds a new value; the record and raw() keep their nulls.
Json Record::to_json() const { return drop_nulls(json_); }

Model::Model(std::string name, Extra extra) : name_(std::move(name)), extra_(extra) {}

// Copies the base's fields and rules at this moment, so later additions to either model do not
// reach the other.
Model::Model(std::string name, const Model& base)
    : name_(std::move(name)),
      extra_(base.extra_),
      fields_(base.fields_),
      before_(base.before_),
      after_(base.after_) {}

Model& Model::field(std::string wire_name, Field field) & {
  for (Member& m : fields_) {
    // A known name is replaced in place and keeps its position, which fixes the order of record
    // members, issues and printed text.
    if (m.name == wire_name) {
      m.field = std::move(field);
      return *this;
    }
  }
  fields_.push_back({std::move(wire_name), std::move(field)});
  return *this;
}
Model&& Model::field(std::string wire_name, Field field) && {
  // Inside this overload `this` is an lvalue expression, so the call goes to the & overload and
  // does not recurse. The result refers to the same temporary, so a chain has to end in a Model
  // initialised from it within one expression.
  return std::move(this->field(std::move(wire_name), std::move(field)));
}
Model& Model::before(std::string name, std::function<void(const Json&)> rule) & {
  before_.emplace_back(std::move(name), std::move(rule));
  return *this;
}
Model&& Model::before(std::string name, std::function<void(const Json&)> rule) && {
  return std::move(this->before(std::move(name), std::move(rule)));
}
Model& Model::after(std::string name, std::function<void(Record&)> rule) & {
  after_.emplace_back(std::move(name), std::move(rule));
  return *this;
}
Model&& Model::after(std::string name, std::function<void(Record&)> rule) && {
  return std::move(this->after(std::move(name), std::move(rule)));
}

std::optional<Record> Model::check(const Json& input, const JsonArray& loc,
                                   std::vector<Issue>& issues, bool run_after) const {
  // Before-rules run ahead of the object test below, so a rule may be given an array, a number or
  // null and must check the kind itself. Only RuleError becomes an issue; any other exception
  // leaves check().
  for (const auto& [name, rule] : before_) {
    try {
      rule(input);
    } catch (const RuleError& e) {
      add(issues, loc, e.what(), "value_error");
      return std::nullopt;
    }
  }
  if (!input.is_object()) {
    add(issues, loc, "Input should be a valid dictionary or object to extract fields from",
        "model_attributes_type");
    return std::nullopt;
  }
  // The vector may already hold failures of sibling or outer fields. Remembering its size lets
  // this model judge its own fields alone: with 1 issue on entry it still succeeds if the count is
  // 1 after its checks.
  const std::size_t before_count = issues.size();
  JsonObject out;
  out.reserve(fields_.size());
  // Walks the declared fields and not the input, which puts members in declaration order and
  // leaves undeclared keys out of the record.
  for (const Member& m : fields_) {
    const JsonArray field_loc = extend(loc, Json(m.name));
    const Json* value = input.find(m.name);
    // Only an absent key takes the default. A key that is present with null goes to Field::check,
    // which may refuse it.
    if (value == nullptr) {
      if (m.field.is_required()) {
        add(issues, field_loc, "Field required", "missing");
        continue;
      }
      out.insert_or_assign(m.name, *m.field.default_json());
      continue;
    }
    out.insert_or_assign(m.name, m.field.check(*value, field_loc, issues));
  }
  // Runs after the declared fields, so undeclared keys are reported last, in the order the input
  // gives them.
  if (extra_ == Extra::Forbid) {
    for (const JsonMember& member : input.as_object()) {
      const bool declared = std::any_of(fields_.begin(), fields_.end(),
                                        [&](const Member& m) { return m.name == member.key; });
      if (!declared) {
        add(issues, extend(loc, Json(member.key)), "Extra inputs are not permitted",
            "extra_forbidden");
      }
    }
  }
  if (issues.size() != before_count) return std::nullopt;
  Record record(Json(std::move(out)));
  if (!run_after) return record;
  // Each rule sees what earlier rules changed. Changed values are not checked against the field
  // constraints again, and when a rule throws the partly changed record is discarded.
  for (const auto& [name, rule] : after_) {
    try {
      rule(record);
    } catch (const RuleError& e) {
      add(issues, loc, e.what(), "value_error");
      return std::nullopt;
    }
  }
  return record;
}

Record Model::validate(const Json& input, const JsonArray& loc) const {
  std::vector<Issue> issues;
  std::optional<Record> record = check(input, loc, issues);
  // Each path in check() that returns no record has added an issue first, so the exception carries
  // at least one.
  if (!record) throw ValidationError(std::move(issues));
  return std::move(*record);
}

std::string Model::printable(const Record& record) const {
  std::string out = name_ + "(";
  bool first = true;
  for (const Member& m : fields_) {
    if (!m.field.is_printable()) continue;
    const Json* value = record.raw().find(m.name);
    // A Record can be built from any JSON object, so a declared name may be absent here; it is
    // left out of the text.
    if (value == nullptr) continue;
    // The separator depends on what has been printed, not on the index: a hidden first field would
    // otherwise leave a leading comma.
    if (!first) out += ", ";
    first = false;
    out += m.name + "=" + m.field.printable(*value);
  }
  return out + ")";
}

Json Model::schema(std::vector<const Model*>& models) const {
  Json s = Json::object();
  s["title"] = name_;
  s["type"] = "object";
  Json properties = Json::object();
  JsonArray required;
  for (const Member& m : fields_) {
    properties[m.name] = m.field.schema(models);
    if (m.field.is_required()) required.push_back(Json(m.name));
  }
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = Json(std::move(required));
  // True for a model that ignores undeclared keys, false for one that forbids them.
  s["additionalProperties"] = extra_ == Extra::Ignore;
  return s;
}

}  // namespace base::model
