// The program's local API: JSON calls, a long answer read as it arrives, and the routes that
// later versions add.
import { t } from "./i18n.js";
import { setOffline } from "./offline.js";

export function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A 422 lists one message per field; everything else carries its own text.
export function describeDetail(detail) {
  if (typeof detail === "string") return detail;
  if (Array.isArray(detail)) {
    return detail.map((error) => {
      const where = (Array.isArray(error.loc) ? error.loc : [])
        .filter((part) => !["body", "query", "path"].includes(part)).join(".");
      return (where ? where + ": " : "") + (error.msg || error.type || "");
    }).join("\n");
  }
  if (isRecord(detail) && typeof detail.message === "string") return detail.message;
  return JSON.stringify(detail);
}

// A refusal of the local API: `detail` as the server sent it.
export class ApiError extends Error {
  constructor(status, detail) {
    super(describeDetail(detail));
    this.status = status;
    this.detail = detail;
  }

  // The route is not part of this build (later versions add it).
  get missingRoute() {
    return this.status === 405 || (this.status === 404 && this.detail === "Not Found");
  }

  get refTooBig() {
    return isRecord(this.detail) && this.detail.code === "ref_too_big";
  }
}

async function send(method, path, body) {
  const init = { method, headers: { Accept: "application/json" } };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  try {
    return await fetch(path, init);
  } catch {
    setOffline(true);
    throw new ApiError(0, t("app.offline"));
  }
}

function refusal(response, data) {
  return new ApiError(response.status, data && "detail" in data ? data.detail : response.statusText);
}

// The answer's JSON, or null when it has none.
function answerJson(response) {
  return response.json().catch(() => null);
}

async function call(method, path, body) {
  const response = await send(method, path, body);
  const data = await answerJson(response);
  if (!response.ok) throw refusal(response, data);
  return data;
}

// A long answer's text; `arrived` sees the text so far after each piece of it, and the next
// piece is read once what it gives back has settled.
async function readText(path, arrived) {
  const response = await send("GET", path);
  if (!response.ok) throw refusal(response, await answerJson(response));
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let text = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return text + decoder.decode();
    text += decoder.decode(value, { stream: true });
    await arrived(text);
  }
}

export const api = {
  get: (path) => call("GET", path),
  readText,
  post: (path, body) => call("POST", path, body),
  patch: (path, body) => call("PATCH", path, body),
  del: (path) => call("DELETE", path),
};

// Routes that later versions add. Once one answers that it is not there, it is not asked
// again; the caller gets null and falls back.
const absent = new Set();
export async function optional(name, work) {
  if (absent.has(name)) return null;
  try {
    return await work();
  } catch (error) {
    if (error instanceof ApiError && error.missingRoute) {
      absent.add(name);
      return null;
    }
    throw error;
  }
}
