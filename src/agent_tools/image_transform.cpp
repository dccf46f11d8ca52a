/*
 * Runs one named edit on an image file in a folder and writes the result back as PNG or JPEG. The
 * tool entry unpacks its JSON arguments for image_transform, which reads the input, weighs the
 * edit from the headers, decodes, edits the planes in place, encodes and writes, leaving at the
 * first failure. Both encoders draw their rows from interleave_row and build the file in memory.
 * Their libraries report errors by longjmp, so the setjmp sits in an inner function while the
 * caller holds the state that must outlast the jump.
 */
#include "agent_tools/image_transform.h"

#include <jpeglib.h>
#include <png.h>

#include <fmt/format.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "agent_tools/file_tools.h"
#include "agent_tools/image_ops.h"
#include "core/ascii.h"
#include "toolchain/mod_fs.h"
#include "toolchain/project_paths.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using host::ImagePlanes;

// One row of the image interleaved as the encoders take it: `channels` samples per pixel from
// the first planes, 8-bit (16-bit keeping the high byte when `narrow`) or 16-bit host order.
void interleave_row(const ImagePlanes& image, uint32_t y, uint32_t channels, bool sixteen, std::vector<uint8_t>& row) {
    const size_t w = image.width;
    row.resize(w * channels * (sixteen ? 2 : 1));
    const size_t at = size_t(y) * w;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint16_t* in = image.planes[c].data() + at;
        if (sixteen) {
            // The buffer is indexed in samples here, not bytes: with 4 channels, sample c = 1 of
            // pixel x = 3 lands at 3 * 4 + 1 = 13.
            auto* out = reinterpret_cast<uint16_t*>(row.data());
            for (size_t x = 0; x < w; ++x) out[x * channels + c] = in[x];
        } else {
            const int shift = image.bit_depth == 16 ? 8 : 0;
            for (size_t x = 0; x < w; ++x) row[x * channels + c] = uint8_t(in[x] >> shift);
        }
    }
}

// ---- PNG: libpng reports errors by longjmp; what it can jump over lives in PngWrite.

struct PngWrite {
    std::vector<uint8_t> out;
    std::vector<uint8_t> row;
    char message[200] = "";
};

void png_append(png_structp png, png_bytep data, size_t length) {
    auto* state = static_cast<PngWrite*>(png_get_io_ptr(png));
    state->out.insert(state->out.end(), data, data + length);
}
void png_flush_nothing(png_structp) {}
// libpng requires that an error handler never return. The text is cut to fit `message`, then the
// jump lands in the setjmp of write_png, which returns false.
void png_write_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngWrite*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}
void png_write_warning(png_structp, png_const_charp) {}

bool write_png(png_structp png, png_infop info, const ImagePlanes& image, PngWrite& state) {
    // Zero on the first pass, nonzero when png_write_error jumps back. Nothing declared below has
    // a destructor, since a jump would skip it; the growing buffers belong to the caller's
    // `state`.
    if (setjmp(png_jmpbuf(png))) return false;
    // Indexed by channel count less one, so 4 channels pick entry 3, RGB with alpha.
    // encode_image_planes has refused counts outside 1 to 4.
    static constexpr int colour_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                           PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_write_fn(png, &state, png_append, png_flush_nothing);
    png_set_IHDR(png, info, image.width, image.height, int(image.bit_depth), colour_types[image.channels() - 1],
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Has to precede png_set_swap, which acts only once the header written here has told libpng
    // that the depth is 16.
    png_write_info(png, info);
    // The rows are in host order; PNG stores 16-bit samples big-endian.
    if (image.bit_depth == 16) png_set_swap(png);
    for (uint32_t y = 0; y < image.height; ++y) {
        interleave_row(image, y, image.channels(), image.bit_depth == 16, state.row);
        png_write_row(png, state.row.data());
    }
    png_write_end(png, nullptr);
    return true;
}

Result<std::vector<uint8_t>> encode_png(const ImagePlanes& image) {
    PngWrite state;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_write_error, png_write_warning);
    if (!png) return Error("png encoder could not be created");
    png_infop info = png_create_info_struct(png);
    const bool done = info && write_png(png, info, image, state);
    // Reached after an error too, because the jump ends inside write_png and that returns
    // normally. `info` is null here if its creation failed.
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (!done) return Error::msg("png: {}", state.message[0] ? state.message : "encoder failed");
    return std::move(state.out);
}

