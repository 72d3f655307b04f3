// Execution planning of local text turns. So far: the output reserve bands, in table order.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace vellox::inference::planning {

// Band name -> the output tokens reserved for the answer.
inline constexpr std::pair<std::string_view, std::int64_t> OUTPUT_RESERVE_BANDS[] = {
    {"instant-short-v0", 64},      {"interactive-medium-v0", 256}, {"deliberate-long-v0", 512},
    {"deep-reasoning-v0", 1024},   {"extended-text-2k-v1", 2048},  {"extended-text-4k-v1", 4096},
    {"extended-text-6k-v1", 6144}, {"extended-text-7k-v1", 7168},  {"rolling-text-16k-v1", 16384}};

}  // namespace vellox::inference::planning
