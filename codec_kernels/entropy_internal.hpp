// The switch between the entropy loops' two ways of taking a state's bucket; only entropy.cpp and
// its tests see it.
#pragma once

#include "base/cpu_switch.hpp"

namespace codec_kernels::entropy_internal {

// While on (the CPU has BMI1 and BMI2), new decodes' one-stream loops take the bucket by BEXTR and
// the BF16 join's written-out lanes use RORX; otherwise a shift and a mask, as on any x86-64 or
// other CPU.
base::CpuSwitch& bmi();

}  // namespace codec_kernels::entropy_internal