// ---- JPEG: libjpeg's errors longjmp too; its state and ours live in JpegWrite.

struct JpegWrite {
    // `cinfo` points at `errors`, and its client_data at this struct, so the object must stay at
    // one address while the encoder lives.
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX + 16] = "";
    unsigned char* buffer = nullptr;  // malloc'd by libjpeg's memory destination
    unsigned long size = 0;
    std::vector<uint8_t> row;
    ~JpegWrite() { std::free(buffer); }
};

// Replaces libjpeg's default error_exit, which would end the process. It must not return, and
// jumps to whichever setjmp last filled `jump`.
void jpeg_write_error(j_common_ptr cinfo) {
    auto* state = static_cast<JpegWrite*>(cinfo->client_data);
    (*cinfo->err->format_message)(cinfo, state->message);
    std::longjmp(state->jump, 1);
}
void jpeg_write_message(j_common_ptr, int) {}

// Creation can fail by itself, so it gets its own landing point. `err` and `client_data` must be
// set beforehand, as the error handler needs both.
bool create_jpeg_writer(JpegWrite& state) {
    if (setjmp(state.jump)) return false;
    jpeg_create_compress(&state.cinfo);
    return true;
}

bool write_jpeg(JpegWrite& state, const ImagePlanes& image) {
    // Armed anew: the frame that create_jpeg_writer saved is gone once it returns, and jumping
    // into it would be undefined.
    if (setjmp(state.jump)) return false;
    jpeg_compress_struct* cinfo = &state.cinfo;
    // Grey with alpha (2) becomes 1 and RGB with alpha (4) becomes 3; interleave_row then never
    // reads the alpha plane.
    const uint32_t channels = image.channels() >= 3 ? 3 : 1;
    jpeg_mem_dest(cinfo, &state.buffer, &state.size);
    cinfo->image_width = image.width;
    cinfo->image_height = image.height;
    cinfo->input_components = int(channels);
    cinfo->in_color_space = channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Reads in_color_space, so that is set first, and resets the quality, so jpeg_set_quality
    // comes after.
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, transform_jpeg_quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        interleave_row(image, cinfo->next_scanline, channels, false, state.row);
        JSAMPROW row = state.row.data();
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    // Flushes the last bytes and stores the final `buffer` and `size`; before this they don't
    // describe a finished file.
    jpeg_finish_compress(cinfo);
    return true;
}

Result<std::vector<uint8_t>> encode_jpeg(const ImagePlanes& image) {
    auto state = std::make_unique<JpegWrite>();
    // jpeg_std_error fills the whole table, so the two handlers are replaced after it, and before
    // any call that can fail.
    state->cinfo.err = jpeg_std_error(&state->errors);
    state->errors.error_exit = jpeg_write_error;
    state->errors.emit_message = jpeg_write_message;
    state->cinfo.client_data = state.get();
    if (!create_jpeg_writer(*state)) return Error::msg("jpeg: {}", state->message);
    const bool done = write_jpeg(*state, image);
    jpeg_destroy_compress(&state->cinfo);
    if (!done) return Error::msg("jpeg: {}", state->message[0] ? state->message : "encoder failed");
    return std::vector<uint8_t>(state->buffer, state->buffer + state->size);
}

