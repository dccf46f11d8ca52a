#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "privileged/calling.h"

// The imagine and sfx modules: which services make pictures and sounds, with which models, and
// the one generation job at a time that imagine.send starts on a thread of its own. The settings
// live in the host state for the run; nothing of them is saved. None of these waits for the job.
namespace quorvane::privileged {

int64_t imagine_set_provider(PrivilegedCall&, int32_t ptr, int32_t len);
int64_t imagine_get_provider(PrivilegedCall&);
// Stores the text as read, empty included.
int64_t imagine_set_model(PrivilegedCall&, int32_t ptr, int32_t len);
// The model, or "gpt-image-1" when none is stored.
int64_t imagine_get_model(PrivilegedCall&);
int64_t sfx_set_provider(PrivilegedCall&, int32_t ptr, int32_t len);
int64_t sfx_get_provider(PrivilegedCall&);
int64_t sfx_set_model(PrivilegedCall&, int32_t ptr, int32_t len);
// The model, or "eleven_multilingual_v2" when none is stored.
int64_t sfx_get_model(PrivilegedCall&);

// Starts a job of `kind` ("generate", "edit", "sound") on copies of the settings and the one key
// it needs: "OK", or "Error: generation already in progress" while one runs. The result of an
// uncollected job is dropped.
int64_t imagine_send(PrivilegedCall&, int32_t kind_ptr, int32_t kind_len, int32_t prompt_ptr, int32_t prompt_len,
                     int32_t name_ptr, int32_t name_len);
// 1 when no job runs and a result text waits, else 0.
int32_t imagine_poll(PrivilegedCall&);
// The waiting result text (empty when none); a generated picture goes to the agent's previews.
int64_t imagine_result(PrivilegedCall&);

// The replies of the two set_provider functions, for one already-read text.
std::string set_image_provider(host::HostState&, std::string_view raw);
std::string set_sfx_provider(host::HostState&, std::string_view raw);

}  // namespace quorvane::privileged
