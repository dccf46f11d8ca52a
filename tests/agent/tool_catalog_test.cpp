#include "agent/tool_catalog.h"

#include "support/test_support.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;

TEST(ToolCatalog, EqualsTheRecordedCatalog) {
    const json& catalog = build_tool_catalog();
    EXPECT_EQ(catalog.dump(), test::read_text(test::fixture_source("agent/tool_catalog.json")));
    ASSERT_EQ(catalog.size(), tool_catalog_size);
    EXPECT_EQ(catalog.front()["name"], "read_file");
    EXPECT_EQ(catalog.back()["name"], "curl");
    // Built once: every call gives the same value.
    EXPECT_EQ(&build_tool_catalog(), &catalog);
}

TEST(ToolCatalog, RendersAsTheTextProtocolListsIt) {
    const std::string rendered = render_tool_catalog(build_tool_catalog());
    EXPECT_EQ(rendered.size(), 10957u);
    EXPECT_NE(rendered.find("- **edit_file**: Replace an exact substring in a file."), std::string::npos);
    EXPECT_NE(rendered.find("to get the exact text to match.\n"
                            "    - `new_string` (string, required): Replacement text\n"
                            "    - `old_string` (string, required): Exact text to find (must be unique in file "
                            "unless replace_all is true)\n"
                            "    - `path` (string, required): File path relative to active mod root\n"
                            "    - `replace_all` (boolean): Replace all occurrences, not just the first (default "
                            "false)\n"),
              std::string::npos)
        << rendered.substr(0, 2000);
    EXPECT_NE(rendered.find("- **todo_list**: Show the current todo list with each item's status (pending or "
                            "done).\n- **image_transform**"),
              std::string::npos);
}

TEST(ToolCatalog, RendersOddEntriesWithFallbacks) {
    const json catalog = json::parse(R"([
        {"name": 3, "description": "numbered"},
        {"name": "a", "input_schema": {"properties": {"z": {"type": ["string"]}, "y": {"description": ""}},
                                        "required": ["z", 1]}},
        {"name": "b", "input_schema": {"properties": []}},
        "not an object"
    ])");
    EXPECT_EQ(render_tool_catalog(catalog),
              "- **?**: numbered\n"
              "- **a**: \n"
              "    - `y` (any)\n"
              "    - `z` (any, required)\n"
              "- **b**: \n"
              "- **?**: \n");
    EXPECT_EQ(render_tool_catalog(json::object()), "");
}

}  // namespace
}  // namespace quorvane::agent
