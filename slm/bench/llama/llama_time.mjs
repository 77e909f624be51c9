// One timing of the llama.cpp CPU build (the prebuilt binary shipped in the
// pinned npm package; nothing is built or downloaded): prefill of the given
// ids, or greedy decoding after the first 100 of them. Prints one JSON line.
//   node llama_time.mjs <model.gguf> <prompt.json> <prefill|decode> <threads> [flash]
import fs from "node:fs";
import { getLlama, LlamaLogLevel } from "node-llama-cpp";

const [model_path, prompt_path, mode, threads_arg, flash] = process.argv.slice(2);
const threads = Number(threads_arg);
const ids = JSON.parse(fs.readFileSync(prompt_path, "utf8"));
const llama = await getLlama({
  gpu: false, build: "never", usePrebuiltBinaries: true, skipDownload: true, progressLogs: false,
  logLevel: LlamaLogLevel.error,
});
const model = await llama.loadModel({ modelPath: model_path, gpuLayers: 0 });
const context = await model.createContext({
  contextSize: ids.length + 128, batchSize: ids.length, threads, flashAttention: flash === "flash",
});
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
result.flash = flash === "flash";
console.log(JSON.stringify(result));
await context.dispose();
await model.dispose();
await llama.dispose();
