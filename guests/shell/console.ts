// The console's log, prompt and status row, the text grid the host reads, and the panel drawn
// over the game.
//
// The panel takes 80 % of the logical height in 38 rows of H/38 (the rows the host places the
// agent's images on): rows 0-35 show the tail of the log, row 36 the status, row 37 the prompt.
// While the host keeps a band at the top for its "‹ Games" chip (the top safe-area inset it
// writes at 0x0180), the log starts on the first row below that band, so the chip covers no line.
// The log is a ring of 512 lines of UTF-8 text of at most 96 characters each; the grid at 0x8000
// holds single bytes, so it shows "?" for every other character. The prompt holds a line of up to
// 4096 characters and shows its tail when the line is wider than the row. Everything lives in
// static memory: the module allocates nothing after start.

import { llm_preview_scroll_notify } from "./privileged";

@external("env", "frame_submit")
declare function frame_submit(ptr: i32, len: i32): void;
@external("env", "window_size")
declare function window_size(out_ptr: i32): void;
@external("env", "measure_text")
declare function measure_text(font: i32, size: f32, ptr: i32, len: i32): f32;

// ─── Addresses the host writes or reads ───────────────────────────────────────────────────────
export const CONSOLE_FRACTION: usize = 0x002c; // f32, 0 closed .. 1 open
export const CONSOLE_STATE: usize = 0x003e;    // 0 shown at start, 1 open, 2 closed
const KEY_RING: usize = 0x0040;                // write index, read index, 190 bytes
const INSETS: usize = 0x0180;                  // f32 top, right, bottom, left, in logical units
const KEY_RING_CAP: u32 = 190;
const SELECTION: usize = 0x4100;               // takeConsoleSelection's text
const SELECTION_CAP: i32 = 0x3f00;
const GRID: usize = 0x8000;                    // u16 columns, rows, cursor column, cursor row, cells
const GRID_CELLS: usize = GRID + 8;
const CMDBUF: usize = 0xe00000;

// ─── Geometry ─────────────────────────────────────────────────────────────────────────────────
export const COLUMNS: i32 = 96;
export const ROWS: i32 = 38;
export const LOG_ROWS: i32 = 36;
const STATUS_ROW: i32 = 36;
const PROMPT_ROW: i32 = 37;
const PROMPT_LEN: i32 = 2; // "> "
// The characters of the line the prompt row shows: its tail, behind a "<" when the line is wider.
const VIEW_CHARS: i32 = COLUMNS - PROMPT_LEN - 1;
// A message to the agent may be long (a pasted error, a description of a game): the prompt holds
// this many characters, and says so rather than cutting a longer line.
export const INPUT_CHARS: i32 = 4096;
const PANEL_SHARE: f32 = 0.8;
// Nearly opaque: the log must read over a white frame, and a game's large title must not run
// through its lines.
const PANEL_ALPHA: f32 = 0.97;
// However large the top inset, half the log rows stay.
const MAX_BAND_ROWS: i32 = LOG_ROWS / 2;
// An entered line is echoed on at most this many rows, then its length is given.
const ECHO_ROWS: i32 = 3;

// Attribute bytes: high nibble background (0 none), low nibble foreground colour.
export const ATTR_TEXT: u8 = 0x07;
export const ATTR_ECHO: u8 = 0x0a;
export const ATTR_ASIDE: u8 = 0x0b;
export const ATTR_ERROR: u8 = 0x0c;
export const ATTR_STATUS: u8 = 0x0e;
export const ATTR_PROMPT: u8 = 0x0f;

