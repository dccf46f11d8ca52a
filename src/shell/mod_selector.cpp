#include "shell/mod_selector.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "core/bytes.h"
#include "core/list_subdirs.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "gpu/builtin_fonts.h"
#include "host/guest_host.h"
#include "host/guest_memory_map.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "host/image_decode.h"
#include "host/texture_table.h"
#include "platform/executable_path.h"
#include "shell/app.h"
#include "shell/navigation.h"

namespace quorvane::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "runtime";
constexpr std::string_view selector_target = "runtime::mod_selector";
constexpr uint8_t console_closed = 2;
// Threads that decode the menu's pictures during a rebuild, the calling thread among them.
constexpr unsigned max_menu_art_decoders = 4;

std::atomic<bool> g_floating_screen{false};

bool contains(std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

uint32_t be16(std::string_view b, size_t at) { return uint32_t(uint8_t(b[at])) << 8 | uint32_t(uint8_t(b[at + 1])); }
uint32_t le16(std::string_view b, size_t at) { return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8; }

using host::ImageSize;

// The size a PNG, JPEG or GIF header announces, read before anything is decoded; none for other
// formats (their decoded size is checked instead).
std::optional<ImageSize> announced_size(std::string_view b) {
    if (auto png = host::png_size(core::text_bytes(b))) return png;
    if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
        return ImageSize{le16(b, 6), le16(b, 8)};
    if (b.size() < 4 || uint8_t(b[0]) != 0xFF || uint8_t(b[1]) != 0xD8) return std::nullopt;
    // JPEG: walk the marker segments to the first start-of-frame.
    size_t at = 2;
    while (at + 4 <= b.size()) {
        if (uint8_t(b[at]) != 0xFF) return std::nullopt;
        const uint8_t marker = uint8_t(b[at + 1]);
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        const uint32_t length = be16(b, at + 2);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 9 > b.size()) return std::nullopt;
            return ImageSize{be16(b, at + 7), be16(b, at + 5)};
        }
        if (length < 2) return std::nullopt;
        at += 2 + length;
    }
    return std::nullopt;
}

std::string art_too_large(ImageSize size) {
    return fmt::format("{}x{} pixels; at most {} a side", size.width, size.height, max_menu_art_side_px);
}

// One art file decoded, or nothing. Missing and undecodable files are absent without a word;
// only art refused for its size says so. Any thread.
std::optional<host::DecodedImage> decode_menu_art(const fs::path& file) {
    core::ReadFileFailure why;
    auto bytes = core::read_regular_file(file, max_menu_art_file_bytes, &why);
    if (!bytes.ok()) {
        if (why.cause == core::ReadFileFailure::Cause::TooLarge)
            log::warn(selector_target, "menu art {}: {} bytes; the limit is {}", file.string(), why.size,
                      max_menu_art_file_bytes);
        return std::nullopt;
    }
    if (auto size = announced_size(*bytes);
        size && (size->width > max_menu_art_side_px || size->height > max_menu_art_side_px)) {
        log::warn(selector_target, "menu art {}: {}", file.string(), art_too_large(*size));
        return std::nullopt;
    }
    Result<host::DecodedImage> image = host::decode_image_rgba(core::text_bytes(*bytes));
    if (!image) return std::nullopt;
    if (image->width > max_menu_art_side_px || image->height > max_menu_art_side_px) {
        log::warn(selector_target, "menu art {}: {}", file.string(), art_too_large({image->width, image->height}));
        return std::nullopt;
    }
    return std::move(*image);
}

// One picture of one tile: the first of its candidate files that decodes.
struct ArtJob {
    std::vector<fs::path> candidates;
    std::optional<host::DecodedImage> image;
};

void run_art_job(ArtJob& job) {
    for (const fs::path& file : job.candidates)
        if ((job.image = decode_menu_art(file))) return;
}

