#include "agent/session_file.h"

#include <algorithm>
#include <memory>
#include <istream>
#include <streambuf>
#include <utility>
#include <vector>

#include "agent/redaction.h"
#include "core/json_depth.h"
#include "core/log_escape.h"
#include "core/read_file.h"
#include "core/utf8.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The parser's account of a bad file is cut to this: it names a kind and a place, and the
// place of a huge file is all that can make it long.
constexpr size_t max_parser_message_bytes = 200;

// Every text value of `record`, at any depth, redacted in place; keys stay. Walks with a stack
// of its own, so no record is too deep for it.
void redact_in_place(json& record, std::span<const std::string_view> keys) {
    std::vector<json*> pending{&record};
    while (!pending.empty()) {
        json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            auto& text = value->get_ref<std::string&>();
            std::string redacted = redact_secrets(text, keys);
            if (redacted != text) text = std::move(redacted);
        } else if (value->is_structured()) {
            for (auto& child : *value) pending.push_back(&child);
        }
    }
}

// The parser's account of what is wrong, as its kind and where: never the token it was reading,
// which is the file's own text (a whole screenshot's base64, bytes that are not UTF-8).
std::string parser_message(const json::exception& error, size_t byte) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    // A syntax error quotes the token after "; last read: '"; a number too large for a double
    // (an out_of_range, not a syntax error) quotes it after " parsing '".
    for (std::string_view quote : {std::string_view("; last read: '"), std::string_view(" parsing '")}) {
        if (size_t at = text.find(quote); at != std::string_view::npos) text = text.substr(0, at);
    }
    std::string message(text);
    if (!message.starts_with("parse error at ")) message += fmt::format(" at byte {}", byte);
    return core::loggable_text(message, max_parser_message_bytes, core::CutMark::Ellipsis);
}

// What the parsed form takes, per piece: a value inside its array or object (with the array's
// spare capacity), the tree node, name and value of an object member, the heap block of an
// array or object, and a text's string with its heap block when it is too long for the string
// to hold inline.
constexpr uint64_t parsed_value_bytes = 32;
constexpr uint64_t parsed_member_bytes = 80;
constexpr uint64_t parsed_container_bytes = 64;
constexpr uint64_t parsed_string_bytes = 48;
constexpr size_t inline_text_bytes = 15;
constexpr uint64_t text_block_bytes = 17;  // the terminating NUL and the allocator's header

uint64_t text_heap_bytes(size_t length) { return length > inline_text_bytes ? length + text_block_bytes : 0; }

// The parser's own tree builder, which keeps the first error it meets instead of throwing it,
// and weighs the tree as it grows: past max_session_parsed_bytes it stops.
class SessionParser : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    explicit SessionParser(json& root) : Base(root, /*allow_exceptions=*/false) {}
    bool null() { return weigh(parsed_value_bytes) && Base::null(); }
    bool boolean(bool value) { return weigh(parsed_value_bytes) && Base::boolean(value); }
    bool number_integer(json::number_integer_t value) { return weigh(parsed_value_bytes) && Base::number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) {
        return weigh(parsed_value_bytes) && Base::number_unsigned(value);
    }
    bool number_float(json::number_float_t value, const std::string& text) {
        return weigh(parsed_value_bytes) && Base::number_float(value, text);
    }
    bool string(std::string& value) {
        return weigh(parsed_value_bytes + parsed_string_bytes + text_heap_bytes(value.size())) && Base::string(value);
    }
    bool binary(json::binary_t& value) { return weigh(parsed_value_bytes + value.size()) && Base::binary(value); }
    bool start_object(std::size_t length) {
        return weigh(parsed_value_bytes + parsed_container_bytes) && Base::start_object(length);
    }
    bool key(std::string& name) { return weigh(parsed_member_bytes + text_heap_bytes(name.size())) && Base::key(name); }
    bool start_array(std::size_t length) {
        return weigh(parsed_value_bytes + parsed_container_bytes) && Base::start_array(length);
    }
    template <class Exception>
    bool parse_error(size_t byte, const std::string& /*token*/, const Exception& error) {
        if (!m_error) m_error = parser_message(error, byte);
        return false;
    }
    const std::optional<std::string>& error() const { return m_error; }
    bool too_large() const { return m_weight > max_session_parsed_bytes; }

