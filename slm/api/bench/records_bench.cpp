// The API records against raw baselines over the same bytes:
// - decoding a 64 KiB chat request against one skip_value pass;
// - writing an embedding list of 64 x 768 floats (float and base64 forms)
//   against a plain loop of shortest-float texts or of base64 encoding.

#include "slm/api/chat_request.hpp"
#include "slm/api/embeddings.hpp"

#include <dadid_json/reader.hpp>
#include <dadid_json/record.hpp>
#include <dadid_json/writer.hpp>

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

namespace api = qx_slm::api;
namespace json = dadid::json;

// 100 messages of every role and shape, tools and options, about 64 KiB.
std::string chat_body() {
  std::string body = R"({"model":"qwen3-0.6b","messages":[)";
  const std::string words(560, 'w');
  for (int i = 0; i < 100; ++i) {
    if (i != 0) body += ",";
    switch (i % 5) {
      case 0: body += R"({"role":"system","content":")" + words + R"("})"; break;
      case 1:
        body += R"({"content":[{"type":"text","text":")" + words +
                R"("},{"type":"image_url","image_url":{"url":"https://x/y.png","detail":"low"}}],"role":"user"})";
        break;
      case 2:
        body += R"({"role":"assistant","content":")" + words +
                R"(","tool_calls":[{"type":"function","id":"call_1","function":{"name":"f","arguments":"{\"a\":1}"}}]})";
        break;
      case 3: body += R"({"role":"tool","content":")" + words + R"(","tool_call_id":"call_1"})"; break;
      default: body += R"({"role":"developer","content":[{"type":"text","text":")" + words + R"("}],"name":"d"})"; break;
    }
  }
  body += R"(],"stream":true,"temperature":0.7,"top_p":0.9,"max_completion_tokens":512,"seed":42,)"
          R"("stop":["\n\n","END"],"logit_bias":{"100":-5,"200":5},"metadata":{"trace":"abc","n":[1,2,3]},)"
          R"("tools":[{"type":"function","function":{"name":"lookup","description":"d","parameters":)"
          R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]}}}],)"
          R"("tool_choice":{"type":"function","function":{"name":"lookup"}},)"
          R"("response_format":{"type":"json_object"},"stream_options":{"include_usage":true}})";
  return body;
}

void BM_DecodeChatRequest(benchmark::State& state) {
  const std::string body = chat_body();
  for (auto _ : state) {
    auto r = api::decode_chat_request(body);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeChatRequest);

void BM_SkipChatRequest(benchmark::State& state) {
  const std::string body = chat_body();
  for (auto _ : state) {
    json::Reader r(body, json::Reader::Mode::kText);
    if (!r.skip_value() || !r.finish()) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SkipChatRequest);

std::vector<std::vector<float>> vectors() {
  std::mt19937 gen(7);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<std::vector<float>> out(64, std::vector<float>(768));
  for (auto& v : out) {
    for (auto& x : v) x = dist(gen);
  }
  return out;
}

api::EmbeddingList list_of(const std::vector<std::vector<float>>& vs, bool base64) {
  api::EmbeddingList list;
  list.model = "nomic-embed-text";
  for (std::size_t i = 0; i < vs.size(); ++i) {
    api::EmbeddingVector v;
    if (base64) {
      v.value = api::embeddings::encode_embedding_base64(vs[i]);
    } else {
      v.value = vs[i];
    }
    list.data.push_back(api::EmbeddingItem{static_cast<std::uint32_t>(i), "embedding", std::move(v)});
  }
  list.usage = api::EmbeddingUsage{64, 64};
  return list;
}

void BM_WriteEmbeddingListFloat(benchmark::State& state) {
  const auto vs = vectors();
  for (auto _ : state) {
    const std::string out = json::write(list_of(vs, false));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteEmbeddingListFloat);

// The same bytes as the record writer, straight into one buffer (what the
// route sends).
void BM_DirectEmbeddingListFloat(benchmark::State& state) {
  const auto vs = vectors();
  for (auto _ : state) {
    const std::string out = api::embeddings::write_embedding_list("nomic-embed-text", vs, false, {64, 64});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DirectEmbeddingListFloat);

void BM_PlainShortestFloats(benchmark::State& state) {
  const auto vs = vectors();
  for (auto _ : state) {
    std::string out;
    char buf[32];
    for (const auto& v : vs) {
      for (float x : v) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
        (void)ec;
        out.append(buf, end);
        out.push_back(',');
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlainShortestFloats);

void BM_WriteEmbeddingListBase64(benchmark::State& state) {
  const auto vs = vectors();
  for (auto _ : state) {
    const std::string out = json::write(list_of(vs, true));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteEmbeddingListBase64);

void BM_DirectEmbeddingListBase64(benchmark::State& state) {
  const auto vs = vectors();
  for (auto _ : state) {
    const std::string out = api::embeddings::write_embedding_list("nomic-embed-text", vs, true, {64, 64});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DirectEmbeddingListBase64);

void BM_PlainBase64(benchmark::State& state) {
  const auto vs = vectors();
  for (auto _ : state) {
    std::string out;
    for (const auto& v : vs) out += api::embeddings::encode_embedding_base64(v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlainBase64);

}  // namespace
