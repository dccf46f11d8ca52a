/*
 * Serves the guest calls that create and free shaders, render targets and compute textures,
 * keeping handles and byte totals in HostState. The functions taking a wasm::Caller find that
 * state and pass the work to plain functions over it; a creation that returns 0 was refused. A
 * shader must pass size, UTF-8 and source-cap tests, then a check on a worker queue. If the
 * verdict comes in time, the guarded source is stored at once; otherwise the raw source is stored
 * with a pending entry, which settle_shader_checks later accepts or refuses. Until then
 * shader_acceptance reports Checking.
 */
#include "host/shader_functions.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/log.h"
#include "core/utf8.h"
#include "gpu/wgsl_check.h"
#include "gpu/wgsl_guard.h"
#include "host/guest_paths.h"
#include "host/host_state.h"

namespace quorvane::host {
namespace {

constexpr std::string_view log_target = "runtime::wasm_imports";

// Dawn's messages may quote the guest's source; a log line carries at most this much of them.
constexpr size_t max_logged_shader_error_bytes = 2000;

// Sent to the guest only; unlike the size and cap refusals, this one leaves no log line.
constexpr std::string_view invalid_utf8_text = "invalid UTF-8 in shader source";

std::string_view function_name(ShaderKind kind) {
    return kind == ShaderKind::Quad ? "shader_compile" : "compute_shader_compile";
}

core::HandleSlotMap<std::string>& table_of(HostState& state, ShaderKind kind) {
    return kind == ShaderKind::Quad ? state.shaders : state.compute_shaders;
}

// The first min(err_cap, text length) bytes of `text` at err_ptr, when all of them fit; a
// negative capacity or pointer writes nothing.
void write_error_text(const wasm::GuestView& view, int32_t err_ptr, int32_t err_cap, std::string_view text) {
    if (err_cap < 0 || err_ptr < 0) return;
    // The text is cut, not refused, when the buffer is short: with err_cap 10, a 41-byte message
    // leaves its first 10 bytes. No terminator is added.
    const size_t n = std::min<size_t>(static_cast<size_t>(err_cap), text.size());
    (void)view.write_bytes(static_cast<uint64_t>(err_ptr), core::text_bytes(text.substr(0, n)));
}

// The GPU bytes of a new image, or none (with the once-per-state warning) when they would pass
// the cap on every live guest image.
bool admit_gpu_image(HostState& state, std::string_view function, uint32_t w, uint32_t h, uint64_t bytes_per_texel) {
    // Widening w first makes the whole product 64-bit. A 1024x1024 image at 16 bytes a texel asks
    // for 16,777,216 bytes. Nothing is charged here; the caller adds the bytes once it has a
    // handle, so a full table costs nothing.
    const uint64_t total = state.gpu_image_bytes + uint64_t{w} * h * bytes_per_texel;
    if (total <= max_guest_gpu_image_bytes) return true;
    if (!std::exchange(state.gpu_image_cap_warned, true))
        log::warn(log_target, "{}: {}x{} refused: guest GPU images would take {} bytes; the limit is {}", function, w, h,
                  total, max_guest_gpu_image_bytes);
    return false;
}

// Sizes both the charge at creation and the refund at release, so the two agree: 16 bytes a texel
// for kind 0, 4 for kind 1.
uint64_t compute_texel_bytes(uint32_t kind) { return kind == 0 ? 16 : 4; }

// The queue starts on first use. A failed start is remembered in wgsl_checks_unavailable, so it is
// neither retried nor logged again, and get() on the empty pointer yields null from then on.
gpu::WgslCheckQueue* checks_of(HostState& state) {
    if (state.wgsl_checks || state.wgsl_checks_unavailable) return state.wgsl_checks.get();
    auto started = gpu::WgslCheckQueue::start();
    if (!started) {
        state.wgsl_checks_unavailable = true;
        log::warn(log_target, "guest shaders are refused: their checks cannot start: {}", started.error());
        return nullptr;
    }
    state.wgsl_checks = std::move(*started);
    return state.wgsl_checks.get();
}

gpu::ShaderUse use_of(ShaderKind kind) { return kind == ShaderKind::Quad ? gpu::ShaderUse::Quad : gpu::ShaderUse::Compute; }

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// Why the verdict refuses the shader, said for the guest; none when it may run.
std::optional<std::string> refusal_of(const gpu::WgslVerdict& v) {
    // A refusal outranks the error list. `unchecked` and `pipeline_error` are not looked at here,
    // so they do not refuse a shader; log_deferral reports them.
    if (v.refusal) return *v.refusal;
    if (!v.errors.empty()) return join_lines(v.errors);
    return std::nullopt;
}

// What the verdict leaves to the GPU's own pipeline validation, logged; `which` names the shader.
void log_deferral(std::string_view function, std::string_view which, const gpu::WgslVerdict& v) {
    if (v.unchecked)
        log::warn(log_target, "{}: {}{}; deferring to GPU pipeline validation", function, which, *v.unchecked);
    else if (v.pipeline_error)
        log::warn(log_target, "{}: {}{}; deferring to GPU pipeline validation", function, which,
                  loggable_guest_text(*v.pipeline_error, max_logged_shader_error_bytes));
}

// The cap on live sources, for `bytes` more; the text for the guest when they would pass it.
std::optional<std::string> past_source_cap(const HostState& state, uint64_t bytes) {
    // `bytes` must not be in shader_source_bytes yet, or it would count twice. A total exactly at
    // the limit passes.
    const uint64_t live = state.shader_source_bytes + bytes;
    if (live <= max_live_shader_source_bytes) return std::nullopt;
    return fmt::format("shader sources would take {} bytes; the limit is {}", live, max_live_shader_source_bytes);
}

// The guest's own source as last_shader.wgsl beside the log, for whoever debugs it.
void write_debug_copy(std::string_view function, std::string_view source) {
    if (auto path = gpu::write_shader_debug_copy("last_shader.wgsl", source))
        log::info(log_target, "{}: wrote WGSL to {}", function, path->string());
}

// 0 for the guest, and a warning at most once a second: the table of `what` is full.
int32_t refuse_full_table(HostState& state, std::string_view function, std::string_view what, size_t live) {
    if (state.full_table_warnings.allow())
        log::warn(log_target, "{}: refused: {} {} are live, the most there may be{}", function, live, what,
                  state.full_table_warnings.held_back_note());
    return 0;
}

}  // namespace

int32_t make_render_target(HostState& state, int32_t w, int32_t h) {
    if (w < 1 || h < 1 || w > max_render_target_side || h > max_render_target_side) return 0;
    const auto width = static_cast<uint32_t>(w), height = static_cast<uint32_t>(h);
    if (!admit_gpu_image(state, "render_target_create", width, height, 4)) return 0;
    const uint32_t handle = state.render_targets.insert(RenderTargetSlot{width, height});
    if (handle == 0) return refuse_full_table(state, "render_target_create", "render targets", state.render_targets.size());
    // Charged only now that a handle exists; free_render_target subtracts the same product. A
    // 1920x1080 target costs 8,294,400 bytes.
    state.gpu_image_bytes += uint64_t{width} * height * 4;
    log::info(log_target, "render_target_create: {}x{} -> handle {}", width, height, handle);
    return static_cast<int32_t>(handle);
}

void free_render_target(HostState& state, int32_t handle) {
    const auto h = static_cast<uint32_t>(handle);
    std::optional<RenderTargetSlot> slot = state.render_targets.remove(h);
    // A handle for which nothing was removed ends here, so it neither lowers the byte total nor
    // queues a target for release.
    if (!slot) return;
    state.gpu_owners.forget(GpuObject::RenderTarget, h);
    // The min keeps the unsigned total from wrapping below zero.
    state.gpu_image_bytes -= std::min(state.gpu_image_bytes, uint64_t{slot->width} * slot->height * 4);
    state.freed_render_targets.push_back({h, slot->width, slot->height});
}

// Every refusal returns before the byte total is raised, so a 0 leaves shader_source_bytes as it
// was. An unreadable source range and a full table return 0 without error text; the other refusals
// offer one through err_ptr and err_cap.
int32_t compile_shader(HostState& state, const wasm::GuestView& view, ShaderKind kind, int32_t wgsl_ptr,
                       int32_t wgsl_len, int32_t err_ptr, int32_t err_cap) {
    const std::string_view function = function_name(kind);
    const std::optional<std::span<const uint8_t>> bytes = view.range(wgsl_ptr, wgsl_len);
    if (!bytes) return 0;
    if (bytes->size() > max_shader_source_bytes) {
        const std::string text =
            fmt::format("shader source is {} bytes; the limit is {}", bytes->size(), max_shader_source_bytes);
        log::warn(log_target, "{}: {}", function, text);
        write_error_text(view, err_ptr, err_cap, text);
        return 0;
    }
    std::string source(core::bytes_text(*bytes));
    // Any byte the sanitizer would change means refusal; the source is not repaired silently.
    if (core::sanitize_utf8(source) != source) {
        write_error_text(view, err_ptr, err_cap, invalid_utf8_text);
        return 0;
    }
    if (const std::optional<std::string> text = past_source_cap(state, source.size())) {
        log::warn(log_target, "{}: {}", function, *text);
        write_error_text(view, err_ptr, err_cap, *text);
        return 0;
    }
    gpu::WgslCheckQueue* checks = checks_of(state);
    if (!checks) {
        // The guard runs on the checks' worker: without it, no shader is known to end.
        const std::string_view text = "shaders cannot be checked on this machine";
        write_error_text(view, err_ptr, err_cap, text);
        return 0;
    }

    // The guard and Dawn read the source on the checks' worker; what is kept and compiled is
    // the guarded form, with its loops and calls bounded.
    std::shared_ptr<const gpu::ShaderCheck> check = checks->check(source, use_of(kind));
    std::optional<gpu::ShaderWork> work;
    // Two levels: an empty outer value means shader_check_wait ran out, an empty inner one means
    // the check itself failed. Both take the else branch, so a failed check still gets a handle
    // here and is left for settle_shader_checks to refuse.
    if (auto verdict = check->wait(state.shader_check_wait); verdict && *verdict) {
        check.reset();
        gpu::WgslVerdict& v = **verdict;
        if (const std::optional<std::string> why = refusal_of(v)) {
            log::warn(log_target, "{}: {}: {}", function, v.refusal ? "refused" : "parse failed",
                      loggable_guest_text(*why, max_logged_shader_error_bytes));
            write_error_text(view, err_ptr, err_cap, *why);
            (void)gpu::write_shader_debug_copy("last_failed_shader.wgsl", source);
            return 0;
        }
        // The guarded form can differ in length from the raw source, so the cap is tested again
        // with its size. The raw size was not added to the total, so it does not count here.
        if (const std::optional<std::string> text = past_source_cap(state, v.guarded.source.size())) {
            log::warn(log_target, "{}: {}", function, *text);
            write_error_text(view, err_ptr, err_cap, *text);
            return 0;
        }
        log_deferral(function, "", v);
        log::info(log_target, "{}: validated OK, {} bytes, up to {} turns an invocation", function, source.size(),
                  v.guarded.work.turns);
        write_debug_copy(function, source);
        // Moved only after the log line and the debug copy above have used the guest's own text.
        // From here `source` is the guarded form, and its length is what gets charged.
        source = std::move(v.guarded.source);
        work = v.guarded.work;
    } else {
        // Kept as it stands until its verdict comes: nothing draws or dispatches it before.
        log::info(log_target, "{}: {} bytes accepted; the check goes on without holding the guest", function,
                  source.size());
        write_debug_copy(function, source);
    }

    const uint64_t size = source.size();
    const uint32_t handle = table_of(state, kind).insert(std::move(source));
    if (handle == 0) return refuse_full_table(state, function, "shaders", table_of(state, kind).size());
    state.shader_source_bytes += size;
    // Each new handle gets exactly one of two records: its work when already judged, or a pending
    // check that remembers the raw size, so settling can swap that charge for the guarded size.
    if (work) state.shader_work[handle] = *work;
    else state.shader_checks[handle] = PendingShaderCheck{std::move(check), kind == ShaderKind::Compute, size};
    return static_cast<int32_t>(handle);
}

// Asks each pending check for its verdict: an undecided one within its time stays, the others are
// accepted or refused and their entries erased. A refused shader keeps its handle, source and byte
// charge until it is freed.
void settle_shader_checks(HostState& state, std::chrono::steady_clock::time_point now) {
    for (auto it = state.shader_checks.begin(); it != state.shader_checks.end();) {
        const uint32_t handle = it->first;
        const PendingShaderCheck& pending = it->second;
        const ShaderKind kind = pending.compute ? ShaderKind::Compute : ShaderKind::Quad;
        const std::string_view function = function_name(kind);
        std::optional<Result<gpu::WgslVerdict>> verdict = pending.check->verdict();
        if (!verdict) {
            // Time counts from when the check was posted, not from the first look at it. An
            // overdue check falls through to the erase below, so a verdict arriving later is not
            // read.
            if (now - pending.check->posted() < max_shader_check_time) {
                ++it;
                continue;
            }
            log::warn(log_target, "{}: the check of shader {} took longer than {} s; the shader is refused", function,
                      handle, std::chrono::duration_cast<std::chrono::seconds>(max_shader_check_time).count());
            state.refused_shaders.insert(handle);
        } else if (!*verdict) {
            log::warn(log_target, "{}: shader {} is refused: {}", function, handle, verdict->error());
            state.refused_shaders.insert(handle);
        } else if (const std::optional<std::string> why = refusal_of(**verdict)) {
            log::warn(log_target, "{}: {} for shader {}: {}", function, (*verdict)->refusal ? "refused" : "parse failed",
                      handle, loggable_guest_text(*why, max_logged_shader_error_bytes));
            state.refused_shaders.insert(handle);
        } else {
            gpu::GuardedWgsl& guarded = (*verdict)->guarded;
            std::string* stored = table_of(state, kind).get_mut(handle);
            // Takes out the raw size before adding the guarded one. With 1000 bytes live, 300 of
            // them this shader's, and a guarded form of 420, live becomes 700 + 420 = 1120.
            const uint64_t others = state.shader_source_bytes - std::min(state.shader_source_bytes, pending.bytes);
            const uint64_t live = others + guarded.source.size();
            if (!stored) {
                // Freed meanwhile: free_shader dropped the check with it, so this is not reached.
            } else if (live > max_live_shader_source_bytes) {
                log::warn(log_target, "{}: shader {} is refused: shader sources would take {} bytes; the limit is {}",
                          function, handle, live, max_live_shader_source_bytes);
                state.refused_shaders.insert(handle);
            } else {
                log_deferral(function, fmt::format("shader {}: ", handle), **verdict);
                log::info(log_target, "{}: validated OK, {} bytes, up to {} turns an invocation (shader {})", function,
                          pending.bytes, guarded.work.turns, handle);
                // Total and stored text change together, because free_shader later subtracts the
                // length of whatever is stored.
                state.shader_source_bytes = live;
                *stored = std::move(guarded.source);
                state.shader_work[handle] = guarded.work;
            }
        }
        it = state.shader_checks.erase(it);
    }
}

// Pending is tested first. Absence from both sets counts as Accepted, so the answer means
// something just for handles known to be live.
gpu::ShaderAcceptance shader_acceptance(const HostState& state, uint32_t handle) {
    if (state.shader_checks.contains(handle)) return gpu::ShaderAcceptance::Checking;
    if (state.refused_shaders.contains(handle)) return gpu::ShaderAcceptance::Refused;
    return gpu::ShaderAcceptance::Accepted;
}

// A shader still pending or refused has no record and gets a default ShaderWork.
gpu::ShaderWork shader_work(const HostState& state, uint32_t handle) {
    const auto it = state.shader_work.find(handle);
    return it != state.shader_work.end() ? it->second : gpu::ShaderWork{};
}

// Only id 0 is known, answered with 1; other ids give 0. No table or state is consulted.
int32_t builtin_shader(int32_t id) { return id == 0 ? 1 : 0; }

// Removal comes first because the source's length is the refund: guarded or raw, it is what was
// charged. Dropping the pending check, the refusal and the work record keeps them from describing
// a later shader if the handle value is used again.
void free_shader(HostState& state, ShaderKind kind, int32_t handle) {
    std::optional<std::string> source = table_of(state, kind).remove(static_cast<uint32_t>(handle));
    if (!source) return;
    state.gpu_owners.forget(kind == ShaderKind::Quad ? GpuObject::Shader : GpuObject::ComputeShader,
                            static_cast<uint32_t>(handle));
    state.shader_source_bytes -= std::min<uint64_t>(state.shader_source_bytes, source->size());
    state.shader_checks.erase(static_cast<uint32_t>(handle));
    state.refused_shaders.erase(static_cast<uint32_t>(handle));
    state.shader_work.erase(static_cast<uint32_t>(handle));
}

// Follows the same steps as make_render_target, with the cost depending on kind: 256x256 takes
// 1,048,576 bytes as kind 0 and 262,144 as kind 1.
int32_t make_compute_texture(HostState& state, int32_t width, int32_t height, int32_t kind) {
    if (width < 1 || height < 1 || width > max_compute_texture_side || height > max_compute_texture_side) return 0;
    if (kind != 0 && kind != 1) return 0;
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height), k = static_cast<uint32_t>(kind);
    if (!admit_gpu_image(state, "compute_texture_create", w, h, compute_texel_bytes(k))) return 0;
    const uint32_t handle = state.compute_textures.insert(ComputeTextureSlot{w, h, k});
    if (handle == 0)
        return refuse_full_table(state, "compute_texture_create", "compute textures", state.compute_textures.size());
    state.gpu_image_bytes += uint64_t{w} * h * compute_texel_bytes(k);
    log::info(log_target, "compute_texture_create: {}x{} kind={} -> handle {}", w, h, k == 0 ? "State" : "Color",
              handle);
    return static_cast<int32_t>(handle);
}

