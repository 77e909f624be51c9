/*
 * Runs an embedded Python script that fills a directory with two base weight files, an adapter
 * directory and expected.json, so that merge results can be checked against numbers computed
 * outside the C++ code. The script does all the work and takes the directory as its argument. Its
 * random seed is fixed, so the weights repeat from run to run, but the cache key also hashes the
 * base file paths and therefore changes with the directory.
 */
#pragma once

// A tiny base model and LoRA adapter written by numpy (an independent
// safetensors writer), with numpy's W + scale·B·A for every target and the
// cache key computed by Python's hashlib.

#include <filesystem>
#include <string>

#include "slm/tensor/tests/python.hpp"

namespace qx_slm::testing {

// The targets cover F32, F16 and BF16 with shapes 6x5, 4x5 and 3x5. With r 2 and alpha 4 the scale
// is 4 / 2 = 2; it is written out, not computed, so change the three together. bf16_bits rounds
// ties to even: 0x3f808000 gives 0x3f80 and 0x3f818000 gives 0x3f82. The key hashes the digests of
// the configuration and the adapter, then each base path as text followed by that file's digest,
// so file order and path spelling both count.
inline const char* kLoraFixtureScript = R"PY(
import hashlib, json, os, struct, sys
import numpy as np
d = sys.argv[1]
rng = np.random.default_rng(5)
def bf16_bits(a):
    b = np.asarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((b + 0x7fff + ((b >> 16) & 1)) >> 16).astype(np.uint16)
def bf16_val(bits): return (bits.astype(np.uint32) << 16).view(np.float32)
def write(path, tensors, pad=True):
    header, blobs, off = {}, [], 0
    for name, dt, a in tensors:
        raw = a.tobytes()
        header[name] = {"dtype": dt, "shape": list(a.shape), "data_offsets": [off, off + len(raw)]}
        off += len(raw); blobs.append(raw)
    h = json.dumps(header).encode()
    if pad: h += b" " * ((8 - (8 + len(h)) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h))); f.write(h)
        for b in blobs: f.write(b)
r, alpha, scale = 2, 4.0, 2.0
q = rng.standard_normal((6, 5)).astype(np.float32)
up = rng.standard_normal((4, 5)).astype(np.float16)
v = bf16_bits(rng.standard_normal((3, 5)))
emb = rng.standard_normal((7, 5)).astype(np.float32)
norm = rng.standard_normal(5).astype(np.float32)
write(d + "/base1.safetensors", [("model.embed_tokens.weight", "F32", emb), ("model.layers.0.self_attn.q_proj.weight", "F32", q)])
write(d + "/base2.safetensors", [("model.norm.weight", "F32", norm), ("model.layers.0.mlp.up_proj.weight", "F16", up),
                                 ("model.layers.0.self_attn.v_proj.weight", "BF16", v)], pad=False)
ad = {}
expected = {}
for name, w64, out in [("model.layers.0.self_attn.q_proj", q.astype(np.float64), 6),
                       ("model.layers.0.mlp.up_proj", up.astype(np.float64), 4),
                       ("model.layers.0.self_attn.v_proj", bf16_val(v).astype(np.float64), 3)]:
    A = rng.standard_normal((r, 5)).astype(np.float32); B = rng.standard_normal((out, r)).astype(np.float32)
    ad[name] = (A, B)
    expected[name + ".weight"] = [float(x) for x in np.ravel(w64 + scale * (B.astype(np.float64) @ A.astype(np.float64)))]
os.makedirs(d + "/adapter", exist_ok=True)
tensors = []
for name, (A, B) in ad.items():
    tensors.append(("base_model.model." + name + ".lora_A.weight", "F32", A))
    tensors.append(("base_model.model." + name + ".lora_B.weight", "F32", B))
write(d + "/adapter/adapter_model.safetensors", tensors)
cfg = {"base_model_name_or_path": "Qwen/Qwen3-0.6B", "lora_alpha": alpha, "lora_dropout": 0.05, "peft_type": "LORA",
       "r": r, "target_modules": ["q_proj", "v_proj", "up_proj"], "task_type": "CAUSAL_LM"}
open(d + "/adapter/adapter_config.json", "w").write(json.dumps(cfg, indent=2))
def fd(p): return hashlib.sha256(open(p, "rb").read()).digest()
h = hashlib.sha256()
h.update(fd(d + "/adapter/adapter_config.json")); h.update(fd(d + "/adapter/adapter_model.safetensors"))
for p in [d + "/base1.safetensors", d + "/base2.safetensors"]:
    h.update(p.encode()); h.update(fd(p))
json.dump({"expected": expected, "key": h.hexdigest()}, open(d + "/expected.json", "w"))
)PY";

// The directory must already exist: the script creates only the adapter subdirectory, and it
// writes base1.safetensors before that.
inline void make_lora_fixture(const std::filesystem::path& dir) { run_python(kLoraFixtureScript, {dir.string()}); }

}  // namespace qx_slm::testing
