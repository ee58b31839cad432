/*
 * Produces JSON text by walking an ordered nlohmann value directly instead of using the library's
 * own indentation, so every string goes through JsonQuote while numbers, booleans and null come
 * from the library's dump. One UTF-8 validator, shared by JsonQuote and ValidUtf8, decides
 * sequence by sequence which bytes pass through and which become U+FFFD.
 */
#include "core/json_text.h"

#include <nlohmann/json.hpp>

namespace qmx {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len;
  // Lead bytes C0, C1 and F5 to FF are rejected outright; the narrowed second-byte ranges reject
  // overlong forms after E0 and F0 and code points above U+10FFFF after F4.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, e.g. a lone E2 as the last byte.
  if (i + len > s.size()) return 0;
  // Only the first continuation byte has a range that depends on the lead; the others need 80 to
  // BF.
  unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    unsigned char ck = static_cast<unsigned char>(s[i + k]);
    if (ck < 0x80 || ck > 0xBF) return 0;
  }
  return len;
}

void appendIndent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Objects and arrays put each member on its own line at depth+1 and the closing bracket on a line
// at depth; empty ones stay as {} or [].
void writeValue(std::string& out, const nlohmann::ordered_json& v, int depth) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendIndent(out, depth + 1);
        out += JsonQuote(key);
        out += ": ";
        writeValue(out, item, depth + 1);
      }
      appendIndent(out, depth);
      out.push_back('}');
      return;
    }
    case nlohmann::ordered_json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        appendIndent(out, depth + 1);
        writeValue(out, item, depth + 1);
      }
      appendIndent(out, depth);
      out.push_back(']');
      return;
    }
    case nlohmann::ordered_json::value_t::string:
      out += JsonQuote(v.get_ref<const std::string&>());
      return;
    default:
      out += v.dump();
      return;
  }
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8SequenceLength(text, i);
    if (len == 0) {
      // Each invalid byte becomes one U+FFFD and scanning resumes at the next byte, so "\xC3("
      // gives U+FFFD followed by "(".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string JsonQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are escaped; every other valid sequence is copied
    // unchanged.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string JsonIndent(const nlohmann::ordered_json& value) {
  std::string out;
  writeValue(out, value, 0);
  return out;
}

}  // namespace qmx
