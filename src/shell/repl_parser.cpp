/*
 * Turns console text into ReplCommand values. parse_repl_lines cuts a script into lines,
 * parse_repl_command drops blanks and comments and splits the command word from its argument text,
 * and parse_word matches the word and leaves longer argument lists to helpers such as parse_touch
 * and parse_xr. Bad arguments are met in two ways: some commands quietly take a default, others
 * return Invalid with a message, so check which way a command goes before changing it. Lines do
 * not affect each other, as nothing is kept between calls.
 */
#include "shell/repl_parser.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <cmath>
#include <limits>

#include "core/ascii.h"
#include "core/lines.h"
#include "core/root_paths.h"
#include "core/utf8.h"

namespace quorvane::shell {
namespace {

using namespace repl;
using core::parse_decimal_i64;
using core::parse_decimal_u64;
using core::split_unicode_whitespace;
using core::trim_unicode;

// The length of the longest command word, `raw-screenshot`. parse_repl_command refuses longer
// words before parse_word sees them, so adding a longer command means raising this too.
constexpr size_t max_command_word_bytes = 14;
constexpr float degrees_to_radians = 0.017453292f;
constexpr uint32_t settle_assets_max_frames = 10'000;

// Parses as 64 bits first and then checks the range of T, so for uint8_t the text 300 is refused
// instead of wrapping to 44.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
    auto v = parse_decimal_u64(s);
    if (!v || *v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*v);
}

// Reads hex digits of either case after at most one plus sign. `1b` gives 1, then 1 * 16 + 11 =
// 27; `0x1b` is refused at the x, and empty text or a lone plus gives nothing.
std::optional<uint8_t> parse_hex_u8(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
        // Checked after each digit, so value is at most 255 before the next multiplication and a
        // long run of digits cannot wrap around to a small number.
        if (value > 0xFF) return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}


// Writes *error only when it returns nothing, and callers put the command's name in front of it.
// The words are case-sensitive, and an empty argument is an error, not a toggle.
std::optional<bool> parse_switch(std::string_view rest, std::string* error) {
    auto t = trim_unicode(rest);
    if (t == "1" || t == "on" || t == "true") return true;
    if (t == "0" || t == "off" || t == "false") return false;
    *error = fmt::format("expected 0 or 1, got '{}'", t);
    return std::nullopt;
}

Invalid invalid(std::string message) { return Invalid{std::move(message)}; }

// Each coordinate falls back to 0 by itself, so `10 abc` gives (10, 0), while fewer than two words
// give (0, 0). Words past the second are ignored.
template <typename T>
ReplCommand pointer(std::string_view rest) {
    auto words = split_unicode_whitespace(rest);
    if (words.size() < 2) return T{0, 0};
    return T{parse_f32(words[0]).value_or(0), parse_f32(words[1]).value_or(0)};
}

// Strict where pointer is lenient: one bad word makes the whole command Invalid. `start 7 10 20.5`
// gives phase 0 and id 7 at (10, 20.5).
ReplCommand parse_touch(std::string_view rest) {
    auto words = split_unicode_whitespace(rest);
    if (words.size() != 4) return invalid("touch: phase id x y");
    uint8_t phase;
    if (words[0] == "start") phase = 0;
    else if (words[0] == "move") phase = 1;
    else if (words[0] == "end") phase = 2;
    else if (words[0] == "cancel") phase = 3;
    else return invalid("touch: start/move/end/cancel");
    auto id = parse_decimal_u64(words[1]);
    auto x = parse_f32(words[2]);
    auto y = parse_f32(words[3]);
    if (!id || !x || !y) return invalid("touch: invalid coordinates/id");
    return Touch{phase, *id, *x, *y};
}

// One word goes to core::parse_clock_spec as typed, and two are joined with a colon first, so
// `16667 0` becomes `16667:0` and a single parser checks both forms.
ReplCommand parse_clock(std::string_view rest) {
    auto words = split_unicode_whitespace(rest);
    Result<core::ClockSpec> spec = core::ClockSpec{core::default_clock_step_us, core::default_clock_epoch_us};
    if (words.empty()) {
        // the default pinned clock
    } else if (words.size() == 1 && words[0] == "off") {
        return Clock{};
    } else if (words.size() == 1) {
        spec = core::parse_clock_spec(words[0]);
    } else if (words.size() == 2) {
        spec = core::parse_clock_spec(fmt::format("{}:{}", words[0], words[1]));
    } else {
        return invalid("clock: expected `clock [step_us [epoch_us]]` or `clock off`");
    }
    if (!spec.ok()) return invalid("clock: " + spec.error().message());
    return Clock{*spec};
}

// Lower-casing first lets `1280X720` pass like `1280x720`, and trimming each side allows `1280 x
// 720`. The text is cut at the first x; a side that does not parse becomes 0 alone, so `800xabc`
// gives 800 by 0.
ReplCommand parse_size(std::string_view rest) {
    std::string lower = core::ascii_lower(rest);
    auto x = lower.find('x');
    if (x == std::string::npos) return Size{0, 0};
    std::string_view s(lower);
    return Size{parse_unsigned<uint32_t>(trim_unicode(s.substr(0, x))).value_or(0),
                parse_unsigned<uint32_t>(trim_unicode(s.substr(x + 1))).value_or(0)};
}

bool is_usable_storage_key(std::string_view key) {
    if (key.empty() || key.front() == '/' || core::has_parent_component(key)) return false;
    // No empty component either: no separator at either end, none doubled.
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    // The end test comes before key[i + 1] is read, which keeps that read inside the key.
    for (size_t i = 0; i < key.size(); ++i)
        if (separator(key[i]) && (i == 0 || i + 1 == key.size() || separator(key[i + 1]))) return false;
    return true;
}

// The key ends at the first whitespace and the rest of the line is the value, inner spaces
// included: `theme dark blue` stores `dark blue` under `theme`. A key with no value is refused.
ReplCommand parse_storage(std::string_view rest) {
    constexpr std::string_view usage = "storage: expected `storage <key> <value>`";
    if (rest.empty()) return invalid(std::string(usage));
    size_t ws_len;
    size_t ws = core::find_unicode_whitespace(rest, &ws_len);
    if (ws == std::string_view::npos) return invalid(std::string(usage));
    std::string key(rest.substr(0, ws));
    std::string value(trim_unicode(rest.substr(ws + ws_len)));
    if (key == "glass_layout")
        return invalid(fmt::format(
            "storage: refusing to write '{0}' — it is read once during the guest's init(), before the REPL's "
            "first line, so this would do nothing. Seed it pre-boot instead: write the file into the storage "
            "root (mods/storage/{0} on the IDE host, $QUORVANE_STANDALONE_DATA_DIR/<app_id>/{0} for a "
            "standalone app) and launch one process per value",
            key));
    if (!is_usable_storage_key(key)) return invalid(fmt::format("storage: '{}' is not a usable storage key", key));
    return Storage{std::move(key), std::move(value)};
}

// No argument and `off` both give empty insets, which differs from `0 0 0 0`: that gives four
// insets that are all zero.
ReplCommand parse_safe_area(std::string_view rest) {
    auto words = split_unicode_whitespace(rest);
    if (words.empty() || (words.size() == 1 && words[0] == "off")) return SafeArea{};
    if (words.size() != 4)
        return invalid(fmt::format(
            "safe-area: expected 4 insets `<top> <right> <bottom> <left>` or `off`, got {}", words.size()));
    std::array<float, 4> insets{};
    for (size_t i = 0; i < 4; ++i) {
        auto v = parse_f32(words[i]);
        // parse_f32 accepts the words for infinity and NaN, and NaN would slip past the `< 0`
        // test, so finiteness is checked on its own.
        if (!v || !std::isfinite(*v) || *v < 0)
            return invalid(fmt::format("safe-area: '{}' is not a non-negative number of logical points", words[i]));
        insets[i] = *v;
    }
    return SafeArea{insets};
}

ReplCommand parse_platform(std::string_view rest) {
    auto t = trim_unicode(rest);
    if (core::ascii_lower(t) == "off") return Platform{};
    auto code = parse_decimal_i64(t);
    if (code && *code >= 0 && *code <= 3) return Platform{static_cast<uint32_t>(*code)};
    return invalid(fmt::format(
        "platform: expected 0 (desktop), 1 (web), 2 (iOS), 3 (Android) or `off`, got '{}'", t));
}

// The dump path is a single word, so a path with a space in it makes three words and is refused.
ReplCommand parse_fuel(std::string_view rest) {
    auto words = split_unicode_whitespace(rest);
    if (words.empty()) return Fuel{FuelReport{}};
    if (words.size() == 1 && words[0] == "reset") return Fuel{FuelReset{}};
    if (words.size() == 2 && words[0] == "dump") return Fuel{FuelDump{std::string(words[1])}};
    return invalid(fmt::format("fuel: expected no argument, `reset` or `dump <path>`, got '{}'", rest));
}

// Reads x y z yaw pitch (degrees) from words[0..5).
std::optional<XrPose> read_pose(std::span<const std::string_view> words, std::string_view name, std::string* error) {
    // Only a minimum: words past the fifth are left alone, since parse_xr reads a hand's trigger,
    // grip, buttons and stick from there.
    if (words.size() < 5) {
        *error = fmt::format("xr {}: expected `<x> <y> <z> <yaw> <pitch>`, got {} values", name, words.size());
        return std::nullopt;
    }
    float v[5];
    for (size_t i = 0; i < 5; ++i) {
        auto f = parse_f32(words[i]);
        if (!f || !std::isfinite(*f)) {
            *error = fmt::format("xr {}: '{}' is not a number", name, words[i]);
            return std::nullopt;
        }
        v[i] = *f;
    }
    return XrPose{v[0], v[1], v[2], v[3] * degrees_to_radians, v[4] * degrees_to_radians};
}

// The branches test the word count together with the first word, so a near miss such as `on 800`
// matches none of them and ends at the usage text.
ReplCommand parse_xr(std::string_view rest) {
    constexpr std::string_view usage =
        "xr: expected `on [w h]`, `off`, `head <x> <y> <z> <yaw> <pitch>` or `hand <l|r> ...`";
    auto words = split_unicode_whitespace(rest);
    size_t n = words.size();
    if (n == 1 && words[0] == "off") return Xr{XrOff{}};
    if (n == 1 && words[0] == "on") return Xr{XrOn{2048, 1024}};
    if (n == 3 && words[0] == "on") {
        auto w = parse_unsigned<uint32_t>(words[1]);
        auto h = parse_unsigned<uint32_t>(words[2]);
        if (w && h && *w >= 2 && *h >= 1) return Xr{XrOn{*w, *h}};
        return invalid(fmt::format("xr on: '{} {}' is not a usable surface size", words[1], words[2]));
    }
    std::string error;
    if (n >= 1 && words[0] == "head") {
        auto pose = read_pose(std::span(words).subspan(1), "head", &error);
        if (!pose) return invalid(error);
        return Xr{XrHead{*pose}};
    }
    if (n >= 2 && words[0] == "hand") {
        uint64_t hand;
        if (words[1] == "l" || words[1] == "left") hand = 0;
        else if (words[1] == "r" || words[1] == "right") hand = 1;
        else return invalid(fmt::format("xr hand: '{}' is neither l nor r", words[1]));
        // `off` counts only as the last of three words. Other text goes on to read_pose, so a bare
        // `hand l` is reported as having 0 values.
        if (n == 3 && words[2] == "off") return Xr{XrHand{hand, std::nullopt}};
        // Indexes now count from the pose: 0 to 4 are the pose itself, 5 the trigger, 6 the grip,
        // 7 the buttons, 8 and 9 the stick.
        auto pose_words = std::span(words).subspan(2);
        auto pose = read_pose(pose_words, "hand", &error);
        if (!pose) return invalid(error);
        XrHandPose hp{*pose};
        // A missing word counts as success and leaves the field at 0, so values can be left off
        // from the right: after the pose, a lone 0.5 sets the trigger and nothing else.
        auto axis = [&](size_t i, float* out) -> bool {
            if (i >= pose_words.size()) return true;
            auto f = parse_f32(pose_words[i]);
            // NaN compares false with both bounds, so it needs its own test; infinity already
            // fails `> 1`.
            if (!f || std::isnan(*f) || *f < 0 || *f > 1) {
                error = fmt::format("xr hand: '{}' is not an axis value in 0..1", pose_words[i]);
                return false;
            }
            *out = *f;
            return true;
        };
        auto stick = [&](size_t i, float* out) -> bool {
            if (i >= pose_words.size()) return true;
            auto f = parse_f32(pose_words[i]);
            if (!f || !std::isfinite(*f) || std::fabs(*f) > 1) {
                error = fmt::format("xr hand: '{}' is not a thumbstick value in -1..1", pose_words[i]);
                return false;
            }
            *out = *f;
            return true;
        };
        if (!axis(5, &hp.trigger) || !axis(6, &hp.grip)) return invalid(error);
        if (pose_words.size() > 7) {
            auto b = parse_unsigned<uint32_t>(pose_words[7]);
            if (!b) return invalid(fmt::format("xr hand: '{}' is not a button mask", pose_words[7]));
            hp.buttons = *b;
        }
        if (!stick(8, &hp.stick_x) || !stick(9, &hp.stick_y)) return invalid(error);
        return Xr{XrHand{hand, hp}};
    }
    return invalid(std::string(usage));
}

ReplCommand parse_word(std::string_view word, std::string_view rest) {
    auto u8_or_zero = [&] { return parse_unsigned<uint8_t>(rest).value_or(0); };
    std::string error;

    if (word == "type") return Type{std::string(rest)};
    if (word == "enter") return Enter{};
    if (word == "esc") return Esc{};
    if (word == "backspace") return Backspace{};
    if (word == "tab") return Tab{};
    if (word == "up") return Up{};
    if (word == "down") return Down{};
    // `key` reads hex, while `press`, `keydown` and `keyup` read decimal: `key 1b` and `press 27`
    // both carry 27, but `press 1b` carries 0.
    if (word == "key") return Key{parse_hex_u8(rest).value_or(0)};
    if (word == "delete") return Key{127};
    if (word == "press") return Press{u8_or_zero()};
    if (word == "left") return Press{2};
    if (word == "right") return Press{3};
    if (word == "home") return Press{53};
    if (word == "end") return Press{54};
    if (word == "insert") return Press{55};
    if (word == "keydown") return KeyDown{u8_or_zero()};
    if (word == "keyup") return KeyUp{u8_or_zero()};
    if (word == "mouse") return pointer<Mouse>(rest);
    if (word == "click") return pointer<Click>(rest);
    if (word == "mousedown") return pointer<MouseDown>(rest);
    if (word == "mouseup") return pointer<MouseUp>(rest);
    if (word == "wheel") return Wheel{parse_f32(rest).value_or(0)};
    if (word == "touch") return parse_touch(rest);
    if (word == "tilde") return Tilde{};
    if (word == "navigate") return Navigate{std::string(rest)};
    if (word == "url") return Url{std::string(rest)};
    if (word == "location") return Location{};
    // A bad count falls back to 1 here without a word, while `frames` refuses it. An explicit 0 is
    // kept by both.
    if (word == "tick") return Tick{parse_unsigned<uint32_t>(rest).value_or(1)};
    if (word == "frames") {
        auto t = trim_unicode(rest);
        if (t.empty()) return Frames{1};
        auto n = parse_unsigned<uint32_t>(t);
        if (!n) return invalid(fmt::format("frames: '{}' is not a frame count", t));
        return Frames{*n};
    }
    if (word == "sleep") return Sleep{parse_unsigned<uint64_t>(rest).value_or(100)};
    if (word == "settle-assets" || word == "settle_assets") {
        // Text that does not parse takes 600, and that includes numbers too big for 32 bits; after
        // that 0 is raised to 1 and 50000 is cut to 10000.
        uint32_t n = parse_unsigned<uint32_t>(rest).value_or(600);
        return SettleAssets{std::clamp<uint32_t>(n, 1, settle_assets_max_frames)};
    }
    if (word == "show") return Show{};
    if (word == "line") return Line{parse_unsigned<uint32_t>(rest).value_or(0)};
    if (word == "state") return State{};
    if (word == "screenshot")
        return Screenshot{rest.empty() ? std::nullopt : std::optional<std::string>(std::string(rest))};
    if (word == "raw-screenshot" || word == "raw_screenshot")
        return RawScreenshot{rest.empty() ? std::nullopt : std::optional<std::string>(std::string(rest))};
    if (word == "clock") return parse_clock(rest);
    if (word == "size") return parse_size(rest);
    if (word == "dpi") {
        auto t = trim_unicode(rest);
        auto v = parse_f32(t);
        // Written as a negated range so that NaN, which fails both comparisons, is refused too. 8
        // itself passes, 0 does not.
        if (!v || !(*v > 0 && *v <= 8)) return invalid(fmt::format("dpi: expected a scale in (0, 8], got '{}'", t));
        return Dpi{*v};
    }
    if (word == "letterbox") return Letterbox{std::string(rest)};
    if (word == "fixed-aspect" || word == "fixed_aspect") {
        auto t = core::ascii_lower(trim_unicode(rest));
        // Unlike parse_switch there is no error: no argument means on, and a word outside this
        // list, be it `no` or a typo, means off.
        return FixedAspect{t.empty() || t == "1" || t == "on" || t == "yes" || t == "true"};
    }
    if (word == "fullscreen") return FixedAspect{false};
    if (word == "storage") return parse_storage(rest);
    if (word == "safe-area" || word == "safe_area") return parse_safe_area(rest);
    if (word == "platform") return parse_platform(rest);
    if (word == "touch-device" || word == "touch_device") {
        auto on = parse_switch(rest, &error);
        if (!on) return invalid("touch-device: " + error);
        return TouchDevice{*on};
    }
    if (word == "prof") {
        auto on = parse_switch(rest, &error);
        if (!on) return invalid("prof: " + error);
        return Prof{*on};
    }
    if (word == "ops") {
        auto t = trim_unicode(rest);
        if (t.empty()) return Ops{false};
        if (t == "reset" || t == "0") return Ops{true};
        return invalid(fmt::format("ops: expected no argument or `reset`, got '{}'", t));
    }
    if (word == "fuel") return parse_fuel(rest);
    if (word == "xr") return parse_xr(rest);
    if (word == "q" || word == "quit" || word == "exit") return Quit{};
    return invalid(fmt::format("unknown command '{}' (a typo used to be a silent no-op; it is not any more)", word));
}

}  // namespace

