// The agent's side of the console: what the agent answers, streamed into the log once a frame
// with the images it shows placed among the lines, the status row while it works, and the
// commands that talk to it (sessions, model and provider, aside questions, keys, asset images).

import {
  ATTR_ASIDE, ATTR_ERROR, ATTR_TEXT, COLUMNS,
  blankLines, clearLog, clearStatus, endStream, flushScroll, input, lineAdd, lineAddBytes, lineAddNumber, lineEnd,
  lineLength, lineStart, logBytes, logLineCount, logText, logTextWith, rowHeight, rowOfLine, setStatusLine,
  streamBytes,
} from "./console";
import { generationStatus } from "./generation";
import {
  assets_delete, assets_import, assets_list, assets_preview_push, image_transform, sys_export_mod, sys_import_mod,
  key_has_file, key_run_entry, llm_backend_status,
  llm_btw_poll, llm_btw_result, llm_btw_send, llm_cancel, llm_clear, llm_get_model, llm_get_provider,
  llm_get_session_id, llm_is_busy, llm_poll, llm_preview_blit, llm_preview_clear_all, llm_preview_count,
  llm_preview_dims, llm_resolved_model, llm_result, llm_resume, llm_send, llm_session_info, llm_sessions,
  llm_set_model, llm_set_provider, llm_status_text, llm_todo_text, resultLen, resultText, takeText,
} from "./privileged";
import { logReply, showUsage } from "./replies";
import { argLen, argPtr, args, lineFrom, lineTo, restLen, restPtr } from "./words";

// An image is placed in a box this many columns of 16 pixels wide.
const PREVIEW_COLUMNS: i32 = 24;
const PREVIEW_WIDTH: f32 = 384;
const PREVIEW_MAX_ROWS: i32 = 10;
// An asset image has no size here: it gets this many rows.
const ASSET_PREVIEW_ROWS: i32 = 8;
// At most this many images are placed in one frame; the rest wait for the next.
const PREVIEWS_PER_FRAME: i32 = 4;
// A finished reply's rest is taken in at most this many results in one frame (16 KiB each); what
// is left waits for the next frame.
const TAKES_PER_FRAME: i32 = 8;

let asking = false; // an aside question's answer is still coming
// The aside answer's unfinished line, logged once its line feed or its end arrives, or in pieces
// of at most this many bytes when it runs longer.
const ASIDE_LINE_BYTES: i32 = COLUMNS * 4;
const asideLine = memory.data(ASIDE_LINE_BYTES);
let asideLen: i32 = 0;

export function greet(): void {
  logText("Quorvane console", 0x0f);
  logText("type /help for the commands; anything else goes to the agent", ATTR_TEXT);
  if (key_has_file() == 1) logText("Encrypted keys found: /unlock <password>", ATTR_TEXT);
}

// ─── Every frame ──────────────────────────────────────────────────────────────────────────────
export function agentFrame(): void {
  streamFrame();
  statusFrame();
  if (asking) asideFrame();
  placePreviews();
  flushScroll();
}

// The host hands a long reply over in pieces cut at a character boundary, so a piece's length
// says nothing about the end: a reply is over when the poll says the turn finished and a take
// finds nothing left.
function streamFrame(): void {
  const state = llm_poll();
  if (state != 1 && state != 2) return;
  for (let n = 0; n < TAKES_PER_FRAME; n++) {
    takeText(llm_result());
    if (resultLen > 0) {
      streamBytes(resultText, resultLen, ATTR_TEXT);
    } else {
      if (state == 2) endStream();
      return;
    }
    // While the reply runs, what arrives later waits for the next frame.
    if (state == 1) return;
  }
}

// "working: …" while the agent runs, and what the generation job makes.
function statusFrame(): void {
  lineStart();
  if (llm_is_busy() == 1) {
    takeText(llm_status_text());
    lineAdd("working: ");
    lineAddBytes(resultText, resultLen);
  }
  generationStatus(lineLength() > 0);
  if (lineLength() > 0) setStatusLine();
  else clearStatus();
}

function asideFrame(): void {
  const state = llm_btw_poll();
  if (state != 1 && state != 2) return;
  takeText(llm_btw_result());
  for (let i = 0; i < resultLen; i++) {
    const b = load<u8>(resultText + <usize>i);
    if (b == 0x0a) {
      logAside(asideLen);
      continue;
    }
    // A line longer than the buffer goes out in pieces, each ending on a whole character.
    if (asideLen == ASIDE_LINE_BYTES) logAside(wholeCharacters(asideLine, asideLen));
    store<u8>(asideLine + <usize>(asideLen++), b);
  }
  if (state == 2 && resultLen == 0) {
    if (asideLen > 0) logAside(asideLen);
    asking = false;
  }
}

