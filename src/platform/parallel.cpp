// Placeholder serial implementation of the pool interface; replaced by the threaded pool.
#include "platform/parallel.hpp"

#include <stdexcept>

namespace tarvolt::par {

struct PoolImpl {
  std::size_t n_threads;
};

namespace {
thread_local Pool* t_current = nullptr;
thread_local int t_in_region = 0;
}  // namespace

Pool::Pool(std::size_t n_threads) : impl_(new PoolImpl{n_threads == 0 ? 1 : n_threads}) {}
Pool::~Pool() = default;
std::size_t Pool::num_threads() const { return impl_->n_threads; }
Pool::InstallGuard::InstallGuard(Pool& p) : previous(t_current) { t_current = &p; }
Pool::InstallGuard::~InstallGuard() { t_current = previous; }

Pool& shared_pool() {
  static Pool pool(1);
  return pool;
}

std::size_t current_num_threads() { return t_current ? t_current->num_threads() : shared_pool().num_threads(); }
bool in_parallel_region() { return t_in_region > 0; }

void run_chunks(std::size_t n_chunks, FunctionRef<void(std::size_t)> body) {
  ++t_in_region;
  try {
    for (std::size_t i = 0; i < n_chunks; ++i) body(i);
  } catch (...) {
    --t_in_region;
    throw;
  }
  --t_in_region;
}

std::size_t adaptive_chunk(std::size_t n) {
  const std::size_t pieces = current_num_threads() * 4;
  const std::size_t c = (n + pieces - 1) / pieces;
  return c == 0 ? 1 : c;
}

}  // namespace tarvolt::par
