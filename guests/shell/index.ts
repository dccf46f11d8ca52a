// The shell module: the agent console over the running game.
//
// The console (console.ts) keeps the log, the prompt and the status row, mirrors them into the
// text grid at 0x8000 (which the host's console commands read) and, while it is open, draws a
// translucent panel over the game. The agent's side (agent.ts) runs the typed commands, sends
// every other line to the agent and streams its answers into the log; the workbench
// (workbench.ts) builds, tests, searches and versions mods and logs the builds' messages. Everything lives in
// static memory: the module allocates nothing after start, so its data never grows towards the
// command buffer at 0xE00000 or the mods above 16 MiB.

import { CONSOLE_FRACTION, CONSOLE_STATE, drawConsole, selectionText, takeKeys, writeGrid } from "./console";
import { agentFrame, greet, runLine } from "./agent";
import { workbenchFrame } from "./workbench";
import { llm_overlay_visible } from "./privileged";

let frames: u32 = 0;
let overlayShown: i32 = -1;

export function init(): void {
  greet();
  writeGrid();
}

export function update(): void {
  frames++;
  const shown = load<u8>(CONSOLE_STATE) != 2;
  if (shown) takeKeys(runLine);
  // Before the agent's part, which tells the host how far the log scrolled this frame.
  workbenchFrame();
  agentFrame();
  writeGrid();
  const fraction = load<f32>(CONSOLE_FRACTION);
  // The agent's images are drawn with the panel, never over a closed console.
  const visible = fraction > 0.001 ? 1 : 0;
  if (visible != overlayShown) {
    llm_overlay_visible(visible);
    overlayShown = visible;
  }
  if (fraction > 0.001) drawConsole(fraction > 1 ? 1 : fraction, frames);
}

// The console's text for a copy: the lines it shows, one per line, at the result area.
// 0 while the console is closed.
export function takeConsoleSelection(): i32 {
  if (load<u8>(CONSOLE_STATE) == 2) return 0;
  return selectionText();
}