// ─── The log ──────────────────────────────────────────────────────────────────────────────────
// Line n (counted from the last clear) lives in slot n % LOG_CAP while it is among the newest
// LOG_CAP lines.
const LOG_CAP: u32 = 512;
const LINE_BYTES: i32 = COLUMNS * 4;
const ringText = memory.data(<i32>LOG_CAP * LINE_BYTES);
const logLen = memory.data(<i32>LOG_CAP * 2);
const logChars = memory.data(<i32>LOG_CAP);
const logAttr = memory.data(<i32>LOG_CAP);
let lineCount: u32 = 0;
// The line that stands on row 0 (negative while the band is above the first line) when the host
// last heard of a scroll.
let shownOrigin: i32 = 0;
// The reply being streamed continues the newest line until anything else is logged.
let streamOpen = false;
// The rows kept free at the top for the host's chip, this frame.
let band: i32 = 0;

function slotOf(line: u32): usize {
  return <usize>(line % LOG_CAP);
}

function logRowsShown(): i32 {
  return LOG_ROWS - band;
}

function topLine(): u32 {
  const shown = <u32>logRowsShown();
  return lineCount > shown ? lineCount - shown : 0;
}

// The line on row 0, counting the band's rows above the first line shown.
function origin(): i32 {
  return <i32>topLine() - band;
}

// The top inset the host wrote for this frame, in rows of the panel; read once a frame, before
// anything is logged or drawn.
export function beginFrame(): void {
  let inset = load<f32>(INSETS);
  if (!(inset > 0) || inset > 1e30) inset = 0; // NaN and infinities as none
  let rows = <i32>Mathf.ceil(inset / rowHeight());
  if (rows > MAX_BAND_ROWS) rows = MAX_BAND_ROWS;
  band = rows;
}

// The number of log lines so far, and the grid row line n is shown on.
export function logLineCount(): u32 {
  return lineCount;
}
export function rowOfLine(line: u32): i32 {
  return band + <i32>(line - topLine());
}

// Tells the host how far the log moved since it last heard, so the images placed among the
// lines move with them: a new line at the foot, or the band appearing or going.
export function flushScroll(): void {
  const now = origin();
  if (now != shownOrigin) {
    llm_preview_scroll_notify(now - shownOrigin);
    shownOrigin = now;
  }
}

function newLine(attr: u8): void {
  const slot = slotOf(lineCount);
  store<u16>(logLen + slot * 2, 0);
  store<u8>(logChars + slot, 0);
  store<u8>(logAttr + slot, attr);
  lineCount++;
}

// Appends one character (its UTF-8 bytes) to the newest line, wrapping to a new one at COLUMNS.
function appendChar(ptr: usize, len: i32): void {
  let slot = slotOf(lineCount - 1);
  if (<i32>load<u8>(logChars + slot) >= COLUMNS) {
    newLine(load<u8>(logAttr + slot));
    slot = slotOf(lineCount - 1);
  }
  const at = <i32>load<u16>(logLen + slot * 2);
  memory.copy(ringText + slot * <usize>LINE_BYTES + <usize>at, ptr, <usize>len);
  store<u16>(logLen + slot * 2, <u16>(at + len));
  store<u8>(logChars + slot, load<u8>(logChars + slot) + 1);
}

// The length of the UTF-8 sequence that starts with byte b; 0 for a byte that starts none.
function sequenceLength(b: u32): i32 {
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b < 0xe0) return 2;
  if (b >= 0xe0 && b < 0xf0) return 3;
  if (b >= 0xf0 && b < 0xf5) return 4;
  return 0;
}

// Appends UTF-8 text to the newest line: a line feed starts a new line, a tab is a blank, other
// control characters and broken sequences are left out. Stops after `most` characters; returns
// the bytes it took.
function appendText(ptr: usize, len: i32, attr: u8, most: i32 = i32.MAX_VALUE): i32 {
  let i = 0;
  let taken = 0;
  while (i < len && taken < most) {
    const b = <u32>load<u8>(ptr + <usize>i);
    if (b == 0x0a) {
      newLine(attr);
      i++;
      continue;
    }
    if (b == 0x09) {
      store<u8>(charBuf, 0x20);
      appendChar(charBuf, 1);
      i++;
      taken++;
      continue;
    }
    const n = sequenceLength(b);
    if (n == 0 || b < 0x20 || b == 0x7f || i + n > len) {
      i++;
      continue;
    }
    let whole = true;
    for (let k = 1; k < n; k++) if ((<u32>load<u8>(ptr + <usize>(i + k)) & 0xc0) != 0x80) whole = false;
    if (!whole) {
      i++;
      continue;
    }
    appendChar(ptr + <usize>i, n);
    i += n;
    taken++;
  }
  return i;
}