// Decodes the jobs on a few threads: a rebuild decodes every picture of the menu before it
// shows, on the frame thread's time. Any job a thread could not be started for runs here.
void decode_art(std::vector<ArtJob>& jobs) {
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 2u) - 1;
    const size_t workers = std::min<size_t>(std::clamp(cores, 1u, max_menu_art_decoders), jobs.size());
    std::atomic<size_t> next{0};
    auto drain = [&jobs, &next] {
        for (size_t i = next++; i < jobs.size(); i = next++) run_art_job(jobs[i]);
    };
    std::vector<core::Thread> threads;
    for (size_t i = 1; i < workers; ++i)
        if (auto thread = core::spawn_thread(fmt::format("quorvane-menu-art-{}", i), drain)) threads.push_back(std::move(*thread));
    drain();
    for (core::Thread& thread : threads) thread.join();
}

std::optional<MenuTexture> install(host::TextureTable& table, MenuTextures& owned, ArtJob& job) {
    if (!job.image) return std::nullopt;
    const float width = static_cast<float>(job.image->width), height = static_cast<float>(job.image->height);
    const uint32_t handle = table.insert_decoded(std::move(*job.image));
    if (handle == 0) return std::nullopt;
    owned.adopt(handle);
    return MenuTexture{handle, width, height};
}

// The folder scan: the games among the mods folder's sub-folders, in name order.
std::vector<MenuEntry> scan_games(const fs::path& mods_root, const MenuProductData& product) {
    std::vector<MenuEntry> entries;
    for (const std::string& name : core::list_subdirs_sorted(mods_root)) {
        // "games" names the menu itself, so no game can be opened by it.
        if (name == storage_folder_name || name == menu_location || contains(product.non_game_folders, name))
            continue;
        // The menu, navigation and the stack name a game by its normalised name; a folder that
        // is not one could be listed but never opened on a case-sensitive file system.
        if (normalize_game_name(name) != std::optional<std::string>(name)) {
            log::warn(log_target,
                      "mod selector: skipping folder '{}': game folders use lower-case letters, digits, '_' and '-'",
                      core::sanitize_utf8(name));
            continue;
        }
        std::optional<GameModule> game = find_game_module(mods_root, name);
        if (!game) continue;
        const bool vr_room = game->bytes.find("mod_vr") != std::string::npos;
        entries.push_back({name, std::move(game->path), vr_room});
    }
    return entries;
}

bool is_hidden(const MenuProductData& product, std::string_view name) { return contains(product.hidden_ids, name); }

}  // namespace

MenuTextures::~MenuTextures() { release(); }

MenuTextures::MenuTextures(MenuTextures&& other) noexcept
    : m_table(std::exchange(other.m_table, nullptr)), m_handles(std::exchange(other.m_handles, {})) {}

MenuTextures& MenuTextures::operator=(MenuTextures&& other) noexcept {
    if (this != &other) {
        release();
        m_table = std::exchange(other.m_table, nullptr);
        m_handles = std::exchange(other.m_handles, {});
    }
    return *this;
}

void MenuTextures::release() noexcept {
    if (m_table)
        for (uint32_t handle : m_handles) m_table->free(handle);
    m_handles.clear();
}

ModSelector build_menu_record(const MenuBuildInput& input) {
    const MenuProductData& product = input.product ? *input.product : product_menu_data();
    ModSelector menu;
    menu.textures = MenuTextures(input.textures);
    std::vector<MenuEntry> entries = scan_games(input.mods_root, product);
    std::vector<MenuArt> arts(entries.size());
    const bool load_art = input.asset_dir && input.textures;
    if (load_art) {
        std::vector<ArtJob> jobs(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string& name = entries[i].name;
            const fs::path& dir = *input.asset_dir;
            jobs[i].candidates = {dir / "keyart" / (name + ".png"), dir / "keyart" / (name + ".jpg"), dir / (name + ".png")};
        }
        decode_art(jobs);
        for (size_t i = 0; i < entries.size(); ++i) arts[i].key_art = install(*input.textures, menu.textures, jobs[i]);
    }

    // Once one game has key art, a game without it would be a bare tile among pictures: only
    // the collection's own games may go without. Logos load for the games that stay.
    const bool any_key_art = std::any_of(arts.begin(), arts.end(), [](const MenuArt& a) { return a.key_art.has_value(); });
    for (size_t i = 0; i < entries.size(); ++i) {
        if (any_key_art && !arts[i].key_art && !contains(product.collection_ids, entries[i].name)) continue;
        menu.all_entries.push_back(std::move(entries[i]));
        menu.all_arts.push_back(arts[i]);
    }
    if (load_art) {
        std::vector<ArtJob> jobs(menu.all_entries.size());
        for (size_t i = 0; i < jobs.size(); ++i)
            jobs[i].candidates = {*input.asset_dir / "logos" / (menu.all_entries[i].name + ".png")};
        decode_art(jobs);
        for (size_t i = 0; i < jobs.size(); ++i) menu.all_arts[i].logo = install(*input.textures, menu.textures, jobs[i]);
    }

    menu.unlocked = input.unlocked;
    for (size_t i = 0; i < menu.all_entries.size(); ++i) {
        if (!menu.unlocked && is_hidden(product, menu.all_entries[i].name)) continue;
        menu.entries.push_back(menu.all_entries[i]);
        menu.arts.push_back(menu.all_arts[i]);
    }
    log::info(log_target, "mod selector: {} games available; unlocked={}", menu.entries.size(), menu.unlocked);

    if (!menu.entries.empty()) menu.selected = 0;
    menu.chunky_font = input.chunky_font;
    menu.body_font = input.body_font;
    return menu;
}

