# Tiny random Qwen3- and Nomic-shaped models, and an independent numpy
# forward of each, for the engine tests.
#
#   tiny_models.py qwen DIR DTYPE TIE        write config.json, model.safetensors, tokenizer.json
#   tiny_models.py qwen_ref DIR IDS STEPS PENALTY LAST_N
#       prompt ids (comma-separated), then STEPS greedy steps with the repeat
#       penalty; prints JSON {"logits": [[...] per step], "ids": [...]}
#   tiny_models.py qwen_eos DIR              an f32 model whose tokenizer names as "<|im_end|>"
#       (and has no "<|endoftext|>") the id greedy decoding picks first for
#       the one-letter prompt it writes to eos_prompt.txt
#   tiny_models.py nomic DIR DTYPE           write the encoder files
#   tiny_models.py nomic_ref DIR JSON        JSON {"ids": [[...]], "mask": [[...]]};
#       prints the pooled, normalised embeddings
import json, os, struct, sys
import numpy as np

def bf16_bits(a):
    b = np.asarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((b + 0x7fff + ((b >> 16) & 1)) >> 16).astype(np.uint16)

def write_safetensors(path, tensors, dtype):
    header, blobs, off = {}, [], 0
    for name, a in tensors:
        a = np.asarray(a, dtype=np.float32)
        if dtype == "bf16" and a.ndim == 2:
            raw, dt = bf16_bits(a).tobytes(), "BF16"
        else:
            raw, dt = a.tobytes(), "F32"
        header[name] = {"dtype": dt, "shape": list(a.shape), "data_offsets": [off, off + len(raw)]}
        off += len(raw)
        blobs.append(raw)
    h = json.dumps(header).encode()
    h += b" " * ((8 - (8 + len(h)) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for b in blobs:
            f.write(b)

def read_safetensors(path):
    data = open(path, "rb").read()
    n = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        raw = data[base + a:base + b]
        if info["dtype"] == "BF16":
            v = (np.frombuffer(raw, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)
        else:
            v = np.frombuffer(raw, dtype=np.float32)
        out[name] = v.reshape(info["shape"]).astype(np.float64)
    return out

def byte_to_char():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}

# ------------------------------------------------------------------ Qwen3

QWEN = dict(vocab_size=320, hidden_size=64, intermediate_size=96, num_hidden_layers=2, num_attention_heads=4,
            num_key_value_heads=2, head_dim=32, max_position_embeddings=48, rms_norm_eps=1e-6, rope_theta=10000.0)
ENDOFTEXT, IM_END = 300, 301

def write_qwen(d, dtype, tie):
    rng = np.random.default_rng(11)
    c = dict(QWEN, tie_word_embeddings=tie, architectures=["Qwen3ForCausalLM"], attention_bias=False)
    D, I, L = c["hidden_size"], c["intermediate_size"], c["num_hidden_layers"]
    nh, nkv, hd, V = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"], c["vocab_size"]
    def m(r, k):
        return rng.standard_normal((r, k)) / np.sqrt(k)
    def norm(n):
        return 1.0 + 0.1 * rng.standard_normal(n)
    t = [("model.embed_tokens.weight", rng.standard_normal((V, D))), ("model.norm.weight", norm(D))]
    if not tie:
        t.append(("lm_head.weight", m(V, D) * 4))
    for i in range(L):
        p = "model.layers.%d." % i
        t += [(p + "input_layernorm.weight", norm(D)), (p + "post_attention_layernorm.weight", norm(D)),
              (p + "self_attn.q_proj.weight", m(nh * hd, D)), (p + "self_attn.k_proj.weight", m(nkv * hd, D)),
              (p + "self_attn.v_proj.weight", m(nkv * hd, D)), (p + "self_attn.o_proj.weight", m(D, nh * hd)),
              (p + "self_attn.q_norm.weight", norm(hd)), (p + "self_attn.k_norm.weight", norm(hd)),
              (p + "mlp.gate_proj.weight", m(I, D)), (p + "mlp.up_proj.weight", m(I, D)),
              (p + "mlp.down_proj.weight", m(D, I))]
    write_safetensors(os.path.join(d, "model.safetensors"), t, dtype)
    json.dump(c, open(os.path.join(d, "config.json"), "w"), indent=1)
    b2c = byte_to_char()
    vocab = {b2c[b]: b for b in range(256)}
    tok = {"version": "1.0", "truncation": None, "padding": None,
           "added_tokens": [{"id": ENDOFTEXT, "content": "<|endoftext|>", "special": True, "normalized": False},
                            {"id": IM_END, "content": "<|im_end|>", "special": True, "normalized": False}],
           "normalizer": None,
           "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": True},
           "post_processor": None,
           "decoder": {"type": "ByteLevel"},
           "model": {"type": "BPE", "vocab": vocab, "merges": []}}
    json.dump(tok, open(os.path.join(d, "tokenizer.json"), "w"))

def rms(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w

def rope(x, pos, theta):
    # x: (T, heads, hd), halves paired (non-interleaved)
    hd = x.shape[-1]
    inv = theta ** (-np.arange(0, hd, 2) / hd)
    ang = np.asarray(pos)[:, None] * inv[None, :]
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :hd // 2], x[..., hd // 2:]
    return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)

def softmax(s, axis=-1):
    s = s - np.max(s, axis=axis, keepdims=True)
    e = np.exp(s)
    return e / np.sum(e, axis=axis, keepdims=True)

def qwen_logits(w, c, ids):
    # Full recomputation of the sequence: no cache, so nothing is shared with
    # the engine's incremental path.
    D, nh, nkv, hd = c["hidden_size"], c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    eps, T = c["rms_norm_eps"], len(ids)
    x = w["model.embed_tokens.weight"][ids]
    pos = np.arange(T)
    mask = np.triu(np.full((T, T), -np.inf), 1)
    for i in range(c["num_hidden_layers"]):
        p = "model.layers.%d." % i
        h = rms(x, w[p + "input_layernorm.weight"], eps)
        q = (h @ w[p + "self_attn.q_proj.weight"].T).reshape(T, nh, hd)
        k = (h @ w[p + "self_attn.k_proj.weight"].T).reshape(T, nkv, hd)
        v = (h @ w[p + "self_attn.v_proj.weight"].T).reshape(T, nkv, hd)
        q = rope(rms(q, w[p + "self_attn.q_norm.weight"], eps), pos, c["rope_theta"])
        k = rope(rms(k, w[p + "self_attn.k_norm.weight"], eps), pos, c["rope_theta"])
        out = np.zeros((T, nh, hd))
        for hh in range(nh):
            kv = hh // (nh // nkv)
            s = q[:, hh, :] @ k[:, kv, :].T / np.sqrt(hd) + mask
            out[:, hh, :] = softmax(s) @ v[:, kv, :]
        x = x + out.reshape(T, nh * hd) @ w[p + "self_attn.o_proj.weight"].T
        h = rms(x, w[p + "post_attention_layernorm.weight"], eps)
        g = h @ w[p + "mlp.gate_proj.weight"].T
        u = h @ w[p + "mlp.up_proj.weight"].T
        x = x + (g / (1 + np.exp(-g)) * u) @ w[p + "mlp.down_proj.weight"].T
    h = rms(x[-1], w["model.norm.weight"], eps)
    head = w["model.embed_tokens.weight"] if c["tie_word_embeddings"] else w["lm_head.weight"]
    return head @ h

def qwen_ref(d, ids, steps, penalty, last_n):
    c = json.load(open(os.path.join(d, "config.json")))
    w = read_safetensors(os.path.join(d, "model.safetensors"))
    ids = list(ids)
    out_logits, out_ids = [], []
    for _ in range(steps):
        l = qwen_logits(w, c, ids)
        out_logits.append([float(v) for v in l])
        pen = l.copy()
        if penalty != 1.0 and last_n > 0:
            for t in set(ids[-last_n:]):
                pen[t] = pen[t] / penalty if pen[t] >= 0 else pen[t] * penalty
        nxt = int(np.argmax(pen))
        out_ids.append(nxt)
        ids.append(nxt)
    print(json.dumps({"logits": out_logits, "ids": out_ids}))

def qwen_eos(d):
    write_qwen(d, "f32", False)
    c = json.load(open(os.path.join(d, "config.json")))
    w = read_safetensors(os.path.join(d, "model.safetensors"))
    for ch in "abcdefghijklmnopqrstuvwxyz":
        first = int(np.argmax(qwen_logits(w, c, [ord(ch)])))
        if first >= 256 and first != ENDOFTEXT:
            tok = json.load(open(os.path.join(d, "tokenizer.json")))
            tok["added_tokens"] = [{"id": first, "content": "<|im_end|>", "special": True, "normalized": False}]
            json.dump(tok, open(os.path.join(d, "tokenizer.json"), "w"))
            open(os.path.join(d, "eos_prompt.txt"), "w").write(ch)
            return
    sys.exit("no one-letter prompt starts with an id past the bytes")

# ------------------------------------------------------------------ Nomic

NOMIC = dict(n_embd=48, n_head=4, n_layer=2, n_inner=80, type_vocab_size=2, layer_norm_epsilon=1e-12,
             rotary_emb_base=1000, rotary_emb_fraction=1.0, vocab_size=40, pad_vocab_size_multiple=64,
             qkv_proj_bias=False, mlp_fc1_bias=False, mlp_fc2_bias=False, prenorm=False,
             activation_function="swiglu", rotary_emb_interleaved=False, causal=False)
NOMIC_WORDS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "the", "cat", "sat", "on", "mat", "a", "dog", "ran", "far",
               "##s", "##ing", "hello", "world", ".", ",", "!"]

