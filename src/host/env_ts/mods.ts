// ─── Mods as libraries ─────────────────────────────────────────────────────────────────────────
//
// A mod can be a library for other mods. Name the libraries a mod needs in a comment line at
// the top of its source:
//
//   // @deps: math_lib sprite_lib
//
// They are built first, in dependency order, and when this mod is loaded the host wires their
// exports in as its imports. Call a library's export by declaring it with the library mod's
// name as the import module:
//
//   @external("math_lib", "add")
//   declare function add(a: i32, b: i32): i32;
//
// A library mod may leave out mod_init and mod_update.

// ─── Required imports ──────────────────────────────────────────────────────────────────────────
// @declarations

// ─── Framework lifecycle ───────────────────────────────────────────────────────────────────────
// @declarations

// ─── Resources ─────────────────────────────────────────────────────────────────────────────────
// @declarations

// ─── Performance ───────────────────────────────────────────────────────────────────────────────
// @declarations

// ─── Fonts ─────────────────────────────────────────────────────────────────────────────────────
// @declarations

// ─── Shaders ───────────────────────────────────────────────────────────────────────────────────
// @declarations

// ─── Storage (key-value persistence) ───────────────────────────────────────────────────────────
// @declarations

const STORAGE_SCRATCH: usize = 0x4100;
const STORAGE_SCRATCH_CAP: i32 = 0x3F00;
const STORAGE_MAX_VALUE_BYTES: i32 = 8 * 1024 * 1024;

/** The stored value of a key, or null when absent or unreadable. */
export function storageRead(key: string): string | null {
  const k = String.UTF8.encode(key);
  const n = storage_read(changetype<i32>(k), k.byteLength, <i32>STORAGE_SCRATCH, STORAGE_SCRATCH_CAP);
  if (n < 0) return null;
  if (n < STORAGE_SCRATCH_CAP) return String.UTF8.decodeUnsafe(STORAGE_SCRATCH, <usize>n);
  // The value filled the scratch area: read it again into a buffer that grows until it fits.
  let cap: i32 = STORAGE_SCRATCH_CAP * 2;
  while (true) {
    if (cap > STORAGE_MAX_VALUE_BYTES) cap = STORAGE_MAX_VALUE_BYTES + 1;
    const buf = new ArrayBuffer(cap);
    const m = storage_read(changetype<i32>(k), k.byteLength, changetype<i32>(buf), cap);
    if (m < 0) return null;
    if (m > STORAGE_MAX_VALUE_BYTES) return null;
    if (m < cap) return String.UTF8.decodeUnsafe(changetype<usize>(buf), <usize>m);
    if (cap > STORAGE_MAX_VALUE_BYTES) return null;
    cap *= 2;
  }
}

/** Stores a value; false when it is too large or the host refused it. */
export function storageWrite(key: string, value: string): bool {
  const k = String.UTF8.encode(key);
  const v = String.UTF8.encode(value);
  if (v.byteLength > STORAGE_MAX_VALUE_BYTES) return false;
  return storage_write(changetype<i32>(k), k.byteLength, changetype<i32>(v), v.byteLength) == 0;
}

export function storageDelete(key: string): void {
  const k = String.UTF8.encode(key);
  storage_delete(changetype<i32>(k), k.byteLength);
}

// ─── Platform ──────────────────────────────────────────────────────────────────────────────────
// @declarations

export class LocalDateTime {
  year: i32 = 0;
  month: i32 = 0;
  day: i32 = 0;
  hour: i32 = 0;
  minute: i32 = 0;
  second: i32 = 0;
}

const LOCAL_DATETIME_BUF: usize = 0x0700;
const LOCAL_DATETIME_BYTES: i32 = 24;

/** The local date and time; every field 0 when the host cannot tell. */
export function localDateTime(): LocalDateTime {
  const t = new LocalDateTime();
  if (local_datetime(<i32>LOCAL_DATETIME_BUF) > 0) {
    t.year = load<i32>(LOCAL_DATETIME_BUF, 0);
    t.month = load<i32>(LOCAL_DATETIME_BUF, 4);
    t.day = load<i32>(LOCAL_DATETIME_BUF, 8);
    t.hour = load<i32>(LOCAL_DATETIME_BUF, 12);
    t.minute = load<i32>(LOCAL_DATETIME_BUF, 16);
    t.second = load<i32>(LOCAL_DATETIME_BUF, 20);
  }
  return t;
}

