#include "gpu/svg_rasterizer.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstring>

#include "core/owned.h"
#include "gpu/svg_table.h"

namespace quorvane::gpu {

namespace {
void release_object(gpointer object) { g_object_unref(object); }
using Handle = core::Owned<RsvgHandle*, release_object>;
using Stream = core::Owned<GInputStream*, release_object>;
using Surface = core::Owned<cairo_surface_t*, cairo_surface_destroy>;
using Context = core::Owned<cairo_t*, cairo_destroy>;
using GError_ = core::Owned<GError*, g_error_free>;

std::string take_message(GError* error) {
    GError_ owned(error);
    return error && error->message ? error->message : "unknown error";
}
}  // namespace

Result<SvgCanvas> rasterize_svg_document(std::span<const uint8_t> document, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || width > max_svg_canvas_px || height > max_svg_canvas_px)
        return Error::msg("an SVG canvas of {}x{} is outside 1..{} on a side", width, height, max_svg_canvas_px);
    if (document.size() > max_svg_document_bytes)
        return Error::msg("the SVG document is {} bytes; the limit is {}", document.size(), max_svg_document_bytes);

    // No base file: librsvg then refuses every reference that is not a data: URL.
    Stream stream(g_memory_input_stream_new_from_data(document.data(), static_cast<gssize>(document.size()), nullptr));
    GError* error = nullptr;
    Handle handle(rsvg_handle_new_from_stream_sync(stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
    if (!handle) return Error::msg("{}", take_message(error));

    double doc_width = width;
    double doc_height = height;
    gdouble w = 0, h = 0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h) && w > 0 && h > 0) {
        doc_width = w;
        doc_height = h;
    } else {
        gboolean has_width = false, has_height = false, has_viewbox = false;
        RsvgLength lw{}, lh{};
        RsvgRectangle viewbox{};
        rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_width, &lw, &has_height, &lh, &has_viewbox, &viewbox);
        if (has_viewbox && viewbox.width > 0 && viewbox.height > 0) {
            doc_width = viewbox.width;
            doc_height = viewbox.height;
        }
    }

    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return Error::msg("creating a {}x{} canvas: {}", width, height,
                          cairo_status_to_string(cairo_surface_status(surface.get())));
    {
        Context cr(cairo_create(surface.get()));
        const RsvgRectangle viewport{0, 0, doc_width, doc_height};
        if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error))
            return Error::msg("{}", take_message(error));
    }
    cairo_surface_flush(surface.get());

    SvgCanvas canvas{width, height, std::vector<uint8_t>(uint64_t{width} * height * 4)};
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (uint32_t y = 0; y < height; ++y) {
        const unsigned char* row = data + static_cast<int64_t>(stride) * y;
        uint8_t* out = canvas.rgba.data() + uint64_t{y} * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t argb;  // native-endian 0xAARRGGBB, premultiplied
            std::memcpy(&argb, row + uint64_t{x} * 4, 4);
            out[x * 4 + 0] = static_cast<uint8_t>(argb >> 16);
            out[x * 4 + 1] = static_cast<uint8_t>(argb >> 8);
            out[x * 4 + 2] = static_cast<uint8_t>(argb);
            out[x * 4 + 3] = static_cast<uint8_t>(argb >> 24);
        }
    }
    return canvas;
}

}  // namespace quorvane::gpu
