#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "gpu/work_budget.h"

// Draws SVG glyph documents (from a font's SVG table) into pixels through the helper program
// quorvane-svg-glyphs beside the executable, never in this process: a document that crashes
// librsvg or keeps it busy ends only the helper, which is started again for the next glyph.
// The documents are read from memory only: they can reach no file or URL, only data: URLs
// inside themselves.
namespace quorvane::gpu {

// Largest canvas side; a glyph this large is far past what the glyph atlas can hold anyway.
constexpr uint32_t max_svg_canvas_px = 8192;

// How much processor time one glyph may take, how long on the clock at most (for a helper
// that hangs without working), and how much SVG drawing all glyphs together may take in any
// second: a frame full of costly documents still answers within about a second, and the
// glyphs that found no time are drawn on later frames. Starting the helper has its own limit.
constexpr std::chrono::milliseconds svg_glyph_cpu_time_ms{400};
constexpr std::chrono::milliseconds svg_glyph_wall_time_ms{2000};
constexpr std::chrono::milliseconds svg_work_per_second_ms{400};
constexpr std::chrono::milliseconds svg_helper_start_ms{5000};

// The pixels a document drew: the box of the canvas that holds every pixel with alpha.
struct SvgInk {
    uint32_t x = 0, y = 0;  // the box's top left on the canvas
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // width × height × 4, rows top to bottom, premultiplied alpha
};

// The helper beside the running executable.
std::filesystem::path svg_glyph_helper_path();

struct SvgGlyphLimits {
    std::chrono::milliseconds glyph_cpu_time = svg_glyph_cpu_time_ms;
    std::chrono::milliseconds glyph_wall_time = svg_glyph_wall_time_ms;
    std::chrono::milliseconds work_per_second = svg_work_per_second_ms;
    std::chrono::milliseconds helper_start = svg_helper_start_ms;
};

// A document made ready once and drawn for each glyph it holds. The helper keeps the last one
// it was sent, so a document that many glyphs share crosses to it once, not once a glyph.
using SvgDocumentText = std::shared_ptr<const std::string>;

// One helper process, started on first use and kept for the next glyph. Frame thread only.
class SvgGlyphRenderer {
public:
    explicit SvgGlyphRenderer(std::filesystem::path helper = svg_glyph_helper_path(), SvgGlyphLimits = {});
    ~SvgGlyphRenderer();
    SvgGlyphRenderer(const SvgGlyphRenderer&) = delete;
    SvgGlyphRenderer& operator=(const SvgGlyphRenderer&) = delete;

    // Draws `document` onto a transparent width × height canvas (its root's viewBox mapped onto
    // the canvas); with an `element` reference ("#glyph5") only that element, where the whole
    // document would draw it. Ink wider or taller than `max_ink_px` is an error. None when the
    // drawing time of this second is spent: ask again on a later frame. An error says why this
    // document cannot be drawn (it does not parse, it stopped or outlasted the helper, ...);
    // of kind InvalidData when no glyph of the document can be (it does not parse, or reading
    // it outlasts a glyph's time).
    Result<std::optional<SvgInk>> render(std::span<const uint8_t> document, uint32_t width, uint32_t height,
                                         std::string_view element, uint32_t max_ink_px);
    // The same for a shared document: when the helper holds it from the glyph before, only
    // the request crosses.
    Result<std::optional<SvgInk>> render(const SvgDocumentText& document, uint32_t width, uint32_t height,
                                         std::string_view element, uint32_t max_ink_px);
    // Whether drawing time is left this second: ask before making a document ready, which
    // may cost more than the wait.
    bool has_time() { return m_budget.has_time(); }

    // Glyphs sent to the helper so far, those of them that drew the document it already held,
    // and helpers started.
    uint64_t documents_sent() const { return m_documents_sent; }
    uint64_t documents_reused() const { return m_documents_reused; }
    uint64_t helpers_started() const { return m_helpers_started; }

private:
    struct Helper;
    Result<std::optional<SvgInk>> render_once(std::span<const uint8_t> document, const SvgDocumentText* shared,
                                              uint32_t width, uint32_t height, std::string_view element,
                                              uint32_t max_ink_px);
    Result<std::optional<SvgInk>> render_in_helper(std::span<const uint8_t> document, const SvgDocumentText* shared,
                                                   uint32_t width, uint32_t height, std::string_view element,
                                                   uint32_t max_ink_px);
    Result<void> start_helper();
    void stop_helper();

    std::filesystem::path m_path;
    SvgGlyphLimits m_limits;
    std::unique_ptr<Helper> m_helper;
    WorkBudget m_budget;
    uint64_t m_documents_sent = 0;
    uint64_t m_documents_reused = 0;
    uint64_t m_helpers_started = 0;
};

// The renderer the text of every frame uses. Frame thread only.
SvgGlyphRenderer& svg_glyph_renderer();

}  // namespace quorvane::gpu
