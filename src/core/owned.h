#pragma once
#include <utility>

namespace quorvane::core {

// Sole owner of a C handle: move-only, released by its destructor. `get()` lends the handle
// for one call; nobody keeps what it lends.
template <typename T, auto Release, T Null = T{}>
class Owned {
public:
    Owned() = default;
    explicit Owned(T handle) : m_handle(handle) {}
    ~Owned() { reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : m_handle(std::exchange(other.m_handle, Null)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, Null);
        }
        return *this;
    }

    T get() const { return m_handle; }
    explicit operator bool() const { return m_handle != Null; }
    T release() { return std::exchange(m_handle, Null); }
    void reset(T handle = Null) {
        if (m_handle != Null) Release(m_handle);
        m_handle = handle;
    }

private:
    T m_handle = Null;
};

}  // namespace quorvane::core