// ─── Outbound HTTP (async-handle) ──────────────────────────────────────────────────────────────
// @declarations

// ─── Outbound WebSocket (async-handle) ─────────────────────────────────────────────────────────
//
// Event kinds of ws_poll: 0 no event; 1 opened; 2 text frame, data = i32 length (little-endian)
// then the bytes; 3 closed, data = u16 code (little-endian) then the UTF-8 reason; 4 error,
// data = i32 length then the UTF-8 reason.
// @declarations

// ─── Input helpers ─────────────────────────────────────────────────────────────────────────────
// Codes read from the key ring: 0x01 up, 0x02 down, 0x08 backspace, 0x09 tab, 0x0A enter,
// 0x1B escape, 0x7F delete; every other byte is UTF-8 text.

const KEY_RING_BASE: usize = 0x0040;
const KEY_RING_CAP: u32 = 190;
const CONSOLE_VISIBLE_FLAG: usize = 0x003E;

export function isConsoleVisible(): bool {
  return load<u8>(CONSOLE_VISIBLE_FLAG) != 2;
}

/** The next byte of typed input, or 0 when none is waiting. */
export function readKey(): u8 {
  const write = <u32>load<u8>(KEY_RING_BASE);
  const read = <u32>load<u8>(KEY_RING_BASE + 1);
  if (write == read) return 0;
  const b = load<u8>(KEY_RING_BASE + 2 + <usize>read);
  store<u8>(KEY_RING_BASE + 1, <u8>((read + 1) % KEY_RING_CAP));
  return b;
}

