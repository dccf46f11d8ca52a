#pragma once
#include <cassert>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The host's draw record: what guests' command buffers decode to, what the shell's menu and
// overlay build for themselves, and what the renderer and the upload, shader and compute passes
// walk. The kind numbers are fixed; every consumer switches on them.
namespace quorvane::gpu {

enum class DrawKind : uint8_t {
    Clear = 0,
    Sprite = 1,
    Rect = 2,
    Line = 3,
    Circle = 4,
    Hexagon = 5,
    PushTransform = 6,
    PopTransform = 7,
    PushRoomPlane = 8,
    PopRoomPlane = 9,
    Camera = 10,
    Text = 11,
    BeginRenderTarget = 12,
    EndRenderTarget = 13,
    SetBlendMode = 14,
    SetScissor = 15,
    ClearScissor = 16,
    LayerBreak = 17,
    CustomShaderQuad = 18,
    Mesh = 19,
    ComputeDispatch = 20,
};
constexpr uint8_t draw_kind_count = 21;

// Blend modes 0..6: alpha, additive, multiply, screen, copy, alpha without writing destination
// alpha, source-atop. Anything else is treated as 0.
constexpr uint8_t blend_mode_count = 7;

// One vertex of a mesh, in the command buffer and in the Mesh record alike.
struct MeshVertex {
    float x, y, u, v, r, g, b, a;
    friend bool operator==(const MeshVertex&, const MeshVertex&) = default;
};
static_assert(sizeof(MeshVertex) == 32);

// The fields of each kind. Every record starts with its kind byte, so the kind can be read
// whichever record a DrawOp holds; DrawOp stamps it, callers leave it at its default.
namespace draw {

struct Clear {
    DrawKind kind = DrawKind::Clear;
    float r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Clear&, const Clear&) = default;
};
struct Sprite {
    DrawKind kind = DrawKind::Sprite;
    bool alpha_mask = false;
    bool modulate2x = false;
    bool gain = false;
    uint32_t texture = 0;  // a texture, render target or colour compute texture; 0 = tint only
    float x = 0, y = 0, w = 0, h = 0;
    float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
    float rotation = 0;  // radians, clockwise on screen, about the centre
    float r = 1, g = 1, b = 1, a = 1;
    friend bool operator==(const Sprite&, const Sprite&) = default;
};
struct Rect {
    DrawKind kind = DrawKind::Rect;
    bool filled = true;
    float x = 0, y = 0, w = 0, h = 0;
    float r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};
struct Line {
    DrawKind kind = DrawKind::Line;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float thickness = 0;
    float r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Line&, const Line&) = default;
};
struct Circle {
    DrawKind kind = DrawKind::Circle;
    bool filled = false;
    float cx = 0, cy = 0, radius = 0;
    float r = 0, g = 0, b = 0, a = 0;
    float stroke_thickness = 0;  // 0 = the renderer's default outline; ignored when filled
    friend bool operator==(const Circle&, const Circle&) = default;
};
struct Hexagon {
    DrawKind kind = DrawKind::Hexagon;
    bool filled = false;
    bool pointy_top = false;  // vertices on the y axis; flat-top has them on the x axis
    float cx = 0, cy = 0, radius = 0;
    float r = 0, g = 0, b = 0, a = 0;
    float stroke_thickness = 0;
    friend bool operator==(const Hexagon&, const Hexagon&) = default;
};
// (x, y) maps to (a·x + c·y + tx, b·x + d·y + ty), composed onto the active transform.
struct PushTransform {
    DrawKind kind = DrawKind::PushTransform;
    float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    friend bool operator==(const PushTransform&, const PushTransform&) = default;
};
struct PopTransform {
    DrawKind kind = DrawKind::PopTransform;
    friend bool operator==(const PopTransform&, const PopTransform&) = default;
};
// A plane pixel (px, py) lies at origin + px · x_step + py · y_step; width × height pixels.
struct PushRoomPlane {
    DrawKind kind = DrawKind::PushRoomPlane;
    float origin_x = 0, origin_y = 0, origin_z = 0;
    float x_step_x = 0, x_step_y = 0, x_step_z = 0;
    float y_step_x = 0, y_step_y = 0, y_step_z = 0;
    float width = 0, height = 0;
    friend bool operator==(const PushRoomPlane&, const PushRoomPlane&) = default;
};
struct PopRoomPlane {
    DrawKind kind = DrawKind::PopRoomPlane;
    friend bool operator==(const PopRoomPlane&, const PopRoomPlane&) = default;
};
// Replaces the bottom of the transform stack with (scale, 0, 0, scale, tx, ty).
struct Camera {
    DrawKind kind = DrawKind::Camera;
    float tx = 0, ty = 0, scale = 1;
    friend bool operator==(const Camera&, const Camera&) = default;
};
struct Text {
    DrawKind kind = DrawKind::Text;
    uint32_t font = 0;  // 0 = the default font
    float x = 0, y = 0, size = 0;
    float letter_spacing = 0;  // logical pixels added between glyphs
    float r = 0, g = 0, b = 0, a = 0;
    std::string text;  // valid UTF-8
    friend bool operator==(const Text&, const Text&) = default;
};
struct BeginRenderTarget {
    DrawKind kind = DrawKind::BeginRenderTarget;
    uint32_t render_target = 0;
    friend bool operator==(const BeginRenderTarget&, const BeginRenderTarget&) = default;
};
struct EndRenderTarget {
    DrawKind kind = DrawKind::EndRenderTarget;
    friend bool operator==(const EndRenderTarget&, const EndRenderTarget&) = default;
};
struct SetBlendMode {
    DrawKind kind = DrawKind::SetBlendMode;
    uint8_t mode = 0;  // below blend_mode_count
    friend bool operator==(const SetBlendMode&, const SetBlendMode&) = default;
};
struct SetScissor {
    DrawKind kind = DrawKind::SetScissor;
    float x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const SetScissor&, const SetScissor&) = default;
};
struct ClearScissor {
    DrawKind kind = DrawKind::ClearScissor;
    friend bool operator==(const ClearScissor&, const ClearScissor&) = default;
};
// Records after it draw over everything before it.
struct LayerBreak {
    DrawKind kind = DrawKind::LayerBreak;
    // Set where the host joins the records of another part of the frame (the mods', the shell's,
    // an overlay's), never by a guest: the planner starts that part afresh, out of whatever the
    // part before it left open, and a budget that part passed drops the rest of it only.
    bool piece = false;
    friend bool operator==(const LayerBreak&, const LayerBreak&) = default;
};
struct CustomShaderQuad {
    DrawKind kind = DrawKind::CustomShaderQuad;
    uint32_t shader = 0;
    uint32_t texture = 0;  // texture or render target; 0 = none
    float x = 0, y = 0, w = 0, h = 0;
    float r = 0, g = 0, b = 0, a = 0;
    float mode = 0, rotation = 0, extra = 0;
    friend bool operator==(const CustomShaderQuad&, const CustomShaderQuad&) = default;
};
// Three u16 indices per triangle. Textured: the texture modulated by twice the vertex colour.
struct Mesh {
    DrawKind kind = DrawKind::Mesh;
    bool textured = false;
    uint32_t texture = 0;
    std::vector<MeshVertex> vertices;
    std::vector<uint16_t> indices;
    friend bool operator==(const Mesh&, const Mesh&) = default;
};
struct ComputeDispatch {
    DrawKind kind = DrawKind::ComputeDispatch;
    uint32_t shader = 0;
    uint32_t workgroups_x = 0, workgroups_y = 0;
    uint32_t state_read = 0, state_written = 0, color_texture = 0;
    uint32_t params[5] = {0, 0, 0, 0, 0};
    friend bool operator==(const ComputeDispatch&, const ComputeDispatch&) = default;
};

}  // namespace draw

