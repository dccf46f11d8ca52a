/*
 * Holds the table of tools offered to the model and derives from it the JSON catalog with an input
 * schema per tool and the comma-joined name lists that other texts quote. make_catalog turns each
 * table row into an object and build_tool_catalog keeps the result in a static; the name lists are
 * cached the same way, but ordered by each row's place number instead of table order.
 * render_tool_catalog does not read the table: it takes whatever JSON it is given and checks each
 * shape before using it, so a malformed entry costs detail in the listing and not the whole text.
 */
#include "agent/tool_catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "agent/json_fields.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;

// One input parameter as a table row states it. The views own no text, so they must refer to
// strings that live as long as the program, as the literals and visual_test_keys_text do.
struct ParamSpec {
    // Becomes the key under `properties`, so it must be unique within its tool: a second entry
    // with the same name would overwrite the first in make_catalog.
    std::string_view name;
    // Copied unchanged into the schema's `type`, so it has to be a JSON Schema type name; the
    // table uses string, integer, boolean and object.
    std::string_view type;
    std::string_view description;
};

// One row of the table, filled by aggregate initialisation. An initializer_list only refers to its
// array; the arrays behind these rows last because the rows are initialised with braces at
// namespace scope. Assigning a new braced list to `params` or `required` later would leave it
// pointing at an array that is already gone.
struct ToolSpec {
    std::string_view name;
    std::string_view description;
    std::initializer_list<ParamSpec> params;
    // Each entry must repeat a parameter's name exactly, since render_tool_catalog marks a
    // parameter as required by comparing the strings. The order here survives into the JSON array,
    // unlike that of the parameters: write_file gives path, content here, while its properties
    // serialise as content, path.
    std::initializer_list<std::string_view> required;
    // Its place in the tool lists our own texts give, from 1: the game tools first
    // (game_tool_count of them), then the rest; 0 for a tool they never name.
    uint8_t named_at = 0;
};

// Must equal the highest place held by a game tool, with places 1 to 20 all taken. Now
// image_transform holds 20 and new_service 21, so a further game tool means raising this count and
// moving up every place after it.
constexpr uint8_t game_tool_count = 20;

// The visual tests' keys, as the console script that runs the test reads them.
constexpr std::string_view visual_test_keys_text =
    "Keys for the test. A comma-separated list of key names (SPACE, ENTER, ESCAPE, UP, DOWN, LEFT, RIGHT, "
    "TAB, BACKSPACE, a letter, a digit; any case), e.g. 'SPACE,SPACE,UP', presses each key in turn: down for "
    "one frame (isKeyDown, isKeyJustPressed), up the next (isKeyJustReleased), its character in the readKey "
    "ring. Any other text is typed into the ring; each letter, digit, space or newline of it also presses its "
    "key for one frame";

