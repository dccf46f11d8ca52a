#include "privileged/image_functions.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent_tools/image_ops.h"
#include "agent_tools/image_transform.h"
#include "core/json_depth.h"
#include "wasm/store.h"

namespace quorvane::privileged {

int64_t image_transform(PrivilegedCall& call, int32_t input_ptr, int32_t input_len, int32_t operation_ptr,
                        int32_t operation_len, int32_t params_ptr, int32_t params_len, int32_t output_ptr,
                        int32_t output_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    // Decoding, changing and encoding a large image may take longer than a frame's guest time.
    wasm::CallLimitPause pause(call.caller.store());
    const std::string input = read_guest_string(memory, input_ptr, input_len);
    const std::string operation = read_guest_string(memory, operation_ptr, operation_len);
    const std::string params_text = read_guest_string(memory, params_ptr, params_len);
    const std::string output = read_guest_string(memory, output_ptr, output_len);
    const std::filesystem::path folder = std::filesystem::path(call.host.mods_root) / call.host.active_mod_name;

    // Any JSON value goes on as it is; anything else means no parameters, without a word.
    nlohmann::json params = nlohmann::json::object();
    if (core::json_nesting_depth(params_text) <= max_transform_param_nesting) {
        auto parsed = nlohmann::json::parse(params_text, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_discarded()) params = std::move(parsed);
    }
    // The frame waits for all of it, so only an edit of about a second is admitted.
    auto done = agent_tools::image_transform(folder, input, output, operation, params, agent_tools::max_frame_edit_steps);
    if (!done) return call.text("Error: " + done.error().message());
    return call.text(*done);
}

}  // namespace quorvane::privileged
