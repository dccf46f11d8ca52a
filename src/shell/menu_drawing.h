#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "gpu/draw_op.h"
#include "shell/menu_layout.h"
#include "shell/menu_product_data.h"

// The games menu as draw records: background, header and top-bar buttons, the tile grid with key
// art, logos, titles and VR badges, the footer hint, and the "How do you want to play?" choice.
// Neither the update status panel nor the dialogs: those follow it in the overlay.
namespace quorvane::shell {

struct ModSelector;

// A game's accent colour: the FNV-1a hash of its id picks one of eight.
Rgba menu_accent(std::string_view id);

// `xr_session` says whether an XR session is active now (the badges grow). Never fails.
std::vector<gpu::DrawOp> draw_mod_selector(const ModSelector&, uint32_t width, uint32_t height, const TextMetrics&,
                                           bool xr_session, const MenuProductData& product);

}  // namespace quorvane::shell
