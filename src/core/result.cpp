#include "core/result.h"

#include <cerrno>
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

Error Error::from_errno(int err, std::string_view what) {
    return Error(error_kind_of_errno(err),
                 fmt::format("{}: {}", what, std::error_code(err, std::generic_category()).message()));
}

std::string Error::to_string() const {
    std::string out;
    for (auto it = m_chain.rbegin(); it != m_chain.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

}  // namespace quorvane
