#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/mixer.h"
#include "core/result.h"
#include "core/thread.h"

namespace quorvane::audio {

// What makes two loads the same file: its place and its state on disk, so a game that loads a
// file twice holds its samples once, and a file changed since loads afresh.
struct SoundFileKey {
    std::string path;  // canonical
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    auto operator<=>(const SoundFileKey&) const = default;
};
// The key of a regular file; none for anything else, which is never shared.
std::optional<SoundFileKey> sound_file_key(const std::filesystem::path& file);

// One file to decode into the sound slot `handle`, which was created empty and loading.
struct SoundJob {
    std::filesystem::path path;  // the file the host resolved
    std::string display_path;    // as the guest wrote it, for log lines
    uint32_t handle = 0;
    // Set for a regular file: every sound that joined this decode gets its samples.
    std::optional<SoundFileKey> key;
};

// How a new sound of a known file gets its samples.
struct SharedSound {
    SoundSamples ready;   // an earlier load's samples, still alive: no decode
    bool joined = false;  // a decode of the file is under way; the sound gets its samples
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

    // Guest thread, for the new loading sound `handle` of the file `key`: the samples of a live
    // earlier load, or a decode under way that it joins; otherwise the caller pushes a job with
    // the key, which every later load of the file joins until it ends.
    SharedSound share(const SoundFileKey& key, uint32_t handle);
    // The sounds waiting for the decode of `key`, no longer under way (its job was not queued).
    std::vector<uint32_t> abandon(const SoundFileKey& key);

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

    // Files decoded or being decoded. An entry lives while a decode is under way or a sound
    // still holds its samples; dead ones go at the next look-up. Never held with another lock.
    struct CachedFile {
        std::weak_ptr<const std::vector<float>> samples;
        bool decoding = false;
        std::vector<uint32_t> waiting;  // the sounds the decode under way fills
    };
    std::mutex m_cache_mutex;
    std::map<SoundFileKey, CachedFile> m_cache;  // guarded by m_cache_mutex
    std::vector<core::Thread> m_threads;  // last: joined before the queue they read is destroyed
};

// The bytes of a sound file, refused unread when it is no regular file or over
// max_sound_file_bytes. Errors read "{display_path}: {reason}".
Result<std::string> read_sound_file(const std::filesystem::path& path, std::string_view display_path);

}  // namespace quorvane::audio