/** One typed code point; malformed input gives U+FFFD. */
export function readTextCodepoint(): u32 {
  const b0 = <u32>readKey();
  if (b0 < 0x80) return b0;
  let need = 0;
  let cp: u32 = 0;
  let min: u32 = 0;
  if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; min = 0x10000; }
  else return 0xFFFD;
  for (let n = 0; n < need; n++) {
    const b = <u32>readKey();
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

/** Pointer position in 1280 × 800 logical coordinates. */
export function getMouseX(): f32 { return load<f32>(0); }
export function getMouseY(): f32 { return load<f32>(4); }

// ─── Key state polling ─────────────────────────────────────────────────────────────────────────
// Key indexes: 0 Up, 1 Down, 2 Left, 3 Right, 4 W, 5 A, 6 S, 7 D, 8 Space, 9 Enter, 10 Escape,
// 11 Shift, 12 Control, 13 Tab, 14..27 the letters E to R in order, 28 T, 29 U, 30 V, 31 X,
// 32 Y, 33 Z, 34..43 the digits 0 to 9, 44 B, 45 C, 46 Super, 47 Backspace, 48 Delete,
// 49 Numpad8, 50 Numpad2, 51 Numpad4, 52 Numpad6, 53 Home, 54 End, 55 Insert.

const KEY_BITFIELD_BASE: usize = 0x0008;
const KEY_BITFIELD_SIZE: usize = 32;
const KEY_PREV_BASE: usize = 0x0200;

export const KEY_UP: i32 = 0;
export const KEY_DOWN: i32 = 1;
export const KEY_LEFT: i32 = 2;
export const KEY_RIGHT: i32 = 3;
export const KEY_W: i32 = 4;
export const KEY_A: i32 = 5;
export const KEY_S: i32 = 6;
export const KEY_D: i32 = 7;
export const KEY_SPACE: i32 = 8;
export const KEY_ENTER: i32 = 9;
export const KEY_ESCAPE: i32 = 10;
export const KEY_SHIFT: i32 = 11;
export const KEY_CONTROL: i32 = 12;
export const KEY_TAB: i32 = 13;
export const KEY_BACKSPACE: i32 = 47;
export const KEY_DELETE: i32 = 48;
export const KEY_HOME: i32 = 53;
export const KEY_END: i32 = 54;
export const KEY_INSERT: i32 = 55;
export const KEY_MINUS: i32 = 56;
export const KEY_NUMPAD_SUBTRACT: i32 = 57;
export const KEY_NUMPAD0: i32 = 58;
export const KEY_NUMPAD1: i32 = 59;
export const KEY_NUMPAD2: i32 = 50;
export const KEY_NUMPAD3: i32 = 60;
export const KEY_NUMPAD4: i32 = 51;
export const KEY_NUMPAD5: i32 = 61;
export const KEY_NUMPAD6: i32 = 52;
export const KEY_NUMPAD7: i32 = 62;
export const KEY_NUMPAD8: i32 = 49;
export const KEY_NUMPAD9: i32 = 63;
export const KEY_NUMPAD_ENTER: i32 = 64;

/** Call once per frame, after reading the keys, so the just-pressed tests see this frame. */
export function updateKeyState(): void {
  memory.copy(KEY_PREV_BASE, KEY_BITFIELD_BASE, KEY_BITFIELD_SIZE);
}

function keyBit(base: usize, i: i32): bool {
  if (i < 0 || i > 255) return false;
  return ((load<u8>(base + <usize>(i >> 3)) >> <u8>(i & 7)) & 1) != 0;
}

export function isKeyDown(i: i32): bool { return keyBit(KEY_BITFIELD_BASE, i); }
export function isKeyJustPressed(i: i32): bool { return keyBit(KEY_BITFIELD_BASE, i) && !keyBit(KEY_PREV_BASE, i); }
export function isKeyJustReleased(i: i32): bool { return !keyBit(KEY_BITFIELD_BASE, i) && keyBit(KEY_PREV_BASE, i); }

// ─── Safe area ─────────────────────────────────────────────────────────────────────────────────
// The host writes four f32 insets in logical pixels: top, right, bottom, left.

const SAFE_AREA_BASE: usize = 0x0180;
const SAFE_AREA_BYTES: usize = 16;
const WINDOW_SCRATCH: usize = 0x0730;
const WINDOW_SCRATCH_BYTES: usize = 12;

function insetAt(offset: usize): f32 {
  const v = load<f32>(SAFE_AREA_BASE + offset);
  // NaN and infinities fail both comparisons and read as 0.
  if (v > 0 && v <= F32.MAX_VALUE) return v;
  return 0;
}

export function safeAreaTop(): f32 { return insetAt(0); }
export function safeAreaRight(): f32 { return insetAt(4); }
export function safeAreaBottom(): f32 { return insetAt(8); }
export function safeAreaLeft(): f32 { return insetAt(12); }
export function safeX(): f32 { return safeAreaLeft(); }
export function safeY(): f32 { return safeAreaTop(); }

export function safeW(): f32 {
  window_size(<i32>WINDOW_SCRATCH);
  const w = <f32>load<u32>(WINDOW_SCRATCH) - safeAreaLeft() - safeAreaRight();
  return w > 0 ? w : 0;
}

export function safeH(): f32 {
  window_size(<i32>WINDOW_SCRATCH);
  const h = <f32>load<u32>(WINDOW_SCRATCH, 4) - safeAreaTop() - safeAreaBottom();
  return h > 0 ? h : 0;
}

// ─── Command buffer helpers ────────────────────────────────────────────────────────────────────
// One frame's drawing: beginFrame(), the draw calls, then
//   frame_submit(getBuffer(), getBufferLen());
// Records are 64 bytes after a 4-byte header; a zero op ends the list. Text bytes are stored
// from the end of the buffer downwards.

const CMDBUF_MAGIC: u16 = 0x5156;
const CMDBUF_VERSION: u16 = 1;
const OP_RECORD_SIZE: usize = 64;
const MAX_OPS: i32 = 8192;
const BUF_BASE: usize = 0xE00000;
const BUF_HEADER: usize = 4;
const BUF_MAX: usize = BUF_HEADER + <usize>MAX_OPS * OP_RECORD_SIZE;

const OP_CLEAR: u8 = 0x01;
const OP_DRAW_SPRITE: u8 = 0x10;
const OP_DRAW_RECT: u8 = 0x11;
const OP_DRAW_TEXT: u8 = 0x12;
const OP_DRAW_LINE: u8 = 0x13;
const OP_DRAW_CIRCLE: u8 = 0x14;
const OP_DRAW_SPRITE_GAIN: u8 = 0x19;
const OP_SET_CAMERA: u8 = 0x20;
const OP_PUSH_TRANSFORM: u8 = 0x30;
const OP_POP_TRANSFORM: u8 = 0x31;
const OP_LAYER_BREAK: u8 = 0x60;

let opCount: i32 = 0;
let tailEnd: usize = BUF_BASE + BUF_MAX;

export function beginFrame(): void {
  store<u16>(BUF_BASE, CMDBUF_MAGIC);
  store<u16>(BUF_BASE + 2, CMDBUF_VERSION);
  opCount = 0;
  tailEnd = BUF_BASE + BUF_MAX;
  store<u8>(BUF_BASE + BUF_HEADER, 0);
}

export function getBuffer(): i32 { return <i32>BUF_BASE; }
export function getBufferLen(): i32 { return <i32>BUF_MAX; }

// The record's address, or 0 when the buffer is full (the caller then writes nothing). Text lies
// at the tail, so a record, and the zero op that ends the list after it, must stay below the
// lowest text: otherwise the record would overwrite text bytes and the host would read text as
// records.
function emit(op: u8): usize {
  if (opCount >= MAX_OPS) return 0;
  const rec = BUF_BASE + BUF_HEADER + <usize>opCount * OP_RECORD_SIZE;
  const terminated = opCount + 1 < MAX_OPS;
  const end = rec + OP_RECORD_SIZE + (terminated ? 1 : 0);
  if (end > tailEnd) return 0;
  memory.fill(rec, 0, OP_RECORD_SIZE);
  store<u8>(rec, op);
  opCount++;
  if (terminated) store<u8>(rec + OP_RECORD_SIZE, 0);
  return rec;
}

export function drawClear(r: f32, g: f32, b: f32, a: f32 = 1): void {
  const p = emit(OP_CLEAR);
  if (p == 0) return;
  store<f32>(p, r, 4); store<f32>(p, g, 8); store<f32>(p, b, 12); store<f32>(p, a, 16);
}

export function drawRect(x: f32, y: f32, w: f32, h: f32, r: f32, g: f32, b: f32, a: f32 = 1): void {
  const p = emit(OP_DRAW_RECT);
  if (p == 0) return;
  store<f32>(p, x, 4); store<f32>(p, y, 8); store<f32>(p, w, 12); store<f32>(p, h, 16);
  store<f32>(p, r, 20); store<f32>(p, g, 24); store<f32>(p, b, 28); store<f32>(p, a, 32);
  store<u8>(p, 1, 36);
}

export function drawLine(x0: f32, y0: f32, x1: f32, y1: f32, thickness: f32 = 2,
                         r: f32 = 1, g: f32 = 1, b: f32 = 1, a: f32 = 1): void {
  const p = emit(OP_DRAW_LINE);
  if (p == 0) return;
  store<f32>(p, x0, 4); store<f32>(p, y0, 8); store<f32>(p, x1, 12); store<f32>(p, y1, 16);
  store<f32>(p, thickness, 20);
  store<f32>(p, r, 24); store<f32>(p, g, 28); store<f32>(p, b, 32); store<f32>(p, a, 36);
}

/** strokeThickness 0 keeps the host's 2-pixel hairline for outlines. */
export function drawCircle(cx: f32, cy: f32, radius: f32, r: f32 = 1, g: f32 = 1, b: f32 = 1, a: f32 = 1,
                           filled: bool = true, strokeThickness: f32 = 0): void {
  const p = emit(OP_DRAW_CIRCLE);
  if (p == 0) return;
  store<f32>(p, cx, 4); store<f32>(p, cy, 8); store<f32>(p, radius, 12);
  store<f32>(p, r, 16); store<f32>(p, g, 20); store<f32>(p, b, 24); store<f32>(p, a, 28);
  store<u8>(p, filled ? 1 : 0, 32);
  store<f32>(p, strokeThickness, 36);
}

function utf8Length(s: string): usize {
  let n: usize = 0;
  for (let i = 0; i < s.length; i++) {
    const c = <u32>s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length) {
      const d = <u32>s.charCodeAt(i + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) { n += 4; i++; } else n += 3;
    } else n += 3;
  }
  return n;
}

