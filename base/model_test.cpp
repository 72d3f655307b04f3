/*
 * Exercises declared models end to end: JSON text is parsed, validated, and the resulting record
 * or list of issues is compared as exact compact JSON. Two shared models, one nested in the other,
 * serve the general cases, and tests with special needs declare their own. Exact comparison makes
 * wording, codes, locations and the order of issues and members part of what is tested, so a
 * change to a message in the validator shows up here. The models are function-local statics, since
 * nested fields keep a pointer to their model.
 */
#include "base/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base::model {
namespace {

// Forbids undeclared keys, while the model that nests it ignores them, so tests can tell that each
// level applies its own setting. It must stay a static returned by reference, because
// request_model() keeps its address.
const Model& source_model() {
  static const Model model =
      Model("Source", Extra::Forbid)
          .field("kind", enumeration({"hub", "local"}))
          .field("path", text().nullable().min_length(1).default_value(nullptr));
  return model;
}

// Only "name" lacks a default, so a short input such as {"name":"ab"} is valid and each case can
// add just the key it is about. The three after-rules depend on their order, as the later ones see
// the changed name.
const Model& request_model() {
  static const Model model =
      Model("Request")
          .field("name", text().min_length(1).max_length(4).pattern("[a-z][a-z0-9]*"))
          .field("count", integer().ge(1).le(8).default_value(2))
          .field("force", boolean().default_value(false))
          .field("tags", list(text().max_length(3)).max_items(2).default_value(JsonArray{}))
          .field("source", nested(source_model()).nullable().default_value(nullptr))
          .field("extra", object().default_value(Json::object()))
          .after("count fits name",
                 [](Record& r) {
                   // Has to come before the rule that appends "!": for the name "a" it sees length
                   // 1 and refuses a count of 5, but after the change "a!" has length 2 and would
                   // pass.
                   if (r.integer("count") > 4 && r.text("name").size() < 2) {
                     throw RuleError("short names take at most 4");
                   }
                 })
          .after("normalise", [](Record& r) { r.get("name") = r.text("name") + "!"; })
          .after("never reached after normalise", [](Record& r) {
            // "zz!" does not match the field's own pattern, so no input can supply it. The rule
            // fires for "zz" only if the previous rule has already changed the record, and it also
            // shows that changed values are not checked against the pattern again.
            if (r.text("name") == "zz!") throw RuleError("second rule");
          });
  return model;
}

Json body(std::string_view text) { return parse_json(text); }

// Gives the report as text, or "valid" when nothing was thrown, so a case that is wrongly accepted
// shows up as a plain mismatch. Locations start with "body" because of the path passed in.
std::string issues_of(std::string_view input) {
  try {
    request_model().validate(body(input), JsonArray{Json("body")});
  } catch (const ValidationError& e) {
    return write_json(e.detail());
  }
  return "valid";
}

TEST(Model, BoundsTheReportOfManyFailures) {
  // A strict model given thousands of unknown keys reports the first hundred and a count.
  std::string many = R"({"kind":"hub")";
  // "kind" is present and "path" has a default, so the 5000 extra keys are the only failures and
  // the issue count is exactly 5000.
  for (int i = 0; i < 5000; ++i) many += ",\"k" + std::to_string(i) + "\":1";
  many += "}";
  try {
    source_model().validate(body(many), JsonArray{Json("body")});
    // Reached only if validate() returns. FAIL() also leaves the test function, so the long-key
    // checks below are then skipped.
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.issues().size(), 5000u);  // the caller still sees every issue
    const Json detail = e.detail();
    // Each entry is under 90 bytes, so 100 of them stay far below the byte limit and the count
    // limit is what stops the list. The extra item is the closing one, which stands for 5000 - 100
    // = 4900.
    ASSERT_EQ(detail.as_array().size(), MAX_REPORTED_ISSUES + 1);
    EXPECT_EQ(
        write_json(detail.as_array()[0]),
        R"({"loc":["body","k0"],"msg":"Extra inputs are not permitted","type":"extra_forbidden"})");
    EXPECT_EQ(write_json(detail.as_array()[99].at("loc")), R"(["body","k99"])");
    EXPECT_EQ(write_json(detail.as_array().back()),
              R"({"loc":[],"msg":"4900 more errors not shown","type":"too_many_errors"})");
  }

