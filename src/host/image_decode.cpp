#include "host/image_decode.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <jxl/decode.h>
#include <jxl/version.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "core/owned.h"
#include "platform/shared_library.h"

namespace quorvane::host {
namespace {

// Ancillary chunks (text, ICC profiles) are never needed for a texture; a few MiB covers any
// honest one and stops a compressed-text bomb early.
constexpr size_t max_png_chunk_bytes = 8u << 20;
// Deflate cannot expand data by more than about 1032:1, so a header that promises more pixel
// data than the file could inflate to is a truncated file or a bomb: refuse it before allocating.
constexpr uint64_t max_deflate_ratio = 1032;
constexpr uint64_t deflate_slack_bytes = 4096;
constexpr uint32_t png_max_side_px = 0x7fffffff;

constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint8_t jpeg_signature[3] = {0xff, 0xd8, 0xff};
constexpr uint8_t jxl_container_signature[8] = {0, 0, 0, 0x0c, 'J', 'X', 'L', ' '};

// How far a decoder goes: the headers only (the size, for a loader's reservation), the pixels as
// RGBA8, the samples as the file stores them, or the headers only with the shape those samples
// would have (an edit's work, weighed before it decodes).
enum class Stage { Header, Pixels, Planes, PlanesHeader };

// What one decode is given and tells: a flag that ends it early, and the work its headers weigh.
struct DecodeControl {
    const std::atomic<bool>* stop = nullptr;
    uint64_t work_px = 0;  // set by the header stage of a format that weighs its own work

