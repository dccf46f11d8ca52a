#include "agent/session_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/sessions.h"
#include "core/read_file.h"
#include "support/test_support.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

// What reading the file whole and parsing it gives: the message count, or the error's text.
std::string whole_verdict(const fs::path& file) {
    auto text = core::read_utf8_file(file, max_session_file_bytes);
    if (!text) return "error: " + text.error().to_string();
    auto parsed = parse_session_text(*text);
    if (!parsed) return "error: " + parsed.error().to_string();
    const nlohmann::json* messages = session_messages(*parsed);
    return std::to_string(messages ? messages->size() : 0);
}

std::string streamed_verdict(const fs::path& file) {
    auto counted = count_session_messages(file);
    if (!counted) return "error: " + counted.error().to_string();
    return std::to_string(*counted);
}

// The count streams through the file, and must say what parsing it whole says, for every kind of
// file the listing meets: well formed, odd but valid, and damaged in each way the parser names.
TEST(CountSessionMessages, AgreesWithParsingTheFileWhole) {
    struct Case {
        std::string name;
        std::string text;
        std::string verdict;
    };
    const Case cases[] = {
        {"empty record", R"({"id":"1","messages":[]})", "0"},
        {"every kind of element", R"({"messages":[1,{},[],"x",null,true,-0.5e-3,{"a":[{"b":"]"}]}]})", "8"},
        {"blanks everywhere", " \r\n\t{ \"messages\" : [ 1 , 2 ] , \"id\" : \"3\" } \n", "2"},
        {"the last member counts", R"({"messages":[1,2,3],"messages":[1]})", "1"},
        {"a last member that is no array", R"({"messages":[1,2,3],"messages":{"a":1}})", "0"},
        {"messages that are an object", R"({"messages":{"0":{"role":"user"}}})", "0"},
        {"messages deeper down", R"({"a":{"messages":[1,2]},"b":[{"messages":[1]}]})", "0"},
        {"a longer name", R"({"messagesX":[1,2],"message":[1]})", "0"},
        {"an array", R"([{"role":"user"}])", "0"},
        {"a string", R"("messages")", "0"},
        {"a byte order mark", "\xEF\xBB\xBF{\"messages\":[1]}", "1"},
        {"an escaped name", R"({"\u006dessages":[1,2]})", "2"},
        {"a surrogate pair", R"({"messages":["\ud83d\ude00"]})", "1"},
        {"text after a NUL", std::string("{\"messages\":[1]}\0{", 18), "1"},
        {"a large number", R"({"messages":[1e300, 123456789012345678901234567890]})", "2"},
        {"escapes", R"({"messages":["\"\\\/\b\f\n\r\t\u00e9 caf\u00C9"]})", "1"},
        {"non-ASCII text", "{\"messages\":[\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\"]}", "1"},
        {"truncated", R"({"id":"5","messages":[{"role":"user","content":"tru)", ""},
        {"a trailing comma", R"({"messages":[1,]})", ""},
        {"a leading zero", R"({"messages":[01]})", ""},
        {"a bare minus", R"({"messages":[-]})", ""},
        {"a point without digits", R"({"messages":[1.]})", ""},
        {"an exponent without digits", R"({"messages":[1e+]})", ""},
        {"a number too large", R"({"messages":[1e400]})", ""},
        {"a long number too large", "{\"messages\":[" + std::string(400, '9') + "]}", ""},
        {"a control byte", "{\"messages\":[\"a\x01\"]}", ""},
        {"a bad escape", R"({"messages":["\x"]})", ""},
        {"a lone surrogate", R"({"messages":["\udc00"]})", ""},
        {"a bad literal", R"({"messages":[nul]})", ""},
        {"a missing colon", R"({"messages" [1]})", ""},
        {"text after the document", R"({"messages":[1]} x)", ""},
        {"a NUL inside", std::string("{\"messages\":[1\0]}", 17), ""},
        {"nothing", "", ""},
        {"blanks only", "  \n", ""},
        {"half a byte order mark", "\xEF\xBB{}", ""},
        {"latin-1", "{\"messages\":[\"caf\xe9\"]}", ""},
        {"UTF-8 cut at the end", "{\"messages\":[]}\xe2\x80", ""},
        {"nested too deep", std::string(300, '[') + std::string(300, ']'), ""},
        {"nested too deep after an error", "{x" + std::string(300, '['), ""},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / "s.json";
        test::write_text(file, c.text);
        const std::string whole = whole_verdict(file);
        if (!c.verdict.empty()) EXPECT_EQ(whole, c.verdict);
        else EXPECT_TRUE(whole.starts_with("error: ")) << whole;
        EXPECT_EQ(streamed_verdict(file), whole);
    }
    // A file the read refuses is refused with the read's own words.
    fs::create_directory(dir.path() / "folder.json");
    EXPECT_EQ(streamed_verdict(dir.path() / "folder.json"), whole_verdict(dir.path() / "folder.json"));
    EXPECT_EQ(streamed_verdict(dir.path() / "missing.json"), whole_verdict(dir.path() / "missing.json"));
}

// Once the listing parsed every session whole just to count it: a long session (screenshots, long
// replies) took gigabytes at every start. The count now holds one piece of the file at a time.
TEST(CountSessionMessages, ALongSessionListsInLittleMemory) {
    test::TempDir dir;
    const fs::path sessions = dir.path() / ".sessions";
    fs::create_directories(sessions);
    constexpr size_t message_count = 200;
    const std::string image(size_t{1} << 20, 'A');  // a screenshot's base64, about 1 MiB
    {
        // Written a message at a time, so this process never holds the file.
        std::ofstream out(sessions / "1700000000.json", std::ios::binary);
        out << R"({"id":"1700000000","messages":[)";
        for (size_t i = 0; i < message_count; ++i) {
            if (i > 0) out << ",";
            out << R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image","source":)"
                << R"({"type":"base64","media_type":"image/png","data":")" << image << R"("}}]})";
        }
        out << "]}";
    }
    ASSERT_GT(fs::file_size(sessions / "1700000000.json"), uint64_t{200} << 20);
    // Measured in a child of its own: its peak is the listing's, not the test program's.
    EXPECT_EXIT(
        {
            const std::string listing = list_sessions(sessions);
            const uint64_t peak = test::peak_resident_bytes().value_or(UINT64_MAX);
            std::fprintf(stderr, "listing: %s\npeak: %llu bytes\n", listing.c_str(), (unsigned long long)peak);
            const bool ok = listing == "Sessions (newest first):\n  1700000000 (200 messages)\n" &&
                            peak < (uint64_t{256} << 20);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane::agent
