/*
 * Counts bytes against a fixed limit with one atomic total per budget, and hands out move-only
 * reservations that subtract their share when they shrink, are assigned over or are destroyed. A
 * reservation points back at its budget, so the budget has to outlive it. A refused request leaves
 * the total as it was; its text can be noted under a separate mutex until a report logs one line
 * for the batch.
 */
#include "core/memory_budget.h"

#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_escape.h"

namespace quorvane::core {
namespace {

constexpr std::string_view log_target = "quorvane";

uint64_t limit_from_env(std::string_view variable, uint64_t fallback) {
    if (variable.empty()) return fallback;
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(variable).c_str());
    if (!value) return fallback;
    const std::string_view text(value);
    uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    // The end check refuses trailing text, so "512M" falls back instead of counting as 512; a
    // number too big for 64 bits fails through `ec`.
    if (ec != std::errc() || end != text.data() + text.size() || bytes == 0) {
        log::warn(log_target, "{}={} is not a positive number of bytes; ignored", variable,
                  loggable_text(text, 64, CutMark::Ellipsis));
        return fallback;
    }
    return bytes;
}

}  // namespace

ByteReservation::~ByteReservation() { reset(); }

// Emptying the source leaves its destructor nothing to give back, so the bytes are subtracted
// once.
ByteReservation::ByteReservation(ByteReservation&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)), m_bytes(std::exchange(other.m_bytes, 0)) {}

ByteReservation& ByteReservation::operator=(ByteReservation&& other) noexcept {
    if (this != &other) {
        // Has to come before m_budget is overwritten: the old bytes belong to the old budget.
        reset();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void ByteReservation::shrink_to(uint64_t bytes) {
    if (bytes >= m_bytes) return;
    // With 100 held, shrink_to(30) gives back 70. A second reset() gives back nothing, since 0 >=
    // 0 returns above.
    if (m_budget) m_budget->give_back(m_bytes - bytes);
    m_bytes = bytes;
}

ByteBudget::ByteBudget(std::string_view name, uint64_t default_limit_bytes, std::string_view limit_env)
    : m_name(name), m_limit(limit_from_env(limit_env, default_limit_bytes)) {}

bool ByteBudget::take(uint64_t bytes) {
    uint64_t held = m_held.load();
    // A failed exchange reloads `held` with the current total, so the limit is checked again
    // before each new try.
    do {
        // Subtracts because held + bytes could wrap; the first test keeps m_limit - bytes from
        // wrapping too. With a limit of 100 and 70 held, 30 fits and 31 is refused, as 70 > 69.
        if (bytes > m_limit || held > m_limit - bytes) return false;
    } while (!m_held.compare_exchange_weak(held, held + bytes));
    return true;
}

std::optional<ByteReservation> ByteBudget::reserve(uint64_t bytes) {
    if (!take(bytes)) return std::nullopt;
    return ByteReservation(this, bytes);
}

std::string ByteBudget::refusal(uint64_t bytes) const {
    return fmt::format("{} hold {} bytes, and {} more would pass the limit of {}", m_name, held(), bytes, m_limit);
}

void ByteBudget::note_refusal(std::string what) {
    std::lock_guard lock(m_refusals_mutex);
    // Later texts are dropped and only counted, so a loop of refusals does not grow memory.
    if (m_refusals.count++ == 0) m_refusals.first = std::move(what);
}

ByteBudget::Refusals ByteBudget::take_refusals() {
    std::lock_guard lock(m_refusals_mutex);
    return std::exchange(m_refusals, {});
}

void ByteBudget::report_refusals(std::string_view target) {
    // The lock is released again before logging, so threads noting refusals do not wait for the
    // log.
    const Refusals refused = take_refusals();
    if (refused.count == 0) return;
    if (refused.count == 1) log::warn(target, "{}", refused.first);
    else log::warn(target, "{} (and {} more refused since the last frame)", refused.first, refused.count - 1);
}

ByteBudget& font_budget() {
    static ByteBudget budget("loaded fonts", max_font_bytes, "QUORVANE_FONT_MEMORY_BYTES");
    return budget;
}

ByteBudget& texture_budget() {
    static ByteBudget budget("decoded textures", max_texture_bytes, "QUORVANE_TEXTURE_MEMORY_BYTES");
    return budget;
}

ByteBudget& sound_budget() {
    static ByteBudget budget("decoded sounds", max_sound_bytes, "QUORVANE_SOUND_MEMORY_BYTES");
    return budget;
}

}  // namespace quorvane::core
