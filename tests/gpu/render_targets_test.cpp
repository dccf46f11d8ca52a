/*
 * Checks the bookkeeping that ties pipelines and render targets to handles, on GpuState values
 * without a device. Liveness comes from small fake tables, so a test decides which handles count
 * as stale. Pruning has to sweep the ready, pending and failed collections together, while
 * inserting hands back what it displaced.
 */
#include "gpu/render_targets.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvane::gpu {
namespace {

class FakeShaders : public ShaderTable {
public:
    // A handle is live exactly when a test has put it in m_live.
    bool is_live_shader(uint32_t handle) const override { return m_live.contains(handle); }
    std::set<uint32_t> m_live;
};

TEST(PruneCustomShaderPipelines, DropsEveryTraceOfFreedShaders) {
    GpuState state;
    FakeShaders shaders;
    shaders.m_live = {257, 513};
    state.ready_shader_pipelines[257] = std::make_shared<RenderPipeline>();
    state.ready_shader_pipelines[769] = std::make_shared<RenderPipeline>();
    state.pending_shader_pipelines[769] = {nullptr, std::make_shared<AsyncPipeline>()};
    state.pending_shader_pipelines[513] = {nullptr, std::make_shared<AsyncPipeline>()};
    // 769 sits in all three collections and is not live, so one prune must remove it from each;
    // 513 is live, so its failure stays on record.
    state.failed_shader_handles = {769, 0, 1025, 513};

    prune_custom_shader_pipelines(state, shaders);
    EXPECT_EQ(state.ready_shader_pipelines.size(), 1u);
    EXPECT_TRUE(state.ready_shader_pipelines.contains(257));
    EXPECT_EQ(state.pending_shader_pipelines.size(), 1u);
    EXPECT_TRUE(state.pending_shader_pipelines.contains(513));
    EXPECT_EQ(state.failed_shader_handles, (std::unordered_set<uint32_t>{513}));

    prune_custom_shader_pipelines(state, shaders);  // harmless twice
    EXPECT_EQ(state.ready_shader_pipelines.size(), 1u);
    GpuState empty;
    prune_custom_shader_pipelines(empty, shaders);
    EXPECT_TRUE(empty.ready_shader_pipelines.empty());
}

TEST(InsertShaderPipeline, ReturnsTheReplacedPipeline) {
    GpuState state;
    auto first = std::make_shared<RenderPipeline>();
    auto second = std::make_shared<RenderPipeline>();
    // The first insert displaces nothing and gives null; the second returns the old pipeline
    // itself.
    EXPECT_EQ(insert_shader_pipeline(state, 257, first), nullptr);
    EXPECT_EQ(insert_shader_pipeline(state, 257, second), first);
    EXPECT_EQ(state.ready_shader_pipelines.at(257), second);
}

TEST(RenderTargets, ZeroSizedAndStaleHandlesCreateNothing) {
    GpuState state;  // no device: nothing below may reach the GPU
    EXPECT_FALSE(create_render_target(state, 2560257, 0, 0));
    class NoTargets : public RenderTargetTable {
        std::optional<TargetSize> live_render_target(uint32_t) const override { return std::nullopt; }
    } table;
    // The table reports no live target, so neither call may add an entry.
    ensure_render_target_gpu(state, 2560257, table);
    ensure_render_target_gpu(state, 0, table);
    EXPECT_TRUE(state.render_targets.empty());
}

}  // namespace
}  // namespace quorvane::gpu
