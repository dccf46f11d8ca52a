/*
 * Compiles the active target, tries it in the live game and queues it for loading, answering with
 * text and sometimes a picture. Calls come in through the table of rows. build_and_test and
 * test_mod read wasm files into pending loads and hand them to run_gpu_test, which queues them,
 * has the console run a script of ticks, keys and a screenshot, and names the tested module in its
 * outcome. load_mod refuses a module that state.verified_builds does not hold, so a test has to
 * come before it. Failures checked along the way are returned as text for the model to read.
 */
#include "agent_tools/build_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "agent/agent_state.h"
#include "agent/target_paths.h"
#include "agent_tools/project_tools.h"
#include "core/utf8.h"
#include "host/repl_job_slot.h"
#include "services/fixture_runner.h"
#include "toolchain/mod_fs.h"
#include "toolchain/mod_tree.h"
#include "toolchain/project_paths.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view image_banner = "[IMAGE ATTACHED BELOW \u2014 look at it before saying anything]";
// Relative to the target's folder: run_gpu_test writes here through a ModFs rooted at call.root.
constexpr std::string_view images_folder = ".sessions/images";
constexpr uint32_t default_frames = 60;
// A PNG too short to hold its header is shown at the window's usual size.
constexpr uint32_t fallback_width = 1280;
constexpr uint32_t fallback_height = 800;

uint32_t frames_arg(const json& args) {
    return static_cast<uint32_t>(count_arg(args, "frames").value_or(default_frames));
}

// Reads four bytes with the highest first, as PNG stores its numbers: 00 00 05 00 gives 1280.
// Nothing is checked here, so the caller must know that at + 4 does not pass the end.
uint32_t be32(std::span<const uint8_t> bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           uint32_t{bytes[at + 3]};
}

// The console's answer to a script, or the text the tool answers with instead.
struct ConsoleOutcome {
    // When this is set, failure is empty; when it is not, failure holds the whole text the tool
    // returns.
    std::optional<host::ConsoleReply> reply;
    std::string failure;
};

// Only an InvalidInput error keeps its own message, since the model can correct its script from
// it. Every other error, and a state without a job slot, gives the caller's `timed_out` text.
ConsoleOutcome ask_console(ToolContext& call, std::string script, std::string_view timed_out) {
    if (!call.state.cells.repl_job) return {std::nullopt, std::string(timed_out)};
    auto reply = host::run_console_script(*call.state.cells.repl_job, std::move(script), call.settings.console_wait);
    if (reply) return {std::move(reply).value(), {}};
    if (reply.error().kind() == ErrorKind::InvalidInput) return {std::nullopt, "Error: " + reply.error().message()};
    return {std::nullopt, std::string(timed_out)};
}

// A module below `storage_root`, read through the confined storage (and its size cap) so a
// link planted in a build folder cannot hand the game a file from elsewhere.
Result<std::vector<uint8_t>> read_module(const fs::path& storage_root, const fs::path& file) {
    std::error_code ec;
    // Both paths are resolved through links before they are compared, so the relative path
    // describes where the file really lies. Below /m, /m/build/a.wasm becomes "build/a.wasm"; a
    // link that leads out of /m gives a path starting with "..", which the confined storage then
    // has to judge.
    const fs::path root = fs::weakly_canonical(storage_root, ec);
    if (ec) return Error::from_errno(ec.value(), storage_root.string());
    const fs::path absolute = fs::weakly_canonical(file, ec);
    if (ec) return Error::from_errno(ec.value(), file.string());
    toolchain::ModFs storage(root);
    auto read = storage.read(absolute.lexically_relative(root).generic_string());
    if (!read) return std::move(read).error();
    // A read can succeed and still hold no value, which means there is no such file; callers get
    // that as an error like the others.
    if (!read.value()) return Error(ErrorKind::NotFound, "not found");
    return std::move(*read.value());
}

agent::ToolOutcome compile_mod(ToolContext& call) {
    auto built = toolchain::compile_mod_tree(call.root, text_arg_or_empty(call.args, "entry_file"),
                                             call.settings.compiler);
    if (!built) return built.error().message();
    std::vector<std::string> names;
    bool compiled = false;
    for (const toolchain::CompiledMod& mod : built.value()) {
        names.push_back(mod.name);
        // One rebuilt module is enough to report "Compiled", and the list then also names the
        // modules that were up to date.
        compiled = compiled || !mod.up_to_date;
    }
    const std::string list = fmt::format("{}", fmt::join(names, ", "));
    if (compiled) return names.size() == 1 ? "Compiled: " + list : fmt::format("Compiled {} mods in dep order: {}", names.size(), list);
    return names.size() == 1 ? "Up to date: " + list : fmt::format("Up to date ({} mods): {}", names.size(), list);
}

