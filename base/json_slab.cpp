#include "base/json_slab.hpp"

#include <cstdlib>
#include <new>

namespace base {

JsonSlabFiller::~JsonSlabFiller() { leave_slab(); }

void JsonSlabFiller::start_slab() {
  void* memory = std::aligned_alloc(SLAB_BYTES, SLAB_BYTES);
  if (memory == nullptr) throw std::bad_alloc();
  leave_slab();
  slab_ = ::new (memory) Slab{FILLING};
  used_ = FIRST_PIECE;
  pieces_ = 0;
}

void JsonSlabFiller::release(void* piece) noexcept { release(slab_of(piece), 1); }

void JsonSlabFiller::release(Slab* slab, std::size_t count) noexcept {
  // The last release sees every write made to the slab's pieces by the other releasers.
  if (slab->live.fetch_sub(count, std::memory_order_acq_rel) == count) {
    slab->~Slab();
    std::free(slab);
  }
}

void JsonSlabFiller::leave_slab() noexcept {
  if (slab_ == nullptr) return;
  Slab* slab = slab_;
  slab_ = nullptr;
  // What remains is the pieces handed out and not yet released.
  release(slab, FILLING - pieces_);
}

}  // namespace base
