// The record web application, no framework. It keeps the state, renders
// with DOM calls only (text from the server is always set as text, never
// parsed as markup) and routes on the location hash. The dock, where the
// page says what it has to say, is a module of its own; the build packs both
// into the one script the server serves.
import { createDock } from "./dock.js";

const KEY = "wendro-key";
const UNREACHABLE = "Could not reach Wendro. Check that it is still running.";
const REFUSED = "Your key was not accepted. Paste it again.";
const SIGNIN_TEXT =
  "Paste your key to see what Wendro did. On a team server, use a person's key or the admin key.";
const NOT_FOUND = "This page does not exist. Go to the overview.";
const DISCARD = "Discard unsaved changes to the configuration?";

const state = { phase: "loading", me: null, message: "", days: 30, person: "", people: [], attention: [] };
let page = null; // { leave(): void, veto(): boolean, path: string, periodChanged(): void }
let currentHash = "";

// ---- figures ----

export function formatDuration(ms) {
  if (typeof ms !== "number" || !isFinite(ms)) return "";
  if (ms < 1000) return `${Math.floor(ms)} ms`;
  if (ms < 10000) return `${(Math.floor(ms / 100) / 10).toFixed(1)} s`;
  if (ms < 60000) return `${Math.floor(ms / 1000)} s`;
  const total = Math.floor(ms / 1000);
  return `${Math.floor(total / 60)} min ${total % 60} s`;
}

export function formatCount(n) {
  if (typeof n !== "number" || !isFinite(n)) return "";
  const units = [
    [1e9, "B"],
    [1e6, "M"],
    [1e3, "k"],
  ];
  const sign = n < 0 ? "-" : "";
  const a = Math.abs(n);
  for (let i = 0; i < units.length; i++) {
    const [size, unit] = units[i];
    if (a < size) continue;
    const v = a / size;
    let text = v < 10 ? (Math.floor(v * 10) / 10).toFixed(1).replace(/\.0$/, "") : String(Math.floor(v));
    if (unit !== "B" && Number(text) >= 1000) {
      const [bigger, bigUnit] = units[i - 1];
      text = (Math.floor((a / bigger) * 10) / 10).toFixed(1).replace(/\.0$/, "");
      return sign + text + bigUnit;
    }
    return sign + text + unit;
  }
  return sign + String(Math.round(a));
}

export function formatMoney(x) {
  if (typeof x !== "number" || !isFinite(x) || x === 0) return "$0";
  const a = Math.abs(x);
  const digits = a < 0.01 ? 4 : a < 1 ? 3 : 2;
  return (x < 0 ? "-$" : "$") + a.toFixed(digits);
}

function formatDate(text) {
  if (!text) return "";
  const d = new Date(text);
  return isNaN(d) ? String(text) : d.toLocaleString();
}

function formatDay(text) {
  if (!text) return "";
  const d = new Date(text + "T00:00:00");
  return isNaN(d) ? String(text) : d.toLocaleDateString();
}

// A date inside a sentence: it breaks only where it has a space, never
// inside a number.
function dateIn(text, format = formatDate) {
  return h("span", { class: "when" }, format(text));
}

// A name made of words joined by dots or underscores ("tool.before"), or by
// other `joints`: it breaks after a joint, never inside a word.
function nameText(text, joints = /(?<=[._])/) {
  const parts = String(text ?? "").split(joints);
  return parts.flatMap((p, i) => (i ? [h("wbr"), p] : [p]));
}

// A count with its noun: "1 session", "2 sessions".
function counted(n, one, many = `${one}s`) {
  return `${formatCount(n)} ${n === 1 ? one : many}`;
}

// A lesson's scope in words, as the filter names it.
function scopeWords(scope) {
  return String(scope || "").replace(/_/g, " ");
}

// A message as the end of a sentence: with its full stop.
function sentence(text) {
  const t = String(text || "").trim();
  return /[.!?]$/.test(t) ? t : `${t}.`;
}

// ---- DOM ----

function h(tag, props, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "class") el.className = v;
      else if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
      else if (k === "value") el.value = v;
      else if (k === "checked" || k === "disabled" || k === "selected") el[k] = !!v;
      else el.setAttribute(k, v === true ? "" : String(v));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

function clear(el) {
  el.replaceChildren();
  return el;
}

// A table that may be wider than a phone scrolls inside its own box.
function tableBox(table) {
  return h("div", { class: "table-box" }, table);
}

// Text for screen readers only, such as the heading of a column of buttons.
function hidden(text) {
  return h("span", { class: "visually-hidden" }, text);
}

function errorBox(message) {
  return h("p", { class: "error", role: "alert" }, message);
}

function guideLink(term, text) {
  return h("a", { href: `#/guide/${term}`, title: "How it works" }, text);
}

// ---- the request function ----

class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function storedKey() {
  return sessionStorage.getItem(KEY) || "";
}

