// The desktop application without a window, for Linux: the core runs as it does under the macOS
// shell, and the window's web view and the shell's services are lines on the standard streams.
//
// Standard input, one command a line: "message JSON" (a script message posted to the bridge),
// "open-url URL", "activate", "resign", "quit". The end of the input quits too, as do SIGTERM
// and SIGINT. Standard output, one event a line: "window-ready BASE_URL", "load URL",
// "user-script", "evaluate SCRIPT", "show-window", "open-externally URL", "reveal PATH",
// "fatal TITLE<TAB>DESCRIPTION", "terminated".
#pragma once

namespace vellox_desktop {

// The program: `argv` as main receives it. Returns the exit status: 0 after a quit, 1 after a
// start failure.
int headless_host_main(int argc, char** argv);

}  // namespace vellox_desktop
