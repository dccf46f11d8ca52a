#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "host/guest_key_ring.h"

// What is typed while the console is open. The shell reads it from a key ring of its own, which
// the host lays into the shared memory only for the shell's update; no mod sees it. A line whose
// first word is a key command ("/setkey", "/unlock", with or without the slash) becomes a masked
// entry at the blank after that word: from there on its characters stay in the host's memory, the
// shell gets a "*" for each, and the key functions take the text when the shell runs the line.
// No mod can read what was never in the shared memory. Frame thread only.
namespace quorvane::host {

// The characters the console's prompt holds; past them a line is cut and not run.
constexpr size_t console_line_chars = 4096;
// Masked lines typed but not yet run by the shell; an older one is dropped for a newer.
constexpr size_t max_waiting_masked_entries = 4;

enum class MaskedCommand { SetKey, Unlock };

// A secret typed at the console, wiped when it is done with. Its room is taken at once, so the
// text never moves and no copy of it is left behind in freed memory.
class MaskedText {
public:
    MaskedText();
    ~MaskedText();
    MaskedText(MaskedText&& other) noexcept;
    MaskedText& operator=(MaskedText&& other) noexcept;
    MaskedText(const MaskedText&) = delete;
    MaskedText& operator=(const MaskedText&) = delete;

    void add(const TypedChar& c);
    void remove_last();  // the last character; nothing when empty
    bool empty() const { return m_text.empty(); }
    size_t chars() const { return m_chars; }
    std::string_view text() const { return m_text; }

private:
    void wipe();
    std::string m_text;
    size_t m_chars = 0;
};

struct MaskedEntry {
    MaskedCommand command = MaskedCommand::SetKey;
    MaskedText text;          // the line after the command's word and its blank
    bool too_long = false;    // more was typed than the prompt holds
};

class ConsoleTyping {
public:
    // One character for the console: 1 to 4 bytes of UTF-8, or one of the key codes below 0x20
    // and 0x7F the shell reads (Enter, Backspace, Delete, Escape, Up, …).
    void type(const TypedChar& c);

    // The shell's key ring, kept here between its updates: filled from what was typed before
    // the shell's update, and holding the read index the shell left.
    KeyRing& shell_ring() { return m_ring; }
    std::deque<TypedChar>& shell_queue() { return m_queue; }

    // A masked line is being typed: every character is part of its secret, the console's own
    // toggle key too.
    bool masked_line_open() const { return m_open.has_value(); }

    // The oldest masked line the shell has not run yet.
    std::optional<MaskedEntry> take_entry();

private:
    void control(uint8_t code, const TypedChar& c);
    void to_shell(const TypedChar& c) { m_queue.push_back(c); }
    void add_to_line(const TypedChar& c);
    void remove_from_line();
    void end_line();
    void push_entry(MaskedEntry entry);

    // The line as the shell holds it, up to where a masked entry begins, and the last line the
    // shell recalls with Up: the host follows the shell's editing to know where a line starts.
    std::string m_line;
    size_t m_line_chars = 0;
    bool m_line_cut = false;
    std::string m_last;
    size_t m_last_chars = 0;
    std::optional<MaskedEntry> m_open;
    std::deque<MaskedEntry> m_entered;
    std::deque<TypedChar> m_queue;
    KeyRing m_ring{};
};

}  // namespace quorvane::host
