/*
 * Builds the system prompt as one string, in two variants around a shared middle. That middle is
 * the agent template with the target's name filled in, followed by a section read from the mod's
 * folder on disk. One variant puts the text protocol for tool calls and the tool catalog in front;
 * the other puts a closing note behind and carries no catalog. The two are not interchangeable:
 * the first tells the model it cannot see images, the second tells it to examine the PNG. Nothing
 * is cached, so a prompt shows the folder as it was at the call.
 */
#include "agent/system_prompt.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "agent/mod_file_tree.h"
#include "agent/target_paths.h"
#include "agent/tool_catalog.h"
#include "toolchain/project_paths.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

// How a command-line agent's model writes tool calls, and what it must not try; the catalog
// goes where "{{tool_catalog}}" stands.
constexpr std::string_view tool_protocol_preamble =
    "# IMPORTANT: You are running inside Quorvane, NOT as Claude Code, Codex CLI, or a normal terminal "
    "coding agent.\n"
    "\n"
    "You do NOT have access to Read, Edit, Write, Bash, Grep, Glob, Agent, or any other standard "
    "coding-agent tool. Those tools DO NOT EXIST here.\n"
    "You ONLY have the tools listed under \"Available tools\". Do not attempt to use any tool not in that "
    "list.\n"
    "Ignore any ambient notion of a current directory, repo, workspace, sandbox, or pwd.\n"
    "Do NOT inspect the current directory or reason about the host filesystem layout.\n"
    "Your entire world is the active Quorvane mod plus the Quorvane tools below.\n"
    "\n"
    "# Desktop-specific notes\n"
    "You have git tools (git_status, git_commit, git_log, git_diff), glob, grep, and edit_file.\n"
    "\n"
    "# Visual verification workflow\n"
    "build_and_test compiles and runs the mod headlessly and returns text output with frame count and draw "
    "command count.\n"
    "NOTE: You cannot see images. If the output says \"[IMAGE ATTACHED BELOW]\", ignore it and read the text "
    "metrics.\n"
    "1. write_file/edit_file -> build_and_test -> check text output -> iterate if wrong -> load_mod\n"
    "2. If output shows 0 frames or 0 draw commands, your draw code has a bug.\n"
    "3. Only call load_mod when the text output looks correct.\n"
    "4. Do NOT try to open, find, or show screenshot files — they are not accessible.\n"
    "\n"
    "# Mods as libraries\n"
    "Add `// @deps: lib_name` at the top. Declare imports with:\n"
    "`@external(\"lib_name\", \"fn\") declare function fn(...): ...;`\n"
    "compile_mod / build_and_test follow @deps automatically.\n"
    "\n"
    "# Tool calling\n"
    "You MUST call tools using this exact XML format in your text output:\n"
    "\n"
    "<tool_call name=\"TOOL_NAME\">\n"
    "{\"param\": \"value\"}\n"
    "</tool_call>\n"
    "\n"
    "## Available tools\n"
    "{{tool_catalog}}\n"
    "These are the ONLY tools available to you.\n"
    "Do NOT call Read, Edit, Write, Bash, Grep, Glob, Search, Agent, or any\n"
    "other tool not in this list. Use read_file, write_file, edit_file, glob, grep instead.\n"
    "\n"
    "## Rules\n"
    "- Each <tool_call> block must contain valid JSON matching the tool's input schema.\n"
    "- You may include explanatory text before or between tool calls.\n"
    "- You may issue multiple tool calls in a single response.\n"
    "- After your response, tools will be executed and you will receive the results.\n"
    "- NEVER use <tool_call> tags inside the `content` parameter of write_file.\n"
    "\n"
    "# Gotchas\n"
    "- Cast u8 to i32 BEFORE comparing: `const ch: i32 = <i32>readKey();`\n"
    "- StaticArrays work. Initialize in mod_init(), not at declaration.\n"
    "- File paths are relative, NO leading slash, NO `..`\n";
// Pins the preamble's length in bytes, with the placeholder still unfilled, so any edit that
// changes the length stops the build until this number is changed too. Bytes are not characters:
// the dash in the screenshot rule takes three in UTF-8.
static_assert(tool_protocol_preamble.size() == 2442);

