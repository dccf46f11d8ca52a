#pragma once
#include <type_traits>
#include <variant>

#include "shell/repl_parser.h"

// Which executor answers each console command. The frame and display executors visit their
// lists with one branch per command, and every other command reaches the input executor's
// branches by its type: a command added to the language without a branch fails to compile.
namespace quorvane::shell {

using FrameCommand = std::variant<repl::Tick, repl::Frames, repl::Sleep, repl::SettleAssets, repl::Show, repl::Line,
                                  repl::State, repl::Screenshot, repl::RawScreenshot, repl::Clock>;
using DisplayCommand = std::variant<repl::Size, repl::Dpi, repl::Letterbox, repl::FixedAspect, repl::Storage,
                                    repl::SafeArea, repl::Platform, repl::TouchDevice, repl::Xr, repl::Prof, repl::Ops,
                                    repl::Fuel>;

template <class Command, class Variant>
inline constexpr bool is_alternative_of = false;
template <class Command, class... Ts>
inline constexpr bool is_alternative_of<Command, std::variant<Ts...>> = (std::is_same_v<Command, Ts> || ...);

// A set of lambdas as one callable, one overload each.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace quorvane::shell
