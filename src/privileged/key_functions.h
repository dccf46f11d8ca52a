#pragma once
#include <cstdint>

#include "privileged/calling.h"

// The key module: the user's provider keys saved in files encrypted under a password of their
// own, and unlocked again with it. An unlocked or saved key goes to the agent (when there is one)
// and, for the providers the generation jobs call, into the host state. Each save runs one key
// derivation and each unlock one per existing file: the frame waits for them. Neither the key nor
// the password is ever logged or kept past the call.
namespace quorvane::privileged {

// 1 when the Anthropic key file exists as a file.
int32_t key_has_file(PrivilegedCall&);
// Saves the Anthropic key: "Key saved and unlocked." or "Error saving key: {why}".
int64_t key_save(PrivilegedCall&, int32_t key_ptr, int32_t key_len, int32_t password_ptr, int32_t password_len);
// Tries the password on every provider's key file, in a fixed order; one report per file.
int64_t key_unlock(PrivilegedCall&, int32_t password_ptr, int32_t password_len);
// Saves the key of the provider named by its exact lower-case word ("google" is Gemini).
int64_t key_save_named(PrivilegedCall&, int32_t provider_ptr, int32_t provider_len, int32_t key_ptr,
                       int32_t key_len, int32_t password_ptr, int32_t password_len);

// Runs the oldest line typed as a masked entry at the console (host/console_typing.h), whose
// text never entered guest memory: "/setkey [provider] <key> <password>" saves as key.save or
// key.save_named do, "/unlock <password>" unlocks as key.unlock does, with their replies; the
// wrong number of words answers the command's usage line. `run` 0 drops the entry unrun (the
// shell refused the line) and answers nothing.
int64_t key_run_entry(PrivilegedCall&, int32_t run);

}  // namespace quorvane::privileged
