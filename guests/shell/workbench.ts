// The console's workbench: building, trying and loading the active mod, searching every mod's
// files, the active mod's repository, and choosing or making mods. Each command prints what the
// host answers; builds run on the host's threads and post their outcome as job messages, which
// the console takes a few at a time each frame.

import { ATTR_ERROR, ATTR_TEXT, logBytes, logText } from "./console";
import {
  build_compile, build_glob, build_grep, build_load, build_run, build_test, git_commit, git_diff, git_list_files,
  git_log, git_status, resultLen, resultText, sys_busy_count, sys_list_mods, sys_new_mod, sys_poll_msg,
  sys_set_active_mod, takeText,
} from "./privileged";
import { lineEndPtr, nameIs, numberOk, parseNumber, restFrom, restLength, wordIs, wordLength, wordPtr, words } from "./words";

// Job messages logged in one frame at most; the rest wait for the next, so a burst of finished
// builds cannot hold up a frame.
const MESSAGES_PER_FRAME: i32 = 8;
// A test run without a frame count runs this many frames, one second of play.
const DEFAULT_TEST_FRAMES: i32 = 60;

// Set once a build was accepted or seen running, cleared when no job runs and none of their
// messages waits: the console asks for messages only while one may come.
let watching = false;

export function logWorkbenchHelp(): void {
  logText("  /compile <entry>  /run <entry>  /load <path>  /test <path> [frames] [keys]", ATTR_TEXT);
  logText("  /glob <pattern>  /grep <text> [max]  /files", ATTR_TEXT);
  logText("  /git status|log [n]|diff|commit <message>", ATTR_TEXT);
  logText("  /mods  /mod <name>  /newmod <name>", ATTR_TEXT);
}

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

// ─── Replies ──────────────────────────────────────────────────────────────────────────────────
function startsWith(ptr: usize, len: i32, prefix: string): bool {
  return len >= prefix.length && nameIs(ptr, prefix.length, prefix);
}

// Replies that report a failure, shown in the error colour.
function isFailure(ptr: usize, len: i32): bool {
  return startsWith(ptr, len, "Error") || startsWith(ptr, len, "ERROR") || startsWith(ptr, len, "Usage: ") ||
         startsWith(ptr, len, "COMPILE FAILED") || startsWith(ptr, len, "LOAD FAILED") ||
         startsWith(ptr, len, "git status: ") || startsWith(ptr, len, "git log: ") ||
         startsWith(ptr, len, "git diff: ") || startsWith(ptr, len, "git commit: ") ||
         startsWith(ptr, len, "list_files: ");
}

// Logs the taken text, one log line per line of it; the line feed that ends a listing's last
// line would only leave a blank line behind.
function logTaken(): void {
  let len = resultLen;
  while (len > 0 && load<u8>(resultText + <usize>(len - 1)) == 0x0a) len--;
  logBytes(resultText, len, isFailure(resultText, len) ? ATTR_ERROR : ATTR_TEXT);
}

// Logs a reply; `empty` stands in for an empty one.
function logReply(word: i64, empty: string): void {
  if (!takeText(word)) return;
  if (resultLen == 0) logText(empty, ATTR_TEXT);
  else logTaken();
}

function usage(text: string): void {
  logText(text, ATTR_ERROR);
}

// ─── Commands ─────────────────────────────────────────────────────────────────────────────────
// Runs the command `name` when it is one of the workbench's; false for any other name.
export function runWorkbench(name: usize, nameLen: i32): bool {
  const arg = restFrom(0);
  const argLen = restLength(0);
  if (nameIs(name, nameLen, "compile")) {
    if (argLen == 0) usage("Usage: /compile <entry>");
    else startBuild(build_compile(<i32>arg, argLen));
  } else if (nameIs(name, nameLen, "run")) {
    if (argLen == 0) usage("Usage: /run <entry>");
    else startBuild(build_run(<i32>arg, argLen));
  } else if (nameIs(name, nameLen, "load")) {
    if (argLen == 0) usage("Usage: /load <path>");
    else logReply(build_load(<i32>arg, argLen), "");
  } else if (nameIs(name, nameLen, "test")) {
    runTest();
  } else if (nameIs(name, nameLen, "glob")) {
    if (argLen == 0) usage("Usage: /glob <pattern>");
    else logReply(build_glob(<i32>arg, argLen), "");
  } else if (nameIs(name, nameLen, "grep")) {
    runGrep(arg, argLen);
  } else if (nameIs(name, nameLen, "git")) {
    runGit();
  } else if (nameIs(name, nameLen, "files")) {
    logReply(git_list_files(), "(no files)");
  } else if (nameIs(name, nameLen, "mods")) {
    logReply(sys_list_mods(), "");
  } else if (nameIs(name, nameLen, "mod")) {
    if (argLen == 0) usage("Usage: /mod <name>");
    else logReply(sys_set_active_mod(<i32>arg, argLen), "");
  } else if (nameIs(name, nameLen, "newmod")) {
    if (argLen == 0) usage("Usage: /newmod <name>");
    else logReply(sys_new_mod(<i32>arg, argLen), "");
  } else {
    return false;
  }
  return true;
}

// The reply to /compile or /run; an accepted build's outcome comes later as a job message.
function startBuild(word: i64): void {
  if (!takeText(word)) return;
  if (startsWith(resultText, resultLen, "Compiling ")) watching = true;
  logTaken();
}

// /test <path> [frames] [keys]: the keys are the rest of the line, blanks and all.
function runTest(): void {
  if (words < 2) {
    usage("Usage: /test <path> [frames] [keys]");
    return;
  }
  let frames = DEFAULT_TEST_FRAMES;
  if (words > 2) {
    frames = parseNumber(wordPtr(2), wordLength(2));
    if (!numberOk) {
      usage("Usage: /test <path> [frames] [keys]");
      return;
    }
  }
  const keys = restFrom(2);
  logReply(build_test(<i32>wordPtr(1), wordLength(1), frames, <i32>keys, restLength(2)), "");
}

// /grep <text> [max]: a last word that is a number is the maximum, when a text comes before it.
function runGrep(arg: usize, argLen: i32): void {
  if (argLen == 0) {
    usage("Usage: /grep <text> [max]");
    return;
  }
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

// /git status|log [n]|diff|commit <message>
function runGit(): void {
  if (wordIs(1, "status")) {
    logReply(git_status(), "");
  } else if (wordIs(1, "diff")) {
    logReply(git_diff(), "");
  } else if (wordIs(1, "log")) {
    let max = 0;
    if (words > 2) {
      max = parseNumber(wordPtr(2), wordLength(2));
      if (!numberOk || words > 3) {
        usage("Usage: /git log [n]");
        return;
      }
    }
    logReply(git_log(max), "");
  } else if (wordIs(1, "commit")) {
    const message = restFrom(1);
    const length = restLength(1);
    if (length == 0) usage("Usage: /git commit <message>");
    else logReply(git_commit(<i32>message, length), "");
  } else {
    usage("Usage: /git status|log [n]|diff|commit <message>");
  }
}