const charBuf = memory.data(4);

// Logs UTF-8 text as new lines.
export function logBytes(ptr: usize, len: i32, attr: u8): void {
  streamOpen = false;
  newLine(attr);
  appendText(ptr, len, attr);
}

// Continues the reply being streamed, or starts it on a line of its own.
export function streamBytes(ptr: usize, len: i32, attr: u8): void {
  if (len <= 0) return;
  if (!streamOpen) newLine(attr);
  streamOpen = true;
  appendText(ptr, len, attr);
}

export function endStream(): void {
  streamOpen = false;
}

// Texts built from literals and copied results, one line at a time.
const lineBuf = memory.data(LINE_BYTES * 2);
let lineBufLen: i32 = 0;

export function lineStart(): void {
  lineBufLen = 0;
}

export function lineAddBytes(ptr: usize, len: i32): void {
  const room = LINE_BYTES * 2 - lineBufLen;
  const n = len < room ? len : room;
  if (n <= 0) return;
  memory.copy(lineBuf + <usize>lineBufLen, ptr, <usize>n);
  lineBufLen += n;
}

// A literal's characters as UTF-8 (the literals are in the Basic Multilingual Plane).
export function lineAdd(s: string): void {
  lineAddRange(s, 0, s.length);
}

// The literal's characters from `from` up to `to`.
export function lineAddRange(s: string, from: i32, to: i32): void {
  for (let i = from; i < to; i++) {
    const c = <u32>s.charCodeAt(i);
    if (c < 0x80) {
      store<u8>(charBuf, <u8>c);
      lineAddBytes(charBuf, 1);
    } else if (c < 0x800) {
      store<u8>(charBuf, <u8>(0xc0 | (c >> 6)));
      store<u8>(charBuf + 1, <u8>(0x80 | (c & 0x3f)));
      lineAddBytes(charBuf, 2);
    } else {
      store<u8>(charBuf, <u8>(0xe0 | (c >> 12)));
      store<u8>(charBuf + 1, <u8>(0x80 | ((c >> 6) & 0x3f)));
      store<u8>(charBuf + 2, <u8>(0x80 | (c & 0x3f)));
      lineAddBytes(charBuf, 3);
    }
  }
}

const digits = memory.data(10);

export function lineAddNumber(v: u32): void {
  let n = 0;
  do {
    store<u8>(digits + <usize>(9 - n), <u8>(0x30 + v % 10));
    v /= 10;
    n++;
  } while (v > 0);
  lineAddBytes(digits + <usize>(10 - n), n);
}

export function lineEnd(attr: u8): void {
  logBytes(lineBuf, lineBufLen, attr);
}

export function logText(s: string, attr: u8): void {
  lineStart();
  lineAdd(s);
  lineEnd(attr);
}

// A literal, then UTF-8 text of any length, as new lines.
export function logTextWith(s: string, ptr: usize, len: i32, attr: u8): void {
  lineStart();
  lineAdd(s);
  streamOpen = false;
  newLine(attr);
  appendText(lineBuf, lineBufLen, attr);
  appendText(ptr, len, attr);
}

