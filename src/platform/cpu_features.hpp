// What the running processor offers beyond the build's baseline, asked once.
#pragma once

namespace tarvolt {

#if defined(__x86_64__) && defined(__GNUC__)
// Whether functions built for AVX2 may run here.
inline bool cpu_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace tarvolt