// The bytes of `len` that end on a whole character.
function wholeCharacters(ptr: usize, len: i32): i32 {
  let end = len;
  while (end > 0 && (load<u8>(ptr + <usize>(end - 1)) & 0xc0) == 0x80) end--;
  if (end == 0) return len;
  const lead = <u32>load<u8>(ptr + <usize>(end - 1));
  const need = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  return len - (end - 1) >= need ? len : end - 1;
}

// Logs the first `len` bytes of the aside line and keeps the rest for the next piece.
function logAside(len: i32): void {
  logTextWith("btw: ", asideLine, len, ATTR_ASIDE);
  memory.copy(asideLine, asideLine + <usize>len, <usize>(asideLen - len));
  asideLen -= len;
}

// Each waiting image: a caption, blank rows it covers, and its place handed to the host.
function placePreviews(): void {
  for (let n = 0; n < PREVIEWS_PER_FRAME && llm_preview_count() > 0; n++) {
    const dims = llm_preview_dims();
    const width = <u32>(<u64>dims >> 32);
    const height = <u32>(dims & 0xffffffff);
    let rows = ASSET_PREVIEW_ROWS;
    lineStart();
    if (dims == 0) {
      lineAdd("[image]");
    } else {
      lineAdd("[image ");
      lineAddNumber(width);
      lineAdd("\u00d7");
      lineAddNumber(height);
      lineAdd("]");
      rows = previewRows(width, height);
    }
    lineEnd(ATTR_TEXT);
    const first = logLineCount();
    blankLines(rows);
    // The host hears of this scroll first, so the row given is where the blank lines stand now.
    flushScroll();
    if (llm_preview_blit(rowOfLine(first), rows, PREVIEW_COLUMNS) == 0) break;
  }
}

// The rows an image takes at the preview width, 1 to 10.
function previewRows(width: u32, height: u32): i32 {
  if (width == 0) return 1;
  const tall = <f32>height * PREVIEW_WIDTH / <f32>width;
  let rows = <i32>Mathf.ceil(tall / rowHeight());
  if (rows < 1) rows = 1;
  if (rows > PREVIEW_MAX_ROWS) rows = PREVIEW_MAX_ROWS;
  return rows;
}

// ─── Commands ─────────────────────────────────────────────────────────────────────────────────
// A line that is no command: the whole of it, without its surrounding blanks.
export function sendMessage(): void {
  endStream();
  llm_send(<i32>(input + <usize>lineFrom), lineTo - lineFrom);
}

export function runClear(): void {
  clearLog();
  llm_preview_clear_all();
}

export function runEcho(): void {
  logBytes(restPtr(0), restLen(0), ATTR_TEXT);
}

export function runAbout(): void {
  logText("Quorvane shell module: the agent console and the log", ATTR_TEXT);
}

export function runCancel(): void {
  llm_cancel();
  logText("Cancelling the running request.", ATTR_TEXT);
}

export function runNew(): void {
  llm_clear();
  logText("New conversation started.", ATTR_TEXT);
}

export function runSessions(): void {
  endStream();
  llm_sessions();
}

export function runResume(): void {
  endStream();
  llm_resume(<i32>restPtr(0), restLen(0));
}

export function runSession(): void {
  endStream();
  llm_session_info();
}

export function runModel(): void {
  if (args() > 0) {
    logReply(llm_set_model(<i32>restPtr(0), restLen(0)), "");
  } else {
    takeText(llm_get_model());
    logTextWith("Model: ", resultText, resultLen, ATTR_TEXT);
  }
}

export function runProvider(): void {
  if (args() > 0) {
    logReply(llm_set_provider(<i32>restPtr(0), restLen(0)), "");
  } else {
    takeText(llm_get_provider());
    logTextWith("Provider: ", resultText, resultLen, ATTR_TEXT);
  }
}

export function runBtw(): void {
  llm_btw_send(<i32>restPtr(0), restLen(0));
  asking = true;
  asideLen = 0;
}

