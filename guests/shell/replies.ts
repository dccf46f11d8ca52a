// What the host answers, as the console logs it: one log line per line of the reply, in the error
// colour when the reply reports a failure by the host's own rule (failure.ts, written from the
// host's list when the guests are built), and the usage line of the command being run.

import { ATTR_ERROR, ATTR_TEXT, lineAdd, lineEnd, lineStart, logBytes, logText } from "./console";
import { readsAsFailure } from "./failure";
import { resultLen, resultText, takeText } from "./privileged";

export function replyAttr(ptr: usize, len: i32): u8 {
  return readsAsFailure(ptr, len) ? ATTR_ERROR : ATTR_TEXT;
}

// Logs the taken text, one log line per line of it; the line feed that ends a listing's last
// line would only leave a blank line behind.
export function logTaken(): void {
  let len = resultLen;
  while (len > 0 && load<u8>(resultText + <usize>(len - 1)) == 0x0a) len--;
  logBytes(resultText, len, replyAttr(resultText, len));
}

// Logs a reply; `empty` stands in for an empty one.
export function logReply(word: i64, empty: string): void {
  if (!takeText(word)) return;
  if (resultLen > 0) logTaken();
  else logText(empty, ATTR_TEXT);
}

// The command being run, as its usage line names it.
let usageName: string = "";
let usageShape: string = "";

export function setUsage(name: string, shape: string): void {
  usageName = name;
  usageShape = shape;
}

// "Usage: /name shape", for arguments the command cannot take.
export function showUsage(): void {
  lineStart();
  lineAdd("Usage: /");
  lineAdd(usageName);
  if (usageShape.length > 0) {
    lineAdd(" ");
    lineAdd(usageShape);
  }
  lineEnd(ATTR_ERROR);
}
