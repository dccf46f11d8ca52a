#include "platform/shared_library.h"

#include <dlfcn.h>

#include <mutex>

namespace quorvane::platform {
namespace {

// dlerror's text belongs to the calling thread and the next dl call replaces it; one lock keeps
// each call and the read of its message together.
std::mutex dl_error_mutex;

std::string last_dl_error() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(std::string_view soname) {
    std::string name(soname);
    std::lock_guard lock(dl_error_mutex);
    (void)::dlerror();
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return Error::msg("cannot load {}: {}", name, last_dl_error());
    return SharedLibrary(std::move(name), handle);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
    std::lock_guard lock(dl_error_mutex);
    (void)::dlerror();
    void* address = ::dlsym(m_handle, name);
    if (!address) return Error::msg("{} has no symbol {}: {}", m_soname, name, last_dl_error());
    return address;
}

}  // namespace quorvane::platform
