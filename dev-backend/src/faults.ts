export interface LoggedRequest {
  id: number;
  at: string;
  method: string;
  url: string;
  path: string;
  query: unknown;
  headers: Record<string, unknown>;
  body?: unknown;
  status?: number;
  fault_id?: number;
}

/** Every API request as it arrived, newest last, bounded so a long session cannot grow it forever. */
export class RequestLog {
  private items: LoggedRequest[] = [];
  private nextId = 1;
  constructor(private max: number) {}

  add(r: Omit<LoggedRequest, "id" | "at">): LoggedRequest {
    const entry: LoggedRequest = { id: this.nextId++, at: new Date().toISOString(), ...r };
    this.items.push(entry);
    if (this.items.length > this.max) this.items.splice(0, this.items.length - this.max);
    return entry;
  }

  list(filter: { since?: number; method?: string; path?: string }): LoggedRequest[] {
    const re = filter.path ? globToRegExp(filter.path) : null;
    return this.items.filter(
      (r) =>
        (filter.since === undefined || r.id > filter.since) &&
        (!filter.method || r.method === filter.method.toUpperCase()) &&
        (!re || re.test(r.path) || re.test(stripPrefix(r.path))),
    );
  }

  clear(): void {
    this.items = [];
  }

  get lastId(): number {
    return this.nextId - 1;
  }
}

export interface Fault {
  id: number;
  method: string | null;
  path: string;
  delay_ms: number | null;
  status: number | null;
  body: unknown;
  content_type: string | null;
  drop: boolean;
  /** Handle the request, then cut the connection instead of answering (a lost answer). */
  drop_answer: boolean;
  /** How many more requests it applies to; null = until removed. */
  remaining: number | null;
  hits: number;
}

const stripPrefix = (p: string) => (p.startsWith("/api/v1/") ? p.slice(7) : p);

/** `*` matches within one path segment, `**` across segments. */
export function globToRegExp(glob: string): RegExp {
  const re = glob
    .split(/(\*\*|\*)/)
    .map((part) => (part === "**" ? ".*" : part === "*" ? "[^/]*" : part.replace(/[.+?^${}()|[\]\\]/g, "\\$&")))
    .join("");
  return new RegExp(`^${re}$`);
}

export class FaultTable {
  private faults: (Fault & { re: RegExp })[] = [];
  private nextId = 1;

  add(f: Omit<Fault, "id" | "hits">): Fault {
    const fault = { ...f, id: this.nextId++, hits: 0, re: globToRegExp(f.path) };
    this.faults.push(fault);
    return this.public(fault);
  }

  /** The first fault for this request, counting it as used. */
  take(method: string, path: string): Fault | null {
    const rel = stripPrefix(path);
    const f = this.faults.find(
      (x) => (!x.method || x.method === "*" || x.method === method) && (x.re.test(path) || x.re.test(rel)),
    );
    if (!f) return null;
    f.hits++;
    if (f.remaining !== null) {
      f.remaining--;
      if (f.remaining <= 0) this.faults = this.faults.filter((x) => x !== f);
    }
    return this.public(f);
  }

  list(): Fault[] {
    return this.faults.map((f) => this.public(f));
  }

  remove(id: number): boolean {
    const n = this.faults.length;
    this.faults = this.faults.filter((f) => f.id !== id);
    return this.faults.length !== n;
  }

  clear(): void {
    this.faults = [];
  }

  private public(f: Fault & { re?: RegExp }): Fault {
    const { re: _re, ...rest } = f;
    return { ...rest };
  }
}
