#pragma once
// GIF files written by giflib for tests: a canvas, a four-colour table (0 black, 1 red, 2 green,
// 3 blue) and frames placed on it, each with its disposal and transparent index.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace quorvane::test {

struct GifFrame {
    int left = 0, top = 0, width = 0, height = 0;
    int disposal = 1;      // 1 keep, 2 clear to background, 3 restore what was under it
    int transparent = -1;  // the colour index drawn as nothing; -1 for none
    std::function<uint8_t(int x, int y)> pixel;  // the colour index at (x, y) within the frame
};

inline int gif_append(GifFileType* gif, const GifByteType* bytes, int count) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + count);
    return count;
}

inline std::vector<uint8_t> make_gif(int width, int height, const std::vector<GifFrame>& frames) {
    std::vector<uint8_t> bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(&bytes, gif_append, &error);
    EXPECT_NE(gif, nullptr) << GifErrorString(error);
    if (!gif) return {};
    GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    EGifSetGifVersion(gif, true);
    EXPECT_EQ(EGifPutScreenDesc(gif, width, height, 2, 0, map), GIF_OK);
    std::vector<GifPixelType> row;
    for (const GifFrame& frame : frames) {
        const GifByteType control[4] = {GifByteType(frame.disposal << 2 | (frame.transparent >= 0 ? 1 : 0)), 0, 0,
                                        GifByteType(frame.transparent >= 0 ? frame.transparent : 0)};
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
        EXPECT_EQ(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, false, nullptr), GIF_OK);
        row.resize(size_t(frame.width));
        for (int y = 0; y < frame.height; ++y) {
            for (int x = 0; x < frame.width; ++x) row[size_t(x)] = frame.pixel(x, y);
            EGifPutLine(gif, row.data(), frame.width);
        }
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return bytes;
}

// The GIF `gif` with its frames (their control blocks and data, as written) `times` over: a long
// animation at the cost of writing a short one.
inline std::vector<uint8_t> repeat_frames(const std::vector<uint8_t>& gif, int times) {
    constexpr size_t screen_end = 13;  // signature, version, logical screen descriptor
    if (gif.size() <= screen_end + 1) return gif;
    const uint8_t flags = gif[10];
    const size_t frames_start = screen_end + ((flags & 0x80) ? 3 * (size_t(2) << (flags & 7)) : 0);
    std::vector<uint8_t> out(gif.begin(), gif.begin() + std::ptrdiff_t(frames_start));
    for (int i = 0; i < times; ++i) out.insert(out.end(), gif.begin() + std::ptrdiff_t(frames_start), gif.end() - 1);
    out.push_back(0x3b);  // the trailer
    return out;
}

}  // namespace quorvane::test
