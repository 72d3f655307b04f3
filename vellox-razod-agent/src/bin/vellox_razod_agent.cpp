// The network agent: every mode and the whole start-up live in the library.
#include "vellox-razod-agent/src/program/run.hpp"

int main(int argc, char** argv) { return vellox_razod_agent::main(argc, argv); }