// The entered line after "> ": its first rows, then how long it was when it needs more.
export function logEcho(ptr: usize, len: i32, chars: i32): void {
  const most = ECHO_ROWS * COLUMNS - PROMPT_LEN;
  lineStart();
  lineAdd("> ");
  streamOpen = false;
  newLine(ATTR_ECHO);
  appendText(lineBuf, lineBufLen, ATTR_ECHO);
  appendText(ptr, len, ATTR_ECHO, most);
  if (chars <= most) return;
  lineStart();
  lineAdd("  … (");
  lineAddNumber(<u32>chars);
  lineAdd(" characters in all)");
  lineEnd(ATTR_ECHO);
}

export function blankLines(n: i32): void {
  for (let i = 0; i < n; i++) logBytes(0, 0, ATTR_TEXT);
}

export function clearLog(): void {
  lineCount = 0;
  shownOrigin = origin();
  streamOpen = false;
}

// ─── The status row ───────────────────────────────────────────────────────────────────────────
const statusText = memory.data(LINE_BYTES);
let statusLen: i32 = 0;

// The status row is built once a frame from what runs: lineStart, lineAdd…, then setStatusLine.
export function setStatusLine(): void {
  statusLen = lineBufLen < LINE_BYTES ? lineBufLen : LINE_BYTES;
  // Never half a character at the end.
  while (statusLen > 0 && statusLen < lineBufLen && (load<u8>(lineBuf + <usize>statusLen) & 0xc0) == 0x80) statusLen--;
  memory.copy(statusText, lineBuf, <usize>statusLen);
}

export function lineLength(): i32 {
  return lineBufLen;
}

export function clearStatus(): void {
  statusLen = 0;
}

// ─── The prompt ───────────────────────────────────────────────────────────────────────────────
const INPUT_BYTES: i32 = INPUT_CHARS * 4;
export const input = memory.data(INPUT_BYTES);
export let inputLen: i32 = 0;
export let inputChars: i32 = 0;
// Set when a character did not fit, until the line is entered or emptied: such a line is not run,
// for it would run without its end.
export let inputOverflowed = false;
const lastCommand = memory.data(INPUT_BYTES);
let lastCommandLen: i32 = 0;
let lastCommandChars: i32 = 0;

function isWordAt(ptr: usize, len: i32, at: i32, word: string): bool {
  if (at + word.length > len) return false;
  for (let i = 0; i < word.length; i++) if (<i32>load<u8>(ptr + <usize>(at + i)) != word.charCodeAt(i)) return false;
  return at + word.length == len || load<u8>(ptr + <usize>(at + word.length)) == 0x20;
}

// A line whose first word takes a key or a password: it is masked while typed, echoed as
// "[hidden]" and never recalled.
export function isSecretLine(ptr: usize, len: i32): bool {
  let at = 0;
  while (at < len && load<u8>(ptr + <usize>at) == 0x20) at++;
  return isWordAt(ptr, len, at, "/setkey") || isWordAt(ptr, len, at, "/unlock") ||
         isWordAt(ptr, len, at, "setkey") || isWordAt(ptr, len, at, "unlock");
}

// Where the masking starts: after the first word.
function maskFrom(): i32 {
  if (!isSecretLine(input, inputLen)) return inputLen;
  let at = 0;
  while (at < inputLen && load<u8>(input + <usize>at) == 0x20) at++;
  while (at < inputLen && load<u8>(input + <usize>at) != 0x20) at++;
  return at;
}

export function rememberLine(): void {
  if (isSecretLine(input, inputLen)) return;
  memory.copy(lastCommand, input, <usize>inputLen);
  lastCommandLen = inputLen;
  lastCommandChars = inputChars;
}

function emptyInput(): void {
  inputLen = 0;
  inputChars = 0;
  inputOverflowed = false;
}

// A character that does not fit: the first one of a line says so.
function overflow(): void {
  if (inputOverflowed) return;
  inputOverflowed = true;
  lineStart();
  lineAdd("Line too long: the prompt holds ");
  lineAddNumber(<u32>INPUT_CHARS);
  lineAdd(" characters; the rest was not taken.");
  lineEnd(ATTR_ERROR);
}