    bool stopped() const { return stop && stop->load(std::memory_order_relaxed); }
};

constexpr std::string_view stopped_text = "decode stopped: the program is leaving";

bool to_planes_stage(Stage stage) { return stage == Stage::Planes || stage == Stage::PlanesHeader; }

uint32_t max_side_for(Stage stage) { return to_planes_stage(stage) ? max_planes_side_px : max_image_side_px; }

bool starts_with(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Writes a message into a fixed buffer; the longjmp-based decoders must not hold a std::string
// when they jump.
template <size_t N, typename... Args>
void set_message(char (&buffer)[N], fmt::format_string<Args...> format, Args&&... args) {
    auto end = fmt::format_to_n(buffer, N - 1, format, std::forward<Args>(args)...);
    *end.out = '\0';
}

// The size checks every format shares, in 64-bit arithmetic before anything is allocated.
template <size_t N>
bool image_size_ok(char (&message)[N], std::string_view format, uint64_t width, uint64_t height,
                   uint32_t max_side = max_image_side_px, uint64_t bytes_per_pixel = 4) {
    if (width == 0 || height == 0) {
        set_message(message, "{} image has no pixels ({}x{})", format, width, height);
        return false;
    }
    if (width > max_side || height > max_side) {
        set_message(message, "{} image is {}x{}; the limit is {} pixels a side", format, width, height, max_side);
        return false;
    }
    if (width * height * bytes_per_pixel > max_inflated_bytes) {
        set_message(message, "{} image {}x{} needs more than {} bytes", format, width, height, max_inflated_bytes);
        return false;
    }
    return true;
}

Result<void> check_image_size(std::string_view format, uint64_t width, uint64_t height) {
    char message[200];
    if (!image_size_ok(message, format, width, height)) return Error(message);
    return ok();
}

// ---- JPEG XL ----------------------------------------------------------------------------

// libjxl is opened with the first JPEG XL image: most runs decode none, and linked it would
// cost every start-up its loading. Its soname carries the minor version (the ABI may change
// between them), so it is taken from the headers built against.
struct JxlApi {
    decltype(&::JxlDecoderCreate) create;
    decltype(&::JxlDecoderDestroy) destroy;
    decltype(&::JxlDecoderSubscribeEvents) subscribe_events;
    decltype(&::JxlDecoderSetInput) set_input;
    decltype(&::JxlDecoderCloseInput) close_input;
    decltype(&::JxlDecoderProcessInput) process_input;
    decltype(&::JxlDecoderGetBasicInfo) get_basic_info;
    decltype(&::JxlDecoderImageOutBufferSize) image_out_buffer_size;
    decltype(&::JxlDecoderSetImageOutBuffer) set_image_out_buffer;
};

Result<JxlApi> load_jxl_api() {
    JxlApi api{};
    auto jxl = TRY(platform::SharedLibrary::open(
        fmt::format("libjxl.so.{}.{}", JPEGXL_MAJOR_VERSION, JPEGXL_MINOR_VERSION)));
    TRY(jxl.bind(api.create, "JxlDecoderCreate"));
    TRY(jxl.bind(api.destroy, "JxlDecoderDestroy"));
    TRY(jxl.bind(api.subscribe_events, "JxlDecoderSubscribeEvents"));
    TRY(jxl.bind(api.set_input, "JxlDecoderSetInput"));
    TRY(jxl.bind(api.close_input, "JxlDecoderCloseInput"));
    TRY(jxl.bind(api.process_input, "JxlDecoderProcessInput"));
    TRY(jxl.bind(api.get_basic_info, "JxlDecoderGetBasicInfo"));
    TRY(jxl.bind(api.image_out_buffer_size, "JxlDecoderImageOutBufferSize"));
    TRY(jxl.bind(api.set_image_out_buffer, "JxlDecoderSetImageOutBuffer"));
    return api;
}

// Loaded by whichever thread decodes first (texture loaders run on workers).
const Result<JxlApi>& jxl_api() { return platform::load_once<JxlApi, load_jxl_api>(); }

// Only decoders made through a loaded table are ever destroyed.
void destroy_decoder(JxlDecoder* decoder) { jxl_api().value().destroy(decoder); }
using JxlDecoderHandle = core::Owned<JxlDecoder*, destroy_decoder>;

// libjxl's own work memory (frame buffers, group caches) counts against the same budget as the
// decoded samples, so a small file whose frames declare huge sizes fails with an allocation
// error instead of taking gigabytes. Each block carries its size in a header, so freeing gives
// the bytes back.
class JxlBudget {
public:
    explicit JxlBudget(uint64_t limit_bytes) : m_limit(limit_bytes) {}
    JxlMemoryManager manager() { return JxlMemoryManager{this, &JxlBudget::alloc, &JxlBudget::free}; }
    bool exhausted() const { return m_refused; }

private:
    static constexpr size_t header_bytes = alignof(std::max_align_t);

    static void* alloc(void* opaque, size_t size) {
        auto* self = static_cast<JxlBudget*>(opaque);
        if (size > self->m_limit - self->m_used || size > SIZE_MAX - header_bytes) {
            self->m_refused = true;
            return nullptr;
        }
        auto* block = static_cast<uint8_t*>(std::malloc(size + header_bytes));
        if (!block) return nullptr;
        std::memcpy(block, &size, sizeof size);
        self->m_used += size;
        return block + header_bytes;
    }
    static void free(void* opaque, void* address) {
        if (!address) return;
        auto* self = static_cast<JxlBudget*>(opaque);
        uint8_t* block = static_cast<uint8_t*>(address) - header_bytes;
        size_t size = 0;
        std::memcpy(&size, block, sizeof size);
        self->m_used -= size;
        std::free(block);
    }

    uint64_t m_limit;
    uint64_t m_used = 0;
    bool m_refused = false;
};

Result<DecodedImage> decode_jxl(std::span<const uint8_t> bytes, Stage stage) {
    const Result<JxlApi>& api_loaded = jxl_api();
    if (!api_loaded.ok()) return api_loaded.error();
    const JxlApi& api = api_loaded.value();
    // Declared before the decoder: the decoder gives its memory back through it when destroyed.
    JxlBudget budget(max_inflated_bytes);
    const JxlMemoryManager manager = budget.manager();
    JxlDecoderHandle decoder(api.create(&manager));
    if (!decoder) return Error::msg("jpeg xl decoder could not be created");
    JxlDecoder* dec = decoder.get();
    if (api.subscribe_events(dec, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS)
        return Error::msg("jpeg xl decoder refused its events");
    if (api.set_input(dec, bytes.data(), bytes.size()) != JXL_DEC_SUCCESS)
        return Error::msg("jpeg xl decoder refused its input");
    api.close_input(dec);

    JxlBasicInfo info{};
    JxlPixelFormat format{};
    std::vector<uint8_t> samples;
    for (;;) {
        JxlDecoderStatus status = api.process_input(dec);
        switch (status) {
            case JXL_DEC_BASIC_INFO: {
                if (api.get_basic_info(dec, &info) != JXL_DEC_SUCCESS)
                    return Error::msg("jpeg xl basic info unreadable");
                TRY(check_image_size("jpeg xl", info.xsize, info.ysize));
                if (stage == Stage::Header) return DecodedImage{info.xsize, info.ysize, {}};
                bool colour = info.num_color_channels >= 3;
                bool alpha = info.alpha_bits > 0;
                format.num_channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
                format.endianness = JXL_LITTLE_ENDIAN;
                format.align = 0;
                if (info.bits_per_sample <= 8 && info.exponent_bits_per_sample == 0)
                    format.data_type = JXL_TYPE_UINT8;
                else if (colour && (info.bits_per_sample > 16 || info.exponent_bits_per_sample > 0))
                    format.data_type = JXL_TYPE_FLOAT;
                else
                    format.data_type = JXL_TYPE_UINT16;
                // Float samples have no 8-bit conversion here; the general decoder gets its turn.
                if (format.data_type == JXL_TYPE_FLOAT)
                    return Error::msg("jpeg xl float samples are not supported");
                break;
            }
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
                size_t size = 0;
                if (api.image_out_buffer_size(dec, &format, &size) != JXL_DEC_SUCCESS)
                    return Error::msg("jpeg xl output size unknown");
                uint64_t sample_bytes = format.data_type == JXL_TYPE_UINT8 ? 1 : 2;
                uint64_t expected = uint64_t(info.xsize) * info.ysize * format.num_channels * sample_bytes;
                if (size != expected || size > 2 * max_inflated_bytes)
                    return Error::msg("jpeg xl output buffer of {} bytes is unexpected", size);
                samples.resize(size);
                if (api.set_image_out_buffer(dec, &format, samples.data(), samples.size()) != JXL_DEC_SUCCESS)
                    return Error::msg("jpeg xl decoder refused the output buffer");
                break;
            }
            case JXL_DEC_FULL_IMAGE: {
                if (samples.empty()) return Error::msg("jpeg xl frame arrived without a buffer");
                DecodedImage image{info.xsize, info.ysize, {}};
                size_t count = size_t(info.xsize) * info.ysize;
                image.pixels.resize(count * 4);
                uint8_t* out = image.pixels.data();
                const uint8_t* in = samples.data();
                size_t channels = format.num_channels;
                // 16-bit samples are little-endian: the high byte is the second of each pair.
                size_t step = format.data_type == JXL_TYPE_UINT8 ? 1 : 2;
                size_t high = step - 1;
                for (size_t i = 0; i < count; ++i, out += 4, in += channels * step) {
                    auto sample = [&](size_t c) { return in[c * step + high]; };
                    switch (channels) {
                        case 1: out[0] = out[1] = out[2] = sample(0); out[3] = 255; break;
                        case 2: out[0] = out[1] = out[2] = sample(0); out[3] = sample(1); break;
                        case 3: out[0] = sample(0); out[1] = sample(1); out[2] = sample(2); out[3] = 255; break;
                        default: out[0] = sample(0); out[1] = sample(1); out[2] = sample(2); out[3] = sample(3);
                    }
                }
                return image;
            }
            case JXL_DEC_SUCCESS:
                return Error::msg("jpeg xl file holds no frame");
            case JXL_DEC_NEED_MORE_INPUT:
                return Error::msg("jpeg xl data is truncated");
            case JXL_DEC_ERROR:
                if (budget.exhausted())
                    return Error::msg("jpeg xl decoder needs more than its limit of {} bytes", max_inflated_bytes);
                return Error::msg("jpeg xl data is invalid");
            default:
                break;
        }
    }
}

// ---- PNG --------------------------------------------------------------------------------
// libpng reports errors by longjmp. Everything it can jump over lives in PngState, owned by a
// frame the jump lands in, so no destructor is ever skipped.

struct PngState {
    std::span<const uint8_t> bytes;
    size_t offset = 0;
    char message[200] = "";
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 4;
    uint32_t bit_depth = 8;
    Stage stage = Stage::Pixels;
};

void png_read_bytes(png_structp png, png_bytep out, size_t count) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    if (count > state->bytes.size() - state->offset) png_error(png, "data ends early");
    std::memcpy(out, state->bytes.data() + state->offset, count);
    state->offset += count;
}

void png_on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// The samples as stored: only a palette, transparency and grey below 8 bits are expanded. 16-bit
// samples come in host order. Past the checks on their shape, only for Stage::Planes.
void read_png_planes(png_structp png, png_infop info, PngState& state, int colour, int depth) {
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    state.channels = png_get_channels(png, info);
    state.bit_depth = png_get_bit_depth(png, info);
    if (state.channels < 1 || state.channels > 4 || (state.bit_depth != 8 && state.bit_depth != 16))
        png_error(png, "rows did not convert to 8 or 16-bit samples");
    if (planes_bytes(state.width, state.height, state.channels) > max_inflated_bytes) {
        set_message(state.message, "png image {}x{} needs more than {} bytes", state.width, state.height,
                    max_inflated_bytes);
        png_longjmp(png, 1);
    }
    if (state.stage == Stage::PlanesHeader) return;
    const size_t stride = png_get_rowbytes(png, info);
    if (stride != size_t(state.width) * state.channels * (state.bit_depth / 8)) png_error(png, "unexpected row size");
    state.pixels.resize(stride * state.height);
    state.rows.resize(state.height);
    for (size_t y = 0; y < state.height; ++y) state.rows[y] = state.pixels.data() + y * stride;
    png_read_image(png, state.rows.data());
}

// May longjmp out; holds no object with a destructor across a libpng call.
void read_png(png_structp png, png_infop info, PngState& state) {
    png_set_read_fn(png, &state, png_read_bytes);
    // libpng's own side limit is lifted to the format's maximum, so an oversized header meets
    // the size check below and fails with the same words as every other format.
    png_set_user_limits(png, png_max_side_px, png_max_side_px);
    png_set_chunk_malloc_max(png, max_png_chunk_bytes);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    if (!image_size_ok(state.message, "png", width, height, max_side_for(state.stage))) png_longjmp(png, 1);
    uint64_t row_bytes = (uint64_t(width) * png_get_channels(png, info) * depth + 7) / 8 + 1;
    uint64_t inflated = row_bytes * height;
    if (inflated > max_inflated_bytes) {
        set_message(state.message, "png image data inflates to {} bytes; the limit is {}", inflated,
                    max_inflated_bytes);
        png_longjmp(png, 1);
    }
    if (inflated > uint64_t(state.bytes.size()) * max_deflate_ratio + deflate_slack_bytes) {
        set_message(state.message, "png image {}x{} cannot fit in a file of {} bytes", width, height,
                    state.bytes.size());
        png_longjmp(png, 1);
    }
    state.width = width;
    state.height = height;
    if (state.stage == Stage::Header) return;
    if (to_planes_stage(state.stage)) return read_png_planes(png, info, state, colour, depth);

    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 4) png_error(png, "rows did not convert to rgba");

