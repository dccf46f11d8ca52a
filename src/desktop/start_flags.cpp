/*
 * Turns the argument list into a StartFlags: parse_start_flags picks the run mode, then looks up
 * each presentation flag and hands its text to the matching parser. The first occurrence of a flag
 * that takes a value decides. A value that does not parse leaves its field empty and raises no
 * error here. Nothing is kept between calls.
 */
#include "desktop/start_flags.h"

#include <algorithm>

#include "core/ascii.h"
#include "desktop/numbers.h"

namespace quorvane::desktop {
namespace {

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

bool has_flag(Args args, std::string_view flag) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == flag; });
}

std::optional<std::string> flag_value(Args args, std::string_view flag) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == flag) {
            // The next argument is taken as it stands, even when it looks like a flag: "--size
            // --bench" gives "--bench".
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
        // The "=" must come right after the flag's name, so "--sizes=1" does not match "--size".
        // "--size=" gives an empty string, not nothing.
        if (a.size() > flag.size() && a.substr(0, flag.size()) == flag && a[flag.size()] == '=')
            return std::string(a.substr(flag.size() + 1));
    }
    return std::nullopt;
}

std::optional<std::string> serve_target_name(Args args) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "serve") {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

RunMode choose_mode(Args args) {
    // The size test comes first because begin() + 1 on an empty span would be out of range.
    if (args.size() > 1 && std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return a == "serve"; }))
        return RunMode::Serve;
    if (has_flag(args, "--bench")) return RunMode::Bench;
    if (has_flag(args, "--headless")) return RunMode::Headless;
    return RunMode::Window;
}

std::optional<std::array<uint32_t, 2>> parse_size(std::string_view value) {
    // Lowercasing first lets one search find "X" as well. This copy must outlive the views taken
    // from it below.
    const std::string text = core::ascii_lower(trim(value));
    size_t x = text.find('x');
    if (x == std::string::npos) return std::nullopt;
    auto width = parse_u32(trim(std::string_view(text).substr(0, x)));
    auto height = parse_u32(trim(std::string_view(text).substr(x + 1)));
    if (!width || !height) return std::nullopt;
    // A zero side is raised to 1, so "0x600" gives 1 by 600.
    return std::array<uint32_t, 2>{std::max(*width, 1u), std::max(*height, 1u)};
}

std::optional<uint8_t> parse_hex_pair(std::string_view text, size_t pos) {
    // Testing pos first keeps the unsigned subtraction from wrapping when pos lies past the end.
    if (pos > text.size() || text.size() - pos < 2) return std::nullopt;
    std::string_view pair = text.substr(pos, 2);
    // A byte of a multi-byte character on either edge: not on a character boundary.
    auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    if (continuation(pair[0]) || (pos + 2 < text.size() && continuation(text[pos + 2]))) return std::nullopt;
    if (pair[0] == '+') pair.remove_prefix(1);
    if (pair.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(pair.data(), pair.data() + pair.size(), value, 16);
    // from_chars stops at the first character that is not a hexadecimal digit, so the end test is
    // what rejects "1g".
    if (ec != std::errc() || end != pair.data() + pair.size() || value > 0xFF) return std::nullopt;
    return static_cast<uint8_t>(value);
}

std::optional<std::array<float, 4>> parse_letterbox(std::string_view value) {
    std::string_view text = trim(value);
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.size() != 6 && text.size() != 8) return std::nullopt;
    // Alpha starts at 1 because six digits fill only three channels: "#ff8000" gives 1, 128/255
    // (about 0.502), 0 and 1.
    std::array<float, 4> rgba{0, 0, 0, 1.0f};
    for (size_t i = 0; i < text.size() / 2; ++i) {
        auto byte = parse_hex_pair(text, i * 2);
        if (!byte) return std::nullopt;
        rgba[i] = static_cast<float>(*byte) / 255.0f;
    }
    return rgba;
}

StartFlags parse_start_flags(Args args) {
    StartFlags flags;
    flags.mode = choose_mode(args);
    if (auto v = flag_value(args, "--size")) flags.size = parse_size(*v);
    if (auto v = flag_value(args, "--letterbox")) flags.letterbox = parse_letterbox(*v);
    flags.fixed_aspect = has_flag(args, "--fixed-aspect");
    flags.no_autoload = has_flag(args, "--no-autoload");
    return flags;
}

}  // namespace quorvane::desktop
