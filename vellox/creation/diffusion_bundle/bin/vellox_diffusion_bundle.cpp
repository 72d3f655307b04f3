// vellox-diffusion-bundle PATH [--kind {diffusers,lora}] [--declared-base B] [--selected-base B]:
// prints the inspection document of a Diffusers bundle or a LoRA adapter. A refused inspection
// ends with status 1 and its message on standard error.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "vellox/creation/diffusion_bundle/diffusion_bundle.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return vellox::diffusion_bundle::run_command(args, std::cout, std::cerr);
  } catch (const std::exception& error) {
    std::cerr << "vellox-diffusion-bundle: " << error.what() << "\n";
    return 1;
  }
}