void free_compute_texture(HostState& state, int32_t handle) {
    const auto h = static_cast<uint32_t>(handle);
    std::optional<ComputeTextureSlot> slot = state.compute_textures.remove(h);
    if (!slot) return;
    state.gpu_owners.forget(GpuObject::ComputeTexture, h);
    state.gpu_image_bytes -=
        std::min(state.gpu_image_bytes, uint64_t{slot->width} * slot->height * compute_texel_bytes(slot->kind));
    state.freed_compute_textures.push_back(h);
}

int32_t shader_compile(wasm::Caller& c, int32_t wgsl_ptr, int32_t wgsl_len, int32_t err_ptr, int32_t err_cap) {
    auto* state = c.data<HostState>();
    if (!state) return 0;
    return record_owned(*state, c, GpuObject::Shader,
                 compile_shader(*state, wasm::GuestView::of(c), ShaderKind::Quad, wgsl_ptr, wgsl_len, err_ptr, err_cap));
}

int32_t shader_get_builtin(wasm::Caller&, int32_t id) { return builtin_shader(id); }

// The handle is put through usable_handle with the caller first, and free_shader acts on what that
// returns rather than on the guest's raw number.
void shader_free(wasm::Caller& c, int32_t handle) {
    if (auto* state = c.data<HostState>())
        free_shader(*state, ShaderKind::Quad, usable_handle(*state, c, GpuObject::Shader, handle));
}

