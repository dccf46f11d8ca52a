/*
 * Builds the state a run shares with its guests and takes it down again. HostState::create fills
 * the object step by step, from folders and textures through audio, clock and network tables to
 * the fonts; a clock setting that does not parse ends it early, and the partly filled state then
 * goes through the same destructor. An unusable SSL_CERT_FILE does not end it: the error travels
 * inside the HTTP client setup. The destructor ends builds first, then generation, WebSockets and
 * fetches, these three with a bounded wait.
 */
#include "host/host_state.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "core/ascii.h"
#include "core/clock_spec.h"
#include "core/env.h"
#include "core/log.h"
#include "core/read_file.h"
#include "gpu/builtin_fonts.h"
#include "host/mods_folder.h"
#include "host/storage_files.h"
#include "host/trust_anchors.h"

namespace quorvane::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "runtime::wasm";
constexpr const char* clock_variable = "QUORVANE_VIRTUAL_CLOCK";

std::string trim_ascii(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto first = s.find_first_not_of(ws);
    // Blank text must leave here: substr at npos would throw.
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(ws);
    return std::string(s.substr(first, last - first + 1));
}

bool is_off(std::string_view s) { return core::equal_ignoring_ascii_case(s, "off"); }

// Unset, blank or "off" in any case leaves the clock unpinned: " OFF " is trimmed to "OFF" and
// counts as off. The state is written only once the text has parsed, so a failure leaves its clock
// fields untouched.
Result<void> pin_clock(HostState& state) {
    auto raw = core::env_value(clock_variable);
    if (!raw) return ok();
    std::string trimmed = trim_ascii(*raw);
    if (trimmed.empty() || is_off(trimmed)) return ok();
    auto spec = core::parse_clock_spec(trimmed);
    if (!spec.ok()) return Error::msg("{}='{}': {}", clock_variable, *raw, spec.error().to_string());
    state.clock_pinned = true;
    state.clock_step_us = spec->step_us;
    state.virtual_time_us = spec->epoch_us;
    log::info(log_target, "virtual clock pinned from {}: step={}us epoch={}us", clock_variable, spec->step_us,
              spec->epoch_us);
    return ok();
}

std::string openssl_error_text() {
    // Takes the oldest entry of this thread's error queue; the clear drops the rest, so they
    // cannot be mistaken for a later call's errors.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no PEM certificate found";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Each certificate of a PEM bundle, re-encoded as PEM; an error text for a malformed bundle.
Result<std::vector<std::string>> parse_pem_bundle(const std::string& text) {
    std::vector<std::string> certs;
    // Errors left on this thread by earlier OpenSSL calls would otherwise be read as this bundle's
    // when the loop ends.
    ERR_clear_error();
    // The BIO reads the string in place, so the text must outlive it. The cast to int holds
    // because the caller caps the file at max_cert_file_bytes.
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!in) return Error::msg("{}", openssl_error_text());
    for (;;) {
        // Text and blocks of other types between certificates are skipped by this call. Two
        // certificates take three reads, the third failing for want of another start line.
        X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        if (!cert) {
            // Peeked rather than taken, so the queue is still there for openssl_error_text.
            unsigned long code = ERR_peek_last_error();
            // Running out of certificates at the end of the text is the normal way out.
            bool end = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
            if (code != 0 && !end) {
                BIO_free(in);
                return Error::msg("{}", openssl_error_text());
            }
            ERR_clear_error();
            break;
        }
        // One string per certificate is what HttpClient needs: it reads a single certificate from
        // each string it is given.
        BIO* out = BIO_new(BIO_s_mem());
        if (out && PEM_write_bio_X509(out, cert) == 1) {
            char* data = nullptr;
            // The pointer leads into the BIO's own buffer, so the text is copied out before the
            // BIO is freed.
            long len = BIO_get_mem_data(out, &data);
            certs.emplace_back(data, static_cast<size_t>(len));
        }
        if (out) BIO_free(out);
        X509_free(cert);
    }
    BIO_free(in);
    return certs;
}

}  // namespace

