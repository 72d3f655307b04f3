// What the running-program identity needs of the dynamic loader and the address space: callbacks
// for the addition and removal of images, the main image's header, and the file behind a mapped
// address.
//
// On macOS the loader calls the registered callbacks itself. Linux's loader has no such
// notification, so here the set of loaded objects (dl_iterate_phdr) is compared with the one last
// reported, and every difference is delivered to the callbacks by `deliver_image_changes`, which
// registration and every later look call first. An image's header is the address where its first
// loaded segment (file offset 0) is mapped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform::loaded_images {

using ImageCallback = void (*)(const void* header, std::intptr_t slide);

// Registers the removal callback, then the addition callback; the images already loaded are
// reported through `added`. Once per process; later calls do nothing.
void register_image_callbacks(ImageCallback removed, ImageCallback added);
// Reports the loads and unloads since the last report (nothing to do where the loader calls back
// by itself).
void deliver_image_changes();
// The main executable's header (the loader's image 0); null when unknown.
const void* main_image_header();

struct MappedRegion {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uint64_t offset = 0;
  std::uint64_t device = 0;  // as the kernel lists it (major << 8 | minor form of makedev)
  std::uint64_t inode = 0;
  std::string path;
  friend bool operator==(const MappedRegion&, const MappedRegion&) = default;
};
// The mapped region holding `address`, from the process's own memory map; none when unmapped or
// unreadable.
std::optional<MappedRegion> region_of(const void* address);

}  // namespace platform::loaded_images
