// The dock: a band of its own at the foot of the window for everything the
// page says of itself (what an action does and how it ended, the shell's
// notices, a new key shown once). The page scrolls above it: the floor at
// the page's end is as high as the band, and focus and scrolling keep what
// they bring into view above it. Every note can be dismissed; the band
// scrolls inside when it holds more than it shows, and the line at its foot
// says what is out of view. Why a click did nothing is said beside the
// click, not in the band (`said`).
//
// Its rules, each for what a person can count on:
// - An empty band draws nothing and takes no click: the page shows, and is
//   used, through it. It keeps its room at the page's end, so that whatever
//   a note covers once it comes can be scrolled above it.
// - A note that comes is added at the band's end, after every note there:
//   nothing above it moves for it. The shell's notice stands first.
// - What stands in the band moves only when the person asks, however long
//   they looked away: no rule of the band is timed. A note in view that
//   goes (dismissed, or dropped with the page that made it) or grows shorter
//   (a key once copied) leaves its room. When a note grows (a status line
//   whose action ended) or one above the view changes, the band scrolls by
//   as much as keeps the note the person is at where it stood on the
//   screen: the one under the pointer, else the focused one, else the first
//   key not yet copied wholly in view, else one in part, else the first note
//   in view; room is added at the band's top or foot where it is too short
//   for that. A copied key's note stays, saying whose key was copied, until
//   it is dismissed.
//   The line keeps its room whether it shows or not, so its coming narrows
//   the view of nothing.
// - The person asks with the line (it gives the kept room back, then shows
//   what it says) and with the keyboard's focus, which brings the note it
//   goes to wholly into view, its top first. Nothing else scrolls the band
//   but the person's own wheel, finger or scroll bar.
// - Once the person has pointed at, touched, focused or scrolled the band
//   (`used`), a note that comes is in view only where there is room for it
//   at the band's end; a key that is not waits below, and the line says so.
//   A band never used brings what comes into view (the newest keys shown
//   once, as many as fit, and the note beside them when it fits) only while
//   its view shows nothing, so that nothing the person can see moves. A band
//   that empties is unused again.
// - A key's note fits the band's view whole at every width: its Copy and ×
//   on its first line, its key below; a name too long for that scrolls
//   inside the note, and the key and its buttons stay in view.
// - The line at the band's foot says how many notes stand above and below
//   its view, or that new keys wait. A press shows the next key that waits;
//   else the next note after the one it showed last that is not wholly in
//   view, its top first (and, for a note taller than the band, its foot at
//   the next press), from the first again after the last: pressed on, it
//   shows every note in turn.
// - The keyboard: the dock's controls follow the page in the order of the
//   band. A key's own maker (the New key that made it, while the page shows
//   it) leads to its keys: Tab on the maker goes to the newest key not yet
//   copied, then through that person's other keys, newest first, then on to
//   what follows the maker on the page; Shift+Tab goes back the same way.
//   A key reached any other way is passed as the band orders it, and Tab
//   from the band's last control leaves the dock.
// - A key shown once names whose it is, whole, with the person's id where
//   two people share the name; it stays until it is copied or dismissed.
//   Its × asks first while it was never copied ("Dismiss the key for <who>
//   without copying it? It is shown once."; No keeps it), and Sign out asks
//   before a key never copied is lost (`uncopiedKeys`).
// - Why a click did nothing (the page's aim, app.js, refuses a click on a
//   control that moved from under the pointer), or what it could not do, is
//   said next to where the person pressed, inside the window, and read out
//   (`said`, a status). It stays until their next click, key or wheel; a
//   click on it only takes it away.