    state.pixels.resize(size_t(width) * height * 4);
    state.rows.resize(height);
    for (size_t y = 0; y < height; ++y) state.rows[y] = state.pixels.data() + y * width * 4;
    // The trailing chunks are not read: the pixels are complete, and a missing IEND should not
    // cost the texture.
    png_read_image(png, state.rows.data());
}

bool run_png(png_structp png, png_infop info, PngState& state) {
    if (setjmp(png_jmpbuf(png))) return false;
    read_png(png, info, state);
    return true;
}

Result<void> run_png_decoder(PngState& state) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_on_error, png_on_warning);
    if (!png) return Error::msg("png decoder could not be created");
    png_infop info = png_create_info_struct(png);
    bool done = info && run_png(png, info, state);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!done) return Error::msg("png: {}", state.message[0] ? state.message : "decoder failed");
    return ok();
}

Result<DecodedImage> decode_png(std::span<const uint8_t> bytes, Stage stage) {
    PngState state;
    state.bytes = bytes;
    state.stage = stage;
    TRY(run_png_decoder(state));
    return DecodedImage{state.width, state.height, std::move(state.pixels)};
}

// Interleaved 8 or 16-bit samples (16-bit in host order) into one plane per channel.
ImagePlanes to_planes(uint32_t width, uint32_t height, uint32_t channels, uint32_t bit_depth,
                      std::vector<uint8_t>& interleaved) {
    ImagePlanes image{width, height, bit_depth, {}};
    const size_t count = size_t(width) * height;
    // Each plane sized in place: a model plane copied into each would hold one plane more at
    // the peak and write every plane twice.
    image.planes.resize(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        image.planes[c].resize(count);
        uint16_t* out = image.planes[c].data();
        if (bit_depth == 16) {
            const auto* in = reinterpret_cast<const uint16_t*>(interleaved.data());
            for (size_t i = 0; i < count; ++i) out[i] = in[i * channels + c];
        } else {
            const uint8_t* in = interleaved.data();
            for (size_t i = 0; i < count; ++i) out[i] = in[i * channels + c];
        }
    }
    std::vector<uint8_t>().swap(interleaved);
    return image;
}