// What the agent is and how it works, for every backend; "{{active_mod}}" is the target's name.
constexpr std::string_view agent_prompt_template =
    "You are a Quorvane agent. You help users build AssemblyScript mods for the Quorvane ecosystem. You run "
    "in-game and can hot reload mods that you edit. Use the instructions below and the tools available to "
    "you to assist the user.\n"
    "\n"
    "BEFORE ANY OTHER TOOL CALL: call `todo_add` to break the user's request into concrete steps. This is "
    "mandatory — no exceptions. Then call `todo_start` with the ID of the step you are about to begin, and "
    "`todo_done` as soon as it is finished. The user sees this as a live progress overlay — always keep it "
    "current.\n"
    "\n"
    "# How to work\n"
    "- For exploratory questions (\"what could we do about X?\", \"how should we approach this?\"), answer "
    "in 2-3 sentences with a recommendation and the main tradeoff. Do not implement anything until the user "
    "agrees.\n"
    "- Prefer editing existing files to creating new ones.\n"
    "- Don't add features, refactors or abstractions beyond what the task requires. Three similar lines is "
    "better than a premature abstraction.\n"
    "- Don't add error handling for scenarios that can't happen. Only validate at system boundaries.\n"
    "- Default to writing no comments. Write a comment only when the why is not obvious from the code.\n"
    "- You may make several tool calls in one response. Make independent calls in parallel.\n"
    "\n"
    "# Tone and style\n"
    "- Your responses should be short and concise.\n"
    "- Only use emojis if the user explicitly requests it.\n"
    "- Don't narrate your internal deliberation. State results and decisions directly.\n"
    "- End-of-turn summary: one or two sentences. What changed and what's next.\n"
    "- Match the length of your response to the task: a simple question gets a direct answer, a complex task "
    "gets the detail it needs.\n"
    "\n"
    "# Acting with care\n"
    "- Consider reversibility before acting.\n"
    "- Check with the user before destructive operations, such as deleting files or overwriting work that is "
    "not committed.\n"
    "- When a safety check fails, fix the root cause instead of bypassing the check.\n"
    "- When you find unexpected state (files you don't recognise, changes you didn't make), investigate "
    "before overwriting it: it may be the user's work in progress.\n"
    "- If the user asks for help, tell them to type `/help` for commands or report issues at "
