// The compiler behind the `asc` and `asc-daemon` launchers the build writes beside the
// executable. It drives the pinned AssemblyScript compiler through its API rather than its
// command line, so that it can:
// - keep a project's asconfig.json out (it can name transforms, which run arbitrary code), by
//   passing a neutral --config and refusing the flags that load code or move the base folder;
// - write only inside the folder the request names, and never into git's folder there;
// - read only inside the folders the request names (the project's own and the library mods
//   its "// @deps:" line names; the working folder when it names none) and the compiler's own
//   package: any other file is not found, so a source cannot import a file from elsewhere on
//   the disk and have the compiler quote it back;
// - report every file the compiler read, with a digest of the bytes it saw, so the host's build
//   cache can tell when a library under node_modules or in another folder changed.
//
//   node asc_runner.mjs <compiler module> asc [args...]   compiles once; exit code 0 on success
//   node asc_runner.mjs <compiler module> daemon          one JSON request line in, one reply out
//
// In `asc` mode the read files go, as JSON, to the file QUORVANE_ASC_INPUTS names (when set),
// and the folders it may read come as a JSON array of paths in QUORVANE_ASC_READ; a daemon
// request gives them as its "read" member.
import { createHash } from "node:crypto";
import { promises as fsp, realpathSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";

const [, , compilerModule, mode, ...rest] = process.argv;
if (!compilerModule || (mode !== "asc" && mode !== "daemon")) {
  process.stderr.write("usage: asc_runner.mjs <compiler module> asc|daemon [args...]\n");
  process.exit(2);
}
const asc = await import(pathToFileURL(compilerModule).href);
// The compiler's package (dist/asc.js two levels down): its library sources are its own.
const compilerPackage = realTarget(path.dirname(path.dirname(path.resolve(compilerModule))));

// Flags that load code (transforms, configs that name them) or change which folder the
// compiler takes as its own.
const refusedFlags = ["--config", "--target", "--transform", "--wasm", "--baseDir"];
// Never a real file: asc asks readFile for it, gets nothing and so uses no asconfig.json.
const neutralConfig = "\0quorvane-neutral-asconfig.json";
// A reply lists at most this many read files; past it the build is reported as failed, since
// a cache entry that missed some inputs could call a stale module up to date.
const maxReportedInputs = 20000;

function refusedFlag(args) {
  for (const arg of args) {
    for (const flag of refusedFlags) {
      if (arg === flag || arg.startsWith(flag + "=")) return flag;
    }
  }
  return null;
}

// A folder name git takes for its repository's, on this file system or another that the project
// may be copied to: ".git" in any case, with trailing dots or blanks, or its short name.
function namesGitFolder(relative) {
  return relative.split(path.sep).some((part) => {
    const name = part.toLowerCase().replace(/[. ]+$/, "");
    return name === ".git" || name === "git~1";
  });
}

function within(folder, target) {
  const rel = path.relative(folder, target);
  return rel === "" || (!rel.startsWith("..") && !path.isAbsolute(rel));
}

// The real folder a path lands in: its deepest existing ancestor with links resolved, plus the
// names below it that do not exist yet.
function realTarget(target) {
  let head = target;
  const tail = [];
  for (;;) {
    try {
      return path.join(realpathSync(head), ...tail.reverse());
    } catch {
      const parent = path.dirname(head);
      if (parent === head) return target;
      tail.push(path.basename(head));
      head = parent;
    }
  }
}

// The folders a compile may read, as real paths; the working folder when none are named.
function readFolders(named, root) {
  const folders = Array.isArray(named) ? named.filter((folder) => typeof folder === "string" && folder) : [];
  return [...(folders.length ? folders.map(realTarget) : [root]), compilerPackage];
}

async function compile(args, cwd, namedReadFolders) {
  const refused = refusedFlag(args);
  if (refused) return { ok: false, stdout: "", stderr: `'${refused}' is not allowed\n`, inputs: [] };
  let root;
  try {
    root = realpathSync(cwd);
    process.chdir(root);
  } catch (error) {
    return { ok: false, stdout: "", stderr: `cannot enter ${cwd}: ${error.message}\n`, inputs: [] };
  }
  const readable = readFolders(namedReadFolders, root);
  // Where `file` really is, when that lies in a readable folder; null otherwise. A file that
  // does not exist is judged by the folder it would be in, so the cache still learns of it.
  const readablePath = (file) => {
    const real = realTarget(file);
    return readable.some((folder) => within(folder, real)) ? real : null;
  };
  const inputs = new Map();
  const refusedWrites = [];
  const stdout = asc.createMemoryStream();
  const stderr = asc.createMemoryStream();
  const options = {
    stdout,
    stderr,
    async readFile(name, baseDir) {
      if (name === neutralConfig || path.basename(name) === neutralConfig) return null;
      const file = path.resolve(baseDir, name);
      // Refused as a missing file is: the compiler says it found nothing, and quotes nothing.
      if (readablePath(file) === null) return null;
      try {
        const bytes = await fsp.readFile(file);
        inputs.set(file, createHash("sha256").update(bytes).digest("hex"));
        return bytes.toString("utf8");
      } catch {
        if (!inputs.has(file)) inputs.set(file, null);
        return null;
      }
    },
    async writeFile(name, contents, baseDir) {
      const file = path.resolve(baseDir, path.dirname(name), path.basename(name));
      const real = realTarget(file);
      if (!within(root, real)) {
        refusedWrites.push(`${file}: outside ${root}`);
        return false;
      }
      if (namesGitFolder(path.relative(root, real))) {
        refusedWrites.push(`${file}: inside git's folder`);
        return false;
      }
      try {
        await fsp.mkdir(path.dirname(file), { recursive: true });
        await fsp.writeFile(file, contents);
        return true;
      } catch (error) {
        refusedWrites.push(`${file}: ${error.message}`);
        return false;
      }
    },
    async listFiles(dirname, baseDir) {
      const folder = path.join(baseDir, dirname);
      if (readablePath(folder) === null) return null;
      try {
        const names = await fsp.readdir(folder);
        return names.filter((name) => name.endsWith(".ts") && !name.endsWith(".d.ts"));
      } catch {
        return null;
      }
    },
  };
  let error = null;
  try {
    const result = await asc.main([...args, "--config", neutralConfig], options);
    error = result.error;
  } catch (thrown) {
    error = thrown;
  }
  let err = stderr.toString();
  if (error && !err.includes(error.message)) err += `${error.message}\n`;
  for (const refusal of refusedWrites) err += `refused to write ${refusal}\n`;
  let ok = !error && refusedWrites.length === 0;
  if (inputs.size > maxReportedInputs) {
    err += `the compiler read more than ${maxReportedInputs} files\n`;
    ok = false;
  }
  const listed = [...inputs].map(([file, sha256]) => ({ path: file, sha256 }));
  return { ok, stdout: stdout.toString(), stderr: err, inputs: listed };
}

if (mode === "asc") {
  const cwd = process.cwd();
  let named = [];
  try {
    named = JSON.parse(process.env.QUORVANE_ASC_READ ?? "[]");
  } catch {
    // Unreadable: nothing named, so only the working folder is read.
  }
  const result = await compile(rest, cwd, named);
  process.stdout.write(result.stdout);
  process.stderr.write(result.stderr);
  if (process.env.QUORVANE_ASC_INPUTS) {
    await fsp.writeFile(process.env.QUORVANE_ASC_INPUTS, JSON.stringify(result.inputs));
  }
  process.exitCode = result.ok ? 0 : 1;
} else {
  // Replies own stdout: whatever else would print there (a console.log deep in the compiler)
  // goes to stderr, so the host never reads a stray line as a reply.
  const writeReply = process.stdout.write.bind(process.stdout);
  process.stdout.write = process.stderr.write.bind(process.stderr);
  // One request at a time, in order: a later line waits until the earlier reply is written.
  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    if (!line.trim()) continue;
    let request;
    try {
      request = JSON.parse(line);
    } catch (error) {
      writeReply(JSON.stringify({ ok: false, stdout: "", stderr: `invalid request: ${error.message}` }) + "\n");
      continue;
    }
    const args = Array.isArray(request.args) ? request.args.map(String) : [];
    const cwd = typeof request.cwd === "string" ? request.cwd : process.cwd();
    const result = await compile(args, cwd, request.read);
    writeReply(JSON.stringify({ id: request.id, ...result }) + "\n");
  }
}
