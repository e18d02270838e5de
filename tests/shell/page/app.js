"use strict";
// The page script of the window tests: records what the tests look at later.
window.violations = [];
document.addEventListener("securitypolicyviolation", (event) => {
  window.violations.push(event.violatedDirective);
});
window.early = [];
window.__OSTRANE__.listen("early", (event) => window.early.push(event.payload));
window.addEventListener("load", () => {
  window.__OSTRANE__.invoke("page_loaded", { title: document.title });
});