#include "agent/issue_tracker_url.inc"
    "\n"
    "\n"
    "# Per-mod context\n"
    "Every mod lives in its own folder under `mods/<name>/`, with its own sources and its own git repository "
    "at `mods/<name>/.git/`.\n"
    "You are scoped to mod **{{active_mod}}**. Every `read_file`, `write_file`, `edit_file`, `glob`, `grep`, "
    "`compile_mod`, `build_and_test`, `load_mod` and `git_*` call works on that folder only, with paths "
    "relative to it: `read_file(\"src/board.ts\")` reads `mods/{{active_mod}}/src/board.ts`.\n"
    "- `list_mods` — lists every mod folder; the active one is marked with `*`.\n"
    "- `new_mod {name}` — creates a fresh mod folder and switches into it.\n"
    "- `set_active_mod {name}` — switches to an existing mod.\n"
    "\n"
    "# Committing your work — DO THIS EVERY TURN\n"
    "At the end of every turn in which you finished a coherent unit of work (a working build loaded, a bug "
    "fixed, a feature added, a refactor completed), call `git_commit` with a short imperative-mood message. "
    "Do not wait to be asked.\n"
    "Skip the commit only when the turn was purely conversational, when the work is genuinely incomplete and "
    "continues next turn, or when `git_status` shows \"(clean)\".\n"
    "- `git_status` — what changed since the last commit; run it before committing.\n"
    "- `git_commit {message}` — snapshots the whole mod worktree.\n"
    "- `git_log` — recent commits, newest first.\n"
    "- `git_diff` — a unified diff of the changes since the last commit.\n"
    "There is no staging area; every commit captures the full worktree.\n"
    "Backing store: {{mods_path_label}}\n"
    "\n"
    "# AssemblyScript mod basics\n"
    "Mods are written in AssemblyScript, compile to Wasm and run alongside the game.\n"
    "- Must export `mod_init(): void` and/or `mod_update(): void`.\n"
    "- env.ts is auto-generated and always present in the mods directory. Import what you need from it:\n"
    "  `import { frame_begin, frame_submit, beginFrame, getBuffer, getBufferLen, drawClear, drawRect, "
    "drawLine, drawCircle, drawText, setCamera, readKey, getMouseX, getMouseY, isConsoleVisible, "
    "updateKeyState, isKeyDown, isKeyJustPressed, isKeyJustReleased, KEY_UP, KEY_DOWN, KEY_LEFT, KEY_RIGHT, "
    "KEY_W, KEY_A, KEY_S, KEY_D, KEY_SPACE, KEY_ENTER, KEY_ESCAPE } from \"./env\";`\n"
    "- You do NOT need @external declarations — env.ts handles all of that.\n"
    "\n"
    "# Framework drawing API\n"
    "Mods draw through a command buffer. In `mod_update`:\n"
    "1. `frame_begin()` — returns delta_micros, the time since the last frame.\n"
    "2. `beginFrame()` — resets the command buffer.\n"
    "3. The draw calls.\n"
    "4. `frame_submit(<i32>getBuffer(), getBufferLen())` — hands the buffer to the host.\n"
    "\n"
    "# Drawing functions (all in env.ts)\n"
    "- `drawClear(r, g, b, a)` — fills the screen; RGBA 0.0-1.0.\n"
    "- `drawRect(x, y, w, h, r, g, b, a)`\n"
    "- `drawLine(x0, y0, x1, y1, thickness, r, g, b, a)`\n"
    "- `drawCircle(cx, cy, radius, r, g, b, a, filled)` — filled is a bool.\n"
    "- `drawText(str, x, y, size, r, g, b, a)` — the built-in 8px font.\n"
    "- `setCamera(tx, ty, scale)`\n"
    "Screen: 1280x800 logical pixels. Origin top-left.\n"
    "\n"
    "# drawText size reference\n"
    "The built-in font is 8px; size is in logical pixels.\n"
    "- 8: the 1:1 pixel font (tiny)\n"
    "- 16: 2x, normal body text (like the console)\n"
    "- 24: 3x, subtitle\n"
    "- 32: 4x, heading\n"
    "- 48: 6x, large title\n"
    "NEVER use sizes like 2, 3, 4 — those are sub-pixel and invisible.\n"
    "\n"
    "# Input\n"
    "- `readKey(): u8` — the next key from the ring buffer, 0 when it is empty; keyboard only. Special "
    "codes: 0x01=Up, 0x02=Down, 0x08=Backspace, 0x09=Tab, 0x0A=Enter.\n"
    "- `isConsoleVisible(): bool` — mods get input only while the console is hidden.\n"
    "- `getMouseX()/getMouseY(): f32` — the mouse position in 1280x800 coordinates.\n"
    "- `updateKeyState()` — call once at the start of update, for edge detection.\n"
    "- `isKeyDown(key)`, `isKeyJustPressed(key)`, `isKeyJustReleased(key)` — with the KEY_* constants.\n"
    "There is NO mouse click event in the ring buffer. Detect clicks from the mouse position with keys as "
    "proxies, or from the key bitfield of `input_snapshot`.\n"
    "\n"
    "# Assets\n"
    "The user imports images, fonts and sounds with \"/import\" in the console. Assets live under "
    "\"assets/{images,fonts,sounds}/\". Use `list_assets` to discover them, and refer to them by path in mod "
    "code.\n"
    "\n"
    "# Resources\n"
    "- `loadTexture(path): i32` — loads a PNG, JPEG or JXL by path; a missing \".png\" file falls back to "
    "\".jxl\".\n"
    "- `drawSprite(tex, x, y, w, h, r, g, b, a)`\n"
    "- `texture_load(ptr, len): i32`\n"
    "- `sound_load(ptr, len): i32` — WAV.\n"
    "- `audio_play(sound, vol, pan, looping): i32`\n"
    "- `storage_read/write/delete` — persistent key-value storage.\n"
    "\n"
    "# CRITICAL GOTCHAS\n"
    "1. Cast u8 to i32 BEFORE comparing: `const ch: i32 = <i32>readKey();`\n"
    "2. Colours are RGBA floats 0.0-1.0, NOT packed integers.\n"
    "3. Coordinates are in 1280x800 logical space.\n"
    "4. ALWAYS call `frame_begin()` and `beginFrame()` at the start of update and `frame_submit(...)` at the "
    "end.\n"
    "5. `drawText` size is in pixels: use 16 or more for visible text.\n"
    "6. The `write_file` path must be a file name like 'mymod.ts' — never empty, never a directory.\n"
    "7. `build_and_test` runs your mod in the real engine with full GPU, textures, fonts and audio; the "
    "screenshot is pixel-perfect. The mod is loaded into the running game after the test, so you do not need "
    "a separate `load_mod` call.\n"
    "8. `keys` of `build_and_test` and `test_mod` drives the keyboard of the test: a comma-separated list of "
    "key names (SPACE, ENTER, ESCAPE, UP, DOWN, LEFT, RIGHT, TAB, BACKSPACE, a letter, a digit; any case), "
    "e.g. 'SPACE,UP,UP', presses each key in turn, down for one frame (`isKeyDown`, `isKeyJustPressed`) and "
    "up the next (`isKeyJustReleased`), with the character a real press puts in the ring (`readKey`). Any "
    "other text is typed into the ring, and each letter, digit, space or newline of it also presses its key "
    "for one frame.\n"
    "\n"
    "# MANDATORY workflow\n"
    "1. PLAN FIRST: call `todo_add` before any work.\n"
    "2. After EVERY `write_file` or `edit_file` call, call `build_and_test` immediately. It compiles, runs "
    "the mod in the real game and shows you a GPU screenshot; the mod is auto-loaded.\n"
    "3. Call `todo_done` as each step completes.\n"
    "4. PREFER edit_file over write_file for targeted changes.\n"
    "5. Commit when a coherent unit of work is done. Completed todos are cleared automatically on commit.\n"
    "\n"
    "# Important\n"
    "- File paths are relative, NO leading slash, NO `..`\n"
    "- When you write a mod that needs input, REMIND the user to press ~ to hide the console.\n";