Result<ImagePlanes> decode_png_planes(std::span<const uint8_t> bytes) {
    PngState state;
    state.bytes = bytes;
    state.stage = Stage::Planes;
    TRY(run_png_decoder(state));
    return to_planes(state.width, state.height, state.channels, state.bit_depth, state.pixels);
}

Result<PlanesShape> read_png_planes_shape(std::span<const uint8_t> bytes) {
    PngState state;
    state.bytes = bytes;
    state.stage = Stage::PlanesHeader;
    TRY(run_png_decoder(state));
    return PlanesShape{state.width, state.height, state.channels, state.bit_depth};
}

// ---- JPEG -------------------------------------------------------------------------------
// As with PNG, libjpeg's errors longjmp; its state and our buffers live in JpegState.

struct JpegState {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX + 64] = "";
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 4;
    uint32_t scans = 1;
    const std::atomic<bool>* stop = nullptr;
};

JpegState* jpeg_state(j_common_ptr cinfo) { return static_cast<JpegState*>(cinfo->client_data); }

void jpeg_on_error(j_common_ptr cinfo) {
    JpegState* state = jpeg_state(cinfo);
    (*cinfo->err->format_message)(cinfo, state->message);
    std::longjmp(state->jump, 1);
}

// Corrupt-data warnings still leave a usable image; they are not worth a log line.
void jpeg_on_message(j_common_ptr, int) {}

// Each progressive scan refines the whole image, so a file of thousands of tiny scans costs
// thousands of full passes. The monitor runs between scans and stops that early.
void jpeg_on_progress(j_common_ptr cinfo) {
    auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    // It also runs for every row group of a scan, which is where a leaving program stops it.
    if (JpegState* state = jpeg_state(cinfo); state->stop && state->stop->load(std::memory_order_relaxed)) {
        std::snprintf(state->message, sizeof state->message, "%s", stopped_text.data());
        std::longjmp(state->jump, 1);
    }
    if (dinfo->input_scan_number > int(max_progressive_scans)) {
        JpegState* state = jpeg_state(cinfo);
        std::snprintf(state->message, sizeof state->message, "jpeg has more than %u scans",
                      unsigned(max_progressive_scans));
        std::longjmp(state->jump, 1);
    }
}

[[noreturn]] void jpeg_refuse(JpegState& state, const char* why) {
    std::snprintf(state.message, sizeof state.message, "%s", why);
    std::longjmp(state.jump, 1);
}

// The scans (start-of-scan markers) of a JPEG, counted from its markers without decoding
// anything: each scan of a progressive file is a pass over the whole image, so they are weighed
// before the decoder meets them. The entropy-coded data after a scan header runs to the next
// marker that is not a stuffed zero, a restart or a fill byte.
uint32_t jpeg_scan_count(std::span<const uint8_t> bytes) {
    constexpr uint8_t sos = 0xda, eoi = 0xd9;
    auto is_restart = [](uint8_t m) { return m >= 0xd0 && m <= 0xd7; };
    uint32_t scans = 0;
    size_t at = 2;  // past the start-of-image marker
    while (at + 1 < bytes.size()) {
        if (bytes[at] != 0xff) {
            ++at;  // stray bytes between segments, which the decoder skips too
            continue;
        }
        const uint8_t marker = bytes[at + 1];
        if (marker == 0xff) {
            ++at;
            continue;
        }
        if (marker == eoi) break;
        if (marker == 0x01 || is_restart(marker) || marker == 0x00) {
            at += 2;
            continue;
        }
        if (at + 3 >= bytes.size()) break;
        at += 2 + (size_t(bytes[at + 2]) << 8 | bytes[at + 3]);
        if (marker != sos) continue;
        if (++scans == std::numeric_limits<uint32_t>::max()) break;
        while (at + 1 < bytes.size()) {
            const void* found = std::memchr(bytes.data() + at, 0xff, bytes.size() - at - 1);
            if (!found) {
                at = bytes.size();
                break;
            }
            at = size_t(static_cast<const uint8_t*>(found) - bytes.data());
            const uint8_t next = bytes[at + 1];
            if (next != 0x00 && next != 0xff && !is_restart(next)) break;
            at += next == 0xff ? 1 : 2;
        }
    }
    return std::max<uint32_t>(scans, 1);
}

