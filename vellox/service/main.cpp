// The local service executable: everything it does lives in the service library.
#include <string>
#include <vector>

#include "vellox/service/sidecar/sidecar.hpp"

int main(int argc, char** argv) {
  return sidecar::main(std::vector<std::string>(argv + 1, argv + argc));
}
