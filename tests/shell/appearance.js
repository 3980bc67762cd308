// Runs inside the page of the real program (QUILLET_SMOKE hook) as the body
// of an async function; appearance.sh puts page_kit.js and
// `const FIX = {...}` in front of it. Waits for the stored settings to be
// applied, then measures, in both appearances and every accent, the contrast
// of each form control against what it is drawn on, and of the labels on the
// accent (the active tab, the primary buttons) against both ends of their
// gradient; with FIX.texts, also of every visible text of every tab, the
// tables filled through the tabs' own buttons; finally shows the
// Librarian tab in the stored theme with "House" chosen in the style
// selector and reports the selector's place, so that the check can open it.
const root = document.documentElement;
details.at_load = [root.dataset.appearance, root.dataset.accent];
await waitFor("settings applied", () => $("theme-swatch-grid") && $("theme-swatch-grid").children.length > 0);
await waitFor("style list", () => $("lib-style-select").options.length > 0);
if (root.dataset.appearance !== FIX.appearance) failures.push({ name: "stored appearance", actual: root.dataset.appearance });

// Colours as computed: "rgb(…)", "rgba(…)" or "color(srgb r g b / a)".
const parse = (text) => {
  let m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(text);
  if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
  m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/.exec(text);
  if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
  return null;
};
const over = (top, below) => {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
};
const luminance = (c) => {
  const lin = c.slice(0, 3).map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
};
const ratio = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};
// The colour behind an element: its own background and its ancestors',
// laid over the page's --bg.
const backdrop = (el) => {
  const layers = [];
  for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
    const c = parse(getComputedStyle(e).backgroundColor);
    if (c && c[3] > 0) layers.push(c);
    if (c && c[3] >= 1) break;
  }
  let base = parse(getComputedStyle(root).getPropertyValue("--bg").trim().replace(/^#(..)(..)(..)$/,
    (_, r, g, b) => `rgb(${parseInt(r, 16)}, ${parseInt(g, 16)}, ${parseInt(b, 16)})`)) || [0, 0, 0, 1];
  for (let i = layers.length - 1; i >= 0; i--) base = over(layers[i], base);
  return base;
};
const name = (el) => el.id ? "#" + el.id : el.tagName.toLowerCase() + (el.className ? "." + el.className : "") +
  (el.parentElement && el.parentElement.id ? " in #" + el.parentElement.id : "");

// The colours of a background gradient as computed, each resolved to
// channels through a probe (a stop may be computed as "color-mix(…)").
const probe = document.createElement("span");
document.body.appendChild(probe);
const resolve = (text) => {
  probe.style.color = "";
  probe.style.color = text;
  return probe.style.color ? parse(getComputedStyle(probe).color) : null;
};
const gradientStops = (image) => {
  const m = /^(?:repeating-)?linear-gradient\((.*)\)$/.exec(image.trim());
  if (!m) return [];
  const parts = [];
  let depth = 0, from = 0;
  for (let i = 0; i < m[1].length; i++) {
    const ch = m[1][i];
    if (ch === "(") depth++;
    else if (ch === ")") depth--;
    else if (ch === "," && depth === 0) { parts.push(m[1].slice(from, i)); from = i + 1; }
  }
  parts.push(m[1].slice(from));
  return parts.map((p) => p.trim())
    .filter((p) => !/^(to |[-\d.]+(deg|grad|rad|turn)$)/.test(p))
    .map((p) => resolve(p.replace(/(\s+-?[\d.]+(%|px|em|rem)?)+$/, "")));
};
// Labels on the accent: the active tab and the primary buttons ("Scan
// library", "Analyze folder", …) carry --text-on-accent on a gradient from
// the accent; the text must reach 4.5:1 at both of its ends.
const onAccent = [...document.querySelectorAll(".tab.active, .btn.primary")].filter((el) => !el.disabled);
if (!onAccent.some((el) => el.classList.contains("tab"))) failures.push({ name: "no active tab" });
if (!onAccent.some((el) => el.id === "btn-loudness")) failures.push({ name: "no primary button Analyze folder" });
details.on_accent = {};

const controls = [...document.querySelectorAll(
  "select, option, textarea, input:not([type]), input[type=text], input[type=number], input[type=checkbox], .path-chip")]
  .filter((el) => !el.disabled);
