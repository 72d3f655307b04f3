#include "base/json_slab.hpp"

#include <cstdlib>
#include <new>

namespace base {

JsonSlabFiller::~JsonSlabFiller() { leave_slab(); }

void* JsonSlabFiller::allocate(std::size_t bytes) {
  bytes = (bytes + 15) & ~std::size_t{15};
  if (slab_ == nullptr || SLAB_BYTES - used_ < bytes) {
    void* memory = std::aligned_alloc(SLAB_BYTES, SLAB_BYTES);
    if (memory == nullptr) throw std::bad_alloc();
    leave_slab();
    slab_ = ::new (memory) Slab{1};
    used_ = FIRST_PIECE;
  }
  void* piece = reinterpret_cast<char*>(slab_) + used_;
  used_ += bytes;
  // Only this thread hands out pieces of the slab it fills, but other threads may already be
  // releasing earlier ones.
  slab_->live.fetch_add(1, std::memory_order_relaxed);
  return piece;
}

void JsonSlabFiller::release(void* piece) noexcept {
  auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(piece) &
                                       ~static_cast<std::uintptr_t>(SLAB_BYTES - 1));
  // The last release sees every write made to the slab's pieces by the other releasers.
  if (slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    slab->~Slab();
    std::free(slab);
  }
}

void JsonSlabFiller::leave_slab() noexcept {
  if (slab_ == nullptr) return;
  Slab* slab = slab_;
  slab_ = nullptr;
  release(reinterpret_cast<char*>(slab) + FIRST_PIECE);  // drops the filler's own count
}

}  // namespace base