private:
    bool weigh(uint64_t bytes) {
        m_weight += bytes;
        return !too_large();
    }

    std::optional<std::string> m_error;
    uint64_t m_weight = 0;
};

// How much of a session file the listing holds at once.
constexpr size_t session_read_piece_bytes = 64 * 1024;
// Numbers whose magnitude may need more decimal places than this are left to the parser, which
// refuses those past what a double holds.
constexpr size_t max_surely_finite_digits = 300;

// Well-formed UTF-8 over text that arrives in pieces: a character cut between two pieces is kept
// back until the rest of it comes.
class Utf8Pieces {
public:
    bool add(std::string_view piece) {
        if (!m_valid) return false;
        std::string_view text = piece;
        if (!m_carry.empty()) {
            // Complete the cut character first: it needs at most three more bytes.
            const size_t more = std::min<size_t>(piece.size(), 4 - m_carry.size());
            m_carry.append(piece.substr(0, more));
            const size_t whole = complete_prefix(m_carry);
            if (whole == 0 && m_carry.size() < 4 && more == piece.size()) return true;  // still cut
            if (whole == 0 || !core::is_valid_utf8(std::string_view(m_carry).substr(0, whole))) return m_valid = false;
            text = piece.substr(whole - (m_carry.size() - more));
            m_carry.clear();
        }
        const size_t whole = complete_prefix(text);
        if (!core::is_valid_utf8(text.substr(0, whole))) return m_valid = false;
        m_carry.assign(text.substr(whole));
        return true;
    }
    // After the last piece: false when it was not UTF-8 or ended inside a character.
    bool finish() const { return m_valid && m_carry.empty(); }

private:
    // The length of `text` without a last character that may still go on in the next piece.
    static size_t complete_prefix(std::string_view text) {
        for (size_t back = 1; back <= std::min<size_t>(3, text.size()); ++back) {
            const auto byte = static_cast<unsigned char>(text[text.size() - back]);
            if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
            const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return length > back ? text.size() - back : text.size();
        }
        return text.size();
    }

    std::string m_carry;  // the start of a character cut by the end of the last piece
    bool m_valid = true;
};

// Reads a session file as JSON without keeping it: the grammar is checked byte by byte with a stack
// of the open arrays and objects, and the elements of the top-level object's last "messages" member
// are counted when it is an array. It is stricter than the parser where that is simpler (an escape
// in a member name of the top-level object, a \u escape of a surrogate, a number a double may not
// hold): such a file is left to the parser for its verdict.
class MessageCounter {
public:
    void add(std::string_view piece) {
        for (char c : piece) {
            if (m_state == State::Failed || m_state == State::Ended) return;
            step(c);
        }
    }
    // The count, or nothing when the text is not JSON this scan accepts.
    std::optional<size_t> finish() {
        if (m_state == State::Number) end_number();
        if (m_state != State::Done && m_state != State::Ended) return std::nullopt;
        return m_messages.value_or(0);
    }

private:
    enum class State {
        Start, Value, FirstElement, FirstKey, Key, Colon, AfterValue, String, Escape, Unicode, Number, Literal,
        Done, Ended, Failed
    };
    enum class NumberPart { Sign, Zero, Integer, Point, Fraction, ExponentMark, ExponentSign, Exponent };

    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    void fail() { m_state = State::Failed; }