  // Long keys: the answer stops at its byte bound, whatever the count.
  std::vector<Issue> long_keys;
  // One such issue takes 4048 bytes of JSON, 4049 with its comma. The limit of 65536 holds 16 of
  // them (64784 bytes), and the 752 bytes left are too few for a seventeenth, so 34 are counted as
  // not shown.
  for (int i = 0; i < 50; ++i) {
    long_keys.push_back(
        {JsonArray{Json("body"), Json(std::string(4000, 'a' + i % 26))}, "Extra", "extra"});
  }
  const Json bounded = ValidationError(long_keys).detail();
  // The allowance of 100 covers the closing entry and the brackets, which are outside the byte
  // budget.
  EXPECT_LE(write_json(bounded).size(), MAX_REPORTED_ISSUE_BYTES + 100);
  // Leaves out the closing entry, which is there because not all 50 fit.
  const std::size_t shown = bounded.as_array().size() - 1;
  EXPECT_GT(shown, 10u);
  EXPECT_EQ(bounded.as_array().back().at("msg").as_string(),
            std::to_string(50 - shown) + " more errors not shown");

  // A single issue larger than the bound is counted, not sent.
  const Json huge =
      ValidationError({{JsonArray{Json(std::string(MAX_REPORTED_ISSUE_BYTES, 'x'))}, "m", "t"}})
          .detail();
  // The first issue is already over the limit, so nothing precedes the closing entry.
  EXPECT_EQ(write_json(huge),
            R"([{"loc":[],"msg":"1 more errors not shown","type":"too_many_errors"}])");
  // A short list is unchanged.
  EXPECT_EQ(write_json(ValidationError({{JsonArray{}, "m", "t"}}).detail()),
            R"([{"loc":[],"msg":"m","type":"t"}])");
}

TEST(Model, FillsFreshDefaultsKeepsOrderAndDropsUnknownKeys) {
  // The unknown key comes first in the input, yet the record starts with "name": order follows the
  // declaration. The "!" shows that the after-rules ran on this record.
  Record a = request_model().validate(body(R"({"unknown":1,"name":"ab"})"));
  EXPECT_EQ(write_json(a.raw()),
            R"({"name":"ab!","count":2,"force":false,"tags":[],"source":null,"extra":{}})");
  // Changes the first record's defaulted list and object in place. If the defaults were shared,
  // these edits would appear in the second record.
  a.get("tags").as_array().push_back(Json("x"));
  a.get("extra")["k"] = 1;
  // A default is a new value for every record: editing one record's list leaves the next alone.
  Record b = request_model().validate(body(R"({"name":"ab"})"));
  EXPECT_EQ(b.list("tags").size(), 0u);
  EXPECT_EQ(b.get("extra").size(), 0u);
  // Only the null "source" disappears; the empty list and the empty object are values and stay.
  EXPECT_EQ(write_json(b.to_json()),
            R"({"name":"ab!","count":2,"force":false,"tags":[],"extra":{}})");

  // A count of 8 is the inclusive upper bound, and the name has two characters, so the first
  // after-rule lets it through. The nested record gets a null "path" by default, which the written
  // form below then leaves out.
  Record c = request_model().validate(
      body(R"({"name":"ab","source":{"kind":"hub"},"tags":["a","b"],"count":8})"));
  EXPECT_EQ(c.nested("source").text("kind"), "hub");
  // Nulls are left out of the written form, also inside nested records.
  EXPECT_EQ(
      write_json(c.to_json()),
      R"({"name":"ab!","count":8,"force":false,"tags":["a","b"],"source":{"kind":"hub"},"extra":{}})");
}

