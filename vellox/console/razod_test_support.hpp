// Shared by the agent contract tests: a validation outcome as one comparable text.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/model.hpp"

namespace vellox::console::razod::testing {

// "ok", or every issue as "loc: msg" for a rule's message and "loc: <type>" for a generic error
// (whose wording is free), joined by "; ". The root location is written as "-".
inline std::string outcome(const base::model::Model& model, const base::Json& input) {
  try {
    model.validate(input);
    return "ok";
  } catch (const base::model::ValidationError& e) {
    std::string out;
    for (const base::model::Issue& issue : e.issues()) {
      if (!out.empty()) out += "; ";
      std::string loc;
      for (const base::Json& part : issue.loc) {
        if (!loc.empty()) loc += ".";
        loc += part.is_string() ? part.as_string() : base::write_json(part);
      }
      out += (loc.empty() ? "-" : loc) + ": " +
             (issue.type == "value_error" ? issue.msg : "<" + issue.type + ">");
    }
    return out;
  }
}

}  // namespace vellox::console::razod::testing