// The sign is taken off by hand because std::from_chars refuses a leading plus. from_chars also
// ignores the locale, so the decimal point is a dot everywhere.
std::optional<float> parse_f32(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view body = s;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // from_chars does take a minus, so without this test `+-5` would get through as -5.
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    float value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // The whole text has to be used up: `1.5x` stops at the x and is refused, and so is text with
    // no number at its start.
    if (ptr != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero, as a float parse rounds.
        bool huge = false;
        for (char c : body) {
            if (c == 'e' || c == 'E') break;
            if (c >= '1' && c <= '9') { huge = true; break; }
            if (c == '.') break;
        }
        auto e = body.find_first_of("eE");
        bool positive_exponent = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] != '-';
        value = (huge || positive_exponent) ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// A # counts only as the first character, so `type # hi` types `# hi`. The argument is trimmed at
// both ends but keeps its inner spaces.
std::optional<ReplCommand> parse_repl_command(std::string_view line) {
    auto trimmed = trim_unicode(line);
    if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
    auto space = trimmed.find(' ');
    std::string_view word = trimmed.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : trim_unicode(trimmed.substr(space + 1));
    if (word.size() > max_command_word_bytes)
        return invalid(fmt::format("unknown command '{}' (a typo used to be a silent no-op; it is not any more)", word));
    return parse_word(word, rest);
}

// Commands keep the order of the script, and bad lines stay in as Invalid. Skipped lines leave no
// entry, so an index in the result is not a line number.
std::vector<ReplCommand> parse_repl_lines(std::string_view text) {
    std::vector<ReplCommand> commands;
    for (std::string_view line : core::lines(text))
        if (auto cmd = parse_repl_command(line)) commands.push_back(std::move(*cmd));
    return commands;
}

}  // namespace quorvane::shell
