import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { App } from "./app/App";
import { NoToken } from "./app/NoToken";
import { launchToken, takeLaunchToken } from "./ipc/transport";

// Before anything renders, so the token leaves the address bar at once.
takeLaunchToken();

const root = document.getElementById("root");
if (!root) throw new Error("missing #root");
createRoot(root).render(<StrictMode>{launchToken() === null ? <NoToken /> : <App />}</StrictMode>);
