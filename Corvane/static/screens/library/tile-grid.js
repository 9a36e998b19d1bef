// The library's grid: the tiles of a long list, of which only the rows in view exist in the
// page, with their selection (Shift chooses a range).
import { h } from "../../lib/dom.js";
import { fileName, thumbUrl } from "../../lib/files.js";
import { dateTime } from "../../lib/format.js";
import { t } from "../../lib/i18n.js";
import { selectByClick } from "../../lib/selection.js";
import { drawOnScroll } from "../../lib/virtual-rows.js";

// A tile's box and the room between tiles, in pixels (style.css gives the same sizes).
const TILE_WIDTH = 196;
const TILE_HEIGHT = 272;
const GAP = 12;
// Rows drawn beyond those in view, above and below.
const OVERSCAN_ROWS = 1;
const THUMB_WIDTH = 240;
const itemKey = (item) => item.id + "\u0001" + item.file;

// The tiles of a long list, of which only the rows in view (and one more above and below)
// exist in the page, so that only their thumbnails are asked for.
export function tileGrid(handlers) {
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
