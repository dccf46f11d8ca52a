#include "audio/sound_loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/bytes.h"
#include "core/log.h"
#include "core/log_escape.h"
#include "core/read_file.h"

namespace quorvane::audio {
namespace {

constexpr std::string_view log_target = "runtime::audio";
constexpr size_t display_path_log_bytes = 200;

Error io_error(std::string_view display_path, int err) {
    return Error::msg("{}: {}", core::loggable_text(display_path, display_path_log_bytes), std::strerror(err));
}

}  // namespace

Result<std::string> read_sound_file(const std::filesystem::path& path, std::string_view display_path) {
    core::ReadFileFailure why;
    auto bytes = core::read_regular_file(path, max_sound_file_bytes, &why);
    if (bytes.ok()) return bytes;
    switch (why.cause) {
        // A folder reads as what it is: the read error a file system gives for one.
        case core::ReadFileFailure::Cause::NotRegular:
            if (why.err != 0) return io_error(display_path, why.err);
            return Error::msg("{}: not a regular file", core::loggable_text(display_path, display_path_log_bytes));
        case core::ReadFileFailure::Cause::TooLarge:
            return Error::msg("{}: sound data is {} bytes; the limit is {}",
                              core::loggable_text(display_path, display_path_log_bytes), why.size, max_sound_file_bytes);
        default: return io_error(display_path, why.err);
    }
}

std::optional<SoundFileKey> sound_file_key(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(file, ec);
    return SoundFileKey{ec ? file.string() : canonical.string(), uint64_t(st.st_size),
                        int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

SoundLoaders::SoundLoaders(std::shared_ptr<Mixer> mixer, uint32_t output_rate)
    : m_mixer(std::move(mixer)), m_output_rate(output_rate) {}

std::unique_ptr<SoundLoaders> SoundLoaders::start(std::shared_ptr<Mixer> mixer, uint32_t output_rate) {
    std::unique_ptr<SoundLoaders> loaders(new SoundLoaders(std::move(mixer), output_rate));
    for (size_t i = 0; i < sound_loader_count; ++i) {
        // A loader that cannot start is skipped; the others carry the queue.
        auto thread = core::spawn_thread(fmt::format("quorvane-sound-loader-{}", i), [l = loaders.get()] { l->run(); });
        if (thread.ok()) loaders->m_threads.push_back(std::move(thread).value());
    }
    return loaders;
}

SoundLoaders::~SoundLoaders() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    for (auto& t : m_threads)
        if (t.joinable()) t.join();
}

bool SoundLoaders::push(SoundJob job) {
    if (m_threads.empty()) return false;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

SharedSound SoundLoaders::share(const SoundFileKey& key, uint32_t handle) {
    std::lock_guard lock(m_cache_mutex);
    std::erase_if(m_cache, [](const auto& entry) { return !entry.second.decoding && entry.second.samples.expired(); });
    CachedFile& file = m_cache[key];
    if (SoundSamples alive = file.samples.lock()) return {std::move(alive), false};
    file.waiting.push_back(handle);
    if (file.decoding) return {nullptr, true};
    file.decoding = true;
    return {};
}

std::vector<uint32_t> SoundLoaders::abandon(const SoundFileKey& key) {
    std::lock_guard lock(m_cache_mutex);
    auto found = m_cache.find(key);
    if (found == m_cache.end()) return {};
    std::vector<uint32_t> waiting = std::move(found->second.waiting);
    m_cache.erase(found);
    return waiting;
}

void SoundLoaders::run() {
    for (;;) {
        SoundJob job;
        {
            std::unique_lock lock(m_mutex);
            // Woken by push or by the close; no time limit is needed because the destructor
            // always closes before it joins.
            m_wake.wait(lock, [&] { return m_closed || !m_jobs.empty(); });
            if (m_closed) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        load(job);
    }
}

void SoundLoaders::load(const SoundJob& job) {
    const auto started = std::chrono::steady_clock::now();
    const std::string what = fmt::format("sound_load_file: {}", core::loggable_text(job.display_path, display_path_log_bytes));
    Result<std::vector<float>> samples = Error("unread");
    bool was_read = false;  // a read error names the file itself; a decode error is put under its name
    // A sound whose headers tell its size is refused before it is decoded, so a game loading in
    // a loop past the budget costs a read each time, not a decode.
    std::optional<core::ByteReservation> held = core::ByteReservation();
    {
        auto bytes = read_sound_file(job.path, job.display_path);
        if (!bytes.ok()) {
            samples = std::move(bytes).error();
        } else {
            was_read = true;
            const std::span<const uint8_t> data = core::text_bytes(*bytes);
            if (auto count = decoded_sample_count(data, m_output_rate))
                held = reserve_sound_bytes(*count * sizeof(float), what);
            if (held) samples = decode_sound(data, m_output_rate);
        }
    }
    const size_t count = samples.ok() ? samples->size() : 0;
    if (std::getenv("QUORVANE_PROFILE_ASSETS") && log::enabled(log::Level::Info, log_target)) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        log::info(log_target, "asset_profile sound path={} samples={} pcm_bytes={} load_ms={:.3f}",
                  core::loggable_text(job.display_path, display_path_log_bytes), count, uint64_t(count) * 4, ms);
    }
    SoundSamples ready;
    if (!held) {
        // Refused: the refusal is noted for the frame thread.
    } else if (!samples.ok()) {
        if (was_read) log::error(log_target, "{}: {}", what, samples.error().to_string());
        else log::error(log_target, "sound_load_file: {}", samples.error().to_string());
    } else if (auto counted = counted_samples(std::move(samples).value(), what, std::move(*held))) {
        ready = std::move(*counted);
    }

    // Every sound that joined this decode gets its outcome, the job's own among them.
    std::vector<uint32_t> handles{job.handle};
    if (job.key) {
        std::lock_guard lock(m_cache_mutex);
        if (auto found = m_cache.find(*job.key); found != m_cache.end()) {
            handles = std::move(found->second.waiting);
            if (ready) found->second = CachedFile{ready, false, {}};
            else m_cache.erase(found);
        }
    }
    std::lock_guard lock(m_mixer->mutex);
    for (uint32_t handle : handles) {
        // A sound freed (or freed and reused) while this job ran fails the lookup: it gets nothing.
        if (SoundSlot* slot = m_mixer->state.sounds.get_mut(handle)) {
            slot->samples = ready;
            slot->loading = false;
        }
    }
}

}  // namespace quorvane::audio
