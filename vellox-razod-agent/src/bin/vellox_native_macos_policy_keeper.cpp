// The memory-policy keeper "ai.vellox.native-policy-keeper", started by launchd as root.
#include "vellox-razod-agent/src/resources/native_macos_policy_keeper.hpp"

int main(int argc, char** argv) { vellox_razod_agent::native_macos_policy_keeper_main(argc, argv); }
