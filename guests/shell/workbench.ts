// The console's workbench: building, trying and loading the active mod, searching every mod's
// files, the active mod's repository and working files, and choosing or making mods. Each
// command prints what the host answers; builds run on the host's threads and post their outcome
// as job messages, which the console takes a few at a time each frame.

import { ATTR_ERROR, ATTR_TEXT, INPUT_CHARS, lineAdd, lineAddBytes, lineAddNumber, lineEnd, lineStart, logBytes } from "./console";
import {
  build_compile, build_glob, build_grep, build_load, build_run, build_test, git_commit, git_diff, git_list_files,
  git_log, git_read_file, git_status, git_write_file, RESULT_CAP, resultLen, resultText, sys_busy_count,
  sys_list_mods, sys_new_mod, sys_poll_msg, sys_set_active_mod, sys_unload_mod, takeText,
} from "./privileged";
import { logReply, logTaken, showUsage } from "./replies";
import { argLen, argPtr, args, lineEndPtr, nameIs, numberOk, parseNumber, restLen, restPtr } from "./words";

// Job messages logged in one frame at most; the rest wait for the next, so a burst of finished
// builds cannot hold up a frame.
const MESSAGES_PER_FRAME: i32 = 8;
// A test run without a frame count runs this many frames, one second of play.
const DEFAULT_TEST_FRAMES: i32 = 60;

// Set once a build was accepted or seen running, cleared when no job runs and none of their
// messages waits: the console asks for messages only while one may come.
let watching = false;

// ─── Every frame ──────────────────────────────────────────────────────────────────────────────
export function workbenchFrame(): void {
  const busy = sys_busy_count();
  if (busy > 0) watching = true;
  if (!watching) return;
  for (let n = 0; n < MESSAGES_PER_FRAME; n++) {
    if (!takeText(sys_poll_msg()) || resultLen == 0) {
      // With no job running, every finished job's messages were queued before this poll.
      if (busy <= 0) watching = false;
      return;
    }
    logTaken();
  }
}

function startsWith(ptr: usize, len: i32, prefix: string): bool {
  return len >= prefix.length && nameIs(ptr, prefix.length, prefix);
}

// ─── Builds and tests ─────────────────────────────────────────────────────────────────────────
// The reply to /compile or /run; an accepted build's outcome comes later as a job message.
function startBuild(word: i64): void {
  if (!takeText(word)) return;
  if (startsWith(resultText, resultLen, "Compiling ")) watching = true;
  logTaken();
}

export function runCompile(): void {
  startBuild(build_compile(<i32>restPtr(0), restLen(0)));
}

export function runRun(): void {
  startBuild(build_run(<i32>restPtr(0), restLen(0)));
}

export function runLoad(): void {
  logReply(build_load(<i32>restPtr(0), restLen(0)), "");
}

// /test <path> [frames] [keys]: the keys are the rest of the line, blanks and all.
export function runTest(): void {
  let frames = DEFAULT_TEST_FRAMES;
  if (args() > 1) {
    frames = parseNumber(argPtr(1), argLen(1));
    if (!numberOk) {
      showUsage();
      return;
    }
  }
  logReply(build_test(<i32>argPtr(0), argLen(0), frames, <i32>restPtr(2), restLen(2)), "");
}

// ─── Searching ────────────────────────────────────────────────────────────────────────────────
export function runGlob(): void {
  logReply(build_glob(<i32>restPtr(0), restLen(0)), "");
}

// /grep <text> [max]: a last word that is a number is the maximum, when a text comes before it.
export function runGrep(): void {
  const arg = restPtr(0);
  const end = lineEndPtr();
  let last = end;
  while (last > arg && load<u8>(last - 1) != 0x20) last--;
  let max = 0;
  let textEnd = end;
  if (last > arg) {
    const n = parseNumber(last, <i32>(end - last));
    if (numberOk) {
      max = n;
      textEnd = last;
      while (textEnd > arg && load<u8>(textEnd - 1) == 0x20) textEnd--;
    }
  }
  logReply(build_grep(<i32>arg, <i32>(textEnd - arg), max), "");
}

export function runFiles(): void {
  logReply(git_list_files(), "(no files)");
}

// ─── Mods ─────────────────────────────────────────────────────────────────────────────────────
export function runMods(): void {
  logReply(sys_list_mods(), "");
}