function queryString(query) {
  const parts = [];
  for (const [k, v] of Object.entries(query || {})) {
    if (v === undefined || v === null || v === "") continue;
    parts.push(`${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  }
  return parts.length ? "?" + parts.join("&") : "";
}

function seg(text) {
  return encodeURIComponent(String(text));
}

// How long a call may take before the page gives up on it: most answer at
// once; the ones that reach other servers or models are given longer.
const WAIT = { short: 15000, config: 60000, models: 30000, team: 5000, import: 15 * 60000 };

// What a call that timed out says; one that asked for a change may still have made it.
export function noAnswerText(ms, method = "GET") {
  const seconds = Math.round(ms / 1000);
  const span = seconds >= 120 && seconds % 60 === 0 ? `${seconds / 60} minutes` : `${seconds} seconds`;
  const more = method === "GET" ? "" : " Once it answers, reload the page to see what was done.";
  return `No answer came from Wendro within ${span}. Check that it is still running.${more}`;
}

let callsMade = 0; // how many calls the page has sent

// One call: its answer read within the call's time (`timeout`, in ms) as
// JSON, or as a blob with `as: "blob"`. `key` sends another key than the
// stored one, and a 401 for it is only reported, not acted on.
async function send(method, path, { query, body, timeout = WAIT.short, as = "json", key } = {}) {
  callsMade += 1;
  const headers = { Authorization: `Bearer ${key === undefined ? storedKey() : key}` };
  const stop = new AbortController();
  const init = { method, headers, cache: "no-store", signal: stop.signal };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const timer = setTimeout(() => stop.abort(), timeout);
  const lost = () => new ApiError(0, stop.signal.aborted ? noAnswerText(timeout, method) : UNREACHABLE);
  try {
    let response;
    try {
      response = await fetch(path + queryString(query), init);
    } catch {
      throw lost();
    }
    if (response.status === 401) {
      if (key === undefined) {
        sessionStorage.removeItem(KEY);
        showSignin(REFUSED);
      }
      throw new ApiError(401, "Your key was not accepted.");
    }
    if (response.status < 200 || response.status > 299) {
      let message = "";
      try {
        const data = await response.json();
        if (data && typeof data.error === "string" && data.error) message = data.error;
      } catch {
        if (stop.signal.aborted) throw lost();
      }
      throw new ApiError(response.status, message || `Something went wrong (${response.status}).`);
    }
    let data = null;
    try {
      if (as === "blob") data = await response.blob();
      else if (response.status !== 204) data = await response.json();
    } catch {
      if (stop.signal.aborted || as === "blob") throw lost();
    }
    return { response, data };
  } finally {
    clearTimeout(timer);
  }
}

async function api(method, path, options) {
  return (await send(method, path, options)).data;
}

function period() {
  return { days: state.days, person: state.person };
}

// ---- where things are said ----

// The dock (dock.js): a band of its own at the foot of the window for what
// the page says of itself. Its rules stand at the head of its file.
const dockApi = createDock({
  h,
  clear,
  focusables,
  makerOf: (id) => [...document.querySelectorAll("#app button")].find((b) => identityOf(b) === id && !b.disabled) || null,
  afterMaker: (maker) => {
    const all = focusables(appRoot());
    return all[all.indexOf(maker) + 1] || null;
  },
  personScrollsUntil: () => personScrolls,
  recorded: () => recorded,
});
const dock = dockApi.element;
document.body.append(dock, dockApi.said);
// Room below the page for the band, and for keeping a row still when what a
// reload brought above it must be scrolled out of the way (`stillRoom`).
const floor = h("div", { id: "floor", "aria-hidden": "true" });
document.body.insertBefore(floor, dock);
let stillRoom = 0;
function setFloor() {
  floor.style.height = `calc(var(--dock) + ${stillRoom}px)`;
}
// A new page starts with no room kept for stillness.
function resetFloor() {
  stillRoom = 0;
  setFloor();
}
const { statusArea, dropStatuses, sayWaiting, sayInShell } = dockApi;

// Says at once, where an action's result will appear, that it is under way.
function working(el, text) {
  return clear(el).append(h("p", { class: "muted working", title: text }, text));
}

// ---- where the person aimed ----

// A pointer click acts on the control under the pointer, unless in the
// moment before it (AIM_MS, the time a person needs to see a change) another
// control stood at that point, under the pointer, and the page moved it
// away: then the person aimed at that other one, and the click does nothing
// and says so; the very next click acts. A control drawn where nothing
// clickable stood acts at once, however new it is.
//
// The page keeps what stood where (frames of the controls' boxes) and where
// a mouse went (its trail), both in the person's own coordinates: a scroll
// the person makes (wheel, keys, finger, scroll bar) moves nothing in them;
// any other (a row kept still, a page grown shorter, a program's) moves what
// it scrolls. The dock's controls stand in the window, whatever scrolls the
// page, and are kept in coordinates of their own, which only the page's
// scroll of the band moves (`controlsNow`). A click that no mouse came to (a
// touch, a pen without hover, a click a program made) counts as aimed at its
// point through the whole moment. A new page forgets what the last one had.
export const AIM_MS = 400;
const CONTROLS = "#app button, #app a[href], #dock button";
// What a button or link stands for: its target (the item it acts on, by id,
// never by a name) and what it does. A redraw that puts the same control in
// the same place has not moved it.
function controlId(el) {
  const text = (el.textContent || "").trim();
  if (el.dataset.target !== undefined) return `${el.tagName} ${el.dataset.target} ${text}`;
  const card = el.closest("[data-card]");
  if (card) return `${el.tagName} ${card.className} ${card.dataset.card} ${text}`;
  const where = dock.contains(el) ? "dock" : pagePath;
  return `${el.tagName} ${where} ${el.getAttribute("href") || ""} ${el.getAttribute("name") || accessibleName(el)}`;
}
let pagePath = ""; // the page shown, for telling its controls from another page's
let frames = []; // { at, boxes: [{ id, space, x0, y0, x1, y1 }], n }, oldest first
let trail = []; // { at, page, window, band, n } of a mouse: where it was in each space
let mouseAt = null; // where the mouse is in the window, while it is a mouse
const shift = { x: 0, y: 0 }; // how far the page has scrolled that the person did not
const scrolled = { x: scrollX, y: scrollY }; // the scroll already counted
let lookAhead = false; // a change waits to be looked at
let changedAt = 0; // when that change came

// Closer than a person can tell apart: a redraw's rounding moves nothing.
const near = (a, b) => Math.abs(a - b) < 2;
// Counts the scroll since the last count as the person's, when their wheel,
// keys, finger or scroll bar were at work just before, or else as the
// page's (a row kept still, a page opened, a page grown shorter under its
// scroll, the browser's own): only what the person did moves nothing.
let personScrolls = 0; // until when a scroll is the person's
// The browser scrolls for a wheel or a finger before the page hears of it:
// a scroll counted as the page's for want of the person's input may turn
// out to be the person's once that input comes, made before the scroll was
// counted. Each such count, with the frames and trail points recorded
// after it (`recorded` numbers them), until an input claims it or it is
// too old to matter.
let unclaimed = []; // { at, dx, dy, n }
let recorded = 0;
function countScroll(byPage) {
  const dx = scrollX - scrolled.x;
  const dy = scrollY - scrolled.y;
  if (!dx && !dy) return;
  const now = performance.now();
  if (byPage || now > personScrolls) {
    shift.x += dx;
    shift.y += dy;
    if (!byPage) unclaimed.push({ at: now, dx, dy, n: recorded });
  }
  scrolled.x = scrollX;
  scrolled.y = scrollY;
}
// The person's wheel or finger, made at `t`: what was counted as the
// page's scroll since was theirs, and moved nothing in their coordinates.
function claimScrolls(t) {
  const now = performance.now();
  const keep = [];
  for (const s of unclaimed) {
    if (s.at < t) {
      if (now - s.at < AIM_MS + 5000) keep.push(s);
      continue;
    }
    shift.x -= s.dx;
    shift.y -= s.dy;
    // What was recorded since in the person's coordinates had the scroll
    // taken off it.
    for (const f of frames)
      if (f.n > s.n) for (const b of f.boxes) if (b.space === "page") ((b.x0 += s.dx), (b.x1 += s.dx), (b.y0 += s.dy), (b.y1 += s.dy));
    for (const p of trail) if (p.n > s.n) ((p.page.x += s.dx), (p.page.y += s.dy));
  }
  unclaimed = keep;
  dockApi.claim(t, AIM_MS + 5000, (n, d) => {
    for (const f of frames) if (f.n > n) for (const b of f.boxes) if (b.space === "band") ((b.y0 += d), (b.y1 += d));
    for (const p of trail) if (p.n > n) p.band.y += d;
  });
}
for (const kind of ["wheel", "touchmove", "keydown", "pointerdown"])
  document.addEventListener(
    kind,
    (ev) => {
      // A scroll bar: a press outside the page's own width or height, or
      // beside the band's notes.
      if (kind === "pointerdown" && !(ev.clientX >= document.documentElement.clientWidth || ev.clientY >= document.documentElement.clientHeight || dockApi.onScrollBar(ev))) return;
      countScroll(false);
      dockApi.count(false);
      // A key or a press on the scroll bar scrolls after its event; a wheel
      // or a finger may already have.
      if (kind === "wheel" || kind === "touchmove") claimScrolls(ev.timeStamp);
      personScrolls = performance.now() + 600;
    },
    { capture: true, passive: true },
  );
const personal = (x, y) => (countScroll(false), { x: x + scrollX - shift.x, y: y + scrollY - shift.y });
// Scrolls the page on its own account: what it scrolls has moved.
function pageScroll(x, y) {
  countScroll(false);
  window.scrollTo(x, y);
  countScroll(true);
}

// Each control in view, by what it stands for, where it stands. What lies
// behind the dock's band cannot be seen and is not counted (an empty band
// hides nothing), nor is a note scrolled out of the band's view. The dock's
// controls stand in the window, not on the page, so no scroll of the page
// moves them: a note's in the band's own coordinates (`band`, which only the
// page's scroll of the band moves), the dock's other controls in the window's.
const spaceOf = dockApi.spaceOf;
function pointIn(space, x, y) {
  if (space === "page") return personal(x, y);
  if (space === "window") return { x, y };
  return { x, y: dockApi.bandY(y) };
}
function controlsNow() {
  const foot = dockApi.foot();
  const band = dockApi.box.getBoundingClientRect();
  const boxes = [];
  for (const el of document.querySelectorAll(CONTROLS)) {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height) continue;
    const space = spaceOf(el);
    const top = space === "band" ? Math.max(r.top, band.top) : r.top;
    const bottom = space === "band" ? Math.min(r.bottom, band.bottom) : space === "page" ? Math.min(r.bottom, foot) : r.bottom;
    if (bottom <= top) continue;
    const a = pointIn(space, r.left, top);
    const b = pointIn(space, r.right, bottom);
    boxes.push({ id: controlId(el), space, x0: a.x, y0: a.y, x1: b.x, y1: b.y });
  }
  return boxes;
}
function sameBoxes(a, b) {
  if (a.length !== b.length) return false;
  return a.every((p, i) => p.id === b[i].id && p.space === b[i].space && near(p.x0, b[i].x0) && near(p.y0, b[i].y0) && near(p.x1, b[i].x1) && near(p.y1, b[i].y1));
}
// Keeps what is older than the moment only as far as a late event may need it.
function forget(list, now) {
  const from = now - AIM_MS - 5000;
  let i = 0;
  while (i + 1 < list.length && list[i + 1].at <= from) i++;
  return i ? list.slice(i) : list;
}
// What stands where now, from now on. An event that finds a change not yet
// looked at (`before`, its time) was dispatched to the changed page, so
// what it found stood by then; but never from before the change itself:
// an event made while the page was still drawing waited for it.
function look(before = Infinity) {
  const since = lookAhead ? changedAt : 0;
  lookAhead = false;
  const boxes = controlsNow();
  const now = performance.now();
  const last = frames[frames.length - 1];
  if (!last || !sameBoxes(last.boxes, boxes)) frames.push({ at: Math.max(last ? last.at : 0, since, Math.min(now, before)), boxes, n: ++recorded });
  frames = forget(frames, now);
  trail = forget(trail, now);
}
// Before the screen next shows the page, and from then on. Not from the
// animation frame's own time: that is when the frame began, which may be
// long before the change it shows (a redraw that took a while).
function lookSoon() {
  if (lookAhead) return;
  lookAhead = true;
  changedAt = performance.now();
  requestAnimationFrame(() => look());
}
// A new page: what the last one had is not what the person aims at now.
// The band stays as it was, and so does where its notes stood.
function forgetFrames() {
  frames = frames.map((f) => ({ ...f, boxes: f.boxes.filter((b) => b.space === "band") }));
  look();
}

const inside = (p, b, margin = 0) => p.x >= b.x0 - margin && p.x <= b.x1 + margin && p.y >= b.y0 - margin && p.y <= b.y1 + margin;
// How far from a control a mouse that heads for it may still be.
const HEADING_PX = 24;
// Whether a mouse was on `box` just before `at`; when the trail does not
// reach back that far, it may have been. A trail point is where the mouse
// was in each space (`page`, `window`, `band`).
function mouseOn(box, at) {
  for (let i = trail.length - 1; i >= 0; i--) if (trail[i].at < at) return inside(trail[i][box.space], box, HEADING_PX);
  return true;
}
// A point of the mouse's trail, at `at`, where it is now in every space.
function trailPoint(at) {
  const [x, y] = [mouseAt.x, mouseAt.y];
  return { at, page: pointIn("page", x, y), window: { x, y }, band: pointIn("band", x, y), n: ++recorded };
}

// The control that the click at (x, y) in the window, pressed at `t` on the
// control `id` (null: on none), was aimed at instead, or null: one that
// stood at that point in the moment before the click, under the pointer
// when the page moved it away.
function aimedElsewhere(x, y, t, id) {
  look(t);
  const q = personal(x, y);
  const from = t - AIM_MS;
  // A mouse that came to the point leaves its trail there.
  const last = trail[trail.length - 1];
  const traced = !!last && Math.abs(last.page.x - q.x) < 4 && Math.abs(last.page.y - q.y) < 4;
  for (let i = 0; i + 1 < frames.length; i++) {
    const end = frames[i + 1].at;
    if (end < from) continue;
    const other = frames[i].boxes.find((b) => b.id !== id && inside(b.space === "page" ? q : pointIn(b.space, x, y), b));
    if (other && (!traced || mouseOn(other, end))) return other;
  }
  return null;
}

// Where the pointer was last seen, for keeping what is under it still, and
// the trail of a mouse.
let pointer = null;
for (const kind of ["pointermove", "pointerdown", "click"])
  document.addEventListener(
    kind,
    (ev) => {
      if (kind === "click" && ev.detail === 0) return;
      pointer = { x: ev.clientX, y: ev.clientY };
      if (kind === "click") return;
      mouseAt = ev.pointerType === "mouse" ? { x: ev.clientX, y: ev.clientY } : null;
      // What changed since the last look stood there before the mouse came.
      if (lookAhead || scrollX !== scrolled.x || scrollY !== scrolled.y) look(ev.timeStamp);
      if (mouseAt) trail.push(trailPoint(ev.timeStamp));
      if (trail.length > 1000) trail = forget(trail, performance.now());
    },
    { capture: true, passive: true },
  );
// A scroll the person makes moves the mouse over the page; one the page
// makes moves the page under it.
document.addEventListener(
  "scroll",
  (ev) => {
    if (mouseAt) trail.push(trailPoint(ev.timeStamp));
    lookSoon();
  },
  { capture: true, passive: true },
);
new MutationObserver(lookSoon).observe(document.getElementById("app"), { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ["class", "style", "hidden", "disabled"] });
new MutationObserver(lookSoon).observe(dock, { childList: true, subtree: true, characterData: true });
new ResizeObserver(lookSoon).observe(document.documentElement);
window.addEventListener("resize", lookSoon);
document.fonts.addEventListener("loadingdone", lookSoon);

// When the person pressed: a form sent by a click or by Enter was sent when
// that click or key came, however long the page took to get to it.
let lastInputAt = 0;
for (const kind of ["click", "keydown"]) document.addEventListener(kind, (ev) => (lastInputAt = ev.timeStamp), { capture: true, passive: true });
const pressedAt = (ev) => (!ev ? performance.now() : ev.type === "submit" ? lastInputAt || ev.timeStamp : ev.timeStamp);

// What a refused press would have done, in the words of its button.
const DONE_WORDS = {
  Revoke: "revoked", Remove: "removed", Delete: "deleted", Retire: "retired", Erase: "erased", Restore: "restored",
  Add: "added", Flag: "flagged", Save: "saved", "New key": "made", Update: "started",
};
function movedText(control) {
  const text = (control.textContent || "").trim();
  const verb = Object.keys(DONE_WORDS).find((w) => text === w || text.startsWith(`${w} `));
  const list = control.closest("[data-list]") ? "list" : "page";
  if (control.tagName === "A") return `The ${list} moved; the link was not followed. Click again.`;
  return `The ${list} moved; nothing was ${verb ? DONE_WORDS[verb] : "done"}. Click again.`;
}
const LEFT_TEXT = "The page moved; what you aimed at is no longer there. Nothing was done.";
// A note of the band moved away from under the pointer: what stands there now
// is another note's, so a click again would not do what was aimed at.
const NOTES_MOVED = "The notes moved; nothing was done. Look for the note you aimed at.";
// The band came over what was aimed at on the page (an empty band covers
// nothing): the page scrolls it above the band.
const NOTE_CAME = "A note came over what you aimed at; nothing was done. Scroll the page to bring it above the notes.";

function accessibleName(el) {
  return el ? (el.getAttribute("aria-label") || el.textContent || "").trim() : "";
}

// Every pointer click passes here first. A key's press has no pointer: the
// focus shows what it acts on.
let spared = null; // the control whose next click acts, after it was refused once
window.addEventListener(
  "click",
  (ev) => {
    if (ev.detail === 0 || ev.button !== 0) return;
    const target = ev.target instanceof Element ? ev.target : null;
    const control = target ? target.closest(CONTROLS) : null;
    const id = control ? controlId(control) : null;
    const again = spared !== null && spared === id;
    spared = null;
    const aimed = again ? null : aimedElsewhere(ev.clientX, ev.clientY, ev.timeStamp, id);
    if (!aimed) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    if (aimed.space === "band") return sayWaiting(NOTES_MOVED);
    if (dock.contains(target)) return sayWaiting(NOTE_CAME);
    if (!control) return sayWaiting(LEFT_TEXT);
    spared = id;
    sayWaiting(movedText(control));
  },
  true,
);

// ---- actions ----

// One action per intent. A press on the same action on the same target
// within a person's double-click time of the one that started it is the
// second half of a double click and is dropped, saying so, and so is a
// later one while that action still runs; a press on any other action or
// target, at any speed, acts, even while the first still runs. Each press
// is timed by its own event, not by when the page got to it.
// After an action made from the keyboard the focus stays on its button when
// that is harmless, else in its card, or, when the action took the card
// away, on the next item of its kind; never on to another item's button.
const DOUBLE_CLICK_MS = 500;
let running = 0; // actions whose calls are out
let destroying = 0; // destructive actions whose calls are out
let lastPress = null; // { id, at } of the last press that acted
const runningSince = new Map(); // id -> when the action that runs on it began

// What the person changes on the page (a box, a choice) makes the next press
// a new intent, however soon it comes. Only what they type or choose counts:
// a box that a redraw takes away may report a change as it goes.
document.addEventListener("input", () => (lastPress = null), true);

function action(run) {
  return async (ev) => {
    if (ev && ev.type === "submit") ev.preventDefault();
    let button = ev && ev.currentTarget instanceof HTMLElement ? ev.currentTarget : null;
    if (button instanceof HTMLFormElement) button = ev.submitter || button.querySelector('button[type="submit"]');
    const id = button ? controlId(button) : "";
    const name = accessibleName(button);
    const at = pressedAt(ev);
    if (lastPress && lastPress.id === id && at - lastPress.at < DOUBLE_CLICK_MS && at >= lastPress.at)
      return sayWaiting(`Already done: ${name}.`);
    // A press made before the action began (the page was busy) is not one
    // made while it ran.
    if (runningSince.has(id) && at >= runningSince.get(id)) return sayWaiting(`Still running: ${name}. Try again when it ends.`);
    lastPress = { id, at };
    sayWaiting("");
    const calls = callsMade;
    const focused = button !== null && document.activeElement === button;
    const destructive = !!(button && button.classList.contains("danger"));
    const place = button ? placeOf(button) : null;
    running += 1;
    if (destructive) destroying += 1;
    const began = performance.now();
    runningSince.set(id, began);
    if (button) button.setAttribute("aria-busy", "true");
    try {
      await run(ev, button);
    } finally {
      if (button) button.removeAttribute("aria-busy");
      if (runningSince.get(id) === began) runningSince.delete(id);
      running -= 1;
      if (destructive) destroying -= 1;
      // An action that asked nothing of the server (a question answered No,
      // an empty box) leaves the next press free.
      if (callsMade === calls && lastPress && lastPress.id === id) lastPress = null;
      if (focused) keepFocusNear(place, destructive);
    }
  };
}

// Where an element stands among its kind: its card, the cards of the same
// kind after and before it in its list, and the heading above them.
function placeOf(el) {
  const card = el.closest("[data-card]");
  const list = el.closest("[data-list]");
  let after = [];
  let before = [];
  if (card && list) {
    const same = [...list.querySelectorAll("[data-card]")].filter((c) => c.className === card.className);
    const i = same.indexOf(card);
    after = same.slice(i + 1).map((c) => c.dataset.card);
    before = same.slice(0, i).reverse().map((c) => c.dataset.card);
  }
  const headings = [...document.querySelectorAll("main h1, main h2")].filter((x) => x.compareDocumentPosition(card || el) & Node.DOCUMENT_POSITION_FOLLOWING);
  const heading = headings.length ? headings[headings.length - 1].textContent : null;
  return { id: identityOf(el), card: card ? card.dataset.card : null, kind: card ? card.className : null, after, before, heading };
}
const cardOf = (id, kind) => [...document.querySelectorAll("[data-card]")].find((c) => c.dataset.card === id && (kind === undefined || c.className === kind));
function focusOn(el) {
  if (!el.hasAttribute("tabindex") && !el.matches(FOCUSABLE)) el.setAttribute("tabindex", "-1");
  el.focus({ preventScroll: true });
}
// When the element that had the focus is gone: its card, or, when that is
// gone too (or when a destructive action took it away), the next item of its
// kind, the one before, the heading of their list. `any` lets the card of
// the same item in another list do (a restored entry).
function focusAfter(place, any) {
  const card = place.card !== null ? cardOf(place.card, place.kind) || (any ? cardOf(place.card) : null) : null;
  if (card) return focusOn(card), true;
  for (const id of [...place.after, ...place.before]) {
    const other = cardOf(id, place.kind);
    if (other) return focusOn(other), true;
  }
  const heading = place.heading === null ? null : [...document.querySelectorAll("main h1, main h2")].find((x) => x.textContent === place.heading);
  if (heading) return focusOn(heading), true;
  return false;
}

// After a keyboard action: the focus stays where the redraw left it, unless
// that is the destructive button itself, which gives way to its card; when
// the action took away all that stood around it, the page's heading.
function keepFocusNear(place, destructive) {
  const now = document.activeElement;
  const still = now && now !== document.body && now.isConnected;
  if (still && !(destructive && now.matches("button") && identityOf(now) === place.id)) return;
  if (!destructive) {
    const again = [...document.querySelectorAll(CONTROLS)].find((b) => identityOf(b) === place.id && !b.disabled);
    if (again) return again.focus({ preventScroll: true });
  }
  if (focusAfter(place, !destructive)) return;
  const heading = document.querySelector("main h1");
  if (heading) focusOn(heading);
}

// ---- focus and stillness through a redraw ----

// A redraw replaces the element that has the focus; the focus goes to the
// element that stands for the same thing, else to the card it was in, else
// to the next item of its kind, so it never falls to the page's top nor onto
// a button the person did not choose. Nothing scrolls for it, and a box the
// person scrolled (a wide table on a phone) stays scrolled, so its buttons
// stay where they were. With `still`, what lies under the pointer stays
// where it is on the screen: rows that the new data brings above it push the
// page above up, not the rows below down.
const FOCUSABLE = "a[href], button, input, select, textarea, [tabindex]";

function focusables(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter((el) => !el.disabled && el.tabIndex >= 0);
}

// What an element that can have the focus stands for, kept by a redraw.
function identityOf(el) {
  if (el.matches("button, a[href]")) return controlId(el);
  const card = el.closest("[data-card]");
  const own = el.dataset.card !== undefined ? "card" : el.getAttribute("aria-label") || el.getAttribute("name") || el.id || el.textContent.trim();
  return `${el.tagName} ${card ? `${card.className} ${card.dataset.card}` : ""} ${own}`;
}

const SCROLLING = ".table-box, .rule-text";

// Names things so that the second of two of one name is told from the first.
function numbering() {
  const seen = new Map();
  return (name) => {
    const n = seen.get(name) || 0;
    seen.set(name, n + 1);
    return `${name} ${n}`;
  };
}

// The things in a container that a person may be looking at, each by what
// it stands for: buttons and links by theirs, rows by their first cell,
// cards by what they stand for.
function landmarks(container) {
  const out = [];
  const key = numbering();
  for (const el of container.querySelectorAll("button, a[href], tr, [data-card]")) {
    let name;
    if (el.dataset.card !== undefined) name = `card ${el.className} ${el.dataset.card}`;
    else if (el.tagName === "TR") name = `row ${el.cells.length ? el.cells[0].textContent : ""}`;
    else name = controlId(el);
    out.push([key(name), el]);
  }
  return out;
}

// What the person may be looking at, best first, each with where it stands:
// under the pointer the smallest first, then the nearest to it; without a
// pointer, from the first in the window on.
function anchorsOf(container) {
  const marks = [];
  for (const [name, el] of landmarks(container)) {
    const r = el.getBoundingClientRect();
    if (!r.height) continue;
    let score;
    if (pointer) score = pointer.y >= r.top && pointer.y <= r.bottom ? r.height : 1e6 + Math.min(Math.abs(pointer.y - r.top), Math.abs(pointer.y - r.bottom));
    else score = r.top >= 0 ? r.top : 1e6 - r.top;
    marks.push({ name, top: r.top, score });
  }
  return marks.sort((a, b) => a.score - b.score);
}

// Scrolls the page so that the best of `anchors` that the redraw kept stands
// where it stood; when the page is too short for that, the floor takes the room.
function keepStill(container, anchors) {
  const now = new Map(landmarks(container));
  const kept = anchors.find((a) => now.has(a.name));
  if (!kept) return;
  const delta = now.get(kept.name).getBoundingClientRect().top - kept.top;
  if (near(delta, 0)) return;
  const target = Math.max(0, scrollY + delta);
  // The page ends at the floor's foot.
  const short = innerHeight + target - (floor.getBoundingClientRect().bottom + scrollY);
  if (short > 0) ((stillRoom += short), setFloor());
  pageScroll(scrollX, target);
}

function redraw(container, draw, { still = false } = {}) {
  const had = document.activeElement;
  const place = had && had !== document.body && container.contains(had) ? placeOf(had) : null;
  const scrolled = [...container.querySelectorAll(SCROLLING)].map((el) => [el.scrollLeft, el.scrollTop]);
  // What stays still may lie outside the container (a list redrawn above a board).
  const around = mainEl && mainEl.contains(container) ? mainEl : container;
  const anchors = still ? anchorsOf(around) : null;
  draw();
  const boxes = container.querySelectorAll(SCROLLING);
  if (boxes.length === scrolled.length) boxes.forEach((el, i) => ([el.scrollLeft, el.scrollTop] = scrolled[i]));
  if (anchors) keepStill(around, anchors);
  if (!place) return;
  const now = document.activeElement;
  if (now && now !== document.body && now.isConnected) return;
  // A heading the page gave the focus to is found among the headings.
  const kin = had.matches("h1, h2") ? [...container.querySelectorAll("h1, h2")] : focusables(container);
  const same = kin.find((el) => identityOf(el) === place.id);
  if (same) return focusOn(same);
  // What a destructive action took away gives the focus to the next of its kind.
  if (!focusAfter(place, destroying === 0)) focusOn(container);
}
// A page's data: loads on demand, keeps only the newest load's answer and
// shows a failed load's message where the data would be.
function resource(target, loader, render) {
  // An action's button knows its list by this mark.
  target.dataset.list = "";
  let serial = 0;
  let alive = true;
  let running = null;
  const r = {
    data: undefined,
    // `still` keeps what is under the pointer where it is (a reload of data
    // the person is looking at), where a new choice of theirs redraws anew.
    async load({ quiet = false, still = false } = {}) {
      const mine = ++serial;
      if (!quiet && r.data === undefined) clear(target).append(h("p", { class: "muted" }, "Loading…"));
      const p = (async () => {
        try {
          const data = await loader();
          if (!alive || mine !== serial) return;
          r.data = data;
          redraw(target, () => render(clear(target), data), { still });
        } catch (e) {
          if (!alive || mine !== serial || e.status === 401) return;
          r.data = undefined;
          redraw(target, () => clear(target).append(errorBox(e.message)), { still });
        }
      })();
      running = p;
      await p;
      if (running === p) running = null;
    },
    get busy() {
      return running !== null;
    },
    stop() {
      alive = false;
    },
  };
  return r;
}

// ---- hash routes ----

function parseHash() {
  let raw = location.hash.replace(/^#/, "");
  if (!raw.startsWith("/")) raw = "/" + raw;
  const q = raw.indexOf("?");
  const path = q < 0 ? raw : raw.slice(0, q);
  const params = new URLSearchParams(q < 0 ? "" : raw.slice(q + 1));
  const parts = path.split("/").filter((p) => p !== "").map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return p;
    }
  });
  return { parts, params };
}

function setHashQuery(base, params) {
  const text = params.toString();
  const hash = "#" + base + (text ? "?" + text : "");
  history.replaceState(null, "", location.pathname + location.search + hash);
  currentHash = location.hash;
}

const isTeam = () => state.me && state.me.mode === "team";

function pageFor(parts) {
  const [a, b, c] = parts;
  const local = !isTeam();
  if (parts.length === 0) return overviewPage;
  if (c !== undefined) return null;
  if (a === "sessions") return b === undefined ? sessionsPage : (root) => sessionPage(root, b);
  if (a === "lessons") return b === undefined ? lessonsPage : b === "missed" ? missedPage : null;
  if (a === "guide") return (root) => guidePage(root, b);
  if (b !== undefined && !(a === "setup" && b === "import" && local)) return null;
  if (a === "setup" && b === "import") return importPage;
  if (a === "rules") return rulesPage;
  if (a === "people") return isTeam() && state.me.admin ? peoplePage : null;
  if (!local) return null;
  return { boards: boardsPage, health: healthPage, config: configPage, setup: setupPage }[a] || null;
}

// ---- shell: sign-in, header, navigation ----

const appRoot = () => document.getElementById("app");

function showSignin(message) {
  leavePage();
  // A key shown once is not left for whoever signs in next.
  dockApi.clearKeys();
  sayInShell(null);
  resetFloor();
  pagePath = "";
  forgetFrames();
  state.phase = "signin";
  state.me = null;
  state.message = message || "";
  const root = clear(appRoot());
  const input = h("input", { type: "password", id: "key", name: "key", autocomplete: "current-password" });
  const form = h(
    "form",
    {
      class: "signin",
      onsubmit: (ev) => {
        ev.preventDefault();
        const key = input.value.trim();
        if (!key) return;
        sessionStorage.setItem(KEY, key);
        start();
      },
    },
    h("h1", null, "Wendro"),
    h("p", null, SIGNIN_TEXT),
    state.message ? errorBox(state.message) : null,
    h("label", { for: "key" }, "Key"),
    input,
    h("p", null, h("button", { type: "submit" }, "Sign in")),
  );
  root.append(h("main", { class: "signin-page" }, form));
  if (saveOut) sayInShell(SAVE_RUNNING, "muted");
  input.focus();
}

// Signing out never waits: a save under way goes on, and the sign-in form
// says how it ended. A key shown once and never copied, and edits it would
// leave behind (unsaved on Config, or kept from a save that failed), are
// lost only when the person says so.
function signOut() {
  const keys = dockApi.uncopiedKeys();
  if (keys.length && !confirm(lostKeysText(keys))) return;
  if ((page && page.dirty && page.dirty()) || keptDraft) {
    if (!confirm(DISCARD)) return;
    keptDraft = null;
  }
  sessionStorage.removeItem(KEY);
  showSignin("");
}

// The question before keys never copied are lost: each named by its person's name and id.
function lostKeysText(keys) {
  const named = keys.map(({ who, person }) => (person && person.id && person.name ? `${person.name} (${person.id})` : who));
  const list = named.length === 1 ? named[0] : `${named.slice(0, -1).join(", ")} and ${named[named.length - 1]}`;
  return keys.length === 1 ? `The new key for ${list} was never copied. Sign out and lose it?` : `The new keys for ${list} were never copied. Sign out and lose them?`;
}

function leavePage() {
  if (page && page.leave) page.leave();
  page = null;
  dropStatuses();
  sayWaiting("");
}

async function start() {
  state.phase = "loading";
  clear(appRoot()).append(h("p", { class: "muted", style: null }, "Loading…"));
  if (!storedKey()) return showSignin("");
  let me;
  try {
    me = await api("GET", "/v1/me");
  } catch (e) {
    if (e.status !== 401) showSignin(e.message);
    return;
  }
  state.me = me || {};
  state.phase = "ready";
  if (isTeam() && state.days === "all") state.days = 30;
  renderShell();
  if (!isTeam()) loadAttention();
  if (isTeam() && state.me.admin) loadPeopleChoices();
}

let navEl = null;
let mainEl = null;
let periodEl = null;
let homeIfMissing = false; // a pasted key whose holder may not see the page shown

function navItems() {
  const items = [
    ["#/", "Overview", ""],
    ["#/sessions", "Sessions", "sessions"],
    ["#/lessons", "Lessons", "lessons"],
    ["#/rules", "Skills & rules", "rules"],
  ];
  if (!isTeam()) {
    items.push(["#/boards", "Boards", "boards"], ["#/health", "Health", "health"], ["#/config", "Config", "config"]);
    items.push(["#/setup", "Setup", "setup"]);
  } else if (state.me.admin) {
    items.push(["#/people", "People", "people"]);
  }
  items.push(["#/guide", "How it works", "guide"]);
  return items;
}

function renderNav() {
  if (!navEl) return;
  const first = parseHash().parts[0] || "";
  clear(navEl);
  for (const [href, label, key] of navItems()) {
    const cls = [key === first ? "current" : "", key === "setup" && state.attention.length ? "attention" : ""]
      .filter(Boolean)
      .join(" ");
    navEl.append(h("a", { href, class: cls || null, title: key === "setup" && state.attention.length ? "Needs attention" : null }, label));
  }
}

function renderPeriod() {
  clear(periodEl);
  const select = h(
    "select",
    {
      id: "period",
      "aria-label": "Period",
      onchange: (ev) => {
        const v = ev.target.value;
        state.days = v === "all" ? "all" : Number(v);
        if (page && page.periodChanged) page.periodChanged();
      },
    },
    [7, 30, 90].map((d) => h("option", { value: String(d), selected: state.days === d }, `${d} days`)),
    isTeam() ? null : h("option", { value: "all", selected: state.days === "all" }, "All"),
  );
  periodEl.append(select);
  if (isTeam() && state.me.admin) {
    const people = h(
      "select",
      {
        id: "person",
        "aria-label": "Person",
        onchange: (ev) => {
          state.person = ev.target.value;
          if (page && page.periodChanged) page.periodChanged();
        },
      },
      h("option", { value: "" }, "Everyone"),
      state.people.map((p) => h("option", { value: p.id, selected: state.person === p.id }, p.name)),
    );
    periodEl.append(people);
  }
}

function renderShell() {
  const root = clear(appRoot());
  const me = state.me;
  const version = `Version ${me.version || ""}`;
  periodEl = h("span", { class: "period" });
  root.append(
    h(
      "header",
      { class: "top" },
      h("span", { class: "brand" }, "Wendro"),
      h("span", null, isTeam() ? "Team server" : "Your sessions"),
      isTeam() && me.person ? h("span", { class: "muted" }, me.person.name) : null,
      h("span", { class: "spacer" }),
      periodEl,
      isTeam() ? h("span", { class: "muted" }, version) : h("a", { href: "#/setup", class: "muted" }, version),
      h("button", { type: "button", onclick: signOut }, "Sign out"),
    ),
  );
  navEl = h("nav", { class: "main" });
  mainEl = h("main");
  root.append(navEl, mainEl);
  renderPeriod();
  // A pasted key of someone who may not see the page it was pasted on opens the overview.
  if (homeIfMissing && !pageFor(parseHash().parts)) history.replaceState(null, "", location.pathname + location.search);
  homeIfMissing = false;
  currentHash = location.hash;
  route();
}

function route() {
  if (state.phase !== "ready") return;
  leavePage();
  // A press on the page now shown is a new intent.
  lastPress = null;
  renderNav();
  sayInShell(null);
  const { parts } = parseHash();
  // Config says itself how a save under way ends.
  if (saveOut && parts[0] !== "config") sayInShell(SAVE_RUNNING, "muted");
  const make = pageFor(parts);
  clear(mainEl);
  pageScroll(0, 0);
  resetFloor();
  pagePath = parts.join("/");
  forgetFrames();
  if (!make) {
    mainEl.append(h("p", null, "This page does not exist. ", h("a", { href: "#/" }, "Go to the overview.")));
    page = null;
    return;
  }
  page = make(mainEl) || null;
}

window.addEventListener("hashchange", async () => {
  // An address with a key pasted into an open tab: the key leaves the
  // address at once. A signed-out tab signs in with it; a signed-in one stays
  // on its page, with no second entry of it in the tab's history, and first
  // tries the key: it keeps its working key, its page and the page's unsaved
  // edits when the pasted one is refused, and takes the pasted one only if
  // the tab still shows the page it was pasted on.
  const before = currentHash;
  const pasted = takeKeyFromAddress(before);
  if (pasted !== null) {
    if (pasted && state.phase !== "ready") {
      sessionStorage.setItem(KEY, pasted);
      return restartAt("");
    }
    // The entry the pasted address made now repeats the one before it.
    if (history.length > 1) history.back();
    if (!pasted || state.phase !== "ready") return;
    const shown = page;
    const tried = await tryKey(pasted);
    const moved = page !== shown || currentHash !== before || state.phase !== "ready";
    if (moved) return sayInShell(PASTED_LATE);
    if (tried !== true) return sayInShell(tried);
    sessionStorage.setItem(KEY, pasted);
    // A page with unsaved edits that the person keeps stays, with the new key.
    if (page && page.veto && page.veto(null)) return;
    homeIfMissing = true;
    return restartAt(before);
  }
  if (state.phase !== "ready") return;
  const asked = passed === location.hash;
  passed = null;
  if (!asked && page && page.veto && page.veto(location.hash)) {
    history.replaceState(null, "", location.pathname + location.search + currentHash);
    return;
  }
  currentHash = location.hash;
  route();
});

// A link on the page asks the page shown first, so a move it refuses leaves
// no entry in the tab's history.
let passed = null; // the address a link was let go to
document.addEventListener("click", (ev) => {
  const link = ev.target instanceof Element ? ev.target.closest("a[href]") : null;
  if (!link || ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
  const href = link.getAttribute("href");
  if (!href.startsWith("#") || link.hasAttribute("download") || state.phase !== "ready") return;
  const to = new URL(href, location.href).hash;
  if (to === location.hash) return;
  if (page && page.veto && page.veto(to)) return ev.preventDefault();
  passed = to;
});

// Closing the tab with edits that are not saved, with a save under way, or
// with a key shown once that was never copied, asks the browser's own question.
window.addEventListener("beforeunload", (ev) => {
  if ((page && page.dirty && page.dirty()) || saveOut || keptDraft || dockApi.uncopiedKeys().length) {
    ev.preventDefault();
    ev.returnValue = "";
  }
});

async function loadAttention() {
  try {
    const setup = await api("GET", "/v1/setup");
    state.attention = attentionItems(setup);
  } catch {
    state.attention = [];
  }
  renderNav();
}

function attentionItems(setup) {
  const items = [];
  if (!setup) return items;
  const running = setup.version;
  const installed = setup.installed_version;
  if (installed && running && installed !== running)
    items.push(`The server runs ${running}; restart it to use ${installed}.`);
  for (const which of ["main", "decision"]) {
    const model = setup.config && setup.config[which];
    for (const k of (model && model.keys) || []) if (k && k.notice) items.push(String(k.notice));
  }
  for (const c of setup.clients || []) {
    if (c.other_copy) items.push(`${c.name} runs another Wendro copy.`);
    else if (c.installed && c.mcp === false) items.push(`${c.name} has no Wendro MCP server.`);
  }
  return [...new Set(items)];
}

async function loadPeopleChoices() {
  try {
    const data = await api("GET", "/v1/people");
    state.people = (data && data.people) || [];
  } catch {
    state.people = [];
  }
  renderPeriod();
}

// ---- vocabulary ----

const KIND_LABELS = {
  skill: ["Skill", "skills"],
  guidance: ["Always-on note", "notes"],
  guard: ["Guard", "guards"],
  pipe: ["Input step", "guards"],
  hook: ["Result hook", "guards"],
  validator: ["Answer check", "guards"],
};
// The rules page's groups, as its filter names them in a sentence.
const GROUP_NAMES = { skills: "skills", notes: "always-on notes", guards: "guards" };
const STATE_LABELS = {
  candidate: "Proposed",
  shadow: "Watching",
  trial: "On trial",
  active: "In use",
  retired: "Retired",
  rejected: "Rejected",
};

const GLOSSARY = [
  ["check", "Completion check", "When the agent says it is done, Wendro's main model reads the work and the request and judges whether the work is complete; the decision model reviews what it finds."],
  ["passed", "Passed", "The completion check found the work complete."],
  ["gaps", "Found gaps", "The completion check found work that was asked for and not done."],
  ["unsettled", "Left open", "The check could not settle whether the work is complete, for instance because a question to the person is still open."],
  ["indeterminate", "Could not decide", "The check did not reach a verdict: the model failed or gave no readable answer."],
  ["sent_back", "Work sent back", "A completion check found gaps, so the agent was told to carry on instead of stopping."],
  ["stopped", "Tool calls stopped", "A guard refused a tool call before it ran."],
  ["lesson", "Lesson", "A short note Wendro stored from a session so later sessions do not repeat a mistake."],
  ["stored", "Lessons stored", "New lessons written during the period."],
  ["recalled", "Lessons given", "Lessons Wendro handed to the agent because they matched what it was doing."],
  ["used", "Times used", "How often a lesson was credited as used: after a turn it was given to, a model call found that the agent applied it. Being given is counted under Lessons given."],
  ["missed", "Lessons missed", "A lesson that would have applied but was not given in time."],
  ["outcome", "Work behind a lesson", "How the task the lesson was learned from ended: verified, failed or unknown."],
  ["scope", "Scope", "Where a lesson applies: this project, every project, or a team."],
  ["rule", "Generated rule", "A skill, note or guard that Wendro made from repeated lessons."],
  ["skill", "Skill", "Steps for a kind of task that the agent can follow when the task comes up."],
  ["rules_applied", "Generated rules applied", "How often generated rules were given to sessions."],
  ["candidate", "Proposed", "A rule Wendro has made but not yet watched."],
  ["shadow", "Watching", "Wendro checks when the rule would apply, without applying it."],
  ["trial", "On trial", "The rule is applied in some sessions and compared with sessions without it."],
  ["active", "In use", "The rule is applied wherever it fits."],
  ["retired", "Retired", "The rule is no longer applied."],
  ["rejected", "Rejected", "The trial showed the rule did not help, so it was not taken into use."],
  ["control", "With and without the rule", "During a trial, sessions with the rule are compared with sessions without it."],
  ["saved", "Tool-output tokens saved", "Tokens of tool output Wendro shortened before the agent read them."],
  ["own_cost", "Wendro's own model calls", "What Wendro spent on its own model calls: checks, lessons and summaries."],
  ["events", "Events", "Hook events the agent sent to Wendro."],
  ["waited", "Time the agent waited", "How long the agent waited for Wendro's answer to an event."],
  ["percentile", "Median and 95th percentile", "Half of the waits were shorter than the median; 95 in 100 were shorter than the 95th percentile."],
  ["errors", "Errors", "Events and model calls that failed."],
  ["listed_sessions", "Sessions listed", "The sessions the activity log still keeps for the period."],
  ["hook_failures", "Hook failures", "Hook events Wendro could not answer."],
  ["other_copy", "Other copy", "A client that runs a different Wendro program than this one."],
];

// ---- pages ----

function heading(text, term) {
  return h("h1", null, term ? guideLink(term, text) : text);
}

function sum(checks) {
  if (!checks) return 0;
  return (checks.pass || 0) + (checks.gaps || 0) + (checks.unsettled || 0) + (checks.indeterminate || 0);
}

function overviewPage(root) {
  root.append(heading("Overview"));
  const body = h("div");
  root.append(body);
  const r = resource(
    body,
    () => Promise.all([api("GET", "/v1/overview", { query: period() }), api("GET", "/v1/sessions", { query: period() })]),
    renderOverview,
  );
  r.load();
  return { leave: r.stop, periodChanged: () => r.load() };
}

function tile(href, label, figure, note, term) {
  return h(
    "a",
    { class: "tile", href },
    h("div", { class: "muted" }, label),
    h("div", { class: "figure" }, figure),
    note ? h("div", { class: "muted" }, note) : null,
    term ? h("div", null, h("span", { class: "muted" }, "")) : null,
  );
}

function renderOverview(el, [ov, list]) {
  ov = ov || {};
  const sessions = (list && list.sessions) || [];
  const wins = ov.wins || {};
  const local = !isTeam();
  const checks = sum(wins.checks);
  const days = ov.days || [];
  if (sessions.length === 0 && days.length === 0) {
    el.append(
      h("p", null, "Nothing was recorded in this period. Sessions appear here after the agent's first event reaches Wendro."),
    );
    return;
  }
  el.append(h("p", { class: "lead" }, `${counted(checks, "completion check")} in ${counted(wins.sessions || 0, "session")}.`));
  if (sessions.length < (wins.sessions || 0))
    el.append(h("p", { class: "muted" }, `The list below holds only the ${counted(sessions.length, "session")} that the activity log still keeps.`));
  const tiles = h("div", { class: "tiles" });
  if (local)
    tiles.append(tile("#/sessions?sent_back=1", "Work sent back", formatCount(wins.sent_back || 0), `${formatCount(wins.fixed || 0)} fixed afterwards`));
  tiles.append(tile("#/sessions?stopped=1", "Tool calls stopped", formatCount(wins.calls_stopped || 0)));
  tiles.append(tile("#/sessions?lessons=1", "Lessons given", formatCount(wins.lessons_given || 0), `${formatCount(wins.lessons_missed || 0)} missed`));
  tiles.append(tile("#/sessions", "Completion checks passed", `${formatCount((wins.checks && wins.checks.pass) || 0)} of ${formatCount(checks)}`));
  const worth = wins.saved_worth;
  tiles.append(
    tile(
      "#/sessions",
      "Tool-output tokens saved",
      formatCount(wins.tokens_saved || 0),
      worth === null || worth === undefined ? "No price is known for the agent model." : `worth ${formatMoney(worth)}`,
    ),
  );
  if (local) tiles.append(tile("#/health", "Wendro's own spend", formatMoney((ov.spend && ov.spend.cost) || 0)));
  el.append(tiles);

  // Optional members: read only where the answer carries them.
  const compactions = local && "compactions" in wins ? wins.compactions : null;
  if (local && compactions && Object.values(compactions).some((v) => typeof v === "number" && v !== 0)) {
    el.append(h("h2", null, "Summarized chats"));
    const t = h("table");
    for (const [k, v] of Object.entries(compactions)) t.append(h("tr", null, h("td", null, k.replace(/_/g, " ")), h("td", { class: "num" }, formatCount(v))));
    el.append(tableBox(t));
  }
  const plans = local && "plan_changes" in wins ? wins.plan_changes : null;
  if (plans) {
    el.append(h("h2", null, "Plans"));
    const t = h("table");
    for (const [k, v] of Object.entries(plans)) t.append(h("tr", null, h("td", null, k.replace(/_/g, " ")), h("td", { class: "num" }, typeof v === "number" ? formatCount(v) : String(v))));
    el.append(tableBox(t));
  }

  el.append(h("h2", null, guideLink("check", "Completion checks by day")));
  const shown = days.slice(-400);
  const max = Math.max(1, ...shown.map((d) => sum(d.checks)));
  const chart = h(
    "table",
    { class: "chart" },
    h(
      "tr",
      null,
      h("th", null, "Day"),
      h("th", null, "Checks"),
      h("th", { class: "num" }, "Sessions"),
      local ? h("th", { class: "num" }, "Sent back / fixed") : null,
      h("th", { class: "num" }, "Stopped"),
      h("th", { class: "num" }, "Lessons given / missed"),
      local ? h("th", { class: "num" }, "Spend") : null,
    ),
  );
  const notKept = (v, f) => (v === null || v === undefined ? "Not kept for this day" : f(v));
  for (const d of shown.slice().reverse()) {
    const bars = h("td");
    for (const v of ["pass", "gaps", "unsettled", "indeterminate"]) {
      const n = (d.checks && d.checks[v]) || 0;
      if (n) bars.append(h("span", { class: `bar ${v}`, title: `${v}: ${n}`, "data-width": String(n) }));
    }
    for (const b of bars.children) b.style.width = `${(Number(b.dataset.width) / max) * 200}px`;
    const dayChecks = sum(d.checks);
    if (dayChecks) bars.append(h("span", { class: "bar-count" }, formatCount(dayChecks)));
    chart.append(
      h(
        "tr",
        null,
        h("td", { class: "when" }, h("a", { href: `#/sessions?day=${encodeURIComponent(d.day)}` }, formatDay(d.day))),
        bars,
        h("td", { class: "num" }, notKept(d.sessions, formatCount)),
        local ? h("td", { class: "num" }, notKept(d.sent_back, (v) => `${formatCount(v)} / ${formatCount(d.fixed || 0)}`)) : null,
        h("td", { class: "num" }, notKept(d.calls_stopped, formatCount)),
        h("td", { class: "num" }, notKept(d.lessons_given, (v) => `${formatCount(v)} / ${formatCount(d.lessons_missed || 0)}`)),
        local ? h("td", { class: "num" }, notKept(d.cost, formatMoney)) : null,
      ),
    );
  }
  el.append(tableBox(chart));

  if (local) {
    const spend = ov.spend || {};
    el.append(h("h2", null, guideLink("own_cost", "Wendro's own model calls")));
    if (!spend.calls) {
      el.append(h("p", null, "Wendro made no model calls in this period."));
    } else {
      el.append(h("p", null, `${counted(spend.calls, "call")}, ${formatMoney(spend.cost || 0)}.`));
      const byPurpose = (spend.by_purpose || []).slice().sort((a, b) => (b.cost || 0) - (a.cost || 0));
      const t = h("table", null, h("tr", null, h("th", null, "Purpose"), h("th", { class: "num" }, "Calls"), h("th", { class: "num" }, "Spend")));
      for (const p of byPurpose)
        t.append(h("tr", null, h("td", null, p.label), h("td", { class: "num" }, formatCount(p.calls || 0)), h("td", { class: "num" }, formatMoney(p.cost || 0))));
      el.append(tableBox(t));
    }
  }

  el.append(h("h2", null, "Recent sessions"));
  el.append(sessionTable(sessions.slice().sort((a, b) => String(b.last).localeCompare(String(a.last))).slice(0, 8)));
}

