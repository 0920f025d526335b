import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The executable embeds dist/ and serves it from its own origin; the page's
// script-src is built from the hashes of exactly these files, so the build
// emits no inline script and names every file stem-hash8.ext.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        // The dialog and opener modules are each an index of their folder.
        chunkFileNames: (chunk) =>
          /\/shell\/(dialog|opener)\/index\.ts$/.test(chunk.facadeModuleId ?? "")
            ? "assets/index-[hash:8].js"
            : "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
      },
    },
  },
});
