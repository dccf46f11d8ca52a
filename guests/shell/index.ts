// The shell module: the developer console over the running game.
//
// It keeps a short log and the line being typed, mirrors both into the console text grid at
// 0x8000 (which the host's console commands read), and while the console is open draws a
// translucent panel with the same text over the game. Everything lives in static memory: the
// module allocates nothing after start, so its data never grows towards the command buffer at
// 0xE00000 or the mods above 16 MiB.

@external("env", "frame_submit")
declare function frame_submit(ptr: i32, len: i32): void;
@external("env", "window_size")
declare function window_size(out_ptr: i32): void;
@external("env", "measure_text")
declare function measure_text(font: i32, size: f32, ptr: i32, len: i32): f32;

// ─── Addresses the host writes or reads ───────────────────────────────────────────────────────
const CONSOLE_FRACTION: usize = 0x002c; // f32, 0 closed .. 1 open
const CONSOLE_STATE: usize = 0x003e;    // 0 shown at start, 1 open, 2 closed
const KEY_RING: usize = 0x0040;         // write index, read index, 190 bytes
const KEY_RING_CAP: u32 = 190;
const SELECTION: usize = 0x4100;        // takeConsoleSelection's text
const SELECTION_CAP: i32 = 0x3f00;
const GRID: usize = 0x8000;             // u16 columns, rows, cursor column, cursor row, cells
const GRID_CELLS: usize = GRID + 8;
const CMDBUF: usize = 0xe00000;

// ─── The grid ─────────────────────────────────────────────────────────────────────────────────
const COLUMNS: i32 = 96;
const ROWS: i32 = 24;
const LOG_ROWS: i32 = ROWS - 1; // the last row is the prompt
const PROMPT_LEN: i32 = 2;      // "> "
const INPUT_CAP: i32 = COLUMNS - PROMPT_LEN - 1;

// Attribute bytes: high nibble background (0 none), low nibble foreground colour.
const ATTR_TEXT: u8 = 0x07;
const ATTR_ECHO: u8 = 0x0a;
const ATTR_ERROR: u8 = 0x0c;
const ATTR_PROMPT: u8 = 0x0f;

// ─── The log: a ring of lines of at most COLUMNS bytes ────────────────────────────────────────
const LOG_CAP: i32 = 128;
const logText = memory.data(LOG_CAP * COLUMNS);
const logLen = memory.data(LOG_CAP);
const logAttr = memory.data(LOG_CAP);
let logFirst: i32 = 0; // oldest line's slot
let logCount: i32 = 0;

const input = memory.data(COLUMNS);
let inputLen: i32 = 0;
const lastCommand = memory.data(COLUMNS);
let lastCommandLen: i32 = 0;
let frames: u32 = 0;

const scratch = memory.data(16); // window_size's record

function logSlot(i: i32): i32 {
  return (logFirst + i) % LOG_CAP;
}

function pushLine(ptr: usize, len: i32, attr: u8): void {
  if (len > COLUMNS) len = COLUMNS;
  let slot: i32;
  if (logCount < LOG_CAP) {
    slot = logSlot(logCount);
    logCount++;
  } else {
    slot = logFirst;
    logFirst = (logFirst + 1) % LOG_CAP;
  }
  memory.copy(logText + <usize>(slot * COLUMNS), ptr, <usize>len);
  store<u8>(logLen + <usize>slot, <u8>len);
  store<u8>(logAttr + <usize>slot, attr);
}

// Lines from string literals: ASCII only, so one byte per UTF-16 unit.
const lineBuf = memory.data(COLUMNS);

function pushText(s: string, attr: u8): void {
  let n = s.length;
  if (n > COLUMNS) n = COLUMNS;
  for (let i = 0; i < n; i++) {
    const c = s.charCodeAt(i);
    store<u8>(lineBuf + <usize>i, c < 0x20 || c > 0x7e ? 0x3f : <u8>c);
  }
  pushLine(lineBuf, n, attr);
}

// A literal followed by bytes from memory, cut to one line.
function pushTextWith(s: string, ptr: usize, len: i32, attr: u8): void {
  let n = 0;
  for (let i = 0; i < s.length && n < COLUMNS; i++) store<u8>(lineBuf + <usize>(n++), <u8>s.charCodeAt(i));
  for (let i = 0; i < len && n < COLUMNS; i++) store<u8>(lineBuf + <usize>(n++), load<u8>(ptr + <usize>i));
  pushLine(lineBuf, n, attr);
}

