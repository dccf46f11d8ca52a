// The words of the line just entered at the prompt, as the commands read them: where each of
// the first few starts in the input and how long it is, and the line without its surrounding
// blanks. Static like the rest of the shell: the line is split in place, nothing is copied.

import { input, inputLen } from "./console";

const MAX_WORDS = 8;
const wordAt = memory.data(MAX_WORDS * 4);
const wordLen = memory.data(MAX_WORDS * 4);
export let words: i32 = 0;
export let lineFrom: i32 = 0;
export let lineTo: i32 = 0;

export function splitWords(): void {
  words = 0;
  lineFrom = 0;
  while (lineFrom < inputLen && load<u8>(input + <usize>lineFrom) == 0x20) lineFrom++;
  lineTo = inputLen;
  while (lineTo > lineFrom && load<u8>(input + <usize>(lineTo - 1)) == 0x20) lineTo--;
  let i = lineFrom;
  while (i < lineTo && words < MAX_WORDS) {
    while (i < lineTo && load<u8>(input + <usize>i) == 0x20) i++;
    const start = i;
    while (i < lineTo && load<u8>(input + <usize>i) != 0x20) i++;
    if (i > start) {
      store<i32>(wordAt + <usize>(words * 4), start);
      store<i32>(wordLen + <usize>(words * 4), i - start);
      words++;
    }
  }
}

export function wordPtr(n: i32): usize {
  return input + <usize>load<i32>(wordAt + <usize>(n * 4));
}
export function wordLength(n: i32): i32 {
  return load<i32>(wordLen + <usize>(n * 4));
}

export function wordIs(n: i32, word: string): bool {
  return n < words && nameIs(wordPtr(n), wordLength(n), word);
}

// The words a command's name took: 1, or 2 for a command of two words such as "/git show". Its
// arguments are the words after them, counted from 0.
export let nameWords: i32 = 1;

export function setNameWords(n: i32): void {
  nameWords = n;
}

export function args(): i32 {
  return words > nameWords ? words - nameWords : 0;
}
export function argPtr(n: i32): usize {
  return wordPtr(nameWords + n);
}
export function argLen(n: i32): i32 {
  return wordLength(nameWords + n);
}
// The rest of the line from argument n on, blanks and all; empty past the last argument.
export function restPtr(n: i32): usize {
  return nameWords + n < words ? wordPtr(nameWords + n) : lineEndPtr();
}
export function restLen(n: i32): i32 {
  return <i32>(lineEndPtr() - restPtr(n));
}

// The end of the entered line, after its last non-blank byte.
export function lineEndPtr(): usize {
  return input + <usize>lineTo;
}

export function nameIs(ptr: usize, len: i32, name: string): bool {
  if (len != name.length) return false;
  for (let i = 0; i < len; i++) if (<i32>load<u8>(ptr + <usize>i) != name.charCodeAt(i)) return false;
  return true;
}

// A decimal number, with an optional minus sign; numbers past the i32 range are held at its
// ends. `numberOk` says whether the bytes were one.
export let numberOk = false;

export function parseNumber(ptr: usize, len: i32): i32 {
  numberOk = false;
  let i = 0;
  let negative = false;
  if (len > 0 && load<u8>(ptr) == 0x2d) {
    negative = true;
    i = 1;
  }
  if (i >= len) return 0;
  let value: i64 = 0;
  for (; i < len; i++) {
    const b = <i32>load<u8>(ptr + <usize>i);
    if (b < 0x30 || b > 0x39) return 0;
    if (value < 0x80000000) value = value * 10 + <i64>(b - 0x30);
  }
  numberOk = true;
  if (negative) return value >= 0x80000000 ? i32.MIN_VALUE : <i32>-value;
  return value > 0x7fffffff ? i32.MAX_VALUE : <i32>value;
}