details.controls = controls.length;
const worst = {};
const themes = [];
for (const appearance of ["dark", "light"]) {
  for (const accent of ["gold", "forest", "ember", "slate", "purple", "coral", "aqua"]) {
    root.setAttribute("data-appearance", appearance);
    root.setAttribute("data-accent", accent);
    themes.push(appearance + "/" + accent);
    for (const el of controls) {
      const style = getComputedStyle(el);
      // An option is drawn in the selector's list on its own background.
      const bg = el.tagName === "OPTION" ? over(parse(style.backgroundColor), backdrop(el.parentElement)) : backdrop(el);
      const text = parse(style.color);
      const checks = [["text", text, 4.5]];
      // A check box shows its tick in the accent colour: a graphic, which
      // needs 3:1 against its surroundings.
      // The box itself is drawn by the page: its edge (the accent once
      // ticked) must stand out from the card, and the tick from the box.
      if (el.type === "checkbox") {
        const card = backdrop(el.parentElement);
        checks.length = 0;  // a box has no text of its own: its label's counts
        checks.push(["label text", parse(getComputedStyle(el.parentElement).color), 4.5, card]);
        checks.push(["accent", parse(style.accentColor), 3, card], ["box edge", parse(style.borderTopColor), 3, card]);
        if (style.appearance !== "none") failures.push({ name: "native check box " + name(el) });
        const tick = parse(getComputedStyle(el, "::before").backgroundColor);
        const fill = parse(style.backgroundColor);
        if (el.checked && tick && fill && ratio(tick, fill) < 3) failures.push({ name: "tick " + name(el), theme: appearance + "/" + accent });
      }
      if (el.tagName === "SELECT" || el.tagName === "OPTION") {
        checks.push(["color-scheme", style.colorScheme === appearance ? 1 : 0, 1]);
      }
      for (const [what, colour, least, behind = bg] of checks) {
        const r = typeof colour === "number" ? colour : colour ? ratio(over(colour, behind), behind) : 0;
        const key = what + " " + name(el);
        if (what !== "color-scheme" && (!(key in worst) || r < worst[key].ratio)) {
          worst[key] = { ratio: Math.round(r * 100) / 100, theme: appearance + "/" + accent };
        }
        if (r < least) failures.push({ name: key, theme: appearance + "/" + accent, ratio: r, color: style[{ accent: "accentColor", "box edge": "borderTopColor" }[what] || "color"] });
      }
    }
    // Tabs and buttons fade their colours and backgrounds on a change of
    // look: measure where the fade ends, not where it starts.
    void document.body.offsetWidth;
    for (const a of document.getAnimations()) a.finish();
    let least = Infinity;
    for (const el of onAccent) {
      const style = getComputedStyle(el);
      const stops = gradientStops(style.backgroundImage);
      if (stops.length < 2 || stops.some((c) => !c)) {
        failures.push({ name: "no accent gradient on " + name(el), theme: appearance + "/" + accent, image: style.backgroundImage });
        continue;
      }
      const behind = backdrop(el.parentElement);
      const text = parse(style.color);
      for (const [end, stop] of [["start", stops[0]], ["end", stops[stops.length - 1]]]) {
        const bg = over(stop, behind);
        const r = text ? ratio(over(text, bg), bg) : 0;
        least = Math.min(least, r);
        if (r < 4.5) failures.push({ name: "label on accent " + name(el), theme: appearance + "/" + accent, end, ratio: Math.round(r * 100) / 100, color: style.color });
      }
    }
    details.on_accent[appearance + "/" + accent] = Math.round(least * 100) / 100;
  }
}
details.themes = themes.length;
details.lowest = Object.entries(worst).sort((a, b) => a[1].ratio - b[1].ratio).slice(0, 6);

