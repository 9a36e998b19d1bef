// The library of results: every output file of the finished tasks as a grid of thumbnails,
// filtered by project; the viewer with save-as and show in folder; the output folder; deleting
// the chosen files; and the merge dialog for two or more chosen videos, which follows the
// merge job to its end. Builds on app.js (window.corvane).
(function () {
  "use strict";

  const {
    h, t, enc, api, ApiError, state, fileName, dateTime, thumbUrl, drawOnScroll, selectByClick, notify,
    showError, act, followMerge,
    openDialog, confirmDialog, openPreview, field, select, defineScreen, loadProjects,
  } = window.corvane;

  // A tile's box and the room between tiles, in pixels (style.css gives the same sizes).
  const TILE_WIDTH = 196;
  const TILE_HEIGHT = 272;
  const GAP = 12;
  // Rows drawn beyond those in view, above and below.
  const OVERSCAN_ROWS = 1;
  const THUMB_WIDTH = 240;
  // The result task may appear a moment after its job says "done"; the list is read again
  // every half second until then.
  const RESULT_WAIT_MS = 10000;
  const RESULT_POLL_MS = 500;

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const itemKey = (item) => item.id + "\u0001" + item.file;
  const fileUrl = (rel) => "/files/" + String(rel).split("/").map(enc).join("/");
  // Videos that a merge takes: files still there whose name ends in ".mp4".
  const mergeable = (item) => item.exists && item.kind === "video" && /\.mp4$/i.test(item.file);

  // The project chosen in the filter, kept while the page is open.
  let filter = "";

  // ---------------------------------------------------------------- grid

  // The tiles of a long list, of which only the rows in view (and one more above and below)
  // exist in the page, so that only their thumbnails are asked for.
  function tileGrid(handlers) {
    let items = [];
    let drawn = "";
    let lastClicked = -1;
    const selected = new Set();
    const tiles = new Map(); // index and key → tile
    const inner = h("div", { class: "lib-inner", role: "list", "aria-label": t("library.title") });
    const empty = h("div", { class: "empty-state", hidden: true },
      h("p", { class: "strong", text: t("library.emptyTitle") }),
      h("p", { class: "muted", text: t("library.emptyText") }),
      h("a", { href: "#/projects", text: t("library.toProjects") }));
    const wrap = h("div", { class: "lib-wrap" }, inner, empty);

    function tile(item, index) {
      const name = fileName(item.file);
      const thumb = item.exists
        ? h("img", { class: "tile-thumb", alt: "", decoding: "async", src: thumbUrl(item.file, THUMB_WIDTH) })
        : h("span", { class: "tile-missing", text: t("library.missing") });
      if (item.exists) {
        thumb.addEventListener("error", () => thumb.replaceWith(
          h("span", { class: "tile-missing no-preview", text: t("library.noPreview") })));
      }
      const open = h("button", { type: "button", class: "tile-open",
        "aria-label": t("library.openItem", { name }) }, thumb,
        h("span", { class: "badge tile-kind", text: t("kind." + item.kind) }));
      const box = h("input", { type: "checkbox", class: "tile-check",
        "aria-label": t("library.select", { name }) });
      return h("div", { class: "tile" + (item.exists ? "" : " missing"), role: "listitem",
        title: String(item.file), dataset: { index: String(index) },
        "aria-setsize": String(items.length), "aria-posinset": String(index + 1) },
      open, box,
      h("div", { class: "tile-caption" },
        h("div", { class: "clamp", text: String(item.prompt) }),
        h("div", { class: "tile-meta muted",
          text: [item.project, item.ratio, dateTime(item.updated_at)].join(" · ") })));
    }

    function columns() {
      return Math.max(1, Math.floor((inner.clientWidth + GAP) / (TILE_WIDTH + GAP)));
    }

    function draw(force) {
      const perRow = columns();
      const rowHeight = TILE_HEIGHT + GAP;
      const rows = Math.ceil(items.length / perRow);
      inner.style.height = Math.max(0, rows * rowHeight - GAP) + "px";
      const top = Math.max(0, wrap.scrollTop - inner.offsetTop);
      const firstRow = Math.max(0, Math.floor(top / rowHeight) - OVERSCAN_ROWS);
      const lastRow = Math.min(rows, Math.ceil((top + wrap.clientHeight) / rowHeight) + OVERSCAN_ROWS);
      const range = [firstRow, lastRow, perRow, items.length].join(":");
      if (!force && range === drawn) return;
      drawn = range;
      const keep = new Set();
      for (let i = firstRow * perRow; i < Math.min(items.length, lastRow * perRow); i++) {
        const key = i + "\u0002" + itemKey(items[i]);
        let node = tiles.get(key);
        if (!node) {
          node = tile(items[i], i);
          tiles.set(key, node);
          inner.append(node);
        }
        node.style.left = (i % perRow) * (TILE_WIDTH + GAP) + "px";
        node.style.top = Math.floor(i / perRow) * rowHeight + "px";
        keep.add(key);
      }
      for (const [key, node] of tiles) {
        if (!keep.has(key)) {
          node.remove();
          tiles.delete(key);
        }
      }
      showSelection();
    }

    drawOnScroll(wrap, draw);

    function showSelection() {
      for (const node of tiles.values()) {
        const on = selected.has(itemKey(items[Number(node.dataset.index)]));
        node.classList.toggle("selected", on);
        node.querySelector(".tile-check").checked = on;
      }
      handlers.selectionChanged();
    }

    inner.addEventListener("click", (event) => {
      const node = event.target.closest(".tile");
      if (!node) return;
      const index = Number(node.dataset.index);
      if (event.target.matches(".tile-check")) {
        lastClicked = selectByClick(selected, (i) => itemKey(items[i]), index, lastClicked, event);
        showSelection();
      } else if (event.target.closest(".tile-open")) {
        handlers.open(items[index]);
      }
    });

    return {
      node: wrap,
      set(list) {
        items = list;
        const keys = new Set(list.map(itemKey));
        for (const key of selected) if (!keys.has(key)) selected.delete(key);
        lastClicked = -1;
        for (const node of tiles.values()) node.remove();
        tiles.clear();
        empty.hidden = list.length > 0;
        draw(true);
      },
      // The chosen items, each file once, in the grid's order.
      selected() {
        const seen = new Set();
        return items.filter((item) => {
          if (!selected.has(itemKey(item)) || seen.has(item.file)) return false;
          seen.add(item.file);
          return true;
        });
      },
      selectAll() { items.forEach((item) => selected.add(itemKey(item))); showSelection(); },
      clearSelection() { selected.clear(); showSelection(); },
    };
  }

  // ---------------------------------------------------------------- viewer

  function openViewer(item) {
    const name = fileName(item.file);
    const save = h("button", { type: "button", class: "primary" }, t("library.saveAs"));
    const show = h("button", { type: "button" }, t("library.showInFolder"));
    const download = h("a", { href: fileUrl(item.file), download: name, text: t("library.download") });
    const fallback = h("p", { class: "muted", hidden: true }, t("library.saveFallback"), " ", download);
    save.addEventListener("click", () => act(save, () => saveAs(item, fallback, download)));
    show.addEventListener("click", () => act(show, () => showInFolder(item.file)));
    return openPreview({
      title: name,
      src: fileUrl(item.file),
      video: item.kind === "video",
      details: [
        [t("library.kind"), t("kind." + item.kind)],
        [t("library.prompt"), item.prompt],
        [t("library.ratio"), item.ratio],
        [t("library.project"), item.project],
        [t("library.date"), dateTime(item.updated_at)],
        [t("library.file"), item.file],
      ].concat(item.exists ? [] : [[t("library.state"), t("library.missing")]]),
      actions: [h("div", { class: "row" }, save, show), fallback],
    });
  }

  // The native save dialog of the app window; a browser has none, and downloads instead.
  async function saveAs(item, fallback, download) {
    try {
      const reply = await api.post("/api/save-as", { file: item.file });
      if (reply.saved) notify(t("library.saved", { path: reply.saved }));
    } catch (error) {
      if (!(error instanceof ApiError) || error.status !== 400) throw error;
      fallback.hidden = false;
      download.focus();
    }
  }

  async function showInFolder(path) {
    await api.post("/api/open", { path });
    notify(t(path ? "library.shown" : "library.rootOpened"));
  }

  // ---------------------------------------------------------------- delete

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

  // ---------------------------------------------------------------- merge

  // The chosen videos in joining order, the target project, the result's name and kind; the
  // dialog stays open with the job's progress until it ends. Gives back the merge's reply.
  function mergeDialog(videos) {
    const order = videos.slice();
    const list = h("ol", { class: "merge-list", "aria-label": t("merge.order") });
    const byName = state.projects.find((project) => project.name === order[0].project);
    const chosen = filter || (byName ? byName.id : state.projects.length ? state.projects[0].id : "");
    const project = select(state.projects.map((p) => [p.id, p.name]), chosen);
    const name = h("input", { type: "text", placeholder: t("merge.namePlaceholder") });
    const kind = select([["video", t("kind.video")], ["remix", t("kind.remix")]], "video");
    const bar = h("progress", { max: 100, value: 0, "aria-label": t("merge.progress") });
    const barText = h("span", { class: "muted", role: "status" });
    const progress = h("div", { class: "merge-progress", hidden: true }, bar, barText);
    let working = false;

    function move(index, step) {
      const [item] = order.splice(index, 1);
      order.splice(index + step, 0, item);
      drawList();
      const row = list.children[index + step];
      const again = row.querySelector(step < 0 ? ".move-up" : ".move-down");
      (again.disabled ? row.querySelector(step < 0 ? ".move-down" : ".move-up") : again).focus();
    }

    function drawList() {
      list.replaceChildren(...order.map((item, index) => {
        const label = fileName(item.file);
        const button = (cls, text, key, disabled, work) => {
          const node = h("button", { type: "button", class: "icon small " + cls, disabled: disabled || working,
            "aria-label": t(key, { name: label }) }, text);
          node.addEventListener("click", work);
          return node;
        };
        return h("li", { class: "merge-item" },
          h("img", { class: "merge-thumb", alt: "", src: thumbUrl(item.file, 96) }),
          h("span", { class: "merge-name", title: String(item.file), text: label }),
          h("span", { class: "muted merge-project", text: String(item.project) }),
          button("move-up", "↑", "merge.up", index === 0, () => move(index, -1)),
          button("move-down", "↓", "merge.down", index === order.length - 1, () => move(index, 1)),
          button("remove", "×", "merge.remove", false, () => {
            order.splice(index, 1);
            drawList();
          }));
      }));
    }

    function lock(on) {
      working = on;
      for (const control of [project, name, kind]) control.disabled = on;
      drawList();
    }

    async function start() {
      lock(true);
      try {
        const reply = await api.post("/api/merge", { project_id: project.value,
          files: order.map((item) => item.file), name: name.value, kind: kind.value });
        bar.value = 0;
        progress.hidden = false;
        const job = await followMerge(reply.job, (record) => {
          bar.value = Number(record.progress) || 0;
          barText.textContent = t("merge.progressText", { n: bar.value });
        });
        if (job.state === "error") throw new Error(t("merge.failed", { error: job.error }));
        return reply;
      } finally {
        lock(false);
      }
    }

    drawList();
    return openDialog({
      title: t("merge.title"), wide: true,
      body: [h("p", { class: "muted", text: t("merge.hint") }), list,
        h("div", { class: "row" }, field(t("merge.project"), project), field(t("merge.name"), name, "grow"),
          field(t("merge.kind"), kind)),
        progress],
      actions: [{ label: t("merge.start"), submit: true, working: t("merge.working"), run: start }],
    });
  }

  // ---------------------------------------------------------------- screen

  function libraryScreen(view) {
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
      const reply = await mergeDialog(grid.selected().filter(mergeable));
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

  // The viewer, for screens that show a file of the library (the film maker's finished film).
  window.corvaneLibrary = Object.freeze({ openViewer });

  defineScreen({
    nav: "nav.library",
    path: "library",
    match: (parts) => (parts[0] === "library" && parts.length === 1 ? {} : null),
    render: libraryScreen,
  });
})();