std::string build_and_test_service(ToolContext& call) {
    // Works on a copy of the target, and `name` below refers into that copy, so it must live until
    // the function returns.
    const agent::ActiveTarget target = agent::active_target_clone(call.state.active_target);
    const std::string& name = target.name;
    const fs::path folder = agent::services_dir(call.mods_dir) / name;
    std::string entry;
    if (auto given = text_arg(call.args, "entry_file"))
        entry = *given;
    else
        entry = toolchain::find_entry_file(folder).value_or("assembly/main.ts");
    auto built = build_service_wasm(folder, entry, call.settings.compiler);
    if (!built) return fmt::format("COMPILE FAILED:\n{}\n\nFix the source and try again.", built.error().message());
    // The module is looked for under the target's name, not the entry's: target "foo" with entry
    // assembly/main.ts gives build/foo.wasm.
    const fs::path module = folder / "build" / (name + ".wasm");
    auto bytes = read_module(folder, module);
    if (!bytes) return fmt::format("Compile OK but reading {} failed: {}", module.string(), bytes.error().message());
    auto results = services::run_fixtures(folder, bytes.value());
    if (!results) return "Fixture run failed: " + results.error().message();
    return fmt::format("{}\n\n{}", built.value(), services::format_fixture_report(results.value()));
}

agent::ToolOutcome build_and_test(ToolContext& call) {
    // A service goes to its fixtures instead of the live game, so the call's frames and keys are
    // not read.
    if (call.state.active_target.kind == agent::TargetKind::Service) return build_and_test_service(call);
    const uint32_t frames = frames_arg(call.args);
    const std::string keys = text_arg_or_empty(call.args, "keys");
    auto built = toolchain::compile_mod_tree(call.root, text_arg_or_empty(call.args, "entry_file"),
                                             call.settings.compiler);
    if (!built)
        return fmt::format("COMPILE FAILED:\n{}\n\nFix the source code and try again.", built.error().message());
    // Stops here because a test with nothing to load would show the game without the mod.
    if (built.value().empty()) return "Compile returned empty list (no wasm to test)";
    // Every module is read before anything is queued, so a failure queues nothing.
    std::vector<host::PendingModLoad> items;
    for (const toolchain::CompiledMod& mod : built.value()) {
        // Confined to the whole mods folder rather than the target's, because the build can also
        // return mods the target depends on, with outputs in folders of their own.
        auto bytes = read_module(call.mods_dir, mod.output);
        if (!bytes)
            return fmt::format("Compile OK but couldn't read {}: {}", mod.output.string(), bytes.error().message());
        items.push_back({mod.name, std::move(bytes).value(), mod.deps});
    }
    // The module a passed test verifies: the entry's output, the entry the call's or the folder's.
    std::optional<std::string> entry(text_arg_or_empty(call.args, "entry_file"));
    if (entry->empty()) entry = toolchain::find_entry_file(call.root);
    std::optional<std::string> module;
    // load_mod gets its path from the same find_wasm_output, so both arrive at the same string for
    // the same entry. With no entry found, module stays empty and the test verifies nothing.
    if (entry) module = toolchain::find_wasm_output(call.root, *entry);
    return run_gpu_test(call, std::move(items), frames, keys, std::move(module));
}

agent::ToolOutcome test_mod(ToolContext& call) {
    const uint32_t frames = frames_arg(call.args);
    const std::string keys = text_arg_or_empty(call.args, "keys");
    const std::string wasm_path = text_arg_or_empty(call.args, "wasm_path");
    auto resolved = toolchain::resolve_mod_path(call.root, wasm_path);
    if (!resolved) return "Error: " + resolved.error().message();
    std::error_code ec;
    (void)fs::status(resolved.value(), ec);
    // Any failed lookup ends here, a missing file above all, so the model is told to compile
    // instead of getting a read error.
    if (ec) return fmt::format("Error: {} does not exist. Compile first.", wasm_path);
    auto bytes = read_module(call.root, resolved.value());
    if (!bytes) return fmt::format("Error reading {}: {}", wasm_path, bytes.error().message());
    std::vector<host::PendingModLoad> items;
    items.push_back(toolchain::module_load(call.mods_dir, resolved.value(), std::move(bytes).value()));
    // The module a passed test verifies is named as the call wrote it.
    return run_gpu_test(call, std::move(items), frames, keys, text_arg(call.args, "wasm_path"));
}