TEST(Model, ReportsEveryFieldFailureWithoutCoercion) {
  // A JSON input and the exact report expected for it, locations beginning with "body".
  struct Case {
    const char* input;
    const char* detail;
  };
  // Most rows use the name "ab", which passes its own checks, so the report holds only the failure
  // under test. Rows with several failures expect them in declaration order. The count
  // 99999999999999999999 has 20 digits, while the largest int64 has 19. The last row would also
  // break the first after-rule, but its bad "force" keeps the rules from running.
  for (
      const Case& c : std::vector<Case>{
          {R"({})", R"([{"loc":["body","name"],"msg":"Field required","type":"missing"}])"},
          {R"({"name":"ab","count":true,"force":1,"tags":"a"})",
           R"([{"loc":["body","count"],"msg":"Input should be a valid integer","type":"int_type"},)"
           R"({"loc":["body","force"],"msg":"Input should be a valid boolean","type":"bool_type"},)"
           R"({"loc":["body","tags"],"msg":"Input should be a valid list","type":"list_type"}])"},
          {R"({"name":"ab","count":1.0})",
           R"([{"loc":["body","count"],"msg":"Input should be a valid integer","type":"int_type"}])"},
          {R"({"name":"ab","count":"3"})",
           R"([{"loc":["body","count"],"msg":"Input should be a valid integer","type":"int_type"}])"},
          {R"({"name":"ab","count":99999999999999999999})",
           R"([{"loc":["body","count"],"msg":"Input should be a valid integer, the number is too large","type":"int_type"}])"},
          {R"({"name":"ab","count":0})",
           R"([{"loc":["body","count"],"msg":"Input should be greater than or equal to 1","type":"greater_than_equal"}])"},
          {R"({"name":"ab","count":9})",
           R"([{"loc":["body","count"],"msg":"Input should be less than or equal to 8","type":"less_than_equal"}])"},
          // Null is a value: refused for a field that is not nullable, even with a default.
          {R"({"name":null,"force":null})",
           R"([{"loc":["body","name"],"msg":"Input should be a valid string","type":"string_type"},)"
           R"({"loc":["body","force"],"msg":"Input should be a valid boolean","type":"bool_type"}])"},
          {R"({"name":""})",
           R"([{"loc":["body","name"],"msg":"String should have at least 1 character","type":"string_too_short"}])"},
          // Lengths count code points: four accented letters fit, five do not.
          {R"({"name":"ééééé"})",
           R"([{"loc":["body","name"],"msg":"String should have at most 4 characters","type":"string_too_long"}])"},
          {R"({"name":"a\n"})",
           R"([{"loc":["body","name"],"msg":"String should match pattern '[a-z][a-z0-9]*'","type":"string_pattern_mismatch"}])"},
          {R"({"name":"ab","tags":["a","b","c"]})",
           R"([{"loc":["body","tags"],"msg":"List should have at most 2 items after validation, not 3","type":"too_long"}])"},
          {R"({"name":"ab","tags":["abcd",7]})",
           R"([{"loc":["body","tags",0],"msg":"String should have at most 3 characters","type":"string_too_long"},)"
           R"({"loc":["body","tags",1],"msg":"Input should be a valid string","type":"string_type"}])"},
          {R"({"name":"ab","source":{"kind":"web","other":1}})",
           R"([{"loc":["body","source","kind"],"msg":"Input should be 'hub' or 'local'","type":"enum"},)"
           R"({"loc":["body","source","other"],"msg":"Extra inputs are not permitted","type":"extra_forbidden"}])"},
          {R"({"name":"ab","source":[]})",
           R"([{"loc":["body","source"],"msg":"Input should be a valid dictionary or object to extract fields from","type":"model_attributes_type"}])"},
          {R"({"name":"ab","extra":[]})",
           R"([{"loc":["body","extra"],"msg":"Input should be a valid dictionary","type":"dict_type"}])"},
          {R"([])",
           R"([{"loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","type":"model_attributes_type"}])"},
          // Model rules run only once every field passed, and the first failure is the answer.
          {R"({"name":"a","count":5})",
           R"([{"loc":["body"],"msg":"short names take at most 4","type":"value_error"}])"},
          {R"({"name":"zz"})", R"([{"loc":["body"],"msg":"second rule","type":"value_error"}])"},
          {R"({"name":"a","count":5,"force":"no"})",
           R"([{"loc":["body","force"],"msg":"Input should be a valid boolean","type":"bool_type"}])"},
      }) {
    // Adds the input to a failure message; without it rows of the table could not be told apart.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(issues_of(c.input), c.detail);
  }
}