    void step(char c) {
        switch (m_state) {
            case State::Start: {
                // The parser skips a byte order mark before the document; a start that is half of
                // one is an error.
                constexpr std::string_view bom = "\xEF\xBB\xBF";
                if (m_bom == 0 && c != bom[0]) {
                    m_state = State::Value;
                    return step(c);
                }
                if (c != bom[m_bom]) return fail();
                if (++m_bom == bom.size()) m_state = State::Value;
                return;
            }
            case State::Value: return value(c);
            case State::FirstElement:
                if (c == ']') return close('a');
                return value(c);
            case State::FirstKey:
                if (c == '}') return close('o');
                [[fallthrough]];
            case State::Key:
                if (is_blank(c)) return;
                if (c != '"') return fail();
                begin_string(/*key=*/true);
                return;
            case State::Colon:
                if (is_blank(c)) return;
                if (c != ':') return fail();
                m_state = State::Value;
                return;
            case State::AfterValue:
                if (is_blank(c)) return;
                if (c == ',') {
                    m_state = m_open.back() == 'o' ? State::Key : State::Value;
                    return;
                }
                if (c == ']' || c == '}') return close(c == ']' ? 'a' : 'o');
                return fail();
            case State::String: return string_byte(c);
            case State::Escape: return escape(c);
            case State::Unicode: return unicode(c);
            case State::Number: return number(c);
            case State::Literal:
                if (c != m_literal[m_literal_at]) return fail();
                if (++m_literal_at == m_literal.size()) value_done();
                return;
            case State::Done:
                if (is_blank(c)) return;
                // The parser reads a NUL byte as the end of its input.
                if (c == '\0') {
                    m_state = State::Ended;
                    return;
                }
                return fail();
            case State::Ended:
            case State::Failed: return;
        }
    }

    void value(char c) {
        if (is_blank(c)) return;
        begin_value(c == '[');
        if (c == '{' || c == '[') {
            m_open.push_back(c == '{' ? 'o' : 'a');
            if (m_open.size() == 1) m_top_object = c == '{';
            m_state = c == '{' ? State::FirstKey : State::FirstElement;
            return;
        }
        if (c == '"') return begin_string(/*key=*/false);
        if (c == '-' || is_digit(c)) {
            m_state = State::Number;
            m_integer_digits = 0;
            m_exponent = 0;
            m_exponent_digits = 0;
            m_number = c == '-' ? NumberPart::Sign : c == '0' ? NumberPart::Zero : NumberPart::Integer;
            if (m_number == NumberPart::Integer) m_integer_digits = 1;
            return;
        }
        for (std::string_view literal : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (c != literal[0]) continue;
            m_state = State::Literal;
            m_literal = literal;
            m_literal_at = 1;
            return;
        }
        fail();
    }

    // A value begins where the open containers are m_open: one inside the "messages" array is a
    // message; the value of a "messages" member decides what the member holds from now on.
    void begin_value(bool array) {
        if (m_counting && m_open.size() == 2) ++m_current;
        if (m_open.size() == 1 && m_top_object && m_member_is_messages) {
            m_counting = array;
            m_current = 0;
            if (!array) m_messages.reset();
        }
    }

    void close(char kind) {
        if (m_open.empty() || m_open.back() != kind) return fail();
        m_open.pop_back();
        if (m_counting && m_open.size() == 1) {
            m_messages = m_current;
            m_counting = false;
        }
        value_done();
    }

    void value_done() { m_state = m_open.empty() ? State::Done : State::AfterValue; }

    void begin_string(bool key) {
        m_state = State::String;
        m_string_is_key = key;
        m_capturing = key && m_open.size() == 1 && m_top_object;
        m_key.clear();
    }

