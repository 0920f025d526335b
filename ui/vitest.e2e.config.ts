import { defineConfig } from "vitest/config";

// End-to-end tests: the real binary, a loopback site and Chromium. Two files
// run at once (each starts its own binary, site, browser and temporary
// folders): a file spends most of its time waiting on the app or the browser.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 240_000,
    hookTimeout: 180_000,
    fileParallelism: true,
    maxWorkers: 2,
  },
});