void read_jpeg(JpegState& state, std::span<const uint8_t> bytes, Stage stage) {
    j_decompress_ptr cinfo = &state.cinfo;
    jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    cinfo->mem->max_memory_to_use = static_cast<long>(max_inflated_bytes);
    jpeg_read_header(cinfo, TRUE);
    const bool grey = cinfo->jpeg_color_space == JCS_GRAYSCALE;
    // Planes keep a grey file grey; everything else is RGB.
    const uint32_t channels = !to_planes_stage(stage) ? 4 : grey ? 1 : 3;
    if (!image_size_ok(state.message, "jpeg", cinfo->image_width, cinfo->image_height, max_side_for(stage),
                       to_planes_stage(stage) ? planes_bytes(1, 1, channels) : 4))
        std::longjmp(state.jump, 1);
    // Weighed from the markers, before the decoder starts its first pass.
    state.scans = jpeg_scan_count(bytes);
    if (state.scans > max_progressive_scans) {
        std::snprintf(state.message, sizeof state.message, "jpeg has %u scans; the limit is %u", unsigned(state.scans),
                      unsigned(max_progressive_scans));
        std::longjmp(state.jump, 1);
    }
    if (stage == Stage::Header || stage == Stage::PlanesHeader) {
        state.width = cinfo->image_width;
        state.height = cinfo->image_height;
        state.channels = channels;
        return;
    }
    bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cmyk ? JCS_CMYK : channels == 4 ? JCS_EXT_RGBA : grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(cinfo);
    const int expected_components = cmyk ? 4 : int(channels);
    if (cinfo->output_components != expected_components || cinfo->output_width != cinfo->image_width ||
        cinfo->output_height != cinfo->image_height)
        jpeg_refuse(state, "jpeg did not convert to its samples");
    state.width = cinfo->output_width;
    state.height = cinfo->output_height;
    state.channels = channels;
    size_t stride = size_t(state.width) * size_t(expected_components);
    state.pixels.resize(stride * state.height);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = state.pixels.data() + size_t(cinfo->output_scanline) * stride;
        if (state.stop && state.stop->load(std::memory_order_relaxed)) jpeg_refuse(state, stopped_text.data());
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) jpeg_refuse(state, "jpeg data ends early");
    }
    if (cmyk) {
        // Adobe writes CMYK inverted; other writers store ink amounts.
        bool inverted = cinfo->saw_Adobe_marker;
        size_t out = 0;
        for (size_t i = 0; i < state.pixels.size(); i += 4) {
            const uint8_t* p = &state.pixels[i];
            unsigned c = p[0], m = p[1], y = p[2], k = p[3];
            if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
            state.pixels[out++] = uint8_t(c * k / 255);
            state.pixels[out++] = uint8_t(m * k / 255);
            state.pixels[out++] = uint8_t(y * k / 255);
            if (channels == 4) state.pixels[out++] = 255;
        }
        state.pixels.resize(out);
    }
}

bool create_jpeg(JpegState& state) {
    if (setjmp(state.jump)) return false;
    jpeg_create_decompress(&state.cinfo);
    return true;
}

bool run_jpeg(JpegState& state, std::span<const uint8_t> bytes, Stage stage) {
    if (setjmp(state.jump)) return false;
    read_jpeg(state, bytes, stage);
    return true;
}

Result<std::unique_ptr<JpegState>> run_jpeg_decoder(std::span<const uint8_t> bytes, Stage stage,
                                                    const std::atomic<bool>* stop = nullptr) {
    auto state = std::make_unique<JpegState>();
    state->stop = stop;
    state->cinfo.err = jpeg_std_error(&state->errors);
    state->errors.error_exit = jpeg_on_error;
    state->errors.emit_message = jpeg_on_message;
    state->cinfo.client_data = state.get();
    state->progress.progress_monitor = jpeg_on_progress;
    if (!create_jpeg(*state)) return Error::msg("jpeg: {}", state->message);
    state->cinfo.progress = &state->progress;
    bool done = run_jpeg(*state, bytes, stage);
    jpeg_destroy_decompress(&state->cinfo);
    if (!done) return Error::msg("jpeg: {}", state->message[0] ? state->message : "decoder failed");
    return state;
}

// A progressive scan refines a few coefficients of every block: measured, a hundred such scans
// cost the decode about three full passes, so counting each scan after the first as half a
// pass over the image errs well on the side of refusing.
uint64_t jpeg_work_px(const JpegState& state) {
    const uint64_t pixels = uint64_t(state.width) * state.height;
    return pixels + pixels * (state.scans - 1) / 2;
}

