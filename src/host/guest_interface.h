#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The guest interface as the declaration files state it: every `env` function a mod or a service
// may import, with its section of env.ts, typed parameters, result and the return convention its
// comment states. The declaration texts are rendered from it, the headless test environment takes
// its signatures from it, and tests hold it against the game host's own table. It depends on
// nothing but the standard library, so the build-time writer of the bundled guests' env.ts can
// compile it alone.
namespace quorvane::host {

enum class GuestText { Mods, Services };

enum class GuestType : uint8_t { I32, I64, F32, F64 };
std::string_view guest_type_name(GuestType);  // "i32", "i64", "f32", "f64"

struct GuestParam {
    std::string_view name;
    GuestType type;
};

struct GuestFunction {
    std::string_view section;  // the env.ts section it is declared in; empty: before the first one
    std::string_view name;     // the import name, which is also the declared function's name
    std::vector<GuestParam> params;
    std::optional<GuestType> result;  // none: void
    std::string_view convention;      // the doc comment above the declaration; may be empty
};

// The functions of one text, in declaration order.
const std::vector<GuestFunction>& guest_functions(GuestText);
// The function of that name in the text, or null.
const GuestFunction* find_guest_function(GuestText, std::string_view name);

// The function's doc comment (when it has a convention) and its two declaration lines, each line
// ended by a line feed. A parameter list too long for one line is broken one parameter a line.
std::string render_declaration(const GuestFunction&);

}  // namespace quorvane::host
