// Images and sounds for the active mod, made by an outside service through the host's generation
// job: the service and model for each, and one job at a time. While the job runs the status row
// says what it makes; when it is done its result line (the saved file's path, or the error) is
// logged, and a generated picture reaches the log the way the agent's images do.

import { ATTR_TEXT, lineAdd, lineAddBytes, lineEnd, lineStart, logTextWith } from "./console";
import {
  imagine_get_model, imagine_get_provider, imagine_poll, imagine_result, imagine_send, imagine_set_model,
  imagine_set_provider, resultLen, resultText, sfx_get_model, sfx_get_provider, sfx_set_model, sfx_set_provider,
  takeText,
} from "./privileged";
import { logReply, logTaken } from "./replies";
import { argLen, argPtr, args, restLen, restPtr } from "./words";

// What the running job makes, for the status row: its kind and the name or source it was given.
const JOB_NONE: i32 = 0;
const JOB_IMAGE: i32 = 1;
const JOB_EDIT: i32 = 2;
const JOB_SOUND: i32 = 3;
const JOB_NAME_BYTES: i32 = 256;
let job = JOB_NONE;
const jobName = memory.data(JOB_NAME_BYTES);
let jobNameLen: i32 = 0;

// The job's kind as the host takes it.
const kindText = memory.data(16);

function kindBytes(kind: string): i32 {
  for (let i = 0; i < kind.length; i++) store<u8>(kindText + <usize>i, <u8>kind.charCodeAt(i));
  return kind.length;
}

// ─── Every frame ──────────────────────────────────────────────────────────────────────────────
export function generationFrame(): void {
  if (imagine_poll() != 1) return;
  job = JOB_NONE;
  // The picture goes to the agent's images with the text; the frame's placing logs it below.
  if (takeText(imagine_result()) && resultLen > 0) logTaken();
}

// Adds what the running job makes to the status row being built; `after` when something stands
// before it.
export function generationStatus(after: bool): void {
  if (job == JOB_NONE) return;
  if (after) lineAdd("   ");
  lineAdd(job == JOB_IMAGE ? "generating image: " : job == JOB_EDIT ? "editing image: " : "generating sound: ");
  lineAddBytes(jobName, jobNameLen);
}

// ─── Commands ─────────────────────────────────────────────────────────────────────────────────
function start(kind: string, what: i32, promptPtr: usize, promptLen: i32, namePtr: usize, nameLen: i32,
               shown: usize, shownLen: i32): void {
  const kindLen = kindBytes(kind);
  if (!takeText(imagine_send(<i32>kindText, kindLen, <i32>promptPtr, promptLen, <i32>namePtr, nameLen))) return;
  if (resultLen != 2 || load<u8>(resultText) != 0x4f || load<u8>(resultText + 1) != 0x4b) {
    // "Error: generation already in progress": the running job goes on.
    logTaken();
    return;
  }
  job = what;
  jobNameLen = shownLen < JOB_NAME_BYTES ? shownLen : JOB_NAME_BYTES;
  // Never half a character at the end.
  while (jobNameLen > 0 && jobNameLen < shownLen && (load<u8>(shown + <usize>jobNameLen) & 0xc0) == 0x80) jobNameLen--;
  memory.copy(jobName, shown, <usize>jobNameLen);
  takeText(what == JOB_SOUND ? sfx_get_provider() : imagine_get_provider());
  lineStart();
  lineAdd(what == JOB_IMAGE ? "Generating image " : what == JOB_EDIT ? "Editing " : "Generating sound ");
  lineAddBytes(jobName, jobNameLen);
  lineAdd(" with ");
  lineAddBytes(resultText, resultLen);
  lineAdd("...");
  lineEnd(ATTR_TEXT);
}

// /imagine <name> <prompt>: saved as assets/images/<name>.png, or under the next free name.
export function runImagine(): void {
  start("generate", JOB_IMAGE, restPtr(1), restLen(1), argPtr(0), argLen(0), argPtr(0), argLen(0));
}

// /imagine-edit <source> <instruction>: the host names the edited picture after the instruction.
export function runImagineEdit(): void {
  start("edit", JOB_EDIT, argPtr(0), argLen(0), restPtr(1), restLen(1), argPtr(0), argLen(0));
}

// /sfx <name> <prompt>: saved as assets/sounds/<name>.mp3, or under the next free name.
export function runSfx(): void {
  start("sound", JOB_SOUND, restPtr(1), restLen(1), argPtr(0), argLen(0), argPtr(0), argLen(0));
}

export function runProviderImage(): void {
  if (args() > 0) {
    logReply(imagine_set_provider(<i32>restPtr(0), restLen(0)), "");
  } else {
    takeText(imagine_get_provider());
    logTextWith("Image provider: ", resultText, resultLen, ATTR_TEXT);
  }
}

export function runModelImage(): void {
  if (args() > 0) {
    logReply(imagine_set_model(<i32>restPtr(0), restLen(0)), "");
  } else {
    takeText(imagine_get_model());
    logTextWith("Image model: ", resultText, resultLen, ATTR_TEXT);
  }
}

export function runProviderSfx(): void {
  if (args() > 0) {
    logReply(sfx_set_provider(<i32>restPtr(0), restLen(0)), "");
  } else {
    takeText(sfx_get_provider());
    logTextWith("SFX provider: ", resultText, resultLen, ATTR_TEXT);
  }
}

export function runModelSfx(): void {
  if (args() > 0) {
    logReply(sfx_set_model(<i32>restPtr(0), restLen(0)), "");
  } else {
    takeText(sfx_get_model());
    logTextWith("SFX model: ", resultText, resultLen, ATTR_TEXT);
  }
}
