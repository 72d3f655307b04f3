// Feeds OpenCode configuration texts to the JSONC reader and to the two minimal edits made on its
// offset tree, which rewrite a file the user owns. The input is the whole text, bounded as the
// configuration reader bounds it. The reader may refuse only with VelloxError, also on deep
// nesting. An accepted text must give a tree whose offsets lie in the text and nest, whose tokens
// inside every container are exactly the keys, colons, values and commas the tree accounts for,
// and whose plain value is the reader's value (and the strict JSON reader's, where that one reads
// the text). For the first objects of the tree: insert_member of a new key must leave the old text
// around the insertion and parse to the old value with the key added last to that object;
// remove_member of each member must leave the old text around its cut and parse to the old value
// without the member; it is refused exactly for a sole member whose first comma after the value
// lies in a comment (the cut would end there). Seeds: fuzz/corpus/opencode_jsonc.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/json.hpp"
#include "fuzz/input_form.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

namespace oc = vellox::opencode_integration;
using base::Json;
using vellox::errors::VelloxError;

using fuzz::describe;

namespace {

constexpr std::size_t MAX_EDITED_OBJECTS = 32;
constexpr std::size_t MAX_REMOVALS = 64;

[[noreturn]] void broken(const std::string& what, std::string_view text = {}) {
  std::fprintf(stderr, "%s\n", what.c_str());
  if (!text.empty()) {
    std::fprintf(stderr, "  text: %s\n", base::write_json(Json(text)).c_str());
  }
  std::abort();
}

// One step from a value into a child: a member's key or an element's index.
struct Step {
  bool member = false;
  std::string key;
  std::size_t index = 0;
};

struct ObjectAt {
  const oc::Node* node;
  std::vector<Step> path;
};

Json& follow(Json& value, const std::vector<Step>& path) {
  Json* at = &value;
  for (const Step& step : path) {
    at = step.member ? at->find(step.key) : &at->as_array().at(step.index);
    if (at == nullptr) broken("a member of the tree is missing from the plain value");
  }
  return *at;
}

bool all_finite(const Json& value) {
  if (value.is_float()) {
    const double d = value.as_float();
    return d - d == 0;
  }
  if (value.is_array()) {
    return std::all_of(value.as_array().begin(), value.as_array().end(), all_finite);
  }
  if (value.is_object()) {
    for (const base::JsonMember& m : value.as_object().members()) {
      if (!all_finite(m.value)) return false;
    }
  }
  return true;
}

// Checks a tree against the tokens of its own text: every token inside a container is one of the
// keys, colons, values and commas the tree accounts for, and every offset lies inside its parent.
class TreeCheck {
 public:
  TreeCheck(std::string_view text, const std::vector<oc::Token>& tokens)
      : text_(text), tokens_(tokens) {}

  void node(const oc::Node& n, std::size_t low, std::size_t high, std::size_t& budget) {
    if (budget == 0) return;
    --budget;
    if (!(low <= n.start && n.start < n.end && n.end <= high && n.end <= text_.size())) {
      broken("a node lies outside its parent or the text", text_);
    }
    if (n.kind == oc::NodeKind::Scalar) {
      const oc::Token& t = at(n.start);
      if ((t.kind != "string" && t.kind != "scalar") || t.end != n.end ||
          base::write_json(t.value) != base::write_json(n.value) || !n.members.empty() ||
          !n.elements.empty() || n.trailing_comma) {
        broken("a scalar node differs from its token", text_);
      }
      return;
    }
    const bool object = n.kind == oc::NodeKind::Object;
    if (at(n.start).kind != (object ? "{" : "[") || at(n.end - 1).kind != (object ? "}" : "]")) {
      broken("a container node does not stand on its brackets", text_);
    }
    if (object && !n.elements.empty()) broken("an object has elements", text_);
    if (!object && !n.members.empty()) broken("an array has members", text_);
    std::size_t after = n.start + 1;  // one past the last token accounted for
    const std::size_t closing = n.end - 1;
    const std::size_t count = object ? n.members.size() : n.elements.size();
    std::set<std::string_view> keys;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t first = object ? n.members[i].key_start : n.elements[i].start;
      expect_only(after, first, i == 0 ? nullptr : ",");
      const oc::Node* value = nullptr;
      std::size_t low = after;
      if (object) {
        const oc::Member& m = n.members[i];
        if (m.key_start >= closing) broken("a member key lies outside its object", text_);
        const oc::Token& key = at(m.key_start);
        if (key.kind != "string" || key.value.as_string_view() != m.key) {
          broken("a member key differs from its token", text_);
        }
        if (!keys.insert(m.key).second) broken("an object holds a repeated key", text_);
        if (!(m.key_start < m.value.start)) broken("a member's value precedes its key", text_);
        expect_only(key.end, m.value.start, ":");
        value = &m.value;
        low = key.end;
      } else {
        value = &n.elements[i];
      }
      node(*value, low, closing, budget);
      after = value->end;
    }
    if (count == 0 && n.trailing_comma) broken("an empty container has a trailing comma", text_);
    expect_only(after, closing, n.trailing_comma ? "," : nullptr);
  }

