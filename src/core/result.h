#pragma once
#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane {

// What sort of failure an error is, so callers can tell cases apart without reading its text
// ("nothing to commit" is AlreadyExists, a path that leaves its root PermissionDenied, a child
// process stopped at its time limit TimedOut).
enum class ErrorKind { Other, InvalidInput, PermissionDenied, NotFound, InvalidData, AlreadyExists, TimedOut };

// The kind an operating-system error number stands for; unlisted numbers are Other.
ErrorKind error_kind_of_errno(int err);
// The system's text for an error number: "No such file or directory".
std::string errno_text(int err);
// The system's text with the number after it: "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code&);

// A failure with the story of how it happened: the innermost cause first, each caller's
// context appended after it. Printed outer to inner: "loading mod: reading file: not found".
class Error {
public:
    explicit Error(std::string message) { m_chain.push_back(std::move(message)); }
    Error(ErrorKind kind, std::string message) : m_kind(kind) { m_chain.push_back(std::move(message)); }

    template <typename... Args>
    static Error msg(fmt::format_string<Args...> format, Args&&... args) {
        return Error(fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    static Error of(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
        return Error(kind, fmt::format(format, std::forward<Args>(args)...));
    }
    // "<what>: <the system's text for err>", of the kind err stands for.
    static Error from_errno(int err, std::string_view what);
    // The system's text for err alone, of the kind err stands for.
    static Error from_errno(int err);

    // Wraps this error in one more layer of context.
    Error context(std::string message) && {
        m_chain.push_back(std::move(message));
        return std::move(*this);
    }
    Error context(std::string message) const& {
        Error copy = *this;
        copy.m_chain.push_back(std::move(message));
        return copy;
    }

    // Kept through every layer of context.
    ErrorKind kind() const { return m_kind; }
    // The outermost message alone.
    const std::string& message() const { return m_chain.back(); }
    // The innermost cause.
    const std::string& root_cause() const { return m_chain.front(); }
    // Outer to inner.
    std::vector<std::string> chain() const { return {m_chain.rbegin(), m_chain.rend()}; }
    // "outer: middle: inner".
    std::string to_string() const;
    // What lies under the outermost message, "middle: inner"; empty when there is nothing.
    std::string causes() const;

private:
    ErrorKind m_kind = ErrorKind::Other;
    std::vector<std::string> m_chain;  // innermost first
};

// A value or the reason there is none. The reason is an Error unless the operation names its own
// kinds of failure (`E`, an enum or a small struct), which its callers tell apart.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : m_value(std::in_place_index<1>, std::move(error)) {}
    template <typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : m_value(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return m_value.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(m_value); }
    const T& value() const& { assert(ok()); return std::get<0>(m_value); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_value)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { assert(!ok()); return std::get<1>(m_value); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(m_value)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, E> m_value;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }
    const E& error() const& { assert(!ok()); return *m_error; }
    E&& error() && { assert(!ok()); return std::move(*m_error); }

private:
    std::optional<E> m_error;
};

inline Result<void> ok() { return {}; }

namespace detail {
template <typename T, typename E>
T unwrap_value(Result<T, E>&& r) { return std::move(r).value(); }
template <typename E>
void unwrap_value(Result<void, E>&&) {}
}  // namespace detail

}  // namespace quorvane

// Yields the value of a Result, or returns its error from the enclosing function.
#define TRY(expr)                                                        \
    ({                                                                   \
        auto _try_result = (expr);                                       \
        if (!_try_result.ok()) return std::move(_try_result).error();    \
        ::quorvane::detail::unwrap_value(std::move(_try_result));        \
    })

// As TRY, adding one layer of context, formatted only on failure.
#define TRY_CTX(expr, ...)                                                              \
    ({                                                                                  \
        auto _try_result = (expr);                                                      \
        if (!_try_result.ok())                                                          \
            return std::move(_try_result).error().context(fmt::format(__VA_ARGS__));    \
        ::quorvane::detail::unwrap_value(std::move(_try_result));                       \
    })

template <>
struct fmt::formatter<quorvane::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const quorvane::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
