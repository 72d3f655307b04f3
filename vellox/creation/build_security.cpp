/*
 * Turns the planner key settings of the build into the id-to-key map that callers look up, and
 * tells them whether the development entry is among them. One macro decides both answers, so the
 * two functions agree.
 */
#include "vellox/creation/build_security.hpp"

#ifndef VELLOX_PLANNER_KEY_ID
#error "VELLOX_PLANNER_KEY_ID is a build setting"
#endif
#ifndef VELLOX_PLANNER_PUBLIC_KEY
#error "VELLOX_PLANNER_PUBLIC_KEY is a build setting"
#endif

namespace vellox::build_security {

const std::map<std::string, std::string, std::less<>>& PLANNER_PUBLIC_KEYS() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers that hold it.
  static const std::map<std::string, std::string, std::less<>> keys = {
      {VELLOX_PLANNER_KEY_ID, VELLOX_PLANNER_PUBLIC_KEY},
#ifdef VELLOX_DEVELOPMENT_PLANNER_KEY_ID
      {VELLOX_DEVELOPMENT_PLANNER_KEY_ID, VELLOX_DEVELOPMENT_PLANNER_PUBLIC_KEY},
#endif
  };
  return keys;
}

bool development_planner_trusted() noexcept {
#ifdef VELLOX_DEVELOPMENT_PLANNER_KEY_ID
  return true;
#else
  return false;
#endif
}

}  // namespace vellox::build_security
