// Shared head of the page scripts that drive the real window (tabs.js,
// appearance.js, scripts/screenshots.js): the check sources put this file
// in front of the script, with `const FIX = {...}`. Each script returns
// {failures, details}.
const failures = [];
const details = {};
const $ = (id) => document.getElementById(id);
// Waits until `condition` holds; a timeout counts as a failure named so. The
// bound only catches a hang (what is waited for takes a second or two).
const waitFor = async (name, condition, ms = 120000) => {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) {
      failures.push({ name: "timed out: " + name });
      return false;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
};
