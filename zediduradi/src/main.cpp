#include <cstdio>
#include <string>

#include "zediduradi/src/tool.hpp"

int main(int argc, char** argv) {
  std::string out, err;
  const int status = zediduradi::zediduradi_restore_main(argc, argv, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}