function drawTextWith(font: u32, str: string, x: f32, y: f32, size: f32,
                      r: f32, g: f32, b: f32, a: f32): void {
  if (str.length == 0 || opCount >= MAX_OPS) return;
  const len = utf8Length(str);
  const nextRecordEnd = BUF_BASE + BUF_HEADER + <usize>(opCount + 1) * OP_RECORD_SIZE;
  if (len > tailEnd || tailEnd - len <= nextRecordEnd) return;
  const at = tailEnd - len;
  const bytes = String.UTF8.encode(str);
  memory.copy(at, changetype<usize>(bytes), len);
  tailEnd = at;
  const p = emit(OP_DRAW_TEXT);
  if (p == 0) return;
  store<u32>(p, font, 4);
  store<f32>(p, x, 8); store<f32>(p, y, 12); store<f32>(p, size, 16);
  store<f32>(p, r, 20); store<f32>(p, g, 24); store<f32>(p, b, 28); store<f32>(p, a, 32);
  store<u32>(p, <u32>(at - BUF_BASE), 36);
  store<u32>(p, <u32>len, 40);
}

export function drawText(str: string, x: f32, y: f32, size: f32 = 16,
                         r: f32 = 1, g: f32 = 1, b: f32 = 1, a: f32 = 1): void {
  drawTextWith(0, str, x, y, size, r, g, b, a);
}