std::optional<fs::path> find_menu_asset_dir(const fs::path& executable, const fs::path& cwd) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    fs::path exe = fs::canonical(executable, ec);
    if (ec) exe = executable;
    if (exe.has_parent_path()) {
        candidates.push_back(exe.parent_path() / "assets" / "menu");
        candidates.push_back(exe.parent_path() / ".." / "Resources" / "assets" / "menu");
    }
    candidates.push_back(cwd / "assets" / "menu");
    for (const fs::path& candidate : candidates) {
        std::error_code dir_ec;
        if (fs::is_directory(candidate, dir_ec)) return candidate;
    }
    return std::nullopt;
}

void drop_mod_selector(std::optional<ModSelector>& menu) { menu.reset(); }

void build_mod_selector(App& app) {
    host::HostState& state = app.host();
    // The old record's textures are freed before the new ones load, so the table never holds both.
    drop_mod_selector(app.menu);

    if (!app.core().games_unlocked) app.core().games_unlocked = host::games_menu_unlocked(state.mods_root);
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    std::optional<fs::path> asset_dir;
    if (auto exe = platform::executable_path()) asset_dir = find_menu_asset_dir(*exe, cwd);
    else if (!ec) asset_dir = find_menu_asset_dir(fs::path(), cwd);

    MenuBuildInput input;
    input.mods_root = state.mods_root;
    input.asset_dir = std::move(asset_dir);
    input.unlocked = app.core().games_unlocked;
    input.textures = state.textures.get();
    input.chunky_font = state.builtin_fonts[static_cast<size_t>(gpu::BuiltinFont::Chunky)];
    input.body_font = state.builtin_fonts[static_cast<size_t>(gpu::BuiltinFont::Body)];
    app.menu.emplace(build_menu_record(input));
    // A key held while the menu is made, such as the Enter that ran the console's /unload, is no
    // press on it.
    app.menu->prev_keys = app.input.key_bits();

    // A game opened later from the menu starts in its room unless the user picks the screen.
    set_floating_screen(false);
    host::GuestWorld& world = app.world();
    world.console_slide = 0.0f;
    world.console_target = 0.0f;
    const uint8_t closed = console_closed;
    host::write_guest_memory(world, host::guest_memory::console_state_address, std::span<const uint8_t>(&closed, 1));
}

std::string game_title(std::string_view id, const MenuProductData& product) {
    for (const GameTitle& title : product.titles)
        if (title.id == id) return std::string(title.title);
    // Separators and the letters that change are ASCII, and no byte of a longer UTF-8 sequence
    // is ASCII, so a byte walk is exact. Game ids are ASCII names: other characters keep their case.
    std::string out;
    out.reserve(id.size());
    bool word_start = true;
    for (char c : id) {
        if (c == ' ' || c == '-' || c == '_') {
            out.push_back(' ');
            word_start = true;
            continue;
        }
        if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out.push_back(c);
        word_start = false;
    }
    return out;
}

std::string game_title(std::string_view id) { return game_title(id, product_menu_data()); }

void set_floating_screen(bool on) { g_floating_screen.store(on); }
bool floating_screen() { return g_floating_screen.load(); }

}  // namespace quorvane::shell