agent::ToolOutcome run_commands(ToolContext& call) {
    std::string commands = text_arg_or_empty(call.args, "commands");
    if (commands.empty()) return "Error: commands parameter is required";
    ConsoleOutcome outcome = ask_console(call, std::move(commands), "Error: run_commands timed out (30s)");
    if (!outcome.reply) return outcome.failure;
    host::ConsoleReply& reply = *outcome.reply;
    if (!reply.png) return reply.text;
    // Pushed before the move below takes the PNG out of the reply. The size is not read from the
    // header here: the preview gets the fallback width and height.
    call.state.cells.previews->push(
        {*reply.png, reply.path.value_or("/tmp/quorvane-agent-screenshot.png"), fallback_width, fallback_height});
    agent::ToolOutcome shown(fmt::format("{}\n{}", image_banner, reply.text));
    shown.image = std::move(reply.png);
    return shown;
}

agent::ToolOutcome load_mod(ToolContext& call) {
    const std::string wasm_path = text_arg_or_empty(call.args, "wasm_path");
    std::string entry;
    if (!wasm_path.empty()) {
        // "build/foo.wasm" becomes "foo.ts", from which find_wasm_output works out the module
        // again. The path as the call wrote it is therefore not what is checked or loaded.
        entry = wasm_path_to_entry_name(wasm_path);
    } else if (auto found = toolchain::find_entry_file(call.root)) {
        entry = *found;
    } else {
        return "Error: no entry file found. Pass wasm_path or add assembly/main.ts";
    }
    const std::string module = toolchain::find_wasm_output(call.root, entry);
    // This check comes before the file is looked up, so an unverified module is answered with
    // BLOCKED even when it was never built.
    if (!call.state.verified_builds.contains(module))
        return fmt::format(
            "BLOCKED: {} has not been visually verified in this session.\nYou MUST run build_and_test (or test_mod) "
            "on this mod first,\nlook at the rendered image, and confirm it draws what's intended\nbefore loading it "
            "into the running game.",
            module);
    // The build script names the output: it must still lie inside the target's folder.
    auto file = toolchain::resolve_mod_path(call.root, module);
    if (!file) return "Error: " + file.error().message();
    std::error_code ec;
    (void)fs::status(file.value(), ec);
    if (ec) {
        // The name goes into the model's text, so one that is empty or not valid UTF-8 is replaced
        // by "mod.wasm".
        const std::string shown = file.value().filename().string();
        return fmt::format("Error: {} does not exist. Compile first.",
                           shown.empty() || !core::is_valid_utf8(shown) ? "mod.wasm" : shown);
    }
    auto bytes = read_module(call.root, file.value());
    if (!bytes) return fmt::format("Error reading {}: {}", file.value().string(), bytes.error().message());
    host::PendingModLoad load = toolchain::module_load(call.mods_dir, file.value(), std::move(bytes).value());
    // Copied out first, because the push on the next line moves the load away.
    const std::string name = load.name;
    call.state.cells.pending_loads->push(std::move(load));
    agent::ToolOutcome queued(fmt::format("Mod '{}' queued for loading on next frame.", name));
    queued.needs_load = false;
    return queued;
}

// run_commands is the only row that works without a target: it talks to the console and does not
// touch call.root.
constexpr ToolRow rows[] = {
    {"compile_mod", NeedsTarget::Yes, compile_mod},
    {"build_and_test", NeedsTarget::Yes, build_and_test},
    {"test_mod", NeedsTarget::Yes, test_mod},
    {"run_commands", NeedsTarget::No, run_commands},
    {"load_mod", NeedsTarget::Yes, load_mod},
};

}  // namespace

std::string wasm_path_to_entry_name(std::string_view text) {
    // Text without the ending is taken as an entry already, so "assembly/main.ts" passes through
    // unchanged. A wasm path loses its folders as well as its ending.
    if (text.size() < 5 || !text.ends_with(".wasm")) return std::string(text);
    const std::string stem = fs::path(text).stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) return std::string(text);
    return stem + ".ts";
}

