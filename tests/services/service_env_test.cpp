/*
 * Checks that a guest's environment lookups see the table in its ServiceState and not the
 * process's variables, and that copies stay within the given buffer.
 */
#include "services/service_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "service_test_memory.h"

namespace quorvane::services {
namespace {

using test_memory::GuestState;

TEST(EnvGet, ReadsOnlyTheServicesTable) {
    GuestState g;
    g.state.env = std::make_shared<EnvTable>(EnvTable{{"GREETING", "abc"}, {"EMPTY", ""}});
    ::setenv("EMPTY", "from the process", 1);
    ::setenv("QUORVANE_TEST_PROCESS_ONLY", "secret", 1);
    struct Case {
        std::string_view name;
        int32_t len;
    };
    // An empty value gives 0 and an absent name -1. EMPTY is also set in the process, with text,
    // so a lookup that reached there would not give 0.
    const Case cases[] = {{"GREETING", 3}, {"EMPTY", 0}, {"QUORVANE_TEST_PROCESS_ONLY", -1}, {"greeting", -1}, {"", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t name = g.put(0, c.name);
        EXPECT_EQ(env_get_len(g.state, name, int32_t(c.name.size())), c.len);
        EXPECT_EQ(env_get(g.state, name, int32_t(c.name.size()), 512, 64), c.len);
    }
    int32_t name = g.put(0, "GREETING");
    EXPECT_EQ(env_get(g.state, name, 8, 512, 0), 0);
    g.put(512, "xyz");
    // A short buffer gets the first two bytes and the call returns 2, the number copied; the "z"
    // after them shows nothing more was written.
    EXPECT_EQ(env_get(g.state, name, 8, 512, 2), 2);
    EXPECT_EQ(g.read(512, 3), "abz");
    EXPECT_EQ(env_get(g.state, name, 8, 65535, 3), -1);
    EXPECT_EQ(env_get_len(g.state, g.put(0, "\xFF"), 1), -1);
    ::unsetenv("QUORVANE_TEST_PROCESS_ONLY");
    ::unsetenv("EMPTY");
}

}  // namespace
}  // namespace quorvane::services