// ─── Commands ─────────────────────────────────────────────────────────────────────────────────
function wordIs(ptr: usize, len: i32, word: string): bool {
  if (len != word.length) return false;
  for (let i = 0; i < len; i++) if (<i32>load<u8>(ptr + <usize>i) != word.charCodeAt(i)) return false;
  return true;
}

function runCommand(): void {
  let start = 0;
  while (start < inputLen && load<u8>(input + <usize>start) == 0x20) start++;
  let end = inputLen;
  while (end > start && load<u8>(input + <usize>(end - 1)) == 0x20) end--;
  pushTextWith("> ", input, inputLen, ATTR_ECHO);
  if (end == start) return;
  memory.copy(lastCommand, input, <usize>inputLen);
  lastCommandLen = inputLen;

  const cmd = input + <usize>start;
  let wordEnd = start;
  while (wordEnd < end && load<u8>(input + <usize>wordEnd) != 0x20) wordEnd++;
  const wordLen = wordEnd - start;
  let rest = wordEnd;
  while (rest < end && load<u8>(input + <usize>rest) == 0x20) rest++;

  if (wordIs(cmd, wordLen, "help")) {
    pushText("commands: help, clear, echo <text>, about", ATTR_TEXT);
    pushText("the grave accent key opens and closes this console", ATTR_TEXT);
  } else if (wordIs(cmd, wordLen, "clear")) {
    logFirst = 0;
    logCount = 0;
  } else if (wordIs(cmd, wordLen, "echo")) {
    pushLine(input + <usize>rest, end - rest, ATTR_TEXT);
  } else if (wordIs(cmd, wordLen, "about")) {
    pushText("Quorvane shell module: console and log", ATTR_TEXT);
  } else {
    pushTextWith("unknown command: ", cmd, wordLen, ATTR_ERROR);
  }
}

function readKey(): i32 {
  const write = <u32>load<u8>(KEY_RING);
  const read = <u32>load<u8>(KEY_RING + 1);
  if (write == read || write >= KEY_RING_CAP || read >= KEY_RING_CAP) return -1;
  const b = <i32>load<u8>(KEY_RING + 2 + <usize>read);
  store<u8>(KEY_RING + 1, <u8>((read + 1) % KEY_RING_CAP));
  return b;
}

function takeKeys(): void {
  for (let guard = 0; guard < <i32>KEY_RING_CAP; guard++) {
    const b = readKey();
    if (b < 0) return;
    if (b >= 0x80) {
      // The grid holds single bytes: a multi-byte character becomes one '?'.
      if (b >= 0xc0) {
        if (inputLen < INPUT_CAP) store<u8>(input + <usize>(inputLen++), 0x3f);
      }
      continue;
    }
    if (b == 0x0a) {
      runCommand();
      inputLen = 0;
    } else if (b == 0x08 || b == 0x7f) {
      if (inputLen > 0) inputLen--;
    } else if (b == 0x1b) {
      inputLen = 0;
    } else if (b == 0x01) {
      memory.copy(input, lastCommand, <usize>lastCommandLen);
      inputLen = lastCommandLen;
    } else if (b >= 0x20 && b < 0x7f) {
      if (inputLen < INPUT_CAP) store<u8>(input + <usize>(inputLen++), <u8>b);
    }
  }
}

// ─── The grid in guest memory ─────────────────────────────────────────────────────────────────
function firstShownLine(): i32 {
  return logCount > LOG_ROWS ? logCount - LOG_ROWS : 0;
}

function writeGrid(): void {
  store<u16>(GRID, <u16>COLUMNS);
  store<u16>(GRID + 2, <u16>ROWS);
  store<u16>(GRID + 4, <u16>(PROMPT_LEN + inputLen));
  store<u16>(GRID + 6, <u16>(ROWS - 1));
  const first = firstShownLine();
  for (let r = 0; r < ROWS; r++) {
    const row = GRID_CELLS + <usize>(r * COLUMNS * 2);
    let src: usize = 0;
    let len = 0;
    let attr = ATTR_TEXT;
    if (r < LOG_ROWS) {
      const i = first + r;
      if (i < logCount) {
        const slot = logSlot(i);
        src = logText + <usize>(slot * COLUMNS);
        len = <i32>load<u8>(logLen + <usize>slot);
        attr = load<u8>(logAttr + <usize>slot);
      }
    } else {
      attr = ATTR_PROMPT;
    }
    for (let c = 0; c < COLUMNS; c++) {
      let ch: u8 = 0x20;
      if (r == ROWS - 1) {
        if (c == 0) ch = 0x3e;
        else if (c >= PROMPT_LEN && c - PROMPT_LEN < inputLen) ch = load<u8>(input + <usize>(c - PROMPT_LEN));
      } else if (c < len) {
        ch = load<u8>(src + <usize>c);
      }
      store<u8>(row + <usize>(c * 2), ch);
      store<u8>(row + <usize>(c * 2 + 1), attr);
    }
  }
}

