// The shell's dialog facility: native open, save and message dialogs.
import { invoke } from "../core";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface OpenOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export function save(options: SaveOptions): Promise<unknown> {
  return invoke("plugin:dialog|save", options);
}

export function open(options: OpenOptions): Promise<unknown> {
  return invoke("plugin:dialog|open", options);
}

export function message(text: string, options: { title?: string; kind?: "info" | "warning" | "error" }): Promise<unknown> {
  return invoke("plugin:dialog|message", { message: text, ...options });
}
