#include "process_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "control/runtimeownership/supervised_command.h"

namespace quorvel::integration {

int FreePort() {
  base::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free port";
    return 0;
  }
  return ntohs(addr.sin_port);
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int ExitCode(const base::Status& exit) {
  if (exit.ok()) return 0;
  constexpr std::string_view kExited = "child exited with status ";
  const std::string text = exit.message();
  if (text.rfind(kExited, 0) != 0) return -1;
  int code = -1;
  std::from_chars(text.data() + kExited.size(), text.data() + text.size(), code);
  return code;
}

Finished RunToEnd(const std::string& dir, const std::string& program,
                  const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  base::Duration limit) {
  static std::atomic<int> runs{0};
  const std::string stem = dir + "/run" + std::to_string(++runs);
  base::fs::Fd out(::open((stem + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::fs::Fd err(::open((stem + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  runtimeownership::SupervisedCommand cmd;
  cmd.path = program;
  cmd.argv = argv;
  cmd.env = env;
  cmd.stdout_fd = out.get();
  cmd.stderr_fd = err.get();
  Finished f;
  auto p = runtimeownership::SupervisedProcess::Start(cmd);
  if (!p.ok()) {
    ADD_FAILURE() << program << ": " << p.error().message();
    return f;
  }
  base::CancelScope ctx = base::WithTimeout(base::Context::Background(), limit);
  if ((*p)->Wait(ctx).ok()) {
    f.status = ExitCode((*p)->Exit());
  } else {
    ADD_FAILURE() << program << " did not end";
    (*p)->Stop(base::Context::Background()).IgnoreError();
  }
  f.out = ReadFile(stem + ".out");
  f.err = ReadFile(stem + ".err");
  return f;
}

void MakeHome(const std::string& dir, const std::string& release, const std::string& home, int port,
              const std::string& admin, const std::vector<std::string>& env) {
  Finished made = RunToEnd(dir, release, {"quorvel-dev-release", "home", home}, env);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string c = home + "/config";
  ASSERT_EQ(::mkdir(c.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((c + "/agents.d").c_str(), 0700), 0);
  WriteFile(
      c + "/quorvel.yaml",
      "schema_version: 20\nlisten: 127.0.0.1:" + std::to_string(port) +
          "\nreasoning:\n  model_chain:\n    - provider: local_openai\n      model: local-model\n"
          "  openrouter: null\nsentinel:\n  enabled: false\nspeech:\n  transcription: whisper\n"
          "  text_to_speech: local\n  soniox:\n    region: eu\n",
      0600);
  WriteFile(c + "/agents.d/assistant.yaml",
            "display_name: Assistant\ninstructions: |\n  Be helpful.\nmodel_chain:\n"
            "  - provider: local_openai\n    model: local-model\n",
            0600);
  WriteFile(c + "/channels.yaml", "assistant-bot:\n  channel: telegram\n  enabled: false\n", 0600);
  WriteFile(c + "/owners.yaml",
            "owner:\n  display_name: Owner\n  identities:\n    assistant-bot:\n      - \"1\"\n",
            0600);
  WriteFile(c + "/retention.yaml",
            "operational_history: 30d\naudit: 90d\neffect_payloads: 7d\nsocial_media:\n"
            "  sources: 30d\n  derived: 90d\n",
            0600);
  WriteFile(home + "/secrets.env",
            "QUORVEL_ADMIN_TOKEN=" + admin + "\nQUORVEL_TRANSPORT_TOKEN=" + std::string(48, 'b') +
                "\nQUORVEL_DB_KEY=" + std::string(64, 'c') + "\n",
            0600);
}

Finished RunQuorvel(const std::string& dir, const std::string& home,
                    const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {"quorvel", "--home", home};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(dir, home + "/bin/quorvel", argv, env);
}

base::json::Value ReadyControl(const std::string& dir, const std::string& home,
                               const std::vector<std::string>& env, const std::string& not_pid) {
  for (int i = 0; i < 600; ++i) {
    Finished f = RunQuorvel(dir, home, {"--output", "json", "service", "status"}, env);
    auto doc = base::json::Parse(f.out);
    if (f.status == 0 && doc.ok() && doc->Find("data") && !doc->Find("data")->items.empty()) {
      const auto& row = doc->Find("data")->items[0];
      if (row.Find("state")->text == "ready" && row.Find("pid")->text != not_pid) return row;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the control role never read ready";
  return base::json::Value::Object({{"pid", base::json::Value::Number("0")}});
}

}  // namespace quorvel::integration
