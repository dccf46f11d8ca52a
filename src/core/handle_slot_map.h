#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::core {

// The handles that guests hold for host objects (textures, render targets, fonts, sounds,
// voices, shaders). A handle is ((slot + base) << 8) | generation, so a freed or reused slot
// makes every older handle of it stale, and a forged handle can never reach another object.
// 0 is never a valid handle: callers use it for "no object". No lock: each table belongs to
// the thread (or the mutex) of its owner.
//
// A generation has only 255 values, and a guest that creates and frees in a loop runs through
// them in seconds. A slot whose generation reached the last one rests instead of being retired
// for good: resting slots come back (their generations starting again at 1) only in batches of
// at least slot_rest_batch, or when no fresh slot is left, so an old handle of a slot can only
// name an object again after hundreds of thousands of others were made and freed.
template <typename T>
class HandleSlotMap {
public:
    // A generation reaching this value sends its slot to rest.
    static constexpr uint32_t max_generation = 255;
    // Resting slots come back together once this many rest (or no fresh slot is left): each of
    // them went through every generation, so this many times 255 objects came and went since
    // the oldest of them rested.
    static constexpr size_t slot_rest_batch = 4096;
    // Slot + base must fit in 23 bits so the handle stays a positive i32 for guests.
    static constexpr uint64_t max_slot_field = (uint64_t{1} << 23) - 1;

    // Slot 0 is reserved (generation 0, never handed out), so the first handle names slot 1.
    // `max_slots` caps the slots ever handed out (1 ..= max_slots), for tables whose objects
    // are heavy enough that a runaway guest must be stopped well before the handle range ends.
    static HandleSlotMap with_base(uint32_t base, uint64_t max_slots = max_slot_field) {
        return HandleSlotMap(base, max_slots);
    }

    // Stores the value and returns its handle. Returns 0 and drops the value when the table has
    // no slot left: past its cap, or past the slots whose handle a guest could hold.
    // Inserting may move the stored values: pointers from get() do not survive it.
    uint32_t insert(T value) {
        for (;;) {
            while (!m_free_slots.empty()) {
                uint32_t slot = m_free_slots.back();
                m_free_slots.pop_back();
                if (m_entries[slot].has_value() || m_generations[slot] >= max_generation) continue;
                m_generations[slot] += 1;
                m_entries[slot].emplace(std::move(value));
                ++m_live;
                return make_handle(slot, m_generations[slot]);
            }
            if (m_resting.empty() || (m_resting.size() < slot_rest_batch && has_fresh_slot())) break;
            wake_resting_slots();
        }
        uint64_t slot = m_entries.size();
        if (!has_fresh_slot()) return 0;
        m_generations.push_back(1);
        m_entries.emplace_back(std::move(value));
        ++m_live;
        return make_handle(static_cast<uint32_t>(slot), 1);
    }

    // Guests pass handles as i32; a negative one, read as u32, is far out of range.
    const T* get(uint32_t handle) const {
        auto slot = resolve(handle);
        if (!slot || !m_entries[*slot].has_value()) return nullptr;
        return &*m_entries[*slot];
    }
    T* get_mut(uint32_t handle) {
        auto slot = resolve(handle);
        if (!slot || !m_entries[*slot].has_value()) return nullptr;
        return &*m_entries[*slot];
    }

    // Takes the object out and hands it to the caller, who drops it. Removing a stale handle,
    // or the same handle twice, changes nothing.
    std::optional<T> remove(uint32_t handle) {
        auto slot = resolve(handle);
        if (!slot || !m_entries[*slot].has_value()) return std::nullopt;
        std::optional<T> taken = std::move(m_entries[*slot]);
        m_entries[*slot].reset();
        --m_live;
        if (m_generations[*slot] < max_generation) m_free_slots.push_back(*slot);
        else m_resting.push_back(*slot);
        return taken;
    }

    // Makes room on the free and resting lists for every slot there is, so that later removals
    // never allocate (a real-time thread removes voices).
    void reserve_free_slots() {
        m_free_slots.reserve(m_entries.size());
        m_resting.reserve(m_entries.size());
    }

    uint32_t base() const { return m_base; }
    // How many objects the table holds now.
    size_t size() const { return m_live; }

private:
    HandleSlotMap(uint32_t base, uint64_t max_slots) : m_base(base), m_max_slots(max_slots) {
        m_generations.push_back(0);
        m_entries.emplace_back();
    }

    bool has_fresh_slot() const {
        const uint64_t slot = m_entries.size();
        return slot <= m_max_slots && slot + m_base <= max_slot_field;
    }

    // The resting slots go back on the free list, the longest resting on top. Generation 0 is
    // never handed out (insert raises it first), so no handle made before names them until
    // they are used again.
    void wake_resting_slots() {
        for (auto it = m_resting.rbegin(); it != m_resting.rend(); ++it) {
            m_generations[*it] = 0;
            m_free_slots.push_back(*it);
        }
        m_resting.clear();
    }

    uint32_t make_handle(uint32_t slot, uint32_t generation) const {
        return ((slot + m_base) << 8) | generation;
    }

    // The slot a handle names when its base, range and generation match; the entry may be empty.
    std::optional<uint32_t> resolve(uint32_t handle) const {
        if (handle == 0) return std::nullopt;
        uint32_t field = handle >> 8;
        if (field < m_base) return std::nullopt;
        uint64_t slot = field - m_base;
        if (slot >= m_entries.size()) return std::nullopt;
        if (m_generations[slot] != (handle & 0xFF)) return std::nullopt;
        return static_cast<uint32_t>(slot);
    }

    std::vector<uint8_t> m_generations;      // one per slot, same length as m_entries
    std::vector<std::optional<T>> m_entries;
    std::vector<uint32_t> m_free_slots;      // a stack: freed slots are reused last-freed first
    std::vector<uint32_t> m_resting;         // empty slots at the last generation, oldest first
    uint32_t m_base = 0;
    uint64_t m_max_slots = max_slot_field;
    size_t m_live = 0;
};

}  // namespace quorvane::core
