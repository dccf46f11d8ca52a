// High or Low: the demo card game.
//
// One card lies face up beside the deck. Guess whether the next card ranks higher or lower
// (Up / Down keys, or the two buttons); each right guess adds to the streak, a wrong one ends
// it, and an equal rank changes nothing. The best streak is kept in storage. R deals anew.
import {
  frame_begin, frame_submit, random_bytes,
  beginFrame, getBuffer, getBufferLen,
  drawClear, drawRect, drawText,
  getMouseX, getMouseY,
  updateKeyState, isKeyJustPressed, isConsoleVisible, KEY_UP, KEY_DOWN, KEY_W, KEY_S,
  safeX, safeY, safeW, safeH,
  storageRead, storageWrite,
  sound_load_file, audio_play,
} from "./env";

const KEY_R: i32 = 27;
const BUTTONS: usize = 0x0030;
const RANDOM_SCRATCH: usize = 0x0740;
const BEST_KEY = "best";

// Layout, in logical pixels around the centre of the safe area.
const CARD_W: f32 = 170;
const CARD_H: f32 = 240;
const BUTTON_W: f32 = 200;
const BUTTON_H: f32 = 56;

// Colours as the sRGB values a picker shows (0xRRGGBB). The renderer blends in linear light,
// so they are linearised where they are drawn.
const FELT: u32 = 0x1a5738;
const CARD_FACE: u32 = 0xf7f5eb;
const CARD_EDGE: u32 = 0xf2f2f7;
const CARD_BACK: u32 = 0x33529e;
const CARD_BACK_INNER: u32 = 0x243d80;
const SUIT_RED: u32 = 0xcc1f26;
const SUIT_BLACK: u32 = 0x1a1a1f;
const SHADOW: u32 = 0x000000;

const deck = new StaticArray<u8>(52);
let position: i32 = 0;     // index of the face-up card
let previous: i32 = -1;    // the card before it, or -1
let streak: i32 = 0;
let best: i32 = 0;
let message: string = "Higher or lower?";
let rngState: u32 = 0x9e3779b9;
let buttonWasDown: bool = false;

function nextRandom(): u32 {
  let x = rngState;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  rngState = x;
  return x;
}

function shuffle(): void {
  for (let i = 0; i < 52; i++) deck[i] = <u8>i;
  for (let i = 51; i > 0; i--) {
    const j = <i32>(nextRandom() % <u32>(i + 1));
    const t = deck[i];
    deck[i] = deck[j];
    deck[j] = t;
  }
  position = 0;
  previous = -1;
}

function rankOf(card: i32): i32 { return card % 13 + 1; } // ace low
function suitOf(card: i32): i32 { return card / 13; }     // spades, hearts, diamonds, clubs

function rankText(rank: i32): string {
  if (rank == 1) return "A";
  if (rank == 11) return "J";
  if (rank == 12) return "Q";
  if (rank == 13) return "K";
  return rank.toString();
}

function suitText(suit: i32): string {
  if (suit == 0) return "♠";
  if (suit == 1) return "♥";
  if (suit == 2) return "♦";
  return "♣";
}

function cardName(card: i32): string {
  return rankText(rankOf(card)) + suitText(suitOf(card));
}

function loadBest(): void {
  const saved = storageRead(BEST_KEY);
  if (saved == null) return;
  const n = I32.parseInt(saved, 10);
  if (n > 0 && n < 1000000) best = n;
}

function deal(): void {
  shuffle();
  streak = 0;
  message = "Higher or lower?";
}

function guess(higher: bool): void {
  if (position >= 51) {
    const last = deck[position];
    shuffle();
    // Keep the card on the table so the guess is still about it.
    for (let i = 0; i < 52; i++) {
      if (deck[i] == last) {
        deck[i] = deck[0];
        deck[0] = last;
        break;
      }
    }
  }
  const now = <i32>deck[position];
  const next = <i32>deck[position + 1];
  previous = now;
  position++;
  // The next card turns over.
  if (flipSound != 0) audio_play(flipSound, 0.6, 0.0, 0);
  const a = rankOf(now), b = rankOf(next);
  if (a == b) {
    message = "Same rank: no change";
    return;
  }
  if ((b > a) == higher) {
    streak++;
    if (streak > best) {
      best = streak;
      storageWrite(BEST_KEY, best.toString());
      message = "Right! A new best";
    } else {
      message = "Right!";
    }
  } else {
    message = "It was " + cardName(next) + ": the streak is over";
    streak = 0;
  }
}

function inside(px: f32, py: f32, x: f32, y: f32, w: f32, h: f32): bool {
  return px >= x && px < x + w && py >= y && py < y + h;
}

// ─── Drawing ──────────────────────────────────────────────────────────────────────────────────
function linear(rgb: u32, shift: u32): f32 {
  const c = <f32>((rgb >> shift) & 0xff) / 255;
  return c <= 0.04045 ? c / 12.92 : Mathf.pow((c + 0.055) / 1.055, 2.4);
}

