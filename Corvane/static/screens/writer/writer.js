// The writer: Muse's own chat writes a list of prompts, a short-video script or a whole film
// script from one idea. Prompts and scripts come back in one request (up to four minutes);
// a film is written by a background job that the screen follows. Results go to a project's
// prompt editor or to the clipboard.

import { api } from "../../lib/api.js";
import { h } from "../../lib/dom.js";
import { enc } from "../../lib/files.js";
import { ratioOptions } from "../../lib/format.js";
import { check, field, select } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { followJob } from "../../lib/jobs.js";
import { act, notify, showError } from "../../lib/notices.js";
import { screenAt } from "../../lib/router.js";
import { state } from "../../lib/state.js";
import { openWithPrompts } from "../projects/draft.js";
import { fillWritingChoices } from "./choices.js";

// How long the program waits for Muse's answer, in seconds.
const ANSWER_LIMIT_S = 240;
const FILM_POLL_MS = 1500;
const MODES = ["prompts", "script", "film"];
// Count and ratio of each mode until the user changes them.
const DEFAULTS = {
  prompts: { count: 5, min: 1, max: 12, ratio: "9:16" },
  script: { count: 5, min: 1, max: 12, ratio: "9:16" },
  film: { count: 12, min: 4, max: 40, ratio: "16:9" },
};

// The film job followed, kept while the page is open so the screen finds it again.
let filmJob = null;

const minutes = (seconds) => Math.floor(seconds / 60) + ":" + String(seconds % 60).padStart(2, "0");

// The address of a conversation in the All Media screen.
const conversationLink = (account, session) =>
  h("a", { href: "#/allmedia/" + enc(account) + "/" + enc(session), class: "session-link",
    text: t("writer.openChat", { id: String(session).slice(0, 8) }) });

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    notify(t("writer.copied"));
  } catch {
    notify(t("writer.copyFailed"), "error");
  }
}

// A project chooser with the button that opens its editor filled with the prompts.
function sendBar(prompts, kind, ratio) {
  const projects = select(state.projects.map((p) => [p.id, p.name]),
    state.projects.length ? state.projects[0].id : "", t("writer.project"));
  const send = h("button", { type: "button", class: "primary", disabled: !state.projects.length },
    t("writer.send"));
  send.addEventListener("click", () => openWithPrompts(projects.value, prompts(), kind, ratio));
  const copy = h("button", { type: "button" }, t("writer.copy"));
  copy.addEventListener("click", () => copyText(prompts().join("\n\n")));
  return h("div", { class: "toolbar", role: "toolbar", "aria-label": t("writer.resultActions") },
    field(t("writer.project"), projects, "inline"), send, copy);
}

function promptListView(reply, kind, ratio) {
  const items = reply.prompts.map((entry, index) => h("li", { class: "written-prompt" },
    h("strong", { text: entry.title || t("writer.variant", { n: index + 1 }) }),
    h("p", { text: entry.prompt })));
  return [
    h("h2", { text: t("writer.promptsTitle", { n: reply.prompts.length }) }),
    h("ol", { class: "written-list" }, items),
    sendBar(() => reply.prompts.map((entry) => entry.prompt), kind, ratio),
  ];
}

function scenesTable(scenes, columns) {
  return h("table", { class: "grid compact written-scenes" },
    h("thead", null, h("tr", null, columns.map((column) =>
      h("th", { scope: "col", text: t("writer.col." + column) })))),
    h("tbody", null, scenes.map((scene) => h("tr", null, columns.map((column) =>
      h("td", { class: column === "prompt" ? "prompt-cell" : null,
        text: Array.isArray(scene[column]) ? scene[column].join(", ") : String(scene[column] ?? "") }))))));
}

function scriptView(reply, ratio) {
  return [
    h("h2", { text: reply.title || t("writer.untitled") }),
    reply.hook ? h("p", { class: "strong" }, h("span", { class: "muted", text: t("writer.hook") + " " }), reply.hook) : null,
    scenesTable(reply.scenes, ["scene", "visual", "camera", "dialogue", "prompt"]),
    reply.caption ? h("div", { class: "field" }, h("span", { text: t("writer.caption") }),
      h("p", { class: "caption", text: reply.caption })) : null,
    reply.hashtags.length ? h("p", { class: "hashtags", text: reply.hashtags.join(" ") }) : null,
    sendBar(() => reply.scenes.map((scene) => scene.prompt), "video", ratio),
  ];
}

// The film job as its record says: stage, batches, warnings, errors and the outline.
function filmView(job) {
  const outline = job.result;
  const parts = [];
  const label = job.status === "running" ? t("writer.filmRunning")
    : job.status === "ok" ? t("writer.filmDone") : t("writer.filmFailed");
  parts.push(h("p", { class: "film-state " + job.status, role: "status" },
    job.status === "running" ? h("span", { class: "spinner", "aria-hidden": "true" }) : null,
    h("span", { text: label }), job.stage ? h("span", { class: "muted", text: " " + job.stage }) : null));
  if (job.total) parts.push(h("p", { class: "muted", text: t("writer.batches", { done: job.done, total: job.total }) }));
  if (job.warn) parts.push(h("p", { class: "warn", role: "alert", text: job.warn }));
  if (job.error) parts.push(h("p", { class: "error-text", role: "alert", text: job.error }));
  if (outline) {
    parts.push(h("h2", { text: outline.title || t("writer.untitled") }));
    if (outline.logline) parts.push(h("p", { text: outline.logline }));
    if (outline.characters.length) {
      parts.push(h("h3", { text: t("writer.characters") }), h("ul", { class: "film-cast" },
        outline.characters.map((c) => h("li", null, h("strong", { text: c.name }), " — " + c.look))));
    }
    parts.push(scenesTable(outline.scenes, ["scene", "location", "summary", "camera", "dialogue", "prompt"]));
    if (job.status === "ok") {
      parts.push(sendBar(() => outline.scenes.map((s) => s.prompt).filter(Boolean), "video", job.ratio));
    }
  }
  if (job.sessions && job.sessions.length) {
    parts.push(h("p", { class: "sessions" }, h("span", { class: "muted", text: t("writer.chats") + " " }),
      job.sessions.map((session) => conversationLink(job.account_id, session))));
  }
  return parts;
}

