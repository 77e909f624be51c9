#pragma once

// The client of each model provider: the same stateless value scores turns
// and judges sessions.

#include <memory>

#include "daemon/model/helm_judge.hpp"
#include "daemon/model/provider.hpp"
#include "daemon/model/scoring.hpp"

namespace dadid::daemon::model {

// A new client of the provider, owned by the caller; never fails.
std::unique_ptr<scoring::TurnScorer> scorer(ModelProvider provider, scoring::ProviderTimeouts timeouts = {});
std::unique_ptr<helm_judge::SessionJudge> judge(ModelProvider provider, scoring::ProviderTimeouts timeouts = {});

}  // namespace dadid::daemon::model
