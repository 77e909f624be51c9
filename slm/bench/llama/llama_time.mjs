// One timing of the llama.cpp CPU build (the prebuilt binary shipped in the
// pinned npm package; nothing is built or downloaded): prefill of the given
// ids, or greedy decoding after the first 100 of them. Prints one JSON line.
//   node llama_time.mjs <model.gguf> <prompt.json> <prefill|decode> <threads> <auto|on|off> [batch]
// Flash attention "auto" and no batch leave the package's own defaults (flash
// attention as llama.cpp chooses it for the device, batches of 512 tokens);
// the line says what llama.cpp chose and the batch size the context got.
import fs from "node:fs";
import { getLlama, LlamaLogLevel } from "node-llama-cpp";

const [model_path, prompt_path, mode, threads_arg, flash = "auto", batch_arg] = process.argv.slice(2);
if (!["auto", "on", "off"].includes(flash)) throw new Error(`flash attention is auto, on or off, not ${flash}`);
const threads = Number(threads_arg);
const ids = JSON.parse(fs.readFileSync(prompt_path, "utf8"));
// llama.cpp names the flash attention it settled on in its info log; errors
// still go to standard error.
const flashLines = [];
const llama = await getLlama({
  gpu: false, build: "never", usePrebuiltBinaries: true, skipDownload: true, progressLogs: false,
  logLevel: LlamaLogLevel.info,
  logger: (level, message) => {
    if (/flash.?att/i.test(message)) flashLines.push(message.trim());
    if (level === LlamaLogLevel.error || level === LlamaLogLevel.fatal) process.stderr.write(`${message}\n`);
  },
});
const model = await llama.loadModel({ modelPath: model_path, gpuLayers: 0 });
const options = { contextSize: ids.length + 128, threads };
if (flash !== "auto") options.flashAttention = flash === "on";
if (batch_arg) options.batchSize = Number(batch_arg);
const context = await model.createContext(options);
const seq = context.getSequence();
const now = () => performance.now() / 1000;
let result;
if (mode === "prefill") {
  // A short warm-up faults the weights in; the timed run starts empty.
  await seq.evaluateWithoutGeneratingNewTokens(ids.slice(0, 16));
  await seq.clearHistory();
  const t0 = now();
  await seq.evaluateWithoutGeneratingNewTokens(ids);
  const s = now() - t0;
  result = { mode, threads, tokens: ids.length, seconds: s, tok_s: ids.length / s };
} else {
  const steps = 32;
  await seq.evaluateWithoutGeneratingNewTokens(ids.slice(0, 99));
  let n = 0, t0 = 0;
  for await (const _ of seq.evaluate([ids[99]], { temperature: 0 })) {
    // The first step finishes the prompt's last token; time the rest.
    if (n === 0) t0 = now();
    if (++n > steps) break;
  }
  const s = now() - t0;
  result = { mode, threads, tokens: steps, seconds: s, tok_s: steps / s };
}
result.flash_asked = flash;
result.flash_log = flashLines;
result.batch = context.batchSize;
console.log(JSON.stringify(result));
await context.dispose();
await model.dispose();
await llama.dispose();