// `env` holds what the dock takes from the page: `h` and `clear` build and
// empty elements; `focusables(el)` lists what Tab reaches inside `el`;
// `makerOf(id)` is the button that stands for `id` on the page now, or null;
// `afterMaker(button)` is what follows it for Tab; `personScrollsUntil()` is
// until when a scroll is the person's, and `recorded()` numbers what the
// aim's records hold.
export function createDock({ h, clear, focusables, makerOf, afterMaker, personScrollsUntil, recorded }) {
  const dock = h("div", { id: "dock", role: "region", "aria-label": "Notes" });
  const box = h("div", { class: "notes" });
  const line = h("button", { type: "button", class: "more", name: "more-notes", hidden: true, onclick: () => ask() });
  dock.append(box, line);

  let serial = 0;
  const newId = () => `note-${(serial += 1)}`;
  // A note: its text (`body`, which its owner fills and empties) and a
  // button that dismisses it. It shows only while its text has something.
  function addNote(body, dismissName, onDismiss = () => clear(body)) {
    const id = newId();
    const note = h("div", { class: "note", "data-note": id }, body, h("button", { type: "button", class: "dismiss", "data-target": id, "aria-label": dismissName, onclick: onDismiss }, "×"));
    box.append(note);
    return note;
  }

  const isNote = (n) => n.classList.contains("note");
  const blank = (n) => !n.firstElementChild || !n.firstElementChild.hasChildNodes();
  const shownNotes = () => [...box.children].filter((n) => isNote(n) && n.offsetHeight > 0 && !blank(n));
  const keys = new Map(); // note -> { who, person, maker, copied, whoEl, body, copy, dismiss }
  const uncopied = () => shownNotes().filter((n) => keys.has(n) && !keys.get(n).copied);

  // ---- where the band's controls stand, for the aim of a click ----
  // How far the page itself has scrolled the band (`shift`), as the page
  // counts its own scrolls of the window: a scroll the person makes (wheel,
  // finger, scroll bar, Tab, the line) moves nothing where they aim; one the
  // page makes moves what it scrolls.
  let shift = 0;
  let counted = 0; // the band's scroll already counted
  let unclaimed = []; // { at, d, n }: scrolls counted as the page's that an input may claim
  function count(byPage) {
    const d = box.scrollTop - counted;
    counted = box.scrollTop;
    if (!d) return;
    const now = performance.now();
    if (!byPage && now <= personScrollsUntil()) return;
    shift += d;
    if (!byPage) unclaimed.push({ at: now, d, n: recorded() });
  }
  // The person's wheel or finger, made at `t`: what was counted as the
  // page's scroll of the band since was theirs; `moved(n, d)` takes `d` off
  // what was recorded after record `n`. A count older than `keepMs` is
  // too old to be claimed.
  function claim(t, keepMs, moved) {
    const now = performance.now();
    const kept = [];
    for (const s of unclaimed) {
      if (s.at < t) {
        if (now - s.at < keepMs) kept.push(s);
        continue;
      }
      shift -= s.d;
      moved(s.n, s.d);
    }
    unclaimed = kept;
  }
  // A point of the window in the band's own coordinates.
  function bandY(y) {
    count(false);
    return y + box.scrollTop - shift;
  }
  function onScrollBar(ev) {
    const r = box.getBoundingClientRect();
    return ev.clientY >= r.top && ev.clientY <= r.bottom && ev.clientX >= r.left + box.clientLeft + box.clientWidth && ev.clientX <= r.right;
  }
  // Where the band begins, for what the page shows above it: an empty band covers nothing.
  const foot = () => (dock.classList.contains("empty") ? innerHeight : dock.getBoundingClientRect().top);

  // The browser scrolls the band back itself when its end came up (a note
  // gone, room given back, a taller view): that scroll is the page's, even
  // just after the person's wheel or keys.
  function countClamp() {
    if (snap && box.scrollTop < snap.top - 0.5 && box.scrollTop >= box.scrollHeight - box.clientHeight - 1) count(true);
  }
  // Scrolls the band to `to`: on the page's account, or on the person's
  // when they asked for it (`asked`).
  function scrollBand(to, asked = false) {
    count(false);
    box.scrollTop = to;
    if (asked) counted = box.scrollTop;
    else count(true);
  }

  // ---- still: nothing moves under the person ----
  let used = false; // the person pointed at, touched, focused or scrolled the band
  let pointerAt = null; // where a mouse or pen rests on the band, or a finger last touched it
  const waiting = new Set(); // keys that came out of view and have not been in view since
  const rooms = new Set(); // notes whose room is kept, and rooms left by notes that went
  let snap = null; // where the notes stood when the band last stood still

  function takeSnap() {
    snap = { top: box.scrollTop, room: box.clientHeight, notes: new Map(shownNotes().map((n) => [n, { top: n.offsetTop, height: n.offsetHeight }])) };
  }
  const inView = (at) => at.top + at.height > snap.top + 1 && at.top < snap.top + snap.room - 1;
  // Whether a note stood in the band's view when it last stood still: one
  // the person could see.
  const showedAny = () => !!snap && [...snap.notes.values()].some(inView);
  // Room the band adds above and below its notes.
  const room = { top: 0, bottom: 0 };
  function setRoom(side, px) {
    room[side] = Math.max(0, px);
    box.style[side === "top" ? "paddingTop" : "paddingBottom"] = room[side] ? `${room[side]}px` : "";
  }
  // Scrolls the band by `d` on the page's account, adding room where it is too short.
  function moveBy(d) {
    let to = box.scrollTop + d;
    if (to < 0) {
      setRoom("top", room.top - to);
      to = 0;
    }
    const max = box.scrollHeight - box.clientHeight;
    if (to > max) setRoom("bottom", room.bottom + to - max);
    scrollBand(to);
  }
  // The note the person is at, as it stood: under the pointer, else with
  // the focus, else the first key not yet copied whose note stood wholly in
  // view (what a tap is most likely aimed at: its Copy and × both showed),
  // else one that showed in part, else the first in view.
  function anchor() {
    const stood = [...snap.notes].filter(([n, at]) => n.isConnected && n.offsetHeight > 0 && inView(at));
    const whole = ([, at]) => at.top >= snap.top - 1 && at.top + at.height <= snap.top + snap.room + 1;
    const key = ([n]) => keys.has(n) && !keys.get(n).copied;
    if (pointerAt) {
      const y = pointerAt.y - box.getBoundingClientRect().top + snap.top;
      const under = stood.find(([, at]) => y >= at.top && y < at.top + at.height);
      if (under) return under;
    }
    const focused = document.activeElement && document.activeElement.closest && document.activeElement.closest(".note");
    return stood.find(([n]) => n === focused) || stood.find((s) => key(s) && whole(s)) || stood.find(key) || stood[0] || null;
  }
  function keepStill(resized) {
    if (!snap) return;
    // A note in view that lost height keeps its room (a window resized
    // reflows them all: then only the anchor stays).
    if (!resized)
      for (const [n, at] of snap.notes)
        if (n.isConnected && inView(at) && n.offsetHeight < at.height - 0.5) {
          n.style.minHeight = `${at.height}px`;
          n.classList.add("kept");
          rooms.add(n);
        }
    // Where the anchor stands in the view against where it stood: a change
    // above it moves it in the band, and a band whose end came up (a note
    // gone below the view, a taller view) has been scrolled back by the
    // browser as far.
    const a = anchor();
    if (!a) return;
    const d = a[0].offsetTop - box.scrollTop - (a[1].top - snap.top);
    if (Math.abs(d) >= 0.5) moveBy(d);
  }
  // Gives back the room kept.
  function tidy() {
    for (const r of rooms) {
      if (isNote(r)) {
        r.style.minHeight = "";
        r.classList.remove("kept");
      } else r.remove();
    }
    rooms.clear();
    setRoom("top", 0);
    setRoom("bottom", 0);
    countClamp();
  }
  // A note goes: one in view leaves its room.
  function drop(note) {
    if (!note.isConnected) return;
    const at = snap && snap.notes.get(note);
    if (at && inView(at)) {
      const room = h("div", { class: "band-room", "aria-hidden": "true" });
      room.style.height = `${note.offsetHeight}px`;
      note.replaceWith(room);
      rooms.add(room);
    } else note.remove();
  }

  // ---- brought into view ----
  const span = (notes) => Math.max(...notes.map((n) => n.offsetTop + n.offsetHeight)) - Math.min(...notes.map((n) => n.offsetTop));
  // Scrolls the band so that all of `notes` are in view, or, when they do
  // not fit together, the first of them from its top (`alone`). False when
  // they do not fit.
  function fit(notes, alone = false, asked = false) {
    const top = Math.min(...notes.map((n) => n.offsetTop));
    const room = box.clientHeight;
    if (span(notes) > room && !alone) return false;
    const to = span(notes) > room ? top : Math.min(top, Math.max(top + span(notes) - room, box.scrollTop));
    if (Math.abs(to - box.scrollTop) >= 1) scrollBand(to, asked);
    return true;
  }
  // What came, in view beside the keys shown once, as many of them as fit,
  // the newest first; a note that does not fit beside them stays out of view.
  function bring(note) {
    const ks = uncopied();
    const room = box.clientHeight;
    let kept = ks.slice(-1);
    while (kept.length < ks.length && span(ks.slice(-kept.length - 1)) <= room) kept = ks.slice(-kept.length - 1);
    const shown = note && shownNotes().includes(note);
    if (shown && !ks.includes(note) && fit([...kept, note])) return;
    if (kept.length) fit(kept, true);
    else if (shown) fit([note], true);
  }
  // Whether a note's first button (its Copy, for a key) stands wholly in the band's view.
  function seen(note) {
    const v = box.getBoundingClientRect();
    const b = (note.querySelector("button") || note).getBoundingClientRect();
    return b.height > 0 && b.top >= v.top - 1 && b.bottom <= v.bottom + 1;
  }

  // ---- the line at the band's foot ----
  let toured = null; // the note the line showed last
  function hiddenNotes() {
    const v = box.getBoundingClientRect();
    const above = [];
    const below = [];
    for (const n of shownNotes()) {
      const r = n.getBoundingClientRect();
      if (r.top < v.top - 1) above.push(n);
      else if (r.bottom > v.bottom + 1) below.push(n);
    }
    return { above, below };
  }
  function sayHidden() {
    const waits = [...waiting].length;
    const { above, below } = hiddenNotes();
    const more = (k) => `${k} more ${k === 1 ? "note" : "notes"}`;
    let text = "";
    if (waits) text = waits === 1 ? "A new key waits below" : `${waits} new keys wait below`;
    else if (above.length && below.length) text = `${more(above.length)} above, ${below.length} below`;
    else if (below.length) text = `${more(below.length)} below`;
    else if (above.length) text = `${more(above.length)} above`;
    if (line.textContent !== text) line.textContent = text;
    if (line.hidden !== !text) line.hidden = !text;
  }
  const wholly = (n) => n.offsetTop >= box.scrollTop - 1 && n.offsetTop + n.offsetHeight <= box.scrollTop + box.clientHeight + 1;
  function tour() {
    const notes = shownNotes();
    if (!notes.length) return;
    const room = box.clientHeight;
    const last = toured && notes.includes(toured) ? toured : null;
    if (last && last.offsetHeight > room && last.offsetTop + last.offsetHeight > box.scrollTop + room + 1)
      return scrollBand(last.offsetTop + last.offsetHeight - room, true);
    let from = last ? notes.indexOf(last) + 1 : notes.findIndex((n) => n.offsetTop + n.offsetHeight > box.scrollTop + room + 1);
    if (from < 0 || from >= notes.length) from = 0;
    for (let k = 0; k < notes.length; k++) {
      const n = notes[(from + k) % notes.length];
      if (wholly(n)) continue;
      toured = n;
      return scrollBand(n.offsetTop, true);
    }
  }
  // The person asks: the kept room goes, then the next key that waits, or
  // the next note, comes into view.
  function ask() {
    used = true;
    tidy();
    const next = [...waiting].find((n) => n.isConnected);
    if (next) {
      waiting.delete(next);
      toured = next;
      fit([next], true, true);
    } else tour();
    settle();
  }

  // ---- after every change ----
  function settle() {
    for (const n of waiting) if (!n.isConnected || seen(n)) waiting.delete(n);
    for (const entry of keys.values()) scrollableName(entry);
    const empty = !shownNotes().length;
    if (empty && (used || rooms.size || box.scrollTop)) {
      used = false;
      pointerAt = null;
      tidy();
      scrollBand(0);
    }
    dock.classList.toggle("empty", empty);
    sayHidden();
    takeSnap();
  }
  // What came, or changed: nothing the person could see moves for it.
  new MutationObserver((records) => {
    countClamp();
    const added = [];
    let came = null;
    for (const r of records) {
      const at = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      const note = at && at !== box ? at.closest(".note") : null;
      if (note) came = note;
      for (const n of r.addedNodes) if (n instanceof Element && isNote(n)) added.push((came = n));
    }
    const still = used || showedAny();
    keepStill(false);
    if (still) {
      for (const n of added) if (keys.has(n) && !seen(n)) waiting.add(n);
    } else {
      tidy();
      if (came) bring(came);
    }
    settle();
  }).observe(box, { childList: true, subtree: true, characterData: true });
  // A band resized keeps the note the person is at where it stood; one never
  // used whose view showed nothing brings the newest keys into view.
  const reflowed = () => {
    countClamp();
    const still = used || showedAny();
    keepStill(true);
    if (!still) bring(null);
    settle();
  };
  new ResizeObserver(reflowed).observe(box);
  document.fonts.addEventListener("loadingdone", reflowed);
  box.addEventListener("scroll", () => settle(), { passive: true });
  for (const kind of ["wheel", "touchmove"]) box.addEventListener(kind, () => box.scrollHeight > box.clientHeight && (used = true), { passive: true });
  // A pointer on the band, a touch of it or the focus in it: the band is the
  // person's from then on. The note where a mouse or pen rests, or a finger
  // last touched, is the one that stays where it stood when something above
  // it changes.
  const rest = (ev) => {
    used = true;
    pointerAt = { x: ev.clientX, y: ev.clientY };
  };
  for (const kind of ["pointerover", "pointermove"]) dock.addEventListener(kind, (ev) => ev.pointerType !== "touch" && rest(ev), { passive: true });
  dock.addEventListener("pointerdown", rest, { passive: true });
  dock.addEventListener("pointerleave", (ev) => ev.pointerType !== "touch" && (pointerAt = null), { passive: true });
  // The keyboard brings a note into view by going to it: the whole note, its top first.
  dock.addEventListener("focusin", (ev) => {
    used = true;
    const note = ev.target.closest(".note");
    if (!note || !ev.target.matches(":focus-visible")) return;
    waiting.delete(note);
    fit([note], true, true);
    settle();
  });

  // ---- said beside the click ----
  // Why a click did nothing, or what it could not do: next to where the
  // person last pressed (the control they clicked, else the point; for a
  // key, the focused control), above it where there is room, else below it,
  // inside the window. It stays until the next click, key or wheel; a click
  // on it does nothing else.
  const said = h("p", { id: "waiting", role: "status" });
  let pressed = null; // { left, right, top, bottom } in the window: where the person last pressed
  const around = (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  };
  addEventListener(
    "keydown",
    () => {
      sayWaiting("");
      const el = document.activeElement;
      if (el && el !== document.body) pressed = around(el);
    },
    { capture: true, passive: true },
  );
  addEventListener("wheel", () => sayWaiting(""), { capture: true, passive: true });
  // Before the page's own handlers: a click on what was said takes it away
  // and does nothing else; any other click takes it away and goes on.
  addEventListener(
    "click",
    (ev) => {
      const on = ev.target instanceof Node && said.contains(ev.target);
      if (ev.detail > 0) {
        const el = ev.target instanceof Element ? ev.target.closest("button, a[href], input, select, textarea") : null;
        const r = el && around(el);
        const inside = r && ev.clientX >= r.left && ev.clientX <= r.right && ev.clientY >= r.top && ev.clientY <= r.bottom;
        pressed = inside ? r : { left: ev.clientX, right: ev.clientX, top: ev.clientY - 12, bottom: ev.clientY + 12 };
      }
      sayWaiting("");
      if (!on) return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
    },
    true,
  );
  function place() {
    said.style.left = "0px";
    said.style.top = "0px";
    const r = said.getBoundingClientRect();
    const at = pressed || { left: innerWidth / 2, right: innerWidth / 2, top: innerHeight / 2, bottom: innerHeight / 2 };
    const width = document.documentElement.clientWidth;
    const left = Math.max(8, Math.min((at.left + at.right) / 2 - r.width / 2, width - 8 - r.width));
    let top = at.top - 6 - r.height;
    if (top < 4) top = at.bottom + 6;
    top = Math.max(4, Math.min(top, innerHeight - 4 - r.height));
    said.style.left = `${left}px`;
    said.style.top = `${top}px`;
  }
  function sayWaiting(text) {
    if (said.textContent === text) return;
    said.textContent = text;
    if (text) place();
  }

  // ---- the shell's notice ----
  // A sentence that stays until the next page is shown: a text (an error
  // unless `kind` says otherwise), a ready node, or nothing.
  const shellNotice = h("div", { class: "shell-notice", "aria-live": "polite" });
  addNote(shellNotice, "Dismiss the notice");
  function sayInShell(what, kind = "error") {
    if (what === null) return clear(shellNotice);
    const node = what instanceof Node ? what : h("p", { class: kind, role: kind === "error" ? "alert" : null }, what);
    clear(shellNotice).append(node);
  }

  // A page's status lines: they say at once what an action does, then how
  // it ended, and a screen reader reads them out. They live as long as the
  // page that made them.
  let statuses = [];
  function statusNote() {
    const el = h("div", { class: "status", "aria-live": "polite" });
    statuses.push(addNote(el, "Dismiss the note"));
    return el;
  }
  // One line for the page.
  const statusArea = statusNote;
  // A line per target (what an action acts on), for actions that may run at
  // once: an action says itself in the line of the last action on its target
  // once that one has ended, else in a line of its own, so that no result is
  // replaced by that of an action that ran beside it. `begin(target)` gives
  // the line's element and `end()`.
  function statusLines() {
    const lines = [];
    return {
      begin(target) {
        let l = [...lines].reverse().find((x) => x.target === target && !x.running && x.el.isConnected);
        if (l && !l.el.hasChildNodes()) box.append(l.el.parentElement);
        if (!l) lines.push((l = { target, el: statusNote(), running: false }));
        l.running = true;
        return { el: l.el, end: () => (l.running = false) };
      },
    };
  }
  function dropStatuses() {
    for (const n of statuses) drop(n);
    statuses = [];
  }

  // ---- keys shown once ----
  // A new key, shown once, in a note of its own, named as whose it is
  // (`who`: the name, with the id where names are shared; `person`: { id,
  // name }). `maker` is what the button that asked for it stands for.
  // Copy and × stand on the note's first line, beside the name; the key
  // takes the whole width below them.
  function showKey({ who, person }, key, maker = null) {
    const id = newId();
    const whoEl = h("span", { class: "who" }, `New key for ${who}`);
    const keyText = h("span", { class: "mono key-text" }, key);
    const body = h("p", { class: "notice key" }, whoEl, " (shown once):");
    const note = h("div", { class: "note key-note", "data-note": id }, body, keyText);
    const entry = { who, person: person || null, maker, copied: false, whoEl, body };
    const gone = () => {
      const hadFocus = note.contains(document.activeElement);
      drop(note);
      keys.delete(note);
      if (hadFocus) backToMaker(entry);
    };
    const copy = h("button", { type: "button", class: "copy", "data-target": id, onclick: async () => {
      if (!(await copyText(key, keyText))) return sayWaiting("The key could not be copied here: select it and copy it yourself.");
      const hadFocus = document.activeElement === copy;
      entry.copied = true;
      // The note keeps its width, so that its × stays where it stood.
      note.style.width = `${note.getBoundingClientRect().width}px`;
      clear(body).append(h("span", { class: "ok" }, `Copied the new key for ${entry.who}.`));
      keyText.remove();
      copy.remove();
      if (hadFocus) backToMaker(entry) || dismiss.focus();
    } }, "Copy");
    // A key never copied is lost only when the person says so.
    const dismiss = h("button", { type: "button", class: "dismiss", "data-target": id, onclick: () => {
      if (!entry.copied && !confirm(dismissText(entry))) return;
      gone();
    } }, "×");
    entry.copy = copy;
    entry.dismiss = dismiss;
    label(entry);
    note.append(copy, dismiss);
    keys.set(note, entry);
    box.append(note);
  }
  // A name longer than its two lines scrolls inside them, and the keyboard
  // reaches it to scroll it.
  function scrollableName(entry) {
    const name = entry.body;
    const scrolls = !entry.copied && name.scrollHeight > name.clientHeight + 1;
    if (scrolls !== name.hasAttribute("tabindex")) scrolls ? name.setAttribute("tabindex", "0") : name.removeAttribute("tabindex");
  }
  const dismissText = (entry) => `Dismiss the key for ${entry.who} without copying it? It is shown once.`;
  function label(entry) {
    entry.whoEl.textContent = `New key for ${entry.who}`;
    entry.copy.setAttribute("aria-label", `Copy the key for ${entry.who}`);
    entry.dismiss.setAttribute("aria-label", `Dismiss the key for ${entry.who}`);
  }
  // Names the keys anew: `whoOf(person)` gives a key's new name, or null to keep it.
  function relabelKeys(whoOf) {
    for (const entry of keys.values()) {
      const who = entry.person && !entry.copied ? whoOf(entry.person) : null;
      if (who && who !== entry.who) ((entry.who = who), label(entry));
    }
  }
  // The keys shown that were never copied: { who, person }.
  const uncopiedKeys = () => uncopied().map((n) => ({ who: keys.get(n).who, person: keys.get(n).person }));
  // A key shown once is not left for whoever signs in next.
  function clearKeys() {
    for (const n of keys.keys()) n.remove();
    keys.clear();
    waiting.clear();
  }
  async function copyText(text, el) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      // no clipboard for this page (a plain address other than loopback): the selection
    }
    try {
      const range = document.createRange();
      range.selectNodeContents(el);
      const chosen = getSelection();
      chosen.removeAllRanges();
      chosen.addRange(range);
      const done = document.execCommand("copy");
      chosen.removeAllRanges();
      return done;
    } catch {
      return false;
    }
  }

  // ---- the keyboard ----
  function backToMaker(entry) {
    const maker = entry.maker && makerOf(entry.maker);
    if (maker) maker.focus({ preventScroll: true });
    return !!maker;
  }
  // What Tab passes along a maker's keys, newest first.
  const stopsOf = (maker) =>
    [...keys]
      .filter(([n, e]) => e.maker === maker && !e.copied && n.isConnected)
      .reverse()
      .flatMap(([n]) => focusables(n));
  let chain = null; // the maker whose keys the focus goes along, having come from it
  function nextStop(at, back) {
    if (!dock.contains(at)) {
      chain = null;
      for (const maker of new Set([...keys.values()].map((e) => e.maker))) {
        const button = maker && makerOf(maker);
        const stops = button ? stopsOf(maker) : [];
        if (!stops.length) continue;
        if (!back && at === button) return (chain = maker), stops[0];
        if (back && at === afterMaker(button)) return (chain = maker), stops[stops.length - 1];
      }
      return null;
    }
    if (chain === null) return null;
    const stops = stopsOf(chain);
    const i = stops.indexOf(at);
    const button = makerOf(chain);
    if (i < 0 || !button) return (chain = null);
    if (back) return i > 0 ? stops[i - 1] : ((chain = null), button);
    if (i + 1 < stops.length) return stops[i + 1];
    chain = null;
    return afterMaker(button);
  }
  document.addEventListener(
    "keydown",
    (ev) => {
      if (ev.key !== "Tab" || ev.altKey || ev.ctrlKey || ev.metaKey) return;
      const at = document.activeElement;
      const to = at ? nextStop(at, ev.shiftKey) : null;
      if (!to) return;
      ev.preventDefault();
      to.focus();
    },
    true,
  );

  settle();
  return {
    element: dock,
    said,
    box,
    spaceOf: (el) => (!dock.contains(el) ? "page" : box.contains(el) ? "band" : "window"),
    foot,
    count,
    claim,
    bandY,
    onScrollBar,
    sayWaiting,
    sayInShell,
    statusArea,
    statusLines,
    dropStatuses,
    showKey,
    relabelKeys,
    uncopiedKeys,
    clearKeys,
  };
}
