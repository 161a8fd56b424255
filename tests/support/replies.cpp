/*
 * Builds and reads reply frames as plain text: the id comes from a regex anchored at the frame's
 * start, and replies are assembled by concatenation.
 */
#include "support/replies.h"

#include <regex>

namespace we::test {

std::string id_of(const std::string& frame) {
  static const std::regex pattern(R"re(^\{"i":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(frame, m, pattern) ? m[1].str() : "";
}

std::string error_reply(const std::string& id, const std::string& code, const std::string& message,
                        const std::string& detail) {
  return R"({"i":")" + id + R"(","error":{"code":")" + code + R"(","message":")" + message + "\"" +
         (detail.empty() ? "" : ",\"detail\":" + detail) + "}}";
}

std::string result_reply(const std::string& id, const std::string& text) {
  std::string escaped;
  for (char c : text) {
    // Only double quotes and backslashes get a backslash, so the text {"x":1} becomes {\"x\":1}.
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"i":")" + id + R"(","d":")" + escaped + R"("})";
}

}  // namespace we::test
