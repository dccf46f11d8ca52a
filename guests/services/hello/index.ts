// Hello: the smallest useful service, answering every request with a line of text that names
// the path it was asked for. The throughput benchmark serves it.
import { getPath, setHeader, writeBody } from "./env";

export function handle_request(): i32 {
  setHeader("Content-Type", "text/plain; charset=UTF-8");
  writeBody("Hello, world! You asked for " + getPath() + "\n");
  return 0;
}
