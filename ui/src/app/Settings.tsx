import { useEffect, useState, type ReactNode } from "react";
import { api, type Settings as SettingsRecord, type Theme } from "../ipc/api";
import { useApp } from "../store/app";
import { ConfigForm } from "../components/ConfigForm";
import { Schedules } from "../components/Schedules";
import { FolderField, ScreenHeader } from "../components/ui";

const THEMES: readonly Theme[] = ["light", "dark", "system"];

// True to what the program does: the crash-report choice is only stored, and AI prompts, when the
// crawl configuration turns them on, send page text and addresses to the provider it names.
export const PRIVACY_NOTE =
  "This version sends no crash reports; the choice is kept for versions that do. When AI prompts are turned on in the crawl configuration, the text and address of each page they run on go to the AI provider you configured. Nothing else leaves your machine: no crawl data, no URLs and no analytics.";

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title}>
      <h2 className="section-title m-0 mb-3">{title}</h2>
      {children}
    </section>
  );
}

/** The folder a typed text names: blanks only, or nothing, is no folder (the documents folder is proposed then). */
export function crawlFolderFrom(text: string): string | null {
  const t = text.trim();
  return t === "" ? null : t;
}

/** Where new crawl files (and exports) are proposed: typed, or chosen in the folder dialog. */
function CrawlFolder({ value, onChange }: { value: string | null; onChange: (folder: string | null) => void }) {
  return (
    <FolderField
      label="Crawl folder"
      mono
      placeholder="Your documents folder"
      pickTitle="Folder for new crawls"
      hint="New crawl files and exports are proposed in this folder."
      value={value ?? ""}
      onChange={(text) => onChange(text === "" ? null : text)}
      onBlur={(text) => onChange(crawlFolderFrom(text))}
    />
  );
}

export function Settings() {
  const stored = useApp((s) => s.settings);
  const setScreen = useApp((s) => s.setScreen);
  const saveSettings = useApp((s) => s.saveSettings);
  const reportError = useApp((s) => s.reportError);
  const [copy, setCopy] = useState<SettingsRecord | null>(stored ? structuredClone(stored) : null);

  // The working copy is taken once, when settings are first available.
  useEffect(() => {
    if (!copy && stored) setCopy(structuredClone(stored));
  }, [copy, stored]);

  if (!copy) return null;

  const save = async () => {
    // The copy carries the recent crawls as they were when it was taken; send the list as it is now,
    // so crawls recorded since are not lost and entries forgotten since do not come back.
    let recent = copy.recent;
    try {
      recent = await api.recentCrawls();
    } catch (e) {
      reportError(e);
      return;
    }
    await saveSettings({ ...copy, recent });
  };

  return (
    <div className="flex h-full min-h-0 flex-col bg-canvas">
      <ScreenHeader
        title="Settings"
        onBack={() => setScreen("home")}
        actions={
          <button className="btn btn-primary" onClick={save}>
            Save
          </button>
        }
      />
      <div className="min-h-0 flex-1 overflow-auto" tabIndex={0}>
        <div className="mx-auto max-w-3xl space-y-8 px-4 py-6">
          <Section title="Appearance">
            <div className="flex gap-2" role="group" aria-label="Theme">
              {THEMES.map((t) => (
                <button
                  key={t}
                  aria-pressed={copy.theme === t}
                  className={`btn ${copy.theme === t ? "btn-primary" : "btn-ghost"}`}
                  onClick={() => setCopy({ ...copy, theme: t })}
                >
                  {t[0]!.toUpperCase() + t.slice(1)}
                </button>
              ))}
            </div>
          </Section>
          <Section title="Crawl files">
            <CrawlFolder value={copy.crawlDirectory} onChange={(crawlDirectory) => setCopy({ ...copy, crawlDirectory })} />
          </Section>
          <Section title="Scheduled crawls">
            <Schedules defaultConfig={copy.defaultConfig} />
          </Section>
          <Section title="Privacy">
            <label className="flex items-start gap-2 text-[12px]">
              <input
                type="checkbox"
                className="mt-0.5"
                checked={copy.crashReporting}
                onChange={(e) => setCopy({ ...copy, crashReporting: e.target.checked })}
              />
              <span>
                Send anonymised crash reports
                <span className="mt-0.5 block text-[11px] text-muted">{PRIVACY_NOTE}</span>
              </span>
            </label>
          </Section>
          <Section title="Default crawl configuration">
            <ConfigForm config={copy.defaultConfig} onChange={(defaultConfig) => setCopy({ ...copy, defaultConfig })} />
          </Section>
        </div>
      </div>
    </div>
  );
}
