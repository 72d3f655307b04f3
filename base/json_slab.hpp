// Storage for the values a reader makes: pieces carved one after another out of large slabs.
//
// Reading a large document makes hundreds of thousands of small texts, objects and arrays, and
// taking each from the general allocator (and later giving it back) costs about as much as the
// reading itself. A reader therefore takes such pieces from slabs it fills in order. A slab is
// freed when the last of its pieces is released, by whichever thread releases it: values read
// from one document can move apart, to other threads too, and each keeps at most its slab alive.
// Only documents large enough to fill slabs use them (see JsonSlabFiller::worth_it), so a small
// value kept from a small document never holds a slab.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base {

class JsonSlabFiller {
 public:
  static constexpr std::size_t SLAB_BYTES = std::size_t{64} << 10;  // also their alignment
  static constexpr std::size_t MAX_PIECE = 4096;  // larger pieces come from the heap

  // Whether a document of `text_bytes` is read into slabs.
  static bool worth_it(std::size_t text_bytes) noexcept { return text_bytes >= 4 * SLAB_BYTES; }

  JsonSlabFiller() = default;
  JsonSlabFiller(const JsonSlabFiller&) = delete;
  JsonSlabFiller& operator=(const JsonSlabFiller&) = delete;
  ~JsonSlabFiller();  // the pieces handed out stay valid

  // A piece of `bytes` (at most MAX_PIECE), aligned for any value the reader stores; throws
  // std::bad_alloc.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 15) & ~std::size_t{15};
    if (slab_ == nullptr || SLAB_BYTES - used_ < bytes) start_slab();
    void* piece = reinterpret_cast<char*>(slab_) + used_;
    used_ += bytes;
    ++pieces_;
    return piece;
  }

  // Releases a piece that allocate() gave; frees its slab when it was the slab's last one.
  static void release(void* piece) noexcept;

 private:
  struct Slab {
    // While the slab is being filled: FILLING less the pieces already released. Once it is
    // left: the pieces not yet released.
    std::atomic<std::size_t> live;
  };
  // Far more than any slab holds, so that releases during the filling never bring the count to
  // zero; the filler counts its pieces itself and settles once, when it leaves the slab.
  static constexpr std::size_t FILLING = std::size_t{1} << 62;
  static constexpr std::size_t FIRST_PIECE = 16;  // after the slab's header, keeping alignment
  static_assert(sizeof(Slab) <= FIRST_PIECE);

  static Slab* slab_of(void* piece) noexcept {
    return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(piece) &
                                   ~static_cast<std::uintptr_t>(SLAB_BYTES - 1));
  }
  static void release(Slab* slab, std::size_t count) noexcept;
  void start_slab();
  void leave_slab() noexcept;

 public:
  // Releases many pieces, settling each run of pieces from one slab at once: values released
  // together mostly come from the same slab.
  class Releaser {
   public:
    Releaser() = default;
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;
    ~Releaser() { flush(); }
    void release(void* piece) noexcept {
      Slab* slab = slab_of(piece);
      if (slab != slab_) {
        flush();
        slab_ = slab;
      }
      ++count_;
    }
    void flush() noexcept {
      if (count_ != 0) JsonSlabFiller::release(slab_, count_);
      count_ = 0;
    }

   private:
    Slab* slab_ = nullptr;
    std::size_t count_ = 0;
  };

 private:
  Slab* slab_ = nullptr;
  std::size_t used_ = 0;    // bytes of the slab taken
  std::size_t pieces_ = 0;  // handed out from the slab
};

}  // namespace base
