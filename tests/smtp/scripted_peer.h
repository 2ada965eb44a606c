// A scripted SMTP server for exact wire cases: listens on a free loopback port, accepts one connection,
// plays its script (send bytes, read a line, read a message up to the end-of-data line, close, stay
// silent) and records every byte the client sent. Runs on its own thread; reads are bounded.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvn::smtp::test {

class ScriptedPeer {
 public:
  struct Step {
    enum Kind { kSend, kReadLine, kReadData, kClose, kReset, kWaitClose, kPause, kFlood, kDrip } kind;
    std::string bytes;
    int delayMs = 0;
  };
  static Step Send(std::string bytes) { return {Step::kSend, std::move(bytes)}; }
  static Step ReadLine() { return {Step::kReadLine, {}}; }
  static Step ReadData() { return {Step::kReadData, {}}; }
  static Step Close() { return {Step::kClose, {}}; }
  // Closes with a TCP reset instead of an orderly end.
  static Step Reset() { return {Step::kReset, {}}; }
  // Stays silent until the client closes.
  static Step WaitClose() { return {Step::kWaitClose, {}}; }
  // Lets the client read what was sent so far before the next piece (a split reply); the test holds
  // whether or not the pieces arrive apart.
  static Step Pause() { return {Step::kPause, {}}; }
  // Sends the bytes again and again until the client closes (or a generous limit passes).
  static Step Flood(std::string bytes) { return {Step::kFlood, std::move(bytes)}; }
  // Sends the bytes one at a time, `delayMs` apart, stopping when the client has closed.
  static Step Drip(std::string bytes, int delayMs) { return {Step::kDrip, std::move(bytes), delayMs}; }

  explicit ScriptedPeer(std::vector<Step> script);
  ~ScriptedPeer();

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  // Waits (bounded) for the script to end and the client to close, then answers what it sent.
  std::string Received();
  // Whether the client's connection has been seen closed.
  bool ClientClosed() const { return clientClosed_; }

 private:
  void Run();
  bool ReadMore(int fd, std::string& pending);

  std::vector<Step> script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::string received_;
  std::atomic<bool> clientClosed_{false};
};

}  // namespace qvn::smtp::test
