#pragma once
// The mod tree the search benchmarks walk: 4,000 TypeScript-like files of 1-32 KiB in 40
// folders, the same bytes on every run (a fixed seed), where `rare_pattern` never occurs and
// "drawRect(" occurs in nearly every file.
#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "support/test_support.h"

namespace quorvane::bench {

constexpr int search_tree_files = 4000;
constexpr int search_tree_folders = 40;
constexpr std::string_view rare_pattern = "drawNothingAnywhere";

inline void write_search_tree(const std::filesystem::path& root) {
    constexpr size_t min_file_bytes = 1 << 10;
    constexpr size_t max_file_bytes = 32 << 10;
    std::mt19937 random(11);
    std::uniform_int_distribution<size_t> size(min_file_bytes, max_file_bytes);
    std::uniform_int_distribution<int> word(0, 7);
    static constexpr std::string_view words[] = {"const ", "let x = ", "frame_submit(", "drawRect(", "return ",
                                                 "export function ", "if (y > 3) ", "// score\n"};
    for (int i = 0; i < search_tree_files; ++i) {
        std::string text;
        const size_t want = size(random);
        while (text.size() < want) {
            text += words[word(random)];
            if (text.size() % 7 == 0) text += ";\n";
        }
        text.resize(want);
        test::write_text(root / fmt::format("src{}/module{}.ts", i % search_tree_folders, i), text);
    }
}

}  // namespace quorvane::bench
