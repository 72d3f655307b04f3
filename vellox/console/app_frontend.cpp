// The desktop front end's files; this build serves none yet.
#include "vellox/console/app_internal.hpp"

namespace vellox::console::app {

base::http::Route frontend_route(AppContext&) {
  base::http::Route declared = route("GET", "/{requested_path:path}", 200, "desktop_frontend");
  declared.in_schema = false;
  declared.respond = [](base::http::Call&) -> base::http::Response {
    throw base::http::HttpError(404, base::Json("not_found"));
  };
  return declared;
}

}  // namespace vellox::console::app
