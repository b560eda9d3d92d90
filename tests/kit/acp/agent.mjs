// A scriptable ACP agent for the acp driver's tests, on the protocol's
// official SDK. What the whole process does comes from its arguments; what
// one turn does comes from the prompt: a JSON object {"steps": [...],
// "stop": "end_turn"} (any other prompt is answered "echo: <prompt>").
//
// Arguments:
//   --log FILE     append one JSON line per message received (and per
//                  permission answer) to FILE
//   --protocol N   answer initialize with protocol version N (default 1)
//   --no-init      never answer initialize
//   --hold-init F  answer initialize only once file F does not exist
//   --load-fails   refuse session/load
//   --replay TEXT  on session/load, replay TEXT as an answer chunk first
//   --banner       print lines that are not JSON-RPC before anything else
//   --model-option offer the model as a session config option (id "llm",
//                  category "model", models "model-1" and "model-7") in the
//                  session/new and session/load results, beside a mode one
//   --no-set-config  answer session/set_config_option "method not found"
//   --no-set-model   answer session/set_model "method not found" (as the
//                  SDK's own agents do)
//
// Steps, in order:
//   {"chunk": "text"}                an agent_message_chunk
//   {"tool": {...}}                  a tool_call update with those fields
//   {"toolUpdate": {...}}            a tool_call_update
//   {"permission": {...}, "echo": b} session/request_permission with those
//                                    params (sessionId added); with echo,
//                                    the answer comes back as a chunk
//   {"raw": "line"}                  the line as it is on stdout
//   {"bigLine": N}                   a line of N bytes on stdout
//   {"stderr": "text"}               text on stderr
//   {"exit": code}                   exit at once
//   {"exitOnce": "file"}             exit with 3 unless the file exists
//                                    (it is created first)
//   {"exitAfter": code}              exit just after the prompt's answer
//   {"waitCancel": true}             wait for session/cancel (or go on if
//                                    one came during this prompt); then
//                                    the stop reason is "cancelled"
//   {"hang": true}                   never answer, and outlive stdin
//   {"sleep": ms}
//   {"callClient": "method"}        a request of that method to the client;
//                                    its error is logged
//   {"askLater": {...}}              session/request_permission with those
//                                    params a moment after the prompt's
//                                    answer, between turns
import * as acp from "@agentclientprotocol/sdk";
import { appendFileSync, existsSync, writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";

const argv = process.argv.slice(2);
const opt = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};
const flag = (name) => argv.includes(name);
const logFile = opt("--log");
const protocol = Number(opt("--protocol") ?? 1);
const replay = opt("--replay");

function log(rec) {
  if (logFile) appendFileSync(logFile, JSON.stringify({ pid: process.pid, ...rec }) + "\n");
}

if (flag("--banner")) {
  process.stdout.write("starting up, please wait\n\n{not json at all\n[1,2]\n   \n");
}

const models = ["model-1", "model-7"];
let model = "model-1";
const configOptions = () =>
  flag("--model-option")
    ? [
        {
          id: "mode",
          name: "Mode",
          category: "mode",
          type: "select",
          currentValue: "ask",
          options: [{ value: "ask", name: "Ask" }],
        },
        {
          id: "llm",
          name: "Model",
          category: "model",
          type: "select",
          currentValue: model,
          options: models.map((m) => ({ value: m, name: m })),
        },
      ]
    : undefined;

let sessions = 0;
let cancelled = null; // resolves the wait of a prompt for session/cancel
let cancelSeen = false; // a session/cancel came during this prompt
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const app = acp.agent({ name: "truvel-test-agent" });

app.onRequest("initialize", async ({ params }) => {
  log({ method: "initialize", params });
  if (flag("--no-init")) return new Promise(() => {});
  const hold = opt("--hold-init");
  while (hold && existsSync(hold)) await sleep(10);
  return { protocolVersion: protocol, agentCapabilities: { loadSession: true } };
});

app.onRequest("session/new", async ({ params }) => {
  log({ method: "session/new", params });
  sessions++;
  return { sessionId: `sess-${process.pid}-${sessions}`, configOptions: configOptions() };
});