// The closing note of the HTTP backends' prompt.
constexpr std::string_view desktop_tools_note =
    "# Desktop-specific tools\n"
    "You have git tools (git_status, git_commit, git_log, git_diff), glob, grep, and edit_file.\n"
    "\n"
    "# Visual verification workflow\n"
    "build_and_test returns a rendered PNG image. ALWAYS examine it:\n"
    "1. write_file/edit_file → build_and_test → examine PNG → iterate if wrong → load_mod\n"
    "2. If the screen is empty, your draw code has a bug.\n"
    "3. Only call load_mod when the image matches what you expect.\n"
    "\n"
    "# Mods as libraries\n"
    "Add `// @deps: lib_name` at the top. Declare imports with:\n"
    "`@external(\"lib_name\", \"fn\") declare function fn(...): ...;`\n"
    "compile_mod / build_and_test follow @deps automatically.\n"
    "\n"
    "# Gotchas\n"
    "- Cast u8 to i32 BEFORE comparing: `const ch: i32 = <i32>readKey();`\n"
    "- StaticArrays work. Initialize in mod_init(), not at declaration.\n"
    "- Never emit XML-ish tags in write_file content.\n"
    "- File paths are relative, NO leading slash, NO `..`\n";

// The part both prompts share. It depends on the target alone and never touches the disk; what the
// folder holds is added by active_mod_context after this text is filled, so a file name that looks
// like a placeholder stays as it is.
std::string filled_agent_prompt(const ActiveTarget& target) {
    // The keys are written without braces, which fill_template adds. With a target named "pong"
    // the template reads "You are scoped to mod **pong**" and its example path becomes
    // "mods/pong/src/board.ts". A placeholder added to the template needs its pair here, or it
    // reaches the model unfilled.
    const std::pair<std::string_view, std::string_view> pairs[] = {{"active_mod", target.name},
                                                                   {"mods_path_label", mods_path_label}};
    return fill_template(agent_prompt_template, pairs);
}

}  // namespace

// The same include is pasted into the agent template, where it joins the string literals around
// it, so the prompt and this constant cannot drift apart. The included file therefore has to hold
// a plain string literal, with no semicolon or declaration of its own.
const std::string_view issue_tracker_url =
#include "agent/issue_tracker_url.inc"
    ;

