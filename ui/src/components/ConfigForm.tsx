import { useEffect, useId, useState, type ReactNode } from "react";
import { api, type CrawlConfig, type Extractor, type UserAgent } from "../ipc/api";
import { useApp } from "../store/app";
import {
  MIB,
  addTrackingParameters,
  authFrom,
  bytesToMb,
  formatHeaders,
  formatLines,
  formatRewriteRules,
  mergeCookies,
  parseHeaders,
  parseLines,
  parseNumberField,
  parseRewriteRules,
  withRendering,
  type NumberRule,
} from "./ConfigFormModel";

export interface ConfigFormProps {
  config: CrawlConfig;
  onChange: (config: CrawlConfig) => void;
}

// ---- building blocks ----------------------------------------------------------

export function Section({ title, columns, children }: { title: string; columns?: 1 | 2 | 3; children: ReactNode }) {
  const grid = columns === 3 ? "grid grid-cols-3 gap-3" : columns === 2 ? "grid grid-cols-2 gap-3" : "flex flex-col gap-3";
  return (
    <section className="flex flex-col gap-3" aria-label={title}>
      <h3 className="section-title border-b border-line pb-1.5">{title}</h3>
      <div className={grid}>{children}</div>
    </section>
  );
}

export function Hint({ children }: { children: ReactNode }) {
  return <p className="text-[11px] leading-4 text-muted">{children}</p>;
}

export function Field({
  label,
  children,
  className,
}: {
  label: string;
  children: (id: string) => ReactNode;
  className?: string;
}) {
  const id = useId();
  return (
    <div className={className}>
      <label className="label" htmlFor={id}>
        {label}
      </label>
      {children(id)}
    </div>
  );
}

export function Toggle({
  label,
  hint,
  checked,
  onChange,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  onChange: (on: boolean) => void;
}) {
  const id = useId();
  return (
    <div className="flex items-start gap-2">
      <input id={id} type="checkbox" className="mt-0.5" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <div>
        <label htmlFor={id} className="text-xs text-fg">
          {label}
        </label>
        {hint && <Hint>{hint}</Hint>}
      </div>
    </div>
  );
}

/** A number field that refuses what its rule refuses, with the reason under it. */
function NumberInput({
  id,
  value,
  rule,
  onValue,
  placeholder,
  className,
}: {
  id: string;
  value: number | null;
  rule: NumberRule;
  onValue: (v: number | null) => void;
  placeholder?: string;
  className?: string;
}) {
  const shown = value === null ? "" : String(value);
  const [text, setText] = useState(shown);
  // Follow the configuration when it changes from outside this field.
  useEffect(() => {
    const parsed = parseNumberField(text, rule);
    if (!parsed.ok || parsed.value !== value) setText(shown);
  }, [value]);
  const parsed = parseNumberField(text, rule);
  const errorId = `${id}-error`;
  return (
    <>
      <input
        id={id}
        type="text"
        inputMode="numeric"
        className={`field tabular-nums ${className ?? ""} ${parsed.ok ? "" : "border-danger"}`}
        value={text}
        placeholder={placeholder}
        aria-invalid={!parsed.ok}
        aria-describedby={parsed.ok ? undefined : errorId}
        onChange={(e) => {
          setText(e.target.value);
          const p = parseNumberField(e.target.value, rule);
          if (p.ok) onValue(p.value);
        }}
      />
      {!parsed.ok && (
        <p id={errorId} className="mt-1 text-[11px] text-danger">
          {parsed.error}
        </p>
      )}
    </>
  );
}

function NumberField({
  label,
  value,
  rule,
  onValue,
  placeholder,
  hint,
  inputClassName,
}: {
  label: string;
  value: number | null;
  rule: NumberRule;
  onValue: (v: number | null) => void;
  placeholder?: string;
  hint?: string;
  inputClassName?: string;
}) {
  return (
    <Field label={label}>
      {(id) => (
        <>
          <NumberInput id={id} value={value} rule={rule} onValue={onValue} placeholder={placeholder} className={inputClassName} />
          {hint && (
            <div className="mt-1">
              <Hint>{hint}</Hint>
            </div>
          )}
        </>
      )}
    </Field>
  );
}