// ─── Drawing ──────────────────────────────────────────────────────────────────────────────────
const MAX_RECORDS: i32 = 64;
const RECORD: usize = 64;
const TEXT_AREA: usize = CMDBUF + 4 + <usize>(MAX_RECORDS + 1) * RECORD;
const LINE_H: f32 = 20;
const FONT_SIZE: f32 = 16;
const PAD: f32 = 10;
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

// Copies len bytes into the buffer's text area and returns where they went.
function text(src: usize, len: i32, x: f32, y: f32, attr: u8): void {
  if (len <= 0) return;
  const at = textEnd;
  memory.copy(at, src, <usize>len);
  textEnd += <usize>len;
  const p = record(0x12);
  if (p == 0) return;
  store<f32>(p, x, 8); store<f32>(p, y, 12); store<f32>(p, FONT_SIZE, 16);
  const fg = attr & 0x0f;
  let rgb: u32 = 0xd0d7de;
  if (fg == 0x0a) rgb = 0x7ee787;
  else if (fg == 0x0c) rgb = 0xff7b72;
  else if (fg == 0x0f) rgb = 0xffffff;
  storeColour(p, 20, rgb, 1.0);
  store<u32>(p, <u32>(at - CMDBUF), 36);
  store<u32>(p, <u32>len, 40);
}

function drawConsole(fraction: f32): void {
  window_size(<i32>scratch);
  let width = <f32>load<u32>(scratch);
  if (!(width >= 1)) width = 1280;
  const panelH: f32 = <f32>ROWS * LINE_H + 2 * PAD;
  const top: f32 = -(1 - fraction) * panelH;

  store<u16>(CMDBUF, 0x5156);
  store<u16>(CMDBUF + 2, 1);
  records = 0;
  textEnd = TEXT_AREA;
  store<u8>(CMDBUF + 4, 0);

  rect(0, top, width, panelH, 0x0d1117, 0.86);
  rect(0, top + panelH - 2, width, 2, 0x3fb950, 0.9);
  for (let r = 0; r < ROWS; r++) {
    const row = GRID_CELLS + <usize>(r * COLUMNS * 2);
    let len = COLUMNS;
    while (len > 0 && load<u8>(row + <usize>((len - 1) * 2)) == 0x20) len--;
    const last = r == ROWS - 1;
    const cursor = PROMPT_LEN + inputLen;
    const copied = last && cursor > len ? cursor : len;
    for (let c = 0; c < copied; c++) store<u8>(lineBuf + <usize>c, load<u8>(row + <usize>(c * 2)));
    const y = top + PAD + <f32>r * LINE_H;
    text(lineBuf, len, PAD, y, load<u8>(row + 1));
    if (last && (frames / 30) % 2 == 0) {
      const x = PAD + measure_text(0, FONT_SIZE, <i32>lineBuf, cursor);
      rect(x + 1, y + 2, 2, FONT_SIZE, 0xe6f2e6, 0.9);
    }
  }
  frame_submit(<i32>CMDBUF, <i32>(textEnd - CMDBUF));
}

// ─── Exports ──────────────────────────────────────────────────────────────────────────────────
export function init(): void {
  pushText("Quorvane console", ATTR_PROMPT);
  pushText("type help for the commands", ATTR_TEXT);
  writeGrid();
}

export function update(): void {
  frames++;
  const shown = load<u8>(CONSOLE_STATE) != 2;
  if (shown) takeKeys();
  writeGrid();
  const fraction = load<f32>(CONSOLE_FRACTION);
  if (fraction > 0.001) drawConsole(fraction > 1 ? 1 : fraction);
}

// The console's text for a copy: the lines it shows, one per line, at the result scratch area.
// 0 while the console is closed or empty.
export function takeConsoleSelection(): i32 {
  if (load<u8>(CONSOLE_STATE) == 2 || logCount == 0) return 0;
  let n = 0;
  for (let i = firstShownLine(); i < logCount; i++) {
    const slot = logSlot(i);
    const len = <i32>load<u8>(logLen + <usize>slot);
    if (n + len + 1 > SELECTION_CAP) break;
    if (n > 0) store<u8>(SELECTION + <usize>(n++), 0x0a);
    memory.copy(SELECTION + <usize>n, logText + <usize>(slot * COLUMNS), <usize>len);
    n += len;
  }
  return n;
}
