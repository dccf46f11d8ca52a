/*
 * Writes a JSON value straight into a byte vector by giving the library's serializer an output
 * adapter that appends to it; both build on nlohmann's detail namespace, which is not its public
 * interface.
 */
#include "agent/json_text.h"

#include <memory>

namespace quorvane::agent {

namespace {

class BytesOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit BytesOutput(std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
    void write_character(char c) override { m_bytes.push_back(static_cast<uint8_t>(c)); }
    void write_characters(const char* s, size_t length) override {
        m_bytes.insert(m_bytes.end(), reinterpret_cast<const uint8_t*>(s), reinterpret_cast<const uint8_t*>(s) + length);
    }

private:
    std::vector<uint8_t>& m_bytes;
};

}  // namespace

void append_compact_json(const nlohmann::json& value, std::vector<uint8_t>& bytes) {
    nlohmann::detail::serializer<nlohmann::json> serializer(std::make_shared<BytesOutput>(bytes), ' ',
                                                            nlohmann::json::error_handler_t::replace);
    // These flags have to match compact_json's, no pretty printing and no ASCII escaping, or the
    // two texts would differ.
    serializer.dump(value, false, false, 0);
}

}  // namespace quorvane::agent
