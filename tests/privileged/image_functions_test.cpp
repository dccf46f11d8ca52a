/*
 * Exercises the image.transform row from the guest's side: four texts go into guest memory, the
 * row edits a picture in the mod's folder, and the tests compare its reply and the files on disk.
 * A success reads "OK: ", the new size, an arrow and the output path, while a failure is a reply
 * starting with "Error: " and leaves no output file. Each test begins with its own copy of a
 * fixture picture, so overwriting it affects nothing else. The later tests cover the limits on how
 * much work one edit may cost.
 */
#include "privileged/image_functions.h"

#include <string>
#include <vector>

#include "agent_tools/image_ops.h"
#include "agent_tools/image_transform.h"
#include "host/image_decode.h"
#include "privileged_shell.h"
#include "support/test_support.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;
using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

// Follows the rejected name in the reply, so a change to the operations or their order in that
// message has to be made here too.
constexpr std::string_view unknown_operation_tail =
    ". Available: resize, crop, flip, vflip, mirror, rotate, blur, brighten, contrast, grayscale, invert, exposure, "
    "gamma, threshold, sobel, median, stretch_contrast, transpose";

class ImageTransformTest : public ::testing::Test {
protected:
    // Naming the active mod makes relative paths start in mods/demo. The folders must exist before
    // the copy, since copy_file does not create them.
    void SetUp() override {
        m_shell.host().active_mod_name = "demo";
        fs::create_directories(mod() / "assets/images");
        fs::copy_file(test::fixture_source("textures/gradient.png"), mod() / "assets/images/cat.png");
    }
    fs::path mod() const { return m_shell.dir() / "mods" / "demo"; }
    // The four texts laid out one after another in guest memory.
    std::string transform(std::string_view input, std::string_view operation, std::string_view params,
                          std::string_view output) {
        std::vector<int32_t> args;
        uint32_t at = 0x100;
        for (std::string_view text : {input, operation, params, output}) {
            auto pair = m_shell.put(text, at);
            args.insert(args.end(), pair.begin(), pair.end());
            // The extra byte keeps the starts distinct even when a text is empty. With a 21-byte
            // input at 0x100, the operation begins at 0x116. Texts are placed anew for each call,
            // which matters because a long one can run through 0x4100, where replies are written.
            at += uint32_t(text.size()) + 1;
        }
        return m_shell.text("image", "transform", args);
    }
    host::DecodedImage decoded(const fs::path& file) {
        const auto bytes = test::read_bytes(file);
        return TRY_OR_FAIL(host::decode_image_rgba(bytes));
    }
    PrivilegedShell m_shell;
};

TEST_F(ImageTransformTest, ResizesIntoANewFileThePngDecoderReads) {
    EXPECT_EQ(transform("assets/images/cat.png", "resize", R"({"width":8,"height":4})", "assets/images/small.png"),
              "OK: 8x4 \u2192 assets/images/small.png");
    const host::DecodedImage small = decoded(mod() / "assets/images/small.png");
    EXPECT_EQ(small.width, 8u);
    EXPECT_EQ(small.height, 4u);
    // The source must stay byte for byte the same when another output is named.
    EXPECT_EQ(test::read_bytes(mod() / "assets/images/cat.png"),
              test::read_bytes(test::fixture_source("textures/gradient.png")));
}

TEST_F(ImageTransformTest, ParametersThatAreNotJsonCountAsNone) {
    // The run with an empty object sets the reference: each unusable text below has to give the
    // same size and the very same bytes.
    const std::string expected = transform("assets/images/cat.png", "blur", "{}", "assets/images/with_none.png");
    ASSERT_TRUE(expected.starts_with("OK: ")) << expected;
    const auto reference = test::read_bytes(mod() / "assets/images/with_none.png");
    // Balanced brackets are well-formed JSON, but an array nested 15,000 deep names no parameters
    // and must neither fail nor change the picture.
    const std::string deep = std::string(15'000, '[') + std::string(15'000, ']');
    const std::string texts[] = {"", "{", "not json", "{\"radius\": }", deep};
    for (const std::string& params : texts) {
        SCOPED_TRACE(params.substr(0, 20));
        // Cuts the size out of the reference reply instead of fixing it here. In "OK: 8x4 " the
        // search from index 4 finds the space at 7, so three characters, "8x4", are taken.
        EXPECT_EQ(transform("assets/images/cat.png", "blur", params, "assets/images/out.png"),
                  "OK: " + expected.substr(4, expected.find(' ', 4) - 4) + " \u2192 assets/images/out.png");
        EXPECT_EQ(test::read_bytes(mod() / "assets/images/out.png"), reference);
    }
}

TEST_F(ImageTransformTest, AnEmptyOutputWritesOverTheInput) {
    EXPECT_EQ(transform("assets/images/cat.png", "resize", R"({"width":3,"height":2})", ""),
              "OK: 3x2 \u2192 assets/images/cat.png");
    // Decoding the input file again proves that it was replaced; the reply alone would only show
    // which path was named.
    const host::DecodedImage image = decoded(mod() / "assets/images/cat.png");
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 2u);
}

