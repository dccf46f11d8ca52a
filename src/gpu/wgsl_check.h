#pragma once
// Guest WGSL checked by Dawn itself, on a Null-backend device of its own: what does not compile
// is refused when the guest compiles it, with Dawn's own words, instead of failing at draw time.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorvane::gpu {

// What a shader is for decides the trial pipeline it must fit.
enum class ShaderUse {
    Quad,     // vs_main and fs_main over the quad vertex layout, uniforms and texture
    Compute,  // main over the compute bindings
};

struct WgslVerdict {
    // Each compilation error as "{line}:{pos}: {message}"; empty when the module compiles.
    std::vector<std::string> errors;
    // The trial pipeline's validation error (entry points, bindings, vertex layout), when it
    // compiled but does not fit its use.
    std::optional<std::string> pipeline_error;
};

// Owns its instance and Null device; one thread at a time (the thread that runs the guests).
class WgslChecker {
public:
    // Fails when Dawn offers no Null adapter or its device cannot be made.
    static Result<std::unique_ptr<WgslChecker>> create();
    ~WgslChecker();
    WgslChecker(const WgslChecker&) = delete;
    WgslChecker& operator=(const WgslChecker&) = delete;

    // Compiles `source` and, when it compiles, tries a pipeline for `use`. Fails only when Dawn
    // does not answer within its bounded waits.
    Result<WgslVerdict> check(std::string_view source, ShaderUse use);

private:
    struct Impl;
    explicit WgslChecker(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

// Debug copies of guest WGSL go to the folder "shaders" beside the log file, private to the user;
// none without a log file. Returns the file written, or none when no copy was made (a link or
// a foreign folder in the way is no failure of the caller's).
std::optional<std::filesystem::path> write_shader_debug_copy(std::string_view file_name, std::string_view source);

}  // namespace quorvane::gpu