function sessionTable(sessions) {
  const local = !isTeam();
  const t = h(
    "table",
    { class: "sessions" },
    h(
      "tr",
      null,
      h("th", null, "Session"),
      h("th", null, "Project"),
      isTeam() ? h("th", null, "Person") : null,
      h("th", null, "Last event"),
      h("th", { class: "num" }, "Checks"),
      local ? h("th", { class: "num" }, "Sent back") : null,
      h("th", { class: "num" }, "Stopped"),
      h("th", { class: "num" }, "Lessons"),
      local ? h("th", { class: "num" }, "Spend") : null,
    ),
  );
  for (const s of sessions) {
    t.append(
      h(
        "tr",
        null,
        h("td", null, h("a", { href: `#/sessions/${seg(s.session)}` }, s.session)),
        h("td", null, s.project || ""),
        isTeam() ? h("td", null, (s.person && s.person.name) || "") : null,
        h("td", { class: "when" }, formatDate(s.last)),
        h("td", { class: "num" }, formatCount(sum(s.checks))),
        local ? h("td", { class: "num" }, formatCount(s.sent_back || 0)) : null,
        h("td", { class: "num" }, formatCount(s.calls_stopped || 0)),
        h("td", { class: "num" }, formatCount(s.lessons_given || 0)),
        local ? h("td", { class: "num" }, formatMoney(s.cost || 0)) : null,
      ),
    );
  }
  return tableBox(t);
}

