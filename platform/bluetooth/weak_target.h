// Delegates are held without ownership. Each delegate interface derives from
// WeakTarget, whose lifetime token lets the layer notice that a delegate has
// been destroyed: a callback queued before the destruction is then dropped
// instead of calling into freed memory.
//
// Destroy a delegate on the thread of the queue its callbacks run on (or set
// the delegate to nullptr first); a delegate destroyed on another thread while
// one of its callbacks runs is a race no layer can mend.
#pragma once

#include <memory>

namespace platform::ble {

class WeakTarget {
 public:
  WeakTarget() : token_(std::make_shared<char>(0)) {}
  WeakTarget(const WeakTarget&) : WeakTarget() {}
  WeakTarget& operator=(const WeakTarget&) { return *this; }
  virtual ~WeakTarget() = default;

  std::weak_ptr<void> lifetimeToken() const { return token_; }

 private:
  std::shared_ptr<char> token_;
};

// A non-owning reference to a WeakTarget (or nothing).
template <class T>
class WeakRef {
 public:
  WeakRef() = default;
  WeakRef(T* target)  // NOLINT: implicit on purpose
      : ptr_(target), token_(target ? target->lifetimeToken() : std::weak_ptr<void>{}) {}

  // The target while it is alive, else nullptr (for identity checks).
  T* get() const { return token_.expired() ? nullptr : ptr_; }
  explicit operator bool() const { return get() != nullptr; }

  // Calls f(target) when the target is alive; answers whether it did.
  template <class F>
  bool call(F&& f) const {
    auto keep = token_.lock();
    if (!keep || !ptr_) return false;
    f(*ptr_);
    return true;
  }

 private:
  T* ptr_ = nullptr;
  std::weak_ptr<void> token_;
};

}  // namespace platform::ble
