#pragma once
#include <cstdint>

#include "privileged/calling.h"

// The images the shell shows among its console lines: the agent's previews and the asset images
// the shell pushes wait in two queues (the agent's first) until the shell places them in console
// rows; the frame loop of a window run takes the placements.
namespace quorvane::privileged {

// Placements the frame loop has not taken (a headless run never does): the newest are kept.
constexpr size_t max_preview_blits = 32;
// Asset images waiting to be placed; a push past it is refused.
constexpr size_t max_asset_previews = 32;
// An asset image read for a preview.
constexpr uint64_t max_preview_file_bytes = uint64_t{32} << 20;

int32_t llm_preview_count(PrivilegedCall&);
// (width << 32) | height of the oldest agent preview, else 0.
int64_t llm_preview_dims(PrivilegedCall&);
// Places the next waiting image; max_rows when one was placed, else 0.
int32_t llm_preview_blit(PrivilegedCall&, int32_t top_row, int32_t max_rows, int32_t max_cols);
void llm_preview_scroll_notify(PrivilegedCall&, int32_t dy);
void llm_preview_clear_all(PrivilegedCall&);
void llm_overlay_visible(PrivilegedCall&, int32_t flag);
// Queues a PNG of the active mod as an asset preview: 1 when queued, else 0.
int32_t assets_preview_push(PrivilegedCall&, int32_t ptr, int32_t len);

}  // namespace quorvane::privileged
