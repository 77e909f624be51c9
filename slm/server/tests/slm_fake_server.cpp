// The real `serve` with scripted engines in place of the models, for clients
// that test against the HTTP API (the OpenAI SDK test). Takes the options of
// `qx-slm serve`; the two revisions and the port default to placeholders and
// 0. Prints "listening on http://HOST:PORT" once bound; SIGINT or SIGTERM
// drains and ends it.
//
// What the chat engine says depends on the last user turn:
//   - "fail mid-stream": two pieces, then the engine fails;
//   - anything else: a thinking block, then "Hello from the fake engine."
// The embedding engine gives 768-wide unit vectors derived from each text.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "slm/server/args.hpp"
#include "slm/server/log.hpp"
#include "slm/server/serve.hpp"
#include "slm/server/tests/fake_engines.hpp"

namespace {

using qx_slm::ChatEngine;
using qx_slm::GenerateOutput;
using qx_slm::GenerateParams;
using qx_slm::PieceSink;
using qx_slm::testing::ChatScript;
using qx_slm::testing::FakeChatEngine;
using qx_slm::testing::FakeEmbeddingEngine;

class ByPromptChatEngine final : public ChatEngine {
 public:
  ByPromptChatEngine() {
    ChatScript normal;
    normal.pieces = {"<think>", "pondering", "</think>", "\n\nHello", " from", " the", " fake", " engine."};
    normal_ = std::make_unique<FakeChatEngine>(normal);
    ChatScript failing;
    failing.pieces = {"Partial", " answer", " never", " finished"};
    failing.fail_after = 2;
    failing_ = std::make_unique<FakeChatEngine>(failing);
  }

  qx_slm::Result<GenerateOutput> generate(std::string_view prompt, const GenerateParams& params) override {
    return pick(prompt).generate(prompt, params);
  }
  qx_slm::Result<std::pair<std::size_t, std::size_t>> generate_streaming(std::string_view prompt,
                                                                         const GenerateParams& params,
                                                                         const PieceSink& sink) override {
    return pick(prompt).generate_streaming(prompt, params, sink);
  }

 private:
  FakeChatEngine& pick(std::string_view prompt) {
    const auto last_user = prompt.rfind("<|im_start|>user\n");
    const bool fail = last_user != std::string_view::npos &&
                      prompt.find("fail mid-stream", last_user) != std::string_view::npos;
    return fail ? *failing_ : *normal_;
  }
  std::unique_ptr<FakeChatEngine> normal_;
  std::unique_ptr<FakeChatEngine> failing_;
};

bool has_option(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    if (a == name || a.rfind(name + "=", 0) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"--qwen-revision", std::string(40, 'a')}, {"--nomic-revision", std::string(40, 'b')}, {"--port", "0"}};
  for (const auto& [name, value] : defaults) {
    if (!has_option(args, name)) {
      args.push_back(name);
      args.push_back(value);
    }
  }
  CLI::App app("slm_fake_server");
  qx_slm::server::Args parsed;
  qx_slm::server::Args::augment_args(app, parsed);
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  qx_slm::server::log::install_from_environment();
  qx_slm::server::ServeHooks hooks;
  hooks.loader.load_chat = [](const qx_slm::server::Args&, const std::optional<std::string>&)
      -> qx_slm::Result<std::unique_ptr<ChatEngine>> { return std::make_unique<ByPromptChatEngine>(); };
  hooks.loader.load_embedding = [](const qx_slm::server::Args&) -> qx_slm::Result<std::unique_ptr<qx_slm::EmbeddingEngine>> {
    return std::make_unique<FakeEmbeddingEngine>(768);
  };
  const std::string host = parsed.host;
  hooks.on_bound = [host](std::uint16_t port, std::function<void()>) {
    std::printf("listening on http://%s:%u\n", host.c_str(), static_cast<unsigned>(port));
    std::fflush(stdout);
  };
  auto served = qx_slm::server::serve(parsed, std::move(hooks));
  std::fflush(stdout);
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().report().c_str());
    return 1;
  }
  return 0;
}
