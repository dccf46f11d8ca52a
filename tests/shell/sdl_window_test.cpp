/*
 * Checks how SDL events become the shell's own loop and window events. Small builders make SDL
 * events by hand, a SdlEventTranslator turns them into zero or more output events, and Describe
 * renders those as short strings that the tests compare with expected text. The translator keeps
 * state between calls, namely the modifiers, the known scale and the time of a preceding X event.
 * The table test therefore makes a new translator for each case, while the sequence tests keep one
 * translator and depend on the order of their calls. A last test checks the modifier mapping by
 * itself.
 */
#include "shell/sdl_window.h"

#include <SDL2/SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shell/app.h"

// Xlib's event types, for the X events SDL reports; after every other header, for Xlib's macros.
#include <SDL2/SDL_syswm.h>

namespace quorvane::shell {
namespace {

using namespace window_event;

// The translator is given this type when it is constructed and reports an event of that type as a
// redraw request, as the "redraw" case checks.
constexpr uint32_t redraw_type = SDL_USEREVENT + 3;

std::string describe_logical(const LogicalKey& key) {
    // The numeric value of the named key is the index here, so the order has to follow the
    // enumerators of that type. A key inserted in the middle of the enum needs its name at the
    // same place, or later names shift.
    static constexpr std::string_view names[] = {"Enter", "Tab", "Space", "ArrowDown", "ArrowUp",
                                                 "Backspace", "Delete", "Escape", "Other"};
    switch (key.kind) {
        case LogicalKey::Kind::Named: return fmt::format("named:{}", names[static_cast<size_t>(key.named)]);
        case LogicalKey::Kind::Character: return "char:" + key.character;
        case LogicalKey::Kind::Unidentified: return "unidentified";
        case LogicalKey::Kind::Dead: return "dead";
    }
    // Reached only when kind holds a value outside the enumerators listed above, since each of
    // those cases returns.
    return "?";
}

// Visitor for std::visit with one overload per event type. Visiting needs an overload for each
// alternative of the variant, so a new event type without one stops the build rather than passing
// unnoticed. Text keeps the expected values in the tables short and makes a failed comparison
// readable.
struct Describe {
    std::string operator()(const Resized& e) const { return fmt::format("resized {}x{}", e.width, e.height); }
    std::string operator()(const CloseRequested&) const { return "close"; }
    std::string operator()(const Focused& e) const { return fmt::format("focused {}", e.focused); }
    std::string operator()(const Occluded& e) const { return fmt::format("occluded {}", e.occluded); }
    std::string operator()(const ScaleFactorChanged& e) const { return fmt::format("scale {}", e.scale); }
    std::string operator()(const ModifiersChanged& e) const { return fmt::format("modifiers 0x{:x}", e.modifiers); }
    // Missing optional values print as "none", so an absent text differs visibly from a space,
    // which prints as "text= ". The server time is added only when it is set, so cases without an
    // X event don't have to mention it. A plain press of A with its text gives "key press phys=19
    // char:a text=a".
    std::string operator()(const Key& e) const {
        return fmt::format("key {}{} phys={} {} text={}{}", e.pressed ? "press" : "release", e.repeat ? " repeat" : "",
                           e.physical ? std::to_string(*e.physical) : "none", describe_logical(e.logical),
                           e.text ? *e.text : "none",
                           e.server_time_ms ? fmt::format(" server={}", *e.server_time_ms) : std::string());
    }
    std::string operator()(const ImeCommit& e) const { return "ime " + e.text; }
    std::string operator()(const CursorMoved& e) const { return fmt::format("cursor {} {}", e.x, e.y); }
    std::string operator()(const Wheel& e) const {
        return fmt::format("wheel {} {}", e.delta, e.unit == WheelUnit::Lines ? "lines" : "pixels");
    }
    std::string operator()(const MouseInput& e) const {
        // Indexed by the button's numeric value, so the order has to match that enum.
        static constexpr std::string_view names[] = {"left", "right", "middle", "other"};
        return fmt::format("mouse {} {}", e.pressed ? "press" : "release", names[static_cast<size_t>(e.button)]);
    }
    // The phase prints as its number: the cases below expect 0 for finger down, 1 for motion and 2
    // for up.
    std::string operator()(const Touch& e) const {
        return fmt::format("touch {} id={} {} {}", static_cast<int>(e.phase), e.id, e.x, e.y);
    }
    std::string operator()(const RedrawRequested&) const { return "redraw"; }

