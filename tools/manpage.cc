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

// The sections of a page, in roff, as the blocks of the help text give them.
struct page_parts {
  std::string synopsis, description, options, examples, lists;
};

// "examples:" and its lines, as they stand.
std::string examples_of(const std::vector<std::string> &block) {
  std::string out = ".nf\n";
  for (std::size_t k = 1; k < block.size(); ++k) out += esc(trim(block[k])) + "\n";
  return out + ".fi\n";
}

// A list headed "word:" (a section of its own), its items as tagged
// paragraphs.
std::string list_section(const std::vector<std::string> &block) {
  std::string out = ".SH " + upper(block[0].substr(0, block[0].size() - 1)) + "\n";
  for (std::size_t k = 1; k < block.size(); ++k) {
    if (is_item(block[k])) {
      std::string t, text;
      split_item(block[k], &t, &text);
      out += ".TP\n\\fB" + esc(t) + "\\fR\n" + esc(text) + "\n";
    } else {
      out += esc(trim(block[k])) + "\n";
    }
  }
  return out;
}

// Options, each a tagged paragraph with its terms set in bold.
std::string option_items(const std::vector<std::string> &block) {
  std::string out;
  for (const std::string &line : block) {
    if (is_item(line)) {
      std::string t, text;
      split_item(line, &t, &text);
      out += ".TP\n" + term(t) + "\n" + (text.empty() ? "" : esc(text) + "\n");
    } else {
      out += esc(trim(line)) + "\n";
    }
  }
  return out;
}

void add_block(const std::vector<std::string> &block, page_parts *parts) {
  if (block[0] == "examples:") {
    parts->examples += examples_of(block);
  } else if (block[0].back() == ':' && block[0][0] != ' ' && block[0].find(' ') == std::string::npos) {
    parts->lists += list_section(block);
  } else if (is_item(block[0])) {
    parts->options += option_items(block);
  } else {
    parts->description += ".PP\n";
    for (const std::string &line : block) parts->description += esc(trim(line)) + "\n";
  }
}

// The help text's usage lines (up to the first blank line), then its blocks.
page_parts parts_of(const std::vector<std::string> &lines) {
  page_parts parts;
  std::size_t i = 0;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    std::string u = lines[i].rfind("usage: ", 0) == 0 ? lines[i].substr(7) : trim(lines[i]);
    parts.synopsis += esc(u) + "\n.br\n";
  }
  while (i < lines.size()) {
    while (i < lines.size() && lines[i].empty()) ++i;
    std::vector<std::string> block;
    for (; i < lines.size() && !lines[i].empty(); ++i) block.push_back(lines[i]);
    if (block.empty()) break;
    add_block(block, &parts);
  }
  return parts;
}

std::string page_of(const std::string &command, const std::string &version, const page_parts &parts) {
  const std::string page = command.empty() ? "zarn" : "zarn-" + command;
  std::string out = ".\\\" Made from the --help text of " + std::string(command.empty() ? "zarn" : "zarn " + command) +
                    " by zarn_manpage; edit tools/usage.cc, not this.\n";
  out += ".TH " + upper(page) + " 1 \"\" \"zarn " + esc(version) + "\" \"User Commands\"\n";
  out += ".SH NAME\n" + esc(page) + " \\- " + esc(summary_of(command)) + "\n";
  out += ".SH SYNOPSIS\n" + parts.synopsis;
  out += ".SH DESCRIPTION\n" + parts.description;
  out += parts.lists;
  if (!parts.options.empty()) out += ".SH OPTIONS\n" + parts.options;
  if (!parts.examples.empty()) out += ".SH EXAMPLES\n" + parts.examples;
  out += ".SH EXIT STATUS\n0 success, 1 failure, 2 usage error, 130 interrupted.\n";
  out += ".SH SEE ALSO\n";
  const char *pages[] = {"zarn",    "zarn-send",  "zarn-recv",  "zarn-peers",
                         "zarn-id", "zarn-trust", "zarn-forget"};
  std::string see;
  for (const char *p : pages)
    if (page != p) see += (see.empty() ? "" : ",\n") + std::string("\\fB") + esc(p) + "\\fR(1)";
  return out + see + ",\n\\fBlibzarn\\fR(3)\n";
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zarn_manpage COMMAND VERSION\n");
    return 2;
  }
  const std::string command = argv[1], version = argv[2];
  std::fputs(page_of(command, version, parts_of(lines_of(help_text(command)))).c_str(), stdout);
  return 0;
}
