// A project's prompt editor: the prompts, their kind and ratio, how references are planned
// (pairs, shared, by model, or the videos of a remix), the characters found in the prompts;
// a check of the budget and the creation of the tasks.
import { api, optional } from "../../lib/api.js";
import { h } from "../../lib/dom.js";
import { isVideo } from "../../lib/files.js";
import { KINDS, RATIOS, kindOptions, ratioOptions } from "../../lib/format.js";
import { check, field, select } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { act, notify } from "../../lib/notices.js";
import { acceptPaste, refPicker } from "../../lib/refs.js";
import { debounce } from "../../lib/timing.js";
import { takeDraft } from "./draft.js";

// Prompts are one per line, or blocks separated by an empty line.
export function splitPrompts(text, byBlock) {
  const parts = byBlock ? text.split(/\n[ \t]*\n/) : text.split("\n");
  return parts.map((part) => part.trim()).filter(Boolean);
}

export function promptEditor(project, onCreated) {
  const kind = select(kindOptions(), "image");
  const ratio = select(ratioOptions(), "9:16");
  const split = select([["line", t("editor.splitLine")], ["block", t("editor.splitBlock")]], "line");
  const prompts = h("textarea", { class: "prompts", rows: 7, spellcheck: false,
    placeholder: t("editor.placeholder") });
  const promptCount = h("span", { class: "muted", role: "status" });
  const mode = select([["free", t("editor.modeFree")], ["model", t("editor.modeModel")]], "free");
  const refMode = select([["pair", t("editor.pair")], ["shared", t("editor.shared")]], "pair");
  const group = h("input", { type: "number", min: 1, max: 20, value: 1, class: "narrow" });
  const rotateLabel = h("input", { type: "text", value: "bộ đồ" });
  const refs = refPicker({ label: t("editor.refs"), hint: t("editor.refsHint") });
  const modelRefs = refPicker({ label: t("editor.modelRefs") });
  const rotateRefs = refPicker({ label: t("editor.rotateRefs"), hint: t("editor.rotateHint") });
  const videos = refPicker({ label: t("editor.videos"), video: true, hint: t("editor.videosHint") });
  const useChars = check(t("editor.useCharacters"), true);
  const runNow = check(t("editor.runNow"), true);
  const chips = h("div", { class: "char-chips", hidden: true, role: "status" });
  const checkButton = h("button", { type: "button" }, t("editor.check"));
  const createButton = h("button", { type: "submit", class: "primary" }, t("editor.create"));
  const result = h("p", { class: "muted", role: "status" });

  const groupField = field(t("editor.group"), group);
  const refModeField = field(t("editor.refMode"), refMode);
  const modeField = field(t("editor.mode"), mode);
  const labelField = field(t("editor.rotateLabel"), rotateLabel);
  const freeBox = h("div", { class: "plan-box" }, h("div", { class: "row" }, refModeField, groupField), refs.node);
  const modelBox = h("div", { class: "plan-box" }, modelRefs.node, rotateRefs.node, labelField);
  const remixBox = h("div", { class: "plan-box" }, videos.node, refs.node);

  const form = h("form", { class: "editor", noValidate: true, "aria-label": t("editor.title") },
    h("div", { class: "editor-main" },
      h("div", { class: "row" }, field(t("editor.kind"), kind), field(t("editor.ratio"), ratio),
        field(t("editor.split"), split), modeField),
      field(t("editor.prompts"), prompts, "grow"),
      h("div", { class: "row" }, promptCount, chips)),
    h("div", { class: "editor-side" }, freeBox, modelBox, remixBox,
      h("div", { class: "row" }, useChars.node, runNow.node),
      h("div", { class: "row end" }, result, checkButton, createButton)));

  // Shows the fields of the chosen kind and planning mode; a remix never plans by model.
  function layout() {
    const remix = kind.value === "remix";
    const model = !remix && mode.value === "model";
    modeField.hidden = remix;
    remixBox.hidden = !remix;
    modelBox.hidden = !model;
    freeBox.hidden = remix || model;
    groupField.hidden = refMode.value !== "pair";
    // The image references live in the box on show.
    if (remix) remixBox.append(refs.node);
    else freeBox.append(refs.node);
  }

  const promptList = () => splitPrompts(prompts.value, split.value === "block");

  function countPrompts() {
    const n = promptList().length;
    promptCount.textContent = t("editor.count", { n });
  }

  // The characters named in the prompts, as the program finds them.
  const detect = debounce(async () => {
    const list = promptList();
    if (!list.length) { chips.hidden = true; return; }
    try {
      const found = await optional("detect", () => api.post("/api/characters/detect", { prompts: list }));
      const names = found ? found.names || [] : [];
      chips.replaceChildren(h("span", { class: "muted", text: t("editor.characters") }),
        ...names.map((name) => h("span", { class: "chip", text: String(name) })));
      chips.hidden = names.length === 0;
      chips.classList.toggle("off", !useChars.input.checked);
    } catch {
      chips.hidden = true;
    }
  }, 400);

  function request(checkOnly) {
    const body = {
      project_id: project.id,
      kind: kind.value,
      prompts: promptList(),
      ratio: ratio.value,
      mode: kind.value === "remix" ? "free" : mode.value,
      refs: refs.paths(),
      ref_mode: refMode.value,
      ref_group: Math.max(1, Math.min(20, parseInt(group.value, 10) || 1)),
      model_refs: modelRefs.paths(),
      rotate_refs: rotateRefs.paths(),
      rotate_label: rotateLabel.value,
      videos: videos.paths(),
      use_characters: useChars.input.checked,
      run: runNow.input.checked,
    };
    if (checkOnly) body.check_only = true;
    return body;
  }

  checkButton.addEventListener("click", () => act(checkButton, async () => {
    result.textContent = "";
    const reply = await api.post("/api/tasks", request(true));
    result.textContent = t("editor.checked", { n: reply.n });
  }, t("editor.checking")));

  // The budget is checked first, so a refusal leaves the project as it was.
  async function create() {
    result.textContent = "";
    createButton.textContent = t("editor.checking");
    await api.post("/api/tasks", request(true));
    createButton.textContent = t("editor.creating");
    const reply = await api.post("/api/tasks", request(false));
    prompts.value = "";
    countPrompts();
    detect();
    notify(t("editor.created", { n: reply.n }));
    onCreated();
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    act(createButton, create, t("editor.checking")).then(() => {
      createButton.textContent = t("editor.create");
    });
  });
  prompts.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      form.requestSubmit();
    }
  });
  prompts.addEventListener("input", () => { countPrompts(); detect(); });
  split.addEventListener("change", () => { countPrompts(); detect(); });
  useChars.input.addEventListener("change", () => chips.classList.toggle("off", !useChars.input.checked));
  for (const control of [kind, mode, refMode]) control.addEventListener("change", layout);
  acceptPaste(form, () => [refs, modelRefs, rotateRefs, videos], (files) => {
    if (kind.value === "remix" && files.every((file) => isVideo(file.name))) return videos;
    return kind.value !== "remix" && mode.value === "model" ? modelRefs : refs;
  });
  // Prompts handed over by another screen (the writer) fill the editor it opens.
  const draft = takeDraft(project.id);
  if (draft) {
    prompts.value = draft.prompts.join("\n");
    split.value = "line";
    if (KINDS.includes(draft.kind)) kind.value = draft.kind;
    if (RATIOS.includes(draft.ratio)) ratio.value = draft.ratio;
    detect();
  }
  layout();
  countPrompts();

  return { node: form, leave: () => detect.cancel() };
}
