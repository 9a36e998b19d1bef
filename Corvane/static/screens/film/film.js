// The film maker: one idea, or a film script written earlier, becomes a merged film. The
// program writes the script, makes and saves the characters, makes each scene as an ordinary
// task of a project of its own and merges the clips; this screen starts it and follows its
// record.

import { api } from "../../lib/api.js";
import { h } from "../../lib/dom.js";
import { enc, fileName } from "../../lib/files.js";
import { ratioOptions } from "../../lib/format.js";
import { check, field, select } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { followJob } from "../../lib/jobs.js";
import { act, notify, showError } from "../../lib/notices.js";
import { localPreviewButton } from "../../lib/refs.js";
import { screenAt } from "../../lib/router.js";
import { openViewer } from "../library/viewer.js";
import { fillWritingChoices } from "../writer/choices.js";

const POLL_MS = 1500;
const LAST_STEP = 6;

// The script in the text box: null when empty; an object, or an error for anything else.
function pastedScript(text) {
  if (!text.trim()) return null;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(t("film.badScript"));
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) throw new Error(t("film.badScript"));
  return value;
}

async function openFilm(job) {
  const { items } = await api.get("/api/library?project_id=" + enc(job.project_id));
  const item = items.find((entry) => entry.file === job.out);
  if (!item) throw new Error(t("film.notInLibrary", { file: job.out }));
  openViewer(item);
}

// The film as its record says.
function jobView(job) {
  const label = job.status === "running" ? t("film.running")
    : job.status === "ok" ? t("film.done") : t("film.failed");
  const parts = [h("p", { class: "film-state " + job.status, role: "status" },
    job.status === "running" ? h("span", { class: "spinner", "aria-hidden": "true" }) : null,
    h("span", { text: label }),
    h("span", { class: "muted", text: " " + t("film.step", { step: job.step, last: LAST_STEP }) +
      " · " + t("film.step." + job.step) }),
    job.stage ? h("span", { class: "film-stage", text: " — " + job.stage }) : null)];
  if (job.total) parts.push(h("p", { class: "muted", text: t("film.batches", { done: job.done, total: job.total }) }));
  if (job.progress) parts.push(h("p", { class: "film-progress", text: t("film.tasks", { progress: job.progress }) }));
  if (job.project_id) {
    parts.push(h("p", null, h("a", { href: "#/projects/" + enc(job.project_id), class: "film-project",
      text: t("film.project") })));
  }
  if (job.characters.length) {
    parts.push(h("h3", { text: t("film.characters") }), h("ul", { class: "film-characters" },
      job.characters.map((c) => h("li", null, localPreviewButton(c.image, fileName(c.image), 120),
        h("span", { text: c.name })))));
  }
  if (job.warn) parts.push(h("p", { class: "warn", role: "alert", text: job.warn }));
  if (job.error) parts.push(h("p", { class: "error-text", role: "alert", text: job.error }));
  if (job.status === "ok") {
    const watch = h("button", { type: "button", class: "primary" }, t("film.watch"));
    watch.addEventListener("click", () => act(watch, () => openFilm(job)));
    parts.push(h("p", { class: "row" }, h("span", { class: "film-out", text: t("film.out", { file: job.out, seconds: job.duration }) }), watch));
  }
  return parts;
}

function render(view) {
  let left = false;
  let following = null;
  const account = select([["", t("writer.auto")]], "", t("writer.account"));
  const idea = h("textarea", { rows: 3, class: "idea", placeholder: t("film.ideaHint") });
  const script = h("textarea", { rows: 4, class: "film-script", placeholder: t("film.scriptHint") });
  const scriptFile = h("input", { type: "file", accept: ".json,application/json" });
  const genre = h("input", { type: "text" });
  const count = h("input", { type: "number", class: "narrow", value: 12, min: 4, max: 40 });
  const ratio = select(ratioOptions(), "16:9");
  const style = h("input", { type: "text", placeholder: t("writer.styleHint") });
  const dialogue = check(t("writer.dialogue"), true);
  const characters = h("div", { class: "char-pick", role: "group", "aria-label": t("writer.characters") });
  const extra = h("textarea", { rows: 2 });
  const start = h("button", { type: "submit", class: "primary" }, t("film.start"));
  const progress = h("section", { class: "panel film-job", "aria-label": t("film.progressLabel"), hidden: true });

  scriptFile.addEventListener("change", async () => {
    const file = scriptFile.files[0];
    if (file) script.value = await file.text();
  });

  const form = h("form", { class: "panel writer-form", noValidate: true, "aria-label": t("film.form") },
    h("div", { class: "row" }, field(t("writer.account"), account), field(t("writer.count"), count),
      field(t("writer.ratio"), ratio)),
    field(t("writer.idea"), idea, "grow"),
    field(t("film.script"), script, "grow"),
    field(t("film.scriptFile"), scriptFile),
    h("div", { class: "row" }, field(t("writer.genre"), genre), field(t("writer.style"), style),
      dialogue.node),
    h("div", { class: "field" }, h("span", { text: t("writer.characters") }), characters),
    field(t("writer.extra"), extra, "grow"),
    h("div", { class: "row end" }, start));

  const chosenCharacters = () => Array.from(characters.querySelectorAll("input:checked"))
    .map((input) => input.value);

  async function follow(jid) {
    following = jid;
    const show = (job) => {
      progress.replaceChildren(...jobView(job));
      progress.hidden = false;
    };
    try {
      await followJob("/api/autofilm/" + enc(jid), show, () => left || following !== jid, POLL_MS);
    } catch (error) {
      showError(error);
    }
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    act(start, async () => {
      const reply = await api.post("/api/autofilm", {
        account_id: account.value, idea: idea.value, genre: genre.value,
        count: parseInt(count.value, 10) || 0, ratio: ratio.value, style: style.value,
        dialogue: dialogue.input.checked, characters: chosenCharacters(), extra: extra.value,
        script: pastedScript(script.value),
      });
      notify(t("film.started"));
      follow(reply.job);
    });
  });

  async function load() {
    await fillWritingChoices(account, characters, () => left);
    if (left) return;
    try {
      const { job } = await api.get("/api/autofilm/current");
      if (!left && job && !following) follow(job.id);
    } catch (error) {
      showError(error);
    }
  }

  view.append(h("h1", { text: t("film.title") }), h("p", { class: "muted", text: t("film.intro") }),
    form, progress);
  load();
  return { leave: () => { left = true; } };
}

export const filmScreen = screenAt("film", render);
