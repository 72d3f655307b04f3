// The loaded-image set rests on state the loader's callbacks change from any thread: a table of
// header slots under a sequence lock (the generation is odd while a slot changes) and an invalid
// flag that is never cleared.
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "vellox-razod-agent/src/resources/native_running_program/macos/macos.hpp"

namespace vellox_razod_agent::native_running_program::macos {
namespace {

// The last change accepted starts at 2^64 - 4 and ends at 2^64 - 2. The next is refused and sets
// the invalid flag, so a wrapped counter can never make an old snapshot look current.
constexpr std::uint64_t GENERATION_LIMIT = ~std::uint64_t{0} - 2;  // 2^64 - 3

struct SharedState {
  // Set once, at registration. A forked child inherits the parent's value, so its checks against
  // getpid() fail.
  std::atomic<pid_t> pid{0};
  // 0 marks a free slot.
  std::array<std::atomic<std::uintptr_t>, LOADED_IMAGE_SLOTS> slots{};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> invalid{false};
  std::once_flag registration;
};

SharedState& state() {
  static SharedState shared;
  return shared;
}

// Makes the generation odd; false (and invalid) when it was odd already or is used up.
bool begin_change(SharedState& shared) {
  // If two changes overlap at generation 4, the first gets 4 and the second gets 5, which is odd,
  // and fails. The second's increment is not taken back, which does no harm because the invalid
  // flag is final.
  const std::uint64_t before = shared.generation.fetch_add(1);
  if ((before & 1) != 0 || before >= GENERATION_LIMIT) {
    shared.invalid.store(true);
    return false;
  }
  return true;
}

constexpr std::uint8_t CHANGED = status_of(ProgramError::Changed);

}  // namespace

namespace loaded_images {

void added(const void* header, std::intptr_t) {
  SharedState& shared = state();
  if (!begin_change(shared)) return;
  const auto value = reinterpret_cast<std::uintptr_t>(header);
  std::atomic<std::uintptr_t>* empty = nullptr;
  bool present = false;
  // The scan goes on past the first free slot, because removals leave gaps and a duplicate may sit
  // further along.
  for (auto& slot : shared.slots) {
    const std::uintptr_t held = slot.load();
    if (held == 0 && empty == nullptr) empty = &slot;
    if (held != 0 && held == value) present = true;
  }
  if (value == 0 || present || empty == nullptr) {
    shared.invalid.store(true);
  } else {
    empty->store(value);
  }
  // Runs after a refused header as well, to bring the generation back to even.
  shared.generation.fetch_add(1);
}

void removed(const void* header, std::intptr_t) {
  SharedState& shared = state();
  if (!begin_change(shared)) return;
  const auto value = reinterpret_cast<std::uintptr_t>(header);
  bool found = false;
  // A null header would otherwise match a free slot and pass as found.
  if (value != 0) {
    for (auto& slot : shared.slots) {
      if (slot.load() == value) {
        slot.store(0);
        found = true;
        break;
      }
    }
  }
  // Removing an unknown header shows that the table no longer mirrors the loader.
  if (!found) shared.invalid.store(true);
  shared.generation.fetch_add(1);
}

}  // namespace loaded_images

std::optional<LoadedImageSet> LoadedImageSet::capture(ProgramError& error) {
  SharedState& shared = state();
  std::call_once(shared.registration, [&shared] {
    shared.pid.store(::getpid());
    platform::loaded_images::register_image_callbacks(&loaded_images::removed,
                                                      &loaded_images::added);
  });
  platform::loaded_images::deliver_image_changes();
  LoadedImageSet snapshot;
  // Must be read before the slots: revalidate() compares it again after the scan, so a change made
  // in between rejects the snapshot.
  snapshot.generation = shared.generation.load();
  snapshot.pid = shared.pid.load();
  if ((snapshot.generation & 1) != 0) {
    error = ProgramError::Changed;
    return std::nullopt;
  }
  for (const auto& slot : shared.slots) {
    const std::uintptr_t held = slot.load();
    if (held != 0) snapshot.headers.push_back(held);
  }
  if (snapshot.headers.empty()) {
    error = ProgramError::Unavailable;
    return std::nullopt;
  }
  const auto main = reinterpret_cast<std::uintptr_t>(platform::loaded_images::main_image_header());
  // `has_main` comes out the same in both passes; the second adds another delivery and comparison.
  for (int pass = 0; pass < 2; ++pass) {
    bool has_main = false;
    for (const std::uintptr_t header : snapshot.headers) has_main = has_main || header == main;
    if (snapshot.revalidate() != SAME || !has_main) {
      error = ProgramError::Changed;
      return std::nullopt;
    }
  }
  return snapshot;
}

// An image added and then removed leaves the same headers but still counts as a change, as the
// generation goes from 10 to 14. Once the invalid flag is set, every snapshot fails for the rest
// of the process.
std::uint8_t LoadedImageSet::revalidate() const {
  SharedState& shared = state();
  platform::loaded_images::deliver_image_changes();
  if (shared.pid.load() != pid || pid != ::getpid() || shared.invalid.load() ||
      shared.generation.load() != generation) {
    return CHANGED;
  }
  return SAME;
}

}  // namespace vellox_razod_agent::native_running_program::macos
