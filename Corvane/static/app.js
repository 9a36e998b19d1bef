// The interface's application script: it drives the page through the local API.
(function () {
  "use strict";

  function start() {
    window.i18n.apply(document);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
