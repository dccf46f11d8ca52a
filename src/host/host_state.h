#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "audio/audio_functions.h"
#include "core/log_rate.h"
#include "host/gpu_handle_ranges.h"
#include "core/handle_slot_map.h"
#include "core/result.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "gpu/wgsl_check.h"
#include "host/agent_handle.h"
#include "host/console_typing.h"
#include "host/guest_input.h"
#include "host/http_client.h"
#include "host/job_messages.h"
#include "host/llm_provider.h"
#include "host/fetch_table.h"
#include "host/frame_submit.h"
#include "host/generation_state.h"
#include "host/gpu_owners.h"
#include "host/texture_table.h"
#include "host/websocket_table.h"
#include "wasm/store.h"

namespace quorvane::host {

struct RenderTargetSlot {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct ComputeTextureSlot {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t kind = 0;  // 0 state, 1 colour
};

// A shader accepted while its check still ran: the verdict decides later whether it is drawn.
struct PendingShaderCheck {
    std::shared_ptr<const gpu::ShaderCheck> check;
    bool compute = false;
    uint64_t bytes = 0;
};

// A render target freed during the frame: the frame that freed it may still draw it.
struct FreedRenderTarget {
    uint32_t handle = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// One paste waiting for host_paste_read.
struct GuestPaste {
    std::string mod_name;  // the mod that was active when the user pasted
    std::string text;
};

// A preview image the shell placed in its console, waiting for the frame loop: its top in
// console rows, the most rows it may take, and the most width in units of 16 pixels.
struct PreviewBlit {
    std::vector<uint8_t> png;
    int32_t top_row = 0;
    int32_t max_rows = 0;
    int32_t max_cols = 0;
};

// Largest certificate bundle SSL_CERT_FILE may name.
constexpr uint64_t max_cert_file_bytes = 8ull * 1024 * 1024;

// Reads SSL_CERT_FILE (when set) the way every start does.
HttpClientSetup http_client_setup(const std::optional<std::string>& ssl_cert_file);

// The data of the one store that holds the shell module and every mod: everything a host
// function can reach through its caller. The frame thread is the only one that touches the
// plain fields; the shared ones carry their own locks.
struct HostState {
    // Builds the host state of a run. `app_id` is present for a standalone app, whose mods
    // folder is then never written. Fails only on a QUORVANE_VIRTUAL_CLOCK that does not parse.
    // `open_audio` opens the output device (empty: the system's default).
    static Result<std::unique_ptr<HostState>> create(const std::filesystem::path& mods_root,
                                                     const std::string& key_file_path,
                                                     const std::optional<std::string>& app_id,
                                                     const audio::AudioDeviceOpener& open_audio = {});
    ~HostState();

    // Frame clock and counters.
    bool clock_pinned = false;
    int64_t virtual_time_us = 0;
    int64_t clock_step_us = 0;
    uint32_t clock_held = 0;
    std::optional<std::chrono::steady_clock::time_point> last_frame_at;
    uint64_t frame_delta_us = 16'667;
    uint32_t frame_count = 0;
    bool frame_reuse_requested = false;
    FrameDrawState frame;  // draw_list, ops_this_frame, ops_peak
    std::string perf_text;

    // Guest world and requests.
    std::optional<wasm::Memory> memory;
    bool initialised = false;
    std::optional<std::vector<uint64_t>> fuel_samples;
    bool return_to_menu_requested = false;
    bool quit_requested = false;
    std::optional<PendingModLoad> pending_mod_load;
    std::shared_ptr<PendingLoadQueue> run_queue = std::make_shared<PendingLoadQueue>();
    // The last game (a mod with an update of its own, not a library) a hot load brought in during
    // the frame's update: the shell gives it the screen and the keys, closing the games menu.
    std::optional<std::string> hot_loaded_game;

    // Paths and names.
    std::string mods_root;
    std::filesystem::path storage_root;
    std::string active_mod_name;
    std::optional<std::string> app_id;
    // The shell module's instance; its env calls may change the host's own storage entries.
    std::optional<uint32_t> shell_instance_id;