int32_t render_target_create(wasm::Caller& c, int32_t w, int32_t h) {
    auto* state = c.data<HostState>();
    return state ? record_owned(*state, c, GpuObject::RenderTarget, make_render_target(*state, w, h)) : 0;
}

void render_target_free(wasm::Caller& c, int32_t handle) {
    if (auto* state = c.data<HostState>())
        free_render_target(*state, usable_handle(*state, c, GpuObject::RenderTarget, handle));
}

int32_t compute_texture_create(wasm::Caller& c, int32_t width, int32_t height, int32_t kind) {
    auto* state = c.data<HostState>();
    return state ? record_owned(*state, c, GpuObject::ComputeTexture, make_compute_texture(*state, width, height, kind)) : 0;
}

int32_t compute_shader_compile(wasm::Caller& c, int32_t wgsl_ptr, int32_t wgsl_len, int32_t err_ptr, int32_t err_cap) {
    auto* state = c.data<HostState>();
    if (!state) return 0;
    return record_owned(*state, c, GpuObject::ComputeShader,
                 compile_shader(*state, wasm::GuestView::of(c), ShaderKind::Compute, wgsl_ptr, wgsl_len, err_ptr,
                                err_cap));
}

// ShaderKind and GpuObject must name the same kind here: one picks the source table, the other the
// sort of object usable_handle looks at.
void compute_shader_free(wasm::Caller& c, int32_t handle) {
    if (auto* state = c.data<HostState>())
        free_shader(*state, ShaderKind::Compute, usable_handle(*state, c, GpuObject::ComputeShader, handle));
}

void compute_texture_free(wasm::Caller& c, int32_t handle) {
    if (auto* state = c.data<HostState>())
        free_compute_texture(*state, usable_handle(*state, c, GpuObject::ComputeTexture, handle));
}

}  // namespace quorvane::host
