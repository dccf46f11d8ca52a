/*
 * Holds two tables of `env` functions, one for mods and one for services, and turns a row of them
 * into AssemblyScript declaration text. The row builders run once, on the first call of
 * guest_functions, and later calls return the same vectors. A caller picks a table, walks it or
 * looks a name up in it, and passes a row to render_declaration, which takes type names from
 * guest_type_name and wraps long conventions with wrapped_comment. Nothing changes the tables
 * after they are built, so references and pointers to their rows stay valid until the program's
 * static objects are destroyed.
 */
#include "host/guest_interface.h"

namespace quorvane::host {

namespace {

// Short names for the table rows below. F64 has none because no row uses it. Guest pointers,
// lengths and handles are all I32, since a guest address is 32 bits wide.
constexpr GuestType I32 = GuestType::I32;
constexpr GuestType I64 = GuestType::I64;
constexpr GuestType F32 = GuestType::F32;

// Lines of env.ts stay within this many characters where the declaration allows it.
constexpr size_t line_width_chars = 100;

// What both texts declare the same way.
GuestFunction abort_row(std::string_view section) {
    // The two tables differ only in the section: the mods file this row under "Required imports",
    // while the services pass an empty section, which puts it before the first heading. The empty
    // convention means it is rendered without a doc comment.
    return {section, "abort", {{"msg", I32}, {"file", I32}, {"line", I32}, {"col", I32}}, {}, ""};
}
GuestFunction log_i32_row(std::string_view section, std::string_view convention) {
    // The signature is shared so that the two tables cannot drift apart; only the section and the
    // convention come from the caller. The mods pass an empty convention, the services a sentence.
    return {section, "log_i32", {{"val", I32}}, {}, convention};
}

std::vector<GuestFunction> mods_rows() {
    // The rows store views, not copies, of these titles. That works because the views point at
    // string literals, which outlive this function; a title built in a local std::string would
    // leave the table with dangling views.
    constexpr std::string_view required = "Required imports", lifecycle = "Framework lifecycle",
                               resources = "Resources", performance = "Performance", fonts = "Fonts",
                               shaders = "Shaders", storage = "Storage (key-value persistence)",
                               platform = "Platform", http = "Outbound HTTP (async-handle)",
                               ws = "Outbound WebSocket (async-handle)";
    // Each row follows the member order of GuestFunction: section, name, parameters, result,
    // convention. An empty pair of braces therefore means "no parameters" in the third place and
    // "void" in the fourth: frame_begin has `{}, I64`, frame_reuse has `{}, {}`. The order of the
    // rows is the declaration order, so a new function belongs beside the others of its section. A
    // convention split over several literals is joined without a separator, so each piece but the
    // last needs its own trailing space.
    return {
        abort_row(required),
        log_i32_row(required, ""),
        {lifecycle, "frame_begin", {}, I64, "Microseconds since the last frame. Call at the start of mod_update."},
        {lifecycle, "frame_submit", {{"ptr", I32}, {"len", I32}}, {},
         "Submits the command buffer. Call at the end of mod_update."},
        {lifecycle, "frame_reuse", {}, {},
         "Nothing changed: the host draws the kept buffer again. Use instead of frame_submit, never both in one "
         "frame."},
        {resources, "texture_load", {{"ptr", I32}, {"len", I32}}, I32,
         "Image bytes (PNG/JPEG/JXL). Returns a texture handle."},
        {resources, "texture_load_file", {{"path_ptr", I32}, {"path_len", I32}}, I32,
         "Path relative to the mods repository. Returns a handle at once; 0 = failed."},
        {resources, "font_load_file", {{"path_ptr", I32}, {"path_len", I32}}, I32,
         "A TTF/OTF file from the mod's files. Returns a font handle; 0 when absent."},
        {resources, "asset_prefetch", {{"path_ptr", I32}, {"path_len", I32}}, {}, "A hint only."},
        {resources, "texture_free", {{"handle", I32}}, {}, ""},
        {resources, "texture_info", {{"handle", I32}, {"out_ptr", I32}}, {}, "Writes width and height as two u32."},
        {resources, "texture_swapped_count", {}, I32, "Textures swapped in during the last frame."},
        {resources, "textures_pending", {}, I32, "Loads requested and not yet visible."},
        {resources, "texture_set_filter", {{"handle", I32}, {"mode", I32}}, {}, "0 linear, 1 nearest."},
        {resources, "render_target_create", {{"w", I32}, {"h", I32}}, I32, "Returns a handle usable as a texture."},
        {resources, "render_target_free", {{"handle", I32}}, {}, ""},
        {resources, "sound_load", {{"ptr", I32}, {"len", I32}}, I32, "Returns a sound handle."},
        {resources, "sound_load_file", {{"path_ptr", I32}, {"path_len", I32}}, I32, "Path relative to the active mod."},
        {resources, "sound_free", {{"handle", I32}}, {}, ""},
        {resources, "audio_play", {{"sound", I32}, {"vol", F32}, {"pan", F32}, {"looping", I32}}, I32,
         "Returns a voice handle."},
        {resources, "audio_play_pan_slide",
         {{"sound", I32}, {"vol", F32}, {"startPan", F32}, {"endPan", F32}, {"durationMs", I32}, {"looping", I32}},
         I32, "Linear pan slide with equal-power stereo. Returns a voice handle."},
        {resources, "audio_stop", {{"sound", I32}}, {}, "Stops all voices of the sound."},
        {resources, "audio_set_volume", {{"sound", I32}, {"vol", F32}}, {}, "0.0 to 1.0."},
        {resources, "audio_pause", {{"voice", I32}}, {}, ""},
        {resources, "audio_resume", {{"voice", I32}}, {}, ""},
        {resources, "audio_set_pitch", {{"voice", I32}, {"pitch", F32}}, {}, "1.0 = normal."},
        {resources, "audio_is_playing", {{"voice", I32}}, I32, "1 yes, 0 no."},
        {resources, "audio_master_volume", {{"vol", F32}}, {}, "0.0 to 1.0."},
        {resources, "clipboard_write_text", {{"ptr", I32}, {"len", I32}}, I32, "UTF-8 text."},
        {resources, "xr_haptic", {{"hand", I32}, {"intensity", F32}, {"millis", I32}}, {},
         "hand 0 left, 1 right; does nothing without a headset session."},
        {resources, "keyboard_set_active", {{"active", I32}}, {}, "1 focus gained, 0 lost; does nothing on the desktop."},
        {resources, "keyboard_set_field", {{"purpose", I32}, {"has_prev", I32}, {"has_next", I32}}, {},
         "purpose 0 text, 1 username, 2 current password, 3 new password, 4 email, 5 numeric."},
        {resources, "keyboard_form_begin", {}, {}, ""},
        {resources, "keyboard_form_field", {{"purpose", I32}}, {}, ""},
        {resources, "keyboard_form_commit", {{"focused_index", I32}}, {}, ""},
        {resources, "keyboard_set_focus", {{"index", I32}}, {}, ""},
        {resources, "keyboard_poll_focus", {}, I32, "-1 when unchanged (always on the desktop)."},
        {resources, "share_text", {{"ptr", I32}, {"len", I32}}, I32,
         "At most 16 KiB, no NUL bytes. 0 unavailable, 1 copied, 2 queued."},
        {resources, "url_param", {{"keyPtr", I32}, {"keyLen", I32}, {"outPtr", I32}, {"outCap", I32}}, I32,
         "Byte length, or -1."},
        {performance, "host_activity", {}, I32, "Bit 0: foreground. The upper bits change on each lifecycle transition."},
        {performance, "host_paste_read", {{"out_ptr", I32}, {"out_cap", I32}}, I32,
         "0 none; a negative length means: retry with a larger buffer."},
        {performance, "host_is_web", {}, I32, "1 in the browser runtime, else 0."},
        {performance, "perf_budget", {}, F32, "Fraction of the 16.7 ms frame budget."},
        {performance, "perf_stats", {{"out_ptr", I32}, {"out_cap", I32}}, I32, "Bytes written."},
        {fonts, "font_free", {{"handle", I32}}, {}, ""},
        {fonts, "measure_text", {{"handle", I32}, {"size", F32}, {"str_ptr", I32}, {"str_len", I32}}, F32,
         "Width in pixels."},
        {fonts, "font_metrics", {{"handle", I32}, {"size", F32}, {"out_ptr", I32}}, {},
         "Writes advance width, line height and ascent as f32."},
        {fonts, "font_get_builtin", {{"id", I32}}, I32,
         "0 monospace, 1 chunky display, 2 body text (slashed zero), 3 and 4 two display faces; 0 when invalid."},
        {shaders, "shader_compile", {{"wgsl_ptr", I32}, {"wgsl_len", I32}, {"err_ptr", I32}, {"err_cap", I32}}, I32,
         "Returns a handle, or 0 with the error written to err_ptr."},
        {shaders, "shader_get_builtin", {{"id", I32}}, I32, "0 = the default sprite shader."},
        {shaders, "shader_free", {{"handle", I32}}, {}, ""},
        {shaders, "compute_shader_compile",
         {{"wgsl_ptr", I32}, {"wgsl_len", I32}, {"err_ptr", I32}, {"err_cap", I32}}, I32,
         "WGSL with a compute entry point `main` over the compute bindings. Returns a handle, or 0 with the error "
         "written to err_ptr."},
        {shaders, "compute_shader_free", {{"handle", I32}}, {}, ""},
        {shaders, "compute_texture_free", {{"handle", I32}}, {}, "Its GPU copy goes after the frame."},
        {storage, "storage_read", {{"key_ptr", I32}, {"key_len", I32}, {"out_ptr", I32}, {"out_cap", I32}}, I32,
         "Bytes written; -1 absent; -2 access, I/O or buffer error."},
        {storage, "storage_write", {{"key_ptr", I32}, {"key_len", I32}, {"val_ptr", I32}, {"val_len", I32}}, I32,
         "0 ok, -1 error."},
        {storage, "storage_delete", {{"key_ptr", I32}, {"key_len", I32}}, I32, "0 ok, -1 not found."},
        {platform, "window_size", {{"out_ptr", I32}}, {}, "Writes width u32, height u32 and dpi scale f32."},
        {platform, "host_return_to_menu", {}, {}, "Back to the games menu after this frame."},
        {platform, "guest_log", {{"level", I32}, {"ptr", I32}, {"len", I32}}, {},
         "0 trace, 1 debug, 2 info, 3 warn, 4 and above error."},
        {platform, "time_now_micros", {}, I64, "Microseconds since the epoch."},
        {platform, "random_bytes", {{"out_ptr", I32}, {"len", I32}}, I32, "0 to 65,536 bytes. 0 ok, -1 error."},
        {platform, "host_platform", {}, I32, "0 desktop, 1 web, 2 iOS, 3 Android."},
        {platform, "local_datetime", {{"out_ptr", I32}}, I32, "Writes six i32: year, month, day, hour, minute, second."},
        {platform, "local_datetime_epoch_ms",
         {{"year", I32}, {"month", I32}, {"day", I32}, {"hour", I32}, {"minute", I32}, {"second", I32},
          {"millisecond", I32}, {"out_ptr", I32}},
         I32, "Writes 8-byte epoch milliseconds. 1 ok, 0 failure; years -9999 to 9999."},
        {platform, "input_snapshot", {{"out_ptr", I32}, {"out_cap", I32}}, I32,
         "48 bytes (32 key bytes, mouse x and y f32, pad, wheel f32); 0 when out_cap is too small."},
        {http, "http_fetch_start",
         {{"method_ptr", I32}, {"method_len", I32}, {"url_ptr", I32}, {"url_len", I32}, {"body_ptr", I32},
          {"body_len", I32}, {"headers_ptr", I32}, {"headers_len", I32}},
         I32, "Handle > 0, 0 on bad input. Headers as a JSON object of strings."},
        {http, "http_fetch_poll", {{"handle", I32}, {"out_status_ptr", I32}, {"out_body_ptr", I32}, {"out_body_cap", I32}},
         I32, "0 pending, 1 done (body buffer = i32 length, then the bytes), -1 error."},
        {http, "http_fetch_close", {{"handle", I32}}, {}, "Frees the slot."},
        {ws, "ws_open", {{"url_ptr", I32}, {"url_len", I32}, {"headers_ptr", I32}, {"headers_len", I32}}, I32,
         "Handle > 0, 0 on bad input; ws:// or wss:// only."},
        {ws, "ws_poll", {{"handle", I32}, {"out_kind_ptr", I32}, {"out_data_ptr", I32}, {"out_data_cap", I32}}, I32,
         "The event kind, or -1 on a memory layout error. A taken event is gone even then, and a message longer "
         "than the buffer is cut; a buffer of 4 + 4 MiB (the message cap) never cuts."},
        {ws, "ws_send_text", {{"handle", I32}, {"ptr", I32}, {"len", I32}}, I32, "0 accepted, -1 closed or unknown."},
        {ws, "ws_close", {{"handle", I32}, {"code", I32}, {"reason_ptr", I32}, {"reason_len", I32}}, {},
         "Starts the close handshake."},
        {ws, "ws_drop", {{"handle", I32}}, {}, "Releases the slot."},
    };
}

std::vector<GuestFunction> services_rows() {
    // As in the mods' table, these views must point at string literals, because the rows keep them
    // after the function returns.
    constexpr std::string_view request = "Request accessors", response = "Response builders", kv = "KV persistence",
                               sql = "SQL (SQLite, per-service)", http = "Outbound HTTP (service-side, synchronous)",
                               env = "env_get", utility = "Utility";
    // A name that also occurs in the mods' table need not have the same convention. random_bytes
    // takes the same parameters in both, but reports success as 0 to a mod and as the length to a
    // service, so a row from one table must not stand in for the other. HTTP differs in shape as
    // well: the mods start, poll and close a handle, while a service makes one blocking call with
    // the output pointers among its eleven parameters.
    return {
        abort_row(""),
        {request, "req_method_len", {}, I32, ""},
        {request, "req_method", {{"out_ptr", I32}, {"out_cap", I32}}, I32, ""},
        {request, "req_path_len", {}, I32, ""},
        {request, "req_path", {{"out_ptr", I32}, {"out_cap", I32}}, I32, ""},
        {request, "req_body_len", {}, I32, ""},
        {request, "req_body_read", {{"offset", I32}, {"out_ptr", I32}, {"len", I32}}, I32,
         "Bytes written (at most len), 0 at the end, -1 on a bounds error."},
        {request, "req_header", {{"name_ptr", I32}, {"name_len", I32}, {"out_ptr", I32}, {"out_cap", I32}}, I32,
         "The name is compared case-insensitively; -1 when missing."},
        {request, "req_header_len", {{"name_ptr", I32}, {"name_len", I32}}, I32, "-1 when absent."},
        {response, "res_set_status", {{"code", I32}}, {}, ""},
        {response, "res_set_header", {{"name_ptr", I32}, {"name_len", I32}, {"val_ptr", I32}, {"val_len", I32}}, {}, ""},
        {response, "res_body_write", {{"ptr", I32}, {"len", I32}}, {}, "Appends; call repeatedly to stream."},
        {kv, "kv_get", {{"key_ptr", I32}, {"key_len", I32}, {"out_ptr", I32}, {"out_cap", I32}}, I32, ""},
        {kv, "kv_get_len", {{"key_ptr", I32}, {"key_len", I32}}, I32, "-1 when absent."},
        {kv, "kv_set", {{"key_ptr", I32}, {"key_len", I32}, {"val_ptr", I32}, {"val_len", I32}}, I32, "0 ok, -1 failure."},
        {kv, "kv_delete", {{"key_ptr", I32}, {"key_len", I32}}, I32, "1 removed, 0 absent, -1 error."},
        {kv, "kv_list", {{"prefix_ptr", I32}, {"prefix_len", I32}, {"out_ptr", I32}, {"out_cap", I32}}, I32,
         "A JSON array of the keys with the prefix."},
        {kv, "kv_list_len", {{"prefix_ptr", I32}, {"prefix_len", I32}}, I32, "Byte length of that JSON."},
        {sql, "sql_exec", {{"sql_ptr", I32}, {"sql_len", I32}, {"params_ptr", I32}, {"params_len", I32}}, I32,
         "Rows affected, -1 on an error."},
        {sql, "sql_query",
         {{"sql_ptr", I32}, {"sql_len", I32}, {"params_ptr", I32}, {"params_len", I32}, {"out_ptr", I32},
          {"out_cap", I32}},
         I32, "A JSON array of row arrays: bytes written (or the size needed), -1 on an error."},
        {http, "http_fetch",
         {{"method_ptr", I32}, {"method_len", I32}, {"url_ptr", I32}, {"url_len", I32}, {"body_ptr", I32},
          {"body_len", I32}, {"headers_ptr", I32}, {"headers_len", I32}, {"out_status_ptr", I32},
          {"out_body_ptr", I32}, {"out_body_cap", I32}},
         I32, "Blocks until the response is in. Body buffer = i32 length, then the bytes. 1 ok."},
        {env, "env_get", {{"key_ptr", I32}, {"key_len", I32}, {"out_ptr", I32}, {"out_cap", I32}}, I32, ""},
        {env, "env_get_len", {{"key_ptr", I32}, {"key_len", I32}}, I32, "-1 when absent."},
        {utility, "log_str", {{"level", I32}, {"ptr", I32}, {"len", I32}}, {}, "0 trace, 1 debug, 2 info, 3 warn, 4 error."},
        log_i32_row(utility, "For game-rule code compiled into a service."),
        {utility, "time_now_ms", {}, I64, "Milliseconds since the epoch."},
        {utility, "random_bytes", {{"out_ptr", I32}, {"len", I32}}, I32, "At most 65,536 bytes: len, or -1."},
        {utility, "is_fixture", {}, I32, "True only in fixture runs, never for network requests."},
    };
}

// Words of `text` on lines of at most `width` characters after `prefix`.
std::string wrapped_comment(std::string_view text, std::string_view prefix, size_t width) {
    // `out` collects finished lines, each with its prefix and line feed; `line` holds the words of
    // the current one without the prefix, which is why the width test adds the prefix's size
    // separately.
    std::string out;
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        // Only a space separates words. A line feed inside the text would count as part of a word
        // and be copied as it is, starting an output line without the prefix, so conventions have
        // to be written without one.
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(at, end - at);
        // Steps over the space. After the last word this is one past the end of the text, which
        // the loop condition accepts as finished.
        at = end + 1;
        // The 1 is the space that would join the word to the line. With the prefix " * " and a
        // width of 100, a line of 94 characters still takes a word of 2 (3 + 94 + 1 + 2 = 100),
        // but a word of 3 starts a new line. The test for an empty line lets a word longer than
        // the width stand alone on an overlong line instead of first emitting an empty one.
        if (!line.empty() && prefix.size() + line.size() + 1 + word.size() > width) {
            out += prefix;
            out += line;
            out += '\n';
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    // The loop writes a line out only when the next word does not fit, so the last line is still
    // pending here. For an empty text there is none and the result is empty.
    if (!line.empty()) {
        out += prefix;
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace

std::string_view guest_type_name(GuestType type) {
    // There is no default case, so a compiler that checks enum switches can warn when a new
    // GuestType is left out.
    switch (type) {
        case GuestType::I32: return "i32";
        case GuestType::I64: return "i64";
        case GuestType::F32: return "f32";
        case GuestType::F64: return "f64";
    }
    // Reached only with a value outside the four enumerators, which an enum with a fixed
    // underlying type can hold; it is then named like an I32.
    return "i32";
}

const std::vector<GuestFunction>& guest_functions(GuestText text) {
    // Both tables are built on the first call, whichever text is asked for. Initialization of
    // function-local statics is thread-safe, so concurrent first calls build them once.
    static const std::vector<GuestFunction> mods = mods_rows();
    static const std::vector<GuestFunction> services = services_rows();
    return text == GuestText::Mods ? mods : services;
}

const GuestFunction* find_guest_function(GuestText text, std::string_view name) {
    // A linear search by exact, case-sensitive name. The returned pointer refers to an element of
    // the static vector, so the caller must not free it and may keep it.
    for (const auto& f : guest_functions(text))
        if (f.name == name) return &f;
    return nullptr;
}

std::string render_declaration(const GuestFunction& f) {
    std::string out;
    // A function without a convention gets no doc comment at all, not an empty one. The text is
    // inserted without escaping, so a convention must not contain the characters that close a
    // block comment.
    if (!f.convention.empty()) {
        // The delimiters take 7 characters, so a convention of up to 93 stays on one line. The one
        // of frame_reuse has 108 and becomes a block, whose first text line fills exactly 100
        // characters and whose second holds the last two words.
        std::string one_line = "/** " + std::string(f.convention) + " */";
        if (one_line.size() <= line_width_chars) out += one_line + "\n";
        else out += "/**\n" + wrapped_comment(f.convention, " * ", line_width_chars) + " */\n";
    }
    // The import name and the declared name are both taken from `f.name`, so a guest calls the
    // function by the name the host defines it under. The module is `env` for both tables.
    out += "@external(\"env\", \"" + std::string(f.name) + "\")\n";
    std::string result = f.result ? std::string(guest_type_name(*f.result)) : "void";
    std::string head = "export declare function " + std::string(f.name) + "(";
    std::string params;
    // The parameters are joined on one line before it is known whether they fit; the broken form
    // below does not reuse this string, because its separators differ.
    for (size_t i = 0; i < f.params.size(); ++i) {
        if (i) params += ", ";
        params += std::string(f.params[i].name) + ": " + std::string(guest_type_name(f.params[i].type));
    }
    std::string one_line = head + params + "): " + result + ";";
    // The limit counts the whole declaration, from `export` to the semicolon. storage_write comes
    // to 99 characters and stays on one line, while shader_compile comes to 102 and is broken. A
    // function without parameters is kept on one line whatever its length, since there is no list
    // to break.
    if (one_line.size() <= line_width_chars || f.params.empty()) {
        out += one_line + "\n";
        return out;
    }
    // In the broken form the opening parenthesis ends the first line, each parameter has its own
    // indented line with a comma, the last one included, and the closing parenthesis starts the
    // line with the result type.
    out += head + "\n";
    for (const auto& p : f.params)
        out += "  " + std::string(p.name) + ": " + std::string(guest_type_name(p.type)) + ",\n";
    out += "): " + result + ";\n";
    return out;
}

}  // namespace quorvane::host
