// The library of results: every output file of the finished tasks as a grid of thumbnails,
// filtered by project; the viewer with save-as and show in folder; the output folder; deleting
// the chosen files; and the merge dialog for two or more chosen videos, which follows the
// merge job to its end.
import { ApiError, api } from "../../lib/api.js";
import { confirmDialog } from "../../lib/dialogs.js";
import { h } from "../../lib/dom.js";
import { enc } from "../../lib/files.js";
import { field, select } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { act, notify, showError } from "../../lib/notices.js";
import { screenAt } from "../../lib/router.js";
import { loadProjects, state } from "../../lib/state.js";
import { sleep } from "../../lib/timing.js";
import { mergeDialog } from "./merge.js";
import { tileGrid } from "./tile-grid.js";
import { openViewer, showInFolder } from "./viewer.js";

// The result task may appear a moment after its job says "done"; the list is read again
// every half second until then.
const RESULT_WAIT_MS = 10000;
const RESULT_POLL_MS = 500;

// Videos that a merge takes: files still there whose name ends in ".mp4".
const mergeable = (item) => item.exists && item.kind === "video" && /\.mp4$/i.test(item.file);

// The project chosen in the filter, kept while the page is open.
let filter = "";

async function deleteFiles(items, after) {
  const files = items.map((item) => item.file);
  const reply = await confirmDialog({
    title: t("library.deleteTitle"), text: t("library.deleteConfirm", { n: files.length }),
    confirm: t("library.deleteConfirmButton", { n: files.length }), danger: true,
    run: () => api.post("/api/library/delete", { files }),
  });
  if (!reply) return;
  notify(t("library.deleted", { n: reply.n }));
  after();
}

function render(view) {
  let items = [];
  let doneCount = null;
  let reading = null;

  const countText = h("span", { class: "muted" });
  const projectFilter = select([], filter, t("library.filter"));
  const openRoot = h("button", { type: "button" }, t("library.openRoot"));
  openRoot.addEventListener("click", () => act(openRoot, () => showInFolder("")));

  const selCount = h("span", { class: "muted", role: "status" });
  const selectAll = h("button", { type: "button" }, t("library.selectAll"));
  const clear = h("button", { type: "button", disabled: true }, t("library.clearSelection"));
  const merge = h("button", { type: "button", disabled: true }, t("library.merge"));
  const remove = h("button", { type: "button", class: "danger", disabled: true }, t("library.delete"));
  let grid = null;
  grid = tileGrid({
    open: openViewer,
    selectionChanged() {
      const chosen = grid ? grid.selected() : [];
      selCount.textContent = t("library.selected", { n: chosen.length });
      clear.disabled = remove.disabled = chosen.length === 0;
      merge.disabled = chosen.filter(mergeable).length < 2;
    },
  });
  selectAll.addEventListener("click", () => grid.selectAll());
  clear.addEventListener("click", () => grid.clearSelection());
  remove.addEventListener("click", () => deleteFiles(grid.selected(), () => {
    grid.clearSelection();
    load();
  }));
  merge.addEventListener("click", async () => {
    const reply = await mergeDialog(grid.selected().filter(mergeable), filter);
    if (!reply) return;
    notify(t("merge.done", { out: reply.out }));
    grid.clearSelection();
    loadProjects().catch(() => {});
    await waitForResult(reply.out);
  });

  view.append(
    h("header", { class: "view-head" }, h("h1", { text: t("library.title") }), countText,
      h("div", { class: "spacer" }), field(t("library.filter"), projectFilter, "inline"), openRoot),
    h("div", { class: "toolbar selection", role: "toolbar", "aria-label": t("library.actions") },
      selCount, selectAll, clear, merge, remove),
    grid.node);

  function fillFilter() {
    projectFilter.replaceChildren(h("option", { value: "" }, t("library.allProjects")),
      ...state.projects.map((project) => h("option", { value: project.id }, project.name)));
    if (filter && !state.projects.some((project) => project.id === filter)) filter = "";
    projectFilter.value = filter;
  }

  projectFilter.addEventListener("change", () => {
    filter = projectFilter.value;
    grid.clearSelection();
    load();
  });

  // A refusal is shown; while the program does not answer, the offline marker says so.
  async function load() {
    if (reading) return reading;
    reading = (async () => {
      try {
        doneCount = state.status ? state.status.counts.done || 0 : null;
        const reply = await api.get("/api/library?project_id=" + enc(filter));
        items = reply.items;
        grid.set(items);
        countText.textContent = t("library.count", { n: items.length });
      } catch (error) {
        if (!(error instanceof ApiError && error.status === 0)) showError(error);
      } finally {
        reading = null;
      }
    })();
    return reading;
  }

  // After a merge: read the list again until the new file is in it.
  async function waitForResult(out) {
    const until = Date.now() + RESULT_WAIT_MS;
    do {
      await load();
      if (items.some((item) => item.file === out)) return;
      await sleep(RESULT_POLL_MS);
    } while (Date.now() < until);
  }

  fillFilter();
  load();

  return {
    update(change) {
      if (change.projects) fillFilter();
      // Finished tasks bring new files; nothing else adds any.
      const done = state.status ? state.status.counts.done || 0 : null;
      if (change.tasks && done !== doneCount) load();
    },
  };
}

export const libraryScreen = screenAt("library", render);
