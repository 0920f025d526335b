// The shell's URL opener: http and https URLs in the default browser.
import { invoke } from "../core";

export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}
