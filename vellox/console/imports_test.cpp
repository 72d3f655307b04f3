#include "vellox/console/imports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace vellox::console::imports {
namespace {

using base::Json;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ImportLimits, DefaultsParsingAndClamping) {
  {
    const ScopedEnv a("VELLOX_MAX_IMPORT_FILES", nullptr),
        b("VELLOX_MAX_IMPORT_DIRECTORIES", nullptr), c("VELLOX_MAX_IMPORT_BYTES", nullptr),
        d("VELLOX_MAX_IMPORT_FILE_BYTES", nullptr), e("VELLOX_FREE_SPACE_RESERVE_BYTES", nullptr);
    EXPECT_EQ(local_import_limits(),
              (LocalImportLimits{200000, 100000, 2199023255552, 2199023255552, 2147483648}));
  }
  struct Case {
    const char* name;
    const char* value;
    std::int64_t LocalImportLimits::*field;
    std::int64_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {"VELLOX_MAX_IMPORT_FILES", " 300\t", &LocalImportLimits::max_files, 300},
           {"VELLOX_MAX_IMPORT_FILES", "1_000", &LocalImportLimits::max_files, 1000},
           {"VELLOX_MAX_IMPORT_FILES", "+12", &LocalImportLimits::max_files, 12},
           {"VELLOX_MAX_IMPORT_FILES", "", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "0x10", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "2.5", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "1e6", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "1__0", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "_10", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "10_", &LocalImportLimits::max_files, 200000},
           {"VELLOX_MAX_IMPORT_FILES", "0", &LocalImportLimits::max_files, 1},
           {"VELLOX_MAX_IMPORT_FILES", "-7", &LocalImportLimits::max_files, 1},
           {"VELLOX_MAX_IMPORT_FILES", "5000000", &LocalImportLimits::max_files, 1000000},
           {"VELLOX_MAX_IMPORT_BYTES", "1", &LocalImportLimits::max_logical_bytes, 1048576},
           {"VELLOX_MAX_IMPORT_BYTES", "123456789012345678901234567890",
            &LocalImportLimits::max_logical_bytes, 17592186044416},
           {"VELLOX_MAX_IMPORT_BYTES", "-123456789012345678901234567890",
            &LocalImportLimits::max_logical_bytes, 1048576},
           {"VELLOX_FREE_SPACE_RESERVE_BYTES", "1", &LocalImportLimits::free_space_reserve_bytes,
            67108864},
           {"VELLOX_FREE_SPACE_RESERVE_BYTES", "2199023255552",
            &LocalImportLimits::free_space_reserve_bytes, 1099511627776},
       }) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const ScopedEnv env(c.name, c.value);
    EXPECT_EQ(local_import_limits().*c.field, c.expected);
  }
}

TEST(ImportConstants, RepositoryIdIsAWholeMatch) {
  for (const char* ok : {"org/model", "A1/b.c_d-e", "o/n"}) EXPECT_TRUE(is_repository_id(ok)) << ok;
  const std::string long_part(97, 'a');
  for (const std::string& bad :
       {std::string("org"), std::string("/model"), std::string("org/"), std::string("a/b/c"),
        std::string("-a/b"), std::string("a/.b"), std::string("a b/c"), long_part + "/x"}) {
    EXPECT_FALSE(is_repository_id(bad)) << bad;
  }
  EXPECT_TRUE(is_repository_id(std::string(96, 'a') + "/x"));
}

base::Bytes bytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