TEST_F(ImageTransformTest, FailuresAreRepliesThatNameWhatWasPassed) {
    test::write_text(mod() / "assets/images/broken.png", "not an image");
    struct Case {
        std::string input;
        std::string operation;
        std::string reply_start;
    };
    // Operation names match exactly, so a leading space or capitals make them unknown. A folder is
    // reported like a missing file. Only the start of a reply is compared, which leaves the
    // decoder free to word its own detail.
    const Case cases[] = {
        {"assets/images/cat.png", " resize", "Error: Unknown operation:  resize" + std::string(unknown_operation_tail)},
        {"assets/images/cat.png", "RESIZE", "Error: Unknown operation: RESIZE" + std::string(unknown_operation_tail)},
        {"assets/images/missing.png", "flip", "Error: File not found: assets/images/missing.png"},
        {"assets/images", "flip", "Error: File not found: assets/images"},
        {"assets/images/broken.png", "flip", "Error: Decode error: "},
        {"../escape.png", "flip", "Error: '..' not allowed in paths: ../escape.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " " + c.operation);
        const std::string reply = transform(c.input, c.operation, "{}", "assets/images/out.png");
        EXPECT_TRUE(reply.starts_with(c.reply_start)) << reply;
        EXPECT_FALSE(fs::exists(mod() / "assets/images/out.png"));
    }
}

TEST_F(ImageTransformTest, WithNoActiveModPathsStartAtTheModsFolder) {
    m_shell.host().active_mod_name.clear();
    // The input now has to name the mod folder itself. A flip keeps the size, so the expected size
    // is read from the source; the output goes to another file, so it does not matter which
    // operand is evaluated first.
    EXPECT_EQ(transform("demo/assets/images/cat.png", "flip", "", "flipped.png"), "OK: " +
              [&] {
                  const host::DecodedImage image = decoded(mod() / "assets/images/cat.png");
                  return fmt::format("{}x{}", image.width, image.height);
              }() + " \u2192 flipped.png");
    EXPECT_TRUE(fs::is_regular_file(m_shell.dir() / "mods/flipped.png"));
}

// The shell's transform weighs an operation's work as the agent's tool does, and its reply says
// why it was refused before the frame waited on it.
TEST_F(ImageTransformTest, AMedianTooWideForItsImageIsRefusedAtOnce) {
    // Built in memory as one flat plane of 4,194,304 samples, large enough for the radius to
    // decide whether a median is affordable.
    const host::ImagePlanes big{2048, 2048, 8, {std::vector<uint16_t>(2048 * 2048, 40)}};
    const auto bytes = TRY_OR_FAIL(agent_tools::encode_image_planes(big, agent_tools::ImageFormat::Png));
    test::write_text(mod() / "assets/images/big.png", std::string(bytes.begin(), bytes.end()));
    const std::string reply = transform("assets/images/big.png", "median", R"({"radius":2048})", "assets/images/out.png");
    EXPECT_TRUE(reply.starts_with("Error: median: radius 2048 on 2048x2048 is too much work (")) << reply;
    EXPECT_FALSE(fs::exists(mod() / "assets/images/out.png"));
    // The same picture with a small radius goes through, so the refusal came from radius and size
    // together, not from size alone.
    EXPECT_EQ(transform("assets/images/big.png", "median", R"({"radius":2})", "assets/images/out.png"),
              "OK: 2048x2048 \u2192 assets/images/out.png");
}

TEST_F(ImageTransformTest, AnEditLongerThanAFrameMayWaitIsRefusedThoughTheAgentsToolWouldTakeIt) {
    // Asks for 67,108,864 pixels from a small source, so the cost lies in the output.
    const std::string params = R"({"width":8192,"height":8192})";
    const std::string reply = transform("assets/images/cat.png", "resize", params, "assets/images/big.png");
    EXPECT_TRUE(reply.starts_with("Error: resize: ")) << reply;
    // Takes the limit from the constant, so changing the bound does not break this check.
    EXPECT_TRUE(reply.ends_with(fmt::format(" steps; the limit is {})", agent_tools::max_frame_edit_steps))) << reply;
    EXPECT_FALSE(fs::exists(mod() / "assets/images/big.png"));
    // The agent's tool runs on its own thread, where only the larger bound holds.
    const auto bytes = test::read_bytes(mod() / "assets/images/cat.png");
    const host::PlanesShape shape = TRY_OR_FAIL(host::read_planes_shape(bytes));
    // Admitting the same shape, operation and parameters here shows that the refusal above came
    // from the frame's tighter bound alone.
    EXPECT_OK(agent_tools::admit_image_edit(shape, "resize", nlohmann::json::parse(params)));
}

TEST(ImageTransform, WithoutAMemoryNothingHappens) {
    PrivilegedShell shell(ShellMemory::None);
    // Even an empty reply carries 0x4100 in the upper half of the word when there is memory to
    // write to, so a plain 0 means that no reply was written, not even an error.
    EXPECT_EQ(shell.word("image", "transform", {0, 0, 0, 0, 0, 0, 0, 0}), 0);
}

}  // namespace
}  // namespace quorvane::privileged