def write_nomic(d, dtype):
    rng = np.random.default_rng(23)
    c = NOMIC
    D, I, rows = c["n_embd"], c["n_inner"], 64  # the padded vocabulary
    def m(r, k):
        return rng.standard_normal((r, k)) / np.sqrt(k)
    t = [("embeddings.word_embeddings.weight", rng.standard_normal((rows, D))),
         ("embeddings.token_type_embeddings.weight", rng.standard_normal((2, D))),
         ("emb_ln.weight", 1 + 0.1 * rng.standard_normal(D)), ("emb_ln.bias", 0.1 * rng.standard_normal(D))]
    for i in range(c["n_layer"]):
        p = "encoder.layers.%d." % i
        t += [(p + "attn.Wqkv.weight", m(3 * D, D)), (p + "attn.out_proj.weight", m(D, D)),
              (p + "mlp.fc11.weight", m(I, D)), (p + "mlp.fc12.weight", m(I, D)), (p + "mlp.fc2.weight", m(D, I)),
              (p + "norm1.weight", 1 + 0.1 * rng.standard_normal(D)), (p + "norm1.bias", 0.1 * rng.standard_normal(D)),
              (p + "norm2.weight", 1 + 0.1 * rng.standard_normal(D)), (p + "norm2.bias", 0.1 * rng.standard_normal(D))]
    write_safetensors(os.path.join(d, "model.safetensors"), t, dtype)
    json.dump(c, open(os.path.join(d, "config.json"), "w"), indent=1)
    vocab = {wd: i for i, wd in enumerate(NOMIC_WORDS)}
    tok = {"version": "1.0", "truncation": None,
           "padding": {"strategy": {"Fixed": 16}, "direction": "Right", "pad_to_multiple_of": None, "pad_id": 0,
                       "pad_type_id": 0, "pad_token": "[PAD]"},
           "added_tokens": [{"id": i, "content": wd, "special": True, "normalized": False, "single_word": False,
                             "lstrip": False, "rstrip": False} for i, wd in enumerate(NOMIC_WORDS[:4])],
           "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                          "strip_accents": None, "lowercase": True},
           "pre_tokenizer": {"type": "BertPreTokenizer"},
           "post_processor": {"type": "TemplateProcessing",
                              "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                         {"Sequence": {"id": "A", "type_id": 0}},
                                         {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                              "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                       {"Sequence": {"id": "A", "type_id": 0}},
                                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                                       {"Sequence": {"id": "B", "type_id": 1}},
                                       {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
                              "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                                                 "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
           "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
           "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                     "max_input_chars_per_word": 100, "vocab": vocab}}
    json.dump(tok, open(os.path.join(d, "tokenizer.json"), "w"))

def layer_norm(x, g, b, eps):
    mu = np.mean(x, axis=-1, keepdims=True)
    var = np.mean((x - mu) ** 2, axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * g + b

def nomic_ref(d, batch):
    c = json.load(open(os.path.join(d, "config.json")))
    w = read_safetensors(os.path.join(d, "model.safetensors"))
    D, H = c["n_embd"], c["n_head"]
    hd, eps = D // H, c["layer_norm_epsilon"]
    out = []
    for ids, mask in zip(batch["ids"], batch["mask"]):
        T = len(ids)
        mk = np.asarray(mask, dtype=np.float64)
        x = w["embeddings.word_embeddings.weight"][ids] + w["embeddings.token_type_embeddings.weight"][0]
        x = layer_norm(x, w["emb_ln.weight"], w["emb_ln.bias"], eps)
        bias = np.where(mk[None, :] > 0, 0.0, -np.inf)
        for i in range(c["n_layer"]):
            p = "encoder.layers.%d." % i
            qkv = x @ w[p + "attn.Wqkv.weight"].T
            q, k, v = (qkv[:, j * D:(j + 1) * D].reshape(T, H, hd) for j in range(3))
            q, k = rope(q, np.arange(T), c["rotary_emb_base"]), rope(k, np.arange(T), c["rotary_emb_base"])
            o = np.zeros((T, H, hd))
            for hh in range(H):
                o[:, hh, :] = softmax(q[:, hh, :] @ k[:, hh, :].T / np.sqrt(hd) + bias) @ v[:, hh, :]
            x = layer_norm(x + o.reshape(T, D) @ w[p + "attn.out_proj.weight"].T, w[p + "norm1.weight"],
                           w[p + "norm1.bias"], eps)
            a = x @ w[p + "mlp.fc11.weight"].T
            g = x @ w[p + "mlp.fc12.weight"].T
            x = layer_norm(x + (a * (g / (1 + np.exp(-g)))) @ w[p + "mlp.fc2.weight"].T, w[p + "norm2.weight"],
                           w[p + "norm2.bias"], eps)
        pooled = (x * mk[:, None]).sum(0) / mk.sum()
        out.append([float(v) for v in pooled / np.linalg.norm(pooled)])
    print(json.dumps(out))

if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "qwen":
        write_qwen(sys.argv[2], sys.argv[3], sys.argv[4] == "tie")
    elif cmd == "qwen_ref":
        ids = [int(s) for s in sys.argv[3].split(",")]
        qwen_ref(sys.argv[2], ids, int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]))
    elif cmd == "qwen_eos":
        qwen_eos(sys.argv[2])
    elif cmd == "nomic":
        write_nomic(sys.argv[2], sys.argv[3])
    elif cmd == "nomic_ref":
        nomic_ref(sys.argv[2], json.loads(sys.argv[3]))
    else:
        sys.exit("unknown command " + cmd)
