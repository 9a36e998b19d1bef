// The writer screen with a Muse account logged in to the simulator, whose built-in writer
// answers every writing request: a prompt list sent on to a project's editor, a short-video
// script, a film script followed to its end, and a refusal.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { Stage, toast, waitFor } from "./harness.mjs";

const WRITE_WAIT = { timeout: 120000, interval: 250 };

describe("writer", () => {
  let stage;
  let page;
  let pid;

  before(async () => {
    stage = await Stage.open("writer");
    page = stage.page;
    // Long enough for the writer to see Muse running, so it need not wait out 12 seconds.
    await stage.control("account", { name: "an", run_seconds: 4 });
    await stage.addAccount("Ánh");
    pid = await stage.newProject("Kịch bản");
    await stage.openPage("#/writer");
  });

  after(async () => {
    if (stage) await stage.close();
  });

  const form = () => page.getByRole("form", { name: "Yêu cầu viết" });
  const result = () => page.getByRole("region", { name: "Kết quả" });

  async function choose(mode, idea, count) {
    await form().getByLabel("Viết gì").selectOption({ label: mode });
    await form().getByLabel("Ý tưởng / sản phẩm").fill(idea);
    if (count !== undefined) await form().getByLabel("Số prompt / cảnh").fill(String(count));
  }

  it("refuses an empty idea", async () => {
    await choose("Danh sách prompt", "   ");
    await form().getByRole("button", { name: "Viết", exact: true }).click();
    await toast(page, "Nhập ý tưởng hoặc sản phẩm trước").waitFor();
  });

  it("writes a prompt list and sends it to a project's editor", async () => {
    await choose("Danh sách prompt", "Mèo ngủ trên sofa", 3);
    await form().getByLabel("Tỷ lệ").selectOption("1:1");
    await form().getByRole("button", { name: "Viết", exact: true }).click();
    // The wait is shown while Muse writes.
    await page.locator(".wait-line", { hasText: "Đang chờ Muse trả lời…" }).waitFor();
    await result().getByRole("heading", { name: "3 prompt" }).waitFor(WRITE_WAIT);
    const prompts = await result().locator(".written-prompt p").allTextContents();
    assert.equal(prompts.length, 3);
    for (const prompt of prompts) assert.ok(prompt.trim().length > 0);
    assert.ok(await result().getByRole("link", { name: /^Mở hội thoại .{8} trong All Media$/ }).isVisible());
    await stage.shot("writer-prompts");

    await result().getByLabel("Dự án").selectOption({ label: "Kịch bản" });
    await result().getByRole("button", { name: "Gửi các prompt này vào dự án" }).click();
    await waitFor(() => page.url().endsWith(`#/projects/${pid}`), { what: "the project" });
    const editor = page.locator("form.editor");
    const text = await editor.getByLabel("Prompt", { exact: true }).inputValue();
    assert.deepEqual(text.split("\n"), prompts);
    assert.equal(await editor.getByLabel("Loại").inputValue(), "video");
    assert.equal(await editor.getByLabel("Tỉ lệ").inputValue(), "1:1");
  });

  it("writes a short-video script", async () => {
    await stage.openPage("#/writer");
    await choose("Kịch bản video ngắn", "Cà phê sữa đá buổi sáng", 2);
    await form().getByLabel("Nền tảng").fill("YouTube Shorts");
    await form().getByRole("button", { name: "Viết", exact: true }).click();
    const table = result().locator("table.written-scenes");
    await table.waitFor(WRITE_WAIT);
    assert.equal(await table.locator("tbody tr").count(), 2);
    assert.ok((await result().locator("h2").textContent()).trim().length > 0);
    await toast(page, "Muse đã viết xong.").waitFor();
  });

  it("writes a film script and follows the job", async () => {
    await choose("Kịch bản phim", "Thám tử mèo tìm chiếc vòng bạc", 4);
    assert.equal(await form().getByLabel("Tỷ lệ").inputValue(), "16:9");
    await form().getByRole("button", { name: "Viết kịch bản phim" }).click();
    await result().locator(".film-state.running").waitFor();
    await result().getByText("Đã viết xong kịch bản phim.").waitFor(WRITE_WAIT);
    assert.equal(await result().getByText("Đã viết 1/1 lô cảnh").count(), 1);
    const rows = result().locator("table.written-scenes tbody tr");
    assert.equal(await rows.count(), 4);
    for (const cell of await rows.locator("td.prompt-cell").allTextContents()) assert.ok(cell.length > 0);
    assert.equal(await result().locator(".sessions a").count(), 2);
    assert.equal(await result().locator(".warn").count(), 0);
    await stage.shot("writer-film");
    stage.assertPageClean();
  });
});
