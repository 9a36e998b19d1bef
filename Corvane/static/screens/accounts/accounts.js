// The Muse accounts: a live table of what each account is and does (status, quota, badges,
// operations and task runs under way), edited in place; per account the login, check, quota
// reading, session refresh, proxy test and its browser window; the same for all at once;
// the account mode, the two limits and the quota and VPN switches.

import { api } from "../../lib/api.js";
import { confirmDialog } from "../../lib/dialogs.js";
import { h } from "../../lib/dom.js";
import { enc } from "../../lib/files.js";
import { dateTime } from "../../lib/format.js";
import { check, field, select } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { openMenu } from "../../lib/menu.js";
import { act, notify, showError } from "../../lib/notices.js";
import { screenAt } from "../../lib/router.js";

const STATUSES = ["unknown", "checking", "ok", "logged_out", "error"];
// The account list is read again at most this often while the screen is open.
const REFRESH_MS = 2000;

const statusText = (status) => (STATUSES.includes(status) ? t("accounts.status." + status) : String(status));

function proxyName(proxy) {
  return proxy.label || proxy.host + ":" + proxy.port;
}

// A control whose shown value follows the server, except while the user is in it.
function follow(control, value, property) {
  if (document.activeElement !== control) control[property || "value"] = value;
}

function quotaText(account) {
  if (account.quota_pct === null && !account.quota_label) return t("accounts.quotaUnknown");
  const parts = [];
  if (account.quota_pct !== null) parts.push(t("accounts.quotaPct", { pct: account.quota_pct }));
  if (account.quota_label) parts.push(account.quota_label);
  if (account.quota_tier) parts.push(account.quota_tier);
  if (account.quota_reset) parts.push(t("accounts.quotaReset", { date: dateTime(account.quota_reset) }));
  if (account.topup_label) parts.push(t("accounts.topup", { label: account.topup_label }));
  return parts.join(" · ");
}

function badges(account) {
  const list = [];
  if (account.quota_out) list.push(["error", t("accounts.badge.quotaOut")]);
  if (account.on_topup) list.push(["queued", t("accounts.badge.topup")]);
  if (account.slow_video) list.push(["stopped", t("accounts.badge.slowVideo")]);
  if (account.busy_ops) list.push(["running", t("accounts.badge.busy", { n: account.busy_ops })]);
  if (account.running) list.push(["running", t("accounts.badge.running", { n: account.running })]);
  return list.map(([kind, text]) => h("span", { class: "badge " + kind, text }));
}

// One account's row: its controls are made once and follow the list afterwards.
function accountRow(first, actions) {
  let account = first;
  const name = h("input", { type: "text" });
  const email = h("input", { type: "email" });
  const enabled = h("input", { type: "checkbox" });
  const threads = ["image_threads", "video_threads"].map((key) => [key,
    h("input", { type: "number", min: 0, max: 10, step: 1, class: "narrow" })]);
  const proxy = h("select");
  const status = h("td", { class: "acc-status" });
  const quota = h("td", { class: "acc-quota" });
  const marks = h("td", { class: "acc-badges" });
  const login = h("button", { type: "button", class: "small" }, t("accounts.login"));
  const more = h("button", { type: "button", class: "small", "aria-haspopup": "menu", "aria-expanded": "false" },
    "⋯");
  // The controls are named after the account, as it is named now.
  const labelled = [[name, "accounts.nameOf"], [email, "accounts.emailOf"], [enabled, "accounts.enabledOf"],
    ...threads.map(([key, input]) => [input, "accounts." + key + "Of"]), [proxy, "accounts.proxyOf"],
    [login, "accounts.loginOf"], [more, "accounts.moreOf"]];
  const row = h("tr", { dataset: { id: first.id } },
    h("td", { class: "num", text: String(first.seq) }),
    h("td", null, name), h("td", null, email), h("td", null, enabled),
    threads.map(([, input]) => h("td", null, input)),
    h("td", null, proxy), status, quota, marks,
    h("td", { class: "actions" }, login, more));

  const edit = (body) => actions.edit(account, body);
  name.addEventListener("change", () => edit({ name: name.value }));
  email.addEventListener("change", () => edit({ email: email.value }));
  enabled.addEventListener("change", () => edit({ enabled: enabled.checked }));
  for (const [key, input] of threads) {
    input.addEventListener("change", () => {
      const value = Number(input.value);
      if (input.value.trim() !== "" && Number.isInteger(value)) edit({ [key]: value });
      else notify(t("accounts.threadsWhole"), "error");
    });
  }
  proxy.addEventListener("change", () => edit({ proxy_id: proxy.value }));
  login.addEventListener("click", () => act(login, () => actions.login(account)));
  more.addEventListener("click", () => openMenu(more, actions.menu(account)));

  function update(next, proxies) {
    account = next;
    for (const [control, key] of labelled) control.setAttribute("aria-label", t(key, { name: account.name }));
    follow(name, account.name);
    follow(email, account.email);
    follow(enabled, account.enabled === 1, "checked");
    for (const [key, input] of threads) follow(input, String(account[key]));
    if (document.activeElement !== proxy) {
      const known = proxies.some((item) => item.id === account.proxy_id);
      const options = [["", t("accounts.noProxy")], ...proxies.map((item) => [item.id, proxyName(item)])];
      if (account.proxy_id && !known) options.push([account.proxy_id, t("accounts.proxyGone")]);
      proxy.replaceChildren(...options.map(([id, text]) => h("option", { value: id, text })));
      proxy.value = account.proxy_id || "";
    }
    const label = statusText(account.status);
    status.replaceChildren(...[
      h("span", { class: "acc-state " + account.status, text: label }),
      account.status_msg && account.status_msg !== label
        ? h("span", { class: "muted small-text", text: " " + account.status_msg }) : null,
      account.checked_at ? h("div", { class: "muted small-text", text: dateTime(account.checked_at) }) : null,
    ].filter(Boolean));
    quota.textContent = quotaText(account);
    marks.replaceChildren(...badges(account));
    row.classList.toggle("disabled", account.enabled !== 1);
  }

  update(first, []);
  return { row, update };
}