  const oc::Token& at(std::size_t offset) const {
    const auto it =
        std::lower_bound(tokens_.begin(), tokens_.end(), offset,
                         [](const oc::Token& t, std::size_t offset) { return t.start < offset; });
    if (it == tokens_.end() || it->start != offset) broken("an offset is not a token's", text_);
    return *it;
  }

  // The index of the first token that starts at or after `offset` (the count when none does).
  std::size_t first_from(std::size_t offset) const {
    const auto it =
        std::lower_bound(tokens_.begin(), tokens_.end(), offset,
                         [](const oc::Token& t, std::size_t offset) { return t.start < offset; });
    return static_cast<std::size_t>(it - tokens_.begin());
  }

  const std::vector<oc::Token>& tokens() const { return tokens_; }

 private:
  // Between `from` and `to` stands exactly one token of `kind`, or none when `kind` is null.
  void expect_only(std::size_t from, std::size_t to, const char* kind) const {
    if (from > to) broken("offsets run backwards", text_);
    std::size_t seen = 0;
    for (std::size_t i = first_from(from); i < tokens_.size() && tokens_[i].start < to; ++i) {
      const oc::Token& t = tokens_[i];
      if (t.end > to || kind == nullptr || t.kind != kind) {
        broken("a token stands between the nodes that the tree does not hold", text_);
      }
      ++seen;
    }
    if (kind != nullptr && seen != 1) broken("a separator is missing between the nodes", text_);
  }

  std::string_view text_;
  const std::vector<oc::Token>& tokens_;
};

void collect(const oc::Node& n, std::vector<Step>& path, std::vector<ObjectAt>& objects) {
  if (objects.size() >= MAX_EDITED_OBJECTS) return;
  if (n.kind == oc::NodeKind::Object) {
    objects.push_back({&n, path});
    for (const oc::Member& m : n.members) {
      path.push_back({.member = true, .key = m.key});
      collect(m.value, path, objects);
      path.pop_back();
    }
  } else if (n.kind == oc::NodeKind::Array) {
    for (std::size_t i = 0; i < n.elements.size(); ++i) {
      path.push_back({.member = false, .key = {}, .index = i});
      collect(n.elements[i], path, objects);
      path.pop_back();
    }
  }
}

std::string fresh_key(const oc::Node& object, std::size_t i) {
  static const char* const candidates[] = {"models", "vellox-model",
                                           "q\"\\\x01\x7f\t/\xc3\xa9\xe2\x80\xa8", "", "provider"};
  std::string key = candidates[i % std::size(candidates)];
  while (object.member(key) != nullptr) key += '~';
  return key;
}

Json inserted_value(const oc::Node& object, const std::string& key, std::size_t i) {
  if (i % 3 == 1 && !object.members.empty()) {
    Json own = oc::node_value(object.members.front().value);
    if (all_finite(own)) return own;
  }
  if (i % 3 == 2) {
    return base::JsonObject{
        {"name", Json(key)},
        {"limit", base::JsonObject{{"context", Json(8192)}, {"output", Json(-1.5e300)}}},
        {"tags", base::JsonArray{Json("a"), Json::array(), Json::object()}},
        {"tool_call", Json(true)},
        {"none", Json()}};
  }
  return base::JsonObject{{"name", Json(key)}};
}

void check_insert(std::string_view text, const Json& value, const ObjectAt& object, std::size_t i) {
  const oc::Node& node = *object.node;
  const std::string key = fresh_key(node, i);
  const Json added = inserted_value(node, key, i);
  std::string updated;
  try {
    updated = oc::insert_member(text, node, key, added);
  } catch (...) {
    broken("insert_member refused a new key: " + describe(std::current_exception()), text);
  }
  const std::size_t closing = node.end - 1;
  if (updated.size() <= text.size() || updated.compare(0, closing, text, 0, closing) != 0 ||
      updated.compare(closing + (updated.size() - text.size()), std::string::npos, text, closing,
                      std::string::npos) != 0) {
    broken("insert_member changed the text outside its insertion", text);
  }
  oc::ParsedJsonc reparsed;
  try {
    reparsed = oc::parse_jsonc(updated);
  } catch (...) {
    broken("an inserted member does not parse: " + describe(std::current_exception()) +
               "\n  updated: " + base::write_json(Json(updated)),
           text);
  }
  Json expected = value;
  follow(expected, object.path).as_object().insert_or_assign(key, added);
  if (base::write_json(reparsed.value) != base::write_json(expected)) {
    broken("an inserted member reads back to another value\n  updated: " +
               base::write_json(Json(updated)),
           text);
  }
}