function readKey(): i32 {
  const write = <u32>load<u8>(KEY_RING);
  const read = <u32>load<u8>(KEY_RING + 1);
  if (write == read || write >= KEY_RING_CAP || read >= KEY_RING_CAP) return -1;
  const b = <i32>load<u8>(KEY_RING + 2 + <usize>read);
  store<u8>(KEY_RING + 1, <u8>((read + 1) % KEY_RING_CAP));
  return b;
}

// Takes the typed keys; `run` gets each entered line (input, inputLen) before it is emptied.
// Continuation bytes still to come for the character being typed (-1: they are dropped); a
// character may straddle two frames' keys.
let pending: i32 = 0;

export function takeKeys(run: () => void): void {
  for (let guard = 0; guard < <i32>KEY_RING_CAP; guard++) {
    const b = readKey();
    if (b < 0) return;
    if (b >= 0x80) {
      if (b >= 0xc0) {
        pending = sequenceLength(<u32>b) - 1;
        if (pending < 0) {
          pending = -1; // not a character: dropped with its continuation bytes
          continue;
        }
        if (inputChars >= INPUT_CHARS || inputLen + pending + 1 > INPUT_BYTES) {
          pending = -1;
          overflow();
          continue;
        }
        store<u8>(input + <usize>(inputLen++), <u8>b);
        inputChars++;
      } else if (pending > 0) {
        store<u8>(input + <usize>(inputLen++), <u8>b);
        pending--;
      }
      continue;
    }
    pending = 0;
    if (b == 0x0a) {
      run();
      emptyInput();
    } else if (b == 0x08 || b == 0x7f) {
      // One character: its lead byte and any continuation bytes.
      while (inputLen > 0 && (load<u8>(input + <usize>(inputLen - 1)) & 0xc0) == 0x80) inputLen--;
      if (inputLen > 0) {
        inputLen--;
        inputChars--;
      }
    } else if (b == 0x1b) {
      emptyInput();
    } else if (b == 0x01) {
      memory.copy(input, lastCommand, <usize>lastCommandLen);
      inputLen = lastCommandLen;
      inputChars = lastCommandChars;
      inputOverflowed = false;
    } else if (b >= 0x20 && b < 0x7f) {
      if (inputChars < INPUT_CHARS) {
        store<u8>(input + <usize>(inputLen++), <u8>b);
        inputChars++;
      } else {
        overflow();
      }
    }
  }
}

// The part of the line the prompt row shows: from byte `viewFrom`, behind a "<" when the line
// starts further left.
let viewFrom: i32 = 0;
let viewChars: i32 = 0;

function placeView(): void {
  viewFrom = inputLen;
  viewChars = 0;
  const room = inputChars > VIEW_CHARS ? VIEW_CHARS - 1 : VIEW_CHARS;
  while (viewFrom > 0 && viewChars < room) {
    viewFrom--;
    while (viewFrom > 0 && (load<u8>(input + <usize>viewFrom) & 0xc0) == 0x80) viewFrom--;
    viewChars++;
  }
}

// The prompt row as shown: "> ", the marker, then the shown part of the line with a secret's
// characters as stars. Its length in bytes.
const promptBuf = memory.data(PROMPT_LEN + 1 + VIEW_CHARS * 4);

function promptRow(): i32 {
  placeView();
  store<u8>(promptBuf, 0x3e);
  store<u8>(promptBuf + 1, 0x20);
  let n = PROMPT_LEN;
  if (viewFrom > 0) store<u8>(promptBuf + <usize>(n++), 0x3c);
  const mask = maskFrom();
  for (let i = viewFrom; i < inputLen; i++) {
    const b = load<u8>(input + <usize>i);
    if (i < mask) store<u8>(promptBuf + <usize>(n++), b);
    else if ((b & 0xc0) != 0x80) store<u8>(promptBuf + <usize>(n++), 0x2a);
  }
  return n;
}