function proxyResult(reply) {
  const parts = [t(reply.status === "alive" ? "accounts.proxyAlive" : "accounts.proxyDead")];
  if (reply.ping !== null) parts.push(t("accounts.ping", { ms: reply.ping }));
  if (reply.ip) parts.push(reply.ip);
  if (reply.country) parts.push(reply.country);
  return parts.join(" · ");
}

// The account mode, the limits and the switches that steer every account.
function controlsPanel(reload) {
  const mode = select([["rotate", t("accounts.mode.rotate")], ["sequential", t("accounts.mode.sequential")]],
    "rotate");
  const parallel = h("input", { type: "number", min: 0, max: 200, step: 1, class: "narrow" });
  const total = h("input", { type: "number", min: 0, max: 200, step: 1, class: "narrow" });
  const saveLimits = h("button", { type: "button" }, t("accounts.saveLimits"));
  const switches = Object.fromEntries(["use_topup", "video_when_out", "touch_vpn"]
    .map((key) => [key, check(t("accounts.switch." + key), false)]));
  const location = h("select");
  const node = h("section", { class: "panel acc-controls", "aria-label": t("accounts.controls") },
    h("div", { class: "row" },
      field(t("accounts.modeLabel"), mode),
      field(t("accounts.maxParallel"), parallel),
      field(t("accounts.maxThreads"), total), saveLimits,
      h("span", { class: "muted small-text", text: t("accounts.limitsHint") })),
    h("div", { class: "row" }, Object.values(switches).map((item) => item.node),
      field(t("accounts.vpnLocation"), location)));

  mode.addEventListener("change", () => act(mode, async () => {
    await api.post("/api/accounts/mode", { mode: mode.value });
    notify(t("accounts.modeSaved"));
    await reload();
  }));
  saveLimits.addEventListener("click", () => act(saveLimits, async () => {
    const values = [parallel, total].map((input) => input.value.trim());
    if (!values.every((value) => /^\d+$/.test(value))) throw new Error(t("accounts.limitsWhole"));
    await api.post("/api/accounts/limits",
      { max_parallel_accounts: Number(values[0]), max_total_threads: Number(values[1]) });
    notify(t("accounts.limitsSaved"));
    await reload();
  }));
  for (const [key, item] of Object.entries(switches)) {
    item.input.addEventListener("change", () => act(item.input, async () => {
      await api.post("/api/settings", { [key]: item.input.checked });
      notify(t("accounts.switchSaved"));
      await reload();
    }));
  }
  location.addEventListener("change", () => act(location, async () => {
    await api.post("/api/settings", { vpn_location: location.value });
    notify(t("accounts.switchSaved"));
    await reload();
  }));

  function update(list) {
    follow(mode, list.mode);
    follow(parallel, String(list.max_parallel_accounts));
    follow(total, String(list.max_total_threads));
    for (const [key, item] of Object.entries(switches)) follow(item.input, list[key], "checked");
    if (document.activeElement !== location) {
      const options = [["", t("accounts.vpn.best")], ["random", t("accounts.vpn.random")],
        ["random-us", t("accounts.vpn.randomUs")], ...list.vpn_locations.map((row) => [row, row])];
      location.replaceChildren(...options.map(([value, text]) => h("option", { value, text })));
      location.value = list.vpn_location;
    }
  }
  return { node, update };
}

