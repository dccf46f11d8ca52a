#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Process-wide totals for what mods can make the host hold in memory: loaded font files,
// decoded textures and decoded sounds. Each kind has a limit a desktop can afford, so a mod that
// loads in a loop is refused at the limit instead of taking the machine past its memory, where
// the system ends the game and whatever it had not saved.
namespace quorvane::core {

class ByteBudget;

// Bytes held against a budget; given back when it goes. Move-only; an empty one holds nothing.
class ByteReservation {
public:
    ByteReservation() = default;
    ~ByteReservation();
    ByteReservation(ByteReservation&&) noexcept;
    ByteReservation& operator=(ByteReservation&&) noexcept;
    ByteReservation(const ByteReservation&) = delete;
    ByteReservation& operator=(const ByteReservation&) = delete;

    uint64_t bytes() const { return m_bytes; }
    // Gives back all but `bytes` (what is held already when it is no more).
    void shrink_to(uint64_t bytes);
    void reset() { shrink_to(0); }

private:
    friend class ByteBudget;
    ByteReservation(ByteBudget* budget, uint64_t bytes) : m_budget(budget), m_bytes(bytes) {}
    ByteBudget* m_budget = nullptr;
    uint64_t m_bytes = 0;
};

// A limit in bytes and what is held against it now. Any thread.
class ByteBudget {
public:
    // `name` says what it counts in refusals ("decoded textures"); `limit_env` names the variable
    // that, holding a positive decimal byte count, replaces `default_limit_bytes` (empty: none).
    ByteBudget(std::string_view name, uint64_t default_limit_bytes, std::string_view limit_env = {});
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    std::string_view name() const { return m_name; }
    uint64_t limit() const { return m_limit; }
    uint64_t held() const { return m_held.load(); }

    // `bytes` more held, or nothing when they would pass the limit.
    std::optional<ByteReservation> reserve(uint64_t bytes);
    // Why `bytes` more were refused: "{name} hold {held} bytes, and {bytes} more would pass the
    // limit of {limit}".
    std::string refusal(uint64_t bytes) const;

    // A refusal to report on the frame thread, so a mod refused in a loop costs one line a frame.
    void note_refusal(std::string what);
    struct Refusals {
        uint64_t count = 0;
        std::string first;  // the first refusal's text since the last take
    };
    Refusals take_refusals();
    // Frame thread, once a frame: one warning under `log_target` for the refusals since the last.
    void report_refusals(std::string_view log_target);

private:
    friend class ByteReservation;
    bool take(uint64_t bytes);
    void give_back(uint64_t bytes) { m_held.fetch_sub(bytes); }

    std::string m_name;
    uint64_t m_limit = 0;
    std::atomic<uint64_t> m_held{0};
    std::mutex m_refusals_mutex;
    Refusals m_refusals;  // guarded by m_refusals_mutex
};

// The three budgets, each read from its variable once, at its first use.
constexpr uint64_t max_font_bytes = 512ull << 20;     // the font files loaded fonts keep
constexpr uint64_t max_texture_bytes = 2048ull << 20;  // decoded textures: CPU copies and GPU textures
constexpr uint64_t max_sound_bytes = 1024ull << 20;    // decoded sound samples
ByteBudget& font_budget();     // QUORVANE_FONT_MEMORY_BYTES
ByteBudget& texture_budget();  // QUORVANE_TEXTURE_MEMORY_BYTES
ByteBudget& sound_budget();    // QUORVANE_SOUND_MEMORY_BYTES

}  // namespace quorvane::core
