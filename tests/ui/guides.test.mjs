// Guides from a loopback guides endpoint: the cards as text, a link opened in the user's own
// browser, and the copy kept by the program shown as offline once the endpoint fails.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { Stage, toast, waitFor } from "./harness.mjs";

const GUIDES = [
  { title: "Bắt đầu <b>nhanh</b>", desc: "Thêm tài khoản,\nrồi tạo dự án.", url: "https://example.org/bat-dau" },
  { title: "Ghép video" },
];

describe("guides", () => {
  let stage;
  let page;
  let endpoint;
  let answer = { status: 200, body: JSON.stringify({ guides: GUIDES, version: 3 }) };

  before(async () => {
    endpoint = http.createServer((request, response) => {
      response.statusCode = answer.status;
      response.setHeader("Content-Type", "application/json");
      response.end(answer.body);
    });
    await new Promise((resolve) => endpoint.listen(0, "127.0.0.1", resolve));
    process.env.PIVRA_GUIDES_URL = `http://127.0.0.1:${endpoint.address().port}/api/pivra_guides.php`;
    stage = await Stage.open("guides");
    page = stage.page;
    await stage.openPage("#/guides");
  });

  after(async () => {
    if (stage) await stage.close();
    if (endpoint) endpoint.close();
  });

  const cards = () => page.locator("article.guide-card");

  it("shows the guides as text while the endpoint answers", async () => {
    await waitFor(async () => (await cards().count()) === 2, { what: "two cards" });
    assert.equal(await cards().nth(0).getByRole("heading").textContent(), "Bắt đầu <b>nhanh</b>");
    assert.equal(await cards().nth(0).locator(".guide-desc").textContent(), "Thêm tài khoản,\nrồi tạo dự án.");
    assert.equal(await cards().nth(1).getByRole("link").count(), 0);
    assert.equal(await page.getByText(/Đang ngoại tuyến/).isVisible(), false);
    await stage.shot("guides");
  });

  it("opens a link in the user's own browser", async () => {
    await page.getByRole("link", { name: "Mở “Bắt đầu <b>nhanh</b>” trong trình duyệt" }).click();
    await toast(page, "Đã mở link trong trình duyệt.").waitFor();
    await waitFor(() => stage.desktopCalls().some((args) => args.includes("https://example.org/bat-dau")),
      { what: "the browser opened" });
    assert.equal(page.url().startsWith(stage.base), true, "the app window stays on the page");
  });

  it("shows the kept copy, marked offline, when the endpoint fails", async () => {
    answer = { status: 500, body: "{}" };
    await page.getByRole("button", { name: "Tải lại" }).click();
    await page.getByText("Đang ngoại tuyến: không tải được hướng dẫn mới, đây là bản đã lưu lần trước.").waitFor();
    assert.equal(await cards().count(), 2);
    await stage.shot("guides-offline");
    stage.assertPageClean();
  });
});