TEST(AdapterConfig, ParsesTheDeclaredBaseAndPeftType) {
  const std::string parse_warning =
      "adapter_config.json could not be parsed safely; the base must be confirmed manually.";
  const std::string base_warning =
      "adapter_config.json does not declare a usable base_model_name_or_path.";
  struct Case {
    std::string name;
    std::string payload;
    std::string relationship;
    std::vector<std::string> warnings;
  };
  const std::string unavailable =
      R"({"type":"adapter_of","declared_base":null,"status":"metadata_unavailable","config_file":"a/adapter_config.json"})";
  const std::string missing =
      R"({"type":"adapter_of","declared_base":null,"status":"missing_declared_base","config_file":"a/adapter_config.json")";
  for (
      const Case& c : std::vector<Case>{
          {"resolved with peft type",
           R"({"base_model_name_or_path":"  org/base  ","peft_type":"LORA"})",
           R"({"type":"adapter_of","declared_base":"org/base","status":"resolved","config_file":"a/adapter_config.json","peft_type":"LORA"})",
           {}},
          {"nested repeated key",
           R"({"base_model_name_or_path":"x","n":{"k":1,"k":2}})",
           unavailable,
           {parse_warning}},
          {"array", "[]", unavailable, {parse_warning}},
          {"empty", "", unavailable, {parse_warning}},
          {"invalid UTF-8", "{\"a\":\"\xff\"}", unavailable, {parse_warning}},
          {"byte-order mark", "\xEF\xBB\xBF{}", unavailable, {parse_warning}},
          {"non-finite numbers parse",
           R"({"x":NaN,"y":-Infinity,"z":1e999,"w":123456789012345678901234567890,"base_model_name_or_path":"b"})",
           R"({"type":"adapter_of","declared_base":"b","status":"resolved","config_file":"a/adapter_config.json"})",
           {}},
          {"only white space, valid peft",
           "{\"base_model_name_or_path\":\" \\u3000\\t\",\"peft_type\":\" x \"}",
           missing + R"(,"peft_type":" x "})",
           {base_warning}},
          {"a number", R"({"base_model_name_or_path":5})", missing + "}", {base_warning}},
          {"NUL inside",
           R"({"base_model_name_or_path":"a\u0000b"})",
           missing + "}",
           {base_warning}},
          {"4096 after trimming",
           "{\"base_model_name_or_path\":\"  " + std::string(4096, 'b') + "  \"}",
           R"({"type":"adapter_of","declared_base":")" + std::string(4096, 'b') +
               R"(","status":"resolved","config_file":"a/adapter_config.json"})",
           {}},
          {"4097",
           "{\"base_model_name_or_path\":\"" + std::string(4097, 'b') + "\"}",
           missing + "}",
           {base_warning}},
          {"peft of 129 characters left out",
           "{\"base_model_name_or_path\":\"b\",\"peft_type\":\"" + std::string(129, 'p') + "\"}",
           R"({"type":"adapter_of","declared_base":"b","status":"resolved","config_file":"a/adapter_config.json"})",
           {}},
      }) {
    SCOPED_TRACE(c.name);
    const AdapterConfig result = parse_adapter_config(bytes(c.payload), "a/adapter_config.json");
    EXPECT_EQ(base::write_json(result.relationship), c.relationship);
    EXPECT_EQ(result.warnings, c.warnings);
  }
  // 128 characters counted in code points, not bytes.
  std::string peft;
  for (int i = 0; i < 128; ++i) peft += "\xC3\xA9";
  const AdapterConfig wide = parse_adapter_config(bytes("{\"peft_type\":\"" + peft + "\"}"), "c");
  EXPECT_EQ(wide.relationship.find("peft_type")->as_string(), peft);
  // Nesting beyond the reader's bound is the reader's error, not a warning.
  EXPECT_THROW(parse_adapter_config(bytes(std::string(100000, '[')), "c"), base::JsonParseError);
}

TEST(AdapterConfig, DeclaredBaseMatching) {
  struct Case {
    std::optional<std::string> declared;
    const char* candidate;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{
           {"Org/Base-Model/", "base-model", true},
           {"Org/Base-Model/", " org/base-model ", true},
           {"org/base-model", "org", false},
           {"a/b/c", "b/c", false},
           {"   ", "x", false},
           {std::nullopt, "x", false},
           {"", "x", false},
           {"///", "", false},
           {"///", "x", false},
           {"Stra\xC3\x9F"
            "e",
            "STRASSE", true},
           {"a\\b", "b", false},
       }) {
    SCOPED_TRACE(c.declared.value_or("<null>") + " vs " + c.candidate);
    EXPECT_EQ(declared_base_matches(c.declared, c.candidate), c.matches);
  }
}

}  // namespace
}  // namespace vellox::console::imports