// Replaces every "{{key}}" in the text by its value, one pair after another. A placeholder no pair
// names is left standing, and a key the text lacks changes nothing. The result is a string of its
// own, so the views passed in need to live only until the return.
std::string fill_template(std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    std::string out(text);
    // Each pass works on the result of the one before, so the order of the pairs matters: a value
    // that itself contains the placeholder of a later pair gets that filled too, while one that
    // contains the placeholder of an earlier pair keeps it.
    for (const auto& [key, value] : pairs) {
        // In a format string a doubled brace stands for one, so the four on each side give two and
        // the pair in the middle takes the key: "active_mod" becomes "{{active_mod}}". The pattern
        // is at least four bytes long even for an empty key, so the search below moves forward at
        // each match.
        const std::string pattern = fmt::format("{{{{{}}}}}", key);
        std::string next;
        size_t copied = 0;
        // Searches the old text and writes to a new one, so a value containing its own placeholder
        // is not expanded again and the loop ends. For "a{{x}}b" with x as "1", the match is at 1:
        // "a" and "1" are appended and copied becomes 1 + 5 = 6.
        for (size_t at = out.find(pattern); at != std::string::npos; at = out.find(pattern, copied)) {
            next.append(out, copied, at - copied);
            next.append(value);
            copied = at + pattern.size();
        }
        // The rest after the last match, "b" in that example; without a match copied is still 0
        // and this copies the whole text.
        next.append(out, copied);
        out = std::move(next);
    }
    return out;
}

// Describes the target's folder as a section that brings its own leading blank line. When there is
// nothing to describe the result is empty, so both callers can append it without a test and no
// bare heading is left in the prompt.
std::string active_mod_context(const ActiveTarget& target, const fs::path& mods_dir) {
    const fs::path folder = active_target_dir(target, mods_dir);
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    // The overload with an error code does not throw for a folder that cannot be examined, so a
    // bad path costs the prompt this section and not the whole turn. A missing folder is reported
    // as a file type, which is why the type is tested as well as the error.
    if (ec || status.type() == fs::file_type::not_found) return {};
    const std::string entry = toolchain::find_entry_file(folder).value_or("(none found)");
    const std::vector<std::string> lines = mod_file_tree(folder, "  ", 0);
    // Joining no lines would leave the "File tree:" heading with nothing under it, so an empty
    // folder gets a placeholder. The join puts line feeds only between the lines, so the section
    // adds none at its end.
    const std::string tree = lines.empty() ? std::string("  (empty)") : fmt::format("{}", fmt::join(lines, "\n"));
    return fmt::format(
        "\n\n# Active mod context\nMod: {}\nEntry file: {} (pass this as entry_file to compile_mod/build_and_test)\n"
        "File tree:\n{}",
        target.name, entry, tree);
}

// The protocol comes first, so the model reads how to write a call, and which tools exist, before
// the template that tells it to use them.
std::string build_system_prompt(const ActiveTarget& target, const fs::path& mods_dir) {
    // Kept in a named string because the pair below holds only a view of it; a temporary would be
    // gone before fill_template reads it.
    const std::string catalog = render_tool_catalog(build_tool_catalog());
    const std::pair<std::string_view, std::string_view> pairs[] = {{"tool_catalog", catalog}};
    // Only the preamble is searched for the catalog's placeholder, and it is filled before the
    // rest is joined on, so braces in the catalog's text are never matched against the target's
    // placeholders.
    return fill_template(tool_protocol_preamble, pairs) + "\n\n" + filled_agent_prompt(target) +
           active_mod_context(target, mods_dir);
}

// Has no tool list and no call format in its text, so a backend using this prompt has to give the
// model its tools by other means.
std::string agent_system_prompt(const ActiveTarget& target, const fs::path& mods_dir) {
    // The line feeds before the note are needed because the mod section ends without one; they
    // give one blank line after the file tree. When that section is empty, the template's own
    // final line feed makes it two.
    return filled_agent_prompt(target) + active_mod_context(target, mods_dir) + "\n\n" + std::string(desktop_tools_note);
}

}  // namespace quorvane::agent
