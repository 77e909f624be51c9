/*
 * Turns the process arguments into one filled subcommand record, or into text and an exit status
 * when there is nothing to run. Building a Parser binds the options to fields of its member
 * records and then reads the option names back from CLI11. Parsing splits the words against those
 * names and hands them to CLI11, which writes the records; convert then picks the record of the
 * chosen subcommand. Help and errors leave as a ParseExit, so nothing here prints or exits. A
 * Parser serves one command line, because its records keep what was written into them.
 */
#include "daemon/cli/parse.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "daemon/base/paths.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::cli {

namespace {

constexpr const char* kConfigHelp = "Path to the daemon TOML config";

// A subcommand's two help texts: the short one in listings and under -h,
// the long one under --help.
struct Described {
  // Not owned: the App belongs to the root app_, so the pointer holds for as long as the Parser
  // does.
  CLI::App* app;
  std::string short_help;
  std::string long_help;
};

// The long text opens with the short one and adds the full stop itself, so short texts are written
// without one.
std::string long_of(const std::string& short_help, const std::string& paragraph) {
  return short_help + ".\n\n" + paragraph;
}

// Holds the CLI11 tree together with the variables it writes to. CLI11 keeps references to the
// bound fields, so the records have to stay at the same address from build() until parse() has
// read them.
class Parser {
 public:
  Parser(std::string program, std::string_view commit)
      : program_(std::move(program)), app_(root_description_, program_) {
    app_.set_help_flag("-h,--help", "Print help (see more with '--help')");
    // Named as qx-slm names itself; the commit says which build a report
    // came from.
    version_ = "daziv-ivozer " + std::string(kDaemonVersion);
    if (!commit.empty()) version_ += " (" + std::string(commit) + ")";
    app_.set_version_flag("-V,--version", version_, "Print version");
    // Exactly one subcommand has to be given. After a parse that does not throw, parse() and
    // convert() rely on this when they take the first chosen subcommand without a check.
    app_.require_subcommand(1);
    // An option a subcommand does not know is not passed up to the root, so `serve --config c.toml
    // --version` is an error and does not print the version.
    app_.fallthrough(false);
    // The names can only be collected once build() has added the options; before that both lists
    // would lack the subcommands' options.
    build();
    collect_option_names();
  }

  ParseOutcome parse(const std::vector<std::string>& args);

 private:
  // Adds a subcommand and records both of its help texts in subs_, which help_text() and the help
  // subcommand search. The help flag mentions '--help' only where there is a longer text to see.
  CLI::App* sub(const std::string& name, const std::string& short_help, const std::string& long_help = {}) {
    CLI::App* s = app_.add_subcommand(name, short_help);
    s->set_help_flag("-h,--help", long_help.empty() ? "Print help" : "Print help (see more with '--help')");
    subs_.push_back({s, short_help, long_help});
    return s;
  }

