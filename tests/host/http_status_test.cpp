/*
 * Pins how a status code is shown: the number with its standard phrase, or the number alone when
 * it has none.
 */
#include "host/http_status.h"

#include "support/test_support.h"

namespace quorvane::host {
namespace {

TEST(HttpStatus, PrintsTheStandardPhrase) {
    struct Case {
        uint16_t status;
        std::string_view shown;
    };
    // 599, 0 and 306 have no phrase here, and no space is left after the number.
    const Case cases[] = {{429, "429 Too Many Requests"}, {200, "200 OK"},        {404, "404 Not Found"},
                          {503, "503 Service Unavailable"}, {511, "511 Network Authentication Required"},
                          {100, "100 Continue"},            {599, "599"},          {0, "0"},
                          {306, "306"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(status_with_reason(c.status), c.shown);
    }
    EXPECT_EQ(reason_phrase(418), "I'm a teapot");
    EXPECT_EQ(reason_phrase(799), "");
}

}  // namespace
}  // namespace quorvane::host
