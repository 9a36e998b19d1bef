// The film screen with a Muse account logged in to the simulator, whose built-in writer
// writes the script: a blank idea refused, one idea followed to a merged film (step, stage,
// task progress, the saved characters, the project link), the film opened in the library's
// viewer, and the film found again when the screen is opened anew.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { Stage, toast } from "./harness.mjs";

const FILM_WAIT = { timeout: 240000 };

describe("film", () => {
  let stage;
  let page;

  before(async () => {
    stage = await Stage.open("film");
    page = stage.page;
    await stage.control("account", { name: "an", run_seconds: 2 });
    await stage.addAccount("Ánh");
    await stage.openPage("#/film");
  });

  after(async () => {
    if (stage) await stage.close();
  });

  const form = () => page.getByRole("form", { name: "Phim mới" });
  const progress = () => page.getByRole("region", { name: "Tiến trình làm phim" });

  it("refuses a blank idea without a script", async () => {
    await form().getByLabel("Ý tưởng / sản phẩm").fill("   ");
    await form().getByRole("button", { name: "Bắt đầu làm phim" }).click();
    await toast(page, "Nhập ý tưởng phim trước").waitFor();
  });

  it("makes a film from one idea and opens it in the viewer", async () => {
    await form().getByLabel("Ý tưởng / sản phẩm").fill("Mèo thám tử tìm chiếc vòng bạc");
    await form().getByLabel("Số prompt / cảnh").fill("4");
    await form().getByRole("button", { name: "Bắt đầu làm phim" }).click();
    await progress().locator(".film-state.running").waitFor();
    await progress().getByText("Bước 4/6 · video từng cảnh").waitFor(FILM_WAIT);
    assert.equal(await progress().locator(".film-progress").count(), 1);
    assert.ok(await progress().locator(".film-characters li").count() >= 1);
    await stage.shot("film-running");
    await progress().getByText("Đã xong phim").waitFor(FILM_WAIT);
    assert.equal(await progress().getByText("Bước 6/6 · xong").count(), 1);
    const project = progress().getByRole("link", { name: "Mở dự án của phim" });
    assert.match(await project.getAttribute("href"), /^#\/projects\/.+/);
    await stage.shot("film-done");

    await progress().getByRole("button", { name: "Xem phim" }).click();
    const viewer = page.locator("dialog.viewer");
    await viewer.locator("video").waitFor();
    await page.keyboard.press("Escape");

    // Opened anew, the screen shows the film started last.
    await stage.openPage("#/projects");
    await stage.openPage("#/film");
    await progress().getByText("Đã xong phim").waitFor();
    stage.assertPageClean();
  });
});