// The descriptions are instructions to the model, sent as written, defaults and all. The
// parameters stand in key order, as they serialise.
const ToolSpec tool_specs[] = {
    {"read_file",
     "Read a file from the active mod's directory. Returns the full file content as text. Use this to understand "
     "existing code before editing. Path is relative to the mod root (e.g. 'assembly/main.ts', 'src/player.ts').",
     {
         {"path", "string", "File path relative to active mod root"},
     },
     {"path"}, 1},
    {"write_file",
     "Create or overwrite a file in the active mod's directory. Use for creating new files. For modifying "
     "existing files, PREFER edit_file — it's safer and sends less data. Path is relative to mod root.",
     {
         {"content", "string", "Full file content to write"},
         {"path", "string", "File path relative to active mod root"},
     },
     {"path", "content"}, 2},
    {"list_files",
     "List all files in the active mod's directory recursively. Returns one path per line. Use to discover the "
     "mod's structure before reading or editing.",
     {},
     {}, 10},
    {"edit_file",
     "Replace an exact substring in a file. PREFERRED over write_file for targeted changes — only sends the diff, "
     "not the whole file. The old_string must appear exactly once in the file (or use replace_all). Always "
     "read_file first to get the exact text to match.",
     {
         {"new_string", "string", "Replacement text"},
         {"old_string", "string", "Exact text to find (must be unique in file unless replace_all is true)"},
         {"path", "string", "File path relative to active mod root"},
         {"replace_all", "boolean", "Replace all occurrences, not just the first (default false)"},
     },
     {"path", "old_string", "new_string"}, 3},
    {"glob",
     "Find files matching a glob pattern within the active mod. Supports * (single segment), ** (recursive), ? "
     "(single char). Returns matching paths. Example: 'assembly/**/*.ts' finds all TypeScript files.",
     {
         {"pattern", "string", "Glob pattern (e.g. '**/*.ts', 'assembly/*.ts', 'assets/images/*')"},
     },
     {"pattern"}, 4},
    {"grep",
     "Search for a literal substring across all text files in the active mod. Returns matching lines with file "
     "paths and line numbers. Use to find function definitions, imports, or usage sites.",
     {
         {"max_hits", "integer", "Max results to return (default unlimited)"},
         {"pattern", "string", "Literal text to search for"},
     },
     {"pattern"}, 5},
    {"compile_mod",
     "Compile an AssemblyScript mod to Wasm. Returns compiler output (errors/warnings). Does NOT run the mod — "
     "use build_and_test for compile+run, or test_mod/load_mod to run after compiling.",
     {
         {"entry_file", "string", "Entry .ts file relative to mod root (e.g. 'assembly/main.ts')"},
     },
     {"entry_file"}, 6},
    {"build_and_test",
     "Compile AND run a mod headlessly for verification. ALWAYS call this after write_file/edit_file to catch "
     "errors immediately. Returns compiler output + a rendered screenshot of the first frames. If compilation "
     "fails, returns the error so you can fix it.",
     {
         {"entry_file", "string", "Entry .ts file (e.g. 'assembly/main.ts')"},
         {"frames", "integer", "Number of frames to run (default 60)"},
         {"keys", "string", visual_test_keys_text},
     },
     {"entry_file"}, 7},
    {"test_mod",
     "Run an already-compiled .wasm mod headlessly. Use when you've already compiled and just want to re-test "
     "without recompiling.",
     {
         {"frames", "integer", "Number of frames to run (default 60)"},
         {"keys", "string", visual_test_keys_text},
         {"wasm_path", "string", "Path to .wasm file (e.g. 'build/mymod.wasm')"},
     },
     {"wasm_path"}, 8},
    {"run_commands",
     "Execute a sequence of REPL commands against the live game engine. Use this to interact with the running "
     "game, navigate menus, test gameplay, and capture screenshots. Commands are newline-separated.",
     {
         {"commands", "string", "Newline-separated commands. Available: tick [n], settle-assets [max_frames], "
                                "click <x> <y>, mouse <x> <y>, mousedown/mouseup <x> <y>, wheel <dy>, type "
                                "<text>, enter, esc, backspace, tab, up, down, key <hex>, press <idx>, tilde, "
                                "screenshot [path], show, line <row>, state, sleep <ms>"},
     },
     {"commands"}, 0},
    {"load_mod",
     "Load a compiled .wasm mod into the running game for live testing. The mod will start executing immediately. "
     "Only call this AFTER build_and_test confirms the mod compiles and renders correctly.",
     {
         {"wasm_path", "string", "Path to .wasm file to load"},
     },
     {"wasm_path"}, 9},
    {"show_image",
     "Display an image inline in the chat so you can examine it. Use after build_and_test to review rendered "
     "output, or to inspect assets.",
     {
         {"path", "string", "Path to image file relative to mod root (e.g. 'assets/images/hero.jxl')"},
     },
     {"path"}, 11},
    {"list_assets",
     "List available assets in the active mod (images, fonts, sounds). Returns paths that can be used with "
     "loadTexture(), sound_load(), etc. at runtime.",
     {
         {"category", "string", "Filter by type: 'images', 'fonts', 'sounds', or omit for all"},
     },
     {}, 12},
    {"list_mods",
     "List all mod folders. The active mod is marked with '*'. Use to discover available mods before switching "
     "with set_active_mod.",
     {},
     {}, 17},
    {"new_mod",
     "Create a new mod folder with env.ts + tsconfig.json scaffolding, and switch to it. The new mod becomes the "
     "active mod for all subsequent operations.",
     {
         {"name", "string", "Mod folder name (alphanumeric, hyphens, underscores only)"},
     },
     {"name"}, 18},
    {"set_active_mod",
     "Switch to a different mod. All file, compile, and git operations will then target that mod's directory.",
     {
         {"name", "string", "Name of an existing mod (see list_mods)"},
     },
     {"name"}, 19},
    {"git_status",
     "Show what changed in the active mod since the last commit. Lines start with 'A ' (added), 'M ' (modified), "
     "'D ' (deleted). Returns '(clean)' if nothing changed. Run this before git_commit to confirm there's "
     "something to commit.",
     {},
     {}, 13},
    {"git_commit",
     "Snapshot the active mod's entire directory as a commit. There is no staging area — all files are always "
     "included. Call this at the end of every turn where you made changes. Completed todo items are automatically "
     "cleared.",
     {
         {"message", "string", "Short imperative commit message (e.g. 'Add player movement and collision')"},
     },
     {"message"}, 14},
    {"git_log",
     "Show recent commits for the active mod, newest first. Format: '<short-hash> <message>'. Use to understand "
     "what work has already been done.",
     {
         {"max_count", "integer", "Number of commits to show (default 20)"},
     },
     {}, 15},
    {"git_diff",
     "Show a unified diff of all changes in the active mod since the last commit. Returns '(no changes)' when "
     "clean. Use to review your work before committing.",
     {},
     {}, 16},
    {"todo_add",
     "Add tasks to your plan. Call this FIRST before doing any work — break the task into concrete steps. The "
     "user sees the todo list in a persistent overlay. Returns the updated list with IDs.",
     {
         {"tasks", "string", "Newline-separated task descriptions (e.g. 'Create player class\\nAdd movement "
                             "input\\nAdd collision detection')"},
     },
     {"tasks"}, 30},
    {"todo_start",
     "Mark a task as in-progress. Call this BEFORE you begin each step so the user can see what you're currently "
     "working on. Only one task can be in-progress at a time.",
     {
         {"id", "integer", "Task ID to mark as in-progress"},
     },
     {"id"}, 31},
    {"todo_done",
     "Mark tasks as completed by their ID. Call this immediately when you finish each step — the user sees "
     "progress in real time.",
     {
         {"ids", "string", "Comma-separated task IDs to mark done (e.g. '1,3')"},
     },
     {"ids"}, 32},
    {"todo_list",
     "Show the current todo list with each item's status (pending or done).",
     {},
     {}, 33},
    {"image_transform",
     "Apply image processing to an asset. Operations: resize, crop, flip, vflip, rotate, blur, brighten, "
     "contrast, grayscale, invert, exposure, gamma, threshold, sobel, median, stretch_contrast, transpose.",
     {
         {"input_path", "string", "Input image path relative to mod (e.g. 'assets/images/hero.jxl')"},
         {"operation", "string", "Operation name (e.g. 'resize', 'rotate', 'blur', 'grayscale')"},
         {"output_path", "string", "Output path (omit to overwrite input)"},
         {"params", "object", "Operation params: {\"width\":256,\"height\":256} for resize, {\"angle\":90} for "
                              "rotate, {\"radius\":3} for blur, {\"value\":20} for brighten"},
     },
     {"input_path", "operation"}, 20},
    {"new_service",
     "Create a new service mod under services/<name>/, scaffold env.ts (service flavor) + tsconfig.json + "
     "package.json + assembly/main.ts hello-world, init git, and switch the active scope to it. Service mods are "
     "HTTP backends; they export `handle_request(): i32` and run via run_service.",
     {
         {"name", "string", "Service folder name (alphanumeric, hyphens, underscores only)"},
     },
     {"name"}, 21},
    {"list_services",
     "List all service folders. The active service is marked with '*'. Includes lifecycle state "
     "(stopped/running/crashed) and bound port for running services.",
     {},
     {}, 22},
    {"set_active_service",
     "Switch the agent's active scope to a service. After this, file, compile, edit, and git tools target "
     "services/<name>/ instead of mods/<name>/. Use set_active_mod to switch back.",
     {
         {"name", "string", "Name of an existing service (see list_services)"},
     },
     {"name"}, 23},
    {"build_service",
     "Compile the active (or named) service mod from AssemblyScript to wasm via the bundled asc. Service mods own "
     "their memory — the build script must NOT include --importMemory.",
     {
         {"name", "string", "Service to build (defaults to active service)"},
     },
     {}, 24},
    {"run_service",
     "Start (or hot-reload) a service. Reads the compiled wasm from services/<name>/build/<name>.wasm and binds "
     "the configured port. If it's already running, the module is swapped in under a read-write lock without "
     "dropping in-flight connections.",
     {
         {"name", "string", "Service to start"},
         {"port", "integer", "Override port (default 8787, or pass 0 for ephemeral)"},
     },
     {"name"}, 25},
    {"stop_service",
     "Stop a running service. Closes the listener, joins the worker threads, and frees all in-process state. "
     "Idempotent.",
     {
         {"name", "string", "Service to stop"},
     },
     {"name"}, 26},
    {"service_logs",
     "Read the most recent log lines from a service's ring buffer. Includes guest log_str() output, wasm trap "
     "reasons, panic recoveries, and hot-reload events.",
     {
         {"name", "string", "Service whose logs to read"},
         {"tail", "integer", "Number of most-recent lines to return (default 50, max 1000)"},
     },
     {"name"}, 27},
    {"service_status",
     "Snapshot of every registered service: state, port (if running), and uptime.",
     {},
     {}, 28},
    {"curl",
     "Make an HTTP request from the host and return the response body + status. Useful for testing services you "
     "just started, hitting external APIs from the agent loop, etc.",
     {
         {"body", "string", "Request body (string)"},
         {"headers", "object", "Header name → value map"},
         {"method", "string", "HTTP method (default GET)"},
         {"url", "string", "Full URL (http:// or https://)"},
     },
     {"url"}, 29},
};
// Ties the header's constant to the table, so adding or removing a row without changing
// tool_catalog_size stops the build. tool_name_list also uses that constant as a limit no list of
// named tools can exceed. The place numbers are not covered by this check.
static_assert(std::size(tool_specs) == tool_catalog_size);