    // A window event is a variant inside the loop event's variant. Passing this same visitor on
    // unwraps the inner one, so the expected strings don't show the nesting.
    std::string operator()(const loop_event::Window& w) const { return std::visit(*this, w.event); }
    std::string operator()(const loop_event::Resumed&) const { return "resumed"; }
    std::string operator()(const loop_event::Suspended&) const { return "suspended"; }
    std::string operator()(const loop_event::Other&) const { return "other"; }
};

// Keeps the pressed state consistent with the event type. The mod argument is the modifier state
// carried by the event itself, which is where the translator learns of modifier changes.
SDL_Event key(uint32_t type, SDL_Scancode scancode, SDL_Keycode sym, uint16_t mod = KMOD_NONE, bool repeat = false) {
    SDL_Event e{};
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.scancode = scancode;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
}

SDL_Event text(const char* utf8) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    // Copies at most one byte less than the array holds, which leaves the last byte for the
    // terminator.
    std::strncpy(e.text.text, utf8, sizeof(e.text.text) - 1);
    return e;
}

// The meaning of data1 and data2 depends on the id: for a size change they are the new width and
// height in window coordinates, for a display change data1 is the display index.
SDL_Event window(SDL_WindowEventID id, int data1 = 0, int data2 = 0) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = id;
    e.window.data1 = data1;
    e.window.data2 = data2;
    return e;
}

// Passing SDL_TOUCH_MOUSEID as which marks a mouse event that SDL made from a touch. The
// translator must answer "other" to those, or one finger would be reported both as a touch and as
// a mouse.
SDL_Event motion(int x, int y, uint32_t which = 0) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.which = which;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

SDL_Event button(uint32_t type, uint8_t which_button, uint32_t which = 0) {
    SDL_Event e{};
    e.type = type;
    e.button.which = which;
    e.button.button = which_button;
    return e;
}

// The two amounts are separate because a smooth wheel can move less than a whole line: y is 0
// while precise is 0.25, and the expected result is 0.25 lines. With SDL_MOUSEWHEEL_FLIPPED the
// sign is turned round, so -1 is expected as 1.
SDL_Event wheel(int y, float precise, uint32_t direction = SDL_MOUSEWHEEL_NORMAL) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = y;
    e.wheel.preciseY = precise;
    e.wheel.direction = direction;
    return e;
}

// SDL gives finger positions as fractions of the window, from 0 to 1. The translator scales them
// by the pixel size in the metrics, so 0.5 and 0.25 in a 1280x800 window become 640 and 200.
SDL_Event finger(uint32_t type, int64_t id, float x, float y) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.fingerId = id;
    e.tfinger.x = x;
    e.tfinger.y = y;
    return e;
}

// For events where the type is all that the translator needs.
SDL_Event of_type(uint32_t type) {
    SDL_Event e{};
    e.type = type;
    return e;
}