void check_remove(std::string_view text, const Json& value, const ObjectAt& object,
                  std::size_t index, const TreeCheck& tree) {
  const oc::Node& node = *object.node;
  const oc::Member& member = node.members[index];
  const std::size_t closing = node.end - 1;
  // The cut as the edit defines it, beside where the real trailing comma stands.
  std::size_t start = member.key_start;
  std::size_t end = member.value.end;
  bool cut_in_comment = false;
  if (node.members.size() == 1) {
    if (node.trailing_comma) {
      const std::size_t comma = text.substr(0, closing).find(',', end);
      const std::size_t real = tree.first_from(end);
      if (comma == std::string_view::npos || real == tree.tokens().size() ||
          tree.tokens()[real].kind != ",") {
        broken("a trailing comma is missing from the text", text);
      }
      cut_in_comment = comma != tree.tokens()[real].start;
      end = comma + 1;
    }
  } else if (index == 0) {
    end = node.members[1].key_start;
  } else {
    start = node.members[index - 1].value.end;
  }
  std::string updated;
  try {
    updated = oc::remove_member(text, node, member.key);
  } catch (const VelloxError& e) {
    if (cut_in_comment && std::string_view(e.what()).starts_with("OpenCode configuration ")) return;
    broken(std::string("remove_member refused a member: ") + e.what(), text);
  } catch (...) {
    broken("remove_member threw: " + describe(std::current_exception()), text);
  }
  // Such a cut would leave the rest of a comment to be read again: it is always refused.
  if (cut_in_comment) broken("a cut that ends inside a comment was not refused", text);
  std::string kept(text.substr(0, start));
  kept.append(text.substr(end));
  if (updated != kept) broken("remove_member changed the text outside its cut", text);
  oc::ParsedJsonc reparsed;
  try {
    reparsed = oc::parse_jsonc(updated);
  } catch (...) {
    broken("remove_member returned a text that does not parse", text);
  }
  Json expected = value;
  follow(expected, object.path).as_object().erase(member.key);
  if (base::write_json(reparsed.value) != base::write_json(expected)) {
    broken("a removal reads back to another value\n  key: " + base::write_json(Json(member.key)) +
               "\n  updated: " + base::write_json(Json(updated)),
           text);
  }
}

template <class Edit>
void expect_refusal(std::string_view text, std::string_view message, const Edit& edit) {
  try {
    edit();
  } catch (const VelloxError& e) {
    if (e.what() == message) return;
    broken(std::string("an edit was refused with another message: ") + e.what(), text);
  } catch (...) {
    broken("an edit threw: " + describe(std::current_exception()), text);
  }
  broken("an edit was not refused: " + std::string(message), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > oc::MAX_CONFIG_BYTES) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  oc::ParsedJsonc parsed;
  try {
    parsed = oc::parse_jsonc(text);
  } catch (const VelloxError& e) {
    // What the strict JSON reader takes as an object, JSONC takes too, within its depth bound.
    try {
      if (base::parse_json(text).is_object() &&
          std::string_view(e.what()) != "OpenCode configuration is nested too deeply") {
        broken(std::string("a JSON object is refused: ") + e.what(), text);
      }
    } catch (const base::JsonParseError&) {
    }
    return 0;
  } catch (...) {
    broken("parse_jsonc threw: " + describe(std::current_exception()), text);
  }

  const std::string written = base::write_json(parsed.value);
  if (base::write_json(oc::node_value(parsed.root)) != written || !parsed.value.is_object() ||
      parsed.root.kind != oc::NodeKind::Object) {
    broken("the plain value is not the tree's", text);
  }
  try {
    if (base::write_json(base::parse_json(text)) != written) {
      broken("the strict JSON reader reads another value", text);
    }
  } catch (const base::JsonParseError&) {
  }

  const std::vector<oc::Token> tokens = oc::tokenize_jsonc(text);
  TreeCheck tree(text, tokens);
  std::size_t budget = 4096;  // nodes checked
  tree.node(parsed.root, 0, text.size(), budget);
  for (const oc::Token& t : tokens) {
    if (t.start < parsed.root.start || t.end > parsed.root.end) {
      broken("a token stands outside the root", text);
    }
  }

  std::vector<ObjectAt> objects;
  std::vector<Step> path;
  collect(parsed.root, path, objects);
  std::size_t removals = 0;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    check_insert(text, parsed.value, objects[i], i);
    const oc::Node& node = *objects[i].node;
    for (std::size_t m = 0; m < node.members.size() && removals < MAX_REMOVALS; ++m, ++removals) {
      check_remove(text, parsed.value, objects[i], m, tree);
    }
  }

  // The documented refusals: a key already there, an absent key, a target that is no object.
  if (!parsed.root.members.empty()) {
    const oc::Member& first = parsed.root.members.front();
    expect_refusal(text, "OpenCode configuration insertion target is invalid",
                   [&] { oc::insert_member(text, parsed.root, first.key, Json(1)); });
    std::string absent = first.key + "~absent";
    while (parsed.root.member(absent) != nullptr) absent += '~';
    expect_refusal(text, "OpenCode configuration removal target is invalid",
                   [&] { oc::remove_member(text, parsed.root, absent); });
    if (first.value.kind != oc::NodeKind::Object) {
      expect_refusal(text, "OpenCode configuration insertion target is invalid",
                     [&] { oc::insert_member(text, first.value, "k", Json(1)); });
      expect_refusal(text, "OpenCode configuration removal target is invalid",
                     [&] { oc::remove_member(text, first.value, "k"); });
    }
  }
  return 0;
}
