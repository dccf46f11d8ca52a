//
// A service exports one entry point:
//
//   export function handle_request(): i32
//
// returning 0 when the request was handled; any other value makes the host answer 500. Each
// request runs in a fresh instance with its own memory and globals, so nothing survives in
// guest globals between requests: keep persistent state in the host (the key-value store, SQL,
// outbound fetches).

// @declarations

// ─── Request accessors ─────────────────────────────────────────────────────────────────────────
// Readers return -1 when the value is missing or on an error, else the bytes written.
// @declarations

// ─── Response builders ─────────────────────────────────────────────────────────────────────────
// @declarations

// ─── KV persistence ────────────────────────────────────────────────────────────────────────────
// A per-service store, saved to services/<name>/data/kv.json on every set and delete.
// @declarations

// ─── SQL (SQLite, per-service) ─────────────────────────────────────────────────────────────────
// The database is services/<name>/data/<name>.sqlite in WAL mode; parameters travel as JSON.
// @declarations

// ─── Outbound HTTP (service-side, synchronous) ─────────────────────────────────────────────────
// @declarations

// ─── env_get ───────────────────────────────────────────────────────────────────────────────────
// The service's own env table, the values of [services.<name>.env] in quorvane.toml. The
// process environment is never read: a service sees only what its configuration gives it.
// @declarations

// ─── Utility ───────────────────────────────────────────────────────────────────────────────────
// @declarations

// ─── Convenience helpers (string ↔ guest memory) ───────────────────────────────────────────────
export const LOG_TRACE: i32 = 0;
export const LOG_DEBUG: i32 = 1;
export const LOG_INFO: i32 = 2;
export const LOG_WARN: i32 = 3;
export const LOG_ERROR: i32 = 4;

export function logInfo(s: string): void {
  const b = String.UTF8.encode(s);
  log_str(LOG_INFO, changetype<i32>(b), b.byteLength);
}

export function logError(s: string): void {
  const b = String.UTF8.encode(s);
  log_str(LOG_ERROR, changetype<i32>(b), b.byteLength);
}

/** Reads a request text whose length lenFn gives; empty when there is none. */
export function readReqString(reader: (ptr: i32, cap: i32) => i32, lenFn: () => i32): string {
  const n = lenFn();
  if (n <= 0) return "";
  const buf = new ArrayBuffer(n);
  const w = reader(changetype<i32>(buf), n);
  if (w <= 0) return "";
  return String.UTF8.decodeUnsafe(changetype<usize>(buf), <usize>w);
}

export function getMethod(): string { return readReqString(req_method, req_method_len); }
export function getPath(): string { return readReqString(req_path, req_path_len); }

export function getBodyString(): string {
  const n = req_body_len();
  if (n <= 0) return "";
  const buf = new ArrayBuffer(n);
  const w = req_body_read(0, changetype<i32>(buf), n);
  if (w <= 0) return "";
  return String.UTF8.decodeUnsafe(changetype<usize>(buf), <usize>w);
}

export function getHeader(name: string): string {
  const k = String.UTF8.encode(name);
  const n = req_header_len(changetype<i32>(k), k.byteLength);
  if (n <= 0) return "";
  const buf = new ArrayBuffer(n);
  const w = req_header(changetype<i32>(k), k.byteLength, changetype<i32>(buf), n);
  if (w <= 0) return "";
  return String.UTF8.decodeUnsafe(changetype<usize>(buf), <usize>w);
}

export function hasHeader(name: string): bool {
  const k = String.UTF8.encode(name);
  return req_header_len(changetype<i32>(k), k.byteLength) >= 0;
}

export function setStatus(code: i32): void { res_set_status(code); }

export function setHeader(name: string, value: string): void {
  const k = String.UTF8.encode(name);
  const v = String.UTF8.encode(value);
  res_set_header(changetype<i32>(k), k.byteLength, changetype<i32>(v), v.byteLength);
}

export function writeBody(s: string): void {
  const b = String.UTF8.encode(s);
  res_body_write(changetype<i32>(b), b.byteLength);
}

export function writeJson(s: string): void {
  setHeader("Content-Type", "application/json");
  writeBody(s);
}

// ─── KV convenience wrappers ───────────────────────────────────────────────────────────────────
export function kvGet(key: string): string {
  const k = String.UTF8.encode(key);
  const n = kv_get_len(changetype<i32>(k), k.byteLength);
  if (n <= 0) return "";
  const buf = new ArrayBuffer(n);
  const w = kv_get(changetype<i32>(k), k.byteLength, changetype<i32>(buf), n);
  if (w <= 0) return "";
  return String.UTF8.decodeUnsafe(changetype<usize>(buf), <usize>w);
}

export function kvHas(key: string): bool {
  const k = String.UTF8.encode(key);
  return kv_get_len(changetype<i32>(k), k.byteLength) >= 0;
}

