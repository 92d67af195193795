// Keeps the record web application and its routes together: every JSON
// answer the page receives from /v1 is handed to the page wrapped in a proxy
// that notes each member the page's code reads, and the members each real
// answer holds are noted beside them. At the end every member the page read
// from a route's answer must be one that a real answer of that route held in
// the same run; a renamed or missing member shows as a read of a member no
// answer had.
//
// Members are named by their path in the answer: `teams[].state`,
// `entries[].clients`, `progress.proposals[].title`; `[]` stands for any
// element of an array. Failure answers of every route share one name,
// "failure". Answers a case makes up itself (a test's own route fulfilment,
// marked with the header below) count for reads, never as real answers.

export const FAKE_HEADER = "x-wendro-test-fake";

// Runs in the page before the application: wraps fetch to know each
// answer's request, and Response.json to hand out the recording proxy.
function recorder(fakeHeader) {
  const realFetch = window.fetch.bind(window);
  const reads = new Set();
  const report = (kind, route, member) => {
    const key = `${kind}\n${route}\n${member}`;
    if (reads.has(key)) return;
    reads.add(key);
    window.__wendroMember(kind, route, member);
  };
  window.fetch = async (input, init) => {
    const response = await realFetch(input, init);
    const method = (init && init.method) || "GET";
    try {
      const url = new URL(response.url || String(input), location.href);
      Object.defineProperty(response, "__wendroRoute", {
        value: { route: `${method} ${url.origin} ${url.pathname}`, ok: response.ok, fake: response.headers.has(fakeHeader) },
      });
    } catch {
      // not a call of this page
    }
    return response;
  };
  const join = (path, key) => (path ? `${path}.${key}` : key);
  const probes = new Set(["then", "toJSON", "constructor"]);
  function wrap(value, route, path) {
    if (value === null || typeof value !== "object") return value;
    return new Proxy(value, {
      get(target, key, receiver) {
        if (typeof key === "symbol") return Reflect.get(target, key, receiver);
        if (Array.isArray(target)) {
          if (/^\d+$/.test(key)) return wrap(target[key], route, `${path}[]`);
          return Reflect.get(target, key, receiver);
        }
        const own = Object.prototype.hasOwnProperty.call(target, key);
        if (!own && (probes.has(key) || key in Object.prototype)) return Reflect.get(target, key, receiver);
        report("read", route, join(path, key));
        return wrap(target[key], route, join(path, key));
      },
    });
  }
  function held(value, route, path) {
    if (value === null || typeof value !== "object") return;
    if (Array.isArray(value)) {
      for (const item of value) held(item, route, `${path}[]`);
      return;
    }
    for (const [key, item] of Object.entries(value)) {
      report("held", route, join(path, key));
      held(item, route, join(path, key));
    }
  }
  const realJson = Response.prototype.json;
  Response.prototype.json = async function () {
    const data = await realJson.call(this);
    const seen = this.__wendroRoute;
    if (!seen || !/ \/v1(\/|$)/.test(seen.route)) return data;
    const route = seen.ok ? seen.route : "failure";
    if (!seen.fake) held(data, route, "");
    return wrap(data, route, "");
  };
}

export class MemberCheck {
  // `origins` names each server's origin ("local", "team"), so that the two
  // servers' answers of one path are told apart.
  constructor(origins) {
    this.origins = origins;
    this.reads = new Map(); // route -> Set of members read
    this.held = new Map(); // route -> Set of members held by real answers
  }

  // Route names with the variable parts of the paths replaced.
  routeName(raw) {
    if (raw === "failure") return raw;
    const [method, origin, pathname] = raw.split(" ");
    const server = this.origins[origin] || origin;
    const pattern = pathname
      .replace(/^\/v1\/sessions\/[^/]+$/, "/v1/sessions/{id}")
      .replace(/^\/v1\/lessons\/[^/]+\/sessions$/, "/v1/lessons/{id}/sessions")
      .replace(/^\/v1\/lessons\/[^/]+$/, "/v1/lessons/{id}")
      .replace(/^\/v1\/rules\/[^/]+\/retire$/, "/v1/rules/{id}/retire")
      .replace(/^\/v1\/boards\/[^/]+\/[^/]+\/entries\/[^/]+$/, "/v1/boards/{project}/{board}/entries/{id}")
      .replace(/^\/v1\/boards\/[^/]+\/[^/]+(\/[a-z-]+)?$/, "/v1/boards/{project}/{board}$1")
      .replace(/^\/v1\/people\/[^/]+(\/keys)?$/, "/v1/people/{id}$1")
      .replace(/^\/v1\/keys\/[^/]+$/, "/v1/keys/{id}")
      .replace(/^\/v1\/setup\/operations\/[^/]+$/, "/v1/setup/operations/{id}");
    return `${server} ${method} ${pattern}`;
  }

  async install(context) {
    await context.exposeBinding("__wendroMember", (_source, kind, raw, member) => {
      const table = kind === "read" ? this.reads : this.held;
      const route = this.routeName(raw);
      if (!table.has(route)) table.set(route, new Set());
      table.get(route).add(member);
    });
    await context.addInitScript(recorder, FAKE_HEADER);
  }

  // Members the page read that no real answer of their route held.
  strays() {
    const out = [];
    for (const [route, members] of this.reads) {
      const held = this.held.get(route) || new Set();
      for (const m of members) if (!held.has(m)) out.push(`${route}: the page reads \`${m}\`, which no answer held`);
    }
    return out.sort();
  }

  // The routes whose answers the page read, for the run's log.
  routes() {
    return [...this.reads.keys()].sort();
  }
}