  // Every option takes one value and may be given once.
  template <class T>
  CLI::Option* value(CLI::App* s, const std::string& name, T& into, const std::string& value_name,
                     const std::string& help) {
    return s->add_option(name, into, help)
        ->type_name(value_name)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  // A repeated flag is an error, as a repeated option is: `--json --json` is refused. Switching
  // off the override makes CLI11 itself refuse a value for a flag too.
  CLI::Option* flag(CLI::App* s, const std::string& name, bool& into, const std::string& help) {
    return s->add_flag(name, into, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw)->disable_flag_override();
  }

  void build();
  void collect_option_names();
  std::optional<Cli> convert(std::string& error) const;
  std::string help_text(const CLI::App* target, bool long_form);
  std::string usage_of(const CLI::App* target) const;
  std::string error_text(const std::string& message, const CLI::App* target) const;

  // Members are initialised in the order they are declared, and app_ is built from program_ and
  // root_description_, so those two have to stay above it.
  std::string program_;
  std::string version_;
  std::string root_description_ = "Vudiri Dadid local daemon";
  CLI::App app_;
  std::vector<Described> subs_;
  // Kept out of subs_, so code that walks subs_ does not meet it and `help help` needs a branch of
  // its own in parse().
  CLI::App* help_sub_ = nullptr;
  // Separate from the formatter inside app_, and used only to make the single usage line of an
  // error message.
  CLI::Formatter usage_formatter_;

  // Options bind straight into the records; an optional field stays empty
  // unless its option is given, so absent and empty differ.
  Serve serve_;
  Mcp mcp_;
  InstallLaunchd install_launchd_;
  InstallMcp install_mcp_;
  std::string keychain_action_;
  Diagnose diagnose_;
  AuditExport audit_export_;
  SpoolDrain spool_drain_;
  ValidateConfig validate_config_;
  Doctor doctor_;
  ProvisionApp provision_app_;
  Init init_;
  std::vector<std::string> help_topics_;
  // "--name" of every option that takes a value, and of every flag, in any
  // subcommand; read off the parser once it is built.
  std::vector<std::string> value_options_;
  std::vector<std::string> flag_options_;
};

// Declares the whole command line. The blocks only keep the local names apart; what lasts is the
// options in app_ and the entries in subs_. A new subcommand also needs a record member and a
// branch in convert(), whose last line takes any name it did not match to be init.
void Parser::build() {
  {
    auto* s = sub("serve", "Run the long-lived daemon: HTTP API + sensor loops");
    value(s, "--config", serve_.config, "CONFIG", kConfigHelp)->required();
  }
  {
    auto* s = sub("mcp", "Run an MCP server over stdio for AI-agent integration");
    value(s, "--config", mcp_.config, "CONFIG", kConfigHelp)->required();
  }
  {
    auto* s = sub("install-launchd", "Install or uninstall the macOS LaunchAgent that auto-starts the daemon");
    value(s, "--config", install_launchd_.config, "CONFIG",
          "Path to the daemon TOML config (used as --config in the launched binary)")
        ->required();
    flag(s, "--uninstall", install_launchd_.uninstall, "Remove the LaunchAgent plist instead of installing it");
  }
  {
    const std::string short_help =
        "Register this daemon as an MCP server in a project's `.mcp.json`, wiring an agent (Claude Code / Codex) to "
        "query guidance and memory";
    auto* s = sub("install-mcp", short_help,
                  long_of(short_help,
                          "Non-destructive: preserves any existing servers; adds/updates only the named entry. "
                          "Idempotent. Pass `--remove` to un-wire the named entry instead (the teardown counterpart, "
                          "like `install-launchd --uninstall`)."));
    // Not marked required, because it is needed for adding but not with --remove. The parser
    // accepts `install-mcp` with no options at all and leaves the field empty.
    value(s, "--config", install_mcp_.config, "CONFIG",
                            "Path to the daemon TOML config the MCP server should use. Required when adding; ignored "
                            "with `--remove`");
    value(s, "--project", install_mcp_.project, "PROJECT",
                            "Project directory holding `.mcp.json` (default: current dir)");
    value(s, "--name", install_mcp_.name, "NAME",
                            "MCP server name to register or remove (default: `vudiri-dadid`)");
    flag(s, "--remove", install_mcp_.remove, "Remove the named server entry instead of adding it");
  }
  {
    const std::string short_help = "Read, write, or delete the daemon's bearer token in the macOS Keychain";
    auto* s = sub("keychain", short_help,
                  long_of(short_help, "`set` reads the token from stdin. `get` prints the token to stdout. `delete` "
                                      "removes the entry. Service: " +
                                          std::string(kServiceLabel) + "."));
    // A positional word, not an option, so collect_option_names() passes over it. The membership
    // check is case-sensitive, so `keychain GET` is refused, and it lets convert() treat whatever
    // is not set or get as delete.
    s->add_option("action", keychain_action_, "Keychain operation to perform")
        ->type_name("ACTION")
        ->required()
        ->check(CLI::IsMember({"set", "get", "delete"}));
  }
  {
    auto* s = sub("diagnose", "Dump a diagnostic report (version, ledger summary, audit chain status)");
    value(s, "--config", diagnose_.config, "CONFIG", kConfigHelp)->required();
  }
  {
    auto* s = sub("audit-export", "Stream the audit chain as newline-delimited JSON to stdout");
    value(s, "--config", audit_export_.config, "CONFIG", kConfigHelp)->required();
    value(s, "--since", audit_export_.since, "SINCE",
                            "Optional RFC3339 timestamp; only rows at or after this time are exported");
  }
  {
    const std::string short_help = "Drain the hook spool directory: re-POST spooled events to a running daemon";
    auto* s = sub("spool-drain", short_help,
                  long_of(short_help,
                          "Reads `*.json` files from `~/.cache/vudiri-dadid/spool/` (or `$VUDIRI_DADID_SPOOL`), POSTs "
                          "each to the daemon's `/events` endpoint, and deletes the file on success. Exits nonzero if "
                          "the daemon is unreachable."));
    value(s, "--config", spool_drain_.config, "CONFIG",
          "Path to the daemon TOML config (provides bearer_token and bind_addr)")
        ->required();
    value(s, "--spool-dir", spool_drain_.spool_dir, "SPOOL_DIR",
                            "Override the spool directory (defaults to $VUDIRI_DADID_SPOOL or "
                            "~/.cache/vudiri-dadid/spool)");
  }
  {
    const std::string short_help = "Load and validate the TOML config, then exit (no ledger open, no bind)";
    auto* s = sub("validate-config", short_help,
                  long_of(short_help,
                          "A schema preflight for `scripts/dev-up.sh` / install tooling: a config field drift fails "
                          "fast here with a named error instead of mid-boot."));
    value(s, "--config", validate_config_.config, "CONFIG", kConfigHelp)->required();
  }
  {
    const std::string short_help = "Run setup checks and print a pass/fail report (\"did I miss a step?\")";
    auto* s = sub("doctor", short_help,
                  long_of(short_help,
                          "Verifies config, ledger, repo linkage, and audit-chain integrity, and reports whether a "
                          "hosted workspace is connected (informational). Exits 0 when all load-bearing checks pass, 1 "
                          "when one fails, 2 if it could not run."));
    value(s, "--config", doctor_.config, "CONFIG", kConfigHelp)->required();
    flag(s, "--json", doctor_.json, "Emit the report as JSON instead of human-readable text");
  }
  {
    auto* s = sub("provision-app",
                  "Headless provisioning for the desktop app shell: write (or idempotently reuse) a capture-daemon "
                  "`config.toml` under --data-dir and print the resolved tokens + loopback URL as JSON on stdout. "
                  "Unlike `init`, it needs no watched git repo and emits a `capture_token` (ingest-only hook "
                  "credential) plus the `[raw_storage] key_file_path` headless escape hatch");
    value(s, "--data-dir", provision_app_.data_dir, "DATA_DIR",
          "Data directory to write `config.toml`, the ledger, and the artifact key under. The desktop passes its own "
          "per-user data dir here")
        ->required();
  }
  {
    auto* s = sub("init",
                  "Interactive personal-install wizard: generate a config, wire the agent, optionally install the "
                  "LaunchAgent, and print next steps. Prompts for the watched repo and whether to install the "
                  "always-on LaunchAgent (macOS). Pass --non-interactive with flags for CI");
    value(s, "--config", init_.config, "CONFIG",
                            "Config path to write (default: ~/.config/daziv-ivozer/config.toml)");
    value(s, "--repo", init_.repo, "REPO", "Repo to watch (prompted if omitted in interactive mode)");
    value(s, "--ledger", init_.ledger, "LEDGER",
                            "Ledger path (default: ~/.local/share/daziv-ivozer/ledger.sqlite)");
    // default_str sets only the text shown in help. The value used when --bind is left out is the
    // one init_.bind already holds, so the two have to agree.
    value(s, "--bind", init_.bind, "BIND",
          "Loopback bind address recorded in the config. Defaults to the canonical port the menu-bar app and dev "
          "stack also use, so a fresh install connects without overriding `DADID_DAEMON_URL`")
        ->default_str(std::string(kDefaultBind));
    flag(s, "--non-interactive", init_.non_interactive, "Do not prompt; require flags and skip optional steps");
    flag(s, "--launchd", init_.launchd, "Install the macOS LaunchAgent (the non-interactive form of the prompt)");
    flag(s, "--uninstall", init_.uninstall,
         "Reverse a personal install instead of creating one: remove the LaunchAgent, un-wire `.mcp.json` (with "
         "--project), and delete the generated config. The ledger is PRESERVED unless --purge-ledger");
    flag(s, "--purge-ledger", init_.purge_ledger,
         "Also delete the ledger. Separate from --uninstall on purpose: config and autostart are recoverable by "
         "re-running `init`, the append-only audit chain is not recoverable at all");
    value(s, "--project", init_.project, "PROJECT",
                            "Project directory whose `.mcp.json` should be un-wired during --uninstall. MCP wiring is "
                            "per-project, so without this the entry is reported as untouched rather than guessed at");
  }
  // Added directly instead of through sub(), since it has no long text and fills no record. The
  // topic is optional: with none, parse() shows the root help.
  help_sub_ = app_.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_sub_->set_help_flag("-h,--help", "Print help");
  help_sub_->add_option("command", help_topics_, "Print help for the subcommand(s)")->type_name("COMMAND");
}

// Sorts the long option names into those that take a value and those that do not, which the
// splitting loop in parse() needs before CLI11 sees a word. Names from all subcommands share the
// two lists, so a name must not be a flag in one subcommand and take a value in another.
void Parser::collect_option_names() {
  auto collect = [this](const CLI::App* a) {
    for (const CLI::Option* opt : a->get_options()) {
      if (!opt->nonpositional()) continue;
      // A flag accepts zero items at most, while an option made by value() accepts one. The help
      // and version flags land among the flags too, so `serve --help=x` is refused for carrying a
      // value.
      auto& into = opt->get_items_expected_max() == 0 ? flag_options_ : value_options_;
      // CLI11 gives long names without their dashes. The same name turns up in several
      // subcommands, as --config does, and is stored once.
      for (const std::string& ln : opt->get_lnames()) {
        if (std::find(into.begin(), into.end(), "--" + ln) == into.end()) into.push_back("--" + ln);
      }
    }
  };
  collect(&app_);
  // Without a filter get_subcommands() returns only the subcommands chosen by a parse, and none
  // has run yet. The filter that accepts everything yields all the declared ones.
  for (const CLI::App* a : app_.get_subcommands([](CLI::App*) { return true; })) collect(a);
}

// Picks the record that belongs to the chosen subcommand. It may run only after a parse that
// succeeded and did not choose help. When a text field is not UTF-8 it fills `error` and returns
// nothing, which parse() turns into a usage error.
std::optional<Cli> Parser::convert(std::string& error) const {
  const std::string name = app_.get_subcommands().at(0)->get_name();
  // Text fields must be UTF-8; paths may hold any bytes.
  auto text_ok = [&](const std::optional<std::string>& t, const char* option) {
    // An option that was not given passes, as there are no bytes to check.
    if (t && !is_valid_utf8(*t)) {
      error = std::string("invalid UTF-8 was detected in the value of ") + option;
      return false;
    }
    return true;
  };
  if (name == "serve") return Cli{serve_};
  if (name == "mcp") return Cli{mcp_};
  if (name == "install-launchd") return Cli{install_launchd_};
  if (name == "install-mcp") {
    if (!text_ok(install_mcp_.name, "--name")) return std::nullopt;
    return Cli{install_mcp_};
  }
  if (name == "keychain") {
    // The last case needs no test of its own: the membership check in build() has already turned
    // away every word but the three.
    const KeychainAction a = keychain_action_ == "set"   ? KeychainAction::Set
                             : keychain_action_ == "get" ? KeychainAction::Get
                                                         : KeychainAction::Delete;
    return Cli{Keychain{a}};
  }
  if (name == "diagnose") return Cli{diagnose_};
  if (name == "audit-export") {
    if (!text_ok(audit_export_.since, "--since")) return std::nullopt;
    return Cli{audit_export_};
  }
  if (name == "spool-drain") return Cli{spool_drain_};
  if (name == "validate-config") return Cli{validate_config_};
  if (name == "doctor") return Cli{doctor_};
  if (name == "provision-app") return Cli{provision_app_};
  // Only init is left here, since the other names have returned above and help does not reach this
  // function.
  if (!text_ok(init_.bind, "--bind")) return std::nullopt;
  return Cli{init_};
}

// Renders help by swapping descriptions inside the live CLI11 tree, which is why it is not const.
// For doctor in long form, doctor's App gets its long text, the page is made with the prefix
// "daziv-ivozer doctor", and the short text is put back.
std::string Parser::help_text(const CLI::App* target, bool long_form) {
  // The listing of subcommands always shows the short texts; the subcommand
  // whose own help is asked for shows its long text under --help.
  for (auto& d : subs_) d.app->description(d.short_help);
  std::string prefix = program_;
  if (target != &app_) {
    prefix += " " + target->get_name();
    for (auto& d : subs_) {
      if (d.app == target && long_form && !d.long_help.empty()) d.app->description(d.long_help);
    }
  }
  std::string text = app_.get_formatter()->make_help(target, prefix, CLI::AppFormatMode::Normal);
  if (target->get_name() == "keychain") {
    text += long_form ? "Possible values of ACTION:\n"
                        "  set     Store the token read from stdin (overwrites any existing entry)\n"
                        "  get     Print the stored token to stdout\n"
                        "  delete  Remove the token entry from the Keychain\n"
                      : "[possible values of ACTION: set, get, delete]\n";
  }
  // Restores the short texts, so a later call or an error message does not find a long one left
  // behind.
  for (auto& d : subs_) d.app->description(d.short_help);
  return text;
}

std::string Parser::usage_of(const CLI::App* target) const {
  std::string prefix = program_;
  if (target != &app_) prefix += " " + target->get_name();
  return usage_formatter_.make_usage(target, prefix);
}

// The message, the usage line of the command it concerns, and a pointer to --help, in that order.
// Callers pass the message without the "error: " prefix.
std::string Parser::error_text(const std::string& message, const CLI::App* target) const {
  return "error: " + message + "\n\n" + usage_of(target) + "\nFor more information, try '--help'.\n";
}

// Works in stages, each of which may end the call: root options by hand, splitting the words,
// CLI11's own parse, the help subcommand, and last the conversion to a record. The hand-made
// stages come first because they catch mistakes that CLI11 would accept or describe differently.
ParseOutcome Parser::parse(const std::vector<std::string>& args) {
  // A bare invocation gets the short root help, but on standard error and with status 2, since no
  // command was named.
  if (args.size() <= 1) return ParseExit{2, {}, help_text(&app_, false)};

  // The root command's only options are help and the version: anything else
  // before the subcommand is unrecognised.
  if (args[1] == "-V" || args[1] == "--version") return ParseExit{0, version_ + "\n", {}};
  if (args[1].starts_with("-") && args[1] != "-h" && args[1] != "--help") {
    return ParseExit{2, {}, error_text("unexpected argument '" + args[1] + "' found", &app_)};
  }

  // "--option=value" is split here so that an empty value stays a value, and a
  // value given to a flag is refused instead of read as true or false.
  auto is_one_of = [](const std::string& name, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  std::vector<std::string> split;
  // True when the previous word was an option that takes a value and came without '='. The next
  // word is then that value and is not searched for '='.
  bool value_next = false;
  // Set once a bare "--" has been seen; later words are passed on whole, even those that look like
  // options.
  bool after_dashes = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option word where a value belongs means the value is missing; a
    // value that starts with '-' is written as --option=value.
    if (value_next && !after_dashes && a.starts_with("-") && a != "-") {
      return ParseExit{2, {}, error_text("a value is required for '" + args[i - 1] + "' but none was supplied", &app_)};
    }
    // Short options also pass here untouched, so `-h` reaches CLI11 as written.
    if (value_next || after_dashes || !a.starts_with("--")) {
      split.push_back(a);
      value_next = false;
      continue;
    }
    if (a == "--") {
      after_dashes = true;
      split.push_back(a);
      continue;
    }
    // The first '=' divides name from value, so `--config=a=b` becomes `--config` and `a=b`.
    const auto eq = a.find('=');
    if (eq == std::string::npos) {
      value_next = is_one_of(a, value_options_);
      split.push_back(a);
      continue;
    }
    const std::string name = a.substr(0, eq);
    if (is_one_of(name, flag_options_)) {
      return ParseExit{2, {}, error_text("unexpected value '" + a.substr(eq + 1) + "' for '" + name +
                                             "' found; no more were expected",
                                         &app_)};
    }
    // A name in neither list goes on without its value, so `--cofnig=x` is reported as '--cofnig'.
    // For a known option the value is pushed even when empty: `--bind=` becomes `--bind` and an
    // empty word.
    split.push_back(name);
    if (is_one_of(name, value_options_)) split.push_back(a.substr(eq + 1));
  }

  // CLI11 consumes its argument vector from the back.
  std::vector<std::string> rest(split.rbegin(), split.rend());
  const CLI::App* target = &app_;
  // CallForHelp derives from ParseError, so its handler has to stand first; otherwise a request
  // for help would be answered as a usage error with status 2.
  try {
    app_.parse(rest);
  } catch (const CLI::CallForHelp&) {
    const auto chosen = app_.get_subcommands();
    // Help asked for before any subcommand concerns the root; otherwise it concerns the subcommand
    // CLI11 had reached when it stopped.
    target = chosen.empty() ? &app_ : chosen.front();
    // `-h` and `--help` share one flag; the first one written decides.
    bool long_form = false;
    // CLI11 does not tell which spelling raised the call, so the original words are searched:
    // `doctor -h --help` gives the short page, `doctor --help -h` the long one.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--help") {
        long_form = true;
        break;
      }
      if (args[i] == "-h") break;
    }
    return ParseExit{0, help_text(target, long_form), {}};
  } catch (const CLI::ParseError& e) {
    const auto chosen = app_.get_subcommands();
    target = chosen.empty() ? &app_ : chosen.front();
    // CLI11 checks required options before it looks at arguments it could
    // not place, so a mistyped option would be reported as a missing one:
    // name the words it could not place first, in the order given.
    std::vector<std::string> left = app_.remaining(true);
    std::vector<std::string> extras;
    // Walking `split` restores the order in which the words were typed. Each match is taken out of
    // `left`, so a word given twice is named only as often as it was left over.
    for (const auto& word : split) {
      if (auto it = std::find(left.begin(), left.end(), word); it != left.end()) {
        extras.push_back(word);
        left.erase(it);
      }
    }
    if (!extras.empty()) {
      // With no subcommand chosen, the first leftover word is the mistaken name itself: `bogus
      // --config x` reports only 'bogus', not the two words behind it.
      if (chosen.empty() && !extras.front().starts_with("-")) {
        return ParseExit{2, {}, error_text("unrecognized subcommand '" + extras.front() + "'", &app_)};
      }
      std::string listed;
      for (const auto& word : extras) listed += (listed.empty() ? "'" : ", '") + word + "'";
      const std::string message =
          extras.size() == 1 ? "unexpected argument " + listed + " found" : "unexpected arguments " + listed + " found";
      return ParseExit{2, {}, error_text(message, target)};
    }
    // Nothing was left over, so CLI11's own message is the real cause, such as a missing --config
    // or an option given twice.
    return ParseExit{2, {}, error_text(e.what(), target)};
  }

