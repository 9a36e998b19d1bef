// A project's task table: the rows of a task list, of which only those in view exist in the
// page, with their selection (Shift chooses a range), the menu of each task and a double
// click that edits one.
import { h } from "../../lib/dom.js";
import { fileName, thumbUrl } from "../../lib/files.js";
import { KINDS, statusText } from "../../lib/format.js";
import { t } from "../../lib/i18n.js";
import { selectByClick } from "../../lib/selection.js";
import { state } from "../../lib/state.js";
import { drawOnScroll } from "../../lib/virtual-rows.js";

const ROW_OVERSCAN = 8;
const COLUMNS = ["select", "seq", "kind", "prompt", "ratio", "status", "progress", "message",
  "account", "outputs", "attempts", "actions"];

// Thumbnails that failed once show as names from then on.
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

// The rows of a task list, of which only those in view exist in the page. `handlers`:
// `selectionChanged(n, partial)`, `menu(button, task)` and `edit(task)`.
export function taskTable(handlers) {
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
