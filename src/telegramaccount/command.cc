#include "telegramaccount/command.h"

#include <unistd.h>

#include <optional>

#include "base/fs.h"
#include "channel/telegram/client.h"
#include "channel/telegram/origin.h"
#include "control/configuration/errors.h"
#include "control/configuration/startup_secrets.h"
#include "control/operator/command_catalog.h"
#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/gate.h"
#include "storage/corestore/errors.h"
#include "storage/sqlcipher/errors.h"
#include "telegramaccount/control.h"
#include "telegramaccount/runtime.h"

namespace quorvel::telegramaccount {

const base::Sentinel ErrArguments("lifecycle arguments refused");

namespace {

struct Options {
  std::string channel;
  std::string url;
  std::string account;
  std::string state_dir;
  bool trial = false;
  std::vector<std::string> positional;
};

// The "transport" flag set: -name or --name, "=value" or the next word; a boolean takes only
// "=true"/"=false". The first word that is not a flag (or a lone "--") ends the flags. Help
// and unknown flags are refusals.
base::Status ParseFlags(const std::vector<std::string>& args, Options* o) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& w = args[i];
    if (w.size() < 2 || w[0] != '-') break;
    if (w == "--") {
      ++i;
      break;
    }
    std::string body = w.substr(w[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return ErrArguments;
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = body.substr(eq + 1);
    if (name == "update-trial") {
      if (!value || *value == "true" || *value == "1") {
        o->trial = true;
      } else if (*value == "false" || *value == "0") {
        o->trial = false;
      } else {
        return ErrArguments;
      }
      ++i;
      continue;
    }
    std::string* target = name == "channel"              ? &o->channel
                          : name == "quorvel-url"        ? &o->url
                          : name == "account-id"         ? &o->account
                          : name == "telegram-state-dir" ? &o->state_dir
                                                         : nullptr;
    if (target == nullptr) return ErrArguments;
    if (!value) {
      if (i + 1 >= args.size()) return ErrArguments;
      value = args[++i];
    }
    *target = *value;
    ++i;
  }
  o->positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return base::Status();
}

bool AbsoluteClean(const std::string& path) {
  return !path.empty() && path[0] == '/' && base::fs::CleanPath(path) == path;
}

std::string Lookup(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

std::vector<std::map<std::string, std::string>> PrimaryCommands() {
  std::vector<std::map<std::string, std::string>> out;
  for (const operator_::commandMetadata& m : operator_::commandCatalog().commands) {
    if (m.primary) out.push_back({{"command", m.name}, {"description", m.description}});
  }
  return out;
}

std::string refusalClass(const base::Error& e) {
  if (e.Is(runtimeownership::ErrBusy)) return "busy";
  if (e.Is(runtimeownership::ErrRecovery)) return "ownership";
  if (e.Is(runtimeownership::ErrUnavailable)) return "unavailable";
  if (e.Is(corestore::ErrSchema)) return "core_schema";
  if (e.Is(corestore::ErrPreparedStore)) return "core_preparation";
  if (e.Is(sqlcipher::ErrInput)) return "encrypted_input";
  if (e.Is(configuration::ErrConfigurationCompiler)) return "compiler";
  if (e.Is(configuration::ErrSecretEntry)) return "secret_file_format";
  if (e.Is(runtimeownership::ErrFenced)) return "fenced";
  return "validation";
}

base::Status runTelegram(const base::Context& ctx, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, std::ostream&,
                         std::ostream& err) {
  std::string stage = "arguments";
  std::shared_ptr<runtimeownership::Gate> gate;
  std::unique_ptr<runtimeownership::Lease> lease;
  std::optional<telegram::Client> client;
  std::optional<Control> control;
  std::unique_ptr<Runtime> runtime;

  auto body = [&]() -> base::Status {
    Options o;
    QUORVEL_RETURN_IF_ERROR(ParseFlags(args, &o));
    if (o.channel != "telegram" || o.positional.size() != 1 || o.positional[0] != "sync" ||
        o.account.empty()) {
      return ErrArguments;
    }
    std::string home = Lookup(env, "QUORVEL_HOME");
    if (!AbsoluteClean(home)) return ErrArguments;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return base::fs::SystemError("working directory", errno);
    }
    if (o.trial) {
      // Trials of a new release generation need the update coordinator, which this build
      // does not have.
      err << "Telegram transport update trials are not available in this build\n";
      return base::Error::Message("Telegram transport update trial not available in this build");
    }
    QUORVEL_ASSIGN_OR_RETURN(gate, runtimeownership::OpenExisting(home));
    QUORVEL_ASSIGN_OR_RETURN(lease, gate->Admit(ctx));
    std::string bot_token = Lookup(env, "QUORVEL_TELEGRAM_BOT_TOKEN");
    std::string transport_token = Lookup(env, "QUORVEL_TRANSPORT_TOKEN");
    if (!AbsoluteClean(o.state_dir) || o.state_dir == "/" || bot_token.empty() ||
        transport_token.empty()) {
      return ErrArguments;
    }
    runtimeownership::Lease* held = lease.get();
    auto check = [held](const base::Context& c) -> base::Status {
      QUORVEL_RETURN_IF_ERROR(c.Err());
      return held->Check();
    };
    QUORVEL_ASSIGN_OR_RETURN(std::string origin, telegram::APIOrigin());
    QUORVEL_ASSIGN_OR_RETURN(client, telegram::NewClientWithHTTP(bot_token, origin));
    client->Check = check;
    const telegram::Client* bot_client = &*client;
    CallbackAnswer answer = [bot_client](const base::Context& c, std::string_view id,
                                         std::string_view text, bool alert) {
      return bot_client->AnswerCallback(c, id, text, alert);
    };
    QUORVEL_ASSIGN_OR_RETURN(control,
                             NewControl(o.account, o.url, transport_token, check, answer));
    stage = "private_state";
    const Control* c = &*control;
    Config config;
    config.Account = o.account;
    config.StateDir = o.state_dir;
    config.Client = ClientAPI(bot_client);
    config.Commands = PrimaryCommands();
    config.Check = check;
    config.Accept = [c](const base::Context& x, const telegram::Update& u,
                        const telegram::User& b) { return c->Accept(x, u, b); };
    config.Health = [c](const base::Context& x, const Health& h) { return c->Health(x, h); };
    config.BeforePoll = [c](const base::Context& x, const telegram::User& b) {
      return c->BeforePoll(x, b);
    };
    QUORVEL_ASSIGN_OR_RETURN(runtime, Runtime::New(std::move(config)));
    stage = "polling";
    base::Status ran = runtime->Run(ctx);
    if (!ran.ok() && ran.Is(base::ErrCanceled) && ctx.Done()) return base::Status();
    return ran;
  };

  base::Status result = body();
  if (runtime) runtime->Close().IgnoreError();
  runtime.reset();
  if (lease) lease->Close().IgnoreError();
  lease.reset();
  if (gate) gate->Close().IgnoreError();
  if (!result.ok()) {
    err << R"({"event":"telegram.startup_refused","stage":")" << stage << R"(","class":")"
        << refusalClass(result.error()) << "\"}\n";
    err.flush();
  }
  return result;
}

}  // namespace quorvel::telegramaccount