const SESSION_FLAGS = [
  ["sent_back", "Sent back", (s) => (s.sent_back || 0) > 0, true],
  ["stopped", "Calls stopped", (s) => (s.calls_stopped || 0) > 0, false],
  ["errors", "Errors", (s) => (s.errors || 0) > 0, true],
  ["lessons", "Lessons given", (s) => (s.lessons_given || 0) > 0, false],
];

function sessionsPage(root) {
  root.append(heading("Sessions", "listed_sessions"));
  const filters = h("div", { class: "row" });
  const body = h("div");
  root.append(filters, body);
  const { params } = parseHash();
  const r = resource(body, () => api("GET", "/v1/sessions", { query: period() }), (el, data) => draw(el, data));
  function draw(el, data) {
    clear(el);
    let list = (data && data.sessions) || [];
    const day = params.get("day");
    if (day) list = list.filter((s) => String(s.first).slice(0, 10) <= day && day <= String(s.last).slice(0, 10));
    const project = params.get("project");
    if (project) list = list.filter((s) => s.project === project);
    for (const [flag, , test, localOnly] of SESSION_FLAGS) {
      if (localOnly && isTeam()) continue;
      if (params.get(flag) === "1") list = list.filter(test);
    }
    drawFilters((data && data.sessions) || []);
    if (!list.length) el.append(h("p", { class: "muted" }, "No sessions match."));
    else el.append(sessionTable(list));
  }
  function update() {
    setHashQuery("/sessions", params);
    if (r.data !== undefined) draw(body, r.data);
  }
  function drawFilters(all) {
    clear(filters);
    if (params.get("day"))
      filters.append(h("span", null, "Day ", dateIn(params.get("day"), formatDay), " "), h("button", { type: "button", onclick: () => (params.delete("day"), update()) }, "Any day"));
    const projects = [...new Set(all.map((s) => s.project).filter(Boolean))].sort();
    filters.append(
      h(
        "select",
        { "aria-label": "Project", onchange: (ev) => (ev.target.value ? params.set("project", ev.target.value) : params.delete("project"), update()) },
        h("option", { value: "" }, "All projects"),
        projects.map((p) => h("option", { value: p, selected: params.get("project") === p }, p)),
      ),
    );
    for (const [flag, label, , localOnly] of SESSION_FLAGS) {
      if (localOnly && isTeam()) continue;
      filters.append(
        h(
          "label",
          null,
          h("input", { type: "checkbox", checked: params.get(flag) === "1", onchange: (ev) => (ev.target.checked ? params.set(flag, "1") : params.delete(flag), update()) }),
          " " + label,
        ),
      );
    }
  }
  r.load();
  return { leave: r.stop, periodChanged: () => r.load() };
}

function sessionPage(root, id) {
  // The heading stands from the start: the page has one while it loads,
  // and when the session is not there.
  root.append(h("p", null, h("a", { href: "#/sessions" }, "All sessions")), h("h1", null, `Session ${id}`));
  const body = h("div");
  root.append(body);
  const r = resource(body, () => api("GET", `/v1/sessions/${seg(id)}`), (el, data) => {
    const s = (data && data.summary) || {};
    el.append(
      h(
        "p",
        { class: "muted" },
        [s.project, s.client, s.model, s.person && s.person.name].filter(Boolean).join(" · "),
        " · ",
        dateIn(s.first),
        " to ",
        dateIn(s.last),
      ),
    );
    const t = h("table", { class: "timeline" }, h("tr", null, h("th", null, "When"), h("th", null, "What"), h("th", null, "Detail")));
    for (const e of (data && data.timeline) || []) t.append(timelineRow(e));
    el.append(tableBox(t));
  });
  r.load();
  return { leave: r.stop };
}

// The timeline's counted results, in words: which part of Wendro counted
// what. The codes stay in the answer; the page shows these. An outcome in
// OUTCOME_AMOUNTS counts things (calls, tokens, lessons) and is shown with
// its number; any other counts times it happened.
const MECHANIC_WORDS = {
  gate: "Completion check",
  authorize: "Tool call review",
  condense: "Tool output shortening",
  recall: "Lesson recall",
  resolve: "Reading the request",
  plan: "Plan tracking",
  distill: "Lesson writing",
  retention: "Lesson upkeep",
  evolution: "Rule making",
  pellomar: "Turn scoring",
  skills: "Skill choice",
  capabilities: "Tool check",
  compression: "Chat summary",
  advise: "Advice",
  taps: "Tool output watch",
  widening: "Team lesson widening",
  evaluate: "Decision questions",
};
const OUTCOME_WORDS = {
  runs: "ran",
  pass: "the work was complete",
  fail: "the work was not complete",
  stall: "nothing changed after the work was sent back",
  refuted_gaps: "findings a second look cleared",
  readback: "the answer was read back to check it",
  format_repair: "an answer in the wrong form was repaired",
  quote_repair: "a misquoted answer was repaired",
  reported: "findings reported",
  checked: "calls checked",
  blocked: "calls stopped",
  cached: "answered from an earlier decision",
  unavailable: "the model could not be reached",
  skipped_judge: "calls let through without a review, as none looked risky",
  skipped_screen: "read-only calls let through, as the instructions do not restrict reading",
  reads_restricted: "read-only calls reviewed, as the instructions restrict reading",
  reads_unasked: "read-only calls reviewed, as whether reading is restricted went unanswered",
  condensed: "tool outputs shortened",
  saved_tokens: "tokens saved",
  items: "lessons handed over",
  used: "a lesson was used",
  lessons: "lessons stored",
  experiences: "experiences stored",
  orientation: "orientation notes stored",
  plan_calls: "model calls for the plan",
  started: "a plan was started",
  advanced: "the plan moved on a step",
  revised: "the plan was revised",
  finished: "the plan was finished",
  with_open_task: "summarized with a task still open",
  without_open_task: "summarized with no task open",
  skips: "plan steps skipped",
  applied: "decision-model answers used",
  decision_unavailable: "the decision model could not answer",
  replaced: "a main-model call was made unnecessary by a decision-model answer",
  consolidated: "lessons merged",
  archived: "lessons archived",
  advised: "advice given",
  advice_skipped: "advice held back",
  advice_control: "advice held back to compare",
  sent_back: "the work was sent back",
  fixed: "fixed after it was sent back",
  resent_avoided: "tokens the agent did not have to send again",
  hedged: "an unsure answer was not used",
  none_proposed: "no lesson was proposed",
  rejected: "proposed lessons dropped",
  not_verbatim: "a proposed lesson was dropped: its quote is not in the person's words",
  no_evidence: "a proposed lesson was dropped: nothing in the session supports it",
  refused_read: "a proposed lesson was refused: it misreads the person's words",
  refused_scope: "a proposed lesson was refused: it goes beyond what the person said",
  refused_lasting: "a proposed lesson was refused: it was only about the request at hand",
  refused_reusable: "a proposed lesson was refused: it would not change later work",
  restated: "a lesson was restated in other words",
  user_wide: "a lesson was kept for every project",
  kept_scoped: "a lesson was kept for this project",
  scope_undecided: "where a lesson applies was left undecided",
  check_pass: "the check passed",
  check_gaps: "the check found gaps",
  check_unsettled: "the check was left open",
  check_indeterminate: "the check could not decide",
  dropped_findings: "findings dropped",
};

const OUTCOME_AMOUNTS = new Set([
  "refuted_gaps", "reported", "checked", "blocked", "skipped_judge", "skipped_screen", "reads_restricted",
  "reads_unasked", "condensed", "saved_tokens", "items", "lessons", "experiences", "orientation", "plan_calls",
  "skips", "applied", "consolidated", "archived", "resent_avoided", "rejected", "dropped_findings",
]);

function outcomeText(outcome, count) {
  const words = OUTCOME_WORDS[outcome] || String(outcome || "").replace(/_/g, " ");
  if (OUTCOME_AMOUNTS.has(outcome)) return `${words}: ${formatCount(count || 0)}`;
  return count > 1 ? `${words} · ${formatCount(count)} times` : words;
}

function lessonName(ref) {
  return ref && ref.title ? ref.title : "A lesson that is no longer stored";
}

function timelineRow(e) {
  let what = e.kind;
  let detail = "";
  switch (e.kind) {
    case "event":
      what = e.event;
      detail = [e.ms !== undefined ? formatDuration(e.ms) : "", (e.effects || []).join(", "), e.error || ""].filter(Boolean).join(" · ");
      break;
    case "call":
      what = `Model call: ${e.purpose}`;
      detail = [e.model, formatDuration(e.ms || 0), formatMoney(e.cost || 0), e.failed ? "failed" : ""].filter(Boolean).join(" · ");
      break;
    case "check":
      what = "Completion check";
      detail = [e.verdict, ...(e.findings || [])].join(" · ");
      break;
    case "result":
      what = MECHANIC_WORDS[e.mechanic] || e.mechanic;
      detail = outcomeText(e.outcome, e.count);
      break;
    case "given":
      what = "Lessons given";
      detail = [...(e.lessons || []).map(lessonName), ...(e.rules || []).map((r) => r.name || r.id)].join(" · ");
      break;
    case "stored":
      what = "Lessons stored";
      detail = (e.lessons || []).map(lessonName).join(" · ");
      break;
    case "stopped":
      what = "Tool call stopped";
      detail = [e.tool, e.name || e.rule, e.reason].filter(Boolean).join(" · ");
      break;
    case "missed":
      what = "Lesson missed";
      detail = lessonName(e.lesson);
      break;
  }
  return h("tr", null, h("td", { class: "when" }, formatDate(e.at)), h("td", { class: "name" }, nameText(what || "")), h("td", { class: "pre" }, detail));
}

