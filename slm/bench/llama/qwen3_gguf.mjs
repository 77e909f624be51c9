// Our Qwen3 safetensors (config.json beside them) as a GGUF for the
// llama.cpp peer: the same weights, names of the peer's layout, the
// tokenizer's vocabulary and merges padded to the embedding's rows.
import fs from "node:fs";
import path from "node:path";
import { GGML, T, readSafetensorsIndex, writeGguf } from "./gguf.mjs";

const LAYER_NAMES = {
  "input_layernorm.weight": "attn_norm.weight",
  "post_attention_layernorm.weight": "ffn_norm.weight",
  "self_attn.q_proj.weight": "attn_q.weight",
  "self_attn.k_proj.weight": "attn_k.weight",
  "self_attn.v_proj.weight": "attn_v.weight",
  "self_attn.o_proj.weight": "attn_output.weight",
  "self_attn.q_norm.weight": "attn_q_norm.weight",
  "self_attn.k_norm.weight": "attn_k_norm.weight",
  "mlp.gate_proj.weight": "ffn_gate.weight",
  "mlp.up_proj.weight": "ffn_up.weight",
  "mlp.down_proj.weight": "ffn_down.weight",
};

function ggufName(name) {
  if (name === "model.embed_tokens.weight") return "token_embd.weight";
  if (name === "model.norm.weight") return "output_norm.weight";
  if (name === "lm_head.weight") return "output.weight";
  const m = /^model\.layers\.(\d+)\.(.+)$/.exec(name);
  if (m && LAYER_NAMES[m[2]]) return `blk.${m[1]}.${LAYER_NAMES[m[2]]}`;
  throw new Error(`no GGUF name for ${name}`);
}

function vocabulary(tokenizerFile, size) {
  const tok = JSON.parse(fs.readFileSync(tokenizerFile, "utf8"));
  const tokens = new Array(size).fill(null);
  const types = new Array(size).fill(1);  // normal
  for (const [text, id] of Object.entries(tok.model.vocab)) tokens[id] = text;
  for (const a of tok.added_tokens) {
    tokens[a.id] = a.content;
    types[a.id] = a.special ? 3 : 4;  // control, user-defined
  }
  for (let i = 0; i < size; ++i) {
    if (tokens[i] === null) {
      tokens[i] = `[PAD${i}]`;
      types[i] = 4;
    }
  }
  const merges = tok.model.merges.map((m) => (Array.isArray(m) ? m.join(" ") : m));
  return { tokens, types, merges };
}

export function qwen3ToGguf(dir, weightsFile, tokenizerFile, out) {
  const cfg = JSON.parse(fs.readFileSync(path.join(dir, "config.json"), "utf8"));
  const index = readSafetensorsIndex(weightsFile);
  const tensors = [];
  for (const [name, t] of index) {
    const type = { F32: GGML.F32, BF16: GGML.BF16 }[t.dtype];
    if (type === undefined) throw new Error(`${name}: ${t.dtype} is not written`);
    tensors.push({ name: ggufName(name), dims: t.shape, type, file: weightsFile, offset: t.offset, bytes: t.bytes });
  }
  const v = vocabulary(tokenizerFile, cfg.vocab_size);
  const a = "qwen3";
  writeGguf(out, [
    ["general.architecture", T.STRING, a],
    ["general.name", T.STRING, "qx-slm random weights"],
    [`${a}.context_length`, T.UINT32, cfg.max_position_embeddings],
    [`${a}.embedding_length`, T.UINT32, cfg.hidden_size],
    [`${a}.block_count`, T.UINT32, cfg.num_hidden_layers],
    [`${a}.feed_forward_length`, T.UINT32, cfg.intermediate_size],
    [`${a}.attention.head_count`, T.UINT32, cfg.num_attention_heads],
    [`${a}.attention.head_count_kv`, T.UINT32, cfg.num_key_value_heads],
    [`${a}.attention.key_length`, T.UINT32, cfg.head_dim],
    [`${a}.attention.value_length`, T.UINT32, cfg.head_dim],
    [`${a}.rope.freq_base`, T.FLOAT32, cfg.rope_theta],
    [`${a}.attention.layer_norm_rms_epsilon`, T.FLOAT32, cfg.rms_norm_eps],
    ["tokenizer.ggml.model", T.STRING, "gpt2"],
    ["tokenizer.ggml.pre", T.STRING, "qwen2"],
    ["tokenizer.ggml.tokens", T.ARRAY, T.STRING, v.tokens],
    ["tokenizer.ggml.token_type", T.ARRAY, T.INT32, v.types],
    ["tokenizer.ggml.merges", T.ARRAY, T.STRING, v.merges],
    ["tokenizer.ggml.eos_token_id", T.UINT32, 151645],
    ["tokenizer.ggml.padding_token_id", T.UINT32, 151643],
    ["tokenizer.ggml.bos_token_id", T.UINT32, 151643],
    ["tokenizer.ggml.add_bos_token", T.BOOL, false],
  ], tensors);
}