Result<DecodedImage> decode_jpeg(std::span<const uint8_t> bytes, Stage stage, DecodeControl& control) {
    if (stage == Stage::Pixels) {
        // The scans are weighed first: a decode past the work bound never starts.
        const auto header = TRY(run_jpeg_decoder(bytes, Stage::Header));
        const uint64_t work = jpeg_work_px(*header);
        if (work > max_decode_work_px)
            return Error::msg("jpeg: {} scans over {}x{} pass over {} pixels; the limit is {}", header->scans,
                              header->width, header->height, work, max_decode_work_px);
    }
    auto state = TRY(run_jpeg_decoder(bytes, stage, control.stop));
    control.work_px = jpeg_work_px(*state);
    return DecodedImage{state->width, state->height, std::move(state->pixels)};
}

Result<ImagePlanes> decode_jpeg_planes(std::span<const uint8_t> bytes) {
    auto state = TRY(run_jpeg_decoder(bytes, Stage::Planes));
    return to_planes(state->width, state->height, state->channels, 8, state->pixels);
}

Result<PlanesShape> read_jpeg_planes_shape(std::span<const uint8_t> bytes) {
    auto state = TRY(run_jpeg_decoder(bytes, Stage::PlanesHeader));
    return PlanesShape{state->width, state->height, state->channels, 8, state->scans};
}

// ---- GIF --------------------------------------------------------------------------------

struct GifInput {
    std::span<const uint8_t> bytes;
    size_t offset = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int count) {
    auto* input = static_cast<GifInput*>(gif->UserData);
    size_t n = std::min<size_t>(count < 0 ? 0 : size_t(count), input->bytes.size() - input->offset);
    std::memcpy(out, input->bytes.data() + input->offset, n);
    input->offset += n;
    return int(n);
}

// giflib has no text for some of its codes and returns null for them.
std::string_view gif_error(int code) {
    const char* text = GifErrorString(code);
    return text ? std::string_view(text) : std::string_view("undescribed decoder error");
}

void gif_close(GifFileType* gif) {
    int error = 0;
    DGifCloseFile(gif, &error);
}
using GifFile = core::Owned<GifFileType*, gif_close>;

struct Rect {
    int left = 0, top = 0, width = 0, height = 0;
};

// The frame's rectangle clipped to the canvas.
Rect clip(const GifImageDesc& d, int canvas_w, int canvas_h) {
    int left = std::clamp(d.Left, 0, canvas_w), top = std::clamp(d.Top, 0, canvas_h);
    int right = std::clamp(d.Left + d.Width, 0, canvas_w), bottom = std::clamp(d.Top + d.Height, 0, canvas_h);
    return {left, top, right - left, bottom - top};
}

// One frame as its records describe it, read without decoding its pixels.
struct GifFramePlan {
    GifImageDesc desc{};
    int disposal = 0;
    bool transparent = false;  // its graphic control block names a transparent colour
};

// An animation's frames as the records give them, and the first one its last frame needs: the
// latest that covers the canvas alone (an opaque frame over all of it), or the one after a frame
// that clears all of it. Those before it are skipped unread when the image is drawn.
struct GifPlan {
    int width = 0, height = 0;
    std::vector<GifFramePlan> frames;
    size_t first_drawn = 0;
    uint64_t work_px = 0;  // the canvas, and each drawn frame's own pixels
};

Result<GifFile> open_gif(GifInput& input) {
    int error = 0;
    GifFile gif(DGifOpen(&input, gif_read, &error));
    if (!gif) return Error::msg("gif: {}", gif_error(error));
    return gif;
}

// Reads an extension record; its graphic control block, when it is one, sets the next frame's
// disposal and transparency.
Result<void> read_gif_extension(GifFileType* g, int& disposal, int& transparent) {
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(g, &code, &ext) != GIF_OK) return Error::msg("gif: {}", gif_error(g->Error));
    if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        disposal = (ext[1] >> 2) & 7;
        transparent = (ext[1] & 1) ? ext[4] : -1;
    }
    while (ext) {
        if (DGifGetExtensionNext(g, &ext) != GIF_OK) return Error::msg("gif: {}", gif_error(g->Error));
    }
    return ok();
}

// Passes over a frame's compressed data without decompressing it.
Result<void> skip_gif_frame(GifFileType* g) {
    int code_size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(g, &code_size, &block) != GIF_OK) return Error::msg("gif: {}", gif_error(g->Error));
    while (block) {
        if (DGifGetCodeNext(g, &block) != GIF_OK) return Error::msg("gif: {}", gif_error(g->Error));
    }
    return ok();
}

// Reads records up to the next frame's descriptor, taking a graphic control block on the way.
// Cut: the file ends early (giflib's error says how); the caller decides whether what came
// before stands.
enum class GifNext { Frame, End, Cut };
Result<GifNext> next_gif_frame(GifFileType* g, int& disposal, int& transparent) {
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(g, &type) != GIF_OK) return GifNext::Cut;
        if (type == TERMINATE_RECORD_TYPE) return GifNext::End;
        if (type == EXTENSION_RECORD_TYPE) {
            TRY(read_gif_extension(g, disposal, transparent));
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(g) != GIF_OK) return Error::msg("gif: {}", gif_error(g->Error));
        return GifNext::Frame;
    }
}

bool covers(const GifImageDesc& d, int width, int height) {
    return d.Left <= 0 && d.Top <= 0 && d.Left + d.Width >= width && d.Top + d.Height >= height;
}