TEST(Model, BeforeRulesSeeTheRawInputAndEndValidation) {
  static const Model model =
      Model("Wrapped")
          .before("object only",
                  [](const Json& input) {
                    // The rule runs before the input is known to be an object, so it tests the
                    // kind before it looks for a key.
                    if (input.is_object() && input.find("legacy") != nullptr) {
                      throw RuleError("legacy documents are not accepted");
                    }
                  })
          .field("id", text());
  // The rule passes and the field is then checked as usual.
  EXPECT_EQ(model.validate(body(R"({"id":"x"})")).text("id"), "x");
  try {
    // This input also lacks the required "id". A report with just the rule's message shows that no
    // field was looked at afterwards.
    model.validate(body(R"({"legacy":true})"), JsonArray{Json("doc")});
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(
        write_json(e.detail()),
        R"([{"loc":["doc"],"msg":"legacy documents are not accepted","type":"value_error"}])");
  }
}

TEST(Model, AnchoredPatternsMatchTheWholeTextOnly) {
  // The expression brings its own anchors, which must not clash with the whole-text match that the
  // check applies.
  static const Model model = Model("Token").field("token", text().pattern("^[0-9a-f]{4}$"));
  // The second value ends in a real newline. In some regex dialects "$" also matches just before a
  // final newline, so this row makes sure that the newline is refused.
  for (const auto& [value, ok] : std::vector<std::pair<const char*, bool>>{
           {"0a1f", true}, {"0a1f\n", false}, {"0A1F", false}, {"x0a1f", false}, {"0a1", false}}) {
    SCOPED_TRACE(value);
    std::vector<Issue> issues;
    // Calls check() and not validate(), so a refusal is an empty optional and needs no exception
    // handling. The issue vector is new for each value.
    EXPECT_EQ(model.check(Json(JsonObject{{"token", Json(value)}}), {}, issues).has_value(), ok);
  }
}

TEST(Model, ExclusiveBoundsAndLiteralsKeepTheirJsonKind) {
  // "bytes" accepts 1 to 9, and the cases use 0, 1, 9 and 10 to touch both sides of each bound.
  // "state" may be null but has no default, so leaving it out is a failure.
  static const Model model = Model("Receipt", Extra::Forbid)
                                 .field("bytes", integer().gt(0).lt(10))
                                 .field("version", literal({Json(2), Json(3)}))
                                 .field("accepted", literal({Json(true)}))
                                 .field("state", literal({Json("started")}).nullable());
  struct Case {
    const char* input;
    const char* outcome;
  };
  // validate() is called without a starting path, so locations begin at the field name. The last
  // row leaves out "state" and expects "Field required", while rows with a null "state" accept it.
  for (const Case& c : std::vector<Case>{
           {R"({"bytes":1,"version":2,"accepted":true,"state":"started"})", "valid"},
           {R"({"bytes":9,"version":3,"accepted":true,"state":null})", "valid"},
           {R"({"bytes":0,"version":2,"accepted":true,"state":null})",
            R"([{"loc":["bytes"],"msg":"Input should be greater than 0","type":"greater_than"}])"},
           {R"({"bytes":10,"version":2,"accepted":true,"state":null})",
            R"([{"loc":["bytes"],"msg":"Input should be less than 10","type":"less_than"}])"},
           // 2.0 equals 2 as a number but is not the integer literal; true is not 1.
           {R"({"bytes":5,"version":2.0,"accepted":1,"state":"Started"})",
            R"([{"loc":["version"],"msg":"Input should be 2 or 3","type":"literal_error"},)"
            R"({"loc":["accepted"],"msg":"Input should be true","type":"literal_error"},)"
            R"({"loc":["state"],"msg":"Input should be 'started'","type":"literal_error"}])"},
           {R"({"bytes":5,"version":true,"accepted":false,"state":null})",
            R"([{"loc":["version"],"msg":"Input should be 2 or 3","type":"literal_error"},)"
            R"({"loc":["accepted"],"msg":"Input should be true","type":"literal_error"}])"},
           {R"({"bytes":5,"version":"2","accepted":true})",
            R"([{"loc":["version"],"msg":"Input should be 2 or 3","type":"literal_error"},)"
            R"({"loc":["state"],"msg":"Field required","type":"missing"}])"},
       }) {
    SCOPED_TRACE(c.input);
    // Stays "valid" unless validate() throws, so accepted and refused inputs share one comparison.
    std::string got = "valid";
    try {
      model.validate(body(c.input));
    } catch (const ValidationError& e) {
      got = write_json(e.detail());
    }
    EXPECT_EQ(got, c.outcome);
  }
  std::vector<const Model*> models;
  // No field nests a model, so `models` is needed only as an argument here.
  const Json schema = model.schema(models);
  EXPECT_EQ(write_json(*schema.find("properties")->find("bytes")),
            R"({"type":"integer","exclusiveMinimum":0,"exclusiveMaximum":10})");
  // Literals carry no "type" in the schema, only their values.
  EXPECT_EQ(write_json(*schema.find("properties")->find("version")), R"({"enum":[2,3]})");
  // A number with a fraction is refused when the field is declared, before any input is checked.
  EXPECT_THROW(literal({Json(1.5)}), std::invalid_argument);
}

