#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/mixer.h"
#include "core/result.h"
#include "core/thread.h"

namespace quorvane::audio {

// One file to decode into the sound slot `handle`, which was created empty and loading.
struct SoundJob {
    std::filesystem::path path;  // the file the host resolved
    std::string display_path;    // as the guest wrote it, for log lines
    uint32_t handle = 0;
};

constexpr size_t sound_loader_count = 2;

// The two sound loaders: each takes a job, reads and decodes the file without any lock, and
// stores the result in the job's slot if that handle is still the same sound.
class SoundLoaders {
public:
    static std::unique_ptr<SoundLoaders> start(std::shared_ptr<Mixer> mixer, uint32_t output_rate);
    // Closes the queue and joins the loaders; queued jobs are dropped, so this waits at most for
    // the decode each loader has in hand.
    ~SoundLoaders();
    SoundLoaders(const SoundLoaders&) = delete;
    SoundLoaders& operator=(const SoundLoaders&) = delete;

    // Guest thread; false when no loader runs to take it.
    bool push(SoundJob job);
    size_t running() const { return m_threads.size(); }

private:
    SoundLoaders(std::shared_ptr<Mixer> mixer, uint32_t output_rate);
    void run();
    void load(const SoundJob& job);

    std::shared_ptr<Mixer> m_mixer;
    uint32_t m_output_rate = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<SoundJob> m_jobs;     // guarded by m_mutex
    bool m_closed = false;           // guarded by m_mutex
    std::vector<core::Thread> m_threads;  // last: joined before the queue they read is destroyed
};

// The bytes of a sound file, refused unread when it is no regular file or over
// max_sound_file_bytes. Errors read "{display_path}: {reason}".
Result<std::vector<uint8_t>> read_sound_file(const std::filesystem::path& path, std::string_view display_path);

}  // namespace quorvane::audio