/** As drawText, in the given font for this one call. */
export function drawTextIn(font: i32, str: string, x: f32, y: f32, size: f32 = 16,
                           r: f32 = 1, g: f32 = 1, b: f32 = 1, a: f32 = 1): void {
  drawTextWith(<u32>font, str, x, y, size, r, g, b, a);
}

const MEASURE_BUF_BYTES: i32 = 512;
const measureBuf = new ArrayBuffer(MEASURE_BUF_BYTES);

/** Width in pixels of str in a font; long strings are measured up to 508 bytes. */
export function measureTextIn(font: i32, str: string, size: f32): f32 {
  if (str.length == 0) return 0;
  const base = changetype<usize>(measureBuf);
  let n: usize = 0;
  for (let i = 0; i < str.length; i++) {
    if (<usize>MEASURE_BUF_BYTES - n < 4) break;
    let c = <u32>str.charCodeAt(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < str.length) {
      const d = <u32>str.charCodeAt(i + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) { c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00); i++; }
    }
    if (c < 0x80) { store<u8>(base + n++, <u8>c); }
    else if (c < 0x800) {
      store<u8>(base + n++, <u8>(0xC0 | (c >> 6)));
      store<u8>(base + n++, <u8>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      store<u8>(base + n++, <u8>(0xE0 | (c >> 12)));
      store<u8>(base + n++, <u8>(0x80 | ((c >> 6) & 0x3F)));
      store<u8>(base + n++, <u8>(0x80 | (c & 0x3F)));
    } else {
      store<u8>(base + n++, <u8>(0xF0 | (c >> 18)));
      store<u8>(base + n++, <u8>(0x80 | ((c >> 12) & 0x3F)));
      store<u8>(base + n++, <u8>(0x80 | ((c >> 6) & 0x3F)));
      store<u8>(base + n++, <u8>(0x80 | (c & 0x3F)));
    }
  }
  return measure_text(font, size, <i32>base, <i32>n);
}

function spriteRecord(op: u8, tex: i32, x: f32, y: f32, w: f32, h: f32,
                      u0: f32, v0: f32, u1: f32, v1: f32, angle: f32,
                      r: f32, g: f32, b: f32, a: f32): void {
  const p = emit(op);
  if (p == 0) return;
  store<u32>(p, <u32>tex, 4);
  store<f32>(p, x, 8); store<f32>(p, y, 12); store<f32>(p, w, 16); store<f32>(p, h, 20);
  store<f32>(p, u0, 24); store<f32>(p, v0, 28); store<f32>(p, u1, 32); store<f32>(p, v1, 36);
  store<f32>(p, angle, 40);
  store<f32>(p, r, 48); store<f32>(p, g, 52); store<f32>(p, b, 56); store<f32>(p, a, 60);
}

