#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"
#include "toolchain/mod_repo.h"

namespace quorvane::test {

// Writes a history into `<prefix>/.git` whose commit's tree names the next tree twice, `levels`
// times over, down to one small file: a few KB of objects that name 2^levels paths. The two
// names of each level are `name_bytes` long. HEAD leads to refs/heads/master, which names the
// commit. Returns the commit's id.
inline std::string write_tree_bomb(toolchain::ModStorage& storage, const std::string& prefix, int levels,
                                   size_t name_bytes = 1) {
    EXPECT_OK(storage.make_folder(prefix));
    toolchain::ModRepo repo(storage, prefix);
    EXPECT_OK(repo.init_if_missing());
    toolchain::ObjectStore& objects = repo.objects();
    auto bytes = [](std::string_view text) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    // A tree entry holds the id as 20 raw bytes.
    auto raw = [](const std::string& hex) {
        std::string out;
        for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    };
    const std::string blob = TRY_OR_FAIL(objects.write_object("blob", bytes("boom\n")));
    std::string tree = TRY_OR_FAIL(objects.write_object("tree", bytes("100644 f" + std::string(1, '\0') + raw(blob))));
    for (int level = 0; level < levels; ++level) {
        const std::string entry = std::string(1, '\0') + raw(tree);
        const std::string a(name_bytes, 'a'), b(name_bytes, 'b');
        tree = TRY_OR_FAIL(objects.write_object("tree", bytes("40000 " + a + entry + "40000 " + b + entry)));
    }
    const std::string commit = TRY_OR_FAIL(objects.write_object(
        "commit", bytes("tree " + tree + "\nauthor x <x@y> 0 +0000\ncommitter x <x@y> 0 +0000\n\nbomb\n")));
    EXPECT_OK(storage.write(prefix + "/.git/refs/heads/master", bytes(commit)));
    return commit;
}

}  // namespace quorvane::test