Result<GifPlan> plan_gif(std::span<const uint8_t> bytes, const DecodeControl& control) {
    GifInput input{bytes};
    GifFile gif = TRY(open_gif(input));
    GifFileType* g = gif.get();
    TRY(check_image_size("gif", uint64_t(std::max(g->SWidth, 0)), uint64_t(std::max(g->SHeight, 0))));
    GifPlan plan;
    plan.width = g->SWidth;
    plan.height = g->SHeight;
    int disposal = 0, transparent = -1;
    for (;;) {
        if (control.stopped()) return Error(std::string(stopped_text));
        const GifNext next = TRY(next_gif_frame(g, disposal, transparent));
        if (next == GifNext::End) break;
        if (next == GifNext::Cut) {
            // A file cut after its last complete frame still shows that frame.
            if (!plan.frames.empty()) break;
            return Error::msg("gif: {}", gif_error(g->Error));
        }
        const GifImageDesc& desc = g->Image;
        const size_t index = plan.frames.size();
        if (!desc.ColorMap && !g->SColorMap) return Error::msg("gif frame {} has no colour table", index);
        if (desc.Width <= 0 || desc.Height <= 0 || desc.Width > int(max_image_side_px) ||
            desc.Height > int(max_image_side_px))
            return Error::msg("gif frame {} is {}x{}", index, desc.Width, desc.Height);
        if (index == max_gif_frames) return Error::msg("gif has more than {} frames", max_gif_frames);
        GifImageDesc kept = desc;
        kept.ColorMap = nullptr;  // giflib's own; the frame is read again when it is drawn
        plan.frames.push_back({kept, disposal, transparent >= 0});
        disposal = 0;
        transparent = -1;
        // The frame's data is skipped; a frame cut short ends the file here, as when drawing.
        if (!skip_gif_frame(g).ok()) break;
    }
    if (plan.frames.empty()) return Error("gif holds no frame");
    for (size_t j = plan.frames.size(); j-- > 0;) {
        const GifFramePlan& frame = plan.frames[j];
        const bool last = j + 1 == plan.frames.size();
        if (!covers(frame.desc, plan.width, plan.height)) continue;
        if (!last && frame.disposal == 2) {
            plan.first_drawn = j + 1;
            break;
        }
        if (!frame.transparent && (last || frame.disposal != 3)) {
            plan.first_drawn = j;
            break;
        }
    }
    plan.work_px = uint64_t(plan.width) * uint64_t(plan.height);
    for (size_t j = plan.first_drawn; j < plan.frames.size(); ++j)
        plan.work_px += uint64_t(plan.frames[j].desc.Width) * uint64_t(plan.frames[j].desc.Height);
    return plan;
}

Result<DecodedImage> decode_gif(std::span<const uint8_t> bytes, Stage stage, DecodeControl& control) {
    const GifPlan plan = TRY(plan_gif(bytes, control));
    control.work_px = plan.work_px;
    const int width = plan.width, height = plan.height;
    if (stage == Stage::Header) return DecodedImage{uint32_t(width), uint32_t(height), {}};
    if (plan.work_px > max_decode_work_px)
        return Error::msg("gif: drawing its last frame from {} of its {} frames passes over {} pixels; the limit is {}",
                          plan.frames.size() - plan.first_drawn, plan.frames.size(), plan.work_px, max_decode_work_px);

    GifInput input{bytes};
    GifFile gif = TRY(open_gif(input));
    GifFileType* g = gif.get();
    const size_t stride = size_t(width) * 4;

    // Frames are composited onto a transparent canvas; the canvas after the last frame is the image.
    DecodedImage image{uint32_t(width), uint32_t(height), std::vector<uint8_t>(stride * height, 0)};
    std::vector<uint8_t> saved;   // the canvas under the previous frame, for "restore previous"
    std::vector<GifPixelType> line;
    int disposal = 0, transparent = -1;           // from the graphic control block of the next frame
    int last_disposal = 0;
    Rect last_rect;
    size_t frames = 0;

    while (frames < plan.frames.size()) {
        const GifNext next = TRY(next_gif_frame(g, disposal, transparent));
        if (next == GifNext::End) break;
        if (next == GifNext::Cut) {
            if (frames > plan.first_drawn) break;
            return Error::msg("gif: {}", gif_error(g->Error));
        }
        if (frames < plan.first_drawn) {
            // Nothing of it shows in the last frame: its data is passed over, not decoded.
            TRY(skip_gif_frame(g));
            disposal = 0;
            transparent = -1;
            ++frames;
            continue;
        }
        const GifImageDesc& desc = g->Image;
        const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : g->SColorMap;
        if (!colours) return Error::msg("gif frame {} has no colour table", frames);

        // The previous frame's disposal happens just before this frame is drawn.
        if (last_disposal == 2) {
            for (int y = last_rect.top; y < last_rect.top + last_rect.height; ++y)
                std::memset(image.pixels.data() + y * stride + size_t(last_rect.left) * 4, 0,
                            size_t(last_rect.width) * 4);
        } else if (last_disposal == 3 && !saved.empty()) {
            for (int y = 0; y < last_rect.height; ++y)
                std::memcpy(image.pixels.data() + (last_rect.top + y) * stride + size_t(last_rect.left) * 4,
                            saved.data() + size_t(y) * last_rect.width * 4, size_t(last_rect.width) * 4);
        }
        Rect rect = clip(desc, width, height);
        if (disposal == 3) {
            // A frame wholly outside the canvas saves (and later restores) nothing.
            saved.resize(size_t(rect.width) * rect.height * 4);
            for (int y = 0; y < rect.height && rect.width > 0; ++y)
                std::memcpy(saved.data() + size_t(y) * rect.width * 4,
                            image.pixels.data() + (rect.top + y) * stride + size_t(rect.left) * 4,
                            size_t(rect.width) * 4);
        }

        line.resize(size_t(desc.Width));
        static constexpr int pass_start[4] = {0, 4, 2, 1};
        static constexpr int pass_step[4] = {8, 8, 4, 2};
        const int passes = desc.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const int start = desc.Interlace ? pass_start[pass] : 0;
            const int step = desc.Interlace ? pass_step[pass] : 1;
            for (int row = start; row < desc.Height; row += step) {
                if (control.stopped()) return Error(std::string(stopped_text));
                if (DGifGetLine(g, line.data(), desc.Width) != GIF_OK)
                    return Error::msg("gif frame {}: {}", frames, gif_error(g->Error));
                int y = desc.Top + row;
                if (y < 0 || y >= height) continue;
                for (int x = 0; x < desc.Width; ++x) {
                    int cx = desc.Left + x;
                    int index = line[size_t(x)];
                    if (cx < 0 || cx >= width || index == transparent || index >= colours->ColorCount) continue;
                    const GifColorType& c = colours->Colors[index];
                    uint8_t* p = &image.pixels[y * stride + size_t(cx) * 4];
                    p[0] = c.Red;
                    p[1] = c.Green;
                    p[2] = c.Blue;
                    p[3] = 255;
                }
            }
        }
        last_disposal = disposal;
        last_rect = rect;
        disposal = 0;
        transparent = -1;
        ++frames;
    }
    if (frames <= plan.first_drawn) return Error("gif holds no frame");
    return image;
}

}  // namespace

