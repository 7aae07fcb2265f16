#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace velmora::base {

// A shared pointer one thread replaces while others read it on a hot path: a reader copies it out
// under a short lock and works on its own copy. (The standard atomic shared pointer of the library
// we build with guards itself with a lock bit ThreadSanitizer cannot see, so every use reports.)
template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // The replaced value is released after the lock, so a large one never stalls a reader.
  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mu_);
      value_.swap(value);
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace velmora::base
