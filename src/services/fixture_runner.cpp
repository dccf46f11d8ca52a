/*
 * Replays recorded HTTP exchanges against a compiled service and turns the differences into a text
 * report. `run_fixtures` compiles the module, lists the request files and hands each name to
 * `run_one`, which parses the request and golden documents, builds a state with its own stores,
 * runs the guest and compares the state that comes back. A problem with one fixture becomes text
 * in its `FixtureResult`, so the next still runs, while a failed compile or folder listing ends
 * the run as an error. No state is shared between fixtures except the compiled service.
 */
#include "services/fixture_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "core/bytes.h"
#include "core/debug_text.h"
#include "core/fd.h"
#include "core/lines.h"
#include "core/owned.h"
#include "core/read_file.h"
#include "core/utf8.h"
#include "services/db_pool.h"
#include "services/kv_store.h"
#include "services/service_log.h"
#include "services/service_runtime.h"

namespace quorvane::services {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using core::Dir;

// The leading dot counts: the suffix is 13 bytes, and what stands before it is the fixture's name.
constexpr std::string_view request_suffix = ".request.json";
constexpr uint16_t default_status = 200;
constexpr std::string_view fixture_db_name = "fixture";
// A request or golden file is read whole; one past this is reported instead.
constexpr uint64_t max_fixture_file_bytes = 64u << 20;


// The defaults are what an empty request document `{}` sends: GET / with no headers and no body.
struct FixtureRequest {
    std::string method = "GET";
    std::string path = "/";
    HeaderPairs headers;
    std::vector<uint8_t> body;
};

// An absent `body` means the exact body is not compared; an empty string means the reply must be
// empty. Fragments are checked in addition to either.
struct FixtureGolden {
    uint16_t status = default_status;
    std::optional<std::string> body;
    std::vector<std::string> fragments;
};

// One line without blanks. Members come out in key order, so `{"b":1,"a":2}` is sent as
// `{"a":2,"b":1}`. The `replace` handler keeps `dump` from throwing on bytes that are not UTF-8.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The file's text, or the reason it has none, in the words the report shows.
Result<std::string> read_text_file(const fs::path& file) {
    core::ReadFileFailure why;
    auto text = core::read_utf8_file(file, max_fixture_file_bytes, &why);
    // A nonzero `err` is an errno value and is shown as the system's text; other failures keep the
    // reader's own message.
    if (!text.ok() && why.err != 0) return Error(errno_text(why.err));
    return text;
}

// Malformed text gives a discarded value instead of an exception, and the catch covers what can
// still be thrown, such as a failed allocation. The text `null` is valid JSON and so does give a
// document.
std::optional<json> parse_json(std::string_view text) {
    try {
        json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (doc.is_discarded()) return std::nullopt;
        return doc;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Keys with the wrong kind of value take their defaults; unknown keys are ignored.
FixtureRequest request_from(const json& doc) {
    FixtureRequest request;
    // A document that is valid JSON but no object, such as `[]`, still runs, as GET /.
    if (!doc.is_object()) return request;
    if (auto it = doc.find("method"); it != doc.end() && it->is_string()) request.method = it->get<std::string>();
    if (auto it = doc.find("path"); it != doc.end() && it->is_string()) request.path = it->get<std::string>();
    // An object cannot hold the same key twice, but "X-A" and "x-a" may both be present. The
    // guest's lookup ignores case and takes the first in the list, here "X-A".
    if (auto it = doc.find("headers"); it != doc.end() && it->is_object()) {
        // An object's members iterate in byte order of their keys.
        for (const auto& [name, value] : it->items())
            if (value.is_string()) request.headers.emplace_back(name, value.get<std::string>());
    }
    // A string is sent as its own bytes, without quotes; an array or object is sent as compact
    // JSON. A number, boolean or null leaves the body empty.
    if (auto it = doc.find("body"); it != doc.end()) {
        std::string text;
        if (it->is_string()) {
            text = it->get<std::string>();
        } else if (it->is_array() || it->is_object()) {
            text = compact(*it);
        }
        request.body.assign(text.begin(), text.end());
    }
    return request;
}

// A document without usable keys expects status 200 and says nothing about the body.
FixtureGolden golden_from(const json& doc) {
    FixtureGolden golden;
    if (!doc.is_object()) return golden;
    // A status is held in 16 bits, so 65736 expects 200; negative or fractional ones are ignored.
    if (auto it = doc.find("status"); it != doc.end() && it->is_number_unsigned())
        golden.status = static_cast<uint16_t>(it->get<uint64_t>() % 65536);
    // Unlike a request body, an array or object is not serialized here: without a string there is
    // no exact comparison.
    if (auto it = doc.find("body"); it != doc.end() && it->is_string()) golden.body = it->get<std::string>();
    if (auto it = doc.find("body_contains"); it != doc.end() && it->is_array()) {
        for (const auto& fragment : *it)
            if (fragment.is_string()) golden.fragments.push_back(fragment.get<std::string>());
    }
    return golden;
}

// Collects all mismatches instead of stopping at the first, so one run shows the wrong status and
// the wrong body together. An empty return means the response matched; response headers take no
// part.
std::string compare_response(const FixtureGolden& golden, const ServiceState& state) {
    std::string failure;
    if (state.response_status != golden.status)
        failure += fmt::format("status: expected {}, got {}\n", golden.status, state.response_status);
    // The cleaned copy serves the fragment search and the report. The exact comparison below uses
    // the raw bytes, so a reply with invalid UTF-8 cannot match merely because its cleaned form
    // does.
    const std::string body = core::sanitize_utf8(state.response_body);
    if (golden.body) {
        const std::string_view raw = core::bytes_text(state.response_body);
        if (raw != *golden.body) {
            failure += "body mismatch:\n";
            failure += fmt::format("  expected: {}\n", core::debug_text(*golden.body));
            failure += fmt::format("  actual:   {}\n", core::debug_text(body));
        }
    }
    for (const auto& fragment : golden.fragments)
        if (body.find(fragment) == std::string::npos)
            failure += fmt::format("body missing fragment: {}\n", core::debug_text(fragment));
    return failure;
}

// The throw-away stores of one fixture; either may be absent, and the run goes on without it.
ServiceState fixture_state(FixtureRequest request) {
    ServiceState state;
    state.request_method = std::move(request.method);
    state.request_path = std::move(request.path);
    state.request_headers = std::move(request.headers);
    state.request_body = std::move(request.body);
    // `res_body_write` logs its refusal only when the state has a log, so each fixture gets a
    // fresh one.
    state.log = std::make_shared<ServiceLog>();
    state.env = std::make_shared<const EnvTable>();
    if (auto kv = open_kv_store(temp_dir_name("quorvane-fixture-kv"), StorageLifetime::Ephemeral); kv.ok())
        state.kv = std::move(kv).value();
    // The same folder is passed as the database's place and as its cleanup folder; the ephemeral
    // pool therefore removes the whole of it when closed, or when opening fails.
    const fs::path db_dir = temp_dir_name("quorvane-fixture-db");
    if (auto db = open_db_pool(db_dir, fixture_db_name, StorageLifetime::Ephemeral, db_dir); db.ok())
        state.db = std::move(db).value();
    state.outbound_body_limit = default_outbound_body_bytes;
    state.response_body_limit = default_response_body_bytes;
    state.fixture = true;
    state.deadline = request_deadline(fixture_request_timeout);
    return state;
}

// Both files are read and parsed before the guest starts, so a missing or broken golden file fails
// the fixture without running the service. Every early return leaves `passed` false.
FixtureResult run_one(const CompiledService& service, const fs::path& folder, const std::string& name) {
    FixtureResult result{name, {}, false};
    auto request_text = read_text_file(folder / (name + std::string(request_suffix)));
    if (!request_text.ok()) {
        result.failure = fmt::format("failed to read request: {}", request_text.error().message());
        return result;
    }
    auto request_doc = parse_json(*request_text);
    if (!request_doc) {
        result.failure = "failed to read request: request JSON";
        return result;
    }
    auto golden_text = read_text_file(folder / fmt::format("{}.golden.json", name));
    if (!golden_text.ok()) {
        result.failure = fmt::format("failed to read golden: {}", golden_text.error().message());
        return result;
    }
    auto golden_doc = parse_json(*golden_text);
    if (!golden_doc) {
        result.failure = "failed to read golden: golden JSON";
        return result;
    }
    const FixtureGolden golden = golden_from(*golden_doc);

    // The run's state owns the stores: they and their scratch folders go when it does.
    auto run = run_service_request(service, fixture_state(request_from(*request_doc)), fixture_request_fuel);
    // The response is compared only after a completed run that returned 0; after a trap, exhausted
    // fuel or a nonzero code, a half-built response would only add noise to the real cause.
    switch (run.outcome.kind) {
    case ServiceRunOutcome::Kind::Failed: result.failure = fmt::format("trap: {}", run.outcome.message); break;
    case ServiceRunOutcome::Kind::OutOfFuel: result.failure = "out of fuel"; break;
    case ServiceRunOutcome::Kind::Completed:
        if (run.outcome.code != 0) {
            result.failure = fmt::format("guest returned nonzero ({})", run.outcome.code);
        } else {
            result.failure = compare_response(golden, run.state);
        }
        break;
    }
    // Passing is derived from the text alone, so each failing branch above must leave a non-empty
    // message. "trap: " ensures that even when the trap's own message is empty.
    result.passed = result.failure.empty();
    return result;
}

// Looks at this one folder, not below it, and goes by file name alone: a golden file without a
// request is not noticed.
Result<std::vector<std::string>> fixture_names(const fs::path& folder) {
    Dir dir(::opendir(folder.c_str()));
    if (!dir) return Error(errno_text(errno)).context(fmt::format("reading {}", folder.string()));
    std::vector<std::string> names;
    for (;;) {
        // `readdir` returns null both at the end and on error, and leaves errno untouched at the
        // end. Clearing it before each call tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return Error(errno_text(errno));
            break;
        }
        // This view points into the directory entry, which the next `readdir` may overwrite;
        // `emplace_back` makes the copy that is kept.
        const std::string_view file(entry->d_name);
        // "a.request.json" has 14 bytes, of which 14 - 13 = 1 is kept: "a". Names that are not
        // valid UTF-8 are skipped without a report.
        if (file.size() > request_suffix.size() - 1 && file.ends_with(request_suffix) && core::is_valid_utf8(file))
            names.emplace_back(file.substr(0, file.size() - request_suffix.size()));
    }
    // Byte order: "Zeta" before "alpha".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Compiling comes first, so a module that does not compile is an error even for a service without
// fixtures.
Result<std::vector<FixtureResult>> run_fixtures(const fs::path& service_dir, std::span<const uint8_t> module_bytes) {
    auto service = TRY_CTX(build_service_linker(module_bytes), "compiling service wasm");
    const fs::path folder = service_dir / "fixtures";
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    // A folder whose status cannot be read counts as absent. One that exists but cannot be opened,
    // or is a plain file, gets past this and becomes the "reading" error of `fixture_names`.
    if (ec || !fs::exists(status)) return std::vector<FixtureResult>{};
    const auto names = TRY(fixture_names(folder));
    std::vector<FixtureResult> results;
    results.reserve(names.size());
    for (const auto& name : names) results.push_back(run_one(*service, folder, name));
    return results;
}

std::string format_fixture_report(const std::vector<FixtureResult>& results) {
    if (results.empty()) return "(no fixtures found in fixtures/)";
    // Counted before the loop because the summary is the report's first line.
    const auto passed = std::count_if(results.begin(), results.end(), [](const FixtureResult& r) { return r.passed; });
    std::string out = fmt::format("{}/{} fixtures passed\n", passed, results.size());
    for (const auto& result : results) {
        out += fmt::format("  [{}] {}\n", result.passed ? "PASS" : "FAIL", result.name);
        if (result.passed) continue;
        // A failure may span several lines, as a body mismatch does with its expected and actual
        // text; splitting it indents each line under its own FAIL.
        for (std::string_view line : core::lines(result.failure)) out += fmt::format("        {}\n", line);
    }
    return out;
}

}  // namespace quorvane::services
