#include "slm/cli/commands.hpp"

#include "slm/models/status.hpp"
#include "slm/server/serve.hpp"

namespace qx_slm::cli {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Result<void> run_generate(const Cli& cli) {
  if (!cli.prompt) return fail("--prompt is required for text generation");
  return fail("text generation is not available yet: this build of qx-slm has no chat engine");
}

Result<void> run_embed(const EmbedArgs&) {
  return fail("embed is not available yet: this build of qx-slm has no embedding engine");
}

Result<void> run_serve(ServeArgs args) { return server::run(std::move(args)); }

Result<void> dispatch(const Cli& cli) {
  if (!cli.command) return run_generate(cli);
  return std::visit(Overloaded{
                        [](const EmbedArgs& a) { return run_embed(a); },
                        [](const ModelsCommand& m) {
                          return std::visit(Overloaded{
                                                [](const ModelsPull& p) { return models::run_models_pull(p.json, p.quiet); },
                                                [](const ModelsStatus& s) { return models::status::run(s.json); },
                                            },
                                            m);
                        },
                        [](const ServeArgs& a) { return run_serve(a); },
                    },
                    *cli.command);
}

}  // namespace qx_slm::cli
