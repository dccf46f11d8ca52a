#include "audio/audio_device.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sdl_library.h"

namespace quorvane::audio {
namespace {

constexpr DeviceFormat fallback_format{48000, 2};
constexpr uint16_t buffer_frames = 1024;  // about 21 ms at 48 kHz

// True when no output can exist: no PulseAudio (or PipeWire Pulse) server runs for this user,
// which would have made $XDG_RUNTIME_DIR/pulse, and the machine has no sound card (/dev/snd).
// SDL is then not asked at all: libpulse would create that folder just by looking for a server,
// and ALSA would print its failures to stderr. A driver named in SDL_AUDIODRIVER is always tried.
bool no_output_possible() {
    if (std::getenv("SDL_AUDIODRIVER")) return false;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "pulse", ec)) return false;
    return !std::filesystem::exists("/dev/snd", ec);
}

class SdlAudioDevice final : public AudioDevice {
public:
    static Result<std::unique_ptr<AudioDevice>> open(FillBuffer fill) {
        if (no_output_possible()) return Error("no audio output device");
        const platform::SdlApi& sdl = *TRY_CTX(platform::sdl_api(), "no audio output device");
        if (sdl.init_subsystem(SDL_INIT_AUDIO) != 0) return Error::msg("no audio output device: {}", sdl.get_error());
        std::unique_ptr<SdlAudioDevice> device(new SdlAudioDevice(sdl, std::move(fill)));
        DeviceFormat wanted = fallback_format;
        SDL_AudioSpec preferred{};
        if (sdl.get_default_audio_info(nullptr, &preferred, /*iscapture=*/0) == 0 && preferred.freq > 0 &&
            preferred.channels > 0)
            wanted = {uint32_t(preferred.freq), preferred.channels};
        SDL_AudioSpec want{};
        want.freq = int(wanted.rate);
        want.format = AUDIO_F32SYS;
        want.channels = uint8_t(wanted.channels);
        want.samples = buffer_frames;
        want.callback = &SdlAudioDevice::callback;
        want.userdata = device.get();
        SDL_AudioSpec got{};
        // No changes allowed: the mixer writes f32 at exactly the rate and channels asked for.
        device->m_id = sdl.open_audio_device(nullptr, 0, &want, &got, 0);
        if (device->m_id == 0) return Error::msg("no audio output device: {}", sdl.get_error());
        device->m_format = {uint32_t(got.freq), got.channels};
        sdl.pause_audio_device(device->m_id, 0);
        return std::unique_ptr<AudioDevice>(std::move(device));
    }

    ~SdlAudioDevice() override {
        if (m_id != 0) m_sdl.close_audio_device(m_id);  // waits for a running callback
        m_sdl.quit_subsystem(SDL_INIT_AUDIO);
    }

    DeviceFormat format() const override { return m_format; }

    // SDL2 has no stream-error callback: a lost device shows as a stopped one.
    std::optional<std::string> stream_error() override {
        if (m_sdl.get_audio_device_status(m_id) == SDL_AUDIO_STOPPED) return std::string("audio device stopped or removed");
        return std::nullopt;
    }

private:
    SdlAudioDevice(const platform::SdlApi& sdl, FillBuffer fill) : m_sdl(sdl), m_fill(std::move(fill)) {}

    static void callback(void* self, Uint8* stream, int len) {
        auto* device = static_cast<SdlAudioDevice*>(self);
        device->m_fill(std::span<float>(reinterpret_cast<float*>(stream), size_t(len) / sizeof(float)));
    }

    const platform::SdlApi& m_sdl;
    FillBuffer m_fill;
    SDL_AudioDeviceID m_id = 0;
    DeviceFormat m_format{};
};

}  // namespace

Result<std::unique_ptr<AudioDevice>> open_sdl_audio_device(FillBuffer fill) { return SdlAudioDevice::open(std::move(fill)); }

}  // namespace quorvane::audio