// ─── The grid in guest memory ─────────────────────────────────────────────────────────────────
// Writes one row from UTF-8 text: one cell per character, "?" for all but printable ASCII.
function gridRow(r: i32, ptr: usize, len: i32, attr: u8): void {
  const row = GRID_CELLS + <usize>(r * COLUMNS * 2);
  let c = 0;
  let i = 0;
  while (i < len && c < COLUMNS) {
    const b = <u32>load<u8>(ptr + <usize>i);
    let n = sequenceLength(b);
    if (n == 0) n = 1;
    const ch: u8 = b >= 0x20 && b < 0x7f ? <u8>b : 0x3f;
    store<u8>(row + <usize>(c * 2), ch);
    store<u8>(row + <usize>(c * 2 + 1), attr);
    c++;
    i += n;
  }
  for (; c < COLUMNS; c++) {
    store<u8>(row + <usize>(c * 2), 0x20);
    store<u8>(row + <usize>(c * 2 + 1), attr);
  }
}

export function writeGrid(): void {
  const promptLen = promptRow();
  store<u16>(GRID, <u16>COLUMNS);
  store<u16>(GRID + 2, <u16>ROWS);
  store<u16>(GRID + 4, <u16>(PROMPT_LEN + (viewFrom > 0 ? 1 : 0) + viewChars));
  store<u16>(GRID + 6, <u16>PROMPT_ROW);
  for (let r = 0; r < band; r++) gridRow(r, 0, 0, ATTR_TEXT);
  const top = topLine();
  for (let r = band; r < LOG_ROWS; r++) {
    const line = top + <u32>(r - band);
    if (line < lineCount) {
      const slot = slotOf(line);
      gridRow(r, ringText + slot * <usize>LINE_BYTES, <i32>load<u16>(logLen + slot * 2), load<u8>(logAttr + slot));
    } else {
      gridRow(r, 0, 0, ATTR_TEXT);
    }
  }
  gridRow(STATUS_ROW, statusText, statusLen, ATTR_STATUS);
  gridRow(PROMPT_ROW, promptBuf, promptLen, ATTR_PROMPT);
}

// The console's text for a copy: the log lines it shows, one per line, at the result area.
export function selectionText(): i32 {
  let n = 0;
  for (let line = topLine(); line < lineCount; line++) {
    const slot = slotOf(line);
    const len = <i32>load<u16>(logLen + slot * 2);
    if (n + len + 1 > SELECTION_CAP) break;
    if (n > 0) store<u8>(SELECTION + <usize>(n++), 0x0a);
    memory.copy(SELECTION + <usize>n, ringText + slot * <usize>LINE_BYTES, <usize>len);
    n += len;
  }
  return n;
}

// ─── Drawing ──────────────────────────────────────────────────────────────────────────────────
const MAX_RECORDS: i32 = 128;
const RECORD: usize = 64;
const TEXT_AREA: usize = CMDBUF + 4 + <usize>(MAX_RECORDS + 1) * RECORD;
let records: i32 = 0;
let textEnd: usize = TEXT_AREA;

function record(op: u8): usize {
  if (records >= MAX_RECORDS) return 0;
  const p = CMDBUF + 4 + <usize>records * RECORD;
  memory.fill(p, 0, RECORD);
  store<u8>(p, op);
  records++;
  store<u8>(p + RECORD, 0);
  return p;
}

// Colours are sRGB values (0xRRGGBB); the renderer blends in linear light.
function linear(rgb: u32, shift: u32): f32 {
  const c = <f32>((rgb >> shift) & 0xff) / 255;
  return c <= 0.04045 ? c / 12.92 : Mathf.pow((c + 0.055) / 1.055, 2.4);
}

function storeColour(p: usize, at: usize, rgb: u32, a: f32): void {
  store<f32>(p + at, linear(rgb, 16));
  store<f32>(p + at + 4, linear(rgb, 8));
  store<f32>(p + at + 8, linear(rgb, 0));
  store<f32>(p + at + 12, a);
}

