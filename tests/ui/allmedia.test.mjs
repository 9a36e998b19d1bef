// The All Media screen with a Muse account logged in to the simulator, whose conversation made
// two videos and a picture: open the account and the conversation, grab a frame of a video
// into the composer's references, save two files into the output folder and merge the two
// videos with the job followed to its end, on real files and the real FFmpeg; and the
// writer's link that opens a conversation directly.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { ACCOUNT_ID, Stage, toast, waitFor } from "./harness.mjs";

const MUSE_WAIT = { timeout: 60000, interval: 250 };

describe("allmedia", () => {
  let stage;
  let page;
  let session;

  before(async () => {
    stage = await Stage.open("allmedia");
    page = stage.page;
    await stage.addAccount("Ánh");
    await stage.control("outcomes", { account: "an", outcomes: [{ run: 0.5, files: [
      { kind: "video", name: "mo-dau.mp4" },
      { kind: "image", name: "banh-mochi.png" },
      { kind: "video", name: "ket-thuc.mp4" },
    ] }] });
    const sent = await stage.api("POST", "/api/am/send", { account_id: ACCOUNT_ID, text: "Làm hai video và một ảnh" });
    assert.equal(sent.status, 200, JSON.stringify(sent.data));
    session = sent.data.session_id;
    await stage.openPage("#/allmedia");
  });

  after(async () => {
    if (stage) await stage.close();
  });

  const conversation = () => page.getByRole("region", { name: "Hội thoại đang mở" });
  const chosen = () => page.getByRole("region", { name: "File đã chọn" });
  const tile = (name) => conversation().locator(".am-tile", { hasText: name });

  it("opens an account and a conversation with its files", async () => {
    await page.getByLabel("Tài khoản").selectOption(ACCOUNT_ID);
    const link = page.getByRole("navigation", { name: "Hội thoại" }).getByRole("link").first();
    await link.waitFor(MUSE_WAIT);
    await link.click();
    await waitFor(() => page.url().endsWith(`#/allmedia/${ACCOUNT_ID}/${session}`), { what: "the conversation" });
    await tile("ket-thuc.mp4").waitFor(MUSE_WAIT);
    assert.equal(await conversation().locator(".am-tile").count(), 3);
    assert.ok(await conversation().locator(".am-user", { hasText: "Làm hai video và một ảnh" }).isVisible());
    // The videos show their thumbnails, made by FFmpeg.
    await waitFor(() => tile("mo-dau.mp4").locator("img").evaluate((img) => img.complete && img.naturalWidth === 360),
      { what: "the video thumbnail" });
    await stage.shot("allmedia-conversation");
  });

  it("grabs a frame into the composer's references", async () => {
    await tile("mo-dau.mp4").getByRole("button", { name: "Bắt khung hình" }).click();
    const dialog = page.getByRole("dialog", { name: "Bắt khung hình" });
    await dialog.getByLabel("Giây").fill("1.5");
    await dialog.getByRole("button", { name: "Bắt", exact: true }).click();
    await toast(page, "Đã bắt khung hình").waitFor();
    const chip = page.getByRole("form", { name: "Gửi tin nhắn" }).locator(".ref-chip");
    await chip.waitFor();
    const frame = await chip.getAttribute("title");
    assert.match(path.basename(frame), /^frame_[0-9a-f]{12}\.jpg$/);
    assert.ok(fs.statSync(frame).size > 0);
  });

  it("saves two files into the output folder", async () => {
    await tile("banh-mochi.png").getByRole("checkbox").check();
    await tile("ket-thuc.mp4").getByRole("checkbox").check();
    await chosen().getByRole("heading", { name: "Đã chọn 2 file" }).waitFor();
    await chosen().getByRole("button", { name: "Lưu vào thư mục kết quả" }).click();
    await chosen().getByText("Đã lưu 2 file").waitFor();
    const saved = await chosen().locator(".am-saved li").allTextContents();
    assert.equal(saved.length, 2);
    assert.match(saved[0], /^All_Media\/\d{8}_\d{6}_01_banh_mochi\.png$/);
    assert.match(saved[1], /^All_Media\/\d{8}_\d{6}_02_ket_thuc\.mp4$/);
    for (const rel of saved) assert.ok(fs.statSync(path.join(stage.outputs, rel)).size > 0, rel);
    assert.equal(await chosen().locator(".am-folder").textContent(), path.join(stage.outputs, "All_Media"));
  });

  it("merges two videos and follows the merge", async () => {
    await chosen().getByRole("button", { name: "Bỏ chọn" }).click();
    await tile("mo-dau.mp4").getByRole("checkbox").check();
    await tile("ket-thuc.mp4").getByRole("checkbox").check();
    await chosen().getByLabel("Tên video ghép").fill("Phim hè");
    await chosen().getByRole("button", { name: "Ghép video" }).click();
    await chosen().getByText("Đã ghép xong → All_Media/Phim_he.mp4").waitFor(MUSE_WAIT);
    assert.ok(fs.statSync(path.join(stage.outputs, "All_Media", "Phim_he.mp4")).size > 0);
    await stage.shot("allmedia-merged");
  });

  it("opens at the conversation the writer links to", async () => {
    await stage.openPage(`#/allmedia/${ACCOUNT_ID}/${session}`);
    await tile("banh-mochi.png").waitFor(MUSE_WAIT);
    await waitFor(async () => (await page.getByLabel("Tài khoản").inputValue()) === ACCOUNT_ID,
      { what: "the account chosen" });
    stage.assertPageClean();
  });
});