function fill(x: f32, y: f32, w: f32, h: f32, rgb: u32, a: f32 = 1): void {
  drawRect(x, y, w, h, linear(rgb, 16), linear(rgb, 8), linear(rgb, 0), a);
}

function label(str: string, x: f32, y: f32, size: f32, rgb: u32): void {
  drawText(str, x, y, size, linear(rgb, 16), linear(rgb, 8), linear(rgb, 0));
}

function drawBack(x: f32, y: f32): void {
  fill(x + 4, y + 5, CARD_W, CARD_H, SHADOW, 0.25);
  fill(x, y, CARD_W, CARD_H, CARD_EDGE);
  fill(x + 8, y + 8, CARD_W - 16, CARD_H - 16, CARD_BACK);
  fill(x + 24, y + 24, CARD_W - 48, CARD_H - 48, CARD_BACK_INNER);
}

function drawFace(card: i32, x: f32, y: f32, dim: bool): void {
  const ink = suitOf(card) == 1 || suitOf(card) == 2 ? SUIT_RED : SUIT_BLACK;
  fill(x + 4, y + 5, CARD_W, CARD_H, SHADOW, 0.25);
  fill(x, y, CARD_W, CARD_H, CARD_FACE);
  const rank = rankText(rankOf(card));
  const suit = suitText(suitOf(card));
  label(rank, x + 12, y + 10, 34, ink);
  label(suit, x + 14, y + 48, 26, ink);
  label(suit, x + CARD_W / 2 - 30, y + CARD_H / 2 - 50, 96, ink);
  if (dim) fill(x, y, CARD_W, CARD_H, 0x1a3326, 0.45);
}

function drawButton(text: string, x: f32, y: f32, rgb: u32): void {
  fill(x + 3, y + 4, BUTTON_W, BUTTON_H, SHADOW, 0.25);
  fill(x, y, BUTTON_W, BUTTON_H, rgb);
  label(text, x + 22, y + 16, 24, 0x1f140a);
}

// ─── Lifecycle ────────────────────────────────────────────────────────────────────────────────
// The flip sound beside the game's module folder (written by the build); 0 without an output
// device, and then every play is a no-op.
let flipSound: i32 = 0;

function loadSounds(): void {
  const path = String.UTF8.encode("flip.wav");
  flipSound = sound_load_file(changetype<i32>(path), path.byteLength);
}

export function mod_init(): void {
  if (random_bytes(<i32>RANDOM_SCRATCH, 4) == 0) {
    const seed = load<u32>(RANDOM_SCRATCH);
    if (seed != 0) rngState = seed;
  }
  loadBest();
  loadSounds();
  deal();
}

export function mod_update(): void {
  frame_begin();

  let w = safeW(), h = safeH();
  const x0 = safeX(), y0 = safeY();
  if (w < 1) w = 1280;
  if (h < 1) h = 800;
  const cx = x0 + w / 2, cy = y0 + h / 2;
  const cardY = cy - 150;
  const deckX = cx - 330, faceX = cx - CARD_W / 2, prevX = cx + 160;
  const buttonY = cy + 120;
  const higherX = cx - 210, lowerX = cx + 10;

  const mx = getMouseX(), my = getMouseY();
  const down = (load<u8>(BUTTONS) & 1) != 0;
  const clicked = down && !buttonWasDown;
  buttonWasDown = down;
  const overHigher = inside(mx, my, higherX, buttonY, BUTTON_W, BUTTON_H);
  const overLower = inside(mx, my, lowerX, buttonY, BUTTON_W, BUTTON_H);

  // Keys typed into the open console are not moves.
  const keys = !isConsoleVisible();
  if ((keys && (isKeyJustPressed(KEY_UP) || isKeyJustPressed(KEY_W))) || (clicked && overHigher)) guess(true);
  else if ((keys && (isKeyJustPressed(KEY_DOWN) || isKeyJustPressed(KEY_S))) || (clicked && overLower)) guess(false);
  else if (keys && isKeyJustPressed(KEY_R)) deal();
  updateKeyState();

  beginFrame();
  drawClear(linear(FELT, 16), linear(FELT, 8), linear(FELT, 0));
  label("High or Low", x0 + 40, y0 + 20, 40, 0xfaeebf);
  label("Streak " + streak.toString() + "    Best " + best.toString(), x0 + 40, y0 + 72, 22, 0xe6f2e6);

  drawBack(deckX - 8, cardY + 8);
  drawBack(deckX - 4, cardY + 4);
  drawBack(deckX, cardY);
  drawFace(<i32>deck[position], faceX, cardY, false);
  if (previous >= 0) drawFace(previous, prevX, cardY, true);

  drawButton("Higher (Up)", higherX, buttonY, overHigher ? 0xf5c85a : 0xedb838);
  drawButton("Lower (Down)", lowerX, buttonY, overLower ? 0xe5825c : 0xd96b42);
  label(message, cx - 210, buttonY + BUTTON_H + 24, 22, 0xfaf5e0);
  label("Up/Down or click to guess, R to deal again", x0 + 40, y0 + h - 40, 18, 0xbfd9c7);

  frame_submit(getBuffer(), getBufferLen());
}