TEST(Model, ExtensionPutsBaseFieldsAndRulesFirst) {
  std::vector<std::string> ran;
  // The models are static and outlive one run of the test, so their rules must not capture the
  // local vector. A static pointer can be used without a capture and is set again on each entry,
  // before any validation.
  static std::vector<std::string>* trace = nullptr;
  trace = &ran;
  static const Model head = Model("Head", Extra::Forbid)
                                .field("version", literal({Json(1)}))
                                .field("job", text())
                                .after("head rule", [](Record& r) {
                                  // Recorded before the possible throw, so a rule that refuses is
                                  // traced as well.
                                  trace->push_back("head");
                                  if (r.text("job") == "bad") throw RuleError("head refuses");
                                });
  // Starts from a copy of Head. "job" is declared again with a minimum length and keeps its second
  // place, while "count" is new and goes to the end.
  static const Model reply = Model("Reply", head)
                                 .field("count", integer().ge(0))
                                 .field("job", text().min_length(2))  // refined in place
                                 .after("reply rule", [](Record& r) {
                                   trace->push_back("reply");
                                   if (r.integer("count") > 5) throw RuleError("reply refuses");
                                 });
  const Record r = reply.validate(body(R"({"count":1,"job":"ab","version":1})"));
  // The input has its keys in another order, so this result can come only from the declaration:
  // base fields first, then the added one.
  EXPECT_EQ(write_json(r.raw()), R"({"version":1,"job":"ab","count":1})");
  // Compared before the loop below, whose validations append to the same vector.
  EXPECT_EQ(ran, (std::vector<std::string>{"head", "reply"}));
  // In the first row both rules would refuse, and the base's message wins because its rule runs
  // first. The third row fails on the length added in Reply, so no after-rule is reached.
  for (const auto& [input, message] : std::vector<std::pair<const char*, const char*>>{
           {R"({"version":1,"job":"bad","count":9})", "head refuses"},
           {R"({"version":1,"job":"ok","count":9})", "reply refuses"},
           {R"({"version":1,"job":"a","count":0})", "String should have at least 2 characters"},
           {R"({"version":1,"job":"ok","count":0,"more":1})", "Extra inputs are not permitted"},
       }) {
    SCOPED_TRACE(input);
    try {
      reply.validate(body(input));
      // Unlike FAIL(), this does not return, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      // what() carries the message of the first issue.
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // The base itself is unchanged by what extends it.
  EXPECT_EQ(head.fields().size(), 2u);
  // One character is enough for Head, as the minimum length belongs to Reply alone.
  EXPECT_EQ(head.validate(body(R"({"version":1,"job":"a"})")).text("job"), "a");
}

TEST(Model, HiddenFieldsStayOutOfThePrintableTextOnly) {
  static const Model inner = Model("Inner").field("id", text()).field("secret", text().hidden());
  // The hidden field is declared first, so the expected text also checks that no comma is left
  // where it was skipped. The inner model appears both directly and in a list, since those two are
  // printed by different branches.
  static const Model outer = Model("Outer")
                                 .field("path", text().hidden())
                                 .field("count", integer())
                                 .field("one", nested(inner).nullable())
                                 .field("many", list(nested(inner)));
  const Record r = outer.validate(body(
      R"({"path":"/opt/broker","count":2,"one":{"id":"a","secret":"s1"},"many":[{"id":"b","secret":"s2"}]})"));
  const std::string text = outer.printable(r);
  // Strings appear in JSON quotes, while the names of models and fields are written bare.
  EXPECT_EQ(text, R"(Outer(count=2, one=Inner(id="a"), many=[Inner(id="b")]))");
  // A null nested record is printed as null and an empty list as [], with no model name for
  // either.
  EXPECT_EQ(outer.printable(outer.validate(body(R"({"path":"p","count":1,"one":null,"many":[]})"))),
            "Outer(count=1, one=null, many=[])");
  // Hiding affects the printed text only; the written JSON still holds "path" and both secrets.
  EXPECT_EQ(
      write_json(r.to_json()),
      R"({"path":"/opt/broker","count":2,"one":{"id":"a","secret":"s1"},"many":[{"id":"b","secret":"s2"}]})");
}

TEST(Model, DescribesItselfAsJsonSchema) {
  std::vector<const Model*> models;
  Json schema = request_model().schema(models);
  // An assertion, because the next line indexes the first entry.
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]->name(), "Source");
  // The other fields have defaults, so they are not listed as required.
  EXPECT_EQ(write_json(schema["required"]), R"(["name"])");
  EXPECT_EQ(write_json(*schema.find("properties")->find("count")),
            R"({"type":"integer","minimum":1,"maximum":8,"default":2})");
  // The null default stands next to "anyOf", not inside one of its branches.
  EXPECT_EQ(write_json(*schema.find("properties")->find("source")),
            R"({"anyOf":[{"$ref":"#/components/schemas/Source"},{"type":"null"}],"default":null})");
  // Source is already in `models` and nests nothing, so the list does not grow. The value is false
  // because this model forbids undeclared keys.
  EXPECT_EQ(write_json(source_model().schema(models)["additionalProperties"]), "false");
}

TEST(Model, MappingsCheckEveryValueUnderItsKey) {
  // Nests a mapping in a list, so a location has three parts: the field, the item's index and the
  // member's key, as in ["windows",0,"b"].
  static const Model model =
      Model("Windows", Extra::Forbid).field("windows", list(mapping(integer())).max_items(2));
  struct Case {
    const char* input;
    const char* outcome;
  };
  // The first row includes an empty object, which is valid because there is no value to fail. The
  // second has failures in both items and expects all three, so one bad member stops neither its
  // siblings nor the next item. In the third the item is itself a list, so it is refused as a
  // whole and its contents are not checked.
  for (
      const Case& c : std::vector<Case>{
          {R"({"windows":[{"a":1,"b":-2},{}]})", "valid"},
          {R"({"windows":[{"a":1,"b":true},{"c":"3","d":4.0}]})",
           R"([{"loc":["windows",0,"b"],"msg":"Input should be a valid integer","type":"int_type"},)"
           R"({"loc":["windows",1,"c"],"msg":"Input should be a valid integer","type":"int_type"},)"
           R"({"loc":["windows",1,"d"],"msg":"Input should be a valid integer","type":"int_type"}])"},
          {R"({"windows":[[1]]})",
           R"([{"loc":["windows",0],"msg":"Input should be a valid dictionary","type":"dict_type"}])"},
      }) {
    SCOPED_TRACE(c.input);
    std::string got = "valid";
    try {
      // Mapping rebuilds each object, so comparing with the parsed input shows that no key or
      // value was lost or changed on the way.
      EXPECT_EQ(model.validate(body(c.input)).raw(), body(c.input));  // values kept as given
    } catch (const ValidationError& e) {
      got = write_json(e.detail());
    }
    EXPECT_EQ(got, c.outcome);
  }
  std::vector<const Model*> models;
  // The integer type appears under "additionalProperties", since a mapping names no keys of its
  // own, and the item limit belongs to the outer list.
  EXPECT_EQ(
      write_json(*model.schema(models).find("properties")->find("windows")),
      R"({"type":"array","items":{"type":"object","additionalProperties":{"type":"integer"}},)"
      R"("maxItems":2})");
}

}  // namespace
}  // namespace base::model
