// The characters: saved names with their reference images, which prompts that name them
// ("Lan" or "@Lan") carry along. A list with the images; create (name, note, images from the
// pickers or uploaded); edit (rename, note, images added or taken out); delete after
// confirmation.

import { api } from "../../lib/api.js";
import { confirmDialog, openDialog } from "../../lib/dialogs.js";
import { h } from "../../lib/dom.js";
import { enc, fileName } from "../../lib/files.js";
import { dateTime } from "../../lib/format.js";
import { field } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { notify, showError } from "../../lib/notices.js";
import { acceptPaste, localPreviewButton, refPicker } from "../../lib/refs.js";
import { screenAt } from "../../lib/router.js";

const CARD_IMAGES = 4;

function nameAndNote(character) {
  const name = h("input", { type: "text", value: character ? character.name : "", autofocus: true });
  const note = h("textarea", { rows: 3, value: character ? character.note : "" });
  return { name, note, nodes: [field(t("characters.name"), name), field(t("characters.note"), note)] };
}

function createCharacter() {
  const form = nameAndNote(null);
  const images = refPicker({ label: t("characters.images"), imagesOnly: true, hint: t("characters.imagesHint") });
  return openDialog({
    title: t("characters.new"), wide: true,
    body: [...form.nodes, images.node],
    actions: [{ label: t("characters.create"), submit: true, run: () => api.post("/api/characters",
      { name: form.name.value, note: form.note.value, images: images.paths() }) }],
    onOpen: (dialog) => acceptPaste(dialog, () => [images], () => images),
  }).then((reply) => {
    if (reply) notify(t("characters.created", { name: form.name.value.trim() }));
    return reply;
  });
}

// The saved images, each of which can be marked to be taken out (and back in).
function savedImages(character) {
  const removed = new Set();
  const list = h("ul", { class: "char-saved" }, character.images.map((path) => {
    const name = fileName(path);
    const toggle = h("button", { type: "button", class: "small", "aria-pressed": "false",
      "aria-label": t("characters.removeImage", { name }) }, t("characters.takeOut"));
    const item = h("li", { class: "char-saved-item" }, localPreviewButton(path, name, 96), toggle);
    toggle.addEventListener("click", () => {
      const out = !removed.has(path);
      if (out) removed.add(path);
      else removed.delete(path);
      toggle.setAttribute("aria-pressed", String(out));
      toggle.textContent = out ? t("characters.keep") : t("characters.takeOut");
      item.classList.toggle("removed", out);
    });
    return item;
  }));
  const empty = character.images.length ? null : h("p", { class: "warn", text: t("characters.noImages") });
  return { removed: () => [...removed], node: h("fieldset", { class: "ref-picker" },
    h("legend", { text: t("characters.savedImages") }), list, empty) };
}

function editCharacter(character) {
  const form = nameAndNote(character);
  const saved = savedImages(character);
  const added = refPicker({ label: t("characters.addImages"), imagesOnly: true });
  return openDialog({
    title: t("characters.edit", { name: character.name }), wide: true,
    body: [...form.nodes, saved.node, added.node],
    actions: [{ label: t("common.save"), submit: true, run: async () => {
      await api.patch("/api/characters/" + enc(character.id), { name: form.name.value,
        note: form.note.value, add: added.paths(), remove: saved.removed() });
      return true;
    } }],
    onOpen: (dialog) => acceptPaste(dialog, () => [added], () => added),
  }).then((done) => {
    if (done) notify(t("characters.saved", { name: form.name.value.trim() || character.name }));
    return done;
  });
}

function deleteCharacter(character) {
  return confirmDialog({
    title: t("characters.delete"), text: t("characters.deleteConfirm", { name: character.name }),
    confirm: t("common.delete"), danger: true,
    run: async () => { await api.del("/api/characters/" + enc(character.id)); return true; },
  }).then((done) => {
    if (done) notify(t("characters.deleted", { name: character.name }));
    return done;
  });
}

function card(character, reload) {
  const titleId = "char-" + character.id;
  const shown = character.images.slice(0, CARD_IMAGES);
  const more = character.images.length - shown.length;
  const edit = h("button", { type: "button", "aria-label": t("characters.editOf", { name: character.name }) },
    t("characters.editButton"));
  const remove = h("button", { type: "button", class: "danger",
    "aria-label": t("characters.deleteOf", { name: character.name }) }, t("common.delete"));
  edit.addEventListener("click", () => editCharacter(character).then((done) => done && reload()));
  remove.addEventListener("click", () => deleteCharacter(character).then((done) => done && reload()));
  return h("article", { class: "char-card", "aria-labelledby": titleId, dataset: { id: character.id } },
    h("div", { class: "char-images" },
      shown.map((path) => localPreviewButton(path, fileName(path), 160)),
      more > 0 ? h("span", { class: "char-more", text: "+" + more }) : null,
      shown.length ? null : h("span", { class: "warn", text: t("characters.noImages") })),
    h("h2", { id: titleId, text: character.name }),
    character.note ? h("p", { class: "char-note", text: character.note }) : null,
    h("p", { class: "muted small-text",
      text: t("characters.meta", { n: character.images.length, date: dateTime(character.created_at) }) }),
    h("div", { class: "row end" }, edit, remove));
}

function render(view) {
  const create = h("button", { type: "button", class: "primary" }, t("characters.new"));
  const list = h("div", { class: "char-list" });
  const empty = h("div", { class: "empty-state", hidden: true },
    h("p", { class: "strong", text: t("characters.emptyTitle") }),
    h("p", { class: "muted", text: t("characters.emptyText") }));
  view.append(
    h("header", { class: "view-head" }, h("h1", { text: t("characters.title") }),
      h("div", { class: "spacer" }), create),
    h("p", { class: "muted", text: t("characters.hint") }), list, empty);

  async function load() {
    try {
      const { characters } = await api.get("/api/characters");
      list.replaceChildren(...characters.map((character) => card(character, load)));
      empty.hidden = characters.length > 0;
    } catch (error) {
      showError(error);
    }
  }

  create.addEventListener("click", () => createCharacter().then((reply) => reply && load()));
  load();
  return {};
}

export const charactersScreen = screenAt("characters", render);
