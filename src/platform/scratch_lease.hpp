// A thread's scratch object held by one user at a time, for buffers kept across work
// that may run other calls on the same thread.
#pragma once

#include <memory>

#include "platform/parallel.hpp"

namespace tarvolt::par {

// The calling thread's T for one holder at a time, for buffers that a call keeps
// across work that might run other calls on the same thread (a worker that helps with
// other tasks while it waits): a lease taken while another one is held on the thread
// gets a T of its own, so it never writes into buffers still in use. The first holder
// pays a flag for that; the thread's T lives as thread_scratch's objects do.
template <class T>
class ScratchLease {
 public:
  ScratchLease() : slot_(thread_scratch<Slot>()) {
    if (slot_.held)
      own_ = std::make_unique<T>();
    else
      slot_.held = true;
  }
  ~ScratchLease() {
    if (!own_) slot_.held = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  T& operator*() const { return own_ ? *own_ : slot_.value; }
  T* operator->() const { return &**this; }

 private:
  struct Slot {
    T value;
    bool held = false;
  };
  Slot& slot_;
  std::unique_ptr<T> own_;
};

}  // namespace tarvolt::par