// ---- Every visible text of every tab, in every look
// The tables get rows first through the tabs' own buttons: the plug-in shelf,
// the library (with a name duplicate; one duplicate row selected in the
// player), the style picks, the loudness results (a pass and a fail) and the
// rename preview. Then, for each look set through the Settings tab's own
// buttons, each tab is shown (the naming rules' sections in turn, with their
// first rule selected) and every visible text is measured against what it is
// painted on: 4.5:1, or 3:1 for large text (24 px, or 18.66 px bold). Each tab
// is measured twice: as it rests, and with every element in the state the
// style sheet gives it under the pointer.
// (Only where FIX.texts is set: the looks are the same in every run.)
if (FIX.texts) {
  const statusDone = (id) => () => /\b(ok|bad)\b/.test($(id).className);
  if (await waitFor("shelf folder restored", () => $("shelf-paths").querySelector(".path-chip"))) {
    $("tab-shelf").click();
    $("btn-scan").click();
    await waitFor("shelf scan", statusDone("shelf-status"));
  }
  if (await waitFor("library root restored", () => $("lib-paths").querySelector(".path-chip"))) {
    $("tab-librarian").click();
    $("btn-lib-scan").click();
    if (await waitFor("library scan", statusDone("librarian-status"))) {
      const duplicate = document.querySelector("#librarian-body tr.row-duplicate");
      if (duplicate) duplicate.cells[0].click();
      await waitFor("a selected duplicate row", () => document.querySelector("#librarian-body tr.row-duplicate.lib-row-selected"));
      const select = $("lib-style-select");
      const house = [...select.options].find((o) => o.textContent === "House");
      if (house) select.value = house.value;
      $("btn-lib-style").click();
      await waitFor("style picks", () => document.querySelector("#lib-style-body .btn-link"));
    }
  }
  if (await waitFor("loudness folder restored", () => !$("loudness-folder-label").classList.contains("empty"))) {
    $("tab-loudness").click();
    $("btn-loudness").click();
    await waitFor("loudness analysis", statusDone("loudness-status"));
    // A failure line too: the silent file fails the built-in normalisation.
    $("btn-loudness-normalize").click();
    await waitFor("a failed normalisation", () => /\bbad\b/.test($("loudness-status").className));
  }
  if (await waitFor("rename folder restored", () => !$("rename-folder-label").classList.contains("empty"))) {
    $("tab-rename").click();
    $("btn-rename-preview").click();
    await waitFor("rename preview", statusDone("rename-status"));
  }
  details.rows = Object.fromEntries(["shelf-results-body", "librarian-body", "lib-style-body", "loudness-body", "rename-body"]
    .map((id) => [id, [...$(id).rows].filter((tr) => !tr.querySelector(".empty")).map((tr) => tr.className || "plain")]));
  for (const [id, kinds] of Object.entries(details.rows)) {
    if (!kinds.length) failures.push({ name: "no rows in #" + id });
  }
  for (const [id, kind] of [["librarian-body", "row-duplicate"], ["librarian-body", "row-duplicate lib-row-selected"],
    ["librarian-body", "plain"], ["loudness-body", "row-duplicate"], ["loudness-body", "plain"]]) {
    if (!details.rows[id].includes(kind)) failures.push({ name: "no " + kind + " row in #" + id, rows: details.rows[id] });
  }

  // The pointer's states as the style sheet writes them: each :hover rule gets
  // a twin right after it for the class qa-hover, so the cascade stays as it is.
  for (const sheet of document.styleSheets) {
    const rules = sheet.cssRules;
    for (let i = rules.length - 1; i >= 0; i--) {
      const rule = rules[i];
      if (rule.selectorText && rule.selectorText.includes(":hover")) {
        sheet.insertRule(rule.cssText.replace(/:hover\b/g, ".qa-hover"), i + 1);
      }
    }
  }

  // The top-level parts of a CSS list ("a, b(c, d), e").
  const splitTop = (text) => {
    const parts = [];
    let depth = 0, from = 0;
    for (let i = 0; i <= text.length; i++) {
      const ch = text[i];
      if (ch === "(") depth++;
      else if (ch === ")") depth--;
      else if ((ch === "," && depth === 0) || i === text.length) { parts.push(text.slice(from, i).trim()); from = i + 1; }
    }
    return parts;
  };
  // A radial gradient of fixed size ("ellipse 1100px 520px at 8% -8%, c1, c2
  // 58%"), as the page's background glows are written: its centre and radii in
  // the box of its element, and its stops with their places (0 to 1).
  const radialGeometry = (image, box) => {
    const m = /^radial-gradient\((.*)\)$/.exec(image);
    if (!m) return null;
    const parts = splitTop(m[1]);
    const shape = /^(?:ellipse\s+)?(-?[\d.]+)px\s+(-?[\d.]+)px\s+at\s+(-?[\d.]+)(%|px)\s+(-?[\d.]+)(%|px)$/.exec(parts[0]);
    if (!shape) return null;
    const place = (v, unit, size) => (unit === "%" ? (+v / 100) * size : +v);
    const stops = parts.slice(1).map((p) => {
      const at = /\s(-?[\d.]+)%$/.exec(p);
      return { colour: resolve(at ? p.slice(0, at.index) : p), at: at ? +at[1] / 100 : null };
    });
    if (stops.length < 2 || stops.some((s) => !s.colour)) return null;
    if (stops[0].at === null) stops[0].at = 0;
    if (stops[stops.length - 1].at === null) stops[stops.length - 1].at = 1;
    for (let i = 1; i < stops.length - 1; i++) if (stops[i].at === null) stops[i].at = (stops[i - 1].at + stops[i + 1].at) / 2;
    return {
      rx: +shape[1], ry: +shape[2], stops,
      cx: box.left + place(shape[3], shape[4], box.width), cy: box.top + place(shape[5], shape[6], box.height),
    };
  };
  // The colour of a radial gradient where it is strongest under a text: at the
  // point of the text's box nearest to its centre (stops mixed with their
  // alpha premultiplied, as gradients are drawn).
  const radialAt = (g, rect) => {
    const x = Math.min(Math.max(g.cx, rect.left), rect.right);
    const y = Math.min(Math.max(g.cy, rect.top), rect.bottom);
    const d = Math.hypot((x - g.cx) / g.rx, (y - g.cy) / g.ry);
    const { stops } = g;
    if (d <= stops[0].at) return stops[0].colour;
    for (let i = 1; i < stops.length; i++) {
      if (d > stops[i].at) continue;
      const a = stops[i - 1].colour, b = stops[i].colour;
      const t = (d - stops[i - 1].at) / Math.max(stops[i].at - stops[i - 1].at, 1e-9);
      const alpha = a[3] + (b[3] - a[3]) * t;
      if (alpha <= 0) return [0, 0, 0, 0];
      return [0, 1, 2].map((k) => (a[k] * a[3] + (b[k] * b[3] - a[k] * a[3]) * t) / alpha).concat(alpha);
    }
    return stops[stops.length - 1].colour;
  };
  // The layers of one element's background, bottom first: its background
  // colour, then its gradients (the first listed on top). Layers drawn at a
  // size of their own (the selector's arrow) are marks, not the ground of a
  // text.
  const layersCache = new Map();
  const layersOf = (el) => {
    if (layersCache.has(el)) return layersCache.get(el);
    const style = getComputedStyle(el);
    const layers = [{ colours: [parse(style.backgroundColor) || [0, 0, 0, 0]] }];
    const sizes = splitTop(style.backgroundSize);
    const images = splitTop(style.backgroundImage);
    for (let k = images.length - 1; k >= 0; k--) {
      const image = images[k];
      const size = sizes[k % sizes.length];
      if (!/gradient\(/.test(image) || !["auto", "auto auto", "cover"].includes(size)) continue;
      const radial = radialGeometry(image, el.getBoundingClientRect());
      if (radial) { layers.push({ radial }); continue; }
      // Any other gradient: the text may stand on any of its stops.
      const colours = gradientStops(image.replace(/^(repeating-)?(radial|conic)-gradient/, "linear-gradient")).filter((c) => c);
      if (colours.length) layers.push({ colours });
    }
    layersCache.set(el, layers);
    return layers;
  };
  // The backgrounds one element lays under a text in the box rect, one list
  // of colours (bottom first) for each choice of gradient stop.
  const fills = (el, rect) => {
    let alternatives = [[]];
    for (const layer of layersOf(el)) {
      const colours = layer.radial ? [radialAt(layer.radial, rect)] : layer.colours;
      alternatives = alternatives.flatMap((list) => colours.map((c) => list.concat([c])));
    }
    return alternatives;
  };
  // Every pair (background, text) that the text may be painted as: the
  // backgrounds of its ancestors laid over each other, each element's group
  // faded by its opacity.
  const paints = (chain, i, below, text, rect) => {
    if (i === chain.length) return [[below, over(text, below)]];
    const opacity = +getComputedStyle(chain[i]).opacity;
    const out = [];
    for (const layers of fills(chain[i], rect)) {
      let inner = below;
      for (const layer of layers) inner = over(layer, inner);
      for (const [bg, fg] of paints(chain, i + 1, inner, text, rect)) {
        out.push([over([...bg.slice(0, 3), opacity], below), over([...fg.slice(0, 3), opacity], below)]);
      }
    }
    return out;
  };
  // Texts exempt from the measure: the brand mark is a logotype, and a disabled
  // control (with its label) is inactive: WCAG asks no contrast of either.
  const exempt = (el) => el.closest(".brand-mark, :disabled") ||
    (el.closest("label") && el.closest("label").control && el.closest("label").control.disabled);
  const shown = (el) => {
    const rects = el.getClientRects();
    return rects.length > 0 && [...rects].some((r) => r.width > 0 && r.height > 0) &&
      getComputedStyle(el).visibility === "visible";
  };
  // The colour of a field's placeholder. The web view computes no style for
  // ::placeholder (it answers with the field's own colour), so the last
  // placeholder rule of the style sheet that matches the field is resolved
  // in the field's place; without one, the engine's answer stands.
  const placeholderColour = (el) => {
    let colour = null;
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (!rule.selectorText || !rule.style.color) continue;
        for (const selector of rule.selectorText.split(",")) {
          const m = /^(.*)::placeholder$/.exec(selector.trim());
          if (m && el.matches(m[1] || "*")) colour = rule.style.color;
        }
      }
    }
    if (!colour) return getComputedStyle(el, "::placeholder").color;
    const stand = document.createElement("span");
    stand.style.color = colour;
    el.parentElement.appendChild(stand);
    const resolved = getComputedStyle(stand).color;
    stand.remove();
    return resolved;
  };
  // The visible texts: text nodes with a box, and what form controls show (the
  // chosen option of a selector, a field's value or else its placeholder).
  const visibleTexts = (scope) => {
    const out = [];
    const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!node.textContent.trim() || !el || el.closest("script, style, select, option, optgroup, textarea")) continue;
      range.selectNodeContents(node);
      if (![...range.getClientRects()].some((r) => r.width > 0 && r.height > 0)) continue;
      if (getComputedStyle(el).visibility !== "visible") continue;
      out.push({ el, text: node.textContent.trim(), color: getComputedStyle(el).color, rect: range.getBoundingClientRect() });
    }
    for (const el of scope.querySelectorAll("select, input:not([type]), input[type=text], input[type=number], textarea")) {
      if (!shown(el)) continue;
      const rect = el.getBoundingClientRect();
      if (el.tagName === "SELECT") {
        const chosen = el.options[el.selectedIndex];
        if (chosen && chosen.textContent.trim()) out.push({ el, rect, text: chosen.textContent.trim(), color: getComputedStyle(el).color });
      } else if (el.value) {
        out.push({ el, rect, text: el.value, color: getComputedStyle(el).color });
      } else if (el.placeholder) {
        out.push({ el, rect, text: el.placeholder + " (placeholder)", color: placeholderColour(el) });
      }
    }
    return out.filter((t) => !exempt(t.el));
  };
  const textName = (t, tab, state) => {
    const classes = (el) => [...el.classList].filter((c) => c !== "qa-hover");
    const own = t.el.id ? "#" + t.el.id : [t.el.tagName.toLowerCase(), ...classes(t.el)].join(".");
    const tr = t.el.closest("tr");
    const row = tr && tr.closest("tbody") ? " in " + (classes(tr).length ? ["tr", ...classes(tr)].join(".") : "a plain row") : "";
    const panel = t.el.parentElement && t.el.parentElement.id && !t.el.id ? " in #" + t.el.parentElement.id : "";
    return tab + ": " + JSON.stringify(t.text.slice(0, 40)) + " in " + own + panel + row + (state ? " " + state : "");
  };
  const textFailures = {};
  const textWorst = {};
  let measured = 0;
  const rowsMeasured = new Set();
  const measure = (tab, state, look, scope = document.body) => {
    layersCache.clear();
    for (const t of visibleTexts(scope)) {
      const style = getComputedStyle(t.el);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && +style.fontWeight >= 700);
      const text = parse(t.color);
      const chain = [];
      for (let e = t.el; e; e = e.parentElement) chain.unshift(e);
      let least = Infinity;
      for (const [bg, fg] of paints(chain, 0, [255, 255, 255, 1], text || [0, 0, 0, 0], t.rect)) least = Math.min(least, ratio(fg, bg));
      const shownRatio = Math.floor(least * 100) / 100;
      measured++;
      const body = t.el.closest("tbody[id]");
      if (body) rowsMeasured.add(body.id + " " + ([...t.el.closest("tr").classList].filter((c) => c !== "qa-hover").join(" ") || "plain"));
      const key = textName(t, tab, state);
      if (!(key in textWorst) || least < textWorst[key].exact) textWorst[key] = { exact: least, ratio: shownRatio, theme: look };
      if (least < (large ? 3 : 4.5)) {
        const f = textFailures[key] || (textFailures[key] = { name: "text " + key, least: large ? 3 : 4.5, color: {}, looks: {} });
        f.looks[look] = shownRatio;
        f.color[look] = t.color;
      }
    }
  };
  const settle = () => {
    void document.body.offsetWidth;
    for (const a of document.getAnimations()) a.finish();
  };
  const measureBoth = (tab, look, scope = document.body) => {
    settle();
    measure(tab, "", look, scope);
    const hoverable = [...scope.querySelectorAll("*")];
    for (const el of hoverable) el.classList.add("qa-hover");
    settle();
    measure(tab, "hovered", look, scope);
    for (const el of hoverable) el.classList.remove("qa-hover");
  };
  for (const appearance of ["dark", "light"]) {
    document.querySelector(`.appearance-segment[data-appearance="${appearance}"]`).click();
    for (const accent of ["gold", "forest", "ember", "slate", "purple", "coral", "aqua"]) {
      document.querySelector(`.theme-swatch[data-accent="${accent}"]`).click();
      const look = appearance + "/" + accent;
      if (root.dataset.appearance !== appearance || root.dataset.accent !== accent) failures.push({ name: "look not applied", look });
      for (const tab of ["shelf", "librarian", "loudness", "rename", "settings"]) {
        $("tab-" + tab).click();
        if (tab !== "rename") {
          measureBoth(tab, look);
          continue;
        }
        // The naming rules' sections in turn: the whole tab with the first,
        // the rules' card with the others.
        for (const [n, section] of [...document.querySelectorAll(".settings-tab")].entries()) {
          section.click();
          const first = document.querySelector(".settings-panel.active .rule-item");
          if (first) first.click();
          measureBoth(tab + " (" + section.textContent + ")", look, n === 0 ? document.body : section.closest(".card"));
        }
      }
    }
  }
  details.texts_measured = measured;
  for (const [id, kinds] of Object.entries(details.rows)) {
    for (const kind of kinds) {
      if (!rowsMeasured.has(id + " " + kind)) failures.push({ name: "no text measured in a " + kind + " row of #" + id });
    }
  }
  // A field's placeholder is measured in its own colour, not the field's.
  const filter = $("lib-filter");
  details.placeholder = [placeholderColour(filter), getComputedStyle(filter).color];
  details.text_lowest = Object.entries(textWorst).sort((a, b) => a[1].exact - b[1].exact).slice(0, 8)
    .map(([key, { ratio: r, theme }]) => [key, r, theme]);
  for (const f of Object.values(textFailures)) failures.push(f);
  document.querySelector(`.appearance-segment[data-appearance="${FIX.appearance}"]`).click();
  document.querySelector(`.theme-swatch[data-accent="${FIX.accent}"]`).click();
}
probe.remove();

// Back to the stored theme, the Librarian tab with the selector in view.
root.setAttribute("data-appearance", FIX.appearance);
root.setAttribute("data-accent", FIX.accent);
$("tab-librarian").click();
const select = $("lib-style-select");
const house = [...select.options].find((o) => o.textContent === "House");
if (house) select.value = house.value; else failures.push({ name: "no House style" });
select.scrollIntoView({ block: "center" });
await new Promise((r) => setTimeout(r, 300));
const box = select.getBoundingClientRect();
details.select = [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
details.chosen = select.options[select.selectedIndex] ? select.options[select.selectedIndex].textContent : null;
return { failures, details };