/** A multi-line field over a list: the text is kept while typing, the list written on every edit. */
function TextList<T>({
  id,
  value,
  parse,
  format,
  onValue,
  placeholder,
  className,
}: {
  id: string;
  value: T;
  parse: (text: string) => T;
  format: (value: T) => string;
  onValue: (v: T) => void;
  placeholder?: string;
  className?: string;
}) {
  const [text, setText] = useState(() => format(value));
  useEffect(() => {
    if (JSON.stringify(parse(text)) !== JSON.stringify(value)) setText(format(value));
  }, [value]);
  return (
    <textarea
      id={id}
      className={`field resize-y font-mono ${className ?? "h-16"}`}
      value={text}
      placeholder={placeholder}
      spellCheck={false}
      onChange={(e) => {
        setText(e.target.value);
        onValue(parse(e.target.value));
      }}
    />
  );
}

function LinesField({
  label,
  value,
  onValue,
  placeholder,
}: {
  label: string;
  value: string[];
  onValue: (v: string[]) => void;
  placeholder?: string;
}) {
  return (
    <Field label={label}>
      {(id) => <TextList id={id} value={value} parse={parseLines} format={formatLines} onValue={onValue} placeholder={placeholder} />}
    </Field>
  );
}

function Choice<T extends string>({
  id,
  value,
  options,
  onValue,
}: {
  id: string;
  value: T;
  options: readonly { value: T; label: string }[];
  onValue: (v: T) => void;
}) {
  return (
    <select id={id} className="field" value={value} onChange={(e) => onValue(e.target.value as T)}>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

function RemoveButton({ onClick, label = "Remove" }: { onClick: () => void; label?: string }) {
  return (
    <button type="button" className="btn btn-quiet text-faint hover:text-danger" title={label} aria-label={label} onClick={onClick}>
      <span aria-hidden="true">✕</span>
    </button>
  );
}

function replaceAt<T>(list: readonly T[], index: number, value: T): T[] {
  return list.map((x, i) => (i === index ? value : x));
}

function removeAt<T>(list: readonly T[], index: number): T[] {
  return list.filter((_, i) => i !== index);
}

const nullIfEmpty = (s: string): string | null => (s === "" ? null : s);

// ---- options ----------------------------------------------------------------

const SCOPES = [
  { value: "subdomain", label: "This subdomain" },
  { value: "domain", label: "Domain and subdomains" },
  { value: "path_prefix", label: "This path and below" },
] as const;

const SCOPE_HINTS: Record<CrawlConfig["scope"]["kind"], string> = {
  subdomain: "www.example.com only",
  domain: "example.com and blog.example.com",
  path_prefix: "/blog/ and everything under it",
};

const USER_AGENTS = [
  { value: "pagewick", label: "Pagewick" },
  { value: "googlebot", label: "Googlebot" },
  { value: "googlebot_mobile", label: "Googlebot Smartphone" },
  { value: "bingbot", label: "Bingbot" },
  { value: "chrome", label: "Chrome" },
  { value: "custom", label: "Custom…" },
] as const;

const PROVIDERS = [
  { value: "open_ai", label: "OpenAI-compatible" },
  { value: "anthropic", label: "Anthropic" },
  { value: "ollama", label: "Ollama (local)" },
] as const;

const EXTRACTOR_KINDS = [
  { value: "css", label: "CSS" },
  { value: "x_path", label: "XPath" },
  { value: "regex", label: "Regex" },
] as const;

const MODEL_PLACEHOLDER: Record<CrawlConfig["ai"]["provider"], string> = {
  anthropic: "claude-haiku-4-5",
  ollama: "llama3.1",
  open_ai: "gpt-4o-mini",
};

// Rules of the number fields. The bounded ones refuse values a run cannot use.
const R = {
  maxDepth: { empty: "null", min: 0 },
  maxUrls: { empty: "null", min: 1 },
  concurrency: { empty: "refuse", min: 1, max: 64 },
  delay: { empty: "zero" },
  timeout: { empty: "refuse", min: 1000 },
  retries: { empty: "zero" },
  slow: { empty: "zero" },
  renderTabs: { empty: "refuse", min: 1, max: 16 },
  maxPages: { empty: "zero" },
  responseMb: { empty: "refuse", min: 1 },
} satisfies Record<string, NumberRule>;

// ---- sections -----------------------------------------------------------------

function ExtractorRow({
  extractor,
  onChange,
  onRemove,
}: {
  extractor: Extractor;
  onChange: (e: Extractor) => void;
  onRemove: () => void;
}) {
  const exprLabel =
    extractor.kind === "css" ? "Selector" : extractor.kind === "x_path" ? "XPath expression" : "Pattern (group 1 = value)";
  const allId = useId();
  return (
    <div className="grid grid-cols-[1fr_110px_2fr_1fr_auto_auto] items-end gap-2">
      <Field label="Name">
        {(id) => (
          <input id={id} className="field" placeholder="price" value={extractor.name} onChange={(e) => onChange({ ...extractor, name: e.target.value })} />
        )}
      </Field>
      <Field label="Type">
        {(id) => <Choice id={id} value={extractor.kind} options={EXTRACTOR_KINDS} onValue={(kind) => onChange({ ...extractor, kind })} />}
      </Field>
      <Field label={exprLabel}>
        {(id) => (
          <input
            id={id}
            className="field font-mono"
            placeholder={extractor.kind === "css" ? ".product .price" : "SKU-(\\d+)"}
            value={extractor.expression}
            onChange={(e) => onChange({ ...extractor, expression: e.target.value })}
          />
        )}
      </Field>
      <Field label="Attribute (optional)">
        {(id) => (
          <input
            id={id}
            className="field font-mono"
            placeholder="href"
            disabled={extractor.kind === "regex"}
            value={extractor.attribute ?? ""}
            onChange={(e) => onChange({ ...extractor, attribute: nullIfEmpty(e.target.value) })}
          />
        )}
      </Field>
      <div className="flex h-[26px] items-center gap-1">
        <input id={allId} type="checkbox" checked={extractor.all_matches} onChange={(e) => onChange({ ...extractor, all_matches: e.target.checked })} />
        <label htmlFor={allId} className="text-xs">
          all
        </label>
      </div>
      <RemoveButton onClick={onRemove} />
    </div>
  );
}

function BrowserLogin({ config, onChange }: ConfigFormProps) {
  const [url, setUrl] = useState(config.start_urls[0] ?? "");
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const report = useApp((s) => s.reportError);
  const notify = useApp((s) => s.notify);

  const begin = async () => {
    setBusy(true);
    try {
      await api.beginBrowserLogin(url, config.browser_executable);
      setOpen(true);
    } catch (e) {
      report(e);
    } finally {
      setBusy(false);
    }
  };
  const finish = async () => {
    setBusy(true);
    try {
      const captured = await api.finishBrowserLogin();
      onChange({ ...config, cookies: mergeCookies(config.cookies, captured) });
      setOpen(false);
      notify("info", `Captured ${captured.length} cookies. The crawl will run as that user.`);
    } catch (e) {
      report(e);
    } finally {
      setBusy(false);
    }
  };
  const cancel = async () => {
    try {
      await api.cancelBrowserLogin();
    } catch {
      // Closing a login window that is already gone is no failure.
    }
    setOpen(false);
  };

  return (
    <div className="col-span-2 flex flex-col gap-2">
      <Hint>
        Forms-based login: a Chrome window opens, you sign in, and its cookies become the crawl&apos;s cookies. Cookie values are
        never written into the saved crawl file: they are kept in memory for the run, and in settings.json (readable only by
        you, mode 0600) when they belong to the default configuration.
      </Hint>
      <div className="flex items-end gap-2">
        <Field label="Login page URL" className="flex-1">
          {(id) => (
            <input id={id} className="field" placeholder="https://example.com/login" disabled={open} value={url} onChange={(e) => setUrl(e.target.value)} />
          )}
        </Field>
        {open ? (
          <>
            <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void finish()}>
              I&apos;ve logged in — capture session
            </button>
            <button type="button" className="btn btn-ghost" onClick={() => void cancel()}>
              Cancel
            </button>
          </>
        ) : (
          <button type="button" className="btn btn-ghost" disabled={busy || url === ""} onClick={() => void begin()}>
            Open browser
          </button>
        )}
      </div>
      {config.cookies.length > 0 && (
        <ul className="flex flex-wrap gap-1.5" aria-label="Cookies">
          {config.cookies.map((c, i) => (
            <li key={`${c.name}|${c.domain}|${i}`} className="flex items-center gap-1.5 rounded border border-line bg-subtle px-2 py-0.5 text-[11px]">
              <span className="font-mono">{c.name}</span>
              {c.domain !== "" && <span className="text-muted">{c.domain}</span>}
              <button
                type="button"
                className="text-faint hover:text-danger"
                aria-label={`Remove cookie ${c.name}`}
                onClick={() => onChange({ ...config, cookies: removeAt(config.cookies, i) })}
              >
                <span aria-hidden="true">✕</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function ConfigForm({ config, onChange }: ConfigFormProps) {
  const set = (patch: Partial<CrawlConfig>) => onChange({ ...config, ...patch });
  const setAi = (patch: Partial<CrawlConfig["ai"]>) => set({ ai: { ...config.ai, ...patch } });
  const ua = config.user_agent;

  return (
    <div className="flex flex-col gap-8 pb-8">
      <Section title="Scope" columns={2}>
        <Field label="Crawl scope" className="col-span-2">
          {(id) => (
            <>
              <Choice id={id} value={config.scope.kind} options={SCOPES} onValue={(kind) => set({ scope: { kind } })} />
              <div className="mt-1">
                <Hint>{SCOPE_HINTS[config.scope.kind]}</Hint>
              </div>
            </>
          )}
        </Field>
        <NumberField
          label="Maximum depth"
          value={config.max_depth}
          rule={R.maxDepth}
          placeholder="No limit"
          hint="URLs found in sitemaps are crawled whatever their depth."
          onValue={(v) => set({ max_depth: v })}
        />
        <NumberField label="Maximum URLs" value={config.max_urls} rule={R.maxUrls} placeholder="No limit" onValue={(v) => set({ max_urls: v })} />
      </Section>

      <Section title="Speed" columns={3}>
        <NumberField label="Concurrent requests" value={config.concurrency} rule={R.concurrency} onValue={(v) => set({ concurrency: v ?? 1 })} />
        <NumberField
          label="Per host"
          value={config.per_host_concurrency}
          rule={{ empty: "refuse", min: 1, max: Math.max(1, Math.min(64, config.concurrency)) }}
          onValue={(v) => set({ per_host_concurrency: v ?? 1 })}
        />
        <NumberField label="Delay (ms)" value={config.delay_ms} rule={R.delay} onValue={(v) => set({ delay_ms: v ?? 0 })} />
        <NumberField label="Timeout (ms)" value={config.timeout_ms} rule={R.timeout} onValue={(v) => set({ timeout_ms: v ?? 1000 })} />
        <NumberField label="Retries" value={config.retries} rule={R.retries} onValue={(v) => set({ retries: v ?? 0 })} />
        <NumberField
          label="Slow response (ms)"
          value={config.slow_response_ms}
          rule={R.slow}
          hint="Responses slower than this are reported."
          onValue={(v) => set({ slow_response_ms: v ?? 0 })}
        />
        <div className="col-span-3">
          <Hint>
            Higher concurrency is not always faster, and it is never free for the site you are crawling. Start at 8 and raise it
            only on infrastructure you control.
          </Hint>
        </div>
      </Section>

      <Section title="Robots and directives" columns={2}>
        <Toggle label="Respect robots.txt" hint="Turn this off only for sites you control." checked={config.respect_robots} onChange={(v) => set({ respect_robots: v })} />
        <Toggle label="Discover and crawl XML sitemaps" checked={config.use_sitemaps} onChange={(v) => set({ use_sitemaps: v })} />
        <Toggle label="Follow nofollow links" checked={config.follow_nofollow} onChange={(v) => set({ follow_nofollow: v })} />
        <Toggle
          label="Check external links"
          hint="Requests external URLs for a status code only; never follows them."
          checked={config.crawl_external_links}
          onChange={(v) => set({ crawl_external_links: v })}
        />
        <Toggle label="Check images" checked={config.crawl_images} onChange={(v) => set({ crawl_images: v })} />
        <Toggle label="Check CSS and JavaScript" checked={config.crawl_css_js} onChange={(v) => set({ crawl_css_js: v })} />
      </Section>

      <Section title="Include and exclude" columns={2}>
        <LinesField
          label="Only crawl URLs matching (one regex per line)"
          value={config.include_patterns}
          placeholder="/blog/"
          onValue={(v) => set({ include_patterns: v })}
        />
        <LinesField
          label="Never crawl URLs matching (one regex per line)"
          value={config.exclude_patterns}
          placeholder="\?utm_"
          onValue={(v) => set({ exclude_patterns: v })}
        />
      </Section>

      <Section title="JavaScript rendering">
        <Toggle
          label="Render JavaScript"
          hint="Loads every page in a headless Chrome and analyses the rendered DOM. The JavaScript tab shows what changed versus the raw HTML. Needs Chrome, Chromium or Edge installed; roughly 5–10× slower than a plain crawl."
          checked={config.render_javascript}
          onChange={(v) => set({ render_javascript: v })}
        />
        {config.render_javascript && (
          <div className="grid grid-cols-3 gap-3">
            <Field label="Browser path (optional)">
              {(id) => (
                <input
                  id={id}
                  className="field font-mono"
                  placeholder="auto-detect"
                  value={config.browser_executable ?? ""}
                  onChange={(e) => set({ browser_executable: nullIfEmpty(e.target.value) })}
                />
              )}
            </Field>
            <NumberField label="Concurrent tabs" value={config.render_concurrency} rule={R.renderTabs} onValue={(v) => set({ render_concurrency: v ?? 1 })} />
            <NumberField label="Render timeout (ms)" value={config.render_timeout_ms} rule={R.timeout} onValue={(v) => set({ render_timeout_ms: v ?? 1000 })} />
          </div>
        )}
      </Section>

      <Section title="Custom search">
        <Hint>Count how many times a pattern occurs in each page&apos;s source, or flag pages where it is missing (a tag, a script, a phrase).</Hint>
        {config.searches.map((s, i) => (
          <div key={i} className="grid grid-cols-[1fr_2fr_auto_auto] items-end gap-2">
            <Field label="Name">
              {(id) => (
                <input id={id} className="field" placeholder="gtm" value={s.name} onChange={(e) => set({ searches: replaceAt(config.searches, i, { ...s, name: e.target.value }) })} />
              )}
            </Field>
            <Field label="Regex (case-insensitive)">
              {(id) => (
                <input
                  id={id}
                  className="field font-mono"
                  placeholder="googletagmanager\.com"
                  value={s.pattern}
                  onChange={(e) => set({ searches: replaceAt(config.searches, i, { ...s, pattern: e.target.value }) })}
                />
              )}
            </Field>
            <SmallCheck
              label="report missing"
              checked={s.report_missing}
              onChange={(v) => set({ searches: replaceAt(config.searches, i, { ...s, report_missing: v }) })}
            />
            <RemoveButton onClick={() => set({ searches: removeAt(config.searches, i) })} />
          </div>
        ))}
        <div>
          <button type="button" className="btn btn-ghost" onClick={() => set({ searches: [...config.searches, { name: "", pattern: "", report_missing: false }] })}>
            Add search
          </button>
        </div>
      </Section>

      <Section title="Segments">
        <Hint>
          Label pages by URL pattern — &quot;Blog&quot;, &quot;Products&quot;, &quot;Help&quot; — to slice every report by section. The first matching segment
          wins.
        </Hint>
        {config.segments.map((s, i) => (
          <div key={i} className="grid grid-cols-[1fr_2fr_auto] items-end gap-2">
            <Field label="Segment">
              {(id) => (
                <input id={id} className="field" placeholder="Blog" value={s.name} onChange={(e) => set({ segments: replaceAt(config.segments, i, { ...s, name: e.target.value }) })} />
              )}
            </Field>
            <Field label="URL regex">
              {(id) => (
                <input
                  id={id}
                  className="field font-mono"
                  placeholder="^https://example\.com/blog/"
                  value={s.pattern}
                  onChange={(e) => set({ segments: replaceAt(config.segments, i, { ...s, pattern: e.target.value }) })}
                />
              )}
            </Field>
            <RemoveButton onClick={() => set({ segments: removeAt(config.segments, i) })} />
          </div>
        ))}
        <div>
          <button type="button" className="btn btn-ghost" onClick={() => set({ segments: [...config.segments, { name: "", pattern: "" }] })}>
            Add segment
          </button>
        </div>
      </Section>

      <Section title="Content checks" columns={2}>
        <Toggle
          label="Check spelling (English)"
          hint="Flags words not in the dictionary, ignoring names, acronyms and code. Expect some brand names to be flagged."
          checked={config.check_spelling}
          onChange={(v) => set({ check_spelling: v })}
        />
        <Toggle
          label="Check grammar (English)"
          hint="High-precision patterns only: doubled words, a/an, 'could of', missing spaces, repeated punctuation, lowercase sentence starts."
          checked={config.check_grammar}
          onChange={(v) => set({ check_grammar: v })}
        />
      </Section>

      <Section title="Accessibility & custom JavaScript (need rendering)">
        <div className="grid grid-cols-2 gap-3">
          <Toggle
            label="Audit accessibility with axe-core"
            hint="Runs Deque's axe-core rules on every rendered page; results in the Accessibility tab with WCAG tags."
            checked={config.audit_accessibility}
            onChange={(v) => onChange(withRendering(config, { audit_accessibility: v }, v))}
          />
          <Toggle
            label="Audit mobile usability"
            hint="Re-measures each rendered page at 375px: content wider than the screen, text under 12px, tap targets too small or too close. Results in the Mobile tab."
            checked={config.audit_mobile}
            onChange={(v) => onChange(withRendering(config, { audit_mobile: v }, v))}
          />
        </div>
        <Hint>Custom JavaScript runs in each rendered page; whatever the snippet returns is stored under the Custom Extraction tab as js:name.</Hint>
        {config.custom_js.map((s, i) => (
          <div key={i} className="grid grid-cols-[1fr_3fr_auto] items-start gap-2">
            <Field label="Name">
              {(id) => (
                <input id={id} className="field" placeholder="h1_color" value={s.name} onChange={(e) => set({ custom_js: replaceAt(config.custom_js, i, { ...s, name: e.target.value }) })} />
              )}
            </Field>
            <Field label="Script (may return a value or a Promise)">
              {(id) => (
                <textarea
                  id={id}
                  className="field h-16 resize-y font-mono"
                  spellCheck={false}
                  placeholder="return getComputedStyle(document.querySelector('h1')).color"
                  value={s.script}
                  onChange={(e) => set({ custom_js: replaceAt(config.custom_js, i, { ...s, script: e.target.value }) })}
                />
              )}
            </Field>
            <div className="pt-5">
              <RemoveButton onClick={() => set({ custom_js: removeAt(config.custom_js, i) })} />
            </div>
          </div>
        ))}
        <div>
          <button
            type="button"
            className="btn btn-ghost"
            onClick={() => onChange(withRendering(config, { custom_js: [...config.custom_js, { name: "", script: "" }] }, true))}
          >
            Add snippet
          </button>
        </div>
      </Section>

      <Section title="AI prompts">
        <Toggle
          label="Run prompts against each indexable page"
          hint="Uses your own API key. The key is never written into the crawl file: it is kept in memory for the run, and in settings.json (readable only by you, mode 0600) when it belongs to the default configuration. Capped by 'max pages' to keep costs predictable."
          checked={config.ai.enabled}
          onChange={(v) => setAi({ enabled: v })}
        />
        {config.ai.enabled && (
          <div className="flex flex-col gap-3">
            <div className="grid grid-cols-4 gap-3">
              <Field label="Provider">
                {(id) => <Choice id={id} value={config.ai.provider} options={PROVIDERS} onValue={(provider) => setAi({ provider })} />}
              </Field>
              <Field label="Model">
                {(id) => (
                  <input id={id} className="field font-mono" placeholder={MODEL_PLACEHOLDER[config.ai.provider]} value={config.ai.model} onChange={(e) => setAi({ model: e.target.value })} />
                )}
              </Field>
              <Field label="API key">
                {(id) => (
                  <input
                    id={id}
                    type="password"
                    autoComplete="off"
                    className="field font-mono"
                    disabled={config.ai.provider === "ollama"}
                    value={config.ai.api_key ?? ""}
                    onChange={(e) => setAi({ api_key: nullIfEmpty(e.target.value) })}
                  />
                )}
              </Field>
              <NumberField label="Max pages" value={config.ai.max_pages} rule={R.maxPages} onValue={(v) => setAi({ max_pages: v ?? 0 })} />
            </div>
            <Field label="Base URL (optional — Azure, proxy, or Ollama host)">
              {(id) => (
                <input
                  id={id}
                  className="field font-mono"
                  placeholder="https://api.openai.com/v1"
                  value={config.ai.base_url ?? ""}
                  onChange={(e) => setAi({ base_url: nullIfEmpty(e.target.value) })}
                />
              )}
            </Field>
            {config.ai.prompts.map((p, i) => (
              <div key={i} className="grid grid-cols-[1fr_3fr_auto] items-start gap-2">
                <Field label="Name">
                  {(id) => (
                    <input id={id} className="field" placeholder="intent" value={p.name} onChange={(e) => setAi({ prompts: replaceAt(config.ai.prompts, i, { ...p, name: e.target.value }) })} />
                  )}
                </Field>
                <Field label="Prompt">
                  {(id) => (
                    <textarea
                      id={id}
                      className="field h-16 resize-y"
                      placeholder="Classify the search intent of this page as informational, navigational, commercial or transactional. Answer with one word."
                      value={p.prompt}
                      onChange={(e) => setAi({ prompts: replaceAt(config.ai.prompts, i, { ...p, prompt: e.target.value }) })}
                    />
                  )}
                </Field>
                <div className="pt-5">
                  <RemoveButton onClick={() => setAi({ prompts: removeAt(config.ai.prompts, i) })} />
                </div>
              </div>
            ))}
            <div>
              <button type="button" className="btn btn-ghost" onClick={() => setAi({ prompts: [...config.ai.prompts, { name: "", prompt: "" }] })}>
                Add prompt
              </button>
            </div>
          </div>
        )}
      </Section>

      <Section title="Custom robots.txt">
        <Field label="Replace the site's robots.txt for this crawl (test a draft before deploying)">
          {(id) => (
            <textarea
              id={id}
              className="field h-24 resize-y font-mono"
              spellCheck={false}
              placeholder={"User-agent: *\nDisallow: /staging/"}
              value={config.custom_robots_txt ?? ""}
              onChange={(e) => set({ custom_robots_txt: nullIfEmpty(e.target.value) })}
            />
          )}
        </Field>
      </Section>

      <Section title="URL rewriting">
        <Field label="Remove these query parameters (one per line; `utm_*` matches a prefix)">
          {(id) => (
            <TextList
              id={id}
              value={config.remove_parameters}
              parse={parseLines}
              format={formatLines}
              onValue={(v) => set({ remove_parameters: v })}
              placeholder={"utm_*\ngclid\nsessionid"}
            />
          )}
        </Field>
        <div>
          <button type="button" className="btn btn-ghost" onClick={() => set({ remove_parameters: addTrackingParameters(config.remove_parameters) })}>
            Add common tracking parameters
          </button>
        </div>
        <Field label="Rewrite rules (regex => replacement, one per line, applied in order)">
          {(id) => (
            <TextList
              id={id}
              value={config.rewrite_rules}
              parse={parseRewriteRules}
              format={formatRewriteRules}
              onValue={(v) => set({ rewrite_rules: v })}
              placeholder={"^http:// => https://\n/index\\.html$ => /"}
            />
          )}
        </Field>
        <Hint>Stripped parameters and rewrites apply to every discovered URL, so variants collapse into one row instead of being crawled as duplicates.</Hint>
      </Section>

      <Section title="Custom extraction">
        <Hint>
          Pull your own fields from every page — a price, an author, a SKU, a breadcrumb. CSS selectors read the element&apos;s text (or an
          attribute); regexes run over the raw HTML and return capture group 1. Results get their own tab and a spreadsheet export.
        </Hint>
        {config.extractors.map((x, i) => (
          <ExtractorRow
            key={i}
            extractor={x}
            onChange={(e) => set({ extractors: replaceAt(config.extractors, i, e) })}
            onRemove={() => set({ extractors: removeAt(config.extractors, i) })}
          />
        ))}
        <div>
          <button
            type="button"
            className="btn btn-ghost"
            onClick={() => set({ extractors: [...config.extractors, { name: "", kind: "css", expression: "", attribute: null, all_matches: false }] })}
          >
            Add extractor
          </button>
        </div>
      </Section>

      <Section title="User agent and headers" columns={2}>
        <Field label="User agent">
          {(id) => (
            <Choice
              id={id}
              value={ua.preset}
              options={USER_AGENTS}
              onValue={(preset) => set({ user_agent: (preset === "custom" ? { preset, value: "" } : { preset }) as UserAgent })}
            />
          )}
        </Field>
        {ua.preset === "custom" ? (
          <Field label="Custom user-agent string">
            {(id) => <input id={id} className="field font-mono" value={ua.value} onChange={(e) => set({ user_agent: { preset: "custom", value: e.target.value } })} />}
          </Field>
        ) : (
          <div />
        )}
        <Field label="Custom headers (Name: value, one per line)" className="col-span-2">
          {(id) => (
            <TextList
              id={id}
              value={config.custom_headers}
              parse={parseHeaders}
              format={formatHeaders}
              onValue={(v) => set({ custom_headers: v })}
              placeholder="Accept-Language: en-GB"
            />
          )}
        </Field>
      </Section>

      <Section title="Authentication" columns={2}>
        <Field label="Basic auth username">
          {(id) => (
            <input
              id={id}
              className="field"
              autoComplete="off"
              value={config.auth?.username ?? ""}
              onChange={(e) => set({ auth: authFrom(e.target.value, config.auth?.password ?? "") })}
            />
          )}
        </Field>
        <Field label="Password">
          {(id) => (
            <input
              id={id}
              type="password"
              className="field"
              autoComplete="off"
              value={config.auth?.password ?? ""}
              onChange={(e) => set({ auth: authFrom(config.auth?.username ?? "", e.target.value) })}
            />
          )}
        </Field>
        <BrowserLogin config={config} onChange={onChange} />
      </Section>

      <Section title="Storage">
        <Toggle
          label="Store HTML in the crawl file"
          hint="Lets you read each page's source later. Makes crawl files much larger."
          checked={config.store_html.kind === "raw"}
          onChange={(v) => set({ store_html: { kind: v ? "raw" : "none" } })}
        />
        <NumberField
          label="Maximum response size (MB)"
          inputClassName="w-32"
          value={bytesToMb(config.max_response_bytes)}
          rule={R.responseMb}
          onValue={(v) => set({ max_response_bytes: (v ?? 1) * MIB })}
        />
      </Section>
    </div>
  );
}

function SmallCheck({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  const id = useId();
  return (
    <div className="flex h-[26px] items-center gap-1">
      <input id={id} type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <label htmlFor={id} className="text-xs whitespace-nowrap">
        {label}
      </label>
    </div>
  );
}
