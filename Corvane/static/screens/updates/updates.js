// Updates: a badge in the status bar while a newer version is known, and the panel of the
// about box: check (the refusal as the program words it; a run from source says it does not
// update itself), download with its progress, install and the restart notice. The state is the
// program's (/api/update/status), read often only while a check or download runs; the
// settings screen shows the panel.
import { api } from "../../lib/api.js";
import { h } from "../../lib/dom.js";
import { t } from "../../lib/i18n.js";
import { act, notify } from "../../lib/notices.js";
import { go } from "../../lib/router.js";

const IDLE_MS = 60000;
const BUSY_MS = 1000;
const BUSY = ["checking", "downloading"];

let status = null;
let restarting = false;
let timer = 0;
const listeners = new Set();

function changed() {
  for (const listener of listeners) listener();
  showBadge();
}

async function readStatus() {
  clearTimeout(timer);
  if (restarting) return;
  try {
    status = await api.get("/api/update/status");
    changed();
  } catch {
    // Offline: the shell shows it; the next round tries again.
  }
  timer = setTimeout(readStatus, status && BUSY.includes(status.state) ? BUSY_MS : IDLE_MS);
}

const newer = () => Boolean(status && status.version);

function showBadge() {
  let badge = document.getElementById("update-badge");
  if (!badge) {
    badge = h("button", { type: "button", id: "update-badge", class: "small update-badge", hidden: true });
    badge.addEventListener("click", () => go("settings"));
    document.querySelector(".status-bar").prepend(badge);
  }
  badge.hidden = !newer() && !restarting;
  badge.textContent = restarting ? t("updates.restarting")
    : status && status.state === "ready" ? t("updates.badgeReady", { v: status.version })
      : t("updates.badge", { v: status ? status.version : "" });
}

function stateText() {
  if (restarting) return t("updates.restarting");
  if (!status) return "";
  switch (status.state) {
    case "checking": return t("updates.checking");
    case "downloading": return t("updates.downloading", { pct: status.progress });
    case "ready": return t("updates.ready", { v: status.version });
    case "error": return status.message;
    default:
      if (newer()) return t("updates.available", { v: status.version });
      return status.checked_at ? t("updates.latest") : "";
  }
}

// The update part of the about box.
export function panel() {
  const current = h("p", { class: "muted" });
  const line = h("p", { role: "status" });
  const notes = h("p", { class: "update-notes" });
  const progress = h("progress", { max: 100, value: 0, "aria-label": t("updates.progress") });
  const check = h("button", { type: "button" }, t("updates.check"));
  const download = h("button", { type: "button", class: "primary" }, t("updates.download"));
  const apply = h("button", { type: "button", class: "primary" }, t("updates.apply"));
  const node = h("div", { class: "update-panel" }, h("h3", { text: t("updates.title") }), current, line, notes,
    progress, h("div", { class: "row" }, check, download, apply));

  function draw() {
    current.textContent = status ? t("updates.current", { v: status.current }) : "";
    line.textContent = stateText();
    line.className = status && status.state === "error" ? "warn" : "";
    notes.textContent = newer() && status.notes ? status.notes : "";
    notes.hidden = !notes.textContent;
    const state = status ? status.state : "idle";
    progress.hidden = state !== "downloading";
    progress.value = status ? status.progress : 0;
    download.hidden = restarting || !newer() || state === "ready" || BUSY.includes(state);
    apply.hidden = restarting || state !== "ready";
    check.hidden = restarting;
  }

  check.addEventListener("click", () => act(check, async () => {
    const reply = await api.get("/api/update/check");
    if (reply.dev) notify(t("updates.dev"), "info");
    else if (reply.available) notify(t("updates.available", { v: reply.version }));
    else notify(t("updates.latestOf", { v: reply.current }));
    await readStatus();
  }, t("updates.checking")));
  download.addEventListener("click", () => act(download, async () => {
    await api.post("/api/update/download");
    await readStatus();
  }));
  apply.addEventListener("click", () => act(apply, async () => {
    await api.post("/api/update/apply");
    restarting = true;
    clearTimeout(timer);
    changed();
    notify(t("updates.restarting"));
  }));

  listeners.add(draw);
  // The panel goes with its screen, and its listener with it.
  new MutationObserver((records, observer) => {
    if (node.isConnected) return;
    listeners.delete(draw);
    observer.disconnect();
  }).observe(document.getElementById("view"), { childList: true });
  draw();
  readStatus();
  return node;
}

// Follows the program's update state from the page's start on.
export function watchUpdates() {
  readStatus();
}