TEST(SdlEventTranslator, MapsEachEventKind) {
    struct Case {
        std::string_view name;
        SDL_Event event;
        // The event waiting behind this one, if there is one. A key press may take a text event
        // from here as its own text.
        std::optional<SDL_Event> next;
        SdlWindowMetrics metrics;
        std::vector<std::string> expected;
        // Whether the translator must report that it used up next. In the table this holds only
        // for a press followed by text; a press followed by a key release, or a release followed
        // by text, must leave next alone.
        bool consumed_next = false;
    };
    const SdlWindowMetrics plain{1280, 800, 1.0};
    // The third value is the scale that gets reported, the fourth the factor from window
    // coordinates to pixels. They are separate: a cursor at 100,50 becomes 200,100 with these
    // metrics, but stays 100,50 on the dense desktop below, whose reported scale is 1.5.
    const SdlWindowMetrics retina{2560, 1600, 2.0, 2.0};
    // An X11 desktop at 144 dpi: pixels for coordinates, the scale from the desktop.
    const SdlWindowMetrics dense_desktop{1920, 1200, 1.5, 1.0};
    // Modifier and scale changes are expected ahead of the key or resize that revealed them. The
    // resized text takes its size from the metrics, not from the event: 1280x800 with the retina
    // metrics gives 2560x1600. In the layout case, keysym 0xE9 is the code point of é, expected as
    // its two UTF-8 bytes c3 a9.
    const Case cases[] = {
        {"press with its text", key(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a), text("a"), plain,
         {"key press phys=19 char:a text=a"}, true},
        {"press with shift", key(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT), text("A"), plain,
         {"modifiers 0x4", "key press phys=19 char:a text=A"}, true},
        {"press without text", key(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a), key(SDL_KEYUP, SDL_SCANCODE_A, SDLK_a), plain,
         {"key press phys=19 char:a text=none"}},
        {"release never takes text", key(SDL_KEYUP, SDL_SCANCODE_A, SDLK_a), text("a"), plain,
         {"key release phys=19 char:a text=none"}},
        {"enter", key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN), {}, plain,
         {"key press phys=57 named:Enter text=none"}},
        {"keypad enter", key(SDL_KEYDOWN, SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER), {}, plain,
         {"key press phys=101 named:Enter text=none"}},
        {"space takes its text", key(SDL_KEYDOWN, SDL_SCANCODE_SPACE, SDLK_SPACE), text(" "), plain,
         {"key press phys=62 named:Space text= "}, true},
        {"escape repeat", key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, KMOD_NONE, true), {}, plain,
         {"key press repeat phys=114 named:Escape text=none"}},
        {"backspace", key(SDL_KEYDOWN, SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE), {}, plain,
         {"key press phys=52 named:Backspace text=none"}},
        {"arrows", key(SDL_KEYDOWN, SDL_SCANCODE_UP, SDLK_UP), {}, plain,
         {"key press phys=82 named:ArrowUp text=none"}},
        {"delete", key(SDL_KEYDOWN, SDL_SCANCODE_DELETE, SDLK_DELETE), {}, plain,
         {"key press phys=72 named:Delete text=none"}},
        {"control c", key(SDL_KEYDOWN, SDL_SCANCODE_C, SDLK_c, KMOD_LCTRL), {}, plain,
         {"modifiers 0x20", "key press phys=21 char:c text=none"}},
        {"logo", key(SDL_KEYDOWN, SDL_SCANCODE_LGUI, SDLK_LGUI, KMOD_LGUI), {}, plain,
         {"modifiers 0x800", "key press phys=58 named:Other text=none"}},
        {"layout character", key(SDL_KEYDOWN, SDL_SCANCODE_SEMICOLON, 0xE9), {}, plain,
         {"key press phys=" + std::to_string(*key_code_from_sdl_scancode(SDL_SCANCODE_SEMICOLON)) +
          " char:\xc3\xa9 text=none"}},
        {"unknown key", key(SDL_KEYDOWN, SDL_SCANCODE_UNKNOWN, SDLK_UNKNOWN), {}, plain,
         {"key press phys=none unidentified text=none"}},
        {"text alone is an input-method commit", text("\xe6\x97\xa5\xe6\x9c\xac"), {}, plain,
         {"ime \xe6\x97\xa5\xe6\x9c\xac"}},
        {"empty text", text(""), {}, plain, {"other"}},
        {"cursor", motion(100, 50), {}, retina, {"cursor 200 100"}},
        {"cursor on a scaled desktop", motion(100, 50), {}, dense_desktop, {"cursor 100 50"}},
        {"resize on a scaled desktop", window(SDL_WINDOWEVENT_SIZE_CHANGED, 1920, 1200), {}, dense_desktop,
         {"scale 1.5", "resized 1920x1200"}},
        {"mouse made from a touch", motion(100, 50, SDL_TOUCH_MOUSEID), {}, plain, {"other"}},
        {"left press", button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT), {}, plain, {"mouse press left"}},
        {"right release", button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT), {}, plain, {"mouse release right"}},
        {"middle press", button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE), {}, plain, {"mouse press middle"}},
        {"side button", button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1), {}, plain, {"mouse press other"}},
        {"click made from a touch", button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, SDL_TOUCH_MOUSEID), {}, plain,
         {"other"}},
        {"wheel lines", wheel(2, 2.0f), {}, plain, {"wheel 2 lines"}},
        {"smooth wheel", wheel(0, 0.25f), {}, plain, {"wheel 0.25 lines"}},
        {"flipped wheel", wheel(-1, -1.0f, SDL_MOUSEWHEEL_FLIPPED), {}, plain, {"wheel 1 lines"}},
        {"finger down", finger(SDL_FINGERDOWN, 7, 0.5f, 0.25f), {}, plain, {"touch 0 id=7 640 200"}},
        {"finger motion", finger(SDL_FINGERMOTION, 7, 0.25f, 0.5f), {}, retina, {"touch 1 id=7 640 800"}},
        {"finger up", finger(SDL_FINGERUP, 7, 1.0f, 1.0f), {}, plain, {"touch 2 id=7 1280 800"}},
        {"resize", window(SDL_WINDOWEVENT_SIZE_CHANGED, 1920, 1200), {}, SdlWindowMetrics{1920, 1200, 1.0},
         {"resized 1920x1200"}},
        {"resize onto a denser display", window(SDL_WINDOWEVENT_SIZE_CHANGED, 1280, 800), {}, retina,
         {"scale 2", "resized 2560x1600"}},
        {"display change", window(SDL_WINDOWEVENT_DISPLAY_CHANGED, 1), {}, retina, {"scale 2"}},
        {"display change, same scale", window(SDL_WINDOWEVENT_DISPLAY_CHANGED, 1), {}, plain, {"other"}},
        {"close", window(SDL_WINDOWEVENT_CLOSE), {}, plain, {"close"}},
        {"quit", of_type(SDL_QUIT), {}, plain, {"close"}},
        {"focus gained", window(SDL_WINDOWEVENT_FOCUS_GAINED), {}, plain, {"focused true"}},
        {"focus lost", window(SDL_WINDOWEVENT_FOCUS_LOST), {}, plain, {"focused false"}},
        {"hidden", window(SDL_WINDOWEVENT_HIDDEN), {}, plain, {"occluded true"}},
        {"minimised", window(SDL_WINDOWEVENT_MINIMIZED), {}, plain, {"occluded true"}},
        {"shown", window(SDL_WINDOWEVENT_SHOWN), {}, plain, {"occluded false"}},
        {"restored", window(SDL_WINDOWEVENT_RESTORED), {}, plain, {"occluded false"}},
        {"exposed", window(SDL_WINDOWEVENT_EXPOSED), {}, plain, {"other"}},
        {"redraw", of_type(redraw_type), {}, plain, {"redraw"}},
        {"foreground", of_type(SDL_APP_DIDENTERFOREGROUND), {}, plain, {"resumed"}},
        {"background", of_type(SDL_APP_WILLENTERBACKGROUND), {}, plain, {"suspended"}},
        {"keymap change", of_type(SDL_KEYMAPCHANGED), {}, plain, {"other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new translator per case keeps state from leaking. With a shared one, the case after
        // "press with shift" would begin with a "modifiers 0x0" line. A fresh one behaves as if
        // the known scale were 1, so the plain resize reports no scale while the retina one does.
        SdlEventTranslator translator(redraw_type);
        bool consumed = false;
        const auto events = translator.translate(c.event, c.next ? &*c.next : nullptr, c.metrics, consumed);
        std::vector<std::string> described;
        for (const auto& e : events) described.push_back(std::visit(Describe{}, e));
        // Comparing whole lists checks the number and order of the events as well as their
        // contents.
        EXPECT_EQ(described, c.expected);
        EXPECT_EQ(consumed, c.consumed_next);
    }
}