function rect(x: f32, y: f32, w: f32, h: f32, rgb: u32, a: f32): void {
  const p = record(0x11);
  if (p == 0) return;
  store<f32>(p, x, 4); store<f32>(p, y, 8); store<f32>(p, w, 12); store<f32>(p, h, 16);
  storeColour(p, 20, rgb, a);
  store<u8>(p, 1, 36);
}

function colourOf(attr: u8): u32 {
  const fg = attr & 0x0f;
  if (fg == 0x0a) return 0x7ee787;
  if (fg == 0x0b) return 0x79c0ff;
  if (fg == 0x0c) return 0xff7b72;
  if (fg == 0x0e) return 0xe3b341;
  if (fg == 0x0f) return 0xffffff;
  return 0xd0d7de;
}

// Copies len bytes into the buffer's text area and draws them.
function text(src: usize, len: i32, x: f32, y: f32, size: f32, attr: u8): void {
  if (len <= 0) return;
  const p = record(0x12);
  if (p == 0) return;
  const at = textEnd;
  memory.copy(at, src, <usize>len);
  textEnd += <usize>len;
  store<f32>(p, x, 8); store<f32>(p, y, 12); store<f32>(p, size, 16);
  storeColour(p, 20, colourOf(attr), 1.0);
  store<u32>(p, <u32>(at - CMDBUF), 36);
  store<u32>(p, <u32>len, 40);
}

const sizeRecord = memory.data(16); // window_size's record

// The logical height of the surface; 800 when the host gives none.
export function surfaceHeight(): f32 {
  window_size(<i32>sizeRecord);
  const height = <f32>load<u32>(sizeRecord + 4);
  return height >= 1 ? height : 800;
}

export function rowHeight(): f32 {
  return surfaceHeight() * PANEL_SHARE / <f32>ROWS;
}

export function drawConsole(fraction: f32, frames: u32): void {
  window_size(<i32>sizeRecord);
  let width = <f32>load<u32>(sizeRecord);
  if (!(width >= 1)) width = 1280;
  let height = <f32>load<u32>(sizeRecord + 4);
  if (!(height >= 1)) height = 800;
  const panelH = height * PANEL_SHARE;
  const rowH = panelH / <f32>ROWS;
  const size = Mathf.floor(rowH * 0.8);
  const pad: f32 = 10;
  const top: f32 = -(1 - fraction) * panelH;

  store<u16>(CMDBUF, 0x5156);
  store<u16>(CMDBUF + 2, 1);
  records = 0;
  textEnd = TEXT_AREA;
  store<u8>(CMDBUF + 4, 0);

  rect(0, top, width, panelH, 0x0d1117, PANEL_ALPHA);
  rect(0, top + panelH - 2, width, 2, 0x3fb950, 0.9);
  const inset = (rowH - size) / 2;
  const firstLine = topLine();
  for (let r = band; r < LOG_ROWS; r++) {
    const line = firstLine + <u32>(r - band);
    if (line >= lineCount) break;
    const slot = slotOf(line);
    text(ringText + slot * <usize>LINE_BYTES, <i32>load<u16>(logLen + slot * 2), pad, top + <f32>r * rowH + inset, size,
         load<u8>(logAttr + slot));
  }
  text(statusText, statusLen, pad, top + <f32>STATUS_ROW * rowH + inset, size, ATTR_STATUS);

  // The prompt as typed, with a secret's characters drawn as stars.
  const n = promptRow();
  const y = top + <f32>PROMPT_ROW * rowH + inset;
  text(promptBuf, n, pad, y, size, ATTR_PROMPT);
  if ((frames / 30) % 2 == 0) {
    const x = pad + measure_text(0, size, <i32>promptBuf, n);
    rect(x + 1, y, 2, size, 0xe6f2e6, 0.9);
  }
  frame_submit(<i32>CMDBUF, <i32>(textEnd - CMDBUF));
}
