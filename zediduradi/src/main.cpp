#include <malloc.h>

#include <cstdio>
#include <string>

#include "zediduradi/src/tool.hpp"

int main(int argc, char** argv) {
  // Record buffers of up to 16 MiB come and go for every batch; kept on the heap instead of fresh
  // mappings, their pages are not faulted in and zeroed again each time.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::string out, err;
  const int status = zediduradi::zediduradi_restore_main(argc, argv, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}