agent::ToolOutcome image_transform_tool(ToolContext& call) {
    const std::string input = text_arg_or_empty(call.args, "input_path");
    const std::string output = text_arg_or_empty(call.args, "output_path");
    const std::string operation = text_arg_or_empty(call.args, "operation");
    const json empty = json::object();
    const json& params = call.args.is_object() && call.args.contains("params") ? call.args["params"] : empty;
    auto result = image_transform(call.root, input, output, operation, params);
    if (!result) return fmt::format("Error: {}", result.error().message());
    return std::move(result).value();
}

constexpr ToolRow rows[] = {
    {"image_transform", NeedsTarget::Yes, image_transform_tool},
};

}  // namespace

ImageFormat image_format_for(std::string_view output_path) {
    // `out.JPG` gives jpg, a bare `jpeg` is taken whole, and `a.b/photo` gives b/photo, which
    // matches nothing and so means PNG.
    const size_t dot = output_path.rfind('.');
    const std::string extension =
        core::ascii_lower(dot == std::string_view::npos ? output_path : output_path.substr(dot + 1));
    if (extension == "jpg" || extension == "jpeg") return ImageFormat::Jpeg;
    if (extension == "ppm") return ImageFormat::Ppm;
    return ImageFormat::Png;
}

Result<std::vector<uint8_t>> encode_image_planes(const ImagePlanes& image, ImageFormat format) {
    if (image.channels() < 1 || image.channels() > 4 || image.width == 0 || image.height == 0)
        return Error("the image has no pixels to encode");
    switch (format) {
        case ImageFormat::Png: return encode_png(image);
        case ImageFormat::Jpeg: return encode_jpeg(image);
        case ImageFormat::Ppm: break;
    }
    return Error("no PPM encoder");
}

Result<std::string> image_transform(const fs::path& folder, std::string_view input_path, std::string_view output_path,
                                    std::string_view operation, const json& params, uint64_t max_steps) {
    const fs::path input = TRY(toolchain::resolve_mod_path(folder, input_path));
    std::error_code ec;
    // The error_code overload does not throw, so a path that can't be examined is also reported as
    // not found.
    if (!fs::is_regular_file(input, ec)) return Error::msg("File not found: {}", input_path);
    const TargetFile in = TRY(locate_in_target(folder, input));
    toolchain::ModFs files(in.root);
    auto bytes = files.read(in.relative);
    if (!bytes) return Error(bytes.error().message());
    if (!*bytes) return Error::msg("File not found: {}", input_path);
    // The work is weighed from the headers: an edit too big to finish in good time is refused
    // before its decoding, which can take seconds of its own.
    const auto shape = host::read_planes_shape(**bytes);
    if (!shape) return Error::msg("Decode error: {}", shape.error().message());
    if (!is_image_operation(operation))
        return Error::msg("Unknown operation: {}. Available: {}", operation, image_operation_list);
    TRY(admit_image_edit(*shape, operation, params, max_steps));
    auto decoded = host::decode_image_planes(**bytes);
    if (!decoded) return Error::msg("Decode error: {}", decoded.error().message());
    // The encoded input has served its purpose once decoded, so its memory is released before the
    // edit.
    bytes->reset();
    ImagePlanes image = std::move(decoded).value();
    TRY(apply_image_operation(image, operation, params));

    // With no output path the input's name also picks the format: `a.jpg` is encoded as JPEG
    // again, while `a.ppm` ends in the encode error.
    const std::string_view shown = output_path.empty() ? input_path : output_path;
    const fs::path output = TRY(toolchain::resolve_mod_write_path(folder, shown));
    const TargetFile out = TRY(locate_in_target(folder, output));
    auto encoded = encode_image_planes(image, image_format_for(shown));
    if (!encoded) return Error::msg("Encode error: {}", encoded.error().message());
    // ModFs makes the missing folders above the output and stages the file beside it.
    if (auto written = files.write(out.relative, *encoded); !written) return Error(written.error().message());
    return fmt::format("OK: {}x{} \u2192 {}", image.width, image.height, shown);
}

std::span<const ToolRow> image_transform_rows() { return rows; }

}  // namespace quorvane::agent_tools
