// One project: its prompt editor, the queue's buttons, the actions on the chosen tasks and
// the task table, which follows the program while the screen is open.
import { ApiError, api, optional } from "../../lib/api.js";
import { h } from "../../lib/dom.js";
import { enc } from "../../lib/files.js";
import { kindOptions } from "../../lib/format.js";
import { check, field, select } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { openMenu } from "../../lib/menu.js";
import { act, notify, showError } from "../../lib/notices.js";
import { setOffline } from "../../lib/offline.js";
import { go, route } from "../../lib/router.js";
import { loadProjects, projectById, state } from "../../lib/state.js";
import { nextFrame } from "../../lib/timing.js";
import { promptEditor } from "./editor.js";
import { FIRST_ROWS, firstRows } from "./first-rows.js";
import { linksDialog } from "./links.js";
import { openProjectFolder, renameProject, renumberProject } from "./project-actions.js";
import { continueTask, deleteTasks, editTask, openChat, taskAction } from "./task-actions.js";
import { taskTable } from "./task-table.js";

async function loadAccounts() {
  try {
    const reply = await optional("accounts", () => api.get("/api/accounts"));
    if (reply === null) return false;
    state.accounts = new Map((reply.accounts || []).map((account) => [account.id, account.name]));
    return true;
  } catch {
    return false;
  }
}

// Re-reads the rows only when something may have changed: the counts or the log moved,
// a run is going on (its progress moves), or the page itself acted.
const TASK_REFRESH_RUNNING_MS = 2000;

let listReadFor = null;

function render(view, params) {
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
      loadProjects().then(route, () => setOffline(true));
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

export const projectScreen = {
  path: "projects",
  match: (parts) => (parts[0] === "projects" && parts.length === 2 ? { pid: parts[1] } : null),
  render,
};