// SDL reports each X event (when asked to) just before what it makes of it: a key event carries
// the X server's time of the X key event right before it, and no later event carries it.
TEST(SdlEventTranslator, AKeyEventCarriesTheServerTimeOfTheXEventJustBeforeIt) {
    // One translator serves the whole test, because the server time has to survive from one call
    // to the next.
    SdlEventTranslator translator(redraw_type);
    const SdlWindowMetrics metrics{1280, 800, 1.0};
    bool consumed = false;
    // Passes no following event, so the presses here are expected without text.
    auto run = [&](const SDL_Event& e) {
        std::vector<std::string> described;
        for (const auto& out : translator.translate(e, nullptr, metrics, consumed))
            described.push_back(std::visit(Describe{}, out));
        return described;
    };
    // The SDL event holds only a pointer to this message, so it has to outlive the lambda that
    // fills it. Each x_event call overwrites it, which means an event must be translated before
    // the next one is built.
    SDL_SysWMmsg msg{};
    auto x_event = [&](int type, unsigned long time) {
        msg = SDL_SysWMmsg{};
        SDL_VERSION(&msg.version);
        msg.subsystem = SDL_SYSWM_X11;
        msg.msg.x11.event.type = type;
        // Xlib lays out key and button events alike up to the time field, so this also sets the
        // time of the ButtonPress used below. That event must be turned down for its type, not for
        // lacking a time.
        msg.msg.x11.event.xkey.time = time;
        SDL_Event e{};
        e.type = SDL_SYSWMEVENT;
        e.syswm.msg = &msg;
        return e;
    };
    using Lines = std::vector<std::string>;
    const SDL_Event down = key(SDL_KEYDOWN, SDL_SCANCODE_SPACE, SDLK_SPACE);
    // A release SDL folded into a repeat, then the press it reports.
    const Lines nothing{"other"};
    EXPECT_EQ(run(x_event(KeyRelease, 4000)), nothing);
    EXPECT_EQ(run(x_event(KeyPress, 4001)), nothing);
    // The press came after the release, so its 4001 replaces the 4000.
    EXPECT_EQ(run(down), Lines{"key press phys=62 named:Space text=none server=4001"});
    // No X event before it: no server time, not the last one's.
    EXPECT_EQ(run(down), Lines{"key press phys=62 named:Space text=none"});
    // Another X event in between is no key's.
    EXPECT_EQ(run(x_event(KeyPress, 5000)), nothing);
    // The motion uses up the position right after the X event, so 5000 is dropped and the next
    // press has no server time.
    EXPECT_EQ(run(motion(1, 1)), Lines{"cursor 1 1"});
    EXPECT_EQ(run(down), Lines{"key press phys=62 named:Space text=none"});
    // A button's time is not kept for a key, even when the key event follows directly.
    EXPECT_EQ(run(x_event(ButtonPress, 6000)), nothing);
    EXPECT_EQ(run(down), Lines{"key press phys=62 named:Space text=none"});
}

