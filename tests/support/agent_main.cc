// SPDX-License-Identifier: MIT
// The agent's command loop and registry; see agent.h for the protocol.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/agent.h"
#include "zarn.h"

namespace agent {

namespace {

struct command {
  std::string usage;
  handler fn;
  // Negative turns the count check off. Otherwise main compares it before calling fn, so a handler
  // registered with 2 can read a[0] and a[1] without checking the size.
  int arg_count;
};

// Function-local so that registrars in other units may run first.
std::map<std::string, command> &registry() {
  static std::map<std::string, command> commands;
  return commands;
}

std::vector<std::string> split(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

registrar reg_ping("ping", "", [](const args &) -> std::string { return "pong"; }, 0);
registrar reg_pid("pid", "", [](const args &) { return std::to_string(getpid()); }, 0);
registrar reg_version("version", "", [](const args &) -> std::string { return zarn_version(); }, 0);
registrar reg_last_error("last_error", "", [](const args &) { return one_line(zarn_last_error()); }, 0);
registrar reg_help("help", "", [](const args &) {
  std::string out;
  // The map iterates in name order, so the list is sorted whatever order the registrars ran in.
  // "quit" is absent because main handles it without an entry.
  for (const auto &[name, c] : registry()) out += (out.empty() ? "" : " ") + name;
  return out;
}, 0);

}  // namespace

registrar::registrar(const char *name, const char *usage, handler fn, int arg_count) {
  // Registering a name again replaces the earlier command silently, and the order between units is
  // not fixed, so names must be unique across them.
  registry()[name] = command{usage, std::move(fn), arg_count};
}

int to_int(const std::string &word) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(word, &used, 10);
  } catch (const std::logic_error &) {
    // Catches both of stoi's exceptions, no digits and out of int range, so each ends in the same
    // error below.
    used = 0;
  }
  // stoi stops at the first character it cannot use: "12x" gives used 2 against size 3 and is
  // refused.
  if (used == 0 || used != word.size()) throw std::invalid_argument("not a number: " + word);
  return value;
}

std::string one_line(const std::string &text) {
  std::string out;
  // Backslashes are doubled so that a real newline and a literal backslash followed by n stay
  // distinguishable in the answer.
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

}  // namespace agent

int main() {
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    std::vector<std::string> words = agent::split(line);
    if (words.empty()) continue;
    const std::string name = words[0];
    words.erase(words.begin());
    std::string answer;
    if (name == "quit") {
      std::cout << "bye" << std::endl;
      break;
    }
    auto it = agent::registry().find(name);
    if (it == agent::registry().end()) {
      answer = "error: unknown command " + name;
    } else if (it->second.arg_count >= 0 && static_cast<int>(words.size()) != it->second.arg_count) {
      answer = "error: usage: " + name + (it->second.usage.empty() ? "" : " " + it->second.usage);
    } else {
      try {
        // A throwing handler costs only its own command: to_int on "x" answers "error: not a
        // number: x" and the loop goes on.
        answer = it->second.fn(words);
      } catch (const std::exception &e) {
        answer = std::string("error: ") + e.what();
      }
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
