// The manifest's rules, one table: what a channel may publish, and which package this platform
// is offered.
#include "update/update_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "update/update_profile.h"

namespace quorvane::update {
namespace {

// SHA-256 in hex is 64 digits, and 'c' is a lower-case one, so this default passes the digest
// check and comes back from the parser unchanged.
const std::string sha(64, 'c');

// Writes one entry of the downloads list as JSON text. The defaults form an entry the parser
// accepts, so a case changes just the field it is about. Nothing is escaped, and bytes goes in
// without quotes, so the caller passes the text of a number.
std::string element(std::string platform = "linux", std::string url = "https://example.invalid/downloads/Q-1.2.0.zip",
                    std::string sha256 = sha, std::string bytes = "1000") {
    return "{\"platform\": \"" + platform + "\", \"url\": \"" + url + "\", \"sha256\": \"" + sha256 +
           "\", \"bytes\": " + bytes + "}";
}

// code and downloads are pasted in raw, which lets a case pass "\"12\"" to make the code a JSON
// string, or [] for an empty list. The extra notes object is in the accepted manifests too, so
// those cases also show that an unknown key does no harm.
std::string manifest(std::string name = "1.2.0", std::string code = "12", std::string downloads = "[" + element() + "]") {
    return "{\"version_name\": \"" + name + "\", \"version_code\": " + code + ", \"downloads\": " + downloads +
           ", \"notes\": {\"ignored\": true}}";
}

// Several rows put a valid linux entry first and the bad entry, often for mac, after it. A parser
// that merely skipped bad entries would still offer the linux package, so the expected rejection
// proves that one fault discards the lot.
TEST(UpdateManifest, OneBadFieldRejectsTheWholeManifest) {
    // The product channel's limit is 512 MiB, 536870912 bytes, which is the edge the two size rows
    // stand on.
    const UpdateProfile profile = make_update_profile(UpdateChannel::Product, "https://example.invalid");
    // The file name differs from the default one, so the row with two linux packages can tell that
    // the first match wins over second.zip.
    const std::string good = element("linux", "https://example.invalid/downloads/first.zip");
    struct Case {
        std::string name;
        std::string text;
        // Three outcomes share this field: nullopt means the parse must fail, an empty string
        // means it succeeds with no package for this platform, and other text is the URL to be
        // offered.
        std::optional<std::string> offered_url;  // the linux package, when the manifest is accepted
        std::string offered_sha = sha;
    };
    // Limits are tested on both sides: a name of 24 and 25 bytes, a code of 4294967295 (the
    // largest uint32_t) and one more. The depth row inserts its nested arrays just after the
    // opening brace under an unknown key, so the depth is what gets it refused.
    const Case cases[] = {
        {"plain", manifest(), "https://example.invalid/downloads/Q-1.2.0.zip"},
        {"a name with + and -", manifest("1.2.3-beta+4"), "https://example.invalid/downloads/Q-1.2.0.zip"},
        {"a name trimmed", manifest("  1.2.3 "), "https://example.invalid/downloads/Q-1.2.0.zip"},
        {"an inner blank", manifest("1.2 3"), std::nullopt},
        {"24 bytes", manifest(std::string(24, '1')), "https://example.invalid/downloads/Q-1.2.0.zip"},
        {"25 bytes", manifest(std::string(25, '1')), std::nullopt},
        {"an empty name", manifest(""), std::nullopt},
        {"code 4294967295", manifest("1", "4294967295"), "https://example.invalid/downloads/Q-1.2.0.zip"},
        {"code 4294967296", manifest("1", "4294967296"), std::nullopt},
        {"code -1", manifest("1", "-1"), std::nullopt},
        {"code 3.5", manifest("1", "3.5"), std::nullopt},
        {"code as text", manifest("1", "\"12\""), std::nullopt},
        {"no downloads", manifest("1", "12", "[]"), std::nullopt},
        {"bytes 0", manifest("1", "12", "[" + good + "," + element("mac", "https://example.invalid/downloads/m.zip", sha, "0") + "]"), std::nullopt},
        {"bytes over the limit",
         manifest("1", "12", "[" + good + "," + element("linux", "https://example.invalid/downloads/b.zip", sha, "536870913") + "]"),
         std::nullopt},
        {"bytes at the limit",
         manifest("1", "12", "[" + element("linux", "https://example.invalid/downloads/b.zip", sha, "536870912") + "]"),
         "https://example.invalid/downloads/b.zip"},
        {"a sha256 of 63 digits", manifest("1", "12", "[" + good + "," + element("mac", "https://example.invalid/downloads/m.zip", std::string(63, 'a')) + "]"), std::nullopt},
        {"a sha256 with g", manifest("1", "12", "[" + element("linux", "https://example.invalid/downloads/m.zip", std::string(63, 'a') + "g") + "]"), std::nullopt},
        {"the url is the base", manifest("1", "12", "[" + good + "," + element("mac", "https://example.invalid/downloads/") + "]"), std::nullopt},
        {"a .. segment", manifest("1", "12", "[" + good + "," + element("mac", "https://example.invalid/downloads/../x.zip") + "]"), std::nullopt},
        {"another host", manifest("1", "12", "[" + element("linux", "https://evil.invalid/downloads/x.zip") + "]"), std::nullopt},
        {"an http:// url", manifest("1", "12", "[" + element("linux", "http://example.invalid/downloads/x.zip") + "]"), std::nullopt},
        {"an empty platform", manifest("1", "12", "[" + good + "," + element("") + "]"), std::nullopt},
        {"an upper-case sha256",
         manifest("1", "12", "[" + element("linux", "https://example.invalid/downloads/u.zip", std::string(64, 'F')) + "]"),
         "https://example.invalid/downloads/u.zip", std::string(64, 'f')},
        {"two linux packages",
         manifest("1", "12", "[" + element("mac", "https://example.invalid/downloads/m.zip") + "," + good + "," +
                                  element("linux", "https://example.invalid/downloads/second.zip") + "]"),
         "https://example.invalid/downloads/first.zip"},
        {"no linux package", manifest("1", "12", "[" + element("windows") + "]"), ""},
        {"not JSON", "{\"version_name\": ", std::nullopt},
        {"an array", "[]", std::nullopt},
        {"nested too deep", manifest("1", "12", "[" + element() + "]").replace(1, 0, "\"x\": [[[[[[[[[]]]]]]]]], "), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<UpdateManifest> parsed = parse_update_manifest(profile, c.text);
        // The assertion ends the test on a mismatch, so past the next line both optionals hold a
        // value and offered_url can be dereferenced.
        ASSERT_EQ(parsed.has_value(), c.offered_url.has_value()) << c.text;
        if (!parsed) continue;
        // The rows expect linux packages, so the table holds where update_platform_key is "linux".
        const UpdateDownload* offered = find_platform_download(*parsed, update_platform_key);
        if (c.offered_url->empty()) {
            EXPECT_EQ(offered, nullptr);
            continue;
        }
        ASSERT_NE(offered, nullptr);
        EXPECT_EQ(offered->url, *c.offered_url);
        // For the upper-case row the expected digest is in lower case: the parser normalises it,
        // so later comparisons need no case folding.
        EXPECT_EQ(offered->sha256, c.offered_sha);
    }
}

TEST(UpdateManifest, KeepsTheTrimmedNameAndTheCode) {
    const UpdateProfile profile = make_update_profile(UpdateChannel::Platform, "https://example.invalid");
    // The C++ literal holds a backslash and a t, which JSON decodes to a tab. Trimming therefore
    // has to work on the decoded string and cover tabs as well as blanks.
    const auto parsed = parse_update_manifest(profile, manifest(" 2.0.0\\t", "4294967295"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version_name, "2.0.0");
    EXPECT_EQ(parsed->version_code, 4294967295u);
    ASSERT_EQ(parsed->downloads.size(), 1u);
    EXPECT_EQ(parsed->downloads[0].bytes, 1000u);
    // The platform's limit is 1 GiB.
    EXPECT_TRUE(parse_update_manifest(profile, manifest("1", "1", "[" + element("linux", "https://example.invalid/downloads/x.zip", sha, "1073741824") + "]")));
    // One byte over 1073741824. The accepted size above would already be too big for the product
    // channel, so the pair also shows that the limit comes from the profile passed in.
    EXPECT_FALSE(parse_update_manifest(profile, manifest("1", "1", "[" + element("linux", "https://example.invalid/downloads/x.zip", sha, "1073741825") + "]")));
}

TEST(IsSha256Hex, CountsBytesAndDigits) {
    EXPECT_TRUE(is_sha256_hex(std::string(32, 'a') + std::string(32, 'F')));
    EXPECT_TRUE(is_sha256_hex(std::string(64, '0')));
    EXPECT_FALSE(is_sha256_hex(std::string(65, '0')));
    // The length is the right 64 here, so the digit check alone can refuse it.
    EXPECT_FALSE(is_sha256_hex(std::string(63, '0') + "x"));
    EXPECT_FALSE(is_sha256_hex(""));
}

}  // namespace
}  // namespace quorvane::update