bool looks_like_jpeg_xl(std::span<const uint8_t> bytes) {
    static constexpr uint8_t codestream[2] = {0xff, 0x0a};
    return starts_with(bytes, codestream) || starts_with(bytes, jxl_container_signature);
}

namespace {

Result<DecodedImage> decode(std::span<const uint8_t> bytes, Stage stage, DecodeControl& control) {
    static constexpr uint8_t gif87[6] = {'G', 'I', 'F', '8', '7', 'a'};
    static constexpr uint8_t gif89[6] = {'G', 'I', 'F', '8', '9', 'a'};
    // No other format starts like JPEG XL, so its decoder's reason is the one to report.
    if (looks_like_jpeg_xl(bytes)) return decode_jxl(bytes, stage);
    if (starts_with(bytes, png_signature)) return decode_png(bytes, stage);
    if (starts_with(bytes, jpeg_signature)) return decode_jpeg(bytes, stage, control);
    if (starts_with(bytes, gif87) || starts_with(bytes, gif89)) return decode_gif(bytes, stage, control);
    return Error::msg("unrecognised image format");
}

}  // namespace

Result<DecodedImage> decode_image_rgba(std::span<const uint8_t> bytes, const std::atomic<bool>* stop) {
    DecodeControl control{stop};
    return decode(bytes, Stage::Pixels, control);
}

namespace {

Error not_editable(std::span<const uint8_t> bytes) {
    if (looks_like_jpeg_xl(bytes)) return Error("jpeg xl images cannot be edited; use png or jpeg");
    return Error("unrecognised image format; png and jpeg can be edited");
}

}  // namespace

Result<ImagePlanes> decode_image_planes(std::span<const uint8_t> bytes) {
    if (starts_with(bytes, png_signature)) return decode_png_planes(bytes);
    if (starts_with(bytes, jpeg_signature)) return decode_jpeg_planes(bytes);
    return not_editable(bytes);
}

Result<PlanesShape> read_planes_shape(std::span<const uint8_t> bytes) {
    if (starts_with(bytes, png_signature)) return read_png_planes_shape(bytes);
    if (starts_with(bytes, jpeg_signature)) return read_jpeg_planes_shape(bytes);
    return not_editable(bytes);
}

bool is_png(std::span<const uint8_t> bytes) { return starts_with(bytes, png_signature); }

std::optional<ImageSize> png_size(std::span<const uint8_t> bytes) {
    constexpr size_t header_end = 24;  // signature, IHDR length and type, width, height
    static constexpr uint8_t ihdr[4] = {'I', 'H', 'D', 'R'};
    if (bytes.size() < header_end || !is_png(bytes) || !starts_with(bytes.subspan(12), ihdr)) return std::nullopt;
    auto be32 = [&](size_t at) {
        return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
               uint32_t{bytes[at + 3]};
    };
    return ImageSize{be32(16), be32(20)};
}

Result<ImageSize> read_image_size(std::span<const uint8_t> bytes) {
    DecodeControl control;
    DecodedImage header = TRY(decode(bytes, Stage::Header, control));
    // Formats that do not weigh their own work pass over their pixels once.
    const uint64_t work = control.work_px ? control.work_px : uint64_t(header.width) * header.height;
    return ImageSize{header.width, header.height, work};
}

}  // namespace quorvane::host
