#pragma once
// Test helpers of the chat suites: a temporary home, the log, Python reference runs and the
// stand-in chat service.
#include "state/state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace plexa::chat_test {

namespace fs = std::filesystem;

const fs::path& temp_home();
fs::path fresh_dir(const std::string& tag);
std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);
std::string log_text();
unsigned file_mode(const fs::path& p);

// Runs /usr/bin/python3 -c SCRIPT with `input` on stdin; returns stdout (throws on failure).
std::string python(const std::string& script, const std::string& input = "");

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The stand-in chat service of tests/peers/chat, started for one test suite.
class ChatService {
 public:
  ChatService();
  ~ChatService();
  int https_port() const { return https_port_; }
  int wss_port() const { return wss_port_; }
  const std::string& ca() const { return ca_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(https_port_); }
  std::string ws_url() const { return "wss://127.0.0.1:" + std::to_string(wss_port_) + "/ws"; }
  // Points CHATBOT_SERVER_URL, CHATBOT_SERVER_ORIGIN and CURL_CA_BUNDLE at this service.
  void use() const;
  void scenario(const nlohmann::json& changes) const;
  void expire_access() const;
  std::vector<nlohmann::json> requests() const;
  void reset_log() const;

 private:
  fs::path dir_;
  int pid_ = -1;
  int https_port_ = 0;
  int wss_port_ = 0;
  std::string ca_;
};

}  // namespace plexa::chat_test
