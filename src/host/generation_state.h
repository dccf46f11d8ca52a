#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/locked_slot.h"
#include "core/result.h"
#include "core/thread.h"

// What the host state keeps of image and sound generation: the services chosen, and the cells a
// generation job shares with the frame thread while it runs.
namespace quorvane::host {

// The service that makes pictures; a custom endpoint carries its base URL as the user gave it.
struct ImageProvider {
    enum class Kind { OpenAi, Gemini, OpenRouter, Custom };
    Kind kind = Kind::OpenAi;
    std::string url;  // Custom only
};

// The service that makes sounds.
struct SfxProvider {
    enum class Kind { ElevenLabs, OpenRouter, Custom };
    Kind kind = Kind::ElevenLabs;
    std::string url;  // Custom only
};

// "openai", "gemini", "openrouter" or "custom:<url>": what the shell is shown, and the key of the
// remembered models.
std::string image_provider_to_string(const ImageProvider&);
// "elevenlabs", "openrouter" or "custom:<url>".
std::string sfx_provider_to_string(const SfxProvider&);

// A generated picture for the agent's previews: the PNG file's bytes and the size its header gives.
struct GeneratedImage {
    std::vector<uint8_t> png;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The two slots a job posts into, each under its own lock, held only to move the value in or out.
using ResultSlot = core::LockedSlot<std::string>;
using ImageSlot = core::LockedSlot<GeneratedImage>;

// How a generation thread is started; tests pass one that fails.
using GenerationSpawn = std::function<Result<core::Thread>(std::string name, std::function<void()> body)>;

// The life of the one generation thread, as the host state sees it: the stop flag its requests
// watch, and whether its body still runs. Dropping the host state stops the job and waits a
// bounded time, so no job is still on the network while the process exits.
class GenerationLife {
public:
    // The flag a running job passes to its requests; true once the host state is going away.
    const std::atomic<bool>* stop_flag() const { return &m_stop; }
    bool stopping() const { return m_stop.load(); }
    // Frame thread, before the thread starts; the job's body calls `end` as its last step.
    void begin();
    void end();
    // Raises the stop flag and waits at most `limit` for a running job to end. True when none runs.
    bool stop_and_wait(std::chrono::milliseconds limit);

    GenerationSpawn spawn = core::spawn_thread;

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_running = false;  // guarded by m_mutex
};

// How long dropping the host state waits for a job to see its stop flag.
constexpr std::chrono::milliseconds generation_shutdown_wait{2000};

}  // namespace quorvane::host
