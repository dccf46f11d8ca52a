/*
 * Names the chosen providers as strings and tracks a generation job through a mutex-guarded
 * running flag and an atomic stop flag.
 */
#include "host/generation_state.h"

namespace quorvane::host {

std::string image_provider_to_string(const ImageProvider& provider) {
    switch (provider.kind) {
    case ImageProvider::Kind::OpenAi: return "openai";
    case ImageProvider::Kind::Gemini: return "gemini";
    case ImageProvider::Kind::OpenRouter: return "openrouter";
    case ImageProvider::Kind::Custom: break;
    }
    return "custom:" + provider.url;
}

std::string sfx_provider_to_string(const SfxProvider& provider) {
    switch (provider.kind) {
    case SfxProvider::Kind::ElevenLabs: return "elevenlabs";
    case SfxProvider::Kind::OpenRouter: return "openrouter";
    case SfxProvider::Kind::Custom: break;
    }
    return "custom:" + provider.url;
}

void GenerationLife::begin() {
    std::lock_guard lock(m_mutex);
    m_running = true;
}

void GenerationLife::end() {
    std::lock_guard lock(m_mutex);
    m_running = false;
    // Notified under the lock, so a waiter cannot return and let this object be destroyed while
    // notify_all is still using it.
    m_ended.notify_all();
}

bool GenerationLife::stop_and_wait(std::chrono::milliseconds limit) {
    // Nothing lowers the flag again. With no job running, the wait below returns true at once.
    m_stop.store(true);
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, limit, [&] { return !m_running; });
}

}  // namespace quorvane::host
