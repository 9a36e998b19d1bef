// Reference files: the picker that brings local files in as reference paths, their
// thumbnails that open in the preview, and files pasted into a form.
import { ApiError, api, optional } from "./api.js";
import { openPreview } from "./dialogs.js";
import { h } from "./dom.js";
import { IMAGE_EXT, VIDEO_EXT, enc, fileName, isVideo } from "./files.js";
import { t } from "./i18n.js";
import { act, notify, showError } from "./notices.js";

// Brings local files in as reference paths: the native picker when the program offers one,
// else an upload of files chosen, dropped or pasted in the page; a path can also be typed.
// Each chosen file shows its thumbnail and opens in a preview. `imagesOnly` offers images
// alone to the page's own file chooser.
export function refPicker({ label, video, items, hint, imagesOnly }) {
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
export function localPreviewButton(path, name, width) {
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
export function acceptPaste(root, pickers, fallback) {
  root.addEventListener("paste", (event) => {
    const files = event.clipboardData ? Array.from(event.clipboardData.files) : [];
    if (!files.length) return;
    event.preventDefault();
    const focused = pickers().find((picker) => picker.node.contains(document.activeElement));
    const target = focused || fallback(files);
    if (target) target.upload(files);
  });
}
