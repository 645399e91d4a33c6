// A server over a stand-in engine on a port of the system's choice, its
// accept loop on a thread, its log in a temporary file.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "line_client.h"
#include "server/serve.h"

namespace tolvex::testing_server {

template <class E>
struct RunningServer {
  E eng;
  os::MapEnv env;
  FILE* log = std::tmpfile();
  std::unique_ptr<serve::Server> server;
  std::thread loop;

  template <class... A>
  explicit RunningServer(os::MapEnv e, A&&... engine_args) : eng(std::forward<A>(engine_args)...), env(std::move(e)) {
    server = std::make_unique<serve::Server>(eng, serve::ModelFacts{}, env, log);
  }
  bool start() {
    if (server->open("127.0.0.1", 0) != 0) return false;
    loop = std::thread([this] { server->run(); });
    return true;
  }
  ~RunningServer() {
    server->stop();
    if (loop.joinable()) loop.join();
    server.reset();
    std::fclose(log);
  }
  int port() const { return server->port(); }
  std::string log_text() { return tolvex::testing_server::file_text(log); }
};

}  // namespace tolvex::testing_server