namespace {

// A key of the guests' key bitmap, and the character its press also puts in the typed-key ring
// (0 for none), as a real press does.
struct VisualKey {
    // The number the console's press command takes.
    uint8_t bit = 0;
    uint8_t typed = 0;
};

struct NamedKey {
    std::string_view name;
    VisualKey key;
};
// LEFT and RIGHT have no typed character, so append_press writes only their press line, while UP
// and DOWN also type the codes 1 and 2.
constexpr NamedKey named_keys[] = {
    {"SPACE", {8, ' '}}, {"ENTER", {9, '\n'}}, {"ESCAPE", {10, 27}},    {"UP", {0, 1}},         {"DOWN", {1, 2}},
    {"LEFT", {2, 0}},    {"RIGHT", {3, 0}},     {"TAB", {13, '\t'}},    {"BACKSPACE", {47, 8}},
};
// The letters' bits, in the order of the key bitmap: W A S D at 4 to 7, then E to Z (without the
// ones before) from 14, B and C at 44 and 45; the digits from 34.
constexpr std::string_view wasd_letters = "WASD";
constexpr uint8_t wasd_first_bit = 4;
// A letter's place in this text is its offset from bit 14: G is third and gets 16. The twenty
// letters fill 14 to 33, right before the digits at 34 to 43, so adding or moving one shifts the
// bits of those after it.
constexpr std::string_view middle_letters = "EFGHIJKLMNOPQRTUVXYZ";
constexpr uint8_t middle_first_bit = 14;
constexpr std::string_view last_letters = "BC";
constexpr uint8_t last_first_bit = 44;
constexpr uint8_t digit_first_bit = 34;

// The key of one typed character that has a key of its own: a letter (either case), a digit,
// the blank or a line end.
std::optional<VisualKey> key_of_char(char c) {
    if (c >= '0' && c <= '9') return VisualKey{static_cast<uint8_t>(digit_first_bit + (c - '0')), static_cast<uint8_t>(c)};
    if (c == ' ') return VisualKey{8, ' '};
    if (c == '\n') return VisualKey{9, '\n'};
    // Upper case serves the lookup only. The typed character keeps its case: 'g' and 'G' share bit
    // 16 but type 67 and 47 in hex.
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    for (auto [letters, first] : {std::pair{wasd_letters, wasd_first_bit}, std::pair{middle_letters, middle_first_bit},
                                  std::pair{last_letters, last_first_bit}})
        if (size_t at = letters.find(upper); at != std::string_view::npos)
            return VisualKey{static_cast<uint8_t>(first + at), static_cast<uint8_t>(c)};
    return std::nullopt;
}

// A key name of the comma-separated list, in any case: the named keys, a letter, a digit.
std::optional<VisualKey> key_of_name(std::string_view name) {
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const NamedKey& named : named_keys)
        if (named.name == upper) return named.key;
    // Setting 0x20 makes a letter lower case and leaves a digit as it is: "W" in a list types 77
    // in hex, "5" stays 35.
    if (upper.size() == 1 && upper[0] != ' ')
        if (auto key = key_of_char(upper[0])) return VisualKey{key->bit, static_cast<uint8_t>(name[0] | 0x20)};
    return std::nullopt;
}

// The keys of `keys` when it is a comma-separated list of key names (blanks around a name
// allowed); nothing when any part is not a name.
std::optional<std::vector<VisualKey>> key_list(std::string_view keys) {
    std::vector<VisualKey> list;
    // The bound includes keys.size() so that the empty part after a trailing comma is seen: "A,"
    // fails as a list and is typed as text. Empty `keys` fails the same way and then types
    // nothing.
    for (size_t at = 0; at <= keys.size();) {
        const size_t comma = std::min(keys.find(',', at), keys.size());
        std::string_view part = keys.substr(at, comma - at);
        at = comma + 1;
        const size_t start = part.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        part = part.substr(start, part.find_last_not_of(' ') - start + 1);
        std::optional<VisualKey> key = key_of_name(part);
        // One unknown name rejects the whole list, so "SPACE,FOO" is typed character by character,
        // comma included.
        if (!key) return std::nullopt;
        list.push_back(*key);
    }
    if (list.empty()) return std::nullopt;
    return list;
}

// One press as the console gives it: the typed character at once, then the key down for one
// frame and up for the next.
void append_press(std::string& script, VisualKey key) {
    // The character is written in hex but the key bit in decimal: the name W gives "key 77", then
    // "press 4".
    if (key.typed != 0) fmt::format_to(std::back_inserter(script), "key {:02x}\n", key.typed);
    fmt::format_to(std::back_inserter(script), "press {}\n", key.bit);
}

}  // namespace

