// A stand-in for the front panel's bundle: shows what the board says.
"use strict";
const log = document.getElementById("log");
const ws = new WebSocket(new URL("ws", location.href).href.replace(/^http/, "ws"));
ws.onmessage = (m) => { log.textContent += m.data + "\n"; };
ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: "status" }));
