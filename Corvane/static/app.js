// The interface's application script: one page that follows the program through its local API.
//
// Sections, in order: basics · local API · notices, busy buttons, dialogs, previews and menus ·
// shell (navigation, splash, status bar, activity log, language, tour) · router · screens
// (projects; a project: prompt editor, task table, queue, links) · what the screens' own
// scripts use (window.corvane) · polling · start. The library, the characters, the accounts,
// the proxy store and the settings have
// scripts of their own (library.js, characters.js, accounts.js, proxies.js, settings.js),
// loaded after this one.
// A screen registers itself with `defineScreen`; the side bar and the router pick it up.
// Everything that comes from outside (prompts, names, file names, log lines, `detail`) is put
// into the page as text, never as markup.
(function () {
  "use strict";

  // ---------------------------------------------------------------- basics

  const t = (key, params) => window.i18n.t(key, params);

  const KINDS = ["image", "video", "remix"];
  const RATIOS = ["9:16", "16:9", "1:1", "4:3", "3:4"];
  const STATUSES = ["running", "queued", "idle", "done", "error", "stopped"];
  const IMAGE_EXT = [".png", ".jpg", ".jpeg", ".webp", ".bmp"];
  const VIDEO_EXT = [".mp4", ".mov", ".webm", ".m4v", ".mkv"];

  // An element with its properties, attributes, listeners and children. Strings among the
  // children become text nodes.
  function h(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (value === undefined || value === null) continue;
      if (key === "class") node.className = value;
      else if (key === "text") node.textContent = value;
      else if (key === "dataset") Object.assign(node.dataset, value);
      else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
      else if (key.includes("-") || key === "role" || key === "for") {
        if (value !== false) node.setAttribute(key, value === true ? "" : String(value));
      } else node[key] = value;
    }
    for (const child of children.flat()) {
      if (child !== null && child !== undefined && child !== false) node.append(child);
    }
    return node;
  }

  // Draws again, at most once a frame, when `wrap` scrolls or changes size.
  function drawOnScroll(wrap, draw) {
    let frame = 0;
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(() => { frame = 0; draw(false); });
    };
    wrap.addEventListener("scroll", schedule);
    new ResizeObserver(schedule).observe(wrap);
  }

  // A checkbox clicked at `index` chooses its item or lets it go; with Shift, every item from
  // the one clicked before too. Gives the index to remember as the last clicked.
  function selectByClick(selected, keyAt, index, lastClicked, event) {
    const range = event.shiftKey && lastClicked >= 0;
    const from = range ? Math.min(lastClicked, index) : index;
    const to = range ? Math.max(lastClicked, index) : index;
    for (let i = from; i <= to; i++) {
      if (event.target.checked) selected.add(keyAt(i));
      else selected.delete(keyAt(i));
    }
    return index;
  }

  function debounce(work, ms) {
    let timer = 0;
    const call = (...args) => {
      clearTimeout(timer);
      timer = setTimeout(() => work(...args), ms);
    };
    call.cancel = () => clearTimeout(timer);
    return call;
  }

  function fileName(path) {
    return String(path).split(/[\\/]/).pop();
  }

  function hasExtension(path, list) {
    const lower = String(path).toLowerCase();
    return list.some((ext) => lower.endsWith(ext));
  }

  const isVideo = (path) => hasExtension(path, VIDEO_EXT);

  // The name of a project's folder in the output folder, as the program makes it.
  function slug(name) {
    const plain = String(name).replace(/đ/g, "d").replace(/Đ/g, "D")
      .normalize("NFD").replace(/\p{Mn}/gu, "")
      .replace(/[^A-Za-z0-9]+/g, "_").replace(/^_+|_+$/g, "");
    return plain || "du_an";
  }

  function locale() {
    return window.i18n.currentLang() === "en" ? "en-GB" : "vi-VN";
  }

  function clock(seconds) {
    return new Date(seconds * 1000).toLocaleTimeString(locale());
  }

  function dateTime(seconds) {
    return new Date(seconds * 1000).toLocaleString(locale());
  }

  function statusText(status) {
    return STATUSES.includes(status) ? t("status." + status) : String(status);
  }

  // ---------------------------------------------------------------- local API

  // A refusal of the local API: `detail` as the server sent it.
  class ApiError extends Error {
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

  function isRecord(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  // A 422 lists one message per field; everything else carries its own text.
  function describeDetail(detail) {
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

  async function send(method, path, body) {
    const init = { method, headers: { Accept: "application/json" } };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    try {
      return await fetch(path, init);
    } catch (error) {
      shell.setOffline(true);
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

  const api = {
    get: (path) => call("GET", path),
    readText,
    post: (path, body) => call("POST", path, body),
    patch: (path, body) => call("PATCH", path, body),
    del: (path) => call("DELETE", path),
  };

  const enc = encodeURIComponent;

  // Routes that later versions add. Once one answers that it is not there, it is not asked
  // again; the caller gets null and falls back.
  const absent = new Set();
  async function optional(name, work) {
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

  // ---------------------------------------------------------------- notices

  const toasts = () => document.getElementById("toasts");

  // A short notice; errors stay longer and can be closed by hand.
  function notify(text, kind) {
    const close = h("button", { type: "button", class: "toast-close",
      "aria-label": t("common.close") }, "×");
    const toast = h("div", { class: "toast " + (kind || "ok"), role: kind === "error" ? "alert" : "status" },
      h("span", { class: "toast-text", text }), close);
    const remove = () => toast.remove();
    close.addEventListener("click", remove);
    toasts().append(toast);
    setTimeout(remove, kind === "error" ? 10000 : 4000);
    return toast;
  }

  // A notice that stays while long work goes on, then shows how it ended.
  function pending(text) {
    const toast = h("div", { class: "toast info working", role: "status" },
      h("span", { class: "spinner", "aria-hidden": "true" }), h("span", { class: "toast-text", text }));
    toasts().append(toast);
    return {
      done(message) { toast.remove(); if (message) notify(message); },
      fail(error) { toast.remove(); showError(error); },
    };
  }

  function showError(error) {
    if (error instanceof ApiError && error.refTooBig) {
      showRefTooBig(error.detail);
      return;
    }
    notify(error instanceof Error ? error.message : String(error), "error");
  }

  // Runs `work` with the button marked as working and unusable until it ends.
  async function busy(button, work, label) {
    if (!button) return work();
    if (button.disabled) return undefined;
    const text = button.textContent;
    button.disabled = true;
    button.classList.add("busy");
    button.setAttribute("aria-busy", "true");
    if (label) button.textContent = label;
    try {
      return await work();
    } finally {
      button.disabled = false;
      button.classList.remove("busy");
      button.removeAttribute("aria-busy");
      if (label) button.textContent = text;
    }
  }

  // Runs an action of a button; a refusal becomes a notice.
  function act(button, work, label) {
    return busy(button, work, label).catch(showError);
  }

  // ---------------------------------------------------------------- dialogs

  let dialogCount = 0;

  // A modal dialog. Each action may be async; an action that gives back a value closes the
  // dialog with it, one that gives nothing keeps it open (the dialog shows further content),
  // and a refusal is shown inside the dialog. Enter runs the submit action (Ctrl+Enter from a
  // text area), Escape or the cancel button closes it with null.
  function openDialog({ title, body, actions, cancel, wide, onOpen }) {
    return new Promise((resolve) => {
      const titleId = "dialog-title-" + (++dialogCount);
      const error = h("div", { class: "dialog-error", role: "alert", hidden: true });
      const list = actions || [];
      const buttons = list.map((action) => h("button", {
        type: action.submit ? "submit" : "button",
        class: action.danger ? "danger" : (action.submit ? "primary" : ""),
      }, action.label));
      const cancelButton = h("button", { type: "button" }, cancel || t("common.cancel"));
      const form = h("form", { class: "dialog-form", noValidate: true },
        h("h2", { id: titleId }, title),
        h("div", { class: "dialog-body" }, body || []),
        error,
        h("div", { class: "dialog-actions" }, cancelButton, buttons));
      const dialog = h("dialog", { class: "dialog" + (wide ? " wide" : ""),
        "aria-labelledby": titleId }, form);
      let working = false;
      let result = null;

      async function run(action, button) {
        if (working) return;
        working = true;
        error.hidden = true;
        try {
          const value = await busy(button, () => (action.run ? action.run() : true), action.working);
          if (value !== undefined) {
            result = value;
            dialog.close();
          }
        } catch (failure) {
          error.replaceChildren(failure instanceof ApiError && failure.refTooBig
            ? refTooBigView(failure.detail)
            : h("p", { text: failure.message || String(failure) }));
          error.hidden = false;
        } finally {
          working = false;
        }
      }

      form.addEventListener("submit", (event) => {
        event.preventDefault();
        const index = list.findIndex((action) => action.submit);
        if (index >= 0) run(list[index], buttons[index]);
      });
      form.addEventListener("keydown", (event) => {
        if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
          event.preventDefault();
          form.requestSubmit();
        }
      });
      list.forEach((action, index) => {
        if (!action.submit) buttons[index].addEventListener("click", () => run(action, buttons[index]));
      });
      cancelButton.addEventListener("click", () => { if (!working) dialog.close(); });
      dialog.addEventListener("cancel", (event) => { if (working) event.preventDefault(); });
      dialog.addEventListener("close", () => {
        dialog.remove();
        resolve(result);
      });
      document.body.append(dialog);
      dialog.showModal();
      const first = dialog.querySelector("[autofocus]") ||
        dialog.querySelector(".dialog-body input:not([type=checkbox]):not([type=file]), .dialog-body textarea") ||
        buttons[list.findIndex((action) => action.submit)] || cancelButton;
      first.focus();
      if (onOpen) onOpen(dialog);
    });
  }

  function confirmDialog({ title, text, confirm, danger, run }) {
    return openDialog({
      title,
      body: [h("p", { text })],
      actions: [{ label: confirm, submit: true, danger, run: run || (() => true) }],
    });
  }

  function textDialog({ title, label, value, confirm, run }) {
    const input = h("input", { type: "text", value: value || "", autofocus: true });
    return openDialog({
      title,
      body: [field(label, input)],
      actions: [{ label: confirm, submit: true, run: () => run(input.value) }],
    });
  }

  // What a refusal for too heavy references says, with its prompts and the rule.
  function refTooBigView(detail) {
    const items = Array.isArray(detail.items) ? detail.items : [];
    const rows = items.map((item) => h("tr", null,
      h("td", { text: String(item.label) }),
      h("td", { class: "prompt-cell", text: String(item.prompt) }),
      h("td", { class: "num", text: String(item.count) }),
      h("td", { class: "num", text: String(item.mb) + " MB" })));
    return h("div", { class: "ref-too-big" },
      h("p", { class: "strong", text: String(detail.message) }),
      h("p", { text: t(detail.video ? "budget.ruleVideo" : "budget.rule", { mb: detail.limit_mb }) }),
      h("table", { class: "grid compact" },
        h("thead", null, h("tr", null,
          h("th", { scope: "col", text: t("budget.prompt") }),
          h("th", { scope: "col", text: t("table.prompt") }),
          h("th", { scope: "col", text: t("budget.images") }),
          h("th", { scope: "col", text: t("budget.size") }))),
        h("tbody", null, rows)),
      detail.more > 0 ? h("p", { class: "muted", text: t("budget.more", { n: detail.more }) }) : null);
  }

  // An image or a video shown large, with its details and actions; a video can be played and
  // sought through. `actions` are buttons of the preview; it gives back when it is closed.
  function openPreview({ title, src, video, details, actions }) {
    const media = video
      ? h("video", { class: "preview-media", src, controls: true, preload: "metadata" })
      : h("img", { class: "preview-media", src, alt: title });
    const broken = h("p", { class: "warn", hidden: true, text: t("preview.broken") });
    media.addEventListener("error", () => { broken.hidden = false; });
    const list = h("dl", { class: "details" }, (details || []).flatMap(([term, value]) =>
      [h("dt", { text: term }), h("dd", { text: String(value) })]));
    return openDialog({
      title, wide: true, cancel: t("common.close"),
      body: [h("div", { class: "preview" }, h("div", { class: "preview-stage" }, media, broken),
        h("div", { class: "preview-side" }, list, actions || []))],
      onOpen: (dialog) => {
        dialog.classList.add("viewer");
        dialog.addEventListener("close", () => { if (video) media.pause(); });
      },
    });
  }

  function showRefTooBig(detail) {
    return openDialog({ title: t("budget.title"), body: [refTooBigView(detail)],
      cancel: t("common.close") });
  }

  // ---------------------------------------------------------------- menus

  let openMenuClose = null;

  // A menu of actions under its button; arrows move, Escape closes it.
  function openMenu(anchor, items) {
    if (openMenuClose) openMenuClose();
    const buttons = items.map((item) => h("button", {
      type: "button", role: "menuitem", class: item.danger ? "danger" : "",
      disabled: item.disabled,
    }, item.label));
    const menu = h("div", { class: "menu", role: "menu" }, buttons);
    const close = (refocus) => {
      menu.remove();
      anchor.setAttribute("aria-expanded", "false");
      document.removeEventListener("pointerdown", outside, true);
      openMenuClose = null;
      if (refocus) anchor.focus();
    };
    const outside = (event) => { if (!menu.contains(event.target) && event.target !== anchor) close(false); };
    buttons.forEach((button, index) => button.addEventListener("click", () => {
      close(true);
      items[index].run();
    }));
    menu.addEventListener("keydown", (event) => {
      const enabled = buttons.filter((button) => !button.disabled);
      const at = enabled.indexOf(document.activeElement);
      if (event.key === "ArrowDown") enabled[(at + 1) % enabled.length].focus();
      else if (event.key === "ArrowUp") enabled[(at - 1 + enabled.length) % enabled.length].focus();
      else if (event.key === "Escape") close(true);
      else if (event.key === "Tab") close(false);
      else return;
      event.preventDefault();
    });
    document.body.append(menu);
    const box = anchor.getBoundingClientRect();
    const height = menu.offsetHeight;
    const below = box.bottom + height < window.innerHeight;
    menu.style.top = (below ? box.bottom + 2 : Math.max(4, box.top - height - 2)) + "px";
    menu.style.left = Math.max(4, Math.min(box.right - menu.offsetWidth, window.innerWidth - menu.offsetWidth - 4)) + "px";
    anchor.setAttribute("aria-expanded", "true");
    document.addEventListener("pointerdown", outside, true);
    openMenuClose = () => close(false);
    const first = buttons.find((button) => !button.disabled);
    if (first) first.focus();
  }

  // ---------------------------------------------------------------- shared state

  const state = {
    status: null,
    projects: [],
    accounts: null, // id → name, when the program lists accounts
    statusKey: "",
    lastLogId: 0,
  };

  // ---------------------------------------------------------------- shell

  const screens = [];
  let current = null; // { screen, params, instance }

  // A screen: `nav` (its label key, when it has an entry in the side bar), `path` (the first
  // part of its address), `match(parts)` (its parameters, or null), `render(view, params)`
  // (gives an object that may have `update(change)` and `leave()`).
  function defineScreen(screen) {
    screens.push(screen);
  }

  const shell = {
    offline: false,

    setOffline(offline) {
      this.offline = offline;
      document.getElementById("offline").hidden = !offline;
      document.body.classList.toggle("is-offline", offline);
    },

    hideSplash() {
      const splash = document.getElementById("splash");
      if (splash) splash.remove();
    },

    showStatus(status) {
      document.getElementById("version").textContent = t("app.version", { v: status.version });
      const run = document.getElementById("run-state");
      run.textContent = status.dispatching ? t("run.on") : t("run.off");
      run.className = status.dispatching ? "state-on" : "state-off";
      document.getElementById("active").textContent = t("run.active", { n: status.active });
      const counts = STATUSES.filter((s) => status.counts[s])
        .map((s) => statusText(s) + ": " + status.counts[s]);
      document.getElementById("counts").textContent = counts.join(" · ");
    },

    renderNav() {
      const nav = document.getElementById("nav");
      const route = parseRoute();
      const links = screens.filter((screen) => screen.nav).map((screen) => {
        const active = current && current.screen.path === screen.path;
        const link = h("a", { href: "#/" + screen.path, class: "nav-link" + (active ? " active" : ""),
          "aria-current": active ? "page" : null }, t(screen.nav));
        const sub = screen.navItems ? screen.navItems(route) : null;
        return h("div", { class: "nav-group" }, link, sub);
      });
      nav.replaceChildren(...links);
    },

    appendLogs(lines) {
      const list = document.getElementById("log");
      const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
      for (const line of lines) {
        if (line.id <= state.lastLogId) continue;
        list.append(h("li", null, h("time", { text: clock(line.t) }), String(line.text)));
        state.lastLogId = line.id;
      }
      while (list.children.length > LOG_KEEP) list.firstElementChild.remove();
      if (atBottom) list.scrollTop = list.scrollHeight;
    },
  };

  const LOG_KEEP = 500;
  // The most lines /api/logs gives at once.
  const LOG_PAGE = 300;

  async function setLanguage(lang, button) {
    await act(button, async () => {
      await api.post("/api/lang", { lang });
      location.reload();
    });
  }

  function startShell() {
    window.i18n.apply(document);
    for (const button of document.querySelectorAll(".lang-switch button")) {
      const active = button.dataset.lang === window.i18n.currentLang();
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

  // ---------------------------------------------------------------- first-run tour

  const TOUR_KEY = "corvane.tour_done";
  const TOUR_STEPS = [
    { target: null, text: "tour.welcome" },
    { target: "#nav", text: "tour.nav" },
    { target: "#view", text: "tour.projects" },
    { target: ".status-bar", text: "tour.status" },
    { target: "#log-dock", text: "tour.log" },
    { target: ".lang-switch", text: "tour.lang" },
  ];

  // Whether the tour was finished: the program's setting once it keeps one, else this page's.
  async function tourDone() {
    const settings = await optional("settings", () => api.get("/api/settings")).catch(() => null);
    if (settings && "tour_done" in settings) return String(settings.tour_done) !== "0";
    return localStorage.getItem(TOUR_KEY) === "1";
  }

  async function finishTour() {
    localStorage.setItem(TOUR_KEY, "1");
    await optional("settings", () => api.post("/api/settings", { tour_done: true })).catch(showError);
  }

  function runTour() {
    let index = 0;
    const spot = h("div", { class: "tour-spot", "aria-hidden": "true" });
    const text = h("p", { id: "tour-text" });
    const step = h("p", { class: "muted" });
    const back = h("button", { type: "button" }, t("tour.back"));
    const next = h("button", { type: "submit", class: "primary" });
    const skip = h("button", { type: "button" }, t("tour.skip"));
    const form = h("form", { class: "dialog-form" },
      h("h2", { text: t("tour.title") }), text, step,
      h("div", { class: "dialog-actions" }, skip, back, next));
    const dialog = h("dialog", { class: "dialog tour", "aria-describedby": "tour-text",
      "aria-label": t("tour.title") }, form);

    function show() {
      const current = TOUR_STEPS[index];
      text.textContent = t(current.text);
      step.textContent = t("tour.step", { i: index + 1, n: TOUR_STEPS.length });
      back.disabled = index === 0;
      next.textContent = index === TOUR_STEPS.length - 1 ? t("tour.done") : t("tour.next");
      const target = current.target && document.querySelector(current.target);
      spot.hidden = !target;
      if (target) {
        const box = target.getBoundingClientRect();
        spot.style.left = box.left - 4 + "px";
        spot.style.top = box.top - 4 + "px";
        spot.style.width = box.width + 8 + "px";
        spot.style.height = box.height + 8 + "px";
      }
      next.focus();
    }

    const end = () => {
      dialog.close();
      finishTour();
    };
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      if (index === TOUR_STEPS.length - 1) end();
      else { index += 1; show(); }
    });
    back.addEventListener("click", () => { index = Math.max(0, index - 1); show(); });
    skip.addEventListener("click", end);
    dialog.addEventListener("cancel", (event) => { event.preventDefault(); end(); });
    dialog.addEventListener("close", () => { dialog.remove(); spot.remove(); });
    document.body.append(spot, dialog);
    dialog.showModal();
    show();
  }

  // ---------------------------------------------------------------- router

  // The address after "#/", split into its decoded parts.
  function parseRoute() {
    return location.hash.replace(/^#\/?/, "").split("/").filter(Boolean).map(decodeURIComponent);
  }

  function go(path) {
    location.hash = "#/" + path;
  }

  // Focus moves to the new screen, except on the page's first one.
  let routed = false;

  function route() {
    const parts = parseRoute();
    for (const screen of screens) {
      const params = screen.match(parts);
      if (!params) continue;
      if (openMenuClose) openMenuClose();
      if (current && current.instance && current.instance.leave) current.instance.leave();
      const view = document.getElementById("view");
      view.replaceChildren();
      current = { screen, params, instance: null };
      current.instance = screen.render(view, params) || {};
      shell.renderNav();
      if (routed) view.focus({ preventScroll: true });
      routed = true;
      return;
    }
    location.replace("#/projects");
  }

  // Tells the open screen what changed; `change.tasks` means task rows may have changed.
  function updateScreen(change) {
    if (current && current.instance && current.instance.update) current.instance.update(change);
  }

  // ---------------------------------------------------------------- projects

  async function loadProjects() {
    state.projects = (await api.get("/api/projects")).projects;
    shell.renderNav();
    updateScreen({ projects: true });
  }

  function projectById(pid) {
    return state.projects.find((project) => project.id === pid) || null;
  }

  async function createProject() {
    const id = await textDialog({
      title: t("projects.new"), label: t("projects.name"), value: "", confirm: t("projects.create"),
      run: async (name) => (await api.post("/api/projects", { name })).id,
    });
    if (!id) return;
    await loadProjects();
    notify(t("projects.created"));
    go("projects/" + enc(id));
  }

  async function renameProject(project) {
    const done = await textDialog({
      title: t("projects.rename"), label: t("projects.name"), value: project.name,
      confirm: t("common.save"),
      run: async (name) => { await api.patch("/api/projects/" + enc(project.id), { name }); return true; },
    });
    if (!done) return;
    await loadProjects();
    notify(t("projects.renamed"));
  }

  async function deleteProject(project) {
    const done = await confirmDialog({
      title: t("projects.delete"),
      text: t("projects.deleteConfirm", { name: project.name, n: project.n }),
      confirm: t("common.delete"), danger: true,
      run: async () => { await api.del("/api/projects/" + enc(project.id)); return true; },
    });
    if (!done) return;
    await loadProjects();
    notify(t("projects.deleted", { name: project.name }));
    if (current && current.params.pid === project.id) go("projects");
  }

  async function renumberProject(project, button) {
    await act(button, async () => {
      await api.post("/api/projects/" + enc(project.id) + "/reseq");
      notify(t("projects.renumbered"));
      updateScreen({ tasks: true });
    });
  }

  async function openProjectFolder(project, button) {
    await act(button, async () => {
      const done = await optional("open", () => api.post("/api/open", { path: slug(project.name) }));
      notify(done === null ? t("projects.openMissing") : t("projects.folderOpened"), done === null ? "info" : "ok");
    });
  }

  function projectActions(project) {
    return [
      { label: t("projects.rename"), run: () => renameProject(project) },
      { label: t("projects.renumber"), run: () => renumberProject(project) },
      { label: t("projects.openFolder"), run: () => openProjectFolder(project) },
      { label: t("projects.delete"), danger: true, run: () => deleteProject(project) },
    ];
  }

  defineScreen({
    nav: "nav.projects",
    path: "projects",
    match: (parts) => (parts[0] === "projects" && parts.length === 1 ? {} : null),
    navItems(route) {
      const open = route[0] === "projects" ? route[1] : null;
      return h("ul", { class: "nav-sub" }, state.projects.map((project) => h("li", null,
        h("a", { href: "#/projects/" + enc(project.id),
          class: "nav-link sub" + (project.id === open ? " active" : ""),
          "aria-current": project.id === open ? "page" : null, title: project.name }, project.name))));
    },
    render(view) {
      const body = h("tbody");
      const create = h("button", { type: "button", class: "primary", onclick: () => createProject() },
        t("projects.new"));
      view.append(
        h("header", { class: "view-head" }, h("h1", { text: t("projects.title") }), h("div", { class: "spacer" }), create),
        h("div", { class: "table-wrap" }, h("table", { class: "grid" },
          h("thead", null, h("tr", null,
            h("th", { scope: "col", text: t("projects.name") }),
            h("th", { scope: "col", class: "num", text: t("projects.count") }),
            h("th", { scope: "col", text: t("projects.createdAt") }),
            h("th", { scope: "col", class: "actions", text: t("table.actions") }))),
          body)));
      const fill = () => {
        body.replaceChildren(...state.projects.map((project) => {
          const more = h("button", { type: "button", class: "icon", "aria-haspopup": "menu",
            "aria-expanded": "false", "aria-label": t("projects.actionsFor", { name: project.name }) }, "⋯");
          more.addEventListener("click", () => openMenu(more, projectActions(project)));
          return h("tr", { dataset: { id: project.id } },
            h("td", null, h("a", { href: "#/projects/" + enc(project.id), text: project.name })),
            h("td", { class: "num", text: t("projects.tasks", { n: project.n }) }),
            h("td", { text: dateTime(project.created_at) }),
            h("td", { class: "actions" }, more));
        }));
      };
      fill();
      return { update: (change) => { if (change.projects) fill(); } };
    },
  });

  // ---------------------------------------------------------------- references

  // Brings local files in as reference paths: the native picker when the program offers one,
  // else an upload of files chosen, dropped or pasted in the page; a path can also be typed.
  // Each chosen file shows its thumbnail and opens in a preview. `imagesOnly` offers images
  // alone to the page's own file chooser.
  function refPicker({ label, video, items, hint, imagesOnly }) {
    let entries = (items || []).slice();
    const accept = (video ? VIDEO_EXT : imagesOnly ? IMAGE_EXT : IMAGE_EXT.concat(VIDEO_EXT)).join(",");
    const chips = h("ul", { class: "ref-chips" });
    const fileInput = h("input", { type: "file", multiple: true, accept, hidden: true, tabIndex: -1 });
    const pathInput = h("input", { type: "text", class: "path-input",
      placeholder: t("refs.pathPlaceholder"), "aria-label": t("refs.pathLabel", { list: label }) });
    const addFiles = h("button", { type: "button", class: "small" }, t("refs.addFiles"));
    const addFolder = h("button", { type: "button", class: "small" }, t("refs.addFolder"));
    const addPath = h("button", { type: "button", class: "small" }, t("refs.addPath"));
    const progress = h("span", { class: "muted", role: "status" });
    const root = h("fieldset", { class: "ref-picker" + (video ? " video" : "") },
      h("legend", { text: label }),
      hint ? h("p", { class: "muted small-text", text: hint }) : null,
      chips,
      h("div", { class: "ref-tools" }, addFiles, addFolder, pathInput, addPath, progress),
      h("p", { class: "muted small-text drop-hint", text: t("refs.dropHint") }),
      fileInput);
    const listeners = [];

    const pathOf = (entry) => (typeof entry === "string" ? entry : entry.path);
    const changed = () => listeners.forEach((listener) => listener());

    function draw() {
      chips.replaceChildren(...entries.map((entry, index) => {
        const path = pathOf(entry);
        const name = typeof entry === "object" && entry.label ? entry.label : fileName(path);
        const remove = h("button", { type: "button", class: "icon small ref-remove",
          "aria-label": t("refs.remove", { name }) }, "×");
        remove.addEventListener("click", () => {
          entries.splice(index, 1);
          draw();
          changed();
        });
        return h("li", { class: "ref-chip", title: path }, localPreviewButton(path, name, 64),
          h("span", { class: "ref-name", text: name }), remove);
      }));
      root.classList.toggle("empty", entries.length === 0);
    }

    function add(paths) {
      for (const path of paths) if (path) entries.push(path);
      draw();
      changed();
    }

    // Each file goes up on its own so that a large set shows its progress.
    async function upload(files) {
      const list = Array.from(files);
      const added = [];
      try {
        for (let i = 0; i < list.length; i++) {
          progress.textContent = t("refs.uploading", { i: i + 1, n: list.length });
          const data = await readAsDataUrl(list[i]);
          const reply = await optional("upload", () => api.post("/api/refs/upload", { name: list[i].name, data }));
          if (reply === null) {
            notify(t("refs.uploadMissing"), "info");
            break;
          }
          added.push(reply.path);
        }
      } catch (error) {
        showError(error);
      } finally {
        progress.textContent = "";
        if (added.length) add(added);
      }
    }

    async function pick(button, folder) {
      await act(button, async () => {
        const route = folder ? "/api/refs/pick-folder" : "/api/refs/pick-files";
        let reply = null;
        try {
          reply = await optional(folder ? "pick-folder" : "pick-files",
            () => api.post(route + "?video=" + (video ? "true" : "false")));
        } catch (error) {
          // Outside the app window there is no native dialog: upload instead.
          if (!(error instanceof ApiError) || error.status !== 400) throw error;
        }
        if (reply === null) fileInput.click();
        else add(reply.paths || []);
      });
    }

    addFiles.addEventListener("click", () => pick(addFiles, false));
    addFolder.addEventListener("click", () => pick(addFolder, true));
    fileInput.addEventListener("change", () => {
      const files = fileInput.files;
      if (files && files.length) upload(files).then(() => { fileInput.value = ""; });
    });
    const addTyped = () => {
      const path = pathInput.value.trim();
      if (!path) return;
      pathInput.value = "";
      add([path]);
    };
    addPath.addEventListener("click", addTyped);
    pathInput.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        addTyped();
      }
    });
    root.addEventListener("dragover", (event) => {
      if (!event.dataTransfer || !Array.from(event.dataTransfer.types).includes("Files")) return;
      event.preventDefault();
      root.classList.add("drop");
    });
    root.addEventListener("dragleave", () => root.classList.remove("drop"));
    root.addEventListener("drop", (event) => {
      root.classList.remove("drop");
      if (!event.dataTransfer || !event.dataTransfer.files.length) return;
      event.preventDefault();
      upload(event.dataTransfer.files);
    });
    draw();

    return {
      node: root,
      video: Boolean(video),
      paths: () => entries.map(pathOf),
      entries: () => entries.slice(),
      set(list) { entries = list.slice(); draw(); changed(); },
      upload,
      onChange(listener) { listeners.push(listener); },
    };
  }

  // A local file's thumbnail as a button that opens it in the preview.
  function localPreviewButton(path, name, width) {
    const thumb = h("img", { class: "ref-thumb", alt: "", loading: "lazy", decoding: "async",
      src: "/api/local-image?path=" + enc(path) + "&w=" + width });
    const button = h("button", { type: "button", class: "thumb-button",
      "aria-label": t("preview.open", { name }) }, thumb);
    thumb.addEventListener("error", () => button.classList.add("no-thumb"));
    button.addEventListener("click", () => previewLocal(path, name));
    return button;
  }

  // A reference file in the preview: a video plays from the program, an image shows whole.
  function previewLocal(path, name) {
    const video = isVideo(path);
    const src = video ? "/api/local-video?path=" + enc(path) : "/api/local-image?path=" + enc(path);
    return openPreview({ title: name, src, video, details: [[t("preview.path"), path]] });
  }

  function readAsDataUrl(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(reader.error || new Error(file.name));
      reader.readAsDataURL(file);
    });
  }

  // Files pasted into `root` go to the picker that holds the focus, else to `fallback()`.
  function acceptPaste(root, pickers, fallback) {
    root.addEventListener("paste", (event) => {
      const files = event.clipboardData ? Array.from(event.clipboardData.files) : [];
      if (!files.length) return;
      event.preventDefault();
      const focused = pickers().find((picker) => picker.node.contains(document.activeElement));
      const target = focused || fallback(files);
      if (target) target.upload(files);
    });
  }

  // ---------------------------------------------------------------- small form parts

  let fieldCount = 0;

  // A control under its label; the label names the control alone.
  function field(label, control, extra) {
    if (!control.id) control.id = "field-" + (++fieldCount);
    return h("div", { class: "field" + (extra ? " " + extra : "") },
      h("label", { for: control.id, text: label }), control);
  }

  function check(label, checked) {
    const input = h("input", { type: "checkbox", checked: Boolean(checked) });
    return { input, node: h("label", { class: "check" }, input, h("span", { text: label })) };
  }

  function select(options, value, label) {
    return h("select", { "aria-label": label || null },
      options.map(([key, text]) => h("option", { value: key, selected: key === value }, text)));
  }

  const kindOptions = () => KINDS.map((kind) => [kind, t("kind." + kind)]);
  const ratioOptions = () => RATIOS.map((ratio) => [ratio, ratio]);

  // ---------------------------------------------------------------- prompt editor

  // Prompts waiting for a project's editor: { projectId, prompts, kind, ratio }.
  let promptDraft = null;

  // The choices of a writing form: the accounts that may write (added to `account`) and the
  // saved characters, one box each (into `characters`). Stops when `left()` says the screen
  // has been left.
  async function fillWritingChoices(account, characters, left) {
    const accounts = await optional("am-accounts", () => api.get("/api/am/accounts")).catch(() => null);
    if (left()) return;
    for (const a of (accounts && accounts.accounts) || []) {
      account.append(h("option", { value: a.id, disabled: !a.enabled }, a.name));
    }
    const saved = await optional("characters", () => api.get("/api/characters")).catch(() => null);
    if (left()) return;
    const list = (saved && saved.characters) || [];
    characters.replaceChildren(...(list.length ? list.map((c) => {
      const box = check(c.name, false);
      box.input.value = c.name;
      return box.node;
    }) : [h("span", { class: "muted", text: t("writer.noCharacters") })]));
  }

  // Opens the project's editor filled with `prompts`, one per line.
  function openWithPrompts(projectId, prompts, kind, ratio) {
    promptDraft = { projectId, prompts, kind, ratio };
    go("projects/" + enc(projectId));
  }

  function takeDraft(projectId) {
    const draft = promptDraft && promptDraft.projectId === projectId ? promptDraft : null;
    promptDraft = null;
    return draft;
  }

  // Prompts are one per line, or blocks separated by an empty line.
  function splitPrompts(text, byBlock) {
    const parts = byBlock ? text.split(/\n[ \t]*\n/) : text.split("\n");
    return parts.map((part) => part.trim()).filter(Boolean);
  }

  function promptEditor(project, onCreated) {
    const kind = select(kindOptions(), "image");
    const ratio = select(ratioOptions(), "9:16");
    const split = select([["line", t("editor.splitLine")], ["block", t("editor.splitBlock")]], "line");
    const prompts = h("textarea", { class: "prompts", rows: 7, spellcheck: false,
      placeholder: t("editor.placeholder") });
    const promptCount = h("span", { class: "muted", role: "status" });
    const mode = select([["free", t("editor.modeFree")], ["model", t("editor.modeModel")]], "free");
    const refMode = select([["pair", t("editor.pair")], ["shared", t("editor.shared")]], "pair");
    const group = h("input", { type: "number", min: 1, max: 20, value: 1, class: "narrow" });
    const rotateLabel = h("input", { type: "text", value: "bộ đồ" });
    const refs = refPicker({ label: t("editor.refs"), hint: t("editor.refsHint") });
    const modelRefs = refPicker({ label: t("editor.modelRefs") });
    const rotateRefs = refPicker({ label: t("editor.rotateRefs"), hint: t("editor.rotateHint") });
    const videos = refPicker({ label: t("editor.videos"), video: true, hint: t("editor.videosHint") });
    const useChars = check(t("editor.useCharacters"), true);
    const runNow = check(t("editor.runNow"), true);
    const chips = h("div", { class: "char-chips", hidden: true, role: "status" });
    const checkButton = h("button", { type: "button" }, t("editor.check"));
    const createButton = h("button", { type: "submit", class: "primary" }, t("editor.create"));
    const result = h("p", { class: "muted", role: "status" });

    const groupField = field(t("editor.group"), group);
    const refModeField = field(t("editor.refMode"), refMode);
    const modeField = field(t("editor.mode"), mode);
    const labelField = field(t("editor.rotateLabel"), rotateLabel);
    const freeBox = h("div", { class: "plan-box" }, h("div", { class: "row" }, refModeField, groupField), refs.node);
    const modelBox = h("div", { class: "plan-box" }, modelRefs.node, rotateRefs.node, labelField);
    const remixBox = h("div", { class: "plan-box" }, videos.node, refs.node);

    const form = h("form", { class: "editor", noValidate: true, "aria-label": t("editor.title") },
      h("div", { class: "editor-main" },
        h("div", { class: "row" }, field(t("editor.kind"), kind), field(t("editor.ratio"), ratio),
          field(t("editor.split"), split), modeField),
        field(t("editor.prompts"), prompts, "grow"),
        h("div", { class: "row" }, promptCount, chips)),
      h("div", { class: "editor-side" }, freeBox, modelBox, remixBox,
        h("div", { class: "row" }, useChars.node, runNow.node),
        h("div", { class: "row end" }, result, checkButton, createButton)));

    // Shows the fields of the chosen kind and planning mode; a remix never plans by model.
    function layout() {
      const remix = kind.value === "remix";
      const model = !remix && mode.value === "model";
      modeField.hidden = remix;
      remixBox.hidden = !remix;
      modelBox.hidden = !model;
      freeBox.hidden = remix || model;
      groupField.hidden = refMode.value !== "pair";
      // The image references live in the box on show.
      if (remix) remixBox.append(refs.node);
      else freeBox.append(refs.node);
    }

    const promptList = () => splitPrompts(prompts.value, split.value === "block");

    function countPrompts() {
      const n = promptList().length;
      promptCount.textContent = t("editor.count", { n });
    }

    // The characters named in the prompts, as the program finds them.
    const detect = debounce(async () => {
      const list = promptList();
      if (!list.length) { chips.hidden = true; return; }
      try {
        const found = await optional("detect", () => api.post("/api/characters/detect", { prompts: list }));
        const names = found ? found.names || [] : [];
        chips.replaceChildren(h("span", { class: "muted", text: t("editor.characters") }),
          ...names.map((name) => h("span", { class: "chip", text: String(name) })));
        chips.hidden = names.length === 0;
        chips.classList.toggle("off", !useChars.input.checked);
      } catch (error) {
        chips.hidden = true;
      }
    }, 400);

    function request(checkOnly) {
      const body = {
        project_id: project.id,
        kind: kind.value,
        prompts: promptList(),
        ratio: ratio.value,
        mode: kind.value === "remix" ? "free" : mode.value,
        refs: refs.paths(),
        ref_mode: refMode.value,
        ref_group: Math.max(1, Math.min(20, parseInt(group.value, 10) || 1)),
        model_refs: modelRefs.paths(),
        rotate_refs: rotateRefs.paths(),
        rotate_label: rotateLabel.value,
        videos: videos.paths(),
        use_characters: useChars.input.checked,
        run: runNow.input.checked,
      };
      if (checkOnly) body.check_only = true;
      return body;
    }

    checkButton.addEventListener("click", () => act(checkButton, async () => {
      result.textContent = "";
      const reply = await api.post("/api/tasks", request(true));
      result.textContent = t("editor.checked", { n: reply.n });
    }, t("editor.checking")));

    // The budget is checked first, so a refusal leaves the project as it was.
    async function create() {
      result.textContent = "";
      createButton.textContent = t("editor.checking");
      await api.post("/api/tasks", request(true));
      createButton.textContent = t("editor.creating");
      const reply = await api.post("/api/tasks", request(false));
      prompts.value = "";
      countPrompts();
      detect();
      notify(t("editor.created", { n: reply.n }));
      onCreated();
    }

    form.addEventListener("submit", (event) => {
      event.preventDefault();
      act(createButton, create, t("editor.checking")).then(() => {
        createButton.textContent = t("editor.create");
      });
    });
    prompts.addEventListener("keydown", (event) => {
      if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        form.requestSubmit();
      }
    });
    prompts.addEventListener("input", () => { countPrompts(); detect(); });
    split.addEventListener("change", () => { countPrompts(); detect(); });
    useChars.input.addEventListener("change", () => chips.classList.toggle("off", !useChars.input.checked));
    for (const control of [kind, mode, refMode]) control.addEventListener("change", layout);
    acceptPaste(form, () => [refs, modelRefs, rotateRefs, videos], (files) => {
      if (kind.value === "remix" && files.every((file) => isVideo(file.name))) return videos;
      return kind.value !== "remix" && mode.value === "model" ? modelRefs : refs;
    });
    // Prompts handed over by another screen (the writer) fill the editor it opens.
    const draft = takeDraft(project.id);
    if (draft) {
      prompts.value = draft.prompts.join("\n");
      split.value = "line";
      if (KINDS.includes(draft.kind)) kind.value = draft.kind;
      if (RATIOS.includes(draft.ratio)) ratio.value = draft.ratio;
      detect();
    }
    layout();
    countPrompts();

    return { node: form, leave: () => detect.cancel() };
  }

  // ---------------------------------------------------------------- task table

  const ROW_OVERSCAN = 8;
  const COLUMNS = ["select", "seq", "kind", "prompt", "ratio", "status", "progress", "message",
    "account", "outputs", "attempts", "actions"];

  // The thumbnail address of an output file (a path under the output folder).
  function thumbUrl(rel, width) {
    return "/thumb/" + String(rel).split("/").map(enc).join("/") + "?w=" + width;
  }

  const brokenThumbs = new Set();

  function outputCell(outputs) {
    const list = Array.isArray(outputs) ? outputs : [];
    const shown = list.slice(0, 3).map((rel) => {
      const name = fileName(rel);
      const src = thumbUrl(rel, 96);
      const chip = h("span", { class: "out-name", title: String(rel), text: name });
      if (brokenThumbs.has(src)) return chip;
      const img = h("img", { class: "out-thumb", alt: name, title: String(rel), src, decoding: "async" });
      img.addEventListener("error", () => {
        brokenThumbs.add(src);
        img.replaceWith(chip);
      });
      return img;
    });
    if (list.length > 3) shown.push(h("span", { class: "muted", text: "+" + (list.length - 3) }));
    return shown;
  }

  function accountName(task) {
    const id = task.account_id || task.last_account;
    if (!id) return "";
    return (state.accounts && state.accounts.get(id)) || id;
  }

  // More than a window holds, with the rows drawn beyond it.
  const FIRST_ROWS = 80;

  // The first `count` rows of the task list's text `{"tasks":[{...},...]}` (whole or its
  // beginning), parsed on their own; null until more than that many have arrived.
  function firstRows(text, count) {
    const start = text.indexOf("[") + 1;
    let depth = 0;
    let rows = 0;
    for (let i = start; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c === 34) { // a string: on to its closing quote, stepping over escapes
        for (i++; i < text.length && text.charCodeAt(i) !== 34; i++) {
          if (text.charCodeAt(i) === 92) i++;
        }
      } else if (c === 123 || c === 91) {
        depth++;
      } else if (c === 125 || c === 93) {
        if (depth === 0) return null;
        depth--;
        if (depth === 0 && ++rows === count) {
          return i + 1 < text.length && text.charCodeAt(i + 1) === 44
            ? JSON.parse("[" + text.slice(start, i + 1) + "]") : null;
        }
      }
    }
    return null;
  }

  // Once the page has painted; a hidden page, which paints nothing, goes on after a moment.
  const nextFrame = () => new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(resolve, 0));
    setTimeout(resolve, 100);
  });

  // The rows of a task list, of which only those in view exist in the page.
  function taskTable(handlers) {
    let tasks = [];
    // Only the list's first rows are in: an action on "all" would miss the others.
    let partial = false;
    let rowHeight = 0;
    let lastClicked = -1;
    let drawn = "";
    const selected = new Set();
    const rowCache = new Map();

    const selectAll = h("input", { type: "checkbox", "aria-label": t("table.selectAll") });
    const head = h("thead", null, h("tr", null, COLUMNS.map((column) => column === "select"
      ? h("th", { scope: "col", class: "col-select" }, selectAll)
      : h("th", { scope: "col", class: "col-" + column, text: t("table." + column) }))));
    const top = h("tr", { class: "spacer", "aria-hidden": "true" }, h("td", { colSpan: COLUMNS.length }));
    const bottom = h("tr", { class: "spacer", "aria-hidden": "true" }, h("td", { colSpan: COLUMNS.length }));
    const body = h("tbody");
    const table = h("table", { class: "grid tasks", "aria-rowcount": 0 }, head, body);
    const empty = h("div", { class: "empty-state", hidden: true },
      h("p", { class: "strong", text: t("table.emptyTitle") }),
      h("p", { class: "muted", text: t("table.emptyText") }));
    const wrap = h("div", { class: "table-wrap tasks-wrap" }, table, empty);

    function rowKey(task) {
      return [task.seq, task.kind, task.prompt, task.ratio, task.status, task.progress, task.message,
        accountName(task), JSON.stringify(task.outputs), task.attempts].join("\u0001");
    }

    function row(task, index) {
      const key = rowKey(task);
      const cached = rowCache.get(task.id);
      if (cached && cached.key === key) {
        cached.tr.setAttribute("aria-rowindex", String(index + 2));
        cached.tr.dataset.index = String(index);
        return cached.tr;
      }
      const box = h("input", { type: "checkbox", "aria-label": t("table.selectTask", { n: task.seq }) });
      const more = h("button", { type: "button", class: "icon", "aria-haspopup": "menu",
        "aria-expanded": "false", "aria-label": t("table.actionsFor", { n: task.seq }) }, "⋯");
      const progress = h("progress", { max: 100, value: Number(task.progress) || 0,
        "aria-label": t("table.progressOf", { n: task.seq }) });
      const tr = h("tr", { class: "task-row status-" + task.status,
        dataset: { id: task.id, index: String(index) }, "aria-rowindex": String(index + 2) },
        h("td", { class: "col-select" }, box),
        h("td", { class: "col-seq num", text: String(task.seq) }),
        h("td", { class: "col-kind", text: KINDS.includes(task.kind) ? t("kind." + task.kind) : String(task.kind) }),
        h("td", { class: "col-prompt" }, h("div", { class: "clamp", title: String(task.prompt), text: String(task.prompt) })),
        h("td", { class: "col-ratio", text: String(task.ratio) }),
        h("td", { class: "col-status" }, h("span", { class: "badge " + task.status, text: statusText(task.status) })),
        h("td", { class: "col-progress" }, progress, h("span", { class: "pct", text: (Number(task.progress) || 0) + "%" })),
        h("td", { class: "col-message" }, h("div", { class: "clamp", title: String(task.message), text: String(task.message) })),
        h("td", { class: "col-account", text: accountName(task) }),
        h("td", { class: "col-outputs" }, outputCell(task.outputs)),
        h("td", { class: "col-attempts num", text: String(task.attempts) }),
        h("td", { class: "col-actions" }, more));
      rowCache.set(task.id, { key, tr });
      return tr;
    }

    function measure() {
      if (rowHeight || !body.querySelector(".task-row")) return;
      rowHeight = body.querySelector(".task-row").getBoundingClientRect().height || 0;
    }

    // Draws the rows in view, with spacers that stand for the others.
    function draw(force) {
      const height = rowHeight || 56;
      const viewHeight = wrap.clientHeight || window.innerHeight;
      const headHeight = head.offsetHeight;
      const first = Math.max(0, Math.floor(Math.max(0, wrap.scrollTop - headHeight) / height) - ROW_OVERSCAN);
      const last = Math.min(tasks.length, first + Math.ceil(viewHeight / height) + 2 * ROW_OVERSCAN);
      const range = first + ":" + last + ":" + tasks.length;
      if (!force && range === drawn) return;
      drawn = range;
      top.firstChild.style.height = first * height + "px";
      bottom.firstChild.style.height = (tasks.length - last) * height + "px";
      top.hidden = first === 0;
      bottom.hidden = last >= tasks.length;
      const rows = [];
      for (let i = first; i < last; i++) rows.push(row(tasks[i], i));
      const keep = new Set(rows);
      for (const [id, entry] of rowCache) if (!keep.has(entry.tr)) rowCache.delete(id);
      // A row drawn anew keeps the keyboard focus where it was.
      const focused = body.contains(document.activeElement) ? document.activeElement : null;
      const focusAt = focused && focused.closest("tr").dataset.id;
      const focusWhat = focused && (focused.matches("input") ? "input" : "button");
      body.replaceChildren(top, ...rows, bottom);
      showSelection();
      if (focused && !focused.isConnected) {
        const again = body.querySelector(`tr[data-id="${CSS.escape(focusAt)}"] ${focusWhat}`);
        if (again) again.focus();
      }
      if (!rowHeight) {
        measure();
        if (rowHeight && Math.abs(rowHeight - height) > 0.5) draw(true);
      }
    }

    drawOnScroll(wrap, draw);

    function showSelection() {
      for (const tr of body.querySelectorAll("tr.task-row")) {
        const on = selected.has(tr.dataset.id);
        tr.classList.toggle("selected", on);
        tr.querySelector("input").checked = on;
      }
    }

    function syncSelectAll() {
      selectAll.checked = tasks.length > 0 && selected.size === tasks.length;
      selectAll.indeterminate = selected.size > 0 && selected.size < tasks.length;
      selectAll.disabled = partial;
      handlers.selectionChanged(selected.size, partial);
    }

    selectAll.addEventListener("change", () => {
      if (selectAll.checked) tasks.forEach((task) => selected.add(task.id));
      else selected.clear();
      syncSelectAll();
      showSelection();
    });

    body.addEventListener("click", (event) => {
      const tr = event.target.closest("tr.task-row");
      if (!tr) return;
      const task = tasks[Number(tr.dataset.index)];
      if (!task) return;
      if (event.target.matches("input[type=checkbox]")) {
        lastClicked = selectByClick(selected, (i) => tasks[i].id, Number(tr.dataset.index),
          lastClicked, event);
        syncSelectAll();
        showSelection();
      } else if (event.target.closest("button[aria-haspopup]")) {
        handlers.menu(event.target.closest("button"), task);
      }
    });
    body.addEventListener("dblclick", (event) => {
      const tr = event.target.closest("tr.task-row");
      if (tr && !event.target.closest("button, input")) handlers.edit(tasks[Number(tr.dataset.index)]);
    });

    return {
      node: wrap,
      // `onlyFirstRows`: the list is its beginning; the whole comes with a later call.
      set(list, onlyFirstRows = false) {
        tasks = list;
        partial = onlyFirstRows;
        const ids = new Set(list.map((task) => task.id));
        for (const id of selected) if (!ids.has(id)) selected.delete(id);
        table.setAttribute("aria-rowcount", String(list.length + 1));
        empty.hidden = list.length > 0;
        table.classList.toggle("is-empty", list.length === 0);
        lastClicked = Math.min(lastClicked, list.length - 1);
        syncSelectAll();
        draw(true);
      },
      selectedIds: () => tasks.filter((task) => selected.has(task.id)).map((task) => task.id),
      clearSelection() { selected.clear(); syncSelectAll(); showSelection(); },
      redraw: () => draw(true),
    };
  }

  // ---------------------------------------------------------------- task actions

  async function taskAction(ids, action, fresh, button) {
    if (!ids.length) return;
    await act(button, async () => {
      const reply = await api.post("/api/tasks/action", { ids, action, fresh: Boolean(fresh) });
      notify(action === "delete" ? t("actions.deleted", { n: ids.length }) : t("actions.done." + action, { n: reply.n }));
    });
  }

  async function deleteTasks(ids, after) {
    const done = await confirmDialog({
      title: t("actions.deleteTitle"), text: t("actions.deleteConfirm", { n: ids.length }),
      confirm: t("common.delete"), danger: true,
      run: async () => { await api.post("/api/tasks/action", { ids, action: "delete" }); return true; },
    });
    if (done) {
      notify(t("actions.deleted", { n: ids.length }));
      after();
    }
  }

  function editTask(task, after) {
    const prompt = h("textarea", { rows: 5, value: String(task.prompt), autofocus: true });
    const ratio = select(ratioOptions(), task.ratio);
    const refs = refPicker({ label: t("editor.refs"), items: task.refs || [] });
    const rerun = check(t("edit.rerun"), false);
    let refsChanged = false;
    refs.onChange(() => { refsChanged = true; });
    const body = [field(t("editor.prompts"), prompt), h("div", { class: "row" }, field(t("editor.ratio"), ratio)),
      refs.node, rerun.node];
    const dialog = openDialog({
      title: t("edit.title", { n: task.seq }), body, wide: true,
      actions: [{ label: t("common.save"), submit: true, run: async () => {
        const change = { rerun: rerun.input.checked };
        if (prompt.value !== task.prompt) change.prompt = prompt.value;
        if (ratio.value !== task.ratio) change.ratio = ratio.value;
        if (refsChanged) change.refs = refs.entries();
        await api.patch("/api/tasks/" + enc(task.id), change);
        return true;
      } }],
      onOpen: (node) => acceptPaste(node, () => [refs], () => refs),
    });
    return dialog.then((done) => {
      if (!done) return;
      notify(t(rerun.input.checked ? "edit.savedRerun" : "edit.saved", { n: task.seq }));
      after();
    });
  }

  function continueTask(task, after) {
    const prompt = h("textarea", { rows: 4, autofocus: true });
    const kind = select([["", t("continue.sameKind")]].concat(kindOptions()), "");
    const refs = refPicker({ label: t("editor.refs") });
    const runNow = check(t("editor.runNow"), true);
    return openDialog({
      title: t("continue.title", { n: task.seq }), wide: true,
      body: [h("p", { class: "muted", text: t("continue.hint") }), field(t("editor.prompts"), prompt),
        h("div", { class: "row" }, field(t("editor.kind"), kind)), refs.node, runNow.node],
      actions: [{ label: t("continue.send"), submit: true, run: async () => {
        const body = { prompt: prompt.value, refs: refs.paths(), run: runNow.input.checked };
        if (kind.value) body.kind = kind.value;
        return api.post("/api/tasks/" + enc(task.id) + "/continue", body);
      } }],
      onOpen: (node) => acceptPaste(node, () => [refs], () => refs),
    }).then((reply) => {
      if (!reply) return;
      notify(t("continue.added", { n: reply.seq, parent: task.seq }));
      after();
    });
  }

  async function openChat(task) {
    const notice = pending(t("chat.opening", { n: task.seq }));
    try {
      await api.post("/api/tasks/" + enc(task.id) + "/open-chat");
      notice.done(t("chat.opened", { n: task.seq }));
    } catch (error) {
      notice.fail(error);
    }
  }

  // ---------------------------------------------------------------- conversation links

  function linksDialog(project, after) {
    const links = h("textarea", { rows: 4, spellcheck: false, autofocus: true,
      placeholder: t("links.placeholder") });
    const account = select([["", t("links.anyAccount")]], "", t("links.account"));
    const accountField = field(t("links.account"), account);
    accountField.hidden = !state.accounts;
    if (state.accounts) {
      for (const [id, name] of state.accounts) account.append(h("option", { value: id }, name));
    }
    const found = h("div", { class: "links-found", role: "status" });
    const prompt = h("textarea", { rows: 3 });
    const kind = select(kindOptions(), "video");
    const ratio = select(ratioOptions(), "9:16");
    const refs = refPicker({ label: t("editor.refs") });
    const runNow = check(t("editor.runNow"), true);
    const second = h("div", { class: "links-second", hidden: true },
      field(t("editor.prompts"), prompt),
      h("div", { class: "row" }, field(t("editor.kind"), kind), field(t("editor.ratio"), ratio)),
      refs.node, runNow.node);
    const urls = () => links.value.split("\n").map((line) => line.trim()).filter(Boolean);
    let checkedFor = null;
    links.addEventListener("input", () => { second.hidden = true; checkedFor = null; });

    function showFound(reply) {
      const items = (reply.convs || []).map((conv) => h("li", null,
        h("code", { text: String(conv.session).slice(0, 8) }), " · ", String(conv.account)));
      found.replaceChildren(
        h("p", { class: "strong", text: t("links.found", { n: (reply.convs || []).length }) }),
        h("ul", { class: "plain" }, items),
        (reply.missing || []).length
          ? h("p", { class: "warn", text: t("links.missing", { ids: reply.missing.join(", ") }) }) : null,
        reply.bad ? h("p", { class: "warn", text: t("links.bad", { n: reply.bad }) }) : null);
    }

    // Finds the accounts that hold the conversations; the dialog stays open for the prompt.
    async function checkLinks() {
      found.replaceChildren();
      const reply = await api.post("/api/links/check", { urls: urls(), account_id: account.value });
      showFound(reply);
      checkedFor = links.value + "\u0001" + account.value;
      second.hidden = false;
      prompt.focus();
      return undefined;
    }

    return openDialog({
      title: t("links.title"), wide: true,
      body: [field(t("links.label"), links), accountField,
        h("p", { class: "muted", text: t("links.hint") }), found, second],
      actions: [
        { label: t("links.check"), working: t("links.checking"), run: checkLinks },
        { label: t("links.continue"), submit: true, working: t("links.adding"), run: async () => {
          if (checkedFor !== links.value + "\u0001" + account.value) return checkLinks();
          return api.post("/api/continue-link", {
            urls: urls(), account_id: account.value, prompt: prompt.value, project_id: project.id,
            kind: kind.value, ratio: ratio.value, refs: refs.paths(), run: runNow.input.checked,
          });
        } },
      ],
    }).then((reply) => {
      if (!reply) return;
      notify(t("links.added", { n: reply.n, seqs: (reply.added || []).map((n) => "#" + n).join(", ") }));
      after();
    });
  }

  // ---------------------------------------------------------------- project screen

  async function loadAccounts() {
    try {
      const reply = await optional("accounts", () => api.get("/api/accounts"));
      if (reply === null) return false;
      state.accounts = new Map((reply.accounts || []).map((account) => [account.id, account.name]));
      return true;
    } catch (error) {
      return false;
    }
  }

  // Re-reads the rows only when something may have changed: the counts or the log moved,
  // a run is going on (its progress moves), or the page itself acted.
  const TASK_REFRESH_RUNNING_MS = 2000;

  let listReadFor = null;

  function projectScreen(view, params) {
    const pid = params.pid;
    let project = projectById(pid);
    let fetchedAt = 0;
    let inFlight = null;
    let again = false;
    let first = true;

    if (!project) {
      // Made elsewhere since the list was read: read it once more, then draw again.
      if (listReadFor !== pid) {
        listReadFor = pid;
        loadProjects().then(route, () => shell.setOffline(true));
        return { update: (change) => { if (change.projects && projectById(pid)) route(); } };
      }
      view.append(h("div", { class: "empty-state" },
        h("p", { class: "strong", text: t("project.missing") }),
        h("a", { href: "#/projects", text: t("project.back") })));
      return {};
    }
    listReadFor = null;

    const title = h("h1", { text: project.name });
    const countText = h("span", { class: "muted" });
    const headButtons = [
      h("button", { type: "button", onclick: () => renameProject(projectById(pid) || project) }, t("projects.rename")),
      h("button", { type: "button" }, t("projects.renumber")),
      h("button", { type: "button" }, t("projects.openFolder")),
    ];
    headButtons[1].addEventListener("click", () => renumberProject(projectById(pid) || project, headButtons[1]));
    headButtons[2].addEventListener("click", () => openProjectFolder(projectById(pid) || project, headButtons[2]));

    const refresh = () => load(true);
    const editor = promptEditor(project, refresh);
    const editorPanel = h("details", { class: "panel editor-panel", open: true },
      h("summary", { text: t("editor.title") }), editor.node);

    // Queue: the project's tasks by a filter, and the three buttons of the whole runner.
    const runKind = select([["", t("queue.allKinds")]].concat(kindOptions()), "", t("queue.kind"));
    const fresh = check(t("queue.fresh"), false);
    const queueButton = (label, work) => {
      const button = h("button", { type: "button" }, label);
      button.addEventListener("click", () => act(button, async () => { await work(); refresh(); }));
      return button;
    };
    const runWhat = (what) => async () => {
      const reply = await api.post("/api/run", { project_id: pid, what, kind: runKind.value || null,
        fresh: fresh.input.checked });
      notify(t("queue.queued", { n: reply.n }));
    };
    const queueBar = h("div", { class: "toolbar", role: "toolbar", "aria-label": t("queue.label") },
      field(t("queue.kind"), runKind, "inline"), fresh.node,
      queueButton(t("queue.runAll"), runWhat("all")),
      queueButton(t("queue.runErrors"), runWhat("errors")),
      queueButton(t("queue.runFailed"), runWhat("failed")),
      h("span", { class: "sep", "aria-hidden": "true" }),
      queueButton(t("queue.pause"), async () => { await api.post("/api/pause"); notify(t("queue.paused")); }),
      queueButton(t("queue.halt"), async () => {
        const reply = await api.post("/api/halt");
        notify(t("queue.halted", { pending: reply.pending, running: reply.running }));
      }),
      queueButton(t("queue.stop"), async () => {
        const reply = await api.post("/api/stop");
        notify(t("queue.stopped", { n: reply.n }));
      }),
      h("span", { class: "sep", "aria-hidden": "true" }),
      h("button", { type: "button", onclick: () => linksDialog(projectById(pid) || project, refresh) }, t("links.open")));

    // Actions on the chosen tasks.
    const selCount = h("span", { class: "muted", role: "status" });
    const selButtons = [
      ["run", t("actions.run"), false], ["retry", t("actions.retry"), false],
      ["retry", t("actions.retryFresh"), true], ["stop", t("actions.stop"), false],
    ].map(([action, label, isFresh]) => {
      const button = h("button", { type: "button", disabled: true }, label);
      button.addEventListener("click", async () => {
        await taskAction(table.selectedIds(), action, isFresh, button);
        refresh();
      });
      return button;
    });
    const selDelete = h("button", { type: "button", class: "danger", disabled: true }, t("actions.delete"));
    selDelete.addEventListener("click", () => deleteTasks(table.selectedIds(), () => { table.clearSelection(); refresh(); }));
    const selBar = h("div", { class: "toolbar selection", role: "toolbar", "aria-label": t("actions.label") },
      selCount, selButtons, selDelete);
    const noAccount = h("div", { class: "banner", role: "note", hidden: true },
      h("strong", { text: t("accounts.noneTitle") }), " ", t("accounts.noneText"));

    const table = taskTable({
      selectionChanged(n, partial) {
        selCount.textContent = t("actions.selected", { n });
        for (const button of selButtons.concat(selDelete)) button.disabled = n === 0 || partial;
      },
      menu(anchor, task) {
        openMenu(anchor, [
          { label: t("actions.run"), run: () => taskAction([task.id], "run", false).then(refresh) },
          { label: t("actions.retry"), run: () => taskAction([task.id], "retry", false).then(refresh) },
          { label: t("actions.retryFresh"), run: () => taskAction([task.id], "retry", true).then(refresh) },
          { label: t("actions.stop"), run: () => taskAction([task.id], "stop", false).then(refresh) },
          { label: t("actions.edit"), run: () => editTask(task, refresh) },
          { label: t("actions.continue"), run: () => continueTask(task, refresh) },
          { label: t("actions.openChat"), run: () => openChat(task) },
          { label: t("actions.delete"), danger: true, run: () => deleteTasks([task.id], refresh) },
        ]);
      },
      edit: (task) => editTask(task, refresh),
    });

    view.append(
      h("header", { class: "view-head" },
        h("a", { href: "#/projects", class: "back", "aria-label": t("project.back") }, "←"),
        title, countText, h("div", { class: "spacer" }), headButtons),
      editorPanel, noAccount, queueBar, selBar, table.node);

    function showHead() {
      const now = projectById(pid) || project;
      title.textContent = now.name;
      document.title = now.name + " · " + t("app.title");
    }

    async function load(force) {
      if (inFlight) { again = again || force; return inFlight; }
      inFlight = (async () => {
        try {
          // On opening, the rows in view are drawn from the list's first piece; a list of many
          // thousand takes a while longer to arrive and parse whole.
          let head = !first;
          const text = await api.readText("/api/tasks?project_id=" + enc(pid), (part) => {
            if (head) return;
            head = firstRows(part, FIRST_ROWS);
            if (!head) return;
            table.set(head, true);
            performance.mark("corvane:tasks-ready");
            return nextFrame();
          });
          fetchedAt = Date.now();
          const tasks = JSON.parse(text).tasks;
          table.set(tasks);
          countText.textContent = t("projects.tasks", { n: tasks.length });
          if (first) {
            first = false;
            if (!head) performance.mark("corvane:tasks-ready");
            performance.mark("corvane:tasks-complete");
          }
        } catch (error) {
          if (!(error instanceof ApiError && error.status === 0)) showError(error);
        }
      })();
      await inFlight;
      inFlight = null;
      if (again) { again = false; return load(true); }
      return undefined;
    }

    showHead();
    load(true);
    loadAccounts().then((known) => {
      noAccount.hidden = !(known && state.accounts.size === 0);
      if (known) table.redraw();
    });

    return {
      update(change) {
        if (change.projects) {
          if (state.projects.length && !projectById(pid)) { go("projects"); return; }
          showHead();
        }
        const running = state.status && state.status.active > 0;
        if (change.tasks || (running && Date.now() - fetchedAt >= TASK_REFRESH_RUNNING_MS)) load(false);
      },
      leave() {
        editor.leave();
        document.title = t("app.title");
      },
    };
  }

  defineScreen({
    path: "projects",
    match: (parts) => (parts[0] === "projects" && parts.length === 2 ? { pid: parts[1] } : null),
    render: projectScreen,
  });

  // ---------------------------------------------------------------- background jobs

  const JOB_POLL_MS = 500;

  // Reads the job record at `url` every `pauseMs` until its `status` (or a merge's `state`)
  // is no longer "running", handing each record read to `each`; gives back the last one, or
  // null once `stopped()` says the screen that follows it is gone.
  async function followJob(url, each, stopped = () => false, pauseMs = JOB_POLL_MS) {
    while (!stopped()) {
      const job = await api.get(url);
      if (stopped()) return null;
      each(job);
      if ((job.status ?? job.state) !== "running") return job;
      await new Promise((resolve) => setTimeout(resolve, pauseMs));
    }
    return null;
  }

  // The same for a merge job.
  function followMerge(jid, each, stopped = () => false) {
    return followJob("/api/merge/" + enc(jid), each, stopped);
  }

  // ---------------------------------------------------------------- for the screens' scripts

  // The screens in their own files (library.js, characters.js, allmedia.js, writer.js, accounts.js,
  // proxies.js, settings.js) build on these.
  window.corvane = Object.freeze({
    h, t, enc, api, optional, ApiError, KINDS, VIDEO_EXT, IMAGE_EXT, state,
    fileName, isVideo, hasExtension, dateTime, debounce, thumbUrl, drawOnScroll, selectByClick,
    notify, pending, showError, busy, act,
    openDialog, confirmDialog, textDialog, openPreview, localPreviewButton, openMenu,
    field, check, select, ratioOptions, refPicker, acceptPaste,
    defineScreen, go, loadProjects, projectById, updateScreen, runTour, openWithPrompts,
    fillWritingChoices, followJob, followMerge,
  });

  // ---------------------------------------------------------------- polling

  const POLL_MS = 1000;
  const PROJECTS_MS = 10000;
  let projectsAt = 0;

  // A backlog arrives a page at a time; keep asking while pages come back full.
  async function readLogs() {
    let count = 0;
    for (;;) {
      const lines = (await api.get("/api/logs?since=" + state.lastLogId)).logs;
      shell.appendLogs(lines);
      count += lines.length;
      if (lines.length < LOG_PAGE) return count;
    }
  }

  // The next round starts once this one is over, so two never read the same log page.
  async function poll() {
    try {
      const [status, newLines] = await Promise.all([api.get("/api/status"), readLogs()]);
      state.status = status;
      shell.setOffline(false);
      shell.hideSplash();
      shell.showStatus(status);
      const key = JSON.stringify([status.counts, status.active, status.dispatching]);
      // The first answer only sets the mark: the screen has just read what it shows.
      const changed = state.statusKey !== "" && (key !== state.statusKey || newLines > 0);
      state.statusKey = key;
      if (changed || Date.now() - projectsAt > PROJECTS_MS) {
        projectsAt = Date.now();
        await loadProjects();
      }
      updateScreen({ tasks: changed });
    } catch (error) {
      shell.setOffline(true);
    }
    setTimeout(poll, POLL_MS);
  }

  // ---------------------------------------------------------------- start

  async function start() {
    startShell();
    window.addEventListener("hashchange", route);
    try {
      await loadProjects();
      projectsAt = Date.now();
    } catch (error) {
      shell.setOffline(true);
    }
    route();
    await poll();
    if (!(await tourDone())) runTour();
    // Started: the first screen, status and tour are in place.
    document.body.dataset.started = "true";
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