function render(view) {
  let left = false;
  const touched = { count: false, ratio: false };
  const account = select([["", t("writer.auto")]], "", t("writer.account"));
  const mode = select(MODES.map((m) => [m, t("writer.mode." + m)]), "script", t("writer.mode"));
  const idea = h("textarea", { rows: 3, class: "idea", placeholder: t("writer.ideaHint") });
  const genre = h("input", { type: "text" });
  const platform = h("input", { type: "text", value: "TikTok" });
  const kind = select([["video", t("kind.video")], ["image", t("kind.image")]], "video");
  const count = h("input", { type: "number", class: "narrow", value: 5, min: 1, max: 12 });
  const ratio = select(ratioOptions(), "9:16");
  const style = h("input", { type: "text", placeholder: t("writer.styleHint") });
  const dialogue = check(t("writer.dialogue"), true);
  const characters = h("div", { class: "char-pick", role: "group", "aria-label": t("writer.characters") });
  const extra = h("textarea", { rows: 2 });
  const write = h("button", { type: "submit", class: "primary" }, t("writer.write"));
  const waitLine = h("p", { class: "wait-line", role: "status", hidden: true });
  const result = h("section", { class: "panel written", "aria-label": t("writer.result"), hidden: true });

  const platformField = field(t("writer.platform"), platform);
  const kindField = field(t("writer.kind"), kind);
  const form = h("form", { class: "panel writer-form", noValidate: true, "aria-label": t("writer.form") },
    h("div", { class: "row" }, field(t("writer.account"), account), field(t("writer.mode"), mode),
      field(t("writer.count"), count), field(t("writer.ratio"), ratio), kindField, platformField),
    field(t("writer.idea"), idea, "grow"),
    h("div", { class: "row" }, field(t("writer.genre"), genre), field(t("writer.style"), style),
      dialogue.node),
    h("div", { class: "field" }, h("span", { text: t("writer.characters") }), characters),
    field(t("writer.extra"), extra, "grow"),
    h("div", { class: "row end" }, waitLine, write));

  function layout() {
    const m = mode.value;
    kindField.hidden = m !== "prompts";
    platformField.hidden = m !== "script";
    const d = DEFAULTS[m];
    count.min = d.min;
    count.max = d.max;
    if (!touched.count) count.value = d.count;
    if (!touched.ratio) ratio.value = d.ratio;
    write.textContent = t(m === "film" ? "writer.writeFilm" : "writer.write");
  }
  count.addEventListener("input", () => { touched.count = true; });
  ratio.addEventListener("change", () => { touched.ratio = true; });
  mode.addEventListener("change", layout);

  const chosenCharacters = () => Array.from(characters.querySelectorAll("input:checked"))
    .map((input) => input.value);

  function body() {
    const common = {
      account_id: account.value, idea: idea.value, genre: genre.value,
      count: parseInt(count.value, 10) || 0, ratio: ratio.value, style: style.value,
      dialogue: dialogue.input.checked, characters: chosenCharacters(), extra: extra.value,
    };
    if (mode.value === "film") return common;
    return Object.assign(common, { mode: mode.value, platform: platform.value, kind: kind.value });
  }

  // The seconds waited, against the four minutes the program waits at most.
  function waitWhile(work) {
    const started = Date.now();
    const show = () => {
      const seconds = Math.min(ANSWER_LIMIT_S, Math.floor((Date.now() - started) / 1000));
      waitLine.replaceChildren(h("span", { class: "spinner", "aria-hidden": "true" }),
        h("span", { text: t("writer.waiting", { elapsed: minutes(seconds), limit: minutes(ANSWER_LIMIT_S) }) }));
    };
    show();
    waitLine.hidden = false;
    const timer = setInterval(show, 1000);
    return work().finally(() => { clearInterval(timer); waitLine.hidden = true; });
  }

  async function generate() {
    const asked = body();
    const reply = await waitWhile(() => api.post("/api/writer/generate", asked));
    if (left) return;
    const kindOfPrompts = asked.kind === "video" ? "video" : "image";
    result.replaceChildren(...(asked.mode === "prompts"
      ? promptListView(reply, kindOfPrompts, asked.ratio) : scriptView(reply, asked.ratio)),
    h("p", null, conversationLink(reply.account_id, reply.session_id)));
    result.hidden = false;
    notify(t("writer.written"));
  }

  async function followFilm() {
    const jid = filmJob;
    const show = (job) => {
      result.replaceChildren(...filmView(job));
      result.hidden = false;
    };
    try {
      await followJob("/api/writer/film/" + enc(jid), show, () => left || filmJob !== jid, FILM_POLL_MS);
    } catch (error) {
      showError(error);
      filmJob = null;
    }
  }

  async function startFilm() {
    const reply = await api.post("/api/writer/film", body());
    filmJob = reply.job;
    followFilm();
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    act(write, mode.value === "film" ? startFilm : generate);
  });

  layout();
  view.append(h("h1", { text: t("writer.title") }), h("p", { class: "muted", text: t("writer.intro") }),
    form, result);
  fillWritingChoices(account, characters, () => left);
  if (filmJob) followFilm();
  return { leave: () => { left = true; } };
}

export const writerScreen = screenAt("writer", render);
