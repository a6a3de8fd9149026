// The stand-in Docker daemon as a program, for tests in other languages (the
// end-to-end tests check it against a real Docker client library).
//
//   fake_docker_server --socket PATH [--api 1.47] [--min 1.24]
//
// Prints "ready" once listening, then takes one JSON command per line on
// standard input until it closes:
//   {"containers":[{"id":"...","names":["/web"],"image":"img","labels":{},
//                   "tty":false,"script":[{"stream":1,"text":"hello"}]}]}
//   {"log":{"id":"...","stream":2,"text":"a line"}}
//   {"close":"<id>"}
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_docker.h"

using skerrywick::pull::testing::FakeContainer;
using skerrywick::pull::testing::FakeDockerDaemon;
using skerrywick::pull::testing::FakeDockerOptions;
using skerrywick::pull::testing::LogItem;

int main(int argc, char** argv) {
  std::string socket;
  FakeDockerOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--socket") socket = argv[i + 1];
    else if (flag == "--api") options.api_version = argv[i + 1];
    else if (flag == "--min") options.min_api_version = argv[i + 1];
  }
  if (socket.empty()) {
    std::fprintf(stderr, "usage: fake_docker_server --socket PATH [--api V] [--min V]\n");
    return 2;
  }
  FakeDockerDaemon daemon(socket, options);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    if (!cmd.is_object()) continue;
    if (cmd.contains("containers")) {
      std::vector<FakeContainer> list;
      for (const auto& c : cmd["containers"]) {
        FakeContainer fc{.id = c.value("id", ""),
                         .names = c.value("names", std::vector<std::string>{}),
                         .image = c.value("image", ""),
                         .labels = c.value("labels", std::map<std::string, std::string>{}),
                         .tty = c.value("tty", false)};
        for (const auto& item : c.value("script", nlohmann::json::array())) {
          fc.script.push_back(LogItem{item.value("stream", 1), item.value("text", "")});
        }
        list.push_back(std::move(fc));
      }
      daemon.SetContainers(std::move(list));
    } else if (cmd.contains("log")) {
      const auto& l = cmd["log"];
      daemon.Log(l.value("id", ""), l.value("stream", 1), l.value("text", ""));
    } else if (cmd.contains("close")) {
      daemon.CloseStreams(cmd["close"].get<std::string>());
    }
    std::printf("ok\n");
    std::fflush(stdout);
  }
  return 0;
}
