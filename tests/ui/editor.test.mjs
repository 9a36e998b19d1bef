// The prompt editor: kinds, planning modes and their fields, references (typed, uploaded,
// dropped, pasted, picked), character chips, the budget check and the refusals.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Stage, toast, waitFor } from "./harness.mjs";

const PNG_1PX = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64");

describe("prompt editor", () => {
  let stage;
  let page;
  let pid;
  let files;

  before(async () => {
    stage = await Stage.open("editor");
    page = stage.page;
    files = path.join(stage.dir, "files");
    fs.mkdirSync(files);
    for (const name of ["a.png", "b.png", "c.png", "m.png", "o1.png", "o2.png", "o3.png"]) {
      fs.writeFileSync(path.join(files, name), PNG_1PX);
    }
    // Over the 10 MiB budget of a prompt's images.
    fs.writeFileSync(path.join(files, "big.png"), Buffer.alloc(11 * 1024 * 1024, 1));
    fs.writeFileSync(path.join(files, "clip.mp4"), Buffer.alloc(1000, 0));
    pid = await stage.newProject("Bàn viết");
    await stage.openPage(`#/projects/${pid}`);
  });

  after(async () => {
    if (stage) await stage.close();
  });

  const editor = () => page.locator("form.editor");
  const file = (name) => path.join(files, name);

  async function addPath(legend, full) {
    const picker = editor().locator("fieldset", { has: page.locator("legend", { hasText: legend }) });
    await picker.locator(".path-input").fill(full);
    await picker.locator(".path-input").press("Enter");
  }

  async function setPrompts(text) {
    await editor().getByLabel("Prompt", { exact: true }).fill(text);
  }

  async function create() {
    await editor().getByRole("button", { name: "Tạo tác vụ" }).click();
  }

  async function clearRefs() {
    while (await editor().locator(".ref-chip .ref-remove:visible").count()) {
      await editor().locator(".ref-chip .ref-remove:visible").first().click();
    }
  }

  it("shows the fields of each kind and planning mode", async () => {
    const visible = (text) => editor().getByText(text, { exact: true }).isVisible();
    assert.equal(await visible("Ảnh tham chiếu"), true);
    assert.equal(await visible("Số ảnh mỗi nhóm"), true);
    await editor().getByLabel("Cách gửi ảnh tham chiếu").selectOption("shared");
    assert.equal(await visible("Số ảnh mỗi nhóm"), false);
    await editor().getByLabel("Cách chia").selectOption("model");
    assert.equal(await visible("Ảnh người mẫu (gửi kèm mọi tác vụ)"), true);
    assert.equal(await visible("Ảnh xoay vòng"), true);
    assert.equal(await visible("Tên ảnh xoay vòng"), true);
    assert.equal(await editor().getByLabel("Tên ảnh xoay vòng").inputValue(), "bộ đồ");
    await editor().getByLabel("Loại", { exact: true }).selectOption("remix");
    assert.equal(await visible("Video tham chiếu"), true);
    assert.equal(await visible("Cách chia"), false);
    assert.equal(await visible("Ảnh người mẫu (gửi kèm mọi tác vụ)"), false);
    await editor().getByLabel("Loại", { exact: true }).selectOption("image");
    await editor().getByLabel("Cách chia").selectOption("free");
    await editor().getByLabel("Cách gửi ảnh tham chiếu").selectOption("pair");
  });

  it("creates one task per line, idle when not run now", async () => {
    await setPrompts("Mèo ngủ\n\n  Biển <i>đêm</i>  \nRừng");
    assert.equal(await editor().locator("[role=status]", { hasText: "prompt" }).first().textContent(), "3 prompt");
    await editor().getByLabel("Tỉ lệ", { exact: true }).selectOption("16:9");
    await editor().getByLabel("Chạy ngay").uncheck();
    await create();
    await toast(page, "Đã thêm 3 tác vụ.").waitFor();
    await waitFor(async () => (await page.locator(".task-row").count()) === 3, { what: "3 rows" });
    assert.deepEqual(await page.locator(".task-row .col-prompt").allTextContents(), ["Mèo ngủ", "Biển <i>đêm</i>", "Rừng"]);
    assert.deepEqual(await page.locator(".task-row .col-status").allTextContents(), ["Chưa chạy", "Chưa chạy", "Chưa chạy"]);
    assert.deepEqual(await page.locator(".task-row .col-ratio").allTextContents(), ["16:9", "16:9", "16:9"]);
    assert.equal(await editor().getByLabel("Prompt", { exact: true }).inputValue(), "");
    await page.locator("#log li", { hasText: "Đã thêm 3 tác vụ ảnh" }).waitFor();
  });

  it("splits by blocks and hands references out in groups", async () => {
    await editor().getByLabel("Tách prompt").selectOption("block");
    await setPrompts("Một\nhai dòng\n\nBa");
    for (const name of ["a.png", "b.png", "c.png"]) await addPath("Ảnh tham chiếu", file(name));
    assert.deepEqual(await editor().locator(".ref-chip:visible .ref-name").allTextContents(), ["a.png", "b.png", "c.png"]);
    await editor().getByLabel("Số ảnh mỗi nhóm").fill("2");
    await editor().getByRole("button", { name: "Kiểm tra" }).click();
    await editor().getByText("Sẽ tạo 2 tác vụ — ảnh tham chiếu trong giới hạn.").waitFor();
    await stage.shot("editor-references");
    await create();
    await toast(page, "Đã thêm 2 tác vụ.").waitFor();
    const tasks = (await stage.tasks(pid)).slice(3);
    assert.deepEqual(tasks.map((task) => task.prompt), ["Một\nhai dòng", "Ba"]);
    assert.deepEqual(tasks.map((task) => task.refs.map((ref) => path.basename(ref.path))), [["a.png", "b.png"], ["c.png"]]);
    await clearRefs();
    await editor().getByLabel("Tách prompt").selectOption("line");
  });

  it("plans model tasks with the rotating images and their label", async () => {
    await editor().getByLabel("Cách chia").selectOption("model");
    await setPrompts("Áo đỏ");
    await create();
    await toast(page, "Chế độ người mẫu cần ít nhất 1 ảnh người mẫu").waitFor();
    await addPath("Ảnh người mẫu", file("m.png"));
    for (const name of ["o1.png", "o2.png", "o3.png"]) await addPath("Ảnh xoay vòng", file(name));
    await editor().getByLabel("Tên ảnh xoay vòng").fill("váy");
    await create();
    await toast(page, "Đã thêm 3 tác vụ.").waitFor();
    // The first test's notice of the same text may still be up: wait for the tasks themselves.
    const tasks = await waitFor(async () => {
      const made = (await stage.tasks(pid)).slice(5);
      return made.length === 3 && made;
    }, { what: "the 3 model tasks" });
    assert.deepEqual(tasks.map((task) => task.refs.map((ref) => [path.basename(ref.path), ref.role, ref.label])), [
      [["m.png", "model", "người mẫu"], ["o1.png", "rotate", "váy"]],
      [["m.png", "model", "người mẫu"], ["o2.png", "rotate", "váy"]],
      [["m.png", "model", "người mẫu"], ["o3.png", "rotate", "váy"]],
    ]);
    await clearRefs();
    await editor().getByLabel("Cách chia").selectOption("free");
  });

  it("shows the server's refusals as they are", async () => {
    const before = (await stage.tasks(pid)).length;
    await setPrompts("   \n  ");
    await create();
    await toast(page, "Chưa có prompt nào").waitFor();
    await editor().getByLabel("Loại", { exact: true }).selectOption("remix");
    await setPrompts("Nhảy");
    await addPath("Video tham chiếu", file("missing.mp4"));
    await create();
    await toast(page, "Remix video cần ít nhất 1 video tham chiếu").waitFor();
    await clearRefs();
    await addPath("Video tham chiếu", file("clip.mp4"));
    await editor().getByLabel("Chạy ngay").uncheck();
    await create();
    await toast(page, "Đã thêm 1 tác vụ.").waitFor();
    const remix = (await stage.tasks(pid)).at(-1);
    assert.equal(remix.kind, "remix");
    assert.deepEqual(remix.refs.map((ref) => [path.basename(ref.path), ref.role]), [["clip.mp4", "video"]]);
    assert.equal((await stage.tasks(pid)).length, before + 1);
    await clearRefs();
    await editor().getByLabel("Loại", { exact: true }).selectOption("image");

    // A 422 lists its fields' messages.
    await page.route("**/api/tasks", (route) => route.fulfill({ status: 422, contentType: "application/json",
      body: JSON.stringify({ detail: [{ loc: ["body", "prompts"], msg: "Phải là danh sách", type: "list_type" },
        { loc: ["body", "ratio"], msg: "Phải là chuỗi", type: "string_type" }] }) }));
    await setPrompts("x");
    await create();
    const error = toast(page, "prompts: Phải là danh sách");
    await error.waitFor();
    assert.equal(await error.locator(".toast-text").textContent(), "prompts: Phải là danh sách\nratio: Phải là chuỗi");
    await page.unroute("**/api/tasks");
  });

  it("explains references over the budget, and creates nothing", async () => {
    const before = (await stage.tasks(pid)).length;
    await editor().getByLabel("Cách gửi ảnh tham chiếu").selectOption("shared");
    await setPrompts("Một\nHai");
    await addPath("Ảnh tham chiếu", file("big.png"));
    await create();
    const dialog = page.getByRole("dialog", { name: "Ảnh tham chiếu quá nặng" });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Ảnh tham chiếu quá nặng: 2 prompt vượt 10 MB, hãy bỏ bớt ảnh/);
    assert.deepEqual(await dialog.locator("tbody tr td:first-child").allTextContents(), ["#1", "#2"]);
    assert.deepEqual(await dialog.locator("tbody tr td:last-child").allTextContents(), ["11 MB", "11 MB"]);
    await stage.shot("editor-budget");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal((await stage.tasks(pid)).length, before);
    await clearRefs();
  });

  it("uploads chosen, dropped and pasted files, and falls back from the pickers", async () => {
    const uploads = [];
    await page.route("**/api/refs/upload", async (route) => {
      const body = route.request().postDataJSON();
      uploads.push(body);
      await route.fulfill({ contentType: "application/json",
        body: JSON.stringify({ ok: true, path: `/refs/${uploads.length}-${body.name}`, name: body.name }) });
    });
    // Outside the app window the picker refuses; the page offers the upload instead.
    await page.route("**/api/refs/pick-files?video=false", (route) => route.fulfill({ status: 400,
      contentType: "application/json", body: JSON.stringify({ detail: "Không mở được hộp thoại" }) }));
    const chooser = page.waitForEvent("filechooser");
    await editor().getByRole("button", { name: "Thêm file…" }).first().click();
    await (await chooser).setFiles(file("a.png"));
    await editor().locator(".ref-chip .ref-name", { hasText: "1-a.png" }).waitFor();
    assert.equal(uploads[0].name, "a.png");
    assert.equal(uploads[0].data, "data:image/png;base64," + PNG_1PX.toString("base64"));

    const dropped = await page.evaluateHandle(() => {
      const data = new DataTransfer();
      data.items.add(new File(["x"], "kéo.png", { type: "image/png" }));
      return data;
    });
    const picker = editor().locator("fieldset:visible").first();
    await picker.dispatchEvent("dragover", { dataTransfer: dropped });
    await picker.dispatchEvent("drop", { dataTransfer: dropped });
    await editor().locator(".ref-chip .ref-name", { hasText: "2-kéo.png" }).waitFor();

    await editor().getByLabel("Prompt", { exact: true }).focus();
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(["y"], "dán.png", { type: "image/png" }));
      document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true }));
    });
    await editor().locator(".ref-chip .ref-name", { hasText: "3-dán.png" }).waitFor();
    assert.deepEqual(uploads.map((upload) => upload.name), ["a.png", "kéo.png", "dán.png"]);
    await clearRefs();
    await page.unroute("**/api/refs/upload");

    // Without the upload route the page says to type the path.
    await page.route("**/api/refs/upload", (route) => route.fulfill({ status: 404,
      contentType: "application/json", body: JSON.stringify({ detail: "Not Found" }) }));
    const again = page.waitForEvent("filechooser");
    await editor().getByRole("button", { name: "Thêm file…" }).first().click();
    await (await again).setFiles(file("b.png"));
    await toast(page, "Bản này chưa nhận file tải lên — hãy nhập đường dẫn của file.").waitFor();
    assert.equal(await editor().locator(".ref-chip:visible").count(), 0);
    await page.unroute("**/api/refs/upload");
    await page.unroute("**/api/refs/pick-files?video=false");
  });

  it("shows the characters named in the prompts", async () => {
    const asked = [];
    await page.route("**/api/characters/detect", async (route) => {
      asked.push(route.request().postDataJSON().prompts);
      await route.fulfill({ contentType: "application/json",
        body: JSON.stringify({ per_prompt: [["Lan"], []], names: ["Lan"] }) });
    });
    // A page that found the route missing does not ask again until it is loaded anew.
    await page.reload();
    await page.locator("#splash").waitFor({ state: "detached" });
    await setPrompts("@Lan đi dạo\nBiển");
    const chips = editor().locator(".char-chips");
    await chips.locator(".chip", { hasText: "Lan" }).waitFor();
    // The detection waits for the typing to pause: one request for the whole text.
    assert.deepEqual(asked, [["@Lan đi dạo", "Biển"]]);
    await editor().getByLabel("Dùng ảnh nhân vật được nhắc trong prompt").uncheck();
    assert.match(await chips.getAttribute("class"), /\boff\b/);
    await stage.shot("editor-characters");
    await editor().getByLabel("Dùng ảnh nhân vật được nhắc trong prompt").check();
    await page.unroute("**/api/characters/detect");
  });

  it("reads the rows again only when something changed", async () => {
    const reads = [];
    const count = (request) => { if (request.url().includes("/api/tasks?")) reads.push(request.url()); };
    page.on("request", count);
    await page.waitForTimeout(3500);
    assert.deepEqual(reads, [], "an idle page keeps its rows");
    const rows = await page.locator(".task-row").count();
    await stage.api("POST", "/api/tasks", { project_id: pid, kind: "video", prompts: ["Từ nơi khác"], run: false });
    await waitFor(async () => (await page.locator(".task-row").count()) === rows + 1, { what: "the new row" });
    assert.ok(reads.length >= 1);
    page.off("request", count);
    stage.assertPageClean();
  });
});