// Follows shift through a press, a typed letter and a release, where only the first and last
// change the modifiers.
TEST(SdlEventTranslator, ReportsModifierChangesOnce) {
    SdlEventTranslator translator(redraw_type);
    const SdlWindowMetrics metrics{1280, 800, 1.0};
    bool consumed = false;
    auto run = [&](const SDL_Event& e, const SDL_Event* next = nullptr) {
        std::vector<std::string> described;
        for (const auto& out : translator.translate(e, next, metrics, consumed))
            described.push_back(std::visit(Describe{}, out));
        return described;
    };
    using Lines = std::vector<std::string>;
    // The shift key's own press already carries KMOD_LSHIFT, so the new state is reported before
    // the key itself.
    EXPECT_EQ(run(key(SDL_KEYDOWN, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT)),
              (Lines{"modifiers 0x4", "key press phys=60 named:Other text=none"}));
    const SDL_Event typed = text("B");
    // Shift is still held, and with the state unchanged no second modifiers line may appear. The
    // logical key stays the unshifted "b" while the text is "B".
    EXPECT_EQ(run(key(SDL_KEYDOWN, SDL_SCANCODE_B, SDLK_b, KMOD_LSHIFT), &typed),
              (Lines{"key press phys=20 char:b text=B"}));
    // The tracked state can also be read directly, without waiting for a change event.
    EXPECT_EQ(translator.modifiers(), App::modifier_shift);
    // The release carries no modifiers any more, so the cleared state 0x0 comes before the key
    // release.
    EXPECT_EQ(run(key(SDL_KEYUP, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_NONE)),
              (Lines{"modifiers 0x0", "key release phys=60 named:Other text=none"}));
}

TEST(SdlEventTranslator, ScaleChangeIsReportedAgainstTheKnownScale) {
    // The second argument is the scale known at the start, so metrics with scale 2 are no news to
    // this translator.
    SdlEventTranslator translator(redraw_type, 2.0);
    bool consumed = false;
    const auto same = translator.translate(window(SDL_WINDOWEVENT_SIZE_CHANGED, 1280, 800), nullptr,
                                           SdlWindowMetrics{2560, 1600, 2.0, 2.0}, consumed);
    // Asserts rather than expects, because the next line indexes the list and must not run if it
    // is empty.
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(std::visit(Describe{}, same[0]), "resized 2560x1600");
    // The metrics fall from scale 2 to 1, so the same window event now gives two results, with the
    // scale before the size.
    const auto back = translator.translate(window(SDL_WINDOWEVENT_SIZE_CHANGED, 1280, 800), nullptr,
                                           SdlWindowMetrics{1280, 800, 1.0}, consumed);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(std::visit(Describe{}, back[0]), "scale 1");
}

TEST(AppModifiersFromSdl, MapsEachModifier) {
    struct Case {
        uint16_t sdl;
        uint32_t app;
    };
    // Left and right keys share one bit, and the Num and Caps locks give none. In the last case
    // the bits combine: 0x4 for shift, 0x20 for control and 0x800 for the logo key make 0x824.
    const Case cases[] = {{KMOD_NONE, 0},           {KMOD_LSHIFT, 0x4},  {KMOD_RSHIFT, 0x4},
                          {KMOD_LCTRL, 0x20},       {KMOD_RCTRL, 0x20},  {KMOD_LALT, 0x100},
                          {KMOD_RGUI, 0x800},       {KMOD_NUM, 0},       {KMOD_CAPS, 0},
                          {KMOD_LSHIFT | KMOD_RCTRL | KMOD_LGUI, 0x824}};
    for (const Case& c : cases) {
        // These cases have no names, so a failure is identified by the SDL modifier value as a
        // number.
        SCOPED_TRACE(c.sdl);
        EXPECT_EQ(app_modifiers_from_sdl(c.sdl), c.app);
    }
}

}  // namespace
}  // namespace quorvane::shell
