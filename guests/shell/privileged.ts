// The host functions only the shell module gets: the agent's conversation, aside questions,
// previews, the provider keys, assets, images, image and sound generation, mod archives, builds,
// searches, the active mod's repository and the mod folders. Every text result lands at 0x4100,
// where the next call that answers a text overwrites it, so `takeText` copies it out at once.
//
// Of the host's rows `git.add` stays unimported: it does nothing (a commit always takes the whole
// working tree), so a command on it would claim to stage what nothing stages. So do `key.save`,
// `key.unlock` and `key.save_named`, which take their texts from this module's memory, where any
// mod could read them.

@external("llm", "send")
export declare function llm_send(ptr: i32, len: i32): void;
@external("llm", "poll")
export declare function llm_poll(): i32;
@external("llm", "result")
export declare function llm_result(): i64;
@external("llm", "clear")
export declare function llm_clear(): void;
@external("llm", "sessions")
export declare function llm_sessions(): void;
@external("llm", "resume")
export declare function llm_resume(ptr: i32, len: i32): void;
@external("llm", "session_info")
export declare function llm_session_info(): void;
@external("llm", "cancel")
export declare function llm_cancel(): void;
@external("llm", "set_model")
export declare function llm_set_model(ptr: i32, len: i32): i64;
@external("llm", "get_model")
export declare function llm_get_model(): i64;
@external("llm", "status_text")
export declare function llm_status_text(): i64;
@external("llm", "todo_text")
export declare function llm_todo_text(): i64;
@external("llm", "btw_send")
export declare function llm_btw_send(ptr: i32, len: i32): void;
@external("llm", "btw_poll")
export declare function llm_btw_poll(): i32;
@external("llm", "btw_result")
export declare function llm_btw_result(): i64;
@external("llm", "resolved_model")
export declare function llm_resolved_model(): i64;
@external("llm", "backend_status")
export declare function llm_backend_status(): i32;
@external("llm", "is_busy")
export declare function llm_is_busy(): i32;
@external("llm", "preview_count")
export declare function llm_preview_count(): i32;
@external("llm", "preview_dims")
export declare function llm_preview_dims(): i64;
@external("llm", "preview_blit")
export declare function llm_preview_blit(topRow: i32, maxRows: i32, maxCols: i32): i32;
@external("llm", "preview_scroll_notify")
export declare function llm_preview_scroll_notify(dy: i32): void;
@external("llm", "preview_clear_all")
export declare function llm_preview_clear_all(): void;
@external("llm", "overlay_visible")
export declare function llm_overlay_visible(flag: i32): void;
@external("llm", "set_provider")
export declare function llm_set_provider(ptr: i32, len: i32): i64;
@external("llm", "get_provider")
export declare function llm_get_provider(): i64;
@external("llm", "get_session_id")
export declare function llm_get_session_id(): i64;

@external("key", "has_file")
export declare function key_has_file(): i32;
// The key and the password never pass through this module: the host keeps what is typed after
// "/setkey " or "/unlock " (the prompt gets a "*" for each character) and runs the line itself.
@external("key", "run_entry")
export declare function key_run_entry(run: i32): i64;

@external("assets", "preview_push")
export declare function assets_preview_push(ptr: i32, len: i32): i32;
@external("assets", "import")
export declare function assets_import(ptr: i32, len: i32): i64;
@external("assets", "list")
export declare function assets_list(ptr: i32, len: i32): i64;
@external("assets", "delete")
export declare function assets_delete(ptr: i32, len: i32): i32;
@external("image", "transform")
export declare function image_transform(inPtr: i32, inLen: i32, opPtr: i32, opLen: i32, paramsPtr: i32,
                                        paramsLen: i32, outPtr: i32, outLen: i32): i64;
@external("imagine", "send")
export declare function imagine_send(kindPtr: i32, kindLen: i32, promptPtr: i32, promptLen: i32, namePtr: i32,
                                     nameLen: i32): i64;
@external("imagine", "poll")
export declare function imagine_poll(): i32;
@external("imagine", "result")
export declare function imagine_result(): i64;
@external("imagine", "set_provider")
export declare function imagine_set_provider(ptr: i32, len: i32): i64;
@external("imagine", "get_provider")
export declare function imagine_get_provider(): i64;
@external("imagine", "set_model")
export declare function imagine_set_model(ptr: i32, len: i32): i64;
@external("imagine", "get_model")
export declare function imagine_get_model(): i64;
@external("sfx", "set_provider")
export declare function sfx_set_provider(ptr: i32, len: i32): i64;
@external("sfx", "get_provider")
export declare function sfx_get_provider(): i64;
@external("sfx", "set_model")
export declare function sfx_set_model(ptr: i32, len: i32): i64;
@external("sfx", "get_model")
export declare function sfx_get_model(): i64;
@external("build", "compile")
export declare function build_compile(ptr: i32, len: i32): i64;
@external("build", "run")
export declare function build_run(ptr: i32, len: i32): i64;
@external("build", "load")
export declare function build_load(ptr: i32, len: i32): i64;
@external("build", "test")
export declare function build_test(ptr: i32, len: i32, frames: i32, keysPtr: i32, keysLen: i32): i64;
@external("build", "glob")
export declare function build_glob(ptr: i32, len: i32): i64;
@external("build", "grep")
export declare function build_grep(ptr: i32, len: i32, max: i32): i64;
@external("sys", "poll_msg")
export declare function sys_poll_msg(): i64;
@external("sys", "busy_count")
export declare function sys_busy_count(): i32;

@external("git", "status")
export declare function git_status(): i64;
@external("git", "log")
export declare function git_log(max: i32): i64;
@external("git", "diff")
export declare function git_diff(): i64;
@external("git", "commit")
export declare function git_commit(ptr: i32, len: i32): i64;
@external("git", "read_file")
export declare function git_read_file(ptr: i32, len: i32): i64;
@external("git", "write_file")
export declare function git_write_file(pathPtr: i32, pathLen: i32, textPtr: i32, textLen: i32): void;
@external("git", "list_files")
export declare function git_list_files(): i64;

@external("sys", "list_mods")
export declare function sys_list_mods(): i64;
@external("sys", "set_active_mod")
export declare function sys_set_active_mod(ptr: i32, len: i32): i64;
@external("sys", "new_mod")
export declare function sys_new_mod(ptr: i32, len: i32): i64;
@external("sys", "export_mod")
export declare function sys_export_mod(ptr: i32, len: i32): i64;
@external("sys", "import_mod")
export declare function sys_import_mod(ptr: i32, len: i32): i64;
@external("sys", "unload_mod")
export declare function sys_unload_mod(): i64;

const RESULT_AREA: usize = 0x4100;
export const RESULT_CAP: i32 = 0x3f00;

// The last text result, copied out of the shared area.
export const resultText = memory.data(RESULT_CAP);
export let resultLen: i32 = 0;

// Copies the text a result word points at into resultText; false (and an empty text) for a word
// that holds none.
export function takeText(word: i64): bool {
  resultLen = 0;
  if (<u64>word >> 32 != <u64>RESULT_AREA) return false;
  let n = <i32>(word & 0xffffffff);
  if (n < 0 || n > RESULT_CAP) return false;
  memory.copy(resultText, RESULT_AREA, <usize>n);
  resultLen = n;
  return true;
}
