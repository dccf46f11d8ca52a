// quorvane-svg-glyphs: draws the SVG glyph documents of fonts for the runtime, one at a time,
// in a process of its own. librsvg stops its process on some documents (a filter it cannot
// size, a panic) and runs for minutes on others; here that ends only this helper, which the
// runtime then starts again, and its limits are this process's own.
#include <cairo.h>
#include <librsvg/rsvg.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gpu/svg_glyph_protocol.h"

namespace {

namespace protocol = quorvane::gpu::svg_glyph_protocol;

bool read_all(void* into, size_t size) {
    auto* at = static_cast<uint8_t*>(into);
    while (size > 0) {
        const ssize_t n = ::read(STDIN_FILENO, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_all(const void* from, size_t size) {
    const auto* at = static_cast<const uint8_t*>(from);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool fail(const std::string& why, protocol::Status status = protocol::Status::Failed) {
    protocol::Reply reply;
    reply.status = static_cast<uint32_t>(status);
    reply.message_bytes = static_cast<uint32_t>(why.size());
    return write_all(&reply, sizeof reply) && write_all(why.data(), why.size());
}

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDestroy {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Handle = std::unique_ptr<RsvgHandle, GObjectUnref>;
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using Context = std::unique_ptr<cairo_t, ContextDestroy>;

std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Set while a document is read: a limit reached then is the document's, not one glyph's.
volatile sig_atomic_t reading_document = 0;

// The last document parsed: the glyphs of a document that several share come one after
// another, and parsing it again for each would cost most of the work.
struct ParsedDocument {
    std::vector<uint8_t> bytes;
    Handle handle;
};

bool draw(const protocol::Request& request, const std::vector<uint8_t>& document, const std::string& element,
          ParsedDocument& parsed) {
    if (request.reuse_document) {
        if (!parsed.handle) return fail("no document is held to draw again");
    } else if (!parsed.handle || parsed.bytes != document) {
        parsed.handle.reset();
        parsed.bytes = document;
        // No base file: librsvg then refuses every reference that is not a data: URL.
        std::unique_ptr<GInputStream, GObjectUnref> stream(g_memory_input_stream_new_from_data(
            parsed.bytes.data(), static_cast<gssize>(parsed.bytes.size()), nullptr));
        GError* error = nullptr;
        reading_document = 1;
        parsed.handle.reset(
            rsvg_handle_new_from_stream_sync(stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
        reading_document = 0;
        if (!parsed.handle) {
            parsed.bytes.clear();
            return fail(take_message(error), protocol::Status::DocumentFailed);
        }
    }
    const uint32_t w = request.canvas_width, h = request.canvas_height;
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return fail(std::string("creating the canvas: ") + cairo_status_to_string(cairo_surface_status(surface.get())));
    {
        Context cr(cairo_create(surface.get()));
        const RsvgRectangle viewport{0, 0, static_cast<double>(w), static_cast<double>(h)};
        GError* error = nullptr;
        const bool drawn =
            element.empty()
                ? rsvg_handle_render_document(parsed.handle.get(), cr.get(), &viewport, &error)
                : rsvg_handle_render_layer(parsed.handle.get(), cr.get(), element.c_str(), &viewport, &error);
        if (!drawn) return fail(take_message(error));
    }
    cairo_surface_flush(surface.get());

    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    auto argb_at = [&](uint32_t x, uint32_t y) {
        uint32_t argb;  // native-endian 0xAARRGGBB, premultiplied
        std::memcpy(&argb, data + static_cast<int64_t>(stride) * y + uint64_t{x} * 4, 4);
        return argb;
    };
    uint32_t x0 = w, y0 = h, x1 = 0, y1 = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (argb_at(x, y) >> 24) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x + 1);
                y1 = std::max(y1, y + 1);
            }
    protocol::Reply reply;
    if (x1 <= x0) return write_all(&reply, sizeof reply);
    const uint32_t bw = x1 - x0, bh = y1 - y0;
    if (bw > request.max_ink_px || bh > request.max_ink_px)
        return fail("the drawn glyph is " + std::to_string(bw) + "x" + std::to_string(bh) +
                    " pixels, past the largest glyph of " + std::to_string(request.max_ink_px));
    reply.x = x0;
    reply.y = y0;
    reply.width = bw;
    reply.height = bh;
    std::vector<uint8_t> rgba(size_t{bw} * bh * 4);
    for (uint32_t y = 0; y < bh; ++y)
        for (uint32_t x = 0; x < bw; ++x) {
            const uint32_t argb = argb_at(x0 + x, y0 + y);
            uint8_t* out = &rgba[(size_t{y} * bw + x) * 4];
            out[0] = static_cast<uint8_t>(argb >> 16);
            out[1] = static_cast<uint8_t>(argb >> 8);
            out[2] = static_cast<uint8_t>(argb);
            out[3] = static_cast<uint8_t>(argb >> 24);
        }
    return write_all(&reply, sizeof reply) && write_all(rgba.data(), rgba.size());
}

// Ends the helper once the drawing has used its processor time; the runtime reads the exit code.
void on_cpu_limit(int) { _exit(reading_document ? protocol::exit_cpu_limit_reading : protocol::exit_cpu_limit); }

class CpuTimer {
public:
    CpuTimer() {
        struct sigaction action {};
        action.sa_handler = on_cpu_limit;
        ::sigaction(SIGXCPU, &action, nullptr);
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGXCPU;
        m_ok = ::timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &m_timer) == 0;
    }
    void arm(uint32_t ms) {
        if (!m_ok || ms == 0) return;
        itimerspec spec{};
        spec.it_value.tv_sec = ms / 1000;
        spec.it_value.tv_nsec = long(ms % 1000) * 1'000'000;
        ::timer_settime(m_timer, 0, &spec, nullptr);
    }
    void disarm() {
        if (!m_ok) return;
        const itimerspec none{};
        ::timer_settime(m_timer, 0, &none, nullptr);
    }

private:
    timer_t m_timer{};
    bool m_ok = false;
};

void limit_self() {
    const rlimit memory{protocol::helper_memory_bytes, protocol::helper_memory_bytes};
    ::setrlimit(RLIMIT_AS, &memory);
    // A document that stops the helper must not leave a core file per glyph behind.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
}

}  // namespace

int main() {
    limit_self();
    CpuTimer timer;
    ParsedDocument parsed;
    // Ready: the libraries are loaded, and the first glyph's time is its own.
    if (!write_all(&protocol::protocol_magic, sizeof protocol::protocol_magic)) return 0;
    for (;;) {
        protocol::Request request;
        if (!read_all(&request, sizeof request)) return 0;  // the runtime closed our input
        if (request.magic != protocol::protocol_magic || request.document_bytes > protocol::max_document_bytes ||
            request.element_bytes > protocol::max_element_id_bytes || request.canvas_width == 0 ||
            request.canvas_height == 0 || request.canvas_width > protocol::max_canvas_px ||
            request.canvas_height > protocol::max_canvas_px || (request.reuse_document && request.document_bytes)) {
            std::fprintf(stderr, "quorvane-svg-glyphs: a request it cannot read\n");
            return 2;
        }
        std::vector<uint8_t> document(request.document_bytes);
        std::string element(request.element_bytes, '\0');
        if (!read_all(document.data(), document.size()) || !read_all(element.data(), element.size())) return 0;
        timer.arm(request.cpu_limit_ms);
        const bool answered = draw(request, document, element, parsed);
        timer.disarm();
        if (!answered) return 0;
    }
}
