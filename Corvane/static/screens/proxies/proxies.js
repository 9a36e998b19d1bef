// The proxy store: pasted proxy lines added to the pool, the pool listed (a password only as
// "has one"), checked all together or the chosen ones, a proxy deleted, the dead ones deleted,
// and the pool spread over the accounts.

import { api } from "../../lib/api.js";
import { h } from "../../lib/dom.js";
import { enc } from "../../lib/files.js";
import { dateTime } from "../../lib/format.js";
import { field } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { act, notify, pending } from "../../lib/notices.js";
import { screenAt } from "../../lib/router.js";
import { selectByClick } from "../../lib/selection.js";

const STATUSES = { alive: "done", dead: "error", unknown: "queued" };

function statusBadge(proxy, checking) {
  if (checking) return h("span", { class: "badge running", text: t("proxies.checking") });
  const kind = STATUSES[proxy.status] || "queued";
  const key = proxy.status in STATUSES ? "proxies.status." + proxy.status : null;
  return h("span", { class: "badge " + kind, text: key ? t(key) : String(proxy.status) });
}

function render(view) {
  const text = h("textarea", { rows: 5, class: "proxy-paste", spellcheck: false });
  const add = h("button", { type: "button", class: "primary" }, t("proxies.add"));
  const checkAll = h("button", { type: "button" }, t("proxies.checkAll"));
  const checkChosen = h("button", { type: "button", disabled: true }, t("proxies.checkChosen"));
  const deleteDead = h("button", { type: "button", class: "danger" }, t("proxies.deleteDead"));
  const assign = h("button", { type: "button" }, t("proxies.assign"));
  const chosenCount = h("span", { class: "muted", role: "status" });
  const body = h("tbody");
  const all = h("input", { type: "checkbox", "aria-label": t("proxies.chooseAll") });
  const heads = ["proxies.label", "proxies.address", "proxies.user", "proxies.password", "proxies.statusLabel",
    "proxies.ping", "proxies.ip", "proxies.country", "proxies.checkedAt", ""];
  const table = h("div", { class: "table-wrap" }, h("table", { class: "grid proxies" },
    h("thead", null, h("tr", null, h("th", { scope: "col" }, all),
      heads.map((key) => h("th", { scope: "col", text: key ? t(key) : "" })))), body));
  const empty = h("div", { class: "empty-state", hidden: true },
    h("p", { class: "strong", text: t("proxies.emptyTitle") }),
    h("p", { class: "muted", text: t("proxies.emptyText") }));
  let proxies = [];
  const chosen = new Set();
  const checking = new Set();
  let lastClicked = -1;

  view.append(
    h("header", { class: "view-head" }, h("h1", { text: t("proxies.title") }), h("div", { class: "spacer" }),
      assign, deleteDead),
    h("section", { class: "panel proxy-add", "aria-label": t("proxies.addTitle") },
      field(t("proxies.paste"), text),
      h("p", { class: "muted small-text", text: t("proxies.forms") }),
      h("div", { class: "row end" }, add)),
    h("div", { class: "toolbar", role: "toolbar", "aria-label": t("proxies.checkTitle") },
      checkAll, checkChosen, chosenCount),
    table, empty);

  function showChosen() {
    chosenCount.textContent = chosen.size ? t("proxies.chosen", { n: chosen.size }) : "";
    checkChosen.disabled = chosen.size === 0;
    all.checked = proxies.length > 0 && chosen.size === proxies.length;
  }

  function proxyRow(proxy, index) {
    const name = proxy.label || proxy.host + ":" + proxy.port;
    const box = h("input", { type: "checkbox", checked: chosen.has(proxy.id),
      "aria-label": t("proxies.choose", { name }) });
    box.addEventListener("click", (event) => {
      lastClicked = selectByClick(chosen, (i) => proxies[i].id, index, lastClicked, event);
      draw();
    });
    const remove = h("button", { type: "button", class: "small danger",
      "aria-label": t("proxies.deleteOf", { name }) }, t("common.delete"));
    remove.addEventListener("click", () => act(remove, async () => {
      await api.del("/api/proxies/" + enc(proxy.id));
      chosen.delete(proxy.id);
      notify(t("proxies.deleted", { name }));
      await load();
    }));
    return h("tr", { dataset: { id: proxy.id } },
      h("td", null, box),
      h("td", { text: proxy.label }),
      h("td", { text: proxy.host + ":" + proxy.port }),
      h("td", { text: proxy.username }),
      h("td", { text: proxy.has_pass ? t("proxies.hasPassword") : "" }),
      h("td", null, statusBadge(proxy, checking.has(proxy.id))),
      h("td", { class: "num", text: proxy.ping_ms === null ? "" : t("proxies.ms", { ms: proxy.ping_ms }) }),
      h("td", { text: proxy.ip }),
      h("td", { text: proxy.country }),
      h("td", { text: proxy.checked_at ? dateTime(proxy.checked_at) : "" }),
      h("td", { class: "actions" }, remove));
  }

  function draw() {
    for (const id of [...chosen]) if (!proxies.some((proxy) => proxy.id === id)) chosen.delete(id);
    body.replaceChildren(...proxies.map(proxyRow));
    table.hidden = proxies.length === 0;
    empty.hidden = proxies.length > 0;
    showChosen();
  }

  async function load() {
    proxies = (await api.get("/api/proxies")).proxies;
    draw();
  }

  // Checks the given proxies (null: all) and shows how many answered.
  function check(button, ids) {
    return act(button, async () => {
      const targets = ids || proxies.map((proxy) => proxy.id);
      targets.forEach((id) => checking.add(id));
      draw();
      const notice = pending(t("proxies.checkingN", { n: targets.length }));
      let reply = null;
      try {
        reply = await api.post("/api/proxies/check", ids);
      } finally {
        checking.clear();
        // The count is told once the table shows the results it counts.
        try {
          await load();
        } finally {
          notice.done(reply && t("proxies.checked", { alive: reply.alive, total: reply.total }));
        }
      }
    });
  }

  all.addEventListener("change", () => {
    if (all.checked) proxies.forEach((proxy) => chosen.add(proxy.id));
    else chosen.clear();
    draw();
  });
  add.addEventListener("click", () => act(add, async () => {
    const reply = await api.post("/api/proxies", { text: text.value });
    notify(t("proxies.added", { n: reply.n, bad: reply.bad }), reply.bad ? "info" : "ok");
    if (reply.n) text.value = "";
    await load();
  }));
  checkAll.addEventListener("click", () => check(checkAll, null));
  checkChosen.addEventListener("click", () => check(checkChosen, [...chosen]));
  deleteDead.addEventListener("click", () => act(deleteDead, async () => {
    const { n } = await api.post("/api/proxies/delete-dead");
    notify(t("proxies.deadDeleted", { n }));
    await load();
  }));
  assign.addEventListener("click", () => act(assign, async () => {
    const { n } = await api.post("/api/proxies/assign");
    notify(t("proxies.assigned", { n }));
  }));

  act(null, load);
  return {};
}

export const proxiesScreen = screenAt("proxies", render);
