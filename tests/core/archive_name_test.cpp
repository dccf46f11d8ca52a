/*
 * Runs one table of archive entry names through archive_name_parts under two rules, one refusing
 * parent steps and colons, the other letting a parent step cancel an earlier component, and
 * compares the component list, or its absence, for both.
 */
#include "core/archive_name.h"

#include "support/test_support.h"

namespace quorvane::core {
namespace {

TEST(ArchiveName, BothReadersRules) {
    using Parts = std::optional<std::vector<std::string>>;
    const ArchiveNameRule package{.parent_steps = ParentSteps::Refused, .refuse_colon = true};
    const ArchiveNameRule mod{.parent_steps = ParentSteps::WithinTop};
    struct Case { std::string_view name; Parts package, mod; };
    // An empty optional means the name is refused. Under mod, "a/.." steps back to no component at
    // all, and that must give no value rather than a present but empty list.
    const Parts none;
    const Case cases[] = {
        {"app/bin/run", Parts({"app", "bin", "run"}), Parts({"app", "bin", "run"})},
        {"app\\lib\\x.so", Parts({"app", "lib", "x.so"}), Parts({"app", "lib", "x.so"})},
        {"app//./x", Parts({"app", "x"}), Parts({"app", "x"})},
        {"a/../b", none, Parts({"b"})},
        {"a//../..", none, none},       // an empty component is no folder to step back down
        {"../x", none, none},
        {"a/../../x", none, none},
        {"/etc/passwd", none, none},
        {"\\share\\x", none, none},
        {"C:x", none, none},
        {"c:/x", none, none},
        {"ab:c", none, Parts({"ab:c"})},  // only a drive prefix counts for mods
        {".", none, none},
        {"", none, none},
        {"a/..", none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(archive_name_parts(c.name, package), c.package);
        EXPECT_EQ(archive_name_parts(c.name, mod), c.mod);
    }
}

}  // namespace
}  // namespace quorvane::core