// Walks the table once and copies every view into JSON strings, so the result does not depend on
// the table afterwards. Tools keep the order of their rows, while the members of each object are
// sorted by key, because nlohmann's default object is an ordered map.
json make_catalog() {
    json catalog = json::array();
    for (const ToolSpec& spec : tool_specs) {
        // Starts as an explicit empty object because a default json is null: list_files has no
        // parameters and must still get `"properties": {}`.
        json properties = json::object();
        for (const ParamSpec& param : spec.params)
            properties[std::string(param.name)] = {{"description", param.description}, {"type", param.type}};
        // An explicit array for the same reason: a tool such as list_assets, which requires
        // nothing, gets `[]` and not null.
        json required = json::array();
        for (std::string_view name : spec.required) required.push_back(name);
        // nlohmann reads a braced list as an object when every element is a pair that starts with
        // a string, so each member must stay in the {"key", value} form; one element of another
        // shape would turn the whole list into an array. Moving the two locals is fine because
        // both are created anew for the next tool.
        catalog.push_back({{"name", spec.name},
                           {"description", spec.description},
                           {"input_schema", {{"type", "object"}, {"properties", std::move(properties)},
                                             {"required", std::move(required)}}}});
    }
    return catalog;
}

// The names of the first `count` tools our texts name, in their order.
std::string named_tools(size_t count) {
    // Pointers are enough here: the table is static and constant, so sorting them leaves the
    // catalog's own order alone.
    std::vector<const ToolSpec*> named;
    for (const ToolSpec& spec : tool_specs)
        if (spec.named_at != 0) named.push_back(&spec);
    // std::sort does not keep equal elements in order, so two tools sharing a place could come out
    // either way round. The places in the table are distinct, which makes the order certain.
    std::sort(named.begin(), named.end(), [](const ToolSpec* a, const ToolSpec* b) { return a->named_at < b->named_at; });
    std::string list;
    // `count` limits positions in the sorted list and is not compared with named_at, so the two
    // agree only while the places run from 1 without a gap. If place 5 were dropped, the first 20
    // would reach as far as new_service at 21. A count above the number of named tools simply
    // yields them all.
    for (size_t i = 0; i < named.size() && i < count; ++i) {
        if (i > 0) list += ", ";
        list += named[i]->name;
    }
    return list;
}

