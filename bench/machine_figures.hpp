// What the benchmarks print beside their figures: the machine is shared, so the load average says
// how much of it they had, and the peak resident memory is the bound most of them state.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace bench {

// "1.00 0.75 0.50" (over 1, 5 and 15 minutes), or "unknown".
inline std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// Clears the kernel's high-water mark of this process's resident memory, so that each measured
// step reports its own peak.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A "kB" line of /proc/self/status ("VmHWM:", "VmRSS:") in MiB; 0 when it is missing.
inline double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024;
  }
  return 0;
}

// The peak resident memory since the start or the last reset_peak, in MiB.
inline double peak_mib() { return status_mib("VmHWM:"); }
inline double resident_mib() { return status_mib("VmRSS:"); }

// The peak resident memory as getrusage reports it, in MiB.
inline double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

}  // namespace bench
