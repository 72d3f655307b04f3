// A stand-in for the Ollama gateway helper, for the tests of its launch: it takes the session
// token from standard input, serves the control API on a loopback port of its own, keeps its
// state file while it serves and removes it when told to stop. Each start leaves a note
// "launch.<pid>" beside the state file (its arguments, its environment, the bytes it read).
// A file "fake-gateway.mode" there holding "silent" makes it start without ever becoming ready;
// a file "fake-gateway.status" gives the state its status requests report (else "ready").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  const std::string state_file = options["--state-file"];
  const std::string digest = options["--executable-sha256"];
  const std::string directory = state_file.substr(0, state_file.rfind('/'));
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  {
    std::ofstream note(directory + "/launch." + std::to_string(::getpid()));
    for (int i = 0; i < argc; ++i) note << "arg " << argv[i] << "\n";
    for (char** entry = environ; *entry != nullptr; ++entry) note << "env " << *entry << "\n";
    note << "stdin " << input.size() << "\n";
  }
  if (input.size() != 65 || input.back() != '\n') return 2;
  const std::string token = input.substr(0, 64);
  std::string mode;
  std::ifstream(directory + "/fake-gateway.mode") >> mode;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 3;
  }
  const int port = ntohs(address.sin_port);
  // A start takes a moment, which widens the window in which a second launcher could race.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (mode != "silent") {
    const std::string temporary = state_file + ".fake." + std::to_string(::getpid());
    std::ofstream(temporary) << R"({"available":true,"endpoint":"http://127.0.0.1:)" << port
                             << R"(","executable_sha256":")" << digest
                             << R"(","format":"vellox-ollama-control","gateway_port":17666,"pid":)"
                             << ::getpid() << R"(,"protocol":1,"session_token":")" << token
                             << R"(","version":1})";
    std::rename(temporary.c_str(), state_file.c_str());
  }
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const bool authorised =
        request.find("\r\nX-Vellox-Ollama-Control: " + token + "\r\n") != std::string::npos;
    std::string body;
    int status = 200;
    bool stopping = false;
    if (!authorised) {
      status = 403;
      body = R"({"detail":"forbidden"})";
    } else if (request.starts_with("GET /control/v1/handshake ")) {
      std::ostringstream out;
      out << R"({"format":"vellox-ollama-helper-ready","version":1,"protocol":1,"host":"127.0.0.1","control_port":)"
          << port << R"(,"gateway_port":17666,"executable_sha256":")" << digest << R"(","pid":)"
          << ::getpid() << R"(,"runtime_schema":2})";
      body = out.str();
    } else if (request.starts_with("GET /control/v1/status ")) {
      std::string state = "ready";
      std::ifstream(directory + "/fake-gateway.status") >> state;
      body = R"({"format":"vellox-ollama-helper-status","version":1,"state":")" + state +
             R"(","pid":)" + std::to_string(::getpid()) + "}";
    } else if (request.starts_with("POST /control/v1/shutdown ")) {
      body = R"({"status":"stopping"})";
      stopping = true;
    } else {
      status = 404;
      body = R"({"detail":"not found"})";
    }
    const std::string reply =
        "HTTP/1.1 " + std::to_string(status) +
        " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] const ssize_t sent = ::write(connection, reply.data(), reply.size());
    ::close(connection);
    if (stopping) {
      ::close(listener);
      std::remove(state_file.c_str());
      return 0;
    }
  }
}
