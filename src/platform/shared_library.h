#pragma once
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorvane::platform {

// A shared library opened by name when a run first needs it, for the dependencies most runs
// never touch (the SVG renderer, the HTTP client, the window and audio library, the JPEG XL
// decoder). Each one linked into the executable costs every start-up its loading and
// relocation before main; opened here, only the runs that use it pay.
//
// Libraries opened here stay loaded until the process ends: several register handlers or
// thread-local destructors that must not outlive their code.
class SharedLibrary {
public:
    // Opens `soname` (as the dynamic loader finds it: "libcurl.so.4") with every symbol bound
    // now, so a missing one shows up here rather than in the middle of a call.
    static Result<SharedLibrary> open(std::string_view soname);

    // The address of `name`; an error naming the library when it has no such symbol.
    Result<void*> symbol(const char* name) const;

    // Stores the function `name` in `slot`, typed as the library's own header declares it.
    template <typename Fn>
    Result<void> bind(Fn*& slot, const char* name) const {
        void* address = TRY(symbol(name));
        slot = reinterpret_cast<Fn*>(address);
        return ok();
    }

    const std::string& soname() const { return m_soname; }

private:
    SharedLibrary(std::string soname, void* handle) : m_soname(std::move(soname)), m_handle(handle) {}
    std::string m_soname;
    void* m_handle = nullptr;  // never closed
};

// The table `load` makes from its libraries, made once for the process by whichever thread asks
// first; a failure is kept, so every later caller gets the same error.
template <typename Api, Result<Api> (*load)()>
const Result<Api>& load_once() {
    static const Result<Api> api = load();
    return api;
}

}  // namespace quorvane::platform
