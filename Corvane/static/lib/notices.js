// Short notices in the corner, the one that stays while long work goes on, and refusals shown.
import { ApiError } from "./api.js";
import { busy } from "./busy.js";
import { showRefTooBig } from "./dialogs.js";
import { h } from "./dom.js";
import { t } from "./i18n.js";

const toasts = () => document.getElementById("toasts");

// A short notice; errors stay longer and can be closed by hand.
export function notify(text, kind) {
  const close = h("button", { type: "button", class: "toast-close",
    "aria-label": t("common.close") }, "×");
  const toast = h("div", { class: "toast " + (kind || "ok"), role: kind === "error" ? "alert" : "status" },
    h("span", { class: "toast-text", text }), close);
  const remove = () => toast.remove();
  close.addEventListener("click", remove);
  toasts().append(toast);
  setTimeout(remove, kind === "error" ? 10000 : 4000);
  return toast;
}

export function showError(error) {
  if (error instanceof ApiError && error.refTooBig) {
    showRefTooBig(error.detail);
    return;
  }
  notify(error instanceof Error ? error.message : String(error), "error");
}

// A notice that stays while long work goes on, then shows how it ended.
export function pending(text) {
  const toast = h("div", { class: "toast info working", role: "status" },
    h("span", { class: "spinner", "aria-hidden": "true" }), h("span", { class: "toast-text", text }));
  toasts().append(toast);
  return {
    done(message) { toast.remove(); if (message) notify(message); },
    fail(error) { toast.remove(); showError(error); },
  };
}

// Runs an action of a button; a refusal becomes a notice.
export function act(button, work, label) {
  return busy(button, work, label).catch(showError);
}