export function kvSet(key: string, value: string): bool {
  const k = String.UTF8.encode(key);
  const v = String.UTF8.encode(value);
  return kv_set(changetype<i32>(k), k.byteLength, changetype<i32>(v), v.byteLength) == 0;
}

export function kvDelete(key: string): bool {
  const k = String.UTF8.encode(key);
  return kv_delete(changetype<i32>(k), k.byteLength) > 0;
}

export function kvListJson(prefix: string): string {
  const p = String.UTF8.encode(prefix);
  const n = kv_list_len(changetype<i32>(p), p.byteLength);
  if (n <= 0) return "[]";
  const buf = new ArrayBuffer(n);
  const w = kv_list(changetype<i32>(p), p.byteLength, changetype<i32>(buf), n);
  if (w <= 0) return "[]";
  return String.UTF8.decodeUnsafe(changetype<usize>(buf), <usize>w);
}

// ─── env_get convenience wrapper ───────────────────────────────────────────────────────────────
export function envGet(key: string): string {
  const k = String.UTF8.encode(key);
  const n = env_get_len(changetype<i32>(k), k.byteLength);
  if (n <= 0) return "";
  const buf = new ArrayBuffer(n);
  const w = env_get(changetype<i32>(k), k.byteLength, changetype<i32>(buf), n);
  if (w <= 0) return "";
  return String.UTF8.decodeUnsafe(changetype<usize>(buf), <usize>w);
}

export function envHas(key: string): bool {
  const k = String.UTF8.encode(key);
  return env_get_len(changetype<i32>(k), k.byteLength) >= 0;
}

// ─── http_fetch convenience wrapper (service-side) ─────────────────────────────────────────────
const FETCH_BODY_BYTES: i32 = 1048576;
// The body buffer starts with the i32 length word.
const FETCH_BODY_ROOM: i32 = FETCH_BODY_BYTES - 4;

export class FetchResponse {
  status: i32 = -1;
  body: string = "";
  truncated: bool = false;
  bodyLength: i32 = 0;
}

export function httpFetch(method: string, url: string, body: string = "", headersJson: string = ""): FetchResponse {
  const r = new FetchResponse();
  const m = String.UTF8.encode(method);
  const u = String.UTF8.encode(url);
  const b = String.UTF8.encode(body);
  const h = String.UTF8.encode(headersJson);
  const status = new ArrayBuffer(4);
  const out = new ArrayBuffer(FETCH_BODY_BYTES);
  const ok = http_fetch(changetype<i32>(m), m.byteLength, changetype<i32>(u), u.byteLength,
                        changetype<i32>(b), b.byteLength, changetype<i32>(h), h.byteLength,
                        changetype<i32>(status), changetype<i32>(out), FETCH_BODY_BYTES);
  if (ok != 1) return r;
  r.status = load<i32>(changetype<usize>(status));
  r.bodyLength = load<i32>(changetype<usize>(out));
  r.truncated = r.bodyLength > FETCH_BODY_ROOM;
  const n = r.bodyLength < FETCH_BODY_ROOM ? r.bodyLength : FETCH_BODY_ROOM;
  if (n > 0) r.body = String.UTF8.decodeUnsafe(changetype<usize>(out) + 4, <usize>n);
  return r;
}

// ─── SQL convenience wrappers ──────────────────────────────────────────────────────────────────
export function sqlExec(sql: string, paramsJson: string = ""): i32 {
  const s = String.UTF8.encode(sql);
  const p = String.UTF8.encode(paramsJson);
  return sql_exec(changetype<i32>(s), s.byteLength, changetype<i32>(p), p.byteLength);
}

const SQL_RESULT_BYTES: i32 = 1048576;

/**
 * The rows as JSON. A result larger than the buffer is fetched again at the size it needs: the host
 * keeps a result that did not fit, and a call that repeats the previous call's SQL and params right
 * after it gets that kept result, so the statement is not run a second time.
 */
export function sqlQueryJson(sql: string, paramsJson: string = ""): string {
  const s = String.UTF8.encode(sql);
  const p = String.UTF8.encode(paramsJson);
  let cap = SQL_RESULT_BYTES;
  let buf = new ArrayBuffer(cap);
  let n = sql_query(changetype<i32>(s), s.byteLength, changetype<i32>(p), p.byteLength, changetype<i32>(buf), cap);
  if (n <= 0) return "[]";
  if (n > cap) {
    cap = n;
    buf = new ArrayBuffer(cap);
    n = sql_query(changetype<i32>(s), s.byteLength, changetype<i32>(p), p.byteLength, changetype<i32>(buf), cap);
    if (n <= 0 || n > cap) return "[]";
  }
  return String.UTF8.decodeUnsafe(changetype<usize>(buf), <usize>n);
}
