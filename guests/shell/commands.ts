// Every console command in one table, the way the host binds its rows: the name typed after the
// "/", the shape of its arguments, the function that runs it and the line /help gives for it.
// A line that names no command goes to the agent.
//
// The shape is what a usage line shows: each <word> must be given, each [word] may be. A command
// given fewer words than its shape requires answers "Usage: /name shape" in the error colour and
// does not run; a handler that finds its words wrong in another way answers the same line.
// A name of two words ("git show") is a command of its own under the first word; the first
// word alone, or with a second the table does not know, answers with the usage of them all.

import {
  runAbout, runAssets, runBtw, runCancel, runClear, runDelAsset, runEcho, runExport, runImport, runImportMod,
  runKeyLine, runModel, runNew, runProvider, runResume, runSession, runSessions, runShow, runStatus,
  runTransform, sendMessage,
} from "./agent";
import {
  ATTR_ECHO, ATTR_ERROR, ATTR_TEXT, COLUMNS, INPUT_CHARS, input, inputChars, inputLen, inputOverflowed,
  isSecretLine, lineAdd, lineAddNumber, lineAddRange, lineEnd, lineLength, lineStart, logEcho, logText, logTextWith, rememberLine,
} from "./console";
import {
  runImagine, runImagineEdit, runModelImage, runModelSfx, runProviderImage, runProviderSfx, runSfx,
} from "./generation";
import { setUsage, showUsage } from "./replies";
import { argLen, argPtr, args, setNameWords, splitWords, wordIs, wordLength, wordPtr, words } from "./words";
import {
  runCompile, runFiles, runGitCommit, runGitDiff, runGitLog, runGitShow, runGitStatus, runGitWrite, runGlob, runGrep,
  runLoad, runMod, runMods, runNewMod, runRun, runTest, runUnload,
} from "./workbench";

// The topics /help groups the commands by, each on rows of its own.
const CONSOLE: i32 = 0;
const AGENT: i32 = 1;
const KEYS: i32 = 2;
const IMAGES: i32 = 3;
const SOUNDS: i32 = 4;
const ASSETS: i32 = 5;
const MODS: i32 = 6;
const BUILDS: i32 = 7;
const SEARCH: i32 = 8;
const GIT: i32 = 9;

class Command {
  topic: i32;
  name: string;
  shape: string;
  run: () => void;
  help: string;
  // The words of the shape that must be given.
  required: i32;
  constructor(topic: i32, name: string, shape: string, run: () => void, help: string) {
    this.topic = topic;
    this.name = name;
    this.shape = shape;
    this.run = run;
    this.help = help;
    this.required = requiredWords(shape);
  }
}

// The <word>s of a shape, outside any [optional] part.
function requiredWords(shape: string): i32 {
  let n = 0;
  let depth = 0;
  for (let i = 0; i < shape.length; i++) {
    const c = shape.charCodeAt(i);
    if (c == 0x5b) depth++;
    else if (c == 0x5d) depth--;
    else if (c == 0x3c && depth == 0) n++;
  }
  return n;
}