export function runShow(): void {
  if (assets_preview_push(<i32>restPtr(0), restLen(0)) != 1)
    logTextWith("Cannot show (not a PNG file in this mod): ", restPtr(0), restLen(0), ATTR_ERROR);
}

export function runExport(): void {
  logReply(sys_export_mod(<i32>restPtr(0), restLen(0)), "");
}

export function runImportMod(): void {
  logReply(sys_import_mod(<i32>restPtr(0), restLen(0)), "");
}

export function runImport(): void {
  if (takeText(assets_import(<i32>restPtr(0), restLen(0)))) logTextWith("Imported ", resultText, resultLen, ATTR_TEXT);
  else logText("Nothing imported.", ATTR_TEXT);
}

export function runAssets(): void {
  logReply(assets_list(<i32>restPtr(0), restLen(0)), "");
}

export function runDelAsset(): void {
  const path = restPtr(0);
  const length = restLen(0);
  if (assets_delete(<i32>path, length) == 0) logTextWith("Deleted ", path, length, ATTR_TEXT);
  else logTextWith("Could not delete (see the log): ", path, length, ATTR_ERROR);
}

// /transform <in> <op> [json] [out]: a JSON that opens with a bracket runs to its closing one,
// blanks and all; otherwise it is one word.
export function runTransform(): void {
  const end = input + <usize>lineTo;
  let params = end;
  let paramsEnd = end;
  if (args() > 2) {
    params = argPtr(2);
    paramsEnd = jsonEnd(params, end);
  }
  let out = paramsEnd;
  while (out < end && load<u8>(out) == 0x20) out++;
  logReply(image_transform(<i32>argPtr(0), argLen(0), <i32>argPtr(1), argLen(1), <i32>params,
                           <i32>(paramsEnd - params), <i32>out, <i32>(end - out)), "");
}

// Where the JSON text starting at `from` ends: after the bracket that closes its first one
// (brackets inside strings do not count), or at the first blank when it opens with none.
function jsonEnd(from: usize, end: usize): usize {
  const first = load<u8>(from);
  let p = from;
  if (first != 0x7b && first != 0x5b) {
    while (p < end && load<u8>(p) != 0x20) p++;
    return p;
  }
  let depth = 0;
  let quoted = false;
  while (p < end) {
    const b = load<u8>(p++);
    if (quoted) {
      if (b == 0x5c) p++;
      else if (b == 0x22) quoted = false;
    } else if (b == 0x22) {
      quoted = true;
    } else if (b == 0x7b || b == 0x5b) {
      depth++;
    } else if (b == 0x7d || b == 0x5d) {
      if (--depth == 0) return p;
    }
  }
  return end;
}

// /setkey [provider] <key> <password> and /unlock <password>: the host kept the words as they were
// typed and runs the line; this module only ever held a "*" for each of their characters. A line
// the prompt cut is dropped unrun (`run` false).
export function runKeyLine(run: bool): void {
  const word = key_run_entry(run ? 1 : 0);
  if (run) logReply(word, "");
}

export function runStatus(): void {
  takeText(llm_get_provider());
  logTextWith("provider: ", resultText, resultLen, ATTR_TEXT);
  takeText(llm_get_model());
  lineStart();
  lineAdd("model: ");
  lineAddBytes(resultText, resultLen);
  takeText(llm_resolved_model());
  if (resultLen > 0) {
    lineAdd(" (last used: ");
    lineAddBytes(resultText, resultLen);
    lineAdd(")");
  }
  lineEnd(ATTR_TEXT);
  takeText(llm_get_session_id());
  logTextWith("session: ", resultText, resultLen, ATTR_TEXT);
  const backends = llm_backend_status();
  lineStart();
  lineAdd("Anthropic key: ");
  lineAdd(backends & 1 ? "set" : "not set");
  lineAdd(", claude CLI: ");
  lineAdd(backends & 2 ? "found" : "not found");
  lineAdd(", codex CLI: ");
  lineAdd(backends & 4 ? "found" : "not found");
  lineAdd(", gemini CLI: ");
  lineAdd(backends & 8 ? "found" : "not found");
  lineEnd(ATTR_TEXT);
  if (llm_is_busy() == 1) {
    takeText(llm_status_text());
    logTextWith("agent: working: ", resultText, resultLen, ATTR_TEXT);
  } else {
    logText("agent: idle", ATTR_TEXT);
  }
  takeText(llm_todo_text());
  if (resultLen > 0) logBytes(resultText, resultLen, ATTR_TEXT);
}
