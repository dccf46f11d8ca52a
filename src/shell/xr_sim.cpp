/*
 * Runs the simulated headset: it turns a head pose and a target size into two eye views, a screen
 * quad and a head orientation, and stores them in the shared XR state. Starting a session prepares
 * the windowless target first, then goes through the same head update that later moves use. An
 * update builds its matrices outside the state's lock and replaces the whole session under it.
 * Ending a session empties that state and reports whether the primary button still has to be
 * released.
 */
#include "shell/xr_sim.h"

#include <algorithm>
#include <cmath>

#include "gpu/geometry.h"
#include "gpu/gpu_state.h"
#include "gpu/headless.h"
#include "gpu/surface_size.h"
#include "host/platform_functions.h"
#include "shell/app.h"
#include "shell/headless_step.h"
#include "shell/xr_placement.h"

namespace quorvane::shell {
namespace {

using gpu::Mat4;

// far / (near − far) and near × far / (near − far) for the clip planes above, clip depth 0 to 1.
constexpr float projection_depth_scale = -1.0005003f;
// Clip z is scale × z + offset and clip w is −z. At z = −0.05 the sum is 0; at z = −100 it is
// about 100, which over w = 100 gives 1.
constexpr float projection_depth_offset = -0.050025f;
static_assert(sim_near_m == 0.05f && sim_far_m == 100.0f, "the projection constants follow the clip planes");

Mat4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Mat4 translation(float x, float y, float z) {
    Mat4 m = identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

// Ry(yaw) · Rx(pitch), column-major.
Mat4 head_rotation(float yaw, float pitch) {
    const float cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    Mat4 ry = identity();
    ry[0] = cy;
    ry[8] = sy;
    ry[2] = -sy;
    ry[10] = cy;
    Mat4 rx = identity();
    rx[5] = cp;
    rx[9] = -sp;
    rx[6] = sp;
    rx[10] = cp;
    return gpu::mat4_mul(ry, rx);
}

// The inverse of a rigid transform: the transposed rotation and −Rᵀ e.
Mat4 rigid_inverse(const Mat4& model) {
    // Valid only for a rotation with a translation: with any scale in the model the transpose
    // would no longer be the inverse.
    Mat4 view = identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) view[4 * c + r] = model[4 * r + c];
    const float ex = model[12], ey = model[13], ez = model[14];
    // Reads the rotation already transposed above, so it has to come second. An unturned eye at x
    // = 0.032 gets view[12] = −0.032.
    for (int r = 0; r < 3; ++r) view[12 + r] = -(view[r] * ex + view[4 + r] * ey + view[8 + r] * ez);
    return view;
}

}  // namespace

// The yaw quaternion times the pitch quaternion, the same order as head_rotation, so matrix and
// quaternion describe one orientation. A yaw of π/2 alone gives about (0, 0.707, 0, 0.707), which
// looks along −X.
Quat yaw_pitch_quat(float yaw, float pitch) {
    const float sy = std::sin(yaw / 2.0f), cy = std::cos(yaw / 2.0f);
    const float sp = std::sin(pitch / 2.0f), cp = std::cos(pitch / 2.0f);
    return {cy * sp, sy * cp, -sy * sp, cy * cp};
}

Result<void> xr_sim_on(App& app, const SimHeadPose& pose, uint32_t width, uint32_t height) {
    TRY(app.ensure_headless_gpu());
    gpu::GpuState& state = *app.gpu;
    gpu::resize_headless_target(state, width, height);
    // A restart must not store again: it would keep the true set below instead of the earlier
    // setting.
    if (!app.xr_saved_fixed_aspect) app.xr_saved_fixed_aspect = state.fixed_aspect;
    // The guests keep seeing the 1280 × 800 screen whatever the two-eye target's shape.
    state.fixed_aspect = true;
    gpu::update_render_scale(state);
    publish_logical_screen(app);
    xr_set_sim_head(pose, width, height);
    return ok();
}

void xr_set_sim_head(const SimHeadPose& pose, uint32_t width, uint32_t height) {
    // An odd width leaves its last column to neither eye: 1281 gives two eyes of 640. The lower
    // bound of 1 keeps the division below away from zero.
    const uint32_t eye_width = std::max<uint32_t>(1, width / 2), eye_height = std::max<uint32_t>(1, height);
    Mat4 projection{};
    // The 90° are vertical. A 1280 × 800 target has eyes of 640 × 800, so this is 1.25 and the
    // view is narrower sideways.
    projection[0] = static_cast<float>(eye_height) / static_cast<float>(eye_width);
    projection[5] = 1.0f;
    projection[10] = projection_depth_scale;
    projection[11] = -1.0f;
    projection[14] = projection_depth_offset;
    const Mat4 rotation = head_rotation(pose.yaw, pose.pitch);
    const Mat4 head = gpu::mat4_mul(translation(pose.x, pose.y, pose.z), rotation);

    std::vector<EyeView> eyes;
    const float offsets[2] = {-sim_half_eye_separation_m, sim_half_eye_separation_m};
    for (size_t i = 0; i < 2; ++i) {
        // The offset is the right-hand factor, so it is taken along the head's own X axis and the
        // eyes turn with the head.
        const Mat4 model = gpu::mat4_mul(head, translation(offsets[i], 0.0f, 0.0f));
        EyeView eye;
        eye.projection = projection;
        eye.view = rigid_inverse(model);
        eye.viewport_x = static_cast<uint32_t>(i) * eye_width;
        eye.viewport_y = 0;
        eye.viewport_width = eye_width;
        eye.viewport_height = eye_height;
        eyes.push_back(eye);
    }

    with_xr_state([&](XrState& state) {
        state.active = true;
        // The screen slot's lock nests inside the state's: the only nesting there is.
        const std::optional<ScreenPlacement> placement = xr_screen_slot();
        // Without a placement the screen stays at the default quad, 2 m ahead of the origin and
        // not of the head.
        const ScreenQuad quad = placement ? screen_quad_for(*placement, 1280.0f, 800.0f) : ScreenQuad{};
        state.session = XrSession{std::move(eyes), quad};
        state.sim_head = pose;
        state.head.position = {pose.x, pose.y, pose.z};
        state.head.orientation = yaw_pitch_quat(pose.yaw, pose.pitch);
    });
}

void xr_set_hand(uint64_t hand, const XrController& controller) {
    if (hand > 1) return;
    with_xr_state([&](XrState& state) { state.hands[hand] = controller; });
}

bool xr_reset_state() {
    set_xr_screen(std::nullopt);
    publish_xr_room(std::nullopt);
    with_xr_state([](XrState& state) {
        state.session.reset();
        for (XrController& hand : state.hands) hand.active = 0;
        state.sim_head.reset();
        state.head = XrHeadPose{};
        state.active = false;
    });
    // Read before it is cleared, because the caller learns from it whether a release is due.
    const bool pointer_was_down = xr_pointer_down();
    set_xr_pointer_down(false);
    host::haptic_pulses().clear();
    return pointer_was_down;
}

void xr_reset(App& app) {
    if (xr_reset_state()) set_mouse_button(app, false);
}

}  // namespace quorvane::shell
