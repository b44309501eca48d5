// The minimal bridge's isolated-world relay: the page's window messages to the background and
// the background's answers back to the page, over one port, and nothing else.
(function () {
  "use strict";
  var TAG = "__tarsel_minimal";
  var api = typeof browser !== "undefined" ? browser : chrome;
  var port = api.runtime.connect({ name: "minimal-page" });
  port.onMessage.addListener(function (message) {
    var envelope = {};
    envelope[TAG] = "to-page";
    envelope.message = message;
    window.postMessage(envelope, location.origin);
  });
  window.addEventListener("message", function (event) {
    if (event.source !== window || !event.data || event.data[TAG] !== "to-host") return;
    port.postMessage(event.data.message);
  });
})();
