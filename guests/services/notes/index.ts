// Notes: a small service that keeps notes in its database and counts visits in its key-value
// store.
//
//   POST /notes   {"text": "..."}  -> 201 [[id,"..."]]      (400 without a text)
//   GET  /notes                    -> 200 [[id,"..."],...]  (oldest first)
//   GET  /visits                   -> 200 {"visits":N}
//
// Every request runs in a fresh instance, so all state lives in the host's stores.
import {
  getMethod, getPath, getBodyString, setStatus, writeJson,
  sqlExec, sqlQueryJson, kvGet, kvSet, logError,
} from "./env";

const CREATE_TABLE = "CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL)";
// The body is handed to SQLite as the one parameter; an object binds as its JSON text.
const INSERT_NOTE = "INSERT INTO notes (text) VALUES (json_extract(?1, '$.text')) RETURNING id, text";
const LIST_NOTES = "SELECT id, text FROM notes ORDER BY id";
const VISITS_KEY = "visits";

function routePath(): string {
  const path = getPath();
  const query = path.indexOf("?");
  return query < 0 ? path : path.substring(0, query);
}

function reply(status: i32, json: string): i32 {
  setStatus(status);
  writeJson(json);
  return 0;
}

function fail(status: i32, message: string): i32 {
  return reply(status, '{"error":"' + message + '"}');
}

function addNote(): i32 {
  const body = getBodyString();
  if (body.length == 0) return fail(400, "a note needs a text");
  // A body that is no JSON object fails as parameters or in json_extract; no row comes back.
  const rows = sqlQueryJson(INSERT_NOTE, "[" + body + "]");
  if (rows == "[]") return fail(400, "a note needs a text");
  return reply(201, rows);
}

function countVisit(): i32 {
  const stored = kvGet(VISITS_KEY);
  const visits: i32 = (stored.length > 0 ? I32.parseInt(stored) : 0) + 1;
  if (!kvSet(VISITS_KEY, visits.toString())) {
    logError("visit count not saved");
    return fail(500, "visit not counted");
  }
  return reply(200, '{"visits":' + visits.toString() + "}");
}

export function handle_request(): i32 {
  const method = getMethod();
  const path = routePath();
  if (path == "/visits") {
    if (method != "GET") return fail(405, "method not allowed");
    return countVisit();
  }
  if (path == "/notes") {
    if (sqlExec(CREATE_TABLE, "") < 0) return fail(500, "database unavailable");
    if (method == "GET") return reply(200, sqlQueryJson(LIST_NOTES, ""));
    if (method == "POST") return addNote();
    return fail(405, "method not allowed");
  }
  return fail(404, "not found");
}
