// The settings: the output folder (typed, or chosen in the window's folder dialog, with its
// old files moved along on request), retries and time limits, the usage statistics, the
// about box with the updates and the first-run tour again. Saving sends only what changed.
import { ApiError, api } from "../../lib/api.js";
import { h } from "../../lib/dom.js";
import { check, field } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { act, notify, showError } from "../../lib/notices.js";
import { screenAt } from "../../lib/router.js";
import { runTour } from "../../lib/tour.js";
import { panel as updatesPanel } from "../updates/updates.js";

const NUMBERS = ["max_retries", "image_timeout", "video_timeout"];

function numberInput(value) {
  return h("input", { type: "number", min: 0, step: 1, class: "narrow", value: String(value) });
}

// A whole number of at least 0 as typed, or null.
function wholeNumber(input) {
  const text = input.value.trim();
  return /^\d+$/.test(text) ? Number(text) : null;
}

function section(title, ...children) {
  return h("section", { class: "panel settings-section", "aria-label": title },
    h("h2", { text: title }), children);
}

function render(view) {
  const outputDir = h("input", { type: "text", class: "path-input" });
  const choose = h("button", { type: "button" }, t("settings.choose"));
  const moveOld = check(t("settings.moveOld"), false);
  const effective = h("code", { class: "settings-path" });
  const openFolder = h("button", { type: "button" }, t("settings.openFolder"));
  const numbers = Object.fromEntries(NUMBERS.map((key) => [key, numberInput(0)]));
  const stats = check(t("settings.stats"), false);
  const statsNote = h("p", { class: "muted small-text" });
  const save = h("button", { type: "submit", class: "primary" }, t("common.save"));
  const version = h("p", { class: "strong" });
  const tour = h("button", { type: "button" }, t("settings.tour"));
  let saved = null;

  const form = h("form", { class: "settings", noValidate: true },
    section(t("settings.output"),
      h("div", { class: "row" }, field(t("settings.outputDir"), outputDir, "grow"), choose),
      h("p", { class: "muted small-text", text: t("settings.outputHint") }),
      moveOld.node,
      h("div", { class: "row settings-effective" },
        h("span", { class: "muted", text: t("settings.effective") }), effective, openFolder)),
    section(t("settings.run"),
      h("div", { class: "row" },
        field(t("settings.retries"), numbers.max_retries),
        field(t("settings.imageTimeout"), numbers.image_timeout),
        field(t("settings.videoTimeout"), numbers.video_timeout))),
    section(t("settings.statsTitle"), stats.node, statsNote),
    h("div", { class: "row end" }, save));

  const about = section(t("settings.about"),
    h("div", { class: "about" },
      h("img", { class: "about-logo", src: "/logo.png", alt: t("app.title") }),
      h("div", null, h("p", { class: "strong", text: t("app.title") }), version)),
    h("div", { class: "row" }, tour),
    updatesPanel());

  view.append(h("header", { class: "view-head" }, h("h1", { text: t("settings.title") })), form, about);

  function show(settings) {
    saved = settings;
    outputDir.value = settings.output_dir;
    moveOld.input.checked = false;
    effective.textContent = settings.output_dir_effective;
    for (const key of NUMBERS) numbers[key].value = settings[key];
    stats.input.checked = settings.stats_enabled === "1";
    stats.input.disabled = !settings.stats_active;
    statsNote.textContent = settings.stats_active ? t("settings.statsHint") : t("settings.statsOff");
    version.textContent = t("app.version", { v: settings.version });
  }

  async function load() {
    try {
      show(await api.get("/api/settings"));
    } catch (error) {
      showError(error);
    }
  }

  // The fields that differ from what was read, as the save route takes them.
  function changes() {
    const body = {};
    if (outputDir.value.trim() !== saved.output_dir) {
      body.output_dir = outputDir.value;
      body.move_old = moveOld.input.checked;
    }
    for (const key of NUMBERS) {
      const value = wholeNumber(numbers[key]);
      if (value === null) throw new Error(t("settings.wholeNumber"));
      if (String(value) !== saved[key]) body[key] = value;
    }
    if (!stats.input.disabled && stats.input.checked !== (saved.stats_enabled === "1")) {
      body.stats_enabled = stats.input.checked;
    }
    return body;
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    act(save, async () => {
      const body = changes();
      if (!Object.keys(body).length) {
        notify(t("settings.unchanged"), "info");
        return;
      }
      await api.post("/api/settings", body);
      await load();
      notify(t("settings.saved"));
    });
  });

  choose.addEventListener("click", () => act(choose, async () => {
    try {
      const { path } = await api.post("/api/settings/pick-output");
      if (path) outputDir.value = path;
    } catch (error) {
      // Outside the app window there is no dialog: the folder is typed instead.
      if (!(error instanceof ApiError && error.status === 400)) throw error;
      notify(error.message + " — " + t("settings.typeFolder"), "info");
      outputDir.focus();
    }
  }));

  openFolder.addEventListener("click", () => act(openFolder, async () => {
    await api.post("/api/open", { path: "" });
    notify(t("settings.folderOpened"));
  }));

  tour.addEventListener("click", () => runTour());

  load();
  return {};
}

export const settingsScreen = screenAt("settings", render);