// Declared before it is filled, since /help, a row of its own, reads it.
let COMMANDS: Command[] = [];
COMMANDS = [
  new Command(CONSOLE, "help", "[command]", runHelp, "the commands, or what one of them does"),
  new Command(CONSOLE, "clear", "", runClear, "empty the log and take its images away"),
  new Command(CONSOLE, "echo", "<text>", runEcho, "log the text"),
  new Command(CONSOLE, "about", "", runAbout, "what this console is"),
  new Command(CONSOLE, "unload", "", runUnload, "unload every mod and go back to the games menu"),
  new Command(AGENT, "new", "", runNew, "start a new conversation with the agent"),
  new Command(AGENT, "cancel", "", runCancel, "stop the agent's running request"),
  new Command(AGENT, "sessions", "", runSessions, "the saved conversations, newest first"),
  new Command(AGENT, "resume", "<id>", runResume, "take a saved conversation up again"),
  new Command(AGENT, "session", "", runSession, "what the current conversation holds"),
  new Command(AGENT, "status", "", runStatus, "the agent's service, model, session, keys and what it does"),
  new Command(AGENT, "model", "[name]", runModel, "the agent's model, or choose one (auto picks one for each message)"),
  new Command(AGENT, "provider", "[word]", runProvider,
              "the agent's service, or choose one: anthropic, openai, gemini, openrouter, custom:<url>, " +
              "claude-cli, codex-cli, gemini-cli"),
  new Command(AGENT, "btw", "<question>", runBtw, "an aside question, answered beside the conversation"),
  new Command(KEYS, "setkey", "[provider] <key> <password>", runKeyCommand,
              "store a service's key, encrypted with the password: anthropic unless openai, gemini, openrouter " +
              "or elevenlabs is named"),
  new Command(KEYS, "unlock", "<password>", runKeyCommand, "open the stored keys"),
  new Command(IMAGES, "provider-image", "[word]", runProviderImage,
              "the image service, or choose one: openai, gemini, openrouter, custom:<url>"),
  new Command(IMAGES, "model-image", "[model]", runModelImage, "the image model, or choose one"),
  new Command(IMAGES, "imagine", "<name> <prompt>", runImagine,
              "make an image for the active mod, saved as assets/images/<name>.png (or the next free name)"),
  new Command(IMAGES, "imagine-edit", "<source> <instruction>", runImagineEdit,
              "edit one of the mod's images at OpenAI, saved in assets/images under a name made from the " +
              "instruction"),
  new Command(SOUNDS, "provider-sfx", "[word]", runProviderSfx,
              "the sound service, or choose one: elevenlabs, openrouter, custom:<url>"),
  new Command(SOUNDS, "model-sfx", "[model]", runModelSfx, "the sound model, or choose one"),
  new Command(SOUNDS, "sfx", "<name> <prompt>", runSfx,
              "make a sound for the active mod, saved as assets/sounds/<name>.mp3 (or the next free name)"),
  new Command(ASSETS, "show", "<path>", runShow, "show a PNG of the active mod in the log"),
  new Command(ASSETS, "assets", "[category]", runAssets, "the active mod's images, fonts and sounds"),
  new Command(ASSETS, "import", "[category]", runImport, "copy a file picked in a dialog into the mod's assets"),
  new Command(ASSETS, "delasset", "<path>", runDelAsset, "delete one of the mod's assets"),
  new Command(ASSETS, "transform", "<in> <op> [json] [out]", runTransform,
              "crop, resize, flip, blur and more on one of the mod's images"),
  new Command(MODS, "mods", "", runMods, "the mods, the active one marked *"),
  new Command(MODS, "mod", "<name>", runMod, "make a mod the active one"),
  new Command(MODS, "newmod", "<name>", runNewMod, "make a new mod and switch to it"),
  new Command(MODS, "export", "[name]", runExport, "save a mod as a zip file"),
  new Command(MODS, "importmod", "[name]", runImportMod, "unpack a zip file into a mod and switch to it"),
  new Command(BUILDS, "compile", "<entry>", runCompile, "build the active mod"),
  new Command(BUILDS, "run", "<entry>", runRun, "build the active mod and load it into the game"),
  new Command(BUILDS, "load", "<path>", runLoad, "load a built module of the active mod into the game"),
  new Command(BUILDS, "test", "<path> [frames] [keys]", runTest,
              "run a built module headless (60 frames unless told), one key a frame"),
  new Command(SEARCH, "glob", "<pattern>", runGlob, "the files of every mod that match (?, *, **)"),
  new Command(SEARCH, "grep", "<text> [max]", runGrep, "the lines of every mod's files that hold the text"),
  new Command(SEARCH, "files", "", runFiles, "the active mod's files"),
  new Command(GIT, "git status", "", runGitStatus, "what changed in the active mod since its last commit"),
  new Command(GIT, "git log", "[n]", runGitLog, "the last commits (20 unless told)"),
  new Command(GIT, "git diff", "", runGitDiff, "the changes since the last commit"),
  new Command(GIT, "git commit", "<message>", runGitCommit, "commit every file of the active mod"),
  new Command(GIT, "git show", "<path>", runGitShow, "a file of the active mod, as it is now"),
  new Command(GIT, "git write", "<path> <text>", runGitWrite, "make a file of the active mod that one line"),
];

// ─── Running a line ───────────────────────────────────────────────────────────────────────────
export function runLine(): void {
  splitWords();
  if (isSecretLine(input, inputLen)) {
    // The host holds the line's words and checks their shape itself: here are only stars.
    logText(wordIs(0, "/unlock") || wordIs(0, "unlock") ? "> /unlock [hidden]" : "> /setkey [hidden]", ATTR_ECHO);
    runKeyLine(!inputOverflowed);
    if (inputOverflowed) refuseLongLine();
    return;
  }
  logEcho(input, inputLen, inputChars);
  if (inputOverflowed) {
    refuseLongLine();
    return;
  }
  if (words == 0) return;
  rememberLine();
  if (load<u8>(wordPtr(0)) != 0x2f) {
    // The four words of the developer console still work bare; any other line is a message.
    if (words == 1 && (wordIs(0, "help") || wordIs(0, "clear") || wordIs(0, "about"))) runCommand(0);
    else if (wordIs(0, "echo")) runCommand(0);
    else sendMessage();
    return;
  }
  runCommand(1);
}

// The key commands' rows are reached only through their masked lines (runLine), which the host
// runs; a row's handler has nothing of its own to do.
function runKeyCommand(): void {
  runKeyLine(true);
}

// A line that lost its end while typed runs neither as a command nor as a message.
function refuseLongLine(): void {
  lineStart();
  lineAdd("Not run: the line was longer than the ");
  lineAddNumber(<u32>INPUT_CHARS);
  lineAdd(" characters the prompt holds.");
  lineEnd(ATTR_ERROR);
}

