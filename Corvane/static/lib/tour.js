// The first-run tour: a few steps that point at the parts of the page.
import { api, optional } from "./api.js";
import { h } from "./dom.js";
import { t } from "./i18n.js";
import { showError } from "./notices.js";

const TOUR_KEY = "corvane.tour_done";
const TOUR_STEPS = [
  { target: null, text: "tour.welcome" },
  { target: "#nav", text: "tour.nav" },
  { target: "#view", text: "tour.projects" },
  { target: ".status-bar", text: "tour.status" },
  { target: "#log-dock", text: "tour.log" },
  { target: ".lang-switch", text: "tour.lang" },
];

// Whether the tour was finished: the program's setting once it keeps one, else this page's.
export async function tourDone() {
  const settings = await optional("settings", () => api.get("/api/settings")).catch(() => null);
  if (settings && "tour_done" in settings) return String(settings.tour_done) !== "0";
  return localStorage.getItem(TOUR_KEY) === "1";
}

async function finishTour() {
  localStorage.setItem(TOUR_KEY, "1");
  await optional("settings", () => api.post("/api/settings", { tour_done: true })).catch(showError);
}

export function runTour() {
  let index = 0;
  const spot = h("div", { class: "tour-spot", "aria-hidden": "true" });
  const text = h("p", { id: "tour-text" });
  const step = h("p", { class: "muted" });
  const back = h("button", { type: "button" }, t("tour.back"));
  const next = h("button", { type: "submit", class: "primary" });
  const skip = h("button", { type: "button" }, t("tour.skip"));
  const form = h("form", { class: "dialog-form" },
    h("h2", { text: t("tour.title") }), text, step,
    h("div", { class: "dialog-actions" }, skip, back, next));
  const dialog = h("dialog", { class: "dialog tour", "aria-describedby": "tour-text",
    "aria-label": t("tour.title") }, form);

  function show() {
    const current = TOUR_STEPS[index];
    text.textContent = t(current.text);
    step.textContent = t("tour.step", { i: index + 1, n: TOUR_STEPS.length });
    back.disabled = index === 0;
    next.textContent = index === TOUR_STEPS.length - 1 ? t("tour.done") : t("tour.next");
    const target = current.target && document.querySelector(current.target);
    spot.hidden = !target;
    if (target) {
      const box = target.getBoundingClientRect();
      spot.style.left = box.left - 4 + "px";
      spot.style.top = box.top - 4 + "px";
      spot.style.width = box.width + 8 + "px";
      spot.style.height = box.height + 8 + "px";
    }
    next.focus();
  }

  const end = () => {
    dialog.close();
    finishTour();
  };
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (index === TOUR_STEPS.length - 1) end();
    else { index += 1; show(); }
  });
  back.addEventListener("click", () => { index = Math.max(0, index - 1); show(); });
  skip.addEventListener("click", end);
  dialog.addEventListener("cancel", (event) => { event.preventDefault(); end(); });
  dialog.addEventListener("close", () => { dialog.remove(); spot.remove(); });
  document.body.append(spot, dialog);
  dialog.showModal();
  show();
}