    void string_byte(char c) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"') {
            if (m_string_is_key) {
                if (m_capturing) m_member_is_messages = m_key == "messages";
                m_state = State::Colon;
            } else {
                value_done();
            }
            return;
        }
        if (byte < 0x20) return fail();
        if (c == '\\') {
            // A name of the top-level object written with escapes could still spell "messages".
            if (m_capturing) return fail();
            m_state = State::Escape;
            return;
        }
        if (m_capturing && m_key.size() <= 8) m_key.push_back(c);
    }

    void escape(char c) {
        if (c == 'u') {
            m_state = State::Unicode;
            m_hex_left = 4;
            m_code = 0;
            return;
        }
        if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) return fail();
        m_state = State::String;
    }

    void unicode(char c) {
        const int digit = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (digit < 0) return fail();
        m_code = m_code * 16 + uint32_t(digit);
        if (--m_hex_left > 0) return;
        // Surrogates must come in pairs; that check is the parser's.
        if (m_code >= 0xD800 && m_code <= 0xDFFF) return fail();
        m_state = State::String;
    }

    void number(char c) {
        switch (m_number) {
            case NumberPart::Sign:
                if (c == '0') m_number = NumberPart::Zero;
                else if (is_digit(c)) m_number = NumberPart::Integer, m_integer_digits = 1;
                else return fail();
                return;
            case NumberPart::Zero:
            case NumberPart::Integer:
                if (m_number == NumberPart::Integer && is_digit(c)) {
                    ++m_integer_digits;
                    return;
                }
                if (c == '.') m_number = NumberPart::Point;
                else if (c == 'e' || c == 'E') m_number = NumberPart::ExponentMark;
                else return end_number_at(c);
                return;
            case NumberPart::Point:
                if (!is_digit(c)) return fail();
                m_number = NumberPart::Fraction;
                return;
            case NumberPart::Fraction:
                if (is_digit(c)) return;
                if (c == 'e' || c == 'E') m_number = NumberPart::ExponentMark;
                else return end_number_at(c);
                return;
            case NumberPart::ExponentMark:
                if (c == '+' || c == '-') {
                    m_negative_exponent = c == '-';
                    m_number = NumberPart::ExponentSign;
                    return;
                }
                m_negative_exponent = false;
                [[fallthrough]];
            case NumberPart::ExponentSign:
                if (!is_digit(c)) return fail();
                m_number = NumberPart::Exponent;
                [[fallthrough]];
            case NumberPart::Exponent:
                if (!is_digit(c)) return end_number_at(c);
                if (++m_exponent_digits <= 6) m_exponent = m_exponent * 10 + uint32_t(c - '0');
                return;
        }
    }

    // The number ended at `c`, which belongs to what follows it.
    void end_number_at(char c) {
        end_number();
        if (m_state != State::Failed) step(c);
    }

    void end_number() {
        const bool complete =
            m_number == NumberPart::Zero || m_number == NumberPart::Integer || m_number == NumberPart::Fraction ||
            m_number == NumberPart::Exponent;
        if (!complete) return fail();
        const size_t exponent = m_negative_exponent || m_number != NumberPart::Exponent ? 0
                                : m_exponent_digits > 6                                 ? SIZE_MAX / 2
                                                                                        : m_exponent;
        if (m_integer_digits + exponent > max_surely_finite_digits) return fail();
        value_done();
    }

    State m_state = State::Start;
    size_t m_bom = 0;  // bytes of a byte order mark read
    std::string m_open;  // 'o' and 'a' for the open objects and arrays, outermost first
    bool m_top_object = false;
    bool m_string_is_key = false;
    bool m_capturing = false;          // reading a member name of the top-level object
    std::string m_key;                 // its first bytes
    bool m_member_is_messages = false;  // the top-level member being read is "messages"
    bool m_counting = false;           // inside that member's array
    size_t m_current = 0;
    std::optional<size_t> m_messages;  // the last "messages" array's length
    NumberPart m_number = NumberPart::Integer;
    size_t m_integer_digits = 0;
    uint32_t m_exponent = 0;
    size_t m_exponent_digits = 0;
    bool m_negative_exponent = false;
    std::string_view m_literal;
    size_t m_literal_at = 0;
    int m_hex_left = 0;
    uint32_t m_code = 0;
};