template <typename T> struct draw_kind_of;
#define QUORVANE_DRAW_KIND(name) \
    template <> struct draw_kind_of<draw::name> { static constexpr DrawKind value = DrawKind::name; };
QUORVANE_DRAW_KIND(Clear)
QUORVANE_DRAW_KIND(Sprite)
QUORVANE_DRAW_KIND(Rect)
QUORVANE_DRAW_KIND(Line)
QUORVANE_DRAW_KIND(Circle)
QUORVANE_DRAW_KIND(Hexagon)
QUORVANE_DRAW_KIND(PushTransform)
QUORVANE_DRAW_KIND(PopTransform)
QUORVANE_DRAW_KIND(PushRoomPlane)
QUORVANE_DRAW_KIND(PopRoomPlane)
QUORVANE_DRAW_KIND(Camera)
QUORVANE_DRAW_KIND(Text)
QUORVANE_DRAW_KIND(BeginRenderTarget)
QUORVANE_DRAW_KIND(EndRenderTarget)
QUORVANE_DRAW_KIND(SetBlendMode)
QUORVANE_DRAW_KIND(SetScissor)
QUORVANE_DRAW_KIND(ClearScissor)
QUORVANE_DRAW_KIND(LayerBreak)
QUORVANE_DRAW_KIND(CustomShaderQuad)
QUORVANE_DRAW_KIND(Mesh)
QUORVANE_DRAW_KIND(ComputeDispatch)
#undef QUORVANE_DRAW_KIND

// One draw record: a kind byte and that kind's fields, 72 bytes in all. A plain value; only Text
// and Mesh own heap data, released with the record. Copying is a deep copy.
class DrawOp {
public:
    DrawOp() : DrawOp(draw::LayerBreak{}) {}

    template <typename T, DrawKind K = draw_kind_of<std::decay_t<T>>::value>
    DrawOp(T&& record) {  // NOLINT: implicit, so lists read like the frame they draw
        using R = std::decay_t<T>;
        R* p = ::new (static_cast<void*>(&m_u)) R(std::forward<T>(record));
        p->kind = K;
    }