// Reads a text member without throwing: a missing member or one of another type gives the
// fallback, where get<std::string> on a number would throw. An empty string counts as present and
// is returned as it is, so a name of "" renders as "" and not as "?".
std::string string_or(const json& value, std::string_view key, std::string_view fallback) {
    const json* member = find_member(value, key);
    return member && member->is_string() ? member->get<std::string>() : std::string(fallback);
}

}  // namespace

// The language runs a local static's initialiser once even when several threads arrive together,
// and the later ones wait for it. Callers get a reference to the one shared catalog, so nothing is
// rebuilt or copied per request.
const json& build_tool_catalog() {
    static const json catalog = make_catalog();
    return catalog;
}

// Both lists are built on the first call, whichever is asked for, and later calls only choose
// between them. Any value other than GameTools selects the longer list.
const std::string& tool_name_list(ToolNames which) {
    static const std::string game_tools = named_tools(game_tool_count);
    // The limit is the full catalog size, 34, but the list has 33 names: run_commands has place 0
    // and named_tools leaves it out.
    static const std::string all_named = named_tools(tool_catalog_size);
    return which == ToolNames::GameTools ? game_tools : all_named;
}

// Writes one line per tool and one indented line per parameter, taking everything from the
// argument. Anything but an array gives an empty string, and an empty array does too.
std::string render_tool_catalog(const json& catalog) {
    std::string out;
    if (!catalog.is_array()) return out;
    for (const json& tool : catalog) {
        // Names and descriptions go in as arguments and never as part of the format string, so
        // braces in them, such as the {"width":256,"height":256} example of image_transform, are
        // printed as they stand.
        fmt::format_to(std::back_inserter(out), "- **{}**: {}\n", string_or(tool, "name", "?"),
                       string_or(tool, "description", ""));
        const json* schema = find_member(tool, "input_schema");
        const json* properties = schema ? find_member(*schema, "properties") : nullptr;
        // The tool's own line is already written, so an entry without a usable schema still
        // appears, just without parameters. The object check matters because items() also accepts
        // arrays and would offer their indexes as keys.
        if (!properties || !properties->is_object()) continue;
        std::vector<std::string> required;
        // `schema` cannot be null here, since `properties` was found through it. A missing or
        // non-array list leaves `required` empty, so every parameter then shows as optional;
        // elements that are not strings are passed over.
        if (const json* listed = find_member(*schema, "required"); listed && listed->is_array())
            for (const json& name : *listed)
                if (name.is_string()) required.push_back(name.get<std::string>());
        // nlohmann's objects iterate in key order.
        for (const auto& [key, property] : properties->items()) {
            // Only keys found in `properties` get a line, so a name that stands in `required`
            // alone never shows up.
            const bool is_required = std::find(required.begin(), required.end(), key) != required.end();
            const std::string description = string_or(property, "description", "");
            // For grep this gives "    - `max_hits` (integer): Max results to return (default
            // unlimited)" and then "    - `pattern` (string, required): Literal text to search
            // for". The colon belongs to the description, so a parameter without one ends at the
            // closing bracket.
            fmt::format_to(std::back_inserter(out), "    - `{}` ({}{}){}\n", key, string_or(property, "type", "any"),
                           is_required ? ", required" : "", description.empty() ? "" : ": " + description);
        }
    }
    return out;
}

}  // namespace quorvane::agent
