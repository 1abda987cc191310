#pragma once
// A process-wide object that is built once and never destroyed. Detached threads (log writers,
// database workers, connection handlers) may still run while the process ends; an object they use
// must outlive them, so it is never torn down. The process ends through _exit, which runs no
// destructors anyway; this keeps a plain exit() from doing so too.
#include <new>
#include <type_traits>
#include <utility>

namespace grumvale {

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    // Trivially destructible: the object in the storage is never destroyed.
    ~NoDestructor() = default;
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace grumvale