    // Handle tables. The texture table owns the loader threads.
    std::unique_ptr<TextureTable> textures;
    core::HandleSlotMap<RenderTargetSlot> render_targets =
        core::HandleSlotMap<RenderTargetSlot>::with_base(render_target_handle_base, gpu_handle_slots);
    core::HandleSlotMap<std::string> shaders = core::HandleSlotMap<std::string>::with_base(shader_handle_base, gpu_handle_slots);
    core::HandleSlotMap<std::string> compute_shaders =
        core::HandleSlotMap<std::string>::with_base(compute_shader_handle_base, gpu_handle_slots);
    core::HandleSlotMap<ComputeTextureSlot> compute_textures =
        core::HandleSlotMap<ComputeTextureSlot>::with_base(compute_texture_handle_base, gpu_handle_slots);
    // Which guest made each object of the tables above and of the texture table.
    GpuOwners gpu_owners;
    // Guest GPU objects refused because their table is full: said at most once a second.
    core::LogRate full_table_warnings;
    // Guest GPU objects: what the frame freed, for the GPU side to release after it; the
    // bytes their live entries would take on the GPU and in source text, against their caps.
    std::vector<FreedRenderTarget> freed_render_targets;
    std::vector<uint32_t> freed_compute_textures;
    uint64_t gpu_image_bytes = 0;
    uint64_t shader_source_bytes = 0;
    bool gpu_image_cap_warned = false;
    // The WGSL checks' worker, started on the first compile; a failed start is not repeated.
    std::unique_ptr<gpu::WgslCheckQueue> wgsl_checks;
    bool wgsl_checks_unavailable = false;
    // Shaders accepted before their check came back, until its verdict does, and those a late
    // verdict refused; by handle, of either shader table (their bases keep the handles apart).
    std::unordered_map<uint32_t, PendingShaderCheck> shader_checks;
    // How long a compile waits for its shader's check; past it the shader is accepted, and its
    // quads and dispatches wait for the verdict (settle_shader_checks). Enough for a usual shader
    // on a loaded machine, the checker's start included; a megabyte takes seconds.
    std::chrono::milliseconds shader_check_wait{1000};
    std::unordered_set<uint32_t> refused_shaders;
    // What the frame's budgets weigh each accepted shader by, from its guard; of either table.
    std::unordered_map<uint32_t, gpu::ShaderWork> shader_work;
    gpu::FontTable fonts;
    gpu::GlyphAtlas glyph_atlas;
    std::array<uint32_t, 6> builtin_fonts{};
    uint32_t default_font = 0;

    // Input the guests read, kept by the host: the frame's input block (none until the shell
    // builds one), the console's state byte as the host set it (0 shown at start, 1 open, 2
    // closed), and what is typed into the console.
    std::optional<GuestInputBlock> input_block;
    uint8_t console_state = 0;
    ConsoleTyping console_typing;

    // Window and platform, written by the application shell.
    uint32_t window_width = 1280;
    uint32_t window_height = 800;
    float window_scale = 1.0f;
    std::optional<uint32_t> platform_override;
    std::deque<GuestPaste> paste_queue;
    uint32_t lifecycle_transitions = 0;
    bool window_active = true;
    bool window_focused = true;
    bool window_visible = true;

    // Network: what the fetch workers share. Dropping the host state aborts the fetches still
    // running and waits for them a bounded time.
    HttpClientSetup http_client;
    std::shared_ptr<FetchTable> fetch_table;
    std::shared_ptr<WsTable> ws_table;

    // Audio: null when no output device opened.
    std::unique_ptr<audio::AudioOutput> audio;

    // Agent and workbench.
    std::unique_ptr<AgentHandle> agent;
    std::string anthropic_key_path;
    std::string openai_key_path;
    std::string elevenlabs_key_path;
    std::string openrouter_key_path;
    std::string gemini_key_path;
    std::string openai_key;
    std::string elevenlabs_key;
    std::string openrouter_key;
    std::string gemini_key;
    // The agent's backend as the shell chose it; the agent's worker and aside questions follow it.
    LlmProvider llm_provider;
    // The model last chosen with each provider, by the provider's text form; only grows.
    std::map<std::string, std::string> llm_model_memory;
    // Image and sound generation: the services chosen and the last model used with each (frame
    // thread only), and the cells the one generation job shares while it runs.
    ImageProvider image_provider;
    std::string image_model;
    std::map<std::string, std::string> image_model_memory;
    SfxProvider sfx_provider;
    std::string sfx_model;
    std::map<std::string, std::string> sfx_model_memory;
    std::shared_ptr<ResultSlot> imagine_result = std::make_shared<ResultSlot>();
    std::shared_ptr<ImageSlot> imagine_image = std::make_shared<ImageSlot>();
    SharedFlag imagine_busy = make_flag();
    std::shared_ptr<GenerationLife> generation = std::make_shared<GenerationLife>();
    // Build jobs: how many wait or run, the texts they post for the shell, and the threads they
    // run on (made on the first build; dropped first of all, so every job has ended or been
    // dropped before the host state goes).
    std::shared_ptr<std::atomic<int32_t>> busy_jobs = std::make_shared<std::atomic<int32_t>>(0);
    std::shared_ptr<JobMessageQueue> job_messages = std::make_shared<JobMessageQueue>();
    std::unique_ptr<BuildJobOwner> build_jobs;
    std::vector<std::vector<uint8_t>> asset_previews;
    std::vector<PreviewBlit> preview_blits;
    int32_t preview_scroll = 0;
    bool clear_previews = false;
    bool overlay_visible = true;

private:
    HostState() = default;
};

}  // namespace quorvane::host
