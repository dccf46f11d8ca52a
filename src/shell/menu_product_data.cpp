/*
 * Holds the built-in collection's data as constant tables and hands out one shared, read-only
 * MenuProductData that refers to them.
 */
#include "shell/menu_product_data.h"

#include <array>

namespace quorvane::shell {
namespace {

constexpr std::array<std::string_view, 5> non_game_folders = {
    "default", "corelib", "uikit", "devtools", "templates",
};

// The array size must follow the list: too small a list still compiles and leaves empty ids at the
// end. Nine of these ids, "thistle" among them, have no entry in `titles`.
constexpr std::array<std::string_view, 20> collection_ids = {
    "pellwick", "vaultrun",  "nightjar", "emberfall", "quillwick",  "tarnhollow", "mirewalk",
    "lanterns", "copperpot", "thistle",  "driftmoor", "wickstone",  "rookery",    "saltmarsh",
    "hearthside", "bramblecot", "fernglow", "tidemark", "owlbarrow", "cinderpath",
};

constexpr std::array<GameTitle, 11> titles = {{
    {"pellwick", "Pell Wick"},
    {"vaultrun", "Vault Run"},
    {"nightjar", "Nightjar"},
    {"emberfall", "Emberfall"},
    {"quillwick", "Quill & Wick"},
    {"tarnhollow", "Tarn Hollow"},
    {"mirewalk", "Mire Walk"},
    {"lanterns", "Lanterns"},
    {"copperpot", "Copper Pot"},
    {"driftmoor", "Drift Moor"},
    {"hearthside", "Hearthside"},
}};

// Each id here also stands in collection_ids and in titles, with the same spelling.
constexpr std::array<std::string_view, 7> hidden_ids = {
    "vaultrun", "nightjar", "emberfall", "quillwick", "tarnhollow", "mirewalk", "lanterns",
};

// salt=b30491d24dc76bef4ff193b15d8848a3 iterations=100000
// digest=edacaaa96a4f28231367ae5d3a3902acf030f37b1f6eb596b1a1a2b892af44fc
constexpr UnlockDigest unlock_digest{
    .salt = {
        0xb3, 0x04, 0x91, 0xd2, 0x4d, 0xc7, 0x6b, 0xef,
        0x4f, 0xf1, 0x93, 0xb1, 0x5d, 0x88, 0x48, 0xa3,
    },
    .iterations = 100'000,
    .digest = {
        0xed, 0xac, 0xaa, 0xa9, 0x6a, 0x4f, 0x28, 0x23,
        0x13, 0x67, 0xae, 0x5d, 0x3a, 0x39, 0x02, 0xac,
        0xf0, 0x30, 0xf3, 0x7b, 0x1f, 0x6e, 0xb5, 0x96,
        0xb1, 0xa1, 0xa2, 0xb8, 0x92, 0xaf, 0x44, 0xfc,
    },
};

// The spans point into the arrays above, which have static storage, so they stay valid for the
// whole run; the digest is copied in. Its salt, count and digest belong together: changing one
// alone makes the right word fail.
const MenuProductData product_data{
    .non_game_folders = non_game_folders,
    .collection_ids = collection_ids,
    .titles = titles,
    .vr_note_game = "pellwick",
    .vr_note = "Only Pell Wick has a room to sit down in. Every other Pell Wick game plays on the screen",
    .hidden_ids = hidden_ids,
    .unlock = unlock_digest,
};

}  // namespace

const MenuProductData& product_menu_data() { return product_data; }

}  // namespace quorvane::shell
