// The interface's application script: it follows the program through the local API.
// Everything from the server is put into the page as text, never as markup.
(function () {
  "use strict";

  const t = (key, params) => window.i18n.t(key, params);
  const STATUS_ORDER = ["running", "queued", "idle", "done", "error", "stopped"];
  const LOG_KEEP = 500;
  // The most lines /api/logs gives at once.
  const LOG_PAGE = 300;
  let lastLogId = 0;

  async function getJson(path) {
    const response = await fetch(path, { headers: { Accept: "application/json" } });
    if (!response.ok) throw new Error(path + ": " + response.status);
    return response.json();
  }

  function setOffline(offline) {
    document.getElementById("offline").hidden = !offline;
  }

  function showStatus(status) {
    document.getElementById("version").textContent = t("app.version", { v: status.version });
    const state = status.dispatching ? t("run.on") : t("run.off");
    document.getElementById("run-state").textContent =
      status.active > 0 ? state + " · " + t("run.active", { n: status.active }) : state;
    const parts = STATUS_ORDER.filter((s) => status.counts[s])
      .map((s) => t("status." + s) + ": " + status.counts[s]);
    document.getElementById("counts").textContent = parts.join(" · ");
  }

  function showProjects(projects) {
    const list = document.getElementById("projects");
    list.replaceChildren(...projects.map((project) => {
      const item = document.createElement("li");
      const name = document.createElement("span");
      name.textContent = project.name;
      const count = document.createElement("span");
      count.className = "count";
      count.textContent = t("projects.tasks", { n: project.n });
      item.append(name, count);
      return item;
    }));
  }

  function clock(seconds) {
    return new Date(seconds * 1000).toLocaleTimeString(
      window.i18n.currentLang() === "en" ? "en-GB" : "vi-VN");
  }

  function appendLogs(lines) {
    const list = document.getElementById("log");
    const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    for (const line of lines) {
      if (line.id <= lastLogId) continue;
      const item = document.createElement("li");
      const time = document.createElement("time");
      time.textContent = clock(line.t);
      item.append(time, document.createTextNode(line.text));
      list.append(item);
      lastLogId = line.id;
    }
    while (list.children.length > LOG_KEEP) list.firstElementChild.remove();
    if (atBottom) list.scrollTop = list.scrollHeight;
  }

  async function refreshStatus() {
    showStatus(await getJson("/api/status"));
  }

  async function refreshProjects() {
    showProjects((await getJson("/api/projects")).projects);
  }

  // A backlog arrives a page at a time; keep asking while pages come back full.
  async function refreshLogs() {
    for (;;) {
      const lines = (await getJson("/api/logs?since=" + lastLogId)).logs;
      appendLogs(lines);
      if (lines.length < LOG_PAGE) return;
    }
  }

  // The next round starts once this one is over, so two never read the same log page.
  async function poll() {
    try {
      await Promise.all([refreshStatus(), refreshLogs()]);
      setOffline(false);
    } catch (error) {
      setOffline(true);
    }
    setTimeout(poll, 2000);
  }

  async function setLanguage(lang) {
    const response = await fetch("/api/lang", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ lang: lang }),
    });
    if (response.ok) location.reload();
  }

  function start() {
    window.i18n.apply(document);
    for (const button of document.querySelectorAll(".lang-switch button")) {
      button.classList.toggle("active", button.dataset.lang === window.i18n.currentLang());
      button.addEventListener("click", () => setLanguage(button.dataset.lang));
    }
    poll();
    refreshProjects().catch(() => setOffline(true));
    setInterval(() => refreshProjects().catch(() => setOffline(true)), 10000);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