// The parser's events counted the same way, for the files the scan above leaves to it: what it
// holds is the token it reads, never the document.
class CountingSax {
public:
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const std::string&) { return scalar(); }
    bool string(std::string&) { return scalar(); }
    bool binary(json::binary_t&) { return scalar(); }
    bool start_object(std::size_t) {
        begin_value(false);
        if (m_depth == 0) m_top_object = true;
        ++m_depth;
        return true;
    }
    bool key(std::string& name) {
        if (m_depth == 1) m_member_is_messages = name == "messages";
        return true;
    }
    bool end_object() {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) {
        begin_value(true);
        ++m_depth;
        return true;
    }
    bool end_array() {
        --m_depth;
        if (m_counting && m_depth == 1) {
            m_messages = m_current;
            m_counting = false;
        }
        return true;
    }
    template <class Exception>
    bool parse_error(size_t byte, const std::string& /*token*/, const Exception& error) {
        if (!m_error) m_error = parser_message(error, byte);
        return false;
    }

    const std::optional<std::string>& error() const { return m_error; }
    size_t messages() const { return m_messages.value_or(0); }

private:
    bool scalar() {
        begin_value(false);
        return true;
    }
    void begin_value(bool array) {
        if (m_counting && m_depth == 2) ++m_current;
        if (m_depth == 1 && m_top_object && m_member_is_messages) {
            m_counting = array;
            m_current = 0;
            if (!array) m_messages.reset();
        }
    }

    size_t m_depth = 0;
    bool m_top_object = false;
    bool m_member_is_messages = false;
    bool m_counting = false;
    size_t m_current = 0;
    std::optional<size_t> m_messages;
    std::optional<std::string> m_error;
};

// The parser's input: a file read in pieces as it asks for them. A failed read ends the input;
// the caller then has that error to report.
class PieceBuffer : public std::streambuf {
public:
    explicit PieceBuffer(core::PieceReader& reader) : m_reader(reader), m_piece(session_read_piece_bytes, '\0') {}
    std::optional<Error>& failure() { return m_failure; }

protected:
    int_type underflow() override {
        if (m_failure) return traits_type::eof();
        Result<size_t> got = m_reader.read(m_piece);
        if (!got) m_failure = std::move(got).error();
        if (!got || *got == 0) return traits_type::eof();
        setg(m_piece.data(), m_piece.data(), m_piece.data() + *got);
        return traits_type::to_int_type(m_piece[0]);
    }

private:
    core::PieceReader& m_reader;
    std::string m_piece;
    std::optional<Error> m_failure;
};

}  // namespace

Result<json> parse_session_text(std::string_view text) {
    if (core::json_nesting_depth(text) > max_session_nesting)
        return Error::msg("arrays and objects nested deeper than {} levels", max_session_nesting);
    json parsed;
    SessionParser parser(parsed);
    const bool read = json::sax_parse(text, &parser);
    if (parser.too_large())
        return Error(ErrorKind::InvalidInput,
                     fmt::format("the session would take more than the {} bytes of memory a session may take once read",
                                 max_session_parsed_bytes));
    if (parser.error()) return Error(*parser.error());
    if (!read) return Error("parse error");
    return parsed;
}

Result<size_t> count_session_messages(const fs::path& file) {
    Utf8Pieces utf8;
    core::JsonNestingScan depth;
    MessageCounter counter;
    TRY(core::read_regular_file_pieces(file, max_session_file_bytes, session_read_piece_bytes, [&](std::string_view piece) {
        utf8.add(piece);
        depth.add(piece);
        counter.add(piece);
        return true;
    }));
    // The order of the whole-file read: its UTF-8 check, then the nesting, then the parser.
    if (!utf8.finish()) return Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    if (depth.deepest() > max_session_nesting)
        return Error::msg("arrays and objects nested deeper than {} levels", max_session_nesting);
    if (std::optional<size_t> counted = counter.finish()) return *counted;

    // What the scan did not accept gets the parser's own verdict, from a second read.
    core::PieceReader reader = TRY(core::PieceReader::open(file, max_session_file_bytes));
    PieceBuffer buffer(reader);
    std::istream in(&buffer);
    CountingSax sax;
    const bool read = json::sax_parse(in, &sax);
    if (buffer.failure()) return std::move(*buffer.failure());
    if (sax.error()) return Error(*sax.error());
    if (!read) return Error("parse error");
    return sax.messages();
}