export function runMod(): void {
  logReply(sys_set_active_mod(<i32>restPtr(0), restLen(0)), "");
}

export function runNewMod(): void {
  logReply(sys_new_mod(<i32>restPtr(0), restLen(0)), "");
}

// Back to the games menu: the host unloads every mod once this frame's update is over.
export function runUnload(): void {
  logReply(sys_unload_mod(), "");
}

// ─── The repository ───────────────────────────────────────────────────────────────────────────
export function runGitStatus(): void {
  logReply(git_status(), "");
}

export function runGitDiff(): void {
  logReply(git_diff(), "");
}

export function runGitLog(): void {
  let max = 0;
  if (args() > 0) {
    max = parseNumber(argPtr(0), argLen(0));
    if (!numberOk || args() > 1) {
      showUsage();
      return;
    }
  }
  logReply(git_log(max), "");
}

export function runGitCommit(): void {
  logReply(git_commit(<i32>restPtr(0), restLen(0)), "");
}

// Whether the taken text is the host's answer for a file it cannot read: "Error: file not
// found: " and the path as given. A file's own text may begin with "Error", so only the whole
// answer counts.
function isNotFound(path: usize, length: i32): bool {
  const prefix = "Error: file not found: ";
  if (resultLen != prefix.length + length || !startsWith(resultText, resultLen, prefix)) return false;
  for (let i = 0; i < length; i++)
    if (load<u8>(resultText + <usize>(prefix.length + i)) != load<u8>(path + <usize>i)) return false;
  return true;
}

// /git show <path>: a working file of the active mod, a log line per line of it.
export function runGitShow(): void {
  const path = restPtr(0);
  const length = restLen(0);
  if (!takeText(git_read_file(<i32>path, length))) return;
  if (isNotFound(path, length)) {
    logBytes(resultText, resultLen, ATTR_ERROR);
    return;
  }
  if (resultLen == 0) {
    lineStart();
    lineAdd("(empty, or not UTF-8 text: ");
    lineAddBytes(path, length);
    lineAdd(")");
    lineEnd(ATTR_TEXT);
    return;
  }
  const cut = resultLen == RESULT_CAP;
  let len = resultLen;
  while (len > 0 && load<u8>(resultText + <usize>(len - 1)) == 0x0a) len--;
  logBytes(resultText, len, ATTR_TEXT);
  if (cut) {
    lineStart();
    lineAdd("(only its first ");
    lineAddNumber(<u32>RESULT_CAP);
    lineAdd(" bytes are shown)");
    lineEnd(ATTR_TEXT);
  }
}

// What /git write puts in the file: the text and the line feed that ends a line of a text file.
const written = memory.data(INPUT_CHARS * 4 + 1);

// /git write <path> <text>: the file becomes that one line. The host says nothing of the write,
// so the console reads the file back to tell whether it holds the line now.
export function runGitWrite(): void {
  const path = argPtr(0);
  const pathLen = argLen(0);
  // The repository's own files are not the mod's to edit line by line.
  if (startsWith(path, pathLen, ".git") && (pathLen == 4 || load<u8>(path + 4) == 0x2f)) {
    lineStart();
    lineAdd("Error: /git write does not write into .git: ");
    lineAddBytes(path, pathLen);
    lineEnd(ATTR_ERROR);
    return;
  }
  const text = restPtr(1);
  const textLen = restLen(1);
  memory.copy(written, text, <usize>textLen);
  store<u8>(written + <usize>textLen, 0x0a);
  const length = textLen + 1;
  let existed = true;
  if (takeText(git_read_file(<i32>path, pathLen))) existed = !isNotFound(path, pathLen);
  git_write_file(<i32>path, pathLen, <i32>written, length);
  let same = takeText(git_read_file(<i32>path, pathLen)) && resultLen == length;
  for (let i = 0; same && i < length; i++) same = load<u8>(resultText + <usize>i) == load<u8>(written + <usize>i);
  lineStart();
  if (!same) {
    lineAdd("Error: could not write ");
    lineAddBytes(path, pathLen);
    lineAdd(" (see the log)");
    lineEnd(ATTR_ERROR);
    return;
  }
  lineAdd(existed ? "Replaced " : "Wrote ");
  lineAddBytes(path, pathLen);
  lineAdd(" (");
  lineAddNumber(<u32>length);
  lineAdd(" bytes)");
  lineEnd(ATTR_TEXT);
}
