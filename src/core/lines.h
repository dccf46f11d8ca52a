#pragma once
#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

namespace quorvane::core {

// The lines of a text, split at "\n", each without its line feed and without a "\r" before it
// (or at the end of a last line that has no feed). A final line feed ends the last line rather
// than starting an empty one: "" has no lines, "a\n" one, "a\n\n" two. The views point into
// `text`, which must outlive them.
class Lines {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = std::string_view;

        iterator() = default;
        iterator(std::string_view text, size_t at) : m_text(text), m_at(at) { settle(); }

        std::string_view operator*() const { return m_line; }
        iterator& operator++() {
            m_at = m_next;
            settle();
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const { return m_at == other.m_at; }

    private:
        void settle() {
            if (m_at >= m_text.size()) {
                m_at = m_text.size();
                return;
            }
            const size_t feed = m_text.find('\n', m_at);
            const size_t end = feed == std::string_view::npos ? m_text.size() : feed;
            m_line = m_text.substr(m_at, end - m_at);
            if (m_line.ends_with('\r')) m_line.remove_suffix(1);
            m_next = feed == std::string_view::npos ? m_text.size() : feed + 1;
        }

        std::string_view m_text;
        size_t m_at = 0;
        size_t m_next = 0;
        std::string_view m_line;
    };

    explicit Lines(std::string_view text) : m_text(text) {}
    iterator begin() const { return iterator(m_text, 0); }
    iterator end() const { return iterator(m_text, m_text.size()); }

private:
    std::string_view m_text;
};

inline Lines lines(std::string_view text) { return Lines(text); }

// The same lines held in a list, for a reader that indexes them.
inline std::vector<std::string_view> line_list(std::string_view text) {
    const Lines split(text);
    return {split.begin(), split.end()};
}

}  // namespace quorvane::core