    DrawOp(const DrawOp& other) { construct_from(other); }
    DrawOp(DrawOp&& other) noexcept { construct_from(std::move(other)); }
    DrawOp& operator=(const DrawOp& other) {
        if (this != &other) {
            DrawOp copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    DrawOp& operator=(DrawOp&& other) noexcept {
        if (this != &other) {
            destroy();
            construct_from(std::move(other));
        }
        return *this;
    }
    ~DrawOp() { destroy(); }

    DrawKind kind() const { return m_u.head.kind; }

    template <typename T> bool is() const { return kind() == draw_kind_of<T>::value; }
    template <typename T> const T* get_if() const {
        return is<T>() ? reinterpret_cast<const T*>(&m_u) : nullptr;
    }
    template <typename T> T* get_if() { return is<T>() ? reinterpret_cast<T*>(&m_u) : nullptr; }
    // The record as T; the kind must match (checked by assert only).
    template <typename T> const T& as() const { return *checked<T>(); }
    template <typename T> T& as() { return *const_cast<T*>(std::as_const(*this).checked<T>()); }

    // Calls f with the record as its own type.
    template <typename F> decltype(auto) visit(F&& f) const;

    friend bool operator==(const DrawOp& a, const DrawOp& b);

private:
    struct Head {
        DrawKind kind;
    };
    union Storage {
        Storage() {}
        ~Storage() {}
        Head head;
        draw::Clear clear;
        draw::Sprite sprite;
        draw::Rect rect;
        draw::Line line;
        draw::Circle circle;
        draw::Hexagon hexagon;
        draw::PushTransform push_transform;
        draw::PopTransform pop_transform;
        draw::PushRoomPlane push_room_plane;
        draw::PopRoomPlane pop_room_plane;
        draw::Camera camera;
        draw::Text text;
        draw::BeginRenderTarget begin_render_target;
        draw::EndRenderTarget end_render_target;
        draw::SetBlendMode set_blend_mode;
        draw::SetScissor set_scissor;
        draw::ClearScissor clear_scissor;
        draw::LayerBreak layer_break;
        draw::CustomShaderQuad custom_shader_quad;
        draw::Mesh mesh;
        draw::ComputeDispatch compute_dispatch;
    };

    template <typename T> const T* checked() const;
    void construct_from(const DrawOp& other);
    void construct_from(DrawOp&& other) noexcept;
    void destroy() noexcept;

    Storage m_u;
};

static_assert(sizeof(DrawOp) == 72, "a draw record is 72 bytes");
static_assert(std::is_nothrow_move_constructible_v<DrawOp>);

template <typename T> const T* DrawOp::checked() const {
    assert(is<T>());
    return reinterpret_cast<const T*>(&m_u);
}

template <typename F> decltype(auto) DrawOp::visit(F&& f) const {
    switch (kind()) {
        case DrawKind::Clear: return f(m_u.clear);
        case DrawKind::Sprite: return f(m_u.sprite);
        case DrawKind::Rect: return f(m_u.rect);
        case DrawKind::Line: return f(m_u.line);
        case DrawKind::Circle: return f(m_u.circle);
        case DrawKind::Hexagon: return f(m_u.hexagon);
        case DrawKind::PushTransform: return f(m_u.push_transform);
        case DrawKind::PopTransform: return f(m_u.pop_transform);
        case DrawKind::PushRoomPlane: return f(m_u.push_room_plane);
        case DrawKind::PopRoomPlane: return f(m_u.pop_room_plane);
        case DrawKind::Camera: return f(m_u.camera);
        case DrawKind::Text: return f(m_u.text);
        case DrawKind::BeginRenderTarget: return f(m_u.begin_render_target);
        case DrawKind::EndRenderTarget: return f(m_u.end_render_target);
        case DrawKind::SetBlendMode: return f(m_u.set_blend_mode);
        case DrawKind::SetScissor: return f(m_u.set_scissor);
        case DrawKind::ClearScissor: return f(m_u.clear_scissor);
        case DrawKind::CustomShaderQuad: return f(m_u.custom_shader_quad);
        case DrawKind::Mesh: return f(m_u.mesh);
        case DrawKind::ComputeDispatch: return f(m_u.compute_dispatch);
        case DrawKind::LayerBreak: break;
    }
    return f(m_u.layer_break);
}

inline void DrawOp::construct_from(const DrawOp& other) {
    other.visit([this](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        ::new (static_cast<void*>(&m_u)) R(r);
    });
}

inline void DrawOp::construct_from(DrawOp&& other) noexcept {
    other.visit([this](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        ::new (static_cast<void*>(&m_u)) R(std::move(const_cast<R&>(r)));
    });
}

inline void DrawOp::destroy() noexcept {
    // Only the two owning kinds need a destructor; the rest are trivially destructible.
    if (kind() == DrawKind::Text) m_u.text.~Text();
    else if (kind() == DrawKind::Mesh) m_u.mesh.~Mesh();
}

inline bool operator==(const DrawOp& a, const DrawOp& b) {
    if (a.kind() != b.kind()) return false;
    return a.visit([&b](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        return r == b.as<R>();
    });
}

}  // namespace quorvane::gpu