// Whether the bytes at ptr are `part` of the name, from character `from` for `len` characters.
function nameRangeIs(ptr: usize, len: i32, name: string, from: i32, partLen: i32): bool {
  if (len != partLen) return false;
  for (let i = 0; i < len; i++) if (<i32>load<u8>(ptr + <usize>i) != name.charCodeAt(from + i)) return false;
  return true;
}

// The blank in a two-word name, or -1.
function blankIn(name: string): i32 {
  return name.indexOf(" ");
}

// The command whose name starts `skip` bytes into word 0.
function runCommand(skip: i32): void {
  const name = wordPtr(0) + <usize>skip;
  const nameLen = wordLength(0) - skip;
  let group = false;
  for (let i = 0; i < COMMANDS.length; i++) {
    const command = COMMANDS[i];
    const blank = blankIn(command.name);
    if (blank < 0) {
      if (nameRangeIs(name, nameLen, command.name, 0, command.name.length)) {
        run(command, 1);
        return;
      }
      continue;
    }
    if (!nameRangeIs(name, nameLen, command.name, 0, blank)) continue;
    group = true;
    if (words > 1 && nameRangeIs(wordPtr(1), wordLength(1), command.name, blank + 1, command.name.length - blank - 1)) {
      run(command, 2);
      return;
    }
  }
  if (group) {
    groupUsage(name, nameLen);
    return;
  }
  logTextWith("unknown command: ", wordPtr(0), wordLength(0), ATTR_ERROR);
  logText("type /help for the commands", ATTR_TEXT);
}

function run(command: Command, nameWords: i32): void {
  setNameWords(nameWords);
  setUsage(command.name, command.shape);
  if (args() < command.required) {
    showUsage();
    return;
  }
  const handler = command.run;
  handler();
}

// "Usage: /git status|log [n]|…": the commands under one first word.
function groupUsage(name: usize, nameLen: i32): void {
  lineStart();
  lineAdd("Usage: /");
  let first = true;
  for (let i = 0; i < COMMANDS.length; i++) {
    const command = COMMANDS[i];
    const blank = blankIn(command.name);
    if (blank < 0 || !nameRangeIs(name, nameLen, command.name, 0, blank)) continue;
    if (first) {
      lineAdd(command.name);
    } else {
      lineAdd("|");
      lineAddRange(command.name, blank + 1, command.name.length);
    }
    if (command.shape.length > 0) {
      lineAdd(" ");
      lineAdd(command.shape);
    }
    first = false;
  }
  lineEnd(ATTR_ERROR);
}

// ─── /help ────────────────────────────────────────────────────────────────────────────────────
// "/name shape", added to the line being built; built in place, since the module allocates
// nothing after start.
function addForm(command: Command): void {
  lineAdd("/");
  lineAdd(command.name);
  if (command.shape.length > 0) {
    lineAdd(" ");
    lineAdd(command.shape);
  }
}

function formLength(command: Command): i32 {
  return 1 + command.name.length + (command.shape.length > 0 ? 1 + command.shape.length : 0);
}

// /help: every command's form, a topic's on rows of their own. /help <command>: what the
// commands of that name do.
function runHelp(): void {
  if (args() > 0) {
    helpFor();
    return;
  }
  logText("commands (/help <command> says what one does):", ATTR_TEXT);
  let topic = -1;
  let open = false;
  for (let i = 0; i < COMMANDS.length; i++) {
    const command = COMMANDS[i];
    if (open && (command.topic != topic || lineLength() + 2 + formLength(command) > COLUMNS)) {
      lineEnd(ATTR_TEXT);
      open = false;
    }
    if (!open) {
      lineStart();
      open = true;
    }
    lineAdd("  ");
    addForm(command);
    topic = command.topic;
  }
  if (open) lineEnd(ATTR_TEXT);
  logText("anything else goes to the agent; the grave accent key opens and closes this console", ATTR_TEXT);
}

function helpFor(): void {
  let name = argPtr(0);
  let nameLen = argLen(0);
  if (nameLen > 0 && load<u8>(name) == 0x2f) {
    name++;
    nameLen--;
  }
  // "/help git show" names one command of two words; "/help git" all of them.
  const second = args() > 1 ? argPtr(1) : 0;
  const secondLen = args() > 1 ? argLen(1) : 0;
  let found = false;
  for (let i = 0; i < COMMANDS.length; i++) {
    const command = COMMANDS[i];
    const blank = blankIn(command.name);
    const firstLen = blank < 0 ? command.name.length : blank;
    if (!nameRangeIs(name, nameLen, command.name, 0, firstLen)) continue;
    if (blank >= 0 && secondLen > 0 &&
        !nameRangeIs(second, secondLen, command.name, blank + 1, command.name.length - blank - 1))
      continue;
    lineStart();
    addForm(command);
    lineAdd(": ");
    lineAdd(command.help);
    lineEnd(ATTR_TEXT);
    found = true;
  }
  if (found) return;
  logTextWith("unknown command: /", name, nameLen, ATTR_ERROR);
  logText("type /help for the commands", ATTR_TEXT);
}
