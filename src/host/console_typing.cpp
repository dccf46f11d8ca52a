#include "host/console_typing.h"

#include <openssl/crypto.h>

#include <array>
#include <utility>

namespace quorvane::host {

namespace {

// The key codes the shell's prompt acts on; it ignores every other one below 0x20.
constexpr uint8_t key_recall = 0x01;  // Up: the last line entered
constexpr uint8_t key_backspace = 0x08;
constexpr uint8_t key_enter = 0x0a;
constexpr uint8_t key_escape = 0x1b;
constexpr uint8_t key_delete = 0x7f;
constexpr char blank = ' ';

// The shell's words for the key commands, as a line's first word.
struct CommandWord {
    std::string_view word;
    MaskedCommand command;
};
constexpr std::array<CommandWord, 4> command_words = {{
    {"/setkey", MaskedCommand::SetKey},
    {"setkey", MaskedCommand::SetKey},
    {"/unlock", MaskedCommand::Unlock},
    {"unlock", MaskedCommand::Unlock},
}};

// The line's first word, after its leading blanks, and where it ends.
struct FirstWord {
    std::string_view word;
    size_t end = 0;
};
FirstWord first_word(std::string_view line) {
    const size_t start = line.find_first_not_of(blank);
    if (start == std::string_view::npos) return {{}, line.size()};
    const size_t end = std::min(line.find(blank, start), line.size());
    return {line.substr(start, end - start), end};
}

std::optional<MaskedCommand> key_command(std::string_view word) {
    for (const CommandWord& c : command_words)
        if (c.word == word) return c.command;
    return std::nullopt;
}

bool is_continuation(char byte) { return (static_cast<uint8_t>(byte) & 0xC0) == 0x80; }

// The start of the last character of non-empty UTF-8 text.
size_t last_char_start(std::string_view text) {
    size_t at = text.size() - 1;
    while (at > 0 && is_continuation(text[at])) --at;
    return at;
}

constexpr TypedChar star{{'*', 0, 0, 0}, 1};

}  // namespace

MaskedText::MaskedText() { m_text.reserve(console_line_chars * 4); }

MaskedText::~MaskedText() { wipe(); }

MaskedText::MaskedText(MaskedText&& other) noexcept : m_text(std::move(other.m_text)), m_chars(other.m_chars) {
    other.m_chars = 0;
}

MaskedText& MaskedText::operator=(MaskedText&& other) noexcept {
    if (this == &other) return *this;
    wipe();
    m_text = std::move(other.m_text);
    m_chars = std::exchange(other.m_chars, 0);
    return *this;
}

void MaskedText::add(const TypedChar& c) {
    // Within the reserved room the string never moves: a character past it is not kept.
    if (m_text.size() + c.len > m_text.capacity()) return;
    m_text.append(reinterpret_cast<const char*>(c.bytes.data()), c.len);
    ++m_chars;
}

void MaskedText::remove_last() {
    if (m_text.empty()) return;
    const size_t at = last_char_start(m_text);
    OPENSSL_cleanse(m_text.data() + at, m_text.size() - at);
    m_text.resize(at);
    --m_chars;
}

// The whole room: a shorter text may stand where a longer one was.
void MaskedText::wipe() {
    if (m_text.capacity() > 0) OPENSSL_cleanse(m_text.data(), m_text.capacity());
    m_text.clear();
    m_chars = 0;
}

void ConsoleTyping::type(const TypedChar& c) {
    if (c.len == 0) return;
    const uint8_t first = c.bytes[0];
    if (c.len == 1 && (first < 0x20 || first == key_delete)) return control(first, c);
    if (m_open) {
        // The prompt shows the star whatever happens; the character is kept while the prompt
        // still has room for it, as the shell keeps the star.
        if (m_line_chars + m_open->text.chars() < console_line_chars) m_open->text.add(c);
        else m_open->too_long = true;
        return to_shell(star);
    }
    to_shell(c);
    add_to_line(c);
    // The blank that ends a key command's word starts the masked part.
    if (first != blank || m_line_cut) return;
    const FirstWord word = first_word(m_line);
    if (word.end + 1 != m_line.size()) return;
    if (auto command = key_command(word.word)) m_open.emplace(MaskedEntry{*command, MaskedText(), false});
}

void ConsoleTyping::control(uint8_t code, const TypedChar& c) {
    switch (code) {
        case key_enter:
            end_line();
            break;
        case key_backspace:
        case key_delete:
            if (m_open && !m_open->text.empty()) {
                m_open->text.remove_last();
            } else {
                // Into the blank after the command: the line is plain again.
                m_open.reset();
                remove_from_line();
            }
            break;
        case key_escape:
            m_open.reset();
            m_line.clear();
            m_line_chars = 0;
            m_line_cut = false;
            break;
        case key_recall:
            m_open.reset();
            m_line = m_last;
            m_line_chars = m_last_chars;
            m_line_cut = false;
            break;
        default:
            break;
    }
    to_shell(c);
}

void ConsoleTyping::add_to_line(const TypedChar& c) {
    if (m_line_chars >= console_line_chars) {
        m_line_cut = true;
        return;
    }
    m_line.append(reinterpret_cast<const char*>(c.bytes.data()), c.len);
    ++m_line_chars;
}

void ConsoleTyping::remove_from_line() {
    if (m_line.empty()) return;
    m_line.resize(last_char_start(m_line));
    --m_line_chars;
}

void ConsoleTyping::end_line() {
    if (m_open) {
        push_entry(std::move(*m_open));
        m_open.reset();
    } else if (auto command = key_command(first_word(m_line).word)) {
        // A key command with nothing after it: the shell runs it all the same, and its usage
        // comes from here.
        push_entry(MaskedEntry{*command, MaskedText(), false});
    } else if (!m_line_cut && m_line.find_first_not_of(blank) != std::string::npos) {
        // What the shell recalls: every line it runs, but none that was cut or held a key.
        m_last = m_line;
        m_last_chars = m_line_chars;
    }
    m_line.clear();
    m_line_chars = 0;
    m_line_cut = false;
}

void ConsoleTyping::push_entry(MaskedEntry entry) {
    while (m_entered.size() >= max_waiting_masked_entries) m_entered.pop_front();
    m_entered.push_back(std::move(entry));
}

std::optional<MaskedEntry> ConsoleTyping::take_entry() {
    if (m_entered.empty()) return std::nullopt;
    std::optional<MaskedEntry> entry(std::move(m_entered.front()));
    m_entered.pop_front();
    return entry;
}

}  // namespace quorvane::host