uint64_t parsed_session_bytes(const json& value) {
    uint64_t bytes = 0;
    std::vector<const json*> pending{&value};
    while (!pending.empty()) {
        const json* at = pending.back();
        pending.pop_back();
        bytes += parsed_value_bytes;
        if (at->is_string()) {
            bytes += parsed_string_bytes + text_heap_bytes(at->get_ref<const std::string&>().size());
        } else if (at->is_binary()) {
            bytes += at->get_binary().size();
        } else if (at->is_object()) {
            bytes += parsed_container_bytes;
            for (auto it = at->begin(); it != at->end(); ++it) {
                bytes += parsed_member_bytes + text_heap_bytes(it.key().size());
                pending.push_back(&it.value());
            }
        } else if (at->is_array()) {
            bytes += parsed_container_bytes;
            for (const json& item : *at) pending.push_back(&item);
        }
    }
    return bytes;
}

const json* session_messages(const json& session) {
    if (!session.is_object()) return nullptr;
    auto it = session.find("messages");
    if (it == session.end() || !it->is_array()) return nullptr;
    return &*it;
}

std::optional<ActiveTarget> session_target(const json& session) {
    if (!session.is_object()) return std::nullopt;
    if (auto active = session.find("active"); active != session.end() && active->is_string())
        return parse_active_target(active->get_ref<const std::string&>());
    if (auto mod = session.find("active_mod"); mod != session.end() && mod->is_string())
        return ActiveTarget{TargetKind::Mod, mod->get<std::string>()};
    return std::nullopt;
}

namespace {

// The text around the messages, as dump(2) writes {"id": …, "messages": […]}: each message stands
// on lines of its own, indented four spaces, with ",\n" after it ("\n" after the last).
constexpr unsigned message_indent = 4;
constexpr std::string_view messages_open = "[\n";
constexpr std::string_view messages_close = "  ]";
constexpr std::string_view no_messages = "[]";
constexpr std::string_view session_close = "\n}";
constexpr uint64_t message_separator_bytes = 2;  // ",\n"

std::string session_head(std::string_view id) {
    return "{\n  \"id\": " + json(std::string(id)).dump(-1, ' ', false, json::error_handler_t::replace) +
           ",\n  \"messages\": ";
}

class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    void write_character(char) override { ++bytes; }
    void write_characters(const char*, size_t length) override { bytes += length; }
    uint64_t bytes = 0;
};

// One message, redacted, as the whole record's dump writes it at its depth.
void dump_message(const json& message, std::span<const std::string_view> held_keys,
                  nlohmann::detail::output_adapter_t<char> out) {
    json redacted = message;
    redact_in_place(redacted, held_keys);
    nlohmann::detail::serializer<json> serializer(std::move(out), ' ', json::error_handler_t::replace);
    serializer.dump(redacted, true, false, 2, message_indent);
}

}  // namespace

std::string session_file_text(std::string_view id, std::span<const json> messages,
                              std::span<const std::string_view> held_keys) {
    std::string text = session_head(id);
    if (messages.empty()) {
        text += no_messages;
    } else {
        text += messages_open;
        auto out = std::make_shared<nlohmann::detail::output_string_adapter<char>>(text);
        for (size_t i = 0; i < messages.size(); ++i) {
            text.append(message_indent, ' ');
            dump_message(messages[i], held_keys, out);
            text += i + 1 < messages.size() ? ",\n" : "\n";
        }
        text += messages_close;
    }
    text += session_close;
    return text;
}

uint64_t session_message_bytes(const json& message, std::span<const std::string_view> held_keys) {
    auto counted = std::make_shared<CountingOutput>();
    dump_message(message, held_keys, counted);
    return message_indent + counted->bytes + message_separator_bytes;
}

uint64_t session_file_bytes(std::string_view id, size_t count, uint64_t message_bytes) {
    const uint64_t around = session_head(id).size() + session_close.size();
    if (count == 0) return around + no_messages.size();
    // The last message has "\n" after it, not ",\n".
    return around + messages_open.size() + message_bytes - 1 + messages_close.size();
}

}  // namespace quorvane::agent
