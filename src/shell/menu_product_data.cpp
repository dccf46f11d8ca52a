#include "shell/menu_product_data.h"

#include <array>

namespace quorvane::shell {
namespace {

constexpr std::array<std::string_view, 5> non_game_folders = {
    "default", "corelib", "uikit", "devtools", "templates",
};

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

constexpr std::array<std::string_view, 7> hidden_ids = {
    "vaultrun", "nightjar", "emberfall", "quillwick", "tarnhollow", "mirewalk", "lanterns",
};

const MenuProductData product_data{
    .non_game_folders = non_game_folders,
    .collection_ids = collection_ids,
    .titles = titles,
    .vr_note_game = "pellwick",
    .vr_note = "Only Pell Wick has a room to sit down in. Every other Pell Wick game plays on the screen",
    .hidden_ids = hidden_ids,
};

}  // namespace

const MenuProductData& product_menu_data() { return product_data; }

}  // namespace quorvane::shell
