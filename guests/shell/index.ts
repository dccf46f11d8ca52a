// The shell module: the agent console over the running game.
//
// The console (console.ts) keeps the log, the prompt and the status row, mirrors them into the
// text grid at 0x8000 (which the host's console commands read) and, while it is open, draws a
// nearly opaque panel over the game. Every typed command is a row of one table (commands.ts);
// any other line goes to the agent. The agent's side (agent.ts) streams its answers into the log;
// the workbench (workbench.ts) builds, tests, searches and versions mods and logs the builds'
// messages; generation.ts makes images and sounds for the active mod. Everything lives in static
// memory: the module allocates nothing after start, so its data never grows towards the command
// buffer at 0xE00000 or the mods above 16 MiB.

import { beginFrame, CONSOLE_FRACTION, CONSOLE_STATE, drawConsole, selectionText, takeKeys, writeGrid } from "./console";
import { agentFrame, greet } from "./agent";
import { runLine } from "./commands";
import { generationFrame } from "./generation";
import { workbenchFrame } from "./workbench";
import { llm_overlay_visible } from "./privileged";

let frames: u32 = 0;
let overlayShown: i32 = -1;

export function init(): void {
  beginFrame();
  greet();
  writeGrid();
}

export function update(): void {
  frames++;
  beginFrame();
  const shown = load<u8>(CONSOLE_STATE) != 2;
  if (shown) takeKeys(runLine);
  // Before the agent's part, which places the images (a generated one below its result line) and
  // tells the host how far the log scrolled this frame.
  workbenchFrame();
  generationFrame();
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
