// The agent console: the commands typed at the prompt, and what the agent answers, streamed into
// the log once a frame with the images it shows placed among the lines.

import {
  ATTR_ASIDE, ATTR_ECHO, ATTR_ERROR, ATTR_TEXT, COLUMNS,
  blankLines, clearLog, clearStatus, endStream, flushScroll, input, inputLen, isSecretLine, lineAdd,
  lineAddBytes, lineAddNumber, lineEnd, lineStart, logBytes, logLineCount, logText, logTextWith,
  rememberLine, rowHeight, rowOfLine, setStatus, streamBytes,
} from "./console";
import {
  assets_delete, assets_import, assets_list, assets_preview_push, image_transform, sys_export_mod, sys_import_mod,
  key_has_file, key_save, key_save_named, key_unlock, llm_backend_status,
  llm_btw_poll, llm_btw_result, llm_btw_send, llm_cancel, llm_clear, llm_get_model, llm_get_provider,
  llm_get_session_id, llm_is_busy, llm_poll, llm_preview_blit, llm_preview_clear_all, llm_preview_count,
  llm_preview_dims, llm_resolved_model, llm_result, llm_resume, llm_send, llm_session_info, llm_sessions,
  llm_set_model, llm_set_provider, llm_status_text, llm_todo_text, RESULT_CAP, resultLen, resultText, takeText,
} from "./privileged";
import { lineFrom, lineTo, nameIs, restFrom, restLength, splitWords, wordIs, wordLength, wordPtr, words } from "./words";
import { logWorkbenchHelp, runWorkbench } from "./workbench";

// An image is placed in a box this many columns of 16 pixels wide.
const PREVIEW_COLUMNS: i32 = 24;
const PREVIEW_WIDTH: f32 = 384;
const PREVIEW_MAX_ROWS: i32 = 10;
// An asset image has no size here: it gets this many rows.
const ASSET_PREVIEW_ROWS: i32 = 8;
// At most this many images are placed in one frame; the rest wait for the next.
const PREVIEWS_PER_FRAME: i32 = 4;

let asking = false; // an aside question's answer is still coming
// The aside answer's unfinished line, logged once its line feed or its end arrives.
const asideLine = memory.data(COLUMNS * 4);
let asideLen: i32 = 0;

export function greet(): void {
  logText("Quorvane console", 0x0f);
  logText("type /help for the commands; anything else goes to the agent", ATTR_TEXT);
  if (key_has_file() == 1) logText("Encrypted keys found: /unlock <password>", ATTR_TEXT);
}

// ─── Every frame ──────────────────────────────────────────────────────────────────────────────
export function agentFrame(): void {
  const state = llm_poll();
  if (state == 1 || state == 2) {
    takeText(llm_result());
    streamBytes(resultText, resultLen, ATTR_TEXT);
    // A finished reply is whole once a result no longer comes back full.
    if (state == 2 && resultLen < RESULT_CAP) endStream();
  }
  if (llm_is_busy() == 1) {
    takeText(llm_status_text());
    setStatus("working: ", resultText, resultLen);
  } else {
    clearStatus();
  }
  if (asking) asideFrame();
  placePreviews();
  flushScroll();
}

function asideFrame(): void {
  const state = llm_btw_poll();
  if (state != 1 && state != 2) return;
  takeText(llm_btw_result());
  for (let i = 0; i < resultLen; i++) {
    const b = load<u8>(resultText + <usize>i);
    if (b == 0x0a) {
      logAside();
    } else if (asideLen < COLUMNS * 4) {
      store<u8>(asideLine + <usize>(asideLen++), b);
    }
  }
  if (state == 2 && resultLen == 0) {
    if (asideLen > 0) logAside();
    asking = false;
  }
}

