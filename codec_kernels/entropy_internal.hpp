// The switch between the entropy loops' two ways of taking a state's bucket; only entropy.cpp and
// its tests see it.
#pragma once

namespace codec_kernels::entropy_internal {

// True while the one-stream loops take the bucket by BEXTR, and the BF16 join's written-out lanes
// use RORX: the CPU has BMI1 and BMI2 (checked once) and no WithoutBextr is alive. Otherwise by a
// shift and a mask, as on any x86-64 or other CPU.
bool using_bextr();

// While alive, new decodes take the bucket by a shift and a mask as on a CPU without BEXTR (and
// the written-out lanes do without RORX), so that tests reach that path on any CPU.
class WithoutBextr {
 public:
  WithoutBextr();
  ~WithoutBextr();
  WithoutBextr(const WithoutBextr&) = delete;
  WithoutBextr& operator=(const WithoutBextr&) = delete;

 private:
  bool previous_;
};

}  // namespace codec_kernels::entropy_internal
