// The headless desktop host: the desktop application's core without a window (headless_host.hpp).
#include "desktop/src/headless_host.hpp"

int main(int argc, char** argv) { return vellox_desktop::headless_host_main(argc, argv); }
