/*
 * Carries out one job record: run_imagine_job picks a branch by kind, the branch checks its key
 * and calls the matching request function, and the outcome comes back as a text plus, for a saved
 * picture, the asset itself. Failures along the way become texts starting with "Error: ", so
 * success and refusal are posted through the same slot. The asset is kept only to make a preview
 * from its bytes. A local reference to the job's life outlasts the record, because the life must
 * hear of the end after the record has been emptied.
 */
#include "agent_tools/generation_job.h"

#include <optional>
#include <system_error>

#include "agent_tools/sound_request.h"
#include "core/bytes.h"
#include "core/read_file.h"
#include "core/root_paths.h"
#include "core/utf8.h"
#include "host/image_decode.h"
#include "toolchain/project_paths.h"

namespace quorvane::agent_tools {

namespace fs = std::filesystem;

namespace {

// Counted in decoded characters of the instruction, before filtering, so characters that are
// dropped use up the allowance too.
constexpr size_t stem_characters_read = 60;
// Applied to the finished stem, which is pure ASCII by then, so the cut cannot split a character.
constexpr size_t max_stem_bytes = 40;

struct Outcome {
    std::string text;
    // Set only when a picture was saved; failures and sounds leave it empty, and the image slot is
    // then not touched.
    std::optional<SavedAsset> saved;
};

Outcome text_only(std::string text) { return {std::move(text), std::nullopt}; }

Outcome from_request(Result<SavedAsset> done) {
    if (!done) return text_only("Error: " + done.error().message());
    // Copied first, because the asset, its own path included, is moved out of `done` on the next
    // line.
    std::string path = done->path;
    return {std::move(path), std::move(done).value()};
}

// An absent key and an empty one both give an empty view, so callers need a single test. The view
// borrows from job.key and is valid only while the job holds it.
std::string_view key_text(const ImagineJob& job) { return job.key ? std::string_view(job.key->text) : std::string_view{}; }

Outcome generate(const ImagineJob& job) {
    const std::string_view key = key_text(job);
    switch (job.image_provider.kind) {
    case host::ImageProvider::Kind::OpenAi:
        if (key.empty()) return text_only("Error: No OpenAI key. Use /setkey openai <key> <password>");
        return from_request(openai_generate_image(job.target, key, job.prompt, job.name, job.mod_dir));
    case host::ImageProvider::Kind::Gemini:
        if (key.empty()) return text_only("Error: No Gemini key. Use /setkey gemini <key> <password>");
        return from_request(imagen_generate_image(job.target, key, job.prompt, job.name, job.mod_dir));
    case host::ImageProvider::Kind::OpenRouter:
        if (key.empty()) return text_only("Error: No OpenRouter key. Use /setkey openrouter <key> <password>");
        return from_request(
            openrouter_generate_image(job.target, key, job.image_model, job.prompt, job.name, job.mod_dir));
    // A custom endpoint takes no key, so it skips the key checks and is called after the switch.
    case host::ImageProvider::Kind::Custom: break;
    }
    return from_request(
        custom_generate_image(job.target, job.image_provider.url, job.image_model, job.prompt, job.name, job.mod_dir));
}

// Edits always go to OpenAI, whatever the image provider.
Outcome edit(const ImagineJob& job) {
    const std::string_view key = key_text(job);
    if (key.empty()) return text_only("Error: No OpenAI key. Use /setkey openai <key> <password>");
    const std::string stem = edit_output_stem(job.name);
    auto source_path = toolchain::resolve_mod_path(job.mod_dir, job.prompt);
    // Neither refusal names the mod's absolute folder: the path as given, or the system's words.
    if (!source_path) return text_only("Error: " + core::refusal_without_root(source_path.error(), job.prompt));
    const std::string not_found = "Error: File not found: " + job.prompt;
    std::error_code ec;
    // A FIFO or a device is no image either; checked before opening, so none can stall the job.
    const fs::file_status status = fs::status(*source_path, ec);
    // A missing file, a failed status and anything but a regular file share one answer. Links are
    // followed, so a link to a regular file passes.
    if (ec || !fs::is_regular_file(status)) return text_only(not_found);
    auto too_large = [&](uint64_t size) {
        return text_only(fmt::format("Error: {} is {} bytes; the limit is {}", job.prompt, size, max_edit_source_bytes));
    };
    const uintmax_t size = fs::file_size(*source_path, ec);
    // A file of exactly 67108864 bytes passes, one byte more is refused. If measuring fails the
    // job goes on, since the read below applies the same cap.
    if (!ec && size > max_edit_source_bytes) return too_large(size);
    core::ReadFileFailure why;
    auto source = core::read_regular_file(*source_path, max_edit_source_bytes, &why);
    if (!source) {
        const ErrorKind kind = source.error().kind();
        // The file may have gone or changed since the status check, so these kinds repeat its
        // answer.
        if (kind == ErrorKind::NotFound || kind == ErrorKind::InvalidInput) return text_only(not_found);
        // It grew past the cap since it was measured.
        if (why.cause == core::ReadFileFailure::Cause::TooLarge) return too_large(why.size);
        // The system's message alone: the error's own text names the file by its absolute path.
        return text_only("Error: " + std::error_code(why.err, std::generic_category()).message());
    }
    // Only a view into `source`, which has to stay alive until the request returns.
    const std::span<const uint8_t> bytes = core::text_bytes(*source);
    return from_request(openai_edit_image(job.target, key, job.name, bytes, stem, job.mod_dir));
}

Outcome sound(const ImagineJob& job) {
    const std::string_view key = key_text(job);
    switch (job.sfx_provider.kind) {
    case host::SfxProvider::Kind::ElevenLabs: {
        if (key.empty()) return text_only("Error: No ElevenLabs key. Use /setkey elevenlabs <key> <password>");
        // Success gives a text and no asset, so a sound never leads to a preview.
        auto saved = elevenlabs_sound(job.target, key, job.prompt, job.name, job.mod_dir);
        return text_only(saved ? std::move(saved).value() : "Error: " + saved.error().message());
    }
    case host::SfxProvider::Kind::OpenRouter:
        if (key.empty()) return text_only("Error: No OpenRouter key. Use /setkey openrouter <key> <password>");
        return text_only("Error: OpenRouter does not support sound generation. Use /provider-sfx elevenlabs");
    case host::SfxProvider::Kind::Custom: break;
    }
    return text_only("Error: Custom sound generation is not yet supported. Use /provider-sfx elevenlabs");
}

// A preview only for what is a PNG whose size the image limits accept; anything else was saved
// all the same.
std::optional<host::GeneratedImage> preview_of(SavedAsset&& saved) {
    if (!host::png_size(saved.bytes)) return std::nullopt;
    auto size = host::read_image_size(saved.bytes);
    if (!size) return std::nullopt;
    return host::GeneratedImage{std::move(saved.bytes), size->width, size->height};
}

}  // namespace

// Must agree with the key checks in generate, edit and sound: the job gets one key and cannot tell
// whose it is.
JobKey job_key(std::string_view kind, const host::ImageProvider& image, const host::SfxProvider& sfx) {
    if (kind == "edit") return JobKey::OpenAi;
    if (kind == "generate") {
        switch (image.kind) {
        case host::ImageProvider::Kind::OpenAi: return JobKey::OpenAi;
        case host::ImageProvider::Kind::Gemini: return JobKey::Gemini;
        case host::ImageProvider::Kind::OpenRouter: return JobKey::OpenRouter;
        case host::ImageProvider::Kind::Custom: return JobKey::None;
        }
    }
    if (kind == "sound") {
        switch (sfx.kind) {
        case host::SfxProvider::Kind::ElevenLabs: return JobKey::ElevenLabs;
        // Asked for only to tell a missing key from an unsupported service.
        case host::SfxProvider::Kind::OpenRouter: return JobKey::OpenRouter;
        case host::SfxProvider::Kind::Custom: return JobKey::None;
        }
    }
    return JobKey::None;
}

// "Make it Red-hot!" becomes "make_it_red_hot": capitals are lowered, blanks and the hyphen turn
// into "_", and the "!" is dropped.
std::string edit_output_stem(std::string_view instruction) {
    std::string stem;
    size_t at = 0;
    for (size_t read = 0; read < stem_characters_read && at < instruction.size(); ++read) {
        size_t length = 1;
        const char32_t c = core::decode_utf8_at(instruction, at, &length);
        // Steps over the whole encoded character, so one of several bytes counts once towards the
        // 60 and is dropped as a unit.
        at += length;
        if (c >= 'A' && c <= 'Z') stem += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) stem += static_cast<char>(c);
        else if (c == ' ' || c == '-') stem += '_';
    }
    // Cut before trimming, so an "_" left at the end by the cut is removed as well.
    if (stem.size() > max_stem_bytes) stem.resize(max_stem_bytes);
    while (!stem.empty() && stem.back() == '_') stem.pop_back();
    return stem.empty() ? "generated" : stem;
}

void run_imagine_job(ImagineJob job) {
    const std::shared_ptr<host::GenerationLife> life = job.life;
    // Set before any branch runs, as the requests take the flag from the target.
    if (life) job.target.exchange.stop = life->stop_flag();
    Outcome outcome;
    if (job.kind == "generate") outcome = generate(job);
    else if (job.kind == "edit") outcome = edit(job);
    else if (job.kind == "sound") outcome = sound(job);
    else outcome = text_only("Error: unknown imagine kind: " + job.kind);

    // A stopped job's host state is going away: nobody would collect what it posts.
    if (!life || !life->stopping()) {
        if (outcome.saved) {
            if (auto preview = preview_of(std::move(*outcome.saved))) job.image_slot->set(std::move(*preview));
        }
        job.result_slot->set(std::move(outcome.text));
        job.busy->store(false);
    }
    // Emptying the record also drops its references to the slots and the busy flag, so the job
    // holds none of them when end() reports it finished.
    job = ImagineJob{};  // the copy of the key goes here
    if (life) life->end();
}

}  // namespace quorvane::agent_tools