function lessonsPage(root) {
  const { params } = parseHash();
  root.append(heading("Lessons", "lesson"), h("p", null, h("a", { href: "#/lessons/missed" }, "Lessons missed")));
  const search = h("input", { type: "search", placeholder: "Search lessons", "aria-label": "Search lessons" });
  const scope = h("select", { "aria-label": "Scope" }, h("option", { value: "" }, "Any scope"), ["local", "global", "team_project", "team"].map((s) => h("option", { value: s }, scopeWords(s))));
  const order = h("select", { "aria-label": "Order" }, h("option", { value: "new" }, "Newest first"), h("option", { value: "used" }, "Most used"));
  const kind = h("select", { "aria-label": "Kind" }, h("option", { value: "" }, "Any kind"));
  const status = statusArea();
  const body = h("div");
  root.append(h("div", { class: "row" }, search, scope, kind, order), body);
  let q = "";
  let timer = null;
  const r = resource(body, () => api("GET", "/v1/lessons", { query: { q } }), (el, data) => draw(el, data));
  function draw(el, data) {
    clear(el);
    let list = ((data && data.lessons) || []).slice();
    const kinds = [...new Set(((data && data.lessons) || []).map((l) => l.kind).filter(Boolean))].sort();
    const chosenKind = kind.value;
    kind.replaceChildren(h("option", { value: "" }, "Any kind"), ...kinds.map((k) => h("option", { value: k, selected: k === chosenKind }, k)));
    if (scope.value) list = list.filter((l) => l.scope === scope.value);
    if (chosenKind) list = list.filter((l) => l.kind === chosenKind);
    if (order.value === "used") list.sort((a, b) => (b.use_count || 0) - (a.use_count || 0));
    else list.sort((a, b) => String(b.created).localeCompare(String(a.created)));
    if (!list.length) el.append(emptyText(((data && data.lessons) || []).length));
    const shared = sharedNames(list, (l) => l.title);
    for (const l of list) el.append(lessonCard(l, shared.has(l.title)));
  }
  // Why the list is empty: no lessons at all, or none that the search or the
  // choices leave, with the way back to all of them.
  function emptyText(found) {
    const all = h("a", { href: "#/lessons", onclick: (ev) => (ev.preventDefault(), showAll()) }, "Show all lessons.");
    if (q) return h("p", { class: "muted" }, `No lessons match “${q}”. `, all);
    if (!found) return h("p", { class: "muted" }, "No lessons yet. Wendro stores them from finished sessions.");
    const [one, many] = !kind.value ? ["scope", "scopes"] : !scope.value ? ["kind", "kinds"] : ["scope or kind", "scopes or kinds"];
    return h(
      "p",
      { class: "muted" },
      found === 1 ? `No lessons here: the one lesson is of another ${one}. ` : `No lessons here: the ${formatCount(found)} lessons are of other ${many}. `,
      all,
    );
  }
  function showAll() {
    clearTimeout(timer);
    search.value = "";
    scope.value = "";
    kind.value = "";
    if (q) {
      q = "";
      r.load({ quiet: true });
    } else if (r.data) redraw(body, () => draw(body, r.data));
  }
  // Two lessons of one title are told apart by their ids.
  function lessonCard(l, shared) {
    const open = params.get("open") === l.id;
    const card = h("div", { class: "card lesson", "data-card": l.id, role: "group", "aria-label": shared ? `${l.title} (${l.id})` : l.title });
    const sessions = h("div");
    append(card, [
      h("div", { class: "row" }, h("strong", null, l.title), h("span", { class: "muted" }, [scopeWords(l.scope), l.kind, l.project].filter(Boolean).join(" · "))),
      h("div", { class: "pre" }, l.content),
      l.author ? h("div", { class: "muted" }, `By ${l.author.name}`) : null,
      isTeam() && l.flags ? h("div", { class: "muted flags" }, l.flags === 1 ? "Flagged once" : `Flagged ${formatCount(l.flags)} times`) : null,
    ]);
    const actions = h("div", { class: "row" });
    const title = shared ? `“${l.title}” (${l.id})` : `“${l.title}”`;
    actions.append(
      h("button", { type: "button", "aria-expanded": open ? "true" : "false", "aria-label": open ? `Close the sessions of ${title}` : `Sessions it was given to: ${title}`, onclick: () => {
        if (params.get("open") === l.id) params.delete("open");
        else params.set("open", l.id);
        setHashQuery("/lessons", params);
        redraw(body, () => draw(body, r.data));
      } }, open ? "Close" : "Sessions it was given to"),
    );
    // Flagging is a person's call: the team server refuses the admin key.
    if (isTeam() && !state.me.admin)
      actions.append(h("button", { type: "button", "aria-label": `Flag ${title}`, onclick: action(() => act(`Flagging ${title}…`, () => api("POST", `/v1/lessons/${seg(l.id)}/flag`), `Flagged ${title}.`)) }, "Flag"));
    if (l.can_delete)
      actions.append(
        h("button", { type: "button", class: "danger", "aria-label": `Delete ${title}`, onclick: action(async () => {
          if (!confirm(`Delete "${l.title}"${shared ? ` (${l.id})` : ""}? This cannot be undone.`)) return;
          await act(`Deleting ${title}…`, () => api("DELETE", `/v1/lessons/${seg(l.id)}`), `Deleted ${title}.`);
        }) }, "Delete"),
      );
    card.append(actions, sessions);
    if (open) {
      const s = resource(sessions, () => api("GET", `/v1/lessons/${seg(l.id)}/sessions`, { query: { days: state.days } }), (el, data) => {
        const list = (data && data.sessions) || [];
        if (!list.length) el.append(h("p", { class: "muted" }, "No sessions in this period."));
        else el.append(sessionTable(list));
      });
      s.load();
    }
    return card;
  }
  async function act(doing, call, done) {
    working(status, doing);
    try {
      await call();
    } catch (e) {
      if (e.status !== 401) clear(status).append(errorBox(e.message));
      return;
    }
    clear(status).append(h("p", { class: "ok" }, done));
    await r.load({ quiet: true, still: true });
  }
  const searchNow = () => {
    clearTimeout(timer);
    q = search.value.trim();
    r.load({ quiet: true });
  };
  search.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(searchNow, 250);
  });
  // Enter searches at once.
  search.addEventListener("keydown", (ev) => ev.key === "Enter" && (ev.preventDefault(), searchNow()));
  const redrawList = () => r.data && redraw(body, () => draw(body, r.data));
  scope.addEventListener("change", redrawList);
  order.addEventListener("change", redrawList);
  kind.addEventListener("change", redrawList);
  r.load();
  return { leave: () => (clearTimeout(timer), r.stop()), periodChanged: redrawList };
}

function missedPage(root) {
  root.append(heading("Lessons missed", "missed"), h("p", null, h("a", { href: "#/lessons" }, "All lessons")));
  const sortSel = h("select", { "aria-label": "Order" }, h("option", { value: "new" }, "Newest first"), h("option", { value: "lesson" }, "By lesson"));
  const body = h("div");
  root.append(h("div", { class: "row" }, sortSel), body);
  const r = resource(body, () => api("GET", "/v1/missed", { query: period() }), (el, data) => draw(el, data));
  function draw(el, data) {
    clear(el);
    const list = ((data && data.missed) || []).slice();
    if (sortSel.value === "lesson") list.sort((a, b) => lessonName(a.lesson).localeCompare(lessonName(b.lesson)));
    else list.sort((a, b) => String(b.at).localeCompare(String(a.at)));
    if (!list.length) return el.append(h("p", { class: "muted" }, "No lessons were missed in this period."));
    const t = h("table", null, h("tr", null, h("th", null, "When"), h("th", null, "Lesson"), h("th", null, "Session"), isTeam() ? h("th", null, "Person") : null));
    for (const m of list)
      t.append(
        h(
          "tr",
          null,
          h("td", { class: "when" }, formatDate(m.at)),
          h("td", null, lessonName(m.lesson)),
          h("td", null, h("a", { href: `#/sessions/${seg(m.session)}` }, m.session)),
          isTeam() ? h("td", null, (m.person && m.person.name) || "") : null,
        ),
      );
    el.append(tableBox(t));
  }
  sortSel.addEventListener("change", () => r.data && draw(body, r.data));
  r.load();
  return { leave: r.stop, periodChanged: () => r.load() };
}