  const auto chosen = app_.get_subcommands();
  if (chosen.front() == help_sub_) {
    // The help subcommand shows the long form throughout. Only the first topic is looked up, and
    // an unknown one is an error with the root usage line.
    if (help_topics_.empty()) return ParseExit{0, help_text(&app_, true), {}};
    const std::string& topic = help_topics_.front();
    for (auto& d : subs_) {
      if (d.app->get_name() == topic) return ParseExit{0, help_text(d.app, true), {}};
    }
    if (topic == "help") return ParseExit{0, help_text(help_sub_, true), {}};
    return ParseExit{2, {}, error_text("unrecognized subcommand '" + topic + "'", &app_)};
  }

  std::string error;
  auto cli = convert(error);
  // The usage line is that of the subcommand whose value was rejected.
  if (!cli) return ParseExit{2, {}, error_text(error, chosen.front())};
  return *std::move(cli);
}

}  // namespace

// Works out the name shown in usage lines, then parses with a new Parser, so values from one call
// cannot show up in the next.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::string_view commit) {
  std::string program = "daziv-ivozer";
  // The built-in name stays when there are no arguments or when the path has no file name, as with
  // one ending in '/'. "/usr/local/bin/daziv-ivozer" gives "daziv-ivozer".
  if (!args.empty()) {
    auto name = std::filesystem::path(args.front()).filename().string();
    if (!name.empty()) program = name;
  }
  // Parser owns CLI11 objects that point into it, so it must not move.
  auto parser = std::make_unique<Parser>(program, commit);
  return parser->parse(args);
}

}  // namespace dadid::daemon::cli
