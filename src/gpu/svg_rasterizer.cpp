#include "gpu/svg_rasterizer.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstring>

#include "core/owned.h"
#include "gpu/svg_table.h"
#include "platform/shared_library.h"

namespace quorvane::gpu {

namespace {

// librsvg, cairo and GLib are opened when the first SVG glyph is drawn; most runs draw none.
struct SvgApi {
    decltype(&::g_memory_input_stream_new_from_data) memory_input_stream_new_from_data;
    decltype(&::g_object_unref) object_unref;
    decltype(&::g_error_free) error_free;
    decltype(&::rsvg_handle_new_from_stream_sync) handle_new_from_stream_sync;
    decltype(&::rsvg_handle_get_intrinsic_size_in_pixels) handle_get_intrinsic_size_in_pixels;
    decltype(&::rsvg_handle_get_intrinsic_dimensions) handle_get_intrinsic_dimensions;
    decltype(&::rsvg_handle_render_document) handle_render_document;
    decltype(&::cairo_image_surface_create) image_surface_create;
    decltype(&::cairo_surface_status) surface_status;
    decltype(&::cairo_status_to_string) status_to_string;
    decltype(&::cairo_create) create;
    decltype(&::cairo_destroy) destroy;
    decltype(&::cairo_surface_flush) surface_flush;
    decltype(&::cairo_surface_destroy) surface_destroy;
    decltype(&::cairo_image_surface_get_data) image_surface_get_data;
    decltype(&::cairo_image_surface_get_stride) image_surface_get_stride;
};

Result<SvgApi> load_svg_api() {
    SvgApi api{};
    // librsvg brings GLib and cairo with it; opening them by name finds those same copies.
    auto rsvg = TRY(platform::SharedLibrary::open("librsvg-2.so.2"));
    auto cairo = TRY(platform::SharedLibrary::open("libcairo.so.2"));
    auto gio = TRY(platform::SharedLibrary::open("libgio-2.0.so.0"));
    auto gobject = TRY(platform::SharedLibrary::open("libgobject-2.0.so.0"));
    auto glib = TRY(platform::SharedLibrary::open("libglib-2.0.so.0"));
    TRY(gio.bind(api.memory_input_stream_new_from_data, "g_memory_input_stream_new_from_data"));
    TRY(gobject.bind(api.object_unref, "g_object_unref"));
    TRY(glib.bind(api.error_free, "g_error_free"));
    TRY(rsvg.bind(api.handle_new_from_stream_sync, "rsvg_handle_new_from_stream_sync"));
    TRY(rsvg.bind(api.handle_get_intrinsic_size_in_pixels, "rsvg_handle_get_intrinsic_size_in_pixels"));
    TRY(rsvg.bind(api.handle_get_intrinsic_dimensions, "rsvg_handle_get_intrinsic_dimensions"));
    TRY(rsvg.bind(api.handle_render_document, "rsvg_handle_render_document"));
    TRY(cairo.bind(api.image_surface_create, "cairo_image_surface_create"));
    TRY(cairo.bind(api.surface_status, "cairo_surface_status"));
    TRY(cairo.bind(api.status_to_string, "cairo_status_to_string"));
    TRY(cairo.bind(api.create, "cairo_create"));
    TRY(cairo.bind(api.destroy, "cairo_destroy"));
    TRY(cairo.bind(api.surface_flush, "cairo_surface_flush"));
    TRY(cairo.bind(api.surface_destroy, "cairo_surface_destroy"));
    TRY(cairo.bind(api.image_surface_get_data, "cairo_image_surface_get_data"));
    TRY(cairo.bind(api.image_surface_get_stride, "cairo_image_surface_get_stride"));
    return api;
}

// Loaded by the first glyph drawn.
const Result<SvgApi>& svg_api() { return platform::load_once<SvgApi, load_svg_api>(); }

const SvgApi& loaded() { return svg_api().value(); }

void release_object(gpointer object) { loaded().object_unref(object); }
void release_error(GError* error) { loaded().error_free(error); }
void release_surface(cairo_surface_t* surface) { loaded().surface_destroy(surface); }
void release_context(cairo_t* cr) { loaded().destroy(cr); }
using Handle = core::Owned<RsvgHandle*, release_object>;
using Stream = core::Owned<GInputStream*, release_object>;
using Surface = core::Owned<cairo_surface_t*, release_surface>;
using Context = core::Owned<cairo_t*, release_context>;
using GError_ = core::Owned<GError*, release_error>;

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
    const Result<SvgApi>& api_loaded = svg_api();
    if (!api_loaded.ok()) return api_loaded.error().context("drawing an SVG document");
    const SvgApi& api = api_loaded.value();

    // No base file: librsvg then refuses every reference that is not a data: URL.
    Stream stream(api.memory_input_stream_new_from_data(document.data(), static_cast<gssize>(document.size()), nullptr));
    GError* error = nullptr;
    Handle handle(api.handle_new_from_stream_sync(stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
    if (!handle) return Error::msg("{}", take_message(error));

    double doc_width = width;
    double doc_height = height;
    gdouble w = 0, h = 0;
    if (api.handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h) && w > 0 && h > 0) {
        doc_width = w;
        doc_height = h;
    } else {
        gboolean has_width = false, has_height = false, has_viewbox = false;
        RsvgLength lw{}, lh{};
        RsvgRectangle viewbox{};
        api.handle_get_intrinsic_dimensions(handle.get(), &has_width, &lw, &has_height, &lh, &has_viewbox, &viewbox);
        if (has_viewbox && viewbox.width > 0 && viewbox.height > 0) {
            doc_width = viewbox.width;
            doc_height = viewbox.height;
        }
    }

    Surface surface(api.image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
    if (api.surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return Error::msg("creating a {}x{} canvas: {}", width, height,
                          api.status_to_string(api.surface_status(surface.get())));
    {
        Context cr(api.create(surface.get()));
        const RsvgRectangle viewport{0, 0, doc_width, doc_height};
        if (!api.handle_render_document(handle.get(), cr.get(), &viewport, &error))
            return Error::msg("{}", take_message(error));
    }
    api.surface_flush(surface.get());

    SvgCanvas canvas{width, height, std::vector<uint8_t>(uint64_t{width} * height * 4)};
    const unsigned char* data = api.image_surface_get_data(surface.get());
    const int stride = api.image_surface_get_stride(surface.get());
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
