#include "core/result.h"

namespace quorvane {

std::string Error::to_string() const {
    std::string out;
    for (auto it = m_chain.rbegin(); it != m_chain.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

}  // namespace quorvane
