// The library: a grid of 500 real outputs that loads its thumbnails as they come into view,
// the missing marker, the project filter, the viewer (a video played and sought through),
// save-as through the window's dialog, show in folder, the output folder, deleting chosen
// files, and merging chosen videos with the job's progress, on real files and real FFmpeg.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Stage, toast, waitFor } from "./harness.mjs";
import { fillLibrary, makeClip, makePicture } from "./media.mjs";

const COUNT = 500;
const CLIPS = [498, 499, 500];
const GONE = 497;

function outputOf(i) {
  if (CLIPS.includes(i)) return `Thu_vien/clip_${i}.mp4`;
  return `Thu_vien/${i === GONE ? "mat" : "anh"}_${String(i).padStart(3, "0")}.png`;
}

describe("library", () => {
  let stage;
  let page;
  let pid;
  const thumbs = [];

  before(async () => {
    stage = await Stage.open("library", { dialogs: true });
    page = stage.page;
    const made = path.join(stage.dir, "made");
    fs.mkdirSync(made);
    const picture = makePicture(path.join(made, "picture.png"));
    const clips = CLIPS.map((i, n) => makeClip(path.join(made, `clip${i}.mp4`), { tone: 300 + 200 * n }));
    pid = await fillLibrary({
      base: stage.base, install: stage.install, name: "Thư viện",
      files: Array.from({ length: COUNT }, (_, i) => outputOf(i + 1)),
      kind: (file) => (file.endsWith(".mp4") ? "video" : "image"),
      make: (full, i) => {
        if (i === GONE) return false;
        fs.copyFileSync(CLIPS.includes(i) ? clips[CLIPS.indexOf(i)] : picture, full);
        return true;
      },
    });
    await fillLibrary({
      base: stage.base, install: stage.install, name: "Khác",
      files: ["Khac/mot.png", "Khac/hai.png"],
      make: (full, i) => makePicture(full, { hue: 90 * i }),
    });
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith("/thumb/")) thumbs.push(decodeURIComponent(url.pathname.slice(7)));
    });
    await stage.openPage("#/library");
  });

  after(async () => {
    if (stage) await stage.close();
  });

  const tiles = () => page.locator(".tile");
  const tileOf = (name) => page.locator(".tile", { has: page.getByRole("button", { name: `Xem ${name}`, exact: true }) });
  const grid = () => page.locator(".lib-wrap");
  const viewer = () => page.locator("dialog.viewer");

  async function closeViewer() {
    await page.keyboard.press("Escape");
    await viewer().waitFor({ state: "detached" });
  }

  it("loads only the thumbnails in view, and the rest as the grid scrolls", async () => {
    await page.locator(".view-head", { hasText: "502 file" }).waitFor();
    await waitFor(async () => (await page.locator(".tile-thumb").evaluateAll((images) =>
      images.every((image) => image.complete && image.naturalWidth > 0))), { what: "the first thumbnails" });
    const first = thumbs.length;
    assert.ok(first > 0 && first < 60, `${first} thumbnails asked for at first`);
    assert.ok(thumbs.includes("Thu_vien/clip_500.mp4"));
    assert.ok(!thumbs.includes("Thu_vien/anh_001.png"));
    assert.ok((await tiles().count()) < 60, "only the rows in view are in the page");
    await stage.shot("library-grid");

    await grid().evaluate((wrap) => { wrap.scrollTop = wrap.scrollHeight; });
    await tileOf("anh_001.png").waitFor();
    await waitFor(() => thumbs.includes("Thu_vien/anh_001.png"), { what: "the last thumbnail" });
    assert.ok(thumbs.length > first && thumbs.length < first + 60, `${thumbs.length} after scrolling`);
    await grid().evaluate((wrap) => { wrap.scrollTop = 0; });
    await tileOf("clip_500.mp4").waitFor();
  });

  it("marks a file that is gone, and asks for no thumbnail of it", async () => {
    const gone = tileOf("mat_497.png");
    assert.equal(await gone.locator(".tile-missing").textContent(), "File không còn");
    assert.equal(await gone.locator("img").count(), 0);
    assert.ok(!thumbs.includes("Thu_vien/mat_497.png"));
    assert.match(await tileOf("anh_496.png").locator(".tile-meta").textContent(), /^Thư viện · 9:16 · /);
  });

  it("filters by project", async () => {
    await page.getByLabel("Dự án", { exact: true }).selectOption({ label: "Khác" });
    await page.locator(".view-head", { hasText: "2 file" }).waitFor();
    assert.deepEqual(await tiles().locator(".tile-open").evaluateAll((buttons) =>
      buttons.map((button) => button.getAttribute("aria-label"))), ["Xem hai.png", "Xem mot.png"]);
    await page.getByLabel("Dự án", { exact: true }).selectOption({ label: "Tất cả dự án" });
    await page.locator(".view-head", { hasText: "502 file" }).waitFor();
  });

  it("shows the program's refusal of the list as it is", async () => {
    await page.route("**/api/library?*", (route) => route.fulfill({ status: 500,
      contentType: "application/json", body: JSON.stringify({ ok: false, detail: "database is locked" }) }));
    await page.getByLabel("Dự án", { exact: true }).selectOption({ label: "Khác" });
    await toast(page, "database is locked").waitFor();
    await page.unroute("**/api/library?*");
    await page.getByLabel("Dự án", { exact: true }).selectOption({ label: "Tất cả dự án" });
    await page.locator(".view-head", { hasText: "502 file" }).waitFor();
  });

  it("plays a video in the viewer and seeks through it", async () => {
    const ranges = [];
    const watch = (response) => {
      if (response.url().includes("/files/Thu_vien/clip_500.mp4")) {
        ranges.push([response.request().headers().range || "", response.status()]);
      }
    };
    page.on("response", watch);
    await tileOf("clip_500.mp4").getByRole("button", { name: "Xem clip_500.mp4" }).click();
    await viewer().waitFor();
    assert.match(await viewer().locator(".details").textContent(), /Video.*Cảnh 500: clip_500\.mp4.*9:16.*Thư viện/s);
    const played = await viewer().locator("video").evaluate(async (video) => {
      video.muted = true;
      await video.play();
      await new Promise((resolve) => video.addEventListener("timeupdate", resolve, { once: true }));
      video.pause();
      const seeked = new Promise((resolve) => video.addEventListener("seeked", resolve, { once: true }));
      video.currentTime = 3;
      await seeked;
      return { duration: video.duration, at: video.currentTime, width: video.videoWidth };
    });
    assert.ok(Math.abs(played.duration - 4) < 0.2, JSON.stringify(played));
    assert.ok(Math.abs(played.at - 3) < 0.1, JSON.stringify(played));
    assert.equal(played.width, 320);
    await stage.shot("library-viewer");
    page.off("response", watch);
    assert.ok(ranges.some(([range, status]) => range.startsWith("bytes=") && status === 206),
      JSON.stringify(ranges));
    await closeViewer();
  });

  it("saves a copy through the window's save dialog, and does nothing when it is cancelled", async () => {
    const source = path.join(stage.outputs, "Thu_vien", "anh_496.png");
    const target = path.join(stage.dir, "saved", "ban sao");
    fs.mkdirSync(path.dirname(target));
    stage.answerDialogs({ save: target });
    await tileOf("anh_496.png").getByRole("button", { name: "Xem anh_496.png" }).click();
    await viewer().waitFor();
    await viewer().getByRole("button", { name: "Tải xuống…" }).click();
    await toast(page, `Đã lưu bản sao tại ${target}.png`).waitFor();
    assert.deepEqual(fs.readFileSync(target + ".png"), fs.readFileSync(source));
    assert.deepEqual(stage.dialogCalls().at(-1), { hook: "save", name: "anh_496.png" });

    stage.answerDialogs({});
    const notices = await page.locator(".toast").count();
    await viewer().getByRole("button", { name: "Tải xuống…" }).click();
    await waitFor(() => stage.dialogCalls().length === 2, { what: "the second dialog" });
    await viewer().getByRole("button", { name: "Tải xuống…", disabled: false }).waitFor();
    assert.equal(await page.locator(".toast").count(), notices);
    assert.deepEqual(fs.readdirSync(path.dirname(target)), ["ban sao.png"]);
    assert.equal(await viewer().getByRole("link", { name: "tải file về máy" }).isVisible(), false);

    await viewer().getByRole("button", { name: "Mở thư mục chứa file" }).click();
    await toast(page, "Đã mở thư mục chứa file.").waitFor();
    const shown = stage.desktopCalls().at(-1);
    assert.equal(shown[0], "gdbus");
    assert.ok(shown.includes(`['file://${encodeURI(source)}']`), JSON.stringify(shown));
    await closeViewer();

    await page.getByRole("button", { name: "Mở thư mục kết quả" }).click();
    await toast(page, "Đã mở thư mục kết quả.").waitFor();
    assert.deepEqual(stage.desktopCalls().at(-1), ["xdg-open", stage.outputs]);
  });

  it("deletes the chosen files after confirmation, showing the count", async () => {
    await tileOf("anh_496.png").getByRole("checkbox").check();
    await tileOf("anh_495.png").getByRole("checkbox").check();
    await page.getByText("Đã chọn 2 file").waitFor();
    await page.getByRole("button", { name: "Xoá file đã chọn" }).click();
    const dialog = page.getByRole("dialog", { name: "Xoá file" });
    assert.match(await dialog.textContent(), /Xoá hẳn 2 file đã chọn/);
    await stage.shot("library-delete");
    await dialog.getByRole("button", { name: "Xoá 2 file" }).click();
    await toast(page, "Đã xoá 2 file.").waitFor();
    await page.locator(".view-head", { hasText: "500 file" }).waitFor();
    assert.equal(await tileOf("anh_496.png").count(), 0);
    for (const name of ["anh_495.png", "anh_496.png"]) {
      assert.equal(fs.existsSync(path.join(stage.outputs, "Thu_vien", name)), false);
    }
    await page.getByText("Đã chọn 0 file").waitFor();
  });

  it("merges chosen videos in the order set in the dialog, following the job to the new file", async () => {
    const merge = page.getByRole("button", { name: "Ghép video…" });
    await tileOf("clip_500.mp4").getByRole("checkbox").check();
    assert.equal(await merge.isDisabled(), true, "one video is not enough");
    await tileOf("clip_499.mp4").getByRole("checkbox").check();
    await tileOf("clip_498.mp4").getByRole("checkbox").check();
    await tileOf("anh_494.png").getByRole("checkbox").check();
    await merge.click();
    const dialog = page.getByRole("dialog", { name: "Ghép video" });
    const order = () => dialog.locator(".merge-name").allTextContents();
    assert.deepEqual(await order(), ["clip_500.mp4", "clip_499.mp4", "clip_498.mp4"]);
    await dialog.getByRole("button", { name: "Đưa clip_498.mp4 lên trước" }).click();
    assert.deepEqual(await order(), ["clip_500.mp4", "clip_498.mp4", "clip_499.mp4"]);
    await dialog.getByRole("button", { name: "Bỏ clip_499.mp4 khỏi lượt ghép" }).click();
    await dialog.getByRole("button", { name: "Bỏ clip_498.mp4 khỏi lượt ghép" }).click();
    await dialog.getByRole("button", { name: "Bắt đầu ghép" }).click();
    await dialog.getByText("Chọn ít nhất 2 video để ghép").waitFor();
    await dialog.getByRole("button", { name: "Huỷ" }).click();

    await merge.click();
    await dialog.getByRole("button", { name: "Đưa clip_498.mp4 lên trước" }).click();
    await dialog.getByRole("button", { name: "Bỏ clip_499.mp4 khỏi lượt ghép" }).click();
    assert.deepEqual(await order(), ["clip_500.mp4", "clip_498.mp4"]);
    assert.equal(await dialog.getByLabel("Lưu vào dự án").inputValue(), pid);
    await dialog.getByLabel("Tên file kết quả").fill("Phim ghép");
    await dialog.getByLabel("Loại tác vụ kết quả").selectOption("remix");
    await stage.shot("library-merge");
    await dialog.getByRole("button", { name: "Bắt đầu ghép" }).click();
    await dialog.getByRole("progressbar", { name: "Tiến độ ghép" }).waitFor();
    await toast(page, "Đã ghép xong: Thu_vien/Phim_ghep.mp4").waitFor({ timeout: 120000 });
    await dialog.waitFor({ state: "detached" });
    await tileOf("Phim_ghep.mp4").waitFor();
    await page.locator(".view-head", { hasText: "501 file" }).waitFor();

    const task = (await stage.tasks(pid)).at(-1);
    assert.equal(task.kind, "remix");
    assert.equal(task.prompt, "Ghép 2 video: clip_500.mp4, clip_498.mp4");
    assert.deepEqual(task.outputs, ["Thu_vien/Phim_ghep.mp4"]);
    assert.match(task.message, /^Ghép xong · \d+ giây$/);
    await page.locator("#log li", { hasText: "✅ Đã ghép 2 video → Thu_vien/Phim_ghep.mp4" }).waitFor();
    await tileOf("Phim_ghep.mp4").getByRole("button", { name: "Xem Phim_ghep.mp4" }).click();
    const duration = await viewer().locator("video").evaluate((video) => new Promise((resolve) => {
      if (video.readyState >= 1) resolve(video.duration);
      else video.addEventListener("loadedmetadata", () => resolve(video.duration), { once: true });
    }));
    assert.ok(Math.abs(duration - 8) < 0.5, `merged duration ${duration}`);
    await closeViewer();
    stage.assertPageClean();
  });

  it("speaks English after the switch", async () => {
    await page.getByRole("button", { name: "English" }).click();
    await page.locator("html[lang=en]").waitFor();
    await page.locator("#splash").waitFor({ state: "detached" });
    await page.locator(".view-head", { hasText: "501 files" }).waitFor();
    assert.equal(await page.locator("h1").textContent(), "Library");
    assert.equal(await tileOf("mat_497.png").locator(".tile-missing").count(), 0,
      "the tiles are named in English now");
    assert.equal(await page.locator(".tile", { has: page.getByRole("button", { name: "View mat_497.png" }) })
      .locator(".tile-missing").textContent(), "File is gone");
    await stage.shot("library-english");
    await page.getByRole("button", { name: "Tiếng Việt" }).click();
    await page.locator("html[lang=vi]").waitFor();
  });
});