// With 60 frames, "SPACE" and a.png the script reads: tick 1, key 20, press 8, tick 59, screenshot
// a.png. The order matters: keys sent before the first tick would come before the new modules have
// started.
std::string visual_test_script(uint32_t frames, std::string_view keys, std::string_view screenshot) {
    std::string script = "tick 1\n";
    // The list reading is tried first, so "UP" presses the arrow key and does not type U and P,
    // while "HI" is no key name and is typed.
    if (std::optional<std::vector<VisualKey>> list = key_list(keys)) {
        for (VisualKey key : *list) append_press(script, key);
    } else {
        for (size_t at = 0; at < keys.size();) {
            size_t length = 1;
            const char32_t code = core::decode_utf8_at(keys, at, &length);
            at += length;
            std::optional<VisualKey> key;
            // Only ASCII may be narrowed to char and looked up. Anything above has no key and
            // sends just its low 8 bits: U+00E9 gives "key e9", U+20AC gives "key ac".
            if (code < 0x80) key = key_of_char(static_cast<char>(code));
            if (key) append_press(script, *key);
            else fmt::format_to(std::back_inserter(script), "key {:02x}\n", static_cast<unsigned>(code & 0xff));
        }
    }
    // Only the opening tick is taken off the count; frames used by key presses are not. With 0 or
    // 1 frames no second tick is written.
    if (frames >= 2) fmt::format_to(std::back_inserter(script), "tick {}\n", frames - 1);
    fmt::format_to(std::back_inserter(script), "screenshot {}\n", screenshot);
    return script;
}

// Session "s", name "foo" and counter 7 give "s-foo-007.png"; from 1000 on the number simply grows
// wider. run_gpu_test raises the counter before the test, so a failed one uses up a number too.
std::string screenshot_file_name(std::string_view session_id, std::string_view name, uint32_t counter) {
    return fmt::format("{}-{}-{:03}.png", session_id, name, counter);
}

agent::ToolOutcome run_gpu_test(ToolContext& call, std::vector<host::PendingModLoad> items, uint32_t frames,
                                std::string_view keys, std::optional<std::string> module) {
    agent::AgentState& state = call.state;
    // The last item gives the name because a built tree comes in dependency order, with a mod
    // after those it needs. It has to be copied before the loop below moves the items away.
    const std::string name = items.empty() ? "mod" : items.back().name;
    // Pushed in the given order, and before the script is sent, since its first tick is the one
    // that starts them.
    for (host::PendingModLoad& item : items) state.cells.pending_loads->push(std::move(item));

    // The console writes its copy into its own confined folder; ours goes below the target.
    const std::string file = screenshot_file_name(state.session_id, name, ++state.screenshot_count);
    ConsoleOutcome outcome = ask_console(call, visual_test_script(frames, keys, file),
                                         "Error: GPU test timed out (30s). The main loop may be blocked.");
    // The modules pushed above are not taken back on a failure; the outcome just carries no
    // picture and verifies nothing.
    if (!outcome.reply) return outcome.failure;
    host::ConsoleReply& reply = *outcome.reply;

    agent::ToolOutcome tested(
        fmt::format("{}\nRan {} frames in the real game engine.\n{}", image_banner, frames, reply.text));
    // Without a picture there is nothing to judge the mod by, so this returns before
    // verified_build is set.
    if (!reply.png) {
        tested.text += "\n(no screenshot captured)";
        return tested;
    }
    // Refers into the reply, so the PNG must not be moved out of it before the save below has used
    // it.
    const std::vector<uint8_t>& png = *reply.png;
    // A PNG starts with an 8-byte signature, then a 4-byte length and a 4-byte type, which puts
    // the width at 16 and the height at 20; both need 24 bytes. Only the length is checked, not
    // the signature.
    const bool has_header = png.size() >= 24;
    const std::string saved = fmt::format("{}/{}", images_folder, file);
    // The preview already names the file that is written further down, and it stays pushed if that
    // write fails.
    state.cells.previews->push({png, (call.root / saved).string(), has_header ? be32(png, 16) : fallback_width,
                                has_header ? be32(png, 20) : fallback_height});
    // The frame is the model's to see, and the module's proof that it runs.
    tested.image = png;
    // An empty picture proves nothing, so the module is then left unverified and load_mod gets no
    // proof from this run.
    if (!png.empty()) tested.verified_build = std::move(module);
    toolchain::ModFs storage(call.root);
    // A failed save only adds a note: the picture and the verification from this test still stand.
    if (auto written = storage.write(saved, png); !written)
        tested.text += fmt::format("\n(screenshot not saved: {})", written.error().message());
    else
        tested.text += fmt::format("\n(screenshot saved: {})", saved);
    return tested;
}

// The span points into the constexpr table above, which lasts as long as the program, so callers
// may keep it.
std::span<const ToolRow> build_tool_rows() { return rows; }

}  // namespace quorvane::agent_tools