export function drawSprite(tex: i32, x: f32, y: f32, w: f32, h: f32,
                           r: f32 = 1, g: f32 = 1, b: f32 = 1, a: f32 = 1): void {
  spriteRecord(OP_DRAW_SPRITE, tex, x, y, w, h, 0, 0, 1, 1, 0, r, g, b, a);
}

/** angle in radians about the sprite's centre. */
export function drawSpriteRot(tex: i32, x: f32, y: f32, w: f32, h: f32, angle: f32,
                              r: f32 = 1, g: f32 = 1, b: f32 = 1, a: f32 = 1): void {
  spriteRecord(OP_DRAW_SPRITE, tex, x, y, w, h, 0, 0, 1, 1, angle, r, g, b, a);
}

export function drawSpriteUV(tex: i32, x: f32, y: f32, w: f32, h: f32,
                             u0: f32, v0: f32, u1: f32, v1: f32,
                             r: f32 = 1, g: f32 = 1, b: f32 = 1, a: f32 = 1): void {
  spriteRecord(OP_DRAW_SPRITE, tex, x, y, w, h, u0, v0, u1, v1, 0, r, g, b, a);
}

/** The colour values are RGB gains: 1 leaves the texel unchanged. */
export function drawSpriteUVGain(tex: i32, x: f32, y: f32, w: f32, h: f32,
                                 u0: f32, v0: f32, u1: f32, v1: f32,
                                 r: f32 = 1, g: f32 = 1, b: f32 = 1, a: f32 = 1): void {
  spriteRecord(OP_DRAW_SPRITE_GAIN, tex, x, y, w, h, u0, v0, u1, v1, 0, r, g, b, a);
}

export function setCamera(tx: f32 = 0, ty: f32 = 0, scale: f32 = 1): void {
  const p = emit(OP_SET_CAMERA);
  if (p == 0) return;
  store<f32>(p, tx, 4); store<f32>(p, ty, 8); store<f32>(p, scale, 12);
}

/** Maps (x, y) to (a·x + c·y + tx, b·x + d·y + ty), composed onto the active transform. */
export function pushTransform(a: f32, b: f32, c: f32, d: f32, tx: f32, ty: f32): void {
  const p = emit(OP_PUSH_TRANSFORM);
  if (p == 0) return;
  store<f32>(p, a, 4); store<f32>(p, b, 8); store<f32>(p, c, 12);
  store<f32>(p, d, 16); store<f32>(p, tx, 20); store<f32>(p, ty, 24);
}

/** Rotates what follows by angle radians about (cx, cy). */
export function pushRotation(cx: f32, cy: f32, angle: f32): void {
  const co = Mathf.cos(angle);
  const si = Mathf.sin(angle);
  pushTransform(co, si, -si, co, cx - co * cx + si * cy, cy - si * cx - co * cy);
}

export function popTransform(): void { emit(OP_POP_TRANSFORM); }
export function layerBreak(): void { emit(OP_LAYER_BREAK); }

const TEX_INFO_SCRATCH: usize = 0x0720;

export function textureWidth(tex: i32): u32 {
  if (tex == 0) return 0;
  texture_info(tex, <i32>TEX_INFO_SCRATCH);
  return load<u32>(TEX_INFO_SCRATCH);
}

export function textureHeight(tex: i32): u32 {
  if (tex == 0) return 0;
  texture_info(tex, <i32>TEX_INFO_SCRATCH);
  return load<u32>(TEX_INFO_SCRATCH, 4);
}

const PATH_SCRATCH: usize = 0x0600;
const PATH_SCRATCH_BYTES: i32 = 256;

// Paths are ASCII: other characters are dropped.
function pathToScratch(path: string): i32 {
  let n: i32 = 0;
  for (let i = 0; i < path.length && n < PATH_SCRATCH_BYTES; i++) {
    const c = path.charCodeAt(i);
    if (c < 0x80) { store<u8>(PATH_SCRATCH + <usize>n, <u8>c); n++; }
  }
  return n;
}

export function loadTexture(path: string): i32 {
  const n = pathToScratch(path);
  return texture_load_file(<i32>PATH_SCRATCH, n);
}

export function prefetchAsset(path: string): void {
  const n = pathToScratch(path);
  asset_prefetch(<i32>PATH_SCRATCH, n);
}