app.onRequest("session/load", async ({ params, client }) => {
  log({ method: "session/load", params });
  if (flag("--load-fails")) {
    throw new acp.RequestError(-32002, "no such session", { sessionId: params.sessionId });
  }
  if (replay) {
    await client.notify("session/update", {
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: replay } },
    });
  }
  return { configOptions: configOptions() };
});

app.onRequest("session/set_config_option", async ({ params }) => {
  log({ method: "session/set_config_option", params });
  if (!flag("--model-option") || flag("--no-set-config")) {
    throw acp.RequestError.methodNotFound("session/set_config_option");
  }
  if (params.configId !== "llm" || !models.includes(params.value)) {
    throw acp.RequestError.invalidParams({ configId: params.configId, value: params.value });
  }
  model = params.value;
  return { configOptions: configOptions() };
});

app.onNotification("session/cancel", ({ params }) => {
  log({ method: "session/cancel", params });
  cancelSeen = true;
  if (cancelled) cancelled();
});

app.onRequest("*", async ({ method, params }) => {
  log({ method, params });
  if (method === "session/set_model" && !flag("--no-set-model")) return {};
  throw acp.RequestError.methodNotFound(method);
});

app.onRequest("session/prompt", async ({ params, client }) => {
  log({ method: "session/prompt", params });
  cancelSeen = false;
  const sessionId = params.sessionId;
  const text = params.prompt.map((b) => b.text ?? "").join("");
  let script;
  try {
    script = JSON.parse(text);
  } catch {
    script = { steps: [{ chunk: `echo: ${text}` }] };
  }
  const update = (u) => client.notify("session/update", { sessionId, update: u });
  let stop = script.stop ?? "end_turn";
  let exitAfter = null;
  for (const s of script.steps ?? []) {
    if (s.chunk !== undefined) {
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: s.chunk } });
    } else if (s.tool) {
      await update({ sessionUpdate: "tool_call", ...s.tool });
    } else if (s.toolUpdate) {
      await update({ sessionUpdate: "tool_call_update", ...s.toolUpdate });
    } else if (s.permission) {
      const answer = await client.request("session/request_permission", { sessionId, ...s.permission });
      log({ permissionAnswer: answer });
      if (s.echo) {
        const o = answer.outcome;
        const said = o.outcome === "selected" ? `selected ${o.optionId}` : o.outcome;
        await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: `[${said}]` } });
      }
    } else if (s.raw !== undefined) {
      process.stdout.write(s.raw + "\n");
    } else if (s.bigLine) {
      process.stdout.write("x".repeat(s.bigLine) + "\n");
    } else if (s.stderr !== undefined) {
      process.stderr.write(s.stderr);
    } else if (s.exit !== undefined) {
      process.exit(s.exit);
    } else if (s.exitOnce) {
      if (!existsSync(s.exitOnce)) {
        writeFileSync(s.exitOnce, "");
        process.exit(3);
      }
    } else if (s.exitAfter !== undefined) {
      exitAfter = s.exitAfter;
    } else if (s.waitCancel) {
      if (!cancelSeen) await new Promise((r) => (cancelled = r));
      cancelled = null;
      stop = "cancelled";
    } else if (s.hang) {
      setInterval(() => {}, 1 << 30);
      process.stdin.pause();
      await new Promise(() => {});
    } else if (s.sleep) {
      await sleep(s.sleep);
    } else if (s.callClient) {
      try {
        log({ clientAnswer: await client.request(s.callClient, { sessionId, path: "/x" }) });
      } catch (e) {
        log({ clientError: { code: e.code, message: e.message } });
      }
    } else if (s.askLater) {
      setTimeout(async () => {
        const answer = await client.request("session/request_permission", { sessionId, ...s.askLater });
        log({ permissionAnswer: answer });
      }, 50);
    }
  }
  if (exitAfter !== null) setTimeout(() => process.exit(exitAfter), 20);
  return { stopReason: stop };
});

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
