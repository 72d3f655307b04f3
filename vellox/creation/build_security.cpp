#include "vellox/creation/build_security.hpp"

#ifndef VELLOX_PLANNER_KEY_ID
#error "VELLOX_PLANNER_KEY_ID is a build setting"
#endif
#ifndef VELLOX_PLANNER_PUBLIC_KEY
#error "VELLOX_PLANNER_PUBLIC_KEY is a build setting"
#endif

namespace vellox::build_security {

const std::map<std::string, std::string, std::less<>>& PLANNER_PUBLIC_KEYS() {
  static const std::map<std::string, std::string, std::less<>> keys = {
      {VELLOX_PLANNER_KEY_ID, VELLOX_PLANNER_PUBLIC_KEY},
  };
  return keys;
}

}  // namespace vellox::build_security
