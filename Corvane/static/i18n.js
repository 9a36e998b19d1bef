// The interface's own texts in Vietnamese (the default) and English.
(function () {
  "use strict";

  const TEXTS = {
    vi: {
      "app.title": "Pivra Video Zelbar",
      "app.tagline": "Tạo ảnh và video ngắn hàng loạt với Muse.",
    },
    en: {
      "app.title": "Pivra Video Zelbar",
      "app.tagline": "Make images and short videos in bulk with Muse.",
    },
  };

  function currentLang() {
    const lang = document.documentElement.lang;
    return TEXTS[lang] ? lang : "vi";
  }

  function t(key) {
    const table = TEXTS[currentLang()];
    return key in table ? table[key] : TEXTS.vi[key] || key;
  }

  function apply(root) {
    for (const el of (root || document).querySelectorAll("[data-i18n]")) {
      el.textContent = t(el.dataset.i18n);
    }
  }

  window.i18n = { t, apply, currentLang };
})();
