#pragma once
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane::core {

// One value that threads hand each other: set by one, read or taken by another. Any thread.
template <class T>
class LockedSlot {
public:
    void set(T value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }
    std::optional<T> get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    // The value, leaving the slot empty.
    std::optional<T> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_value, std::nullopt);
    }

private:
    mutable std::mutex m_mutex;
    std::optional<T> m_value;  // guarded by m_mutex
};

}  // namespace quorvane::core
