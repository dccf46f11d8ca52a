#pragma once
#include <nlohmann/json.hpp>
#include <string>

// The tools the agent offers a model: for each its name, the description the model reads and
// the JSON Schema of its input. Every backend shows the model this one list.
namespace quorvane::agent {

// How many tools the catalog holds.
constexpr size_t tool_catalog_size = 34;

// The catalog: an array of {"name", "description", "input_schema"} objects in a fixed order,
// each schema {"type": "object", "properties", "required"}. Built once; any thread.
const nlohmann::json& build_tool_catalog();

// The tools our own texts name, as they name them.
enum class ToolNames {
    GameTools,  // the game tools, which the refusals and reminders list
    Named,      // every tool the texts name: the game tools, then the service, request and to-do tools
};

// Those tools' names joined with ", ", in the texts' order. Built once; any thread.
const std::string& tool_name_list(ToolNames);

// The catalog as the text-protocol prompt lists it: "- **name**: description" per tool, then
// "    - `key` (type[, required])[: description]" per parameter in key order; every line ends
// with a line break. Entries of another shape render with "?", "any" and empty descriptions.
std::string render_tool_catalog(const nlohmann::json& catalog);

}  // namespace quorvane::agent
