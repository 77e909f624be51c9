#pragma once

// One session that raises every steering signal kind, as stored events: the
// fixture of the goldens and of the end-to-end test.

#include "event_fixtures.hpp"

namespace dadid::daemon::steering::testing {

inline std::vector<AgentSessionEvent> every_signal_session() {
  EventList s;
  s.prompt("you decide how to fix the login bug")  // vague opener, handed-off decision
      .assistant("Looking at the login flow.")
      .prompt("Don't change the public API. Also add a logout button")
      .tool("Bash: npx jest && npx eslint . && ruff check")  // three gates, two of them lint
      .tool("Read: src/login.ts", {"src/login.ts"})
      .prompt("don't change the public api, plus a remember-me box")
      .touch({"src/login.ts"})
      .decision(AgentDecision::kAccepted, {"src/login.ts"})  // third touch: file thrash
      .prompt("Also: don't change the public API")  // repeated constraint, third addition
      .touch({"src/login.ts", "src/auth/session.ts"})  // a fourth touch raises nothing more
      .prompt("no, wrong file", Authorship::kLoop)
      .prompt("no, revert that", Authorship::kLoop)
      .prompt("undo it instead", Authorship::kLoop)  // correction spiral
      .prompt("never log the session token")        // held by nothing after it
      .prompt("Traceback (most recent call last):\n  File \"src/app.py\", line 3, in <module>\nKeyError: 'id'\nwhy?")
      .test(false)
      .prompt("run it", Authorship::kLoop)
      .prompt("run it", Authorship::kLoop)  // duplication
      .command(1)
      .stop();  // abandoned on the failed command
  return s.events();
}

}  // namespace dadid::daemon::steering::testing
