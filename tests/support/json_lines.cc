// SPDX-License-Identifier: MIT
#include "support/json_lines.h"

#include <cstdlib>
#include <sstream>

namespace {

// Recursive-descent reader of one flat object. `i_` is the next unread byte and never passes the
// end of `s_`; each step either moves it on or returns false with `error` set by fail(). It keeps
// a reference to the text, which must outlive it.
class parser {
 public:
  explicit parser(const std::string &s) : s_(s) {}

  bool object(json_object *out) {
    skip();
    if (!eat('{')) return fail("no object");
    skip();
    if (eat('}')) return end();
    while (true) {
      std::string key;
      skip();
      // A key is required here after a comma too, so `{"a":1,}` fails with "no string".
      if (!string(&key)) return false;
      skip();
      if (!eat(':')) return fail("no colon");
      skip();
      json_value v;
      if (!value(&v)) return false;
      // Assigning through the map would silently keep the last of two equal keys, so a repeat is
      // refused first.
      if (out->count(key)) return fail("key twice: " + key);
      (*out)[key] = v;
      skip();
      if (eat('}')) return end();
      if (!eat(',')) return fail("no comma");
    }
  }
  std::string error;

 private:
  bool end() {
    skip();
    return i_ == s_.size() || fail("text after the object");
  }
  // Returns false so that callers can report and leave in one statement. The position is that of
  // the next unread byte, often one past the offending one.
  bool fail(const std::string &why) {
    error = why + " at " + std::to_string(i_);
    return false;
  }
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Moves on only after a full match, and compare() copes with a text that ends early. What
  // follows isn't checked here: in `truex` the word matches, and object() then rejects the x for
  // want of a comma.
  bool word(const char *w) {
    const std::string x = w;
    if (s_.compare(i_, x.size(), x) != 0) return false;
    i_ += x.size();
    return true;
  }
  static void put_utf8(std::string *out, unsigned cp) {
    // The lead byte tells the length and each later byte carries six bits: 0x20ac takes the
    // three-byte branch and gives e2 82 ac.
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xc0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xe0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  bool hex4(unsigned *v) {
    // This one check covers the four unguarded reads below.
    if (i_ + 4 > s_.size()) return fail("short \\u");
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      *v <<= 4;
      if (c >= '0' && c <= '9')
        *v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        *v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        *v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return fail("bad \\u");
    }
    return true;
  }
  // Appends to `out`, so callers pass an empty string.
  bool string(std::string *out) {
    if (!eat('"')) return fail("no string");
    while (i_ < s_.size()) {
      // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and the
      // control character test below would refuse them.
      const unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return fail("raw control character");
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      // A backslash as the last byte ends up as an unterminated string.
      if (i_ >= s_.size()) break;
      const char e = s_[i_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned v = 0;
          if (!hex4(&v)) return false;
          if (v >= 0xd800 && v <= 0xdbff) {
            unsigned lo = 0;
            if (!word("\\u") || !hex4(&lo) || lo < 0xdc00 || lo > 0xdfff) return fail("lone surrogate");
            v = 0x10000 + ((v - 0xd800) << 10) + (lo - 0xdc00);
          } else if (v >= 0xdc00 && v <= 0xdfff) {
            return fail("lone surrogate");
          }
          put_utf8(out, v);
          break;
        }
        default: return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }
  // Nested objects and arrays match none of the branches and end as "no value". A null leaves
  // `text` empty.
  bool value(json_value *v) {
    if (i_ < s_.size() && s_[i_] == '"') {
      v->type = json_value::string;
      return string(&v->text);
    }
    if (word("true")) {
      v->type = json_value::boolean;
      v->text = "true";
      return true;
    }
    if (word("false")) {
      v->type = json_value::boolean;
      v->text = "false";
      return true;
    }
    if (word("null")) {
      v->type = json_value::null;
      return true;
    }
    const std::size_t start = i_;
    if (eat('-')) {
    }
    // Takes every character a number may hold and leaves the judgement to strtod, which must
    // consume them all: `1-2` is gathered whole, strtod stops at the minus, and the value is
    // refused.
    while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E' ||
                              s_[i_] == '+' || s_[i_] == '-'))
      ++i_;
    if (i_ == start) return fail("no value");
    v->type = json_value::number;
    v->text = s_.substr(start, i_ - start);
    char *end = nullptr;
    std::strtod(v->text.c_str(), &end);
    return *end == '\0' || fail("bad number");
  }

  const std::string &s_;
  std::size_t i_ = 0;
};

}  // namespace

bool parse_json_object(const std::string &line, json_object *out, std::string *error) {
  parser p(line);
  // Cleared only on entry, so after a failure `out` may still hold the pairs read before the
  // error.
  out->clear();
  if (p.object(out)) return true;
  *error = p.error;
  return false;
}

std::vector<json_object> parse_json_lines(const std::string &text) {
  std::vector<json_object> out;
  std::istringstream in(text);
  // A final newline adds no object, but an empty line in between does: it fails to parse and
  // becomes an "!error" entry.
  for (std::string line; std::getline(in, line);) {
    json_object o;
    std::string error;
    if (!parse_json_object(line, &o, &error)) {
      o.clear();
      o["!error"] = json_value{json_value::string, error + ": " + line};
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<json_object> events_named(const std::vector<json_object> &events, const std::string &event) {
  std::vector<json_object> out;
  for (const json_object &e : events) {
    const auto it = e.find("event");
    // Lines without an "event" key, the "!error" ones among them, are passed over; the rest keep
    // their order.
    if (it != e.end() && it->second.text == event) out.push_back(e);
  }
  return out;
}
