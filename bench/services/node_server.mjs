// The reference for bench/services_http.sh: Node's own http server running a service module
// the way our workers do, one fresh WebAssembly instance (and memory) per request, with the same
// env functions in JavaScript, and every connection closed after its reply.
//
//   node node_server.mjs <service.wasm>    prints the port it listens on (127.0.0.1), then serves
import fs from "node:fs";
import http from "node:http";

const wasmPath = process.argv[2];
if (!wasmPath) {
  console.error("usage: node node_server.mjs <service.wasm>");
  process.exit(2);
}
const module = new WebAssembly.Module(fs.readFileSync(wasmPath));
const importsMemory = WebAssembly.Module.imports(module).some((i) => i.module === "env" && i.kind === "memory");
const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8", { fatal: true });
const kv = new Map();

// The smallest memory the module accepts, found once.
let memoryPages = 1;

function makeEnv(request, reply, memory) {
  const bytes = () => new Uint8Array(memory().buffer);
  const readStr = (ptr, len) => {
    if (len <= 0) return "";
    try {
      return decoder.decode(bytes().subarray(ptr, ptr + len));
    } catch {
      return null;
    }
  };
  const copyOut = (ptr, cap, data) => {
    if (cap <= 0) return 0;
    const n = Math.min(cap, data.length);
    if (ptr < 0 || ptr + n > memory().buffer.byteLength) return -1;
    bytes().set(data.subarray(0, n), ptr);
    return n;
  };
  const header = (ptr, len) => {
    const name = readStr(ptr, len);
    if (name === null) return undefined;
    const v = request.headers[name.toLowerCase()];
    return Array.isArray(v) ? v[0] : v;
  };
  const method = encoder.encode(request.method);
  const path = encoder.encode(request.url);
  return {
    abort: () => { throw new Error("abort"); },
    log_str: () => {},
    log_i32: () => {},
    time_now_ms: () => BigInt(Date.now()),
    is_fixture: () => 0,
    random_bytes: () => -1,
    res_set_status: (code) => { reply.status = code; },
    res_set_header: (np, nl, vp, vl) => {
      const n = readStr(np, nl), v = readStr(vp, vl);
      if (n !== null && v !== null) reply.headers.push([n, v]);
    },
    res_body_write: (ptr, len) => {
      if (len > 0) reply.body.push(Buffer.from(bytes().slice(ptr, ptr + len)));
    },
    req_method_len: () => method.length,
    req_method: (ptr, cap) => copyOut(ptr, cap, method),
    req_path_len: () => path.length,
    req_path: (ptr, cap) => copyOut(ptr, cap, path),
    req_body_len: () => request.body.length,
    req_body_read: (offset, ptr, len) => copyOut(ptr, len, request.body.subarray(Math.max(offset, 0))),
    req_header: (np, nl, op, cap) => {
      const v = header(np, nl);
      return v === undefined ? -1 : copyOut(op, cap, encoder.encode(v));
    },
    req_header_len: (np, nl) => {
      const v = header(np, nl);
      return v === undefined ? -1 : encoder.encode(v).length;
    },
    kv_get: (kp, kl, op, cap) => {
      const v = kv.get(readStr(kp, kl));
      return v === undefined ? -1 : copyOut(op, cap, encoder.encode(v));
    },
    kv_get_len: (kp, kl) => {
      const v = kv.get(readStr(kp, kl));
      return v === undefined ? -1 : encoder.encode(v).length;
    },
    kv_set: (kp, kl, vp, vl) => { kv.set(readStr(kp, kl), readStr(vp, vl)); return 0; },
    kv_delete: (kp, kl) => (kv.delete(readStr(kp, kl)) ? 1 : 0),
    kv_list: () => -1,
    kv_list_len: () => -1,
    env_get: () => -1,
    env_get_len: () => -1,
    http_fetch: () => -1,
    sql_exec: () => -1,
    sql_query: () => -1,
  };
}

function run(request) {
  const reply = { status: 200, headers: [], body: [] };
  let instance = null;
  const memory = importsMemory ? new WebAssembly.Memory({ initial: memoryPages }) : null;
  const env = makeEnv(request, reply, () => (memory ?? instance.exports.memory));
  if (memory) env.memory = memory;
  try {
    instance = new WebAssembly.Instance(module, { env });
    const code = instance.exports.handle_request();
    if (code) return { status: 500, headers: [["Content-Type", "text/plain; charset=UTF-8"]], body: [Buffer.from("internal error")] };
  } catch (e) {
    return { status: 500, headers: [["Content-Type", "application/json"]], body: [Buffer.from(JSON.stringify({ error: "trap", reason: String(e) }))] };
  }
  return reply;
}

if (importsMemory) {
  while (memoryPages <= 4096) {
    try {
      new WebAssembly.Instance(module, { env: { ...makeEnv({ method: "GET", url: "/", headers: {}, body: Buffer.alloc(0) }, { headers: [], body: [] }, () => null), memory: new WebAssembly.Memory({ initial: memoryPages }) } });
      break;
    } catch (e) {
      if (!(e instanceof WebAssembly.LinkError)) break;
      memoryPages *= 2;
    }
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const reply = run({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks) });
    res.statusCode = reply.status;
    for (const [n, v] of reply.headers) res.setHeader(n, v);
    res.setHeader("Connection", "close");
    res.end(Buffer.concat(reply.body));
  });
});
server.keepAliveTimeout = 0;
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
