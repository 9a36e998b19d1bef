// The interface's own texts in Vietnamese (the default) and English.
(function () {
  "use strict";

  const TEXTS = {
    vi: {
      "app.title": "Pivra Video Zelbar",
      "app.offline": "Mất kết nối với app.",
      "app.version": "Phiên bản {v}",
      "run.on": "Đang chạy hàng đợi",
      "run.off": "Hàng đợi đang nghỉ",
      "run.active": "{n} tác vụ đang chạy",
      "projects.title": "Dự án",
      "projects.tasks": "{n} tác vụ",
      "log.title": "Nhật ký hoạt động",
      "status.idle": "Chưa chạy",
      "status.queued": "Chờ chạy",
      "status.running": "Đang chạy",
      "status.done": "Xong",
      "status.error": "Lỗi",
      "status.stopped": "Đã dừng",
    },
    en: {
      "app.title": "Pivra Video Zelbar",
      "app.offline": "Lost the connection to the app.",
      "app.version": "Version {v}",
      "run.on": "Queue running",
      "run.off": "Queue paused",
      "run.active": "{n} tasks running",
      "projects.title": "Projects",
      "projects.tasks": "{n} tasks",
      "log.title": "Activity log",
      "status.idle": "Not started",
      "status.queued": "Waiting",
      "status.running": "Running",
      "status.done": "Done",
      "status.error": "Failed",
      "status.stopped": "Stopped",
    },
  };

  function currentLang() {
    const lang = document.documentElement.lang;
    return TEXTS[lang] ? lang : "vi";
  }

  // The text of `key` in the page's language, with "{name}" filled from `params`.
  function t(key, params) {
    const table = TEXTS[currentLang()];
    const text = key in table ? table[key] : TEXTS.vi[key] || key;
    return text.replace(/\{(\w+)\}/g, (whole, name) =>
      params && name in params ? String(params[name]) : whole);
  }

  function apply(root) {
    for (const el of (root || document).querySelectorAll("[data-i18n]")) {
      el.textContent = t(el.dataset.i18n);
    }
  }

  window.i18n = { t, apply, currentLang };
})();
