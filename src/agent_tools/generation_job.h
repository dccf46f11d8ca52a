#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent/key_file.h"
#include "agent_tools/image_requests.h"
#include "host/agent_handle.h"
#include "host/generation_state.h"

// One generation job: a picture or a sound for the active mod, made away from the frame thread.
// imagine.send builds the record and starts the thread; the job calls one service, which saves
// the file, then posts a preview of a generated PNG, its result text and the end of busy, in that
// order, so a poll that sees busy clear finds the text in place.
namespace quorvane::agent_tools {

// The source of an edit, read whole before anything is sent.
constexpr uint64_t max_edit_source_bytes = 64ull * 1024 * 1024;

// The one provider key a job needs.
enum class JobKey { None, OpenAi, Gemini, OpenRouter, ElevenLabs };

// Which key a job of `kind` ("generate", "edit", "sound") asks for with these providers: none for
// a custom endpoint, a custom sound service or an unknown kind.
JobKey job_key(std::string_view kind, const host::ImageProvider&, const host::SfxProvider&);

// Everything the job needs, copied by imagine.send, so later changes of the settings, the keys or
// the active mod never reach a running job.
struct ImagineJob {
    std::string kind;  // "generate", "edit" or "sound"; anything else is refused by the job
    host::ImageProvider image_provider;
    std::string prompt;  // generate, sound: the description; edit: the source path in the mod
    std::string name;    // generate, sound: the output file's stem; edit: the instruction
    std::filesystem::path mod_dir;
    std::string image_model;  // possibly empty
    host::SfxProvider sfx_provider;
    // The key job_key names, wiped when the job ends; empty or absent counts as missing.
    std::shared_ptr<const agent::SecretText> key;
    GenerationTarget target;
    std::shared_ptr<host::ImageSlot> image_slot;
    std::shared_ptr<host::ResultSlot> result_slot;
    host::SharedFlag busy;
    // Whose stop flag the job's requests watch, and whom it tells that it ended; may be absent.
    std::shared_ptr<host::GenerationLife> life;
};

// The output stem of an edit, made from its instruction: of the first 60 characters, ASCII
// letters in lower case, digits, and "_" for each blank or hyphen, cut to 40 bytes, without
// trailing "_"; "generated" when nothing is left.
std::string edit_output_stem(std::string_view instruction);

// Runs the job to its end on the calling thread and posts its outcome, unless its life was
// stopped meanwhile, then tells the life it ended.
void run_imagine_job(ImagineJob job);

}  // namespace quorvane::agent_tools
