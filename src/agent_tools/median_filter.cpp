#include "agent_tools/median_filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <limits>
#include <memory>
#include <vector>

namespace quorvane::agent_tools {
namespace {

uint64_t saturating_product(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

uint64_t saturating_sum(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// The indices one side of a window covers around `centre`, on an axis of `size` samples: the
// part past either end repeats the edge sample, so the first and the last index count as often
// as the window reaches past them (plus once).
struct Span {
    int64_t first = 0;
    int64_t last = 0;
    uint32_t first_weight = 1;
    uint32_t last_weight = 1;

    uint32_t weight(int64_t i) const { return i == first ? first_weight : i == last ? last_weight : 1; }
};

Span span_around(int64_t centre, int64_t radius, int64_t size) {
    const int64_t lo = centre - radius, hi = centre + radius;
    Span span;
    span.first = std::max<int64_t>(lo, 0);
    span.last = std::min<int64_t>(hi, size - 1);
    if (span.first == span.last) {
        span.first_weight = span.last_weight = uint32_t(2 * radius + 1);
    } else {
        span.first_weight = uint32_t(1 + span.first - lo);
        span.last_weight = uint32_t(1 + hi - span.last);
    }
    return span;
}

int64_t clamp_index(int64_t i, int64_t size) { return std::clamp<int64_t>(i, 0, size - 1); }

// The samples of the window counted by value, and the window's median tracked as samples come
// and go. The values held are also marked in a bit set (over the set's words too, for 16-bit
// samples), so the median steps from one held value straight to the next: between neighbouring
// windows it passes at most as many samples as changed, and never walks the empty stretches of
// a 16-bit range.
template <uint32_t Values>
class WindowCounts {
public:
    // The median is the sample of rank `rank` (from 0) in value order.
    explicit WindowCounts(uint64_t rank) : m_rank(rank) {}

    void add(uint16_t value, uint32_t weight) { m_below += count_in(value, weight); }

    // One step of the window: the line of samples starting at `leaving` goes out and the one
    // at `entering` comes in, each `stride` apart and counted with the weights of `span` across
    // it. The count below the median stays in a register meanwhile.
    void trade_line(const uint16_t* leaving, const uint16_t* entering, size_t stride, const Span& span) {
        uint64_t below = m_below;
        const int64_t first = span.first, last = span.last;
        for (int64_t i = first; i <= last; ++i) {
            const uint16_t out = leaving[size_t(i) * stride], in = entering[size_t(i) * stride];
            // Flat stretches of a picture trade a sample for its equal.
            if (out == in) continue;
            const uint32_t weight = span.weight(i);
            below += count_in(in, weight);
            below -= count_out(out, weight);
        }
        m_below = below;
    }

    // The median of what the window holds now: the smallest value whose count, with the counts
    // below it, passes the rank.
    uint16_t median() {
        while (m_below > m_rank) {
            m_median = held_below(m_median);
            m_below -= m_count[m_median];
        }
        while (m_below + m_count[m_median] <= m_rank) {
            m_below += m_count[m_median];
            m_median = held_above(m_median);
        }
        return uint16_t(m_median);
    }

private:
    static constexpr uint32_t words = Values / 64;
    static constexpr bool summarised = words > 64;

    // Without branches: on noise each comparison goes either way, and mispredicting them would
    // cost more than the rest of the update. Each returns how much the count below the median
    // grows or shrinks.
    uint64_t count_in(uint16_t value, uint32_t weight) {
        m_held[value / 64] |= uint64_t(1) << (value % 64);
        if constexpr (summarised) m_held_words[value / 4096] |= uint64_t(1) << (value / 64 % 64);
        m_count[value] += weight;
        return weight & -uint64_t(value < m_median);
    }

    uint64_t count_out(uint16_t value, uint32_t weight) {
        assert(m_count[value] >= weight);
        const uint32_t left = m_count[value] -= weight;
        uint64_t& word = m_held[value / 64];
        word &= ~(uint64_t(left == 0) << (value % 64));
        if constexpr (summarised) m_held_words[value / 4096] &= ~(uint64_t(word == 0) << (value / 64 % 64));
        return weight & -uint64_t(value < m_median);
    }

    // The word at or after `word` (at or before, for held_word_to) with a value held: the loops
    // of median() only step where a held value must lie (the counts below the median pass the
    // rank, or all the counts do), so there always is one.
    uint32_t held_word_from(uint32_t word) const {
        if constexpr (!summarised) {
            while (m_held[word] == 0) ++word;
            return word;
        } else {
            uint32_t group = word / 64;
            uint64_t bits = m_held_words[group] & (~uint64_t(0) << (word % 64));
            while (bits == 0) bits = m_held_words[++group];
            return group * 64 + uint32_t(std::countr_zero(bits));
        }
    }

    uint32_t held_word_to(uint32_t word) const {
        if constexpr (!summarised) {
            while (m_held[word] == 0) --word;
            return word;
        } else {
            uint32_t group = word / 64;
            uint64_t bits = m_held_words[group] & (~uint64_t(0) >> (63 - word % 64));
            while (bits == 0) bits = m_held_words[--group];
            return group * 64 + 63 - uint32_t(std::countl_zero(bits));
        }
    }

    uint32_t held_above(uint32_t value) const {
        const uint32_t next = value + 1;
        uint32_t word = next / 64;
        const uint64_t bits = next % 64 == 0 ? 0 : m_held[word] & (~uint64_t(0) << (next % 64));
        if (bits) return word * 64 + uint32_t(std::countr_zero(bits));
        word = held_word_from(next % 64 == 0 ? word : word + 1);
        return word * 64 + uint32_t(std::countr_zero(m_held[word]));
    }

    uint32_t held_below(uint32_t value) const {
        const uint32_t last = value - 1;
        uint32_t word = last / 64;
        const uint64_t bits = last % 64 == 63 ? 0 : m_held[word] & (~uint64_t(0) >> (63 - last % 64));
        if (bits) return word * 64 + 63 - uint32_t(std::countl_zero(bits));
        word = held_word_to(last % 64 == 63 ? word : word - 1);
        return word * 64 + 63 - uint32_t(std::countl_zero(m_held[word]));
    }

    std::array<uint32_t, Values> m_count{};                            // samples of each value
    std::array<uint64_t, words> m_held{};                              // bit v: m_count[v] > 0
    std::array<uint64_t, summarised ? words / 64 : 1> m_held_words{};  // bit w: m_held[w] != 0
    uint64_t m_rank;
    uint32_t m_median = 0;  // need not be held until median() settles it
    uint64_t m_below = 0;   // samples in the window below m_median
};

// The window snakes through the plane, left to right on even rows and back on odd ones, so
// every move changes one line of it and it is never built again.
template <uint32_t Values>
void filter_plane(const uint16_t* samples, uint16_t* out, int64_t w, int64_t h, int64_t r) {
    const uint64_t side = 2 * uint64_t(r) + 1;
    // Some 256 KiB for 16-bit samples: off the stack.
    auto counts = std::make_unique<WindowCounts<Values>>(side * side / 2);

    Span rows = span_around(0, r, h), columns = span_around(0, r, w);
    for (int64_t y = rows.first; y <= rows.last; ++y)
        for (int64_t x = columns.first; x <= columns.last; ++x)
            counts->add(samples[y * w + x], rows.weight(y) * columns.weight(x));

    int64_t x = 0;
    for (int64_t y = 0; y < h; ++y) {
        if (y > 0) {
            const int64_t leaving = clamp_index(y - 1 - r, h), entering = clamp_index(y + r, h);
            if (leaving != entering) counts->trade_line(samples + leaving * w, samples + entering * w, 1, columns);
            rows = span_around(y, r, h);
        }
        const int64_t step = y % 2 == 0 ? 1 : -1;
        for (;;) {
            out[y * w + x] = counts->median();
            const int64_t next = x + step;
            if (next < 0 || next >= w) break;
            const int64_t leaving = clamp_index(step > 0 ? x - r : x + r, w);
            const int64_t entering = clamp_index(step > 0 ? x + r + 1 : x - r - 1, w);
            if (leaving != entering) counts->trade_line(samples + leaving, samples + entering, size_t(w), rows);
            columns = span_around(next, r, w);
            x = next;
        }
    }
}

}  // namespace

uint64_t median_filter_steps(uint64_t width, uint64_t height, uint64_t radius) {
    const uint64_t side = radius >= (uint64_t(1) << 62) ? std::numeric_limits<uint64_t>::max() : 2 * radius + 1;
    const uint64_t across = std::min(side, width), down = std::min(side, height);
    const uint64_t samples = saturating_product(width, height);
    const uint64_t build = saturating_product(across, down);
    // Every sample but the first of a row is reached by a sideways step, the first by a step
    // down; each step's median walk passes at most `side` held values, and never more than the
    // window holds; and each sample costs a few steps of its own (the median's settling, the
    // window's edges).
    const uint64_t sideways = saturating_product(samples, 2 * down);
    const uint64_t downwards = saturating_product(height, 2 * across);
    const uint64_t walks = saturating_product(samples, std::min(side, build) + 4);
    return saturating_sum(saturating_sum(build, sideways), saturating_sum(downwards, walks));
}

void median_filter(std::span<const uint16_t> in, std::span<uint16_t> out, uint32_t width, uint32_t height,
                   uint32_t radius, uint32_t bit_depth) {
    assert(radius <= max_median_radius && in.size() == size_t(width) * height && out.size() == in.size());
    if (bit_depth == 16)
        filter_plane<65536>(in.data(), out.data(), width, height, radius);
    else
        filter_plane<256>(in.data(), out.data(), width, height, radius);
}

}  // namespace quorvane::agent_tools
