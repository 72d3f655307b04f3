/*
 * Checks the /proc/meminfo arithmetic on fixed texts, then the figures of the running machine.
 */
#include "platform/host_memory.hpp"

#include <gtest/gtest.h>

namespace platform::host_memory {
namespace {

// MemAvailable is there to be ignored: 1000000 + 200000 + 3000000 gives 4200000 kB, not 9000000.
TEST(HostMemory, AvailableIsFreePlusInactivePages) {
  const auto memory = parse_meminfo(
      "MemTotal:       16384000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:    9000000 kB\n"
      "Inactive(anon):   200000 kB\n"
      "Inactive(file):  3000000 kB\n");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_bytes, 16384000ULL * 1024);
  EXPECT_EQ(memory->available_bytes, 4200000ULL * 1024);
}

TEST(HostMemory, RefusesMissingOrInconsistentFigures) {
  // In order: no total, a zero total, 8 + 2 + 1 = 11 kB available out of 10, a unit other than kB,
  // and a longer name that merely starts with MemTotal.
  for (const char* text : {
           "MemFree: 1 kB\nInactive(anon): 1 kB\nInactive(file): 1 kB\n",
           "MemTotal: 0 kB\nMemFree: 0 kB\nInactive(anon): 0 kB\nInactive(file): 0 kB\n",
           "MemTotal: 10 kB\nMemFree: 8 kB\nInactive(anon): 2 kB\nInactive(file): 1 kB\n",
           "MemTotal: 10 MB\nMemFree: 1 kB\nInactive(anon): 1 kB\nInactive(file): 1 kB\n",
           "MemTotalish: 10 kB\nMemFree: 1 kB\nInactive(anon): 1 kB\nInactive(file): 1 kB\n",
       }) {
    EXPECT_FALSE(parse_meminfo(text)) << text;
  }
  const auto here = host_memory();
  ASSERT_TRUE(here);
  EXPECT_LE(here->available_bytes, here->total_bytes);
  EXPECT_GE(available_parallelism().value_or(0), 1u);
}

}  // namespace
}  // namespace platform::host_memory