function logAside(): void {
  logTextWith("btw: ", asideLine, asideLen, ATTR_ASIDE);
  asideLen = 0;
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
function logResult(word: i64, attr: u8): void {
  takeText(word);
  logBytes(resultText, resultLen, attr);
}

function logHelp(): void {
  logText("commands:", ATTR_TEXT);
  logText("  /help  /clear  /echo <text>  /about", ATTR_TEXT);
  logText("  /new  /cancel  /sessions  /resume <id>  /session", ATTR_TEXT);
  logText("  /model [name]  /provider [word]  /status", ATTR_TEXT);
  logText("  /btw <question>  /show <path of a PNG in the mod>", ATTR_TEXT);
  logText("  /setkey [provider] <key> <password>  /unlock <password>", ATTR_TEXT);
  logText("  /import [category]  /assets [category]  /delasset <path>", ATTR_TEXT);
  logText("  /transform <in> <op> [json] [out]  /export [name]  /importmod [name]", ATTR_TEXT);
  logWorkbenchHelp();
  logText("anything else goes to the agent; the grave accent key opens and closes this console", ATTR_TEXT);
}

export function runLine(): void {
  splitWords();
  if (isSecretLine(input, inputLen)) {
    logText(wordIs(0, "/unlock") || wordIs(0, "unlock") ? "> /unlock [hidden]" : "> /setkey [hidden]", ATTR_ECHO);
    runSecret();
    return;
  }
  logTextWith("> ", input, inputLen, ATTR_ECHO);
  if (words == 0) return;
  rememberLine();
  const first = wordPtr(0);
  if (load<u8>(first) != 0x2f) {
    // The four words of the developer console still work bare; any other line is a message.
    if (words == 1 && (wordIs(0, "help") || wordIs(0, "clear") || wordIs(0, "about"))) runCommand(0);
    else if (wordIs(0, "echo")) runCommand(0);
    else sendMessage();
    return;
  }
  runCommand(1);
}

function sendMessage(): void {
  endStream();
  llm_send(<i32>(input + <usize>lineFrom), lineTo - lineFrom);
}

// The command whose name starts `skip` bytes into word 0.
function runCommand(skip: i32): void {
  const name = wordPtr(0) + <usize>skip;
  const nameLen = wordLength(0) - skip;
  const arg = restFrom(0);
  const argLen = restLength(0);
  if (nameIs(name, nameLen, "help")) {
    logHelp();
  } else if (nameIs(name, nameLen, "clear")) {
    clearLog();
    llm_preview_clear_all();
  } else if (nameIs(name, nameLen, "echo")) {
    logBytes(arg, argLen, ATTR_TEXT);
  } else if (nameIs(name, nameLen, "about")) {
    logText("Quorvane shell module: the agent console and the log", ATTR_TEXT);
  } else if (nameIs(name, nameLen, "cancel")) {
    llm_cancel();
    logText("Cancelling the running request.", ATTR_TEXT);
  } else if (nameIs(name, nameLen, "new")) {
    llm_clear();
    logText("New conversation started.", ATTR_TEXT);
  } else if (nameIs(name, nameLen, "sessions")) {
    endStream();
    llm_sessions();
  } else if (nameIs(name, nameLen, "resume")) {
    if (argLen == 0) {
      logText("Usage: /resume <id>", ATTR_ERROR);
    } else {
      endStream();
      llm_resume(<i32>arg, argLen);
    }
  } else if (nameIs(name, nameLen, "session")) {
    endStream();
    llm_session_info();
  } else if (nameIs(name, nameLen, "model")) {
    if (argLen > 0) {
      logResult(llm_set_model(<i32>arg, argLen), ATTR_TEXT);
    } else {
      takeText(llm_get_model());
      logTextWith("Model: ", resultText, resultLen, ATTR_TEXT);
    }
  } else if (nameIs(name, nameLen, "provider")) {
    if (argLen > 0) {
      logResult(llm_set_provider(<i32>arg, argLen), ATTR_TEXT);
    } else {
      takeText(llm_get_provider());
      logTextWith("Provider: ", resultText, resultLen, ATTR_TEXT);
    }
  } else if (nameIs(name, nameLen, "status")) {
    showStatus();
  } else if (nameIs(name, nameLen, "btw")) {
    if (argLen == 0) {
      logText("Usage: /btw <question>", ATTR_ERROR);
    } else {
      llm_btw_send(<i32>arg, argLen);
      asking = true;
      asideLen = 0;
    }
  } else if (nameIs(name, nameLen, "show")) {
    if (argLen == 0) logText("Usage: /show <path>", ATTR_ERROR);
    else if (assets_preview_push(<i32>arg, argLen) != 1)
      logTextWith("Cannot show (not a PNG file in this mod): ", arg, argLen, ATTR_ERROR);
  } else if (nameIs(name, nameLen, "export")) {
    logResult(sys_export_mod(<i32>arg, argLen), ATTR_TEXT);
  } else if (nameIs(name, nameLen, "importmod")) {
    logResult(sys_import_mod(<i32>arg, argLen), ATTR_TEXT);
  } else if (nameIs(name, nameLen, "import")) {
    if (takeText(assets_import(<i32>arg, argLen))) logTextWith("Imported ", resultText, resultLen, ATTR_TEXT);
    else logText("Nothing imported.", ATTR_TEXT);
  } else if (nameIs(name, nameLen, "assets")) {
    logResult(assets_list(<i32>arg, argLen), ATTR_TEXT);
  } else if (nameIs(name, nameLen, "delasset")) {
    if (argLen == 0) logText("Usage: /delasset <path>", ATTR_ERROR);
    else if (assets_delete(<i32>arg, argLen) == 0) logTextWith("Deleted ", arg, argLen, ATTR_TEXT);
    else logTextWith("Could not delete (see the log): ", arg, argLen, ATTR_ERROR);
  } else if (nameIs(name, nameLen, "transform")) {
    runTransform();
  } else if (!runWorkbench(name, nameLen)) {
    logTextWith("unknown command: ", wordPtr(0), wordLength(0), ATTR_ERROR);
    logText("type /help for the commands", ATTR_TEXT);
  }
}

// /transform <in> <op> [json] [out]: a JSON that opens with a bracket runs to its closing one,
// blanks and all; otherwise it is one word.
function runTransform(): void {
  if (words < 3) {
    logText("Usage: /transform <in> <op> [json] [out]", ATTR_ERROR);
    return;
  }
  const end = input + <usize>lineTo;
  let params = end;
  let paramsEnd = end;
  if (words > 3) {
    params = wordPtr(3);
    paramsEnd = jsonEnd(params, end);
  }
  let out = paramsEnd;
  while (out < end && load<u8>(out) == 0x20) out++;
  logResult(image_transform(<i32>wordPtr(1), wordLength(1), <i32>wordPtr(2), wordLength(2), <i32>params,
                            <i32>(paramsEnd - params), <i32>out, <i32>(end - out)), ATTR_TEXT);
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

// /setkey [provider] <key> <password> and /unlock <password>: the words go to the host and
// nowhere else.
function runSecret(): void {
  if (wordIs(0, "/unlock") || wordIs(0, "unlock")) {
    if (words != 2) {
      logText("Usage: /unlock <password>", ATTR_ERROR);
      return;
    }
    logResult(key_unlock(<i32>wordPtr(1), wordLength(1)), ATTR_TEXT);
    return;
  }
  if (words == 3) {
    logResult(key_save(<i32>wordPtr(1), wordLength(1), <i32>wordPtr(2), wordLength(2)), ATTR_TEXT);
  } else if (words == 4) {
    logResult(key_save_named(<i32>wordPtr(1), wordLength(1), <i32>wordPtr(2), wordLength(2), <i32>wordPtr(3),
                             wordLength(3)), ATTR_TEXT);
  } else {
    logText("Usage: /setkey [provider] <key> <password>", ATTR_ERROR);
  }
}

function showStatus(): void {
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