// A rule search that failed because its rule named a tool that no recorded
// session reported: why, in words; empty for any other state.
export function scanHint(scan) {
  const outcome = scan && !scan.running && scan.finished && scan.finished.outcome;
  if (!outcome || outcome.kind !== "failed" || !/unavailable capability '/.test(String(outcome.error))) return "";
  return "A generated rule may only name tools and servers that the recorded agent sessions reported, and none of them reported this one. Look again once sessions that use it are recorded.";
}

function rulesPage(root) {
  const { params } = parseHash();
  root.append(heading("Skills & rules", "rule"));
  const groups = h("div", { class: "row" });
  for (const [k, label] of [["", "All"], ["skills", "Skills"], ["notes", "Always-on notes"], ["guards", "Guards"]])
    groups.append(h("a", { href: k ? `#/rules?kind=${k}` : "#/rules", class: (params.get("kind") || "") === k ? "current" : null }, label));
  const controls = h("div", { class: "row" });
  const status = statusArea();
  const body = h("div");
  root.append(groups, controls, body);
  let starting = false;
  let startedAndFailed = false;
  let timer = null;
  let alive = true;
  const r = resource(body, () => api("GET", "/v1/rules"), (el, data) => drawList(el, data));
  async function reload() {
    await r.load({ quiet: true, still: true });
    if (!alive) return;
    if (r.data === undefined && startedAndFailed) status.textContent = "The search state is unknown until the rules list reloads.";
    drawControls();
    clearTimeout(timer);
    const scan = r.data && !isTeam() ? r.data.scan : null;
    if (scan && scan.running) timer = setTimeout(reload, 5000);
  }
  function drawControls() {
    redraw(controls, drawButton);
    const data = r.data;
    const scan = data && !isTeam() ? data.scan : null;
    if (data) {
      status.textContent = scanText(scan);
      const hint = scanHint(scan);
      if (hint) status.append(h("br"), h("span", { class: "muted" }, hint));
    }
  }
  function drawButton() {
    clear(controls);
    const data = r.data;
    // Only the local server scans for rules.
    const scan = data && !isTeam() ? data.scan : null;
    const running = !!(scan && scan.running);
    if (data && "generation_blocked" in data) {
      const blocked = data.generation_blocked;
      const button = h("button", { type: "button", disabled: typeof blocked === "string" || starting || running || r.busy, onclick: action(startScan) }, "Look for new skills now");
      controls.append(button);
      if (typeof blocked === "string") controls.append(h("span", { class: "muted" }, blocked));
    }
  }

  function scanText(scan) {
    if (!scan) return "";
    if (scan.running) return "Looking for repeated work in your lessons.";
    const outcome = scan.finished && scan.finished.outcome;
    if (!outcome) return "";
    if (outcome.kind === "new_rules")
      return outcome.count === 1 ? "Found 1 new rule; it shows up below as Watching." : `Found ${outcome.count} new rules; they show up below as Watching.`;
    if (outcome.kind === "none") return "No repeated work found in your lessons.";
    if (outcome.kind === "failed") return `The search failed: ${outcome.error}.`;
    return "";
  }
  async function startScan() {
    starting = true;
    drawControls();
    status.textContent = "Starting the search for new skills…";
    try {
      await api("POST", "/v1/rules/distill");
      startedAndFailed = true;
    } catch (e) {
      if (e.status !== 401) status.replaceChildren(errorBox(e.message));
      starting = false;
      // The button only: the error stays said.
      redraw(controls, drawButton);
      return;
    }
    starting = false;
    await reload();
    if (r.data !== undefined) startedAndFailed = false;
  }
  function drawList(el, data) {
    const kind = params.get("kind") || "";
    const all = (data && data.rules) || [];
    const records = all.filter((x) => !kind || (KIND_LABELS[x.kind] || [])[1] === kind);
    // Two rules of one name are told apart by their ids.
    const shared = sharedNames(records, (x) => x.name || x.id);
    if (!all.length) el.append(h("p", { class: "muted" }, "No rules yet. Wendro makes them from lessons that repeat."));
    else if (!records.length)
      el.append(
        h(
          "p",
          { class: "muted" },
          all.length === 1
            ? `No ${GROUP_NAMES[kind] || kind} here: the one rule is of another kind. `
            : `No ${GROUP_NAMES[kind] || kind} here: the ${formatCount(all.length)} rules are of other kinds. `,
          h("a", { href: "#/rules" }, "Show all rules."),
        ),
      );
    for (const x of records) {
      const alike = shared.has(x.name || x.id);
      const named = alike ? `${x.name || x.id} (${x.id})` : x.name || x.id;
      const card = h(
        "div",
        { class: "card rule", "data-card": x.id, role: "group", "aria-label": named },
        h("div", { class: "row" }, h("strong", null, x.name || x.id), h("span", { class: "muted" }, `${(KIND_LABELS[x.kind] || [x.kind])[0]} · ${STATE_LABELS[x.state] || x.state}`)),
        x.description ? h("div", null, x.description) : null,
        // What the rule holds: a skill's steps, a note's text, what a guard matches.
        typeof x.text === "string" && x.text.trim() ? h("div", { class: "pre mono rule-text" }, x.text.trim()) : null,
        x.state === "shadow" ? h("div", { class: "muted" }, x.shadow_matches === 1 ? "Would have applied once." : `Would have applied ${formatCount(x.shadow_matches || 0)} times.`) : null,
        x.state === "trial" || x.state === "active"
          ? h(
              "div",
              { class: "muted" },
              guideLink("control", "With and without the rule"),
              `: ${formatCount(x.successes || 0)} went well and ${formatCount(x.failures || 0)} did not with it; ` +
                `${formatCount(x.control_successes || 0)} and ${formatCount(x.control_failures || 0)} without it.`,
            )
          : null,
      );
      if (x.can_retire)
        card.append(
          h("div", { class: "row" }, h("button", { type: "button", class: "danger", "aria-label": `Retire “${named}”`, onclick: action(async () => {
            if (!confirm(`Retire "${x.name || x.id}"${alike ? ` (${x.id})` : ""}? Sessions stop applying it.`)) return;
            status.textContent = `Retiring “${named}”…`;
            try {
              await api("POST", `/v1/rules/${seg(x.id)}/retire`);
            } catch (e) {
              if (e.status !== 401) status.replaceChildren(errorBox(e.message));
              return;
            }
            await reload();
            if (alive) status.textContent = `Retired “${named}”.`;
          }) }, "Retire")),
        );
      el.append(card);
    }
  }
  reload();
  return { leave: () => ((alive = false), clearTimeout(timer), r.stop()) };
}

function boardsPage(root) {
  root.append(heading("Boards"));
  const status = statusArea();
  const list = h("div");
  const view = h("div");
  root.append(list, view);
  let chosen = null;
  let alive = true;
  const lists = resource(list, () => api("GET", "/v1/boards"), drawList);
  const board = resource(view, () => api("GET", `/v1/boards/${seg(chosen.project)}/${seg(chosen.board)}`), drawBoard);
  function drawList(el, data) {
    const projects = (data && data.projects) || [];
    if (!projects.length) return el.append(h("p", { class: "muted" }, "No boards yet."));
    const t = h("table", null, h("tr", null, h("th", null, "Project"), h("th", null, "Board"), h("th", { class: "num" }, "Entries"), h("th", { class: "num" }, "Removed"), h("th", null, "Updated")));
    for (const p of projects)
      for (const b of p.boards || [])
        t.append(
          h(
            "tr",
            null,
            h("td", null, p.project),
            h("td", null, h("a", { href: "#/boards", "aria-label": `${b.name} of ${p.project}`, onclick: (ev) => { ev.preventDefault(); choose(p.project, b.name); } }, b.name)),
            h("td", { class: "num" }, formatCount(b.entries || 0)),
            h("td", { class: "num" }, formatCount(b.removed || 0)),
            h("td", { class: "when" }, formatDate(b.updated)),
          ),
        );
    el.append(tableBox(t));
  }
  function choose(project, name) {
    chosen = { project, board: name };
    board.data = undefined;
    board.load();
  }
  // A board action: asks first when it has a question, says what its answer
  // reports, and shows the board as it is after it. An erased board is gone:
  // `forget` stops showing and loading it. A call that got no answer ends the
  // action there: the reloads that follow it would wait as long, so they
  // run on their own and the lists say so if they fail too.
  const act = (doing, call, question, report, forget = false) =>
    action(async () => {
      if (question && !confirm(question)) return;
      working(status, doing);
      let lost = false;
      try {
        const answer = await call();
        clear(status);
        if (report && answer) status.append(h("p", { class: "ok", role: "status" }, report(answer)));
        if (forget) {
          chosen = null;
          board.data = undefined;
          clear(view);
        }
      } catch (e) {
        clear(status);
        if (e.status !== 401) status.append(errorBox(e.message));
        lost = e.status === 0;
      }
      const reloads = Promise.all([lists.load({ quiet: true, still: true }), chosen ? board.load({ quiet: true, still: true }) : null]);
      if (!lost) await reloads;
    });
  const ids = (list) => list.map((id) => `#${id}`).join(", ");
  function removal(answer) {
    const parts = [];
    if (answer.removed.length) parts.push(`Removed ${ids(answer.removed)}.`);
    if (answer.already_removed.length) parts.push(`${ids(answer.already_removed)} was removed already.`);
    if (answer.missing.length) parts.push(`${ids(answer.missing)} is not on the board.`);
    return parts.join(" ");
  }
  function drawBoard(el, data) {
    if (!chosen) return;
    const base = `/v1/boards/${seg(chosen.project)}/${seg(chosen.board)}`;
    // A board of the same name in another project is told apart by its project.
    const alike = ((lists.data && lists.data.projects) || []).filter((p) => (p.boards || []).some((b) => b.name === chosen.board)).length > 1;
    const name = alike ? `"${chosen.board}" (${chosen.project})` : `"${chosen.board}"`;
    el.append(
      h("h2", null, `${chosen.project} / ${chosen.board}`),
      h(
        "div",
        { class: "row" },
        h("button", { type: "button", class: "danger", onclick: act(`Removing every entry of ${name}…`, () => api("DELETE", base), `Remove every entry of the board ${name}?`, (a) => `Removed ${counted(a.removed, "entry", "entries")} of ${name}.`) }, "Remove every entry"),
      ),
    );
    for (const e of (data && data.entries) || []) {
      el.append(
        h(
          "div",
          { class: "card entry", "data-card": String(e.id), role: "group", "aria-label": `Entry #${e.id}` },
          h("div", { class: "row" }, h("strong", null, `#${e.id} `), h("span", { class: "pre" }, e.title), h("span", { class: "muted" }, [e.kind, e.status].filter(Boolean).join(" · "))),
          e.content ? h("div", { class: "pre" }, e.content) : null,
          h("div", { class: "row" }, h("button", { type: "button", class: "danger", "aria-label": `Remove entry #${e.id}`, onclick: act(`Removing entry #${e.id}…`, () => api("DELETE", `${base}/entries/${e.id}`), `Remove entry #${e.id} "${e.title}"?`, removal) }, "Remove")),
        ),
      );
    }
    // The list of removed entries keeps its heading when it empties, so the
    // focus after the last Erase has a harmless place to go.
    const removed = (data && data.removed) || [];
    el.append(h("h2", null, "Removed entries"));
    if (!removed.length) el.append(h("p", { class: "muted" }, "No removed entries."));
    else {
      el.append(
        h("div", { class: "row" }, h("button", { type: "button", class: "danger", onclick: act(`Erasing the removed entries of ${name}…`, () => api("POST", `${base}/erase-all`), `Erase the removed entries of ${name} for good? This cannot be undone.`, () => `Erased the board ${name} for good.`, true) }, "Erase all removed")),
      );
      for (const item of removed) {
        const e = item.entry;
        el.append(
          h(
            "div",
            { class: "card entry removed", "data-card": String(e.id), role: "group", "aria-label": `Removed entry #${e.id}` },
            h("div", { class: "row" }, h("strong", null, `#${e.id} `), h("span", { class: "pre" }, e.title), h("span", { class: "muted" }, "erased for good after ", dateIn(item.erase_at))),
            h(
              "div",
              { class: "row" },
              h("button", { type: "button", "aria-label": `Restore entry #${e.id}`, onclick: act(`Restoring entry #${e.id}…`, () => api("POST", `${base}/restore`, { body: { ids: [e.id] } }), null, (a) => `Restored ${a.restored.map((r) => `#${r.id} "${r.title}"`).join(", ")}.`) }, "Restore"),
              h("button", { type: "button", class: "danger", "aria-label": `Erase entry #${e.id}`, onclick: act(`Erasing entry #${e.id}…`, () => api("POST", `${base}/erase`, { body: { ids: [e.id] } }), `Erase entry #${e.id} "${e.title}" for good? This cannot be undone.`, (a) => `Erased ${ids(a.erased)} for good.`) }, "Erase"),
            ),
          ),
        );
      }
    }
  }
  // Every 5 seconds; a load still running is not started again, and an
  // action that runs shows the board as it leaves it.
  let timer = null;
  async function tick() {
    if (running) return;
    const loads = [];
    if (!lists.busy) loads.push(lists.load({ quiet: true, still: true }));
    if (chosen && !board.busy) loads.push(board.load({ quiet: true, still: true }));
    await Promise.all(loads);
  }
  lists.load();
  timer = setInterval(() => alive && tick(), 5000);
  return { leave: () => ((alive = false), clearInterval(timer), lists.stop(), board.stop()) };
}

function sortableTable(columns, rows, defaultKey) {
  let key = defaultKey;
  const t = h("table");
  // Each head is a button that sorts by its column, largest first; the
  // focus stays on it through the redraw. The head's name is its column's
  // (a cell is read out under "Errors"), the button's purpose its title.
  function draw() {
    clear(t);
    const head = h("tr");
    for (const c of columns)
      head.append(
        h(
          "th",
          { class: `${c.num ? "num " : ""}sortable`, "aria-sort": key === c.key ? "descending" : null },
          h("button", { type: "button", class: "sort", name: c.key, title: `Sort by ${c.label}`, onclick: () => redraw(t, () => ((key = c.key), draw())) }, c.label, key === c.key ? h("span", { "aria-hidden": "true" }, " ↓") : null),
        ),
      );
    t.append(head);
    const sorted = rows.slice().sort((a, b) => {
      const x = a[key], y = b[key];
      return typeof x === "number" || typeof y === "number" ? (y || 0) - (x || 0) : String(x ?? "").localeCompare(String(y ?? ""));
    });
    for (const r of sorted) t.append(h("tr", null, columns.map((c) => h("td", { class: c.num ? "num" : c.name ? "name" : null }, c.show ? c.show(r[c.key], r) : r[c.key] ?? ""))));
  }
  draw();
  return tableBox(t);
}

function healthPage(root) {
  root.append(heading("Health"));
  const body = h("div");
  root.append(body);
  const r = resource(body, () => api("GET", "/v1/health", { query: { days: state.days } }), (el, data) => {
    data = data || {};
    el.append(h("h2", null, guideLink("events", "Events")));
    el.append(
      sortableTable(
        [
          { key: "event", label: "Event", name: true, show: nameText },
          { key: "count", label: "Count", num: true, show: formatCount },
          { key: "median_ms", label: "Median wait", num: true, show: (v) => (v == null ? "" : formatDuration(v)) },
          { key: "p95_ms", label: "95th percentile", num: true, show: (v) => (v == null ? "" : formatDuration(v)) },
          { key: "errors", label: "Errors", num: true, show: (v) => formatCount(v || 0) },
        ],
        data.events || [],
        "count",
      ),
    );
    el.append(h("h2", null, guideLink("own_cost", "Model calls")));
    el.append(
      sortableTable(
        [
          { key: "purpose", label: "Purpose", name: true, show: nameText },
          { key: "calls", label: "Calls", num: true, show: formatCount },
          { key: "failed", label: "Failed", num: true, show: (v) => formatCount(v || 0) },
          { key: "median_ms", label: "Median time", num: true, show: (v) => (v == null ? "" : formatDuration(v)) },
          { key: "cost", label: "Spend", num: true, show: (v) => formatMoney(v || 0) },
        ],
        data.calls || [],
        "calls",
      ),
    );
    el.append(h("h2", null, guideLink("errors", "Errors")));
    const errors = data.errors || [];
    if (!errors.length) el.append(h("p", { class: "muted" }, "No errors in this period."));
    else {
      const t = h("table", null, h("tr", null, h("th", null, "When"), h("th", null, "Source"), h("th", null, "Session"), h("th", null, "Message")));
      for (const e of errors)
        t.append(h("tr", null, h("td", { class: "when" }, formatDate(e.at)), h("td", null, e.source || ""), h("td", null, e.session ? h("a", { href: `#/sessions/${seg(e.session)}` }, e.session) : ""), h("td", { class: "pre" }, e.message)));
      el.append(tableBox(t));
    }
  });
  r.load();
  return { leave: r.stop, periodChanged: () => r.load() };
}

// ---- configuration ----

// A form field's text as the value it stands for.
function parseField(kind, text) {
  const t = text.trim();
  switch (kind) {
    case "integer":
      return /^-?\d+$/.test(t) ? { ok: true, value: Number(t) } : { ok: false };
    case "number":
    case "fraction":
      return t !== "" && isFinite(Number(t)) ? { ok: true, value: Number(t) } : { ok: false };
    case "boolean":
      return { ok: true, value: t === "true" };
    case "string_list":
      return { ok: true, value: t === "" ? [] : t.split(",").map((s) => s.trim()).filter(Boolean) };
    default:
      return { ok: true, value: text };
  }
}
const fieldValue = (kind, text) => {
  const parsed = parseField(kind, text);
  return parsed.ok ? parsed.value : undefined;
};

function configPage(root) {
  root.append(heading("Configuration"));
  const status = statusArea();
  const body = h("div");
  root.append(body);
  let cfg = null;
  let mode = "form";
  let fieldValues = new Map(); // path -> { text, original, kind }
  let teams = null; // current team entries (list of objects)
  let teamsOriginal = "";
  let rawText = "";
  let alive = true;
  let saving = null; // the text of the draft whose save is out
  let kept = null; // why the edits shown are not saved, when a save left them behind

  function fieldText(f) {
    if (f.value === null || f.value === undefined) return "";
    if (f.kind === "string_list") return (f.value || []).join(", ");
    if (f.kind === "boolean") return f.value ? "true" : "false";
    return String(f.value);
  }
  function teamEntries(section) {
    return (section.teams || []).map((entry) => {
      const o = { name: "", url: "", key: "", remotes: [], folders: [] };
      for (const f of entry.fields || []) {
        const k = f.path.split(".").pop();
        if (k in o) o[k] = f.value ?? o[k];
      }
      return o;
    });
  }
  function open(page, notice) {
    cfg = page;
    kept = null;
    fieldValues = new Map();
    teams = null;
    for (const s of cfg.sections || []) {
      for (const f of s.fields || []) fieldValues.set(f.path, { text: fieldText(f), original: fieldText(f), kind: f.kind });
      if (s.teams) teams = teamEntries(s);
    }
    teamsOriginal = JSON.stringify(teams);
    rawText = cfg.raw || "";
    mode = cfg.valid ? "form" : "raw";
    clear(status);
    if (notice) status.append(notice);
    redraw(body, draw);
  }
  function formEdits() {
    const edits = [];
    let blocked = false;
    for (const [path, v] of fieldValues) {
      if (v.text === v.original) continue;
      const parsed = parseField(v.kind, v.text);
      if (!parsed.ok) {
        blocked = true;
        continue;
      }
      edits.push({ kind: "value", path, value: parsed.value });
    }
    if (teams && JSON.stringify(teams) !== teamsOriginal) edits.push({ kind: "teams", entries: teams });
    return { edits, blocked };
  }
  const rawDirty = () => cfg && rawText !== (cfg.raw || "");
  const edited = () => cfg !== null && (mode === "raw" ? rawDirty() : formEdits().edits.length > 0 || formEdits().blocked);
  // The draft as it stands, to tell edits made after a save began.
  const draftText = () => JSON.stringify(mode === "raw" ? { raw: rawText } : formEdits());
  // Edits that no save under way carries.
  const dirty = () => edited() && draftText() !== saving;
  // The edits as they stand, to be put back over the file as it is later.
  function edits() {
    if (mode === "raw") return { mode, revision: cfg.revision, raw: rawText };
    const texts = [...fieldValues].filter(([, v]) => v.text !== v.original).map(([path, v]) => [path, v.text]);
    const team = teams && JSON.stringify(teams) !== teamsOriginal ? JSON.parse(JSON.stringify(teams)) : null;
    return { mode, revision: cfg.revision, texts, teams: team };
  }
  // Puts edits back over the file as it is now; `except` leaves out those
  // that a save carried.
  function putBack(d, except = null) {
    if (d.mode === "raw") {
      if (except && except.raw === d.raw) return;
      mode = "raw";
      rawText = d.raw;
      return;
    }
    const carried = new Map(except && except.mode === "form" ? except.texts : []);
    for (const [path, text] of d.texts) {
      const v = fieldValues.get(path);
      if (v && carried.get(path) !== text) v.text = text;
    }
    if (d.teams && teams && !(except && JSON.stringify(except.teams) === JSON.stringify(d.teams))) teams = JSON.parse(JSON.stringify(d.teams));
  }
  // After a load: what a save left behind, shown over the file as it is.
  function carry(page) {
    if (learnOfUnanswered(page)) status.append(h("p", { class: "ok" }, "Configuration saved: the save that had no answer in time went through."));
    if (saveOut) {
      putBack(saveOut.edits);
      saving = draftText();
      redraw(body, draw);
      working(status, "Saving… This page says how it ends.");
    } else if (keptDraft) {
      putBack(keptDraft.edits);
      kept = keptDraft.reason;
      redraw(body, draw);
    }
  }
  function discard() {
    keptDraft = null;
    kept = null;
    clear(status);
    load();
  }
  // How the save ends, on this page, whichever Config page started it.
  function saveEnded(outcome, carried) {
    saving = null;
    keptDraft = null;
    if (outcome.page) {
      const mine = edits();
      open(outcome.page, saveNotice(outcome.page.application || {}));
      // Edits made while the save ran stay edits.
      putBack(mine, carried);
      return redraw(body, draw);
    }
    clear(status);
    if (outcome.error.status !== 401) status.append(errorBox(outcome.error.message));
  }

  function draw() {
    clear(body);
    if (kept !== null)
      body.append(
        h("div", { class: "notice kept", role: "status" }, `These edits are not saved: ${sentence(kept)} Save them again, or discard them. `, h("button", { type: "button", onclick: discard }, "Discard the edits")),
      );
    if (cfg.path) body.append(h("p", { class: "muted" }, `File: ${cfg.path}`));
    if (!cfg.valid && cfg.error) body.append(errorBox(cfg.error));
    const tabs = h(
      "div",
      { class: "row" },
      h("button", { type: "button", disabled: mode === "form", onclick: toForm }, "Form"),
      h("button", { type: "button", disabled: mode === "raw", onclick: action(toRaw) }, "Raw text"),
      h("button", { type: "button", onclick: action(save) }, "Save"),
    );
    body.append(tabs);
    if (mode === "raw") {
      const area = h("textarea", { "aria-label": "Configuration text", spellcheck: "false", value: rawText });
      area.addEventListener("input", () => (rawText = area.value));
      body.append(area);
      return;
    }
    for (const s of cfg.sections || []) {
      const sec = h("section", null, h("h2", null, s.name || "General"), s.doc ? h("p", { class: "muted pre" }, s.doc) : null);
      for (const f of s.fields || []) sec.append(fieldRow(f));
      body.append(sec);
      if (s.teams) body.append(h("section", null, h("h2", null, "Team servers"), teamRows()));
    }
    if ((cfg.unsupported || []).length) body.append(h("p", { class: "muted" }, `Edit in the raw text only: ${cfg.unsupported.join(", ")}`));
  }
  function fieldRow(f) {
    const v = fieldValues.get(f.path);
    let input;
    const id = `f-${f.path}`;
    if (f.kind === "boolean") {
      input = h("select", { id, name: f.path }, h("option", { value: "true", selected: v.text === "true" }, "true"), h("option", { value: "false", selected: v.text !== "true" }, "false"));
      input.addEventListener("change", () => (v.text = input.value));
    } else if (f.kind === "enum") {
      input = h("select", { id, name: f.path }, (f.choices || []).map((c) => h("option", { value: c, selected: v.text === c }, c)));
      input.addEventListener("change", () => (v.text = input.value));
    } else {
      input = h("input", { id, name: f.path, type: f.kind === "secret" ? "password" : "text", value: v.text });
      input.addEventListener("input", () => (v.text = input.value));
    }
    const chooserKind = { "model.name": "main", "decision.model": "decision" }[f.path];
    const row = h("div", { class: "field" }, h("label", { for: id, title: f.comment || "" }, f.path), input);
    if (!chooserKind) return row;
    const chooser = h("div", { class: "chooser" });
    const open = h("button", { type: "button", "aria-label": `Choose the ${chooserKind} model…`, onclick: () => modelChooser(chooser, chooserKind, (model) => ((input.value = model), (v.text = model))) }, "Choose…");
    return h("div", null, row, h("div", { class: "field" }, h("span"), h("div", null, open, chooser)));
  }
  // Provider, then model, then the server's check of the pair.
  async function modelChooser(el, kind, use) {
    const say = (node) => clear(el).append(node);
    const fail = (e) => e.status !== 401 && say(errorBox(e.message));
    let providers;
    try {
      providers = ((await api("GET", "/v1/config/models", { query: { kind } })) || {}).providers || [];
    } catch (e) {
      return fail(e);
    }
    const providerSel = h(
      "select",
      { "aria-label": "Provider" },
      h("option", { value: "" }, "Choose a provider"),
      providers.map((p) => h("option", { value: p.name }, p.needs && p.needs.length ? `${p.name} (needs ${p.needs.join(", ")})` : p.name)),
    );
    const models = h("div");
    say(h("div", { class: "row" }, providerSel, models));
    providerSel.addEventListener("change", async () => {
      clear(models);
      const provider = providerSel.value;
      if (!provider) return;
      working(models, `Asking for the models of ${provider}…`);
      let answer;
      try {
        answer = (await api("GET", "/v1/config/models", { query: { kind, provider }, timeout: WAIT.models })) || {};
      } catch (e) {
        if (providerSel.value !== provider) return;
        clear(models);
        if (e.status !== 401) models.append(errorBox(e.message));
        return;
      }
      if (providerSel.value !== provider) return;
      clear(models);
      const list = answer.models || [];
      const idInput = list.length
        ? h("select", { "aria-label": "Model" }, list.map((m) => h("option", { value: m }, m)))
        : h("input", { type: "text", "aria-label": "Model", placeholder: "Model id" });
      const note = h("div");
      // A form, so Enter in the model box uses it.
      const form = h("form", { class: "row", onsubmit: action(async () => {
        working(note, "Checking the model…");
        try {
          const chosen = await api("GET", "/v1/config/models", { query: { kind, provider: answer.provider || provider, id: idInput.value }, timeout: WAIT.models });
          clear(note);
          if (chosen && chosen.model) {
            use(chosen.model);
            clear(el);
          }
        } catch (e) {
          clear(note);
          if (e.status !== 401) note.append(errorBox(e.message));
        }
      }) }, idInput, h("button", { type: "submit" }, "Use this model"));
      models.append(form, answer.note ? h("span", { class: "muted" }, answer.note) : null, note);
    });
  }
  function teamRows() {
    const wrap = h("div");
    teams.forEach((t, i) => {
      const row = h("div", { class: "card" });
      for (const k of ["name", "url", "key"]) {
        const input = h("input", { type: k === "key" ? "password" : "text", value: t[k] || "", "aria-label": `Team ${i + 1} ${k}` });
        input.addEventListener("input", () => (teams[i][k] = input.value));
        row.append(h("div", { class: "field" }, h("label", null, k), input));
      }
      wrap.append(row);
    });
    return wrap;
  }
  async function toRaw() {
    const { edits, blocked } = formEdits();
    clear(status);
    if (blocked) return status.append(errorBox("Some fields hold text that is not yet a value. Fix them before going to the raw text."));
    if (!edits.length) {
      mode = "raw";
      rawText = cfg.raw || "";
      return redraw(body, draw);
    }
    working(status, "Checking the edits…");
    try {
      const page = await api("POST", "/v1/config/validate", { body: { mode: "form", revision: cfg.revision, edits } });
      clear(status);
      if (!page || typeof page.raw !== "string" || (page.error && !page.valid)) {
        status.append(errorBox((page && page.error) || "The edits do not make a file Wendro loads."));
        return;
      }
      mode = "raw";
      rawText = page.raw;
      redraw(body, draw);
    } catch (e) {
      clear(status);
      if (e.status !== 401) status.append(errorBox(e.message || "The edits do not make a file Wendro loads."));
    }
  }
  function toForm() {
    clear(status);
    if (rawDirty()) return status.append(errorBox("The raw text has edits. Save them, or discard them, before going back to the form."));
    if (!cfg.valid) return status.append(errorBox(cfg.error || "The file is not one Wendro loads."));
    mode = "form";
    redraw(body, draw);
  }
  async function save() {
    clear(status);
    let draft;
    if (mode === "raw") draft = { mode: "raw", revision: cfg.revision, raw: rawText };
    else {
      const { edits, blocked } = formEdits();
      if (blocked) return status.append(errorBox("Some fields hold text that is not yet a value. Fix them before going to the raw text."));
      draft = { mode: "form", revision: cfg.revision, edits };
    }
    working(status, "Saving…");
    saving = draftText();
    kept = null;
    // The save goes on when the page is left; the page shown when it ends
    // says how, and keeps the edits when it failed.
    await keepSave(api("PUT", "/v1/config", { body: draft, timeout: WAIT.config }), edits());
  }
  function load() {
    api("GET", "/v1/config").then(
      (page) => {
        if (!alive) return;
        open(page || {});
        carry(page || {});
      },
      (e) => alive && e.status !== 401 && clear(body).append(errorBox(e.message)),
    );
  }
  load();
  body.append(h("p", { class: "muted" }, "Loading…"));
  if (saveOut) working(status, "Saving… This page says how it ends.");
  const shown = (outcome, carried) => saveEnded(outcome, carried);
  configShown = shown;
  return {
    leave: () => ((alive = false), configShown === shown && (configShown = null)),
    dirty,
    // Leaving asks only about edits that no save under way carries; leaving
    // them discards them.
    veto: () => {
      if (!dirty()) return false;
      if (!confirm(DISCARD)) return true;
      keptDraft = null;
      return false;
    },
  };
}

// "Saved" or "Not applied" with the server's message; a message that begins
// with the same word says it once. `what` names the file on another page.
function saveNotice(app, what = "") {
  const failed = app.state === "failed";
  const word = failed ? "Not applied" : "Saved";
  const message = typeof app.message === "string" ? app.message : "";
  const rest = message.startsWith(word) ? message.slice(word.length) : message ? ` ${message}` : "";
  const head = what ? `${what} ${word.toLowerCase()}` : word;
  return h("p", { class: failed ? "error" : "ok", role: failed ? "alert" : null }, h("strong", null, head), rest ? h("span", { class: "muted" }, rest) : null);
}

// The save of the configuration under way (`saveOut`), which outlives the
// page that started it and the person's signing out; a Config page opened
// while it runs shows its edits and says how it ends. When it ends away from
// Config, the page or the sign-in form shown then says how, and when it
// failed its edits are kept (`keptDraft`, with the reason) and shown on Config
// until they are saved or discarded. A save that got no answer in time
// (`unanswered`) is told of on the next load of the configuration that shows
// it went through.
let saveOut = null; // { edits }
let keptDraft = null; // { edits, reason }
let unanswered = null; // { edits }
let configShown = null; // how the Config page shown now takes a save's end
const SAVE_RUNNING = "Saving the configuration… This says how it ends.";
function keepSave(call, edits) {
  saveOut = { edits };
  return call.then(
    (answer) => settleSave(edits, { page: answer || {} }),
    (error) => settleSave(edits, { error }),
  );
}
function settleSave(edits, outcome) {
  saveOut = null;
  keptDraft = outcome.page ? null : { edits, reason: outcome.error.message };
  unanswered = !outcome.page && outcome.error.status === 0 ? { edits } : null;
  if (configShown) return configShown(outcome, edits);
  const more = " Config shows your edits until you save or discard them.";
  if (outcome.page) sayInShell(saveNotice(outcome.page.application || {}, "Configuration"));
  else if (outcome.error.status === 0) sayInShell(`Saving the configuration: ${outcome.error.message}${more}`);
  else if (outcome.error.status !== 401) sayInShell(`The configuration was not saved: ${sentence(outcome.error.message)}${more}`);
}
// Whether the configuration `page` shows that the save that got no answer
// went through: the file changed since that save's revision, and holds its
// values. A file that changed otherwise ends the wait.
function learnOfUnanswered(page) {
  if (!unanswered || page.revision === unanswered.edits.revision) return false;
  const d = unanswered.edits;
  unanswered = null;
  let holds;
  if (d.mode === "raw") holds = page.raw === d.raw;
  else {
    const fields = new Map((page.sections || []).flatMap((sec) => sec.fields || []).map((f) => [f.path, f]));
    const told = d.texts.filter(([path]) => fields.has(path) && fields.get(path).kind !== "secret");
    holds = told.length > 0 && told.every(([path, text]) => {
      const f = fields.get(path);
      return JSON.stringify(fieldValue(f.kind, text)) === JSON.stringify(f.value ?? null);
    });
  }
  if (holds && keptDraft && keptDraft.edits === d) keptDraft = null;
  return holds;
}

// ---- setup ----

const TEAM_STATE_CLASS = { accepted: "ok", refused: "bad", unreachable: "bad" };

function setupPage(root) {
  root.append(heading("Setup"));
  const attention = h("div");
  const status = statusArea();
  const body = h("div");
  root.append(attention, body);
  let alive = true;
  let opTimer = null;
  // The team check's answer, kept under the team list across reloads.
  const teamCheck = h("div", { class: "team-check" });
  const r = resource(body, () => api("GET", "/v1/setup"), (el, data) => {
    state.attention = attentionItems(data);
    renderNav();
    clear(attention);
    for (const a of state.attention) attention.append(h("p", { class: "notice" }, a));
    data = data || {};
    el.append(
      h("h2", null, "Version"),
      h("p", null, `Running ${data.version || ""}${data.installed_version && data.installed_version !== data.version ? `, installed ${data.installed_version}` : ""}.`),
      h(
        "div",
        { class: "row" },
        h("button", { type: "button", onclick: action(() => operation("update")) }, "Update"),
        h("button", { type: "button", onclick: action(diagnostics) }, "Save a support file"),
      ),
      h("p", { class: "muted" }, "This build does not install Wendro into agents or restart itself. After an update, the hook server runs the new version once it is started again."),
      h("p", null, h("a", { href: "#/setup/import" }, "Import memory from another tool")),
    );
    const update = data.update || {};
    if (update.installed_notice) el.append(h("p", { class: "notice" }, update.installed_notice));
    if ("error" in update) el.append(h("p", { class: "error" }, update.error));
    else if ("last_check_error" in update) {
      // The record's time alone would read as a check that went well.
      const why = sentence(update.last_check_error);
      el.append(h("p", { class: "error" }, update.checked_at ? ["The last update check, ", dateIn(update.checked_at), `, failed: ${why}`] : `The last update check failed: ${why}`));
    } else if (update.checked_at) el.append(h("p", { class: "muted" }, "Last update check ", dateIn(update.checked_at), "."));
    else el.append(h("p", { class: "muted" }, "No update check has run yet."));
    const config = data.config || {};
    const models = h("table", { class: "models" }, h("tr", null, h("th", null, "Model"), h("th", null, "Reference"), h("th", null, "Keys")));
    for (const [which, label] of [["main", "Main model"], ["decision", "Decision model"]]) {
      const block = config[which] || {};
      const keys = (block.keys || []).map((k) => `${k.name} ${k.set ? "set" : "not set"}`).join(", ");
      models.append(h("tr", null, h("td", null, label), h("td", { class: "mono name" }, nameText(block.model, /(?<=[:/._-])/)), h("td", null, keys || "None needed")));
    }
    el.append(
      h("h2", null, "Models"),
      tableBox(models),
      h("h2", null, "Files"),
      h("p", null, "Configuration: ", h("span", { class: "mono" }, config.config_file)),
      h("p", null, "Data: ", h("span", { class: "mono" }, config.data_directory)),
    );
    const log = data.hook_log || {};
    el.append(
      h("p", null, guideLink("hook_failures", "Hook failures"), `: ${formatCount(log.entries || 0)}`, log.newest ? [", the newest ", dateIn(log.newest)] : "", " ", h("span", { class: "mono muted" }, log.path)),
    );
    const teams = data.teams || [];
    el.append(h("h2", null, "Team servers"));
    if (!teams.length) el.append(h("p", { class: "muted" }, "No team servers are configured."));
    else el.append(h("ul", { class: "team-list" }, teams.map((t) => h("li", null, `${t.name} `, h("span", { class: "mono muted" }, t.host)))));
    el.append(h("div", { class: "row" }, h("button", { type: "button", onclick: action(teamsCheck) }, "Check team servers")), teamCheck);
    const clients = data.clients || [];
    if (clients.length) {
      el.append(h("h2", null, "Agents"));
      const t = h("table", null, h("tr", null, h("th", null, "Client"), h("th", null, "State"), h("th", null, hidden("Action"))));
      for (const c of clients)
        t.append(
          h(
            "tr",
            null,
            h("td", null, c.name),
            h("td", null, [c.installed ? "hooks installed" : "no hooks", c.mcp ? "MCP server" : "no MCP server"].join(" · ")),
            h(
              "td",
              null,
              h("button", { type: "button", "aria-label": `${c.installed ? "Remove hooks from" : "Install hooks into"} ${c.name}`, onclick: action(() => clientChange(c.name, c.installed ? "uninstall" : "install", "preview")) }, c.installed ? "Remove hooks" : "Install hooks"),
              " ",
              h("button", { type: "button", "aria-label": `${c.mcp ? "Remove the MCP server from" : "Add the MCP server to"} ${c.name}`, onclick: action(() => clientChange(c.name, c.mcp ? "mcp-uninstall" : "mcp-install", "mcp-preview")) }, c.mcp ? "Remove MCP server" : "Add MCP server"),
            ),
          ),
        );
      el.append(tableBox(t));
    }
  });
  function show(node) {
    clear(status).append(node);
  }
  function fail(e) {
    if (e.status !== 401 && alive) show(errorBox(e.message));
  }
  // Starts the operation and follows it every second until it ends; the
  // action lasts as long, so a second click cannot start it again meanwhile.
  async function operation(kind) {
    working(status, kind === "update" ? "Checking for an update…" : "Working…");
    let started;
    try {
      started = await api("POST", `/v1/setup/${kind}`);
    } catch (e) {
      clear(status);
      return fail(e);
    }
    const id = started && started.id;
    if (!id) return show(errorBox("Wendro replied to a different request."));
    for (;;) {
      if (!alive) return;
      let op;
      try {
        op = await api("GET", `/v1/setup/operations/${seg(id)}`);
      } catch (e) {
        clear(status);
        return fail(e);
      }
      if (!alive) return;
      if (op && op.kind && op.kind !== kind) return show(errorBox("Wendro replied to a different request."));
      if (op && op.state === "running") {
        await new Promise((res) => (opTimer = setTimeout(res, 1000)));
        continue;
      }
      const failed = !!(op && op.state === "failed");
      show(failed ? errorBox(op.message || "Wendro could not finish the request.") : h("p", { class: "ok" }, (op && op.message) || "Done."));
      await r.load({ quiet: true });
      return;
    }
  }
  async function clientChange(client, action, preview) {
    try {
      const p = await api("POST", `/v1/setup/clients/${seg(client)}/${preview}`, { body: { action: action.replace(/^mcp-/, "") } });
      const text = (p && (p.preview || p.diff || p.message)) || "";
      if (!confirm(`${text}\n\nApply this change to ${client}?`)) return;
      await api("POST", `/v1/setup/clients/${seg(client)}/${action}`);
      r.load({ quiet: true });
    } catch (e) {
      fail(e);
    }
  }
  // The support file and the team check reach every team server, each
  // within its own limit.
  const teamsTime = () => WAIT.short + WAIT.team * (((r.data && r.data.teams) || []).length);
  async function diagnostics() {
    working(status, "Writing the support file…");
    try {
      const { response, data: blob } = await send("GET", "/v1/setup/diagnostics", { as: "blob", timeout: teamsTime() });
      const disposition = response.headers.get("Content-Disposition") || "";
      const m = disposition.match(/filename="?([^";]+)"?/);
      if (!m) return show(errorBox("Wendro did not name the download."));
      const url = URL.createObjectURL(blob);
      const a = h("a", { href: url, download: m[1] });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
      show(h("p", { class: "ok" }, `Saved ${m[1]}. Read it before you send it.`));
    } catch (e) {
      clear(status);
      fail(e);
    }
  }
  // One line per configured team: its name, its host and what its server
  // said to the team's key.
  async function teamsCheck() {
    const say = (...nodes) => clear(teamCheck).append(h("h3", null, "What the team servers said"), ...nodes);
    say(h("p", { class: "muted" }, "Checking team servers…"));
    try {
      const result = await api("POST", "/v1/setup/teams/check", { timeout: teamsTime() });
      if (!alive) return;
      const teams = (result && result.teams) || [];
      if (!teams.length) return say(h("p", { class: "muted" }, "No team servers are configured."));
      const t = h("table", { class: "teams" }, h("tr", null, h("th", null, "Team"), h("th", null, "Host"), h("th", null, "State")));
      for (const team of teams)
        t.append(
          h(
            "tr",
            { class: `team ${team.state}` },
            h("td", null, team.name),
            h("td", { class: "mono" }, team.host),
            h(
              "td",
              null,
              h("span", { class: TEAM_STATE_CLASS[team.state] || null }, team.state),
              team.state === "unreachable" && team.error ? h("div", { class: "pre muted" }, team.error) : null,
            ),
          ),
        );
      say(tableBox(t));
    } catch (e) {
      if (e.status !== 401 && alive) say(errorBox(e.message));
    }
  }
  r.load();
  return { leave: () => ((alive = false), clearTimeout(opTimer), r.stop()) };
}

// ---- memory import ----

// Dispositions whose draft carries a memory that saving stores.
const SAVABLE = new Set(["lesson", "searchable note", "replace note"]);

function fileName(path) {
  const text = String(path || "");
  return text.slice(text.lastIndexOf("/") + 1) || text;
}

function importPage(root) {
  root.append(heading("Import memory"), h("p", null, h("a", { href: "#/setup" }, "Back to setup")));
  const scopeSel = h(
    "select",
    { "aria-label": "Source" },
    h("option", { value: "" }, "Other agents"),
    h("option", { value: "project" }, "This project"),
    h("option", { value: "older" }, "Older import"),
  );
  const status = statusArea();
  const body = h("div");
  root.append(h("div", { class: "row" }, scopeSel), body);
  let alive = true;
  let retry = null;
  let pageNo = 0;
  let job = null; // the job of the saved review the page shows
  const selected = new Map(); // entry id -> Selection
  const scopeQuery = () => ({ scope: scopeSel.value });
  const r = resource(body, () => api("GET", "/v1/import", { query: scopeQuery() }), (el, data) => drawListing(el, data));
  scopeSel.addEventListener("change", () => ((pageNo = 0), selected.clear(), clear(status), r.load()));
  const say = (node) => clear(status).append(node);
  const fail = (e) => alive && e.status !== 401 && say(errorBox(e.message));
  const pause = () => new Promise((res) => (retry = setTimeout(res, 2000)));
  // A 409 means the scope's last batch still runs: wait and ask again.
  // `doing` says what the call does, at once and again after each wait.
  async function patiently(doing, call) {
    for (;;) {
      working(status, doing);
      try {
        return await call();
      } catch (e) {
        if (e.status !== 409 || !alive) throw e;
        say(h("p", { class: "muted" }, "Waiting for the batch that was still running…"));
        await pause();
      }
    }
  }

  function drawListing(el, data) {
    data = data || {};
    const progress = data.progress;
    job = progress ? progress.job : null;
    if (data.workspace) el.append(h("p", { class: "muted" }, `Folder: ${data.workspace}`));
    if (data.progress_error)
      el.append(
        h("div", { class: "notice" }, data.progress_error, " ", h("button", { type: "button", onclick: action(discard) }, "Discard the saved review")),
      );
    if (progress)
      el.append(
        h(
          "div",
          { class: "notice" },
          `A saved review: ${progress.proposals.length} of ${counted(progress.total, "passage")} reviewed, ${progress.receipts.length} saved or tried. `,
          progress.fault ? h("div", { class: "pre" }, progress.fault) : null,
          h("button", { type: "button", onclick: () => showProposals(progress.proposals, progress.receipts, progress.total) }, "Open the saved review"),
          progress.proposals.length < progress.total
            ? h("button", { type: "button", onclick: action(() => review(progress.proposals.slice(), progress.total, false).catch(fail)) }, "Continue the review")
            : null,
        ),
      );
    const entries = data.entries || [];
    if (!entries.length) el.append(h("p", { class: "muted" }, "No memories to import were found."));
    else {
      const wrap = h("div");
      el.append(wrap);
      drawEntries(wrap, entries);
    }
    drawNotes(el, data.clients || {});
  }
  function drawEntries(el, entries) {
    clear(el);
    const list = h("div", { class: "entries" });
    const shown = entries.slice(pageNo * 20, pageNo * 20 + 20);
    for (const e of shown) {
      const box = h("input", {
        type: "checkbox",
        checked: selected.has(e.id),
        onchange: (ev) =>
          ev.target.checked ? selected.set(e.id, { id: e.id, revision: e.revision, project: e.project }) : selected.delete(e.id),
      });
      list.append(
        h(
          "label",
          { class: "card import-entry" },
          h(
            "div",
            { class: "row" },
            box,
            h("strong", null, fileName(e.source)),
            h("span", { class: "muted" }, [e.kind, (e.clients || []).join(", "), e.project ? `for ${e.project}` : "for every project"].filter(Boolean).join(" · ")),
          ),
          h("div", { class: "mono muted source" }, e.source),
          h("div", { class: "pre passage" }, String(e.text || "").slice(0, 400)),
        ),
      );
    }
    const redraw = () => drawEntries(el, entries);
    el.append(
      list,
      h(
        "div",
        { class: "row" },
        h("button", { type: "button", disabled: pageNo === 0, onclick: () => ((pageNo -= 1), redraw()) }, "Previous"),
        h("span", { class: "muted" }, `${pageNo * 20 + 1}–${Math.min(entries.length, pageNo * 20 + 20)} of ${entries.length}`),
        h("button", { type: "button", disabled: (pageNo + 1) * 20 >= entries.length, onclick: () => ((pageNo += 1), redraw()) }, "Next"),
        h("button", { type: "button", onclick: action(start) }, "Review the selected"),
      ),
    );
  }
  // What each agent's files could not give: shown, never offered for import.
  function drawNotes(el, clients) {
    const withNotes = Object.entries(clients).filter(([, notes]) => notes && notes.length);
    if (!withNotes.length) return;
    el.append(h("h2", null, "Notes"));
    for (const [client, notes] of withNotes)
      el.append(h("div", { class: "notes" }, h("h3", null, client), h("ul", null, notes.map((n) => h("li", { class: "pre" }, n)))));
  }
  async function start() {
    const items = [...selected.values()];
    if (!items.length) return say(errorBox("Select the memories to review first."));
    working(status, `Reviewing 1 of ${items.length}…`);
    try {
      job = await api("POST", "/v1/import/start", { query: scopeQuery(), body: { items, previous: job }, timeout: WAIT.config });
      await review([], items.length, false);
    } catch (e) {
      fail(e);
    }
  }
  // Batches until every passage has a proposal; a failed passage stops the
  // loop with its fault and the choice to try it again or leave it out.
  async function review(proposals, total, skip) {
    while (alive && proposals.length < total) {
      const answer = await patiently(`Reviewing ${proposals.length + 1} of ${total}…`, () =>
        api("POST", "/v1/import/preview", { query: scopeQuery(), body: { job, offset: proposals.length, skip }, timeout: WAIT.import }),
      );
      skip = false;
      const added = (answer && answer.proposals) || [];
      const fault = answer ? answer.fault : null;
      proposals.push(...added);
      if (fault) {
        showProposals(proposals, [], total);
        const again = (withSkip) => review(proposals, total, withSkip).catch(fail);
        return say(
          h(
            "div",
            { class: "error", role: "alert" },
            h("div", { class: "pre" }, fault),
            h("button", { type: "button", onclick: action(() => again(false)) }, "Try again"),
            " ",
            h("button", { type: "button", onclick: action(() => again(true)) }, "Leave it out"),
          ),
        );
      }
      if (!added.length) return say(errorBox("No progress returned. Reopen the saved import."));
    }
    if (alive) {
      clear(status);
      showProposals(proposals, [], total);
    }
  }
  function receiptText(receipt) {
    if (!receipt.ok) return `Not saved: ${receipt.result}`;
    if (receipt.result === "saved") return "Saved.";
    if (receipt.result === "already present") return "Already stored: nothing was written.";
    return `Saved: ${receipt.result}`;
  }
  function showProposals(proposals, receipts, total) {
    redraw(body, () => drawProposals(proposals, receipts, total));
  }
  function drawProposals(proposals, receipts, total) {
    clear(body);
    const byKey = new Map(receipts.map((x) => [x.key, x]));
    const keep = new Set();
    const cards = h("div", { class: "proposals" });
    for (const p of proposals) {
      const receipt = byKey.get(p.key);
      const savable = SAVABLE.has(p.disposition) && !(receipt && receipt.ok);
      if (savable) keep.add(p.key);
      cards.append(
        h(
          "label",
          { class: "card proposal", "data-key": p.key },
          h(
            "div",
            { class: "row" },
            savable ? h("input", { type: "checkbox", checked: true, onchange: (ev) => (ev.target.checked ? keep.add(p.key) : keep.delete(p.key)) }) : null,
            h("strong", null, p.title || fileName(p.source)),
            h("span", { class: "muted" }, [p.disposition, fileName(p.source), p.project].filter(Boolean).join(" · ")),
          ),
          p.content ? h("div", { class: "pre" }, p.content) : null,
          // Only a proposal that can still be saved replaces anything.
          p.previous && savable ? h("div", { class: "pre muted" }, `Replaces: ${p.previous}`) : null,
          h("div", { class: "muted" }, p.reason),
          receipt ? h("div", { class: `receipt ${receipt.ok ? "ok" : "bad"}` }, receiptText(receipt)) : null,
        ),
      );
    }
    body.append(
      h("p", { class: "muted" }, `${proposals.length} of ${counted(total, "passage")} reviewed.`),
      cards,
      h(
        "div",
        { class: "row" },
        h("button", { type: "button", disabled: keep.size === 0, onclick: action(() => commit(proposals, receipts, total, [...keep])) }, "Save"),
        h("button", { type: "button", onclick: () => (clear(status), r.load()) }, "Back to the list"),
      ),
    );
  }
  // At most 32 keys a call; each receipt tells whether its passage was saved.
  async function commit(proposals, earlier, total, keys) {
    if (!keys.length) return;
    const receipts = [];
    try {
      for (let i = 0; i < keys.length && alive; i += 32) {
        const chunk = keys.slice(i, i + 32);
        const answer = await patiently(`Saving ${i + 1} of ${keys.length}…`, () =>
          api("POST", "/v1/import/commit", { query: scopeQuery(), body: { job, keys: chunk }, timeout: WAIT.import }),
        );
        receipts.push(...(answer || []));
      }
    } catch (e) {
      return fail(e);
    }
    if (!alive) return;
    const fresh = new Set(receipts.map((x) => x.key));
    showProposals(proposals, [...earlier.filter((x) => !fresh.has(x.key)), ...receipts], total);
    const saved = receipts.filter((x) => x.ok).length;
    const failed = receipts.length - saved;
    selected.clear();
    say(
      h(
        "p",
        { class: failed ? "error" : "ok", role: "status" },
        failed ? `Saved ${saved} of ${receipts.length}; ${failed} not saved.` : `Saved ${saved} of ${receipts.length}.`,
      ),
    );
  }
  async function discard() {
    working(status, "Discarding the saved review…");
    try {
      await api("POST", "/v1/import/discard", { query: scopeQuery() });
      job = null;
      say(h("p", { class: "ok" }, "Discarded"));
      r.load();
    } catch (e) {
      fail(e);
    }
  }
  r.load();
  return { leave: () => ((alive = false), clearTimeout(retry), r.stop()) };
}

// ---- people (team administrator) ----

function peoplePage(root) {
  root.append(heading("People"));
  // Each action says how it went in the line of what it acts on: a person,
  // or the box that adds one.
  const lines = dockApi.statusLines();
  const name = h("input", { type: "text", "aria-label": "Name", placeholder: "Name" });
  const body = h("div");
  // The box empties once the person is added, so a later Add does not repeat
  // them; a form, so Enter in the box adds too.
  const add = action(async () => {
    const wanted = name.value.trim();
    if (!wanted) return;
    const named = (answer) => (answer.person && answer.person.name) || wanted;
    // The new person's key names them with their id when someone listed bears their name.
    const keyFor = (answer) => {
      const person = answer.person || { name: wanted };
      const alike = ((r.data && r.data.people) || []).some((p) => p.name === person.name && p.id !== person.id);
      return { who: alike && person.id ? `${person.name} (${person.id})` : person.name, person };
    };
    if (await act("add", `Adding “${wanted}”…`, () => api("POST", "/v1/people", { body: { name: wanted } }), (answer) => `Added “${named(answer)}”.`, keyFor))
      name.value = "";
  });
  root.append(h("form", { class: "row", onsubmit: add }, name, h("button", { type: "submit" }, "Add")), body);
  const r = resource(body, () => api("GET", "/v1/people"), (el, data) => {
    const people = (data && data.people) || [];
    if (!people.length) el.append(h("p", { class: "muted" }, "No people yet. Add one to give them a key."));
    // Two people of one name are told apart by their ids, in every name a
    // button or a question gives them.
    const shared = sharedNames(people, (p) => p.name);
    dockApi.relabelKeys((person) => (shared.has(person.name) && people.some((p) => p.id === person.id) ? `${person.name} (${person.id})` : null));
    for (const p of people) {
      const plain = shared.has(p.name) ? `${p.name} (${p.id})` : p.name;
      const who = shared.has(p.name) ? `“${p.name}” (${p.id})` : `“${p.name}”`;
      const asked = shared.has(p.name) ? `Remove "${p.name}" (${p.id})?` : `Remove "${p.name}"?`;
      const card = h(
        "div",
        { class: "card person", "data-card": p.id, role: "group", "aria-label": plain },
        h(
          "div",
          { class: "row" },
          h("strong", null, p.name),
          h("span", { class: "muted" }, "Added ", dateIn(p.created)),
          h("button", { type: "button", "aria-label": `New key for ${who}`, onclick: action((ev, button) => act(p.id, `Making a key for ${who}…`, () => api("POST", `/v1/people/${seg(p.id)}/keys`), () => `Made a new key for ${who}.`, () => ({ who: plain, person: { id: p.id, name: p.name } }), button && identityOf(button))) }, "New key"),
          h("button", { type: "button", class: "danger", "aria-label": `Remove ${who}`, onclick: action(async () => confirm(asked) && (await act(p.id, `Removing ${who}…`, () => api("DELETE", `/v1/people/${seg(p.id)}`), () => `Removed ${who}.`))) }, "Remove"),
        ),
      );
      const keys = h(
        "table",
        { class: "keys", role: "table" },
        h("tr", { role: "row" }, ["Key", "Made", "Last used", "State"].map((t) => h("th", { role: "columnheader" }, t)), h("th", { role: "columnheader" }, hidden("Action"))),
      );
      for (const k of p.keys || []) {
        const revoked = typeof k.revoked === "string";
        keys.append(
          h(
            "tr",
            { class: revoked ? "key revoked" : "key", role: "row" },
            h("td", { class: "mono", role: "cell" }, k.id),
            h("td", { class: "when", role: "cell", "data-label": "Made" }, formatDate(k.created)),
            h("td", { class: "when", role: "cell", "data-label": "Last used" }, k.last_used ? formatDate(k.last_used) : "Never"),
            h("td", { class: revoked ? "bad" : "ok", role: "cell" }, revoked ? ["Revoked ", dateIn(k.revoked)] : "Working"),
            h(
              "td",
              { role: "cell" },
              revoked
                ? null
                : h("button", { type: "button", class: "danger", "data-target": k.id, "aria-label": `Revoke key ${k.id} of ${who}`, onclick: action(() => act(p.id, `Revoking key ${k.id}…`, () => api("DELETE", `/v1/keys/${seg(k.id)}`), () => `Revoked key ${k.id} of ${who}.`)) }, "Revoke"),
            ),
          ),
        );
      }
      if ((p.keys || []).length) card.append(tableBox(keys));
      el.append(card);
    }
  });
  // Runs one call on `target`, saying at once in its line what it does and
  // then what it did (`done` gives the sentence from the answer). A new key
  // is shown once in the dock, named as its person's (`keyFor` gives who it
  // is for), on whatever page is shown when it comes; the People page shown
  // then lists it. `maker` is what the button that asked for the key stands
  // for. True when the call succeeded.
  async function act(target, doing, call, done, keyFor, maker) {
    const line = lines.begin(target);
    try {
      working(line.el, doing);
      let answer;
      try {
        answer = await call();
      } catch (e) {
        if (!alive) return false;
        clear(line.el);
        if (e.status !== 401) line.el.append(errorBox(e.message));
        return false;
      }
      if (answer && answer.key) dockApi.showKey(keyFor ? keyFor(answer) : { who: "the person" }, answer.key, maker);
      if (!alive) {
        if (peopleShown) peopleShown();
        return true;
      }
      clear(line.el).append(h("p", { class: "ok" }, done ? done(answer || {}) : "Done."));
      await r.load({ quiet: true, still: true });
      return true;
    } finally {
      line.end();
    }
  }
  let alive = true;
  const reload = () => r.load({ quiet: true, still: true });
  peopleShown = reload;
  r.load();
  return { leave: () => ((alive = false), peopleShown === reload && (peopleShown = null), r.stop()) };
}

// The names that more than one of `items` bear.
function sharedNames(items, nameOf) {
  const seen = new Set();
  const shared = new Set();
  for (const item of items) {
    const name = nameOf(item);
    if (seen.has(name)) shared.add(name);
    seen.add(name);
  }
  return shared;
}

// How the People page shown now lists a key made while it was not shown.
let peopleShown = null;

// ---- glossary ----

function guidePage(root, term) {
  root.append(h("h1", null, "How it works"));
  const dl = h("dl", { class: "glossary" });
  for (const [id, name, text] of GLOSSARY) dl.append(h("dt", { id }, name), h("dd", null, text));
  root.append(dl);
  if (term) {
    const target = document.getElementById(term);
    if (target) {
      countScroll(false);
      target.scrollIntoView();
      countScroll(true);
    }
  }
  return null;
}

// ---- start ----

const PASTED_REFUSED = "The pasted key was not accepted; you are still signed in with the earlier one.";
const PASTED_LATE = "The pasted key was not taken: the page changed while it was tried. You are still signed in with the earlier one.";

// Takes a key the address carries out of the address, putting `hash` in its
// place; the entry it stood in is replaced, so the tab's history does not
// keep it. Gives the key, trimmed as the sign-in form trims it ("" for an
// empty one), or null when the address held none.
function takeKeyFromAddress(hash = "") {
  const m = location.hash.match(/(?:^#|[&?/])key=([^&]*)/);
  if (!m) return null;
  let value = m[1];
  try {
    value = decodeURIComponent(value);
  } catch {
    // keep it as written
  }
  history.replaceState(null, "", location.pathname + location.search + hash);
  currentHash = location.hash;
  return value.trim();
}

// Asks the server whether it takes `key`: true, or the sentence that says why not.
async function tryKey(key) {
  try {
    await send("GET", "/v1/me", { key });
    return true;
  } catch (e) {
    return e.status === 401 ? PASTED_REFUSED : `The pasted key could not be tried: ${e.message} You are still signed in with the earlier one.`;
  }
}

function restartAt(hash) {
  history.replaceState(null, "", location.pathname + location.search + hash);
  currentHash = location.hash;
  leavePage();
  start();
}

// At the start: a pasted key replaces a stored one only when the server takes it.
async function begin() {
  const pasted = takeKeyFromAddress();
  const stored = storedKey();
  let refused = "";
  if (pasted && stored && pasted !== stored) {
    const tried = await tryKey(pasted);
    if (tried === true) sessionStorage.setItem(KEY, pasted);
    else refused = tried;
  } else if (pasted) sessionStorage.setItem(KEY, pasted);
  await start();
  if (refused && state.phase === "ready") sayInShell(refused);
}

begin();
