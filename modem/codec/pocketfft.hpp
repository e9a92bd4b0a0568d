#pragma once

// The FFT library with the one configuration every part of this program compiles it with. Its
// entities are inline, so two translation units that include it with different settings would
// break the one-definition rule: include it only through this header.

// The library's process-wide plan cache stays off: it would be shared between threads and hold the
// plans of many long buffers at once. The coarse search keeps its own plan per thread instead.
#define POCKETFFT_CACHE_SIZE 0
// A single one-dimensional transform never uses the library's SIMD batches, so this changes no
// result; it makes the library allocate with malloc instead of an aligned_alloc whose sizes are not
// multiples of the alignment, which AddressSanitizer rejects.
#define POCKETFFT_NO_VECTORS
// GCC reports a false maybe-uninitialized inside the library's Bluestein code once it is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gemmi/third_party/pocketfft_hdronly.h>
#pragma GCC diagnostic pop
