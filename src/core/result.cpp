/*
 * Turns system error numbers into kinds and texts, and joins an Error's messages into one line.
 * The chain is stored innermost first, so both printing methods walk it backwards.
 */
#include "core/result.h"

#include <cerrno>
#include <iterator>
#include <system_error>

namespace quorvane {

ErrorKind error_kind_of_errno(int err) {
    switch (err) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EEXIST: return ErrorKind::AlreadyExists;
        default: return ErrorKind::Other;
    }
}

// message() returns a string of its own, so no buffer is shared between threads.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", errno_text(err), err); }

std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

Error Error::from_errno(int err, std::string_view what) {
    return Error(error_kind_of_errno(err), fmt::format("{}: {}", what, errno_text(err)));
}

Error Error::from_errno(int err) { return Error(error_kind_of_errno(err), errno_text(err)); }

namespace {

// The messages from `outer` down to the innermost, joined by ": ".
template <typename It>
std::string joined(It outer, It end) {
    std::string out;
    for (auto it = outer; it != end; ++it) {
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

}  // namespace

// The chain {"not found", "reading file", "loading mod"} gives "loading mod: reading file: not
// found".
std::string Error::to_string() const { return joined(m_chain.rbegin(), m_chain.rend()); }

// Steps over the outermost message; the constructors that take a message store one, so there is
// one to skip. With a single message the range is empty and so is the result.
std::string Error::causes() const { return joined(std::next(m_chain.rbegin()), m_chain.rend()); }

}  // namespace quorvane
