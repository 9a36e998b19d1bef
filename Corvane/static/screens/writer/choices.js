// The choices that the writer's and the film maker's forms share.
import { api, optional } from "../../lib/api.js";
import { h } from "../../lib/dom.js";
import { check } from "../../lib/forms.js";
import { t } from "../../lib/i18n.js";

// The choices of a writing form: the accounts that may write (added to `account`) and the
// saved characters, one box each (into `characters`). Stops when `left()` says the screen
// has been left.
export async function fillWritingChoices(account, characters, left) {
  const accounts = await optional("am-accounts", () => api.get("/api/am/accounts")).catch(() => null);
  if (left()) return;
  for (const a of (accounts && accounts.accounts) || []) {
    account.append(h("option", { value: a.id, disabled: !a.enabled }, a.name));
  }
  const saved = await optional("characters", () => api.get("/api/characters")).catch(() => null);
  if (left()) return;
  const list = (saved && saved.characters) || [];
  characters.replaceChildren(...(list.length ? list.map((c) => {
    const box = check(c.name, false);
    box.input.value = c.name;
    return box.node;
  }) : [h("span", { class: "muted", text: t("writer.noCharacters") })]));
}
