// write_failure_ts <output file>
// Writes failure.ts, the shell module's copy of the rule for a reply that reports a failure
// (agent/reply_failure.h, the rows a shown reply is judged by), into the shell's build folder, so
// the console colours a reply exactly as the host words it. The file is rewritten only when its text changed.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "agent/reply_failure.h"

namespace {

// An AssemblyScript string literal of plain ASCII: the openings are the host's own words.
bool ascii_literal(std::string_view text, std::string& out) {
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') return false;
        out += c;
    }
    out += '"';
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: write_failure_ts <output file>\n";
        return 2;
    }
    std::string text =
        "// Written when the guests are built, from the host's list of the words a failed reply opens\n"
        "// with (src/agent/reply_failure.h): change the list there, never here.\n"
        "\n"
        "function opens(ptr: usize, len: i32, opening: string): bool {\n"
        "  if (len < opening.length) return false;\n"
        "  for (let i = 0; i < opening.length; i++)\n"
        "    if (<i32>load<u8>(ptr + <usize>i) != opening.charCodeAt(i)) return false;\n"
        "  return true;\n"
        "}\n"
        "\n"
        "// Whether the UTF-8 reply at ptr reports a failure.\n"
        "export function readsAsFailure(ptr: usize, len: i32): bool {\n";
    for (const quorvane::agent::FailureOpening& opening : quorvane::agent::failure_openings) {
        if (!opening.shell_reply) continue;
        text += "  if (opens(ptr, len, ";
        if (!ascii_literal(opening.text, text)) {
            std::cerr << "write_failure_ts: an opening is not plain ASCII\n";
            return 1;
        }
        text += ")) return true;\n";
    }
    text += "  return false;\n}\n";

    const std::string path = argv[1];
    {
        std::ifstream old(path, std::ios::binary);
        if (old) {
            std::string current((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
            if (current == text) return 0;
        }
    }
    // Written beside the target and moved over it, so a failed build leaves no half file that a
    // later build would take as current.
    const std::string staging = path + ".tmp";
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            std::cerr << "write_failure_ts: cannot write " << staging << "\n";
            return 1;
        }
    }
    if (std::rename(staging.c_str(), path.c_str()) != 0) {
        std::cerr << "write_failure_ts: cannot move " << staging << " to " << path << "\n";
        std::remove(staging.c_str());
        return 1;
    }
    return 0;
}
