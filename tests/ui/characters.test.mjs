// Characters: the empty list, create with pictures from the window's picker and from an
// upload (and the refusals), edit (rename, note, pictures taken out and added), delete after
// confirmation; the prompt editor's chips follow each change.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Stage, toast, waitFor } from "./harness.mjs";
import { makePicture } from "./media.mjs";

describe("characters", () => {
  let stage;
  let page;
  let pid;
  let files;

  before(async () => {
    stage = await Stage.open("characters", { dialogs: true });
    page = stage.page;
    files = path.join(stage.dir, "ảnh");
    fs.mkdirSync(files);
    ["lan1.png", "lan2.png", "lan3.png", "na.png"].forEach((name, i) =>
      makePicture(path.join(files, name), { width: 200, height: 200, hue: 70 * i }));
    pid = await stage.newProject("Truyện");
    await stage.openPage("#/characters");
  });

  after(async () => {
    if (stage) await stage.close();
  });

  const file = (name) => path.join(files, name);
  const characters = async () => (await stage.api("GET", "/api/characters")).data.characters;
  const card = (name) => page.locator("article.char-card", { has: page.getByRole("heading", { name, exact: true }) });

  async function chipsFor(prompt) {
    await page.goto(`${stage.base}/#/projects/${pid}`);
    const editor = page.locator("form.editor");
    await editor.getByLabel("Prompt", { exact: true }).fill(prompt);
    // The chips answer the typing after a pause.
    await page.waitForResponse((response) => response.url().endsWith("/api/characters/detect"));
    await page.waitForTimeout(100);
    const chips = editor.locator(".char-chips");
    return (await chips.isVisible()) ? chips.locator(".chip").allTextContents() : [];
  }

  async function openCharacters() {
    await page.goto(`${stage.base}/#/characters`);
    await page.getByRole("heading", { name: "Nhân vật", level: 1 }).waitFor();
  }

  it("says how to begin while there is none", async () => {
    await page.getByText("Chưa có nhân vật nào.").waitFor();
    assert.match(await page.locator(".empty-state").textContent(), /Thêm nhân vật/);
  });

  it("creates a character from pictures chosen in the window's picker, after the refusals", async () => {
    await page.getByRole("button", { name: "Thêm nhân vật" }).first().click();
    const dialog = page.getByRole("dialog", { name: "Thêm nhân vật" });
    await dialog.getByRole("button", { name: "Tạo nhân vật" }).click();
    await dialog.getByText("Chưa đặt tên nhân vật").waitFor();
    await dialog.getByLabel("Tên nhân vật").fill("  Lan  ");
    await dialog.getByRole("button", { name: "Tạo nhân vật" }).click();
    await dialog.getByText("Cần ít nhất 1 ảnh nhân vật").waitFor();

    await dialog.getByLabel("Ghi chú").fill("Tóc dài, áo dài trắng");
    stage.answerDialogs({ files: [file("lan1.png"), file("lan2.png")] });
    await dialog.getByRole("button", { name: "Thêm file…" }).click();
    await waitFor(async () => (await dialog.locator(".ref-chip").count()) === 2, { what: "two pictures" });
    await stage.shot("characters-create");
    await dialog.getByRole("button", { name: "Tạo nhân vật" }).click();
    await toast(page, "Đã thêm nhân vật “Lan”.").waitFor();
    await dialog.waitFor({ state: "detached" });

    await card("Lan").waitFor();
    assert.equal(await card("Lan").locator(".char-note").textContent(), "Tóc dài, áo dài trắng");
    assert.match(await card("Lan").textContent(), /2 ảnh · tạo lúc/);
    await waitFor(() => card("Lan").locator("img").evaluateAll((images) => images.length === 2 &&
      images.every((image) => image.complete && image.naturalWidth > 0)), { what: "the card's pictures" });
    const [lan] = await characters();
    assert.equal(lan.name, "Lan");
    assert.equal(lan.images.length, 2);
    await page.locator("#log li", { hasText: "Đã thêm nhân vật \"Lan\" (2 ảnh)" }).waitFor();
  });

  it("refuses a name that is taken, and creates one from an upload", async () => {
    await page.getByRole("button", { name: "Thêm nhân vật" }).first().click();
    const dialog = page.getByRole("dialog", { name: "Thêm nhân vật" });
    await dialog.getByLabel("Tên nhân vật").fill("lan");
    stage.answerDialogs({ files: [file("lan3.png")] });
    await dialog.getByRole("button", { name: "Thêm file…" }).click();
    await dialog.locator(".ref-chip").waitFor();
    await dialog.getByRole("button", { name: "Tạo nhân vật" }).click();
    await dialog.getByText("Đã có nhân vật tên \"lan\"").waitFor();

    await dialog.getByLabel("Tên nhân vật").fill("Bé Na");
    await dialog.locator(".ref-chip .ref-remove").click();
    const bytes = fs.readFileSync(file("na.png")).toString("base64");
    await dialog.getByLabel("Ghi chú").focus();
    await page.evaluate((data) => {
      const transfer = new DataTransfer();
      const raw = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      transfer.items.add(new File([raw], "na.png", { type: "image/png" }));
      document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: transfer, bubbles: true }));
    }, bytes);
    await dialog.locator(".ref-chip").waitFor();
    await dialog.getByRole("button", { name: "Tạo nhân vật" }).click();
    await toast(page, "Đã thêm nhân vật “Bé Na”.").waitFor();
    await card("Bé Na").waitFor();
    assert.deepEqual((await characters()).map((c) => [c.name, c.images.length]), [["Lan", 2], ["Bé Na", 1]]);
    await stage.shot("characters-list");
  });

  it("shows the characters that a prompt names in the editor", async () => {
    assert.deepEqual(await chipsFor("@lan đi dạo cùng bé na"), ["Bé Na", "Lan"]);
  });

  it("renames, changes the note, takes a picture out and adds one", async () => {
    await openCharacters();
    const [before] = await characters();
    await card("Lan").getByRole("button", { name: "Sửa nhân vật Lan" }).click();
    const dialog = page.getByRole("dialog", { name: "Sửa nhân vật Lan" });
    assert.equal(await dialog.getByLabel("Tên nhân vật").inputValue(), "Lan");
    await dialog.getByLabel("Tên nhân vật").fill("Mai");
    await dialog.getByLabel("Ghi chú").fill("");
    const taken = path.basename(before.images[0]);
    await dialog.getByRole("button", { name: `Bỏ ảnh ${taken}` }).click();
    assert.equal(await dialog.getByRole("button", { name: `Bỏ ảnh ${taken}` }).getAttribute("aria-pressed"), "true");
    stage.answerDialogs({ files: [file("lan3.png")] });
    await dialog.getByRole("button", { name: "Thêm file…" }).click();
    await dialog.locator(".ref-chip").waitFor();
    await stage.shot("characters-edit");
    await dialog.getByRole("button", { name: "Lưu" }).click();
    await toast(page, "Đã lưu nhân vật “Mai”.").waitFor();
    await card("Mai").waitFor();

    const [after] = await characters();
    assert.equal(after.name, "Mai");
    assert.equal(after.note, "");
    assert.equal(after.images.length, 2);
    assert.equal(after.images[0], before.images[1]);
    assert.equal(fs.existsSync(before.images[0]), false);
    assert.equal(await card("Mai").locator(".char-note").count(), 0);
    assert.deepEqual(await chipsFor("@lan và Mai"), ["Mai"]);
  });

  it("deletes a character after confirmation", async () => {
    await openCharacters();
    await card("Mai").getByRole("button", { name: "Xoá nhân vật Mai" }).click();
    const dialog = page.getByRole("dialog", { name: "Xoá nhân vật" });
    assert.match(await dialog.textContent(), /Xoá nhân vật “Mai” cùng các ảnh đã lưu/);
    await dialog.getByRole("button", { name: "Xoá" }).click();
    await toast(page, "Đã xoá nhân vật “Mai”.").waitFor();
    await card("Mai").waitFor({ state: "detached" });
    assert.deepEqual((await characters()).map((c) => c.name), ["Bé Na"]);
    assert.deepEqual(await chipsFor("Mai và bé na"), ["Bé Na"]);
    stage.assertPageClean();
  });
});
