// The page around the screens: the splash, the status bar, the activity log and the language
// switch.
import { api } from "./api.js";
import { h } from "./dom.js";
import { STATUSES, clock, statusText } from "./format.js";
import { apply, currentLang, t } from "./i18n.js";
import { act, notify } from "./notices.js";

const LOG_KEEP = 500;
// The most lines /api/logs gives at once.
const LOG_PAGE = 300;

let lastLogId = 0;

export function hideSplash() {
  const splash = document.getElementById("splash");
  if (splash) splash.remove();
}

export function showStatus(status) {
  document.getElementById("version").textContent = t("app.version", { v: status.version });
  const run = document.getElementById("run-state");
  run.textContent = status.dispatching ? t("run.on") : t("run.off");
  run.className = status.dispatching ? "state-on" : "state-off";
  document.getElementById("active").textContent = t("run.active", { n: status.active });
  const counts = STATUSES.filter((s) => status.counts[s])
    .map((s) => statusText(s) + ": " + status.counts[s]);
  document.getElementById("counts").textContent = counts.join(" · ");
}

function appendLogs(lines) {
  const list = document.getElementById("log");
  const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  for (const line of lines) {
    if (line.id <= lastLogId) continue;
    list.append(h("li", null, h("time", { text: clock(line.t) }), String(line.text)));
    lastLogId = line.id;
  }
  while (list.children.length > LOG_KEEP) list.firstElementChild.remove();
  if (atBottom) list.scrollTop = list.scrollHeight;
}

// The log lines since the last one shown; gives how many came. A backlog arrives a page at a
// time; keep asking while pages come back full.
export async function readLogs() {
  let count = 0;
  for (;;) {
    const lines = (await api.get("/api/logs?since=" + lastLogId)).logs;
    appendLogs(lines);
    count += lines.length;
    if (lines.length < LOG_PAGE) return count;
  }
}

async function setLanguage(lang, button) {
  await act(button, async () => {
    await api.post("/api/lang", { lang });
    location.reload();
  });
}

export function startShell() {
  apply(document);
  for (const button of document.querySelectorAll(".lang-switch button")) {
    const active = button.dataset.lang === currentLang();
    button.classList.toggle("active", active);
    button.setAttribute("aria-pressed", String(active));
    button.addEventListener("click", () => setLanguage(button.dataset.lang, button));
  }
  const toggle = document.getElementById("log-toggle");
  toggle.addEventListener("click", () => {
    const open = toggle.getAttribute("aria-expanded") !== "true";
    toggle.setAttribute("aria-expanded", String(open));
    document.getElementById("log-dock").classList.toggle("collapsed", !open);
  });
  const clear = document.getElementById("log-clear");
  clear.addEventListener("click", () => act(clear, async () => {
    await api.del("/api/logs");
    document.getElementById("log").replaceChildren();
    notify(t("log.cleared"));
  }));
}
