#include "gpu/readback.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "gpu/device.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";
// Above this the pixel vector would not fit a sane frame; the target's own limit is far lower.
constexpr uint64_t max_readback_bytes = uint64_t{16384} * 16384 * 4;

struct MapState {
    std::mutex mutex;
    bool done = false;                    // guarded by mutex
    WGPUMapAsyncStatus status{};          // guarded by mutex
};

void on_mapped(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata1, void*) {
    auto* holder = static_cast<std::shared_ptr<MapState>*>(userdata1);
    if (status != WGPUMapAsyncStatus_Success && status != WGPUMapAsyncStatus_CallbackCancelled)
        log::warn(log_target, "readback mapping failed: {}", to_string(message));
    {
        std::lock_guard lock((*holder)->mutex);
        (*holder)->done = true;
        (*holder)->status = status;
    }
    delete holder;
}

void append_to_vector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void flush_nothing(png_structp) {}

// libpng reports errors by longjmp; this frame holds no C++ objects that need unwinding.
bool encode_into(std::vector<uint8_t>* out, uint32_t width, uint32_t height, const uint8_t* pixels) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append_to_vector, flush_nothing);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    const size_t stride = size_t{width} * 4;
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(pixels + stride * y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The staging buffer for a w × h copy: the kept one when its size matches, else a new one that
// replaces it. Null when Dawn refuses the buffer.
WGPUBuffer staging_buffer(GpuState& state, uint32_t w, uint32_t h, uint64_t bytes) {
    ReadbackStaging& staging = state.readback_staging;
    if (staging.buffer && staging.width == w && staging.height == h) return staging.buffer.get();
    staging.buffer.reset();
    WGPUBufferDescriptor desc{};
    desc.label = string_view("headless_readback");
    desc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    desc.size = bytes;
    staging.buffer = Buffer(wgpuDeviceCreateBuffer(state.device.get(), &desc));
    if (!staging.buffer) return nullptr;
    staging.width = w;
    staging.height = h;
    ++staging.allocations;
    return staging.buffer.get();
}

// Copies the target into the padded staging buffer and strips the padding. Nothing on a lost
// device or when the GPU does not answer in time; then the buffer is dropped, since a mapping
// that never finished leaves it unusable for the next copy.
std::optional<std::vector<uint8_t>> read_target_pixels(GpuState& state, uint32_t w, uint32_t h) {
    const uint32_t padded = padded_row_bytes(w);
    const uint64_t bytes = uint64_t{padded} * h;
    if (bytes > max_readback_bytes) {
        log::warn(log_target, "readback of {}x{} skipped: larger than {} bytes", w, h, max_readback_bytes);
        return std::nullopt;
    }
    WGPUBuffer buffer = staging_buffer(state, w, h, bytes);
    if (!buffer) return std::nullopt;
    auto abandon = [&state] {
        state.readback_staging.buffer.reset();
        return std::nullopt;
    };

    CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(state.device.get(), nullptr));
    WGPUTexelCopyTextureInfo src{};
    src.texture = state.headless_target.get();
    src.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo dst{};
    dst.layout = {0, padded, h};
    dst.buffer = buffer;
    const WGPUExtent3D extent{w, h, 1};
    wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &src, &dst, &extent);
    submit_commands(state.queue.get(), std::move(encoder));

    auto map = std::make_shared<MapState>();
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = on_mapped;
    cb.userdata1 = new std::shared_ptr<MapState>(map);
    const WGPUFuture future = wgpuBufferMapAsync(buffer, WGPUMapMode_Read, 0, static_cast<size_t>(bytes), cb);
    auto waited = wait_for(state.wait_instance.get(), future, readback_timeout, "the frame readback");
    if (!waited.ok()) {
        log::warn(log_target, "frame readback abandoned: {}", waited.error());
        return abandon();
    }
    {
        std::lock_guard lock(map->mutex);
        if (!map->done || map->status != WGPUMapAsyncStatus_Success || state.device_lost()) return abandon();
    }
    const auto* mapped = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(buffer, 0, static_cast<size_t>(bytes)));
    if (!mapped) {
        wgpuBufferUnmap(buffer);
        return abandon();
    }
    const size_t row = size_t{w} * 4;
    std::vector<uint8_t> pixels(row * h);
    for (uint32_t r = 0; r < h; ++r) std::memcpy(pixels.data() + row * r, mapped + size_t{r} * padded, row);
    // Unmapped before the next copy is recorded into it.
    wgpuBufferUnmap(buffer);
    return pixels;
}

// Window surfaces are often BGRA, and the offscreen target takes the surface's format; a PNG
// holds RGBA.
void bgra_to_rgba(std::vector<uint8_t>& pixels) {
    for (size_t at = 0; at + 3 < pixels.size(); at += 4) std::swap(pixels[at], pixels[at + 2]);
}

bool is_bgra(WGPUTextureFormat format) {
    return format == WGPUTextureFormat_BGRA8Unorm || format == WGPUTextureFormat_BGRA8UnormSrgb;
}

}  // namespace

uint32_t padded_row_bytes(uint32_t width) { return (width * 4 + (copy_row_alignment - 1)) & ~(copy_row_alignment - 1); }

std::vector<uint8_t> encode_png_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> pixels) {
    std::vector<uint8_t> out;
    if (width == 0 || height == 0 || pixels.size() < uint64_t{width} * height * 4) return out;
    if (!encode_into(&out, width, height, pixels.data())) out.clear();
    return out;
}

std::optional<std::vector<uint8_t>> read_back_frame_png(GpuState& state) {
    // The target's own size decides the copy: a windowed state's target may predate a resize.
    uint32_t w = state.surface_config.width;
    uint32_t h = state.surface_config.height;
    if (state.headless_target) {
        w = wgpuTextureGetWidth(state.headless_target.get());
        h = wgpuTextureGetHeight(state.headless_target.get());
    }
    if (state.headless_frame_pending && !state.readback_pixels && state.headless_target) {
        state.headless_frame_pending = false;
        state.readback_pixels = read_target_pixels(state, w, h);
        if (state.readback_pixels && is_bgra(wgpuTextureGetFormat(state.headless_target.get())))
            bgra_to_rgba(*state.readback_pixels);
    }
    if (!state.readback_pixels) return std::nullopt;
    std::vector<uint8_t> pixels = std::move(*state.readback_pixels);
    state.readback_pixels.reset();
    std::vector<uint8_t> png = encode_png_rgba(w, h, pixels);
    if (png.empty()) return std::nullopt;
    return png;
}

}  // namespace quorvane::gpu
