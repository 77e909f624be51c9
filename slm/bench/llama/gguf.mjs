// A small GGUF (version 3) writer, from the published file layout: header,
// metadata key/values, tensor infos, then the tensor bytes, each aligned.
// Used only to hand our own weights to the llama.cpp peer.
import fs from "node:fs";

export const T = Object.freeze({
  UINT32: 4, INT32: 5, FLOAT32: 6, BOOL: 7, STRING: 8, ARRAY: 9, UINT64: 10,
});
export const GGML = Object.freeze({ F32: 0, BF16: 30 });
const ALIGN = 32;

class Out {
  constructor() { this.parts = []; this.length = 0; }
  push(buf) { this.parts.push(buf); this.length += buf.length; }
  u32(v) { const b = Buffer.alloc(4); b.writeUInt32LE(v); this.push(b); }
  i32(v) { const b = Buffer.alloc(4); b.writeInt32LE(v); this.push(b); }
  u64(v) { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); this.push(b); }
  f32(v) { const b = Buffer.alloc(4); b.writeFloatLE(v); this.push(b); }
  str(s) { const b = Buffer.from(s, "utf8"); this.u64(b.length); this.push(b); }
  value(type, v) {
    switch (type) {
      case T.UINT32: return this.u32(v);
      case T.INT32: return this.i32(v);
      case T.FLOAT32: return this.f32(v);
      case T.BOOL: return this.push(Buffer.from([v ? 1 : 0]));
      case T.STRING: return this.str(v);
      case T.UINT64: return this.u64(v);
      default: throw new Error(`unsupported metadata type ${type}`);
    }
  }
}

const pad = (n) => (ALIGN - (n % ALIGN)) % ALIGN;

// metadata: [key, type, value] or [key, T.ARRAY, elementType, values].
// tensors: {name, dims (outermost first, as in safetensors), type (GGML.*),
// file, offset, bytes}: the bytes are copied from `file` at `offset`.
export function writeGguf(path, metadata, tensors) {
  const head = new Out();
  head.push(Buffer.from("GGUF", "ascii"));
  head.u32(3);
  head.u64(tensors.length);
  head.u64(metadata.length + 1);
  head.str("general.alignment");
  head.u32(T.UINT32);
  head.u32(ALIGN);
  for (const [key, type, a, b] of metadata) {
    head.str(key);
    head.u32(type);
    if (type === T.ARRAY) {
      head.u32(a);
      head.u64(b.length);
      for (const v of b) head.value(a, v);
    } else {
      head.value(type, a);
    }
  }
  let offset = 0;
  for (const t of tensors) {
    head.str(t.name);
    head.u32(t.dims.length);
    // GGUF lists the fastest-moving dimension first.
    for (const d of [...t.dims].reverse()) head.u64(d);
    head.u32(t.type);
    head.u64(offset);
    offset += t.bytes + pad(t.bytes);
  }
  head.push(Buffer.alloc(pad(head.length)));

  const fd = fs.openSync(path + ".part", "w");
  try {
    for (const p of head.parts) fs.writeSync(fd, p);
    const chunk = Buffer.alloc(1 << 24);
    const sources = new Map();
    for (const t of tensors) {
      if (!sources.has(t.file)) sources.set(t.file, fs.openSync(t.file, "r"));
      const src = sources.get(t.file);
      for (let done = 0; done < t.bytes;) {
        const n = fs.readSync(src, chunk, 0, Math.min(chunk.length, t.bytes - done), t.offset + done);
        if (n <= 0) throw new Error(`short read of ${t.name} from ${t.file}`);
        fs.writeSync(fd, chunk, 0, n);
        done += n;
      }
      fs.writeSync(fd, Buffer.alloc(pad(t.bytes)));
    }
    for (const src of sources.values()) fs.closeSync(src);
    // On disk before the rename, and clean, so its cache can be dropped.
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(path + ".part", path);
}

// The tensors of a safetensors file: name → {dtype, shape, offset, bytes},
// offsets from the start of the file.
export function readSafetensorsIndex(file) {
  const fd = fs.openSync(file, "r");
  try {
    const len = Buffer.alloc(8);
    fs.readSync(fd, len, 0, 8, 0);
    const n = Number(len.readBigUInt64LE());
    const json = Buffer.alloc(n);
    fs.readSync(fd, json, 0, n, 8);
    const header = JSON.parse(json.toString("utf8"));
    const out = new Map();
    for (const [name, t] of Object.entries(header)) {
      if (name === "__metadata__") continue;
      out.set(name, {
        dtype: t.dtype, shape: t.shape, offset: 8 + n + t.data_offsets[0],
        bytes: t.data_offsets[1] - t.data_offsets[0],
      });
    }
    return out;
  } finally {
    fs.closeSync(fd);
  }
}