// Failures are stored in setup.error, not returned; HttpClient::create turns them into its own
// error. Without the variable the setup stays empty, with neither error nor extra roots.
HttpClientSetup http_client_setup(const std::optional<std::string>& ssl_cert_file) {
    HttpClientSetup setup;
    if (!ssl_cert_file) return setup;
    core::ReadFileFailure why;
    auto text = core::read_regular_file(*ssl_cert_file, max_cert_file_bytes, &why);
    if (!text.ok()) {
        // The size in this message is written by hand and has to follow max_cert_file_bytes. Other
        // causes are worded from why.err, taken as an errno value.
        if (why.cause == core::ReadFileFailure::Cause::NotRegular || why.cause == core::ReadFileFailure::Cause::TooLarge)
            setup.error = "SSL_CERT_FILE must be a certificate file no larger than 8 MiB";
        else
            setup.error = fmt::format("SSL_CERT_FILE cannot be read: {}",
                                      std::error_code(why.err, std::generic_category()).message());
        return setup;
    }
    auto certs = parse_pem_bundle(*text);
    if (!certs.ok()) {
        setup.error = fmt::format("SSL_CERT_FILE is not a valid PEM certificate bundle: {}", certs.error().to_string());
        return setup;
    }
    // A file with no certificate block parses without error to an empty list, so it is caught
    // here.
    if (certs->empty()) {
        setup.error = "SSL_CERT_FILE contains no certificates";
        return setup;
    }
    setup.extra_root_certs_pem = std::move(*certs);
    return setup;
}

HostState::~HostState() {
    // Waiting builds are dropped and running ones stopped and joined first: their compilers are
    // killed and their waits end, so leaving never waits out a compiler's time limit.
    build_jobs.reset();
    // A job that outlived the wait goes on alone; it posts nothing once stopped.
    if (generation && !generation->stop_and_wait(generation_shutdown_wait))
        log::warn(log_target, "generation job still running after {} ms; leaving it", generation_shutdown_wait.count());
    // This table and the fetch table are still null when create gave up at the clock, hence the
    // tests.
    if (ws_table && !ws_table->shutdown(websocket_shutdown_wait))
        log::warn(log_target, "WebSocket workers still running after {} ms; leaving them", websocket_shutdown_wait.count());
    // A worker still sending when the process exits would race the static destructors.
    if (fetch_table && !fetch_table->shutdown(fetch_shutdown_wait))
        log::warn(log_target, "http fetches still running after {} ms; leaving them", fetch_shutdown_wait.count());
}

Result<std::unique_ptr<HostState>> HostState::create(const fs::path& mods_root, const std::string& key_file_path,
                                                     const std::optional<std::string>& app_id,
                                                     const audio::AudioDeviceOpener& open_audio) {
    // The constructor is private, which std::make_unique could not reach.
    std::unique_ptr<HostState> state(new HostState());
    state->mods_root = mods_root.string();
    state->app_id = app_id;

    state->active_mod_name = app_id ? standalone_active_mod(mods_root) : prepare_mods_folder(mods_root);
    state->storage_root = resolve_storage_root(mods_root, app_id, storage_root_env());
    // A save cut short by a crash or a kill leaves its staging file. Another copy of the program
    // may be saving into the same folder right now: only files whose writer is gone go.
    if (const size_t stale = remove_stale_staging_files(state->storage_root))
        log::info(log_target, "removed {} unfinished save files from {}", stale, state->storage_root.string());

    state->textures = std::make_unique<TextureTable>(mods_root, TextureLoaderPool::start());
    state->textures->set_active_mod(state->active_mod_name);

    auto keys = key_file_paths(key_file_path);
    state->anthropic_key_path = keys.anthropic;
    state->openai_key_path = keys.openai;
    state->elevenlabs_key_path = keys.elevenlabs;
    state->openrouter_key_path = keys.openrouter;
    state->gemini_key_path = keys.gemini;

    state->audio = audio::open_audio_output(open_audio);

    // A failure here returns before the network tables exist, and destroying the state stops what
    // was already started.
    TRY(pin_clock(*state));

    // Filled before the fetch table, which is created from it. The certificates of SSL_CERT_FILE
    // go to that table; the WebSocket table is given the built-in trust anchors instead.
    state->http_client = http_client_setup(core::env_value("SSL_CERT_FILE"));
    state->fetch_table = FetchTable::create(state->http_client);
    state->ws_table = WsTable::create(builtin_trust_anchors());

    // The position of a handle is its meaning: slot 0 is mono and doubles as the default font, and
    // the log line names all six in order. builtin_fonts has six places, so another built-in font
    // needs a larger array first.
    auto handles = gpu::load_builtin_fonts(state->fonts);
    std::copy(handles.begin(), handles.end(), state->builtin_fonts.begin());
    state->default_font = handles[0];
    log::info(log_target, "built-in fonts: mono={} chunky={} body={} display={} display_alt={} colour_display={}",
              handles[0], handles[1], handles[2], handles[3], handles[4], handles[5]);
    return state;
}

}  // namespace quorvane::host
