// Modal dialogs: the general one, a question, one line of text, the refusal for too heavy
// references and the preview of an image or a video.
import { ApiError } from "./api.js";
import { busy } from "./busy.js";
import { h } from "./dom.js";
import { field } from "./forms.js";
import { t } from "./i18n.js";

let dialogCount = 0;

// A modal dialog. Each action may be async; an action that gives back a value closes the
// dialog with it, one that gives nothing keeps it open (the dialog shows further content),
// and a refusal is shown inside the dialog. Enter runs the submit action (Ctrl+Enter from a
// text area), Escape or the cancel button closes it with null.
export function openDialog({ title, body, actions, cancel, wide, onOpen }) {
  return new Promise((resolve) => {
    const titleId = "dialog-title-" + (++dialogCount);
    const error = h("div", { class: "dialog-error", role: "alert", hidden: true });
    const list = actions || [];
    const buttons = list.map((action) => h("button", {
      type: action.submit ? "submit" : "button",
      class: action.danger ? "danger" : (action.submit ? "primary" : ""),
    }, action.label));
    const cancelButton = h("button", { type: "button" }, cancel || t("common.cancel"));
    const form = h("form", { class: "dialog-form", noValidate: true },
      h("h2", { id: titleId }, title),
      h("div", { class: "dialog-body" }, body || []),
      error,
      h("div", { class: "dialog-actions" }, cancelButton, buttons));
    const dialog = h("dialog", { class: "dialog" + (wide ? " wide" : ""),
      "aria-labelledby": titleId }, form);
    let working = false;
    let result = null;

    async function run(action, button) {
      if (working) return;
      working = true;
      error.hidden = true;
      try {
        const value = await busy(button, () => (action.run ? action.run() : true), action.working);
        if (value !== undefined) {
          result = value;
          dialog.close();
        }
      } catch (failure) {
        error.replaceChildren(failure instanceof ApiError && failure.refTooBig
          ? refTooBigView(failure.detail)
          : h("p", { text: failure.message || String(failure) }));
        error.hidden = false;
      } finally {
        working = false;
      }
    }

    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const index = list.findIndex((action) => action.submit);
      if (index >= 0) run(list[index], buttons[index]);
    });
    form.addEventListener("keydown", (event) => {
      if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        form.requestSubmit();
      }
    });
    list.forEach((action, index) => {
      if (!action.submit) buttons[index].addEventListener("click", () => run(action, buttons[index]));
    });
    cancelButton.addEventListener("click", () => { if (!working) dialog.close(); });
    dialog.addEventListener("cancel", (event) => { if (working) event.preventDefault(); });
    dialog.addEventListener("close", () => {
      dialog.remove();
      resolve(result);
    });
    document.body.append(dialog);
    dialog.showModal();
    const first = dialog.querySelector("[autofocus]") ||
      dialog.querySelector(".dialog-body input:not([type=checkbox]):not([type=file]), .dialog-body textarea") ||
      buttons[list.findIndex((action) => action.submit)] || cancelButton;
    first.focus();
    if (onOpen) onOpen(dialog);
  });
}

export function confirmDialog({ title, text, confirm, danger, run }) {
  return openDialog({
    title,
    body: [h("p", { text })],
    actions: [{ label: confirm, submit: true, danger, run: run || (() => true) }],
  });
}

export function textDialog({ title, label, value, confirm, run }) {
  const input = h("input", { type: "text", value: value || "", autofocus: true });
  return openDialog({
    title,
    body: [field(label, input)],
    actions: [{ label: confirm, submit: true, run: () => run(input.value) }],
  });
}

// What a refusal for too heavy references says, with its prompts and the rule.
function refTooBigView(detail) {
  const items = Array.isArray(detail.items) ? detail.items : [];
  const rows = items.map((item) => h("tr", null,
    h("td", { text: String(item.label) }),
    h("td", { class: "prompt-cell", text: String(item.prompt) }),
    h("td", { class: "num", text: String(item.count) }),
    h("td", { class: "num", text: String(item.mb) + " MB" })));
  return h("div", { class: "ref-too-big" },
    h("p", { class: "strong", text: String(detail.message) }),
    h("p", { text: t(detail.video ? "budget.ruleVideo" : "budget.rule", { mb: detail.limit_mb }) }),
    h("table", { class: "grid compact" },
      h("thead", null, h("tr", null,
        h("th", { scope: "col", text: t("budget.prompt") }),
        h("th", { scope: "col", text: t("table.prompt") }),
        h("th", { scope: "col", text: t("budget.images") }),
        h("th", { scope: "col", text: t("budget.size") }))),
      h("tbody", null, rows)),
    detail.more > 0 ? h("p", { class: "muted", text: t("budget.more", { n: detail.more }) }) : null);
}

export function showRefTooBig(detail) {
  return openDialog({ title: t("budget.title"), body: [refTooBigView(detail)],
    cancel: t("common.close") });
}

// An image or a video shown large, with its details and actions; a video can be played and
// sought through. `actions` are buttons of the preview; it gives back when it is closed.
export function openPreview({ title, src, video, details, actions }) {
  const media = video
    ? h("video", { class: "preview-media", src, controls: true, preload: "metadata" })
    : h("img", { class: "preview-media", src, alt: title });
  const broken = h("p", { class: "warn", hidden: true, text: t("preview.broken") });
  media.addEventListener("error", () => { broken.hidden = false; });
  const list = h("dl", { class: "details" }, (details || []).flatMap(([term, value]) =>
    [h("dt", { text: term }), h("dd", { text: String(value) })]));
  return openDialog({
    title, wide: true, cancel: t("common.close"),
    body: [h("div", { class: "preview" }, h("div", { class: "preview-stage" }, media, broken),
      h("div", { class: "preview-side" }, list, actions || []))],
    onOpen: (dialog) => {
      dialog.classList.add("viewer");
      dialog.addEventListener("close", () => { if (video) media.pause(); });
    },
  });
}
