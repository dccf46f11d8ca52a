/*
 * Checks how the text of quorvane.toml becomes a DesktopConfig, and how one service's table is
 * laid over a set of ServiceOptions. Most parsing tests are tables of cases: check builds the
 * expected config by editing a default one, parses the text and compares the two, with dump
 * showing where they differ. Parsing reports no failure to its caller, so the cases for bad input
 * state what remains in the config instead. The warning tests capture the log around a parse, and
 * the last tests feed parsed or hand-built service tables to apply_service_config.
 */
#include "desktop/config.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/test_support.h"

namespace quorvane::desktop {
namespace {

// Quotes mark a value that is present, so an empty string prints as \"\" and can't be mistaken for
// an absent one.
std::string quoted(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "none"; }
// Keeps a stored 0 apart from an absent number, which matters because port and workers may be 0.
template <typename N>
std::string number(const std::optional<N>& v) { return v ? std::to_string(*v) : "none"; }

// A readable, order-independent picture of a config, so a failing case shows what differs.
std::string dump(const DesktopConfig& c) {
    std::string out = fmt::format(
        "autoload={} app_id={} display_name={} version_name={} version_code={} standalone={} "
        "console_collapsed={} console_disabled={} openxr={}\n",
        quoted(c.autoload), quoted(c.app_id), quoted(c.display_name), quoted(c.version_name),
        number(c.version_code), c.standalone, c.console_collapsed, c.console_disabled,
        static_cast<int>(c.openxr));
    // Going through a std::map sorts the services by name, so equal configs print alike whatever
    // order their container yields. The pointers refer into c and stay valid for the whole
    // function.
    std::map<std::string, const ServiceConfig*> services;
    for (const auto& [name, service] : c.services) services[name] = &service;
    for (const auto& [name, s] : services) {
        out += fmt::format("[{}] port={} autorun={} workers={} timeout={} fuel={} body={} outbound={} response={}",
                           name, number(s->port), s->autorun, number(s->workers),
                           number(s->request_timeout_secs), number(s->request_fuel),
                           number(s->max_request_body_bytes), number(s->max_outbound_body_bytes),
                           number(s->max_response_body_bytes));
        std::map<std::string, std::string> env(s->env.begin(), s->env.end());
        for (const auto& [k, v] : env) out += fmt::format(" env[{}]={}", k, v);
        out += "\n";
    }
    return out;
}

// One text and the config it must give. The text is a string_view with its own length, so a case
// can hold a NUL byte.
struct Case {
    const char* name;
    std::string_view text;
    std::function<void(DesktopConfig&)> expect;  // applied to the defaults
};

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    DesktopConfig expected;
    // A null expect means that the text must leave the defaults as they are; calling an empty
    // std::function would throw.
    if (c.expect) c.expect(expected);
    DesktopConfig parsed = parse_desktop_config(c.text);
    // The dumps come first because their difference can be read in the failure output. The
    // equality below also covers whatever dump doesn't print.
    EXPECT_EQ(dump(parsed), dump(expected));
    EXPECT_TRUE(parsed == expected);
}

TEST(ParseDesktopConfig, EmptyTextGivesTheDefaults) {
    DesktopConfig parsed = parse_desktop_config("");
    EXPECT_TRUE(parsed == DesktopConfig{});
    // Comparing with a default config can't tell what the defaults are, so the main ones are
    // spelled out.
    EXPECT_FALSE(parsed.autoload);
    EXPECT_FALSE(parsed.version_code);
    EXPECT_TRUE(parsed.services.empty());
    EXPECT_FALSE(parsed.standalone);
    EXPECT_EQ(parsed.openxr, OpenXrMode::Off);
}

TEST(ParseDesktopConfig, TopLevelKeys) {
    // What a bad or empty value does depends on the key. An empty autoload keeps the earlier
    // `first`, an empty version_name replaces 1.0 with an empty string, and `seven` drops the
    // earlier version_code 7. The flags turn on for exactly `true`, with or without quotes, and a
    // later `false` turns standalone off again. version_code must fit 32 bits: 4294967295 is kept
    // and 4294967296 gives none.
    const Case cases[] = {
        {"all keys", "autoload = snake\napp_id = com.example.game\ndisplay_name = Snake!\n"
                     "version_name = 1.2.3\nversion_code = 42\nstandalone = true\n"
                     "console_collapsed = true\nconsole_disabled = true\nopenxr = auto\n",
         [](auto& c) {
             c.autoload = "snake"; c.app_id = "com.example.game"; c.display_name = "Snake!";
             c.version_name = "1.2.3"; c.version_code = 42; c.standalone = true;
             c.console_collapsed = true; c.console_disabled = true; c.openxr = OpenXrMode::Auto;
         }},
        {"no blanks around =", "app_id=com.x", [](auto& c) { c.app_id = "com.x"; }},
        {"empty autoload keeps the earlier one", "autoload = first\nautoload =",
         [](auto& c) { c.autoload = "first"; }},
        {"empty quoted autoload is empty", "autoload = \"\"", nullptr},
        {"empty app_id and display_name", "app_id =\ndisplay_name = \"\"", nullptr},
        {"later autoload replaces", "autoload = a\nautoload = b", [](auto& c) { c.autoload = "b"; }},
        {"empty version_name sets it", "version_name = 1.0\nversion_name =",
         [](auto& c) { c.version_name = ""; }},
        {"bad version_code resets it", "version_code = 7\nversion_code = seven", nullptr},
        {"version_code plus sign", "version_code = +7", [](auto& c) { c.version_code = 7; }},
        {"version_code leading zeros", "version_code = 007", [](auto& c) { c.version_code = 7; }},
        {"version_code u32 max", "version_code = 4294967295",
         [](auto& c) { c.version_code = 4294967295u; }},
        {"version_code too large", "version_code = 4294967296", nullptr},
        {"version_code quoted", "version_code = \"12\"", [](auto& c) { c.version_code = 12; }},
        {"standalone True", "standalone = True", nullptr},
        {"standalone yes", "standalone = yes", nullptr},
        {"standalone 1", "standalone = 1", nullptr},
        {"standalone quoted true", "standalone = \"true\"", [](auto& c) { c.standalone = true; }},
        {"standalone true then false", "standalone = true\nstandalone = false", nullptr},
        {"console flags quoted", "console_collapsed = \"true\"\nconsole_disabled = TRUE",
         [](auto& c) { c.console_collapsed = true; }},
        {"keys are case-sensitive", "Autoload = x\nAPP_ID = y", nullptr},
        {"unknown keys are ignored", "colour = red\nfullscreen = true", nullptr},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseDesktopConfig, OpenXrValues) {
    // The last line decides, and a bad value counts as off: `on` followed by `1` ends at Off and
    // does not keep On.
    const Case cases[] = {
        {"off", "openxr = off", nullptr},
        {"auto", "openxr = auto", [](auto& c) { c.openxr = OpenXrMode::Auto; }},
        {"on", "openxr = on", [](auto& c) { c.openxr = OpenXrMode::On; }},
        {"on quoted", "openxr = \"on\"", [](auto& c) { c.openxr = OpenXrMode::On; }},
        {"maybe", "openxr = maybe", nullptr},
        {"On is not on", "openxr = On", nullptr},
        {"on then bad", "openxr = on\nopenxr = 1", nullptr},
        {"auto then off", "openxr = auto\nopenxr = off", nullptr},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseDesktopConfig, CommentsQuotesAndLineSyntax) {
    // A line is split at its first =, both sides are trimmed, and then the value loses its outer
    // double quotes. Trimming before unquoting is what keeps the blanks in \" spaced \". Keys are
    // not unquoted, so \"autoload\" in quotes is an unknown key. A # starts a comment only as the
    // first character after any blanks. A byte-order mark sticks to the first key, so that line is
    // ignored and app_id on the next one is still read.
    const Case cases[] = {
        {"comment line", "# autoload = x\n   # app_id = y", nullptr},
        {"comment after a value is part of it", "autoload = game.wasm # main game",
         [](auto& c) { c.autoload = "game.wasm # main game"; }},
        {"line without =", "autoload\njust words", nullptr},
        {"split at the first =", "display_name = a = b", [](auto& c) { c.display_name = "a = b"; }},
        {"doubled quotes", "autoload = \"\"game\"\"", [](auto& c) { c.autoload = "game"; }},
        {"opening quote only", "autoload = \"game", [](auto& c) { c.autoload = "game"; }},
        {"one quote", "version_name = \"", [](auto& c) { c.version_name = ""; }},
        {"blanks inside quotes stay", "version_name = \" spaced \"",
         [](auto& c) { c.version_name = " spaced "; }},
        {"single quotes are text", "autoload = 'game'", [](auto& c) { c.autoload = "'game'"; }},
        {"no escape sequences", "autoload = \"a\\nb\"", [](auto& c) { c.autoload = "a\\nb"; }},
        {"arrays are text", "autoload = [1, 2]", [](auto& c) { c.autoload = "[1, 2]"; }},
        {"inner quotes stay", "autoload = a\"b", [](auto& c) { c.autoload = "a\"b"; }},
        {"quoted key is another key", "\"autoload\" = x", nullptr},
        {"empty key", "= x", nullptr},
        {"CRLF", "autoload = a\r\napp_id = b\r\n", [](auto& c) { c.autoload = "a"; c.app_id = "b"; }},
        {"lone CR stays inside", "autoload = a\rb", [](auto& c) { c.autoload = "a\rb"; }},
        {"final CR without LF", "autoload = a\r", [](auto& c) { c.autoload = "a"; }},
        {"no final LF", "autoload = a\napp_id = b", [](auto& c) { c.autoload = "a"; c.app_id = "b"; }},
        {"blank lines", "\n\n  \t\nautoload = a\n\n", [](auto& c) { c.autoload = "a"; }},
        {"unicode white space is trimmed", "\xC2\xA0" "autoload\xE2\x80\x83=\xE3\x80\x80x\xE2\x80\xA8",
         [](auto& c) { c.autoload = "x"; }},
        {"byte-order mark is not white space", "\xEF\xBB\xBF" "autoload = x\napp_id = y",
         [](auto& c) { c.app_id = "y"; }},
        {"invalid UTF-8 is kept as text", "autoload = \xFF\xFE\xC2", [](auto& c) { c.autoload = "\xFF\xFE\xC2"; }},
        {"NUL inside a value", std::string_view("autoload = a\0b", 14),
         [](auto& c) { c.autoload = std::string("a\0b", 3); }},
    };
    // Some literals above are written in two pieces because a hex escape takes in every hex digit
    // that follows, and the `a` of autoload is one. The NUL case passes the length 14, since a
    // view made from the bare literal would stop at the NUL.
    for (const auto& c : cases) check(c);
}

TEST(ParseDesktopConfig, SectionHeaders) {
    // A header counts if the trimmed line ends with its bracket, and what follows `services.` is
    // the service's name, less a final `.env` that selects the env table. So `web.env.extra` is a
    // service of that name, `services.env` is a service called env, and `services..env` is the env
    // table of the service with the empty name. The header alone creates the service. Other
    // headers lead back to the top level, while a header with a trailing comment is skipped like
    // any line without =, so the current table goes on.
    const Case cases[] = {
        {"service header alone", "[services.web]", [](auto& c) { c.services["web"]; }},
        {"env header defines the service", "[services.web.env]", [](auto& c) { c.services["web"]; }},
        {"two services", "[services.a]\n[services.b]", [](auto& c) { c.services["a"]; c.services["b"]; }},
        {"blanks inside brackets", "[  services.web  ]", [](auto& c) { c.services["web"]; }},
        {"name keeps its blanks", "[services. web ]", [](auto& c) { c.services[" web"]; }},
        {"nested env name", "[services.web.env.extra]\nport = 1",
         [](auto& c) { c.services["web.env.extra"].port = 1; }},
        {"empty name env", "[services..env]\nA = 1", [](auto& c) { c.services[""].env["A"] = "1"; }},
        {"empty name table", "[services.]\nport = 5", [](auto& c) { c.services[""].port = 5; }},
        {"service called env", "[services.env]\nport = 5", [](auto& c) { c.services["env"].port = 5; }},
        {"unknown header returns to the top level", "[services.web]\n[other]\nautoload = x",
         [](auto& c) { c.autoload = "x"; c.services["web"]; }},
        {"bare services header is top level", "[services]\nautoload = x", [](auto& c) { c.autoload = "x"; }},
        {"empty header is top level", "[services.web]\n[]\napp_id = y",
         [](auto& c) { c.app_id = "y"; c.services["web"]; }},
        {"header with a trailing comment is no header", "[services.web] # note\nautoload = x",
         [](auto& c) { c.autoload = "x"; }},
        {"header case matters", "[Services.web]\nautoload = x", [](auto& c) { c.autoload = "x"; }},
        {"tables of one service merge", "[services.web]\nport = 1\n[services.web.env]\nA = 1\n"
                                        "[services.web]\nworkers = 2\n[services.web.env]\nB = 2",
         [](auto& c) {
             // The four headers all reach the same entry, so coming back to a table adds to it and
             // does not start it afresh.
             auto& s = c.services["web"];
             s.port = 1; s.workers = 2; s.env["A"] = "1"; s.env["B"] = "2";
         }},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseDesktopConfig, ServiceKeys) {
    // The largest value request_fuel can hold; the case before it uses one more, which overflows
    // and keeps the earlier 9.
    constexpr uint64_t u64_max = UINT64_MAX;
    // A bad number has one of two effects. For port, workers, request_timeout_secs and
    // request_fuel the earlier value stays: 9000 then -1 leaves 9000. For the three body limits
    // the earlier value is dropped: 100 then `big` leaves none, so the default applies later. A
    // number is decimal digits with at most one plus sign in front, and must fit its field: port
    // 65535 is kept, 70000 is not. Zero is a value like others and is stored.
    const Case cases[] = {
        {"all keys", "[services.web]\nport = 9000\nautorun = true\nworkers = 8\nrequest_timeout_secs = 5\n"
                     "request_fuel = 1000\nmax_request_body_bytes = 100\nmax_outbound_body_bytes = 200\n"
                     "max_response_body_bytes = 300",
         [](auto& c) {
             // Indexing creates the service, and the reference makes the edits land in the config
             // itself.
             auto& s = c.services["web"];
             s.port = 9000; s.autorun = true; s.workers = 8; s.request_timeout_secs = 5;
             s.request_fuel = 1000; s.max_request_body_bytes = 100; s.max_outbound_body_bytes = 200;
             s.max_response_body_bytes = 300;
         }},
        {"bad port keeps the earlier one", "[services.web]\nport = 9000\nport = -1",
         [](auto& c) { c.services["web"].port = 9000; }},
        {"port plus sign", "[services.web]\nport = +80", [](auto& c) { c.services["web"].port = 80; }},
        {"port out of range", "[services.web]\nport = 70000", [](auto& c) { c.services["web"]; }},
        {"port u16 max", "[services.web]\nport = 65535", [](auto& c) { c.services["web"].port = 65535; }},
        {"empty port", "[services.web]\nport = 1\nport =", [](auto& c) { c.services["web"].port = 1; }},
        {"port 0 is kept as written", "[services.web]\nport = 0", [](auto& c) { c.services["web"].port = 0; }},
        {"plus alone", "[services.web]\nport = +", [](auto& c) { c.services["web"]; }},
        {"two plus signs", "[services.web]\nport = ++1", [](auto& c) { c.services["web"]; }},
        {"inner blank", "[services.web]\nport = 80 80", [](auto& c) { c.services["web"]; }},
        {"underscore", "[services.web]\nrequest_fuel = 1_000", [](auto& c) { c.services["web"]; }},
        {"hex", "[services.web]\nworkers = 0x10", [](auto& c) { c.services["web"]; }},
        {"bad workers keeps", "[services.web]\nworkers = 3\nworkers = many",
         [](auto& c) { c.services["web"].workers = 3; }},
        {"workers 0", "[services.web]\nworkers = 0", [](auto& c) { c.services["web"].workers = 0; }},
        {"bad timeout keeps", "[services.web]\nrequest_timeout_secs = 9\nrequest_timeout_secs = -9",
         [](auto& c) { c.services["web"].request_timeout_secs = 9; }},
        {"bad fuel keeps", "[services.web]\nrequest_fuel = 9\nrequest_fuel = 18446744073709551616",
         [](auto& c) { c.services["web"].request_fuel = 9; }},
        {"fuel u64 max", "[services.web]\nrequest_fuel = 18446744073709551615",
         [=](auto& c) { c.services["web"].request_fuel = u64_max; }},
        {"bad body limit resets", "[services.web]\nmax_request_body_bytes = 100\nmax_request_body_bytes = big",
         [](auto& c) { c.services["web"]; }},
        {"bad outbound limit resets", "[services.web]\nmax_outbound_body_bytes = 100\nmax_outbound_body_bytes =",
         [](auto& c) { c.services["web"]; }},
        {"bad response limit resets", "[services.web]\nmax_response_body_bytes = 100\nmax_response_body_bytes = -1",
         [](auto& c) { c.services["web"]; }},
        {"autorun True", "[services.web]\nautorun = True", [](auto& c) { c.services["web"]; }},
        {"autorun quoted", "[services.web]\nautorun = \"true\"", [](auto& c) { c.services["web"].autorun = true; }},
        {"autorun true then no", "[services.web]\nautorun = true\nautorun = no", [](auto& c) { c.services["web"]; }},
        {"top-level keys do nothing in a service", "[services.web]\nautoload = x\nopenxr = on",
         [](auto& c) { c.services["web"]; }},
        {"unknown service key", "[services.web]\nthreads = 4", [](auto& c) { c.services["web"]; }},
        {"service keys do nothing at the top level", "port = 1\nworkers = 2", nullptr},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseDesktopConfig, EnvTables) {
    // In an env table each line with = is an entry, even with an empty key or a name such as port
    // that means something in the service's own table. Keys keep their quotes while values lose
    // them. A line that is skipped still leaves the service defined, because its header was read.
    const Case cases[] = {
        {"split at the first =", "[services.web.env]\nKEY = a=b",
         [](auto& c) { c.services["web"].env["KEY"] = "a=b"; }},
        {"empty key", "[services.web.env]\n= v", [](auto& c) { c.services["web"].env[""] = "v"; }},
        {"empty value", "[services.web.env]\nK =", [](auto& c) { c.services["web"].env["K"] = ""; }},
        {"repeated key replaces", "[services.web.env]\nK = 1\nK = 2", [](auto& c) { c.services["web"].env["K"] = "2"; }},
        {"values are unquoted", "[services.web.env]\nTOKEN = \"abc\"",
         [](auto& c) { c.services["web"].env["TOKEN"] = "abc"; }},
        {"keys keep their quotes", "[services.web.env]\n\"K\" = v",
         [](auto& c) { c.services["web"].env["\"K\""] = "v"; }},
        {"service keys are env entries here", "[services.web.env]\nport = 1",
         [](auto& c) { c.services["web"].env["port"] = "1"; }},
        {"line without = is skipped", "[services.web.env]\nJUSTKEY", [](auto& c) { c.services["web"]; }},
        {"comments are skipped", "[services.web.env]\n# K = v", [](auto& c) { c.services["web"]; }},
        {"env of two services", "[services.a.env]\nK = 1\n[services.b.env]\nK = 2",
         [](auto& c) { c.services["a"].env["K"] = "1"; c.services["b"].env["K"] = "2"; }},
    };
    for (const auto& c : cases) check(c);
}

TEST(ServiceConfig, CopiesAreIndependent) {
    DesktopConfig config = parse_desktop_config("[services.web]\nport = 1\n[services.web.env]\nK = v");
    // A real copy, with an env map of its own: if the two shared one, the change to K below would
    // show up in config.
    ServiceConfig copy = config.services.at("web");
    copy.env["K"] = "changed";
    copy.port = 2;
    EXPECT_EQ(config.services.at("web").env.at("K"), "v");
    EXPECT_EQ(config.services.at("web").port, 1);
}

TEST(ParseDesktopConfig, WarnsOncePerUnknownOpenXrValue) {
    struct WarnCase { const char* name; std::string_view text; std::vector<std::string> messages; };
    // The messages show the value after unquoting, in the order of the lines. With 1, on, 2 there
    // are two warnings, because the good line between them neither warns nor silences the next
    // one. Control characters are written out as escapes such as \\x0d.
    const WarnCase cases[] = {
        {"maybe", "openxr = maybe",
         {"quorvane.toml: openxr = \"maybe\" is not off, auto or on; staying off"}},
        {"quoted value is shown unquoted", "openxr = \"yes\"",
         {"quorvane.toml: openxr = \"yes\" is not off, auto or on; staying off"}},
        {"empty value", "openxr =", {"quorvane.toml: openxr = \"\" is not off, auto or on; staying off"}},
        {"one line per offending line", "openxr = 1\nopenxr = on\nopenxr = 2",
         {"quorvane.toml: openxr = \"1\" is not off, auto or on; staying off",
          "quorvane.toml: openxr = \"2\" is not off, auto or on; staying off"}},
        {"control characters cannot break the log line", "openxr = a\rb\x1b[2J",
         {"quorvane.toml: openxr = \"a\\x0db\\x1b[2J\" is not off, auto or on; staying off"}},
        {"good values are silent", "openxr = off\nopenxr = auto\nopenxr = on", {}},
        {"other bad lines are silent", "standalone = yes\nversion_code = x\nnonsense\n[services.w]\nport = z", {}},
        {"openxr in a service table is not read", "[services.web]\nopenxr = maybe", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, made before the parse, so that it holds the records of this
        // text alone.
        test::LogCapture capture;
        (void)parse_desktop_config(c.text);
        // Every record is a warning of the "quorvane" target.
        EXPECT_EQ(capture.messages(), c.messages);
        EXPECT_EQ(capture.messages({.level = log::Level::Warn, .target = "quorvane"}), c.messages);
    }
}

TEST(ParseDesktopConfig, LongOpenXrValueIsCutInTheWarning) {
    test::LogCapture capture;
    // 10,000 characters go in, and the whole message must stay under 400 bytes, so an overlong
    // line in the file can't flood the log.
    std::string text = "openxr = " + std::string(10'000, 'z');
    DesktopConfig config = parse_desktop_config(text);
    EXPECT_EQ(config.openxr, OpenXrMode::Off);
    auto messages = capture.messages();
    // Must stop the test on failure, since the next line reads the first message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_LT(messages[0].size(), 400u);
}

TEST(ApplyServiceConfig, AbsentFieldsKeepTheDefaults) {
    // The defaults are pinned as numbers, so changing one means changing this test too. The body
    // limits are 4 MiB (4 * 1,048,576 = 4,194,304) for requests and outbound bodies and 64 MiB for
    // responses.
    ServiceOptions defaults;
    EXPECT_EQ(defaults.port, 8787);
    EXPECT_EQ(defaults.workers, 4u);
    EXPECT_EQ(defaults.request_timeout_secs, 30u);
    EXPECT_EQ(defaults.request_fuel, 250'000'000u);
    EXPECT_EQ(defaults.max_request_body_bytes, 4'194'304u);
    EXPECT_EQ(defaults.max_outbound_body_bytes, 4'194'304u);
    EXPECT_EQ(defaults.max_response_body_bytes, 67'108'864u);
    // An empty table replaces the env with an empty one, so this equality also requires that the
    // default env is empty.
    EXPECT_TRUE(apply_service_config(defaults, ServiceConfig{}) == defaults);
}

TEST(ApplyServiceConfig, PresentFieldsReplaceTheDefaults) {
    // Port 0 and workers 0 must replace 8787 and 4: being present decides, not being non-zero. The
    // other numbers run from 1 to 5, so two fields mixed up would show.
    DesktopConfig config = parse_desktop_config(
        "[services.web]\nport = 0\nworkers = 0\nrequest_timeout_secs = 1\nrequest_fuel = 2\n"
        "max_request_body_bytes = 3\nmax_outbound_body_bytes = 4\nmax_response_body_bytes = 5\nautorun = true\n"
        "[services.web.env]\nMODE = test");
    ServiceOptions options = apply_service_config(ServiceOptions{}, config.services.at("web"));
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.workers, 0u);
    EXPECT_EQ(options.request_timeout_secs, 1u);
    EXPECT_EQ(options.request_fuel, 2u);
    EXPECT_EQ(options.max_request_body_bytes, 3u);
    EXPECT_EQ(options.max_outbound_body_bytes, 4u);
    EXPECT_EQ(options.max_response_body_bytes, 5u);
    // The extra parentheses keep the commas inside the type and the braces from splitting the
    // macro's arguments.
    EXPECT_EQ(options.env, (std::unordered_map<std::string, std::string>{{"MODE", "test"}}));
}

TEST(ApplyServiceConfig, EnvTableReplacesTheWholeDefaultEnv) {
    ServiceOptions base;
    base.env = {{"A", "1"}, {"B", "2"}};
    ServiceConfig empty;
    // The env is replaced and not merged, so even a table without entries removes A and B.
    EXPECT_TRUE(apply_service_config(base, empty).env.empty());
    ServiceConfig one;
    one.env = {{"B", "3"}};
    EXPECT_EQ(apply_service_config(base, one).env, (std::unordered_map<std::string, std::string>{{"B", "3"}}));
}

TEST(ApplyServiceConfig, BadBodyLimitFallsBackToTheDefault) {
    // Follows both effects of a bad number through to the options: `lots` drops the 100, so the
    // limit is the default and not 100, while -1 leaves the port at 9000 and not at the default
    // 8787.
    DesktopConfig config = parse_desktop_config(
        "[services.web]\nmax_request_body_bytes = 100\nmax_request_body_bytes = lots\nport = 9000\nport = -1");
    ServiceOptions options = apply_service_config(ServiceOptions{}, config.services.at("web"));
    EXPECT_EQ(options.max_request_body_bytes, 4'194'304u);
    EXPECT_EQ(options.port, 9000);
}

}  // namespace
}  // namespace quorvane::desktop