function render(view) {
  const add = h("button", { type: "button", class: "primary" }, t("accounts.add"));
  const bulk = ["check", "quota", "refresh"].map((action) =>
    [action, h("button", { type: "button" }, t("accounts.bulk." + action))]);
  const stop = h("button", { type: "button", class: "danger" }, t("accounts.stop"));
  const body = h("tbody");
  const empty = h("div", { class: "empty-state", hidden: true },
    h("p", { class: "strong", text: t("accounts.noneTitle") }),
    h("p", { class: "muted", text: t("accounts.emptyText") }));
  const heads = ["#", "accounts.name", "accounts.email", "accounts.enabled", "accounts.imageThreads",
    "accounts.videoThreads", "accounts.proxy", "accounts.statusLabel", "accounts.quota", "accounts.badges", ""];
  const table = h("div", { class: "table-wrap" }, h("table", { class: "grid accounts" },
    h("thead", null, h("tr", null, heads.map((key) =>
      h("th", { scope: "col", text: key.startsWith("accounts.") ? t(key) : key })))), body));
  const rows = new Map();
  let proxies = [];
  let readAt = 0;
  let reading = null;

  async function load() {
    if (reading) return reading;
    reading = (async () => {
      try {
        const [list, store] = await Promise.all([api.get("/api/accounts"), api.get("/api/proxies")]);
        proxies = store.proxies;
        show(list);
      } catch (error) {
        showError(error);
      } finally {
        readAt = Date.now();
        reading = null;
      }
    })();
    return reading;
  }

  const actions = {
    edit: (account, change) => act(null, async () => {
      await api.patch("/api/accounts/" + enc(account.id), change);
      await load();
    }),
    async login(account) {
      const reply = await api.post("/api/accounts/" + enc(account.id) + "/login");
      notify(reply.msg || t("accounts.loginStarted", { name: account.name }));
      await load();
    },
    menu: (account) => [
      ["check", "accounts.check"], ["quota", "accounts.readQuota"], ["refresh", "accounts.refresh"],
    ].map(([op, key]) => ({ label: t(key), run: () => operation(account, op, key) })).concat([
      { label: t("accounts.testProxy"), disabled: !account.proxy_id, run: () => testProxy(account) },
      { label: t("accounts.showBrowser"), run: () => browser(account, true) },
      { label: t("accounts.hideBrowser"), run: () => browser(account, false) },
      { label: t("accounts.delete"), danger: true, run: () => remove(account) },
    ]),
  };

  const operation = (account, op, key) => act(null, async () => {
    await api.post("/api/accounts/" + enc(account.id) + "/" + op);
    notify(t("accounts.started", { what: t(key), name: account.name }));
    await load();
  });
  const testProxy = (account) => act(null, async () => {
    const reply = await api.post("/api/accounts/" + enc(account.id) + "/test-proxy");
    notify(proxyResult(reply), reply.status === "alive" ? "ok" : "error");
    await load();
  });
  const browser = (account, show) => act(null, async () => {
    await api.post("/api/accounts/" + enc(account.id) + "/browser?show=" + show);
    notify(t(show ? "accounts.browserShown" : "accounts.browserHidden", { name: account.name }));
  });
  const remove = (account) => confirmDialog({
    title: t("accounts.delete"), text: t("accounts.deleteConfirm", { name: account.name }),
    confirm: t("common.delete"), danger: true,
    run: async () => { await api.del("/api/accounts/" + enc(account.id)); return true; },
  }).then(async (done) => {
    if (!done) return;
    notify(t("accounts.deleted", { name: account.name }));
    await load();
  });

  const controls = controlsPanel(load);

  function show(list) {
    controls.update(list);
    const seen = new Set();
    for (const account of list.accounts) {
      seen.add(account.id);
      if (!rows.has(account.id)) rows.set(account.id, accountRow(account, actions));
      rows.get(account.id).update(account, proxies);
    }
    for (const [id, item] of rows) {
      if (!seen.has(id)) { item.row.remove(); rows.delete(id); }
    }
    body.replaceChildren(...list.accounts.map((account) => rows.get(account.id).row));
    empty.hidden = list.accounts.length > 0;
    table.hidden = list.accounts.length === 0;
  }

  add.addEventListener("click", () => act(add, async () => {
    await api.post("/api/accounts");
    notify(t("accounts.added"));
    await load();
  }));
  for (const [action, button] of bulk) {
    button.addEventListener("click", () => act(button, async () => {
      const { n } = await api.post("/api/accounts/bulk", { action });
      notify(t("accounts.bulkStarted", { n }));
      await load();
    }));
  }
  stop.addEventListener("click", () => act(stop, async () => {
    const { n } = await api.post("/api/accounts/stop");
    notify(t("accounts.stopped", { n }));
    await load();
  }));

  view.append(
    h("header", { class: "view-head" }, h("h1", { text: t("accounts.title") }), h("div", { class: "spacer" }),
      bulk.map(([, button]) => button), stop, add),
    controls.node, table, empty);
  load();

  return {
    update() {
      if (Date.now() - readAt >= REFRESH_MS) load();
    },
  };
}

export const accountsScreen = screenAt("accounts", render);
