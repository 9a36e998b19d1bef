// A file of the library shown large, with save-as and show in folder.
import { ApiError, api } from "../../lib/api.js";
import { openPreview } from "../../lib/dialogs.js";
import { h } from "../../lib/dom.js";
import { enc, fileName } from "../../lib/files.js";
import { dateTime } from "../../lib/format.js";
import { t } from "../../lib/i18n.js";
import { act, notify } from "../../lib/notices.js";

const fileUrl = (rel) => "/files/" + String(rel).split("/").map(enc).join("/");

export function openViewer(item) {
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

export async function showInFolder(path) {
  await api.post("/api/open", { path });
  notify(t(path ? "library.shown" : "library.rootOpened"));
}
