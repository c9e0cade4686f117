// SPDX-License-Identifier: MIT
// Writes the manual page of a zarn command in roff, made from the command's
// --help text, so that the two never tell different stories. Run at build
// time:  zarn_manpage COMMAND VERSION  ("" for the program as a whole).
//
// The help texts keep a few forms that this reads: the usage lines first,
// then blocks apart by empty lines: "examples:" and its commands, "NAME:"
// and its list (as "commands:"), lists of options (lines indented by two,
// the explanation behind a gap of two blanks or more, continued by deeper
// indented lines), and paragraphs.
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"

using namespace zarn_cli;

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Text for roff: escapes, and no line that begins as a request.
std::string esc(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string trim(const std::string &s) {
  const std::size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// "-p, --port PORT" with the options bold and their values in italics.
std::string term(const std::string &t) {
  std::string out;
  std::istringstream in(t);
  bool first = true;
  for (std::string word; in >> word;) {
    std::string tail;
    if (word.back() == ',') {
      word.pop_back();
      tail = ",";
    }
    out += first ? "" : " ";
    first = false;
    const bool option = word[0] == '-';
    out += (option ? "\\fB" : "\\fI") + esc(word) + "\\fR" + tail;
  }
  return out;
}

// The term and explanation of an item line: split at the first gap of two
// blanks or more after the indent.
void split_item(const std::string &line, std::string *t, std::string *text) {
  const std::string body = line.substr(2);
  const std::size_t gap = body.find("  ");
  if (gap == std::string::npos) {
    *t = trim(body);
    text->clear();
  } else {
    *t = trim(body.substr(0, gap));
    *text = trim(body.substr(gap));
  }
}

bool is_item(const std::string &line) { return line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' '; }

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The one-line summary of `command` from the program's list of commands.
std::string summary_of(const std::string &command) {
  if (command.empty()) return "move files between machines on one local IPv4 network";
  const std::vector<std::string> lines = lines_of(help_text(""));
  std::string found;
  bool in_list = false;
  for (const std::string &line : lines) {
    if (line == "commands:") {
      in_list = true;
      continue;
    }
    if (!in_list) continue;
    if (line.empty()) break;
    if (is_item(line)) {
      if (!found.empty()) break;
      std::string t, text;
      split_item(line, &t, &text);
      if (t == command) found = text;
    } else if (!found.empty()) {
      found += " " + trim(line);
    }
  }
  return found;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zarn_manpage COMMAND VERSION\n");
    return 2;
  }
  const std::string command = argv[1], version = argv[2];
  const std::string page = command.empty() ? "zarn" : "zarn-" + command;
  const std::vector<std::string> lines = lines_of(help_text(command));

  std::string synopsis, description, options, examples, lists;
  std::size_t i = 0;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    std::string u = lines[i].rfind("usage: ", 0) == 0 ? lines[i].substr(7) : trim(lines[i]);
    synopsis += esc(u) + "\n.br\n";
  }
  while (i < lines.size()) {
    while (i < lines.size() && lines[i].empty()) ++i;
    std::vector<std::string> block;
    for (; i < lines.size() && !lines[i].empty(); ++i) block.push_back(lines[i]);
    if (block.empty()) break;
    if (block[0] == "examples:") {
      examples += ".nf\n";
      for (std::size_t k = 1; k < block.size(); ++k) examples += esc(trim(block[k])) + "\n";
      examples += ".fi\n";
    } else if (block[0].back() == ':' && block[0][0] != ' ' && block[0].find(' ') == std::string::npos) {
      lists += ".SH " + upper(block[0].substr(0, block[0].size() - 1)) + "\n";
      for (std::size_t k = 1; k < block.size(); ++k) {
        if (is_item(block[k])) {
          std::string t, text;
          split_item(block[k], &t, &text);
          lists += ".TP\n\\fB" + esc(t) + "\\fR\n" + esc(text) + "\n";
        } else {
          lists += esc(trim(block[k])) + "\n";
        }
      }
    } else if (is_item(block[0])) {
      for (const std::string &line : block) {
        if (is_item(line)) {
          std::string t, text;
          split_item(line, &t, &text);
          options += ".TP\n" + term(t) + "\n" + (text.empty() ? "" : esc(text) + "\n");
        } else {
          options += esc(trim(line)) + "\n";
        }
      }
    } else {
      description += ".PP\n";
      for (const std::string &line : block) description += esc(trim(line)) + "\n";
    }
  }

  std::string out = ".\\\" Made from the --help text of " + std::string(command.empty() ? "zarn" : "zarn " + command) +
                    " by zarn_manpage; edit tools/usage.cc, not this.\n";
  out += ".TH " + upper(page) + " 1 \"\" \"zarn " + esc(version) + "\" \"User Commands\"\n";
  out += ".SH NAME\n" + esc(page) + " \\- " + esc(summary_of(command)) + "\n";
  out += ".SH SYNOPSIS\n" + synopsis;
  out += ".SH DESCRIPTION\n" + description;
  out += lists;
  if (!options.empty()) out += ".SH OPTIONS\n" + options;
  if (!examples.empty()) out += ".SH EXAMPLES\n" + examples;
  out += ".SH EXIT STATUS\n0 success, 1 failure, 2 usage error, 130 interrupted.\n";
  out += ".SH SEE ALSO\n";
  const char *pages[] = {"zarn",    "zarn-send",  "zarn-recv",  "zarn-peers",
                         "zarn-id", "zarn-trust", "zarn-forget"};
  std::string see;
  for (const char *p : pages)
    if (page != p) see += (see.empty() ? "" : ",\n") + std::string("\\fB") + esc(p) + "\\fR(1)";
  out += see + ",\n\\fBlibzarn\\fR(3)\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
