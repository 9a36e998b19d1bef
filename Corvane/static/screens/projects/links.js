// Muse conversation links brought into a project: the accounts that hold them are found
// first, then each conversation goes on with a new prompt as a task.
import { api } from "../../lib/api.js";
import { openDialog } from "../../lib/dialogs.js";
import { h } from "../../lib/dom.js";
import { kindOptions, ratioOptions } from "../../lib/format.js";
import { check, field, select } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";
import { notify } from "../../lib/notices.js";
import { refPicker } from "../../lib/refs.js";
import { state } from "../../lib/state.js";

export function linksDialog(project, after) {
  const links = h("textarea", { rows: 4, spellcheck: false, autofocus: true,
    placeholder: t("links.placeholder") });
  const account = select([["", t("links.anyAccount")]], "", t("links.account"));
  const accountField = field(t("links.account"), account);
  accountField.hidden = !state.accounts;
  if (state.accounts) {
    for (const [id, name] of state.accounts) account.append(h("option", { value: id }, name));
  }
  const found = h("div", { class: "links-found", role: "status" });
  const prompt = h("textarea", { rows: 3 });
  const kind = select(kindOptions(), "video");
  const ratio = select(ratioOptions(), "9:16");
  const refs = refPicker({ label: t("editor.refs") });
  const runNow = check(t("editor.runNow"), true);
  const second = h("div", { class: "links-second", hidden: true },
    field(t("editor.prompts"), prompt),
    h("div", { class: "row" }, field(t("editor.kind"), kind), field(t("editor.ratio"), ratio)),
    refs.node, runNow.node);
  const urls = () => links.value.split("\n").map((line) => line.trim()).filter(Boolean);
  let checkedFor = null;
  links.addEventListener("input", () => { second.hidden = true; checkedFor = null; });

  function showFound(reply) {
    const items = (reply.convs || []).map((conv) => h("li", null,
      h("code", { text: String(conv.session).slice(0, 8) }), " · ", String(conv.account)));
    found.replaceChildren(
      h("p", { class: "strong", text: t("links.found", { n: (reply.convs || []).length }) }),
      h("ul", { class: "plain" }, items),
      (reply.missing || []).length
        ? h("p", { class: "warn", text: t("links.missing", { ids: reply.missing.join(", ") }) }) : null,
      reply.bad ? h("p", { class: "warn", text: t("links.bad", { n: reply.bad }) }) : null);
  }

  // Finds the accounts that hold the conversations; the dialog stays open for the prompt.
  async function checkLinks() {
    found.replaceChildren();
    const reply = await api.post("/api/links/check", { urls: urls(), account_id: account.value });
    showFound(reply);
    checkedFor = links.value + "\u0001" + account.value;
    second.hidden = false;
    prompt.focus();
    return undefined;
  }

  return openDialog({
    title: t("links.title"), wide: true,
    body: [field(t("links.label"), links), accountField,
      h("p", { class: "muted", text: t("links.hint") }), found, second],
    actions: [
      { label: t("links.check"), working: t("links.checking"), run: checkLinks },
      { label: t("links.continue"), submit: true, working: t("links.adding"), run: async () => {
        if (checkedFor !== links.value + "\u0001" + account.value) return checkLinks();
        return api.post("/api/continue-link", {
          urls: urls(), account_id: account.value, prompt: prompt.value, project_id: project.id,
          kind: kind.value, ratio: ratio.value, refs: refs.paths(), run: runNow.input.checked,
        });
      } },
    ],
  }).then((reply) => {
    if (!reply) return;
    notify(t("links.added", { n: reply.n, seqs: (reply.added || []).map((n) => "#" + n).join(", ") }));
    after();
  });
}
