// The update download against the tools a user would reach for: ours fetches a 256 MiB package
// from the local HTTPS fake update server, verifies its size and SHA-256 as it arrives and
// stages it beside a temporary installation; the reference is `curl -o`, then `sha256sum`, then
// `unzip -q` of the same package from the same server. The two are timed in turns so a busy
// machine slows both alike; the ratio of the medians is printed (the target is at most 1.25).
#include <cstdio>
#include <filesystem>

#include "bench_stats.h"
#include "core/subprocess.h"
#include "support/test_support.h"
#include "update/fake_update_server.h"
#include "update/package_download.h"
#include "update/update_packages.h"
#include "update/update_profile.h"
#include "update/update_service.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr size_t package_data_bytes = size_t{256} << 20;
constexpr int interleaved_rounds = 3;

bool run_tool(std::string program, std::vector<std::string> args) {
    core::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    core::RunOptions options;
    options.time_limit = std::chrono::minutes(10);
    auto out = core::Subprocess::run(command, options);
    return out.ok() && out->status.success();
}

}  // namespace

int main() {
    test::TempDir dir;
    test::FakeUpdateServer server(dir.path() / "server");
    test::Installation install(dir.path());
    const std::vector<uint8_t> package = test::zip_of({{"Game/quorvane", test::bytes_of("#!/bin/sh\n"), 0100755},
                                                       {"Game/data.bin", test::noise(package_data_bytes), 0100644}});
    test::write_bytes(server.folder() / "pkg.zip", package);
    const update::UpdateOffer offer{"linux", server.origin() + "/downloads/pkg.zip", test::sha256_hex(package),
                                    package.size(), "1.2.0"};
    ::setenv("SSL_CERT_FILE", server.ca().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    log::set_filter("warn");

    std::vector<double> ours, theirs;
    for (int round = 0; round < interleaved_rounds; ++round) {
        // A run of its own each round; the round's end lets the installation's lock go.
        update::UpdateService service;
        fs::remove_all(install.dir.parent_path() / ".Game.update");
        update::DownloadSeams seams;
        seams.plan = std::optional<update::InstallPlan>(install.plan());
        auto start = std::chrono::steady_clock::now();
        update::run_update_download(service, offer, seams);
        ours.push_back(bench::ms_since(start));
        if (!service.staged_update()) {
            std::fprintf(stderr, "the package did not stage\n");
            return 1;
        }

        const fs::path file = dir.path() / "curl.zip";
        const fs::path out = dir.path() / "unzipped";
        fs::remove_all(out);
        start = std::chrono::steady_clock::now();
        const bool done = run_tool("curl", {"-s", "--cacert", server.ca().string(), "-o", file.string(), offer.url}) &&
                          run_tool("sha256sum", {file.string()}) &&
                          run_tool("unzip", {"-q", "-o", file.string(), "-d", out.string()});
        theirs.push_back(bench::ms_since(start));
        if (!done) {
            std::fprintf(stderr, "curl, sha256sum or unzip failed\n");
            return 1;
        }
    }
    const double a = bench::median(ours), b = bench::median(theirs);
    std::printf("a %zu MiB package, medians of %d interleaved rounds: download, verify and stage %.0f ms, "
                "curl + sha256sum + unzip %.0f ms, ratio %.2f (target <= 1.25)\n",
                package.size() >> 20, interleaved_rounds, a, b, a / b);
    return 0;
}
