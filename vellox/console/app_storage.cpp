// Routes of the console application; this topic declares none yet.
#include "vellox/console/app_internal.hpp"

namespace vellox::console::app {

void add_storage_routes(AppContext&, RouteSet&) {}

}  // namespace vellox::console::app
